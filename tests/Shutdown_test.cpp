// The orderly restart and power-off with its count-down, and the
// application-wide exception handler. The system layer records instead of
// acting, and the count-down moves a fake clock.
#include "program/Shared_state.h"
#include "core/Shutdown.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/Config_store.h"
#include "program/IEC_serv.h"
#include "core/Logs.h"
#include "core/Object_persistence.h"
#include "core/Object_table.h"
#include "core/Power_fail.h"
#include "core/Reload.h"
#include "core/Settings_file.h"
#include "core/Threads.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "platform/System_layer.h"
#include "platform/Worker_thread.h"
#include "core/Hand_over.h"
#include "core/Windows.h"
#include "tests/Config_fixture.h"
#include "tests/Storing_thread.h"
#include "tests/Test_folder.h"

namespace {

// Base of all the tests below. The clock, system layer, main loop and delay function are global
// hooks that point at members of this fixture, so they are installed in SetUp and must be taken
// out again before the members are destroyed.
class Shutdown : public ::testing::Test {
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
    // Each wait of the code under test lands here and costs no real time. The clock moves before
    // on_delay runs, so the hook sees the time at the end of the step and can act at an exact
    // moment, such as 10000 ms.
    Set_delay_function([this](int ms) {
      clock.Advance_ms(ms);
      if (on_delay) on_delay();
    });
    Destroy_all_windows();
    Reset_shutdown_state();
    Reset_power_fail_state();
    Reset_thread_tables();
    Shutdown_cancel = 0;
    Form2_main = &main;
    // All timers start enabled; otherwise finding them off after a stop would prove nothing.
    for (Timer_component* t : Timers()) t->Set_enabled(true);
  }
  // The resets run while the fakes are still installed, and the hooks are cleared last. The
  // exception handler is removed too, since it would otherwise stay active for the next test.
  void TearDown() override {
    Remove_app_exception_handler();
    Reset_power_fail_state();
    Reset_shutdown_state();
    Reset_thread_tables();
    Set_config_db(nullptr);
    Allocate_object_table(1);
    Shutdown_cancel = 0;
    Close_all_logs();
    Destroy_all_windows();
    Set_delay_function(nullptr);
    Set_sys(nullptr);
    Set_sys_clock(nullptr);
    Set_main_loop(nullptr);
  }

  std::vector<Timer_component*> Timers() {
    return {&main.Timer1, &main.Timer2, &main.Timer3, &main.Timer3_2, &main.Timer4,
            &main.keepaliveTimer};
  }
  bool Any_timer_enabled() {
    for (Timer_component* t : Timers())
      if (t->Enabled()) return true;
    return false;
  }
  int64_t Elapsed_ms() { return clock.Steady_ms() - start_ms; }
  // A configuration database with one object (MUUTUSI 1), loaded; its path.
  std::string One_object_database() {
    // The call below needs its leading "::", because this member hides the global helper of the
    // same name that takes the path.
    const std::string path = dir / "Rlv_Gate.sqlite";
    ::One_object_database(path);
    EXPECT_EQ(Object_count, 1);
    return path;
  }
  std::string Log() const { return dir.Read("cs_log.txt"); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  Test_folder dir;
  Fake_clock clock{Time_record{2024, 5, 1, 2, 12, 0, 0, 0}};
  // Must stay declared after the clock: members are initialized in the order of declaration, and
  // this one reads the clock.
  int64_t start_ms = clock.Steady_ms();
  Recording_system sys;
  Manual_dispatcher loop;
  TForm2_main main;
  std::function<void()> on_delay;
};

// ------------------------------------------------------------ orderly stop

struct Stop_case {
  const char* name;
  const char* failure_command;  // nullptr: no such line
  // With 'R' the failure_command chooses between restart and power-off. With 'S' the computer is
  // powered off even where the command is "reset".
  char mode;
  bool watchdog;
  std::vector<std::string> calls;  // of the system layer, after the watchdog's opening
  bool program_only;               // "Exit_Instead_of_Shutdown"
  bool computer_may_restart = true;  // computer_shutdown_allowed
};

// One round of the warning is six beeps. The power-fail case expects two rounds, with the watchdog
// disarmed between them.
std::vector<std::string> Beeps() { return std::vector<std::string>(6, "beep 0 0"); }
// Flattens the phases of a stop into one list, so that the order across phases is compared as
// well.
std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class Shutdown_by_cause : public Shutdown, public ::testing::WithParamInterface<Stop_case> {};

TEST_P(Shutdown_by_cause, FailureCommandDecidesWhatEnds) {
  const Stop_case& k = GetParam();
  // Where the case has no failure_command the line is left out altogether, which tests the default
  // and not an empty value.
  std::string conf = k.watchdog ? "watchdog=true\n" : "";
  if (k.failure_command) conf += std::string("failure_command=") + k.failure_command + "\n";
  if (k.computer_may_restart) conf += "computer_shutdown_allowed=yes\n";
  dir.Write("PXR.conf", conf);
  Read_conf_file();
  // This also runs in the cases without a watchdog, whose lists then prove that no port is
  // touched. The record is cleared afterwards, so it starts with the stop itself.
  Open_watchdog();
  sys.Clear();

  Shutdown_computer(k.mode);

  EXPECT_EQ(sys.Calls(), k.calls);
  EXPECT_TRUE(Logged("Automatic Shutdown"));
  // A full count-down shows 30 down to 0, which is 31 values of ten 100 ms steps each, hence the
  // 31000 ms expected below.
  EXPECT_EQ(Logged("Exit_Instead_of_Shutdown"), k.program_only);
  // "close_program" ends the program at the first 100 ms step.
  EXPECT_EQ(Elapsed_ms(), k.program_only ? 100 : 31000);
  EXPECT_FALSE(Any_timer_enabled());
  // Rearming is switched off in every case, also where the device itself is left armed on purpose.
  EXPECT_EQ(Conf.Watchdog_rearm, 0);
  // The threads are told to stop only when the computer itself goes down.
  EXPECT_EQ(Threads_stopping, k.program_only ? 0 : 1);
}

// Writing 60 to the port arms the watchdog and reading the port disarms it; the recorded calls are
// compared as these texts.
const std::string Rearm = "port_write 1091 60";
const std::string Disarm = "port_read 1091";

// The exit code is 3 for a restart and 4 for a power-off; under "close_program" the mode alone
// decides it. Where the computer may not go down, the restart or power-off call is still recorded,
// and the list differs from the permitted one only by the disarming and closing of the port before
// it.
INSTANTIATE_TEST_SUITE_P(
    Shutdown, Shutdown_by_cause,
    ::testing::Values(
        Stop_case{"restart_by_default", nullptr, 'R', false,
                  Join({Beeps(), {"restart", "end_program 3"}}), false},
        Stop_case{"reset", "reset", 'R', true,
                  // Armed with 60 and left armed, should the restart not happen.
                  Join({{Rearm}, Beeps(), {"restart", "end_program 3"}}), false},
        Stop_case{"other_value_powers_off", "halt", 'R', false,
                  Join({Beeps(), {"power_off", "end_program 4"}}), false},
        Stop_case{"power_fail", "reset", 'S', true,
                  Join({{Rearm}, Beeps(), {Disarm, "port_close"}, Beeps(),
                        {"power_off", "end_program 4"}}),
                  false},
        // The program only ends (code 3): an armed watchdog would reset the
        // computer that keeps running.
        Stop_case{"reset_program_only", "reset", 'R', true,
                  Join({{Rearm}, Beeps(), {Disarm, "port_close", "restart", "end_program 3"}}), false,
                  false},
        Stop_case{"power_off_program_only", "halt", 'R', true,
                  Join({{Rearm}, Beeps(), {Disarm, "port_close", "power_off", "end_program 4"}}), false,
                  false},
        Stop_case{"close_program", "close_program", 'R', true, {Rearm, "end_program 3"}, true},
        Stop_case{"close_program_power_fail", "close_program", 'S', false, {"end_program 4"},
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Shutdown, CountDownShowsTheSecondsAndTheOperatorCancelsIt) {
  std::vector<std::string> shown;
  // The window is created here so that the test holds a pointer to it, which is read both during
  // the count-down and after it.
  Form_model* warning = Create_window("TRestart_Warning_Form");
  on_delay = [&] {
    shown.push_back(warning->Comp("Label3").text);  // the previous step's
    if (Elapsed_ms() == 10000) Shutdown_cancel = 1;  // Button1 at 10 s
  };
  Shutdown_computer('R');

  EXPECT_TRUE(warning->visible);
  EXPECT_EQ(warning->Comp("Label1").text, "Computer restarts after");
  EXPECT_EQ(warning->Comp("Label2").text, "seconds !");
  EXPECT_EQ(warning->Comp("Button1").text, "Close without computer restart");
  // Cancelling at 10000 ms means 100 steps of 100 ms. The assertion also guards the indexes used
  // below.
  ASSERT_EQ(shown.size(), 100u);
  // Entry 0 is left out because the first delay comes before the first number is written. After
  // that, step n (from 0) writes 30 - n / 10 and is seen in entry n + 1.
  EXPECT_EQ(shown[1], "30");
  EXPECT_EQ(shown[10], "30");  // ten steps of 100 ms to a second
  EXPECT_EQ(shown[11], "29");
  // The last step has n = 99 and still writes its number after the cancel: 30 - 9 = 21.
  EXPECT_EQ(warning->Comp("Label3").text, "21");
  // The computer keeps running; only the program ends.
  EXPECT_TRUE(Logged("Exit_Instead_of_Shutdown"));
  EXPECT_EQ(sys.Calls(), (std::vector<std::string>{"end_program 3"}));
  EXPECT_EQ(Threads_stopping, 0);
}

TEST_F(Shutdown, FullCountDownEndsAtZeroAndStopsTheThreads) {
  Form_model* warning = Create_window("TRestart_Warning_Form");
  // The window is shown first, so that finding it hidden afterwards is the work of the stop.
  Create_window("TForm1")->Show();
  // The mark lives until the end of the test, so the stop has to finish while it is still held.
  Thread_mark mark = IEC_acq_threads[4].Begin();
  Shutdown_computer('R');
  EXPECT_EQ(warning->Comp("Label3").text, "0");
  EXPECT_FALSE(Window("TForm1")->visible);
  EXPECT_EQ(Threads_stopping, 1);
  EXPECT_TRUE(Logged("Automatic Shutdown"));
}

// The values of the last hour are saved before the database closes.
TEST_F(Shutdown, ObjectValuesAreSavedBeforeTheDatabaseCloses) {
  const std::string path = One_object_database();
  // The database was loaded with 1, so 41 can only be in the file if the stop saved it.
  Object_table[1].MUUTUSI = 41;

  Shutdown_computer('R');
  EXPECT_EQ(Config_db(), nullptr);
  EXPECT_EQ(Saved_MUUTUSI(path), 41);
}

// Seen: the values of the count-down's 31 s were lost. They are saved once
// the threads have ended, so what a thread stored while it stopped is kept.
TEST_F(Shutdown, ObjectValuesAreSavedAfterTheThreadsHaveEnded) {
  const std::string path = One_object_database();
  Object_table[1].MUUTUSI = 41;
  on_delay = [&] {
    // The final value tells when the saving took place: 41 would mean before the count-down, 50
    // before the threads ended, and 77 after the last store of the stopping thread.
    if (Elapsed_ms() == 20000) Object_table[1].MUUTUSI = 50;  // during the count-down
  };
  Storing_at_stop::Start(Object_table[1], 77);

  Shutdown_computer('R');
  // The count is checked before any waiting, since a wait would hide a stop that returns while a
  // thread still runs.
  EXPECT_EQ(Worker_thread::Live_count(), 0);
  ASSERT_TRUE(Worker_thread::Wait_all_ended(10000));
  EXPECT_EQ(Config_db(), nullptr);
  EXPECT_EQ(Saved_MUUTUSI(path), 77);
}

// Messages dispatched during the count-down may ask for a second stop.
TEST_F(Shutdown, AStopAskedForDuringTheCountDownDoesNotStartAnother) {
  on_delay = [&] {
    // This call comes from within the first one's delay, so it is nested. It must return without
    // effect, and the calls recorded at the end are still those of 'R', not of 'S'.
    if (Elapsed_ms() == 500) Shutdown_computer('S');
  };
  Shutdown_computer('R');
  const std::string log = Log();
  // Equal first and last positions mean that the entry is not there twice.
  EXPECT_EQ(log.find("Automatic Shutdown"), log.rfind("Automatic Shutdown"));
  EXPECT_EQ(sys.Calls(), Join({Beeps(), {"restart", "end_program 3"}}));
}

// ------------------------------------------------------------ exceptions

struct Derived_database_error : Database_error {
  using Database_error::Database_error;
};

// The exception is made as an exception_ptr, the form the handler takes, so one table can hold
// unrelated classes and even a plain int.
struct Exception_case {
  const char* name;
  std::function<std::exception_ptr()> make;
  const char* logged;  // after "HandleException (Message, Class) - "
  bool fatal;
};

class Shutdown_exceptions : public Shutdown, public ::testing::WithParamInterface<Exception_case> {};

TEST_P(Shutdown_exceptions, LoggedAndOnlyTheOthersRestart) {
  const Exception_case& k = GetParam();
  // The handler is called directly and nothing is thrown through the program; the path from a
  // timer has its own test.
  App_exception_handler(k.make());
  EXPECT_TRUE(Logged(std::string("HandleException (Message, Class) - ") + k.logged)) << Log();
  EXPECT_EQ(Logged("Shutdown due to Exception! "), k.fatal);
  if (k.fatal) {
    // At once: no count-down, no thread stop, no watchdog write.
    EXPECT_EQ(sys.Calls(), (std::vector<std::string>{"restart", "end_program 3"}));
    EXPECT_EQ(Elapsed_ms(), 0);
    EXPECT_FALSE(Any_timer_enabled());
    EXPECT_EQ(Threads_stopping, 0);
    EXPECT_FALSE(Logged("Automatic Shutdown"));
  } else {
    // A harmless exception leaves no trace but its log line: no call to the system layer, and the
    // timer goes on.
    EXPECT_TRUE(sys.Calls().empty());
    EXPECT_TRUE(main.Timer1.Enabled());
  }
}

// Keeps only the pointer and builds the exception when the case runs, so the text must outlive the
// table, as string literals do.
template <class E>
std::function<std::exception_ptr()> Make(const char* what) {
  return [what] { return std::make_exception_ptr(E(what)); };
}

// The logged text is the message, " - " and the class name with its namespaces. An exception that
// is not from std has no message, so only " - int" is left. Moving the derived class to another
// namespace changes its expected text.
INSTANTIATE_TEST_SUITE_P(
    Shutdown, Shutdown_exceptions,
    ::testing::Values(
        Exception_case{"database", Make<Database_error>("locked"), "locked - Database_error", false},
        Exception_case{"table_missing", Make<Table_missing>("Kanal"), "Kanal - Table_missing", false},
        Exception_case{"column_missing", Make<Column_missing>("PORT"), "PORT - Column_missing", false},
        Exception_case{"file_create", Make<File_create_error>("cs_log.txt"),
                       "cs_log.txt - File_create_error", false},
        Exception_case{"int_overflow", Make<std::overflow_error>("sum"), "sum - std::overflow_error",
                       false},
        Exception_case{"socket", Make<Socket_error>("10053"), "10053 - Socket_error", false},
        Exception_case{"other", Make<std::runtime_error>("nil"), "nil - std::runtime_error", true},
        // Exactly the exempt classes, not what derives from them.
        Exception_case{"derived", Make<Derived_database_error>("x"),
                       "x - (anonymous namespace)::Derived_database_error", true},
        Exception_case{"not_std", [] { return std::make_exception_ptr(42); }, " - int", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Shutdown, ASocketErrorPausesTheReconnectOnlyWhereThePauseEventExists) {
  Conf.server_ip = "10.0.0.1";
  // Starts as true and turns false once a delay finds both reconnect timers off. As it cannot
  // change without a delay, the check below also proves that the pause took place.
  bool reconnecting_during_pause = true;
  on_delay = [&] { reconnecting_during_pause &= main.Timer3.Enabled() || main.Timer3_2.Enabled(); };
  // Without the watchdog device there is no event to wait on.
  App_exception_handler(std::make_exception_ptr(Socket_error("10061")));
  EXPECT_EQ(Elapsed_ms(), 0);

  Conf.Watchdog_device_on = 1;
  Conf.Watchdog_rearm = 1;
  Open_watchdog();
  sys.Clear();
  App_exception_handler(std::make_exception_ptr(Socket_error("10061")));
  EXPECT_EQ(Elapsed_ms(), 6000);
  EXPECT_FALSE(reconnecting_during_pause);
  EXPECT_TRUE(main.Timer3.Enabled());
  EXPECT_TRUE(main.Timer3_2.Enabled());
  // Six seconds without a tick: the pause keeps the watchdog armed.
  EXPECT_EQ(sys.Calls(), std::vector<std::string>(6, Rearm));
  EXPECT_FALSE(Logged("Shutdown due to Exception! "));
}

TEST_F(Shutdown, AFatalExceptionDisarmsTheWatchdogWhereOnlyTheProgramEnds) {
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    // Both passes share one fixture, so the state left by the first stop has to be cleared before
    // the second can run.
    Reset_shutdown_state();
    Reset_power_fail_state();
    Set_computer_shutdown_allowed(allowed);
    Conf.Watchdog_device_on = 1;
    Open_watchdog();
    sys.Clear();
    Shutdown_on_exception();
    // The watchdog may stay armed when the computer restarts anyway. When only the program ends,
    // it is disarmed and its port closed before the restart call.
    if (allowed)
      EXPECT_EQ(sys.Calls(), (std::vector<std::string>{"restart", "end_program 3"}));
    else
      EXPECT_EQ(sys.Calls(), (std::vector<std::string>{Disarm, "port_close", "restart", "end_program 3"}));
  }
  Set_computer_shutdown_allowed(false);
}

TEST_F(Shutdown, AnExceptionEscapingATimerReachesTheHandler) {
  Timer_component t("Timer_test", 1000);
  t.Set_handler([] { throw std::runtime_error("tick"); });
  t.Set_enabled(true);
  // Nothing installed: it goes on up, as any exception would.
  EXPECT_THROW(t.Fire(), std::runtime_error);
  // From here on the same tick no longer throws to the caller of Fire: the handler takes the
  // exception, logs it and ends the program.
  Install_app_exception_handler();
  EXPECT_NO_THROW(t.Fire());
  EXPECT_TRUE(Logged("HandleException (Message, Class) - tick - std::runtime_error"));
  EXPECT_TRUE(Logged("Shutdown due to Exception! "));
  EXPECT_EQ(sys.Calls(), (std::vector<std::string>{"restart", "end_program 3"}));
}

// One peer's bad frame or one thread's failing step ends that step only.
TEST_F(Shutdown, AFailingStepIsLoggedAndRestartsNothing) {
  // With the handler installed, an std::out_of_range that reached it would end the program, as it
  // is not one of the exempt classes. The checks below therefore show that Run_step keeps the
  // exception to itself.
  Install_app_exception_handler();
  int steps = 0;
  // Run_step returns true when the step ran to its end and false when it threw, whatever was
  // thrown.
  EXPECT_TRUE(Run_step([&] { ++steps; }));
  EXPECT_FALSE(Run_step([&] {
    ++steps;
    throw std::out_of_range("ASDU length 300");
  }));
  EXPECT_FALSE(Run_step([] { throw 7; }));
  // The second step counts although it failed, because it added one before throwing; the third
  // never touches the counter.
  EXPECT_EQ(steps, 2);
  EXPECT_TRUE(Logged("HandleException (Message, Class) - ASDU length 300 - std::out_of_range"));
  // An int carries no message, which leaves two blanks between the dashes.
  EXPECT_TRUE(Logged("HandleException (Message, Class) -  - int"));
  EXPECT_FALSE(Logged("Shutdown due to Exception! "));
  EXPECT_TRUE(sys.Calls().empty());
  EXPECT_TRUE(main.Timer1.Enabled());
}

}  // namespace
