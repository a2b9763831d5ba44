// The DNP3 channel thread comm_DNP_acq on the field frame: a DNP3 master
// (field/dnp3/) toward up to 32 outstations on one serial line. Each pass
// polls one outstation (a class 0 read, or pages of 96 g30v4 points for the
// devices of Prot_ver 1, whose analogs come as 16-octet big-endian records
// and which take the tariff as a g30v4 write), writes the tariff to one such
// device, pauses, or carries one control relay output command. The first
// poll of each outstation after the port opened resets its link.
//
// What a response holds is stored by the walk below: binary inputs, 16- and
// 32-bit counters and analogs and analog outputs, in their flagged and
// unflagged variations (a flagged point without ONLINE is marked invalid),
// with the strict dead bands and the Ralvo station images of the DNP->RLV
// objects.
//
// Threads: one per channel, on the frame; it alone writes its channel's
// controller slots and objects. The walk and stores are free routines over
// a response, run by the thread (and by tests, the fuzzer and the bench).
#pragma once
#include <cstdint>
#include <array>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/Device_marks.h"
#include "field/Field_thread.h"
#include "field/dnp3/DNP3_master.h"

struct Object_record;

// States of the step machine.
enum DNP_state : int32_t {
  DNP_start = 0,
  DNP_poll = 1,
  DNP_tariff = 2,
  DNP_pause = 3,
  DNP_command = 6,
};

// The outstation kinds by Prot_ver.
constexpr int16_t DNP_paged_device = 1;   // g30v4 pages, 16-octet records, tariff writes
constexpr int16_t DNP_shifted_points = 2;  // single commands: pulse on, the point one up for ON
constexpr uint16_t DNP_page_size = 96;
constexpr uint16_t DNP_default_master = 254;

// The first object of the channel's modes (DNP->IEC 7, DNP->RLV 6) of the
// type key (20 BI, 10 AI, 80 AO, 60 II, 86 AO_T, 30 any command type), the
// controller and the point index; its position, 0 none.
int32_t DNP_find_object(int key, int16_t controller, int32_t index, Object_record*& found);

// The same answers as DNP_find_object for the controllers of one channel,
// by a table built once from the object table: a class 0 response names
// hundreds of points, each of which would otherwise search the whole table.
// Built again when the object table is no longer the one it was built from.
class DNP_object_index {
 public:
  void Build(const std::vector<int16_t>& controllers);
  int32_t Find(int key, int16_t controller, int32_t index, Object_record*& found);

 private:
  std::vector<int16_t> controllers_;
  std::unordered_map<uint64_t, int32_t> positions_;
  const Object_record* table_ = nullptr;
  int32_t count_ = -1;
};

// The stores of one point of controller `kontr`; with an index the object
// is looked up there.
void DNP_store_binary(int value, int32_t index, int16_t kontr, DNP_object_index* objects = nullptr);
void DNP_store_analog(int key, int64_t raw, int32_t index, int16_t kontr, DNP_object_index* objects = nullptr);
void DNP_store_counter(uint32_t raw, int32_t index, int16_t kontr, DNP_object_index* objects = nullptr);
// A 16-octet record: big-endian value in octets 0..3, decimals in octet 5.
void DNP_store_analog_record(const uint8_t* record, int32_t index, int16_t kontr,
                             DNP_object_index* objects = nullptr);
// A flagged point's flag: without ONLINE the object is marked invalid,
// with it an object so marked is valid again.
void DNP_point_online(int key, int32_t index, int16_t kontr, bool online, DNP_object_index* objects = nullptr);

// Walks the entries 1..count of a response (fragment at octet 14 of
// `response`, `length` octets) and stores every point of the listed types;
// nothing outside the fragment is read. The points of the listed types it
// walked: 0 when the fragment held none, whatever headers it carried.
int DNP_walk_headers(const uint8_t* response, int length, const dnp3::Header_entry* headers, int count,
                     int16_t kontr, int16_t prot_ver, DNP_object_index* objects = nullptr);

// The tariff 1 or 2 at t with the times of "Tariff_t.txt".
uint8_t DNP_tariff_at(const Time_record& t);

class comm_DNP_acq : public Field_thread, private dnp3::Line {
 public:
  comm_DNP_acq(uint8_t channel, Thread_mark mark);
  ~comm_DNP_acq() override;

  void Step() override;  // one pass of DNP_poll_loop
  void Channel_reset() override { DNP_reset_channel(); }
  bool Executes_kind(uint16_t kind) const override { return kind >= 30 && kind <= 0xFF; }

  void DNP_open_link();
  void DNP_reset_channel();
  void DNP_pick_command();
  // The AO_T object of a Prot_ver 1 slot (nullptr none): a write is due.
  bool DNP_tariff_due(int slot, Object_record*& object);
  void DNP_device_failed(int slot);
  void DNP_device_ok(int slot);
  void DNP_command_done(uint8_t type);
  void DNP_command_failed(uint8_t type);
  // An unsolicited response of an outstation of the line: what the walk
  // knows is stored for that outstation's controller.
  void DNP_unsolicited(uint16_t outstation, const uint8_t* fragment, int n);
  // After a poll of slot k: a restart the outstation reports is cleared.
  void DNP_clear_restart(int k);

  dnp3::Master& Master() { return master_; }

  // Fields the tests look at.
  uint16_t Poll_cursor = 0;
  uint16_t Tariff_cursor = 0;
  uint16_t Page_start = 0;
  uint16_t Outstation = 0;
  uint8_t Link_reset_done[Slots + 1] = {};
  uint8_t Open_failed = 0;
  uint16_t Command_point = 0;
  uint8_t Command_type = 0;
  bool Point_raised = false;
  uint8_t Control_code = 0;
  uint8_t Last_tariff = 0;
  uint8_t Restart_clear_refused[Slots + 1] = {};
  int Unsolicited_dropped = 0;  // unsolicited responses with nothing the walk knows
  static constexpr int Open_retry_ms = 3000;
  static constexpr int Idle_pause_ms = 1000;
  static constexpr int Failure_pause_ms = 100;

 private:
  bool Write(const uint8_t* data, int n, bool answer) override;
  int Read(uint8_t* buffer, int n) override;
  void State_poll();
  void State_tariff();
  void State_pause();
  void State_command();
  void Port_failed();
  int Next_slot(uint16_t& cursor, bool paged_only) const;
  int Slot_of(uint16_t outstation) const;

  dnp3::Master master_;
  Answering_log answering_;
  DNP_object_index objects_;
  std::array<uint8_t, dnp3::Response_buffer_octets> unsolicited_{};
  dnp3::Header_entry unsolicited_headers_[dnp3::Max_headers + 1] = {};
  std::set<uint16_t> unsolicited_logged_;
  bool line_used_ = false;
  bool first_open_ = true;
};

void Register_DNP_acq_class();
