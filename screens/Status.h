// The lower-level channel state window: one row per in-use controller of the
// channels in use or served by a dial-up line. Its two-second pass runs also
// while the window is hidden, because it keeps the Ralvo station failure
// flags, raises the alarm for a stopped controller and shows or hides the
// main window's link warning. Main thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Main_loop.h"
#include "screens/Screen.h"

class TForm4_downdevice_state : public Screen_model {
 public:
  TForm4_downdevice_state();
  Timer_component Timer1{"Timer1", 2000};

  void init_status_grid();
  void update_status_values();
  void Timer1Timer();
  void FormActivate() { Rebuild_check(); }

  bool Handle(const std::string& handler) override;
  void Activated() override { FormActivate(); }

  // By row from 1: 255 not yet seen, 1 stopped, 0 running.
  uint8_t Row_state_mark(size_t row) const { return row < marks_.size() ? marks_[row] : 255; }

 private:
  void Rebuild_check();
  std::vector<uint8_t> marks_ = std::vector<uint8_t>(1, 255);
  bool recheck_ = false;
};
