#include "core/Ralvo_images.h"

#include <cstring>

#include "core/Channel_table.h"
#include "core/Common.h"
#include "core/Globals.h"

Shared<uint8_t> RLV_status_bytes[RLV_station_count + 1][RLV_status_byte_count];
Shared<uint16_t> RLV_analog_image[RLV_station_count + 1][RLV_analog_points];
Shared<int32_t> RLV_counter_image[RLV_station_count + 1][RLV_counter_points];
Shared<uint16_t> RLV_increment_image[RLV_station_count + 1][RLV_increment_points];
Shared<uint8_t> RLV_command_select[RLV_station_count + 1][2];
Shared<uint8_t> Device_data_flags[RLV_station_count + 1];
uint8_t RLV_served_stations[RLV_station_count + 1];
Shared<uint8_t> RLV_station_flags[RLV_station_count + 1];
Shared<uint8_t> RLV_station_state[RLV_station_count + 1];
Shared<uint8_t> RLV_events_waiting[RLV_station_count + 1];
Shared<uint8_t> RLV_clock_set_buffer[RLV_station_count + 1][9];
RLV_station_event_ring RLV_station_event_rings[RLV_station_count + 1];
Shared<uint16_t> RLV_ring_write_index[RLV_station_count + 1];
RLV_slave_event_counts RLV_slave_events[Upper_channel_count + 1];

namespace {

bool Station_ok(int station) { return station >= 1 && station <= RLV_station_count; }
bool Bit_ok(int bit) { return bit >= 1 && bit <= RLV_status_bit_count; }

Shared<uint8_t>& Status_byte_of(int station, int bit) {
  return RLV_status_bytes[station][(bit - 1) / 8];
}
uint8_t Mask_of(int bit) { return static_cast<uint8_t>(1u << ((bit - 1) % 8)); }

void Set_bit(int station, int bit) {
  if (Station_ok(station) && Bit_ok(bit)) Status_byte_of(station, bit) |= Mask_of(bit);
}
void Clear_bit(int station, int bit) {
  if (Station_ok(station) && Bit_ok(bit))
    Status_byte_of(station, bit) &= static_cast<uint8_t>(~Mask_of(bit));
}

// One more unsent event for every slave that counts, unless it has 200. The
// slave takes events off its count while this runs, hence the exchange loop.
void Count_unsent_event(int station) {
  for (int u = 1; u <= Upper_channel_count; ++u) {
    RLV_slave_event_counts& slave = RLV_slave_events[u];
    if (!slave.Counting) continue;
    Shared<int32_t>& count = slave.Ralvo_events_waiting_count[station];
    int32_t c = count.load();
    while (c < RLV_unsent_event_limit && !count.compare_exchange(c, c + 1)) {
    }
  }
}

void Blank_ring(RLV_station_event_ring& ring) {
  std::lock_guard<std::mutex> l(ring.Lock);
  std::memset(ring.Record, 0xFF, sizeof ring.Record);
}

}  // namespace

void Set_status_bit(int station, int bit, int record) {
  Set_bit(station, bit);
  if (record != 0) Put_RLV_status_event(station, bit, 0);
}

void Clear_status_bit(int station, int bit, int record) {
  Clear_bit(station, bit);
  if (record != 0) Put_RLV_status_event(station, bit, 1);
}

void Set_status_bit_no_event(int station, int bit) { Set_bit(station, bit); }

void Put_RLV_status_event(int station, int bit, int cleared) {
  if (!Station_ok(station)) return;
  const uint8_t code =
      bit == 0 ? 255 : static_cast<uint8_t>(cleared != 0 ? bit - 1 : bit - 1 + 32);
  const Time_record t = Current_time_record.Get();
  const uint8_t time[8] = {Bin_to_BCD(static_cast<uint8_t>(t.wYear % 100)),
                           Bin_to_BCD(static_cast<uint8_t>(t.wMonth)),
                           Bin_to_BCD(static_cast<uint8_t>(t.wDay)),
                           Bin_to_BCD(static_cast<uint8_t>(t.wHour)),
                           Bin_to_BCD(static_cast<uint8_t>(t.wMinute)),
                           Bin_to_BCD(static_cast<uint8_t>(t.wSecond)),
                           0,
                           0};
  Put_RLV_event(station, code, time);
}

namespace {
// The ring's lock is held by the caller.
uint16_t Put_RLV_event_locked(int station, RLV_station_event_ring& ring, uint8_t code, const uint8_t (&time)[8]) {
  const uint16_t last = RLV_ring_write_index[station].load();
  // An index beyond the ring (never written here) counts as no event yet.
  const int before = last <= RLV_ring_records ? ring.Record[last].Bytes[9] : 0xFF;
  const uint16_t w = last >= RLV_ring_records ? 1 : static_cast<uint16_t>(last + 1);
  RLV_event_record& rec = ring.Record[w];
  rec.Bytes[0] = code;
  std::memcpy(&rec.Bytes[1], time, sizeof time);
  rec.Bytes[9] = before + 1 >= RLV_ring_records ? 0 : static_cast<uint8_t>(before + 1);
  // The acquisition's event chain stops at the sequence in byte 10: a status
  // event carries its own there too, never what the record held before.
  rec.Bytes[10] = rec.Bytes[9];
  // The record is whole before the index names it.
  RLV_ring_write_index[station] = w;
  Count_unsent_event(station);
  return w;
}
}  // namespace

uint16_t Put_RLV_event(int station, uint8_t code, const uint8_t (&time)[8]) {
  if (!Station_ok(station)) return 0;
  RLV_station_event_ring& ring = RLV_station_event_rings[station];
  std::lock_guard<std::mutex> l(ring.Lock);
  return Put_RLV_event_locked(station, ring, code, time);
}

uint16_t Put_RLV_event_journalled(int station, uint8_t code, const uint8_t (&time)[8]) {
  if (!Station_ok(station)) return 0;
  RLV_station_event_ring& ring = RLV_station_event_rings[station];
  // Ring first, journal second, everywhere: no reader takes them the other way.
  std::lock_guard<std::mutex> l(ring.Lock);
  const uint16_t w = Put_RLV_event_locked(station, ring, code, time);
  Append_RLV_journal(station, ring.Record[w]);
  return w;
}

uint16_t Put_RLV_device_event(int station, const RLV_event_record& record) {
  if (!Station_ok(station)) return 0;
  RLV_station_event_ring& ring = RLV_station_event_rings[station];
  std::lock_guard<std::mutex> l(ring.Lock);
  const uint16_t last = RLV_ring_write_index[station].load();
  const uint16_t w = last >= RLV_ring_records ? 1 : static_cast<uint16_t>(last + 1);
  ring.Record[w] = record;
  RLV_ring_write_index[station] = w;
  Count_unsent_event(station);
  return w;
}

RLV_journal RLV_event_journal;

void Append_RLV_journal(int station, const RLV_event_record& record) {
  RLV_journal& j = RLV_event_journal;
  std::lock_guard<std::mutex> l(j.Lock);
  auto next = [](uint16_t i) { return i >= RLV_journal_entries ? uint16_t{1} : static_cast<uint16_t>(i + 1); };
  uint16_t i = next(j.Index);
  j.Entry[i].Station = static_cast<int16_t>(station);
  j.Entry[i].Record = record;
  if (i == j.Saved_index) {
    // The reader has not saved past this entry: the one after it is given up
    // and marked free, and the station is told events wait.
    i = next(i);
    j.Entry[i].Station = static_cast<int16_t>(0xFFFF);
    j.Entry[i].Record.Bytes[0] = 0xFF;
    if (Station_ok(station)) RLV_events_waiting[station] = 1;
  }
  j.Index = i;
}

RLV_journal_entry Read_RLV_journal(int entry) {
  if (entry < 1 || entry > RLV_journal_entries) return {};
  std::lock_guard<std::mutex> l(RLV_event_journal.Lock);
  return RLV_event_journal.Entry[entry];
}

void Reset_RLV_journal() {
  RLV_journal& j = RLV_event_journal;
  std::lock_guard<std::mutex> l(j.Lock);
  for (auto& e : j.Entry) {
    e.Station = 0;
    std::memset(e.Record.Bytes, 0, sizeof e.Record.Bytes);
  }
  j.Index = 0;
  j.Saved_index = 0;
}

RLV_event_record Read_RLV_event(int station, int record) {
  RLV_event_record copy;
  std::memset(copy.Bytes, 0xFF, sizeof copy.Bytes);
  if (station < 0 || station > RLV_station_count || record < 0 || record > RLV_ring_records)
    return copy;
  RLV_station_event_ring& ring = RLV_station_event_rings[station];
  std::lock_guard<std::mutex> l(ring.Lock);
  copy = ring.Record[record];
  return copy;
}

void Reset_station_images() {
  for (int s = 0; s <= RLV_station_count; ++s) {
    for (auto& b : RLV_status_bytes[s]) b = 0xFF;
    for (auto& a : RLV_analog_image[s]) a = 0;
    for (auto& c : RLV_counter_image[s]) c = 0;
    for (auto& i : RLV_increment_image[s]) i = 0;
    for (auto& c : RLV_command_select[s]) c = 0;
    Device_data_flags[s] = 0;
    RLV_served_stations[s] = 0;
    RLV_station_flags[s] = 0xFF;
    RLV_station_state[s] = 0;
    RLV_events_waiting[s] = 0;
    for (auto& b : RLV_clock_set_buffer[s]) b = 0;
  }
}

void Create_station_rings() {
  for (auto& ring : RLV_station_event_rings) Blank_ring(ring);
}

void Reset_station_event_rings() {
  Create_station_rings();
  Reset_RLV_journal();
  for (auto& w : RLV_ring_write_index) w = 0;
  for (auto& slave : RLV_slave_events) {
    slave.Counting = 0;
    for (auto& n : slave.Ralvo_events_waiting_count) n = 0;
  }
}

void Free_station_rings() {
  for (int s = RLV_station_count; s >= 0; --s) Blank_ring(RLV_station_event_rings[s]);
}

void Zero_station_flags_and_peripherals() {
  for (auto& f : Device_data_flags) f = 0;
  for (auto& s : RLV_served_stations) s = 0;
  for (auto& b : Board_table) b = Board_record{};
  for (auto& d : Dial_out_table) d = Dial_out_record{};
}
