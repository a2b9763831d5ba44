// Program-wide state of the main window that every thread reads.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/Time_record.h"

// A time record that one thread writes and many read; a reader never sees a
// half-written record.
class Shared_time_record {
 public:
  Time_record Get() const {
    std::lock_guard<std::mutex> l(m_);
    return t_;
  }
  void Set(const Time_record& t) {
    std::lock_guard<std::mutex> l(m_);
    t_ = t;
  }

 private:
  mutable std::mutex m_;
  Time_record t_{};
};

// The clock of all threads, read once a second by the main thread.
extern Shared_time_record Current_time_record;
// The previous tick's clock, for minute and hour changes (main thread only).
extern Time_record Previous_time_record;

// Start-up state (main thread).
extern uint8_t First_tick;
extern uint8_t Startup_busy;
extern std::atomic<uint8_t> Station_active;
extern std::atomic<uint8_t> Stations_all_ok;
extern uint8_t Platform_NT;
extern Date_time Statistics_base_time;

// Modem control-line codes of the dial-up code, set at start-up from the
// setting offline_control.
extern uint8_t Offline_status_mask;
extern uint8_t Offline_drop_code;
extern uint8_t Offline_raise_code;
