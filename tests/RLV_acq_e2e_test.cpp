// From a Ralvo station simulated on a pseudo-terminal through the Ralvo
// field thread and the object table to a control centre on loopback that
// talks IEC 60870-5-104 with the station's upper channel.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Code_tables.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "field/RLV_acq.h"
#include "platform/Serial_names.h"
#include "tests/Centre_station.h"
#include "tests/Ralvo_station_sim.h"

namespace {

constexpr int Ch = 5;

class Ralvo_to_centre : public Centre_and_channel<comm_RLV_acq> {
 protected:
  void SetUp() override {
    Centre_and_channel::SetUp();
    Conf.error_count_for_reinit = 18;
    pty = std::make_unique<Ralvo_pty>();
    ASSERT_TRUE(pty->Ok());
    sim = std::make_unique<Ralvo_station_sim>(pty->master);
    // One type 5 RTU confirming changes at once, station image 1.
    Configure_ralvo_line(Ch, {105}, 6).Slot[1].Kontr = 21;
    RLV_served_stations[1] = 1;
    sim->With(0, [](auto& s) {
      s.status = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      s.analog[0] = Bytes(24, 0);
      s.counters[0x17] = Bytes(32, 0);
      s.events = {{0, 0x24, 0x01, 0x01, 0, 0, 0, 0, 0, 0}};
    });
    RLV_event_record known;
    std::fill(std::begin(known.Bytes), std::end(known.Bytes), 0);
    Put_RLV_device_event(1, known);  // the device's newest event is known

    Centre_objects({{Type_BI, 1}, {Type_BI, 2}, {Type_AI, 1}}, Mode_RLV_IEC, 21, 500, 200, 100);
    ASSERT_NO_FATAL_FAILURE(Start_centre(centre));
    Start_field(Ch);
  }
  void TearDown() override {
    Stop_field();
    sim.reset();
    pty.reset();
    Centre_and_channel::TearDown();
  }

  std::unique_ptr<Ralvo_pty> pty;
  std::unique_ptr<Ralvo_station_sim> sim;
};

TEST_F(Ralvo_to_centre, AStatusChangeAnAnalogChangeAndADeviceEventReachTheCentre) {
  // The first polls give the first values, which go out on no change.
  Pass_until_running({1, 3}, 80);
  ASSERT_TRUE(Object_table[1].Running);
  ASSERT_TRUE(Object_table[3].Running);

  sim->With(0, [](auto& s) { s.status[0] = 0xFE; });  // input 1 on
  const Bytes change = Next_asdu();
  ASSERT_GE(change.size(), 10u);
  EXPECT_TRUE(change[0] == 0x01 || change[0] == 0x1E) << int(change[0]);
  EXPECT_EQ(change[2], 0x03) << "spontaneous";
  EXPECT_EQ(change[6], 201);
  EXPECT_EQ(change[9] & 0x01, 0x01) << "on";

  // The device reports input 2 on at 10:20:30.456 on 5 March 2024, within
  // the concentrator's present hour: a time of the device's own.
  Current_time_record.Set(Time_record{2024, 3, 2, 5, 10, 21, 0, 0});
  sim->With(0, [](auto& s) {
    s.events = {{1, 0x24, 0x03, 0x05, 0x10, 0x20, 0x30, 0x45, 0x6, 1}, {0, 0x24, 0x01, 0x01, 0, 0, 0, 0, 0, 0}};
  });
  const Bytes event = Next_asdu();
  ASSERT_EQ(event.size(), 17u);
  EXPECT_EQ(event[0], 0x1E) << "with its time tag";
  EXPECT_EQ(event[6], 202);
  EXPECT_EQ(event[9] & 0x01, 0x01);
  const uint16_t ms = static_cast<uint16_t>(event[10] | (event[11] << 8));
  EXPECT_EQ(ms, 30456);
  EXPECT_EQ(event[12], 20);
  EXPECT_EQ(event[13], 10);
  EXPECT_EQ(event[14] & 0x1F, 5);
  EXPECT_EQ(event[15], 3);
  EXPECT_EQ(event[16], 24);
  EXPECT_EQ(Read_RLV_event(1, RLV_ring_write_index[1]).Bytes[0], 1) << "and in the station ring";

  sim->With(0, [](auto& s) { s.analog[0][0] = 0x80; });  // raw 2048: half the range
  const Bytes analog = Next_asdu();
  ASSERT_GE(analog.size(), 11u);
  EXPECT_TRUE(analog[0] == 0x09 || analog[0] == 0x22) << int(analog[0]);
  EXPECT_EQ(analog[6], 203);
  const int16_t nva = static_cast<int16_t>(analog[9] | (analog[10] << 8));
  EXPECT_NEAR(nva / 32768.0, 2048.0 / 4095.0, 0.001);
  EXPECT_EQ(RLV_analog_image[1][0], 2048);
}

// A station that falls silent: once it is declared failed the centre is
// told at once, spontaneously, that all its objects are not topical (cause
// 1), and cs_log says it once; when it answers again its objects come back
// good, and cs_log says that once.
TEST_F(Ralvo_to_centre, AStationLostAndFoundIsToldToTheCentreAtOnceAndLoggedOnceEach) {
  Centre_view view = View(20);
  Pass_until_running({1, 3}, 80);
  ASSERT_TRUE(Object_table[1].Running && Object_table[2].Running && Object_table[3].Running);
  const Controller_record& c = Channel_table[Ch].Slot[1];
  ASSERT_EQ(c.Contr_state, State_working);

  sim->With(0, [](auto& s) { s.fault = Ralvo_station_sim::Fault::Silent; });
  bool before_declared = false;
  ASSERT_TRUE(Until_not_topical(view, {201, 202, 203}, c, before_declared)) << "no not topical reached the centre";
  EXPECT_FALSE(before_declared) << "marked before the station was declared failed";
  for (int32_t ioa : {201, 202, 203}) {
    SCOPED_TRACE(ioa);
    EXPECT_EQ(view.Last(ioa)->cause, 1);
  }
  for (int i = 0; i < 10; ++i) field->Pass();
  EXPECT_EQ(Count_of(Log(), "Controller does not answer, channel & controller :   5 - 21"), 1u) << Log();
  EXPECT_EQ(Count_of(Log(), "Controller answers again"), 0u) << Log();

  sim->With(0, [](auto& s) { s.fault = Ralvo_station_sim::Fault::None; });
  ASSERT_TRUE(Until_good(view, {201, 202, 203})) << "the values did not come back good";
  EXPECT_EQ(c.Contr_state, State_working);
  for (int i = 0; i < 10; ++i) field->Pass();
  EXPECT_EQ(Count_of(Log(), "Controller answers again, channel & controller :   5 - 21"), 1u) << Log();
  EXPECT_EQ(Count_of(Log(), "Controller does not answer"), 1u) << Log();
}

// A line that garbles every seventh reply: each refused reply is counted
// for its station, cs_log says once that the station's replies are being
// refused and once, after a run of good ones, that they are accepted again
// with how many were refused; the centre is never told the station is
// lost, as it never was.
TEST_F(Ralvo_to_centre, RefusedRepliesAreCountedAndTheirRunIsLoggedOnceAtItsStartAndOnceAtItsEnd) {
  Centre_view view = View(1);
  Pass_until_running({1, 3}, 80);
  ASSERT_TRUE(Object_table[1].Running && Object_table[3].Running);
  const Controller_record& c = Channel_table[Ch].Slot[1];
  const uint32_t refused_before = c.Refused_replies;

  sim->With(0, [](auto& s) {
    s.fault = Ralvo_station_sim::Fault::Wrong_sum;
    s.fault_every = 7;
  });
  ASSERT_TRUE(view.Until([&](const Centre_view&) { return c.Refused_replies - refused_before >= 12; }));
  EXPECT_EQ(Count_of(Log(), "Ralvo reply refused, channel & slot :   5 - 1"), 1u) << Log();
  EXPECT_EQ(Count_of(Log(), "Ralvo replies accepted again"), 0u) << Log();

  sim->With(0, [](auto& s) { s.fault = Ralvo_station_sim::Fault::None; });
  ASSERT_TRUE(view.Until([this](const Centre_view&) { return Logged("Ralvo replies accepted again"); }));
  const uint32_t refused = c.Refused_replies - refused_before;
  EXPECT_EQ(Count_of(Log(), "Ralvo replies accepted again after " + std::to_string(refused) +
                             " refused, channel & slot :   5 - 1"),
            1u)
      << Log();
  EXPECT_EQ(Count_of(Log(), "Ralvo reply refused"), 1u) << Log();
  EXPECT_NE(c.Contr_state, State_failed);
  for (const Centre_point& p : view.points) EXPECT_EQ(p.quality & Centre_NT, 0) << p.ioa;
  EXPECT_EQ(Count_of(Log(), "Controller does not answer"), 0u) << Log();
}

}  // namespace
