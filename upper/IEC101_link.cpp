// The serial mode of comm_IEC_retr: its port and the FT1.2 link layer of an
// unbalanced IEC 60870-5-101 controlled station. The station is the
// secondary: it reads one frame from the centre, checks it, answers it, and
// waits for the next.
#include <algorithm>
#include <cstring>
#include <string>

#include "codec/FT12.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Last_error_codes.h"
#include "core/Object_updates.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "core/Ticks.h"
#include "core/Upper_channel_table.h"
#include "platform/Serial_names.h"
#include "upper/IEC_com.h"
#include "upper/IEC_data.h"

namespace {

// Ports above this number are not serial ports of the station.
constexpr int Highest_serial_port = 100;

// Control field octets.
constexpr uint8_t C_PRM = 0x40, C_FCB = 0x20, C_FCV = 0x10, C_ACD = 0x20, C_function = 0x0F;
// Functions of the primary station (the centre).
constexpr uint8_t Fn_reset_remote_link = 0, Fn_user_data_no_reply = 4,
                  Fn_request_status = 9, Fn_request_class1 = 10, Fn_request_class2 = 11;
// Functions of the secondary station (this one).
constexpr uint8_t Fn_ack = 0, Fn_nack = 1, Fn_no_data = 9, Fn_status = 11;

// The waits of the serial line.
constexpr int Open_retry_wait_ms = 600;
constexpr int Start_text_wait_ms = 10;
constexpr int Before_receive_wait_ms = 8;
constexpr int After_drop_wait_ms = 10;
constexpr int Piece_wait_ms = 30;
constexpr int Piece_reads_max = 11;
constexpr int Short_read_wait_ms = 12;
constexpr int After_purge_wait_ms = 3;
constexpr int Reopen_busy_wait_ms = 100;
constexpr int Reopen_close_wait_ms = 200;
constexpr int Close_wait_ms = 100;
constexpr int Key_wait_ms = 55;
constexpr int CTS_checks = 101;
constexpr int CTS_check_wait_ms = 2;
constexpr int Unkey_wait_ms = 1;

constexpr uint32_t Bad_frame_count_max = 65534;

const uint8_t Start_text[] = {'S', 't', 'a', 'r', 't', ' '};

uint32_t Read_address(const uint8_t* p, int octets) {
  uint32_t v = 0;
  for (int i = 0; i < octets; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

uint32_t Address_mask(int octets) { return octets >= 4 ? 0xFFFFFFFFu : (1u << (8 * octets)) - 1u; }

}  // namespace

bool comm_IEC_retr::Serial_channel() const {
  const Upper_channel_record& up = Upper_channel_table[Upper_no];
  return up.Protocol_code != Upper_protocol_IEC_104 && up.PROT_VER != Prot_ver_IEC_104 &&
         up.Port <= Highest_serial_port;
}

void comm_IEC_retr::Open_serial_uplink() {
  Upper_channel_record& up = Upper_channel_table[Upper_no];
  Uplink_open = 1;
  Cot_octets = 1;
  Serial_settings s;
  const bool speed_known = up.Baud_index >= 1 && up.Baud_index <= Baud_index_count;
  s.baud = speed_known ? Baud_table[up.Baud_index] : 0;
  s.parity = up.Parity == 1 ? Serial_parity::Odd : up.Parity == 2 ? Serial_parity::Even : Serial_parity::None;
  s.timeouts = Timeouts_of(Comm_timeouts_table, up.Baud_index);
  const std::string path = up.Port >= 1 ? Serial_port_path(up.Port) : "";
  auto open_port = [&] { return speed_known && !path.empty() ? Open_serial_port(path, s) : nullptr; };
  auto failed = [&] {
    Thread_log("Upper level channel to Failed, channel & port : ", Upper_no, 0);
    up.Link_state = State_channel_failed;
    Set_status_bit(up.Ralvo_aadr, up.Oleku_TS, 1);
    Set_BI_status_object(up.Oleku_BI_IEC_S, 1);
    up.Alive_check = 0;
  };
  while (!Terminated()) {
    port_ = open_port();
    if (port_) break;
    if (!Conf.port_failure_causes_restart) return failed();
    // The supervision restarts the computer if the port never comes.
    Retr_last_error = Step_read_settings;
    Pause(Open_retry_wait_ms);
  }
  if (!port_) return;
  // The centre's side expects the greeting after the port opened; then the
  // port is opened afresh with RTS switched off between two more of them.
  port_->Set_rts(true);
  port_->Write(Start_text, sizeof Start_text);
  Pause(Start_text_wait_ms);
  port_->Close();
  port_.reset();
  port_ = open_port();
  if (!port_) {
    Retr_last_error = Step_apply_settings;
    if (!Conf.port_failure_causes_restart) failed();
    return;
  }
  port_->Set_rts(true);
  port_->Write(Start_text, sizeof Start_text);
  port_->Set_rts(false);
  port_->Write(Start_text, sizeof Start_text);
}

void comm_IEC_retr::Close_IEC_uplink() {
  if (!port_) return;
  Pause(Close_wait_ms);
  port_->Purge(true, true);
  port_->Close();
  port_.reset();
}

void comm_IEC_retr::Reopen_IEC_uplink(bool log) {
  if (!Station_active) return;
  if (Reopen_lock_held()) Pause(Reopen_busy_wait_ms);
  ++Reinit_count;
  // A negative setting compares as a huge count: it never re-opens.
  if (Reinit_count <= static_cast<uint32_t>(Conf.error_count_for_reinit)) return;
  Reopen_guard guard;
  // Another thread re-opens its port: this one tries at its next failure.
  if (!guard.Held()) return;
  Reinit_count = 0;
  Pause(Conf.delay_before_reinit);
  const Upper_channel_record& up = Upper_channel_table[Upper_no];
  if (log && Conf.log_level > 2) Thread_log("Re-open IEC uplink, channel & port :", up.Kanal, up.Port);
  Close_IEC_uplink();
  Pause(Reopen_close_wait_ms);
  Reinit_running = 1;
  Open_IEC_uplink();
  guard.Release();
  Pause(3 * up.Port + Reopen_close_wait_ms);
  Reinit_done = 1;
}

void comm_IEC_retr::Clear_line_errors_and_purge() {
  if (!port_) return;
  Line_error_counts counts;
  port_->Line_errors(counts);
  port_->Purge(true, false);
}

bool comm_IEC_retr::Read_uplink(uint8_t* buffer, int n) {
  Upper_channel_table[Upper_no].Alive_check = 0;
  if (!port_) return false;
  int got = std::max(0, port_->Read(buffer, n));
  for (int i = 0; got > 0 && got < n && i < Piece_reads_max && !Terminated(); ++i) {
    Pause(Piece_wait_ms);
    got += std::max(0, port_->Read(buffer + got, n - got));
  }
  if (got == n) return true;
  Pause(Short_read_wait_ms);
  Clear_line_errors_and_purge();
  Pause(After_purge_wait_ms);
  return false;
}

comm_IEC_retr::Frame_outcome comm_IEC_retr::Receive_101_frame() {
  Request_length = 0;
  uint8_t* f = Request_frame;
  Frame_outcome outcome = Frame_outcome::Bad;
  if (Read_uplink(f, 1)) {
    if (f[0] == ft12::Fixed_start) {
      // C, the link address, the checksum and the end octet.
      const int rest = Link_octets + 3;
      if (Read_uplink(f + 1, rest) && f[rest] == ft12::End) {
        Request_length = rest + 1;
        outcome = Check_101_frame() ? Frame_outcome::Accepted : Frame_outcome::Not_ours;
      }
    } else if (f[0] == ft12::Variable_start) {
      // L counts C, the link address and the ASDU: a frame too short for
      // its own address is malformed, not someone else's.
      if (Read_uplink(f + 1, 3) && f[1] == f[2] && f[3] == ft12::Variable_start && f[1] >= 1 + Link_octets &&
          Read_uplink(f + 4, f[1] + 2)) {
        Request_length = f[1] + ft12::Variable_overhead;
        outcome = Check_101_frame() ? Frame_outcome::Accepted : Frame_outcome::Not_ours;
      }
    }
  }
  if (outcome == Frame_outcome::Bad) Count_bad_frame();
  if (outcome != Frame_outcome::Accepted && port_) {
    port_->Purge(true, false);
    Pause(After_drop_wait_ms);
  }
  return outcome;
}

bool comm_IEC_retr::Check_101_frame() {
  const uint8_t* f = Request_frame;
  const Upper_channel_record& up = Upper_channel_table[Upper_no];
  const bool fixed = f[0] == ft12::Fixed_start;
  const int c_at = fixed ? 1 : 4;
  const int sum_octets = fixed ? 1 + Link_octets : f[1];
  if (Request_length < c_at + sum_octets + 2) return false;
  if (ft12::Checksum(f + c_at, sum_octets) != f[c_at + sum_octets]) return false;
  // A variable frame with a wrong end octet is as corrupt as one with a
  // wrong checksum.
  if (f[c_at + sum_octets + 1] != ft12::End) return false;
  const uint8_t c = f[c_at];
  if (!(c & C_PRM)) return false;
  const uint8_t function = c & C_function;
  const uint32_t address = Read_address(f + c_at + 1, Link_octets);
  const uint32_t own = static_cast<uint32_t>(up.LINK_AADR) & Address_mask(Link_octets);
  // The broadcast address carries user data that nobody answers.
  const bool broadcast =
      Link_octets > 0 && !fixed && function == Fn_user_data_no_reply && address == Address_mask(Link_octets);
  if (address != own && !broadcast) return false;
  if (c & C_FCV) {
    const uint8_t fcb = (c & C_FCB) ? 1 : 0;
    if (FCB_known && fcb == Last_FCB) {
      // The centre lost our answer: it goes again, unchanged, and the
      // request is not carried out twice.
      return true;
    }
    Last_FCB = fcb;
    FCB_known = 1;
  }
  Answer_length = 0;
  if (fixed) {
    Link_function(function);
    return true;
  }
  ++Parse_ASDU_calls;
  data_.Parse(*this, f + c_at + 1, sum_octets - 1);
  // Refusals are application answers, queued as class 1 data: the link
  // itself takes the frame.
  // Data sent without reply (a broadcast among them) get none.
  if (function != Fn_user_data_no_reply) Build_fixed_answer(Fn_ack, Class1_routed_waiting(*this));
  return true;
}

void comm_IEC_retr::Link_function(uint8_t function) {
  switch (function) {
    case Fn_reset_remote_link:
      FCB_known = 0;
      Build_fixed_answer(Fn_ack, Class1_routed_waiting(*this));
      return;
    case Fn_request_status: Build_fixed_answer(Fn_status, Class1_routed_waiting(*this)); return;
    case Fn_request_class1:
      if (Class1_waiting(*this)) {
        ++Send_data_calls;
        data_.Send(*this);
        if (Answer_length > 0) return;
      }
      if (Send_end_of_init_if_due(*this)) return;
      Build_fixed_answer(Fn_no_data, false);
      return;
    case Fn_request_class2:
      if (Send_end_of_init_if_due(*this)) return;
      Build_fixed_answer(Fn_no_data, Class1_routed_waiting(*this));
      return;
    default: Build_fixed_answer(Fn_nack, Class1_routed_waiting(*this)); return;
  }
}

void comm_IEC_retr::Build_fixed_answer(uint8_t function, bool acd) {
  if (!serial_) return;
  ACD_pending = acd ? 1 : 0;
  const uint8_t c = static_cast<uint8_t>((function & C_function) | (acd ? C_ACD : 0));
  const int n = ft12::Build_fixed_frame(Answer_frame, c, static_cast<uint32_t>(Upper_channel_table[Upper_no].LINK_AADR),
                                        Link_octets);
  Answer_length = static_cast<int16_t>(n);
}

void comm_IEC_retr::Mark_link_working() {
  Upper_channel_record& up = Upper_channel_table[Upper_no];
  Reinit_count = 0;
  if (Uplink_fail_state != 0) {
    Clear_status_bit(up.Ralvo_aadr, up.Oleku_TS, Uplink_fail_state != 255 ? 1 : 0);
    Set_BI_status_object(up.Oleku_BI_IEC_S, 0);
  }
  Uplink_fail_state = 0;
  up.Link_state = State_working;
  Bad_frame_count = 0;
}

void comm_IEC_retr::Count_bad_frame() {
  Upper_channel_record& up = Upper_channel_table[Upper_no];
  Clear_line_errors_and_purge();
  if (Bad_frame_count < Bad_frame_count_max) ++Bad_frame_count;
  if (Bad_frame_count <= Bad_frame_limit) return;
  if (Uplink_fail_state != 1) {
    Set_status_bit(up.Ralvo_aadr, up.Oleku_TS, Uplink_fail_state != 255 ? 1 : 0);
    Set_BI_status_object(up.Oleku_BI_IEC_S, 1);
  }
  Uplink_fail_state = 1;
  up.Link_state = State_failed;
  Reopen_IEC_uplink(true);
}

void comm_IEC_retr::Send_serial_frame() {
  const Upper_channel_record& up = Upper_channel_table[Upper_no];
  if (!port_ || Answer_length <= 0 || Answer_length > static_cast<int>(sizeof Answer_frame) - 2) return;
  if (up.RTS_mode) {
    Modem_lines lines;
    if (!port_->Get_modem_lines(lines) || !lines.cts) {
      Pause(Key_wait_ms);
      port_->Set_rts(true);
      for (int i = 0; i < CTS_checks && !Terminated(); ++i) {
        if (port_->Get_modem_lines(lines) && lines.cts) break;
        Pause(CTS_check_wait_ms);
      }
    }
  }
  if (Reopen_lock_held()) Pause(Reopen_busy_wait_ms);
  port_->Purge(true, true);
  // The answer stays in Answer_frame for a repetition: the padding goes
  // into a copy.
  uint8_t out[sizeof Answer_frame];
  int n = Answer_length;
  std::memcpy(out, Answer_frame, static_cast<size_t>(n));
  if (up.RTS_mode) {
    // Two octets more keep the transmitter keyed until the frame is out.
    out[n++] = 0xFF;
    out[n++] = 0xFF;
  }
  const bool written = port_->Write(out, n) == n;
  if (!up.RTS_mode) return;
  if (written) {
    port_->Purge(false, true);
    Pause(Unkey_wait_ms);
  }
  port_->Set_rts(false);
}

bool comm_IEC_retr::IEC_serial_pass() {
  Upper_channel_record& up = Upper_channel_table[Upper_no];
  // The seconds of the command-answer bound and of the select time-out.
  Session.Tick(Upper_104_idle_counters[Upper_no][0].exchange(0));
  if (Retr_state == 2) {
    if (Answer_length > 0) {
      Send_serial_frame();
      if (up.Ralvo_aadr > 0) Pause(up.Ralvo_aadr);
    }
    Retr_state = 3;
    return true;
  }
  Pause(Before_receive_wait_ms);
  switch (Receive_101_frame()) {
    case Frame_outcome::Accepted:
      Mark_link_working();
      Retr_state = 2;
      break;
    case Frame_outcome::Bad:
    case Frame_outcome::Not_ours: Retr_state = 3; break;
  }
  return true;
}
