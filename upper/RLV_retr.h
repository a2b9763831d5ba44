// comm_RLV_retr: the serial upper channel toward a Ralvo master. The master
// polls stations 1..48 with four-octet requests (station - 1, function,
// parameter, sum); this thread answers for the stations the concentrator
// serves from their Ralvo station images (core/Ralvo_images.h), acknowledges
// each served request with the sync octet 0x55, skips the answers of other
// stations on a shared line, and hands the master's commands to the
// controller slots of the channels below.
//
// Every octet from the line is untrusted: a request is taken only whole and
// with its sum right, and every station number and value index is checked
// before an image is read.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "core/Ralvo_images.h"
#include "core/Threads.h"
#include "platform/Serial_port.h"
#include "platform/Worker_thread.h"

constexpr uint8_t RLV_sync_byte = 0x55;
constexpr int RLV_request_size = 4;
constexpr int RLV_answer_capacity = 90;

// Function codes of the Ralvo requests.
enum : uint8_t {
  RLV_fn_newest_event = 0x00,
  RLV_fn_previous_event = 0x01,
  RLV_fn_restart_or_ack = 0x02,
  RLV_fn_counters = 0x17,
  RLV_fn_execute = 0x2F,
  RLV_fn_analog_8 = 0x90,
  RLV_fn_analog_8_from_17 = 0x91,
  RLV_fn_analog_8_from_33 = 0x92,
  RLV_fn_analog_8_from_49 = 0x93,
  RLV_fn_analog_16 = 0x95,
  RLV_fn_increments = 0xBD,
  RLV_fn_status = 0xC6,
  RLV_fn_select = 0xE7,
  RLV_fn_clock_read = 0xF0,
  RLV_fn_set_year = 0xF1,
  RLV_fn_set_month = 0xF2,
  RLV_fn_set_day = 0xF3,
  RLV_fn_set_hour = 0xF4,
  RLV_fn_set_minute = 0xF5,
  RLV_fn_set_second = 0xF6,
};

// What a select check decides.
enum : uint8_t { RLV_select_look_for_object = 0, RLV_select_refuse = 1, RLV_select_accept = 2 };

// The command a relayed Ralvo device takes as "restart the station".
constexpr uint16_t RLV_restart_operation = 255;

// The 8-bit sum of n octets.
uint8_t RLV_sum(const uint8_t* bytes, int n);

class comm_RLV_retr : public Worker_thread {
 public:
  comm_RLV_retr(uint8_t upper, Thread_mark mark);
  ~comm_RLV_retr() override;

  // Thread record, in the order the design rests on.
  uint32_t Failure_threshold = 1;
  uint32_t Failed_reads = 0;
  uint8_t Link_state = 255;  // 255 undetermined, 0 working, 1 failed
  uint8_t Station = 0;
  const uint8_t Upper_no;
  int32_t Step = 0;  // 0 receive a request, 1 answer, 2 wait for the acknowledgement
  uint16_t Event_read_pos[RLV_station_count + 1] = {};
  uint16_t Previous_read_pos[RLV_station_count + 1] = {};
  uint8_t Request[RLV_request_size] = {};
  uint8_t Answer[RLV_answer_capacity] = {};
  int Answer_length = 0;

  // The steps of the thread's life, in Execute's order; tests and the fuzz
  // target run them on their own thread without starting this one.
  void Open_RLV_uplink();
  void RLV_retr_pass();
  void RLV_retr_end();

  // The answer to the request in Request for Station: true when one was
  // built (Answer, Answer_length). Carries out the request's commands.
  bool Build_RLV_answer();

  // Every pause of the thread goes through this hook when one is set (tests
  // and the fuzz target shorten or drop them); nullptr: the real pauses.
  static void Set_wait_hook(std::function<void(int ms)> hook);

 protected:
  void Execute() override;

 private:
  void Reset_RLV_link();
  void Open_port();
  void Close_RLV_uplink();
  bool RLV_read(uint8_t* buffer, int n);
  int Read_port(uint8_t* buffer, int n);
  void RLV_send_sync();
  void RLV_send_answer(const uint8_t* buffer, int length);
  void RLV_send(const uint8_t* buffer, int length, bool answer);
  void RLV_read_ack();
  void RLV_wait_line_event();
  void RLV_key_transmitter();
  void RLV_release_transmitter();
  void RLV_link_failure();
  void RLV_link_ok();
  void Set_link_state(uint8_t failed);
  void Skip_other_answer();
  bool Radio_mode() const;
  void Sleep(int ms);

  // Build_RLV_answer's parts.
  bool Answer_newest_event();
  bool Answer_previous_event();
  void Restart_or_acknowledge();
  bool Answer_counters();
  bool Answer_analog_8(int first_value, int values, uint8_t function);
  bool Answer_analog_16();
  bool Answer_increments();
  bool Answer_status();
  bool Answer_clock();
  void Store_clock_part();
  void RLV_clock_set_check();
  void RLV_apply_clock();
  bool Select();
  void Execute_selected();
  uint8_t RLV_select_check(uint8_t q);
  bool RLV_route_relayed_command(uint8_t point_byte);
  void RLV_route_object_command(uint8_t point_byte);
  uint8_t Point_of(uint8_t p) const;
  void Put_data(const uint8_t* data, int n);

  Thread_mark mark_;
  Thread_port port_{*this};
  Serial_timeouts timeouts_;
  Line_error_counts line_errors_;
};

// The controller slot of a Ralvo channel that relays a station's device:
// the first in-use slot of a channel with the Ralvo protocol whose Retr_aadr
// is the station. False when none does.
bool RLV_relaying_slot(int station, int& channel, int& slot);
// The relaying slot takes a command from upper channel Kanal `kanal` now:
// its channel is in use, the slot's Control_channel is 255 or kanal, no
// command of the channel is timing, and it is free or holds a finished
// command's result (3, 5 or 6).
bool RLV_relay_slot_free(int channel, int slot, uint8_t kanal);

// Registers the thread class for Start_all_threads; the program block calls
// it before start-up.
void Register_RLV_retr_class();
