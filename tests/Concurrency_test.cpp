// The worker-thread base: synchronised calls into the main thread from many
// threads at once, and a program that ends while threads still wait.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "program/Shared_state.h"
#include "platform/Main_loop.h"
#include "platform/Worker_thread.h"

namespace {

class Counting_thread : public Worker_thread {
 public:
  Counting_thread(int calls, int* main_counter, std::atomic<int>* done)
      : calls_(calls), main_counter_(main_counter), done_(done) {}

 protected:
  void Execute() override {
    for (int i = 0; i < calls_ && !Terminated(); ++i) {
      // The counter is touched only on the main thread.
      if (!Synchronize([this] { ++*main_counter_; })) break;
    }
    done_->fetch_add(1);
  }

 private:
  int calls_;
  int* main_counter_;
  std::atomic<int>* done_;
};

class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Set_main_loop(&loop);
  }
  void TearDown() override {
    Set_program_ending(false);
    Set_main_loop(nullptr);
  }
  // Runs the main thread's loop until the condition holds.
  template <class F>
  void Pump_until(F done) {
    for (int i = 0; i < 200000 && !done(); ++i) {
      loop.Process_pending();
      std::this_thread::yield();
    }
  }
  Manual_dispatcher loop;
};

TEST_F(Concurrency, SynchronizedCallsFromManyThreadsAllRunOnTheMainThread) {
  int counter = 0;
  std::atomic<int> done{0};
  const int threads = 6, calls = 200;
  for (int i = 0; i < threads; ++i) Start_thread<Counting_thread>(calls, &counter, &done);
  Pump_until([&] { return done.load() == threads; });
  EXPECT_EQ(done.load(), threads);
  EXPECT_EQ(counter, threads * calls);
  EXPECT_TRUE(Worker_thread::Wait_all_ended(10000));
  EXPECT_EQ(Worker_thread::Live_count(), 0);
}

TEST_F(Concurrency, WaitersGiveUpWhenTheProgramEnds) {
  int counter = 0;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) Start_thread<Counting_thread>(1000000, &counter, &done);
  // The main thread stops dispatching: the threads must not hang.
  Set_program_ending(true);
  for (int i = 0; i < 200000 && done.load() < 4; ++i) std::this_thread::yield();
  EXPECT_TRUE(Worker_thread::Wait_all_ended(10000));
  EXPECT_EQ(done.load(), 4);
  // What was posted and abandoned must not run into the ended threads.
  const int before = counter;
  loop.Process_pending();
  EXPECT_EQ(counter, before);
}

}  // namespace
