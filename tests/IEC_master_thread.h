// The IEC master thread of channel 1 started for real, with the main
// thread's loop pumped while the test waits for what the thread does.
#pragma once
#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/IEC_master_fixture.h"

// The master thread of a channel, started as the program starts it.
inline void Start_master_thread(int ch, uint8_t dial_up = 0) {
  Thread_mark mark = IEC_acq_threads[ch].Begin();
  const uint32_t generation = mark.Generation();
  comm_IEC_acq* t = Start_thread<comm_IEC_acq>(static_cast<uint8_t>(ch), dial_up, std::move(mark));
  IEC_acq_threads[ch].Attach(generation, t);
}
// Tells it to end and waits until it has, running the main thread's calls.
inline void Stop_master_thread(int ch, const std::function<bool(const std::function<bool()>&)>& pump) {
  if (!IEC_acq_threads[ch].Is_running()) return;
  IEC_acq_threads[ch].Terminate();
  EXPECT_TRUE(pump([ch] { return !IEC_acq_threads[ch].Is_running(); }));
  EXPECT_TRUE(Worker_thread::Wait_all_ended(5000));
}
// The thread's own waits, shortened; reads still wait in the port.
inline void Shorten_master_waits() {
  comm_IEC_acq::Set_wait_hook([](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 2))); });
}

class IEC_master_thread : public IEC_master_line {
 protected:
  void Start_thread_for_real(uint8_t dial_up = 0) { Start_master_thread(Ch, dial_up); }
  void Stop() {
    Stop_master_thread(Ch, [this](const std::function<bool()>& cond) { return Pump(cond); });
  }
  bool Pump(const std::function<bool()>& cond, int ms = 20000) { return Pump_main_loop(cond, ms); }
};
