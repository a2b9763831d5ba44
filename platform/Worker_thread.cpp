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

struct Sync_call {
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool done = false;
  bool abandoned = false;
};
}  // namespace

void Worker_thread::Launch() {
  live.fetch_add(1);
  std::thread([this] {
    try {
      Execute();
    } catch (const std::exception& e) {
      // A thread's step must never take the program down with it.
      Platform_log(std::string("Thread ended by exception: ") + e.what());
    } catch (...) {
      Platform_log("Thread ended by exception");
    }
    delete this;
    live.fetch_sub(1);
  }).detach();
}

bool Worker_thread::Synchronize(const std::function<void()>& fn) {
  if (On_main_thread()) {
    fn();
    return true;
  }
  if (Program_ending()) return false;
  auto call = std::make_shared<Sync_call>();
  Main_loop().Post([call, fn] {
    {
      std::lock_guard<std::mutex> l(call->m);
      if (call->abandoned) return;
      call->started = true;
    }
    try {
      fn();
    } catch (...) {
      Platform_log("Exception in a synchronised call");
    }
    {
      std::lock_guard<std::mutex> l(call->m);
      call->done = true;
    }
    call->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(call->m);
  for (;;) {
    if (call->cv.wait_for(l, std::chrono::milliseconds(50), [&] { return call->done; }))
      return true;
    if (Program_ending() && !call->started) {
      // Nobody will run it: give up, and make sure it never runs later with
      // references into this thread's stack.
      call->abandoned = true;
      return false;
    }
  }
}

int Worker_thread::Live_count() { return live.load(); }

bool Worker_thread::Wait_all_ended(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (live.load() > 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (On_main_thread()) Main_loop().Process_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
