// The main thread's loop: work handed to it from other threads, message
// dispatching inside long steps, and the window timers.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class QTimer;

// Where work for the main thread is posted.
class Main_dispatcher {
 public:
  virtual ~Main_dispatcher() = default;
  virtual void Post(std::function<void()> fn) = 0;
  // Runs what is pending (the platform's "process messages").
  virtual void Process_pending() = 0;
  // Sleeps until work may be pending, Wake is called or the deadline has
  // passed (main thread); may run what is pending itself. The base sleeps on
  // a condition that Wake sets: a dispatcher whose Post calls Wake needs
  // nothing more.
  virtual void Wait_for_work(std::chrono::steady_clock::time_point deadline);
  // Ends a Wait_for_work now or, when none runs, the next one (any thread).
  virtual void Wake();

 private:
  std::mutex wake_m_;
  std::condition_variable wake_cv_;
  bool woken_ = false;
};

// Posts into the Qt event loop of the application object.
class Qt_dispatcher : public Main_dispatcher {
 public:
  void Post(std::function<void()> fn) override;
  void Process_pending() override;
  // Without an application object nothing is dispatched: the wait is then
  // the base's condition alone.
  void Wait_for_work(std::chrono::steady_clock::time_point deadline) override;
  void Wake() override;
  // Runs `queue` (something that puts an event into Qt's queue of posted
  // events, such as deleteLater) under the lock that workers post under:
  // Qt orders that queue with a lock of its own that the thread sanitizer
  // does not see.
  static void Queue_as_posted(const std::function<void()>& queue);
};

// A queue that a test drains by hand.
class Manual_dispatcher : public Main_dispatcher {
 public:
  void Post(std::function<void()> fn) override;
  void Process_pending() override;
  size_t Pending() const;

 private:
  mutable std::mutex m_;
  std::deque<std::function<void()>> q_;
};

Main_dispatcher& Main_loop();
void Set_main_loop(Main_dispatcher* d);  // nullptr: the Qt one

// The thread that runs the loop; set once at start (the program block, or a
// test's main).
void Mark_main_thread();
bool On_main_thread();

// Set when the program begins to end: waits for the main thread give up
// instead of blocking a worker forever.
void Set_program_ending(bool ending);
bool Program_ending();

// Set when the program is asked to end (a stop signal) while its loop still
// runs: a wait on the main thread for a device or a tool gives up at once,
// so that the loop can return and the program end in order. Setting it
// wakes a running Dispatch_until.
void Set_stop_requested(bool requested);
bool Stop_requested();

// Main thread: dispatches messages until done() holds or the deadline has
// passed, sleeping in between; done() is checked after every dispatch and
// after every Wake_main_wait. True when done() held.
bool Dispatch_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);
// Any thread: a running Dispatch_until checks its condition again.
void Wake_main_wait();

// Waits the given milliseconds: on the main thread while still dispatching
// messages, on a worker thread as a pause that ends at once when the thread
// is told to end. Tests replace the wait so that it moves a fake clock
// instead of sleeping.
void Delay_ms(int ms);
// As Delay_ms, but over as soon as done() holds: on the main thread it is
// checked after every dispatch and every Wake_main_wait; the test's
// replacement runs as in Delay_ms, and done() is asked after it. True when
// done() held.
bool Delay_until(int ms, const std::function<bool()>& done);
using Delay_fn = std::function<void(int)>;
void Set_delay_function(Delay_fn fn);  // empty: the real wait

// Where an exception goes that escapes a timer handler or other work of the
// main loop: the application-wide handler installs itself here, so that this
// layer needs nothing of the core. Without a hook the exception goes on up.
using Exception_hook = std::function<void(std::exception_ptr)>;
void Set_exception_hook(Exception_hook hook);  // empty: none
// Hands the exception to the hook; false when no hook is installed.
bool Handle_main_loop_exception(std::exception_ptr e);

// A window timer: interval, enabled and a handler, run on the main thread.
// State is kept here so that the start-up logic can be checked without an
// event loop; the Qt timer behind it fires only where a loop runs.
class Timer_component {
 public:
  explicit Timer_component(std::string name, int interval_ms = 1000);
  ~Timer_component();
  Timer_component(const Timer_component&) = delete;
  Timer_component& operator=(const Timer_component&) = delete;

  const std::string& Name() const { return name_; }
  void Set_enabled(bool on);
  bool Enabled() const { return enabled_; }
  void Set_interval(int ms);
  int Interval() const { return interval_; }
  void Set_handler(std::function<void()> fn) { handler_ = std::move(fn); }
  // What a firing does: the handler, when enabled. An exception from the
  // handler goes to the exception hook when one is installed.
  void Fire();

 private:
  void Apply();
  std::string name_;
  int interval_;
  bool enabled_ = false;
  std::function<void()> handler_;
  QTimer* qt_ = nullptr;
};
