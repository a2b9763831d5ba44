#include "platform/Main_loop.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include "platform/Worker_thread.h"

namespace {
// Never destroyed: a detached worker's last wake-up (as it ends) may still
// come while the program's static objects are being destroyed.
Qt_dispatcher& qt_dispatcher = *new Qt_dispatcher;
std::atomic<Main_dispatcher*> current{nullptr};
std::atomic<std::thread::id> main_id{};
std::atomic<bool> ending{false};
std::atomic<bool> stop_requested{false};
// Dispatch_until calls running; a wake is only sent while one runs.
std::atomic<int> main_waits{0};
std::mutex delay_mutex;
Delay_fn delay_fn;
std::mutex hook_mutex;
Exception_hook exception_hook;
}  // namespace

void Set_exception_hook(Exception_hook hook) {
  std::lock_guard<std::mutex> l(hook_mutex);
  exception_hook = std::move(hook);
}

bool Handle_main_loop_exception(std::exception_ptr e) {
  Exception_hook hook;
  {
    std::lock_guard<std::mutex> l(hook_mutex);
    hook = exception_hook;
  }
  if (!hook) return false;
  hook(e);
  return true;
}

namespace {
// Work posted to the Qt loop is handed over under a lock of our own, not by
// Qt's queue alone: Qt is not built with the thread sanitizer, which then
// sees nothing that orders what a thread wrote before it posted (the work
// itself among it) before what the main thread reads as it runs the work.
// The lock is held while Qt queues its call, so that its record of the call
// is covered too.
struct Qt_posted {
  std::mutex m;
  std::deque<std::function<void()>> fns;
  // The application object began to end: a worker that posts after that
  // must not hand work to it (it is being destroyed). Set under m by a
  // routine the application runs as it ends.
  bool app_ending = false;
  bool ending_routine_added = false;
};
// Never destroyed: a detached thread may still post while the program ends.
Qt_posted& qt_posted = *new Qt_posted;

void Run_next_qt_posted() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> l(qt_posted.m);
    if (qt_posted.fns.empty()) return;
    fn = std::move(qt_posted.fns.front());
    qt_posted.fns.pop_front();
  }
  fn();
}

void App_ending() {
  std::lock_guard<std::mutex> l(qt_posted.m);
  qt_posted.app_ending = true;
}
}  // namespace

void Qt_dispatcher::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(qt_posted.m);
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || qt_posted.app_ending) return;  // no loop: nothing would ever run it
  if (!qt_posted.ending_routine_added) {
    // Runs in the application's destructor before it is gone.
    qAddPostRoutine(App_ending);
    qt_posted.ending_routine_added = true;
  }
  qt_posted.fns.push_back(std::move(fn));
  // One queued call for each piece of work: each still runs as an event of
  // its own, in the order posted.
  QMetaObject::invokeMethod(app, [] { Run_next_qt_posted(); }, Qt::QueuedConnection);
}

void Qt_dispatcher::Queue_as_posted(const std::function<void()>& queue) {
  std::lock_guard<std::mutex> l(qt_posted.m);
  queue();
}

void Qt_dispatcher::Process_pending() {
  if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

void Main_dispatcher::Wait_for_work(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> l(wake_m_);
  wake_cv_.wait_until(l, deadline, [this] { return woken_; });
  woken_ = false;
}

void Main_dispatcher::Wake() {
  {
    std::lock_guard<std::mutex> l(wake_m_);
    woken_ = true;
  }
  wake_cv_.notify_all();
}

void Qt_dispatcher::Wait_for_work(std::chrono::steady_clock::time_point deadline) {
  if (!QCoreApplication::instance()) {
    Main_dispatcher::Wait_for_work(deadline);
    return;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return;
  // The timer ends the wait at the deadline when no other event comes first.
  QTimer deadline_timer;
  deadline_timer.setSingleShot(true);
  deadline_timer.setTimerType(Qt::PreciseTimer);
  deadline_timer.start(static_cast<int>(left.count()));
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void Qt_dispatcher::Wake() {
  Main_dispatcher::Wake();
  // An empty event is enough to end the wait for more events.
  Post([] {});
}

void Manual_dispatcher::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(m_);
    q_.push_back(std::move(fn));
  }
  Wake();
}

void Manual_dispatcher::Process_pending() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(m_);
      if (q_.empty()) return;
      fn = std::move(q_.front());
      q_.pop_front();
    }
    fn();
  }
}

size_t Manual_dispatcher::Pending() const {
  std::lock_guard<std::mutex> l(m_);
  return q_.size();
}

Main_dispatcher& Main_loop() {
  Main_dispatcher* d = current.load(std::memory_order_acquire);
  return d ? *d : qt_dispatcher;
}
void Set_main_loop(Main_dispatcher* d) { current.store(d, std::memory_order_release); }

void Mark_main_thread() { main_id = std::this_thread::get_id(); }
bool On_main_thread() { return std::this_thread::get_id() == main_id.load(); }

void Set_program_ending(bool e) {
  ending = e;
  if (e) Worker_thread::Notify_program_ending();
}

bool Dispatch_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  main_waits.fetch_add(1);
  bool held = false;
  for (;;) {
    Main_loop().Process_pending();
    if ((held = done())) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    Main_loop().Wait_for_work(deadline);
  }
  main_waits.fetch_sub(1);
  return held;
}

void Wake_main_wait() {
  if (main_waits.load() > 0) Main_loop().Wake();
}
bool Program_ending() { return ending; }

void Set_stop_requested(bool requested) {
  stop_requested = requested;
  if (requested) Wake_main_wait();
}
bool Stop_requested() { return stop_requested; }

void Set_delay_function(Delay_fn fn) {
  std::lock_guard<std::mutex> l(delay_mutex);
  delay_fn = std::move(fn);
}

void Delay_ms(int ms) {
  Delay_fn fn;
  {
    std::lock_guard<std::mutex> l(delay_mutex);
    fn = delay_fn;
  }
  if (fn) {
    fn(ms);
    return;
  }
  if (ms <= 0) return;
  if (On_main_thread()) {
    Dispatch_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), [] { return false; });
  } else if (Worker_thread* t = Worker_thread::Current()) {
    t->Pause_ms(ms);
  } else {
    // A thread of neither kind has nothing to dispatch and nobody to end it.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

bool Delay_until(int ms, const std::function<bool()>& done) {
  if (done()) return true;
  Delay_fn fn;
  {
    std::lock_guard<std::mutex> l(delay_mutex);
    fn = delay_fn;
  }
  if (fn) {
    fn(ms);
    return done();
  }
  if (ms <= 0) return false;
  if (On_main_thread()) return Dispatch_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), done);
  Delay_ms(ms);
  return done();
}

Timer_component::Timer_component(std::string name, int interval_ms)
    : name_(std::move(name)), interval_(interval_ms) {}

Timer_component::~Timer_component() { delete qt_; }

void Timer_component::Set_enabled(bool on) {
  // Enabling a timer that runs leaves it running: callers that enable it
  // again and again (the keep-alive, Timer4) must not push its firing off.
  if (on && enabled_ && qt_ && qt_->isActive()) return;
  enabled_ = on;
  Apply();
}

void Timer_component::Set_interval(int ms) {
  interval_ = ms;
  Apply();
}

void Timer_component::Fire() {
  if (!enabled_ || !handler_) return;
  try {
    handler_();
  } catch (...) {
    if (!Handle_main_loop_exception(std::current_exception())) throw;
  }
}

void Timer_component::Apply() {
  // Only the real program runs a loop on the main thread; elsewhere the state
  // alone is kept.
  if (!QCoreApplication::instance() || !On_main_thread() || &Main_loop() != &qt_dispatcher) {
    return;
  }
  if (!qt_) {
    qt_ = new QTimer();
    QObject::connect(qt_, &QTimer::timeout, [this] { Fire(); });
  }
  qt_->setInterval(interval_);
  if (enabled_)
    qt_->start();
  else
    qt_->stop();
}
