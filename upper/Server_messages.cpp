#include "upper/Server_messages.h"

#include <bit>
#include <cmath>
#include <deque>
#include <mutex>
#include <string>

#include "upper/Upper_links.h"
#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Command_hand_over.h"
#include "core/Common.h"
#include "core/Control_authority.h"
#include "core/Gen_interrogation.h"
#include "core/Globals.h"
#include "core/Main_window.h"
#include "core/Logs.h"
#include "core/Object_persistence.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Protocol_codes.h"
#include "core/Reload.h"
#include "core/Settings_file.h"
#include "core/Small_files.h"
#include "core/State_codes.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "core/Hand_over.h"
#include "platform/Main_loop.h"
#include "upper/IEC104_server.h"
#include "upper/Server_link.h"

namespace {

// --- What the dispatcher saw (tests) ---------------------------------------

std::mutex seen_lock;
std::deque<Dispatched_frame>& Seen() {
  static std::deque<Dispatched_frame> d;
  return d;
}
constexpr size_t Seen_max = 1000;
long seen_count = 0;

void Record_frame(const uint8_t (&frame)[Server_frame_max], int connection) {
  std::lock_guard<std::mutex> l(seen_lock);
  // Bounded: a server that floods the link must not grow this without end.
  if (Seen().size() >= Seen_max) Seen().pop_front();
  Seen().push_back(Dispatched_frame{std::vector<uint8_t>(frame, frame + Server_frame_max), connection});
  ++seen_count;
}

Server_reply_sink& Reply_sink() {
  static Server_reply_sink s;
  return s;
}

// --- Frame fields -----------------------------------------------------------

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The bytes from the first command letter up to the end marker that each
// message needs (its L at least).
int Needed_length(uint8_t a, uint8_t b) {
  if (a == 'A' && b == 'a') return 12;  // value 9..12, control word 13..14
  if (a == '+' && b == 'a') return 10;  // set-point 9..12
  if (a == 'D' && b == 'a') return 10;  // value 9..10, flags 11..12
  if (a == 'C' && b == 'a') return 8;   // command value 9..10
  if ((a == 'M' && (b == 'r' || b == 'u')) || (a == 'S' && b == '4') || a == 'R') return 2;
  if ((b == 'r' && (a == 'A' || a == 'I' || a == 'D')) || (b == 'u' && (a == 'A' || a == 'I' || a == 'D')) ||
      (a == 'A' && b == 'q'))
    return 6;  // the object id 5..8
  return 0;  // not ours: ignored whatever it carries
}

int16_t Truncate_to_int16(double v) {
  if (!std::isfinite(v)) return 0;
  const double t = std::trunc(v);
  if (t > 32767) return 32767;
  if (t < -32768) return -32768;
  return static_cast<int16_t>(t);
}

uint8_t Round_to_byte(double v) {
  if (!std::isfinite(v)) return 0;
  const long r = std::lround(std::fmin(std::fmax(v, -1e6), 1e6));
  return static_cast<uint8_t>(r);
}

float To_float(double v) {
  if (std::isnan(v)) return 0;
  if (v > 3.4e38) return 3.4e38f;
  if (v < -3.4e38) return -3.4e38f;
  return static_cast<float>(v);
}

bool Is_board_type(uint8_t t) { return Is_digital_input_code(t) || t == Type_B_PS; }
bool Is_command_type(uint8_t t) { return t >= 30 && t <= 39; }
bool Local_authority(uint8_t c) { return c == 0 || c == Local_control_channel || c == 255; }

// --- Replies ----------------------------------------------------------------

void Reply(const uint8_t* frame, int length, int connection) {
  if (Reply_sink())
    Reply_sink()(frame, length, connection);
  else
    Send_to_server_socket(frame, length, connection);
}

int32_t Id_code(int32_t id) { return Object_ID_code(id, Own_concentrator_number); }

// Flag 0x40, milliseconds of the minute, minute, hour, day, month, year from
// the clock.
void Put_clock(uint8_t* p) {
  const Time_record t = Current_time_record.Get();
  p[0] = 0x40;
  Put16(p + 1, static_cast<uint16_t>(t.wSecond * 1000));
  p[3] = static_cast<uint8_t>(t.wMinute);
  p[4] = static_cast<uint8_t>(t.wHour);
  p[5] = static_cast<uint8_t>(t.wDay);
  p[6] = static_cast<uint8_t>(t.wMonth);
  p[7] = static_cast<uint8_t>(t.wYear % 100);
}

// Length of a refusal after a request of this first letter.
int Negative_length(uint8_t letter) {
  if (letter == 'A' || letter == 'I') return 24;
  if (letter == '+') return 16;
  return 22;
}

void Server_negative_reply(uint8_t letter, char code, int32_t id, int connection) {
  const int n = Negative_length(letter);
  uint8_t r[24] = {};
  r[1] = static_cast<uint8_t>(n - 4);
  r[3] = letter;
  r[4] = static_cast<uint8_t>(code);
  Put32(r + 5, static_cast<uint32_t>(Id_code(id)));
  r[n - 1] = 0xFF;
  Reply(r, n, connection);
}

void Server_coded_reply(const uint8_t (&req)[Server_frame_max], int32_t id, uint16_t code, int connection) {
  uint8_t r[22] = {};
  r[1] = 18;
  r[3] = 'C';
  r[4] = 'a';
  Put32(r + 5, static_cast<uint32_t>(Id_code(id)));
  r[9] = req[9];
  r[10] = req[10];
  Put16(r + 11, code);
  r[21] = 0xFF;
  Reply(r, 22, connection);
}

void Server_control_confirm(int32_t id, uint16_t value, int connection) {
  uint8_t r[22] = {};
  r[1] = 18;
  r[3] = 'C';
  r[4] = 'a';
  Put32(r + 5, static_cast<uint32_t>(Id_code(id)));
  r[9] = static_cast<uint8_t>(value);
  Put16(r + 11, 1);
  Put_clock(r + 13);
  r[21] = 0xFF;
  Reply(r, 22, connection);
}

// --- Controller slots ------------------------------------------------------

struct Slot_ref {
  int channel = 0;
  int slot = 0;
  Channel_record* ch = nullptr;
  Controller_record* k = nullptr;
};

// The first slot (channels 1..150, then slots 1..32) with the Kontr; with
// in_use_channel only in in-use channels, with in_use_slot only in-use slots.
Slot_ref Find_slot(int16_t kontr, bool in_use_channel, bool in_use_slot) {
  for (int c = 1; c <= Channel_count; ++c) {
    Channel_record& ch = Channel_table[c];
    if (in_use_channel && !ch.In_use) continue;
    for (int s = 1; s <= Controller_slots; ++s) {
      Controller_record& k = ch.Slot[s];
      if (in_use_slot && !k.In_use) continue;
      if (k.Kontr == kontr) return Slot_ref{c, s, &ch, &k};
    }
  }
  return {};
}

// The value of an object that is not running yet follows once it runs,
// when something will feed it: an internal object or a configured
// controller. '-' then, else 'x'.
void Answer_not_running(Object_record& o, uint8_t letter, int connection) {
  const bool fed = o.KONV_TUUP == Mode_INTERNAL || Find_slot(o.AT_KONTR, true, true).k != nullptr;
  if (!fed) {
    Server_negative_reply(letter, 'x', o.MOOTMISE_ID, connection);
    return;
  }
  o.Server_send_failed[1] = 1;
  o.Server_send_failed[2] = 1;
  Server_negative_reply(letter, '-', o.MOOTMISE_ID, connection);
  Resend_pending = 1;
}

void Send_newest_to_connected_servers(Object_record& o) {
  for (int n = 1; n <= 2; ++n)
    if (Server_socket_connected(n)) Send_object_to_server(o.Newest_slot, o, n);
}

// --- Role messages -----------------------------------------------------------

void Server_become_active() {
  if (Startup_busy) return;
  if (!Station_active) {
    Write_cs_log("PXR Active ");
    if (!Refresh_busy && Main_window()) Timer4_duties();
    // The partner needs a moment to let go of its connections.
    if (Conf.mirror_data_path != "?") Delay_ms(300);
    Station_active = 1;
    if (Main_window()) {
      Main_window()->Timer3.Set_interval(1000);
      Main_window()->Timer3_2.Set_interval(1000);
    }
    Reconnect_tick_count[1] = 0;
    Reconnect_tick_count[2] = 0;
    Close_104_connections_at_role_change();
    Close_Retr_Clients();
    Clear_objecs_Running_flags();
    Gen_Interrogation(false);
  }
  Station_active = 1;
  Wake_all_IEC_retr();
}

void Server_become_standby() {
  if (Station_active) {
    Write_cs_log("PXR Standby ");
    Close_104_connections_at_role_change();
  }
  Was_active = Station_active.load();
  Station_active = 0;
  Wake_all_IEC_retr();
  Links().Open_Retr_Clients();
}

// --- Reading ----------------------------------------------------------------

void Server_read_analog(Object_record* o, int32_t id, uint8_t letter, int connection) {
  if (!o || (o->TUUP != Type_AI && o->TUUP != Type_II)) {
    Server_negative_reply(letter, 'x', id, connection);
    return;
  }
  o->Server_subscribed = 1;
  if (!o->Running) {
    Answer_not_running(*o, letter, connection);
    return;
  }
  const uint8_t n = o->Newest_slot;
  const Ring_slot newest = o->Object_value_ring.Get(n);
  // The value the change records carry, worked out once when it was stored.
  const double v = o->Object_value_ring.Engineering_of(n);
  int16_t quality = 0;
  if (o->TUUP == Type_AI) quality = Limit_flags(*o, 0, To_float(v));
  if ((o->Quality_word & 0x0C00) == 0x0C00) quality = static_cast<int16_t>(quality | 0x0C00);
  Quality_to_server_flags(quality, newest.quality);
  float f = To_float(v);
  if (std::fabs(f) < o->NULLI_PIIR) {
    f = 0;
    quality = static_cast<int16_t>(quality | 0x10);
  }
  uint8_t r[24] = {};
  r[1] = 20;
  r[3] = 'A';
  r[4] = 'a';
  Put32(r + 5, static_cast<uint32_t>(Id_code(o->MOOTMISE_ID)));
  Put32(r + 9, std::bit_cast<uint32_t>(f));
  Put16(r + 13, static_cast<uint16_t>(quality));
  Put_clock(r + 15);
  r[23] = 0xFF;
  Reply(r, 24, connection);
}

void Server_read_digital(Object_record* o, int32_t id, int connection) {
  if (!o || !Is_digital_input_code(o->TUUP)) {
    Server_negative_reply('D', 'x', id, connection);
    return;
  }
  o->Server_subscribed = 1;
  if (!o->Running) {
    Answer_not_running(*o, 'D', connection);
    return;
  }
  const uint8_t newest_slot = o->Newest_slot;
  const bool board_pending = o->Board_cmd_pending != 0;
  if (board_pending) {
    // The board asked for a state the device has not confirmed yet.
    o->Cur_type_id = 3;
    if (newest_slot >= 1 && newest_slot <= Ring_slots) {
      o->Object_value_ring.Type_id[newest_slot] = 3;
      o->Object_value_ring.Quality[newest_slot] =
          static_cast<int16_t>(o->Object_value_ring.Quality[newest_slot] | 0x40);
    }
    o->Changed = 1;
  }
  const Ring_slot newest = o->Object_value_ring.Get(newest_slot);
  const int16_t value = Truncate_to_int16(newest.value);
  int16_t quality = 0;
  if (board_pending) {
    o->Board_cmd_pending = 0;
    if (o->Board_value != static_cast<float>(newest.value)) {
      quality = 1;
      o->Board_state = static_cast<uint8_t>(Round_to_byte(newest.value) | 0x30);
      Mimic_refresh_flag = 1;
    }
  }
  Quality_to_server_flags(quality, newest.quality);
  uint8_t r[22] = {};
  r[1] = 18;
  r[3] = 'D';
  r[4] = 'a';
  Put32(r + 5, static_cast<uint32_t>(Id_code(o->MOOTMISE_ID)));
  Put16(r + 9, static_cast<uint16_t>(value));
  Put16(r + 11, static_cast<uint16_t>(quality));
  Put_clock(r + 13);
  r[21] = 0xFF;
  Reply(r, 22, connection);
}

void Server_read_request(Object_record* o) {
  if (!o || (o->TUUP != Type_AI && o->TUUP != Type_II)) return;
  const Slot_ref s = Find_slot(o->AT_KONTR, true, false);
  if (s.k && s.k->Prot_ver == 12) s.k->Read_request = 1;
}

// --- Limits and boards -------------------------------------------------------

void Server_set_limit(Object_record* o, const uint8_t (&f)[Server_frame_max], int32_t id, int connection) {
  const float value = std::bit_cast<float>(Get32(f + 9));
  const uint16_t control = Get16(f + 13);
  if (!(control & 0x2000)) {
    if (o && o->TUUP == Type_AO) return;
    Server_negative_reply('A', 'x', id, connection);
    return;
  }
  // A limit that is not a number would silence or trip every comparison.
  if (!o || o->TUUP != Type_AI || !std::isfinite(value)) {
    Server_negative_reply('A', 'x', id, connection);
    return;
  }
  switch (control & 0x01F0) {
    case 0x0010: o->LOKS = value; break;
    case 0x0020: o->ALARMI_MAX = value; break;
    case 0x0040: o->ALARMI_MIN = value; break;
    case 0x0080: o->KRIITIL_ALARMI_MAX = value; break;
    case 0x0100: o->KRIITIL_ALARMI_MIN = value; break;
    default:
      Server_negative_reply('A', 'x', id, connection);
      return;
  }
  Send_newest_to_connected_servers(*o);
  Object_save_request = 1;
}

void Server_board_state(Object_record* o, const uint8_t (&f)[Server_frame_max]) {
  const int16_t value = static_cast<int16_t>(Get16(f + 9));
  const uint16_t flags = Get16(f + 11);
  if (!o || !(flags & 0x1000)) return;
  const uint8_t t = o->TUUP;
  const uint8_t slot = o->Newest_slot;
  if (t == Type_BI || (t >= Type_BI_BIT_S && t <= Type_BI_DBL_R)) {
    if (value == o->Object_value_ring.Get(slot).value) {
      o->Board_state = 0x40;
      Mimic_refresh_flag = 1;
    }
  } else if (t == Type_BI_F || t == Type_B_PS) {
    o->Object_value_ring.Set_value(slot, value);
    o->Board_state = static_cast<uint8_t>((value & 0xFF) | 0x10);
    Mimic_refresh_flag = 1;
  }
}

void Server_board_ack(int connection) {
  Mimic_ack_request = 1;
  Mimic_board_acknowledge();
  const uint8_t r[6] = {0x00, 0x02, 0x00, 'S', '5', 0xFF};
  Reply(r, 6, connection);
}

// --- Commands -----------------------------------------------------------------

void Tc_log(const std::string& text, int32_t first, int32_t second) {
  if (Conf.tc_logging) Write_cs_log(text, first, second);
}

// A slot takes a new command only when nothing of an earlier one is left:
// a command still running or not yet taken refuses; a finished operation is
// cleared; another leftover is given its time and cleared. The same for
// every command and set-point, so that no command overwrites the slot under
// the thread that executes one.
bool Slot_free_for_command(Slot_ref s) {
  if (s.ch->TC_time_count > 0 || s.ch->TC_request != 0) return false;
  const uint16_t op = s.k->TC_operation_type;
  if (Stage_of(op) == Command_stage::finished) {
    Write_cs_log("Contr.op., TC_operation_type: ", op, 4);
    Withdraw_command(*s.ch, s.slot);
  } else if (op != TC_none) {
    Write_cs_log("Contr.op., TC_operation_type II: ", op, 4);
    Delay_ms(Leftover_operation_wait_ms);
    // A kind nobody took is taken back; a command that runs stays.
    Withdraw_command(*s.ch, s.slot);
    if (s.k->TC_operation_type != TC_none && Stage_of(s.k->TC_operation_type) != Command_stage::finished)
      return false;
  }
  // The channel may have started a command during the wait.
  return s.ch->TC_time_count == 0 && s.ch->TC_request == 0;
}

// Hands the command over; false when another command took the slot first.
bool Hand_over(Slot_ref s, int32_t object, int16_t position, uint16_t operation, int32_t output_kind) {
  Command_order order;
  order.kind = operation;
  order.object = object;
  order.position = position;
  order.output_kind = output_kind;
  return Place_command(*s.ch, s.slot, order);
}

// Internal command objects (conversion mode INTERNAL).
void Internal_command(Object_record& o, uint16_t value, int connection) {
  const int32_t id = o.MOOTMISE_ID;
  for (int c = 1; c <= Channel_count; ++c) {
    Channel_record& ch = Channel_table[c];
    if (ch.LOOMISE_BO_IEC_S <= 0 || (ch.LOOMISE_BO_IEC_S != id && ch.LOOMISE_BO_IEC_S != o.YT_OBJ)) continue;
    if (value == 2) {
      if (ch.Call_request != 6) Request_connection(ch);
    } else {
      ch.Call_request = 3;
    }
    Server_control_confirm(id, value, connection);
    return;
  }
  if (id == 999797) {
    Server_control_confirm(id, value, connection);
    if (value == 2) Gen_Interrogation(false);
    return;
  }
  if (id == 999796) {
    Server_control_confirm(id, value, connection);
    if (value == 2) Clear_all_103_Failure_location_measurements();
    return;
  }
  if (id == 999799) {
    if (value == 2) Reset_slot_statistics(0, 0);
    Server_control_confirm(id, value, connection);
    return;
  }
  for (int c = 1; c <= Channel_count; ++c)
    for (int s = 1; s <= Controller_slots; ++s) {
      const int32_t base = Channel_table[c].Slot[s].Oleku_BI_IEC_S;
      if (base == 0 || id != base + 4) continue;
      if (value == 2) Reset_slot_statistics(c, s);
      Server_control_confirm(id, value, connection);
      return;
    }
  if (id >= Authority_command_first && id <= Authority_command_last) {
    Switch_control_authority(id, value == 2 ? 1 : 0);
    Server_control_confirm(id, value, connection);
    return;
  }
  Server_negative_reply('C', 'x', id, connection);
}

void Device_command(Object_record& o, const uint8_t (&f)[Server_frame_max], uint16_t value, int connection) {
  const int32_t id = o.MOOTMISE_ID;
  Tc_log("Contr.op., before HL check ", 0, 1);
  if (!Local_authority(o.Ctrl_channel)) {
    Server_coded_reply(f, id, 512, connection);
    return;
  }
  Tc_log("Contr.op., after HL check ", 0, 1);
  const Slot_ref s = Find_slot(o.AT_KONTR, false, false);
  if (!s.k) {
    Server_negative_reply('C', 'x', id, connection);
    return;
  }
  Tc_log("Contr.op., found contr. ", 0, 1);
  if (!(s.ch->In_use || s.ch->Dialup_pool) || !s.k->In_use) {
    Server_negative_reply('C', 'x', id, connection);
    return;
  }
  Tc_log("Contr.op., thr. valid ", 0, 2);
  Tc_log("Contr.op., contr. valid, TC_time_count: ", s.ch->TC_time_count, 3);
  if (!Slot_free_for_command(s)) {
    Server_negative_reply('C', 'x', id, connection);
    return;
  }
  const uint8_t protocol = s.ch->Protocol_code;
  Tc_log("Contr.op., protocol: ", protocol, 5);
  const bool on_off = value == 1 || value == 2;
  const int16_t position = value == 2 ? 1 : 0;
  switch (protocol) {
    case Protocol_ralvo:
      if (!on_off) break;
      if (!Hand_over(s, o.AT_OBJ + (value == 2 ? 0x80 : 0), s.k->TC_position, TC_kind_point, s.k->TC_output_kind))
        break;
      Tc_log("Contr.op.: ", 0, 6);
      return;
    case Protocol_iec_cour:
      if (s.k->Contr_state != State_working || !on_off) break;
      if (!Hand_over(s, o.AT_OBJ, position, TC_kind_point, s.k->TC_output_kind)) break;
      Server_control_confirm(id, value, connection);
      return;
    case Protocol_iec: case Protocol_dnp: case Protocol_modbus: case Protocol_iec_gprs: case Protocol_iec_gprs_b:
    case Protocol_iec_gprs_4: case Protocol_iec_bal_d: case Protocol_iec_tcp_ip: case Protocol_iec_b_tcp:
    case Protocol_modbus_nw: case Protocol_modbus_tcp: {
      Tc_log("Contr.op., before value check, Value: ", value, 6);
      if (!on_off) break;
      Tc_log("Contr.op., after value check, TC_object ", o.AT_OBJ, 7);
      int16_t pos = position;
      uint16_t operation = o.TUUP;
      if (Is_modbus_code(protocol)) {
        if (o.TUUP == Type_BO_TIQO) {
          if (value != 2) break;
          pos = static_cast<int16_t>(o.k103_INF_NR & 0xFFFF);
          operation = TC_kind_tiqo_output;
        } else {
          operation = TC_kind_binary_output;
        }
      }
      Tc_log("Contr.op., Tiqo TC_position - TC_operation_type: ", pos, operation);
      if (!Hand_over(s, o.AT_OBJ, pos, operation, o.AT_VALJ_TUUP)) break;
      Tc_log("Contr.op., OK, obj_type: ", o.TUUP, 8);
      return;
    }
    default:
      return;  // no command path on this protocol
  }
  Server_negative_reply('C', 'x', id, connection);
}

void Server_control_operation(Object_record* o, const uint8_t (&f)[Server_frame_max], int32_t id,
                              int connection) {
  const uint16_t value = Get16(f + 9);
  Tc_log("Contr.op. register ", 0, 0);
  if (!o || !((o->TUUP >= 20 && o->TUUP <= 39) || o->TUUP == Type_B_PS)) {
    Server_negative_reply('C', 'x', id, connection);
    return;
  }
  Tc_log("Contr.op. ID ", id, 0);
  if (o->KONV_TUUP == Mode_RST_BI_F) {
    bool acquisition = false;
    for (int c = 1; c <= Channel_count && !acquisition; ++c) {
      const Channel_record& ch = Channel_table[c];
      if (!ch.In_use) continue;
      if (Has_failure_indications(ch.Protocol_code)) acquisition = true;
    }
    if (acquisition && Ack_reset_countdown == 0) {
      Reset_BI_failure_objects(0);
      Server_control_confirm(id, value, connection);
    } else {
      Server_negative_reply('C', 'x', id, connection);
    }
    return;
  }
  if (Is_board_type(o->TUUP)) {
    const uint8_t b = static_cast<uint8_t>(value & 0xFF);
    if (value > 255 && Boards_enabled && (b == 1 || b == 2)) {
      o->Board_state = static_cast<uint8_t>(b | 0x10);
      o->Board_cmd_pending = 1;
      o->Board_value = b;
      Mimic_refresh_flag = 1;
      Server_control_confirm(id, value, connection);
    } else {
      Server_negative_reply('C', 'x', id, connection);
    }
    return;
  }
  if (!Is_command_type(o->TUUP)) {
    Server_negative_reply('C', 'x', id, connection);
    return;
  }
  if (o->KONV_TUUP == Mode_INTERNAL)
    Internal_command(*o, value, connection);
  else
    Device_command(*o, f, value, connection);
}

void Server_AO_setpoint(Object_record* o, const uint8_t (&f)[Server_frame_max], int32_t id, int connection) {
  const double v = std::bit_cast<float>(Get32(f + 9));
  if (!o || o->TUUP != Type_AO || !Local_authority(o->Ctrl_channel)) {
    Server_negative_reply('+', 'x', id, connection);
    return;
  }
  const Slot_ref s = Find_slot(o->AT_KONTR, false, false);
  if (!s.k || !(s.ch->In_use || s.ch->Dialup_pool) || !s.k->In_use || !Is_modbus_code(s.ch->Protocol_code) ||
      !Slot_free_for_command(s)) {
    Server_negative_reply('+', 'x', id, connection);
    return;
  }
  const int16_t pv = s.k->Prot_ver;
  const int32_t object = Modbus_setpoint_register(pv, o->AT_OBJ);
  double x;
  if (pv == 12 || pv == 14) {
    const int d = o->Decimal_shift ? o->Decimal_shift : o->Decimals;
    x = v * std::pow(10.0, d);
    // Unsigned registers: above 32767 the 16 bits go as they are (the cast
    // below); a value beyond 16 bits is not sent at all.
    if (pv == 14 && std::nearbyint(x) >= 65536) return;
  } else {
    const double min = o->MIN_MAST_V;
    const double max = o->MAX_MAST_V;
    const double r = (min >= 0 || pv == 3 || pv == 4) ? (v - min) / (max - min) : 2 * (v - min) / (max - min) - 1;
    x = r * (pv == 4 ? 32000 : 32767);
  }
  // A register holds 16 bits: anything else (a range of width 0, a value
  // that is not a number or far outside the range) never reaches the device.
  const double rounded = std::nearbyint(x);
  if (!std::isfinite(rounded) || rounded < -32768 || rounded > 65535) {
    Write_cs_log("AO scaling failure ", s.channel, o->AT_OBJ);
    Server_negative_reply('+', 'x', id, connection);
    return;
  }
  const int16_t position = static_cast<int16_t>(static_cast<uint16_t>(static_cast<int32_t>(rounded) & 0xFFFF));
  if (!Hand_over(s, object, position, TC_kind_analog_output, o->AT_VALJ_TUUP))
    Server_negative_reply('+', 'x', id, connection);
}

}  // namespace

void Send_newest_value_to_servers(Object_record& o) { Send_newest_to_connected_servers(o); }

void Set_server_reply_sink(Server_reply_sink sink) { Reply_sink() = std::move(sink); }

int32_t Find_object_for_server(int32_t id) { return Find_object_by_ID(id); }

void Dispatch_server_message(const uint8_t (&frame)[Server_frame_max], int connection) {
  Record_frame(frame, connection);
  const uint8_t a = frame[3];
  const uint8_t b = frame[4];
  if (connection != 1 && connection != 2) {
    Write_cs_log("Server message from an unknown connection ", connection, 0);
    return;
  }
  const int length = frame[1];
  if (length + 4 > Server_frame_max || frame[length + 3] != 0xFF || length < Needed_length(a, b)) {
    Write_cs_log("Short or broken message from Server ", length, connection);
    return;
  }
  if (a == 'M' && b == 'r') return Server_become_active();
  if (a == 'M' && b == 'u') return Server_become_standby();
  if (a == 'S' && b == '4') return Server_board_ack(connection);
  if (a == 'R') {
    for (int32_t p = 1; p <= Object_count; ++p)
      if (Object_record* o = Object_at(p)) o->Server_subscribed = 0;
    return;
  }
  const int32_t id = static_cast<int32_t>(Get32(frame + 5));
  auto object = [&]() { return Object_at(Find_object_for_server(id)); };
  if (b == 'r' && (a == 'A' || a == 'I')) return Server_read_analog(object(), id, a, connection);
  if (a == 'D' && b == 'r') return Server_read_digital(object(), id, connection);
  if (b == 'u' && (a == 'A' || a == 'D' || a == 'I')) {
    if (Object_record* o = object()) o->Server_subscribed = 0;
    return;
  }
  if (a == 'A' && b == 'q') return Server_read_request(object());
  if (a == 'A' && b == 'a') return Server_set_limit(object(), frame, id, connection);
  if (a == 'D' && b == 'a') return Server_board_state(object(), frame);
  if (a == 'C' && b == 'a') return Server_control_operation(object(), frame, id, connection);
  if (a == '+' && b == 'a') return Server_AO_setpoint(object(), frame, id, connection);
  // Any other pair of letters is not ours to answer.
}

void Mimic_board_acknowledge() {
  for (int32_t p = 1; p <= Object_count; ++p) {
    Object_record* o = Object_at(p);
    if (!o || !o->Running || o->KILBI_KONTR < 1 || o->KILBI_KONTR > Controller_slots) continue;
    if (!Is_board_type(o->TUUP) || o->KK_VALJUND == 0 || o->Board_state != 0) continue;
    const double v = (o->TUUP == Type_B_PS || o->Board_cmd_pending) ? static_cast<double>(o->Board_value)
                                                                     : o->Object_value_ring.Get(o->Newest_slot).value;
    o->Board_state = static_cast<uint8_t>(Round_to_byte(v) | 0x10);
  }
  Mimic_refresh_flag = 1;
}

long Dispatched_server_frame_count() {
  std::lock_guard<std::mutex> l(seen_lock);
  return seen_count;
}

std::vector<Dispatched_frame> Dispatched_server_frames() {
  std::lock_guard<std::mutex> l(seen_lock);
  return std::vector<Dispatched_frame>(Seen().begin(), Seen().end());
}

void Clear_dispatched_server_frames() {
  std::lock_guard<std::mutex> l(seen_lock);
  Seen().clear();
  seen_count = 0;
}
