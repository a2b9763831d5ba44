// From a meter on the GPRS socket through the meter thread and the object
// table to a control centre on loopback that talks IEC 60870-5-104 with the
// station's upper channel: a readout value arrives as a short float, a
// digital input's change as a single point.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/Code_tables.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Link_services.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "field/Meter_acq.h"
#include "tests/Centre_station.h"
#include "tests/Meter_sim.h"
#include "upper/GPRS_server.h"

namespace {

constexpr int Ch = 7;

class Meter_to_centre : public Centre_and_channel<comm_Meter_acq> {
 protected:
  void SetUp() override {
    Centre_and_channel::SetUp();
    Conf.gprs_timeout = 5;
    Reset_gprs_tables();
    Set_gprs_listen_address("127.0.0.1");
    ASSERT_TRUE(Open_gprs_socket(0));
    Field_thread::Set_wait_hook([](int ms) {
      if (ms >= 100) Poll_gprs_socket(20);
    });
    Channel_record& ch = Channel_table[Ch];
    ch.Kanal = Ch;
    ch.In_use = 1;
    ch.Protocol_code = Protocol_meter_gprs;
    ch.TELEFONI_NR = "127.0.0.14";
    ch.KANALI_K_INTERV = -16;
    ch.Controller_count = 1;
    ch.Slot[1].In_use = 1;
    ch.Slot[1].Kontr = 51;
    ch.Slot[1].Link_aadr = 7;

    Centre_objects({{Type_AI, 180}, {Type_BI, 1}}, Mode_IEC_IEC, 51, 700, 300, 100000);
    Rebuild_object_index();
    ASSERT_NO_FATAL_FAILURE(Start_centre(centre));
    sim.With("7", [](Meter_sim::Meter& m) { m.di = "DI:000000\r\n"; });
    ASSERT_TRUE(sim.Connect("127.0.0.14", Gprs_port()));
    ASSERT_TRUE(Pump([] {
      Poll_gprs_socket(0);
      return Gprs_channel_registered(Ch);
    }));
    Start_field(Ch);
  }
  void TearDown() override {
    Stop_field();
    sim.Stop();
    Close_gprs_socket();
    Reset_gprs_tables();
    Centre_and_channel::TearDown();
  }

  Meter_sim sim;
};

TEST_F(Meter_to_centre, AReadoutValueAndAnInputChangeReachTheCentre) {
  const Bytes value = Next_asdu(400);
  ASSERT_GE(value.size(), 14u);
  EXPECT_TRUE(value[0] == 13 || value[0] == 36) << int(value[0]);
  EXPECT_EQ(value[2], 3) << "spontaneous";
  EXPECT_EQ(value[6] | value[7] << 8, 301);
  float f = 0;
  std::memcpy(&f, &value[9], 4);
  EXPECT_NEAR(f, 12345.67f, 0.01f);

  // Input 1 goes on: the next readout's message carries it.
  sim.With("7", [](Meter_sim::Meter& m) { m.di = "DI:100000\r\n"; });
  const Bytes input = Next_asdu(400);
  ASSERT_GE(input.size(), 10u);
  EXPECT_TRUE(input[0] == 1 || input[0] == 30) << int(input[0]);
  EXPECT_EQ(input[2], 3);
  EXPECT_EQ(input[6] | input[7] << 8, 302);
  EXPECT_EQ(input[9] & 0x01, 0x01) << "on";
}

}  // namespace
