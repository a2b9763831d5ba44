#include "screens/Status.h"

#include <cmath>

#include "core/Channel_table.h"
#include "core/Hand_over.h"
#include "core/Link_services.h"
#include "core/Main_window.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "core/UI_terms.h"
#include "platform/Clock.h"
#include "platform/System_layer.h"

namespace {
constexpr const char* States = "StringGrid1";
constexpr const char* Resets = "StringGrid2";

struct Row_ref {
  int channel;
  int slot;
};

// The rows: channel 1..150, slot 1..32, the same on every pass.
std::vector<Row_ref> Rows() {
  std::vector<Row_ref> v;
  for (int c = 1; c <= Channel_count; ++c) {
    const Channel_record& ch = Channel_table[c];
    if (!ch.In_use && !ch.Dialup_pool) continue;
    for (int s = 1; s <= Controller_slots; ++s)
      if (ch.Slot[s].In_use) v.push_back({c, s});
  }
  return v;
}

// Sets the failure flag of the controller's stations: its own station, or
// else the stations of its objects. True when it went through the objects.
bool Set_station_flags(const Controller_record& k, uint8_t flag) {
  if (k.Retr_aadr >= 1 && k.Retr_aadr <= RLV_station_count) {
    RLV_station_flags[k.Retr_aadr] = flag;
    return false;
  }
  for (int32_t p = 1; p <= Object_count; ++p) {
    const Object_record* o = Object_at(p);
    if (o && o->AT_KONTR == k.Kontr && o->YT_KONTR_1 <= RLV_station_count) RLV_station_flags[o->YT_KONTR_1] = flag;
  }
  return true;
}

// A controller never reset has no reset time: its cell stays empty rather
// than showing the calendar's origin.
std::string Reset_time_text(Date_time t) { return t == 0 ? "" : Date_time_text(Date_time_to_time_record(t)); }
}  // namespace

TForm4_downdevice_state::TForm4_downdevice_state()
    : Screen_model("TForm4_downdevice_state", "Alumise taseme seadmete seisukord") {
  Comp("Label1").text = "Vigade arvu nullimiseks sisesta \"Nullimise aja\" reale \"0\"";
  Comp("Button1").text = "Heli maha !";
  Comp("Button2").text = "Vigade nullimine";
  layout_.labels = {"Label1"};
  layout_.grids = {{States, {43, 32, 32, 53, 114, 58, 49}, false, ""}, {Resets, {104}, true, States}};
  layout_.buttons = {"Button1", "Button2"};
  Timer1.Set_handler([this] { Timer1Timer(); });
  Timer1.Set_enabled(true);
  init_status_grid();
}

void TForm4_downdevice_state::init_status_grid() {
  Ui_grid& g = Grid(States);
  Ui_grid& resets = Grid(Resets);
  g.cells.clear();
  resets.cells.clear();
  for (size_t c = 0; c < 7; ++c) g.Set_cell(c, 1, " ");
  resets.Set_cell(0, 1, " ");
  const std::vector<Row_ref> rows = Rows();
  marks_.assign(rows.size() + 1, 255);
  size_t r = 0;
  for (const Row_ref& x : rows) {
    ++r;
    const Channel_record& ch = Channel_table[x.channel];
    const Controller_record& k = ch.Slot[x.slot];
    g.Set_cell(0, r, std::to_string(ch.Kanal));
    g.Set_cell(1, r, std::to_string(static_cast<uint16_t>(k.Kontr)));
    g.Set_cell(2, r, std::to_string(static_cast<uint16_t>(ch.Port)));
    g.Set_cell(3, r, std::to_string(k.Link_aadr));
    g.Set_cell(4, r, k.KOMMENTAAR);
    g.Set_cell(5, r, " ");
    g.Set_cell(6, r, " ");
    resets.Set_cell(0, r, Reset_time_text(k.Error_reset_time));
  }
  Set_row_count(States, std::max<size_t>(rows.size(), 1));
  Set_row_count(Resets, std::max<size_t>(rows.size(), 1));
}

void TForm4_downdevice_state::update_status_values() {
  Ui_grid& g = Grid(States);
  Ui_grid& resets = Grid(Resets);
  bool beep_allowed = true;
  bool stopped_seen = false;
  size_t r = 0;
  for (const Row_ref& x : Rows()) {
    ++r;
    Channel_record& ch = Channel_table[x.channel];
    Controller_record& k = ch.Slot[x.slot];
    if (r >= marks_.size()) marks_.resize(r + 1, 255);
    if (!visible && g.Cell(1, r) != std::to_string(static_cast<uint16_t>(k.Kontr))) {
      g.Set_cell(6, r, "Jama!");
      continue;
    }
    if (visible) g.Set_cell(5, r, std::to_string(k.Error_count.load()));
    const uint8_t state = k.Contr_state;
    if (state == State_working && marks_[r] != 0) {
      if (Set_station_flags(k, 0)) recheck_ = true;
    } else if (state == State_failed && (marks_[r] != 1 || recheck_)) {
      if (!ch.Dialup_pool) Set_station_flags(k, 1);
      if (!Conf.without_error_beep) Beep_enabled = 1;
    }
    std::string text;
    if (state == State_working || state == Contr_state_104_tested || state == Contr_state_transfer_from_unknown) {
      if (visible) {
        if (k.Suspect)
          text = "Susp.";
        else if (ch.Group_leader == 0)
          text = "OK";
        else
          text = ch.Reserve_member ? "OK-H" : "OK-R";
      }
      marks_[r] = 0;
    } else if (state == State_failed) {
      if (visible) text = UI_text(190);
      // The alarm sounds whether or not anyone looks at the window.
      if (Beep_enabled && beep_allowed) Sys().Beep(600, 500);
      stopped_seen = true;
      beep_allowed = false;
      marks_[r] = 1;
    } else {
      text = state == State_channel_failed ? "Failed" : "-";
    }
    if (visible || !text.empty()) {
      const uint8_t p = ch.Protocol_code;
      if (visible && (Is_iec_gprs_code(p) || p == Protocol_meter_gprs))
        text = (Gprs_channel_registered(x.channel) ? "C: " : "N: ") + text;
      if (!text.empty()) g.Set_cell(6, r, text);
    }
    if (visible && resets.Cell(0, r) == "0") {
      Channel_status_changed = 1;
      k.Request_count = 0;
      k.Error_count = 0;
      g.Set_cell(5, r, "0");
      const Date_time now = Time_record_to_date_time(Sys_clock().Local_now());
      k.Error_reset_time = now;
      resets.Set_cell(0, r, Reset_time_text(now));
      if (k.Oleku_BI_IEC_S != 0) {
        Set_AI_time_object(k.Oleku_BI_IEC_S + 2, now);
        Set_AI_status_object(k.Oleku_BI_IEC_S + 1, k.Error_count);
        Set_AI_status_object(k.Oleku_BI_IEC_S + 3, k.Request_count);
      }
    }
  }
  if (Main_window_base* m = Main_window()) {
    m->Comp("Image1").visible = stopped_seen;
    m->Comp("Label3").visible = stopped_seen;
  }
  recheck_ = false;
  Changed_something();
}

void TForm4_downdevice_state::Rebuild_check() {
  if (Take_rebuild_flag(Status_view_rebuild_flag)) init_status_grid();
}

void TForm4_downdevice_state::Timer1Timer() {
  Rebuild_check();
  update_status_values();
}

bool TForm4_downdevice_state::Handle(const std::string& h) {
  if (h == "Button1") {
    Beep_enabled = 0;
  } else if (h == "Button2") {
    const size_t n = Rows().size();
    for (size_t r = 1; r <= n; ++r) Grid(Resets).Set_cell(0, r, "0");
    Changed_something();
  } else {
    return false;
  }
  return true;
}
