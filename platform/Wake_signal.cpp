#include "platform/Wake_signal.h"

#include <linux/futex.h>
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
  Raise_handle();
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

void Wake_signal::Close() {
  {
    std::lock_guard<std::mutex> l(m_);
    closed_.store(1, std::memory_order_release);
  }
  cv_.notify_all();
  syscall(SYS_futex, &closed_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  Raise_handle();
}

Wake_signal::~Wake_signal() {
  const int fd = event_fd_.load();
  if (fd >= 0) close(fd);
}

void Wake_signal::Raise_handle() {
  // After the signal is set: an owner that made its handle before this
  // load is woken by the write, one that makes it later sees the signal
  // when it looks before its poll.
  const int fd = event_fd_.load();
  if (fd < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

int Wake_signal::Event_handle() {
  int fd = event_fd_.load();
  if (fd >= 0) return fd;
  fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return -1;
  event_fd_.store(fd);
  return fd;
}

bool Wake_signal::Take() {
  const int fd = event_fd_.load();
  if (fd >= 0) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
  }
  // Emptied first: a signal that comes after the read leaves the handle
  // readable, one that came before is taken here.
  return signalled_.exchange(false) || Closed();
}
