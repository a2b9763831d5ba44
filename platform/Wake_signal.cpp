#include "platform/Wake_signal.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>

// The kernel sleeps on the word itself.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void Wake_signal::Signal() {
  if (signalled_.load(std::memory_order_relaxed)) return;
  if (signalled_.exchange(true)) return;
  if (fd_waiters_.load() > 0) Kick_event();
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
  // A pause is the one wait of an idle field thread, several times a second
  // on every silent line: it sleeps on the closed word alone, one call per
  // pause, where the condition costs a second call to leave its lock.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    // Absolute on the monotonic clock: a wake-up for nothing waits only
    // the rest.
    const long r = syscall(SYS_futex, &closed_, FUTEX_WAIT_BITSET_PRIVATE, 0u, &deadline, nullptr,
                           FUTEX_BITSET_MATCH_ANY);
    if (Closed()) return true;
    if (r == 0 || errno == EINTR || errno == EAGAIN) continue;
    if (errno == ETIMEDOUT) return false;
    break;  // a kernel without the call: the condition waits
  }
  std::unique_lock<std::mutex> l(m_);
  return cv_.wait_for(l, std::chrono::milliseconds(ms), [this] { return Closed(); });
}

Wake_signal::~Wake_signal() {
  const int e = event_fd_.load();
  if (e >= 0) close(e);
}

void Wake_signal::Kick_event() {
  const int e = event_fd_.load();
  const uint64_t one = 1;
  if (e >= 0 && write(e, &one, sizeof one) < 0) {
    // Full (it never is: the owner drains it after each wait) or gone.
  }
}

int Wake_signal::Begin_fd_wait() {
  int e = event_fd_.load();
  if (e < 0) {
    e = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (e < 0) return -1;
    event_fd_.store(e);
  }
  // Counted before the owner looks at the signal (Pending): a signal given
  // in between is either seen there or kicks the event (Signal), never lost.
  fd_waiters_.fetch_add(1);
  return e;
}

bool Wake_signal::End_fd_wait(bool kicked) {
  // A kick that comes after the poll is left for the next wait, which it
  // only ends early once.
  uint64_t drained = 0;
  if (kicked && read(event_fd_.load(), &drained, sizeof drained) < 0) {
    // Taken by nobody else: the owner alone waits.
  }
  fd_waiters_.fetch_sub(1);
  return signalled_.exchange(false) || Closed();
}

bool Wake_signal::Wait_or_readable(int fd, int ms) {
  if (signalled_.exchange(false) || Closed()) return true;
  if (ms <= 0) return false;
  const int e = Begin_fd_wait();
  if (e < 0) return Wait(ms);
  bool readable = false;
  bool kicked = false;
  if (!Pending()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {e, POLLIN, 0}};
    const int r = poll(p, 2, ms);
    readable = r > 0 && p[0].revents != 0;
    kicked = r > 0 && p[1].revents != 0;
  }
  return End_fd_wait(kicked) || readable;
}

void Wake_signal::Close() {
  {
    std::lock_guard<std::mutex> l(m_);
    closed_.store(1, std::memory_order_release);
  }
  cv_.notify_all();
  syscall(SYS_futex, &closed_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  Kick_event();
}
