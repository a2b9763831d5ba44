// The IEC master's hand-overs with other threads and the frames that act on
// a device: taking a command from the controller slots, the transfer
// requests of the device configuration tools, the call schedule of the
// channels that share a modem port, and the command, clock synchronisation
// and parameter-word frames.
#include <algorithm>

#include "codec/FT12.h"
#include "core/Channel_table.h"
#include "core/Command_codes.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Protocol_codes.h"
#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "core/Ticks.h"
#include "core/Tool_hand_over.h"
#include "iec_master/IEC_acq.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"

namespace {

// Command kinds (the object type codes of the commanded object) that this
// master carries out.
enum : uint16_t {
  Kind_BO_S = 30, Kind_BO_S_SE = 31, Kind_BO_S_E = 32, Kind_BO_D_SE = 33, Kind_BO_D_E = 34, Kind_BO_D103 = 35,
  Kind_AO = 80, Kind_AO_SE = 82,
};
bool Executable_kind(uint16_t k) { return (k >= Kind_BO_S && k <= Kind_BO_D103) || k == Kind_AO || k == Kind_AO_SE; }
bool Execute_first(uint16_t k) {
  return k == Kind_BO_S_E || k == Kind_BO_D_E || k == Kind_BO_D103 || k == Kind_AO;
}

constexpr uint8_t Command_seconds = 16, Command_seconds_GPRS = 48;
constexpr uint8_t Select = 0x80;

constexpr uint8_t Fc_user_data = 3;
constexpr uint8_t Fc_class_1 = 10;
constexpr uint8_t C_SC_NA = 45, C_DC_NA = 46, C_SE_NA = 48, C_CS_NA = 103, P_ME_NA = 110;
constexpr uint8_t Type_103_command = 20, Type_103_clock = 6;
constexpr uint8_t Cause_activation = 6, Cause_103_clock = 8, Cause_103_command = 20;
constexpr uint8_t QPM_parameter = 0x60;
// The last octet of a parameter object stands at most here (the start
// character at 0).
constexpr int Parameter_frame_last = 109;
constexpr int32_t Gateway_ioa = 0xEC00;

// A parameter frame waits this many seconds for its confirmation, polling
// class 1 meanwhile; a network line (GPRS, TCP) waits Conf_network_factor
// times as long. Without it the write ends: what follows the frame may
// depend on it, and the tool must not report a write nobody confirmed.
constexpr uint16_t Confirmation_seconds = 5;
uint16_t Confirmation_seconds_of(const Channel_record& ch) {
  const bool network = Is_iec_gprs_code(ch.Protocol_code) || Is_iec_tcp_code(ch.Protocol_code);
  return network ? Confirmation_seconds * Conf_network_factor : Confirmation_seconds;
}
// The poll step while a frame waits (it only tells the rules a poll is out).
constexpr uint8_t Waiting_step = 2;
// A device may answer a parameter frame well after the frame's
// confirmation time (one that stores the words before it confirms them,
// or a gateway behind a slow line). Nothing in that answer tells it from
// the answer to a frame of a next write with the same words, so where the
// line cannot be started afresh the next write waits until this many
// confirmation times have passed since the frame went out.
constexpr uint16_t Late_answer_factor = 6;

void Put_le(uint8_t* f, int& at, uint32_t v, int octets) {
  for (int i = 0; i < octets; ++i) f[at++] = static_cast<uint8_t>(v >> (8 * i));
}

// One word of a parameter request.
struct Parameter_word {
  int32_t ioa = 0;
  uint16_t value = 0;
  Tool_word* table = nullptr;  // its confirmation byte, when a table holds it
};

int32_t Block_words(int32_t fields, int32_t rows) {
  return std::clamp(fields, 0, Module_row_words) * std::clamp(rows, 0, Module_block_rows);
}

// Word n (1-based) of a block with its geometry.
Parameter_word Block_word(Tool_word* table, int32_t base, int32_t fields, int32_t n) {
  const int32_t f = std::max(fields, 1);
  const int32_t row = (n - 1) / f + 1, field = (n - 1) % f + 1;
  Parameter_word w;
  w.ioa = base + (row - 1) * Module_row_words + field - 1;
  w.table = Module_block_word(table, row, field);
  if (w.table) w.value = w.table->Value;
  return w;
}

Parameter_word Table_word(Tool_word& t, int32_t ioa) {
  Parameter_word w;
  w.ioa = ioa;
  w.table = &t;
  w.value = t.Value;
  return w;
}

}  // namespace

// ---------------------------------------------------------- command taking

namespace {
// The master takes its kinds from working devices (any device on a GPRS-B
// channel); every other waiting command is answered failed at once.
class Master_taker final : public Command_taker {
 public:
  Master_taker(const Channel_record& ch, bool any_state) : ch_(ch), any_state_(any_state) {}
  Take_verdict Judge(int k, uint16_t kind) const override {
    const bool ready = any_state_ || ch_.Slot[k].Contr_state == State_working;
    return Executable_kind(kind) && ready ? Take_verdict::take : Take_verdict::fail;
  }

 private:
  const Channel_record& ch_;
  bool any_state_;
};
struct Fail_all final : Command_taker {
  Take_verdict Judge(int, uint16_t) const override { return Take_verdict::fail; }
};
}  // namespace

bool comm_IEC_acq::Command_still_held() {
  if (Command_hand.ticket == 0) return false;
  if (Command_held(Channel(), Command_hand)) return true;
  // The time-out freed its slot: a late confirmation of it matches nothing.
  Command_controller = 0;
  Command_phase = Command_phase_sent = 0;
  Command_kind = 0;
  Command_type_sent = Command_qualifier_sent = 0;
  return false;
}

void comm_IEC_acq::Take_command() {
  Channel_record& ch = Channel();
  if (Command_still_held() || Command_phase != 0) return;
  const uint8_t seconds = GPRS_channel() ? Command_seconds_GPRS : Command_seconds;
  const Master_taker taker(ch, ch.Protocol_code == Protocol_iec_gprs_b);
  if (!::Take_command(ch, taker, seconds, Command_hand)) return;
  Command_in_hand& h = Command_hand;
  if (h.output_kind > 4) {
    // A second information object address in the qualifier's place.
    if (h.position == 0) h.object = h.output_kind;
    h.output_kind = 0;
    h.position = 1;
  }
  Command_controller = h.slot;
  Command_kind = h.kind;
  Command_phase = Execute_first(h.kind) ? 2 : 1;
  Command_phase_sent = 0;
  // Nothing of an earlier command is matched against this one.
  Command_type_sent = Command_qualifier_sent = 0;
}

void comm_IEC_acq::Finish_command(uint16_t result) {
  ::Finish_command(Channel(), Command_hand, result, true);
  Command_controller = 0;
  Command_phase = 0;
  Command_kind = 0;
}

bool comm_IEC_acq::Fail_waiting_commands() {
  bool any = false;
  for (int k = 1; k <= Slots && !any; ++k) any = Stage_of(Contr(k).TC_operation_type) == Command_stage::waiting;
  if (!any) return false;
  Command_in_hand none;
  ::Take_command(Channel(), Fail_all{}, 0, none);
  return true;
}

void comm_IEC_acq::Abandon_command() {
  if (Command_controller != 0) Finish_command(TC_failed);
  Fail_waiting_commands();
  Command_controller = 0;
  Command_phase = 0;
}

void comm_IEC_acq::Command_103_acknowledged(int k, uint8_t fun, uint8_t inf, bool positive) {
  if (k != Command_controller || Command_kind != Kind_BO_D103 || Command_type_sent != Type_103_command) return;
  const int32_t object = Command_hand.object;
  if ((object & 0xFF) != fun || ((object >> 8) & 0xFF) != inf) return;
  Finish_command(positive ? TC_executed : TC_refused);
}

// ------------------------------------------------------ transfer requests

namespace {
int16_t Transfer_time(const Channel_record& ch) { return Conf_transfer_seconds(ch.Protocol_code, ch.Baud_index); }
}  // namespace

void comm_IEC_acq::Take_write_request() {
  Channel_record& ch = Channel();
  const int16_t wanted = ch.Conf_write_contr;
  if (wanted == 0) return;
  for (int k = 1; k <= Slots; ++k) {
    if (Contr(k).Kontr != wanted || Contr(k).Contr_state != State_working) continue;
    ch.Conf_request = 0;
    // What the device still owes the request before this one is not this
    // one's answer.
    Leave_frame_owed();
    Leave_group_reads_owed();
    Transfer_serial = Held_transfer_serial();
    // A new connection it waited for is there.
    Publish_owed_wait(Transfer_serial, 0);
    ch.Conf_timeout = Transfer_time(ch);
    Transfer_controller = static_cast<uint8_t>(k);
    Transfer_index = 1;
    Frame_awaited = Frame_is_last = 0;
    Link[k].Poll_step = 0;
    // One transfer at a time: a read still marked as asked for was taken
    // back by its window, and its time must not outlive this write.
    Group_read_request = 0;
    Link[k].Group_read_sent[0] = Link[k].Group_read_sent[1] = 0;
    ch.Conf_write_contr = 0;
    return;
  }
}

void comm_IEC_acq::Take_read_request() {
  Channel_record& ch = Channel();
  const int16_t wanted = ch.Conf_read_contr;
  if (wanted == 0) return;
  constexpr uint8_t Conf_state_no_group_read = 5;
  for (int k = 1; k <= Slots; ++k) {
    if (Contr(k).Kontr != wanted || Contr(k).Contr_state != State_working) continue;
    ch.Conf_request = 0;
    Leave_group_reads_owed();
    Transfer_serial = Held_transfer_serial();
    if (ch.Conf_timeout == 0) Transfer_index = 0;
    ch.Conf_timeout = Transfer_time(ch);
    Transfer_controller = static_cast<uint8_t>(k);
    Group_read_request = ch.Conf_state == Conf_state_no_group_read ? 0 : 1;
    ch.Conf_read_contr = 0;
    return;
  }
}

void comm_IEC_acq::Leave_frame_owed() {
  if (Transfer_index == 0 || !Frame_awaited) return;
  Frame_owed = 1;
  Frame_owed_controller = Transfer_controller;
}

namespace {
// The time a device takes at the most to confirm a parameter interrogation,
// as long as it takes for a parameter frame.
int64_t Group_confirmation_ms(const Channel_record& ch) { return int64_t{1000} * Confirmation_seconds_of(ch); }
}  // namespace

void comm_IEC_acq::Leave_group_reads_owed() {
  const int64_t now = Sys_clock().Steady_ms();
  for (int k = 1; k <= Slots; ++k) {
    Controller_link& l = Link[k];
    Forget_old_group_reads(k);
    if (!l.Group_read_open) continue;
    l.Group_read_open = 0;
    if (l.Group_read_confirmed) {
      // Its confirmation settled what came before it: it alone is owed.
      l.Group_read_confirmed = 0;
      l.Group_reads_owed = 1;
      l.Group_owed_until_ms = l.Group_read_end_ms;
    } else if (now < l.Group_read_sent_ms + Group_confirmation_ms(Channel())) {
      l.Group_read_unknown = 1;
      l.Group_unknown_until_ms = l.Group_read_sent_ms + Group_confirmation_ms(Channel());
      l.Group_unknown_end_ms = l.Group_read_end_ms;
    }
  }
}

void comm_IEC_acq::Group_read_out(int k) {
  Controller_link& l = Link[k];
  const int64_t now = Sys_clock().Steady_ms();
  l.Group_read_open = 1;
  l.Group_read_confirmed = 0;
  l.Group_read_sent_ms = now;
  l.Group_read_end_ms = now + int64_t{1000} * Transfer_time(Channel());
}

bool comm_IEC_acq::Group_read_waits(int k) {
  Forget_old_group_reads(k);
  return Link[k].Group_read_unknown != 0;
}

comm_IEC_acq::Group_answer comm_IEC_acq::Group_read_confirmation(int k, bool positive) {
  if (k < 1 || k > Slots) return Group_answer::Nobody;
  Controller_link& l = Link[k];
  Forget_old_group_reads(k);
  const std::string kontr = std::to_string(Contr(k).Kontr);
  if (l.Group_read_unknown) {
    // The read given up had it after all: its words and end still come
    // (confirmed), or nothing does (refused).
    l.Group_read_unknown = 0;
    l.Group_reads_owed = positive ? 1 : 0;
    l.Group_owed_until_ms = l.Group_unknown_end_ms;
    Thread_log_channel(std::string(positive ? "Parameter read confirmation" : "Parameter read refusal") +
                       " taken for a read given up, controller " + kontr);
    return Group_answer::Given_up;
  }
  if (!l.Group_read_open || l.Group_read_confirmed) return Group_answer::Nobody;
  // The device is at the running read: nothing of the reads before comes
  // any more.
  l.Group_reads_owed = 0;
  if (positive) l.Group_read_confirmed = 1;
  else l.Group_read_open = 0;
  return Group_answer::Running;
}

void comm_IEC_acq::Group_read_refused(int k) {
  Channel().Conf_timeout = 0;
  Thread_log_channel("Parameter read refused, controller " + std::to_string(Contr(k).Kontr));
  bool gateway = false;
  End_tool_read(Transfer_serial, Read_end::Refused, gateway);
  if (gateway) Transfer_progress = 0;
}

void comm_IEC_acq::Parameter_link_lost() {
  // Nothing of the frame in flight is confirmed any more; its answer may
  // still come where the line stays (a controller that failed), so it is
  // owed as an unconfirmed frame is.
  Leave_frame_owed();
  End_parameter_write(Parameter_verdict::Link_lost);
  // Nor do the words or the end of a read come: the window hears so now,
  // not when its read has stood still for a minute.
  // Only a read this master took from a window ends so.
  bool gateway = false;
  if (Transfer_serial == 0 || !End_tool_read(Transfer_serial, Read_end::Link_lost, gateway)) return;
  Channel().Conf_timeout = 0;
  Group_read_request = 0;
  if (gateway) Transfer_progress = 0;
  const int k = Transfer_controller;
  Thread_log_channel("Parameter read ended: the link to the controller was lost, controller " +
                     std::to_string(k >= 1 && k <= Slots ? Contr(k).Kontr : 0));
}

bool comm_IEC_acq::Group_read_ended(int k) {
  if (k < 1 || k > Slots) return false;
  Controller_link& l = Link[k];
  Forget_old_group_reads(k);
  const bool own = l.Group_read_open && l.Group_read_confirmed;
  if (!own && (l.Group_reads_owed > 0 || l.Group_read_unknown)) {
    // An unknown read that ends was the device's, its confirmation lost.
    if (l.Group_reads_owed > 0) --l.Group_reads_owed;
    else l.Group_read_unknown = 0;
    Thread_log_channel("Parameter read end taken for a read given up, controller " + std::to_string(Contr(k).Kontr));
    return false;
  }
  // An end with nothing out is taken as the running read's: a read asked
  // for by another way than this master's interrogation still ends.
  l.Group_read_open = l.Group_read_confirmed = 0;
  return true;
}

bool comm_IEC_acq::Group_read_stale(int k) {
  if (k < 1 || k > Slots) return false;
  Forget_old_group_reads(k);
  const Controller_link& l = Link[k];
  return !(l.Group_read_open && l.Group_read_confirmed) && (l.Group_reads_owed > 0 || l.Group_read_unknown);
}

void comm_IEC_acq::Forget_old_group_reads(int k) {
  Controller_link& l = Link[k];
  if (l.Group_reads_owed == 0 && !l.Group_read_unknown) return;
  const int64_t now = Sys_clock().Steady_ms();
  const std::string kontr = std::to_string(Contr(k).Kontr);
  if (l.Group_reads_owed > 0 && now >= l.Group_owed_until_ms) {
    l.Group_reads_owed = 0;
    Thread_log_channel("Parameter read given up forgotten, its end did not come in its time, controller " + kontr);
  }
  if (l.Group_read_unknown && now >= l.Group_unknown_until_ms) {
    l.Group_read_unknown = 0;
    Thread_log_channel("Parameter read given up forgotten, never confirmed, controller " + kontr);
  }
}

// ---------------------------------------------------------- dial schedule

void comm_IEC_acq::Dial_scheduler() {
  if (Reopen_lock_held()) return;
  const int16_t port = Channel().Port;
  auto scheduled = [&](const Channel_record& c) {
    return (c.In_use || c.Dialup_pool) && !c.TELEFONI_NR.empty() && c.Port == port;
  };
  for (int c = 1; c <= Channel_count; ++c) {
    Channel_record& ch = Channel_table[c];
    if (!scheduled(ch) || ch.Call_request != 1) continue;
    ch.Call_request = 6;
    if (Modem_dial(static_cast<uint8_t>(c))) {
      ch.Call_request = 0;
      Current_controller = First_controller();
      IEC_step = 2;
      return;
    }
    ch.Call_request = 0;
    if (ch.Connection_time_left == 0 && Conf.error_count_for_reinit > 0)
      Reopen_request_count =
          std::max<uint32_t>(Reopen_request_count, static_cast<uint32_t>(Conf.error_count_for_reinit - 1));
    Reopen_IEC_channel(true);
  }
  for (int c = 1; c <= Channel_count; ++c) {
    Channel_record& ch = Channel_table[c];
    if (!scheduled(ch) || ch.Next_connection != 0) continue;
    Channel().Dial_attempts = 0;
    if (!Conf.offline_dial_out) {
      ch.Call_request = 1;
    } else {
      Dial_out_number[1].Put(ch.TELEFONI_NR);
      ch.Call_request = 0;
    }
    // Without an interval the call is not scheduled again.
    ch.Next_connection = ch.KANALI_K_INTERV > 0 ? Minutes_to_next_connection(ch.KANALI_K_INTERV) : -1;
  }
}

// ----------------------------------------------------------------- frames

int32_t comm_IEC_acq::Build_command_sequence(int k) {
  if (Command_phase > Command_phase_sent) {
    Command_phase_sent = Command_phase;
    int32_t n;
    if (Is_103(Command_controller) && Command_kind == Kind_BO_D103) {
      n = Build_103_command();
      Command_phase = 0;
    } else if (Command_phase == 1) {
      n = Build_command(false);
    } else {
      Command_time = Sys_clock().Local_now();
      n = Build_command(true);
      Command_phase = 0;
    }
    // A kind that builds nothing never reaches the device: its source
    // hears at once that it failed.
    if (n == 0) Finish_command(TC_failed);
    return n;
  }
  // The order went out; its confirmation is polled for.
  Link[k].Poll_step = 0;
  return Balanced() ? 0 : Class_rule(k);
}

int32_t comm_IEC_acq::Build_command(bool execute) {
  const int k = Command_controller;
  if (k < 1 || k > Slots) return 0;
  const Command_in_hand& c = Command_hand;
  const uint8_t qu = static_cast<uint8_t>((c.output_kind & 0x1F) << 2);
  const uint8_t select = execute ? 0 : Select;
  uint8_t type = 0, element[3] = {};
  int size = 1;
  switch (Command_kind) {
    case Kind_BO_S_SE: case Kind_BO_S_E:
      type = C_SC_NA;
      element[0] = static_cast<uint8_t>(qu | (c.position & 1) | select);
      break;
    case Kind_BO_D_SE: case Kind_BO_D_E:
      type = C_DC_NA;
      element[0] = static_cast<uint8_t>(qu | ((c.position + 1) & 3) | select);
      break;
    case Kind_AO: case Kind_AO_SE: {
      type = C_SE_NA;
      const uint16_t v = static_cast<uint16_t>(c.position);
      element[0] = static_cast<uint8_t>(v);
      element[1] = static_cast<uint8_t>(v >> 8);
      element[2] = select;
      size = 3;
      break;
    }
    default:
      return 0;
  }
  const int ioa = Link[k].IOA_octets;
  const uint8_t cause = Is_103(k) ? Cause_103_command : Cause_activation;
  uint8_t* f = Send_buffer(k);
  int at = Build_variable_frame_header(Fc_user_data, type, k, ioa + size, cause, 1);
  Put_le(f, at, static_cast<uint32_t>(c.object), ioa);
  for (int i = 0; i < size; ++i) f[at++] = element[i];
  Command_type_sent = type;
  Command_qualifier_sent = element[size - 1];
  Current_controller = static_cast<uint8_t>(k);
  return ft12::Close_variable_frame(f, at);
}

int32_t comm_IEC_acq::Build_103_command() {
  const int k = Command_controller;
  if (k < 1 || k > Slots || Command_kind < Kind_BO_S_SE || Command_kind > Kind_BO_D103) return 0;
  const Command_in_hand& c = Command_hand;
  // FUN and INF in the address octets.
  const int ioa = std::max<int>(Link[k].IOA_octets, 2);
  const uint8_t dco = static_cast<uint8_t>(c.position ? 2 : 1);
  uint8_t* f = Send_buffer(k);
  int at = Build_variable_frame_header(Fc_user_data, Type_103_command, k, ioa + 2, Cause_103_command, 1);
  Put_le(f, at, static_cast<uint32_t>(c.object), ioa);
  f[at++] = dco;
  f[at++] = 0;  // RII
  Command_type_sent = Type_103_command;
  Command_qualifier_sent = dco;
  Current_controller = static_cast<uint8_t>(k);
  return ft12::Close_variable_frame(f, at);
}

int32_t comm_IEC_acq::Build_clock_sync(int k) {
  if (k < 1 || k > Slots) return 0;
  if (Conf.log_level > 1) Thread_log_channel("Time_message to RTU ");
  const Time_record t = Sys_clock().Local_now();
  const bool p103 = Is_103(k);
  const int ioa = p103 ? std::max<int>(Link[k].IOA_octets, 2) : Link[k].IOA_octets;
  uint8_t* f = Send_buffer(k);
  int at = Build_variable_frame_header(Fc_user_data, p103 ? Type_103_clock : C_CS_NA, k, ioa + 7,
                                       p103 ? Cause_103_clock : Cause_activation, 1);
  Put_le(f, at, static_cast<uint32_t>(Contr(k).Aja_aadr), ioa);
  Put_le(f, at, static_cast<uint32_t>(t.wSecond * 1000 + t.wMilliseconds), 2);
  f[at++] = static_cast<uint8_t>(t.wMinute & 0x3F);
  f[at++] = static_cast<uint8_t>(t.wHour & 0x1F);
  f[at++] = static_cast<uint8_t>(t.wDay & 0x1F);
  f[at++] = static_cast<uint8_t>(t.wMonth & 0x0F);
  f[at++] = static_cast<uint8_t>(t.wYear % 100);
  return ft12::Close_variable_frame(f, at);
}

namespace {
// Packs words index..last of a request into one type 110 frame, as many as
// fit; index ends on the last word packed.
template <class Word_of>
int32_t Pack_parameter_words(comm_IEC_acq& t, int k, int32_t& index, int32_t last, Word_of word_of) {
  const auto& l = t.Link[k];
  const int object = l.IOA_octets + 3;
  const int first_object = 5 + l.Link_octets + 2 + t.Cause_length() + l.ASDU_octets;
  const int32_t fit = std::max(1, (Parameter_frame_last + 1 - first_object) / object);
  const int32_t count =
      std::clamp<int32_t>(last - index + 1, 1, std::min<int32_t>(fit, comm_IEC_acq::Frame_words_max));
  uint8_t* f = t.Send_buffer(k);
  int at = t.Build_variable_frame_header(Fc_user_data, P_ME_NA, k, count * object, Cause_activation,
                                         static_cast<uint8_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const Parameter_word w = word_of(index + i);
    t.Frame_ioas[static_cast<size_t>(i)] = w.ioa;
    t.Frame_values[static_cast<size_t>(i)] = w.value;
    t.Frame_word_confirmed[static_cast<size_t>(i)] = 0;
    // Cleared as the word goes out; the device's confirmation sets it.
    if (w.table) w.table->Confirmed = 0;
    Put_le(f, at, static_cast<uint32_t>(w.ioa), l.IOA_octets);
    Put_le(f, at, w.value, 2);
    f[at++] = QPM_parameter;
  }
  index += count - 1;
  t.Frame_count = count;
  t.Frame_words_confirmed = 0;
  return ft12::Close_variable_frame(f, at);
}
}  // namespace

int32_t comm_IEC_acq::Build_parameter_write(char kind, int32_t& index, int k, int32_t words_per_row, int32_t last) {
  Tool_word* table = nullptr;
  int32_t base = 0;
  switch (kind) {
    case 'A': table = Module_analog_table; base = Module_analog_base; break;
    case 'D': table = Module_digital_table; base = Module_digital_base; break;
    case 'F':
      table = Module_formula_table;
      base = Module_digital_base + Module_digital_rows * Module_row_words;
      break;
    case 'S': table = Module_control_table; base = Module_control_base; break;
    case 'T':
      return Pack_parameter_words(*this, k, index, last, [](int32_t n) {
        const int32_t d = (n - 1) / Converter_device_count + 1, w = (n - 1) % Converter_device_count + 1;
        return Table_word(Converter_device_words[std::clamp(d, 1, Converter_devices)][w],
                          Converter_device_ioa + Converter_device_count * (d - 1) + w - 1);
      });
    default:
      return 0;
  }
  return Pack_parameter_words(*this, k, index, last,
                              [=](int32_t n) { return Block_word(table, base, words_per_row, n); });
}

int32_t comm_IEC_acq::Build_common_parameter_write(int32_t& index, int32_t last, int kind, int k) {
  const bool converter = kind == 1;
  return Pack_parameter_words(*this, k, index, last, [=](int32_t n) {
    const int m = std::clamp(n, 1, converter ? Converter_common_count : Module_common_count);
    return Table_word(converter ? Converter_common_words[m] : Module_common_words[m], Module_common_ioa + m - 1);
  });
}

int32_t comm_IEC_acq::Build_gateway_parameter_write(int32_t& index, int32_t first, int k, int32_t last) {
  return Pack_parameter_words(*this, k, index, last, [=](int32_t n) {
    Parameter_word w;
    const int32_t word = first + n - 1;
    w.ioa = Gateway_ioa + word;
    w.value = Get_conf_word(word);
    ++Conf_words_sent;
    return w;
  });
}

int32_t comm_IEC_acq::Build_parameter_transfer(int k) {
  if (Module_read_active || Transfer_index == 0) return -1;
  Controller_link& l = Link[k];
  // The window took its request back: the transfer ends here, quietly, even
  // with a frame unconfirmed (the operator cancelled it; the flags may
  // already be a next, still pending request's, which no verdict of this one
  // may end), and with it the time that kept the initialisation and a
  // stored reset waiting.
  const bool requested = Converter_common_write || KV8_write_request || Converter_devices_write ||
                         Module_common_write || Module_analog_write || Module_digital_write ||
                         Module_control_write;
  if (!requested || Channel().Conf_request) {
    Leave_frame_owed();
    Publish_owed_wait(Transfer_serial, 0);
    Transfer_index = 0;
    Frame_awaited = Frame_is_last = 0;
    l.Poll_step = 0;
    Channel().Conf_timeout = 0;
    return -1;
  }
  const uint16_t allowed = Confirmation_seconds_of(Channel());
  const uint16_t seconds = Channel_second_counters[Active_channel];
  const bool in_time = seconds <= allowed;
  if (Frame_awaited) {
    if (!in_time) {
      End_parameter_write(Parameter_verdict::Unconfirmed);
      return -1;
    }
    l.Poll_step = Waiting_step;
    return Poll_class(k, Fc_class_1);
  }
  // The frame owed to a write given up is answered first, or given its
  // time: a frame of this write sent now would take that answer. Its words
  // still stand in the frame's tables, so nothing is built before. An
  // IEC-104 link is started afresh after the frame's own time (nothing of
  // the old connection arrives on the new one); any other line waits for
  // as long as the answer may still come.
  const uint16_t owed_allowed = Frame_owed && Frame_owed_controller >= 1 && Frame_owed_controller <= Slots &&
                                        !Is_104(Frame_owed_controller)
                                    ? static_cast<uint16_t>(allowed * Late_answer_factor)
                                    : allowed;
  if (Frame_owed && Frame_owed_controller == k && seconds <= owed_allowed) {
    // The window tells the operator what the write waits for, and how long.
    Publish_owed_wait(Transfer_serial, owed_allowed + 1 - seconds);
    // Nothing of this write is out: the controller is polled as it always
    // is, its class 2 data too, and the late answer is taken when it comes.
    l.Poll_step = 0;
    return -1;
  }
  if (Frame_owed && Frame_owed_controller >= 1 && Frame_owed_controller <= Slots) {
    const int owed = Frame_owed_controller;
    Thread_log_channel("Parameter frame of a write given up left unanswered, controller " +
                       std::to_string(Contr(owed).Kontr));
    Controller_link& o = Link[owed];
    // Two writes in a row left unanswered: the operator hears that the
    // controller does not confirm parameter writes, instead of the channel
    // being closed for it once more; the write after that one is started
    // knowing it, and goes as any other.
    if (owed == k && o.Unanswered_writes >= 2 && !o.Not_confirming_said) {
      o.Not_confirming_said = 1;
      Thread_log_channel("Parameter write not sent: the controller does not confirm parameter writes, controller " +
                         std::to_string(Contr(k).Kontr));
      End_parameter_write(Parameter_verdict::Not_confirming);
      return -1;
    }
    o.Not_confirming_said = 0;
    // Its answer may still come, however late, and nothing in it tells it
    // from the answer to a frame of this write with the same words: a new
    // connection, on which nothing of the old one arrives, carries this
    // write.
    if (Is_104(owed) && Restart_link_for_transfer(k)) return -1;
  }
  Frame_owed = 0;
  Publish_owed_wait(Transfer_serial, 0);
  l.Poll_step = 1;
  Channel_second_counters[Active_channel] = 0;
  int32_t n = 0, total = 0;
  bool gateway = false;
  Tool_bar bar = Tool_bar::Module_blocks;
  const int32_t digital = Block_words(Module_digital_fields, Module_digital_rows);
  const int32_t from = Transfer_index;
  if (Converter_common_write) {
    total = Converter_common_written;
    bar = Tool_bar::Converter_common;
    n = Build_common_parameter_write(Transfer_index, total, 1, k);
  } else if (KV8_write_request) {
    total = KV8_word_count;
    gateway = true;
    if (total > 0) n = Build_gateway_parameter_write(Transfer_index, KV8_first_word, k, total);
  } else if (Converter_devices_write) {
    total = Converter_devices * Converter_device_count;
    bar = Tool_bar::Converter_devices;
    n = Build_parameter_write('T', Transfer_index, k, Converter_device_count, total);
  } else if (Module_common_write) {
    total = Module_common_written;
    bar = Tool_bar::Module_common;
    n = Build_common_parameter_write(Transfer_index, total, 0, k);
  } else if (Module_analog_write) {
    total = Block_words(Module_analog_fields, Module_analog_rows);
    if (total > 0) n = Build_parameter_write('A', Transfer_index, k, Module_analog_fields, total);
  } else if (Module_digital_write) {
    total = digital + Block_words(Module_formula_fields, Module_formula_rows);
    if (Transfer_index <= digital) {
      n = Build_parameter_write('D', Transfer_index, k, Module_digital_fields, digital);
    } else if (total > digital) {
      int32_t formula = Transfer_index - digital;
      n = Build_parameter_write('F', formula, k, Module_formula_fields, total - digital);
      Transfer_index = digital + formula;
    }
  } else if (Module_control_write) {
    total = Block_words(Module_control_fields, Module_control_rows);
    if (total > 0) n = Build_parameter_write('S', Transfer_index, k, Module_control_fields, total);
  }
  if (n == 0) {
    // Nothing to send (an empty block): nothing is left to confirm.
    End_parameter_write(Parameter_verdict::Done);
    return Poll_class(k, Fc_class_1);
  }
  Frame_first = from;
  Frame_last = Transfer_index;
  Frame_awaited = 1;
  const int32_t done = std::min(Transfer_index, total);
  // The last frame is out; the write ends with its confirmation.
  if (Transfer_index >= total) Frame_is_last = 1;
  else ++Transfer_index;
  const double percent = Percent_of(done, total);
  Transfer_progress = percent;
  if (!gateway) {
    const int position = static_cast<int>(percent);
    Synchronize([bar, position] {
      if (auto w = Registered_tool_windows()) w->Set_progress(bar, position);
    });
  }
  return n;
}

bool comm_IEC_acq::Restart_link_for_transfer(int k) {
  Channel_record& ch = Channel();
  // The window still holds the write: it is asked for again, to be taken
  // once the controller works on the new connection.
  if (Transfer_serial == 0 || Transfer_serial != Held_transfer_serial()) return false;
  Thread_log_channel("Parameter write waits for a new connection, controller " + std::to_string(Contr(k).Kontr));
  Publish_connection_wait(Transfer_serial);
  Transfer_index = 0;
  Frame_awaited = Frame_is_last = 0;
  Link[k].Poll_step = 0;
  ch.Conf_timeout = 0;
  ch.Conf_write_contr = Contr(k).Kontr;
  ch.Conf_request = 1;
  Close_104_link("104 Close : parameter frame left unanswered");
  Lose_104_links(false);
  // Nothing failed: the new connection goes at once, and the channel's
  // values are held up no longer than the reconnection takes.
  Open_at_once = 1;
  return true;
}

void comm_IEC_acq::Parameter_frame_answered(int k, bool positive, const int32_t* ioas, const uint16_t* values,
                                           int count) {
  // Each word of the answer that went out in the frame counts, by its
  // address and the value the device repeats; a confirmation of other words
  // or values answers nothing: the frame keeps waiting for its own, or for
  // its time-out.
  int matched = 0, refused_first = -1, refused_last = -1;
  auto match = [&] {
    for (int i = 0; i < count; ++i) {
      int at = 0;
      while (at < Frame_count &&
             (Frame_ioas[static_cast<size_t>(at)] != ioas[i] || Frame_values[static_cast<size_t>(at)] != values[i]))
        ++at;
      if (at == Frame_count) continue;
      ++matched;
      uint8_t& answer = Frame_word_confirmed[static_cast<size_t>(at)];
      if (!positive) {
        refused_first = refused_first < 0 ? at : std::min(refused_first, at);
        refused_last = std::max(refused_last, at);
      }
      if (answer == 0) {
        answer = positive ? 1 : 2;
        ++Frame_words_confirmed;
        // Words confirmed one by one on a slow line: the frame's time runs
        // from its last answered word, not from when it went out. An owed
        // frame's time stays as it was left: it has one end.
        if (Frame_awaited) Channel_second_counters[Active_channel] = 0;
      }
    }
  };
  // The controller answers its parameter frames, however late.
  auto answers = [&] {
    if (matched > 0) Link[k].Unanswered_writes = Link[k].Not_confirming_said = 0;
  };
  if (Frame_owed && k == Frame_owed_controller && !Frame_awaited) {
    match();
    answers();
    if (matched > 0) {
      // The answer of a write given up: it reaches nobody. Once every word
      // had its answer the next write's frames may go.
      if (Frame_words_confirmed >= Frame_count) Frame_owed = 0;
      return;
    }
  }
  if (Transfer_index == 0 || !Frame_awaited || k != Transfer_controller) return;
  match();
  answers();
  if (matched == 0) {
    Thread_log_channel("Parameter confirmation dropped: address " + std::to_string(count > 0 ? ioas[0] : 0) +
                       ", " + std::to_string(count) + " words, for address " + std::to_string(Frame_ioas[0]) +
                       ", " + std::to_string(Frame_count) + " words");
    return;
  }
  if (!positive) {
    // The words refused are named, not the whole frame.
    const int32_t from = Frame_first;
    Frame_first = from + refused_first;
    Frame_last = from + refused_last;
    // A device that answers word by word still answers the frame's other
    // words: those answers are not the next write's.
    if (Frame_words_confirmed < Frame_count) {
      Frame_owed = 1;
      Frame_owed_controller = static_cast<uint8_t>(k);
    }
    return End_parameter_write(Parameter_verdict::Refused);
  }
  if (Frame_words_confirmed < Frame_count) return;
  if (!Frame_is_last) {
    Frame_awaited = 0;
    return;
  }
  // A module's or converter's next request clears the byte before it is
  // raised: only the write still holding the hand-over may set it.
  if (Transfer_serial == Held_transfer_serial()) Contr(k).Conf_ack = 1;
  End_parameter_write(Parameter_verdict::Done);
}

void comm_IEC_acq::End_parameter_write(Parameter_verdict verdict) {
  if (Transfer_index == 0) return;
  // A frame given up unanswered (its time, the transfer's time or the
  // controller ran out, or the window took the write back) may still be
  // answered: that answer is owed, not the next write's.
  if (verdict == Parameter_verdict::Unconfirmed) Leave_frame_owed();
  const int k = Transfer_controller;
  // A frame left unanswered in its time (not one the window took back).
  if (verdict == Parameter_verdict::Unconfirmed && Frame_awaited && k >= 1 && k <= Slots &&
      Link[k].Unanswered_writes < 255)
    ++Link[k].Unanswered_writes;
  const bool gateway = KV8_write_request != 0;
  // Between two frames the next word is the one that went without answer.
  if (!Frame_awaited) Frame_first = Frame_last = Transfer_index;
  const int32_t base = gateway ? KV8_first_word - 1 : 0;
  // The frames before stand confirmed in the device.
  const int32_t written_last = Frame_first > 1 ? base + Frame_first - 1 : 0;
  const int32_t written_first = written_last > 0 ? base + 1 : 0;
  Transfer_index = 0;
  Frame_awaited = Frame_is_last = 0;
  Publish_owed_wait(Transfer_serial, 0);
  if (k >= 1 && k <= Slots) {
    Controller_link& l = Link[k];
    l.Poll_step = 0;
    // The write is over: a reset or an initialisation that waited for it
    // goes out at the next cycle instead of after the transfer time. A
    // read of the same controller keeps its time.
    const bool reading = Group_read_request != 0 || l.Group_read_sent[0] || l.Group_read_sent[1] ||
                         Module_read_active || Converter_read_active;
    if (!reading) Channel().Conf_timeout = 0;
  }
  // A write the window took back ends here unsaid: the flags and the verdict
  // may already be a next request's.
  if (!End_tool_write(Transfer_serial, verdict, base + Frame_first, base + Frame_last, written_first, written_last))
    return;
  if (verdict != Parameter_verdict::Done)
    Thread_log_channel("Parameter write ended: " + Parameter_failure_text(verdict, base + Frame_first,
                                                                          base + Frame_last, written_first,
                                                                          written_last));
  Wake_main_wait();
}
