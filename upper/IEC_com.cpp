#include "upper/IEC_com.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <chrono>
#include <cstring>
#include <string>

#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Last_error_codes.h"
#include "core/Logs.h"
#include "core/Object_updates.h"
#include "core/Ralvo_images.h"
#include "core/Protocol_codes.h"
#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "core/Ticks.h"
#include "core/Upper_channel_table.h"
#include "codec/FT12.h"
#include "upper/IEC_data.h"

namespace {
std::atomic<bool> no_waits{false};
Pause_hook pause_hook;
std::atomic<int> idle_wait_ms{0};
std::atomic<int> gather_wait_ms{0};

uint8_t Group_of(int u) {
  const uint8_t g = Upper_channel_table[u].Group_leader;
  return g ? g : static_cast<uint8_t>(u);
}

// FT1.2 variable frame: 0x68 L L 0x68, L = octets from C to the checksum's
// predecessor, length L + 6; the ASDU starts at octet 6.
constexpr int Ft12_overhead = 8;

// The waits of the loop.
constexpr int Unopened_wait_ms = 10000;
constexpr int Standby_wait_ms = 500;
constexpr int Initial_wait_ms = 100;
// With nothing to do the thread sleeps until a producer wakes it: octets or
// a connection for it, an event for its group, the one-second tick of the
// APCI timers, a role change or the end. The bound is a safety net only: the
// tick wakes it every second anyway, and the liveness check wants a pass far
// more often than once a minute.
constexpr int Idle_wait_ms = 1000;
// While a command in hand waits for its controller's answer: the acquisition
// threads that write the answers into the slot do not signal yet, so the
// slot is looked at this often.
constexpr int Command_answer_wait_ms = 50;
// After a pass that sent changes the thread waits this long before it
// looks at the ring again, the loop's own wait between frames, instead of
// asking to be woken by the next change: the changes that come meanwhile go
// in one frame, not a wake-up and a frame each. A change after a quiet
// spell is still sent at once; a full window waits for the centre as before.
constexpr int Gather_wait_ms = 1;
// The gather ends sooner once this many entries have come for the group:
// two frames' worth of single points with a seven-octet time tag (20 to a
// frame). A steady trickle (a station's many devices) is gathered for the
// whole wait as before; a burst goes on in full frames instead of waiting
// out the pause while its source fills the objects' value rings, and its
// source is not held back for the pause.
constexpr int Gather_entries = 40;
// A general interrogation may pass without a frame while it finds the place
// of its next ASDU; the next pass follows after this short wait.
constexpr int GI_step_wait_ms = 1;
// Frames one pass hands over at the most; the window (k) bounds the
// I-frames long before, this only bounds the pass.
constexpr int Frames_per_pass_max = 64;
// Bad_frame_limit is this divided by the read time of a missing frame.
constexpr int Bad_frame_limit_base = 8000;
// Before the serial loop: the port settles, then what it gathered is dropped.
constexpr int Serial_settle_wait_ms = 1000;
// With the serial port not opened the thread idles in these steps.
constexpr int Port_unopened_wait_ms = 1500;
}  // namespace

void comm_IEC_retr::Set_no_waits(bool on) { no_waits = on; }
void comm_IEC_retr::Set_idle_wait_ms(int ms) { idle_wait_ms = ms; }
void comm_IEC_retr::Set_gather_wait_ms(int ms) { gather_wait_ms = ms; }

comm_IEC_retr::comm_IEC_retr(uint8_t upper, Thread_mark mark, Iec_data_layer* data_layer)
    : Upper_no(upper),
      Group_no(Group_of(upper)),
      mark_(std::move(mark)),
      data_(data_layer ? *data_layer : Real_iec_data_layer()) {}

comm_IEC_retr::~comm_IEC_retr() = default;

bool comm_IEC_retr::IEC_104_mode() const {
  const Upper_channel_record& up = Upper_channel_table[Upper_no];
  return Is_IEC104_upper(up.Protocol_code, up.PROT_VER);
}

void comm_IEC_retr::Wait(int ms) {
  if (no_waits || ms <= 0) return;
  Wait_for_wake(ms);
}

void comm_IEC_retr::Set_pause_hook(std::function<void(int)> hook) { pause_hook.Set(std::move(hook)); }

void comm_IEC_retr::Pause(int ms) {
  if (ms <= 0 || pause_hook.Run(ms) || no_waits) return;
  Pause_ms(ms);
}

void comm_IEC_retr::Gather() {
  const int set = gather_wait_ms.load();
  const int ms = set > 0 ? set : Gather_wait_ms;
  if (pause_hook.Run(ms) || no_waits) return;
  if (Event_ring_wake_at(Group_no, Gather_entries)) return;
  Wait_for_wake(ms);
  Event_ring_cancel_wake_at(Group_no);
}

void comm_IEC_retr::Wait_for_work(int32_t ring_index_seen) {
  const Upper_channel_record& up = Upper_channel_table[Upper_no];
  // A frame the window lets go is sent by the next pass at once. One the
  // window holds back waits for the centre's acknowledgement, which wakes the
  // thread with its octets: new events cannot go before it anyway.
  const bool frame_waiting = Answer_length > 0;
  if (frame_waiting && Session.Started() && Session.Unacknowledged() < Session.Settings().k) return;
  const bool sent_changes = std::exchange(sent_changes_, false);
  if (!frame_waiting && up.Data_transfer_on && !up.Passive_member && handle_ != 0) {
    if (GI_running) {
      Wait(GI_step_wait_ms);
      return;
    }
    if (sent_changes && !Cmd_confirm_due && !Cmd_term_due) {
      Gather();
      return;
    }
    // Asked first, then checked: an event stored after Send_data looked is
    // either seen here or wakes the thread.
    Ring_wake_wanted.fetch_or(1u << Group_no);
    if (Event_ring_write_index.load_in_order() != ring_index_seen) return;
  }
  const int idle = idle_wait_ms.load();
  const int ms = Cmd_confirm_due || Cmd_term_due ? Command_answer_wait_ms : idle > 0 ? idle : Idle_wait_ms;
  // Also woken by the centre's octets themselves, not only once the main
  // thread has read them.
  const int fd = writer_ && !Socket_ended_104(slot_, handle_) ? writer_->Handle() : -1;
  if (fd >= 0 && !no_waits) Wait_for_wake_or_readable(fd, ms);
  else Wait(ms);
}

void comm_IEC_retr::Thread_log(const std::string& text, int32_t first, int32_t second) {
  if (Conf.log_level <= 0) return;
  Synchronize([&] {
    if (!Terminated()) Write_cs_log(text, first, second);
  });
}

void comm_IEC_retr::Apply_settings() {
  Apci_settings s;
  s.t1 = Conf.k104_server_test_answer_timeout_104;
  s.t2 = Conf.k104_server_max_time_before_104_s_format_answer;
  s.t3 = Conf.k104_server_test_message_period_104;
  s.w = Conf.k104_server_max_message_count_difference_104;
  s.k = Conf.k104_server_max_unacknowledged_count_104;
  Session.Set_settings(s);
}

void comm_IEC_retr::Reset_IEC_link() {
  Upper_channel_record& up = Upper_channel_table[Upper_no];
  Upper_104_idle_counters[Upper_no][0] = 0;
  Upper_104_idle_counters[Upper_no][1] = 0;
  up.Data_transfer_on = 0;
  in_fill_ = 0;
  out_fill_ = 0;  // frames queued for one connection never go to the next
  partial_ = false;
  Uplink_fail_state = 255;
  Apply_settings();
  Session.Connection_set_up();
  Bad_frame_count = 0;
  // Silence of about eight seconds fails the link: each missing frame costs
  // about five octet intervals and one octet of read time.
  int divisor = 0;
  if (up.Baud_index >= 1 && up.Baud_index <= Baud_index_count)
    divisor = 5 * Comm_timeouts_table[Read_interval_timeout][up.Baud_index] +
              Comm_timeouts_table[Read_total_timeout_multiplier][up.Baud_index];
  // A zero (or negative) entry of "timeouts.txt" counts as 1.
  Bad_frame_limit = static_cast<uint32_t>(Bad_frame_limit_base / std::max(1, divisor));
  ACD_pending = 0;
  FCB_known = 0;
  // Nothing of one centre's session reaches the next: not its
  // interrogation, its command or its queued answers.
  Drop_command_in_hand(*this);
  GI_running = 0;
  GI_position = 0;
  CI_running = 0;
  CI_position = 0;
  Clock_confirm_due = 0;
  Mirror_count = 0;
  Answer_length = 0;
  Selects.clear();
  Retr_state = 0;
}

void comm_IEC_retr::Open_IEC_uplink() {
  Uplink_open = 0;
  Retr_state = 0;
  Reinit_count = 0;
  const Upper_channel_record& up = Upper_channel_table[Upper_no];
  // The configuration's lengths are taken only within what the frames can
  // carry (link address 0..3, common address 1..2, object address 1..3
  // octets); anything else would misread every frame.
  auto take = [&](const char* what, uint8_t value, uint8_t low, uint8_t high, uint8_t otherwise) {
    if (value >= low && value <= high) return value;
    Thread_log(std::string("IEC address length out of range, taken as the standard's: ") + what + " ", value,
               otherwise);
    return otherwise;
  };
  serial_ = !IEC_104_mode() && Serial_channel();
  // In IEC-104 mode the frame's one link octet is the room of the APCI.
  Link_octets = serial_ ? take("link", up.LINK_AADR_PIKKUS, 0, ft12::Max_link_octets, 1) : 1;
  CA_octets = take("common", up.ASDU_AADR_PIKKUS, 1, 2, 2);
  IOA_octets = take("object", up.INF_OBJ_AADR_PIKKUS, 1, 3, 3);
  Reset_IEC_link();
  if (!Reinit_running) {
    Upper_channel_table[Upper_no].Link_state = State_not_yet_known;
    Clear_status_bit(up.Ralvo_aadr, up.Oleku_TS, 1);
    if (up.PROT_VER != Prot_ver_IEC_104) Set_BI_status_object(up.Oleku_BI_IEC_S, 0);
  }
  Reinit_running = 0;
  if (IEC_104_mode()) {
    Cot_octets = 2;
    Uplink_open = 1;
  } else if (serial_) {
    Open_serial_uplink();
  }
}

void comm_IEC_retr::Link_down() {
  Upper_channel_record& up = Upper_channel_table[Upper_no];
  // The main thread closes it when it comes to it; until then it may still
  // look bound, and must not be taken up again as a new connection.
  if (handle_ != 0) given_up_handle_ = handle_;
  Release_104_reading(slot_, handle_);
  handle_ = 0;
  slot_ = -1;
  writer_.reset();
  Reset_IEC_link();
  up.Link_state = State_failed;
  Set_BI_status_object(up.Oleku_BI_IEC_S, 1);
}

void comm_IEC_retr::Close_104_connection(const std::string& why) {
  if (!why.empty()) Thread_log(why, Upper_no, 0);
  Thread_log("ServerSocket_104 IEC_com close_104_client ", Upper_no, 0);
  const int32_t h = handle_;
  const int s = slot_;
  // Handed over without a wait: also a thread that is ending closes its
  // connection, and it never waits on a busy main thread.
  Post_to_main([h, s] {
    // Only our own connection: the slot may serve another centre by now.
    if (s >= 0 && s < Server104_slots && h != 0 && Server104_connection_table[s].Socket_handle == h)
      ServerSocket_104_Client_Close(s);
  });
  Link_down();
}

bool comm_IEC_retr::Send_104_APDU(const uint8_t* apdu, int length) {
  if (handle_ == 0 || length <= 0 || length > static_cast<int>(sizeof out_)) return false;
  if (out_fill_ + length > static_cast<int>(sizeof out_) && !Flush_104_out()) return false;
  std::memcpy(out_ + out_fill_, apdu, static_cast<size_t>(length));
  out_fill_ += length;
  return true;
}

bool comm_IEC_retr::Flush_104_out() {
  const int length = std::exchange(out_fill_, 0);
  if (length == 0) return handle_ != 0;
  // Written here, not by the main thread: a busy main thread never holds
  // the frames back. A connection closed meanwhile (by the centre, a role
  // change or a replacement on the slot) takes nothing of them; a failed
  // write has its close handed to the main thread.
  if (!writer_) writer_ = Writer_104(slot_, handle_);
  if (!writer_ || !writer_->Write(out_, length)) {
    Link_down();
    return false;
  }
  Upper_channel_table[Upper_no].Link_state = State_working;
  // The trace shows the pass's APDUs together, as they went out one after
  // the other.
  Trace_104_written(slot_, handle_, out_, length);
  return true;
}

bool comm_IEC_retr::Take_received() {
  if (in_fill_ >= static_cast<int>(sizeof in_) - Server104_buffer_size) return false;
  const int n = Take_104_received(slot_, handle_, in_ + in_fill_, static_cast<int>(sizeof in_) - in_fill_);
  in_fill_ += n;
  const int s = slot_;
  const int32_t h = handle_;
  const int u = Upper_no;
  if (n > 0 && Server104_connection_table[s].Pending_reads > 0) {
    // What the main thread left in the socket because the buffer was full;
    // asked without waiting for it.
    Upper_channel_table[Upper_no].Alive_check = 0;
    Post_to_main([s, h, u] {
      if (Server104_connection_table[s].Socket_handle == h) ServerSocket_104_Client_Read(s, u);
    });
  }
  return n > 0;
}

bool comm_IEC_retr::I_frame_waiting() {
  if (Answer_length <= 0) return false;
  const int n = Answer_length;
  const uint8_t* f = Answer_frame;
  const bool ok = n >= Ft12_overhead + 1 && n <= Ft12_overhead + (Apci_max_length - 4) && f[0] == 0x68 &&
                  f[3] == 0x68 && f[1] == f[2] && f[1] == n - 6;
  if (!ok) {
    Thread_log("ServerSocket_104 IEC_com wrong answer frame dropped ", Upper_no, n);
    Answer_length = 0;
  }
  return ok;
}

void comm_IEC_retr::Handle_apdu(const Apdu& a) {
  Upper_channel_record& up = Upper_channel_table[Upper_no];
  const Apci_session::Received r = Session.On_apdu(a, up.Passive_member != 0);
  if (r.close) {
    Close_104_connection(r.reason);
    return;
  }
  if (r.deliver) {
    uint8_t frame[Apdu_max_octets + 1];
    frame[0] = 1;  // in place of the one-octet link address
    std::memcpy(frame + 1, a.asdu, static_cast<size_t>(a.asdu_length));
    ++Parse_ASDU_calls;
    data_.Parse(*this, frame, a.asdu_length + 1);
  }
}

void comm_IEC_retr::Act(const Apci_session::Action& act) {
  Upper_channel_record& up = Upper_channel_table[Upper_no];
  switch (act.kind) {
    case Apci_session::Action_kind::None: return;
    case Apci_session::Action_kind::Close:
      // What this pass queued before goes first.
      if (Flush_104_out()) Close_104_connection(act.reason);
      return;
    case Apci_session::Action_kind::Send_I: {
      const int asdu = Answer_length - Ft12_overhead;
      uint8_t apdu[Apdu_max_octets];
      std::memcpy(apdu, act.frame, 6);
      std::memcpy(apdu + 6, Answer_frame + 6, static_cast<size_t>(asdu));
      if (!Send_104_APDU(apdu, asdu + 6)) return;
      Session.Sent(act);
      Answer_length = 0;
      busy_ = true;
      return;
    }
    case Apci_session::Action_kind::Send_frame: break;
  }
  if (!Send_104_APDU(act.frame, 6)) return;
  Session.Sent(act);
  busy_ = true;
  switch (act.frame[2]) {
    case U_STARTDT_con:
      // This member becomes the group's sender; the others fall silent.
      for (int v = 1; v <= Upper_channel_count; ++v)
        if (v != Upper_no && Upper_channel_table[v].Group_leader == Group_no)
          Upper_channel_table[v].Passive_member = 1;
      up.Passive_member = 0;
      up.Data_transfer_on = 1;
      up.Link_state = State_working;
      Set_BI_status_object(up.Oleku_BI_IEC_S, 0);
      break;
    case U_TESTFR_con: {
      bool other_started = false;
      for (int v = 1; v <= Upper_channel_count; ++v)
        if (v != Upper_no && Upper_channel_table[v].Group_leader == Group_no &&
            Upper_channel_table[v].Data_transfer_on)
          other_started = true;
      if (!other_started && up.Data_transfer_on) up.Passive_member = 0;
      break;
    }
    case U_STOPDT_con:
      up.Data_transfer_on = 0;
      Thread_log("ServerSocket_104 close client ", Upper_no, 0);
      if (!Conf.vaq && Flush_104_out()) Close_104_connection("");
      break;
    default: break;
  }
}

void comm_IEC_retr::Send_frame_and_control() {
  Upper_channel_record& up = Upper_channel_table[Upper_no];
  busy_ = false;
  IEC_retr_slot& e = IEC_retr_threads[Upper_no];
  const bool connected = e.Connected != 0;
  const int32_t h = e.Socket_handle;
  const int s = e.Connection_index;
  const bool bound = connected && h != 0 && h != given_up_handle_ && s >= 0 && s < Server104_slots &&
                     Server104_connection_table[s].In_use && Server104_connection_table[s].Socket_handle == h;
  if (!bound) {
    if (handle_ != 0) Link_down();
    if (up.Link_state == State_working || up.Link_state == State_not_yet_known)
      Set_BI_status_object(up.Oleku_BI_IEC_S, 1);
    up.Link_state = State_failed;
    return;
  }
  if (h != handle_) {
    // A new connection starts from nothing, with its own writer, and is
    // read by this thread alone.
    Release_104_reading(slot_, handle_);
    Reset_IEC_link();
    handle_ = h;
    // Taken now, so that the thread sleeps on the socket from the start.
    writer_ = Writer_104(s, h);
    if (writer_) Claim_104_reading(s, h);
  }
  slot_ = s;
  Session.Tick(Upper_104_idle_counters[Upper_no][0].exchange(0));
  Upper_104_idle_counters[Upper_no][1] = 0;

  Take_received();
  Apdu a;
  Apdu_error err;
  const int used = Decode_apdu(in_, in_fill_, &a, &err);
  if (used < 0) {
    Close_104_connection(std::string("104 Received wrong APDU, ") + Apdu_error_text(err) + " ");
    return;
  }
  if (used > 0) {
    partial_ = false;
    Handle_apdu(a);
    if (handle_ == 0) return;
    std::memmove(in_, in_ + used, static_cast<size_t>(in_fill_ - used));
    in_fill_ -= used;
    if (in_fill_ >= 6) busy_ = true;
  } else if (in_fill_ == 0) {
    partial_ = false;
  } else if (!partial_) {
    partial_ = true;
    partial_since_ = Session.Clock();
  } else if (Session.Clock() - partial_since_ > static_cast<uint32_t>(Session.Settings().t1)) {
    // The rest of the APDU is not coming (or a half-open connection holds
    // it): the connection is given up like an unacknowledged frame.
    Close_104_connection("104 Received APDU incomplete for t1, connection closed ");
    return;
  }
  // As many frames as the window lets go, written together once the pass
  // has built them: each write costs the kernel a segment's whole path to
  // the centre, many times what building a frame costs, so the window goes
  // in one write rather than one a frame. The pass waits for nothing more
  // than it has: a single change goes as soon as it is built, as before. A
  // configured pace between frames keeps to one a pass.
  for (int n = 0; n < Frames_per_pass_max && handle_ != 0; ++n) {
    const bool waiting = I_frame_waiting();
    const Apci_session::Action act = Session.Next(waiting, waiting ? Answer_length - Ft12_overhead : 0);
    if (act.kind == Apci_session::Action_kind::None) break;
    Act(act);
    if (handle_ == 0 || act.kind == Apci_session::Action_kind::Close || up.Ralvo_aadr > 0) break;
    if (act.kind == Apci_session::Action_kind::Send_I && up.Data_transfer_on && !up.Passive_member) {
      sent_changes_ = true;
      ++Send_data_calls;
      data_.Send(*this);
    }
  }
  if (handle_ != 0) Flush_104_out();
}

bool comm_IEC_retr::IEC_retr_pass() {
  Upper_channel_record& up = Upper_channel_table[Upper_no];
  up.Alive_check = 0;
  if (Terminated()) {
    Retr_last_error = Last_error_thread_ended;
    return false;
  }
  if (serial_ && !port_) {
    // Without the restart the channel stays marked failed; with it the
    // thread keeps trying and stops passing, so that the supervision acts.
    if (!Conf.port_failure_causes_restart) Wait(Port_unopened_wait_ms);
    else Open_serial_uplink();
    return true;
  }
  if (!Uplink_open) {
    Wait(Unopened_wait_ms);
    return true;
  }
  if (Reinit_done) {
    Reinit_done = 0;
    Retr_state = 0;
  }
  if (!Station_active) {
    // A Standby concentrator neither reads nor answers its centre; the
    // partner serves it through the relay.
    if (was_active_) {
      up.Link_state = State_not_yet_known;
      Wait(Standby_wait_ms);
    }
    was_active_ = false;
    if (port_) port_->Purge(true, true);
    Wait(Standby_wait_ms);
    Retr_state = 0;
    return true;
  }
  if (!was_active_) {
    // Active again: the centre is served from a fresh state.
    was_active_ = true;
    Release_104_reading(slot_, handle_);
    handle_ = 0;
  }
  if (Retr_state == 0) {
    Wait(Initial_wait_ms);
    Retr_state = serial_ ? 3 : 2;
    return true;
  }
  if (serial_) return IEC_serial_pass();
  Send_frame_and_control();
  // The configured pace between frames toward the centre: kept whole, a
  // wake-up does not shorten it.
  if (handle_ != 0 && up.Ralvo_aadr > 0 && busy_) Pause(up.Ralvo_aadr);
  const int32_t ring_index_seen = Event_ring_write_index.load_in_order();
  if (up.Data_transfer_on && !up.Passive_member && Answer_length == 0 && handle_ != 0) {
    ++Send_data_calls;
    data_.Send(*this);
  }
  if (!busy_) Wait_for_work(ring_index_seen);
  return true;
}

void comm_IEC_retr::End_IEC_retr() {
  if (IEC_104_mode()) {
    Thread_log("ServerSocket_104 IEC_com Close_comm ", Upper_no, 0);
    if (handle_ != 0) Close_104_connection("");
  }
  if (port_) Close_IEC_uplink();
  Upper_channel_table[Upper_no].Data_transfer_on = 0;
  Thread_log("IEC UP terminated, channel & port :", Upper_channel_table[Upper_no].Kanal,
             Upper_channel_table[Upper_no].Port);
}

void comm_IEC_retr::Execute() {
  Open_IEC_uplink();
  if (port_) {
    port_->Purge(true, true);
    Wait(Serial_settle_wait_ms);
    port_->Purge(true, true);
  }
  if (!Uplink_open) Upper_channel_table[Upper_no].Link_state = State_not_yet_known;
  while (IEC_retr_pass()) {
  }
  End_IEC_retr();
  mark_.Ended();
}

void Register_IEC_retr_class() {
  Register_thread_class("comm_IEC_retr", [](int record, int, Thread_mark mark) -> Worker_thread* {
    if (record < 1 || record > Upper_channel_count) return nullptr;
    return Start_thread<comm_IEC_retr>(static_cast<uint8_t>(record), std::move(mark));
  });
}

