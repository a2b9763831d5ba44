#include "screens/Status_U.h"

#include "core/Reload.h"
#include "core/State_codes.h"
#include "core/UI_terms.h"
#include "core/Upper_channel_table.h"

namespace {
constexpr const char* Links = "StringGrid1";
}

std::string Upper_link_state_text(uint8_t s) {
  if (s == State_working) return "OK";
  if (s == State_channel_failed) return "Failed";
  if (s == State_not_yet_known) return "-";
  return UI_text(190);
}

TForm8_upper_channels::TForm8_upper_channels() : Screen_model("TForm8_upper_channels", "Ülemised kanalid") {
  layout_.grids = {{Links, {44, 39, 114, 51}, false, ""}};
  Timer1.Set_handler([this] { Timer1Timer(); });
  Set_row_count(Links, 1);
}

void TForm8_upper_channels::Init_DP_status_grid() {
  Ui_grid& g = Grid(Links);
  g.cells.clear();
  for (size_t c = 0; c < 4; ++c) g.Set_cell(c, 1, " ");
  size_t r = 0;
  for (int u = 1; u <= Upper_channel_count; ++u) {
    const Upper_channel_record& up = Upper_channel_table[u];
    if (!up.In_use) continue;
    ++r;
    g.Set_cell(0, r, std::to_string(up.Kanal));
    g.Set_cell(1, r, std::to_string(static_cast<uint16_t>(up.Port)));
    g.Set_cell(2, r, up.KOMMENTAAR);
    g.Set_cell(3, r, " ");
  }
  Set_row_count(Links, std::max<size_t>(r, 1));
}

void TForm8_upper_channels::Update_DP_status_values() {
  Ui_grid& g = Grid(Links);
  size_t r = 0;
  for (int u = 1; u <= Upper_channel_count; ++u)
    if (Upper_channel_table[u].In_use) g.Set_cell(3, ++r, Upper_link_state_text(Upper_channel_table[u].Link_state));
  Changed_something();
}

void TForm8_upper_channels::Rebuild_check() {
  if (Take_rebuild_flag(Upper_view_rebuild_flag)) Init_DP_status_grid();
}

void TForm8_upper_channels::Timer1Timer() {
  Rebuild_check();
  if (visible) Update_DP_status_values();
}

void TForm8_upper_channels::Show() {
  Screen_model::Show();
  Timer1.Set_enabled(true);
}

void TForm8_upper_channels::Hide() {
  Screen_model::Hide();
  Timer1.Set_enabled(false);
}
