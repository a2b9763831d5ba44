// The event ring on one thread: routing, hour marks, wrap, overrun and its
// accounting, cancelled marks, the reader's side and the catch-up.
#include "core/Event_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/Globals.h"
#include "core/Object_table.h"
#include "program/Shared_state.h"
#include "core/Upper_channel_table.h"

namespace ring_scenarios {

constexpr int Objects = 8;

// The station: objects 1..8 routed to upper channel 11; records 1 (Kanal 11,
// IEC-104) and 2 (Kanal 12, IEC-101) in use and read the ring.
// The fixture carries the suite's name; the ring itself is ::Event_ring.
class Event_ring : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    saved_clock_ = Current_time_record.Get();
    Reset_event_ring();
    Clear_last_event_time();
    Allocate_object_table(Objects + 1);
    Object_count = Objects;
    for (int p = 1; p <= Objects; ++p) Object_table[p].YT_KONTR_1 = 11;
    Reset_channels();
    Channel(1, 11, 1, Upper_protocol_IEC_104);
    Channel(2, 12, 1, Upper_protocol_IEC);
    At(Time_record{2024, 3, 1, 4, 0, 10, 5, 0});  // hour 0
  }
  void TearDown() override {
    Reset_channels();
    Allocate_object_table(0);
    Reset_event_ring();
    Clear_last_event_time();
    Current_time_record.Set(saved_clock_);
  }

  static void Reset_channels() {
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    for (auto& s : Upper_mark_slot) s = 0;
  }
  // A record as the loader leaves it: reading from the current write index.
  static void Channel(int r, uint8_t kanal, uint8_t in_use, uint8_t protocol) {
    Upper_channel_record& u = Upper_channel_table[r];
    u.Kanal = kanal;
    u.In_use = in_use;
    u.Protocol_code = protocol;
    u.Ring_read_pos = Event_ring_write_index.load();
    Upper_mark_slot[r] = Time_mark_slot.load();
  }
  static void At(const Time_record& t) { Current_time_record.Set(t); }
  static int32_t Entry(int32_t p) { return ::Event_ring[p]; }
  static void Set_entry(int32_t p, int32_t v) { ::Event_ring[p] = v; }
  static int32_t Read_pos(int r) { return Upper_channel_table[r].Ring_read_pos; }
  static void Set_read_pos(int r, int32_t p) { Upper_channel_table[r].Ring_read_pos = p; }
  // What a reader finds from position `from` on: the entries after it up to
  // the write index.
  static std::vector<int32_t> Entries_after(int32_t from) {
    std::vector<int32_t> v;
    for (int32_t p = from; p != Event_ring_write_index;) {
      p = Event_ring_next(p);
      v.push_back(Entry(p));
    }
    return v;
  }
  static std::vector<int32_t> Take_all(int r) {
    std::vector<int32_t> v;
    int32_t e = 0;
    while (Event_ring_take_next(r, e)) v.push_back(e);
    return v;
  }
  // Puts the ring at write index w with reader r a whole ring behind (the
  // next write would leave it an empty ring).
  static void Full_ring_behind(int r, int32_t w) {
    Event_ring_write_index = w;
    Set_read_pos(r, Event_ring_next(w));
  }

 private:
  Time_record saved_clock_{};
};

TEST_F(Event_ring, StartStateIsAnEmptyRingAtMarkSlotOne) {
  Event_ring_write_index = 5000;
  Set_entry(1, 7);
  Set_entry(5000, 3);
  Set_entry(Event_ring_size, -255);
  Time_mark_slot = 9;
  Time_mark_table[9] = Slot_time{1000, 2, 3, 4, 5, 6, 0};
  Event_ring_overrun = 1;
  At(Time_record{2024, 3, 1, 4, 13, 10, 5, 0});
  Store_event(1, 0);

  Clear_last_event_time();
  Reset_event_ring();
  EXPECT_EQ(Event_ring_write_index, 1);
  EXPECT_EQ(Entry(1), 0);
  EXPECT_EQ(Entry(5000), 0);
  EXPECT_EQ(Entry(Event_ring_size), 0);
  EXPECT_EQ(Time_mark_slot, 1);
  EXPECT_EQ(Time_mark_table[9].load().Hour, 0);
  EXPECT_EQ(Event_ring_overrun, 0);
  EXPECT_EQ(Last_event_time, Time_record{});
  EXPECT_EQ(Newest_event_entry(), 0);
  // A reader loaded now has nothing to read.
  Channel(1, 11, 1, Upper_protocol_IEC_104);
  EXPECT_TRUE(Take_all(1).empty());
  EXPECT_EQ(Event_ring_backlog(1), 0);
}

TEST_F(Event_ring, ObjectEventIsQueuedOnlyForAnInUseIecDestination) {
  Channel(3, 13, 1, 122);
  Channel(4, 14, 1, Upper_protocol_Ralvo);
  Channel(5, 15, 0, Upper_protocol_IEC_104);
  struct Case {
    const char* name;
    int field;  // which of YT_KONTR_1..5 names the destination
    uint16_t destination;
    int32_t position;
    bool queued;
  };
  const Case cases[] = {
      {"IEC-104 channel in use", 1, 11, 3, true},
      {"IEC-101 channel in use, fifth destination", 5, 12, 3, true},
      {"protocol 122 in use", 3, 13, 3, true},
      {"Ralvo channel", 2, 14, 3, false},
      {"IEC-104 channel not in use", 1, 15, 3, false},
      {"destination above 255 (11 in its low byte)", 1, 267, 3, false},
      {"no destination", 1, 0, 3, false},
      {"position 0", 1, 11, 0, false},
      {"position after the last object", 1, 11, Objects + 1, false},
      {"negative position", 1, 11, -5, false},
      {"position far outside the table", 1, 11, 1 << 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Object_record& o = Object_table[3];
    o.YT_KONTR_1 = o.YT_KONTR_2 = o.YT_KONTR_3 = o.YT_KONTR_4 = o.YT_KONTR_5 = 0;
    uint16_t* fields[] = {&o.YT_KONTR_1, &o.YT_KONTR_2, &o.YT_KONTR_3, &o.YT_KONTR_4,
                          &o.YT_KONTR_5};
    *fields[c.field - 1] = c.destination;
    Upper_channel_table[1].Ring_overflow = 1;
    const int32_t w = Event_ring_write_index;
    Store_event(c.position, 0);
    if (c.queued) {
      EXPECT_EQ(Event_ring_write_index, Event_ring_next(w));
      EXPECT_EQ(Newest_event_entry(), c.position);
      EXPECT_EQ(Upper_channel_table[1].Ring_overflow, 0);
    } else {
      EXPECT_EQ(Event_ring_write_index, w);
      EXPECT_EQ(Upper_channel_table[1].Ring_overflow, 1);
    }
  }
}

TEST_F(Event_ring, UnroutedObjectStillGetsTheHourMarkAndUpdatesLastEventTime) {
  Object_table[4].YT_KONTR_1 = 14;  // no such upper channel
  const Time_record t{2024, 3, 1, 4, 6, 30, 12, 0};
  At(t);
  Store_event(4, 0);
  EXPECT_EQ(Entries_after(1), (std::vector<int32_t>{Time_mark_entry(2)}));
  EXPECT_EQ(Last_event_time, t);
  Store_event(4, 0);  // same hour: nothing at all
  EXPECT_EQ(Entries_after(1), (std::vector<int32_t>{Time_mark_entry(2)}));
}

TEST_F(Event_ring, OneMarkPerHourWithEventsBeforeItsFirstEvent) {
  Store_event(1, 0);  // hour 0 right after start: the zero Last_event_time compares equal
  At(Time_record{2024, 3, 1, 4, 0, 59, 59, 0});
  Store_event(2, 0);
  At(Time_record{2024, 3, 1, 4, 1, 23, 45, 678});
  Store_event(3, 0);
  At(Time_record{2024, 3, 1, 4, 1, 40, 0, 0});
  Store_event(4, 0);
  At(Time_record{2025, 12, 3, 31, 5, 2, 9, 0});  // hours 2 to 4 had no events
  Store_event(5, 0);
  EXPECT_EQ(Entries_after(1),
            (std::vector<int32_t>{1, 2, Time_mark_entry(2), 3, 4, Time_mark_entry(3), 5}));
  EXPECT_EQ(Time_mark_slot, 3);
  // The moment of the first event of the hour, seconds times 1000 without
  // the milliseconds, the year of the century, a zero last byte.
  const Slot_time m2 = Time_mark_table[2];
  EXPECT_EQ(m2.Milliseconds, 45000);
  EXPECT_EQ(m2.Minute, 23);
  EXPECT_EQ(m2.Hour, 1);
  EXPECT_EQ(m2.Day, 4);
  EXPECT_EQ(m2.Month, 3);
  EXPECT_EQ(m2.Year, 24);
  EXPECT_EQ(m2.Source, 0);
  const Slot_time m3 = Time_mark_table[3];
  EXPECT_EQ(m3.Milliseconds, 9000);
  EXPECT_EQ(m3.Hour, 5);
  EXPECT_EQ(m3.Day, 31);
  EXPECT_EQ(m3.Month, 12);
  EXPECT_EQ(m3.Year, 25);
}

TEST_F(Event_ring, FirstEventAfterStartOutsideHourZeroGetsAMark) {
  At(Time_record{2024, 3, 1, 4, 7, 0, 1, 0});
  Store_event(6, 0);
  EXPECT_EQ(Entries_after(1), (std::vector<int32_t>{Time_mark_entry(2), 6}));
}

TEST_F(Event_ring, WriteAfterTheLastPositionWrapsToOne) {
  Event_ring_write_index = Event_ring_size;
  Set_read_pos(1, Event_ring_size);
  Store_event(5, 0);
  EXPECT_EQ(Event_ring_write_index, 1);
  EXPECT_EQ(Entry(1), 5);
  EXPECT_EQ(Newest_event_entry(), 5);
  int32_t e = 0;
  ASSERT_TRUE(Event_ring_take_next(1, e));
  EXPECT_EQ(e, 5);
  EXPECT_EQ(Read_pos(1), 1);
}

TEST_F(Event_ring, OverrunChargesTheObjectWhoseEntryTheReaderSkips) {
  struct Case {
    const char* name;
    int32_t skipped;  // the pushed reader's oldest unread entry
    uint8_t readers_full;
    int16_t lost_before;
    int16_t lost_after;  // of the skipped entry's object
  };
  const Case cases[] = {
      {"another object's entry", 7, 0, 0, 1},
      {"another object's entry, readers full", 7, 1, 0, 1},
      {"the written object's own entry", 3, 0, 0, 1},
      {"own entry, readers full: the new entry brings it", 3, 1, 0, 0},
      {"count saturates", 7, 0, 32767, 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int p = 1; p <= Objects; ++p) Object_table[p].Lost_events = 0;
    Event_ring_overrun = 0;
    Full_ring_behind(1, 100);
    Set_entry(102, c.skipped);
    Set_entry(103, 8);
    Set_read_pos(2, 40);
    Upper_channel_table[2].Ring_overflow = 1;
    Object_record& written = Object_table[3];
    Object_record& lost = Object_table[c.skipped];
    lost.Lost_events = c.lost_before;
    lost.Newest_slot = 4;
    lost.Object_value_ring.Time[4] = Slot_time{12345, 6, 7, 8, 9, 24, Slot_source_own_clock};
    lost.Object_value_ring.Time[3] = Slot_time{1, 1, 1, 1, 1, 1, Slot_source_own_clock};
    if (&written != &lost) {
      written.Newest_slot = 2;
      written.Object_value_ring.Time[2] = Slot_time{1, 1, 1, 1, 1, 1, Slot_source_own_clock};
    }

    Store_event(3, c.readers_full);
    EXPECT_EQ(Entry(101), 3);
    EXPECT_EQ(Event_ring_write_index, 101);
    EXPECT_EQ(Read_pos(1), 102);  // entry 102 is lost to it
    EXPECT_EQ(Upper_channel_table[1].Ring_overflow, 1);
    EXPECT_EQ(Event_ring_overrun, 1);
    EXPECT_EQ(lost.Lost_events, c.lost_after);
    const Slot_time t = lost.Object_value_ring.Time[4];
    EXPECT_EQ(t.Source, c.lost_after != c.lost_before || c.lost_before > 0 ? Slot_source_invalid
                                                                            : Slot_source_own_clock);
    EXPECT_EQ(t.Milliseconds, 12345);
    EXPECT_EQ(t.Hour, 7);
    EXPECT_EQ(lost.Object_value_ring.Time[3].load().Source, Slot_source_own_clock);
    if (&written != &lost) {
      EXPECT_EQ(written.Lost_events, 0);
      EXPECT_EQ(written.Object_value_ring.Time[2].load().Source, Slot_source_own_clock);
    }
    // The reader that was not in the way: not moved, its flag cleared.
    EXPECT_EQ(Read_pos(2), 40);
    EXPECT_EQ(Upper_channel_table[2].Ring_overflow, 0);
    // The pushed reader goes on with the entry after the lost one.
    int32_t e = 0;
    ASSERT_TRUE(Event_ring_take_next(1, e));
    EXPECT_EQ(e, 8);
  }
}

// A queued, the ring filled with B, one more B: A's entry is the one lost,
// and the minute's catch-up queues A again.
TEST_F(Event_ring, CatchUpRequeuesTheObjectThatLostItsEvent) {
  Store_event(1, 0);  // A
  for (int32_t i = 1; i < Event_ring_size - 1; ++i) Store_event(2, 0);  // B
  ASSERT_EQ(Event_ring_next(Event_ring_write_index), Read_pos(1));
  Store_event(2, 0);  // pushes both readers past A
  EXPECT_EQ(Object_table[1].Lost_events, 2);
  EXPECT_EQ(Object_table[2].Lost_events, 0);
  // The readers take what is left and send it, then the catch-up runs.
  int32_t e = 0;
  for (int r = 1; r <= 2; ++r) {
    while (Event_ring_take_next(r, e)) {
    }
    Upper_channel_table[r].Ring_overflow = 0;
  }
  Event_ring_catch_up();
  ASSERT_TRUE(Event_ring_take_next(1, e));
  EXPECT_EQ(e, 1);
  EXPECT_EQ(Object_table[1].Lost_events, 1);
}

TEST_F(Event_ring, PushWrapsWithTheRing) {
  Full_ring_behind(1, Event_ring_size - 1);  // reader at 81920
  Set_read_pos(2, 5000);
  Set_entry(1, 4);
  Set_entry(2, 5);
  Store_event(1, 0);
  EXPECT_EQ(Event_ring_write_index, Event_ring_size);
  EXPECT_EQ(Read_pos(1), 1);
  Store_event(2, 0);  // reader at 1, write at 1
  EXPECT_EQ(Event_ring_write_index, 1);
  EXPECT_EQ(Read_pos(1), 2);
  // The reader skipped the entry at 1 (object 4), then the one at 2 (5).
  EXPECT_EQ(Object_table[4].Lost_events, 1);
  EXPECT_EQ(Object_table[5].Lost_events, 1);
  EXPECT_EQ(Object_table[1].Lost_events, 0);
  EXPECT_EQ(Object_table[2].Lost_events, 0);
}

TEST_F(Event_ring, TimeMarkWriteThatPushesChargesOnlyTheSkippedObject) {
  Full_ring_behind(1, 500);
  Set_entry(502, 6);
  for (int p = 1; p <= Objects; ++p) Object_table[p].Newest_slot = 1;
  Put_event(Time_mark_entry(2), 0);
  EXPECT_EQ(Entry(501), Time_mark_entry(2));
  EXPECT_EQ(Read_pos(1), 502);
  EXPECT_EQ(Upper_channel_table[1].Ring_overflow, 1);
  EXPECT_EQ(Event_ring_overrun, 1);
  for (int p = 1; p <= Objects; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(Object_table[p].Lost_events, p == 6 ? 1 : 0);
    EXPECT_EQ(Object_table[p].Object_value_ring.Time[1].load().Source, p == 6 ? Slot_source_invalid : 0);
  }
}

TEST_F(Event_ring, ObjectWithoutValueIsChargedWithoutAMarker) {
  Full_ring_behind(1, 10);
  Set_entry(12, 5);
  Object_table[5].Newest_slot = 0;  // nothing stored yet
  Store_event(5, 0);
  EXPECT_EQ(Object_table[5].Lost_events, 1);
  for (int s = 0; s <= Ring_slots; ++s)
    EXPECT_EQ(Object_table[5].Object_value_ring.Time[s].load().Source, 0);
}

TEST_F(Event_ring, ReportingStoreNamesThePushedReadersAndCanLeaveTheMarker) {
  Channel(4, 12, 1, Upper_protocol_IEC);
  Event_ring_write_index = 70;
  Set_read_pos(1, 71);
  Set_read_pos(4, 71);
  Set_read_pos(2, 20);
  Set_entry(72, 6);
  Set_entry(73, 6);
  Object_table[6].Newest_slot = 2;
  const uint32_t pushed = Store_event_reporting_pushes(6, 0, false);
  EXPECT_EQ(pushed, (1u << 1) | (1u << 4));
  EXPECT_EQ(Object_table[6].Lost_events, 2);  // one per reader pushed
  EXPECT_EQ(Object_table[6].Object_value_ring.Time[2].load().Source, 0);
  // Still a whole ring behind: every further write pushes them again; with
  // the object's own ring full its skipped entry costs nothing.
  EXPECT_EQ(Store_event_reporting_pushes(6, 1, false), (1u << 1) | (1u << 4));
  EXPECT_EQ(Object_table[6].Lost_events, 2);
}

TEST_F(Event_ring, MembersOfAGroupAreReadThroughTheirLeader) {
  // Records 1 (leader) and 6 (member) share the leader's reader; the member's
  // own position stands where the load put it.
  Channel(6, 16, 1, Upper_protocol_IEC_104);
  Upper_channel_table[1].Group_leader = 1;
  Upper_channel_table[6].Group_leader = 1;
  Event_ring_write_index = 300;
  Set_read_pos(1, 280);
  Set_read_pos(6, 301);
  Upper_mark_slot[6] = 2;
  At(Time_record{2024, 3, 1, 4, 3, 0, 0, 0});  // a mark into slot 2
  Store_event(1, 0);
  EXPECT_EQ(Read_pos(6), 301);
  EXPECT_EQ(Upper_mark_slot[6], 2);
  EXPECT_EQ(Upper_channel_table[6].Ring_overflow, 0);
  EXPECT_EQ(Event_ring_overrun, 0);
  EXPECT_EQ(Object_table[1].Lost_events, 0);
  EXPECT_EQ(Read_pos(1), 280);
  // The catch-up does not wait for it either.
  Object_table[2].Lost_events = 1;
  Event_ring_write_index = 300;
  Event_ring_catch_up();
  EXPECT_EQ(Entry(301), 2);
}

TEST_F(Event_ring, MarkLostInAnOverrunIsCountedForTheReader) {
  // Reader 1 has sent slot 5; marks 6 and 7 wait for it, 6 is its oldest
  // unread entry when the ring overruns it.
  Time_mark_slot = 7;
  Time_mark_table[6] = Slot_time{0, 0, 6, 1, 1, 24, 0};
  Time_mark_table[7] = Slot_time{0, 0, 7, 1, 1, 24, 0};
  Upper_mark_slot[1] = 5;
  Upper_mark_slot[2] = 7;
  Full_ring_behind(1, 1000);
  Set_entry(1002, Time_mark_entry(6));
  Set_entry(1003, 4);
  Set_entry(1004, Time_mark_entry(7));
  Store_event(2, 0);
  EXPECT_EQ(Upper_mark_slot[1], 6);
  EXPECT_EQ(Upper_mark_slot[2], 7);  // not pushed: untouched
  // The next mark the reader meets brings the time of its own hour.
  int32_t e = 0;
  ASSERT_TRUE(Event_ring_take_next(1, e));
  EXPECT_EQ(e, 4);
  ASSERT_TRUE(Event_ring_take_next(1, e));
  EXPECT_EQ(e, Time_mark_entry(7));
  Slot_time t;
  ASSERT_TRUE(Event_ring_take_time_mark(1, t));
  EXPECT_EQ(t.Hour, 7);
  EXPECT_FALSE(Event_ring_take_time_mark(1, t));
}

TEST_F(Event_ring, ReusedMarkSlotMovesTheReadersOnIt) {
  // Slot 48 was written last; the next hour reuses slot 1. Records on slot 1
  // move to 2 and each cancels the oldest remaining mark of slot 1.
  Channel(7, 17, 0, Upper_protocol_IEC_104);  // not in use, still kept apart
  Channel(8, 18, 1, Upper_protocol_Ralvo);
  Time_mark_slot = 48;
  Event_ring_write_index = 20;
  for (int r = 1; r <= 8; ++r) Set_read_pos(r, 20);
  Set_entry(30000, Time_mark_entry(1));  // oldest
  Set_entry(10, Time_mark_entry(1));
  Set_entry(15, Time_mark_entry(1));  // newest
  Upper_mark_slot[1] = 1;
  Upper_mark_slot[2] = 20;
  Upper_mark_slot[7] = 1;
  Upper_mark_slot[8] = 1;
  At(Time_record{2024, 3, 3, 6, 2, 30, 0, 0});
  Store_event(1, 0);
  EXPECT_EQ(Time_mark_slot, 1);
  EXPECT_EQ(Upper_mark_slot[1], 2);
  EXPECT_EQ(Upper_mark_slot[2], 20);
  EXPECT_EQ(Upper_mark_slot[7], 2);
  EXPECT_EQ(Upper_mark_slot[8], 1);
  EXPECT_EQ(Entry(30000), Cancelled_time_mark);
  EXPECT_EQ(Entry(10), Cancelled_time_mark);
  EXPECT_EQ(Entry(15), Time_mark_entry(1));
  EXPECT_EQ(Entries_after(20), (std::vector<int32_t>{Time_mark_entry(1), 1}));
  EXPECT_EQ(Time_mark_table[1].load().Hour, 2);
  EXPECT_EQ(Time_mark_table[1].load().Day, 6);
}

TEST_F(Event_ring, CancelTimeMarkTakesTheOldestEntryOfTheSlot) {
  struct Case {
    const char* name;
    std::vector<int32_t> positions;  // entries holding the mark of slot 3
    int32_t cancelled;               // 0: none
  };
  // Write index 20: the oldest entry is at 21, the newest at 20.
  const Case cases[] = {
      {"older side of the wrap first", {10, 30000}, 30000},
      {"both after the wrap", {15, 10}, 10},
      {"the oldest entry of all", {21, 500}, 21},
      {"only the newest entry", {20}, 20},
      {"none", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset_event_ring();
    Event_ring_write_index = 20;
    Set_entry(40, Time_mark_entry(4));
    for (int32_t p : c.positions) Set_entry(p, Time_mark_entry(3));
    Cancel_time_mark(3);
    for (int32_t p : c.positions)
      EXPECT_EQ(Entry(p), p == c.cancelled ? Cancelled_time_mark : Time_mark_entry(3)) << p;
    EXPECT_EQ(Entry(40), Time_mark_entry(4));
  }
}

TEST_F(Event_ring, ReaderTakesObjectsAndMarksAndSkipsTheRest) {
  const std::vector<int32_t> entries = {
      3, 0, Cancelled_time_mark, Objects + 1, Time_mark_entry(2), -300, -7, 5, 1};
  int32_t p = Event_ring_size - 3;  // across the wrap
  Set_read_pos(1, p);
  for (int32_t e : entries) {
    p = Event_ring_next(p);
    Set_entry(p, e);
  }
  Event_ring_write_index = p;
  EXPECT_EQ(Event_ring_backlog(1), static_cast<int32_t>(entries.size()));
  EXPECT_EQ(Take_all(1), (std::vector<int32_t>{3, Time_mark_entry(2), 5, 1}));
  EXPECT_EQ(Read_pos(1), p);
  EXPECT_EQ(Event_ring_backlog(1), 0);
  int32_t e = 0;
  for (int bad : {0, -1, 21, 1000}) {
    EXPECT_FALSE(Event_ring_take_next(bad, e));
    EXPECT_FALSE(Event_ring_advance_read_pos(bad, 1, 2));
    Slot_time t;
    EXPECT_FALSE(Event_ring_take_time_mark(bad, t));
    EXPECT_EQ(Event_ring_backlog(bad), 0);
  }
}

TEST_F(Event_ring, ReaderCountsMarks) {
  for (uint8_t s = 1; s <= Time_mark_slots; ++s)
    Time_mark_table[s] = Slot_time{0, 0, s, 0, 0, 0, 0};
  struct Case {
    const char* name;
    uint8_t own, newest;
    bool sent;
    uint8_t slot_after;
  };
  const Case cases[] = {
      {"one behind", 3, 4, true, 4},
      {"several behind: the next slot, not the newest", 3, 9, true, 4},
      {"after 48 comes 1", 48, 2, true, 1},
      {"up to date: the mark is skipped", 7, 7, false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upper_mark_slot[1] = c.own;
    Time_mark_slot = c.newest;
    Slot_time t;
    EXPECT_EQ(Event_ring_take_time_mark(1, t), c.sent);
    EXPECT_EQ(Upper_mark_slot[1], c.slot_after);
    if (c.sent) {
      EXPECT_EQ(t.Hour, c.slot_after);
    }
  }
}

TEST_F(Event_ring, WalkingReaderStoresItsPositionUnlessPushedPastIt) {
  // Reader 1 walked from 101 to 150 in a ring written up to 200.
  Event_ring_write_index = 200;
  Set_read_pos(1, 101);
  EXPECT_TRUE(Event_ring_advance_read_pos(1, 101, 150));
  EXPECT_EQ(Read_pos(1), 150);
  // Pushed meanwhile to 120: the walk's end still lies ahead.
  Set_read_pos(1, 120);
  EXPECT_TRUE(Event_ring_advance_read_pos(1, 101, 150));
  EXPECT_EQ(Read_pos(1), 150);
  // Pushed to 150 or beyond: those entries were counted lost.
  for (int32_t pushed : {150, 160}) {
    Set_read_pos(1, pushed);
    EXPECT_FALSE(Event_ring_advance_read_pos(1, 101, 150));
    EXPECT_EQ(Read_pos(1), pushed);
  }
  EXPECT_FALSE(Event_ring_advance_read_pos(1, 160, 0));
  EXPECT_FALSE(Event_ring_advance_read_pos(1, 160, Event_ring_size + 1));
  EXPECT_EQ(Read_pos(1), 160);
}

TEST_F(Event_ring, CatchUpRequeuesOneLostEventPerObjectAndRun) {
  Object_table[2].Lost_events = 3;
  Object_table[6].Lost_events = 1;
  Event_ring_overrun = 1;
  const std::vector<std::vector<int32_t>> runs = {{2, 6}, {2}, {2}, {}};
  int32_t from = Event_ring_write_index;
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    Event_ring_catch_up();
    EXPECT_EQ(Entries_after(from), runs[i]);
    from = Event_ring_write_index;
    EXPECT_EQ(Event_ring_overrun, i + 1 < runs.size() ? 1 : 0);
  }
  EXPECT_EQ(Object_table[2].Lost_events, 0);
  EXPECT_EQ(Object_table[6].Lost_events, 0);
  EXPECT_EQ(Read_pos(1), 1);  // the catch-up pushes nobody
}

TEST_F(Event_ring, CatchUpWaitsForReadersBehind) {
  Object_table[2].Lost_events = 1;
  Object_table[6].Lost_events = 1;
  struct Case {
    const char* name;
    int reader;
    bool overflow;
    int32_t read_pos;  // with the write index at 50
    std::vector<int32_t> queued;
    bool overflow_after;
  };
  const Case cases[] = {
      {"reader still overrun", 2, true, 10, {}, true},
      {"next write would overrun the reader", 1, false, 51, {}, true},
      {"reader one entry further: the first object still fits", 1, false, 52, {2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event_ring_write_index = 50;
    Set_read_pos(1, 10);
    Set_read_pos(2, 10);
    Upper_channel_table[1].Ring_overflow = 0;
    Upper_channel_table[2].Ring_overflow = 0;
    Object_table[2].Lost_events = 1;
    Object_table[6].Lost_events = 1;
    Upper_channel_table[c.reader].Ring_overflow = c.overflow;
    Set_read_pos(c.reader, c.read_pos);
    Event_ring_overrun = 1;
    Event_ring_catch_up();
    EXPECT_EQ(Entries_after(50), c.queued);
    EXPECT_EQ(Upper_channel_table[c.reader].Ring_overflow, c.overflow_after);
    EXPECT_EQ(Event_ring_overrun, 1);  // tried again a minute later
    EXPECT_EQ(Object_table[6].Lost_events, 1);
    EXPECT_EQ(Object_table[2].Lost_events, c.queued.empty() ? 1 : 0);
  }
}

TEST_F(Event_ring, CatchUpIsNotStoppedByRecordsThatDoNotRead) {
  Channel(3, 13, 1, Upper_protocol_Ralvo);
  Channel(4, 14, 0, Upper_protocol_IEC_104);
  Event_ring_write_index = Event_ring_size;
  Set_read_pos(1, 500);
  Set_read_pos(2, 500);
  Set_read_pos(3, 1);
  Set_read_pos(4, 1);
  Upper_channel_table[4].Ring_overflow = 1;
  Object_table[8].Lost_events = 1;
  Event_ring_overrun = 1;
  Event_ring_catch_up();
  EXPECT_EQ(Event_ring_write_index, 1);  // across the wrap
  EXPECT_EQ(Entry(1), 8);
  EXPECT_EQ(Event_ring_overrun, 1);
  EXPECT_EQ(Upper_channel_table[3].Ring_overflow, 0);
}

}  // namespace ring_scenarios
