// The Courier-type channel thread comm_COUR_acq on the field frame: tagged
// data items carried in FT1.2 frames (IEC 60870-5-1 and -2) to up to 32
// controllers on one serial line. Each controller's turn is a poll, then a
// cell list (its objects' cells, 30 at a time) or, when it reports an event,
// a get event and an accept event; a command goes out as one control
// request, executed (3) on its reply and failed (6) once the controller
// fails on it; the clock goes to every controller as one broadcast.
//
// Link: every request of a slot but the link reset is counted and toggles
// the slot's frame count bit; a request that got no valid reply is sent
// again unchanged (same bit) on the slot's next turns until the controller
// fails, after which it gets link resets until it answers. After a link
// reset the next counted frame carries FCB 1.
//
// The request builders, the reply check and the item walk are free routines
// over byte buffers (the thread, the tests and the fuzzer call them); the
// stores write the objects of the controller the reply came from.
//
// Threads: one per channel, on the frame; it alone writes its channel's
// controller slots and its objects.
#pragma once
#include <cstdint>
#include <vector>

#include "core/Object_table.h"
#include "field/Field_store.h"
#include "field/Field_thread.h"

// States of the step machine.
enum Cour_state : int32_t {
  Cour_start = 0,
  Cour_send = 2,
  Cour_receive = 3,
  Cour_pause = 5,
  Cour_next = 6,
  Cour_idle = 106,
};

constexpr Field_modes Cour_modes{5, 4};
constexpr int Cour_cells_max = 30;
constexpr int Cour_frame_max = 255;

// FT1.2 function codes of the requests.
enum : uint8_t {
  Cour_fc_reset_link = 0,
  Cour_fc_broadcast = 4,
  Cour_fc_request = 11,
};
// Commands of the command request.
enum : uint8_t {
  Cour_cmd_poll = 0x10,
  Cour_cmd_get_event = 0x23,
  Cour_cmd_accept_event = 0x24,
};
// Item tags (the upper six bits of an item's first byte).
enum : uint8_t {
  Cour_tag_list = 0x08,
  Cour_tag_bits = 0x20,
  Cour_tag_u16 = 0x24,
  Cour_tag_s16 = 0x28,
  Cour_tag_short_decimal = 0x2C,
  Cour_tag_long_decimal = 0x30,
  Cour_tag_ieee = 0x34,
  Cour_tag_time = 0x3C,
  Cour_tag_cell = 0x44,
  Cour_tag_placeholder = 0x48,
  Cour_tag_status = 0x5C,
};
// Status item bits.
enum : uint8_t {
  Cour_status_busy = 0x08,
  Cour_status_event = 0x20,
};
// A list whose head byte is below this asks for the event to be accepted.
constexpr uint8_t Cour_list_accept_below = 11;
// Marks on a digital object's bit number: status objects that only event
// lists update ("C" clear-to-set, "T" set).
constexpr int32_t Cour_status_mark_c = 0x80;
constexpr int32_t Cour_status_mark_t = 0x40;
// The controller variant whose event lists carry plain point changes.
constexpr int16_t Cour_event_variant = 7;

// The link address bytes a slot uses: its Link_aadr_pikkus kept to 1..3.
int Cour_link_octets(int link_aadr_pikkus);

// Where a request frame is built: 0x68 L L 0x68 C A.. 0x00 items CS 0x16,
// with the address in `octets` bytes, low byte first.
struct Cour_frame {
  uint8_t bytes[Cour_frame_max + 6] = {};
  int length = 0;
};

// The control byte of a request: counted frames (functions 3, 10, 11)
// toggle fcb and carry it; other functions 0x40 + f, broadcast 0x60 + f.
uint8_t Cour_control_byte(uint8_t function, bool broadcast, uint8_t& fcb);
// A request with the given items; the frame's length, 0 when it would not
// fit one FT1.2 frame.
int Cour_build_request(Cour_frame& f, uint8_t control, uint32_t address, int octets, const uint8_t* items,
                       int item_count);

// The builders; each returns the frame's length. fcb is the slot's frame
// count bit, toggled for counted frames.
int COUR_build_link_reset(Cour_frame& f, uint32_t address, int octets);
int COUR_build_command(Cour_frame& f, uint8_t command, uint32_t address, int octets, uint8_t& fcb);
int COUR_build_value_request(Cour_frame& f, const uint16_t* cells, int count, uint32_t address, int octets,
                             uint8_t& fcb);
// The control of point 1..32 to position 0 or 1; 0 when either is out of
// range (nothing is to be sent).
int COUR_build_control(Cour_frame& f, int32_t point, int16_t position, uint32_t address, int octets, uint8_t& fcb);
// The clock broadcast from a local time (address all 0xFF).
int COUR_build_time_set(Cour_frame& f, const Time_record& t, int octets);

// The per-slot state that the replies change.
struct Cour_slot {
  uint16_t Cell_list[Cour_cells_max + 1] = {};  // 1..Cell_count
  uint8_t Cell_count = 0;
  Slot_time Last_device_time{};
  uint8_t Event_waiting = 0;
  uint8_t Device_busy = 0;
  uint8_t Event_step = 0;
};

// What a reply's items are decoded against.
struct Cour_reply_context {
  Cour_slot* slot = nullptr;
  uint8_t* advance_flag = nullptr;
  int16_t kontr = -1;    // the controller key of the reply's address; -1 none
  int16_t prot_ver = 0;
  // The analog value last reported, by object position (NaN: none yet);
  // grown as needed.
  std::vector<double>* reported = nullptr;
};

// A whole reply of n bytes for a slot with `octets` address bytes and link
// address `address`: true when it is a well-formed fixed or variable frame
// of that address. For a variable frame of function 8 (user data), user and
// user_length give the bytes after the control byte (address, its 0x00 and
// the items); otherwise user_length is 0.
bool COUR_check_reply(const uint8_t* frame, int n, int octets, uint32_t address, const uint8_t*& user,
                      int& user_length);
// The items of a reply's user data (the address, the byte behind it, then
// items); nothing outside the n bytes is read.
void COUR_unpack_reply(const uint8_t* user, int n, int octets, Cour_reply_context& cx);
// The items alone (from the first item's tag byte).
void COUR_decode_items(const uint8_t* items, int n, Cour_reply_context& cx);
// The decimal floats: a sign-and-magnitude mantissa of 16 or 32 bits and an
// exponent byte e, value = mantissa x 10^(e - 126).
double Cour_decimal_value(uint32_t mantissa, int mantissa_bits, uint8_t exponent);

// ---- value storage
// The analog object of a controller's cell (its position, 0 none).
int32_t Cour_analog_object(int16_t kontr, uint16_t cell, Object_record*& found);
// An analog value x as decoded (before the decimal shift).
void COUR_store_analog(Object_record& o, int32_t position, double x, Cour_reply_context& cx);
// A bit field of a plain reply for the digital objects of one cell.
void COUR_store_bits(int16_t kontr, uint16_t cell, uint32_t bits);
// A bit field inside an event list: the device's time of the slot.
void COUR_store_event_bits(int16_t kontr, uint16_t cell, uint32_t bits, const Cour_reply_context& cx);
// The value ring moved on for one object with a new slot, its event queued
// (conversion mode 5).
uint8_t COUR_advance_ring(Object_record& o, int32_t position, const Ring_slot& slot);
// Every object of the controller marked invalid (false) or valid again, at
// every exit (Mark_object_at_exits).
void COUR_mark_objects(int16_t kontr, bool valid);
// The Ralvo station event of a point change ('S') or status object ('C').
void COUR_ralvo_object_event(const Object_record& o, char kind, int value, const Slot_time& t);

// ---- cell lists
// The cells of one controller's objects in table order (AI, BI, II of its
// modes), gathered once per opening.
struct Cour_cell_index {
  std::vector<int32_t> positions;
  std::vector<uint16_t> cells;
  void Build(int16_t kontr);
};
// Up to 30 cells from resume on (wrapping once), none twice: the count;
// resume is left just behind the last object taken.
int COUR_pick_cell(const Cour_cell_index& index, int32_t& resume, uint16_t* cells);

class comm_COUR_acq : public Field_thread {
 public:
  static const Field_class Class_info;
  static Field_class_state Class_state;

  comm_COUR_acq(uint8_t channel, Thread_mark mark);
  ~comm_COUR_acq() override;

  void Step() override;
  void Channel_reset() override;
  bool Executes_kind(uint16_t kind) const override;

  // The next request of the current slot (it may change the current slot:
  // command, time set); its length, 0 for none.
  int COUR_next_request();
  void COUR_start_command();
  void COUR_device_failed();
  void COUR_device_ok();
  // The reply of the current slot read and checked; true when valid.
  bool COUR_read_reply();
  static int COUR_next_controller(const Channel_record& ch, int slot);

  // Fields the tests look at (slots 0..32; slot 0 is the broadcast).
  Cour_frame Send_buffer[Slots + 1];
  int Request_length[Slots + 1] = {};
  uint8_t FCB[Slots + 1] = {};
  uint8_t Link_reset_needed[Slots + 1] = {};
  uint8_t Reply_valid[Slots + 1] = {};
  uint8_t Request_step[Slots + 1] = {};
  int32_t Object_resume[Slots + 1] = {};
  Cour_slot Cour[Slots + 1];
  Cour_cell_index Cells[Slots + 1];
  uint8_t Resume_slot = 0;
  uint8_t Advance_flag = 0;
  uint8_t Command_step = 0;
  uint8_t Command_step_done = 0;
  // The control request is out and its reply decides the result.
  uint8_t Control_sent = 0;
  std::vector<double> Reported;
  uint8_t Reply[Cour_frame_max + 8] = {};
  int Reply_count = 0;

  static constexpr int Start_pause_ms = 1000;
  static constexpr int State0_pause_ms = 100;
  static constexpr int Broadcast_pause_ms = 500;
  static constexpr int Bad_reply_pause_ms = 16;
  static constexpr int Command_pause_ms = 100;
  static constexpr int Busy_pause_ms = 10;
  static constexpr int Stray_byte_pause_ms = 10;
  static constexpr int Idle_pause_ms = 100;

 private:
  int Octets(int k) const;
  uint32_t Address(int k) const;
  void Poll_loop_start();
  void State_send();
  void State_receive();
  void State_pause();
  void Finish_control(bool valid);

  bool loop_started_ = false;
};

void Register_COUR_acq_class();
