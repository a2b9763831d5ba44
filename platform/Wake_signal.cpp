#include "platform/Wake_signal.h"

#include <chrono>

void Wake_signal::Signal() {
  if (signalled_.load(std::memory_order_relaxed)) return;
  if (signalled_.exchange(true)) return;
  // Both steps are sequentially consistent with the waiter's count and check
  // (Wait), so either it sees the signal or this sees it counted. The lock
  // then makes sure it is asleep in the condition, not between the check and
  // the sleep.
  if (waiters_.load() == 0) return;
  { std::lock_guard<std::mutex> l(m_); }
  cv_.notify_all();
}

bool Wake_signal::Wait(int ms) {
  if (signalled_.exchange(false) || Closed()) return true;
  if (ms <= 0) return false;
  std::unique_lock<std::mutex> l(m_);
  waiters_.fetch_add(1);
  const bool woken = cv_.wait_for(l, std::chrono::milliseconds(ms),
                                  [this] { return signalled_.exchange(false) || Closed(); });
  waiters_.fetch_sub(1);
  return woken;
}

bool Wake_signal::Pause(int ms) {
  if (Closed()) return true;
  if (ms <= 0) return false;
  std::unique_lock<std::mutex> l(m_);
  return cv_.wait_for(l, std::chrono::milliseconds(ms), [this] { return Closed(); });
}

void Wake_signal::Close() {
  {
    std::lock_guard<std::mutex> l(m_);
    closed_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}
