// The field thread frame: life, serial line, supervision and commands.
#include "field/Field_thread.h"

#include <algorithm>

#include "core/Command_codes.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Last_error_codes.h"
#include "core/Logs.h"
#include "core/Object_updates.h"
#include "core/Ralvo_images.h"
#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "platform/Serial_names.h"

namespace {
Pause_hook wait_hook;

constexpr int Open_retry_ms = 600;
constexpr int Close_pause_ms = 100;
constexpr int Failure_purge_pause_ms = 100;
constexpr int Reopen_close_pause_ms = 200;
constexpr int Reopen_port_pause_base_ms = 200;
constexpr int Reopen_port_pause_per_port_ms = 3;
// A writer holds back while another thread re-opens its port; the guard is
// held for one close-and-open, so 100 steps (30 s) are never reached by a
// sound holder and bound the wait should one hang.
constexpr int Reopen_wait_step_ms = 300;
constexpr int Reopen_wait_steps = 100;
constexpr int After_purge_ms = 1;
constexpr int After_drop_ms = 5;
constexpr uint8_t Radio_tail = 0xFF;  // two behind a keyed frame let the radio settle
constexpr int Highest_serial_port = 99;

// Device variants whose frames go without the radio tail and whose RTS
// drop waits Viide.
bool Tail_free_variant(int16_t v) {
  switch (v) {
    case 3: case 4: case 5: case 10: case 11: case 12: case 14: return true;
    default: return false;
  }
}

uint32_t Mask_of(const Line_error_counts& now, const Line_error_counts& before) {
  uint32_t m = 0;
  if (now.buf_overrun != before.buf_overrun) m |= Line_input_full;
  if (now.overrun != before.overrun) m |= Line_overrun;
  if (now.parity != before.parity) m |= Line_parity;
  if (now.frame != before.frame) m |= Line_framing;
  if (now.brk != before.brk) m |= Line_break;
  return m;
}
}  // namespace

// ------------------------------------------------------- class state

std::string Line_error_words(uint32_t mask) {
  static const struct {
    uint32_t bit;
    const char* word;
  } words[] = {{0x10, "Break "}, {0x800, " 1? "},    {0x8, "Framing "},          {0x400, "2? "},
               {0x8000, "3? "},  {0x1000, "4? "},    {0x2, "Overrun "},          {0x200, "5? "},
               {0x1, "Inp. buffer full "}, {0x4, "Parity "}, {0x100, "Outp. buffer full "}};
  std::string s = std::to_string(mask) + " ";
  for (const auto& w : words)
    if (mask & w.bit) s += w.word;
  return s;
}

std::string Field_class_state::Line_error_text() const {
  std::lock_guard<std::mutex> l(m_);
  return text_;
}

void Field_class_state::Set_line_error_text(const std::string& text) {
  std::lock_guard<std::mutex> l(m_);
  text_ = text;
}

void Field_class_state::Record_line_error(uint32_t mask, uint8_t channel, uint8_t slot) {
  std::lock_guard<std::mutex> l(m_);
  Line_error_index = Line_error_index >= Line_error_ring_size ? 1 : Line_error_index + 1;
  Line_error_ring[Line_error_index] = {mask, channel, slot};
  text_ = Line_error_words(mask);
}

void Field_class_state::Reset() {
  std::lock_guard<std::mutex> l(m_);
  Last_error = 0;
  for (auto& row : Comm_error_counters)
    for (auto& c : row) c = 0;
  for (auto& e : Line_error_ring) e = {};
  Line_error_index = 0;
  text_.clear();
}

// ------------------------------------------------------------ life

Line_record::Line_record(Channel_record& ch)
    : port_(&ch.Port), baud_index_(&ch.Baud_index), parity_(&ch.Parity), rts_mode_(&ch.RTS_mode),
      rts_manual_(&ch.RTS_manual), viide_(&ch.Viide), alive_(&ch.Alive_check), in_use_(&ch.In_use) {}

Line_record::Line_record(Board_record& b)
    : port_(&b.Port), baud_index_(&b.Baud_index), parity_(&b.Parity), rts_mode_(&b.RTS_mode), viide_(&b.Viide),
      alive_(&b.Supervision), in_use_(&b.In_use) {}

Line_record::Line_record(Dial_out_record& d)
    : port_(&d.Port), baud_index_(&d.Baud_index), parity_(&d.Parity), rts_mode_(&d.RTS_mode), viide_(&d.Viide),
      alive_(&d.Supervision), in_use_(&d.In_use) {}

void Field_thread::Set_wait_hook(std::function<void(int)> hook) { wait_hook.Set(std::move(hook)); }

void Field_thread::Pause(int ms) {
  if (ms <= 0 || Terminated()) return;
  if (!wait_hook.Run(ms)) Pause_ms(ms);
}

Field_thread::Field_thread(uint8_t channel, Thread_mark mark, const Field_class& cls)
    : Channel_no(channel),
      cls_(cls),
      line_(cls.line_of ? cls.line_of(channel) : Line_record(Channel_table[channel])),
      mark_(std::move(mark)) {}

Field_thread::~Field_thread() = default;

void Field_thread::Set_last_error(int32_t code) {
  if (cls_.state) cls_.state->Last_error = code;
}

void Field_thread::Thread_log(const std::string& text, int32_t first, int32_t second) {
  // The general log takes lines from any thread: a line never waits for a
  // busy main thread.
  if (!Logging() || Terminated()) return;
  Write_cs_log(text, first, second);
}

void Field_thread::Start() {
  Restart_flag = 0;
  Open_port();
}

void Field_thread::Execute() {
  Start();
  while (Pass()) {
  }
}

bool Field_thread::Pass() {
  if (Counts_as_alive()) line_.Alive_check() = 0;
  if (Terminated()) {
    Set_last_error(Last_error_thread_ended);
    End_routine();
    return false;
  }
  if (Restart_flag) {
    Restart_flag = 0;
    Step_state = 0;
  }
  Step();
  return true;
}

void Field_thread::End_routine() {
  Before_end();
  Close_port();
  if (Frees_channel_at_end()) line_.In_use() = 0;
  // Written directly: the synchronised call drops lines once the thread is
  // told to terminate.
  if (Logging()) Write_cs_log(std::string(cls_.name) + " terminated, channel & port :", Channel_no, line_.Port());
  mark_.Ended();
}

// ------------------------------------------------------ serial line

bool Field_thread::Open_port() {
  const Line_record& ch = line_;
  Reopen_count = 0;
  Step_state = 0;
  // Once per start or re-open: the tries of a port that does not open leave
  // the controllers as the first reset (and the failure marks) left them.
  if (!open_failed_) Channel_reset();
  Reinit_flag = 0;
  if (Tcp_channel()) return true;
  if (ch.Port() < 1 || ch.Port() > Highest_serial_port || ch.Baud_index() < 1 || ch.Baud_index() > Baud_index_count) {
    // No device name or speed: the controllers fail through the supervision.
    Set_last_error(Step_read_settings);
    return false;
  }
  Serial_settings s;
  s.baud = Baud_table[ch.Baud_index()];
  s.data_bits = cls_.data_bits;
  s.parity = ch.Parity() == 1 ? Serial_parity::Odd : ch.Parity() == 2 ? Serial_parity::Even : Serial_parity::None;
  s.timeouts = Timeouts_of(Comm_timeouts_table, ch.Baud_index());
  const bool driver_rts = ch.RTS_mode() && !ch.RTS_manual() && !cls_.rts_by_hand;  // letters P and H
  s.cts_flow = driver_rts;
  const std::string path = Serial_port_path(ch.Port());
  for (;;) {
    port_ = Open_serial_port(path, s);
    if (port_ || !cls_.open_retry || Terminated()) break;
    Pause(Open_retry_ms);
  }
  if (!port_) {
    Set_last_error(Step_read_settings);
    Port_not_opened(path);
    return false;
  }
  if (open_failed_ && Logging())
    Write_cs_log("Serial port " + path + " opened, channel & port :", Channel_no, ch.Port());
  open_failed_ = false;
  // Where the driver cannot turn RTS for sending, the frame keys it by hand.
  manual_rts_ = ch.RTS_mode() && (ch.RTS_manual() || cls_.rts_by_hand || !port_->Set_rs485(true));
  if (!port_->Purge(true, true)) Set_last_error(Step_purge);
  port_->Line_errors(line_counts_);
  port_->Set_rts(false);
  RTS_raised = 0;
  After_port_opened();
  return true;
}

void Field_thread::Port_not_opened(const std::string& path) {
  if (open_failed_) return;
  open_failed_ = true;
  // Once per failure run and at every log level: the station engineer
  // needs the device and the reason. Written directly, as a worker thread
  // does not wait on the main thread for a log line.
  Log_port_not_opened(path, Channel_no, line_.Port());
}

void Field_thread::Line_not_open_marks() {
  Channel_record& ch = Channel();
  bool any = false, record = false;
  auto mark = [](int station, int bit, bool with_event) {
    // A controller never heard from records no event, as at a first failure.
    if (with_event)
      Set_status_bit(station, bit, 1);
    else
      Set_status_bit_no_event(station, bit);
  };
  const int n = std::min<int>(ch.Controller_count, Slots);
  for (int k = 1; k <= n; ++k) {
    Controller_record& c = Contr(k);
    if (!c.In_use || c.Contr_state == State_failed) continue;
    const bool heard = c.Contr_state != State_not_yet_known;
    mark(c.Ralvo_aadr, c.Oleku_TS, heard);
    Set_BI_status_object(c.Oleku_BI_IEC_S, 1);
    c.Contr_state = State_failed;
    any = true;
    record = record || heard;
  }
  if (!any) return;
  mark(ch.Ralvo_aadr, ch.Oleku_TS, record);
  Set_BI_status_object(ch.Oleku_BI_IEC_S, 1);
  Channel_status_changed = 1;
}

void Field_thread::Close_port() {
  if (!port_) return;
  Before_purge();
  port_->Purge(true, true);
  Pause(Close_pause_ms);
  port_->Close();
  port_.reset();
}

void Field_thread::Count_comm_error(int k) {
  if (!cls_.state || k < 0 || k > Slots) return;
  cls_.state->Comm_error_counters[Channel_no][k] += 1;
}

bool Field_thread::Skips_radio_tail(int k) const {
  return !cls_.rts_by_hand && k >= 1 && k <= Slots && Tail_free_variant(Contr(k).Prot_ver);
}

int Field_thread::RTS_hold_ms(int k) const {
  return (cls_.rts_by_hand || Skips_radio_tail(k)) && line_.Viide() > 0 ? line_.Viide() : 0;
}

void Field_thread::Raise_rts() {
  if (!manual_rts_ || !port_) return;
  const Field_class::Send_keying& keying = cls_.keying;
  Modem_lines lines;
  port_->Get_modem_lines(lines);
  const int lead = RTS_lead_ms();
  if (keying.keeps_raised_rts && RTS_raised && lead > 0) return;
  port_->Set_rts(true);
  RTS_raised = 1;
  Pause(lead);
  // The frame goes whether CTS came or not.
  for (int i = 0; i < keying.cts_reads && !Terminated(); ++i) {
    Pause(keying.cts_read_ms);
    if (port_->Get_modem_lines(lines) && lines.cts) break;
  }
}

void Field_thread::Drop_rts(int k, const std::vector<uint8_t>& sent) {
  if (!manual_rts_ || !port_) return;
  // The port's write returns once the bytes have left: the transmitter is
  // empty here. What came while RTS was up is read off first.
  Before_purge(sent.data(), static_cast<int>(sent.size()));
  port_->Purge(true, true);
  const int hold = RTS_hold_ms(k);
  if (cls_.keying.settle_in_hold) {
    Pause(hold > 0 ? hold : After_purge_ms);
  } else {
    Pause(After_purge_ms);
    Pause(hold);
  }
  port_->Set_rts(false);
  RTS_raised = 0;
  Pause(After_drop_ms);
}

bool Field_thread::Send(const uint8_t* frame, int length, int k) {
  if (length <= 0 || !frame) return false;
  Poll_line_events(k);
  if (Terminated()) return false;
  const Line_record& ch = line_;
  if (ch.RTS_mode())
    Raise_rts();
  else if (ch.Viide() > 0 && !Skip_send_pause)
    Pause(ch.Viide());
  std::vector<uint8_t> out(frame, frame + length);
  Append_check_sequence(out);
  if (cls_.keying.reopen_pause_ms > 0) {
    if (Reopen_lock_held()) Pause(cls_.keying.reopen_pause_ms);
  } else {
    for (int i = 0; i < Reopen_wait_steps && Reopen_lock_held() && !Terminated(); ++i) Pause(Reopen_wait_step_ms);
  }
  if (ch.RTS_mode() && Sends_radio_tail(k)) out.insert(out.end(), {Radio_tail, Radio_tail});
  if (k >= 1 && k <= Slots) Contr(k).Request_count += 1;
  const bool ok = port_ && port_->Write(out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
  if (ch.RTS_mode()) {
    if (ok) {
      Drop_rts(k, out);
    } else if (port_ && manual_rts_) {
      port_->Set_rts(false);
      RTS_raised = 0;
    }
  }
  return ok;
}

int Field_thread::Read_answer(uint8_t* buffer, int n, int k) {
  Poll_line_events(k);
  line_.Alive_check() = 0;
  if (!port_ || !buffer || n <= 0) return 0;
  int got = std::max(port_->Read(buffer, n), 0);
  if (got < n && !Terminated()) got += std::max(port_->Read(buffer + got, n - got), 0);
  return got;
}

void Field_thread::Poll_line_events(int k) {
  // On keyed lines the event waits belong to the RTS keying.
  if (!port_ || line_.RTS_mode()) return;
  Line_error_counts now;
  if (!port_->Line_errors(now)) return;
  const uint32_t mask = Mask_of(now, line_counts_);
  line_counts_ = now;
  if (mask == 0) return;
  if (mask & Line_break) Clear_line_break();
  if (cls_.state) cls_.state->Comm_error_counters[Channel_no][std::clamp(k, 0, Slots)] += 1;
  if (cls_.state) cls_.state->Record_line_error(mask, Channel_no, static_cast<uint8_t>(std::clamp(k, 0, Slots)));
  Before_purge();
  if (!port_->Purge(true, true)) Set_last_error(Step_purge);
}

void Field_thread::Clear_line_break() {
  Set_last_error(Last_error_line_cleared);
  if (!port_) return;
  Before_purge();
  if (!port_->Purge(true, true)) Set_last_error(Step_purge);
}

void Field_thread::Record_line_errors(int k) {
  if (!port_) return;
  Line_error_counts now;
  if (!port_->Line_errors(now)) {
    Set_last_error(Step_clear_line_errors);
    return;
  }
  const uint32_t mask = Mask_of(now, line_counts_);
  line_counts_ = now;
  if (mask != 0 && cls_.state) cls_.state->Comm_error_counters[Channel_no][std::clamp(k, 0, Slots)] += 1;
  if (cls_.state) cls_.state->Record_line_error(mask, Channel_no, static_cast<uint8_t>(std::clamp(k, 0, Slots)));
  Before_purge();
  if (!port_->Purge(true, true)) Set_last_error(Step_purge);
}

// ------------------------------------------------------ supervision

bool Field_thread::Any_failed_except(int k) const {
  const int n = std::min<int>(Channel().Controller_count, Slots);
  for (int s = 1; s <= n; ++s)
    if (s != k && Contr(s).Contr_state == State_failed) return true;
  return false;
}

void Field_thread::Device_failed(bool forced) {
  const int k = Current_controller;
  if (k < 1 || k > Slots) return;
  Controller_record& c = Contr(k);
  if (!Tcp_channel()) {
    if (port_) {
      Before_purge();
      port_->Purge(true, true);
      port_->Line_errors(line_counts_);
    }
    // Also without a port: a line that never opened fails every exchange at
    // once and must not spin.
    Pause(Failure_purge_pause_ms);
  }
  const uint8_t was = c.Contr_state;
  if (was != State_failed) c.Contr_state = Contr_state_suspect;
  if (Consecutive_failures[k] < Failures_max) ++Consecutive_failures[k];
  if (!forced && Consecutive_failures[k] < Conf.Max_failures) return;
  if (was != State_failed) {
    c.Error_count.Count_up_wrapping(Error_count_wrap - 1);
    Channel_status_changed = 1;
    const int record = cls_.quiet_failure_from_unknown && was == State_not_yet_known ? 0 : 1;
    Set_status_bit(c.Ralvo_aadr, c.Oleku_TS, record);
    Set_BI_status_object(c.Oleku_BI_IEC_S, 1);
    if (!Any_failed_except(k)) {
      // The channel's first failed controller.
      Set_status_bit(Channel().Ralvo_aadr, Channel().Oleku_TS, record);
      Set_BI_status_object(Channel().Oleku_BI_IEC_S, 1);
    }
  }
  c.Contr_state = State_failed;
  if (!cls_.keeps_device_data_flags && c.Retr_aadr >= 1 && c.Retr_aadr <= RLV_station_count)
    Device_data_flags[c.Retr_aadr] = 0;
  if (Check_reopen()) Restart_flag = 1;
}

void Field_thread::Reset_controller_marks() {
  Channel_record& ch = Channel();
  if (!Reinit_flag) {
    Clear_status_bit(ch.Ralvo_aadr, ch.Oleku_TS, 0);
    Set_BI_status_object(ch.Oleku_BI_IEC_S, 0);
  }
  const int count = std::min<int>(ch.Controller_count, Slots);
  for (int k = 1; k <= count; ++k) {
    Controller_record& c = Contr(k);
    Consecutive_failures[k] = 0;
    if (Reinit_flag) continue;
    c.Contr_state = State_not_yet_known;
    if (c.In_use) {
      Clear_status_bit(c.Ralvo_aadr, c.Oleku_TS, 0);
      Set_BI_status_object(c.Oleku_BI_IEC_S, 0);
    }
  }
}

void Field_thread::Device_OK() {
  const int k = Current_controller;
  if (k < 1 || k > Slots) return;
  Controller_record& c = Contr(k);
  Consecutive_failures[k] = 0;
  Reopen_count = 0;
  if (c.Contr_state != State_working) {
    // The first answer after the start records no event.
    const int record = c.Contr_state == State_not_yet_known ? 0 : 1;
    Clear_status_bit(c.Ralvo_aadr, c.Oleku_TS, record);
    Set_BI_status_object(c.Oleku_BI_IEC_S, 0);
    c.Contr_state = State_working;
    if (!Any_failed_except(k)) {
      Clear_status_bit(Channel().Ralvo_aadr, Channel().Oleku_TS, record);
      Set_BI_status_object(Channel().Oleku_BI_IEC_S, 0);
    }
  }
  c.Contr_state = State_working;
}

bool Field_thread::Check_reopen() {
  // A port that never opened is re-opened too: its requests fail as well.
  if (Tcp_channel() || !Station_active || Reopen_lock_held()) return false;
  ++Reopen_count;
  if (Reopen_count <= static_cast<uint32_t>(std::max(Conf.error_count_for_reinit, 0))) return false;
  Reopen_guard guard;
  if (!guard.Held()) return false;  // another thread took it meanwhile: the next failure tries
  Reopen_count = 0;
  const int n = std::min<int>(Channel().Controller_count, Slots);
  for (int s = 1; s <= n; ++s)
    if (Contr(s).In_use && Contr(s).Contr_state != State_failed) return false;  // the guard goes with it
  Pause(Conf.delay_before_reinit);
  if (Conf.log_level == 3) Thread_log("Re-open, channel & port :", Channel_no, Channel().Port);
  Close_port();
  Pause(Reopen_close_pause_ms);
  Reinit_flag = 1;
  Open_port();
  guard.Release();
  Pause(line_.Port() * Reopen_port_pause_per_port_ms + Reopen_port_pause_base_ms);
  return true;
}

// ------------------------------------------------------------ commands

namespace {
// The frame's rules of a take, over the class's kinds.
class Field_taker final : public Command_taker {
 public:
  explicit Field_taker(const Field_thread& t) : t_(t) {}
  Take_verdict Judge(int, uint16_t kind) const override {
    if (t_.Stops_search(kind)) return Take_verdict::stop;
    if (!t_.Executes_kind(kind)) return Take_verdict::skip;
    // Nobody would carry it: its source hears of it now.
    return t_.Can_execute_commands() ? Take_verdict::take : Take_verdict::fail;
  }

 private:
  const Field_thread& t_;
};
}  // namespace

bool Field_thread::Take_command() {
  Channel_record& ch = Channel();
  if (Command_slot != 0) {
    if (Command_held(ch, hand_)) return false;
    // The time-out took it back: nothing of it is in hand any more.
    Command_slot = 0;
  }
  if (!::Take_command(ch, Field_taker(*this), cls_.command_timeout_s, hand_)) return false;
  Command_slot = hand_.slot;
  Command_kind = hand_.kind;
  Command_object = hand_.object;
  Command_position = hand_.position;
  Command_value = hand_.value;
  Command_output_kind = hand_.output_kind;
  if (cls_.take_log_time) Thread_log(cls_.take_log_time, Channel_no, ch.TC_time_count);
  if (cls_.take_log_slot) Thread_log(cls_.take_log_slot, Command_position, Command_kind);
  return true;
}

bool Field_thread::Command_waiting() const {
  for (int k = 1; k <= Slots; ++k) {
    const uint16_t kind = Contr(k).TC_operation_type;
    if (Stage_of(kind) != Command_stage::waiting || kind == TC_placing) continue;
    if (Stops_search(kind)) return false;
    if (Executes_kind(kind)) return true;
  }
  return false;
}

void Field_thread::Finish_command(uint16_t result, bool free_time) {
  Command_slot = 0;
  // A command the time-out took back is not answered: its slot may hold the
  // next command already.
  ::Finish_command(Channel(), hand_, result, free_time);
}
