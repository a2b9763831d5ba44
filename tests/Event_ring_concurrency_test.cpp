// The event ring with several writers and readers at once: no entry lost or
// doubled while nobody is overrun, and an overrun accounted entry by entry.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "program/Shared_state.h"
#include "core/Upper_channel_table.h"

namespace {

// Writer t stores the objects of its own block in turn, so that a reader can
// tell from the positions alone whose event it took and whether it came in
// order.
constexpr int Writers = 4;
constexpr int Block = 16;
constexpr int Catch_up_objects = 8;
constexpr int Objects = Writers * Block + Catch_up_objects;

int32_t Object_of(int writer, int i) { return writer * Block + i % Block + 1; }

// Runs the threads together: each waits until all are ready.
class Start_line {
 public:
  explicit Start_line(int threads) : threads_(threads) {}
  void Wait() {
    ready_.fetch_add(1);
    while (ready_.load() < threads_) std::this_thread::yield();
  }

 private:
  const int threads_;
  std::atomic<int> ready_{0};
};

// What one reader took, checked against the writers' order.
struct Reader_log {
  int next_of[Writers] = {};   // events taken from each writer
  int out_of_order = 0;        // an event that was not the writer's next
  int catch_up = 0;            // re-queued events taken
  int marks = 0;               // mark entries taken
  int clock_messages = 0;      // marks turned into clock messages
  int hours_out_of_order = 0;  // a clock message not of the next hour
  int last_hour = 0;
  int bad = 0;  // an entry no writer wrote

  void Take(int reader, int32_t e, bool exact) {
    if (Is_time_mark_entry(e)) {
      ++marks;
      Slot_time t;
      if (Event_ring_take_time_mark(reader, t)) {
        ++clock_messages;
        if (t.Hour != last_hour + 1) ++hours_out_of_order;
        last_hour = t.Hour;
      }
      return;
    }
    if (e < 1 || e > Objects) {
      ++bad;
      return;
    }
    if (e > Writers * Block) {
      ++catch_up;
      return;
    }
    const int w = (e - 1) / Block;
    if (exact && e != Object_of(w, next_of[w])) ++out_of_order;
    ++next_of[w];
  }
  int Objects_taken() const {
    int n = catch_up;
    for (int c : next_of) n += c;
    return n;
  }
};

class Event_ring_concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    saved_clock_ = Current_time_record.Get();
    Reset_event_ring();
    Clear_last_event_time();
    Allocate_object_table(Objects + 1);
    Object_count = Objects;
    for (int p = 1; p <= Objects; ++p) {
      Object_table[p].YT_KONTR_1 = 11;
      Object_table[p].YT_KONTR_2 = 12;
      Object_table[p].YT_KONTR_3 = 13;
    }
    Reset_channels();
    Channel(1, 11, Upper_protocol_IEC_104);
    Channel(2, 12, Upper_protocol_IEC);
    Channel(3, 13, Upper_protocol_IEC_104);
    Current_time_record.Set(Time_record{2024, 3, 1, 4, 0, 0, 0, 0});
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
  static void Channel(int r, uint8_t kanal, uint8_t protocol) {
    Upper_channel_record& u = Upper_channel_table[r];
    u.Kanal = kanal;
    u.In_use = 1;
    u.Protocol_code = protocol;
    u.Ring_read_pos = Event_ring_write_index.load();
    Upper_mark_slot[r] = Time_mark_slot.load();
  }

 private:
  Time_record saved_clock_{};
};

TEST_F(Event_ring_concurrency, EveryEventReachesEveryReaderOnceWhileNoneIsOverrun) {
  // Four writers store 4 x 4000 events over five hours (the main thread
  // moves the clock between the hours, when every writer has finished the
  // hour), the main thread re-queues lost events meanwhile, and three readers
  // take entries as they come: two one by one, one walking a stretch before
  // it stores its position. Far fewer entries than the ring holds.
  constexpr int Hours = 5;
  constexpr int Per_hour = 800;
  constexpr int Lost_each = 3;
  for (int k = 1; k <= Catch_up_objects; ++k)
    Object_table[Writers * Block + k].Lost_events = Lost_each;
  Event_ring_overrun = 1;
  const int expected_objects = Writers * Hours * Per_hour + Catch_up_objects * Lost_each;

  std::atomic<int> hour{0};
  std::atomic<int> finished[Hours + 1] = {};
  std::atomic<bool> writers_done{false};
  Start_line start(Writers + 3 + 1);
  std::vector<std::thread> threads;
  Reader_log logs[3];

  for (int r = 1; r <= 3; ++r) {
    threads.emplace_back([&, r] {
      Reader_log& log = logs[r - 1];
      start.Wait();
      int32_t e = 0;
      for (;;) {
        const bool last_look = writers_done.load();
        bool took = false;
        if (r < 3) {
          while (Event_ring_take_next(r, e)) {
            log.Take(r, e, true);
            took = true;
          }
        } else {
          // Walk up to the write index as seen now, or up to a mark, then
          // store the position; a mark is turned into a clock message only
          // once its position is the reader's.
          const int32_t from = Upper_channel_table[r].Ring_read_pos;
          const int32_t to = Event_ring_write_index;
          int32_t p = from;
          int32_t mark = 0;
          while (p != to && mark == 0) {
            p = Event_ring_next(p);
            const int32_t e = ::Event_ring[p];
            if (Is_time_mark_entry(e))
              mark = e;
            else
              log.Take(r, e, true);
          }
          if (p != from) {
            took = true;
            if (!Event_ring_advance_read_pos(r, from, p)) ++log.bad;
            if (mark != 0) log.Take(r, mark, true);
          }
        }
        if (last_look && !took) break;
        if (!took) std::this_thread::yield();
      }
    });
  }
  for (int t = 0; t < Writers; ++t) {
    threads.emplace_back([&, t] {
      start.Wait();
      int i = 0;
      for (int h = 1; h <= Hours; ++h) {
        while (hour.load() < h) std::this_thread::yield();
        for (int k = 0; k < Per_hour; ++k, ++i) {
          const int32_t p = Object_of(t, i);
          Store_event(p, 0);
        }
        finished[h].fetch_add(1);
      }
    });
  }
  start.Wait();
  for (int h = 1; h <= Hours; ++h) {
    Current_time_record.Set(Time_record{2024, 3, 1, 4, static_cast<uint16_t>(h), 0, 0, 0});
    hour.store(h);
    for (int k = 0; k < Lost_each; ++k) Event_ring_catch_up();
    while (finished[h].load() < Writers) std::this_thread::yield();
  }
  Event_ring_catch_up();  // nothing left: clears the flag
  writers_done.store(true);
  for (auto& th : threads) th.join();

  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE("reader " + std::to_string(r + 1));
    const Reader_log& log = logs[r];
    EXPECT_EQ(log.Objects_taken(), expected_objects);
    for (int t = 0; t < Writers; ++t) EXPECT_EQ(log.next_of[t], Hours * Per_hour);
    EXPECT_EQ(log.catch_up, Catch_up_objects * Lost_each);
    EXPECT_EQ(log.out_of_order, 0);
    EXPECT_EQ(log.bad, 0);
    EXPECT_EQ(log.marks, Hours);
    EXPECT_EQ(log.clock_messages, Hours);
    EXPECT_EQ(log.hours_out_of_order, 0);
    EXPECT_EQ(Upper_channel_table[r + 1].Ring_read_pos, Event_ring_write_index);
    EXPECT_EQ(Upper_channel_table[r + 1].Ring_overflow, 0);
  }
  EXPECT_EQ(Event_ring_overrun, 0);
  for (int p = 1; p <= Objects; ++p) EXPECT_EQ(Object_table[p].Lost_events, 0) << p;
}

TEST_F(Event_ring_concurrency, OverrunIsAccountedEntryByEntry) {
  // Two writers store 2 x 60000 events (the ring holds 81919 unread). Reader 1
  // never reads, so it loses exactly what does not fit. Reader 2 starts once
  // the ring is full and, while the writers run, takes one entry for every
  // two stored, so that it stays a whole ring behind and its steps meet the
  // writers' pushes. Every entry is either taken by it or counted lost on
  // the object written. Reader 3 is not in use and stays where it was.
  constexpr int Per_writer = 60000;
  constexpr int Ring_holds = Event_ring_size - 1;
  Upper_channel_table[3].In_use = 0;
  for (int p = 1; p <= Objects; ++p) Object_table[p].Newest_slot = 1;
  const int written = 2 * Per_writer;

  std::atomic<int> writers_left{2};
  std::atomic<int> stored{0};
  Start_line start(3);
  Reader_log log;
  std::thread reader([&] {
    start.Wait();
    while (stored.load() < Ring_holds && writers_left.load() > 0) std::this_thread::yield();
    int32_t e = 0;
    int seen = stored.load();
    while (writers_left.load() > 0) {
      const int now = stored.load();
      if (now < seen + 2) continue;
      seen = now;
      if (Event_ring_take_next(2, e)) log.Take(2, e, false);
    }
    while (Event_ring_take_next(2, e)) log.Take(2, e, false);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      start.Wait();
      for (int i = 0; i < Per_writer; ++i) {
        Store_event(Object_of(t, i), 0);
        stored.fetch_add(1);
      }
      writers_left.fetch_sub(1);
    });
  }
  for (auto& th : writers) th.join();
  reader.join();

  int lost = 0;
  for (int p = 1; p <= Objects; ++p) lost += Object_table[p].Lost_events;
  const int lost_by_idle_reader = written - Ring_holds;
  EXPECT_EQ(log.bad, 0);
  EXPECT_EQ(log.marks, 0);  // hour 0 after start: no mark
  EXPECT_GE(lost, lost_by_idle_reader);
  EXPECT_EQ(log.Objects_taken() + (lost - lost_by_idle_reader), written);
  EXPECT_EQ(Event_ring_overrun, 1);
  EXPECT_EQ(Upper_channel_table[1].Ring_overflow, 1);
  EXPECT_EQ(Upper_channel_table[1].Ring_read_pos, Event_ring_next(Event_ring_write_index));
  EXPECT_EQ(Event_ring_backlog(1), Ring_holds);
  EXPECT_EQ(Upper_channel_table[2].Ring_read_pos, Event_ring_write_index);
  EXPECT_EQ(Upper_channel_table[3].Ring_read_pos, 1);
  for (int p = 1; p <= Objects; ++p) {
    if (Object_table[p].Lost_events > 0) {
      EXPECT_EQ(Object_table[p].Object_value_ring.Time[1].load().Source, Slot_source_invalid) << p;
    }
  }
}

}  // namespace
