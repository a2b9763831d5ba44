// The station's thread after it sent changes: it pauses the loop's wait
// before it looks at the event ring again, so that the changes stored
// meanwhile go to the centre together in one I-frame; a change after a
// quiet spell goes at once, and every change arrives, in order.
#include <gtest/gtest.h>

#include <vector>

#include "core/Code_tables.h"
#include "core/Event_ring.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "tests/IEC104_fixture.h"
#include "tests/IEC104_upper.h"

namespace {

using IEC104_gather = IEC104_station;

TEST_F(IEC104_gather, ChangesStoredDuringThePauseAfterAFrameGoTogetherInTheNextFrame) {
  Use_real_data();
  Reset_event_ring();
  Clear_last_event_time();
  for (auto& s : Upper_mark_slot) s = 0;
  Current_time_record.Set(Time_record{2026, 10, 5, 9, 8, 7, 12, 345});
  Last_event_time = Current_time_record.Get();  // the hour is marked: no clock message
  for (auto& ch : Channel_table) ch.In_use = 0;
  Set_up_digital_points_of_upper_1(4);
  Peer* c = nullptr;
  ASSERT_NO_FATAL_FAILURE(Start_centre(c));
  const Slot_time when{345, 7, 8, 9, 10, 26, Slot_source_device};
  auto store = [&](int p) { Store_object_value(Object_table[p], p, 2, 0, 30, 3, &when, 'D'); };
  // The pauses of the thread; during the first one three more changes come.
  std::vector<int> pauses;
  comm_IEC_retr::Set_pause_hook([&](int ms) {
    pauses.push_back(ms);
    if (pauses.size() == 1)
      for (int p = 2; p <= 4; ++p) store(p);
  });
  struct Unhook {
    ~Unhook() { comm_IEC_retr::Set_pause_hook(nullptr); }
  } unhook;

  store(1);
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
  Allocate_object_table(0);
  Reset_event_ring();
  Clear_last_event_time();
}

}  // namespace
