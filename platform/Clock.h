// The computer's clock. Everything time-driven reads it through Sys_clock(),
// so tests put a Fake_clock in its place and never sleep out a time-out.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/Time_record.h"

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time_record Local_now() = 0;
  virtual Time_record Utc_now() = 0;
  // Milliseconds of a monotonic clock, for intervals.
  virtual int64_t Steady_ms() = 0;
  // Sets the computer's clock to a local time. False when refused.
  virtual bool Set_local(const Time_record& t) = 0;
};

class Real_clock : public Clock {
 public:
  Time_record Local_now() override;
  Time_record Utc_now() override;
  int64_t Steady_ms() override;
  bool Set_local(const Time_record& t) override;

 private:
  std::atomic<bool> set_failure_logged_{false};
};

// A clock that moves only when told to. Local time is UTC plus an offset.
class Fake_clock : public Clock {
 public:
  explicit Fake_clock(const Time_record& local_start, int utc_offset_minutes = 0);
  Time_record Local_now() override;
  Time_record Utc_now() override;
  int64_t Steady_ms() override;
  bool Set_local(const Time_record& t) override;

  void Advance_ms(int64_t ms);
  void Set_local_time(const Time_record& t);  // the wall clock jumps; steady time does not
  void Set_utc_offset_minutes(int m);
  void Refuse_set(bool refuse) { refuse_set_ = refuse; }
  int Set_count() const { return set_count_; }
  Time_record Last_set() const { return last_set_; }

 private:
  mutable std::mutex m_;
  int64_t local_ms_;
  int64_t steady_ms_ = 1000000;
  int offset_min_;
  bool refuse_set_ = false;
  int set_count_ = 0;
  Time_record last_set_{};
};

Clock& Sys_clock();
// Installs another clock (tests); nullptr goes back to the real one.
void Set_sys_clock(Clock* c);
