// A thread's one wake-up: an auto-reset event. Any thread may Signal it; the
// owner waits on it with a bound. A signal given while nobody waits is kept
// for the next wait, so a producer never has to know whether the owner is
// asleep yet. Close makes every wait and pause end at once, for good: the
// owner is being told to end. An owner that serves sockets may sleep on them
// and the signal at once (Wait_or_readable, or Begin_fd_wait / End_fd_wait
// around a poll of its own, as Tcp_client::Wait_any_or_wake does); while it
// sleeps so, the signal also kicks an event number of its own, made by the
// first such wait.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class Wake_signal {
 public:
  Wake_signal() = default;
  ~Wake_signal();
  Wake_signal(const Wake_signal&) = delete;
  Wake_signal& operator=(const Wake_signal&) = delete;

  // Cheap when a signal is already pending or nobody waits: no lock then.
  void Signal();
  // Waits at most ms for a signal and takes it; true when one came (or the
  // signal is closed), false on the time-out.
  bool Wait(int ms);
  // The same, cut short also when fd has octets to read (or its peer has
  // ended, or it failed): a thread that serves one socket sleeps on both.
  bool Wait_or_readable(int fd, int ms);
  // Owner, around a poll of its own: Begin counts it as a waiter on the
  // event number it returns (-1 when none can be had: wait otherwise) and
  // End, after the poll, takes a pending signal; true when one was pending
  // (or the signal is closed). kicked: the poll found the number readable.
  // Between the two, Pending says whether the poll may be skipped.
  int Begin_fd_wait();
  bool End_fd_wait(bool kicked);
  bool Pending() const { return signalled_.load() || Closed(); }
  // Waits the whole time unless closed, leaving a pending signal in place
  // for the next Wait; true when cut short by Close.
  bool Pause(int ms);
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire) != 0; }

 private:
  void Kick_event();
  std::atomic<bool> signalled_{false};
  // 1 once closed; a pause sleeps on this word (the kernel compares it with
  // 0 as it puts the pause to sleep, so a close in between is never missed).
  std::atomic<uint32_t> closed_{0};
  std::atomic<int> waiters_{0};
  // Owners waiting on a socket as well, and the event number that wakes
  // them (made by the first such wait).
  std::atomic<int> fd_waiters_{0};
  std::atomic<int> event_fd_{-1};
  std::mutex m_;
  std::condition_variable cv_;
};
