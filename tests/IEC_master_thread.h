// The IEC master thread of channel 1 started for real, with the main
// thread's loop pumped while the test waits for what the thread does.
#pragma once
#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/IEC_master_fixture.h"

class IEC_master_thread : public IEC_master_line {
 protected:
  void Start_thread_for_real(uint8_t dial_up = 0) {
    Thread_mark mark = IEC_acq_threads[Ch].Begin();
    const uint32_t generation = mark.Generation();
    comm_IEC_acq* t = Start_thread<comm_IEC_acq>(static_cast<uint8_t>(Ch), dial_up, std::move(mark));
    IEC_acq_threads[Ch].Attach(generation, t);
  }
  void Stop() {
    if (!IEC_acq_threads[Ch].Is_running()) return;
    IEC_acq_threads[Ch].Terminate();
    EXPECT_TRUE(Pump([] { return !IEC_acq_threads[Ch].Is_running(); }));
    EXPECT_TRUE(Worker_thread::Wait_all_ended(5000));
  }
  bool Pump(const std::function<bool()>& cond, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents();
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
  }
};
