// The station boards on the field frame: the mimic board Comm_MBoard (LED
// modules showing the digital objects' states, with the acknowledgement and
// the test codes) and the numeric display board Comm_Board_N (display
// modules showing the analog objects' values in the colour of their state,
// and the clock). Each drives up to 32 modules on one serial line, on the
// line of its Board_table record (1 the mimic board, 2 the numeric board),
// and keeps the modules' bookkeeping there: the frame's controller
// supervision does not apply, a board's modules have their own states.
//
// Objects announce a state through Board_state and the board's refresh
// flag; a board takes it by exchanging Board_state with 0 (into
// Board_latch) and gives it back after its last failed try by a
// compare-exchange from 0, so that a state written meanwhile by another
// thread is neither lost nor overwritten.
//
// A port that does not open is logged once and tried again every 600 ms as
// a step of the loop; meanwhile the record's supervision byte stays set and
// the one-minute check reports the board. A port re-open makes one attempt
// under the process-wide guard and always frees the guard.
//
// Threads: one thread per board; it alone writes its record's module bytes
// and the Board_latch of its objects.
#pragma once
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/Object_table.h"
#include "field/Field_thread.h"

constexpr int Board_modules = Controller_slots;

// The line record of board record 1 or 2, for the classes' Field_class.
Line_record Board_line(uint8_t record);

// What the two boards share: the record, the module bookkeeping, the board
// channel's status, the object walk and the port re-open.
class Board_thread : public Field_thread {
 public:
  Board_thread(uint8_t record, Thread_mark mark, const Field_class& cls);

  // Record 1 or 2 (record 0, never configured, for any other number).
  Board_record& Board() const { return Board_table[Channel_no <= 2 ? Channel_no : 0]; }
  bool Executes_kind(uint16_t) const override { return false; }
  bool Counts_as_alive() const override { return Port_open(); }
  int RTS_lead_ms() const override { return Line_settings().Viide() > 0 ? Line_settings().Viide() : 0; }
  // Every opening but a re-open: the modules not yet known, the board
  // channel's status cleared, the walk from the table start.
  void Channel_reset() override;

  // ---- module bookkeeping (current module m)
  // A failed exchange: the module failing, after Max_failures failed (the
  // board channel's status raised by the first failed module) and the
  // port re-opened when the concentrator is active.
  void Module_failed(int m, bool log_reopen);
  void Module_ok(int m);
  // One close-and-open of the port under the process-wide guard; false when
  // none was made (Standby, the guard held elsewhere, the count not yet
  // reached, or the class's own condition).
  bool Board_reopen(bool log);

  // ---- the refresh walk
  // The next object of the walk that `takes` (setting the module's used
  // byte for every object `shows`; with needs_output only objects with an
  // output are taken): its position, 0 at the end of the table.
  int32_t Next_object(bool (*shows)(const Object_record&), bool (*takes)(uint8_t state), bool needs_output);
  // One step of the walk, started when `refresh` was set: true when an
  // object was taken (Taken, Current_module); a pause when none is.
  bool Walk_step(std::atomic<uint8_t>& refresh, bool (*shows)(const Object_record&), bool (*takes)(uint8_t state),
                 bool needs_output);
  // The taken state given back for a later walk, unless a newer one came.
  static void Give_back(Object_record& o);
  // A state the board shows is taken into the latch (the walk's take, and
  // a newer state that came while the frames failed).
  static bool Take_newer(Object_record& o, bool (*takes)(uint8_t state));

  uint16_t Current_module = 0;
  int32_t Walk_position = 0;  // the last object looked at (0: from the start)
  bool Walk_active = false;
  int32_t Taken = 0;          // position of the object in hand
  int Retry_count = 0;
  uint8_t Module_failures[Board_modules + 1] = {};

 protected:
  // Under the guard, before the close: false keeps the port (the numeric
  // board re-opens only when every used module failed).
  virtual bool Reopen_wanted() const { return true; }
  virtual const char* Reopen_log_text() const = 0;
  virtual bool Reopen_logged() const = 0;
  // Failure pauses of the class before the bookkeeping.
  virtual void Failure_pauses() = 0;
  // Pause while nothing is to be done (ms).
  static constexpr int Idle_pause_ms = 500;
  bool Any_module_failed_except(int m) const;
  Channel_record* Board_channel() const;
  // Tries the port again while it is not open (a loop step); true when the
  // step went to that.
  bool Retry_unopened_port();
};

// ------------------------------------------------------------ mimic board

// Loop states.
enum Mimic_state : int32_t {
  Mimic_idle = 0,
  Mimic_object = 2,
  Mimic_all_modules = 3,
};

// LED codes and broadcast codes.
enum : uint8_t {
  Mimic_answer = 0x55,
  Mimic_led_blink_off = 0x60,
  Mimic_led_blink_on = 0x61,
  Mimic_led_off = 0x62,
  Mimic_led_on = 0x63,
  Mimic_led_error = 0x64,
  Mimic_acknowledge = 0x70,
};

// The frames of one state in sending order: with one LED a single frame
// (output KK_VALJUND), with two LEDs two to four. Empty for a state not
// shown.
struct Mimic_frame_plan {
  struct Frame {
    uint8_t output_offset;  // 0: KK_VALJUND, 1: KK_VALJUND + 1
    uint8_t code;
  };
  int count = 0;
  Frame frames[4] = {};
};
Mimic_frame_plan Mimic_plan(uint8_t state, bool two_leds);
// The module frame: [module - 1, code, output - 1, sum].
void Mimic_frame(uint8_t out[4], int module, uint8_t code, int output);
// The outputs a frame byte can name: 1 to 256, and with two LEDs 1 to 255.
bool Mimic_output_fits(int output, bool two_leds);

class Comm_MBoard : public Board_thread {
 public:
  Comm_MBoard(uint8_t record, Thread_mark mark);
  void Step() override;
  void After_port_opened() override;

  // One frame as Mimic_frame built it (its sum included), and its answer.
  bool Send_frame(const uint8_t frame[4]);
  bool Read_ack();

  // Thread fields.
  int Frames_left = 0;
  uint8_t Broadcast_code = 0;
  uint8_t Frames[4][4] = {};  // frame 1 .. frame 4
  bool Reopen_on_activation = true;

 protected:
  const char* Reopen_log_text() const override { return "Re-open M. Board, channel & port :"; }
  bool Reopen_logged() const override;
  void Failure_pauses() override;

 private:
  void Idle();
  void Object_step();
  void All_modules_step();
  void Activation_reopen();
  // Builds the frames of the latched state; false when nothing is shown.
  bool Build_frames(Object_record& o);
  uint8_t was_active_ = 0;
  std::set<int32_t> unfit_logged_;
};

// ---------------------------------------------------------- numeric board

enum Numeric_state : int32_t {
  Numeric_idle = 0,
  Numeric_object = 2,
  Numeric_all_modules = 3,
  Numeric_clock = 4,
};

// The command frames, for a module number (0..99).
std::vector<uint8_t> Numeric_text_frame(int module, const std::string& text);
std::vector<uint8_t> Numeric_colour_frame(int module, int32_t colour);
std::vector<uint8_t> Numeric_brightness_frame(int module, int16_t brightness);
std::vector<uint8_t> Numeric_on_frame(int module);
std::vector<uint8_t> Numeric_off_frame(int module);
// The six characters of a value: 5 significant digits with 4 decimals;
// " E   E" (unshowable: *unshowable set) for a value of more than five
// digits before the point or not finite.
std::string Numeric_value_text(double value, bool* unshowable);
// "07-05." for 7:05.
std::string Numeric_clock_text(int hour, int minute);
// The colour of a latched board state.
int32_t Numeric_colour_of(uint8_t latch);

class Comm_Board_N : public Board_thread {
 public:
  Comm_Board_N(uint8_t record, Thread_mark mark);
  void Step() override;

  bool Send_frame(const std::vector<uint8_t>& frame);
  // The module's reply: "O" 0xFF or "OO" 0xFF accepts.
  bool Read_ok();

  std::vector<uint8_t> Prepared;  // the frame of the all-modules state
  bool Clock_text_done = false;   // the clock's text accepted, its colour pending

 protected:
  bool Reopen_wanted() const override;
  const char* Reopen_log_text() const override { return "Re-open Num. Board, channel & port :"; }
  bool Reopen_logged() const override;
  void Failure_pauses() override;

 private:
  void Idle();
  void Object_step();
  void All_modules_step();
  void Clock_step();
};

void Register_board_classes();
void Register_numeric_board_class();  // through Register_board_classes
