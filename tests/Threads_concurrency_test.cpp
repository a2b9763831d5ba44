// Real worker threads in the thread tables: threads that pass, stall and end
// by themselves under the liveness check, and stops that race the threads'
// own ends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/Channel_table.h"
#include "core/Logs.h"
#include "program/Shared_state.h"
#include "core/Event_ring.h"
#include "core/Threads.h"
#include "platform/Worker_thread.h"
#include "tests/Test_folder.h"

namespace {

enum class Kind { passing, stalling, ending, ending_after_passes };

class Loop_thread : public Worker_thread {
 public:
  Loop_thread(int channel, Kind kind, Thread_mark mark) : channel_(channel), kind_(kind), mark_(std::move(mark)) {}

 protected:
  void Execute() override {
    int passes = 0;
    while (!Terminated()) {
      if (kind_ == Kind::ending) break;
      if (kind_ == Kind::ending_after_passes && ++passes > channel_ * 3) break;
      if (kind_ != Kind::stalling) Channel_table[channel_].Alive_check = 0;
      std::this_thread::yield();
    }
    mark_.Ended();
  }

 private:
  int channel_;
  Kind kind_;
  Thread_mark mark_;
};

// Sleeps on its wake-up until the first signal and ends.
class Woken_once_thread : public Worker_thread {
 public:
  explicit Woken_once_thread(Thread_mark mark) : mark_(std::move(mark)) {}

 protected:
  void Execute() override {
    Wait_for_wake(60000);
    mark_.Ended();
  }

 private:
  Thread_mark mark_;
};

// Asks the main thread for one synchronised call and records its result;
// ends once released, so that the test's Terminate never meets a freed
// object.
class Synchronizing_thread : public Worker_thread {
 public:
  Synchronizing_thread(std::atomic<int>& result, std::atomic<bool>& ran, std::atomic<bool>& release)
      : result_(result), ran_(ran), release_(release) {}

 protected:
  void Execute() override {
    result_ = 2;  // waiting
    result_ = Synchronize([this] { ran_ = true; }) ? 1 : 0;
    while (!release_) std::this_thread::yield();
  }

 private:
  std::atomic<int>& result_;
  std::atomic<bool>& ran_;
  std::atomic<bool>& release_;
};

template <class F>
bool Spin_until(F done) {
  for (long i = 0; i < 20000000 && !done(); ++i) std::this_thread::yield();
  return done();
}

class Threads_concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Conf.data_path = dir.Path();
    Conf.port_failure_causes_restart = 0;
    Reset_thread_tables();
    for (auto& c : Channel_table) c = Channel_record{};
  }
  void TearDown() override {
    Stop_all_threads();
    EXPECT_TRUE(Spin_until([] { return Worker_thread::Live_count() == 0; }));
    Unregister_thread_classes();
    Reset_thread_tables();
    for (auto& c : Channel_table) c = Channel_record{};
    Close_all_logs();
  }
  static void Use_channel(int c) {
    Channel_record& ch = Channel_table[c];
    ch.In_use = 1;
    ch.Protocol_code = Protocol_modbus;
    ch.Controller_count = 1;
    ch.Slot[1].In_use = 1;
  }
  Test_folder dir;
};

TEST_F(Threads_concurrency, PassingStallingAndEndingThreads) {
  Register_thread_class("comm_MODB_acq", [](int record, int, Thread_mark mark) -> Worker_thread* {
    const Kind kind = record == 1 ? Kind::passing : record == 2 ? Kind::stalling : Kind::ending;
    return Start_thread<Loop_thread>(record, kind, std::move(mark));
  });
  for (int c = 1; c <= 3; ++c) Use_channel(c);
  Start_all_threads();
  ASSERT_TRUE(Spin_until([] { return !MODB_acq_threads[3].Is_running(); }));

  Check_thread_liveness();
  ASSERT_TRUE(Spin_until([] { return Channel_table[1].Alive_check == 0; }));
  Check_thread_liveness();
  const std::string log = dir.Read("cs_log.txt");
  EXPECT_EQ(log.find("channel & port :   1 "), std::string::npos);
  EXPECT_NE(log.find("Lower level channel failure, channel & port :   2 "), std::string::npos);
  EXPECT_EQ(log.find("channel & port :   3 "), std::string::npos);
  EXPECT_FALSE(All_threads_running());

  Stop_all_threads();
  EXPECT_TRUE(Spin_until([] { return !Any_thread_running(); }));
  EXPECT_TRUE(Spin_until([] { return Worker_thread::Live_count() == 0; }));
}

TEST_F(Threads_concurrency, StopsRaceThreadsThatEndByThemselves) {
  Register_thread_class("comm_MODB_acq", [](int record, int, Thread_mark mark) -> Worker_thread* {
    return Start_thread<Loop_thread>(record, Kind::ending_after_passes, std::move(mark));
  });
  for (int c = 1; c <= Channel_count; ++c) Use_channel(c);
  for (int round = 0; round < 20; ++round) {
    Start_all_threads();
    // Some have ended, some are ending, some still run.
    for (int i = 0; i < round * 10; ++i) std::this_thread::yield();
    Stop_all_threads();
    ASSERT_TRUE(Spin_until([] { return !Any_thread_running(); })) << round;
    ASSERT_TRUE(Spin_until([] { return Worker_thread::Live_count() == 0; })) << round;
  }
}

TEST_F(Threads_concurrency, ProducersWakeAThreadThatEndsAtTheSameMoment) {
  constexpr int u = 3;
  for (int round = 0; round < 50; ++round) {
    Thread_mark mark = IEC_retr_threads[u].Begin();
    const uint32_t generation = mark.Generation();
    IEC_retr_threads[u].Attach(generation, Start_thread<Woken_once_thread>(std::move(mark)));
    // The first wake ends the thread; the others reach an entry whose thread
    // is ending or gone.
    std::thread producers[2];
    for (auto& p : producers)
      p = std::thread([] {
        for (int i = 0; i < 200; ++i) Wake_IEC_retr(u);
      });
    for (int i = 0; i < 200; ++i) Wake_all_IEC_retr();
    for (auto& p : producers) p.join();
    ASSERT_TRUE(Spin_until([] { return !IEC_retr_threads[u].Is_running(); })) << round;
    ASSERT_TRUE(Spin_until([] { return Worker_thread::Live_count() == 0; })) << round;
  }
}

// A master that holds its device back for a centre is woken when a station
// moves its read position on, and only while it is marked waiting.
TEST_F(Threads_concurrency, AStationMovingOnWakesTheMasterWaitingForIt) {
  constexpr int ch = 4, u = 2;
  Reset_event_ring();
  Thread_mark mark = IEC_acq_threads[ch].Begin();
  const uint32_t generation = mark.Generation();
  IEC_acq_threads[ch].Attach(generation, Start_thread<Woken_once_thread>(std::move(mark)));
  // Not marked: a reader moving on leaves the thread asleep.
  const int32_t from = Upper_channel_table[u].Ring_read_pos.load();
  ASSERT_TRUE(Event_ring_advance_read_pos(u, from, Event_ring_next(from)));
  EXPECT_TRUE(IEC_acq_threads[ch].Is_running());
  // Marked, by another thread than the reader's.
  std::thread master([] { Mark_waiting_for_centres(ch, true); });
  master.join();
  std::thread station([] {
    const int32_t at = Upper_channel_table[u].Ring_read_pos.load();
    Event_ring_advance_read_pos(u, at, Event_ring_next(at));
  });
  station.join();
  EXPECT_TRUE(Spin_until([] { return !IEC_acq_threads[ch].Is_running(); }));
  Mark_waiting_for_centres(ch, false);
  Reset_event_ring();
}

// A thread waiting on a main thread that is busy (here: not dispatching)
// ends its wait when told to terminate, and the call it gave up never runs
// later with references into its stack.
TEST_F(Threads_concurrency, ASynchronisedCallEndsWhenItsThreadIsToldToEnd) {
  std::atomic<int> result{-1};
  std::atomic<bool> ran{false}, release{false};
  Synchronizing_thread* t = Start_thread<Synchronizing_thread>(result, ran, release);
  ASSERT_TRUE(Spin_until([&] { return result == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // inside the wait
  EXPECT_EQ(result, 2);
  t->Terminate();
  EXPECT_TRUE(Spin_until([&] { return result == 0; })) << "given up, not run";
  release = true;
  EXPECT_TRUE(Spin_until([] { return Worker_thread::Live_count() == 0; }));
  EXPECT_TRUE(Worker_thread::Wait_all_ended(100));  // dispatches the posted call
  EXPECT_FALSE(ran);
}

}  // namespace
