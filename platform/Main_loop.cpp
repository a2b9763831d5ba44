#include "platform/Main_loop.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>



namespace {
Qt_dispatcher qt_dispatcher;
std::atomic<Main_dispatcher*> current{nullptr};
std::atomic<std::thread::id> main_id{};
std::atomic<bool> ending{false};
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

void Qt_dispatcher::Post(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;  // no loop: nothing would ever run it
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void Qt_dispatcher::Process_pending() {
  if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

void Manual_dispatcher::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(m_);
  q_.push_back(std::move(fn));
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

void Set_program_ending(bool e) { ending = e; }
bool Program_ending() { return ending; }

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
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (On_main_thread()) Main_loop().Process_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms < 10 ? ms : 10));
  }
}

Timer_component::Timer_component(std::string name, int interval_ms)
    : name_(std::move(name)), interval_(interval_ms) {}

Timer_component::~Timer_component() { delete qt_; }

void Timer_component::Set_enabled(bool on) {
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
