// The worker-thread base that every protocol thread derives from. A thread is
// created running (Start_thread), frees itself when Execute returns, is asked
// to end with Terminate, and hands work to the main thread with Synchronize.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

class Worker_thread {
 public:
  Worker_thread() = default;
  virtual ~Worker_thread() = default;
  Worker_thread(const Worker_thread&) = delete;
  Worker_thread& operator=(const Worker_thread&) = delete;

  void Terminate() { terminated_.store(true, std::memory_order_release); }
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }

  // Runs fn on the main thread and waits for it. Runs inline on the main
  // thread. Returns false without running it when the program is ending, so a
  // worker never hangs on a main thread that no longer dispatches.
  static bool Synchronize(const std::function<void()>& fn);

  // Threads still running, for an orderly stop.
  static int Live_count();
  // Waits (dispatching messages on the main thread) until no worker runs or
  // the time is up; true when all have ended.
  static bool Wait_all_ended(int timeout_ms);

 protected:
  virtual void Execute() = 0;

 private:
  template <class T, class... A>
  friend T* Start_thread(A&&... args);
  void Launch();
  std::atomic<bool> terminated_{false};
};

// Creates a thread object and starts it. The object deletes itself when its
// Execute returns; the pointer stays valid only until then.
template <class T, class... A>
T* Start_thread(A&&... args) {
  T* t = new T(std::forward<A>(args)...);
  t->Launch();
  return t;
}
