// FT1.2 over GPRS through the master's real thread: a device written from
// IEC 60870-5-1/-2/-101 opens its connection to the concentrator's GPRS
// listening socket on loopback and is registered by its address; the master
// thread of an iec_gprs (unbalanced) or iec_gprs_b (balanced) channel runs
// its step machine over that connection, the main thread's part (the
// socket, the synchronised writes and pulls) pumped here. The socket's and
// the frames' trace lines go to the main window's memo with
// gprs_debug_window.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/Code_tables.h"
#include "core/Controller_table.h"
#include "core/Logs.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/State_codes.h"
#include "core/Ticks.h"
#include "tests/Centre_events.h"
#include "tests/FT12_gateway.h"
#include "tests/FT12_slave.h"
#include "tests/Test_folder.h"
#include "tests/IEC_master_thread.h"
#include "tests/Stream_answers.h"
#include "upper/GPRS_server.h"

namespace {

constexpr const char* Device_address = "127.0.0.21";

// A blocking TCP connection from `source` to the GPRS socket; -1 on failure.
int Connect_from(const std::string& source, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &a.sin_addr);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &b.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

struct Gprs_case {
  const char* name;
  uint8_t protocol;
  bool balanced;
};
void PrintTo(const Gprs_case& c, std::ostream* os) { *os << c.name; }

class FT12_over_GPRS : public IEC_master_thread, public ::testing::WithParamInterface<Gprs_case> {
 protected:
  void SetUp() override {
    IEC_master_line::SetUp();
    Shorten_master_waits();
    Conf.gprs_timeout = 3;
    Reset_gprs_tables();
    Clear_memo1_lines();
    Set_gprs_listen_address("127.0.0.1");
    ASSERT_TRUE(Open_gprs_socket(0));
    // A measured value (short float) of the device at IOA 10.
    Allocate_object_table(2);
    Object_count = 1;
    Object_record& o = Object_table[1];
    o.TUUP = Type_AI;
    o.KONV_TUUP = Mode_IEC_IEC;
    o.AT_KONTR = 101;
    o.AT_OBJ = 10;
    o.MOOTMISE_ID = 1;
    o.Newest_slot = 1;
    Rebuild_object_index();
  }
  void TearDown() override {
    Stop();
    slave.reset();
    if (device_fd >= 0) close(device_fd);
    Close_gprs_socket();
    Reset_gprs_tables();
    Clear_memo1_lines();
    Allocate_object_table(0);
    IEC_master_line::TearDown();
  }
  // The main thread's loop with the GPRS socket's round and the core's
  // seconds in it, the seconds ten times as fast: a balanced controller
  // that failed (an answer late on a busy machine) is asked again on its
  // link test time, as in the program.
  bool Run(const std::function<bool()>& cond, int ms = 20000) {
    return Pump([&] {
      Poll_gprs_socket(0);
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_second) {
        Count_tick_timers();
        next_second = now + std::chrono::milliseconds(100);
      }
      return cond();
    }, ms);
  }
  Channel_record& Gprs_line(const Gprs_case& c) {
    Channel_record& ch = Line(c.protocol, 1);
    ch.TELEFONI_NR = Device_address;
    return ch;
  }
  // The device's connection, registered before the master starts: a
  // master started first fails its controller at once and, balanced, asks
  // it again only on its link test time.
  void Device_connects(const Gprs_case& c) {
    device_fd = Connect_from(Device_address, Gprs_port());
    ASSERT_GE(device_fd, 0);
    slave = std::make_unique<Slave>(device_fd, c.balanced);
    slave->Add_station(1);
    ASSERT_TRUE(Run([] { return GPRS_channel_registered(Ch); }));
  }
  static uint8_t State() { return Channel_table[Ch].Slot[1].Contr_state; }
  static double Value() { return Object_table[1].Object_value_ring.Get(Object_table[1].Newest_slot).value; }
  bool Seen_type(uint8_t type) {
    for (const Slave::Seen& s : slave->Requests())
      if (s.type == type) return true;
    return false;
  }

  int device_fd = -1;
  std::unique_ptr<Slave> slave;
  std::chrono::steady_clock::time_point next_second{};
};

TEST_P(FT12_over_GPRS, TheStepMachineRunsOverTheDevicesConnection) {
  const Gprs_case& c = GetParam();
  Gprs_line(c);
  ASSERT_NO_FATAL_FAILURE(Device_connects(c));
  Start_thread_for_real();
  ASSERT_TRUE(Run([&] { return Seen_type(100) && State() == State_working; })) << "a general interrogation";
  // Link status and reset first, then the polls; a request whose answer
  // came late is repeated.
  const std::vector<Slave::Seen> seen = slave->Requests_without_repeats();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].control & 0x0F, 9);
  EXPECT_EQ(seen[1].control & 0x0F, 0);
  for (const Slave::Seen& s : seen) {
    EXPECT_EQ(s.address, 1);
    EXPECT_EQ((s.control & 0x80) != 0, c.balanced) << "DIR only on the balanced line";
  }
  if (!c.balanced) {
    bool class_1 = false, class_2 = false;
    for (const Slave::Seen& s : seen) {
      class_1 |= (s.control & 0x0F) == 10;
      class_2 |= (s.control & 0x0F) == 11;
    }
    EXPECT_TRUE(class_1 && class_2) << "class 1 and class 2 polls";
  }

  // M_ME_NC_1, spontaneous, IOA 10, 12.5.
  const float v = 12.5f;
  uint8_t f[4];
  std::memcpy(f, &v, 4);
  slave->Queue_class_1({13, 1, 3, 1, 10, 0, f[0], f[1], f[2], f[3], 0});
  if (c.balanced) {
    // A balanced device sends of its own; the master acknowledges it.
    slave->Send_own_reset(1);
    EXPECT_TRUE(Run([&] { return slave->Acks_received() >= 1 && State() == State_working; }))
        << slave->Acks_received() << " acknowledgements, state " << int(State());
  } else {
    EXPECT_TRUE(Run([&] { return Value() == 12.5 && State() == State_working; }))
        << "the value of the class 1 answer: " << Value() << ", state " << int(State());
    EXPECT_TRUE(slave->Class_1_sent());
  }
}

// The socket's lines in the memo: what went to the device and what came
// back, by the device's number (0: registered by address); and the master's
// own trace of the frames it sends for a controller marked "LLL".
TEST_P(FT12_over_GPRS, TheMemoShowsTheConnectionsTrafficWithGprsDebugWindow) {
  const Gprs_case& c = GetParam();
  Conf.gprs_debug_window = 1;
  Gprs_line(c).Slot[1].KOMMENTAAR = "LLL";
  ASSERT_NO_FATAL_FAILURE(Device_connects(c));
  Start_thread_for_real();
  ASSERT_TRUE(Run([] { return State() == State_working; }));
  const uint8_t dir = c.balanced ? 0x80 : 0x00;
  char status[32];
  std::snprintf(status, sizeof status, "10 %02X 01 %02X 16 ", 0x49 | dir, (0x49 | dir) + 1);
  bool sent = false, received = false, traced = false;
  ASSERT_TRUE(Run([&] {
    for (const std::string& l : Memo1_lines()) {
      sent |= l.find(" -> 0 -> " + std::string(status)) != std::string::npos;
      received |= l.find(" <- 0 <- 10 0B 01 0C 16 ") != std::string::npos;
      traced |= l.find(" -> 0 -> ") == std::string::npos && l.find(" -> " + std::string(status)) != std::string::npos;
    }
    return sent && received && traced;
  }, 5000)) << "the request of the link status and its answer: " << sent << received << traced;
}

INSTANTIATE_TEST_SUITE_P(Codes, FT12_over_GPRS,
                         ::testing::Values(Gprs_case{"iec_gprs", Protocol_iec_gprs, false},
                                           Gprs_case{"iec_gprs_b", Protocol_iec_gprs_b, true}),
                         [](const ::testing::TestParamInfo<Gprs_case>& i) { return std::string(i.param.name); });

// The unbalanced line over GPRS, its device's answers passed on in the
// order of its serial line (as its modem does) and each after its own
// delay; the read's time-out on the clock.
class FT12_over_GPRS_in_order : public FT12_over_GPRS {
 protected:
  void SetUp() override {
    FT12_over_GPRS::SetUp();
    comm_IEC_acq::Set_wait_hook(nullptr);
  }
};

// ip_timeout is the terminal server's; a GPRS read waits gprs_timeout, here
// 1 s. A class 1 answer with a time-tagged change is held back 1.2 s, a
// later one 2.6 s. The master repeats the request given up on (the same
// FCB); the late answer and the device's repeat of it come back to back,
// and the second, taken for the next request (the FCB toggled), would store
// the one change twice with the same time tag and leave every later answer
// one behind. The first answer after a failed exchange is taken only once
// the connection stayed quiet behind it; a change sent in time afterwards
// is stored once, at once.
TEST_F(FT12_over_GPRS_in_order, AnAnswerOfAnyLatenessIsTakenOnceAndTheLineStaysInStep) {
  Test_folder dir;
  Conf.data_path = dir.Path();
  Conf.ip_timeout = 500;
  Conf.gprs_timeout = 1;
  Conf.Max_failures = 3;
  Gprs_line(Gprs_case{"iec_gprs", Protocol_iec_gprs, false});
  Object_record& o = Master_single_point(1, 10);  // in place of the fixture's measured value
  Rebuild_object_index();
  std::atomic<int> late_ms{20};
  const int fd = Connect_from(Device_address, Gprs_port());
  ASSERT_GE(fd, 0);
  Ft12_behind_a_server device(fd, [&](const Ft12_behind_a_server::Bytes&, const Ft12_behind_a_server::Bytes& answer,
                                      int) {
    const bool change = answer.size() > 6 && answer[0] == ft12::Variable_start && answer[6] == 30;
    return change ? late_ms.exchange(20) : 20;
  });
  device.slave->Add_station(1);
  ASSERT_TRUE(Run([] { return GPRS_channel_registered(Ch); }));
  Start_thread_for_real();
  ASSERT_TRUE(Run([] { return State() == State_working; }));
  const Controller_record& c = Channel_table[Ch].Slot[1];
  uint8_t on = 1;
  for (const int late : {1200, 2600, 20}) {
    SCOPED_TRACE(std::to_string(late) + " ms late");
    const int32_t changes = o.MUUTUSI;
    const uint32_t late_answers = c.Late_answers;
    late_ms = late;
    // M_SP_TB_1, spontaneous, common address 1, IOA 10, at 12:34:56.789.
    device.slave->Queue_class_1({30, 1, 3, 1, 10, 0, on, 0x15, 0xDE, 34, 12, 25, 12, 26});
    on ^= 1;
    ASSERT_TRUE(Run([&] { return device.slave->Class_1_sent() && o.MUUTUSI != changes; }, 30000))
        << "the change was never stored";
    // A second storing comes with the answers right behind the late one.
    const int asked = device.server->Requests();
    ASSERT_TRUE(Run([&] { return device.server->Requests() >= asked + 8; }, 30000));
    EXPECT_EQ(o.MUUTUSI - changes, 1) << "the one change stored once";
    if (late > 1000) EXPECT_GT(c.Late_answers, late_answers);
    else EXPECT_EQ(c.Late_answers, late_answers) << "in step: nothing late";
    EXPECT_EQ(State(), State_working);
  }
  Stop();
  EXPECT_NE(dir.Read("cs_log.txt").find("Late answer dropped, channel & controller :   1 - 101"), std::string::npos)
      << dir.Read("cs_log.txt");
}


// The same toward a centre (Centre_events): single point 2001 and float
// 1001 of the device behind its gateway, answering each request 20 ms
// after it came, read time-out 1 s.
class FT12_over_GPRS_to_a_centre : public FT12_over_GPRS_in_order {
 protected:
  void SetUp() override {
    FT12_over_GPRS_in_order::SetUp();
    Conf.data_path = dir.Path();
    Conf.gprs_timeout = 1;
    Conf.Max_failures = 3;
    Gprs_line(Gprs_case{"iec_gprs", Protocol_iec_gprs, false});
    Set_up_stream_objects();
  }
  // The device connects, then the master starts and sets up the link; the
  // gateway's behaviour is set before any answer of interest goes out.
  void Connect_and_start(const std::function<void(Serial_gateway&)>& gateway) {
    const int fd = Connect_from(Device_address, Gprs_port());
    ASSERT_GE(fd, 0);
    device = std::make_unique<Ft12_behind_a_server>(
        fd, [](const Ft12_behind_a_server::Bytes&, const Ft12_behind_a_server::Bytes&, int) { return 20; });
    gateway(*device->server);
    device->slave->Add_station(1);
    ASSERT_TRUE(Run([] { return GPRS_channel_registered(Ch); }));
    Start_thread_for_real();
    ASSERT_TRUE(Run([] { return State() == State_working; }));
    centre.Take();
    centre.events.clear();
  }
  void TearDown() override {
    Stop();
    device.reset();
    FT12_over_GPRS_in_order::TearDown();
  }
  bool Run_to_centre(const std::function<bool()>& done) {
    return Run([&] {
      centre.Take();
      return done();
    }, 40000);
  }
  static const Controller_record& Device() { return Channel_table[Ch].Slot[1]; }

  Test_folder dir;
  Centre_events centre;
  std::unique_ptr<Ft12_behind_a_server> device;
};

// The answer with a time-tagged change (2001 ON) is lost on its way; the
// master repeats its class 1 poll (the same FCB) and takes the device's
// repeat; the lost copy comes 1.5 s later, when the line is in step again.
// Taken for the answer to a later request, the change would reach the
// centre twice with the same time tag and the float right behind it
// (1001 = 7.5) would be thrown away by the next request. The copy is known
// for what it is; every value the device sent reaches the centre once.
TEST_F(FT12_over_GPRS_to_a_centre, AnAnswerLostAndDeliveredLateIsTakenForNoOtherRequest) {
  ASSERT_NO_FATAL_FAILURE(Connect_and_start([](Serial_gateway& g) {
    g.Lose_answer_and_deliver_late(Carries_type(Type_single_point_time), 1500);
  }));
  device->slave->Queue_class_1(Change_2001_on());
  device->slave->Queue_class_1(Float_1001(7.5f));
  Serial_gateway& g = *device->server;
  int asked_at_delivery = -1;
  ASSERT_TRUE(Run_to_centre([&] {
    if (asked_at_delivery < 0 && g.Lost_answer_delivered()) asked_at_delivery = g.Requests();
    return asked_at_delivery >= 0 && device->slave->Class_1_sent() && g.Requests() >= asked_at_delivery + 10;
  })) << "the lost answer delivered: " << g.Lost_answer_delivered();
  Stop();
  centre.Take();
  EXPECT_EQ(centre.Of(Single_point), std::vector<double>{On}) << "the change once";
  EXPECT_EQ(centre.Of(Measured_float), std::vector<double>{7.5}) << "the float behind it";
  EXPECT_GE(Device().Late_answers, 1u);
  EXPECT_EQ(State(), State_working);
  EXPECT_NE(dir.Read("cs_log.txt").find("Late answer dropped, channel & controller :   1 - 101"), std::string::npos)
      << dir.Read("cs_log.txt");
}

// The device's answer with the float 1001 = 7.5 passed on one octet every
// 900 ms, each within a wait of the one before: read piece by piece it
// would hold the channel for 17 s. The whole read ends at its bound (four
// read time-outs): the connection kept sending through it, and is closed,
// counted and logged. Nothing of the cut frame reaches the centre.
TEST_F(FT12_over_GPRS_to_a_centre, AnAnswerTrickledInsideItsWaitsEndsAtTheWholeReadsBound) {
  std::atomic<bool> trickled{false};
  ASSERT_NO_FATAL_FAILURE(Connect_and_start([&](Serial_gateway& g) {
    g.Set_trickle(900, [&](const Ft12_behind_a_server::Bytes& answer) {
      return Carries_type(Type_float)(answer) && !trickled.exchange(true);
    });
  }));
  device->slave->Queue_class_1(Float_1001(7.5f));
  Serial_gateway& g = *device->server;
  const int whole = static_cast<int>(Float_frame_octets);
  ASSERT_TRUE(Run_to_centre([&] { return !g.Ended().empty() || g.Trickled_octets() >= whole; }));
  const int sent_when_given_up = g.Trickled_octets();
  Stop();
  centre.Take();
  ASSERT_FALSE(g.Ended().empty()) << "the master read the whole trickled frame";
  EXPECT_TRUE(g.Ended().front().closed_by_master);
  EXPECT_LE(sent_when_given_up, 14) << "the read and the drain behind it went on past their bounds";
  EXPECT_TRUE(centre.Of(Measured_float).empty()) << "a value of the cut frame";
  EXPECT_GE(Device().Busy_line_closes, 1u);
  EXPECT_NE(dir.Read("cs_log.txt").find("Line did not fall quiet, connection closed, channel & controller :   1 - 101"),
            std::string::npos)
      << dir.Read("cs_log.txt");
}

// A device whose connection never falls quiet: behind its first answer an
// acknowledgement (E5) every 100 ms, each a whole frame. Waiting for the
// quiet behind the answer would hold the channel as long as they come;
// the wait ends within a few quiet periods (gprs_timeout 1 s) and the
// connection is closed, counted and logged.
TEST_F(FT12_over_GPRS_in_order, AConnectionThatNeverFallsQuietIsClosedWithinTheBound) {
  Test_folder dir;
  Conf.data_path = dir.Path();
  Conf.gprs_timeout = 1;
  Gprs_line(Gprs_case{"iec_gprs", Protocol_iec_gprs, false});
  const int fd = Connect_from(Device_address, Gprs_port());
  ASSERT_GE(fd, 0);
  Ft12_behind_a_server device(fd, [](const Ft12_behind_a_server::Bytes&, const Ft12_behind_a_server::Bytes&, int) {
    return 20;
  });
  device.slave->Add_station(1);
  device.server->Set_noise(100, 150, ft12::Single_character);
  ASSERT_TRUE(Run([] { return GPRS_channel_registered(Ch); }));
  Start_thread_for_real();
  ASSERT_TRUE(Run([&] { return !device.server->Ended().empty(); }, 30000)) << "the connection was never given up";
  const Serial_gateway::Ended_connection ended = device.server->Ended().front();
  EXPECT_TRUE(ended.closed_by_master);
  EXPECT_LT(ended.noise_sent, 60) << "the wait went on past its bound";
  EXPECT_GE(Channel_table[Ch].Slot[1].Busy_line_closes, 1u);
  Stop();
  EXPECT_NE(dir.Read("cs_log.txt").find("Line did not fall quiet, connection closed, channel & controller :   1 - 101"),
            std::string::npos)
      << dir.Read("cs_log.txt");
}

}  // namespace
