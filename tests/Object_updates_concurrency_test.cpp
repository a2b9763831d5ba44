// Value stores of several acquisition threads, each on objects of its own,
// while other threads set status objects and readers follow the rings.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/Code_tables.h"
#include "core/Common.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Settings_file.h"
#include "program/Shared_state.h"
#include "core/Upper_channel_table.h"
#include "tests/Change_sink.h"
#include "upper/Server_link.h"

namespace {

constexpr int Writers = 4;
constexpr int Objects_per_writer = 3;
constexpr int Stores_per_object = 1500;
// Objects 1 to 12 belong to the writers (4 * 3), so the AI status object is number 13 and the BI
// one 14. The fixture and the final checks rely on this split.
constexpr int32_t First_status = Writers * Objects_per_writer + 1;  // AI status object
constexpr int32_t Status_BI = First_status + 1;
constexpr int Status_setters = 2;
constexpr int Status_calls = 400;  // per setter and object

// Every field of a stored slot follows from its value, so a reader can tell
// a whole slot from a torn one.
Slot_time Time_of(uint32_t i) {
  Slot_time t;
  // The split at 60000 keeps Milliseconds within a minute: i = 61500 would give minute 1 and 1500
  // ms. With at most 1500 stores per object, Minute stays 0 here.
  t.Milliseconds = static_cast<uint16_t>(i % 60000);
  t.Minute = static_cast<uint8_t>(i / 60000 % 60);
  t.Hour = 7;
  t.Day = 1;
  t.Month = 2;
  t.Year = 24;
  t.Source = Slot_source_device;
  return t;
}
// Keeps bits 4 and 5 only, so the quality changes every 16 stores: 15 gives 0, 16 gives 0x10, 48
// gives 0x30, 64 gives 0 again.
int16_t Quality_of(uint32_t i) { return static_cast<int16_t>(i & 0x30); }
// Odd and even stores differ in cause, so a slot mixing two neighbouring stores shows up here even
// when their quality is equal.
uint8_t Cause_of(uint32_t i) { return i % 2 ? 3 : 20; }

bool Whole(const Ring_slot& s) {
  if (s.value == 0 && s.cause == 0 && s.type_id == 0) return true;  // never written
  // The value is the key: the other fields are recomputed from it and compared. Hour, day, month
  // and year are the same in every store and could not reveal a mix, so they are left out.
  const uint32_t i = static_cast<uint32_t>(s.value);
  const Slot_time t = Time_of(i);
  return s.value == i && s.time.Milliseconds == t.Milliseconds && s.time.Minute == t.Minute &&
         s.quality == Quality_of(i) && s.cause == Cause_of(i) && s.type_id == 13;
}

class Object_updates_concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    saved_conf = Conf;
    Conf.comm_errors_management = 1;
    Current_time_record.Set(Time_record{2024, 3, 4, 7, 9, 5, 33, 250});
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    for (int r = 1; r <= 2; ++r) {
      Upper_channel_table[r].Kanal = static_cast<uint8_t>(r);
      Upper_channel_table[r].Protocol_code = Upper_protocol_IEC_104;
      Upper_channel_table[r].In_use = 1;
    }
    Reset_event_ring();
    Clear_last_event_time();
    // Read positions start at the current write index, so no channel begins with a backlog.
    for (int r = 1; r <= Upper_channel_count; ++r) {
      Upper_channel_table[r].Ring_read_pos = Event_ring_write_index.load();
      Upper_mark_slot[r] = Time_mark_slot.load();
    }
    const int32_t n = Status_BI;
    // Objects are numbered from 1, so 14 objects need 15 entries.
    Allocate_object_table(n + 1);
    Object_count = n;
    for (int32_t p = 1; p <= n; ++p) {
      Object_record& o = Object_table[static_cast<size_t>(p)];
      // The status setters address their objects by this id, 1000 plus the table index.
      o.MOOTMISE_ID = 1000 + p;
      o.TUUP = Type_AI;
      o.KONV_TUUP = Mode_IEC_IEC;
      o.YT_KONTR_1 = 1;
      o.Newest_slot = 1;
      for (int u = 1; u <= Upper_marks; ++u) o.Upper_read_slot[u] = 1;
    }
    // These lines must follow the loop, which gives every object the IEC mode and the AI type.
    Object_table[First_status].KONV_TUUP = Mode_INTERNAL;
    Object_table[First_status].Running = 1;
    Object_table[Status_BI].KONV_TUUP = Mode_INTERNAL;
    Object_table[Status_BI].TUUP = Type_BI;
    Object_table[Status_BI].Running = 1;
    records = 0;
    // Runs on whichever thread makes the change, hence the atomic counter. Relaxed order is enough
    // because the total is read only after the threads are joined.
    sink.routine = [this](char, int16_t, const Object_record&, float, uint8_t) {
      records.fetch_add(1, std::memory_order_relaxed);
    };
    Set_change_record_sink(&sink);
  }
  void TearDown() override {
    // The sink captures this fixture, so it is detached before the fixture goes away.
    Set_change_record_sink(nullptr);
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    Reset_event_ring();
    Clear_last_event_time();
    Allocate_object_table(1);
    Conf = saved_conf;
  }

  Settings saved_conf;
  std::atomic<int64_t> records{0};
  Function_change_sink sink;
};

TEST_F(Object_updates_concurrency, WritersAndStatusSettersLoseNoStoreAndTearNoSlot) {
  std::atomic<int> ready{0};
  std::atomic<bool> writing{true};
  std::atomic<int64_t> torn{0}, stale{0}, checked{0};
  const int threads_total = Writers + Status_setters + 1;
  auto start_together = [&] {
    // Each thread reports in and spins until all 7 have arrived (4 writers, 2 setters, 1 reader).
    // threads_total must match the threads really started, or the test hangs.
    ready.fetch_add(1);
    while (ready.load() < threads_total) std::this_thread::yield();
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < Writers; ++w) {
    threads.emplace_back([w, &start_together] {
      start_together();
      for (uint32_t i = 1; i <= Stores_per_object; ++i) {
        for (int k = 0; k < Objects_per_writer; ++k) {
          // Gives each writer its own range: w = 0 takes objects 1 to 3, w = 3 takes 10 to 12.
          const int32_t p = w * Objects_per_writer + k + 1;
          const Slot_time t = Time_of(i);
          // The stored value is also the running number of the store, which lets the reader
          // compare a slot's value with MUUTUSI.
          Store_object_value(Object_table[static_cast<size_t>(p)], p, i, Quality_of(i), 13,
                             Cause_of(i), &t, 'A');
        }
      }
    });
  }
  for (int s = 0; s < Status_setters; ++s) {
    threads.emplace_back([s, &start_together] {
      start_together();
      for (int i = 0; i < Status_calls; ++i) {
        // Unlike the writers, both setters hit the same two objects. Setter 0 passes 0 to 399 and
        // setter 1 passes 10000 to 10399, so their AI values never coincide.
        Set_AI_status_object(1000 + First_status, s * 10000 + i);
        Set_BI_status_object(1000 + Status_BI, static_cast<uint8_t>(i % 2));
      }
    });
  }
  // A reader of the newest values, as the upper-channel threads and the
  // windows read them. A read is judged only when fewer than 10 stores of
  // the object passed meanwhile: a reader 20 stores behind may legitimately
  // meet a slot being refilled.
  threads.emplace_back([&] {
    start_together();
    uint32_t round = 0;
    while (writing.load()) {
      const int32_t p = static_cast<int32_t>(round++ % (Writers * Objects_per_writer)) + 1;
      const Object_record& o = Object_table[static_cast<size_t>(p)];
      // The count is taken on both sides of the slot read; the difference tells how far the ring
      // moved meanwhile.
      const int32_t before = o.MUUTUSI;
      const Ring_slot s = o.Object_value_ring.Get(o.Newest_slot);
      const int32_t after = o.MUUTUSI;
      if (after - before >= 10) continue;
      checked.fetch_add(1);
      if (!Whole(s)) torn.fetch_add(1);
      // The newest slot holds at least the value that was counted before.
      if (static_cast<int32_t>(s.value) < before) stale.fetch_add(1);
    }
  });

  // Joins all but the reader, which is last in the vector and loops until writing is cleared.
  // Joining it before that would never return.
  for (int i = 0; i < Writers + Status_setters; ++i) threads[static_cast<size_t>(i)].join();
  writing = false;
  threads.back().join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(stale.load(), 0);
  for (int32_t p = 1; p <= Writers * Objects_per_writer; ++p) {
    SCOPED_TRACE("object " + std::to_string(p));
    const Object_record& o = Object_table[static_cast<size_t>(p)];
    EXPECT_EQ(o.MUUTUSI, Stores_per_object);
    // Newest_slot starts at 1 and moves one slot per store, wrapping after Ring_slots.
    EXPECT_EQ(o.Newest_slot, Stores_per_object % Ring_slots + 1);
    EXPECT_EQ(o.Object_value_ring.Get(o.Newest_slot).value, Stores_per_object);
    for (int slot = 1; slot <= Ring_slots; ++slot)
      EXPECT_TRUE(Whole(o.Object_value_ring.Get(slot))) << "slot " << slot;
  }
  // The status setters took turns: no ring step and no count lost.
  const int status_stores = Status_setters * Status_calls;
  const Object_record& ai = Object_table[First_status];
  EXPECT_EQ(ai.MUUTUSI, status_stores);
  EXPECT_EQ(ai.Newest_slot, 1 + status_stores % Ring_slots);
  const Object_record& bi = Object_table[Status_BI];
  EXPECT_EQ(bi.Newest_slot, 1 + status_stores % Ring_slots);
  // One record per store: 4 * 3 * 1500 = 18000 from the writers plus 2 * 800 = 1600 for the two
  // status objects, 19600 in all.
  EXPECT_EQ(records.load(), int64_t{Writers} * Objects_per_writer * Stores_per_object +
                                2 * status_stores);
  // Without a single judged read, the zero torn and stale counts would prove nothing.
  EXPECT_GT(checked.load(), 0);
}

}  // namespace
