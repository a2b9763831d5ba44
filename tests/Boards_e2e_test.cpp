// The station peripherals end to end: a stored indication and a control
// centre's command on a board object reach the simulated mimic board, the
// server link's acknowledgement from an upper server on loopback reaches
// every used module, and a centre's connect command for a "*" channel
// reaches the dial-out modem. The board and dial-out threads are the real
// classes, their passes run by the test beside the station's steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "core/Code_tables.h"
#include "core/Hand_over.h"
#include "core/Object_table.h"
#include "core/Reload.h"
#include "core/Settings_file.h"
#include "core/Small_files.h"
#include "core/State_codes.h"
#include "field/Boards.h"
#include "field/D_Out.h"
#include "field/Field_store.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "platform/Serial_names.h"
#include "program/Shared_state.h"
#include "tests/Board_sims.h"
#include "tests/IEC104_fixture.h"
#include "tests/IEC104_upper.h"
#include "tests/Modem_sim.h"
#include "tests/Server_link_station.h"
#include "upper/Server_link.h"

namespace {

constexpr int Command_channel = 4;
constexpr int16_t Command_kontr = 5;

Bytes Mimic(int module, uint8_t code, int output) {
  const uint8_t a = static_cast<uint8_t>(module - 1), c = code, o = static_cast<uint8_t>(output - 1);
  return {a, c, o, static_cast<uint8_t>(a + c + o)};
}

void Configure_peripherals() {
  Board_record& b = Board_table[1];
  b.Port = 4;
  b.Baud_index = 8;
  b.In_use = 1;
  Dial_out_record& d = Dial_out_table[1];
  d.Port = 5;
  d.Baud_index = 8;
  d.In_use = 1;
  Boards_enabled = 1;
  Set_serial_port_map({{4, "sim-com4"}, {5, "sim-com5"}});
}

// An indication on module 3, output 5, which the centre reads at IOA 100.
Object_record& Board_object(int32_t p, int module, int output, int32_t ioa) {
  Object_record& o = Object_table[static_cast<size_t>(p)];
  o.Own_position = p;
  o.MOOTMISE_ID = 700 + p;
  o.TUUP = Type_BI;
  o.KONV_TUUP = Mode_IEC_IEC;
  o.AT_KONTR = Command_kontr;
  o.AT_OBJ = 17;
  o.YT_KONTR_1 = 1;
  o.YT_OBJ = ioa;
  o.KILBI_KONTR = static_cast<uint16_t>(module);
  o.KK_VALJUND = static_cast<int16_t>(output);
  o.Newest_slot = 1;
  o.Upper_read_slot[1] = 1;
  o.Running = 1;
  return o;
}

class Peripherals_at_the_station : public IEC104_station {
 protected:
  void SetUp() override {
    IEC104_station::SetUp();
    Use_real_data();
    Conf.offline_dial_out = 1;
    Field_thread::Set_wait_hook([](int) {});
    Set_serial_port_factory(&lines);
    Configure_peripherals();
    modem.Set_dial_result("NO CARRIER");
    Channel_table[Command_channel].In_use = 1;
    Channel_table[Command_channel].Slot[1].Kontr = Command_kontr;
    Channel_table[Command_channel].Slot[1].In_use = 1;
    Channel_table[Command_channel].Slot[1].Contr_state = State_working;
    // A "*" channel whose connect command is the BO at IOA 200.
    Channel_record& star = Channel_table[6];
    star.Kanal = 6;
    star.In_use = 1;
    star.Phone_star = 1;
    star.TELEFONI_NR = "5551234";
    star.LOOMISE_BO_IEC_S = 200;
    Allocate_object_table(4);
    Object_count = 2;
    Board_object(1, 3, 5, 100);
    Object_record& connect = Object_table[2];
    connect.Own_position = 2;
    connect.MOOTMISE_ID = 702;
    connect.TUUP = Type_BO_S_E;
    connect.KONV_TUUP = Mode_INTERNAL;
    connect.AT_KONTR = Command_kontr;
    connect.YT_KONTR_1 = 1;
    connect.YT_OBJ = 200;
    connect.Newest_slot = 1;
    connect.Running = 1;
    ASSERT_NO_FATAL_FAILURE(Start_centre(centre));
    mimic = std::make_unique<Comm_MBoard>(1, Thread_mark{});
    mimic->Start();
    dial_out = std::make_unique<Comm_D_Out>(1, Thread_mark{});
    dial_out->Start();
  }
  void TearDown() override {
    mimic.reset();
    dial_out.reset();
    Field_thread::Set_wait_hook(nullptr);
    Set_serial_port_factory(nullptr);
    Set_serial_port_map({});
    IEC104_station::TearDown();
    Allocate_object_table(0);
  }
  // The station, the board and the dial-out line together until `done`.
  bool Run_until(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      Step();
      mimic->Pass();
      dial_out->Pass();
      while (centre->Next_apdu().size() > 0) {
      }
      if (done()) return true;
    }
    return false;
  }
  bool Board_got(const Bytes& frame) const {
    const auto f = board.Frames();
    return std::find(f.begin(), f.end(), frame) != f.end();
  }

  Mimic_board_sim board{"sim-com4"};
  Modem_sim modem{"sim-com5"};
  Serial_lines lines{{&board, &modem}};
  Peer* centre = nullptr;
  std::unique_ptr<Comm_MBoard> mimic;
  std::unique_ptr<Comm_D_Out> dial_out;
};

TEST_F(Peripherals_at_the_station, AStoredIndicationAndACentresCommandReachTheMimicBoard) {
  // The field store keeps the indication's change for the board.
  Store_field_digital(Object_table[1], 1, 1);
  // On (2), changed: 0x32, the LED blinking on.
  EXPECT_TRUE(Run_until([&] { return Board_got(Mimic(3, 0x61, 5)); }));
  EXPECT_EQ(Object_table[1].Board_latch, 0x32);
  board.Clear();
  // The centre's single command on the indication acknowledges it on the
  // board: the error code of the LED.
  centre->Send(I_frame(0, 0, Command_asdu));
  EXPECT_TRUE(Run_until([&] { return Board_got(Mimic(3, 0x64, 5)); }));
  EXPECT_EQ(Object_table[1].Board_state, 0);
}

TEST_F(Peripherals_at_the_station, ACentresConnectCommandForAStarChannelReachesTheDialOutModem) {
  const Bytes connect{0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0xC8, 0x00, 0x00, 0x01};
  centre->Send(I_frame(0, 0, connect));
  auto dialled = [&] {
    const auto c = modem.Commands();
    return std::find(c.begin(), c.end(), std::string("ATD5551234\r\n")) != c.end();
  };
  EXPECT_TRUE(Run_until(dialled));
  EXPECT_TRUE(Dial_out_number[1].Peek().empty());
  EXPECT_TRUE(Run_until([] { return Dial_out_table[1].Dial_out_dialling == 0; }));
}

// ------------------------------------------------------------ server link

Bytes Server_frame(char a, char b) { return {0x00, 0x02, 0x00, static_cast<uint8_t>(a), static_cast<uint8_t>(b), 0xFF}; }

class Mimic_from_the_server_link : public Server_link_station {
 protected:
  void SetUp() override {
    Server_link_station::SetUp();
    Field_thread::Set_wait_hook([](int) {});
    Set_serial_port_factory(&board);
    Configure_peripherals();
    Allocate_object_table(4);
    Object_count = 3;
    Board_object(1, 2, 1, 0);
    Board_object(2, 7, 9, 0);
    Object_table[3].TUUP = Type_BI;  // no module: not on the board
    // The loader marks the modules of the board objects.
    Board_table[1].Module[2].Board_module_used = 1;
    Board_table[1].Module[7].Board_module_used = 1;
    mimic = std::make_unique<Comm_MBoard>(1, Thread_mark{});
    mimic->Start();
  }
  void TearDown() override {
    mimic.reset();
    Field_thread::Set_wait_hook(nullptr);
    Set_serial_port_factory(nullptr);
    Set_serial_port_map({});
    Server_link_station::TearDown();
  }

  Mimic_board_sim board{"sim-com4"};
  std::unique_ptr<Comm_MBoard> mimic;
};

TEST_F(Mimic_from_the_server_link, TheServersAcknowledgementGoesToEveryUsedModule) {
  Loopback_server server;
  Connect_link(server);
  auto pump = [&](const std::function<bool()>& done) { return Serve_until(server, [&] { mimic->Pass(); }, done); };
  ASSERT_TRUE(pump([&] { return Server_socket_connected(1) && server.Accepted() == 1; }));
  ASSERT_TRUE(server.Send(Server_frame('S', '4')));
  const std::vector<Bytes> acks{Mimic(2, 0x70, 1), Mimic(7, 0x70, 1)};
  EXPECT_TRUE(pump([&] {
    const auto f = board.Frames();
    return f.size() >= 2 && std::vector<Bytes>(f.begin(), f.begin() + 2) == acks;
  }));
  // Then every board object shows its state again.
  EXPECT_TRUE(pump([&] { return board.Frames().size() >= 4; }));
  const auto f = board.Frames();
  ASSERT_GE(f.size(), 4u);
  EXPECT_EQ(f[2][0], 1);  // module 2
  EXPECT_EQ(f[3][0], 6);  // module 7
  EXPECT_TRUE(pump([&] {
    const auto& r = server.Received(0);
    const Bytes s5{0x00, 0x02, 0x00, 'S', '5', 0xFF};
    return std::search(r.begin(), r.end(), s5.begin(), s5.end()) != r.end();
  })) << "the server hears the acknowledgement taken";
}

}  // namespace
