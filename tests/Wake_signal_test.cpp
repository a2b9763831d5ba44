// A thread's wake-up and the waits built on it: a signal is kept for the next
// wait and taken once, a pause leaves it in place, the end of a thread cuts
// its waits short, and the main thread dispatches while it waits. Every
// bound here is far beyond a sound run: a fault hangs into it and fails.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/Main_loop.h"
#include "platform/Tcp_client.h"
#include "platform/Wake_signal.h"
#include "platform/Worker_thread.h"
#include "tests/Loopback_server.h"

namespace {

constexpr int Long_ms = 120000;
constexpr int Generous_ms = 60000;

TEST(Wake_signal, ASignalIsKeptForTheNextWaitAndTakenOnce) {
  Wake_signal s;
  EXPECT_FALSE(s.Wait(0));
  s.Signal();
  s.Signal();
  EXPECT_TRUE(s.Wait(0));
  EXPECT_FALSE(s.Wait(0));
}

TEST(Wake_signal, APauseLeavesAPendingSignalForTheNextWait) {
  Wake_signal s;
  s.Signal();
  EXPECT_FALSE(s.Pause(1));
  EXPECT_TRUE(s.Wait(0));
}

TEST(Wake_signal, ASignalFromAnotherThreadEndsAWait) {
  Wake_signal s;
  std::atomic<bool> woken{false};
  std::thread waiter([&] { woken = s.Wait(Generous_ms); });
  s.Signal();
  waiter.join();
  EXPECT_TRUE(woken);
}

// A wait that serves a socket as well: the socket's octets end it, and so do
// a signal kept from before, one given while it sleeps, and a close.
TEST(Wake_signal, AWaitOnASocketEndsForItsOctetsASignalOrAClose) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Wake_signal s;
  EXPECT_FALSE(s.Wait_or_readable(fds[0], 1));
  s.Signal();
  EXPECT_TRUE(s.Wait_or_readable(fds[0], Long_ms));
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_TRUE(s.Wait_or_readable(fds[0], Long_ms));
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  for (int round = 0; round < 2; ++round) {
    std::atomic<bool> woken{false};
    std::thread waiter([&] { woken = s.Wait_or_readable(fds[0], Long_ms); });
    if (round == 0) s.Signal();
    else s.Close();
    waiter.join();
    EXPECT_TRUE(woken) << round;
  }
  close(fds[0]);
  close(fds[1]);
}

// A wait on a socket and the wake-up together ends by whichever comes: a
// signal given before the wait (even before its handle existed), one given
// while it sleeps, bytes on the socket (the signal then left alone), the
// close; and it sleeps its whole bound when none comes.
TEST(Wake_signal, AWaitOnASocketEndsByASignalByBytesOrByTheClose) {
  Loopback_server server;
  Tcp_client c("wake");
  c.Set_address("127.0.0.1", server.Port());
  c.Open();
  for (int i = 0; i < 1000 && c.Current_state() != Tcp_client::State::Connected; ++i) {
    Tcp_client::Wait_any({&c}, 10);
    if (c.Check().kind == Tcp_client::Event_kind::Connected) c.Mark_connected();
    server.Poll(0);
  }
  ASSERT_TRUE(c.Connected());
  for (int i = 0; i < 1000 && server.Accepted() == 0; ++i) server.Poll(1);

  Wake_signal s;
  s.Signal();
  EXPECT_TRUE(Tcp_client::Wait_any_or_wake({&c}, s, Long_ms));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Tcp_client::Wait_any_or_wake({&c}, s, 30));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));

  std::atomic<bool> woken{false};
  std::thread waiter([&] { woken = Tcp_client::Wait_any_or_wake({&c}, s, Long_ms); });
  s.Signal();
  waiter.join();
  EXPECT_TRUE(woken);

  ASSERT_TRUE(server.Send({1, 2, 3}));
  EXPECT_FALSE(Tcp_client::Wait_any_or_wake({&c}, s, Long_ms));
  EXPECT_EQ(c.Check().kind, Tcp_client::Event_kind::Readable);
  uint8_t in[3];
  EXPECT_EQ(c.Receive(in, 3), 3);

  std::thread closer([&] { s.Close(); });
  EXPECT_TRUE(Tcp_client::Wait_any_or_wake({&c}, s, Long_ms));
  closer.join();
  EXPECT_TRUE(Tcp_client::Wait_any_or_wake({&c}, s, Long_ms));
}

// The state letter of a thread of this process ('S' asleep), '?' unknown.
char Thread_state(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// A close from another thread reaches a pause that is already asleep, not
// only one that has still to begin.
TEST(Wake_signal, ACloseEndsAPauseThatIsAsleep) {
  Wake_signal s;
  std::atomic<pid_t> tid{0};
  std::promise<bool> ended;
  std::future<bool> result = ended.get_future();
  std::thread sleeper([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    ended.set_value(s.Pause(Long_ms));
  });
  while (tid == 0) std::this_thread::yield();
  for (int i = 0; i < 1000000 && Thread_state(tid) != 'S'; ++i) std::this_thread::yield();
  s.Close();
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(Generous_ms)), std::future_status::ready);
  sleeper.join();
  EXPECT_TRUE(result.get());
  // Closed for good: the next pause does not sleep at all.
  EXPECT_TRUE(s.Pause(Long_ms));
}

// Waits on its wake-up, then pauses through Delay_ms, both far longer than
// the test waits for it to end.
class Sleeping_thread : public Worker_thread {
 public:
  Sleeping_thread(std::atomic<bool>* waiting, std::atomic<bool>* ended_by_terminate)
      : waiting_(waiting), ended_by_terminate_(ended_by_terminate) {}

 protected:
  void Execute() override {
    *waiting_ = true;
    Wait_for_wake(Long_ms);
    Delay_ms(Long_ms);
    *ended_by_terminate_ = Terminated();
  }

 private:
  std::atomic<bool>* waiting_;
  std::atomic<bool>* ended_by_terminate_;
};

TEST(Worker_wake, TerminateEndsTheWaitAndThePauseAtOnce) {
  std::atomic<bool> waiting{false}, by_terminate{false};
  Sleeping_thread* t = Start_thread<Sleeping_thread>(&waiting, &by_terminate);
  while (!waiting) std::this_thread::yield();
  // Alive until its wait ends, which only this Terminate does.
  t->Terminate();
  EXPECT_TRUE(Worker_thread::Wait_all_ended(Generous_ms));
  EXPECT_TRUE(by_terminate);
}

// Asks the main thread for one call and ends.
class Asking_thread : public Worker_thread {
 public:
  explicit Asking_thread(std::atomic<int>* ran) : ran_(ran) {}

 protected:
  void Execute() override { Synchronize([this] { ran_->fetch_add(1); }); }

 private:
  std::atomic<int>* ran_;
};

// The main thread's wait for the workers' end runs their calls meanwhile,
// with the test's queue and with the Qt loop.
class Main_wait : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) Set_main_loop(&manual);
  }
  void TearDown() override { Set_main_loop(nullptr); }
  Manual_dispatcher manual;
};

TEST_P(Main_wait, WaitingForTheEndRunsTheCallsTheThreadsWaitFor) {
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) Start_thread<Asking_thread>(&ran);
  EXPECT_TRUE(Worker_thread::Wait_all_ended(Generous_ms));
  EXPECT_EQ(ran.load(), 3);
}

INSTANTIATE_TEST_SUITE_P(Dispatchers, Main_wait, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "manual" : "qt"; });

}  // namespace
