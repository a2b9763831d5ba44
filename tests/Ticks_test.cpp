// The one-second and one-minute ticks of the main window, driven by a fake
// clock; the threads are table entries whose marks the tests hold.
#include "program/Shared_state.h"
#include "core/Ticks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Config_store.h"
#include "core/Event_ring.h"
#include "core/Gen_interrogation.h"
#include "core/Globals.h"
#include "core/Start_up.h"
#include "program/IEC_serv.h"
#include "core/Logs.h"
#include "core/Object_persistence.h"
#include "core/Object_table.h"
#include "core/Power_fail.h"
#include "core/Ralvo_images.h"
#include "core/Reload.h"
#include "core/Shutdown.h"
#include "core/Threads.h"
#include "core/Upper_channel_table.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "platform/Ping.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"
#include "platform/System_layer.h"
#include "core/Hand_over.h"
#include "core/Windows.h"
#include "tests/Config_fixture.h"
#include "tests/Recording_links.h"
#include "tests/Test_folder.h"

namespace {

bool File_exists_in(const Test_folder& dir, const std::string& name) {
  struct stat st{};
  return lstat((dir.Path() + name).c_str(), &st) == 0;
}

Time_record At(int hour, int minute, int second, int day = 4) {
  return Time_record{2024, 3, 0, static_cast<uint16_t>(day), static_cast<uint16_t>(hour),
                     static_cast<uint16_t>(minute), static_cast<uint16_t>(second), 0};
}

class Ticks : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    links.Install();
    // A reload reads the settings again, and their data_path default is the
    // working folder: both point into the test's folder.
    Working_folder = dir.Path();
    Conf.data_path = dir.Path();
    Set_sys_clock(&clock);
    Set_sys(&sys);
    // The count-down of an orderly restart moves the clock instead of waiting.
    Set_delay_function([this](int ms) { clock.Advance_ms(ms); });
    Reset_shutdown_state();
    Reset_power_fail_state();
    Reset_reload_state();
    Set_echo_client(&echo);
    Set_free_space_function([](const std::string&) { return int64_t{1} << 40; });
    Destroy_all_windows();
    Clear_tables();
    Form2_main = &main;
    main.IdIcmpClient1.Host = "127.0.0.1";
    First_tick = 0;
    Startup_busy = 0;
    Station_active = 1;
    Stations_all_ok = 1;
    Timer1_tick_count = 0;
    Form_hide_minutes = 0;
    Beep_enabled = 1;
    Partner_reachable = 0;
    Object_save_request = 0;
    Restart_threads_request = 0;
    Event_ring_overrun = 0;
    Previous_time_record = clock.Local_now();
    Current_time_record.Set(Previous_time_record);
    links.Forget_what_was_asked();
  }
  void TearDown() override {
    marks.clear();
    Clear_tables();
    Stop_CSV_log();
    Close_all_logs();
    Destroy_all_windows();
    Set_free_space_function(nullptr);
    Set_echo_client(nullptr);
    Reset_power_fail_state();
    Reset_shutdown_state();
    Reset_reload_state();
    Set_delay_function(nullptr);
    Set_sys(nullptr);
    Set_sys_clock(nullptr);
    Stations_all_ok = 1;
    Restart_threads_request = 0;
    Event_ring_overrun = 0;
  }
  static void Clear_tables() {
    Reset_tick_state();
    Reset_thread_tables();
    for (auto& c : Channel_table) c = Channel_record{};
    for (auto& t : Timer_104_idle) t = 0;
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    for (auto& b : Board_table) b = Board_record{};
    for (auto& d : Dial_out_table) d = Dial_out_record{};
    Reset_station_images();
    Allocate_object_table(1);
  }

  void Tick_at(const Time_record& t) {
    clock.Set_local_time(t);
    main.Timer1Timer();
  }
  Channel_record& Iec_channel(int c) {
    Channel_record& ch = Channel_table[c];
    ch.In_use = 1;
    ch.Protocol_code = Protocol_iec;
    ch.KANALI_K_INTERV = -16;
    ch.Controller_count = 2;
    ch.Slot[1].In_use = 1;
    marks.push_back(IEC_acq_threads[c].Begin());
    return ch;
  }
  // The steps asked of the upper links and the status-object requests.
  int Count_calls(const std::string& name) const {
    const auto requests = Status_object_requests();
    return links.Count(name) + static_cast<int>(std::count(requests.begin(), requests.end(), name));
  }
  std::string Log() const { return dir.Read("cs_log.txt"); }
  size_t Count_in_log(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  static int Pending(const Shared<uint8_t>* flags) {
    int n = 0;
    for (int s = 1; s <= Controller_slots; ++s) n += flags[s] != 0;
    return n;
  }

  Test_folder dir;
  Fake_clock clock{At(10, 4, 30)};
  Recording_system sys;
  Fake_echo_client echo;
  TForm2_main main;
  Recording_links links;
  std::vector<Thread_mark> marks;
};

// ------------------------------------------------------------ one-second tick

TEST_F(Ticks, TheMinuteTickKeepsTheSelfCheckAway) {
  for (int i = 0; i < 181; ++i) main.Timer1Timer();
  main.Timer2Timer();
  for (int i = 0; i < 181; ++i) main.Timer1Timer();
  EXPECT_EQ(Count_in_log("Automatic Shutdown"), 0u);
  main.Timer1Timer();
  EXPECT_EQ(Count_in_log("Automatic Shutdown"), 1u);
  EXPECT_EQ(Count_in_log("Restart because of Timer2_test_count"), 1u);
}

TEST_F(Ticks, TheWatchdogIsReArmedOnEveryTickAlsoWhileTheThreadsStop) {
  const std::string rearm = "port_write " + std::to_string(Watchdog_port) + " 60";
  auto writes = [&] {
    const auto calls = sys.Calls();
    return std::count(calls.begin(), calls.end(), rearm);
  };
  Conf.Watchdog_rearm = 1;
  Conf.Watchdog_device_on = 1;
  Iec_channel(1);  // a thread that has not ended yet
  Threads_stopping = 1;
  Restart_threads_request = 1;
  for (int i = 0; i < 3; ++i) {
    main.Timer1Timer();
    EXPECT_EQ(writes(), i + 1);
    EXPECT_EQ(Count_in_log("* Waiting for stopping threads"), static_cast<size_t>(i + 1));
  }
  EXPECT_EQ(Second_count, 0u);  // the per-second block waits for the restart

  // And before the self-check restarts the computer.
  Threads_stopping = 0;
  Restart_threads_request = 0;
  Timer1_tick_count = 181;
  sys.Clear();
  main.Timer1Timer();
  ASSERT_FALSE(sys.Calls().empty());
  EXPECT_EQ(sys.Calls().front(), rearm);
  EXPECT_EQ(Count_in_log("Automatic Shutdown"), 1u);

  // The orderly stop has stopped the re-arming.
  EXPECT_EQ(Conf.Watchdog_rearm, 0);
  sys.Clear();
  main.Timer1Timer();
  EXPECT_EQ(writes(), 0);
}

TEST_F(Ticks, CountersCountdownsAndTimeOuts) {
  Channel_record& a = Channel_table[1];
  Channel_record& b = Channel_table[2];
  // Running commands as a taker leaves them: the slot in its hand's ticket.
  a.TC_time_count = 1;
  a.TC_hand = 0x100 | 1;
  a.Slot[1].TC_operation_type = TC_in_progress;
  a.Slot[1].TC_object = 77;
  a.Slot[32].TC_operation_type = TC_executed;
  b.TC_time_count = 2;
  b.TC_hand = 0x200 | 5;
  b.Slot[5].TC_operation_type = TC_in_progress;
  a.Conf_timeout = 1;
  a.Conf_request = 1;
  a.Conf_write_contr = 3;
  a.Conf_read_contr = 4;
  a.Link_countdown = 1;
  b.Link_countdown = -3;
  a.Connection_time_left = 2;
  Timer_104_idle[1] = 32765;
  Timer_104_ack[1] = 32765;
  Timer_104_ack[150] = 7;
  Upper_104_idle_counters[20][1] = 65533;
  Channel_second_counters[3] = 65534;
  RLV_command_select[4][1] = 1;
  RLV_command_select[4][0] = 12;

  main.Timer1Timer();
  // Ran out this tick: the command is dropped without an answer.
  EXPECT_EQ(a.TC_time_count, 0);
  EXPECT_EQ(a.Slot[1].TC_operation_type, TC_none);
  EXPECT_EQ(a.Slot[1].TC_object, 0);
  EXPECT_EQ(a.TC_hand, 0u);
  EXPECT_EQ(a.Slot[32].TC_operation_type, TC_executed) << "a result its source has not read stays";
  EXPECT_EQ(b.TC_time_count, 1);
  EXPECT_EQ(b.Slot[5].TC_operation_type, TC_in_progress);
  EXPECT_EQ(a.Conf_request, 0);
  EXPECT_EQ(a.Conf_write_contr, 0);
  EXPECT_EQ(a.Conf_read_contr, 0);
  EXPECT_EQ(RLV_command_select[4][1], 0);
  EXPECT_EQ(RLV_command_select[4][0], 12);

  main.Timer1Timer();
  EXPECT_EQ(b.Slot[5].TC_operation_type, TC_none);
  EXPECT_EQ(a.Link_countdown, 0);
  EXPECT_EQ(b.Link_countdown, -5);  // counts on while not 0
  EXPECT_EQ(a.Connection_time_left, 0);
  EXPECT_EQ(Timer_104_idle[1], 32766);
  EXPECT_EQ(Timer_104_ack[1], 32766);
  EXPECT_EQ(Timer_104_ack[150], 9);
  EXPECT_EQ(Timer_104_idle[2], 2);
  EXPECT_EQ(Upper_104_idle_counters[20][1], 65534);
  EXPECT_EQ(Upper_104_idle_counters[1][0], 2);
  EXPECT_EQ(Channel_second_counters[3], 65534);
  EXPECT_EQ(Channel_second_counters[4], 2);
  EXPECT_EQ(RLV_command_select[4][1], 0);
  EXPECT_EQ(Second_count, 2u);
  EXPECT_EQ(Second_count_2, 2u);
}

TEST_F(Ticks, ATickEnteredAgainCountsAndLeaves) {
  Tick_busy = 1;
  Ack_reset_countdown = 3;
  Channel_table[1].TC_time_count = 5;
  Stations_all_ok = 0;
  RLV_served_stations[3] = 1;
  for (int i = 0; i < 3; ++i) main.Timer1Timer();
  EXPECT_EQ(Ack_reset_countdown, 1);  // down to 1, never to 0 here
  EXPECT_EQ(Channel_table[1].TC_time_count, 2);
  EXPECT_EQ(Second_count, 0u);
  EXPECT_EQ(Stations_all_ok, 0);
  EXPECT_TRUE(links.Nothing_asked());
}

// A port whose modem lines fail with an exception while failing is set.
class Throwing_lines_port : public Fake_serial_port {
 public:
  Throwing_lines_port(std::shared_ptr<Fake_serial_device> d, const Serial_settings& s, const bool& failing)
      : Fake_serial_port(std::move(d), s), failing_(failing) {}
  bool Get_modem_lines(Modem_lines& lines) override {
    if (failing_) throw std::runtime_error("modem lines");
    return Fake_serial_port::Get_modem_lines(lines);
  }

 private:
  const bool& failing_;
};

struct Throwing_lines_ports : Serial_port_factory {
  std::unique_ptr<Serial_port> Open(const std::string&, const Serial_settings& s) override {
    return std::make_unique<Throwing_lines_port>(device, s, failing);
  }
  std::shared_ptr<Fake_serial_device> device = std::make_shared<Fake_serial_device>();
  bool failing = true;
};

TEST_F(Ticks, TheBlockIsReleasedWhenAStepFails) {
  // The power-fail input, asked in every block, fails with an exception.
  Throwing_lines_ports ports;
  Set_serial_port_factory(&ports);
  Set_serial_port_map({{3, dir / "ttyS2"}});
  Conf.shutdown_port = 3;
  Open_shutdown_port();
  EXPECT_TRUE(Powerfail_watched());
  EXPECT_ANY_THROW(main.Timer1Timer());
  EXPECT_EQ(Tick_busy, 0);
  ports.failing = false;
  main.Timer1Timer();
  EXPECT_EQ(Second_count, 2u);
  Close_shutdown_port();
  Set_serial_port_factory(nullptr);
  Set_serial_port_map({});
}

struct Role_case {
  const char* name;
  bool partner;
  bool active;
  bool reachable;
  bool label4_visible;
  bool without_error_beep;
  const char* label4;
  bool label4_visible_after;
  const char* label5;  // nullptr: hidden
  bool beep_after;
};

class Ticks_role : public Ticks, public ::testing::WithParamInterface<Role_case> {};

TEST_P(Ticks_role, LabelsAndBeep) {
  const Role_case& k = GetParam();
  if (k.partner) Conf.mirror_data_path = "/partner/";
  Conf.without_error_beep = k.without_error_beep;
  Station_active = k.active;
  Partner_reachable = k.reachable;
  main.Comp("Label4").visible = k.label4_visible;
  main.Comp("Label5").visible = !k.label5;
  main.Timer1Timer();
  EXPECT_EQ(main.Comp("Label4").text, k.label4);
  EXPECT_EQ(main.Comp("Label4").visible, k.label4_visible_after);
  if (k.label5) {
    EXPECT_TRUE(main.Comp("Label5").visible);
    EXPECT_EQ(main.Comp("Label5").text, k.label5);
  } else if (k.partner) {
    EXPECT_FALSE(main.Comp("Label5").visible);
  }
  EXPECT_EQ(Beep_enabled, k.beep_after ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ticks, Ticks_role,
    ::testing::Values(
        Role_case{"active_partner_answers", true, true, true, true, false, "Active", true, "Reserved in oper.", true},
        Role_case{"active_partner_silent", true, true, false, true, false, "Active", true, "Reserved stopped", true},
        Role_case{"standby_silences_beep", true, false, true, true, false, "Standby", true, nullptr, false},
        Role_case{"standby_label_hidden", true, false, true, false, false, "Standby", false, nullptr, true},
        Role_case{"alone_active", false, true, false, false, false, "Active", false, nullptr, true},
        Role_case{"alone_standby_shows_label", false, false, false, false, false, "Standby", true, nullptr, true},
        Role_case{"without_error_beep", false, true, false, false, true, "Active", false, nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ticks, DuringStartUpOnlyTheCountingAndTheRoleRun) {
  Startup_busy = 1;
  Stations_all_ok = 0;
  RLV_served_stations[3] = 1;
  Conf.mirror_data_path = "/partner/";
  Station_active = 0;
  clock.Set_local_time(At(10, 5, 0));
  main.Timer1Timer();
  EXPECT_EQ(Second_count, 1u);
  EXPECT_EQ(main.Comp("Label4").text, "Standby");
  EXPECT_EQ(Stations_all_ok, 0);  // no summary yet
  EXPECT_EQ(Current_time_record.Get().wMinute, 4);  // the clock is not read
  EXPECT_EQ(Tick_busy, 0);
  EXPECT_TRUE(links.Nothing_asked());
}

TEST_F(Ticks, MinuteHourAndMidnightDuties) {
  Conf.gi_time_sending_minute = 5;
  Conf.time_object_id = 77;
  Conf.clear_comm_errors_on_daychange = 1;
  Channel_record& iec = Iec_channel(1);
  iec.Slot[1].Prot_ver = 102;
  iec.Slot[2].Aja_korr_J_E = 1;
  iec.Slot[1].Request_count = 9;
  Channel_record& dialled = Iec_channel(2);
  dialled.KANALI_K_INTERV = 60;
  dialled.Next_connection = 2;
  Channel_record& plain = Iec_channel(3);
  plain.Next_connection = 2;

  Tick_at(At(10, 4, 31));  // same minute
  EXPECT_EQ(Pending(IEC_acq_threads[1].GI_pending), 0);
  EXPECT_EQ(iec.Slot[1].GI_request, 0);

  Tick_at(At(10, 5, 0));  // the interrogation minute
  EXPECT_EQ(Pending(IEC_acq_threads[1].GI_pending), 32);
  EXPECT_EQ(Pending(IEC_acq_threads[2].GI_pending), 0);  // connects on its own interval
  EXPECT_EQ(iec.Slot[2].GI_request, 1);
  EXPECT_EQ(iec.Slot[1].GI_request, 0);
  EXPECT_EQ(Count_calls("Set_AI_status_object 77 10.05"), 1);
  EXPECT_EQ(dialled.Next_connection, 1);
  EXPECT_EQ(plain.Next_connection, 2);

  Tick_at(At(10, 6, 0));  // any other minute
  EXPECT_EQ(iec.Slot[1].GI_request, 1);

  Object_save_request = 1;
  Tick_at(At(10, 59, 59));
  EXPECT_EQ(Object_save_request, 0);
  EXPECT_EQ(Pending(IEC_acq_threads[1].Clock_once), 0);
  links.Forget_what_was_asked();
  Tick_at(At(11, 0, 0));  // full hour
  EXPECT_EQ(Pending(IEC_acq_threads[1].Clock_once), 32);
  EXPECT_EQ(Pending(IEC_acq_threads[2].Clock_once), 32);
  EXPECT_EQ(Count_calls("Keep_alive_message"), 2);
  EXPECT_EQ(Count_calls("Set_AI_status_object 77 11.00"), 1);
  EXPECT_EQ(iec.Slot[1].Request_count, 9);  // kept outside midnight
  EXPECT_EQ(Hourly_save_busy, 0);

  Tick_at(At(23, 59, 0));
  EXPECT_EQ(Count_calls("Set_AI_status_object 77 23.59"), 1);
  Tick_at(At(0, 0, 0, 5));  // midnight
  EXPECT_EQ(Count_calls("Set_AI_status_object 77 0.00"), 1);
  EXPECT_EQ(iec.Slot[1].Request_count, 0);
  EXPECT_EQ(Status_view_rebuild_flag, 1);
  Status_view_rebuild_flag = 0;

  // One o'clock is not midnight.
  iec.Slot[1].Request_count = 4;
  Tick_at(At(1, 0, 0, 5));
  EXPECT_EQ(iec.Slot[1].Request_count, 4);
}

TEST_F(Ticks, AClockSetBackwardsIsOneMinuteChange) {
  Conf.gi_time_sending_minute = 5;
  Conf.time_object_id = 77;
  Iec_channel(1);
  Tick_at(At(10, 31, 0));
  links.Forget_what_was_asked();
  Tick_at(At(10, 5, 10));  // set back by the clock-setting paths
  EXPECT_EQ(Pending(IEC_acq_threads[1].GI_pending), 32);
  EXPECT_EQ(Count_calls("Set_AI_status_object 77 10.05"), 1);
  Tick_at(At(10, 5, 11));
  Tick_at(At(10, 5, 12));
  EXPECT_EQ(Count_calls("Set_AI_status_object 77 10.05"), 1);
  // Back across the hour: the full-hour duty runs once more.
  Tick_at(At(9, 0, 0));
  EXPECT_EQ(Count_calls("Keep_alive_message"), 2);
  // An hour back to the same minute is no change at all.
  Tick_at(At(8, 0, 30));
  EXPECT_EQ(Count_calls("Keep_alive_message"), 2);
}

TEST_F(Ticks, EveryTenthTickPublishesTheRequestCounts) {
  Channel_record& ch = Iec_channel(1);
  ch.Slot[1].Oleku_BI_IEC_S = 500;
  ch.Slot[1].Request_count = 7;
  ch.Slot[2].Oleku_BI_IEC_S = 600;  // out of use
  Channel_table[4].Slot[1].In_use = 1;  // channel out of use
  Channel_table[4].Slot[1].Oleku_BI_IEC_S = 700;
  for (int i = 0; i < 9; ++i) main.Timer1Timer();
  EXPECT_EQ(Count_calls("Set_AI_status_object 503 7.00"), 0);
  main.Timer1Timer();
  EXPECT_EQ(Count_calls("Set_AI_status_object 503 7.00"), 1);
  EXPECT_EQ(Count_calls("Set_AI_status_object 603 0.00"), 0);
  EXPECT_EQ(Count_calls("Set_AI_status_object 703 0.00"), 0);
  for (int i = 0; i < 10; ++i) main.Timer1Timer();
  EXPECT_EQ(Count_calls("Set_AI_status_object 503 7.00"), 2);
}

TEST_F(Ticks, AckResetCountdownResetsTheLatchedObjectsAtZero) {
  Allocate_object_table(3);
  Object_count = 2;
  Object_table[1].TUUP = Type_BI_ACK;
  Object_table[1].KONV_TUUP = Mode_INTERNAL;
  Object_table[1].Failure_latch = 1;
  Object_table[2].TUUP = Type_BI_F;
  Object_table[2].KONV_TUUP = Mode_IEC_RLV;
  Object_table[2].YT_KONTR_1 = 3;
  Object_table[2].YT_OBJ = 2;
  Object_table[2].Failure_latch = 1;
  RLV_status_bytes[3][0] = 0;
  Ack_reset_countdown = 2;
  main.Timer1Timer();
  EXPECT_EQ(Ack_reset_countdown, 1);
  EXPECT_EQ(Object_table[1].Failure_latch, 1);
  main.Timer1Timer();
  EXPECT_EQ(Ack_reset_countdown, 0);
  EXPECT_EQ(Object_table[1].Failure_latch, 0);  // kind 71 takes the acknowledgements too
  EXPECT_EQ(Object_table[2].Failure_latch, 0);
  EXPECT_EQ(RLV_status_bytes[3][0], 0x02);
}

TEST_F(Ticks, RequestsOfOtherUnits) {
  Rearrange_104_request = 1;
  GPRS_adjust_request = 1;
  GPRS_adjust_repeat = 1;
  Pending_read_count[1] = 2;
  main.Timer1Timer();
  EXPECT_EQ(Rearrange_104_request, 0);
  EXPECT_EQ(Count_calls("Rearrange_104_Server_Socket"), 1);
  // A repeat keeps the request for one more tick.
  EXPECT_EQ(GPRS_adjust_request, 1);
  EXPECT_EQ(GPRS_adjust_repeat, 0);
  main.Timer1Timer();
  EXPECT_EQ(Count_calls("Adjust_socket_indexes"), 2);
  EXPECT_EQ(GPRS_adjust_request, 0);
  main.Timer1Timer();
  EXPECT_EQ(Count_calls("Adjust_socket_indexes"), 2);
  // The socket is not active: the read waits.
  EXPECT_EQ(Pending_read_count[1], 2);
  EXPECT_EQ(Count_calls("Server_socket_active 1"), 3);
  EXPECT_EQ(Count_calls("Server_socket_active 2"), 0);
  Recreate_sockets_request = 1;
  main.Timer1Timer();
  EXPECT_EQ(Count_calls("Server_socket_active 1"), 3);

  Soft_restart_request = 1;
  main.Timer1Timer();
  EXPECT_EQ(Count_in_log("soft_restart_II"), 1u);
  EXPECT_EQ(Count_in_log("Automatic Shutdown"), 1u);
}

TEST_F(Ticks, TheStationSummaryRunsUntilAllStationsAreInOrder) {
  Channel_record& ch = Iec_channel(1);
  ch.Slot[1].Retr_aadr = 3;
  RLV_served_stations[3] = 1;
  Stations_all_ok = 0;
  main.Timer1Timer();
  EXPECT_EQ(RLV_station_state[3], 0);
  EXPECT_EQ(Stations_all_ok, 0);
  ch.Slot[1].GI_done = 1;
  main.Timer1Timer();
  EXPECT_EQ(RLV_station_state[3], 1);
  EXPECT_EQ(Stations_all_ok, 1);
  // No longer recomputed: a later failure shows only after a reload.
  ch.Slot[1].GI_done = 0;
  main.Timer1Timer();
  EXPECT_EQ(RLV_station_state[3], 1);
}

TEST_F(Ticks, TheMeasurementLogGetsALineEachTickWhileItRuns) {
  main.Timer1Timer();
  ASSERT_TRUE(Start_CSV_log(&main));
  const int32_t before = CSV_line_count;
  main.Timer1Timer();
  main.Timer1Timer();
  EXPECT_EQ(CSV_line_count, before + 2);
  CSV_line_free = 0;  // a line is being written
  main.Timer1Timer();
  EXPECT_EQ(CSV_line_count, before + 2);
  CSV_line_free = 1;
}

// The full-hour save dispatches messages while it gathers the values; a
// minute tick coming in then does its first steps only.
TEST_F(Ticks, AMinuteTickDuringTheFullHourSaveKeepsOut) {
  Memory_config config;
  for (int64_t o = 1; o <= 12; ++o)
    config.Add("Objektid", {{"MOOTMISE_ID", o}, {"TUUP", std::string("AI")},
                            {"KONV_TUUP", std::string("IEC->IEC")}});
  Allocate_object_table(Object_table_row_count() + 1);
  Load_objects();
  ASSERT_EQ(Object_count, 12);
  Object_table[3].MUUTUSI = 42;

  Manual_dispatcher loop;
  Set_main_loop(&loop);
  dir.Write("Reset.cmp", "3");
  int nested_minutes = -1;
  uint8_t busy_seen = 0;
  loop.Post([&] {
    busy_seen = Hourly_save_busy;
    Timer1_tick_count = 50;
    main.Timer2Timer();
    nested_minutes = Minute_count;
    EXPECT_EQ(Timer1_tick_count, 50);  // not reset that minute
  });
  Tick_at(At(11, 0, 0));
  Set_main_loop(nullptr);
  EXPECT_EQ(busy_seen, 1);
  EXPECT_EQ(nested_minutes, 1);
  EXPECT_EQ(Hourly_save_busy, 0);
  EXPECT_TRUE(File_exists_in(dir, "Reset.cmp"));
  // The save itself went through.
  auto rows = Config_db()->Read("Objektid", "MOOTMISE_ID");
  int64_t muutusi = -1;
  while (rows->Next())
    if (rows->Int("MOOTMISE_ID") == 3) muutusi = rows->Int("MUUTUSI").value_or(-1);
  EXPECT_EQ(muutusi, 42);
}

// ------------------------------------------------------------ one-minute tick

struct Reset_case {
  const char* name;
  const char* content;  // nullptr: no file
  bool liveness;        // the thread check ran (a stalled channel is logged)
  bool restart;
  bool hidden;
  bool refresh;
};

class Ticks_reset_file : public Ticks, public ::testing::WithParamInterface<Reset_case> {};

TEST_P(Ticks_reset_file, CommandFile) {
  const Reset_case& k = GetParam();
  Conf.port_failure_causes_restart = 0;
  Channel_record& ch = Iec_channel(1);
  ch.Alive_check = 1;  // has not passed
  for (const char* w : {"TForm1", "TForm7_object_config", "TForm3_IEC_objects", "TForm5_ralvo_objects",
                        "TForm6_ralvo_events", "TForm4_downdevice_state"})
    Create_window(w)->Show();
  if (k.content) dir.Write("Reset.cmp", k.content);
  Timer1_tick_count = 100;
  main.Timer2Timer();
  EXPECT_EQ(Timer1_tick_count, 0);
  EXPECT_FALSE(File_exists_in(dir, "Reset.cmp"));
  EXPECT_EQ(Count_in_log("Lower level channel failure"), k.liveness ? 1u : 0u);
  EXPECT_EQ(Count_in_log("Restart file   1 - 0"), k.restart ? 1u : 0u);
  EXPECT_EQ(Count_in_log("Soft. Restart"), k.restart ? 1u : 0u);
  EXPECT_EQ(Count_in_log("Automatic Shutdown"), k.restart ? 1u : 0u);
  EXPECT_EQ(Count_in_log("* Refresh_data started"), k.refresh ? 1u : 0u);
  for (const char* w : {"TForm1", "TForm7_object_config", "TForm3_IEC_objects", "TForm5_ralvo_objects",
                        "TForm6_ralvo_events"})
    EXPECT_EQ(Window(w)->visible, !k.hidden) << w;
  EXPECT_TRUE(Window("TForm4_downdevice_state")->visible);
}

INSTANTIATE_TEST_SUITE_P(Ticks, Ticks_reset_file,
                         ::testing::Values(Reset_case{"none", nullptr, true, false, false, false},
                                           Reset_case{"restart", "1", false, true, true, false},
                                           Reset_case{"reload", "2", false, false, true, true},
                                           Reset_case{"hide", "3", false, false, true, false},
                                           Reset_case{"other_byte", "x", false, true, true, false},
                                           Reset_case{"empty", "", false, true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ticks, AStalledThreadRestartsAfterTheOtherChecks) {
  Channel_record& ch = Iec_channel(2);
  ch.Port = 6;
  ch.Alive_check = 1;
  main.Timer2Timer();
  EXPECT_TRUE(Count_in_log("Lower level channel failure, channel & port :   2 - 6") == 1u);
  EXPECT_EQ(Count_in_log("Soft. Restart"), 1u);
  EXPECT_EQ(Count_in_log("Automatic Shutdown"), 1u);
  EXPECT_LT(Log().find("Lower level channel failure"), Log().find("Soft. Restart"));
}

TEST_F(Ticks, MonitoringWindowsAreHiddenAfter61Minutes) {
  Create_window("TForm1")->Show();
  Form_hide_minutes = 59;
  main.Timer2Timer();
  EXPECT_TRUE(Window("TForm1")->visible);
  main.Timer2Timer();  // 61
  EXPECT_FALSE(Window("TForm1")->visible);
  EXPECT_EQ(Form_hide_minutes, 0);
  EXPECT_EQ(Minute_count, 2);
}

TEST_F(Ticks, LostEventsAreCaughtUpUnlessTheThreadsStop) {
  Reset_event_ring();
  Allocate_object_table(2);
  Object_count = 1;
  Object_table[1].Lost_events = 1;
  Event_ring_overrun = 1;
  Threads_stopping = 1;
  main.Timer2Timer();
  EXPECT_EQ(Object_table[1].Lost_events, 1);
  Threads_stopping = 0;
  main.Timer2Timer();
  EXPECT_EQ(Object_table[1].Lost_events, 0);
  EXPECT_EQ(Event_ring[Event_ring_write_index], 1);
}

TEST_F(Ticks, WhileTheThreadsStopTheMinuteTickStillSupervisesButPingsNoOne) {
  Conf.mirror_data_path = "/partner/";
  Conf.port_failure_causes_restart = 0;
  Iec_channel(1).Alive_check = 1;
  Threads_stopping = 1;
  dir.Write("20240101.evn", "x");
  Set_free_space_function([](const std::string&) { return int64_t{0}; });
  main.Timer2Timer();
  EXPECT_EQ(Count_in_log("Lower level channel failure"), 1u);
  EXPECT_TRUE(echo.Addresses().empty());
  EXPECT_EQ(Count_calls("Rearrange_104_Server_Socket"), 0);
  EXPECT_TRUE(File_exists_in(dir, "20240101.evn"));
}

TEST_F(Ticks, ThePartnerIsPingedWhileActive) {
  Conf.mirror_data_path = "/partner/";
  main.Timer2Timer();
  EXPECT_EQ(echo.Addresses(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(echo.Last_timeout_ms(), 50);
  EXPECT_EQ(Partner_reachable, 1);
  EXPECT_EQ(Partner_was_reachable, 1);
  EXPECT_EQ(Count_calls("Open_Retr_Clients"), 0);
  EXPECT_EQ(Count_calls("Rearrange_104_Server_Socket"), 1);

  echo.result = {true, 0, ""};  // no answer in time
  main.Timer2Timer();
  EXPECT_EQ(Partner_reachable, 0);
  EXPECT_EQ(Partner_was_reachable, 0);

  // Not sent counts as not answered and is logged once, until one goes out.
  Partner_reachable = 1;
  echo.result = {false, 0, "ICMP socket refused"};
  main.Timer2Timer();
  main.Timer2Timer();
  EXPECT_EQ(Partner_reachable, 0);
  EXPECT_EQ(Count_in_log("Partner ping not sent: ICMP socket refused"), 1u);
  echo.result = {true, 64, ""};
  main.Timer2Timer();
  EXPECT_EQ(Partner_reachable, 1);
  echo.result = {false, 0, "ICMP socket refused"};
  main.Timer2Timer();
  EXPECT_EQ(Count_in_log("Partner ping not sent: ICMP socket refused"), 2u);
}

TEST_F(Ticks, NoPingWithoutAPartnerOrWhileStandby) {
  main.Timer2Timer();  // mirror_data_path "?"
  EXPECT_TRUE(echo.Addresses().empty());
  Conf.mirror_data_path = "/partner/";
  Station_active = 0;
  main.Timer2Timer();
  EXPECT_TRUE(echo.Addresses().empty());
  EXPECT_EQ(Count_calls("Open_Retr_Clients"), 1);
}

// ------------------------------------------------------------ event files

class Ticks_event_files : public Ticks {
 protected:
  // Free space grows by `per_file` with every file deleted.
  void Free_space_from(int64_t start, int64_t per_file) {
    Set_free_space_function([this, start, per_file](const std::string& folder) {
      seen_folder = folder;
      int64_t gone = 0;
      for (const char* n : {"20240101.evn", "20240102.evn", "20240103.evn"})
        gone += !File_exists_in(dir, n);
      return start + gone * per_file;
    });
  }
  void Make_files() {
    for (const char* n : {"20240102.evn", "20240101.evn", "20240103.evn", "notes.txt",
                          "20240101.evn.bak", "x.ev", "Cs_log.txt"})
      dir.Write(n, "data");
    ASSERT_EQ(mkdir((dir.Path() + "old.evd").c_str(), 0700), 0);
    outside.Write("keep.evn", "outside");
    ASSERT_EQ(symlink((outside.Path() + "keep.evn").c_str(), (dir.Path() + "link.evn").c_str()), 0);
  }
  Test_folder outside;
  std::string seen_folder;
};

TEST_F(Ticks_event_files, TheOldestGoFirstUntilThereIsRoom) {
  Make_files();
  Free_space_from(5000000, 62000);
  main.Timer2Timer();
  EXPECT_FALSE(File_exists_in(dir, "20240101.evn"));
  EXPECT_FALSE(File_exists_in(dir, "20240102.evn"));
  EXPECT_TRUE(File_exists_in(dir, "20240103.evn"));  // 5124000 free: enough
  EXPECT_EQ(seen_folder, dir.Path());
}

TEST_F(Ticks_event_files, OnlyEventFilesOfTheDataFolderAreDeleted) {
  Make_files();
  Free_space_from(100, 0);  // never enough
  main.Timer2Timer();
  for (const char* n : {"20240101.evn", "20240102.evn", "20240103.evn"})
    EXPECT_FALSE(File_exists_in(dir, n)) << n;
  for (const char* n : {"notes.txt", "20240101.evn.bak", "x.ev", "Cs_log.txt", "old.evd", "link.evn"})
    EXPECT_TRUE(File_exists_in(dir, n)) << n;
  EXPECT_EQ(outside.Read("keep.evn"), "outside");
}

TEST_F(Ticks_event_files, NothingIsDeletedWithRoomOrWithoutAKnownFreeSpace) {
  Make_files();
  for (int64_t free : {int64_t{5124000}, int64_t{-1}}) {
    Free_space_from(free, 0);
    main.Timer2Timer();
    EXPECT_TRUE(File_exists_in(dir, "20240101.evn")) << free;
  }
}

TEST(Ticks_names, EventFileNames) {
  for (const char* n : {"20240101.evn", "a.evx", "A.EVN", "x.y.ev1"}) EXPECT_TRUE(Is_event_file_name(n)) << n;
  for (const char* n : {".evn", "x.ev", "x.evnn", "evn", "x.evn.bak", "x_evn", ""})
    EXPECT_FALSE(Is_event_file_name(n)) << n;
}

// ------------------------------------------------------------ ping

TEST(Ticks_ping, LoopbackEchoOrAReasonWhyNot) {
  Icmp_echo_client client;
  const Echo_result r = client.Echo("127.0.0.1", 200);
  if (r.sent) {
    EXPECT_GT(r.reply_bytes, 0);
  } else {
    // The system does not let this user open ICMP sockets.
    EXPECT_NE(r.error.find("ICMP socket refused"), std::string::npos) << r.error;
  }
}

TEST(Ticks_ping, WhatIsNotAnAddressIsNeverSent) {
  Icmp_echo_client client;
  for (const char* a : {"0.0.0.0", "partner", "", "127.0.0.1; x", "300.1.1.1"}) {
    const Echo_result r = client.Echo(a, 50);
    EXPECT_FALSE(r.sent) << a;
    EXPECT_FALSE(r.error.empty()) << a;
  }
}

}  // namespace
