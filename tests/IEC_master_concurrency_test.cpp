// The IEC master thread running for real on one end of a pseudo-terminal,
// against a slave written here from IEC 60870-5-1/-2/-101 on the other end.
// The thread's waits are shortened (its fixed waits would make these tests
// slow, not different); the line's reads still wait in the port.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/FT12.h"
#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Command_hand_over.h"
#include "core/Ticks.h"
#include "core/Event_ring.h"
#include "core/Object_table.h"
#include "tests/IEC104_fixture.h"
#include "tests/IEC104_upper.h"
#include "tests/Centre_points.h"
#include "tests/Device_104.h"
#include "tests/FT12_slave.h"
#include "tests/IEC_master_line.h"
#include "tests/IEC_master_thread.h"

namespace {

class IEC_master_pty : public IEC_master_thread {
 protected:
  void SetUp() override {
    IEC_master_line::SetUp();
    char name[128] = {};
    ASSERT_EQ(openpty(&master_fd, &slave_fd, name, nullptr, nullptr), 0);
    Set_serial_port_factory(nullptr);
    Set_serial_port_map({{1, name}});
    Shorten_master_waits();
  }
  void TearDown() override {
    Stop();
    slave.reset();
    if (master_fd >= 0) close(master_fd);
    if (slave_fd >= 0) close(slave_fd);
    IEC_master_line::TearDown();
  }
  static uint8_t State(int k) { return Channel_table[Ch].Slot[k].Contr_state; }

  int master_fd = -1, slave_fd = -1;
  std::unique_ptr<Slave> slave;
};

TEST_F(IEC_master_pty, UnbalancedLinkInitialisationPollsAndInterrogation) {
  Line(Protocol_iec, 1);
  slave = std::make_unique<Slave>(master_fd, false);
  slave->Add_station(1);
  Start_thread_for_real();
  ASSERT_TRUE(Pump([&] {
    for (const Slave::Seen& s : slave->Requests())
      if (s.type == 100) return true;
    return false;
  })) << "a general interrogation";
  // A request whose answer came late on a busy machine is repeated: the
  // order of the steps is what the master owes.
  std::vector<int> fcs;
  for (const Slave::Seen& s : slave->Requests_without_repeats()) fcs.push_back(s.type ? 100 : (s.control & 0x0F));
  ASSERT_GE(fcs.size(), 12u);
  EXPECT_EQ(std::vector<int>(fcs.begin(), fcs.begin() + 12),
            (std::vector<int>{9, 0, 10, 10, 11, 10, 10, 11, 10, 11, 10, 100}));
  // After the confirmation came with ACD, class 1 is asked first.
  ASSERT_TRUE(Pump([&] { return slave->Requests_without_repeats().size() >= 16 && State(1) == State_working; }))
      << "state " << int(State(1));
  EXPECT_EQ(slave->Requests_without_repeats()[12].control & 0x0F, 10);
}

TEST_F(IEC_master_pty, AControllerFailsAfterTheSilentExchangesAndIsRestoredWhenItAnswers) {
  Conf.Max_failures = 3;
  Line(Protocol_iec, 1);
  slave = std::make_unique<Slave>(master_fd, false);
  slave->Add_station(1);
  Start_thread_for_real();
  ASSERT_TRUE(Pump([] { return State(1) == State_working; }));
  slave->Set_silent(true);
  ASSERT_TRUE(Pump([] { return State(1) == State_failed; }));
  EXPECT_EQ(Channel_table[Ch].Slot[1].Fail_flags & 1, 1);
  slave->Set_silent(false);
  ASSERT_TRUE(Pump([] { return State(1) == State_working; })) << "restored";
}

TEST_F(IEC_master_pty, TwoControllersOnOneLineArePolledInTurn) {
  Line(Protocol_iec, 2);
  slave = std::make_unique<Slave>(master_fd, false);
  slave->Add_station(1);
  slave->Add_station(2);
  Start_thread_for_real();
  ASSERT_TRUE(Pump([] { return State(1) == State_working && State(2) == State_working; }));
  ASSERT_TRUE(Pump([&] { return slave->Requests_without_repeats().size() >= 20; }));
  const std::vector<Slave::Seen> seen = slave->Requests_without_repeats();
  for (size_t i = 1; i < 20; ++i) EXPECT_NE(seen[i].address, seen[i - 1].address) << "request " << i;
}

TEST_F(IEC_master_pty, BalancedExchangesAndTheDevicesOwnFramesAreAcknowledged) {
  Line(Protocol_iec_bal_d, 1);
  slave = std::make_unique<Slave>(master_fd, true);
  slave->Add_station(1);
  Start_thread_for_real();
  ASSERT_TRUE(Pump([] { return State(1) == State_working; }));
  slave->Send_own_reset(1);
  ASSERT_TRUE(Pump([&] { return slave->Acks_received() >= 1; })) << "the master acknowledged";
  // Every frame of the master carries DIR on a balanced line.
  for (const Slave::Seen& s : slave->Requests()) EXPECT_EQ(s.control & 0x80, 0x80);
}

struct Command_outcome {
  const char* what;
  bool refuse;
  uint16_t result;
  size_t orders;  // single commands the device received
};

// A command placed in the slot as a command source places it travels over
// the line to the device, whose answer comes back into the slot as its
// result.
TEST_F(IEC_master_pty, ACommandInTheSlotIsCarriedToTheDeviceAndItsAnswerIsTheResult) {
  const Command_outcome cases[] = {
      {"confirmed select and execute", false, 3, 2},
      {"refused select", true, 5, 1},
  };
  for (const Command_outcome& o : cases) {
    SCOPED_TRACE(o.what);
    Line(Protocol_iec, 1);
    slave = std::make_unique<Slave>(master_fd, false);
    slave->Add_station(1);
    slave->Refuse_commands(o.refuse);
    Start_thread_for_real();
    ASSERT_TRUE(Pump([] { return State(1) == State_working; }));
    Channel_record& ch = Channel_table[Ch];
    Controller_record& c = ch.Slot[1];
    c.TC_object = 10;
    c.TC_position = 1;
    c.TC_output_kind = 0;
    c.TC_operation_type = 31;  // BO_S_SE: select before execute
    ch.TC_request = 1;
    ASSERT_TRUE(Pump([&] { return c.TC_operation_type == o.result; }));
    EXPECT_EQ(ch.TC_request, 0);
    size_t orders = 0;
    for (const Slave::Seen& s : slave->Requests_without_repeats()) orders += s.type == 45;
    EXPECT_EQ(orders, o.orders);
    Stop();
    slave.reset();
  }
}
Command_order Single_on(int32_t ioa) {
  Command_order o;
  o.kind = 32;  // BO_S_E: executed without a select
  o.object = ioa;
  o.position = 1;
  return o;
}

// The command time-out runs out while the device has not yet confirmed the
// execute, and the operator's retry of the same command goes into the same
// slot before the late confirmation comes in: the retry reaches the device
// whole and gets its own result.
TEST_F(IEC_master_pty, ALateConfirmationAfterTheTimeOutNeverTouchesTheRetryInItsSlot) {
  Line(Protocol_iec, 1);
  slave = std::make_unique<Slave>(master_fd, false);
  slave->Add_station(1);
  Start_thread_for_real();
  ASSERT_TRUE(Pump([] { return State(1) == State_working; }));
  Channel_record& ch = Channel_table[Ch];
  // 1: the device holds its answer; 2: the time-out ran and the retry waits.
  std::atomic<int> stage{0};
  slave->Before_command_answer([&] {
    stage = 1;
    for (int i = 0; i < 5000 && stage != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(Place_command(ch, 1, Single_on(10)));
  ASSERT_TRUE(Pump([&] {
    if (stage != 1) return false;
    for (int s = 0; s < 60 && ch.TC_time_count != 0; ++s) Count_tick_timers();
    EXPECT_EQ(ch.Slot[1].TC_operation_type, TC_none) << "freed by the time-out";
    EXPECT_TRUE(Place_command(ch, 1, Single_on(10)));
    stage = 2;
    return true;
  }));
  ASSERT_TRUE(Pump([&] { return slave->Orders().size() >= 2 && ch.Slot[1].TC_operation_type == TC_executed; }));
  const std::vector<uint8_t> on_10{45, 1, 6, 1, 10, 0, 1};
  const std::vector<std::vector<uint8_t>> orders = slave->Orders();
  EXPECT_EQ(orders[0], on_10);
  EXPECT_EQ(orders[1], on_10) << "the retry as the operator gave it";
}

struct Two_commands_case {
  const char* what;
  bool second_while_first_runs;
};

// Two commands for two devices of one line: each is taken in its turn and
// each gets its device's result, whether the second came with the first or
// while the first ran.
TEST_F(IEC_master_pty, TwoCommandsOfOneChannelAreBothCarriedOutAndAnswered) {
  const Two_commands_case cases[] = {
      {"both placed before the next take", false},
      {"the second placed while the first runs", true},
  };
  for (const Two_commands_case& c : cases) {
    SCOPED_TRACE(c.what);
    Line(Protocol_iec, 2);
    slave = std::make_unique<Slave>(master_fd, false);
    slave->Add_station(1);
    slave->Add_station(2);
    Start_thread_for_real();
    ASSERT_TRUE(Pump([] { return State(1) == State_working && State(2) == State_working; }));
    Channel_record& ch = Channel_table[Ch];
    if (c.second_while_first_runs) {
      std::atomic<bool> placed{false};
      slave->Before_command_answer([&] {
        EXPECT_TRUE(Place_command(ch, 2, Single_on(20)));
        placed = true;
      });
      ASSERT_TRUE(Place_command(ch, 1, Single_on(10)));
      ASSERT_TRUE(Pump([&] { return placed.load(); }));
    } else {
      ASSERT_TRUE(Place_command(ch, 1, Single_on(10)));
      ASSERT_TRUE(Place_command(ch, 2, Single_on(20)));
    }
    ASSERT_TRUE(Pump([&] {
      return ch.Slot[1].TC_operation_type == TC_executed && ch.Slot[2].TC_operation_type == TC_executed;
    })) << ch.Slot[1].TC_operation_type << " " << ch.Slot[2].TC_operation_type;
    const std::vector<std::vector<uint8_t>> orders = slave->Orders();
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0], (std::vector<uint8_t>{45, 1, 6, 1, 10, 0, 1}));
    EXPECT_EQ(orders[1], (std::vector<uint8_t>{45, 1, 6, 2, 20, 0, 1}));
    Stop();
    slave.reset();
  }
}

// A device on a pseudo-terminal, the real master thread reading it, and a
// control centre on loopback at the IEC-104 station: what the device
// reports reaches the centre as the station's own spontaneous data.
struct Device_change {
  const char* what;
  int16_t prot_ver;
  int32_t ioa;  // the object's address at the device
  Bytes device_asdu;
  Bytes centre_asdu;
};

class IEC_master_to_centre : public IEC104_station, public ::testing::WithParamInterface<Device_change> {
 protected:
  void SetUp() override {
    IEC104_station::SetUp();
    Conf.port_failure_causes_restart = 0;
    Reset_thread_tables();
    Reset_reopen_lock();
    Second_count = 0;
    Second_count_2 = 100000;
    char name[128] = {};
    ASSERT_EQ(openpty(&device_fd, &line_fd, name, nullptr, nullptr), 0);
    Set_serial_port_map({{1, name}});
    Shorten_master_waits();
    // The master runs on its own thread: each step of the station waits a
    // little for the sockets, so the bounded pumps span its exchanges.
    poll_wait_ms = 2;
    Use_real_data();
    Reset_event_ring();
    Clear_last_event_time();
    for (auto& m : Upper_mark_slot) m = 0;
    // The hour already marked: the change goes without a clock message. The
    // own clock is hours away from the device's.
    Current_time_record.Set(Time_record{2026, 10, 5, 9, 11, 30, 0, 0});
    Last_event_time = Current_time_record.Get();
    for (auto& c : Channel_table) c = Channel_record{};
    Configure_IEC_line(1, Protocol_iec, 1, 1, 0);
    Allocate_object_table(2);
    Object_count = 1;
    // A single point at IOA 10 of controller 101, toward the centre as IOA
    // 2001; it holds OFF from the interrogation.
    Object_record& o = Object_table[1];
    o.TUUP = Type_BI;
    o.KONV_TUUP = Mode_IEC_IEC;
    o.AT_KONTR = 101;
    o.AT_OBJ = 10;
    o.YT_KONTR_1 = 1;
    o.YT_OBJ = 2001;
    o.MOOTMISE_ID = 1;
    Ring_slot off;
    off.value = 1;
    off.type_id = 1;
    off.cause = 20;
    o.Object_value_ring.Set(1, off);
    o.Newest_slot = 1;
    o.Upper_read_slot[1] = 1;
    o.Running = 1;
  }
  void TearDown() override {
    Stop_master_thread(1, [this](const std::function<bool()>& cond) { return Pump(cond); });
    slave.reset();
    if (device_fd >= 0) close(device_fd);
    if (line_fd >= 0) close(line_fd);
    comm_IEC_acq::Set_wait_hook(nullptr);
    Set_serial_port_map({});
    IEC104_station::TearDown();
    Allocate_object_table(0);
    Reset_event_ring();
    Clear_last_event_time();
    for (auto& c : Channel_table) c = Channel_record{};
  }


  int device_fd = -1, line_fd = -1;
  std::unique_ptr<Slave> slave;
  Peer* centre = nullptr;
};

const Device_change Device_changes[] = {
      // M_SP_TB_1, cause 3, common address 1, IOA 10, SPI ON, CP56Time2a
      // 2026-10-09 (a Monday) 08:07:12.345. The centre gets it with a
      // two-octet cause and common address, IOA 2001 in three octets, and
      // the device's time without its day of the week.
      {"IEC 60870-5-101", 0, 10,
       {0x1E, 0x01, 0x03, 0x01, 0x0A, 0x00, 0x01, 0x39, 0x30, 0x07, 0x08, 0x29, 0x0A, 0x1A},
       {0x1E, 0x01, 0x03, 0x00, 0x01, 0x00, 0xD1, 0x07, 0x00, 0x01, 0x39, 0x30, 0x07, 0x08, 0x09, 0x0A, 0x1A}},
      // IEC 60870-5-103 time-tagged message, cause 1 (spontaneous), FUN 160,
      // INF 16, DPI ON, CP32Time2a 08:07:12.345, SIN 0: the date is the day
      // it arrived.
      {"IEC 60870-5-103", 103, 160 + 16 * 256,
       {0x01, 0x81, 0x01, 0x01, 0xA0, 0x10, 0x02, 0x39, 0x30, 0x07, 0x08, 0x00},
       {0x1F, 0x01, 0x03, 0x00, 0x01, 0x00, 0xD1, 0x07, 0x00, 0x02, 0x39, 0x30, 0x07, 0x08, 0x09, 0x0A, 0x1A}},
};

TEST_P(IEC_master_to_centre, ASpontaneousChangeAtTheDeviceReachesTheCentreWithItsTimeTag) {
  const Device_change& c = GetParam();
  SCOPED_TRACE(c.what);
  Channel_table[1].Slot[1].Configured_prot_ver = Channel_table[1].Slot[1].Prot_ver = c.prot_ver;
  Object_table[1].AT_OBJ = c.ioa;
  Object_table[1].AT_VALJ_TUUP = 1;
  ASSERT_NO_FATAL_FAILURE(Start_centre(centre));
  slave = std::make_unique<Slave>(device_fd, false);
  slave->Add_station(1);
  slave->Queue_class_1(c.device_asdu);
  Start_master_thread(1);
  EXPECT_EQ(Receive(*centre), I_frame(0, 0, c.centre_asdu));
  EXPECT_TRUE(slave->Class_1_sent());
  EXPECT_EQ(Object_table[1].Object_value_ring.Get(Object_table[1].Newest_slot).value, 2);
}
INSTANTIATE_TEST_SUITE_P(Devices, IEC_master_to_centre, ::testing::ValuesIn(Device_changes),
                         [](const ::testing::TestParamInfo<Device_change>& i) {
                           return std::string(i.param.prot_ver ? "IEC_103" : "IEC_101");
                         });


// An IEC-104 device of the real master thread on loopback, lost while the
// station runs and found again, with a control centre at the station; its
// single point at IOA 10 goes to the centre as IOA 2001.
class IEC_104_device_to_centre : public IEC_master_to_centre {
 protected:
  static constexpr int Allowed_failures = 2;
  void SetUp() override {
    IEC_master_to_centre::SetUp();
    ASSERT_TRUE(Pump([this] { return device.Ready(); }));
    Configure_IEC_104_line(1, Protocol_iec_tcp_ip, device.Port());
    Conf.delay_before_restoration_104[0] = 1;
    Conf.allowed_comm_err_104 = Allowed_failures;
    Conf.register_all_comm_errors = 1;  // every failed exchange counted
  }

  Device_104 device;
};

// Lost, the device is declared failed by the failure rule of the line (the
// link's loss and each connect refused after it count one failed exchange,
// and allowed_comm_err_104 of them are borne): its object goes to the
// centre not topical, spontaneously, then and not before. Found, its value
// comes back good.
TEST_F(IEC_104_device_to_centre, ADeviceLostIsToldToTheCentreWhenDeclaredFailedAndGoodWhenItAnswersAgain) {
  ASSERT_NO_FATAL_FAILURE(Start_centre(centre));
  Start_master_thread(1);
  Centre_view view([this] { return Next_value_asdu(*centre, [] {}, 100); });
  ASSERT_TRUE(view.Until([](const Centre_view& v) { return v.All({2001}, Centre_NT | Centre_IV, 0); }));
  const Controller_record& c = Channel_table[1].Slot[1];
  ASSERT_TRUE(Pump([&] { return c.Contr_state == State_working; }));
  const uint16_t errors_before = c.Error_count;

  device.Lost();
  int failures_at_mark = -1;
  ASSERT_TRUE(view.Until([&](const Centre_view& v) {
    if (failures_at_mark < 0 && v.Last(2001) && (v.Last(2001)->quality & Centre_NT))
      failures_at_mark = c.Error_count - errors_before;
    return v.All({2001}, Centre_NT, Centre_NT);
  })) << "no not topical reached the centre";
  EXPECT_EQ(failures_at_mark, Allowed_failures + 1) << "marked when declared failed";
  EXPECT_EQ(view.Last(2001)->cause, 1);
  EXPECT_EQ(view.Last(2001)->quality & Centre_IV, 0);

  device.Found();
  ASSERT_TRUE(view.Until([](const Centre_view& v) { return v.All({2001}, Centre_NT | Centre_IV, 0); }))
      << "the value did not come back good";
  EXPECT_GE(device.Startdts(), 2);
}

// A centre's single command on a select-before-operate object at the
// station, carried by the real master thread over the line to the device.
class IEC_command_to_device : public IEC_master_to_centre {
 protected:
  void SetUp() override {
    IEC_master_to_centre::SetUp();
    if (HasFatalFailure()) return;
    Object_record& o = Object_table[1];
    o.TUUP = Type_BO_S_SE;
    o.AT_OBJ = 17;
    o.YT_OBJ = 101;
    o.MOOTMISE_ID = 4711;
  }
  // The centre started, the device on the line and the master working.
  void Start(bool refuse) {
    ASSERT_NO_FATAL_FAILURE(Start_centre(centre));
    slave = std::make_unique<Slave>(device_fd, false);
    slave->Add_station(1);
    slave->Refuse_commands(refuse);
    Start_master_thread(1);
    ASSERT_TRUE(Pump([] { return Channel_table[1].Slot[1].Contr_state == State_working; }));
  }
  // The next I-frame the centre receives, S-frames passed over.
  Bytes Next_i_frame() {
    for (int i = 0; i < 10; ++i) {
      const Bytes a = Receive(*centre);
      if (a.size() != 6) return a;
    }
    return {};
  }
};

// C_SC_NA_1, activation, common address 1, IOA 101: select ON, execute ON.
const Bytes Select_on{0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x81};
const Bytes Execute_on{0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x01};

Bytes With_cause(Bytes asdu, uint8_t cause) {
  asdu[2] = cause;
  return asdu;
}

TEST_F(IEC_command_to_device, ASelectAndExecuteIsConfirmedByTheDeviceAndTerminated) {
  Start(false);
  centre->Send(I_frame(0, 0, Select_on));
  EXPECT_EQ(Next_i_frame(), I_frame(0, 1, With_cause(Select_on, 7)));
  centre->Send(I_frame(1, 1, Execute_on));
  EXPECT_EQ(Next_i_frame(), I_frame(1, 2, With_cause(Execute_on, 7)));
  EXPECT_EQ(Next_i_frame(), I_frame(2, 2, With_cause(Execute_on, 10)));
  // The device got its own select and execute: one-octet cause and common
  // address 1, IOA 17 in two octets.
  EXPECT_EQ(slave->Orders(), (std::vector<Bytes>{{0x2D, 0x01, 0x06, 0x01, 0x11, 0x00, 0x81},
                                                 {0x2D, 0x01, 0x06, 0x01, 0x11, 0x00, 0x01}}));
  EXPECT_TRUE(Pump([] { return Channel_table[1].Slot[1].TC_operation_type == TC_none; }));
}

TEST_F(IEC_command_to_device, ACommandTheDeviceRefusesIsAnsweredNegatively) {
  Start(true);
  centre->Send(I_frame(0, 0, Select_on));
  EXPECT_EQ(Next_i_frame(), I_frame(0, 1, With_cause(Select_on, 7)));
  centre->Send(I_frame(1, 1, Execute_on));
  // Whether the station saw the master's take before the device's refusal
  // decides the form; either ends the command negatively.
  const Bytes first = Next_i_frame();
  if (first == I_frame(1, 2, With_cause(Execute_on, 7)))
    EXPECT_EQ(Next_i_frame(), I_frame(2, 2, With_cause(Execute_on, 10 | 0x40)));
  else
    EXPECT_EQ(first, I_frame(1, 2, With_cause(Execute_on, 7 | 0x40)));
  EXPECT_EQ(slave->Orders(), (std::vector<Bytes>{{0x2D, 0x01, 0x06, 0x01, 0x11, 0x00, 0x81}}));
  EXPECT_TRUE(Pump([] { return Channel_table[1].Slot[1].TC_operation_type == TC_none; }));
  // The next command on the channel is taken again.
  EXPECT_EQ(Channel_table[1].TC_time_count, 0);
}

}  // namespace
