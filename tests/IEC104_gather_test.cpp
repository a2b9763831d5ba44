// The station's thread after it sent changes: it pauses the loop's wait
// before it looks at the event ring again, so that the changes stored
// meanwhile go to the centre together in one I-frame; a change after a
// quiet spell goes at once, and every change arrives, in order. A burst
// that makes two frames' worth meanwhile ends the wait at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/Code_tables.h"
#include "core/Event_ring.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "tests/Centre_station.h"
#include "tests/IEC104_real_waits.h"

namespace {

class IEC104_gather : public Centre_station {
 protected:
  void SetUp() override {
    Centre_station::SetUp();
    for (auto& s : Upper_mark_slot) s = 0;
    Current_time_record.Set(Time_record{2026, 10, 5, 9, 8, 7, 12, 345});
    Last_event_time = Current_time_record.Get();  // the hour is marked: no clock message
    for (auto& ch : Channel_table) ch.In_use = 0;
  }
  void TearDown() override {
    Centre_station::TearDown();
    Clear_last_event_time();
  }
  // A time-tagged single point of object p, spontaneous.
  void Store(int p) {
    const Slot_time when{345, 7, 8, 9, 10, 26, Slot_source_device};
    Store_object_value(Object_table[p], p, 2, 0, 30, 3, &when, 'D');
  }
};

TEST_F(IEC104_gather, ChangesStoredDuringThePauseAfterAFrameGoTogetherInTheNextFrame) {
  Set_up_digital_points_of_upper_1(4);
  Peer* c = nullptr;
  ASSERT_NO_FATAL_FAILURE(Start_centre(c));
  // The pauses of the thread; during the first one three more changes come.
  std::vector<int> pauses;
  comm_IEC_retr::Set_pause_hook([&](int ms) {
    pauses.push_back(ms);
    if (pauses.size() == 1)
      for (int p = 2; p <= 4; ++p) Store(p);
  });
  struct Unhook {
    ~Unhook() { comm_IEC_retr::Set_pause_hook(nullptr); }
  } unhook;

  Store(1);
  const Bytes first = Receive(*c);
  // Single point with time tag, one object, spontaneous, object 101: at once.
  ASSERT_EQ(first.size(), 6u + 6u + 11u);
  EXPECT_EQ(first[6], 30);
  EXPECT_EQ(first[7], 1);
  EXPECT_EQ(first[12], 101);
  const Bytes rest = Receive(*c);
  ASSERT_FALSE(pauses.empty()) << "no pause after the frame of changes";
  EXPECT_EQ(pauses.front(), 1);
  // The three in one ASDU, in the order stored.
  ASSERT_EQ(rest.size(), 6u + 6u + 3u * 11u);
  EXPECT_EQ(rest[6], 30);
  EXPECT_EQ(rest[7], 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rest[12 + 11 * i], 102 + i);
  // Nothing more: the thread asks for the ring's wake-up again and sleeps.
  Pump([] { return false; }, 50);
  EXPECT_TRUE(c->in.empty());
}

// A burst does not wait out the gather: the change that makes two frames'
// worth for the centre ends it, and the changes go on at once, all of them
// and in order. The gather is set far beyond the test's bound here, so only
// that writer's wake-up can end it in time.
TEST_F(IEC104_gather, TheChangeThatMakesTwoFramesWorthEndsTheGather) {
  constexpr int Burst = 40;  // two frames of time-tagged single points
  Set_up_digital_points_of_upper_1(1 + Burst);
  Peer* c = nullptr;
  ASSERT_NO_FATAL_FAILURE(Start_centre(c));
  const Real_waits waits(1, *threads.back(), 60000);
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto reached = [&](auto cond) {
    while (!cond()) {
      if (std::chrono::steady_clock::now() > bound) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  };
  std::atomic<bool> all_taken{false};
  const int32_t first_entry = Event_ring_next(Event_ring_write_index.load());  // where the first change goes
  // The acquisition side: the burst once the thread has taken the first
  // change and gathers for the next frame (before, a pass still building
  // frames would take the burst's first changes in a frame of their own, and
  // the rest would rightly wait out the gather); once it has taken the burst
  // too, a wake-up ends the gather that follows its frames (nothing more
  // comes).
  std::thread writer([&] {
    if (reached([&] {
          return Upper_channel_table[1].Ring_read_pos.load() == first_entry && Event_ring_wake_at_asked(1);
        }))
      for (int p = 2; p <= 1 + Burst; ++p) Store(p);
    all_taken = reached([] { return Event_ring_backlog(1) == 0; });
    IEC_retr_threads[1].Wake();
  });
  Store(1);
  const Bytes first = Receive(*c);
  EXPECT_EQ(first.size(), 6u + 6u + 11u);
  EXPECT_TRUE(first.size() > 12 && first[12] == 101);
  int got = 0;
  std::string order;
  while (got < Burst && std::chrono::steady_clock::now() < bound) {
    const Bytes f = Receive(*c);
    if (f.size() < 12 || f[6] != 30) break;
    const int count = f[7] & 0x7F;
    for (int i = 0; i < count; ++i)
      if (f[12 + 11 * i] != 102 + got++) order = "object " + std::to_string(f[12 + 11 * i]) + " out of order";
  }
  writer.join();
  EXPECT_TRUE(all_taken) << "the burst waited for the gather's end";
  EXPECT_EQ(got, Burst);
  EXPECT_EQ(order, "");
}

}  // namespace
