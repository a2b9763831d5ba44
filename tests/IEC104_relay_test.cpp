// A value changed at an IEC-104 device on loopback reaches an IEC-104
// centre on loopback through the concentrator: the master's client, the
// reception into the object table, the event ring and the station; the
// centre's command goes the other way, through the controller slot and the
// master's client to the device, and the device's answers come back.
#include <gtest/gtest.h>

#include <string>

#include "codec/IEC104_apci.h"
#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Event_ring.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Threads.h"
#include "iec_master/IEC_104_client.h"
#include "iec_master/IEC_acq.h"
#include "tests/IEC104_fixture.h"
#include "tests/IEC104_upper.h"
#include "tests/IEC_master_fixture.h"
#include "tests/Loopback_server.h"

namespace {

constexpr int Lower = 5;  // the master's channel

class IEC104_relay : public IEC104_station {
 protected:
  void SetUp() override {
    IEC104_station::SetUp();
    Use_real_data();
    Reset_event_ring();
    for (auto& c : Channel_table) c.In_use = 0;
    Allocate_object_table(3);
    Object_count = 2;
    Object_record& o = Master_single_point(1, 10);
    o.YT_KONTR_1 = 1;  // served to upper channel 1 as object 101
    o.YT_OBJ = 101;
    o.Upper_read_slot[1] = 1;
    o.Running = 1;  // a value that changes goes as a spontaneous change
    Object_record& command = Master_single_point(2, 17);
    command.TUUP = Type_BO_S_E;  // a single command, executed at once
    command.YT_KONTR_1 = 1;
    command.YT_OBJ = 102;
    command.MOOTMISE_ID = 4712;
    Configure_IEC_104_line(Lower, Protocol_iec_tcp_ip, device.Port());
    comm_IEC_acq::Set_wait_hook([](int) {});
  }
  void TearDown() override {
    master.reset();
    comm_IEC_acq::Set_wait_hook(nullptr);
    Channel_table[Lower] = Channel_record{};
    IEC104_station::TearDown();
    Allocate_object_table(0);
    Reset_event_ring();
  }
  // One round of the master and of the device: the device confirms
  // STARTDT and answers what the master sends with acknowledgements only.
  void Master_round() {
    master->IEC_pass();
    device.Poll(0);
    if (device.Accepted() == 0) return;
    Bytes& in = seen;
    const Bytes& got = device.Last_received();
    in.insert(in.end(), got.begin(), got.end());
    device.Clear_received();
    while (in.size() >= 2 && in.size() >= static_cast<size_t>(in[1]) + 2) {
      const Bytes apdu(in.begin(), in.begin() + in[1] + 2);
      in.erase(in.begin(), in.begin() + in[1] + 2);
      if (apdu == U_frame(U_STARTDT_act)) {
        device.Send(U_frame(U_STARTDT_con));
        started = true;
      }
      if (apdu.size() <= 6) continue;
      device.Send(S_frame(++device_acked));
      if (apdu[6] != 45) continue;
      // A single command: confirmed and terminated with its own ASDU.
      Bytes asdu(apdu.begin() + 6, apdu.end());
      orders.push_back(asdu);
      for (uint8_t cause : {7, 10}) {
        asdu[2] = cause;
        Device_send(asdu);
      }
    }
  }
  void Device_send(const Bytes& asdu) { device.Send(I_frame(device_sent++, device_acked, asdu)); }
  // The next ASDU the centre receives, S-frames passed over.
  Bytes Centre_asdu(Peer& centre) {
    Bytes got;
    Pump([&] {
      Master_round();
      centre.Read();
      for (Bytes a; got.empty() && !(a = centre.Next_apdu()).empty();)
        if (a.size() > 6) got.assign(a.begin() + 6, a.end());
      return !got.empty();
    });
    return got;
  }
  Loopback_server device;
  std::unique_ptr<comm_IEC_acq> master;
  Bytes seen;
  bool started = false;
  uint16_t device_acked = 0;
  uint16_t device_sent = 0;
  std::vector<Bytes> orders;  // the commands' ASDUs the device received
};

TEST_F(IEC104_relay, AChangeAtTheDeviceReachesTheCentreAndTheCentresCommandTheDevice) {
  Peer* started = nullptr;
  ASSERT_NO_FATAL_FAILURE(Start_centre(started));
  Peer& centre = *started;

  master = std::make_unique<comm_IEC_acq>(static_cast<uint8_t>(Lower), 0, Thread_mark{});
  master->Start();
  ASSERT_TRUE(master->Client_104_connected());
  ASSERT_TRUE(Pump([&] {
    Master_round();
    return started && Channel_table[Lower].Data_transfer_on;
  }));
  // M_SP_TB_1, spontaneous, common address 1, IOA 10, on, CP56Time2a.
  Device_send({30, 1, 3, 0, 1, 0, 10, 0, 0, 1, 0x10, 0x27, 5, 6, 7, 8, 26});
  const Bytes got = Centre_asdu(centre);
  // A single point of object 101, spontaneous, on.
  ASSERT_GE(got.size(), 10u);
  EXPECT_TRUE(got[0] == 1 || got[0] == 30) << int(got[0]);
  EXPECT_EQ(got[2], 3) << ::testing::PrintToString(got);
  // The device's time tag goes along.
  EXPECT_EQ(Bytes(got.begin() + 10, got.end()), (Bytes{0x10, 0x27, 5, 6, 7, 8, 26}));
  EXPECT_EQ(Bytes(got.begin() + 6, got.begin() + 9), (Bytes{101, 0, 0}));
  EXPECT_EQ(got[9] & 1, 1);

  // C_SC_NA_1, activation, common address 1, IOA 102, ON.
  Channel_thread_slot(Lower)->Running = 1;  // the master above stands for the channel's thread
  const Bytes command{45, 1, 6, 0, 1, 0, 102, 0, 0, 1};
  centre.Send(I_frame(0, 1, command));
  Bytes confirmation = command, termination = command;
  confirmation[2] = 7;
  termination[2] = 10;
  EXPECT_EQ(Centre_asdu(centre), confirmation);
  EXPECT_EQ(Centre_asdu(centre), termination);
  // The device got it under its own address: IOA 17.
  EXPECT_EQ(orders, (std::vector<Bytes>{{45, 1, 6, 0, 1, 0, 17, 0, 0, 1}}));
}

}  // namespace
