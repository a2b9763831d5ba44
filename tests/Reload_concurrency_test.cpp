// A soft restart with real worker threads that go on storing values until
// they end: what the last of them stored is what the reload loads. Their
// failing steps end only that step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/Channel_table.h"
#include "core/Config_store.h"
#include "core/Globals.h"
#include "core/Start_up.h"
#include "program/IEC_serv.h"
#include "core/Logs.h"
#include "core/Object_table.h"
#include "core/Power_fail.h"
#include "core/Ralvo_images.h"
#include "core/Reload.h"
#include "program/Shared_state.h"
#include "core/Shutdown.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "core/Upper_channel_table.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "platform/System_layer.h"
#include "platform/Worker_thread.h"
#include "core/Windows.h"
#include "tests/Config_fixture.h"
#include "tests/Test_folder.h"

namespace {

// Runs a soft restart against a live worker thread and checks that the reloaded object holds the
// last count the thread stored. The fixture builds a database with one channel, one controller and
// one object, and registers Storing_thread as the class to start. Thread and test meet through
// these atomics: the thread publishes its stored counts and failed steps, and the test releases
// the final 50 steps by setting first_save_done after Refresh_data.
std::atomic<int> starts{0};
std::atomic<int32_t> last_stored{-1};
std::atomic<int> failed_steps{0};
std::atomic<bool> first_save_done{false};

// The first start's thread counts the changes of object 1, one a step, and
// fails every tenth step; told to end, it waits until the reload's first save
// is over and stores 50 more on its way out. Later starts only wait to be
// told to end.
class Storing_thread : public Worker_thread {
 public:
  // The post-increment gives the storing role to the first thread built after starts was set to 0;
  // later ones see 1 or more.
  explicit Storing_thread(Thread_mark mark) : mark_(std::move(mark)), storing_(starts++ == 0) {}

 protected:
  void Execute() override {
    while (!Terminated()) {
      if (storing_) Store();
      std::this_thread::yield();
    }
    if (storing_) {
      while (!first_save_done) std::this_thread::yield();
      // Fifty steps in a row hold five multiples of ten, so 45 more values are stored after the
      // first save.
      for (int i = 0; i < 50; ++i) Store();
    }
    // The mark is given up after the last store, since the test goes on to the restart once no
    // thread counts as running.
    mark_.Ended();
  }

 private:
  void Store() {
    ++step_;
    // A step that throws makes Run_step return false, and the loop goes on. The throw comes before
    // the count is touched, so counting from 0, step 9 stores 9, step 10 stores nothing and step
    // 11 stores 10.
    if (!Run_step([&] {
          if (step_ % 10 == 0) throw std::runtime_error("bad frame");
          Object_record* o = Object_at(Find_object_by_ID(1));
          const int32_t v = o->MUUTUSI + 1;
          o->MUUTUSI = v;
          last_stored = v;
        }))
      ++failed_steps;
  }
  int step_ = 0;

 private:
  Thread_mark mark_;
  bool storing_;
};


template <class F>
bool Spin_until(F done) {
  // Bounded by turns and not by the test's clock, which is a fake one; done is asked once more
  // afterwards, so a success on the last turn counts.
  for (long i = 0; i < 20000000 && !done(); ++i) std::this_thread::yield();
  return done();
}

class Reload_concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Working_folder = dir.Path();
    Conf = Settings{};
    Conf.data_path = dir.Path();
    mkdir((dir.Path() + "config").c_str(), 0755);
    Set_main_loop(&loop);
    Set_sys_clock(&clock);
    Set_sys(&sys);
    Set_delay_function([this](int ms) { clock.Advance_ms(ms); });
    Reset_reload_state();
    Reset_shutdown_state();
    Reset_tick_state();
    Reset_thread_tables();
    for (auto& c : Channel_table) c = Channel_record{};
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    Form2_main = &main;
    {
      auto db = Config_database::Open_file(dir.Path() + "config/Rlv_Gate.sqlite");
      db->Exec(Config_schema_sql());
      Insert_row(*db, "Kanal", {{"KANAL", int64_t{1}}, {"PROTOKOLL", std::string("iec_tcp_ip")},
                                {"TOOS_J_E", std::string("J")}});
      Insert_row(*db, "Kontr", {{"KONTR", int64_t{10}}, {"KANAL", int64_t{1}}, {"TOOS_J_E", std::string("J")}});
      Insert_row(*db, "Objektid", {{"MOOTMISE_ID", int64_t{1}}, {"TUUP", std::string("AI")},
                                   {"AT_KONTR", int64_t{10}}, {"KONV_TUUP", std::string("IEC->IEC")}});
    }
    ASSERT_TRUE(Connect_database("Rlv_Gate"));
    Register_thread_class("comm_IEC_acq", [](int, int, Thread_mark mark) -> Worker_thread* {
      return Start_thread<Storing_thread>(std::move(mark));
    });
    Load_configuration();
  }
  void TearDown() override {
    Stop_all_threads();
    // No thread may be alive when the tables and the database below are taken down, because Store
    // reaches into the object table.
    EXPECT_TRUE(Spin_until([] { return Worker_thread::Live_count() == 0; }));
    Unregister_thread_classes();
    Reset_thread_tables();
    Reset_reload_state();
    Set_config_db(nullptr);
    Allocate_object_table(1);
    for (auto& c : Channel_table) c = Channel_record{};
    Form2_main = nullptr;
    Destroy_all_windows();
    Close_all_logs();
    Set_delay_function(nullptr);
    Set_sys(nullptr);
    Set_sys_clock(nullptr);
    Set_main_loop(nullptr);
  }

  Test_folder dir;
  Fake_clock clock{Time_record{2024, 5, 1, 2, 12, 0, 30, 0}};
  Recording_system sys;
  Manual_dispatcher loop;
  TForm2_main main;
};

TEST_F(Reload_concurrency, TheReloadLoadsWhatTheLastThreadStored) {
  // Set before the start, because Storing_thread reads starts in its constructor.
  starts = 0;
  last_stored = -1;
  failed_steps = 0;
  first_save_done = false;
  Start_all_threads();
  // Counting from 0, the value 20 takes 22 steps, so steps 10 and 20 have failed by now; hence the
  // 2 expected of failed_steps below.
  ASSERT_TRUE(Spin_until([] { return last_stored >= 20; }));

  Refresh_data();
  const int32_t saved_first = Object_at(Find_object_by_ID(1))->MUUTUSI;
  first_save_done = true;
  ASSERT_TRUE(Spin_until([] { return !Any_thread_running(); }));
  // Called directly, without a timer tick, once the thread has ended and its count can no longer
  // change.
  Restart_threads();
  ASSERT_EQ(Restart_threads_request, 0);

  EXPECT_GT(last_stored, saved_first);
  EXPECT_EQ(Object_at(Find_object_by_ID(1))->MUUTUSI, last_stored.load());
  EXPECT_GE(failed_steps, 2);
  EXPECT_NE(dir.Read("cs_log.txt").find("HandleException (Message, Class) - bad frame - std::runtime_error"),
            std::string::npos);
  EXPECT_TRUE(sys.Calls().empty());  // nothing restarted
  EXPECT_TRUE(Spin_until([] { return starts == 2 && All_threads_running(); }));
}

}  // namespace
