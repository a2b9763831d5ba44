// Program-wide state of the main window that every thread reads.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/Time_record.h"

// A time record that one thread (the main thread's tick) writes and every
// thread reads for its time stamps, at every stored value: a sequence lock,
// so readers never wait for each other or for a lock and never see a
// half-written record.
class Shared_time_record {
 public:
  Time_record Get() const {
    for (;;) {
      const uint32_t before = seq_.load(std::memory_order_acquire);
      if (before & 1) continue;  // a write is under way
      // Acquire loads of the words: a word of a newer write brings that
      // write's odd count with it, and the check below sees it.
      const uint64_t a = w0_.load(std::memory_order_acquire);
      const uint64_t b = w1_.load(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == before) return Unpack(a, b);
    }
  }
  // One writer at a time (the main thread); a second writer is serialised.
  void Set(const Time_record& t) {
    std::lock_guard<std::mutex> l(writer_);
    uint64_t a, b;
    Pack(t, a, b);
    seq_.fetch_add(1, std::memory_order_relaxed);
    w0_.store(a, std::memory_order_release);
    w1_.store(b, std::memory_order_release);
    seq_.fetch_add(1, std::memory_order_release);
  }

 private:
  static void Pack(const Time_record& t, uint64_t& a, uint64_t& b) {
    a = uint64_t{t.wYear} | uint64_t{t.wMonth} << 16 | uint64_t{t.wDayOfWeek} << 32 |
        uint64_t{t.wDay} << 48;
    b = uint64_t{t.wHour} | uint64_t{t.wMinute} << 16 | uint64_t{t.wSecond} << 32 |
        uint64_t{t.wMilliseconds} << 48;
  }
  static Time_record Unpack(uint64_t a, uint64_t b) {
    auto f = [](uint64_t w, int i) { return static_cast<uint16_t>(w >> (16 * i)); };
    return Time_record{f(a, 0), f(a, 1), f(a, 2), f(a, 3), f(b, 0), f(b, 1), f(b, 2), f(b, 3)};
  }
  std::atomic<uint32_t> seq_{0};
  std::atomic<uint64_t> w0_{0};
  std::atomic<uint64_t> w1_{0};
  std::mutex writer_;
};

// The clock of all threads, read once a second by the main thread.
extern Shared_time_record Current_time_record;
// The previous tick's clock, for minute and hour changes (main thread only).
extern Time_record Previous_time_record;

// Start-up state (main thread).
extern uint8_t First_tick;
extern uint8_t Startup_busy;
extern std::atomic<uint8_t> Station_active;
extern std::atomic<uint8_t> Stations_all_ok;
extern uint8_t Platform_NT;
extern Date_time Statistics_base_time;

// Modem control-line codes of the dial-up code, set at start-up from the
// setting offline_control.
extern uint8_t Offline_status_mask;
extern uint8_t Offline_drop_code;
extern uint8_t Offline_raise_code;
