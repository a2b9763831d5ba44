// The Ralvo station images: per station 1..48 the status bits, analog,
// counter and increment images, the command selection, the station flags and
// the ring of its last 200 events. The acquisition threads fill them, the
// Ralvo slave threads answer the master above from them.
//
// Index 0 of every per-station array exists and is never touched by the
// routines below; a station or bit number outside its range (from a frame or
// a table) changes nothing.
//
// Sharing: every image entry is a Shared field, so a reader sees each entry
// whole. A status byte is changed by one atomic read-modify-write, so threads
// setting and clearing bits of the same byte never lose a change. The writers
// of a station's event ring take that ring's Lock for the whole append, so no
// event is lost or doubled, and the record is complete before
// RLV_ring_write_index names it. A reader of a ring takes the same Lock while
// it copies a record (Read_RLV_event does), and so never sees half of one; it
// also holds the Lock over any step that changes RLV_ring_write_index.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "core/Shared.h"
#include "core/Upper_channel_table.h"

constexpr int RLV_station_count = 48;  // stations 1..48; index 0 exists, unused by the routines
constexpr int RLV_status_byte_count = 10;
constexpr int RLV_status_bit_count = 80;  // bits 1..80
constexpr int RLV_analog_points = 64;
constexpr int RLV_counter_points = 8;
constexpr int RLV_increment_points = 2;
constexpr int RLV_ring_records = 200;  // records 1..200; record 0 precedes the first
constexpr int RLV_event_record_size = 12;
constexpr int RLV_unsent_event_limit = 200;

// Status bit b (1..80) is bit (b - 1) mod 8 of status byte (b - 1) div 8 + 1;
// status byte k (1..10) is RLV_status_bytes[station][k - 1]. So bit 1 is the
// lowest bit of the first byte, bit 80 the highest of the tenth.
extern Shared<uint8_t> RLV_status_bytes[RLV_station_count + 1][RLV_status_byte_count];
// Analog point p (1..64) at [p - 1]: 12-bit values 0..4095.
extern Shared<uint16_t> RLV_analog_image[RLV_station_count + 1][RLV_analog_points];
// Counter points 1..8 at [0..7].
extern Shared<int32_t> RLV_counter_image[RLV_station_count + 1][RLV_counter_points];
// Increment counters 1 and 2 at [0] and [1]; the slave clears them once answered.
extern Shared<uint16_t> RLV_increment_image[RLV_station_count + 1][RLV_increment_points];
// [0] the selected point, [1] the seconds the selection stays valid (the
// one-second tick counts them down).
extern Shared<uint8_t> RLV_command_select[RLV_station_count + 1][2];

// Which kinds of data each station's device has delivered (bit 1 status,
// 2 analogs, 4 counters); 255 for a station named in the configuration.
extern Shared<uint8_t> Device_data_flags[RLV_station_count + 1];
// 1 when this concentrator answers for the station.
extern uint8_t RLV_served_stations[RLV_station_count + 1];
// 0 for every station named in the configuration; the slave answers only those.
extern Shared<uint8_t> RLV_station_flags[RLV_station_count + 1];
// The published station summary: 2 not yet determined, 1 in order, 0 failed.
// The slave answers only stations in order.
extern Shared<uint8_t> RLV_station_state[RLV_station_count + 1];
// Events waiting at the station, shown in the slave's flag byte.
extern Shared<uint8_t> RLV_events_waiting[RLV_station_count + 1];
// What a Ralvo master has sent of a clock setting, per station: BCD year,
// month, day, hour, minute and second at [0..5], then the counts of date
// parts, time parts and all parts received.
constexpr int RLV_clock_date_parts = 6;
constexpr int RLV_clock_time_parts = 7;
constexpr int RLV_clock_all_parts = 8;
extern Shared<uint8_t> RLV_clock_set_buffer[RLV_station_count + 1][9];

// One event record, in the layout the slave sends: code; year of the
// century, month, day, hour, minute, second, hundredths (packed BCD);
// thousandths digit; sequence number 0..199; two bytes of the device's own.
struct RLV_event_record {
  uint8_t Bytes[RLV_event_record_size];
};

struct RLV_station_event_ring {
  std::mutex Lock;  // held by every writer and by a reader while it copies
  RLV_event_record Record[RLV_ring_records + 1];
};
extern RLV_station_event_ring RLV_station_event_rings[RLV_station_count + 1];
// The record written last, 1..200; 0 before the first event. Keeps its value
// across a soft restart.
extern Shared<uint16_t> RLV_ring_write_index[RLV_station_count + 1];

// Events each Ralvo slave (by upper channel 1..20) has not yet sent, per
// station; an append raises the count of every counting slave, up to 200.
// The slave sets Counting while it runs and clears it when it ends.
struct RLV_slave_event_counts {
  Shared<uint8_t> Counting;
  Shared<int32_t> Ralvo_events_waiting_count[RLV_station_count + 1];
};
extern RLV_slave_event_counts RLV_slave_events[Upper_channel_count + 1];

// Sets (clears) status bit `bit` of `station`; with record not 0 also records
// a status event, whether or not the bit was in range.
void Set_status_bit(int station, int bit, int record);
void Clear_status_bit(int station, int bit, int record);
// Sets the bit and never records an event.
void Set_status_bit_no_event(int station, int bit);
// Appends one status event: code bit - 1 when cleared is not 0, bit - 1 + 32
// when it is 0, 255 for bit 0; the time of Current_time_record in BCD.
void Put_RLV_status_event(int station, int bit, int cleared);
// Appends one event with the caller's code and time bytes 1..8 (as the
// record's bytes 1..8), numbered as every event is: the record after the
// write index (after 200 comes 1), sequence number one more than the record
// before it (0 after 199 and after an unwritten 0xFF), repeated in byte 10.
// Byte 11 keeps what it held. Returns the record written, 0 for a station outside 1..48.
uint16_t Put_RLV_event(int station, uint8_t code, const uint8_t (&time)[8]);
// Appends a whole record that the caller built (a device's event with its
// own sequence): the record after the write index, under the ring's lock.
// Returns the record written, 0 for a station outside 1..48.
uint16_t Put_RLV_device_event(int station, const RLV_event_record& record);

// Appends one event as Put_RLV_event does and enters the record into
// RLV_event_journal while the ring's lock is still held, so no other
// writer's event slips in between the ring and the journal. Returns the
// record written, 0 for a station outside 1..48 (nothing journalled).
uint16_t Put_RLV_event_journalled(int station, uint8_t code, const uint8_t (&time)[8]);

// The journal of every device event appended to a station ring: entries
// 1..2010 of the station and the record; Index is the entry written last
// (0 none yet), Saved_index the last one its reader has saved. An append
// that lands on Saved_index marks the entry after it free (station 0xFFFF,
// record byte 0 0xFF), moves on to it, and sets RLV_events_waiting of the
// station.
constexpr int RLV_journal_entries = 2010;
struct RLV_journal_entry {
  int16_t Station = 0;
  RLV_event_record Record{};
};
struct RLV_journal {
  std::mutex Lock;  // held by every append and by a reader while it copies
  RLV_journal_entry Entry[RLV_journal_entries + 1];
  uint16_t Index = 0;
  uint16_t Saved_index = 0;
};
extern RLV_journal RLV_event_journal;
void Append_RLV_journal(int station, const RLV_event_record& record);
// A copy of entry 1..2010 under the journal's lock; station 0 and a record
// of 0 outside.
RLV_journal_entry Read_RLV_journal(int entry);
// Tests and program load: every entry 0, both indexes 0.
void Reset_RLV_journal();

// A copy of one record, taken under the ring's lock; all 0xFF for a station
// outside 0..48 or a record outside 0..200.
RLV_event_record Read_RLV_event(int station, int record);

// Initial values of the images (start-up and every soft restart, while no
// thread runs): status bytes and station flags 0xFF, everything else 0. The
// rings and their write indexes are left alone.
void Reset_station_images();
// Every byte of every station's ring 0xFF (start-up, before any thread).
void Create_station_rings();
// Tests: the rings 0xFF, their write indexes 0 and no slave counting, as at
// program load (while no thread runs).
void Reset_station_event_rings();
// Releases the rings at a soft restart and at the end of the program. The
// rings are fixed storage that a thread still ending may write into, so they
// are not given back but set to 0xFF, stations 48 down to 0: they exist again,
// blank, before the threads start again. The write indexes keep their values.
void Free_station_rings();
// Clears Device_data_flags, RLV_served_stations and the peripheral records
// before a configuration load.
void Zero_station_flags_and_peripherals();
