// The IEC master's restoration pauses, counted as the thread asks for them.
#pragma once
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "iec_master/IEC_acq.h"

// The thread's pauses as the master asks for them: the restoration pause
// before a reconnection is a run of 500 ms waits, (Reconnect_count_104 + 10)
// times delay_before_restoration_104 / 5 of them; a Standby pass waits two
// at the most.
class Restoration_waits {
 public:
  // The hook holds the count with it: the thread may still wait after the
  // test's end, until the fixture stops it.
  Restoration_waits() {
    comm_IEC_acq::Set_wait_hook([c = count_](int ms) {
      {
        std::lock_guard<std::mutex> l(c->m);
        c->run = ms == 500 ? c->run + 1 : 0;
        c->longest = std::max(c->longest, c->run);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 2)));
    });
  }
  // The longest run since the last call.
  int Longest() {
    std::lock_guard<std::mutex> l(count_->m);
    const int r = count_->longest;
    count_->longest = count_->run = 0;
    return r;
  }

 private:
  struct Count {
    std::mutex m;
    int run = 0, longest = 0;
  };
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};
