// From a Modbus device (RTU on a serial line, Modbus TCP and RTU frames over
// TCP on loopback) through the real Modbus thread and the object table to a
// control centre on loopback that talks IEC 60870-5-104 with the station's
// upper channel:
// a device that stops answering and answers again is told to the centre at
// once, spontaneously, not at its next interrogation.
#include <gtest/gtest.h>

#include <memory>

#include "core/Code_tables.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "field/Modbus_acq.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"
#include "tests/Centre_station.h"
#include "tests/Modbus_peer.h"

namespace {

constexpr int Ch = 5;

class Modbus_to_centre : public Centre_and_channel<comm_MODB_acq>, public ::testing::WithParamInterface<uint8_t> {
 protected:
  void SetUp() override {
    Centre_and_channel::SetUp();
    Conf.ip_timeout = 200;
    Conf.Max_failures = 3;
    device = std::make_shared<modbus_peer::Device>();
    // The thread reads whole blocks: every register of them is there.
    for (uint16_t r = 0; r < 200; ++r) device->input[r] = 0;
    device->input[0] = 111;
    device->input[100] = 222;
    if (GetParam() == Protocol_modbus) {
      ports = std::make_unique<modbus_peer::Device_ports>(device);
      Set_serial_port_factory(ports.get());
      Set_serial_port_map({{4, "mb-line"}});
    } else {
      server = std::make_unique<modbus_peer::Tcp_device>(device, GetParam() == Protocol_modbus_tcp);
    }
    // A generic device (unit 1, key 11) of two blocks, an analog at the head
    // of each, toward the centre as IOA 401 and 402.
    Channel_record& ch = modbus_peer::Configure_line(Ch, GetParam(), {102});
    if (server) ch.Port = static_cast<int16_t>(server->Port());
    Centre_objects({{Type_AI, 30001}, {Type_AI, 30101}}, Mode_MOD_IEC, 11, 700, 400, 1000);
    Rebuild_object_index();
    ASSERT_NO_FATAL_FAILURE(Start_centre(centre));
    Start_field(Ch);
  }
  void TearDown() override {
    Stop_field();
    server.reset();
    Set_serial_port_factory(nullptr);
    Set_serial_port_map({});
    ports.reset();
    Centre_and_channel::TearDown();
    Channel_table[Ch] = Channel_record{};
  }
  void Silent(bool on) {
    std::lock_guard<std::mutex> l(device->m);
    device->silent = on;
  }
  std::shared_ptr<modbus_peer::Device> device;
  std::unique_ptr<modbus_peer::Tcp_device> server;
  std::unique_ptr<modbus_peer::Device_ports> ports;
};

// The block of a device that stops answering fails: the centre has its
// objects not topical (cause 1, not invalid) without asking; when the device
// answers again the centre has them good, again without asking.
TEST_P(Modbus_to_centre, ADeviceLostAndFoundIsToldToTheCentreAtOnce) {
  Centre_view view = View(20);
  ASSERT_TRUE(Pass_until_running({1, 2}, 60));

  Silent(true);
  ASSERT_TRUE(view.Until([](const Centre_view& v) { return v.All({401, 402}, Centre_NT, Centre_NT); }))
      << "no not topical reached the centre";
  for (int32_t ioa : {401, 402}) {
    SCOPED_TRACE(ioa);
    EXPECT_EQ(view.Last(ioa)->cause, 1) << "the cause every mark carries";
    EXPECT_EQ(view.Last(ioa)->quality & Centre_IV, 0);
  }

  Silent(false);
  ASSERT_TRUE(Until_good(view, {401, 402})) << "the values did not come back good";
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
  EXPECT_EQ(Object_table[1].Quality_word & 0x02, 0);
}

// A block that fails marks its own objects alone: the centre has the
// second block's analog not topical while the first one's stays good, and
// good again when the block is read again.
// The device's server can leave a request unanswered.
class Modbus_block_to_centre : public Modbus_to_centre {};

TEST_P(Modbus_block_to_centre, ABlockLostAndFoundIsToldToTheCentreAtOnceAndOnlyForItsObjects) {
  Centre_view view = View(20);
  ASSERT_TRUE(Pass_until_running({1, 2}, 60));
  const bool tcp = GetParam() == Protocol_modbus_tcp;
  // The device leaves the second block's reads unanswered.
  server->Set_hook([tcp](const Bytes& request, Bytes&, bool&) {
    const size_t at = tcp ? 8 : 2;  // the start register
    return !(request.size() > at + 1 && request[at] == 0 && request[at + 1] == 100);
  });
  ASSERT_TRUE(view.Until([](const Centre_view& v) { return v.All({402}, Centre_NT, Centre_NT); }))
      << "no not topical reached the centre";
  EXPECT_EQ(view.Last(402)->cause, 1);
  for (const Centre_point& p : view.points)
    EXPECT_FALSE(p.ioa == 401 && (p.quality & Centre_NT)) << "the block that answers was marked";

  server->Set_hook(nullptr);
  ASSERT_TRUE(Until_good(view, {402})) << "the value did not come back good";
  for (const Centre_point& p : view.points)
    EXPECT_FALSE(p.ioa == 401 && (p.quality & Centre_NT)) << "the block that answers was marked";
}

INSTANTIATE_TEST_SUITE_P(Transports, Modbus_to_centre,
                         ::testing::Values(Protocol_modbus, Protocol_modbus_tcp, Protocol_modbus_nw));
INSTANTIATE_TEST_SUITE_P(Transports, Modbus_block_to_centre, ::testing::Values(Protocol_modbus_tcp, Protocol_modbus_nw));

}  // namespace
