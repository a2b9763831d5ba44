// The master of the Ralvo field protocol on one serial line: up to 32 RTUs
// and I/O modules answer 4-octet requests (station, function, parameter,
// sum) with the sync 0x55 and a reply of fixed length, which the master
// acknowledges with 0x55. One step machine polls status, analogs, counters,
// increments and the devices' event memories, carries commands, restarts
// and clock settings, and fills the objects and the Ralvo station images.
//
// Threads: one thread per channel on the field frame (field/Field_thread.h);
// it alone writes its channel's slots, its objects and its stations' images
// apart from the rings and the journal, which take their locks.
#pragma once
#include <cstdint>
#include <vector>

#include "core/Device_marks.h"
#include "field/Field_thread.h"
#include "platform/Time_record.h"

// The reply checks of one read, for a length of 2 or more.
enum class RLV_reply_check {
  Accepted,
  Foreign_station,  // whole, code and sum right, another station byte
  Refused,
};
// got: the octets that arrived of `length` (at most the buffer of 60).
RLV_reply_check RLV_check_reply(const uint8_t* reply, int got, int length, uint8_t code, uint8_t station);

// The lengths and counts of a device type (options already taken off).
struct RLV_type_lengths {
  uint8_t status = 8, analog = 51, groups = 1, counters = 35, command = 4;
};
RLV_type_lengths RLV_lengths_of(int type);

// Event-time check of the chain: true when the event `later` is not later
// than `earlier` (the chain reads newest first), or either time is no valid
// calendar value. Bytes as the reply's data bytes 2..9.
bool RLV_event_is_newer(const uint8_t* later, const uint8_t* earlier);

class comm_RLV_acq : public Field_thread {
 public:
  static constexpr int Reply_max = 60;
  static constexpr int Event_buffer_entries = 200;

  comm_RLV_acq(uint8_t channel, Thread_mark mark);

  void Step() override;
  void Channel_reset() override;
  void Append_check_sequence(std::vector<uint8_t>& frame) override;
  bool Executes_kind(uint16_t kind) const override;
  bool Can_execute_commands() const override;
  bool Counts_as_alive() const override { return Port_open(); }
  // The radio's lead: RTS up Viide before the frame.
  int RTS_lead_ms() const override { return Channel().Viide > 0 ? Channel().Viide : 0; }

  // ---- the link
  bool RLV_send_frame(uint8_t* frame, int length, int k);
  bool RLV_send_raw(const uint8_t* frame, int length, int k);
  bool RLV_send_ack(int k);
  bool RLV_read_sync(int k);
  bool RLV_read_reply(uint8_t* buffer, int length, int k, uint8_t code, uint8_t station);
  bool RLV_check_reopen(bool log);
  void RLV_device_failed(bool forced);
  void RLV_device_ok();

  // ---- per-slot tables (1..32)
  uint8_t Confirmation_count[Slots + 1] = {};
  uint8_t No_event_objects[Slots + 1] = {};
  uint8_t Events_read_once[Slots + 1] = {};
  // The device sequence of the newest event replayed from each slot; -1
  // before the first replay since the start, when the station ring's newest
  // record stands for it.
  int16_t Replayed_sequence[Slots + 1] = {};
  uint8_t Counter_divider[Slots + 1] = {};
  uint8_t Option_confirm[Slots + 1] = {};
  uint8_t Option_no_objects[Slots + 1] = {};
  uint8_t Clock_failures[Slots + 1] = {};

  // ---- cycle fields
  int32_t Saved_step = 0;
  int32_t Return_step = 0;
  int32_t Event_resume_step = 51;
  uint16_t Status_cursor = 0, Analog_cursor = 0, Counter_cursor = 0;
  uint16_t Event_slot = 0, Clock_slot = 0, Increment_slot = 0;
  uint16_t Group_counter = 0, Group_count = 0;
  uint8_t Counter_code = 0x17;
  uint8_t Status_round = 0, After_command = 0, Event_reading = 0, First_failure = 0, Tolerance = 0;
  uint8_t Was_active = 0;
  uint8_t Event_failures = 0, Try_counter = 1;
  int Event_count = 0;
  uint8_t Sent_code = 0;  // the code of the request in flight
  uint8_t Sent_parameter = 0;
  uint8_t Event_buffer[Event_buffer_entries + 2][12] = {};
  int Before_sequence = 255, Expected_sequence = 0;
  int32_t Command_point = 0;
  uint16_t Command_target = 0;  // the slot of the command being carried
  bool Select_accepted = false;

  // Reply buffers per slot: status, counters, increments, command, event;
  // the analogs one per group 0..3.
  uint8_t Reply[Slots + 1][5][Reply_max] = {};
  uint8_t Analog_reply[Slots + 1][4][Reply_max] = {};

  void RLV_process_events(int keep_last, int k);

  // The device type of a slot (its reduced Prot_ver).
  int Type_of(int k) const { return Contr(k).Prot_ver; }
  uint8_t Station_byte(int k) const { return static_cast<uint8_t>(Contr(k).Link_aadr - 1); }

 private:
  enum Kind { Kind_status = 0, Kind_counters = 1, Kind_increments = 2, Kind_command = 3, Kind_event = 4 };
  void Send_request(int k, uint8_t code, uint8_t parameter);
  bool Read_exchange(int k, uint8_t* buffer, int length, uint8_t code);
  void Exchange_result(int k, bool accepted, uint8_t fail_bit, int group);
  void Set_data_flags(int k, uint8_t bits);
  void Open_event_chain(int k, int return_step);
  void Close_event_chain();
  void Next_try();
  bool Try_open();
  void Pick_command();
  void Store_feedback(int k);
  void Finish_point_command(bool executed);
  void Mark_kind(int k, uint8_t bit, bool valid, int group);
  void Decode_status(int k, const uint8_t* reply);
  void Decode_analogs(int k, const uint8_t* reply, int first, int count, bool sixteen);
  void Decode_counters(int k, const uint8_t* reply, uint8_t code);
  void Add_increments(int k, const uint8_t* reply);
  void Store_event_object(int k, int input, bool on, const uint8_t* time, const Time_record& now);
  void Analog_request(int k, int next);
  void Count_analog_round(int k);
  void Step_normal();
  void Step_events();
  void Dispatch_step();
  void Step_commands();
  void Step_clock();
  int Next_slot(uint16_t& cursor, bool (*wanted)(const Controller_record&), bool* wrapped);

  // Replies accepted in a row after which a station's refusals are over.
  static constexpr int Refusals_over_after = 50;
  struct Refusal_run {
    bool refusing = false;
    uint32_t refused = 0;
    int accepted_since = 0;
  };
  void Reply_refused(int k);
  void Reply_taken(int k);
  Refusal_run refusals_[Controller_slots + 1];
  Answering_log answering_;
  bool raw_ = false;           // the frame goes as prepared, without a sum
  bool sync_seen_ = false;     // the last sync read
  bool reopen_retry_ = false;  // a re-open whose port did not open yet
  Time_record clock_copy_{};
  uint8_t clock_frame_[2] = {};
};

void Register_RLV_acq_class();
Field_class_state& RLV_acq_state();
