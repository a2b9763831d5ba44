// The IEC master's line: the serial port of a channel (direct, radio keyed
// by RTS, or behind a dial-up modem), its re-open after repeated failures,
// and the frame trace. The network and GPRS media dispatch to their units.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/Globals.h"
#include "core/Last_error_codes.h"
#include "core/Logs.h"
#include "core/Object_updates.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "iec_master/IEC_acq.h"
#include "platform/Clock.h"
#include "platform/Serial_names.h"

namespace {
constexpr int Open_retry_ms = 600;
constexpr int Settle_after_settings_ms = 100;
constexpr int Start_text_pause_ms = 10;
constexpr int Settle_after_open_ms = 500;
constexpr int Close_pause_ms = 100;
constexpr int Reopen_close_pause_ms = 200;
constexpr int Reopen_port_pause_base_ms = 200;
constexpr int Reopen_port_pause_per_port_ms = 3;
constexpr int Reopen_busy_pause_ms = 100;
constexpr int Reread_pause_ms = 30;
constexpr int Max_rereads = 11;
constexpr int Writer_guard_step_ms = 100;
constexpr int Writer_guard_steps = 41;
constexpr int CTS_step_ms = 5;
constexpr int CTS_steps = 41;
constexpr int Highest_serial_port = 100;
constexpr uint8_t Radio_tail = 0xFF;  // two behind a keyed frame let the radio settle

// RTS hold after a frame by device variant, when the channel sets no delay.
int RTS_hold_ms(int16_t prot_ver) {
  switch (prot_ver) {
    case 11: return 1;
    case 10: case 12: case 102: case 103: return 0;
    default: return 4;
  }
}

bool Same_errors(const Line_error_counts& a, const Line_error_counts& b) {
  return a.frame == b.frame && a.overrun == b.overrun && a.parity == b.parity && a.brk == b.brk &&
         a.buf_overrun == b.buf_overrun;
}
}  // namespace

void comm_IEC_acq::Trace_frame(const uint8_t* buf, int count, char direction) {
  if (count <= 0 || Terminated()) return;
  const Time_record t = Sys_clock().Local_now();
  const std::string line = Comm_trace_line(t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, buf, count, direction);
  // The trace writes from any thread: the line does not wait for the main
  // thread, and the memo's line is handed to it.
  if (!Terminated()) Write_comm_log_line(line);
  if (Conf.gprs_debug_window) Post_memo1_line(line);
}

int comm_IEC_acq::Trace_wanted(int k) const { return k >= 1 && k <= Slots && Contr(k).KOMMENTAAR == "LLL"; }

void comm_IEC_acq::Line_failed_marks() {
  Channel_record& ch = Channel();
  for (int k = 1; k <= Slots; ++k) {
    Controller_record& c = ch.Slot[k];
    c.Contr_state = State_channel_failed;
    Set_status_bit(c.Ralvo_aadr, c.Oleku_TS, 1);
    Set_BI_status_object(c.Oleku_BI_IEC_S, 1);
  }
  Set_status_bit(ch.Ralvo_aadr, ch.Oleku_TS, 1);
  Set_BI_status_object(ch.Oleku_BI_IEC_S, 1);
  Channel_table[Home_channel].Alive_check = 0;
}

void comm_IEC_acq::Open_IEC_channel() {
  Channel_record& ch = Channel();
  Channel_open = 0;
  Reopen_request_count = 0;
  IEC_acq_threads[Active_channel].New_GPRS_connection = 0;
  IEC_step = 0;
  Port_in_use = ch.Port;
  Modem_connected = 0;
  if (!Reopen_running) Current_controller = First_controller();
  const int n = std::min<int>(ch.Controller_count, Slots);
  for (int k = 1; k <= n; ++k) {
    Controller_record& c = ch.Slot[k];
    Controller_link& l = Link[k];
    c.Failed_polls = 0;
    // Lengths beyond what a frame can carry would overrun the builders.
    l.Link_octets = std::min<uint8_t>(c.Link_aadr_pikkus, 3);
    l.ASDU_octets = static_cast<uint8_t>(std::clamp<int>(c.ASDU_aadr_pikkus, 0, 3));
    l.IOA_octets = std::min<uint8_t>(c.Inf_Obj_aadr_pikkus, 3);
    l.Link_aadr = c.Link_aadr;
    l.ASDU_aadr = c.ASDU_aadr;
    for (int i = 0; i < 3; ++i) {
      l.Link_address[i] = static_cast<uint8_t>(c.Link_aadr >> (8 * i));
      l.ASDU_address[i] = static_cast<uint8_t>(c.ASDU_aadr >> (8 * i));
    }
  }
  Medium_kind = 1;
  if (GPRS_channel()) {
    if (ch.Protocol_code == Protocol_iec_gprs_4) Medium_kind = 2;
    Channel_open = 1;
    Reset_link_state(true);
    return;
  }
  if (TCP_channel()) {
    Reset_link_state(true);
    Channel_table[Home_channel].Reconnect_count_104 = 0;
    if (Client_104_channel()) {
      Medium_kind = 2;
      Open_104_client();
    } else {
      Open_101_socket();
    }
    return;
  }
  if (Is_104(1) || ch.Port > Highest_serial_port) return;
  if (ch.Port < 1 || ch.Baud_index < 1 || ch.Baud_index > Baud_index_count) {
    // No device name or no speed for it: the channel idles as an unopened one.
    Thread_log_channel("Lower level channel to Failed, channel & port :");
    return;
  }
  Channel_open = 1;
  Serial_settings s;
  s.baud = Baud_table[ch.Baud_index];
  s.parity = ch.Parity == 1 ? Serial_parity::Odd : ch.Parity == 2 ? Serial_parity::Even : Serial_parity::None;
  s.timeouts = Timeouts_of(Dial_up ? Modem_timeouts_table : Comm_timeouts_table, ch.Baud_index);
  const std::string path = Serial_port_path(ch.Port);
  bool logged = false;
  while (!Terminated()) {
    port_ = Open_serial_port(path, s);
    // A re-open holds the process-wide guard for this one attempt only.
    if (reopen_guard_) reopen_guard_->Release();
    if (port_) break;
    // Once per failure run and at every log level, with the device and the
    // reason; written directly, as the thread waits on no main thread.
    if (!logged) Log_port_not_opened(path, Active_channel, ch.Port);
    logged = true;
    if (!Conf.port_failure_causes_restart) {
      if (Conf.log_level > 1) Thread_log_channel("Lower level channel to Failed, channel & port :");
      Line_failed_marks();
    }
    Last_error = Step_read_settings;
    Sleep_ms(Open_retry_ms);
  }
  if (!port_) return;
  Sleep_ms(Settle_after_settings_ms);
  // The station's devices expect this greeting after a port was opened.
  static const uint8_t start_text[] = {'S', 't', 'a', 'r', 't', ' '};
  port_->Write(start_text, sizeof start_text);
  Sleep_ms(Start_text_pause_ms);
  port_->Close();
  port_.reset();
  port_ = Open_serial_port(path, s);
  if (!port_) {
    Last_error = Step_apply_settings;
    return;
  }
  port_->Line_errors(line_errors_);
  Sleep_ms(Settle_after_open_ms);
  port_->Purge(true, true);
  Reset_link_state(Dial_up != 0);
  if (Dial_up) Modem_start_up();
}

void comm_IEC_acq::Close_IEC_channel() {
  if (!Serial_channel()) {
    Close_network_medium();
    return;
  }
  if (port_ && Channel_open) port_->Purge(true, true);
  Sleep_ms(Close_pause_ms);
  if (port_) port_->Close();
  port_.reset();
}

bool comm_IEC_acq::Reopen_IEC_channel(bool log) {
  if (!Serial_channel() || !Station_active) return false;
  Reopen_guard guard;
  if (!guard.Held()) {
    Sleep_ms(Reopen_busy_pause_ms);
    guard.Retry();
  }
  ++Reopen_request_total;
  ++Reopen_request_count;
  if (Reopen_request_count <= static_cast<uint32_t>(Conf.error_count_for_reinit)) return false;
  // Another thread re-opens its port: this one tries at its next failure.
  if (!guard.Held()) return false;
  Reopen_request_count = 0;
  Sleep_ms(Conf.delay_before_reinit);
  if (log && Conf.log_level >= 3) Thread_log_channel("Re-open, channel & port :");
  Close_IEC_channel();
  Sleep_ms(Reopen_close_pause_ms);
  Reopen_running = 1;
  reopen_guard_ = &guard;
  Open_IEC_channel();
  reopen_guard_ = nullptr;
  guard.Release();
  Sleep_ms(Port_in_use * Reopen_port_pause_per_port_ms + Reopen_port_pause_base_ms);
  return true;
}

bool comm_IEC_acq::IEC_read(uint8_t* buf, int wanted, int k, int& received) {
  received = 0;
  if (!Serial_channel()) return Network_read(buf, wanted, k, received);
  Channel_table[Home_channel].Alive_check = 0;
  if (!port_ || wanted <= 0) return wanted <= 0;
  int got = port_->Read(buf, wanted);
  if (got < 0) return false;
  int rereads = 0;
  while (got > 0 && got < wanted && rereads < Max_rereads && !Terminated()) {
    Sleep_ms(Reread_pause_ms);
    ++rereads;
    const int more = port_->Read(buf + got, wanted - got);
    if (more < 0) return false;
    got += more;
  }
  if (rereads > 0 && Conf.log_level != 0)
    Thread_log("IEC Re-read " + std::to_string(rereads) + " channel & port :", Active_channel, Port_in_use);
  received = got;
  if (Trace_wanted(k)) Trace_frame(buf, got, 'R');
  return got == wanted;
}

void comm_IEC_acq::IEC_send(const uint8_t* frame, int length, int k) {
  if (k < 1 || k > Slots || length < 0 || length > Buffer_octets) return;
  // An IEC-104 controller's send without a frame still runs the link's
  // supervision (reception, acknowledgements, tests).
  if (length == 0 && !Is_104(k)) return;
  if (Terminated() && !Is_104(k)) return;
  Controller_record& c = Contr(k);
  if (!Is_104(k)) c.Request_count += 1;
  if (!Serial_channel() || Is_104(k)) {
    Network_send(frame, length, k);
    return;
  }
  Serial_send(frame, length, k);
}

bool comm_IEC_acq::Serial_send(const uint8_t* frame, int length, int k) {
  const Channel_record& ch = Channel();
  if (ch.RTS_mode) Key_transmitter();
  // A re-open elsewhere holds writes back a bounded time; its guard stays
  // with the thread that took it.
  for (int i = 0; i < Writer_guard_steps && Reopen_lock_held() && !Terminated(); ++i) Sleep_ms(Writer_guard_step_ms);
  std::vector<uint8_t> out(frame, frame + length);
  if (ch.RTS_mode && !Is_103(k)) out.insert(out.end(), {Radio_tail, Radio_tail});
  if (Trace_wanted(k)) Trace_frame(out.data(), static_cast<int>(out.size()), 'S');
  const bool ok = port_ && port_->Write(out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
  if (ch.RTS_mode) {
    if (ok)
      Unkey_transmitter(k);
    else if (!Dial_up && port_)
      port_->Set_rts(false);
  }
  return ok;
}

void comm_IEC_acq::Key_transmitter() {
  if (Dial_up || !port_) return;
  Modem_lines lines;
  port_->Get_modem_lines(lines);
  port_->Set_rts(true);
  if (Channel().Viide > 0) Sleep_ms(Channel().Viide);
  // The frame goes whether CTS came or not.
  for (int i = 0; i < CTS_steps && !Terminated(); ++i) {
    if (port_->Get_modem_lines(lines) && lines.cts) break;
    Sleep_ms(CTS_step_ms);
  }
}

void comm_IEC_acq::Unkey_transmitter(int k) {
  if (Dial_up || !port_) return;
  // The port's write returns once the bytes have left, so the transmitter
  // is empty here; what the line reported meanwhile is cleared.
  Poll_line_events(k);
  port_->Purge(false, true);
  const int hold = Channel().Viide > 0 ? Channel().Viide : RTS_hold_ms(Contr(k).Prot_ver);
  if (hold > 0) Sleep_ms(hold);
  port_->Set_rts(false);
}

void comm_IEC_acq::Poll_line_events(int k) {
  if (!port_ || !Serial_channel()) return;
  Line_error_counts now;
  if (!port_->Line_errors(now)) return;
  if (!Same_errors(now, line_errors_)) {
    line_errors_ = now;
    Clear_comm_errors(k);
  }
}

void comm_IEC_acq::Clear_comm_errors(int) {
  if (TCP_channel() || !Channel_open || !port_) return;
  Last_error = port_->Purge(true, true) ? Last_error_line_cleared : Step_purge;
}
