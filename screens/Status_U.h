// The upper-level channel state window: one row per in-use upper channel
// with its link state, drawn once a second while shown. Main thread only.
#pragma once
#include <cstdint>
#include <string>

#include "platform/Main_loop.h"
#include "screens/Screen.h"

// "OK", "Failed", "-" or the text for a stopped link.
std::string Upper_link_state_text(uint8_t link_state);

class TForm8_upper_channels : public Screen_model {
 public:
  TForm8_upper_channels();
  Timer_component Timer1{"Timer1", 1000};

  void Init_DP_status_grid();
  void Update_DP_status_values();
  void Timer1Timer();
  void FormActivate() { Rebuild_check(); }

  bool Handle(const std::string&) override { return false; }
  void Activated() override { FormActivate(); }
  void Show() override;
  void Hide() override;

 private:
  void Rebuild_check();
};
