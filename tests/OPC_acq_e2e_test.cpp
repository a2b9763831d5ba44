// From the test's OPC UA server through the OPC channel thread, its OPC UA
// client and the object table to a control centre on loopback that talks
// IEC 60870-5-104 with the station's upper channel, and the centre's
// command back through the station and the thread to the server's node.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/State_codes.h"
#include "field/OPC_acq.h"
#include "tests/Centre_station.h"
#include "tests/Ua_test_server.h"

namespace {

constexpr int Ch = 5;

class Opc_to_centre : public Centre_station {
 protected:
  void SetUp() override {
    Centre_station::SetUp();
    Current_time_record.Set(Time_record{2026, 12, 6, 19, 10, 5, 0, 0});
    Last_event_time = Current_time_record.Get();
    server = std::make_unique<ua_test::Server>();
    server->Set_bool("ns=2;s=Brk", false);
    server->Set_bool("ns=2;s=Cmd", false);

    Channel_record& ch = Channel_table[Ch];
    ch.Kanal = Ch;
    ch.Protocol_code = Protocol_opc;
    ch.In_use = 1;
    ch.KOMMENTAAR = "opc.tcp://127.0.0.1:" + std::to_string(server->Port());
    ch.Controller_count = 1;
    ch.Slot[1].Kontr = 21;
    ch.Slot[1].In_use = 1;
    ch.Slot[1].Prot_ver = 100;

    Allocate_object_table(3);
    Object_count = 2;
    const struct {
      uint8_t type;
      const char* nimi;
      int32_t ioa;
    } objects[] = {{Type_BI, "ns=2;s=Brk", 301}, {Type_BO_S_E, "ns=2;s=Cmd", 101}};
    for (int p = 1; p <= 2; ++p) {
      Object_record& o = Object_table[size_t(p)];
      o.Own_position = p;
      o.MOOTMISE_ID = 4700 + p;
      o.TUUP = objects[p - 1].type;
      o.KONV_TUUP = Mode_IEC_IEC;
      o.AT_KONTR = 21;
      o.NIMI = objects[p - 1].nimi;
      o.YT_KONTR_1 = 1;
      o.YT_OBJ = objects[p - 1].ioa;
      o.Newest_slot = 1;
      o.Upper_read_slot[1] = 1;
    }
    ASSERT_NO_FATAL_FAILURE(Start_centre(centre));
    opc_thread = std::make_unique<comm_OPC_acq>(uint8_t(Ch), OPC_acq_threads[Ch].Begin());
    opc_thread->Start();
  }
  void TearDown() override {
    opc_thread.reset();
    server.reset();
    OPC_acq_threads[Ch].Reset();
    Centre_station::TearDown();
  }
  // The OPC thread and the station run together until done holds.
  bool Run_until(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      opc_thread->Pass();
      Step();
      if (done()) return true;
    }
    return false;
  }
  // The next I-frame's ASDU the centre holds for the IOA, others passed over.
  Bytes Asdu_for(int32_t ioa, int ms) {
    Bytes found;
    Run_until(
        [&] {
          while (centre->in.size() >= 2 && centre->in.size() >= size_t(centre->in[1]) + 2) {
            const Bytes a = centre->Next_apdu();
            if (a.size() > 12 && (a[2] & 1) == 0 && (a[12] | a[13] << 8 | a[14] << 16) == ioa) {
              found.assign(a.begin() + 6, a.end());
              return true;
            }
          }
          return false;
        },
        ms);
    return found;
  }

  // The next value ASDU the centre holds (clock messages passed over),
  // empty when none came within ms.
  Bytes Next_value(int ms) {
    Bytes found;
    Run_until(
        [&] {
          while (centre->in.size() >= 2 && centre->in.size() >= size_t(centre->in[1]) + 2) {
            const Bytes a = centre->Next_apdu();
            if (a.size() > 6 && (a[2] & 1) == 0 && a[6] != 0x67) {
              found.assign(a.begin() + 6, a.end());
              return true;
            }
          }
          return false;
        },
        ms);
    return found;
  }

  std::unique_ptr<ua_test::Server> server;
  std::unique_ptr<comm_OPC_acq> opc_thread;
};

TEST_F(Opc_to_centre, AServerValueReachesTheCentreAndTheCentresCommandReachesTheNode) {
  ASSERT_TRUE(Run_until([] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }, 5000));
  ASSERT_TRUE(Run_until([] { return Object_table[1].Running != 0; }, 5000));

  server->Set_bool("ns=2;s=Brk", true);
  Bytes on;
  for (int i = 0; i < 3 && (on.size() < 10 || (on[9] & 1) == 0); ++i) on = Asdu_for(301, 4000);
  ASSERT_GE(on.size(), 10u);
  EXPECT_TRUE(on[0] == 0x01 || on[0] == 0x1E) << int(on[0]);
  EXPECT_EQ(on[2], 0x03) << "spontaneous";
  EXPECT_EQ(on[9], 0x01) << "on, good";

  // C_SC_NA_1 activation, common address 1, IOA 101, ON.
  const Bytes execute_on{0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x01};
  centre->Send(I_frame(0, 1, execute_on));
  Bytes confirm = Asdu_for(101, 5000);
  ASSERT_GE(confirm.size(), 10u);
  EXPECT_EQ(confirm[2], 7) << "activation confirmed";
  Bytes end = Asdu_for(101, 5000);
  ASSERT_GE(end.size(), 10u);
  EXPECT_EQ(end[2], 10) << "terminated, positive";
  const auto writes = server->Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].node, "ns=2;s=Cmd");
  EXPECT_EQ(writes[0].variant, 1) << "in the node's type, Boolean";
  EXPECT_EQ(writes[0].value, (ua_test::Buf{1}));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The server stopped: the centre is told at once, spontaneously, that the
// object is not topical (cause 1), and cs_log says it once however often
// the connection is tried meanwhile; the server back, the object comes back
// good and cs_log says that once.
TEST_F(Opc_to_centre, AServerLostAndFoundIsToldToTheCentreAtOnceAndLoggedOnceEach) {
  ASSERT_TRUE(Run_until([] { return Object_table[1].Running != 0; }, 5000));
  Centre_view view([this] { return Next_value(200); });

  server->Stop();
  ASSERT_TRUE(view.Until([](const Centre_view& v) { return v.All({301}, Centre_NT, Centre_NT); }))
      << "no not topical reached the centre";
  EXPECT_EQ(view.Last(301)->cause, 1);
  EXPECT_EQ(view.Last(301)->quality & Centre_IV, 0);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_failed);
  EXPECT_EQ(Count(Log(), "Controller does not answer, channel & controller :   5 - 21"), 1u) << Log();
  EXPECT_EQ(Count(Log(), "Controller answers again"), 0u) << Log();

  server->Start();
  ASSERT_TRUE(view.Until([](const Centre_view& v) { return v.All({301}, Centre_NT | Centre_IV, 0); }))
      << "the value did not come back good";
  EXPECT_EQ(Count(Log(), "Controller answers again, channel & controller :   5 - 21"), 1u) << Log();
  EXPECT_EQ(Count(Log(), "Controller does not answer"), 1u) << Log();
}

// A node deleted while it is monitored: the server sends a Bad status with
// no value, and the centre gets the object invalid with the value it had,
// spontaneously.
TEST_F(Opc_to_centre, ANodeDeletedWhileMonitoredReachesTheCentreInvalidWithItsLastValue) {
  ASSERT_TRUE(Run_until([] { return Object_table[1].Running != 0; }, 5000));
  const Object_record& o = Object_table[1];
  server->Set_bool("ns=2;s=Brk", true);
  ASSERT_TRUE(Run_until([&] { return o.Object_value_ring.Get(o.Newest_slot).value == 2; }, 5000));
  Centre_view view([this] { return Next_value(200); });

  constexpr uint32_t Bad_node_id_invalid = 0x80330000;
  server->Set_status_only("ns=2;s=Brk", Bad_node_id_invalid);
  ASSERT_TRUE(view.Until([](const Centre_view& v) { return v.All({301}, Centre_IV, Centre_IV); }))
      << "the deleted node's object did not reach the centre invalid";
  EXPECT_EQ(view.Last(301)->quality & Centre_NT, 0);
  EXPECT_EQ(o.Object_value_ring.Get(o.Newest_slot).value, 2) << "on, as it was";
}

}  // namespace
