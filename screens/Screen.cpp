#include "screens/Screen.h"

#include <memory>

#include "core/Threads.h"
#include "core/Windows.h"
#include "screens/IEC_set.h"
#include "screens/Obj_set.h"
#include "screens/Show.h"
#include "screens/Status.h"
#include "screens/Status_U.h"
#include "screens/control.h"
#include "screens/About.h"
#include "screens/Num_board.h"
#include "screens/Restart_warning.h"
#include "screens/Show_evn.h"
#include "screens/Show_rlv.h"
#include "screens/reset_c.h"

size_t Screen_model::Row_count(const std::string& grid) const {
  const auto it = rows_.find(grid);
  return it == rows_.end() ? 0 : it->second;
}

void Screen_model::Set_row_count(const std::string& grid, size_t rows) {
  rows_[grid] = rows;
  Changed_something();
}

std::string Screen_model::Colour(const std::string& component) const {
  const auto it = colours_.find(component);
  return it == colours_.end() ? "black" : it->second;
}

void Screen_model::Set_colour(const std::string& component, const std::string& colour) {
  colours_[component] = colour;
  Changed_something();
}

void Screen_model::Set_page(const std::string& page) {
  page_ = page;
  Changed_something();
}

void Screen_model::Drop_list_over_cell(const std::string& list, const std::string& grid, size_t column,
                                       size_t row, int extra_width) {
  List_state& l = lists_[list];
  l.grid = grid;
  l.column = column;
  l.row = row;
  l.extra_width = extra_width;
  const std::string text = Grid(grid).Cell(column, row);
  l.index = 0;
  for (size_t i = 0; i < l.items.size(); ++i)
    if (l.items[i] == text) {
      l.index = static_cast<int>(i);
      break;
    }
  if (l.items.empty()) l.index = -1;
  l.dropped = true;
  ++l.drops;
  Comp(list).visible = true;
  Changed_something();
}

void Screen_model::Hide_list(const std::string& list) {
  lists_[list].dropped = false;
  Comp(list).visible = false;
  Changed_something();
}

const Screen_place& Screen_model::Place(const std::string& panel) const {
  static const Screen_place none;
  const auto it = places_.find(panel);
  return it == places_.end() ? none : it->second;
}

void Screen_model::Set_place(const std::string& panel, const Screen_place& place) {
  places_[panel] = place;
  Changed_something();
}

void Screen_model::Show() {
  Form_model::Show();
  Changed_something();
}

void Screen_model::Hide() {
  Form_model::Hide();
  Changed_something();
}

bool Take_rebuild_flag(std::atomic<uint8_t>& flag) {
  if (!flag || !All_threads_running()) return false;
  flag = 0;
  return true;
}

Screen_model* Screen(const std::string& class_name) {
  return dynamic_cast<Screen_model*>(Window(class_name));
}

void Register_screens() {
  Register_window_factory("TForm16_juhtimine", [] { return std::make_unique<TForm16_juhtimine>(); });
  Register_window_factory("TForm3_IEC_objects", [] { return std::make_unique<TForm3_IEC_objects>(); });
  Register_window_factory("TForm4_downdevice_state",
                          [] { return std::make_unique<TForm4_downdevice_state>(); });
  Register_window_factory("TForm8_upper_channels", [] { return std::make_unique<TForm8_upper_channels>(); });
  Register_window_factory("TForm1", [] { return std::make_unique<TForm1>(); });
  Register_window_factory("TForm7_object_config", [] { return std::make_unique<TForm7_object_config>(); });
  Register_window_factory("TForm9_reset_controller", [] { return std::make_unique<TForm9_reset_controller>(); });
  Register_window_factory("TForm5_ralvo_objects", [] { return std::make_unique<TForm5_ralvo_objects>(); });
  Register_window_factory("TForm6_ralvo_events", [] { return std::make_unique<TForm6_ralvo_events>(); });
  Register_window_factory("TNum_Brd_Form", [] { return std::make_unique<TNum_Brd_Form>(); });
  Register_window_factory("TRestart_Warning_Form", [] { return std::make_unique<TRestart_Warning_Form>(); });
  Register_window_factory("TForm10_about", [] { return std::make_unique<TForm10_about>(); });
}
