// The Modbus thread against Debian's libmodbus as the independent device:
// its RTU server on a pseudo-terminal pair and its TCP server on loopback,
// with register contents set by the test, read through the object table.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "core/Code_tables.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "field/Modbus_acq.h"
#include "platform/Serial_names.h"
#include "program/Shared_state.h"
#include "tests/Libmodbus_server.h"
#include "tests/Modbus_peer.h"

namespace {

// Runs the acquisition thread against a libmodbus server and compares the values in the object
// table with the registers put into the server. Each test starts the server, fills its registers,
// configures the channel, then creates the thread and drives it pass by pass. The fixture resets
// the shared tables around each test, since the thread finds its channel and objects there. Only
// the transport differs: loopback TCP, or RTU across two joined pseudo-terminals.
constexpr int Ch = 6;

// Two pseudo-terminal pairs joined at their masters: the thread opens one
// slave, libmodbus the other.
class Pty_bridge {
 public:
  Pty_bridge() {
    char a[128] = {}, b[128] = {};
    openpty(&m1_, &s1_, a, nullptr, nullptr);
    openpty(&m2_, &s2_, b, nullptr, nullptr);
    near = a;
    far = b;
    thread_ = std::thread([this] { Run(); });
  }
  // The join comes before the closes, so Run never polls a descriptor that is already closed. It
  // sees the stop flag within about one 20 ms poll timeout.
  ~Pty_bridge() {
    stop_ = true;
    thread_.join();
    for (int fd : {m1_, s1_, m2_, s2_}) close(fd);
  }
  std::string near, far;

 private:
  void Run() {
    uint8_t buf[512];
    while (!stop_) {
      pollfd p[2] = {{m1_, POLLIN, 0}, {m2_, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        const ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n > 0 && write(i == 0 ? m2_ : m1_, buf, static_cast<size_t>(n)) < 0) return;
      }
    }
  }
  // The slave ends stay open here too, so a master does not report a hangup while neither side has
  // its slave open.
  int m1_ = -1, s1_ = -1, m2_ = -1, s2_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Modbus_libmodbus : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Station_active = 1;
    Conf.ip_timeout = 1000;
    Field_thread::Set_wait_hook([](int) {});
    Current_time_record.Set(Time_record{2026, 12, 3, 16, 12, 0, 0, 0});
    // Variant 101 groups at 30001 and 30011; variant 4 holding register 1.
    Allocate_object_table(4);
    Object_count = 3;
    const int32_t at[] = {30001, 30011, 1};
    // Controller numbers match those Configure_line gives out from 11: objects 1 and 2 belong to
    // the first variant, object 3 to the second.
    for (int p = 1; p <= 3; ++p) {
      Object_record& o = Object_table[p];
      o.MOOTMISE_ID = 1000 + p;
      o.TUUP = Type_AI;
      o.AT_KONTR = static_cast<int16_t>(p == 3 ? 12 : 11);
      o.AT_OBJ = at[p - 1];
      o.KONV_TUUP = Mode_MOD_IEC;
      o.MIN_MAST_V = 0;
      o.MAX_MAST_V = 100;
    }
  }
  void TearDown() override {
    // The thread goes first, while the hook, port map and tables it works with are still in place.
    thread.reset();
    Field_thread::Set_wait_hook(nullptr);
    Set_serial_port_map({});
    Reset_shared_state();
  }
  // Variant 101 and variant 4, both unit 1 of the one server.
  Channel_record& Line(uint8_t protocol) {
    Channel_record& ch = modbus_peer::Configure_line(Ch, protocol, {101, 4});
    // Configure_line numbers units by slot, which would make this one unit 2.
    ch.Slot[2].Link_aadr = 1;
    return ch;
  }
  // Table indexes count from zero: address 30001 is input register 0, 30011 is input register 10,
  // and address 1 is holding register 0.
  static void Set_registers(modbus_mapping_t* m) {
    m->tab_input_registers[0] = 250;
    m->tab_input_registers[10] = 0x3412;  // bytes swapped: 0x1234 5678 with two decimals
    m->tab_input_registers[11] = 0x7856;
    m->tab_input_registers[12] = 0x4100;
    m->tab_registers[0] = 16384;  // variant 4: 16384 / 31430 of the range
  }
  void Poll_until_values() {
    // Gives up after 60 passes without failing; Expect_values then reports what is missing.
    for (int i = 0; i < 60 && !(Object_table[1].Running && Object_table[3].Running); ++i) thread->Pass();
  }
  double Value(int p) const { return Object_table[p].Object_value_ring.Get(Object_table[p].Newest_slot).value; }
  void Expect_values() {
    EXPECT_DOUBLE_EQ(Value(1), 250);
    EXPECT_DOUBLE_EQ(Value(2), 0x12345678 / 100.0);
    // About 0.5213: the bare ratio is expected, not multiplied by the 0 to 100 range.
    EXPECT_NEAR(Value(3), 16384 / 31430.0, 1e-9);
    EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
    EXPECT_EQ(Channel_table[Ch].Slot[2].Contr_state, State_working);
  }
  std::unique_ptr<comm_MODB_acq> thread;
};

TEST_F(Modbus_libmodbus, TcpServerOnLoopback) {
  Libmodbus_server server(modbus_new_tcp("127.0.0.1", 0), true);
  Set_registers(server.Map());
  // Set after Line, which resets the port to 4. A port above 32767 is stored negative, 40000 as
  // -25536.
  Line(Protocol_modbus_tcp).Port = static_cast<int16_t>(server.Port());
  thread = std::make_unique<comm_MODB_acq>(static_cast<uint8_t>(Ch), Thread_mark{});
  thread->Start();
  Poll_until_values();
  Expect_values();
}

TEST_F(Modbus_libmodbus, RtuServerOnAPseudoTerminal) {
  Pty_bridge bridge;
  // Key 4 is the port number Configure_line writes into the channel.
  Set_serial_port_map({{4, bridge.near}});
  Libmodbus_server server(modbus_new_rtu(bridge.far.c_str(), 9600, 'N', 8, 1), false);
  Set_registers(server.Map());
  Line(Protocol_modbus);
  thread = std::make_unique<comm_MODB_acq>(static_cast<uint8_t>(Ch), Thread_mark{});
  thread->Start();
  Poll_until_values();
  Expect_values();
  EXPECT_GT(server.Replies(), 0);
}

}  // namespace
