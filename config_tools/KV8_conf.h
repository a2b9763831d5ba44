// The gateway tool's side of a transfer to and from the KV8 gateway: the
// read of the whole parameter memory, the writes of word ranges and the
// wait for them, the one-second give-up clock, the progress bar's state and
// the restart of the gateway through the controller reset dialog. The
// channel's IEC master carries the words; this side only hands over the
// request (core/Tool_hand_over), watches the flags and shows the progress.
//
// Use: the program has one KV8_transfer, KV8_tool(), made by
// Register_tools(). The gateway window sets Number_text from its number
// field, runs Read_from_KV8 or Write_command (or Write_words_wait for a
// range of its own), shows Bar_visible/Bar_position and Message, and
// listens through Set_listener; the master's window calls reach it through
// Tool_services. Timer1 is the give-up clock (enabled by the program; a test
// fires it by hand). Main thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/Main_loop.h"
#include "screens/reset_c.h"

// The words a transfer's progress is measured against.
constexpr int32_t KV8_progress_words = 4704;
// Ticks of the give-up clock a transfer may last.
constexpr int32_t KV8_give_up_ticks = 3600;
// The wait step of Write_words_wait.
constexpr int KV8_wait_step_ms = 500;

// The window's write commands by their confirmation code.
enum class KV8_write_code : int {
  General = 5,       // words 3..73
  Devices = 7,       // the device records
  All_objects = 9,   // every object record, and the word after them
  Device = 11,       // the shown device's object records, and the word after them
  Formulas = 15,     // the formula area's first 221 words
  Download_all = 17, // 3 up to the end of the formula area
};

struct KV8_word_range {
  int32_t first = 0;
  int32_t last = 0;
};

class KV8_transfer {
 public:
  KV8_transfer();

  // The number field's edit text (three mask places, "_" for a blank).
  std::string Number_text;
  // Set by the give-up; cleared by every request and by a write command
  // after its write step.
  uint8_t Kv8_abort = 0;
  int32_t Kv8_wait_ticks = 0;
  // The progress bar (range 0..100) and the window's message label.
  bool Bar_visible = false;
  uint16_t Bar_position = 0;
  std::string Message = "-";
  Timer_component Timer1{"Timer1", 1000};

  // Told whenever the bar, the message or the image changed; the refresh
  // of the grids after a read gets its mode.
  void Set_listener(std::function<void()> changed, std::function<void(int32_t)> grids = {});

  // Code 1: asks for a read; the window stays usable. The words go into a
  // fresh image that replaces the shown one when the read ends; a read
  // given up leaves the shown one as it was. False (with a message) when
  // nothing was requested.
  bool Read_from_KV8();
  // Asks for a write of words first..last and waits on the main thread,
  // dispatching its messages, until it ends or is given up; true when it
  // ended normally.
  bool Write_words_wait(int32_t first, int32_t last);
  // The range of a write command from the image as it is now (last_formula_word:
  // the first word after the formula area, for Download_all); nothing for the
  // shown device while all devices are shown.
  static std::optional<KV8_word_range> Write_range(KV8_write_code code, int32_t last_formula_word = 0);
  // A write command: its range, the wait, then the bar hidden and the
  // abort cleared for the next step.
  bool Write_command(KV8_write_code code, int32_t last_formula_word = 0);
  // The give-up clock, once a second.
  void Timer1Timer();
  // Restarts the gateway: code 2 through the reset dialog's send action.
  Reset_outcome Reset_controller();

  // The calls of the master, on the main thread.
  void Show_progress_bar_1();
  void Refresh_progress_bar_1(uint16_t position);
  void Hide_progress_bar_1();
  // The end of a read: the fresh image is shown.
  void Refresh_all_grids(int32_t mode);

  // A transfer of this tool holds the hand-over.
  bool Holding() const { return holding_ != Held::None; }

 private:
  enum class Held : uint8_t { None, Read, Write };
  void Say(const std::string& text);
  void Give_up();
  void Finish();
  void Changed();
  Held holding_ = Held::None;
  int32_t idle_ticks_ = 0;
  std::function<void()> changed_;
  std::function<void(int32_t)> grids_;
};
