#include "platform/Clock.h"

#include <ctime>
#include <cerrno>
#include <cstring>

#include "platform/Platform_log.h"

namespace {
Time_record From_tm(const std::tm& tm, long nsec) {
  Time_record t;
  t.wYear = static_cast<uint16_t>(tm.tm_year + 1900);
  t.wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
  t.wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  t.wDay = static_cast<uint16_t>(tm.tm_mday);
  t.wHour = static_cast<uint16_t>(tm.tm_hour);
  t.wMinute = static_cast<uint16_t>(tm.tm_min);
  t.wSecond = static_cast<uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  t.wMilliseconds = static_cast<uint16_t>(nsec / 1000000);
  return t;
}

Real_clock real_clock;
std::atomic<Clock*> current_clock{nullptr};
}  // namespace

Time_record Real_clock::Local_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  return From_tm(tm, ts.tv_nsec);
}

Time_record Real_clock::Utc_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  return From_tm(tm, ts.tv_nsec);
}

int64_t Real_clock::Steady_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool Real_clock::Set_local(const Time_record& t) {
  if (!Time_record_valid(t)) {
    Platform_log("Clock not set: invalid time");
    return false;
  }
  std::tm tm{};
  tm.tm_year = t.wYear - 1900;
  tm.tm_mon = t.wMonth - 1;
  tm.tm_mday = t.wDay;
  tm.tm_hour = t.wHour;
  tm.tm_min = t.wMinute;
  tm.tm_sec = t.wSecond;
  tm.tm_isdst = -1;
  const time_t secs = mktime(&tm);
  timespec ts{};
  ts.tv_sec = secs;
  ts.tv_nsec = static_cast<long>(t.wMilliseconds) * 1000000;
  if (secs == static_cast<time_t>(-1) || clock_settime(CLOCK_REALTIME, &ts) != 0) {
    const int err = errno;
    // One line until a set succeeds: a station without the right would
    // otherwise fill its log every clock message.
    if (!set_failure_logged_.exchange(true))
      Platform_log(std::string("Clock set failed: ") + std::strerror(err));
    return false;
  }
  set_failure_logged_ = false;
  return true;
}

Fake_clock::Fake_clock(const Time_record& local_start, int utc_offset_minutes)
    : local_ms_(Time_record_to_ms(local_start)), offset_min_(utc_offset_minutes) {}

Time_record Fake_clock::Local_now() {
  std::lock_guard<std::mutex> l(m_);
  return Time_record_from_ms(local_ms_);
}
Time_record Fake_clock::Utc_now() {
  std::lock_guard<std::mutex> l(m_);
  return Time_record_from_ms(local_ms_ - offset_min_ * 60000LL);
}
int64_t Fake_clock::Steady_ms() {
  std::lock_guard<std::mutex> l(m_);
  return steady_ms_;
}
bool Fake_clock::Set_local(const Time_record& t) {
  std::lock_guard<std::mutex> l(m_);
  if (refuse_set_ || !Time_record_valid(t)) return false;
  local_ms_ = Time_record_to_ms(t);
  ++set_count_;
  last_set_ = t;
  return true;
}
void Fake_clock::Advance_ms(int64_t ms) {
  std::lock_guard<std::mutex> l(m_);
  local_ms_ += ms;
  steady_ms_ += ms;
}
void Fake_clock::Set_local_time(const Time_record& t) {
  std::lock_guard<std::mutex> l(m_);
  local_ms_ = Time_record_to_ms(t);
}
void Fake_clock::Set_utc_offset_minutes(int m) {
  std::lock_guard<std::mutex> l(m_);
  offset_min_ = m;
}

Clock& Sys_clock() {
  Clock* c = current_clock.load(std::memory_order_acquire);
  return c ? *c : real_clock;
}

void Set_sys_clock(Clock* c) { current_clock.store(c, std::memory_order_release); }
