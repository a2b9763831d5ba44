// From Courier-type controllers simulated on a pseudo-terminal through the
// real Courier-type thread and the object table to a control centre on
// loopback that talks IEC 60870-5-104 with the station's upper channel; and
// a command from an upper server on loopback, through the server link and
// the controller slot, to the simulated controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Object_persistence.h"
#include "core/Object_table.h"
#include "core/Reload.h"
#include "core/Settings_file.h"
#include "core/Small_files.h"
#include "core/State_codes.h"
#include "field/COUR_acq.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "program/Shared_state.h"
#include "tests/Centre_station.h"
#include "tests/Cour_station_sim.h"
#include "tests/Server_link_station.h"
#include "upper/Server_link.h"

namespace {

constexpr int Ch = 5;

// An event list of one point change: [09 head n] [46 cell] [3C 07 time] [21 bits].
Bytes Event_of(uint16_t cell, uint8_t bits) {
  const Bytes inner{0x46, static_cast<uint8_t>(cell), static_cast<uint8_t>(cell >> 8), 0x3C, 0x07,
                    0xF8, 0x76, 20, 10, 5, 3, 24, 0x21, bits};  // 10:20:30.456 on 5 March 2024
  Bytes b{0x09, 0x03, static_cast<uint8_t>(inner.size())};
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}

// The simulated line with one controller (link address 1, key 21) and the
// real thread on it, run by the test.
struct Cour_rig {
  std::unique_ptr<Ralvo_pty> pty;
  std::unique_ptr<Cour_station_sim> sim;
  std::unique_ptr<comm_COUR_acq> cour;
  bool Open() {
    Field_thread::Set_wait_hook([](int) {});
    pty = std::make_unique<Ralvo_pty>();
    if (!pty->Ok()) return false;
    sim = std::make_unique<Cour_station_sim>(pty->master, 1);
    Configure_cour_line(Ch, 1);
    return true;
  }
  void Start() {
    Rebuild_object_index();
    cour = std::make_unique<comm_COUR_acq>(static_cast<uint8_t>(Ch), Thread_mark{});
    cour->Start();
  }
  void Close() {
    cour.reset();
    sim.reset();
    Field_thread::Set_wait_hook(nullptr);
    pty.reset();
  }
};

class Courier_to_centre : public Centre_and_channel<comm_COUR_acq> {
 protected:
  void SetUp() override {
    Centre_and_channel::SetUp();
    Current_time_record.Set(Time_record{2024, 3, 2, 5, 10, 21, 0, 0});
    Last_event_time = Current_time_record.Get();
    Conf.error_count_for_reinit = 18;
    ASSERT_TRUE(rig.Open());
    rig.sim->With(1, [](auto& d) {
      d.cells[100] = {0x26, 0xA4, 0x01};  // 420
      d.cells[9] = {0x21, 0x00};
    });
    Centre_objects({{Type_AI, 100}, {Type_BI, 9}}, Mode_COR_IEC, 21, 500, 300, 1000);
    Object_table[2].AT_VALJ_TUUP = 1;
    ASSERT_NO_FATAL_FAILURE(Start_centre(centre));
    Rebuild_object_index();
    Start_field(Ch);
  }
  void TearDown() override {
    Stop_field();
    rig.Close();
    Centre_and_channel::TearDown();
  }
  // The field thread and the station run together until the centre holds
  // an ASDU that `want` takes; that ASDU (empty when none came).
  Bytes Asdu(const std::function<bool(const Bytes&)>& want) {
    for (int i = 0; i < 3000; ++i) {
      field->Pass();
      Step();
      while (centre->in.size() >= 2 && centre->in.size() >= static_cast<size_t>(centre->in[1]) + 2) {
        const Bytes a = centre->Next_apdu();
        if (a.size() > 6 && (a[2] & 1) == 0) {
          received = static_cast<uint16_t>(received + 1);
          centre->Send(S_frame(received));
          const Bytes asdu(a.begin() + 6, a.end());
          if (want(asdu)) return asdu;
        }
      }
    }
    return {};
  }

  // Its line, its controller and no thread of its own: the fixture's.
  Cour_rig rig;
  uint16_t received = 0;
};

TEST_F(Courier_to_centre, AnAnalogReachesTheInterrogationAndAnEventListChangeComesSpontaneouslyWithItsTime) {
  Pass_until_running({1, 2}, 200);
  ASSERT_TRUE(Object_table[1].Running);
  ASSERT_TRUE(Object_table[2].Running);

  // The analog's value replaces the newest one: the centre reads it with
  // its interrogation.
  centre->Send(I_frame(0, received, {0x64, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14}));
  const Bytes analog = Asdu([](const Bytes& a) { return a[0] == 0x0D && a[2] == 0x14 && a[6] == 0x2D; });
  ASSERT_GE(analog.size(), 13u);
  float v;
  std::memcpy(&v, &analog[9], 4);
  EXPECT_FLOAT_EQ(v, 420);
  EXPECT_EQ(analog[6] | (analog[7] << 8), 301);
  Asdu([](const Bytes& a) { return a[0] == 0x64 && a[2] == 0x0A; });  // the end of the interrogation

  // The controller reports point 1 on in an event list with its own time.
  rig.sim->With(1, [](auto& d) { d.events.push_back(Event_of(9, 0x01)); });
  const Bytes event = Asdu([](const Bytes& a) { return a[2] == 0x03 && (a[6] | (a[7] << 8)) == 302; });
  ASSERT_EQ(event.size(), 17u);
  EXPECT_EQ(event[0], 0x1E) << "with its time tag";
  EXPECT_EQ(event[9] & 0x01, 0x01) << "on";
  EXPECT_EQ(event[10] | (event[11] << 8), 30456);
  EXPECT_EQ(event[12], 20);
  EXPECT_EQ(event[13], 10);
  EXPECT_EQ(event[14] & 0x1F, 5);
  EXPECT_EQ(event[15], 3);
  EXPECT_EQ(event[16], 24);
  bool accepted = false;
  for (int i = 0; i < 50 && !accepted; ++i) {
    field->Pass();
    for (const auto& q : rig.sim->Requests()) accepted = accepted || q == "1:accept";
  }
  EXPECT_TRUE(accepted) << "the list asked for its accept";
}

// --------------------------------------------------- a server's command

Bytes Server_frame(char a, char b, const Bytes& fields) {
  Bytes f{0x00, static_cast<uint8_t>(fields.size() + 2), 0x00, static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
  f.insert(f.end(), fields.begin(), fields.end());
  f.push_back(0xFF);
  return f;
}


// A controller that stops answering: once it is declared failed the centre
// is told at once, spontaneously, that its objects are not topical (cause
// 1, not invalid); when it answers again the centre has them good, again
// without asking.
TEST_F(Courier_to_centre, AControllerLostAndFoundIsToldToTheCentreAtOnce) {
  Conf.Max_failures = 3;
  Centre_view view = View(20);
  Pass_until_running({1, 2}, 200);
  ASSERT_TRUE(Object_table[1].Running && Object_table[2].Running);
  const Controller_record& c = Channel_table[Ch].Slot[1];

  rig.sim->With(1, [](auto& d) { d.silent = true; });
  bool before_declared = false;
  ASSERT_TRUE(Until_not_topical(view, {301, 302}, c, before_declared)) << "no not topical reached the centre";
  EXPECT_FALSE(before_declared) << "marked before the controller was declared failed";
  for (int32_t ioa : {301, 302}) {
    SCOPED_TRACE(ioa);
    EXPECT_EQ(view.Last(ioa)->cause, 1) << "the cause every mark carries";
    EXPECT_EQ(view.Last(ioa)->quality & Centre_IV, 0);
  }

  rig.sim->With(1, [](auto& d) { d.silent = false; });
  ASSERT_TRUE(Until_good(view, {301, 302})) << "the values did not come back good";
  EXPECT_EQ(c.Contr_state, State_working);
}

class Courier_command : public Server_link_station {
 protected:
  void SetUp() override {
    Server_link_station::SetUp();
    Conf.error_count_for_reinit = 18;
    Conf.Max_failures = 3;
    Was_active = 0;
    ASSERT_TRUE(rig.Open());
    Allocate_object_table(2);
    Object_count = 1;
    Object_record& o = Object_table[1];
    o.Own_position = 1;
    o.MOOTMISE_ID = 1001;
    o.TUUP = Type_BO_S_E;
    o.KONV_TUUP = Mode_IEC_IEC;
    o.AT_KONTR = 21;
    o.AT_OBJ = 5;
    o.Newest_slot = 1;
    o.Running = 1;
    o.Ctrl_channel = 255;
    rig.Start();
  }
  void TearDown() override {
    rig.Close();
    Server_link_station::TearDown();
  }

  Cour_rig rig;
};

TEST_F(Courier_command, AServersCommandReachesTheControllerAsItsControlRequest) {
  // The controller is reset and answering first: a command for a
  // controller that still needs its reset is refused.
  for (int i = 0; i < 100 && Channel_table[Ch].Slot[1].Contr_state != State_working; ++i) rig.cour->Pass();
  ASSERT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);

  Loopback_server server;
  Connect_link(server);
  auto pump = [&](const std::function<bool()>& done) { return Serve_until(server, [&] { rig.cour->Pass(); }, done); };
  ASSERT_TRUE(pump([&] { return Server_socket_connected(1) && server.Accepted() == 1; }));
  Bytes fields;
  const uint32_t id = 1001;
  for (int i = 0; i < 4; ++i) fields.push_back(static_cast<uint8_t>(id >> (8 * i)));
  fields.push_back(2);  // on
  fields.push_back(0);
  ASSERT_TRUE(server.Send(Server_frame('C', 'a', fields)));
  std::vector<uint8_t> controls;
  EXPECT_TRUE(pump([&] {
    rig.sim->With(1, [&](auto& d) { controls = d.controls; });
    return !controls.empty();
  }));
  EXPECT_EQ(controls, std::vector<uint8_t>{0x22}) << "point 5 on";
  EXPECT_TRUE(pump([&] { return Channel_table[Ch].Slot[1].TC_operation_type == TC_executed; }));
}

}  // namespace
