// A clock whose steady time moves on by a fifth of a second each time it is
// read: work that reads it a few times has run for seconds, without a test
// that waits them out. Installed as the system's clock while it lives.
#pragma once
#include "platform/Clock.h"

class Ticking_clock : public Fake_clock {
 public:
  Ticking_clock() : Fake_clock(Time_record{2024, 5, 3, 1, 10, 20, 30, 0}) { Set_sys_clock(this); }
  ~Ticking_clock() override { Set_sys_clock(nullptr); }
  Ticking_clock(const Ticking_clock&) = delete;
  Ticking_clock& operator=(const Ticking_clock&) = delete;
  int64_t Steady_ms() override {
    Advance_ms(200);
    return Fake_clock::Steady_ms();
  }
};
