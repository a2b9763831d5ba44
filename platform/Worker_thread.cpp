#include "platform/Worker_thread.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/Main_loop.h"
#include "platform/Platform_log.h"

namespace {
std::atomic<int> live{0};
thread_local Worker_thread* current_thread = nullptr;

// A lock with its condition that outlives the program's static objects: a
// detached thread may still notify while the program ends.
struct Lasting_condition {
  std::mutex m;
  std::condition_variable cv;
};
// Notified when a thread ends.
Lasting_condition& ended = *new Lasting_condition;
// All synchronised calls wait on one condition, so that the program's end
// reaches every waiting worker at once.
Lasting_condition& sync_calls = *new Lasting_condition;
// The waits of a synchronised call are bounded only as a safety net: the
// call's end and the program's end both notify.
constexpr auto Sync_recheck = std::chrono::seconds(1);

struct Sync_call {
  bool started = false;
  bool done = false;
  bool abandoned = false;
};
}  // namespace

void Worker_thread::Terminate() {
  // Each step below may let the thread end and free itself: what comes
  // after a step touches no member (the wake-up is held here).
  const std::shared_ptr<Wake_signal> wake = wake_;
  terminated_.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> l(port_m_);
    if (port_) port_->Interrupt();
  }
  // A synchronised call of this thread that the main thread has not begun
  // is given up: a thread told to end never waits on a busy main thread.
  Notify_program_ending();
  wake->Close();
}

Thread_port& Thread_port::operator=(std::unique_ptr<Serial_port> port) {
  std::unique_ptr<Serial_port> old;
  {
    std::lock_guard<std::mutex> l(owner_.port_m_);
    old = std::move(port_);
    port_ = std::move(port);
    owner_.port_ = port_.get();
    // Told to end before the port was there: its first read ends at once.
    if (port_ && owner_.Terminated()) port_->Interrupt();
  }
  return *this;  // the old port closes outside the lock
}

void Thread_port::reset() { *this = nullptr; }

bool Worker_thread::Wait_for_wake(int ms) {
  if (Terminated()) return true;
  return wake_->Wait(ms);
}

bool Worker_thread::Wait_for_wake_or_readable(int fd, int ms) {
  if (Terminated()) return true;
  return wake_->Wait_or_readable(fd, ms);
}

void Worker_thread::Pause_ms(int ms) {
  if (!Terminated()) wake_->Pause(ms);
}

namespace {
std::mutex exception_hook_m;
Worker_thread::Exception_hook exception_hook;
}  // namespace

Worker_thread* Worker_thread::Current() { return current_thread; }

void Worker_thread::Launch() {
  live.fetch_add(1);
  std::thread([this] {
    current_thread = this;
    try {
      Execute();
    } catch (...) {
      // A thread's step must never take the program down with it.
      Exception_hook hook;
      {
        std::lock_guard<std::mutex> l(exception_hook_m);
        hook = exception_hook;
      }
      if (hook) {
        hook(this, std::current_exception());
      } else {
        try {
          throw;
        } catch (const std::exception& e) {
          Platform_log(std::string("Thread ended by exception: ") + e.what());
        } catch (...) {
          Platform_log("Thread ended by exception");
        }
      }
    }
    current_thread = nullptr;
    delete this;
    {
      // The main thread sees the count only under the lock, so it cannot
      // tear down its loop while this still wakes it.
      std::lock_guard<std::mutex> l(ended.m);
      live.fetch_sub(1);
      Wake_main_wait();
    }
    ended.cv.notify_all();
  }).detach();
}

void Worker_thread::Set_exception_hook(Exception_hook hook) {
  std::lock_guard<std::mutex> l(exception_hook_m);
  exception_hook = std::move(hook);
}

void Worker_thread::Notify_program_ending() {
  { std::lock_guard<std::mutex> l(sync_calls.m); }
  sync_calls.cv.notify_all();
}

bool Worker_thread::Synchronize(const std::function<void()>& fn) {
  if (On_main_thread()) {
    fn();
    return true;
  }
  const Worker_thread* self = Current();
  auto given_up = [self] { return Program_ending() || (self && self->Terminated()); };
  if (given_up()) return false;
  auto call = std::make_shared<Sync_call>();
  Main_loop().Post([call, fn] {
    {
      std::lock_guard<std::mutex> l(sync_calls.m);
      if (call->abandoned) return;
      call->started = true;
    }
    try {
      fn();
    } catch (...) {
      Platform_log("Exception in a synchronised call");
    }
    {
      std::lock_guard<std::mutex> l(sync_calls.m);
      call->done = true;
    }
    sync_calls.cv.notify_all();
  });
  std::unique_lock<std::mutex> l(sync_calls.m);
  for (;;) {
    if (sync_calls.cv.wait_for(l, Sync_recheck, [&] { return call->done || (given_up() && !call->started); })) {
      if (call->done) return true;
      // Nobody will run it: give up, and make sure it never runs later with
      // references into this thread's stack.
      call->abandoned = true;
      return false;
    }
  }
}

void Worker_thread::Post_to_main(std::function<void()> fn) {
  if (On_main_thread()) {
    fn();
    return;
  }
  if (Program_ending()) return;
  Main_loop().Post([fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      Platform_log("Exception in a posted call");
    }
  });
}

int Worker_thread::Live_count() { return live.load(); }

bool Worker_thread::Wait_all_ended(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (On_main_thread()) {
    return Dispatch_until(end, [] {
      std::lock_guard<std::mutex> l(ended.m);
      return live.load() == 0;
    });
  }
  std::unique_lock<std::mutex> l(ended.m);
  return ended.cv.wait_until(l, end, [] { return live.load() == 0; });
}

void Pause_hook::Set(std::function<void(int)> hook) {
  std::lock_guard<std::mutex> l(m_);
  hook_ = std::move(hook);
}

bool Pause_hook::Run(int ms) const {
  std::function<void(int)> hook;
  {
    std::lock_guard<std::mutex> l(m_);
    hook = hook_;
  }
  // Called outside the lock: a hook may set another.
  if (!hook) return false;
  hook(ms);
  return true;
}

bool Pause_hook::Is_set() const {
  std::lock_guard<std::mutex> l(m_);
  return static_cast<bool>(hook_);
}
