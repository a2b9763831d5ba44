// The process objects of the station: one Object_record per row of Objektid,
// loaded at every configuration load and then shared by all threads without
// locks, each object's values being written by the thread that serves its
// source.
//
// Object_table is the block of records. Positions are 1-based: position p is
// Object_table[p]; element 0 is never used. The loaded objects are positions
// 1..Object_count, the block holds at least one more record, and the record
// after the last loaded one stays zero. The event ring and the threads refer
// to objects by position. Sort_objects and the measurement-log columns use
// 0-based positions (0-based position i is Object_table[i + 1]).
//
// The block is replaced and the records change order only while no worker
// thread runs (configuration load, reload); afterwards the records keep their
// places.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/Logs.h"
#include "core/Shared.h"
#include "core/Slot_time.h"
#include "platform/Time_record.h"

constexpr int Ring_slots = 20;   // value ring slots 1..20
constexpr int Upper_marks = 20;  // one mark per upper channel record 1..20
constexpr int Server_marks = 2;  // one mark per server of the server link 1..2

// The value and IEC quality octet last sent to an upper channel group, for
// channels that send only values that differ; NaN until one was sent, so the
// first always goes. A point that turns invalid keeps its value: the quality
// alone makes it a change.
struct Upper_sent_value {
  Shared<double> value{std::numeric_limits<double>::quiet_NaN()};
  Shared<int16_t> quality{-1};
};

static_assert(std::atomic<Slot_time>::is_always_lock_free, "a slot time is stored in one step");

// One slot of the value ring as a whole.
struct Ring_slot {
  double value = 0;
  Slot_time time;
  int16_t quality = 0;  // low octet: IEC quality descriptor
  uint8_t type_id = 0;  // IEC type identification
  uint8_t cause = 0;    // cause of transmission
};

// The last 20 values of an object: six parallel arrays by slot 1..20
// (element 0 unused). Every field is stored atomically, so readers on other
// threads never race a writer.
//
// A writer publishes a value by filling every field of the slot after
// Newest_slot (20 wraps to 1) and then storing that slot number into the
// object's Newest_slot; a reader that loads Newest_slot and then reads the
// slot sees the whole value. A reader that lags 20 values behind may find a
// slot being refilled: each field is then either the old or the new value.
//
// Value keeps the protocol's own coding (a normalised fraction, a scaled
// integer, a float before its decimal shift), which the IEC centres are
// given as it came. Engineering keeps the value in the object's units that
// the acquisition worked out from it once; the upper servers' records, live
// or repeated, all carry that one value, so no reader converts Value again.
struct Object_value_ring {
  Shared<double> Value[Ring_slots + 1];
  Shared<double> Engineering[Ring_slots + 1];
  Shared<Slot_time> Time[Ring_slots + 1];
  Shared<int16_t> Quality[Ring_slots + 1];
  Shared<uint8_t> Type_id[Ring_slots + 1];
  Shared<uint8_t> Cause[Ring_slots + 1];

  // The slot's five fields; a slot outside 1..20 gives zeros.
  Ring_slot Get(int slot) const;
  // Stores the five fields; a slot outside 1..20 is ignored. The value is
  // its own engineering value unless one is given.
  void Set(int slot, const Ring_slot& v);
  void Set(int slot, const Ring_slot& v, double engineering);
  // A new value of a value already in the slot, its engineering value the same.
  void Set_value(int slot, double v);
  // The slot's engineering value; 0 outside 1..20.
  double Engineering_of(int slot) const;
};

// Fields in the order of the table's own record; names after the columns
// they come from. Fields that threads write at run time are Shared.
struct Object_record {
  int32_t Seq_no = 0;  // 1-based row number as read, before sorting
  Shared<int32_t> Own_position;
  int32_t MOOTMISE_ID = 0;
  int32_t DSIGN_ID = 0;
  int32_t k103_INF_NR = 0;  // column 103_INF_NR
  int16_t AT_KONTR = 0;
  int32_t AT_OBJ = 0;
  Shared<uint8_t> Cur_type_id;
  uint8_t AI_CLR_flag = 0;
  uint8_t TUUP = 0;
  int32_t AT_VALJ_TUUP = 0;
  uint32_t Sort_key = 0;
  uint8_t KONV_TUUP = 0;
  Shared<uint8_t> Running;
  uint16_t YT_KONTR_1 = 0;
  int32_t YT_OBJ = 0;
  uint16_t YT_KONTR_2 = 0;
  uint16_t YT_KONTR_3 = 0;
  uint16_t YT_KONTR_4 = 0;
  uint16_t YT_KONTR_5 = 0;
  Shared<uint8_t> Failure_latch;
  Shared<int16_t> Lost_events;
  Shared<uint8_t> Upper_pending[Upper_marks + 1];      // by upper channel record 1..20
  Shared<uint8_t> GI_sent[Upper_marks + 1];            // by upper channel record 1..20
  Shared<uint8_t> Upper_read_slot[Upper_marks + 1];    // by upper channel record 1..20
  Upper_sent_value Upper_sent[Upper_marks + 1];        // by upper channel group 1..20
  Shared<uint8_t> Server_sent_slot[Server_marks + 1];  // by server 1..2
  Shared<uint8_t> Newest_slot;
  Shared<uint8_t> Cour_event_state;
  Shared<uint8_t> Cour_bit_state;
  Shared<uint8_t> Status_object_flag;
  struct Object_value_ring Object_value_ring;
  float LOKS = 0;  // dead band as a fraction of the range
  uint8_t YT_JUHT_KANAL = 0;
  Shared<uint8_t> Ctrl_channel;
  std::string YHIK;  // at most 5 characters
  float MIN_MAST_V = 0;
  float MAX_MAST_V = 0;
  float ALARMI_MIN = 0;
  float ALARMI_MAX = 0;
  float KRIITIL_ALARMI_MIN = 0;
  float KRIITIL_ALARMI_MAX = 0;
  // LOKS and the four alarm limits as loaded: the hourly save writes them
  // back only once a running value differs, so that an edit or an import
  // of the table is not undone before it is applied.
  float Loaded_limits[5] = {};
  int32_t GRUPI_ID = 0;
  float NULLI_PIIR = 0;
  Shared<uint8_t> Changed;
  Shared<uint8_t> Changed_during_GI;
  Shared<int32_t> MUUTUSI;
  Shared<Date_time> NULLIMISE_AEG;
  Shared<int16_t> Saved_quality;
  Shared<int16_t> Saved_quality_word;
  Shared<int16_t> Quality_word;
  Shared<uint8_t> Server_subscribed;
  Shared<uint8_t> Server_send_failed[Server_marks + 1];  // by server 1..2
  // Records that failed to go out since the last one delivered, by server
  // 1..2: beyond the 20 slots of the value ring they cannot be repeated.
  Shared<uint16_t> Server_missed_count[Server_marks + 1];
  uint16_t KILBI_KONTR = 0;
  int16_t KK_VALJUND = 0;
  Shared<uint8_t> Board_state;
  Shared<uint8_t> Board_latch;
  Shared<uint8_t> Board_saved_state;
  Shared<float> Board_value;
  uint8_t KOHTI = 0;
  uint8_t Decimals = 0;
  uint8_t Decimal_shift = 0;
  Shared<uint8_t> Chatter_count;
  uint8_t INVERSIOON = 0;
  Shared<uint8_t> Board_cmd_pending;
  std::string NIMI;  // at most 64 characters
};

constexpr size_t Object_record_size = sizeof(Object_record);

extern std::vector<Object_record> Object_table;
extern int32_t Object_count;
// The Objektid table has the DARSO_USE column (the CSV export asks).
extern uint8_t DARSO_USE_present;
// The measurement log's objects: 0-based positions, at most ten.
constexpr int Measurement_column_max = 10;
extern uint16_t Measurement_column_count;
extern int32_t Measurement_columns[Measurement_column_max];

// The loaded object at a position; nullptr outside 1..Object_count.
Object_record* Object_at(int32_t position);

// The rows of Objektid; 0 without a database or table.
int32_t Object_table_row_count();
// Replaces the block by `records` zero-filled records (at least one) and
// empties the table.
void Allocate_object_table(int32_t records);
// Reads Objektid into the block (never more rows than the block holds less
// one), sorts the objects and chooses the measurement-log columns. Sets
// controller states and board module flags, so it runs after the
// controllers are loaded. Main thread, no worker thread running.
void Load_objects();
void Clear_DARSO_USE_present();
// Keeps the object's LOKS and alarm limits as loaded; whether one of them
// differs from that now.
void Remember_loaded_limits(Object_record& o);
bool Limits_changed(const Object_record& o);
// Sorts the 0-based positions first..last by Sort_key (unsigned). Objects with
// equal keys keep their relative order.
void Sort_objects(int32_t first, int32_t last);

// The position of the object with the id, 0 when none; with repeated ids the
// lowest position. Any thread.
int32_t Find_object_by_ID(int32_t id);
// The next position after `after` of an object with the controller number
// (AT_KONTR) and address (AT_OBJ), in table order: 0 when there is none, -1
// when the table has no index (the caller walks the table). Any thread.
int32_t Next_object_at_address(int32_t kontr, int32_t address, int32_t after);
// Builds the id and address indexes again; Load_objects and Sort_objects do
// it themselves. Code that changes ids, controller numbers, addresses or
// positions by hand calls it afterwards (until then lookups walk the table).
void Rebuild_object_index();

// Marks failed (Contr_state 1) every in-use controller of an in-use channel
// whose state object this is (by MOOTMISE_ID or YT_OBJ); a slot with state
// object 0 has none. For objects whose stored state is 2 (failed).
void Controller_state_from_object(const Object_record& o);

// A state stored as one number: the value in the low octet, the IEC type in
// the high octet (0, 2 and 30 read as 1, 4 and 31 as 3).
struct Packed_state {
  double value = 0;
  uint8_t type_id = 0;
};
Packed_state Unpack_state(int64_t stored);

// The measurement log's columns from the table: name, newest value and the
// newest slot's quality of each chosen object.
std::vector<Measurement_column> Measurement_log_columns();
