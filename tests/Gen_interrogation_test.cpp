#include "core/Gen_interrogation.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Ralvo_images.h"
#include "program/Shared_state.h"
#include "core/Stand_in.h"
#include "core/Threads.h"
#include "platform/Clock.h"

namespace {

class Gen_interrogation : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Set_sys_clock(&clock);
    Clear();
  }
  void TearDown() override {
    marks.clear();
    Clear();
    Set_sys_clock(nullptr);
  }
  static void Clear() {
    Reset_thread_tables();
    for (auto& c : Channel_table) c = Channel_record{};
    Reset_station_images();
    Allocate_object_table(1);
    Stations_all_ok = 1;
  }
  // A channel whose thread of the table runs (a mark held, no thread).
  Channel_record& Running_channel(int c, uint8_t code, Thread_slot* slot) {
    Channel_record& ch = Channel_table[c];
    ch.In_use = 1;
    ch.Protocol_code = code;
    ch.KANALI_K_INTERV = -16;
    if (slot) marks.push_back(slot->Begin());
    return ch;
  }
  static int Pending_count(const Shared<uint8_t>* gi) {
    int n = 0;
    for (int s = 1; s <= Controller_slots; ++s) n += gi[s] != 0;
    return n;
  }

  Fake_clock clock{Time_record{2024, 3, 4, 7, 9, 5, 0, 0}, 120};
  std::vector<Thread_mark> marks;
};

TEST_F(Gen_interrogation, PeriodicLeavesOutChannelsWithAConnectionInterval) {
  Running_channel(1, 1, &IEC_acq_threads[1]).KANALI_K_INTERV = 60;
  Running_channel(2, 121, &IEC_acq_threads[2]);
  Running_channel(3, 61, &Meter_acq_threads[3]);
  Running_channel(4, 1, nullptr);                                   // thread not running
  Running_channel(5, 1, &IEC_acq_threads[5]).In_use = 0;           // not in use
  Gen_Interrogation(true);
  EXPECT_EQ(Pending_count(IEC_acq_threads[1].GI_pending), 0);
  EXPECT_EQ(Pending_count(IEC_acq_threads[2].GI_pending), 32);
  EXPECT_EQ(Pending_count(Meter_acq_threads[3].GI_pending), 32);
  EXPECT_EQ(Pending_count(IEC_acq_threads[4].GI_pending), 0);
  EXPECT_EQ(Pending_count(IEC_acq_threads[5].GI_pending), 0);
  EXPECT_EQ(IEC_acq_threads[2].GI_pending[0], 0);

  // A manual interrogation takes them all.
  Gen_Interrogation(false);
  EXPECT_EQ(Pending_count(IEC_acq_threads[1].GI_pending), 32);
  EXPECT_EQ(UTC_hour_offset, 2);
}

TEST_F(Gen_interrogation, ClockSettingRequestsAreNotFilteredByUse) {
  Channel_record& a = Channel_table[7];  // not in use
  a.Slot[3].Aja_korr_J_E = 1;
  a.Slot[32].Aja_korr_J_E = 1;
  Channel_table[8].Protocol_code = Protocol_iec_cour;   // Courier type, not in use either
  Channel_table[9].Protocol_code = Protocol_iec;
  Gen_Interrogation(false);
  EXPECT_EQ(a.Slot[3].GI_request, 1);
  EXPECT_EQ(a.Slot[32].GI_request, 1);
  EXPECT_EQ(a.Slot[4].GI_request, 0);
  EXPECT_EQ(Channel_table[8].Time_broadcast_request, 1);
  EXPECT_EQ(Channel_table[9].Time_broadcast_request, 0);
  // No thread runs anywhere: the requests wait for one.
  EXPECT_EQ(Pending_count(IEC_acq_threads[7].GI_pending), 0);
}

struct Offset_case {
  Time_record local;
  int utc_offset_minutes;
  int16_t expected;  // with 99 standing before
};

class Gen_interrogation_utc : public ::testing::TestWithParam<Offset_case> {};

TEST_P(Gen_interrogation_utc, HourOffset) {
  Fake_clock clock(GetParam().local, GetParam().utc_offset_minutes);
  Set_sys_clock(&clock);
  UTC_hour_offset = 99;
  Compute_UTC_offset();
  EXPECT_EQ(UTC_hour_offset, GetParam().expected);
  EXPECT_EQ(Current_time_record.Get(), GetParam().local);
  Set_sys_clock(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Gen_interrogation, Gen_interrogation_utc,
    ::testing::Values(Offset_case{{2024, 3, 4, 7, 9, 5, 0, 0}, 120, 2},     // two hours ahead
                      Offset_case{{2024, 3, 4, 7, 9, 5, 0, 0}, -120, -2},   // two hours behind
                      Offset_case{{2024, 3, 5, 8, 1, 0, 0, 0}, 120, 2},     // UTC still yesterday
                      Offset_case{{2024, 3, 4, 7, 22, 0, 0, 0}, -300, -5},  // UTC already tomorrow
                      Offset_case{{2024, 3, 4, 7, 9, 0, 0, 0}, 720, 99},    // exactly 12: kept
                      Offset_case{{2024, 3, 4, 7, 9, 0, 0, 0}, -720, 99},
                      Offset_case{{2024, 3, 4, 7, 9, 0, 0, 0}, 0, 0}));

TEST_F(Gen_interrogation, MinuteRequestsGoToIec102And103SlotsOfRunningIecChannels) {
  const uint8_t served[] = {1, 11, 12, 100, 121, 122};
  for (int i = 0; i < 6; ++i) {
    Channel_record& ch = Running_channel(i + 1, served[i], &IEC_acq_threads[i + 1]);
    ch.Slot[1].Prot_ver = 102;
    ch.Slot[2].Prot_ver = 103;
    ch.Slot[3].Prot_ver = 101;
  }
  Channel_record& gprs4 = Running_channel(7, 14, &IEC_acq_threads[7]);
  gprs4.Slot[1].Prot_ver = 102;
  Channel_record& idle = Running_channel(8, 1, nullptr);
  idle.Slot[1].Prot_ver = 102;
  Set_minute_requests();
  for (int c = 1; c <= 6; ++c) {
    EXPECT_EQ(Channel_table[c].Slot[1].GI_request, 1) << c;
    EXPECT_EQ(Channel_table[c].Slot[2].GI_request, 1) << c;
    EXPECT_EQ(Channel_table[c].Slot[3].GI_request, 0) << c;
  }
  EXPECT_EQ(gprs4.Slot[1].GI_request, 0);
  EXPECT_EQ(idle.Slot[1].GI_request, 0);
}

TEST_F(Gen_interrogation, RunningFlagsOfDeviceObjectsAreCleared) {
  Allocate_object_table(4);
  Object_count = 3;
  const uint8_t modes[] = {Mode_INTERNAL, Mode_IEC_IEC, Mode_IEC_RLV};
  for (int p = 1; p <= 3; ++p) {
    Object_table[p].KONV_TUUP = modes[p - 1];
    Object_table[p].Running = 1;
  }
  Clear_objecs_Running_flags();
  EXPECT_EQ(Object_table[1].Running, 1);
  EXPECT_EQ(Object_table[2].Running, 0);
  EXPECT_EQ(Object_table[3].Running, 0);
}

TEST_F(Gen_interrogation, AStationIsInOrderOnceEveryControllerFeedingItIsInterrogated) {
  // Station 5: a controller whose answers go to it. Station 7: an object
  // toward it, fed by controller 20.
  Channel_record& ch = Running_channel(1, 1, nullptr);
  ch.Slot[1].In_use = 1;
  ch.Slot[1].Kontr = 10;
  ch.Slot[1].Retr_aadr = 5;
  ch.Slot[2].Kontr = 20;  // out of use: not the one that counts
  ch.Slot[2].GI_done = 1;
  Channel_record& other = Running_channel(2, 1, nullptr);
  other.Slot[3].In_use = 1;
  other.Slot[3].Kontr = 20;
  other.Slot[3].GI_done = 0;
  other.Slot[3].Retr_aadr = 0;
  Allocate_object_table(3);
  Object_count = 2;
  Object_table[1].KONV_TUUP = Mode_IEC_RLV;
  Object_table[1].YT_KONTR_1 = 7;
  Object_table[1].AT_KONTR = 20;
  Object_table[2].KONV_TUUP = Mode_IEC_RLV;
  Object_table[2].YT_KONTR_1 = 300;  // no such station
  Object_table[2].AT_KONTR = 10;
  RLV_served_stations[5] = 1;
  RLV_served_stations[7] = 1;
  Stations_all_ok = 0;

  Station_state_summary();
  EXPECT_EQ(RLV_station_state[5], 0);
  EXPECT_EQ(RLV_station_state[7], 0);
  EXPECT_EQ(RLV_station_state[8], 2);  // not served: undetermined
  EXPECT_EQ(Stations_all_ok, 0);

  ch.Slot[1].GI_done = 1;
  Station_state_summary();
  EXPECT_EQ(RLV_station_state[5], 1);
  EXPECT_EQ(RLV_station_state[7], 0);
  EXPECT_EQ(Stations_all_ok, 0);

  other.Slot[3].GI_done = 1;
  Station_state_summary();
  EXPECT_EQ(RLV_station_state[5], 1);
  EXPECT_EQ(RLV_station_state[7], 1);
  EXPECT_EQ(Stations_all_ok, 1);
}

TEST_F(Gen_interrogation, StationNumbersOutsideTheImagesChangeNothing) {
  Channel_record& ch = Running_channel(1, 1, nullptr);
  ch.Slot[1].In_use = 1;
  ch.Slot[1].Retr_aadr = 49;
  ch.Slot[2].In_use = 1;
  ch.Slot[2].Retr_aadr = -1;
  RLV_served_stations[48] = 1;
  Station_state_summary();
  EXPECT_EQ(RLV_station_state[48], 1);
  EXPECT_EQ(Stations_all_ok, 1);
}

}  // namespace
