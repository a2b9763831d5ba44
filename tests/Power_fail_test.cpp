// The power-fail input and the hardware watchdog. The serial ports are fake
// devices at paths of the test's folder mapped to the port numbers, so no
// real port is opened, and the watchdog goes through the recording system
// layer, so nothing is written to /dev/port.
#include "core/Power_fail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/Globals.h"
#include "program/IEC_serv.h"
#include "core/Logs.h"
#include "core/Object_table.h"
#include "core/Reload.h"
#include "core/Settings_file.h"
#include "program/Shared_state.h"
#include "core/Shutdown.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"
#include "platform/System_layer.h"
#include "core/Windows.h"
#include "tests/Test_folder.h"

namespace {

const std::string Rearm = "port_write 1091 60";

class Power_fail : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Working_folder = dir.Path();
    Conf = Settings{};
    Conf.data_path = dir.Path();
    // No Qt timer of the window fires behind the test's back.
    Set_main_loop(&loop);
    Set_sys_clock(&clock);
    Set_sys(&sys);
    Set_serial_port_factory(&ports);
    Set_delay_function([this](int ms) { clock.Advance_ms(ms); });
    Reset_power_fail_state();
    Reset_shutdown_state();
    Set_serial_port_map({{3, dir / "ttyS2"}, {12, dir / "ttyS11"}, {5, dir / "missing/ttyS4"}});
  }
  void TearDown() override {
    Reset_power_fail_state();
    Reset_shutdown_state();
    Set_serial_port_map({});
    Close_all_logs();
    Set_delay_function(nullptr);
    Set_serial_port_factory(nullptr);
    Set_sys(nullptr);
    Set_sys_clock(nullptr);
    Set_main_loop(nullptr);
  }

  // Polls once a second from now on; the input stands in the alarm state
  // while alarm(second) says so. The seconds at which the signal came.
  std::vector<int> Poll(int seconds, const std::function<bool(int)>& alarm) {
    std::vector<int> signals;
    for (int t = 0; t <= seconds; ++t) {
      Set_cts(inverted ? !alarm(t) : alarm(t));
      if (Shutdown_signal_received()) signals.push_back(t);
      clock.Advance_ms(1000);
    }
    return signals;
  }
  int Count(const std::string& call) const {
    const auto calls = sys.Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
  std::string Log() const { return dir.Read("cs_log.txt"); }
  // The input's line on every port it may be on.
  void Set_cts(bool on) {
    for (auto* d : {&com3, &com12}) (*d)->Set_lines(Modem_lines{on, false, false, false});
  }

  Test_folder dir;
  Fake_serial_ports ports;
  std::shared_ptr<Fake_serial_device> com3 = ports.Add(dir / "ttyS2");
  std::shared_ptr<Fake_serial_device> com12 = ports.Add(dir / "ttyS11");
  Fake_clock clock{Time_record{2024, 5, 1, 2, 12, 0, 0, 0}};
  Recording_system sys;
  Manual_dispatcher loop;
  bool inverted = false;
};

// ------------------------------------------------------------ power-fail input

struct Hold_case {
  const char* name;
  int16_t port;
  int hold_seconds;  // the alarm stands from second 5 through this second
  std::vector<int> signals;
};

class Power_fail_hold : public Power_fail, public ::testing::WithParamInterface<Hold_case> {};

TEST_P(Power_fail_hold, OnlyAChangeThatStillStandsAfter120SecondsCounts) {
  const Hold_case& k = GetParam();
  Conf.shutdown_port = k.port;
  inverted = k.port < 0;
  Open_shutdown_port();
  ASSERT_TRUE(Powerfail_watched());
  // Opened without touching the line settings; RTS, the contact's supply,
  // and DTR are raised.
  const auto& port = k.port == 12 ? com12 : com3;
  EXPECT_EQ(port->Records(),
            (std::vector<std::string>{"open", "timeouts 4294967295 0 0 0 0", "rts 1", "dtr 1"}));
  EXPECT_TRUE(port->Rts());
  EXPECT_TRUE(sys.Calls().empty());
  EXPECT_EQ(Poll(200, [&](int t) { return t >= 5 && t <= 5 + k.hold_seconds; }), k.signals);
}

INSTANTIATE_TEST_SUITE_P(
    Power_fail, Power_fail_hold,
    ::testing::Values(Hold_case{"held_120s", 3, 120, {125}}, Hold_case{"held_100s", 3, 100, {}},
                      Hold_case{"inverted_held_120s", -3, 120, {125}},
                      Hold_case{"inverted_held_100s", -3, 100, {}},
                      Hold_case{"port_12", 12, 150, {125}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Power_fail, AnInputAlreadyInAlarmAtStartMustLeaveItFirst) {
  Conf.shutdown_port = 3;
  Set_cts(true);
  Open_shutdown_port();
  EXPECT_TRUE(Poll(300, [](int) { return true; }).empty());
  // Back to normal for a while, then into the alarm state for good.
  EXPECT_EQ(Poll(200, [](int t) { return t >= 10; }), (std::vector<int>{130}));
}

TEST_F(Power_fail, TheInputGoneBackBeforeTheConfirmationIsTheLastState) {
  Conf.shutdown_port = 3;
  Open_shutdown_port();
  EXPECT_TRUE(Poll(5, [](int) { return false; }).empty());
  // Up at 0, down at 50 and up again at 130: the confirmation at 120 reads
  // it down, so the rise at 130 is a new change with its own 120 seconds.
  EXPECT_EQ(Poll(260, [](int t) { return t < 50 || t >= 130; }), (std::vector<int>{250}));
}

TEST_F(Power_fail, NoPortNoInput) {
  for (int16_t port : {int16_t{0}, int16_t{5}}) {
    Conf.shutdown_port = port;
    Open_shutdown_port();
    EXPECT_FALSE(Powerfail_watched()) << port;
    EXPECT_TRUE(Poll(130, [](int) { return true; }).empty());
  }
  EXPECT_TRUE(sys.Calls().empty());
  EXPECT_TRUE(com3->Records().empty());
}

TEST_F(Power_fail, AnUnreadableInputIsLoggedOnceAndNeverSignals) {
  Conf.shutdown_port = 3;
  Open_shutdown_port();
  com3->Set_lines_readable(false);
  EXPECT_TRUE(Poll(200, [](int t) { return t >= 5; }).empty());
  const std::string log = Log();
  EXPECT_NE(log.find("Power-fail input not readable"), std::string::npos);
  EXPECT_EQ(log.find("Power-fail input not readable"), log.rfind("Power-fail input not readable"));
}

TEST_F(Power_fail, ClosedInputIsNoLongerWatched) {
  Conf.shutdown_port = 3;
  Open_shutdown_port();
  Close_shutdown_port();
  EXPECT_FALSE(Powerfail_watched());
  EXPECT_FALSE(com3->Open());
  EXPECT_TRUE(Poll(130, [](int t) { return t >= 5; }).empty());
}

// ------------------------------------------------------------ watchdog

TEST_F(Power_fail, WatchdogIsWrittenEverySecondAndReadOnceAtTheEnd) {
  Conf.Watchdog_device_on = 1;
  Conf.Watchdog_rearm = 1;
  Open_watchdog();
  for (int i = 0; i < 3; ++i) Rearm_watchdog();
  Stop_watchdog();
  EXPECT_EQ(sys.Calls(), (std::vector<std::string>{"port_open", Rearm, Rearm, Rearm,
                                                   "port_read 1091", "port_close"}));
  EXPECT_TRUE(Log().empty());
}

TEST_F(Power_fail, WithoutTheSettingNothingTouchesThePort) {
  Open_watchdog();
  Rearm_watchdog();
  Rearm_watchdog_if_on();
  Stop_watchdog();
  EXPECT_TRUE(sys.Calls().empty());
}

TEST_F(Power_fail, APortThatDoesNotOpenIsLoggedOnce) {
  Conf.Watchdog_device_on = 1;
  sys.port_ok = false;
  Open_watchdog();
  for (int i = 0; i < 5; ++i) Rearm_watchdog();
  EXPECT_EQ(sys.Calls(), std::vector<std::string>{"port_open"});
  const std::string log = Log();
  EXPECT_NE(log.find("Watchdog port not opened"), std::string::npos);
  EXPECT_EQ(log.find("Watchdog port not opened"), log.rfind("Watchdog port not opened"));
}

TEST_F(Power_fail, AFailingWriteIsLoggedOnceUntilAWriteSucceedsAgain) {
  Conf.Watchdog_device_on = 1;
  Open_watchdog();
  sys.port_ok = false;
  for (int i = 0; i < 4; ++i) Rearm_watchdog();
  sys.port_ok = true;
  Rearm_watchdog();
  sys.port_ok = false;
  Rearm_watchdog();
  EXPECT_EQ(Count(Rearm), 6);  // every second is tried
  const std::string log = Log();
  size_t n = 0;
  for (size_t at = log.find("Watchdog not written"); at != std::string::npos;
       at = log.find("Watchdog not written", at + 1))
    ++n;
  EXPECT_EQ(n, 2u);
}

TEST_F(Power_fail, ARestartLeavesTheWatchdogArmed) {
  Conf.Watchdog_device_on = 1;
  Open_watchdog();
  Leave_watchdog_armed();
  Stop_watchdog();
  EXPECT_EQ(sys.Calls(), (std::vector<std::string>{"port_open", "port_close"}));
}

TEST_F(Power_fail, LongWaitsKeepTheWatchdogArmed) {
  Conf.Watchdog_device_on = 1;
  Conf.Watchdog_rearm = 1;
  Open_watchdog();
  Rearm_watchdog();
  sys.Clear();
  const int64_t start = clock.Steady_ms();
  Delay_rearming(2500);
  EXPECT_EQ(clock.Steady_ms() - start, 2500);
  EXPECT_EQ(Count(Rearm), 2);
  // A row of short waits (the database's reopening, 300 ms apart) counts
  // the second across them.
  for (int i = 0; i < 10; ++i) Delay_rearming(300);
  EXPECT_EQ(Count(Rearm), 5);
  Conf.Watchdog_rearm = 0;  // an orderly stop has stopped re-arming
  Delay_rearming(2500);
  EXPECT_EQ(Count(Rearm), 5);
}

// The one-second tick keeps its duties, the watchdog first, while the input
// waits for its confirmation, and a confirmed signal powers the computer off.
TEST_F(Power_fail, TheTickGoesOnDuringTheConfirmationAndThenPowersOff) {
  dir.Write("PXR.conf", "watchdog=true\nshutdown_port=3\ncom3=" + dir / "ttyS2" + "\n");
  Read_conf_file();
  Reset_tick_state();
  Reset_thread_tables();
  Allocate_object_table(1);
  TForm2_main main;
  Form2_main = &main;
  First_tick = 0;
  Startup_busy = 0;
  Previous_time_record = clock.Local_now();
  Current_time_record.Set(Previous_time_record);
  Open_shutdown_port();
  Open_watchdog();
  sys.Clear();
  int ticks = 0;
  while (Log().find("UPS Shutdown signal") == std::string::npos && ticks < 200) {
    clock.Advance_ms(1000);
    main.Timer1Timer();
    ++ticks;
    Set_cts(true);  // from the second tick on
  }
  EXPECT_EQ(ticks, 122);  // the change at the second tick, confirmed 120 s later
  EXPECT_EQ(Second_count, 122u);
  const auto calls = sys.Calls();
  // One re-arm a tick, the stop's last write, then the disarm before the
  // power-off.
  EXPECT_EQ(Count(Rearm), 123);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "beep 0 0"), 18);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"power_off", "end_program 4"}));
  EXPECT_EQ(Count("port_read 1091"), 1);
  EXPECT_NE(Log().find("Automatic Shutdown"), std::string::npos);
  Form2_main = nullptr;
  Reset_thread_tables();
  Reset_tick_state();
  Destroy_all_windows();
}

}  // namespace
