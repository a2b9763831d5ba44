// The master thread's IEC-104 client: the connection to the device, the
// APCI (I, S and U formats, V(S), V(R), t1, t2, t3, w and k) and the
// supervision that runs on every send of the step machine.
//
// Times come from the one-second tick: Timer_104_idle and Timer_104_ack of
// the channel, and Second_count for the sent I-frames, so that nothing here
// sleeps out a time-out.
#include "iec_master/IEC_104_client.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/IEC104_apci.h"
#include "core/Common.h"
#include "core/Globals.h"
#include "core/Link_services.h"
#include "core/Logs.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "iec_master/IEC_acq.h"
#include "platform/Clock.h"

namespace {
constexpr int Default_104_port = 2404;
constexpr int Connect_slice_ms = 100;
constexpr int Connect_slices = 50;  // a connect that takes longer has failed
constexpr int After_connect_pause_ms = 100;
constexpr int Startdt_pause_ms = 100;
constexpr int After_startdt_pause_ms = 20;
constexpr int Stopdt_pause_ms = 200;
constexpr int Close_pause_ms = 300;
constexpr int First_read_wait_ms = 10;
// A device that keeps sending is read in batches of frames: the thread
// waits for about w frames' worth of octets, at most this long, rather than
// waking for every frame (a wake-up costs more than the frame's own work).
// A frame after a quiet spell is still read at once, and a command ends the
// wait; a steady stream of changes waits at most this much longer on its
// way.
constexpr int Gather_ms = 40;
// In a burst the frames come back to back: a gather not filled within this
// is the burst's end, whose last frames are not held back for long.
constexpr int Burst_gather_ms = 2;
// In a burst the device sends on while its window (taken as the channel's
// k) lets it: what has come is acknowledged in the same wake-up as it is
// taken, before its points are stored, once it makes this many frames
// (half of what k leaves beyond w, at most half of w, at least one), and
// the thread wakes for as many. The acknowledgement of a wake-up is then on
// its way before the frames that come while the thread wakes fill the
// device's window: a device left at a full window sleeps, and each window
// would wait for two wake-ups in turn, the thread's and then the device's.
int Burst_ack_frames(int k, int w) { return std::max(1, std::min(w, k - w) / 2); }
constexpr int Gather_octets_bound = 2048;
// A receive call that gathers comes back to the step machine's supervision
// at least this often, however long the device keeps sending.
constexpr int Receive_call_bound_ms = 1000;
// The longest an idle link sleeps: the one-second tick wakes it for its
// timers, and this bound keeps it passing when no tick runs.
constexpr int Idle_wait_bound_ms = 1000;
std::atomic<int> idle_wait_bound_ms{Idle_wait_bound_ms};
// Free value-ring slots of an object below which a burst waits for the
// centres: what one more read can bring for one object stays within them.
// It waits as long as a centre behind moves on; the station's move wakes it,
// the steps only look at the clock, commands and the end.
constexpr int Burst_headroom_floor = 10;
constexpr int Centre_wait_step_ms = 10;
constexpr int Send_wait_ms = 1000;  // a device that takes nothing for so long has failed
// Single and double points, untimed, with the short and with the full time
// tag (types 1 to 4, 30 and 31): at the most detailed log level their APDUs
// are dumped as they are read.
constexpr uint8_t M_SP_NA_1 = 1, M_DP_TA_1 = 4, M_SP_TB_1 = 30, M_DP_TB_1 = 31;
constexpr int Dump_log_level = 5;
constexpr uint8_t Apdu_start = 0x68;
constexpr size_t Apdu_type_at = 6;

bool Point_type(uint8_t t) { return (t >= M_SP_NA_1 && t <= M_DP_TA_1) || t == M_SP_TB_1 || t == M_DP_TB_1; }

std::string Hex_octets(const uint8_t* b, size_t n) {
  std::string text;
  char hex[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02X ", b[i]);
    text += hex;
  }
  return text;
}

int Param_set_index(uint8_t set) { return set == 2 ? 1 : set == 3 ? 2 : 0; }
}  // namespace

void comm_IEC_acq::Set_idle_wait_bound_ms(int ms) { idle_wait_bound_ms = ms > 0 ? ms : Idle_wait_bound_ms; }

int Client_104::Unacknowledged() const { return Seq_distance(Send_sequence, Peer_acked); }

void Client_104::Fresh_connection() {
  Startdt_act_received = Testfr_act_received = Stopdt_act_received = Stop_requested = 0;
  Testfr_con_received = 1;
  Startdt_act_sent = 0;
  Send_sequence = Receive_sequence = Acked_sequence = Peer_acked = 0;
  Sent_at.clear();
  Apdu_buffer.clear();
  Held.clear();
}

Client_104& comm_IEC_acq::Client104() {
  if (!client_104_) {
    client_104_ = std::make_unique<Client_104>();
    Load_104_parameters();
  }
  return *client_104_;
}

void comm_IEC_acq::Load_104_parameters() {
  Client_104& c = *client_104_;
  const int set = Param_set_index(Channel().Param_set_104);
  c.Ip_timeout_ms = std::max<int>(Conf.ip_timeout_104[set], 1);
  c.T1 = Conf.test_answer_timeout_104[set];
  c.T2 = Conf.max_time_before_104_s_format_answer[set];
  c.T3 = Conf.test_message_period_104[set];
  c.W = std::max<int>(Conf.max_message_count_difference_104[set], 1);
  c.K = std::max<int>(Conf.max_unacknowledged_count_104[set], 1);
}

bool comm_IEC_acq::Client_104_connected() { return client_104_ && client_104_->Socket.Connected(); }

void comm_IEC_acq::Lose_104_links(bool only_unanswered) {
  uint8_t s = State_not_yet_known;
  if (Current_controller >= 1 && Current_controller <= Slots) s = Contr(Current_controller).Contr_state;
  if (!(s == State_working || (!only_unanswered && s == State_not_yet_known))) return;
  for (int k = 1; k <= Slots; ++k)
    if (Contr(k).In_use) Contr(k).Contr_state = Contr_state_no_104_link;
}

void comm_IEC_acq::Open_104_client() {
  Client_104& c = Client104();
  Channel_open = 0;
  Close_104_socket();
  Channel_record& ch = Channel();
  Load_104_parameters();
  // The 16-bit signed field holds ports above 32767 as negative numbers.
  const int port = ch.Port != 0 ? static_cast<uint16_t>(ch.Port) : Default_104_port;
  c.Socket.Set_address(ch.TELEFONI_NR, port);
  c.Fresh_connection();
  // What the old connection's burst held or lost is over with it.
  Report_overwritten();
  held_position_ = 0;
  Timer_104_ack[Active_channel] = 0;
  ch.Data_transfer_on = 0;
  Channel_record& home = Channel_table[Home_channel];
  bool opened = false;
  if (Station_active && Contr(1).In_use) {
    c.Socket.Open();
    for (int i = 0; i < Connect_slices && !Terminated(); ++i) {
      Tcp_client::Wait_any({&c.Socket}, Connect_slice_ms);
      const Tcp_client::Event e = c.Socket.Check();
      if (e.kind == Tcp_client::Event_kind::Connected) {
        c.Socket.Mark_connected();
        opened = true;
        Thread_log_channel("104 Socket connected " + c.Socket.Address() + " ");
        home.Reconnect_count_104 = 0;
        break;
      }
      if (e.kind == Tcp_client::Event_kind::Connect_error || e.kind == Tcp_client::Event_kind::Handle_lost) {
        Thread_log_channel("104 Socket error #3 - error " + std::to_string(e.code) + " : ");
        break;
      }
    }
    if (!opened) {
      if (c.Socket.Current_state() == Tcp_client::State::Connecting) Thread_log_channel("104 Close #4.2 : ");
      c.Socket.Close();
    }
  }
  if (opened) {
    Sleep_ms(After_connect_pause_ms);
    Sleep_ms(After_connect_pause_ms);
    Channel_open = 1;
    if (home.Group_leader == Home_channel) {
      for (int g = 1; g <= 20 && g <= Channel_count; ++g) {
        Channel_record& other = Channel_table[g];
        if (g != Home_channel && other.In_use && other.Group_leader == Home_channel && !other.Reserve_member)
          other.Reserve_member = 1;
      }
      home.Reserve_member = 0;
    }
  }
  if (!home.Reserve_member) Timer_104_idle[Home_channel] = 0;
  if (!opened) {
    const uint8_t s = Contr(Current_controller >= 1 ? Current_controller : 1).Contr_state;
    if (s == State_working || s == State_not_yet_known) {
      Set_BI_status_object(ch.Oleku_BI_IEC_S, 1);
      for (int k = 1; k <= Slots; ++k) {
        Controller_record& r = Contr(k);
        if (!r.In_use || !(r.Contr_state == State_working || r.Contr_state == State_not_yet_known)) continue;
        Set_BI_status_object(r.Oleku_BI_IEC_S, 1);
        if (r.Contr_state != State_failed) r.Contr_state = Contr_state_no_104_link;
      }
    }
  }
}

void comm_IEC_acq::Close_104_link(const std::string& log_text) {
  Channel().Data_transfer_on = 0;
  if (Channel().Protocol_code == Protocol_iec_gprs_4) {
    if (!Terminated()) GPRS_disconnect();
    return;
  }
  if (Conf.log_level > 1 && !log_text.empty()) Thread_log_channel(log_text);
  Close_104_socket();
  Channel_open = 0;
}

bool comm_IEC_acq::Send_104_APDU(const uint8_t* apdu, int length, bool acknowledging, int k) {
  Client_104& c = Client104();
  Controller_record& r = Contr(k);
  r.Request_count += 1;
  bool complete = false;
  if (Channel().Protocol_code == Protocol_iec_gprs_4) {
    if (!GPRS_connected()) return false;
    complete = GPRS_send(apdu, length);
  } else {
    if (!c.Socket.Connected()) {
      Channel().Data_transfer_on = 0;
      Lose_104_links(false);
      return false;
    }
    int sent = 0;
    for (int waited = 0; sent < length && waited < Send_wait_ms && !Terminated();) {
      const int n = c.Socket.Send(apdu + sent, length - sent);
      if (n < 0) {
        if (Conf.log_level > 1)
          Thread_log_channel("104 Close #6 - error " + std::to_string(c.Socket.Last_error()) + " : ");
        Channel().Data_transfer_on = 0;
        Close_104_socket();
        Channel_open = 0;
        Lose_104_links(false);
        return false;
      }
      sent += n;
      if (sent < length) {
        c.Socket.Wait_writable(Connect_slice_ms);
        waited += Connect_slice_ms;
      }
    }
    complete = sent == length;
  }
  if (r.KOMMENTAAR == "LLL") Trace_frame(apdu, length, 'S');
  if (!complete) {
    Channel().Data_transfer_on = 0;
    Lose_104_links(true);
    return false;
  }
  if (acknowledging) c.Acked_sequence = c.Receive_sequence;
  return true;
}

bool comm_IEC_acq::Send_104_I_frame(const std::vector<uint8_t>& asdu, int k) {
  Client_104& c = Client104();
  uint8_t apdu[Apdu_max_octets];
  Build_I_apci(c.Send_sequence, c.Receive_sequence, static_cast<int>(asdu.size()), apdu);
  std::memcpy(apdu + 6, asdu.data(), asdu.size());
  if (!Send_104_APDU(apdu, static_cast<int>(asdu.size()) + 6, true, k)) return false;
  c.Send_sequence = Seq_next(c.Send_sequence);
  c.Sent_at.push_back(Second_count);
  Timer_104_ack[Active_channel] = 0;
  return true;
}

void comm_IEC_acq::Send_104_S_frame(int k) {
  Client_104& c = Client104();
  Timer_104_ack[Active_channel] = 0;
  uint8_t f[6];
  Build_S_frame(c.Receive_sequence, f);
  Send_104_APDU(f, 6, true, k);
}

void comm_IEC_acq::Send_104_U_frame(uint8_t code, int k) {
  uint8_t f[6];
  Build_U_frame(code, f);
  if (Send_104_APDU(f, 6, false, k) && code == U_STARTDT_act) Client104().Startdt_act_sent = 1;
}

void comm_IEC_acq::Send_104(const uint8_t* frame, int length, int k) {
  Client_104& c = Client104();
  Channel_record& ch = Channel();
  Channel_record& home = Channel_table[Home_channel];
  if (ch.Protocol_code == Protocol_iec_gprs_4) {
    // A device that connects again starts a new link, also when its old
    // connection was replaced before it was seen to close.
    if (!Take_new_GPRS_connection()) {
      if (!GPRS_connected()) {
        c.Gprs_down = 1;
      } else if (c.Gprs_down) {
        c.Gprs_down = 0;
        c.Fresh_connection();
        ch.Data_transfer_on = 0;
        Timer_104_ack[Active_channel] = 0;
      }
    }
  }
  // An FT1.2 variable frame of the builders: its ASDU follows the control
  // octet and the link address, and ends before the checksum and end octet.
  const bool framed = length >= 8 && frame[0] == Apci_start && frame[3] == Apci_start;
  // A frame to send (a command, a transfer's step) takes what has come and
  // goes: it does not wait behind a device's burst.
  Receive_104(k, Idle_104(length, k), framed);
  if (framed) {
    const int first = 5 + Link[k].Link_octets;
    const int asdu_length = length - 2 - first;
    if (asdu_length >= 1 && asdu_length <= Apci_max_length - 4) {
      if (c.Held.size() >= Client_104::Held_limit) {
        Thread_log_channel("104 Send queue full, oldest frame dropped : ");
        c.Held.pop_front();
      }
      c.Held.emplace_back(frame + first, frame + first + asdu_length);
    }
  }
  const bool i_frame = !c.Held.empty();
  if (c.Testfr_act_received && !c.Stop_requested) {
    Send_104_U_frame(U_TESTFR_con, k);
    c.Testfr_act_received = 0;
    if (!i_frame) return;
  }
  if (c.Startdt_act_received) {
    c.Startdt_act_received = 0;
    Send_104_U_frame(U_STARTDT_con, k);
    if (!i_frame) return;
  }
  const bool may_send = Station_active && !home.Reserve_member;
  if (!ch.Data_transfer_on && may_send && !c.Stop_requested) {
    // The frames wait for the confirmation; t1 runs from the act.
    Sleep_ms(Startdt_pause_ms);
    if (!c.Startdt_act_sent) {
      Timer_104_idle[Active_channel] = 0;
      Timer_104_ack[Active_channel] = 0;
      Send_104_U_frame(U_STARTDT_act, k);
    }
    Sleep_ms(After_startdt_pause_ms);
    return;
  }
  if (!c.Testfr_con_received && Timer_104_idle[Active_channel] > c.T1) {
    Thread_log_channel("104 Test answer timeout : ");
    c.Stop_requested = 1;
  }
  if (!c.Sent_at.empty() && Second_count - c.Sent_at.front() > static_cast<uint32_t>(c.T1)) {
    Thread_log_channel("104 Acknowledge timeout : ");
    c.Stop_requested = 1;
  }
  if (c.Stop_requested) {
    Send_104_U_frame(U_STOPDT_act, k);
    Sleep_ms(Stopdt_pause_ms);
    Receive_104(k);
    Close_104_link("104 Close #7 : ");
    c.Stop_requested = 0;
    Lose_104_links(false);
    return;
  }
  if (c.Stopdt_act_received) {
    Send_104_U_frame(U_STOPDT_con, k);
    c.Stopdt_act_received = 0;
    Close_104_link("104 Close #8 : ");
    Lose_104_links(false);
    return;
  }
  if (i_frame && Timer_104_idle[Active_channel] <= c.T3) {
    if (!may_send) {
      // A standby member sends nothing; what it built is not for the device.
      c.Held.clear();
      return;
    }
    bool sent = false;
    while (!c.Held.empty() && c.Unacknowledged() < c.K) {
      if (!Send_104_I_frame(c.Held.front(), k)) return;
      c.Held.pop_front();
      sent = true;
    }
    if (sent) return;
  }
  const int unacked_received = Seq_distance(c.Receive_sequence, c.Acked_sequence);
  if (unacked_received >= c.W) {
    Send_104_S_frame(k);
    return;
  }
  if (Timer_104_ack[Active_channel] > c.T2) {
    if (unacked_received != 0) Send_104_S_frame(k);
    Timer_104_ack[Active_channel] = 0;
    return;
  }
  if (Timer_104_idle[Active_channel] > c.T3) {
    c.Testfr_con_received = 0;
    Send_104_U_frame(U_TESTFR_act, k);
    Timer_104_idle[Active_channel] = 0;
  }
}

bool comm_IEC_acq::Idle_104(int length, int k) {
  const Client_104& c = Client104();
  const Channel_record& ch = Channel();
  if (length != 0 || ch.Protocol_code == Protocol_iec_gprs_4 || !ch.Data_transfer_on) return false;
  if (!c.Held.empty() || c.Startdt_act_received || c.Testfr_act_received || c.Stopdt_act_received ||
      c.Stop_requested || c.Startdt_act_sent)
    return false;
  if (Command_phase != 0 || Hold_count != 0 || ch.TC_request || ch.Conf_request || ch.TC_time_count != 0)
    return false;
  // Confirmations are counted in passes: while one is awaited the passes
  // keep their pace.
  const Controller_link& l = Link[k];
  if (l.Init_needed || l.GI_unconfirmed || l.Clock_sent) return false;
  return !Interrogation_pending();
}

bool comm_IEC_acq::Interrogation_pending() const {
  // An interrogation of the whole station marks every slot; only a slot in
  // use is ever served and cleared.
  const IEC_acq_slot& slot = IEC_acq_threads[Home_channel];
  for (int j = 1; j <= Slots; ++j)
    if (slot.GI_pending[j] && Contr(j).In_use) return true;
  return false;
}

void comm_IEC_acq::Receive_104(int k, bool idle, bool frame_waiting) {
  Client_104& c = Client104();
  Channel_record& ch = Channel();
  const bool gprs = ch.Protocol_code == Protocol_iec_gprs_4;
  if ((!gprs && !c.Socket.Connected()) || !Is_104(k)) return;
  if (!ch.Data_transfer_on && c.Startdt_act_sent && Timer_104_idle[Active_channel] > c.T1) {
    // No confirmation within t1: the link starts again with a new STARTDT.
    Thread_log_channel("104 STARTDT answer timeout : ");
    Close_104_link("");
    Reset_link_state(false);
    c.Startdt_act_sent = 0;
    return;
  }
  // A device with data keeps sending as long as its window lets it: what
  // arrives while the call reads is taken too, and I-frames are
  // acknowledged as soon as w of them have arrived (as the standard asks of
  // a receiver), before their points are stored, and in a burst also before
  // the thread waits for more, so that the device is not left at a full
  // window while this thread stores or sleeps.
  // While frames keep coming, the thread waits for about w of them at a
  // time (or the gather's bound), not for each frame.
  // The call ends when nothing more comes within a short wait, after a
  // second, or when a command, an interrogation or a transfer waits or the
  // station turns standby; a call made with a frame to send takes one
  // read. A burst's frames still unacknowledged when the call ends are
  // acknowledged first: the device may have sent its last.
  //
  // When a centre falls behind, the next read waits for it (also across
  // passes) rather than overwrite its unsent changes in the objects' value
  // rings: the device's window and the connection keep the rest meanwhile.
  // Only a centre that stands still for the bound lets the rings overwrite;
  // what it loses so is counted and logged once the burst is over.
  point_dump_headed_ = false;
  Ring_headroom_watch headroom;
  Overwrite_watch overwrites(overwritten_);
  // The I-frames taken in the call: counted read by read, as a call in a
  // burst takes more than the sequence numbers' 32768 within its second.
  int64_t frames = 0;
  const int64_t call_start_ms = Sys_clock().Steady_ms();
  int64_t call_octets = 0;
  // A burst of windows is taken in one call: the call comes back to the
  // step machine at its bound of time, at a command or transfer waiting,
  // and when nothing more comes, not after a count of reads. Each return
  // costs the pass's pauses, while which the device stands at a full window.
  bool in_burst = false;
  auto acknowledge_burst = [&] {
    if (in_burst && ch.Data_transfer_on && !c.Stop_requested && c.Socket.Connected() &&
        c.Receive_sequence != c.Acked_sequence)
      Send_104_S_frame(k);
  };
  for (int reads = 0;; ++reads) {
    if (reads > 0 && Sys_clock().Steady_ms() - call_start_ms >= Receive_call_bound_ms) {
      acknowledge_burst();
      Report_overwritten();
      return;
    }
    if (!Room_for_burst()) {
      acknowledge_burst();
      return;
    }
    // A device that has sent w frames within the call, at least one a
    // millisecond, is in a burst; one that sends now and then is not, and is
    // not acknowledged frame by frame.
    const bool burst = reads > 0 && frames >= c.W && Sys_clock().Steady_ms() - call_start_ms < frames;
    // Once frames have come, the next wait is for about w more of their
    // size, but never for more than the device's window leaves it to send
    // (a burst's is emptied by the acknowledgement before the wait).
    int gather = 0;
    const int burst_ack = Burst_ack_frames(c.K, c.W);
    if (reads > 0 && frames > 0) {
      const int room = burst ? burst_ack : c.K - Seq_distance(c.Receive_sequence, c.Acked_sequence);
      const int64_t frame_octets = std::max<int64_t>(call_octets / frames, 1);
      gather = static_cast<int>(std::min<int64_t>(std::clamp(room, 1, c.W) * frame_octets, Gather_octets_bound));
    }
    const int got = Read_104_bytes(k, idle && reads == 0, burst, gather, frame_waiting);
    if (got <= 0) {
      Report_overwritten();
      return;
    }
    in_burst = burst;
    call_octets += got;
    headroom.Restart();
    const uint16_t read_from = c.Receive_sequence;
    Handle_104_APDUs(k, burst ? burst_ack : c.W);
    frames += Seq_distance(c.Receive_sequence, read_from);
    if (headroom.Lowest() < Burst_headroom_floor && headroom.Lowest_object()) {
      const bool held = held_position_ != 0;
      held_position_ = static_cast<int32_t>(headroom.Lowest_object() - Object_table.data());
      if (!held) {
        // Each centre's pace is timed from the start of the hold: one that
        // had nothing to read has not stood still.
        for (Centre_pace& pace : centre_paces_)
          if (!pace.stalled) pace.watched = false;
      }
    }
    if (gprs || Terminated() || !ch.Data_transfer_on || c.Stop_requested || c.Stopdt_act_received ||
        !c.Socket.Connected() || ch.TC_request || ch.Conf_request || !c.Held.empty() || c.Testfr_act_received ||
        c.Startdt_act_received || frame_waiting || Interrogation_pending() || !Station_active) {
      acknowledge_burst();
      return;
    }
  }
}

bool comm_IEC_acq::Room_for_burst() {
  if (held_position_ == 0) return true;
  // Marked before the first look, so that a station moving on after it
  // leaves its wake-up for the wait.
  Mark_waiting_for_centres(Home_channel, true);
  bool room = false;
  bool woken = false;
  while (!Terminated()) {
    uint32_t behind = 0;
    if (!Centres_holding(&behind)) {
      room = true;
      break;
    }
    // The stations behind may be gathering changes after a frame: they are
    // what the burst waits for, so they go on at once.
    if (!woken)
      for (int g = 1; g <= Upper_channel_count; ++g)
        if (behind & (1u << g)) Wake_IEC_retr_group(g);
    woken = true;
    if (Channel().TC_request || Channel().Conf_request || !Station_active) break;
    Wait_event_ms(Centre_wait_step_ms);
  }
  Mark_waiting_for_centres(Home_channel, false);
  return room;
}

bool comm_IEC_acq::Centres_holding(uint32_t* behind) {
  const int32_t p = held_position_;
  if (p < 1 || static_cast<size_t>(p) >= Object_table.size()) {
    held_position_ = 0;
    return false;
  }
  const Object_record& o = Object_table[static_cast<size_t>(p)];
  const uint32_t live = Live_centre_records();
  const int64_t now = Sys_clock().Steady_ms();
  const int64_t bound = std::max<int32_t>(Conf.centre_progress_timeout_ms, 0);
  bool holding = false;
  for (int g = 1; g <= Upper_channel_count; ++g) {
    Centre_pace& pace = centre_paces_[g];
    if (!(live & (1u << g))) {
      // Gone, stopped or passive: nothing to wait for, and a centre that
      // comes back starts afresh.
      pace = Centre_pace{};
      continue;
    }
    const int32_t pos = Upper_channel_table[g].Ring_read_pos;
    if (!pace.watched || pos != pace.read_pos) {
      pace.moved_ms = now;
      pace.watched = true;
      pace.stalled = false;
      pace.read_pos = pos;
    }
    if (pace.stalled || Centre_ring_headroom(o, g) >= Burst_headroom_floor) continue;
    if (now - pace.moved_ms >= bound) {
      pace.stalled = true;
      continue;
    }
    holding = true;
    if (behind) *behind |= 1u << g;
  }
  if (!holding) held_position_ = 0;
  return holding;
}

void comm_IEC_acq::Report_overwritten() {
  if (overwritten_.Values() == 0) return;
  // Also from a thread that is ending (the general log takes any thread).
  Write_cs_log("104 Burst: " + std::to_string(overwritten_.Values()) + " values of " +
                   std::to_string(overwritten_.Objects()) + " objects overwritten before a centre read them : ",
               Active_channel, Port_in_use);
  overwritten_.Clear();
}

int comm_IEC_acq::Read_104_bytes(int k, bool idle, bool ack_first, int gather_octets, bool frame_waiting) {
  Client_104& c = Client104();
  Channel_record& ch = Channel();
  uint8_t in[Buffer_octets];
  const size_t room = Buffer_octets - std::min<size_t>(c.Apdu_buffer.size(), Buffer_octets);
  int n = 0;
  Tcp_client::Event e;
  if (ch.Protocol_code == Protocol_iec_gprs_4) {
    // What the main thread has received for the channel; the step machine
    // paces the calls.
    const int channel = Active_channel;
    // An empty read does not wait for the main thread: the pull is handed
    // over, and what it reads wakes the thread.
    if (Gprs_waiting(channel) == 0 && !Terminated()) Post_to_main([channel] { Gprs_pull(channel); });
    n = std::max(0, Gprs_take(channel, in, static_cast<int>(room)));
  } else {
    if (idle && c.Apdu_buffer.empty()) {
      c.Socket.Set_receive_low_mark(1);
      // Marked before the wait: a tick after the mark leaves its wake-up
      // for the wait.
      Mark_waiting_for_tick(Home_channel, true);
      if (!Terminated()) Tcp_client::Wait_any_or_wake({&c.Socket}, Own_wake(), idle_wait_bound_ms.load());
      Mark_waiting_for_tick(Home_channel, false);
    } else {
      // In a burst, what has come is acknowledged before the thread waits
      // for more: the device does not stand at a full window meanwhile.
      if (ack_first && ch.Data_transfer_on && !c.Stop_requested && c.Receive_sequence != c.Acked_sequence)
        Send_104_S_frame(k);
      // The rest of a frame begun is read as it comes.
      const bool gathering = gather_octets > 1 && c.Apdu_buffer.empty();
      c.Socket.Set_receive_low_mark(gathering ? gather_octets : 1);
      if (gathering) {
        if (!Terminated())
          Tcp_client::Wait_any_or_wake({&c.Socket}, Own_wake(), ack_first ? Burst_gather_ms : Gather_ms);
      } else if (c.Apdu_buffer.empty()) {
        Tcp_client::Wait_any({&c.Socket}, First_read_wait_ms);
      } else if (!Terminated()) {
        // The rest of a frame may be the socket's whole time-out away: a
        // frame to send, a command placed or the thread's end does not wait
        // for it; the part read stays for the next call.
        Tcp_client::Wait_any_or_wake({&c.Socket}, Own_wake(), frame_waiting ? 0 : c.Ip_timeout_ms);
      }
    }
    e = c.Socket.Check_and_receive(in, static_cast<int>(room));
    if (e.kind == Tcp_client::Event_kind::Readable) {
      n = e.waiting;
    } else if (e.kind != Tcp_client::Event_kind::None) {
      n = -1;
    }
  }
  if (n > 0) {
    if (Contr(k).KOMMENTAAR == "LLL") Trace_frame(in, n, 'R');
    const size_t assembled = c.Apdu_buffer.size();
    c.Apdu_buffer.insert(c.Apdu_buffer.end(), in, in + n);
    const std::vector<uint8_t>& b = c.Apdu_buffer;
    // The APDU being assembled is a point's I-frame: what was assembled
    // before, once a call, then what this read added.
    if (Conf.log_level == Dump_log_level && b.size() > Apdu_type_at && b[0] == Apdu_start && (b[2] & 1) == 0 &&
        Point_type(b[Apdu_type_at])) {
      if (!point_dump_headed_) Thread_log_channel("IEC-104 BI: " + Hex_octets(b.data(), assembled));
      point_dump_headed_ = true;
      Thread_log_channel(Hex_octets(in, static_cast<size_t>(n)));
    }
  }
  if (n >= 0) return n;
  ch.Data_transfer_on = 0;
  // Lost before anything came, after a lone start octet (the rest of the
  // APCI awaited), or in the rest of an APDU.
  const char* close_text = c.Apdu_buffer.empty()                                            ? "104 Close #1 - "
                           : c.Apdu_buffer.size() == 1 && c.Apdu_buffer[0] == Apdu_start ? "104 Close #12 - "
                                                                                           : "104 Close #11 - ";
  if (Conf.log_level > 1)
    Thread_log_channel(std::string(close_text) +
                       (e.kind == Tcp_client::Event_kind::Peer_closed ? "closed by the device"
                                                                      : "error " + std::to_string(e.code)) +
                       " : ");
  Close_104_socket();
  Channel_open = 0;
  c.Apdu_buffer.clear();
  Lose_104_links(false);
  return -1;
}

void comm_IEC_acq::Handle_104_APDUs(int k, int ack_at) {
  Client_104& c = Client104();
  std::vector<uint8_t>& b = c.Apdu_buffer;
  Acknowledge_on_arrival(k, ack_at > 0 ? std::min(ack_at, c.W) : c.W);
  // The points of a read go to the event log together once it is handled.
  Event_log_batch logged_together;
  size_t at = 0;
  while (at < b.size()) {
    Apdu a;
    Apdu_error error = Apdu_error::None;
    const int taken = Decode_apdu(b.data() + at, static_cast<int>(b.size() - at), &a, &error);
    if (taken == 0) break;
    if (taken < 0) {
      if (error == Apdu_error::Start) {
        ++at;  // a stray octet before the start
        continue;
      }
      if (error == Apdu_error::Length || at + 2 + b[at + 1] > b.size()) {
        at = b.size();  // the framing is lost: start again with the next read
        break;
      }
      at += 2 + b[at + 1];  // a whole APDU of a form not handled: skipped
      continue;
    }
    Handle_104_APDU(a, k);
    at += static_cast<size_t>(taken);
    // At the latest after w I-frames, as the standard asks of a receiver:
    // while the rest of a read is handled, the device already sends on.
    if (a.kind == Apdu_kind::I && Channel().Data_transfer_on && !c.Stop_requested &&
        Seq_distance(c.Receive_sequence, c.Acked_sequence) >= c.W)
      Send_104_S_frame(k);
    if (!c.Socket.Connected() && Channel().Protocol_code != Protocol_iec_gprs_4) {
      at = b.size();
      break;
    }
  }
  prereceived_ = 0;
  b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(at, b.size())));
}

void comm_IEC_acq::Acknowledge_on_arrival(int k, int ack_at) {
  Client_104& c = Client104();
  prereceived_ = 0;
  if (!Channel().Data_transfer_on || c.Stop_requested) return;
  // The I-frames that have arrived whole and in order are received: when
  // they make ack_at (w, or fewer in a burst), they are acknowledged before
  // their points are stored, so that the device's next frames are under way
  // meanwhile rather than after.
  const std::vector<uint8_t>& b = c.Apdu_buffer;
  uint16_t next = c.Receive_sequence;
  int in_order = 0;
  for (size_t at = 0; at + 6 <= b.size();) {
    Apdu a;
    Apdu_error error = Apdu_error::None;
    const int taken = Decode_apdu(b.data() + at, static_cast<int>(b.size() - at), &a, &error);
    if (taken <= 0) break;  // handled, and reported, by the walk that follows
    at += static_cast<size_t>(taken);
    if (a.kind != Apdu_kind::I) continue;
    if (a.ns != next) break;
    next = Seq_next(next);
    ++in_order;
  }
  if (in_order == 0 || Seq_distance(c.Receive_sequence, c.Acked_sequence) + in_order < ack_at) return;
  if (c.Receive_sequence == c.Acked_sequence) Timer_104_ack[Active_channel] = 0;
  c.Receive_sequence = next;
  prereceived_ = in_order;
  Send_104_S_frame(k);
}

void comm_IEC_acq::Handle_104_APDU(const Apdu& a, int k) {
  Client_104& c = Client104();
  Channel_record& ch = Channel();
  // A sequence error closes the connection (IEC 60870-5-104, 5.1): the
  // I-frame that shows it is not taken, nor anything after it.
  if (c.Stop_requested && a.kind == Apdu_kind::I) return;
  if (a.kind == Apdu_kind::I && prereceived_ > 0) {
    // Counted, and acknowledged, on arrival.
    --prereceived_;
  } else if (a.kind == Apdu_kind::I) {
    if (a.ns != c.Receive_sequence) {
      Thread_log_channel("104 Received messages does not match to received from other party send_sequence_no ");
      c.Stop_requested = 1;
      return;
    }
    if (c.Receive_sequence == c.Acked_sequence) Timer_104_ack[Active_channel] = 0;
    c.Receive_sequence = Seq_next(c.Receive_sequence);
  }
  if (a.kind == Apdu_kind::I || a.kind == Apdu_kind::S) {
    // N(R) acknowledges from the last acknowledged frame up to V(S) at the
    // most: one behind the last acknowledgement or past V(S) is an error.
    if (Seq_distance(a.nr, c.Peer_acked) > c.Unacknowledged()) {
      Thread_log_channel("104 Other party has got more messages than we have sent! ");
      c.Stop_requested = 1;
      if (a.kind == Apdu_kind::I) return;
    } else {
      c.Peer_acked = a.nr;
      while (c.Sent_at.size() > static_cast<size_t>(c.Unacknowledged())) c.Sent_at.pop_front();
    }
  }
  Timer_104_idle[Active_channel] = 0;
  if (a.kind == Apdu_kind::U) {
    auto tested = [&] {
      for (int j = 1; j <= Slots; ++j)
        if (Contr(j).In_use && Contr(j).Contr_state != State_working) Contr(j).Contr_state = Contr_state_104_tested;
    };
    switch (a.u_code) {
      case U_STARTDT_act: c.Startdt_act_received = 1; break;
      case U_STARTDT_con:
        ch.Data_transfer_on = 1;
        c.Startdt_act_sent = 0;
        for (int j = 1; j <= Slots; ++j) {
          Controller_record& r = Contr(j);
          if (!r.In_use) continue;
          r.Contr_state = r.Contr_state == State_not_yet_known ? Contr_state_transfer_from_unknown
                                                               : Contr_state_transfer_started;
        }
        break;
      case U_STOPDT_act: c.Stopdt_act_received = 1; break;
      case U_STOPDT_con:
        if (ch.Data_transfer_on) {
          Close_104_link("104 Close #2 : ");
          for (int j = 1; j <= Slots; ++j)
            if (Contr(j).In_use) Contr(j).Contr_state = Contr_state_no_104_link;
        }
        break;
      case U_TESTFR_act:
        c.Testfr_act_received = 1;
        tested();
        break;
      case U_TESTFR_con:
        c.Testfr_con_received = 1;
        tested();
        break;
      default: break;
    }
    return;
  }
  if (a.kind != Apdu_kind::I) return;
  // Reception reads a user-data frame: the link address (1), the ASDU, and
  // two octets in place of the checksum and end octet.
  const int link = Link[k].Link_octets;
  if (link + a.asdu_length + 2 > Buffer_octets) return;
  std::memset(Rx1, 0, static_cast<size_t>(link));
  if (link > 0) Rx1[0] = 1;
  std::memcpy(Rx1 + link, a.asdu, static_cast<size_t>(a.asdu_length));
  Rx1[link + a.asdu_length] = 0;
  Rx1[link + a.asdu_length + 1] = 0;
  Rx1_count = link + a.asdu_length + 2;
  Process_ASDU(0, k);
}

void comm_IEC_acq::Close_104_client() {
  if (!client_104_) return;
  if (Channel().Protocol_code == Protocol_iec_gprs_4) {
    // STOPDT and the connection dropped, while a device is there.
    if (!GPRS_connected() || Terminated()) return;
    client_104_->Stop_requested = 1;
    uint8_t none[1] = {0};
    Send_104(none, 0, 1);
    return;
  }
  if (Conf.log_level > 1) Thread_log_channel("104 Close #5 : ");
  client_104_->Stop_requested = 1;
  uint8_t none[1] = {0};
  if (Client_104_connected()) Send_104(none, 0, 1);
  Sleep_ms(Close_pause_ms);
  Close_104_socket();
  Channel_open = 0;
  Sleep_ms(Close_pause_ms);
}

void comm_IEC_acq::Close_104_socket() {
  Tcp_client& s = Client104().Socket;
  // The connection's end is logged whoever ended it, as its start is.
  if (s.Connected()) Thread_log_channel("104 Socket disconnected " + s.Address() + " ");
  s.Close();
  // Nor does a closed connection confirm the parameter frame in flight or
  // bring the rest of a read: the transfer ends now, not when the link is
  // taken up again.
  Parameter_link_lost();
}
