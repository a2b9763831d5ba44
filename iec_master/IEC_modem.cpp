// The dial-up modem of the IEC master: a Hayes-command modem on the serial
// line of one or more channels that share its port. The thread starts the
// modem up at every open, answers calls of its devices (a caller number or a
// plain RING), dials a channel when asked, watches the carrier while it
// polls and hangs up.
//
// Modem commands are written without waiting for "OK": only the carrier
// (DCD, or CTS with offline_control "boca_dtr_dcd") decides whether a call
// is up. Every command goes out in the frame buffer of slot 32.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>

#include "codec/Hayes.h"
#include "core/Channel_table.h"
#include "core/Globals.h"
#include "core/Object_updates.h"
#include "core/Ralvo_images.h"
#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "iec_master/IEC_acq.h"

namespace {
constexpr int Modem_slot = 32;

// The control-line codes of the line settings (Offline_raise_code and
// Offline_drop_code) and the modem-status bits of Offline_status_mask.
enum : uint8_t { Line_set_rts = 3, Line_clear_rts = 4, Line_set_dtr = 5, Line_clear_dtr = 6 };
enum : uint8_t { Status_cts = 0x10, Status_dsr = 0x20, Status_ring = 0x40, Status_dcd = 0x80 };

// Sent in this order at start-up; with gsm_initialization "none" only the
// first, so that the modem still reports the caller's number.
constexpr std::array<const char*, 12> Modem_init_strings = {
    "AT+CLIP=1", "AT&C1", "AT&D2", "ATE0", "AT+IPR=9600", "AT+IFC=0,0",
    "AT+ICF=3,3", "AT", "ATX3", "AT&S1", "ATS7=60", "AT&W"};
constexpr size_t Command_max_chars = 20;
constexpr size_t Number_max_chars = 20;
// After the opening quote: the number, and its closing quote.
constexpr int Caller_line_max_bytes = 21;
// A modem that keeps talking never holds the thread: what it says after a
// call was set up is dropped up to the size of the receive buffer.
constexpr int Drop_max_bytes = comm_IEC_acq::Buffer_octets;

constexpr int Init_command_pause_ms = 200;
constexpr int Init_end_pause_ms = 300;
constexpr int Hang_up_guard_ms = 2000;
constexpr int After_escape_ms = 200;
constexpr int Escape_guard_ms = 3000;
constexpr int After_hang_up_ms = 200;
constexpr int Hang_up_settle_ms = 1000;
constexpr int Before_dial_ms = 1000;
constexpr int Star_call_step_ms = 100;
constexpr int Star_call_steps = 751;
constexpr int Dial_carrier_step_ms = 600;
constexpr int Dial_carrier_steps = 151;
constexpr int After_answer_ms = 200;
constexpr int Answer_carrier_step_ms = 100;
constexpr int Answer_carrier_steps = 251;

constexpr uint8_t Fail_flag_marked = 0x01;

bool Apply_line_code(Serial_port& p, uint8_t code) {
  switch (code) {
    case Line_set_rts: return p.Set_rts(true);
    case Line_clear_rts: return p.Set_rts(false);
    case Line_set_dtr: return p.Set_dtr(true);
    case Line_clear_dtr: return p.Set_dtr(false);
    default: return false;
  }
}

bool Same_port_dial_up(const Channel_record& ch, int16_t port) { return ch.Port == port && !ch.TELEFONI_NR.empty(); }

void Set_connection_present(Channel_record& ch, uint8_t on) {
  if (on)
    Set_status_bit(ch.Ralvo_aadr, ch.OLEMASOLU_TS, 1);
  else
    Clear_status_bit(ch.Ralvo_aadr, ch.OLEMASOLU_TS, 1);
  Set_BI_status_object(ch.OLEMASOLU_BI_IEC_S, on);
}
}  // namespace

// ------------------------------------------------------------ the line

bool comm_IEC_acq::Raise_modem_line() { return port_ && Apply_line_code(*port_, Offline_raise_code); }
bool comm_IEC_acq::Drop_modem_line() { return port_ && Apply_line_code(*port_, Offline_drop_code); }

bool comm_IEC_acq::Carrier_present() {
  Modem_lines lines;
  // A port whose status cannot be read carries no call.
  if (!port_ || !port_->Get_modem_lines(lines)) return false;
  const uint8_t status = static_cast<uint8_t>((lines.cts ? Status_cts : 0) | (lines.dsr ? Status_dsr : 0) |
                                              (lines.ri ? Status_ring : 0) | (lines.dcd ? Status_dcd : 0));
  return (status & Offline_status_mask) != 0;
}

void comm_IEC_acq::Modem_send(const std::string& text) {
  const int n = static_cast<int>(std::min<size_t>(text.size(), Buffer_octets));
  std::memcpy(Send_buffer(Modem_slot), text.data(), static_cast<size_t>(n));
  IEC_send(Send_buffer(Modem_slot), n, Modem_slot);
}

bool comm_IEC_acq::Modem_read_byte(uint8_t& b) {
  int got = 0;
  return IEC_read(&b, 1, Modem_slot, got) && got == 1;
}

void comm_IEC_acq::Drop_modem_answer() {
  uint8_t b = 0;
  for (int i = 0; i < Drop_max_bytes && !Terminated() && Modem_read_byte(b); ++i) {
  }
}

void comm_IEC_acq::Restart_poll_sequences() {
  for (int k = 1; k <= Slots; ++k) {
    Controller_link& l = Link[k];
    l.Init_needed = 1;
    l.Poll_step = 0;
    l.FCB_state = 0;
    l.Link_alive = l.Link_ack_seen = l.Link_status_seen = 1;
  }
}

bool comm_IEC_acq::Wait_for_carrier(int steps, int step_ms, Channel_record* dialled) {
  bool carrier = false;
  for (int i = 0; i < steps && !carrier; ++i) {
    Sleep_ms(step_ms);
    if (Terminated()) return false;
    // The wait outlasts the minute supervision.
    if (dialled) dialled->Alive_check = 0;
    Channel_table[Home_channel].Alive_check = 0;
    if (dialled && dialled->Call_request == Call_request_hang_up) {
      Modem_hang_up();
      return false;
    }
    carrier = Carrier_present();
  }
  if (!carrier) Modem_hang_up();
  Drop_modem_answer();
  return carrier && !Terminated();
}

// ------------------------------------------------------------ start-up

void comm_IEC_acq::Modem_start_up() {
  for (int c = 1; c <= Channel_count; ++c) {
    Channel_record& ch = Channel_table[c];
    if (!Same_port_dial_up(ch, Port_in_use)) continue;
    Clear_status_bit(ch.Ralvo_aadr, ch.OLEMASOLU_TS, 0);
    Set_BI_status_object(ch.OLEMASOLU_BI_IEC_S, 0);
    Set_status_bit_no_event(ch.Ralvo_aadr, ch.Oleku_TS);
    Set_BI_status_object(ch.Oleku_BI_IEC_S, 1);
    for (int k = 1; k <= Slots; ++k) {
      Controller_record& s = ch.Slot[k];
      s.Contr_state = State_not_yet_known;
      if (!s.In_use) continue;
      Set_status_bit_no_event(s.Ralvo_aadr, s.Oleku_TS);
      Set_BI_status_object(s.Oleku_BI_IEC_S, 1);
      Set_BI_status_object(s.RIKKE_BI_IEC_S, 0);
    }
  }
  if (Raise_modem_line()) Line_on = 1;
  const size_t count = Conf.gsm_initialization ? Modem_init_strings.size() : 1;
  for (size_t i = 0; i < count && !Terminated(); ++i) {
    Current_controller = Modem_slot;
    Modem_send(std::string(Modem_init_strings[i]).substr(0, Command_max_chars) + "\r\n");
    Sleep_ms(Init_command_pause_ms);
  }
  Sleep_ms(Init_end_pause_ms);
  if (Drop_modem_line()) {
    Line_on = 0;
    Modem_connected = 0;
  }
  Current_controller = First_controller();
}

// ------------------------------------------------------------ hang-up

void comm_IEC_acq::Modem_hang_up() {
  Channel_record& ch = Channel();
  Current_controller = First_controller();
  ch.Dial_attempts = 1;
  if (Drop_modem_line()) {
    Line_on = 0;
    Modem_connected = 0;
  }
  if (ch.Call_request == Call_request_hang_up || ch.Call_request == Call_request_connected)
    ch.Call_request = Call_request_idle;
  // The escape needs a second of silence on each side of it.
  Sleep_ms(Hang_up_guard_ms);
  Modem_send("+++");
  Sleep_ms(After_escape_ms);
  Sleep_ms(Escape_guard_ms);
  Modem_send("ATH\r\n");
  Sleep_ms(After_hang_up_ms);
  Sleep_ms(Hang_up_settle_ms);
  for (int k = 1; k <= Slots; ++k) {
    Controller_record& c = ch.Slot[k];
    if (!c.In_use) continue;
    c.Contr_state = State_not_yet_known;
    if (!c.Answered_in_call) Set_BI_status_object(c.RIKKE_BI_IEC_S, 1);
    Set_status_bit(c.Ralvo_aadr, c.Oleku_TS, 1);
    Set_BI_status_object(c.Oleku_BI_IEC_S, 1);
  }
  Set_connection_present(ch, 0);
  Set_status_bit(ch.Ralvo_aadr, ch.Oleku_TS, 1);
  Set_BI_status_object(ch.Oleku_BI_IEC_S, 1);
}

// ------------------------------------------------------------ dialling

bool comm_IEC_acq::Modem_dial(uint8_t channel) {
  if (channel < 1 || channel > Channel_count) return false;
  Restart_poll_sequences();
  Active_channel = channel;
  Channel_record& ch = Channel();
  if (Conf.offline_dial_out) {
    Dial_out_number[1].Put(ch.TELEFONI_NR);
    ch.Call_request = Call_request_idle;
  }
  if (!Raise_modem_line()) return false;
  Line_on = 1;
  Sleep_ms(Before_dial_ms);
  if (Terminated()) return false;
  // The whole number and its line end: a cut of the command would leave a
  // long number without its CR and never dial it.
  const std::string command = "ATD" + ch.TELEFONI_NR.substr(0, Number_max_chars) + "\r\n";
  Current_controller = Modem_slot;
  Modem_send(command);
  Current_controller = First_controller();
  Set_connection_present(ch, 1);
  Channel_record& home = Channel_table[Home_channel];
  if (ch.Phone_star) {
    // A call that only rings the device: the modem's answer is awaited and
    // the line hung up, nothing is polled. A modem with echo on sends the
    // command back at once; the answer is what comes after it.
    Modem_connected = 0;
    std::string said;
    uint8_t b = 0;
    for (int i = 0; i < Star_call_steps; ++i) {
      Sleep_ms(Star_call_step_ms);
      if (Terminated()) return false;
      home.Alive_check = 0;
      const size_t most = Drop_max_bytes;
      while (said.size() < most && Modem_read_byte(b)) said.push_back(static_cast<char>(b));
      if (said.size() >= most || Hayes_after_echo(said, command).complete) {
        Drop_modem_answer();
        break;
      }
    }
    Modem_hang_up();
    return true;
  }
  if (!Wait_for_carrier(Dial_carrier_steps, Dial_carrier_step_ms, &ch)) return false;
  Modem_connected_reset(channel);
  Modem_connected = 1;
  return true;
}

// ------------------------------------------------------------ answering

uint8_t comm_IEC_acq::Find_calling_channel(bool ring, const std::string& number) const {
  if (ring) return Home_channel;
  if (number.empty()) return 0;
  for (int c = 1; c <= Channel_count; ++c) {
    const Channel_record& ch = Channel_table[c];
    if ((ch.In_use || ch.Dialup_pool) && ch.TELEFONI_NR == number) return static_cast<uint8_t>(c);
  }
  return 0;
}

void comm_IEC_acq::Modem_answer(uint8_t channel) {
  Current_controller = Modem_slot;
  Modem_send("ATA\r\n");
  Sleep_ms(After_answer_ms);
  if (Raise_modem_line()) Line_on = 1;
  Active_channel = channel;
  Current_controller = First_controller();
}

std::string comm_IEC_acq::Read_caller_number() {
  // Up to the closing quote or the line end, so that a number of all its 20
  // characters is read whole; the next pass goes on after it.
  std::string line;
  uint8_t b = 0;
  for (int i = 0; i < Caller_line_max_bytes && Modem_read_byte(b); ++i) {
    if (b == '"' || b == '\r' || b == '\n') break;
    line.push_back(static_cast<char>(b));
  }
  size_t n = 0;
  while (n < line.size() && n < Number_max_chars &&
         (line[n] == '+' || std::isdigit(static_cast<unsigned char>(line[n]))))
    ++n;
  return line.substr(0, n);
}

bool comm_IEC_acq::Modem_connect() {
  if (Reopen_lock_held()) return false;
  uint8_t b = 0;
  if (!Modem_read_byte(b)) return false;
  bool ring = false;
  std::string number;
  if (b == 'R') {
    if (!Channel().Phone_hash) return false;
    uint8_t rest[3] = {};
    int got = 0;
    if (!IEC_read(rest, 3, Modem_slot, got) || std::memcmp(rest, "ING", 3) != 0) return false;
    ring = true;
  } else if (b == '"') {
    number = Read_caller_number();
    // A withheld caller: nobody to answer, and no reason to hang up.
    if (number.empty()) return false;
  } else {
    return false;
  }
  const uint8_t channel = Find_calling_channel(ring, number);
  if (channel == 0) {
    Modem_hang_up();
    return false;
  }
  Modem_answer(channel);
  Active_channel = channel;
  Channel_record& ch = Channel();
  Set_connection_present(ch, 1);
  if (!Wait_for_carrier(Answer_carrier_steps, Answer_carrier_step_ms, nullptr)) return false;
  Modem_connected_reset(channel);
  if (ch.Dial_attempts > 0) ch.Dial_attempts = static_cast<uint8_t>(ch.Dial_attempts - 1);
  return true;
}

void comm_IEC_acq::Modem_connected_reset(uint8_t channel) {
  Active_channel = channel;
  Reset_link_state(false);
  Channel_record& ch = Channel();
  ch.Connection_time_left = ch.KANALI_MAX_AEG;
  for (int k = 1; k <= Slots; ++k) {
    Controller_record& c = ch.Slot[k];
    if (!c.In_use) continue;
    c.Failed_polls = 0;
    c.Answered_in_call = 0;
  }
  Restart_poll_sequences();
}

// ------------------------------------------------------------ supervision

bool comm_IEC_acq::Modem_carrier_check() {
  if (Carrier_present()) return true;
  if (Line_on) {
    const int k = Current_controller;
    if (k >= 1 && k <= Slots) {
      Controller_record& c = Contr(k);
      if (c.Contr_state != State_failed && !(c.Fail_flags & Fail_flag_marked)) {
        Mark_objects_validity_sync('E', k);
        c.Fail_flags |= Fail_flag_marked;
      }
    }
    Modem_hang_up();
  }
  // A call without carrier is over even when its line could not be
  // switched: the thread listens for the next call instead of polling a
  // dead line on every pass.
  Modem_connected = 0;
  return false;
}
