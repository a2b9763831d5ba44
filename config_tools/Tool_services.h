// The device configuration tools as the IEC master and the core meet them:
// the one Tool_windows of the program (core/Tool_hand_over.h). The gateway
// calls go to the KV8 image and the KV8 transfer: a received word into the
// image of the running read (refused when none runs), a sent word from the
// shown image, the bar and the refresh to the KV8 transfer. Set_progress goes
// to the module and converter windows once they register their sink.
//
// Use: the program calls Register_tools() beside Register_screens() before
// start-up; it makes the KV8 transfer (KV8_tool()), registers the services
// and enables the give-up clock. Tests may build a Tool_services over a
// KV8_transfer of their own and register it with Register_tool_windows.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config_tools/KV8_conf.h"
#include "core/Tool_hand_over.h"

class Tool_services : public Tool_windows {
 public:
  explicit Tool_services(KV8_transfer& kv8) : kv8_(kv8) {}

  void Refresh_progress_bar_1(int16_t value) override;
  void Hide_progress_bar_1() override;
  void Refresh_all_grids(int32_t mode) override;
  void Set_progress(Tool_bar bar, int position) override;
  void Start_progress(int16_t kontr, bool write) override;
  int32_t Image_word_count() override;
  uint16_t Get_word(int32_t index) override;
  bool Set_word(int32_t index, uint16_t value, uint8_t& changed_a, uint8_t& changed_b, uint16_t mask) override;

  // The module and converter windows' bars; empty: none shown.
  void Set_progress_sink(std::function<void(Tool_bar, int)> sink);

 private:
  KV8_transfer& kv8_;
  std::mutex sink_lock_;
  std::function<void(Tool_bar, int)> sink_;
};

// Makes the tools and registers them (once; before start-up): the gateway
// tool, and the factories of the module and converter windows, whose bars
// the master's progress reaches.
void Register_tools();
// The main-menu items of the module kinds and of the converter: the window
// opened; false for another item.
bool Run_tool_menu_item(const std::string& item);
// The program's gateway tool and the services; nullptr before Register_tools().
KV8_transfer* KV8_tool();
std::shared_ptr<Tool_services> Tool_service();
