#include "screens/Show.h"

#include <cmath>
#include <cstdio>

#include "core/Code_tables.h"
#include "core/Common.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Reload.h"
#include "core/Windows.h"

namespace {
// The IEC quality descriptor's not-topical bit: set on every device's
// object at the load, until the device answers.
constexpr int16_t Quality_NT = 0x40;
constexpr const char* Objects = "StringGrid1";
constexpr const char* Resets = "StringGrid2";

size_t Row_of(const Object_record& o) { return static_cast<size_t>(o.Seq_no); }
}  // namespace

std::string Object_value_text(uint8_t type, double value) {
  if (type == Type_TIME) {
    const double s = std::nearbyint(value);
    if (!(s >= -2147483648.0 && s <= 2147483647.0)) return "?";
    return Date_time_text(Date_time_to_time_record(Seconds_to_DateTime(static_cast<int32_t>(s))));
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.8g", value);
  return buf;
}

bool Slot_time_set(const Slot_time& t) { return t.Day != 0 && t.Month != 0; }

std::string Slot_time_text(const Slot_time& t) {
  // No value has come with a time yet (day 0 is no date).
  if (!Slot_time_set(t)) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%u.%u.%u   %u:%u:%u.%u", t.Day, t.Month, t.Year, t.Hour, t.Minute & 0x3F,
                t.Milliseconds / 1000u, t.Milliseconds % 1000u);
  std::string s = buf;
  if (t.Source == Slot_source_invalid) s = "?" + s + "?";
  if (t.Source == Slot_source_own_clock) s += "!";
  return s;
}

std::string Object_address_text(const Object_record& o) {
  if (o.TUUP == Type_BO_TIQO) return std::to_string(o.AT_OBJ) + "-" + std::to_string(o.k103_INF_NR);
  if (o.TUUP == Type_BI && o.KONV_TUUP == Mode_MOD_IEC)
    return std::to_string(o.AT_OBJ) + "-" + std::to_string(o.AT_VALJ_TUUP);
  return std::to_string(o.AT_OBJ);
}

TForm3_IEC_objects::TForm3_IEC_objects() : Screen_model("TForm3_IEC_objects", "IEC kanalite objektid") {
  Comp("Label1").text = "";
  Comp("Label2").text = "";
  Comp("Label3").text = "Muutuste arvu nullimiseks sisesta \"Nullimise aja\" reale \"0\"";
  Comp("Button1").text = "Juhtimine Ctrl+F12";
  Comp("Button2").text = "Muutuste nullimine";
  layout_.labels = {"Label1", "Label2", "Label3"};
  layout_.grids = {{Objects, {48, 52, 28, 66, 38, 36, 112, 45, 52, 34, 119, 48}, false, Resets},
                   {Resets, {107}, true, Objects}};
  layout_.buttons = {"Button1", "Button2"};
  layout_.shortcuts = {{"Ctrl+F12", "Llita1", "Control op."}, {"Ctrl+F9", "Launchchanges1", "Launch changes"}};
  Timer1.Set_handler([this] { Timer1Timer(); });
  Timer1.Set_enabled(true);
}

void TForm3_IEC_objects::Rebuild_object_grid() {
  const size_t rows = Object_count > 0 ? static_cast<size_t>(Object_count) : 0;
  Grid(Objects).cells.clear();
  Grid(Resets).cells.clear();
  Set_row_count(Objects, rows);
  Set_row_count(Resets, rows);
  Init_object_grid();
}

void TForm3_IEC_objects::Init_object_grid() {
  Ui_grid& g = Grid(Objects);
  Ui_grid& resets = Grid(Resets);
  for (int32_t p = 1; p <= Object_count; ++p) {
    const Object_record* o = Object_at(p);
    if (!o || o->Seq_no < 1 || o->Seq_no > Object_count) continue;
    const size_t r = Row_of(*o);
    g.Set_cell(0, r, std::to_string(o->MOOTMISE_ID));
    g.Set_cell(1, r, Object_type_name(o->TUUP, o->AI_CLR_flag));
    g.Set_cell(2, r, std::to_string(static_cast<uint16_t>(o->AT_KONTR)));
    g.Set_cell(3, r, Object_address_text(*o));
    g.Set_cell(4, r, std::to_string(o->YT_KONTR_1));
    g.Set_cell(5, r, std::to_string(o->YT_OBJ));
    g.Set_cell(6, r, (o->INVERSIOON ? "¤" : "") + o->NIMI);
    for (size_t c = 7; c <= 10; ++c) g.Set_cell(c, r, " ");
    g.Set_cell(11, r, std::to_string(o->MUUTUSI.load()));
    resets.Set_cell(0, r, Date_time_text(Date_time_to_time_record(o->NULLIMISE_AEG)));
  }
  Changed_something();
}

bool TForm3_IEC_objects::Check_row_type(const Object_record& o) {
  const uint8_t t = o.TUUP;
  if (t == Type_unknown || t == Type_B_PS || t == Type_BI_ACK) return true;
  const bool named = t == Type_AI || t == Type_AI_D || Is_digital_input_code(t) ||
                     (t >= Type_BO_S_SE && t <= Type_BO_D103) || t == Type_BO_TIQO || t == Type_II ||
                     t == Type_AO || t == Type_AO_BOS || t == Type_AO_SE || t == Type_AO_T || t == Type_TIME;
  if (!named || o.Seq_no < 1 || o.Seq_no > Object_count) return false;
  const Ui_grid& g = Grid(Objects);
  const size_t r = Row_of(o);
  const std::string name = g.Cell(1, r);
  const bool name_ok = t == Type_AI ? (name == "AI" || name == "AI_CLR")
                                    : name == Object_type_name(t, o.AI_CLR_flag);
  return name_ok && g.Cell(4, r) == std::to_string(o.YT_KONTR_1) && g.Cell(5, r) == std::to_string(o.YT_OBJ);
}

void TForm3_IEC_objects::Update_object_grid() {
  Ui_grid& g = Grid(Objects);
  bool drawn = false;
  for (int32_t p = 1; p <= Object_count; ++p) {
    Object_record* o = Object_at(p);
    if (!o || !o->Changed) continue;
    o->Changed = 0;
    drawn = true;
    if (!Check_row_type(*o)) {
      if (o->Seq_no >= 1 && o->Seq_no <= Object_count) g.Set_cell(6, Row_of(*o), "Error");
      continue;
    }
    const size_t r = Row_of(*o);
    const Ring_slot s = o->Object_value_ring.Get(o->Newest_slot);
    g.Set_cell(7, r, std::to_string(o->Cur_type_id.load()));
    // A value that never came (not topical since the load, no time) is
    // shown as its quality alone, not as the stored value or a 0.
    const bool never_came = !Slot_time_set(s.time) && (s.quality & Quality_NT) != 0;
    g.Set_cell(8, r, never_came ? "" : Object_value_text(o->TUUP, s.value));
    g.Set_cell(9, r, std::to_string(static_cast<uint16_t>(s.quality)));
    g.Set_cell(10, r, Slot_time_text(s.time));
    g.Set_cell(11, r, std::to_string(o->MUUTUSI.load()));
  }
  if (drawn) Changed_something();
}

void TForm3_IEC_objects::Rebuild_check() {
  if (Take_rebuild_flag(IEC_objects_rebuild_flag)) Rebuild_object_grid();
}

void TForm3_IEC_objects::Timer1Timer() {
  Rebuild_check();
  if (!visible) return;
  const Time_record now = Current_time_record.Get();
  Comp("Label1").text =
      std::to_string(now.wDay) + "." + std::to_string(now.wMonth) + "." + std::to_string(now.wYear);
  Comp("Label2").text =
      std::to_string(now.wHour) + ":" + std::to_string(now.wMinute) + ":" + std::to_string(now.wSecond);
  Changed_something();
  Update_object_grid();
}

void TForm3_IEC_objects::FormActivate() {
  Form_hide_minutes = 0;
  Rebuild_check();
}

void TForm3_IEC_objects::Hide_control_window() {
  if (Form_model* w = Window("TForm16_juhtimine")) w->Hide();
}

void TForm3_IEC_objects::Closed() {
  Hide_control_window();
  Hide();
}

void TForm3_IEC_objects::Cell_selected(const std::string& grid, size_t row) {
  if (grid != Objects) return;
  Hide_control_window();
  current_row_ = row;
}

void TForm3_IEC_objects::Control_op_at_row(size_t row) {
  Ui_grid& g = Grid(Objects);
  const std::string type = g.Cell(1, row);
  std::string two;
  for (size_t i = 0; i < 2 && i < type.size(); ++i) two += static_cast<char>(std::tolower(type[i]));
  if (two != "bo" && two != "bi" && two != "ao") return;
  Screen_model* control = Screen("TForm16_juhtimine");
  if (!control) return;
  control->Comp("Label2").text = g.Cell(0, current_row_);
  control->Comp("Label4").text = g.Cell(6, current_row_);
  const std::string colour = two == "bi" ? "blue" : "red";
  control->Set_colour("Label2", colour);
  control->Set_colour("Label4", colour);
  control->Show();
  control->Activated();
}

void TForm3_IEC_objects::Button2Click() {
  if (Form_model* w = Window("TForm7_object_config")) w->Hide();
  for (int32_t r = 1; r <= Object_count; ++r) Grid(Resets).Set_cell(0, static_cast<size_t>(r), "0");
  Changed_something();
}

bool TForm3_IEC_objects::Handle(const std::string& h) {
  if (h == "Button1" || h == "Llita1")
    Control_op();
  else if (h == "Button2")
    Button2Click();
  else if (h == "Launchchanges1")
    Refresh_data();
  else
    return false;
  return true;
}
