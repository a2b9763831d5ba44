// The worker-thread base that every protocol thread derives from. A thread is
// created running (Start_thread), frees itself when Execute returns, is asked
// to end with Terminate, and hands work to the main thread with Synchronize.
// Each thread sleeps on its one wake-up (Wait_for_wake) that its producers
// signal and that Terminate ends at once. A thread keeps its serial port in
// a Thread_port, so that Terminate also ends a read or write under way on
// it: at a low speed one read may otherwise last many seconds.
#pragma once
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/Serial_port.h"
#include "platform/Wake_signal.h"

class Worker_thread {
 public:
  Worker_thread() = default;
  virtual ~Worker_thread() = default;
  Worker_thread(const Worker_thread&) = delete;
  Worker_thread& operator=(const Worker_thread&) = delete;

  // Asks the thread to end; its waits and pauses end at once.
  void Terminate();
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }

  // The thread's wake-up, for its producers. Shared: a producer that holds
  // it signals safely even after the thread has freed itself.
  std::shared_ptr<Wake_signal> Wake_handle() const { return wake_; }
  // Sleeps until the wake-up is signalled or ms have passed; true when woken
  // or terminated.
  bool Wait_for_wake(int ms);
  // The same, cut short also when the socket fd has octets to read.
  bool Wait_for_wake_or_readable(int fd, int ms);
  // Sleeps ms unless terminated; a pending wake-up stays for the next wait.
  void Pause_ms(int ms);
  // The worker thread that runs the caller; nullptr on any other thread.
  static Worker_thread* Current();

  // Runs fn on the main thread and waits for it. Runs inline on the main
  // thread. Returns false without running it when the program is ending or
  // the calling thread has been told to terminate (also while it waits for
  // a main thread that has not begun the call), so a worker never hangs on
  // a main thread that no longer dispatches or is busy.
  static bool Synchronize(const std::function<void()>& fn);
  // Hands fn to the main thread without waiting for it (inline on the main
  // thread); dropped when the program is ending. fn must not refer to the
  // caller's stack.
  static void Post_to_main(std::function<void()> fn);

  // Threads still running, for an orderly stop.
  static int Live_count();
  // Waits (dispatching messages on the main thread) until no worker runs or
  // the time is up; true when all have ended.
  static bool Wait_all_ended(int timeout_ms);
  // Set_program_ending calls it: a synchronised call that nobody will run
  // then stops waiting at once.
  static void Notify_program_ending();
  // Where an exception that ends a thread's Execute goes, on that thread and
  // before the object is freed: the core logs it and marks the thread's
  // entry. Empty: the platform log.
  using Exception_hook = std::function<void(Worker_thread*, std::exception_ptr)>;
  static void Set_exception_hook(Exception_hook hook);

 protected:
  virtual void Execute() = 0;
  // The thread's own wake-up, for a wait on it together with sockets.
  Wake_signal& Own_wake() const { return *wake_; }

 private:
  template <class T, class... A>
  friend T* Start_thread(A&&... args);
  friend class Thread_port;
  void Launch();
  std::atomic<bool> terminated_{false};
  // The port of the thread's Thread_port, under its lock.
  std::mutex port_m_;
  Serial_port* port_ = nullptr;
  const std::shared_ptr<Wake_signal> wake_ = std::make_shared<Wake_signal>();
};

// The serial port a worker thread uses, held as a unique_ptr is, and known
// to the thread's Terminate, which interrupts it. A port set after the
// thread was told to end is interrupted as it is set. Only the owning
// thread sets and uses it; Terminate may come from any thread.
class Thread_port {
 public:
  explicit Thread_port(Worker_thread& owner) : owner_(owner) {}
  ~Thread_port() { reset(); }
  Thread_port(const Thread_port&) = delete;
  Thread_port& operator=(const Thread_port&) = delete;
  Thread_port& operator=(std::unique_ptr<Serial_port> port);
  void reset();
  Serial_port* get() const { return port_.get(); }
  Serial_port* operator->() const { return port_.get(); }
  Serial_port& operator*() const { return *port_; }
  explicit operator bool() const { return port_ != nullptr; }
  bool operator==(std::nullptr_t) const { return port_ == nullptr; }

 private:
  Worker_thread& owner_;
  std::unique_ptr<Serial_port> port_;
};

// Where the pauses of one class of threads go in tests: the hook runs in
// place of the pause (recorded, shortened or skipped). Any thread.
class Pause_hook {
 public:
  void Set(std::function<void(int)> hook);
  // Calls the hook with ms and gives true; false when none is set.
  bool Run(int ms) const;
  bool Is_set() const;

 private:
  mutable std::mutex m_;
  std::function<void(int)> hook_;
};

// Creates a thread object and starts it. The object deletes itself when its
// Execute returns; the pointer stays valid only until then.
template <class T, class... A>
T* Start_thread(A&&... args) {
  T* t = new T(std::forward<A>(args)...);
  t->Launch();
  return t;
}
