// The store order of every value writer and the status objects, checked
// against a recording change-record sink and the event ring itself.
#include "core/Object_updates.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Common.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "program/Shared_state.h"
#include "core/Upper_channel_table.h"
#include "core/Hand_over.h"
#include "tests/Change_sink.h"
#include "upper/Server_link.h"

namespace {

// Every case runs at this one instant, so the stamps in slots and the reset times of controllers
// can be compared exactly instead of within a tolerance.
const Time_record Clock{2024, 3, 4, 7, 9, 5, 33, 250};

// Compares the raw bytes, so the source field has to match as well as the time fields.
bool Same_time(const Slot_time& a, const Slot_time& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What the change record's sender found when it was called.
struct Seen {
  // The defaults matter only until the sink fills the record. Each field is copied during the
  // call, because the store goes on changing the object and the event ring after the sink returns.
  char kind = 0;
  int16_t quality = 0;
  float value = 0;
  uint8_t time_from_slot = 0;
  int32_t id = 0;
  uint8_t newest = 0;
  Ring_slot slot;
  // Indexed by upper channel number, so entry 0 stays unused.
  uint8_t pending[3] = {};
  int16_t quality_word = 0;
  int32_t changes = 0;
  // The event ring's write index at the time of the call. Comparing it with the index taken before
  // the store shows whether the event was queued before or after the change record.
  int32_t write_index = 0;
  int32_t newest_event = 0;
  uint8_t running = 0;
  uint8_t board_state = 0;
  uint8_t numeric_flag = 0;
};

// Shared fixture. It installs a sink that runs inside the store being tested and pushes one Seen
// per change record, so a test can check both the state halfway through a store and the state
// after it returns. Table-driven tests call Fresh and then Objects for each row, because a row's
// ring position, counters and flags would otherwise leak into the next one.
class Object_updates : public ::testing::Test {
 public:
  // The globals are saved after the shared state is reset and before Fresh overwrites them, so
  // TearDown puts back the reset values and not those of a test case.
  void SetUp() override {
    Reset_shared_state();
    saved_conf = Conf;
    saved_clock = Current_time_record.Get();
    saved_base = Statistics_base_time;
    Fresh();
  }
  void TearDown() override {
    Clean();
    Conf = saved_conf;
    Current_time_record.Set(saved_clock);
    Statistics_base_time = saved_base;
  }
  // The start state of each case: two IEC upper channels reading an empty
  // event ring, no objects, the sink recording.
  void Fresh() {
    // The clock and the base time come first, since the stores of a case stamp their slots from
    // the one and count milliseconds from the other.
    Current_time_record.Set(Clock);
    Statistics_base_time = Time_record_to_date_time(Time_record{2000, 1, 6, 1, 0, 0, 0, 0});
    Conf.comm_errors_management = 1;
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    Upper(1, Upper_protocol_IEC_104);
    Upper(2, Upper_protocol_IEC);
    Reset_event_ring();
    // Forgetting the last event time makes the first event of every case bring an hour mark with
    // it. That is why the first queued store moves the write index by 2 and later ones by 1.
    Clear_last_event_time();
    // Each reader is placed at the present write position, so nothing is waiting for it. This has
    // to follow Reset_event_ring, because the position is read from the ring.
    for (int r = 1; r <= Upper_channel_count; ++r) {
      Upper_channel_table[r].Ring_read_pos = Event_ring_write_index.load();
      Upper_mark_slot[r] = Time_mark_slot.load();
    }
    // One entry is position 0 alone, which is no object: positions start at 1.
    Allocate_object_table(1);
    Boards_enabled = 0;
    Mimic_refresh_flag = 0;
    Numeric_refresh_flag = 0;
    Status_view_rebuild_flag = 0;
    seen.clear();
    // The routine captures the fixture and is called in the middle of a store. It only copies, so
    // it does not alter the order it is there to observe.
    sink.routine = [this](char kind, int16_t quality, const Object_record& o, float value,
                          uint8_t time_from_slot) {
      Seen s;
      s.kind = kind;
      s.quality = quality;
      s.value = value;
      s.time_from_slot = time_from_slot;
      s.id = o.MOOTMISE_ID;
      s.newest = o.Newest_slot;
      // The slot is read through the object's published Newest_slot. A store that published the
      // new number before filling the slot, or sent the record before publishing, would show up
      // here as a wrong value.
      s.slot = o.Object_value_ring.Get(o.Newest_slot);
      s.pending[1] = o.Upper_pending[1];
      s.pending[2] = o.Upper_pending[2];
      s.quality_word = o.Quality_word;
      s.changes = o.MUUTUSI;
      s.write_index = Event_ring_write_index;
      s.newest_event = Newest_event_entry();
      s.running = o.Running;
      s.board_state = o.Board_state;
      s.numeric_flag = Numeric_refresh_flag;
      seen.push_back(s);
    };
    Set_change_record_sink(&sink);
  }
  void Clean() {
    // The sink is taken away first, so none of the resets below can reach the recorder.
    Set_change_record_sink(nullptr);
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    Reset_event_ring();
    Clear_last_event_time();
    Allocate_object_table(1);
    Boards_enabled = 0;
    Mimic_refresh_flag = 0;
    Numeric_refresh_flag = 0;
    Status_view_rebuild_flag = 0;
  }

  // Marks upper channel r as in use with the given protocol. Its number is stored in the record as
  // well as being the index.
  void Upper(int r, uint8_t protocol) {
    Upper_channel_table[r].Kanal = static_cast<uint8_t>(r);
    Upper_channel_table[r].Protocol_code = protocol;
    Upper_channel_table[r].In_use = 1;
  }
  // n objects as the loader leaves them: newest slot 1, every reader on it.
  void Objects(int32_t n) {
    // One entry more than the number of objects, because position 0 is not used. Objects(3)
    // allocates 4 entries and fills 1 to 3.
    Allocate_object_table(n + 1);
    Object_count = n;
    for (int32_t p = 1; p <= n; ++p) {
      Object_record& o = At(p);
      o.Newest_slot = 1;
      for (int u = 1; u <= Upper_marks; ++u) o.Upper_read_slot[u] = 1;
      o.YT_KONTR_1 = 1;  // routed to upper channel 1
    }
  }
  Object_record& At(int32_t p) { return Object_table[static_cast<size_t>(p)]; }
  // Sets only the type, the mode and the id, and leaves what Objects prepared. It returns the
  // object so that a case can add Running, limits or addresses; call it after Objects, which
  // allocates the table anew.
  Object_record& Make(int32_t p, uint8_t type, uint8_t mode, int32_t id) {
    Object_record& o = At(p);
    o.TUUP = type;
    o.KONV_TUUP = mode;
    o.MOOTMISE_ID = id;
    return o;
  }
  // Reads the slot that Newest_slot points to at the time of the call, so it follows the ring as
  // stores move it.
  Ring_slot Newest(int32_t p) { return At(p).Object_value_ring.Get(At(p).Newest_slot); }
  int32_t Write_index() { return Event_ring_write_index; }

  Settings saved_conf;
  Time_record saved_clock;
  Date_time saved_base = 0;
  std::vector<Seen> seen;
  Function_change_sink sink;
};

// --- The one store order ------------------------------------------------------

struct Order_case {
  // One writer with its preparation and the call itself. The two are separate so that the write
  // index can be read between them.
  const char* name;
  std::function<void(Object_updates&)> prepare;  // object 1 of the right kind
  std::function<void()> store;
  char kind;
  double value;  // as the slot holds it
};

TEST_F(Object_updates, EveryWriterStoresInTheOneOrder) {
  // At the moment the change record goes out, the slot is filled and
  // stamped and published, the pending flags and Quality_word are set, and
  // the event is not queued yet; afterwards it is.
  const uint32_t time_bits = 432000000u + 33000u;  // 5 days and 33 s after the base
  // The objects of the AI status and BI status setters start with Running at 1. Without it the
  // first AI status value would overwrite slot 1 instead of moving to slot 2, and a first digital
  // state would not be counted in MUUTUSI, while the loop expects slot 2 and one change from every
  // writer.
  const std::vector<Order_case> cases = {
      {"Store_object_value",
       [](Object_updates& t) { t.Make(1, Type_AI, Mode_MOD_IEC, 501); },
       [] { Store_object_value(Object_table[1], 1, 47.5, 0, 13, 3, nullptr, 'A'); }, 'A', 47.5},
      {"Store_acquired_value",
       [](Object_updates& t) { t.Make(1, Type_AI, Mode_IEC_IEC, 506); },
       [] {
         // The decoded and the engineering value differ on purpose: the slot must hold 0.25, so
         // storing the engineering 50 would fail the case.
         Acquired_value v;
         v.decoded = 0.25;
         v.engineering = 50;
         v.type_id = 9;
         v.cause = 3;
         Store_acquired_value(Object_table[1], 1, v);
       },
       'A', 0.25},
      {"Set_AI_status_object",
       [](Object_updates& t) { t.Make(1, Type_AI, Mode_INTERNAL, 502).Running = 1; },
       [] { Set_AI_status_object(502, 12.25); }, 'A', 12.25},
      {"Set_AI_time_object",
       [](Object_updates& t) { t.Make(1, Type_AI, Mode_INTERNAL, 503).Running = 1; },
       [] {
         // 5 days are 432000000 ms and 33 s are 33000 ms. The sum, 432033000, is expected as the
         // bit pattern of the float, not as its numeric value.
         Set_AI_time_object(503, Statistics_base_time + 5 + 33.0 / 86400);
       },
       'A', std::bit_cast<float>(time_bits)},
      {"Set_BI_status_object",
       [](Object_updates& t) { t.Make(1, Type_BI, Mode_INTERNAL, 504).Running = 1; },
       [] { Set_BI_status_object(504, 1); }, 'D', 2},
      {"Reset_BI_failure_object",
       [](Object_updates& t) {
         // The newest slot starts as a double point of value 2, so the reset to 1 is a real change
         // and is counted like those of the other writers.
         Object_record& o = t.Make(1, Type_BI_F, Mode_IEC_IEC, 505);
         o.Object_value_ring.Type_id[1] = 3;
         o.Object_value_ring.Value[1] = 2;
       },
       [] { Reset_BI_failure_object(1); }, 'D', 1},
  };
  for (const Order_case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Objects(1);
    c.prepare(*this);
    const int32_t index_before = Write_index();
    c.store();
    // This must stop the case on failure, since the next line reads the first record.
    ASSERT_EQ(seen.size(), 1u);
    const Seen& s = seen[0];
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.newest, 2);  // the ring moved and the new slot is published
    EXPECT_EQ(s.slot.value, c.value);
    EXPECT_TRUE(Same_time(s.slot.time, Slot_time_from_clock(Clock)));
    EXPECT_EQ(s.pending[1], 1);
    EXPECT_EQ(s.pending[2], 1);
    // The quality sent and the word kept in the object have to be the same number, whichever
    // writer computed it.
    EXPECT_EQ(s.quality_word, s.quality);
    EXPECT_EQ(s.changes, 1);
    EXPECT_EQ(s.write_index, index_before);  // no event yet
    // Then the event: an hour mark (the first event of the hour) and the object.
    EXPECT_EQ(Newest_event_entry(), 1);
    EXPECT_EQ(Write_index(), index_before + 2);
    EXPECT_EQ(At(1).Changed, 1);
  }
}

TEST_F(Object_updates, StoreTakesTheDeviceTimeAndMarksTheRecordTimeAsTheSlots) {
  Objects(1);
  Make(1, Type_BI, Mode_IEC_IEC, 7);
  // All fields differ from those of Clock, and the source is marked invalid. The time must still
  // be stored byte for byte and not be replaced by the clock.
  const Slot_time device{12345, 0x80 | 17, 23, 31, 12, 99, Slot_source_invalid};
  // The return value is the number of the slot written: 2, as the object starts on slot 1.
  EXPECT_EQ(Store_object_value(At(1), 1, 2, 0x20, 31, 3, &device, 'D'), 2);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].time_from_slot, 1);
  EXPECT_TRUE(Same_time(seen[0].slot.time, device));
  const Ring_slot n = Newest(1);
  EXPECT_EQ(n.value, 2);
  EXPECT_EQ(n.quality, 0x20);
  EXPECT_EQ(n.type_id, 31);
  EXPECT_EQ(n.cause, 3);
  EXPECT_EQ(At(1).Cur_type_id, 31);
  EXPECT_TRUE(Same_time(n.time, device));
  EXPECT_EQ(At(1).Running, 1);
  EXPECT_EQ(At(1).Changed, 1);
}

// One row holds the object's limits, the incoming value with its IEC quality and cause, and the
// expected Quality_word. An alarm pair of 0 and 0 stands for no limits, as the first row shows: 5
// is above both, yet no alarm bits are expected.
struct Quality_case {
  char kind;
  float alarm_min, alarm_max, zero_limit;
  int16_t quality;
  uint8_t cause;
  double value;
  int16_t expect_word;
  double expect_value;  // kept and sent
};

TEST_F(Object_updates, StoreComputesTheQualityWordAndTheZeroLimit) {
  // The plain row with cause 3 gives 0x0001. A value of 95 over the maximum of 90 adds 0x24,
  // giving 0x0025; 5 under the minimum of 10 gives 0x0044, without the low bit because the cause
  // is 20. A value cut to zero adds 0x10. Quality 0x80 gives 0x0200 with the low bit clear even
  // though the cause is 3.
  const std::vector<Quality_case> cases = {
      {'A', 0, 0, 0, 0x00, 3, 5.0, 0x0001, 5.0},
      {'A', 10, 90, 0, 0x00, 3, 95.0, 0x0025, 95.0},
      {'A', 10, 90, 0, 0x00, 20, 5.0, 0x0044, 5.0},
      {'A', 0, 0, 0, 0x80, 3, 50.0, 0x0200, 50.0},
      {'A', 0, 0, 0, 0x40, 20, 50.0, static_cast<int16_t>(0x8000), 50.0},
      {'A', 0, 0, 0.5f, 0x00, 3, -0.3, 0x0011, 0.0},  // below the zero limit
      {'A', 0, 0, 0.5f, 0x00, 3, 0.5, 0x0001, 0.5},   // at it: kept
      {'I', 10, 90, 0, 0x00, 3, 95.0, 0x0001, 95.0},  // limits are for analog values
      {'D', 10, 90, 5, 0x00, 3, 2.0, 0x0001, 2.0},    // and so is the zero limit
      {'D', 0, 0, 0, 0x00, 20, 1.0, 0x0000, 1.0},
      {'D', 0, 0, 0, 0x01, 3, 2.0, static_cast<int16_t>(0x8200), 2.0},
  };
  for (const Quality_case& c : cases) {
    SCOPED_TRACE(std::string(1, c.kind) + " value " + std::to_string(c.value) + " quality " +
                 std::to_string(c.quality) + " cause " + std::to_string(c.cause));
    Fresh();
    Objects(1);
    // The object's type follows the kind of the row, but the limits are set for digital rows too,
    // so those rows show that the kind passed to the store decides whether limits apply.
    Object_record& o = Make(1, c.kind == 'D' ? Type_BI : Type_AI, Mode_IEC_IEC, 9);
    o.ALARMI_MIN = c.alarm_min;
    o.ALARMI_MAX = c.alarm_max;
    o.NULLI_PIIR = c.zero_limit;
    Store_object_value(o, 1, c.value, c.quality, 13, c.cause, nullptr, c.kind);
    EXPECT_EQ(o.Quality_word, c.expect_word);
    EXPECT_EQ(Newest(1).value, c.expect_value);
    EXPECT_EQ(Newest(1).quality, c.quality);  // the IEC quality itself is kept
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].quality, c.expect_word);
    EXPECT_EQ(seen[0].value, static_cast<float>(c.expect_value));
  }
}

TEST_F(Object_updates, AcquiredStoreAppliesLimitsOnceOnTheEngineeringValueAndHonoursItsOptions) {
  // The expected slot, record count, word, sent value and event count are separate columns,
  // because the options of an acquired value switch them independently of each other.
  struct Case {
    const char* what;
    Acquired_value v;
    uint8_t expect_newest;
    size_t expect_records;
    int16_t expect_word;
    float expect_sent;
    int32_t expect_events;  // hour mark and object
  };
  const Slot_time device{1500, 7, 8, 9, 10, 24, Slot_source_device};
  // The common start of the rows: type 13, cause 3 and no options. The rows after the first two
  // then set just the option they are about.
  auto make = [&](double decoded, double engineering, char kind) {
    Acquired_value v;
    v.decoded = decoded;
    v.engineering = engineering;
    v.kind = kind;
    v.type_id = 13;
    v.cause = 3;
    return v;
  };
  std::vector<Case> cases;
  // Decoded 0.9 lies below the minimum of 10, but the engineering 95 is above 90, so the word is
  // 0x01 + 0x24 = 0x25. Checking the decoded value would give the minimum's bits instead.
  cases.push_back({"above the alarm maximum", make(0.9, 95, 'A'), 2, 1, 0x25, 95, 2});
  // The engineering 0.2 is under the zero limit of 0.5 and becomes 0, which is also under the
  // alarm minimum of 10. The word is 0x01 + 0x10 + 0x44 = 0x55.
  cases.push_back({"below the zero limit: sent as 0, slot keeps the decoded", make(0.01, 0.2, 'A'), 2, 1, 0x55, 0, 2});
  // With own_flags set, the given flags replace the computed word. Here they are 0, where a
  // digital value with cause 3 would otherwise get 1, as the next row does.
  Acquired_value own = make(2, 2, 'D');
  own.own_flags = true;
  own.flags = 0;
  cases.push_back({"the handler's own flags", own, 2, 1, 0, 2, 2});
  // Turning forwarding off drops the change record only: the value is still stored in slot 2 and
  // both events are still expected.
  Acquired_value quiet = make(1, 1, 'D');
  quiet.forward = false;
  cases.push_back({"without forwarding", quiet, 2, 0, 1, 0, 2});
  // The value goes into slot 1 without moving the ring, yet it is sent and queued as usual. Kind C
  // is not checked against the limits: 2 is below the minimum of 10 and the word is still just 1.
  Acquired_value over = make(2, 2, 'C');
  over.overwrite_newest = true;
  over.device_time = &device;
  cases.push_back({"overwriting the newest slot", over, 1, 1, 1, 2, 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Objects(1);
    Object_record& o = Make(1, Type_AI, Mode_IEC_IEC, 9);
    o.ALARMI_MIN = 10;
    o.ALARMI_MAX = 90;
    o.NULLI_PIIR = 0.5f;
    const int32_t before = Write_index();
    EXPECT_EQ(Store_acquired_value(o, 1, c.v), c.expect_newest);
    EXPECT_EQ(o.Newest_slot, c.expect_newest);
    EXPECT_EQ(Newest(1).value, c.v.decoded);
    EXPECT_EQ(o.Quality_word, c.expect_word);
    ASSERT_EQ(seen.size(), c.expect_records);
    // The row without forwarding leaves no record to look at; the count above has already been
    // checked.
    if (!seen.empty()) {
      EXPECT_EQ(seen[0].value, c.expect_sent);
      EXPECT_EQ(seen[0].write_index, before) << "the record goes before the event";
      // Expected for rows with and without a device time: an acquired value is always sent with
      // the time held in its slot.
      EXPECT_EQ(seen[0].time_from_slot, 1);
    }
    if (c.v.device_time) {
      EXPECT_TRUE(Same_time(Newest(1).time, device));
    }
    EXPECT_EQ(Write_index(), before + c.expect_events);
  }
}

TEST_F(Object_updates, AcquiredStoreOfARalvoObjectNeverEntersTheEventRing) {
  Objects(1);
  // The mode alone keeps the event out. The object has the same routing to upper channel 1 as the
  // others, and its value is still stored and sent.
  Object_record& o = Make(1, Type_AI, Mode_IEC_RLV, 9);
  const int32_t before = Write_index();
  Acquired_value v;
  v.decoded = v.engineering = 3;
  Store_acquired_value(o, 1, v);
  EXPECT_EQ(Write_index(), before);
  EXPECT_EQ(Newest(1).value, 3);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(Object_updates, StoreCountsOnlyChangedValues) {
  Objects(1);
  Object_record& o = Make(1, Type_AI, Mode_IEC_IEC, 9);
  // The new table holds 0 in slot 1, so the first 0 is no change. Then 5, 6 and the final 0 each
  // differ from the value before, which makes 3, while six stores move the ring from slot 1 to
  // slot 7.
  for (double v : {0.0, 5.0, 5.0, 6.0, 6.0, 0.0}) Store_object_value(o, 1, v, 0, 13, 3, nullptr, 'A');
  EXPECT_EQ(o.MUUTUSI, 3);
  EXPECT_EQ(o.Newest_slot, 7);
  EXPECT_EQ(seen.size(), 6u);  // every store still goes out
}

TEST_F(Object_updates, StoreQueuesEventsOnlyTowardIecAndForItsOwnPosition) {
  Objects(3);
  Make(1, Type_AI, Mode_IEC_RLV, 1);  // Ralvo: YT_KONTR_1 is a station, not an upper channel
  Make(2, Type_AI, Mode_none, 2);
  Make(3, Type_AI, Mode_IEC_IEC, 3);
  const int32_t before = Write_index();
  Store_object_value(At(1), 1, 1, 0, 13, 3, nullptr, 'A');
  Store_object_value(At(2), 2, 1, 0, 13, 3, nullptr, 'A');
  Store_object_value(At(3), 1, 1, 0, 13, 3, nullptr, 'A');   // a position not its own
  Store_object_value(At(3), 99, 1, 0, 13, 3, nullptr, 'A');  // beyond the table
  EXPECT_EQ(Write_index(), before);
  // The value itself is stored and sent all the same.
  for (int32_t p = 1; p <= 3; ++p) {
    EXPECT_EQ(At(p).Upper_pending[1], 1);
    EXPECT_EQ(Newest(p).value, 1);
  }
  EXPECT_EQ(seen.size(), 4u);
  // The same object with its own position is queued, which shows that the position was what kept
  // the two earlier stores out.
  Store_object_value(At(3), 3, 2, 0, 13, 3, nullptr, 'A');
  EXPECT_EQ(Newest_event_entry(), 3);
}

TEST_F(Object_updates, EventIsLeftOutOnlyWhenEveryReaderWasPushedAndTheNewestEntryIsTheObject) {
  Objects(2);
  Make(1, Type_AI, Mode_IEC_IEC, 1);
  Make(2, Type_AI, Mode_IEC_IEC, 2);
  // Call this just before a store. It puts the readers on the slot that the store is about to
  // fill, so the store has to push them on and they lose their oldest value. With both false,
  // reader 2 stays on the newest slot and loses nothing.
  auto push_all_readers = [&](Object_record& o, bool both) {
    // The ring has 20 slots numbered from 1, so slot 1 is followed by 2 and slot 20 by 1.
    const uint8_t next = o.Newest_slot % 20 + 1;
    o.Upper_read_slot[1] = next;
    o.Upper_read_slot[2] = both ? next : o.Newest_slot.load();
  };
  Store_object_value(At(1), 1, 1, 0, 13, 3, nullptr, 'A');  // the hour mark and object 1
  ASSERT_EQ(Newest_event_entry(), 1);
  // The hour mark is already in the ring from here on, so each further queued store moves the
  // index by exactly 1.
  int32_t w = Write_index();

  push_all_readers(At(1), true);
  // Both conditions hold, so the queued entry is enough: a reader that comes to object 1 through
  // it will still find the new value.
  Store_object_value(At(1), 1, 2, 0, 13, 3, nullptr, 'A');
  EXPECT_EQ(Write_index(), w) << "already queued, and both readers lost a value";

  push_all_readers(At(1), false);
  Store_object_value(At(1), 1, 3, 0, 13, 3, nullptr, 'A');
  EXPECT_EQ(Write_index(), ++w) << "one reader still has its values";

  // Puts object 2 on top of object 1 in the event ring, so that only the second condition fails in
  // the next store.
  Store_object_value(At(2), 2, 1, 0, 13, 3, nullptr, 'A');
  ++w;
  push_all_readers(At(1), true);
  Store_object_value(At(1), 1, 4, 0, 13, 3, nullptr, 'A');
  EXPECT_EQ(Write_index(), ++w) << "the newest entry is another object";
  EXPECT_EQ(Newest_event_entry(), 1);

  // The status setters follow the same rule.
  Make(2, Type_BI, Mode_INTERNAL, 77).Running = 1;
  Set_BI_status_object(77, 1);
  EXPECT_EQ(Write_index(), ++w);
  push_all_readers(At(2), true);
  Set_BI_status_object(77, 0);
  EXPECT_EQ(Write_index(), w);
  EXPECT_EQ(Newest(2).value, 1) << "the value is stored all the same";
}

TEST_F(Object_updates, BoardStateFollowsAnalogStoresWhileBoardsAreEnabled) {
  Objects(2);
  Object_record& a = Make(1, Type_AI, Mode_IEC_IEC, 1);
  a.ALARMI_MIN = 10;
  a.ALARMI_MAX = 90;
  Object_record& d = Make(2, Type_BI, Mode_IEC_IEC, 2);
  Store_object_value(a, 1, 95, 0, 13, 3, nullptr, 'A');
  EXPECT_EQ(a.Board_state, 0);
  Boards_enabled = 1;
  // The first 95 left Board_state at 0 because boards were off. With boards on, the same value and
  // a quality of 0x40 give 0x13 and ask for a numeric refresh.
  Store_object_value(a, 1, 95, 0x40, 13, 3, nullptr, 'A');
  EXPECT_EQ(a.Board_state, 0x13);
  EXPECT_EQ(Numeric_refresh_flag, 1);
  Store_object_value(d, 2, 2, 0, 3, 3, nullptr, 'D');
  EXPECT_EQ(d.Board_state, 0);  // digital boards are the protocol's own
}

TEST_F(Object_updates, ABoardToldOfAFirstValueFindsTheObjectRunning) {
  // The numeric board takes an object by its Board_state (or the refresh
  // flag) and shows "-----" for one not Running: while the store is still
  // busy (its change record going out), neither may be up before Running.
  struct Case {
    // Each writer runs on an object that has never had a value, as that is the only time Running
    // goes from 0 to 1.
    const char* name;
    std::function<void(Object_record&)> store;
  };
  const Case cases[] = {
      {"Store_object_value", [](Object_record& o) { Store_object_value(o, 1, 95, 0x40, 13, 3, nullptr, 'A'); }},
      {"Store_acquired_value, analog",
       [](Object_record& o) {
         Acquired_value v;
         v.decoded = v.engineering = 95;
         v.type_id = 13;
         v.cause = 3;
         Store_acquired_value(o, 1, v);
       }},
      {"Store_acquired_value, integrated total",
       [](Object_record& o) {
         Acquired_value v;
         v.kind = 'I';
         v.decoded = v.engineering = 1200;
         v.type_id = 15;
         v.cause = 3;
         Store_acquired_value(o, 1, v);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Objects(1);
    Object_record& o = Make(1, Type_AI, Mode_IEC_IEC, 9);
    o.ALARMI_MIN = 10;
    o.ALARMI_MAX = 90;
    Boards_enabled = 1;
    // Guards the premise: if the object were already running, the two order checks below would
    // pass without testing anything.
    ASSERT_EQ(o.Running, 0);
    c.store(o);
    ASSERT_EQ(seen.size(), 1u);
    // The flag may still be down when the record goes out. What must not be seen is the flag up
    // while Running is 0.
    EXPECT_FALSE(seen[0].numeric_flag && !seen[0].running) << "the flag was up before Running";
    EXPECT_FALSE(seen[0].board_state != 0 && !seen[0].running) << "Board_state was set before Running";
    EXPECT_EQ(o.Running, 1);
    // Confirms that the board was told in the end, so the checks above did not pass merely because
    // nothing was ever set. This holds for the integrated total as well as for analog values.
    EXPECT_NE(o.Board_state, 0);
    EXPECT_EQ(Numeric_refresh_flag, 1);
  }
}

// --- Analog status objects ---------------------------------------------------

TEST_F(Object_updates, AnalogStatusObjectsNeedCommErrorsManagement) {
  Objects(1);
  Make(1, Type_AI, Mode_INTERNAL, 900);
  // With this setting off, both setters must return before touching the object: no slot, Running,
  // count, pending flag, record or event may change.
  Conf.comm_errors_management = 0;
  const int32_t w = Write_index();
  Set_AI_status_object(900, 5);
  Set_AI_time_object(900, 9000.5);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(At(1).Newest_slot, 1);
  EXPECT_EQ(At(1).Running, 0);
  EXPECT_EQ(At(1).MUUTUSI, 0);
  EXPECT_EQ(At(1).Upper_pending[1], 0);
  EXPECT_EQ(Write_index(), w);
}

TEST_F(Object_updates, AnalogStatusObjectFirstValueOverwritesTheNewestSlot) {
  Objects(3);
  // Two decoys come first in the table with id 900 as their own. The search must pass over them by
  // mode and type and then find object 3 by its YT_OBJ, since its MOOTMISE_ID is 4100.
  Make(1, Type_AI, Mode_IEC_IEC, 900);  // the id, but not internal
  Make(2, Type_BI, Mode_INTERNAL, 900);  // internal, but not AI
  Object_record& o = Make(3, Type_AI, Mode_INTERNAL, 4100);
  o.YT_OBJ = 900;
  o.Object_value_ring.Value[1] = 3;

  // Object 3 is not running yet, so this value replaces slot 1 and the word stays 0. The change
  // from 3 is nevertheless counted.
  Set_AI_status_object(900, 9.05);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, 4100);
  EXPECT_EQ(seen[0].quality, 0);
  EXPECT_EQ(seen[0].time_from_slot, 0);
  EXPECT_EQ(o.Newest_slot, 1);  // not moved
  // The value passes through a float, so 9.05 is compared as the nearest float widened back to
  // double; the double 9.05 itself would not be equal.
  EXPECT_EQ(Newest(3).value, static_cast<double>(9.05f));
  EXPECT_EQ(Newest(3).type_id, 13);
  EXPECT_EQ(Newest(3).cause, 3);
  EXPECT_EQ(Newest(3).quality, 0);
  EXPECT_EQ(o.Cur_type_id, 13);
  EXPECT_EQ(o.Quality_word, 0);
  EXPECT_EQ(o.Running, 1);
  EXPECT_EQ(o.MUUTUSI, 1);
  EXPECT_EQ(Newest_event_entry(), 3);

  // The object is running now, so the ring moves to slot 2 and the word becomes 1.
  Set_AI_status_object(900, 9.06);
  EXPECT_EQ(o.Newest_slot, 2);
  EXPECT_EQ(o.Quality_word, 1);
  EXPECT_EQ(seen.back().quality, 1);
  EXPECT_EQ(o.MUUTUSI, 2);
  EXPECT_EQ(At(1).Newest_slot, 1);
  EXPECT_EQ(At(2).Newest_slot, 1);

  Set_AI_status_object(901, 1);  // nothing of that id
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(Object_updates, TimeObjectCarriesTheMillisecondsInTheBitsOfAFloat) {
  // The expected result is given as raw bits, because the float is only a carrier for a 32-bit
  // millisecond count.
  struct Case {
    const char* name;
    double date_time;
    uint32_t bits;
  };
  const double base = Time_record_to_date_time(Time_record{2000, 1, 6, 1, 0, 0, 0, 0});
  // 1.5 days are 129600000 ms, plus 250. 100 days are 8640000000 ms, which does not fit in 32 bits
  // and leaves 50065408. A time before the base wraps as a negative count, and one that is not a
  // number or far out of range is stored as 0.
  const std::vector<Case> cases = {
      {"a day and a half and 250 ms", base + 1.5 + 0.25 / 86400, 129600250u},
      {"100 days: the low 32 bits", base + 100, static_cast<uint32_t>(8640000000ull)},
      {"before the base", base - 1, static_cast<uint32_t>(-86400000)},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), 0},
      {"beyond any clock", 1e300, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Objects(1);
    Object_record& o = Make(1, Type_AI, Mode_INTERNAL, 2002);
    Set_AI_time_object(2002, c.date_time);
    ASSERT_EQ(seen.size(), 1u);
    // Comparing bits and not floats keeps the check exact, whatever number the pattern would stand
    // for. The next check shows that the pattern also survives being widened to the slot's double.
    EXPECT_EQ(std::bit_cast<uint32_t>(seen[0].value), c.bits);
    EXPECT_EQ(std::bit_cast<uint32_t>(static_cast<float>(Newest(1).value)), c.bits);
    EXPECT_EQ(o.Newest_slot, 2) << "the ring moves also for the first value";
    EXPECT_EQ(o.Quality_word, 0x0C00);
    EXPECT_EQ(seen[0].quality, 0x0C00);
    EXPECT_EQ(o.Running, 1);
    // The first value gives the word 0x0C00; from the second on, with the object running, the low
    // bit is set too.
    Set_AI_time_object(2002, c.date_time);
    EXPECT_EQ(o.Quality_word, 0x0C01);
    EXPECT_EQ(o.Newest_slot, 3);
  }
}

// --- Digital status objects --------------------------------------------------

struct BI_case {
  // The old value, Running and current type are the state before the call. The quality column is
  // what the slot holds, and the word column is the object's Quality_word, which is also what is
  // sent.
  const char* name;
  uint8_t type, mode, inversion, running, cur_type;
  double old_value;
  uint8_t state;
  double expect_value;
  uint8_t expect_type;
  int16_t expect_quality, expect_word;
  uint8_t expect_cause;
  int32_t expect_counted;
};

TEST_F(Object_updates, DigitalStatusObjects) {
  // On is stored as 2 and off as 1, and inversion swaps them. Only a change in a running object
  // gives cause 3, word 1 and a count; a repeated state, or the first one while not running, gives
  // cause 1, word 0 and no count. An object that is not internal gets quality 0x20. BI_SGL always
  // takes type 1 here and BI_DBL type 3, while a plain device BI keeps its current type.
  const std::vector<BI_case> cases = {
      {"on", Type_BI, Mode_INTERNAL, 0, 1, 3, 1, 1, 2, 3, 0, 1, 3, 1},
      {"off", Type_BI, Mode_INTERNAL, 0, 1, 3, 2, 0, 1, 3, 0, 1, 3, 1},
      {"the same state again", Type_BI, Mode_INTERNAL, 0, 1, 3, 2, 1, 2, 3, 0, 0, 1, 0},
      {"first state while not running", Type_BI, Mode_INTERNAL, 0, 0, 3, 1, 1, 2, 3, 0, 0, 1, 0},
      {"inverted: on stores 1", Type_BI, Mode_INTERNAL, 1, 1, 3, 2, 1, 1, 3, 0, 1, 3, 1},
      {"inverted: off stores 2", Type_BI, Mode_INTERNAL, 1, 1, 3, 1, 0, 2, 3, 0, 1, 3, 1},
      {"BI_SGL is a single point", Type_BI_SGL, Mode_INTERNAL, 0, 1, 3, 1, 1, 2, 1, 0, 1, 3, 1},
      {"a device object of a single point", Type_BI, Mode_IEC_IEC, 0, 1, 1, 1, 1, 2, 1, 0x20, 1, 3,
       1},
      {"a device object of a double point", Type_BI, Mode_IEC_IEC, 0, 1, 3, 1, 1, 2, 3, 0x20, 1, 3,
       1},
      {"BI_DBL stays a double point", Type_BI_DBL, Mode_IEC_IEC, 0, 1, 1, 1, 1, 2, 3, 0x20, 1, 3, 1},
      {"BI_ACK", Type_BI_ACK, Mode_INTERNAL, 0, 1, 3, 1, 1, 2, 3, 0, 1, 3, 1},
      {"B_PS", Type_B_PS, Mode_INTERNAL, 0, 1, 3, 1, 1, 2, 3, 0, 1, 3, 1},
  };
  for (const BI_case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Objects(1);
    Object_record& o = Make(1, c.type, c.mode, 999912);
    o.INVERSIOON = c.inversion;
    o.Running = c.running;
    // Set after Make, since the current type helps to choose the type id of the new value and the
    // old value decides whether it counts as a change.
    o.Cur_type_id = c.cur_type;
    o.Object_value_ring.Value[1] = c.old_value;
    Set_BI_status_object(999912, c.state);
    EXPECT_EQ(o.Newest_slot, 2) << "the ring always moves";
    const Ring_slot n = Newest(1);
    EXPECT_EQ(n.value, c.expect_value);
    EXPECT_EQ(n.type_id, c.expect_type);
    EXPECT_EQ(o.Cur_type_id, c.expect_type);
    EXPECT_EQ(n.quality, c.expect_quality);
    EXPECT_EQ(n.cause, c.expect_cause);
    EXPECT_TRUE(Same_time(n.time, Slot_time_from_clock(Clock)));
    EXPECT_EQ(o.Quality_word, c.expect_word);
    EXPECT_EQ(o.MUUTUSI, c.expect_counted);
    EXPECT_EQ(o.Status_object_flag, 1);
    EXPECT_EQ(o.Running, 1);
    EXPECT_EQ(o.Changed, 1);
    ASSERT_EQ(seen.size(), 1u) << "the change record goes out in every case";
    EXPECT_EQ(seen[0].kind, 'D');
    EXPECT_EQ(seen[0].value, static_cast<float>(c.expect_value));
    EXPECT_EQ(seen[0].quality, c.expect_word);
    EXPECT_EQ(seen[0].time_from_slot, 0);
    EXPECT_EQ(Newest_event_entry(), 1);
  }
}

TEST_F(Object_updates, DigitalStatusObjectIsFoundByUpperAddressAndFeedsTheBoards) {
  Objects(3);
  Make(1, Type_AI, Mode_INTERNAL, 55);  // not a digital type
  // This object and the one before it hold id 55 as their own and come earlier in the table, but
  // neither type is accepted. The state must reach object 3, which has 55 only as its upper
  // address.
  Make(2, Type_BO_S_E, Mode_INTERNAL, 55);
  Object_record& o = Make(3, Type_BI, Mode_INTERNAL, 3003);
  o.YT_OBJ = 55;
  o.Running = 1;
  Set_BI_status_object(55, 1);
  EXPECT_EQ(Newest(3).value, 2);
  EXPECT_EQ(o.Board_state, 0) << "no boards";
  EXPECT_EQ(Mimic_refresh_flag, 0);
  EXPECT_EQ(At(1).Newest_slot, 1);
  EXPECT_EQ(At(2).Newest_slot, 1);

  Boards_enabled = 1;
  // The same call as before but with boards on and the state off: now Board_state becomes 0x11 and
  // the mimic refresh is asked for.
  Set_BI_status_object(55, 0);
  EXPECT_EQ(o.Board_state, 0x11);
  EXPECT_EQ(Mimic_refresh_flag, 1);

  Set_BI_status_object(56, 1);  // no such object
  EXPECT_EQ(seen.size(), 2u);
}

// --- Statistics -----------------------------------------------------------------

class Object_updates_statistics : public Object_updates {
 protected:
  // The channel table is cleared last, so that each case sees only the slots it fills itself.
  void SetUp() override {
    Reset_shared_state();
    Object_updates::SetUp();
    for (auto& ch : Channel_table) ch = Channel_record{};
  }
  void TearDown() override {
    for (auto& ch : Channel_table) ch = Channel_record{};
    Object_updates::TearDown();
  }
  // Fills a controller's counters and reset time with values that a reset must replace, so an
  // untouched controller can be told from a reset one. The last argument is the base id of its
  // status objects, with 0 as the default.
  Controller_record& Slot(int c, int s, int32_t n = 0) {
    Controller_record& k = Channel_table[c].Slot[s];
    k.Request_count = 12.5f;
    k.Error_count = 7;
    k.Error_reset_time = 1.0;
    k.Oleku_BI_IEC_S = n;
    return k;
  }
  // True only when both counters are 0 and the reset time is exactly that of Clock, so a reset
  // that cleared the counters but left the time fails.
  bool Reset(const Controller_record& k) {
    return k.Request_count == 0 && k.Error_count == 0 &&
           k.Error_reset_time == Time_record_to_date_time(Clock);
  }
};

TEST_F(Object_updates_statistics, ControllerResetZeroesTheCountersAndItsObjects) {
  Objects(3);
  for (int32_t i = 1; i <= 3; ++i) {
    // The ids are 2001 to 2003 and the controller's base is 2000: base + 1 holds the failures,
    // base + 2 the reset time and base + 3 the requests.
    Object_record& o = Make(i, Type_AI, Mode_INTERNAL, 2000 + i);
    o.Running = 1;
    o.Object_value_ring.Value[1] = 55;
  }
  Controller_record& k = Slot(3, 2, 2000);
  Reset_controller_statistics(3, 2);
  EXPECT_TRUE(Reset(k));
  // The reset time first, then the failures and the requests.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].id, 2002);
  EXPECT_EQ(seen[1].id, 2001);
  EXPECT_EQ(seen[2].id, 2003);
  EXPECT_EQ(Newest(1).value, 0);
  EXPECT_EQ(Newest(3).value, 0);
  // The expected count is taken from the same clock and base that the reset uses, in days.
  // Multiplying by 86400000 gives milliseconds, and rounding removes the small error of the
  // floating-point difference.
  const Date_time since = Time_record_to_date_time(Clock) - Statistics_base_time;
  EXPECT_EQ(std::bit_cast<uint32_t>(static_cast<float>(Newest(2).value)),
            static_cast<uint32_t>(std::llround(since * 86400000.0)));
  EXPECT_EQ(At(2).Quality_word, 0x0C01);

  // Without comm_errors_management only the counters.
  Conf.comm_errors_management = 0;
  // Fills the same controller again, so that the second reset has something to clear; k still
  // refers to it.
  Slot(3, 2, 2000);
  Reset_controller_statistics(3, 2);
  EXPECT_TRUE(Reset(k));
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(Object_updates_statistics, SlotNumbersOutsideTheTablesChangeNothing) {
  // The last channel is 150 and the last slot 32, so 151 and 33 are the first numbers too high. A
  // channel of 0 with a slot other than 0 is also outside.
  const std::vector<std::pair<int, int>> outside = {{0, 1},   {151, 1}, {-1, 1}, {1, 0},
                                                    {1, 33},  {1, -5},  {0, 5},  {70000, 70000}};
  Controller_record& k = Slot(1, 1);
  for (const auto& [c, s] : outside) {
    Status_view_rebuild_flag = 0;
    Reset_slot_statistics(c, s);
    Reset_controller_statistics(c, s);
    // The rebuild of the status view is asked for even when the numbers are refused.
    EXPECT_EQ(Status_view_rebuild_flag, 1) << c << " " << s;
  }
  EXPECT_EQ(k.Error_count, 7);
  EXPECT_TRUE(seen.empty());
}

TEST_F(Object_updates_statistics, SlotResetOfEveryInUseSlotOrOfTheOneGiven) {
  // Leaves the status objects out, so the case is about the counters alone.
  Conf.comm_errors_management = 0;
  Channel_table[1].In_use = 1;
  Controller_record& in_use = Slot(1, 1);
  in_use.In_use = 1;
  Controller_record& idle = Slot(1, 32);
  // The slot is in use but its channel is not, the reverse of the idle slot above. A reset of all
  // slots needs both to be in use, so it must pass over each of them.
  Controller_record& in_idle_channel = Slot(150, 4);
  in_idle_channel.In_use = 1;

  // Channel 0 with slot 0 means every slot in use.
  Reset_slot_statistics(0, 0);
  EXPECT_TRUE(Reset(in_use));
  EXPECT_FALSE(Reset(idle));
  EXPECT_FALSE(Reset(in_idle_channel));
  EXPECT_EQ(Status_view_rebuild_flag, 1);

  Status_view_rebuild_flag = 0;
  Reset_slot_statistics(150, 4);  // in use or not, the slot given is reset
  EXPECT_TRUE(Reset(in_idle_channel));
  Reset_slot_statistics(1, 32);
  EXPECT_TRUE(Reset(idle));
  EXPECT_EQ(Status_view_rebuild_flag, 1);
}

// --- Latched failure indications ------------------------------------------------

struct Latch_object {
  // The type id in the newest slot decides what a reset writes: types 3 and 4 give a double point
  // of value 1, other types a single point of value 0.
  uint8_t type, mode, latched, newest_type;
  // After Reset_BI_failure_objects(0) and then (71):
  bool reset_by_0, latched_after_0, reset_by_71;
};

TEST_F(Object_updates, FailureResetClearsTheLatchesOfItsKind) {
  const std::vector<Latch_object> objects = {
      {Type_BI_ACK, Mode_INTERNAL, 1, 3, false, true, true},
      {Type_BI_F, Mode_IEC_RLV, 1, 3, false, false, false},  // Ralvo bit 9 of station 5
      {Type_BI_F, Mode_COR_RLV, 1, 3, false, false, false},  // Ralvo bit 80 of station 6
      {Type_BI_F, Mode_IEC_IEC, 1, 3, true, false, false},
      {Type_BI_F, Mode_RLV_IEC, 1, 1, true, false, false},
      {Type_BI_F, Mode_COR_IEC, 1, 4, true, false, false},
      {Type_BI_F, Mode_DNP_IEC, 1, 3, false, false, false},  // only the latch
      {Type_BI_F, Mode_IEC_IEC, 0, 3, false, false, false},  // not latched
      {Type_BI, Mode_IEC_IEC, 1, 3, false, true, false},     // not a failure indication
  };
  Objects(static_cast<int32_t>(objects.size()));
  for (size_t i = 0; i < objects.size(); ++i) {
    const int32_t p = static_cast<int32_t>(i + 1);
    Object_record& o = Make(p, objects[i].type, objects[i].mode, 100 + p);
    o.Failure_latch = objects[i].latched;
    // Every object starts on value 2, which differs from both reset values, so each reset is
    // counted as a change.
    o.Object_value_ring.Value[1] = 2;
    o.Object_value_ring.Type_id[1] = objects[i].newest_type;
  }
  // For these Ralvo objects the reset goes to a status bit of the station's image instead of the
  // object's ring. Bits count from 1: bit 9 is byte (9 - 1) / 8 = 1 with mask 0x01, and bit 80 is
  // byte 79 / 8 = 9 with mask 0x80.
  At(2).YT_KONTR_1 = 5;
  At(2).YT_OBJ = 9;
  At(3).YT_KONTR_1 = 6;
  At(3).YT_OBJ = 80;
  Reset_station_images();
  // Both bytes start at 0, so the ones expected later can only have been set by the reset.
  RLV_status_bytes[5][1] = 0;
  RLV_status_bytes[6][9] = 0;
  const uint16_t ring_5 = RLV_ring_write_index[5], ring_6 = RLV_ring_write_index[6];

  // The argument 0 picks the latched objects of type BI_F. The BI_ACK object keeps its latch until
  // the call with 71, and the plain BI keeps it through both.
  Reset_BI_failure_objects(0);
  for (size_t i = 0; i < objects.size(); ++i) {
    const int32_t p = static_cast<int32_t>(i + 1);
    SCOPED_TRACE("object " + std::to_string(p));
    EXPECT_EQ(At(p).Failure_latch, objects[i].latched_after_0 ? 1 : 0);
    EXPECT_EQ(At(p).Newest_slot, objects[i].reset_by_0 ? 2 : 1);
    if (!objects[i].reset_by_0) continue;
    const bool double_point = objects[i].newest_type == 3 || objects[i].newest_type == 4;
    EXPECT_EQ(Newest(p).value, double_point ? 1 : 0);
    EXPECT_EQ(Newest(p).type_id, double_point ? 3 : 1);
    EXPECT_EQ(Newest(p).cause, 1);
    EXPECT_EQ(Newest(p).quality, 0);
    EXPECT_EQ(At(p).Quality_word, 1);
    EXPECT_EQ(At(p).MUUTUSI, 1);
  }
  EXPECT_EQ(RLV_status_bytes[5][1], 0x01);
  EXPECT_EQ(RLV_status_bytes[6][9], 0x80);
  EXPECT_EQ(RLV_ring_write_index[5], ring_5) << "no Ralvo event";
  EXPECT_EQ(RLV_ring_write_index[6], ring_6);
  // Only objects 4, 5 and 6 store a value. The Ralvo pair changes its image and the DNP object
  // just loses its latch, none of them with a change record.
  EXPECT_EQ(seen.size(), 3u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.kind, 'D');
    EXPECT_EQ(s.quality, 1);
  }

  Reset_BI_failure_objects(71);
  EXPECT_EQ(At(1).Failure_latch, 0);
  EXPECT_EQ(At(1).Newest_slot, 2);
  EXPECT_EQ(Newest(1).value, 1);
  EXPECT_EQ(At(9).Failure_latch, 1);
  EXPECT_EQ(seen.size(), 4u);  // the others have no latch left
  // The fixture does not clear the station images, so the bits set here are removed before the
  // next test.
  Reset_station_images();
}

TEST_F(Object_updates, FailureResetOfAPositionOutsideTheTableDoesNothing) {
  Objects(1);
  Make(1, Type_BI_F, Mode_IEC_IEC, 1);
  // The table has entries 0 and 1 here, so 2 is the first position past its end. The object at 1
  // would take a reset even without a latch, so its unmoved slot shows that no bad position was
  // mapped onto it.
  for (int32_t p : {0, -1, 2, 1000000}) Reset_BI_failure_object(p);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(At(1).Newest_slot, 1);
}

}  // namespace
