// The KV8 window as the copy files and the formula table see it: dialogs
// that answer with a chosen file, and the labels, flags and refreshes
// counted.
#pragma once
#include <optional>
#include <string>

#include "config_tools/KV8_formulas.h"
#include "config_tools/KV8_open_save.h"

class Copy_host : public kv8_copy::Copy_file_host, public kv8_formulas::Formula_host {
 public:
  bool idle = true;
  std::optional<std::string> chosen;
  std::string number = "12 ";
  std::string title, message = "-";
  int settings_saved = 0, changed = 0, refreshed = 0, first_tab = 0;
  bool Kv8_idle() const override { return idle; }
  std::optional<std::string> Save_dialog() override { return chosen; }
  std::optional<std::string> Open_dialog() override { return chosen; }
  bool Save_settings_txt(const std::string&) override { return ++settings_saved, true; }
  std::string Number_field() const override { return number; }
  void Set_number_field(const std::string& t) override { number = t; }
  void Set_setup_title(const std::string& t) override { title = t; }
  void Message(const std::string& t) override { message = t; }
  void Changed_by_read() override { ++changed; }
  void Refresh_all_grids(int) override { ++refreshed; }
  void Show_first_tab() override { ++first_tab; }
  void Mark_formulas_changed() override {}
};
