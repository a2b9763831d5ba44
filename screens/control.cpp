#include "screens/control.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Command_hand_over.h"
#include "core/Common.h"
#include "core/Control_authority.h"
#include "core/Gen_interrogation.h"
#include "core/Hand_over.h"
#include "core/Logs.h"
#include "core/Object_persistence.h"
#include "core/Object_updates.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "core/Ticks.h"

Object_record* Current_object = nullptr;

namespace {
Control_single_shot single_shot;

void Run_later(int ms, std::function<void()> fn) {
  if (single_shot) {
    single_shot(ms, std::move(fn));
  } else if (QCoreApplication* app = QCoreApplication::instance()) {
    QTimer::singleShot(ms, app, std::move(fn));
  } else {
    fn();  // no loop runs that could run anything in between
  }
}

constexpr int32_t Id_interrogation = 999797;
constexpr int32_t Id_clear_fault_location = 999796;
constexpr int32_t Id_reset_all_statistics = 999799;

bool Commanded_type(uint8_t t) {
  return (t >= Type_BI && t <= Type_BI_DBL_R) || (t >= Type_BO_S_SE && t <= Type_BO_D103) ||
         t == Type_BO_TIQO || t == Type_AO || t == Type_AO_BOS || t == Type_AO_SE;
}
bool Set_in_place_type(uint8_t t) {
  return t == Type_BI_NGI || t == Type_BI_RO_NG || t == Type_BI_SGL_R || t == Type_BI_DBL_R;
}
bool Setpoint_type(uint8_t t) { return t == Type_AO || t == Type_AO_SE; }
bool Slot_protocol(uint8_t c) {
  return Is_iec_master_code(c) || c == Protocol_dnp || Is_modbus_code(c) || c == Protocol_opc;
}

// The set-point of the value field in the units the channel's thread sends;
// false when the command is to be dropped.
bool Setpoint_raw(const Object_record& obj, uint8_t protocol, int16_t prot_ver, double v, double& r) {
  const double min = obj.MIN_MAST_V;
  const double max = obj.MAX_MAST_V;
  if (Is_modbus_code(protocol) && (prot_ver == 12 || prot_ver == 14)) {
    const int shift = obj.Decimal_shift;
    r = shift == 0 ? v : v * std::pow(10.0, shift);
  } else if (Is_modbus_code(protocol) && (prot_ver == 3 || prot_ver == 4)) {
    if (v > 1.0 || v < -1.0) return false;
    r = v * (prot_ver == 4 ? 31430 : 32767);
  } else if (protocol == Protocol_opc) {
    r = min < 0 ? min + (max - min) * (v + 1) / 2 : min + (max - min) * v;
  } else if (Is_iec_master_code(protocol)) {
    r = std::fabs(v) <= 1.0 ? v * 32767 : v;
  } else {
    r = min < 0 ? ((v - min) * 2 / (max - min) - 1) * 32767 : (v - min) / (max - min) * 32767;
  }
  return true;
}

// A number typed into the six places: blanks of the mask dropped, a decimal
// comma read as a point.
bool Typed_number(const std::string& text, double& v) {
  std::string s;
  for (char c : text.substr(0, 6))
    if (c != '_') s += c == ',' ? '.' : c;
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (s.empty()) return false;
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  return end && *end == '\0' && std::isfinite(v);
}
}  // namespace

void Set_control_single_shot(Control_single_shot fn) { single_shot = std::move(fn); }

TForm16_juhtimine::TForm16_juhtimine() : Screen_model("TForm16_juhtimine", "Juhtimine") {
  const std::pair<const char*, const char*> texts[] = {
      {"Label1", "Objekti ID:"}, {"Label2", ""}, {"Label3", "Nimi:"}, {"Label4", ""},
      {"Label5", "Välja lülitamiseks:"}, {"Label7", "Shift+Ctrl+F5"},
      {"Label6", "Sisse lülitamiseks:"}, {"Label8", "Shift+Ctrl+F8"}, {"Label9", "Väärtus:"}};
  for (const auto& [name, text] : texts) {
    Comp(name).text = text;
    layout_.labels.push_back(name);
  }
  // Six places of any character but a blank, "_" in the empty ones; the
  // blanks are dropped where the value is read.
  layout_.edits = {{"MaskEdit1", "", 6, "xxxxxx;_"}};
  layout_.shortcuts = {{"Shift+Ctrl+F5", "Vlja1"}, {"Shift+Ctrl+F8", "Sisse1"}, {"Ctrl+F12", "Exit1"},
                       {"Shift+Ctrl+F2", "Off1"}, {"Shift+Ctrl+F3", "ONtoBoard1"}};
  layout_.stays_on_top = true;
}

int32_t TForm16_juhtimine::Id() const {
  const auto it = Components().find("Label2");
  if (it == Components().end()) return -1;
  char* end = nullptr;
  const long v = std::strtol(it->second.text.c_str(), &end, 10);
  if (!end || *end != '\0' || it->second.text.empty() || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max())
    return -1;
  return static_cast<int32_t>(v);
}

bool TForm16_juhtimine::Find_object_by_ID(int32_t id) {
  Current_object = nullptr;
  if (id < 0) return false;
  for (int32_t p = 1; p <= Object_count; ++p) {
    Object_record* o = Object_at(p);
    if (o && o->MOOTMISE_ID == id && Commanded_type(o->TUUP)) {
      Current_object = o;
      return true;
    }
  }
  return false;
}

void TForm16_juhtimine::Set_board_LED_bit(uint8_t flag) {
  Object_record* o = Current_object;
  if (!o || o->KONV_TUUP != Mode_IEC_RLV || o->YT_OBJ <= 0) return;
  const int32_t byte = (o->YT_OBJ - 1) / 8;  // from 0
  const int station = o->YT_KONTR_1;
  if (byte >= RLV_status_byte_count || station < 1 || station > RLV_station_count) return;
  const uint8_t bit = static_cast<uint8_t>(1u << ((o->YT_OBJ - 1) % 8));
  Shared<uint8_t>& b = RLV_status_bytes[station][byte];
  // A cleared bit is ON in the Ralvo status image.
  b = static_cast<uint8_t>(flag ? (b & ~bit) : (b | bit));
}

bool TForm16_juhtimine::Board_outp(char letter) {
  if (!Find_object_by_ID(Id()) || !Is_digital_input_code(Current_object->TUUP)) return false;
  uint8_t state;
  if (letter == 'S')
    state = 2;
  else if (letter == 'V')
    state = 1;
  else
    return false;
  Object_record& o = *Current_object;
  o.Board_state = static_cast<uint8_t>(state | 0x10);
  o.Board_cmd_pending = 1;
  o.Board_value = state;
  Mimic_refresh_flag = 1;
  return true;
}

void TForm16_juhtimine::FormActivate() {
  Set_colour("Label7", "black");
  Set_colour("Label8", "black");
  const bool found = Find_object_by_ID(Id());
  const bool setpoint = found && Setpoint_type(Current_object->TUUP);
  Comp("Label9").visible = setpoint;
  Comp("MaskEdit1").visible = setpoint;
  Comp("Label5").visible = found && !setpoint;
  Comp("Label6").visible = found && !setpoint;
  Comp("Label7").visible = found && !setpoint;
  Comp("Label8").visible = found;
  Changed_something();
}

bool TForm16_juhtimine::Handle(const std::string& h) {
  if (h == "Vlja1") {
    control_outp('V');
    Set_colour("Label7", "red");
    Set_colour("Label8", "black");
  } else if (h == "Sisse1") {
    control_outp('S');
    Set_colour("Label8", "red");
    Set_colour("Label7", "black");
  } else if (h == "Exit1") {
    Hide();
  } else if (h == "Off1") {
    if (Board_outp('V')) {
      Set_colour("Label7", "green");
      Set_colour("Label8", "black");
    }
  } else if (h == "ONtoBoard1") {
    if (Board_outp('S')) {
      Set_colour("Label8", "green");
      Set_colour("Label7", "black");
    }
  } else {
    return false;
  }
  return true;
}

// Steps for the concentrator's own objects; true when the command goes on
// to be set in place.
bool TForm16_juhtimine::Internal_command(Object_record& obj, bool on) {
  const int32_t id = obj.MOOTMISE_ID;
  if (id == Id_interrogation) {
    Gen_Interrogation(false);
    return false;
  }
  if (id == Id_clear_fault_location) {
    if (on) Clear_all_103_Failure_location_measurements();
    return false;
  }
  if (Conf.comm_errors_management) {
    if (id == Id_reset_all_statistics) {
      Reset_slot_statistics(0, 0);
      return false;
    }
    for (int c = 1; c <= Channel_count; ++c)
      for (int s = 1; s <= Controller_slots; ++s) {
        const int32_t base = Channel_table[c].Slot[s].Oleku_BI_IEC_S;
        // A slot without statistics objects (base 0) has none to reset.
        if (base != 0 && base + 4 == id) {
          Reset_slot_statistics(c, s);
          return false;
        }
      }
  }
  if (id >= Authority_command_first && id <= Authority_command_last) {
    Switch_control_authority(id, on ? 1 : 0);
  } else {
    // A channel without a connect object (0) is never the one an object
    // without a point number dials.
    for (int c = 1; c <= Channel_count; ++c) {
      Channel_record& ch = Channel_table[c];
      if (ch.LOOMISE_BO_IEC_S <= 0 || ch.LOOMISE_BO_IEC_S != obj.YT_OBJ) continue;
      if (!on)
        ch.Call_request = 3;
      else if (ch.Call_request != 6)
        Request_connection(ch);
      return false;
    }
  }
  return Set_in_place_type(obj.TUUP);
}

void TForm16_juhtimine::Set_in_place(Object_record& obj, bool on) {
  const int slot = obj.Newest_slot;
  const uint8_t type_id = obj.TUUP == Type_BI_SGL_R ? 1 : 3;
  Set_board_LED_bit(on ? 1 : 0);
  if (slot >= 1 && slot <= Ring_slots) {
    // The double-point coding of every binary state: 2 ON, 1 OFF.
    obj.Object_value_ring.Set_value(slot, on ? 2.0 : 1.0);
    obj.Object_value_ring.Type_id[slot] = type_id;
  }
  obj.Cur_type_id = type_id;
  obj.Changed = 1;
  Object_save_request = 1;
}

void TForm16_juhtimine::control_outp(char letter) {
  const bool on = letter == 'S';
  if (!Find_object_by_ID(Id())) return;
  Object_record& obj = *Current_object;
  if (obj.KONV_TUUP == Mode_INTERNAL) {
    if (!Internal_command(obj, on)) return;
  } else if (obj.KONV_TUUP == Mode_RST_BI_F) {
    for (int c = 1; c <= Channel_count; ++c) {
      const Channel_record& ch = Channel_table[c];
      const uint8_t p = ch.Protocol_code;
      if (!ch.In_use || !(p == Protocol_iec || p == Protocol_iec_cour || p == Protocol_iec_gprs ||
                          p == Protocol_iec_gprs_b || p == Protocol_iec_gprs_4 || p == Protocol_iec_bal_d))
        continue;
      if (Ack_reset_countdown == 0) Reset_BI_failure_objects(0);
      return;
    }
    return;
  }
  if (Set_in_place_type(obj.TUUP)) {
    Set_in_place(obj, on);
    return;
  }
  Slot_command(obj.MOOTMISE_ID, on, Comp("MaskEdit1").text, false);
}

// Hands the command to the first in-use controller of the object. After a
// wait for a leftover command kind the object and its slot are looked up
// afresh, since the tables may have been reloaded meanwhile.
void TForm16_juhtimine::Slot_command(int32_t id, bool on, const std::string& value_text, bool after_wait) {
  if (waiting_) {
    Write_cs_log("Contr.op.: command refused, an earlier one waits", id, 70);
    return;
  }
  if (after_wait && !Find_object_by_ID(id)) return;
  Object_record& obj = *Current_object;
  for (int c = 1; c <= Channel_count; ++c) {
    Channel_record& ch = Channel_table[c];
    if (!ch.In_use) continue;
    for (int s = 1; s <= Controller_slots; ++s) {
      Controller_record& k = ch.Slot[s];
      if (!k.In_use || k.Kontr != obj.AT_KONTR) continue;
      if (ch.TC_time_count > 0) return;
      if (after_wait) {
        // A thread may have taken a command of the channel during the wait.
        // A kind nobody took is taken back; a command that runs stays.
        if (ch.TC_request == 0) Withdraw_command(ch, s);
        const uint16_t op = k.TC_operation_type;
        if (ch.TC_request != 0 || (op != TC_none && Stage_of(op) != Command_stage::finished)) {
          Write_cs_log("Contr.op.: command refused, the slot was taken", id, 70);
          return;
        }
      }
      if (Stage_of(k.TC_operation_type) == Command_stage::finished) Withdraw_command(ch, s);
      if (k.TC_operation_type != TC_none) {
        Write_cs_log("Contr.op.: ", k.TC_operation_type, 70);
        waiting_ = true;
        Run_later(Leftover_operation_wait_ms, [this, id, on, value_text] {
          waiting_ = false;
          Slot_command(id, on, value_text, true);
        });
        return;
      }
      const uint8_t p = ch.Protocol_code;
      if (p == Protocol_ralvo || p == Protocol_iec_cour) {
        Command_order order;
        order.kind = TC_kind_point;
        order.object = p == Protocol_ralvo ? obj.AT_OBJ | (on ? 0x80 : 0) : obj.AT_OBJ;
        // The Ralvo point carries its state in the object's top bit.
        if (p == Protocol_iec_cour) order.position = on ? 1 : 0;
        order.value = k.TC_value;
        if (!Place_command(ch, s, order)) Write_cs_log("Contr.op.: command refused, the slot was taken", id, 70);
        return;
      }
      if (!Slot_protocol(p)) continue;
      Write_slot_command(ch, s, obj, on, value_text);
      return;
    }
  }
}

// The command of the IEC master, Modbus, DNP3 and OPC channels. Every field
// is worked out before the slot is written, so a command dropped on the way
// leaves the slot as it was; TC_request goes last.
void TForm16_juhtimine::Write_slot_command(Channel_record& ch, int slot, Object_record& obj, bool on,
                                           const std::string& value_text) {
  const Controller_record& k = ch.Slot[slot];
  const uint8_t p = ch.Protocol_code;
  const uint8_t t = obj.TUUP;
  const bool modbus = Is_modbus_code(p);
  int32_t object = obj.AT_OBJ;
  int32_t position = on ? 1 : 0;
  float value = k.TC_value;
  uint16_t operation = t;
  if (p != Protocol_dnp) {
    if (Setpoint_type(t)) {
      if (modbus && Modbus_setpoint_one_below(k.Prot_ver)) --object;
      double v;
      if (!Typed_number(value_text, v)) return;
      double r;
      if (!Setpoint_raw(obj, p, k.Prot_ver, v, r)) return;
      if (!std::isfinite(r)) {
        Write_cs_log("Contr.op.: set-point not sent, no range", obj.MOOTMISE_ID, 0);
        return;
      }
      if (p == Protocol_opc) {
        // The OPC thread writes TC_value as it is.
        value = static_cast<float>(r);
        r = std::clamp(r, -32768.0, 32767.0);
      } else {
        if (k.Prot_ver == 14 && r > 32767) {
          if (r >= 65536) return;
          r -= 65536;
        }
        if (std::nearbyint(r) > 32767) {
          Write_cs_log("Contr.op.: set-point above 32767 not sent", obj.MOOTMISE_ID,
                       static_cast<int32_t>(std::min(r, 2147483647.0)));
          return;
        }
        if (r < -32768) r = -32768;
      }
      position = static_cast<int32_t>(std::nearbyint(r));  // halves to even
    } else if (t == Type_AO_BOS) {
      if (k.Prot_ver == 4) --object;
      const double full = modbus && k.Prot_ver == 4 ? 31430 : 32767;
      // The step as entered: the stored fraction times 100 in the table's
      // own precision, so that an entered 5 is 5.
      const double step = static_cast<float>(obj.LOKS * 100.0f);
      const double range = double{obj.MAX_MAST_V} - obj.MIN_MAST_V;
      if (!(step > 0) || range == 0) {
        Write_cs_log("Contr.op.: AO_BOS step not sent, no step or range", obj.MOOTMISE_ID, 0);
        return;
      }
      float current;
      if (!Get_MOD_IEC_value(obj.k103_INF_NR, current)) return;
      double x = range * current + (on ? step : -step);
      x = std::nearbyint(x / step) * step;
      const double n = std::nearbyint(full * x / range);
      if (!std::isfinite(n)) {
        Write_cs_log("Contr.op.: AO_BOS step not sent, no number", obj.MOOTMISE_ID, 0);
        return;
      }
      position = static_cast<int32_t>(std::clamp(n, 0.0, full));
    } else if (t == Type_BO_TIQO) {
      if (position != 1) return;
      position = static_cast<int16_t>(static_cast<uint16_t>(obj.k103_INF_NR & 0xFFFF));
    }
    if (modbus)
      operation = Setpoint_type(t)   ? TC_kind_analog_output
                  : t == Type_BO_TIQO ? TC_kind_tiqo_output
                                      : TC_kind_binary_output;
  }
  if (!Setpoint_type(t)) value = static_cast<float>(position);
  Command_order order;
  order.kind = operation;
  order.object = object;
  order.position = static_cast<int16_t>(position);
  order.value = value;
  order.output_kind = obj.AT_VALJ_TUUP;
  order.object_name = obj.NIMI.substr(0, 64);
  order.object_id = obj.MOOTMISE_ID;
  if (!Place_command(ch, slot, order)) {
    Write_cs_log("Contr.op.: command refused, the slot was taken", obj.MOOTMISE_ID, 70);
    return;
  }
  obj.Cur_type_id = Setpoint_type(t) ? 48 : 45;
  if (Conf.tc_logging) Write_cs_log("Contr.op., Tiqo TC_position - TC_operation_type: ", order.position, order.kind);
}
