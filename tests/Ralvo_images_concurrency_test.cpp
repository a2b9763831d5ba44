// Status bits and station event rings written by several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/Globals.h"
#include "core/Ralvo_images.h"
#include "program/Shared_state.h"

namespace {

class Ralvo_images_concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Reset_station_images();
    Create_station_rings();
    for (auto& w : RLV_ring_write_index) w = 0;
    for (auto& slave : RLV_slave_events) {
      slave.Counting = 0;
      for (auto& c : slave.Ralvo_events_waiting_count) c = 0;
    }
    Current_time_record.Set(Time_record{2024, 3, 4, 7, 9, 5, 33, 250});
  }
  void TearDown() override {
    for (auto& slave : RLV_slave_events) slave.Counting = 0;
  }
};

TEST_F(Ralvo_images_concurrency, ThreadsChangingBitsOfOneByteLoseNoChange) {
  // Eight threads, one bit of status byte 2 each, toggle their own bit many
  // times; each ends on a state of its own. A lost change shows in the byte.
  const int rounds = 3000;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &ready] {
      const int bit = 9 + t;
      ready.fetch_add(1);
      while (ready.load() < 8) std::this_thread::yield();
      for (int i = 0; i < rounds; ++i) {
        Clear_status_bit(6, bit, 0);
        Set_status_bit(6, bit, 0);
      }
      if (t % 2) Clear_status_bit(6, bit, 0);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(RLV_status_bytes[6][1], 0x55);
  EXPECT_EQ(RLV_status_bytes[6][0], 0xFF);
  EXPECT_EQ(RLV_status_bytes[6][2], 0xFF);
}

TEST_F(Ralvo_images_concurrency, EventsFromManyThreadsAreEachRecordedOnceInSequence) {
  // Four writers, 40 distinct events each, into one station's ring, while a
  // reader copies records: every event once, sequence numbers consecutive,
  // no record ever seen half written.
  const int writers = 4, per_writer = 40, total = writers * per_writer;
  RLV_slave_events[2].Counting = 1;
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (writing.load()) {
      for (int r = 1; r <= total; ++r) {
        const RLV_event_record rec = Read_RLV_event(11, r);
        if (rec.Bytes[0] == 0xFF) continue;
        for (int k = 1; k <= 8; ++k)
          if (rec.Bytes[k] != rec.Bytes[0]) torn.fetch_add(1);
      }
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < per_writer; ++i) {
        const uint8_t code = static_cast<uint8_t>(t * per_writer + i);
        const uint8_t time[8] = {code, code, code, code, code, code, code, code};
        Put_RLV_event(11, code, time);
      }
    });
  }
  for (auto& th : threads) th.join();
  writing = false;
  reader.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(RLV_ring_write_index[11], total);
  std::vector<int> seen(total, 0);
  for (int r = 1; r <= total; ++r) {
    const RLV_event_record rec = Read_RLV_event(11, r);
    EXPECT_EQ(rec.Bytes[9], r - 1) << r;
    ASSERT_LT(rec.Bytes[0], total);
    ++seen[rec.Bytes[0]];
  }
  for (int c = 0; c < total; ++c) EXPECT_EQ(seen[c], 1) << c;
  EXPECT_EQ(RLV_slave_events[2].Ralvo_events_waiting_count[11], total);
}

TEST_F(Ralvo_images_concurrency, StatusEventsAndBitsTogetherStayConsistent) {
  // Two threads record status events of different bits of one byte; both the
  // byte and the ring come out whole.
  const int per_thread = 90;
  std::thread a([] {
    for (int i = 0; i < per_thread; ++i) Clear_status_bit(12, 1, 1);
  });
  std::thread b([] {
    for (int i = 0; i < per_thread; ++i) Clear_status_bit(12, 2, 1);
  });
  a.join();
  b.join();
  EXPECT_EQ(RLV_status_bytes[12][0], 0xFC);
  EXPECT_EQ(RLV_ring_write_index[12], 2 * per_thread);
  int codes[2] = {0, 0};
  for (int r = 1; r <= 2 * per_thread; ++r) {
    const RLV_event_record rec = Read_RLV_event(12, r);
    EXPECT_EQ(rec.Bytes[9], r - 1) << r;
    ASSERT_LE(rec.Bytes[0], 1);
    ++codes[rec.Bytes[0]];
  }
  EXPECT_EQ(codes[0], per_thread);
  EXPECT_EQ(codes[1], per_thread);
}

}  // namespace

TEST(Ralvo_images_journal, JournalledEventsFromTwoThreadsStandInTheJournalInRingOrder) {
  // Two writers append to one station at once: every journal entry must be
  // the ring record of the same position, so the journal never holds the
  // ring's events in another order.
  Reset_shared_state();
  Reset_station_images();
  Create_station_rings();
  for (auto& w : RLV_ring_write_index) w = 0;
  Reset_RLV_journal();
  constexpr int per_thread = 90;  // 180 records: the ring of 200 never wraps
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t, &ready] {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      for (int i = 0; i < per_thread; ++i) {
        const uint8_t time[8] = {0x24, 0x03, 0x07, static_cast<uint8_t>(t), 0, 0, static_cast<uint8_t>(i), 0};
        Put_RLV_event_journalled(5, static_cast<uint8_t>(t == 0 ? 3 : 40), time);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(RLV_event_journal.Index, 2 * per_thread);
  for (int e = 1; e <= 2 * per_thread; ++e) {
    const RLV_journal_entry j = Read_RLV_journal(e);
    const RLV_event_record r = Read_RLV_event(5, e);
    EXPECT_EQ(j.Station, 5);
    EXPECT_EQ(std::vector<uint8_t>(j.Record.Bytes, j.Record.Bytes + sizeof j.Record.Bytes),
              std::vector<uint8_t>(r.Bytes, r.Bytes + sizeof r.Bytes))
        << "entry " << e;
  }
  // A station outside the rings journals nothing.
  const uint8_t time[8] = {};
  EXPECT_EQ(Put_RLV_event_journalled(49, 3, time), 0);
  EXPECT_EQ(RLV_event_journal.Index, 2 * per_thread);
}
