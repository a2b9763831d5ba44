/*
 * These tests drive the general log, the event log and the communication trace from several
 * threads at once, then read the files back and check that lines are whole, and in most tests that
 * none is missing or doubled. The fixture sends the files to a test folder and fixes the local
 * time, so expected lines can be written out in full. Tests that need a certain interleaving hook
 * the clock: a line being written asks for the time, and the hook holds or re-enters the log at
 * that point. Writers are joined before a file is read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "core/Logs.h"
#include "core/Settings_file.h"
#include "program/Shared_state.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Platform_log.h"
#include "tests/Test_folder.h"

namespace {

// A fake clock that runs a hook on every read of the local time: the place
// where a line's own thread can come back into the log.
class Hook_clock : public Fake_clock {
 public:
  // This fixed time is why general log lines in the tests begin with "07.03.2024 09:05:12".
  Hook_clock() : Fake_clock({.wYear = 2024, .wMonth = 3, .wDay = 7, .wHour = 9, .wMinute = 5, .wSecond = 12}) {}
  std::function<void()> on_read;  // set before any thread reads
  // The hook runs on the thread that asked for the time and before it gets an answer, so a hook
  // that blocks holds up that thread's line.
  Time_record Local_now() override {
    if (on_read) on_read();
    return Fake_clock::Local_now();
  }
};

// There is no time-out: a flag that is never set hangs the test instead of failing it.
void Wait_for(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

}  // namespace

class Logs_concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    saved_wait_ = General_log_wait_ms.load();
    Conf.data_path = folder_.Path();
    Conf.Log_size_limit = 65500;
    Set_sys_clock(&clock_);
  }
  // The logs are closed while the folder and the clock still exist. The wait is put back because
  // one test shortens it for the whole process.
  void TearDown() override {
    Close_all_logs();
    Set_platform_log(nullptr);
    Set_sys_clock(nullptr);
    General_log_wait_ms = saved_wait_;
  }
  // An unreadable file fails the test but does not end it; the caller gets the lines read so far.
  std::vector<std::string> Lines(const std::string& name) {
    std::vector<std::string> lines;
    EXPECT_TRUE(Read_text_lines(folder_ / name, lines));
    return lines;
  }

  Test_folder folder_;  // puts the settings back
  int32_t saved_wait_ = 0;
  Hook_clock clock_;
};

TEST_F(Logs_concurrency, GeneralLinesFromManyThreadsArriveWholeAndNoneIsLost) {
  constexpr int threads = 8, per_thread = 200;
  const std::string tail(60, '#');  // long lines make a torn write visible
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t, &tail] {
      for (int i = 0; i < per_thread; ++i) Write_cs_log("T" + std::to_string(t) + " " + tail, 1, i);
    });
  for (auto& th : pool) th.join();

  const auto lines = Lines("cs_log.txt");
  ASSERT_EQ(lines.size(), static_cast<size_t>(threads * per_thread));
  std::set<std::string> seen;
  for (const auto& l : lines) {
    ASSERT_EQ(l.rfind("07.03.2024 09:05:12  T", 0), 0u) << l;
    seen.insert(l);
  }
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < per_thread; ++i)
      EXPECT_EQ(seen.count("07.03.2024 09:05:12  T" + std::to_string(t) + " " + tail + "   1 - " +
                           std::to_string(i)),
                1u);
  // The flag is 1 when the log is free and 0 while a line is being written, so 1 here shows that
  // the last writer released it.
  EXPECT_EQ(General_log_free.load(), 1);
}

// Acquisition threads write their points' event lines themselves: lines of
// many threads arrive whole, none lost, also across a rotation.
TEST_F(Logs_concurrency, EventLinesFromManyThreadsArriveWholeAcrossARotation) {
  constexpr int threads = 6, per_thread = 150;
  // 500 blocks of 128 bytes: the 900 lines of about 100 bytes are rotated
  // once, so the older file and the new one hold them all.
  Conf.Log_size_limit = 500;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        Event_log_item item;
        // The address carries both thread and count, so a line can be checked against itself:
        // thread 3 at count 42 gives 3042, a name of forty 'd' and the value 42.
        item.AT_OBJ = t * 1000 + i;
        item.NIMI = "Point " + std::string(40, static_cast<char>('a' + t));
        item.value = i;
        item.cause = 3;
        Write_event_log(&item);
      }
    });
  for (auto& th : pool) th.join();
  Close_event_log();
  auto lines = Lines("event_log.txt");
  std::vector<std::string> bak;
  Read_text_lines(folder_ / "event_log.bak", bak);
  // Lines in the older file prove that the rotation took place; without one the test would show
  // nothing about it.
  ASSERT_FALSE(bak.empty());
  lines.insert(lines.begin(), bak.begin(), bak.end());
  std::set<int> seen;
  for (const auto& l : lines) {
    const auto at = l.find("Addr.: ");
    ASSERT_NE(at, std::string::npos) << l;
    // The number starts 7 characters on, behind "Addr.: ", and stoi stops at the first character
    // that is not a digit.
    const int addr = std::stoi(l.substr(at + 7));
    const int t = addr / 1000;
    ASSERT_NE(l.find("Name: Point " + std::string(40, static_cast<char>('a' + t)) + "\tValue= " +
                     std::to_string(addr % 1000) + "\tCause: 3"),
              std::string::npos)
        << l;
    seen.insert(addr);
  }
  // Both counts are needed: the set shows that no address is missing, the number of lines that
  // none was written twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads * per_thread));
  EXPECT_EQ(lines.size(), static_cast<size_t>(threads * per_thread));
}

TEST_F(Logs_concurrency, TraceLinesFromManyThreadsDoNotInterleave) {
  constexpr int threads = 8, per_thread = 300;
  Comm_trace_start(nullptr);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i)
        Write_comm_log_line(" -> " + std::to_string(t) + " " + std::to_string(i) + " 68 04 07 00 00 00");
    });
  for (auto& th : pool) th.join();
  // The trace stops only after the join, so all 2400 lines fall between start and stop.
  Comm_trace_stop(nullptr);

  const auto lines = Lines("Comm_log.txt");
  ASSERT_EQ(lines.size(), static_cast<size_t>(threads * per_thread));
  std::set<std::string> seen(lines.begin(), lines.end());
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < per_thread; ++i)
      EXPECT_EQ(seen.count(" -> " + std::to_string(t) + " " + std::to_string(i) + " 68 04 07 00 00 00"), 1u);
}

TEST_F(Logs_concurrency, TraceStartAndStopWhileThreadsWrite) {
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t)
    pool.emplace_back([&stop, &calls] {
      while (!stop) {
        Write_comm_log_line(" <- 10 49 01 4A 16");
        ++calls;
      }
    });
  while (calls < 4) std::this_thread::yield();
  for (int i = 0; i < 200; ++i) {
    Comm_trace_start(nullptr);
    Comm_trace_stop(nullptr);
  }
  stop = true;
  for (auto& th : pool) th.join();
  // How many lines arrive depends on timing, so only their wholeness is checked.
  for (const auto& l : Lines("Comm_log.txt")) EXPECT_EQ(l, " <- 10 49 01 4A 16");
}

TEST_F(Logs_concurrency, ReentrantLineOnTheSameThreadDoesNotDeadlock) {
  // The clock reports through the platform hook, which start-up points at
  // the general log: the line's own time stamp brings a second line in.
  Set_platform_log([](const std::string& line) { Write_cs_log(line); });
  std::atomic<int> reads{0};
  clock_.on_read = [&reads] {
    // Only the first read reports. The inner line reads the clock too, and would otherwise call
    // itself without end. It is finished while the outer line still waits for its stamp, so it
    // comes first in the file.
    if (reads++ == 0) Platform_log("Clock read");
  };
  Write_cs_log("Outer", 0, 1);
  // The hook refers to locals of this test and must be gone before they are.
  clock_.on_read = nullptr;

  const auto lines = Lines("cs_log.txt");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "07.03.2024 09:05:12  Clock read");
  EXPECT_EQ(lines[1], "07.03.2024 09:05:12  Outer   0 - 1");
  EXPECT_EQ(General_log_free.load(), 1);
}

TEST_F(Logs_concurrency, LineThatFindsTheLogBusyWaitsAndIsWritten) {
  std::atomic<bool> a_inside{false}, b_calling{false}, b_done{false};
  std::atomic<int> busy_seen{-1};
  std::atomic<bool> first{true};
  clock_.on_read = [&] {
    // Only the first reader, A, is held; B's own read of the clock passes straight through.
    if (!first.exchange(false)) return;
    busy_seen = General_log_free.load();
    a_inside = true;
    Wait_for(b_calling);
    // B raises its flag just before its call, so the pause gives it time to meet the busy log. The
    // wait in force must outlast this hold, or B would be dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  std::thread a([] { Write_cs_log("A"); });
  std::thread b([&] {
    Wait_for(a_inside);
    b_calling = true;
    Write_cs_log("B");
    b_done = true;
  });
  a.join();
  b.join();
  clock_.on_read = nullptr;

  EXPECT_EQ(busy_seen.load(), 0);
  const auto lines = Lines("cs_log.txt");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "07.03.2024 09:05:12  A");
  EXPECT_EQ(lines[1], "07.03.2024 09:05:12  B");
}

TEST_F(Logs_concurrency, LineIsDroppedWhenTheLogStaysBusyPastTheWait) {
  General_log_wait_ms = 50;
  std::atomic<bool> a_inside{false}, b_done{false};
  std::atomic<bool> first{true};
  clock_.on_read = [&] {
    if (!first.exchange(false)) return;
    a_inside = true;
    // A keeps the log until B's call has returned, so B can only come back by giving up; an
    // endless wait would hang both threads.
    Wait_for(b_done);  // held until the other line gave up
  };
  std::thread a([] { Write_cs_log("A"); });
  std::thread b([&] {
    Wait_for(a_inside);
    const auto t0 = std::chrono::steady_clock::now();
    Write_cs_log("B");
    // The bound is 10 ms below the 50 ms wait, to leave room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));
    b_done = true;
  });
  a.join();
  b.join();
  clock_.on_read = nullptr;

  EXPECT_EQ(Lines("cs_log.txt"), std::vector<std::string>{"07.03.2024 09:05:12  A"});
  // A dropped line must not leave the log marked busy.
  EXPECT_EQ(General_log_free.load(), 1);
}
