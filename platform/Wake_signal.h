// A thread's one wake-up: an auto-reset event. Any thread may Signal it; the
// owner waits on it with a bound. A signal given while nobody waits is kept
// for the next wait, so a producer never has to know whether the owner is
// asleep yet. Close makes every wait and pause end at once, for good: the
// owner is being told to end.
//
// A wait on the wake-up together with sockets (Tcp_client::Wait_any) polls
// the event handle the owner asks for: a signal then also makes that
// handle readable.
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
  // Waits the whole time unless closed, leaving a pending signal in place
  // for the next Wait; true when cut short by Close.
  bool Pause(int ms);
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire) != 0; }

  // Owner: the handle that is readable while a signal is pending (or once
  // closed), made on the first call; -1 when none can be had.
  int Event_handle();
  // Owner, after a poll on the handle: takes a pending signal and empties
  // the handle; true when one was pending (or the signal is closed).
  bool Take();

 private:
  void Raise_handle();
  std::atomic<int> event_fd_{-1};
  std::atomic<bool> signalled_{false};
  // 1 once closed; a pause sleeps on this word (the kernel compares it with
  // 0 as it puts the pause to sleep, so a close in between is never missed).
  std::atomic<uint32_t> closed_{0};
  std::atomic<int> waiters_{0};
  std::mutex m_;
  std::condition_variable cv_;
};
