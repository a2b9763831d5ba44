// The IEC master thread: its life, the pass loop, the step machine, the
// round robin over the controllers and their failure and restoration.
#include "iec_master/IEC_acq.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "codec/FT12.h"
#include "core/Globals.h"
#include "core/Last_error_codes.h"
#include "core/Common.h"
#include "core/Controller_table.h"
#include "core/Command_codes.h"
#include "core/Logs.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "core/Ticks.h"
#include "iec_master/IEC_104_client.h"
#include "platform/Clock.h"

namespace {
Pause_hook wait_hook;  // tests: waits recorded, not waited

// The longest a wait goes without looking at Terminated().

// Waits of the pass loop and the steps.
constexpr int Purge_pause_ms = 1000;
constexpr int No_port_pause_ms = 1500;
constexpr int GPRS_adjust_pause_ms = 1500;
constexpr int Closed_pause_ms = 1000;
constexpr int After_open_pause_ms = 5000;
constexpr int Standby_pause_ms = 500;
constexpr int Step_0_pause_ms = 100;
constexpr int Supervision_step_ms = 50;
constexpr int Quiet_line_step_ms = 1000;
constexpr int Answer_after_command_ms = 300;
constexpr int Answer_then_request_ms = 150;
constexpr int Balanced_send_pause_ms = 10;
constexpr int Receive_pause_ms = 8;
constexpr int Bad_start_pause_ms = 10;
constexpr int Failed_exchange_pause_ms = 1000;
constexpr int Turn_purge_pause_ms = 16;
constexpr int No_controller_pause_ms = 5000;
constexpr int Failure_purge_pause_ms = 100;
constexpr int Dial_up_line_pause_ms = 500;

// Passes a confirmation may stay away before it is asked again.
constexpr int32_t Confirmation_passes = 1200;
constexpr int32_t Confirmation_passes_GPRS = 2400;
constexpr uint8_t Consecutive_failures_max = 254;
constexpr uint16_t Error_count_wrap = 65533;
constexpr uint32_t Failure_clock_base = 100000;
constexpr int Redundancy_search_channels = 20;
constexpr int Unconfirmed_reset_codes = 5;
constexpr int Reset_code_high = 100;

// Steps of the step machine.
enum : int32_t {
  Step_idle = 0,
  Step_modem = 1,
  Step_send = 2,
  Step_receive = 3,
  Step_turn = 5,
  Step_check = 6,
  Step_none_valid = 106,
};

// Start octets of step 3.
constexpr uint8_t Start_fixed = ft12::Fixed_start;
constexpr uint8_t Start_variable = ft12::Variable_start;
constexpr uint8_t Single_ack = ft12::Single_character;
constexpr uint8_t Single_nack = 0xA2;
constexpr uint8_t PRM = 0x40;
constexpr uint8_t Fc_no_reply = 4;
constexpr uint8_t Fc_test_link = 2;
constexpr uint8_t Fixed_frame_max = 6;  // a fixed frame is shorter than 7 octets

constexpr uint8_t Fail_flag_marked = 0x01;
constexpr int16_t Prot_ver_101_b = 12;
constexpr int16_t Prot_ver_reads_own_echo = 102;

// Link test time of a balanced channel, seconds.
int32_t Link_test_time(int32_t interval) {
  if (interval == 0 || interval == -16) return 10;
  if (interval >= 1 && interval <= 60) return interval * 60 + 2;
  return interval;
}

uint8_t Leader_of(uint8_t channel) {
  const uint8_t g = Channel_table[channel].Group_leader;
  return g ? g : channel;
}
}  // namespace

void comm_IEC_acq::Set_wait_hook(std::function<void(int)> hook) { wait_hook.Set(std::move(hook)); }

void comm_IEC_acq::Sleep_ms(int ms) {
  if (ms <= 0) return;
  // The thread's own pause: the whole time, unless it is told to end.
  if (!wait_hook.Run(ms)) Pause_ms(ms);
}

void comm_IEC_acq::Wait_event_ms(int ms) {
  if (ms <= 0) return;
  if (!wait_hook.Run(ms)) Wait_for_wake(ms);
}

comm_IEC_acq::comm_IEC_acq(uint8_t channel, uint8_t dial_up, Thread_mark mark)
    : Home_channel(channel),
      Leader_channel(Leader_of(channel)),
      Active_channel(channel),
      Dial_up(dial_up),
      Send_storage(new uint8_t[static_cast<size_t>(Slots + 1) * Buffer_octets]()),
      mark_(std::move(mark)) {}

comm_IEC_acq::~comm_IEC_acq() = default;

// ---------------------------------------------------------- questions

bool comm_IEC_acq::Balanced() const {
  const uint8_t c = Channel().Protocol_code;
  return c == Protocol_iec_gprs_b || c == Protocol_iec_bal_d || c == Protocol_iec_b_tcp;
}
bool comm_IEC_acq::GPRS_channel() const { return Is_iec_gprs_code(Channel().Protocol_code); }
bool comm_IEC_acq::TCP_channel() const { return Is_iec_tcp_code(Channel().Protocol_code); }
bool comm_IEC_acq::Serial_channel() const { return !GPRS_channel() && !TCP_channel() && !Is_104(1); }
bool comm_IEC_acq::Is_104(int k) const { return k >= 1 && k <= Slots && Contr(k).Prot_ver == Prot_ver_IEC_104; }
bool comm_IEC_acq::Is_103(int k) const {
  return k >= 1 && k <= Slots && (Contr(k).Prot_ver == 102 || Contr(k).Prot_ver == 103);
}
bool comm_IEC_acq::Client_104_channel() const {
  return Channel().Protocol_code == Protocol_iec_tcp_ip && Contr(1).In_use && Is_104(1);
}

// ------------------------------------------------------------------ logs

// The logs take lines from any thread: a line never waits for a busy main
// thread, which would hold the device past its time-outs.
void comm_IEC_acq::Thread_log(const std::string& text, int32_t first, int32_t second) {
  if (!Terminated()) Write_cs_log(text, first, second);
}

void comm_IEC_acq::Thread_log_channel(const std::string& text) { Thread_log(text, Active_channel, Port_in_use); }

void comm_IEC_acq::Thread_communic_log(const std::string& t1, uint16_t n1, const std::string& t2, uint16_t n2,
                                       const std::string& t3) {
  if (Conf.log_level <= 0 || Conf.log_level >= 5 || Terminated()) return;
  Write_communic_log(t1, n1, t2, n2, t3);
}

// ------------------------------------------------------------------ life

void comm_IEC_acq::Start() {
  Reopen_request_total = 0;
  Channel_record& ch = Channel_table[Home_channel];
  const int n = std::min<int>(ch.Controller_count, Slots);
  for (int k = 1; k <= Slots; ++k) Link[k].No_FCB = 0;
  for (int k = 1; k <= n; ++k) {
    Controller_record& c = ch.Slot[k];
    Controller_link& l = Link[k];
    // From the configured value every time: a restarted thread without a
    // reload reduces the same number again.
    const int16_t v = c.Configured_prot_ver;
    l.Extra_polls = l.Extra_polls_left = 0;
    if (v >= 10001) {
      const int extra = (v % 10000) / 1000 - 1;
      l.Extra_polls = l.Extra_polls_left = static_cast<uint8_t>(std::max(extra, 0));
    } else if (v >= 1000) {
      l.No_FCB = 1;
    }
    c.Prot_ver = Reduced_prot_ver(v);
  }
  Restart_request = 0;
  Open_IEC_channel();
  Reopen_on_activation = 1;
  Active_at_last_pass = Station_active;
  // An Active station opened its links just now; a Standby one opens them
  // at once when it turns Active.
  Active_for_links = Station_active;
  if (Channel_open && Serial_channel() && port_) {
    port_->Purge(true, true);
    Sleep_ms(Purge_pause_ms);
    port_->Purge(true, true);
  }
  if (!Channel_open)
    for (int k = 1; k <= Slots; ++k) Contr(k).Contr_state = State_not_yet_known;
}

void comm_IEC_acq::Execute() {
  Start();
  while (IEC_pass()) {
  }
  mark_.Ended();
}

void comm_IEC_acq::IEC_terminate() {
  // A burst the end cut short: what it overwrote is still told.
  Report_overwritten();
  if (Serial_channel() && Dial_up && port_) {
    // The modem's offline control line: raised, then dropped.
    Raise_modem_line();
    Sleep_ms(Dial_up_line_pause_ms);
    Drop_modem_line();
    Sleep_ms(Dial_up_line_pause_ms);
  }
  if (port_ || GPRS_channel() || TCP_channel()) Close_IEC_channel();
  if (Conf.log_level > 1) Write_cs_log("IEC terminated, channel & port :", Active_channel, Port_in_use);
  IEC_acq_threads[Home_channel].Running = 0;
}

bool comm_IEC_acq::IEC_pass() {
  Channel_record& home = Channel_table[Home_channel];
  if (home.Reserve_member) Forward_reserve_command();
  home.Alive_check = 0;
  if (Terminated()) {
    Last_error = Last_error_thread_ended;
    if (Conf.log_level > 1) Write_cs_log("Test - Terminated ", Active_channel, Port_in_use);
    IEC_terminate();
    return false;
  }
  if (Serial_channel() && Channel_open && !port_ && !Conf.port_failure_causes_restart) {
    Sleep_ms(No_port_pause_ms);
    return true;
  }
  if (GPRS_adjust_request) {
    Sleep_ms(GPRS_adjust_pause_ms);
    return true;
  }
  if (!Station_active) Active_for_links = 0;
  if (Station_active && TCP_channel()) {
    if (!Active_for_links) {
      Active_for_links = 1;
      Open_at_once = 1;
    }
    bool restart = false;
    Tcp_link_checks(restart);
    if (restart) return true;
  }
  if (!Channel_open) {
    Sleep_ms(Closed_pause_ms);
    if (!TCP_channel()) {
      Sleep_ms(Closed_pause_ms);
      if (!Terminated()) Sleep_ms(Closed_pause_ms);
    }
    return true;
  }
  if (Restart_request) {
    IEC_step = Step_idle;
    Restart_request = 0;
  }
  Poll_line_events(Current_controller);
  Between_cycles();
  if (!Channel_open) {
    // Closed by a re-open that failed between cycles.
    if (!TCP_channel()) {
      Sleep_ms(After_open_pause_ms);
      if (!Terminated()) Sleep_ms(After_open_pause_ms);
    }
    return true;
  }
  if (Channel_table[Home_channel].Reserve_member) Forward_reserve_command();
  if (Restart_request) {
    IEC_step = Step_idle;
    Restart_request = 0;
  }
  if (GPRS_channel() && !GPRS_connected()) {
    Reopen_request_count = 0;
    IEC_acq_threads[Home_channel].New_GPRS_connection = 0;
    Answer_due = 0;
    for (int k = 1; k <= std::min<int>(Channel().Controller_count, Slots); ++k) {
      Controller_link& l = Link[k];
      l.Init_needed = 1;
      l.Poll_step = 0;
      l.FCB_state = 0;
      l.Link_alive = l.Link_ack_seen = l.Link_status_seen = 1;
    }
  }
  if (!Station_active) {
    // The station may have turned Standby since the pass began: the link
    // closed for it opens at once when the station is Active again.
    Active_for_links = 0;
    if (Active_at_last_pass)
      for (int k = 1; k <= Slots; ++k) {
        Link[k].Consecutive_failures = 0;
        Contr(k).Contr_state = State_not_yet_known;
      }
    if (TCP_channel()) {
      if (Client_104_channel() ? Client_104_connected() : Client_101_connected()) {
        if (Client_104_channel()) Thread_log_channel("104 Close #9 : ");
        Close_network_medium();
        Sleep_ms(Standby_pause_ms);
      }
      Sleep_ms(Standby_pause_ms);
    } else if (Serial_channel() && port_) {
      port_->Purge(true, true);
    }
    IEC_step = Step_idle;
  }
  // A line found failing when the station turns active is opened afresh
  // once, but only when its controller failed by its count: one lost answer
  // is repeated with the same FCB, and a re-open starts the link again with
  // a reset, which tells the device to drop the answer it holds for that
  // repeat.
  if (Reopen_on_activation && IEC_step == Step_turn && Current_controller &&
      Link[Current_controller].Consecutive_failures != 0 &&
      Contr(Current_controller).Contr_state == State_failed) {
    Reopen_on_activation = 0;
    if (Contr(Current_controller).Failure_report_state != 0) {
      Reopen_request_count = static_cast<uint32_t>(Conf.error_count_for_reinit + 1);
      const int16_t kontr = Contr(Current_controller).Kontr;
      if (Reopen_IEC_channel(false))
        Thread_log("Port re-opened, controller failed as the station turned active, channel & controller :",
                   Active_channel, kontr);
      IEC_step = Step_idle;
    }
  }
  if (Station_active && !Active_at_last_pass) Reopen_on_activation = 1;
  Active_at_last_pass = Station_active;
  Run_step();
  return true;
}

void comm_IEC_acq::Tcp_link_checks(bool& restart_pass) {
  Channel_record& home = Channel_table[Home_channel];
  auto reconnect_wait = [&](int slices, int slice_ms) {
    if (Open_at_once) {
      Open_at_once = 0;
      return !Terminated();
    }
    const int rounds = home.Reconnect_count_104 + 10;
    for (int r = 0; r < rounds; ++r)
      for (int s = 0; s < slices; ++s) {
        if (home.Reserve_member) Forward_reserve_command();
        Sleep_ms(slice_ms);
        home.Alive_check = 0;
        if (Terminated()) return false;
      }
    if (home.Reconnect_count_104 < 26) ++home.Reconnect_count_104;
    return true;
  };
  const int set = std::clamp<int>(Channel().Param_set_104, 1, 3) - 1;
  const int restoration = Conf.delay_before_restoration_104[set];
  if (!Client_104_channel()) {
    if (Client_101_connected()) {
      Open_at_once = 0;
      return;
    }
    Abandon_command();
    if (!reconnect_wait(1, restoration * 100)) {
      restart_pass = true;
      return;
    }
    Controller_failed();
    Channel_open = 0;
    Open_101_socket();
    if (Client_101_connected()) {
      // A new connection starts the link as a new line does: status of
      // link, reset of remote link, then the interrogation. The device
      // behind it may have restarted, or be another one, and nothing the
      // old connection showed of it holds.
      Reopen_running = 1;
      Reset_link_state(false);
      Thread_log("Link restarted on a new connection, channel & controller :", Active_channel,
                 Current_controller ? Contr(Current_controller).Kontr : 0);
    }
    restart_pass = true;
    return;
  }
  if (Client_104_connected() && !Contr(1).Suspect) Open_at_once = 0;
  if (Current_controller != 1 || (Client_104_connected() && !Contr(1).Suspect)) return;
  // A link found suspect failed: it waits as any failed link does.
  if (Contr(1).Suspect) Open_at_once = 0;
  Contr(1).Suspect = 0;
  Abandon_command();
  IEC_step = Step_idle;
  if (!reconnect_wait(std::max(restoration / 5, 1), 500)) {
    restart_pass = true;
    return;
  }
  Timer_104_idle[Active_channel] = home.Reserve_member ? Conf.test_message_period_104[set] : 0;
  Timer_104_ack[Active_channel] = 0;
  Channel().Data_transfer_on = 0;
  Reopen_running = 1;
  Reset_link_state(false);
  if (!Terminated()) {
    Thread_log_channel("104 Open #1 : ");
    Open_104_client();
    if (Link[1].Consecutive_failures < 2) Contr(1).Contr_state = Contr_state_104_opened;
    if (!Client_104_connected()) Controller_failed();
  }
  Sleep_ms(Failure_purge_pause_ms);
  restart_pass = true;
}

void comm_IEC_acq::Between_cycles() {
  const int k = Current_controller;
  if (k < 1 || k > Slots) return;
  Controller_record& c = Contr(k);
  Controller_link& l = Link[k];
  Channel_record& ch = Channel();
  if (!((IEC_step == Step_check || c.Prot_ver == Prot_ver_101_b || Is_104(k)) && !l.Init_needed)) return;
  const uint8_t reset = c.Reset_code;
  if ((reset >= 1 && reset <= Unconfirmed_reset_codes) || reset >= Reset_code_high) {
    l.Poll_step = 25;
    l.Init_needed = 1;
    IEC_step = Step_send;
    return;
  }
  const int32_t limit_here = GPRS_channel() ? Confirmation_passes_GPRS : Confirmation_passes;
  if (c.Contr_state == State_working && !Is_103(k)) {
    if (l.GI_unconfirmed) {
      Sleep_ms(Supervision_step_ms);
      if (++l.GI_unconfirmed_passes > limit_here) {
        IEC_acq_threads[Home_channel].GI_pending[k] = 1;
        l.GI_unconfirmed = 0;
        l.GI_unconfirmed_passes = 0;
        Mark_objects_validity_sync('E', k);
        c.Suspect = 1;
        c.Fail_flags |= Fail_flag_marked;
        Set_BI_status_object(c.Oleku_BI_IEC_S, 1);
      }
    } else {
      l.GI_unconfirmed_passes = 0;
    }
  }
  if (!Dial_up && ch.KANALI_K_INTERV != 0 && ch.KANALI_K_INTERV != -16 && ch.Next_connection <= 0) {
    ch.Next_connection = Minutes_to_next_connection(ch.KANALI_K_INTERV);
    for (int j = 1; j <= std::min<int>(ch.Controller_count, Slots); ++j) IEC_acq_threads[Home_channel].GI_pending[j] = 1;
  }
  Shared<uint8_t>& gi_pending = IEC_acq_threads[Home_channel].GI_pending[k];
  const bool network = GPRS_channel() || TCP_channel();
  if (gi_pending) {
    gi_pending = 0;
    c.GI_request = 0;
    l.Poll_step = (c.Aja_korr_J_E == 0 || l.Clock_sent) ? 11 : 6;
    l.Init_needed = 1;
    if (network) l.No_read_wait = 1;
    IEC_step = Step_send;
    return;
  }
  if (c.Contr_state == State_working) {
    if (l.Clock_sent) {
      Sleep_ms(Supervision_step_ms);
      if (++l.Clock_sent_passes > limit_here) {
        c.GI_request = 1;
        l.Clock_sent = 0;
        l.Clock_sent_passes = 0;
      }
    } else {
      l.Clock_sent_passes = 0;
    }
  }
  if (c.GI_request) {
    c.GI_request = 0;
    l.Poll_step = 27;
    l.Init_needed = 1;
    if (network) l.No_read_wait = 1;
    IEC_step = Step_send;
    return;
  }
  if (Command_phase == 0) {
    Take_command();
    if (ch.Conf_request) {
      Take_write_request();
      Take_read_request();
    }
  }
}

void comm_IEC_acq::Run_step() {
  switch (IEC_step) {
    case Step_idle:
      Sleep_ms(Step_0_pause_ms);
      IEC_step = Dial_up ? Step_modem : Step_send;
      break;
    case Step_modem:
      IEC_step = Step_idle;
      if (Modem_connected) {
        IEC_step = Step_send;
      } else if (Modem_connect()) {
        Modem_connected = 1;
        IEC_step = Step_send;
      } else {
        Dial_scheduler();
        // Commands to a modem channel without a call are not carried out;
        // their sources hear so.
        Fail_waiting_commands();
      }
      break;
    case Step_send:
      Send_step();
      break;
    case Step_receive:
      Receive_step();
      break;
    case Step_turn:
      Turn_step();
      break;
    case Step_check:
      IEC_step = Current_controller == 0 ? Step_none_valid : Step_send;
      break;
    case Step_none_valid:
      Sleep_ms(No_controller_pause_ms);
      if (Conf.log_level > 1) Thread_log_channel("Test - No valid controllers ");
      IEC_step = Step_turn;
      break;
    default:
      Thread_log("Test - Invalid IEC Step: " + std::to_string(IEC_step), Active_channel, Port_in_use);
      IEC_step = Step_idle;
      break;
  }
}

void comm_IEC_acq::Send_step() {
  // A command taken after the turn is built for its own controller (into
  // that one's frame, which it makes the current one): it is that
  // controller's step from the start, as the turn would have made it, so
  // that the frame sent and the answer read are the command's.
  if (Command_phase > Command_phase_sent && Command_controller >= 1 && Command_controller <= Slots &&
      Channel().TC_time_count != 0)
    Current_controller = Command_controller;
  const int k = Current_controller;
  if (k < 1 || k > Slots) {
    IEC_step = Step_turn;
    return;
  }
  Channel_record& ch = Channel();
  Controller_record& c = Contr(k);
  Controller_link& l = Link[k];
  const int count = std::min<int>(ch.Controller_count, Slots);
  // 1. A line whose devices have nothing to say pauses.
  if (!Balanced() && !Dial_up && ch.KANALI_MAX_AEG != 0) {
    bool all_quiet = true;
    bool any = false;
    for (int j = 1; j <= count; ++j) {
      Controller_record& cj = ch.Slot[j];
      if (!cj.In_use) continue;
      any = true;
      if (ch.Protocol_code == Protocol_iec_gprs) {
        // A quiet GPRS line carries no command: the one in hand fails, and
        // a refusal is reported as a failure.
        if (j == Command_controller && Command_still_held()) Finish_command(TC_failed);
        uint16_t refused = TC_refused;
        cj.TC_operation_type.compare_exchange(refused, TC_failed);
      }
      const uint16_t op = cj.TC_operation_type;
      if (Link[j].Init_needed || Link[j].Clock_sent || Link[j].GI_active || !(op == 0 || op == 3 || op == 6))
        cj.Failed_polls = 0;
      if (cj.Failed_polls <= Failed_poll_limit) all_quiet = false;
    }
    if (any && all_quiet) {
      for (int32_t s = 0; s < ch.KANALI_MAX_AEG; ++s) {
        if (ch.TC_request || ch.Conf_request || l.Init_needed) {
          c.Failed_polls = 0;
          continue;
        }
        if (Terminated()) {
          Thread_log_channel("Test - Terminated ");
          IEC_step = Step_idle;
          return;
        }
        Sleep_ms(Quiet_line_step_ms);
        Channel_table[Home_channel].Alive_check = 0;
      }
    }
  }
  // 2. The end of a modem call.
  if (Dial_up) {
    if (!Modem_carrier_check()) {
      c.Contr_state = State_not_yet_known;
      IEC_step = Step_idle;
      return;
    }
    bool all_silent = true;
    for (int j = 1; j <= count; ++j)
      if (ch.Slot[j].In_use && ch.Slot[j].Failed_polls <= Failed_poll_limit) all_silent = false;
    if ((ch.Dial_attempts == 0 && all_silent) || ch.Call_request == 3 || ch.Connection_time_left == 0) {
      if (c.Contr_state != State_failed && !(c.Fail_flags & Fail_flag_marked)) {
        Mark_objects_validity_sync('E', k);
        c.Fail_flags |= Fail_flag_marked;
      }
      ch.Call_request = 0;
      Modem_hang_up();
      c.Contr_state = State_not_yet_known;
      IEC_step = Step_idle;
      return;
    }
    ch.Call_request = 6;
  }
  // 3. A failed controller is asked again.
  bool forced = false;
  if (c.Contr_state == State_failed) {
    ++l.Failed_passes;
    forced = l.Failed_passes > 1 || (!Dial_up && ch.KANALI_MAX_AEG != 0);
  } else {
    l.Failed_passes = 0;
  }
  // 4. An answer to what a balanced device sent.
  if (Answer_due && l.Pending_length != 0) {
    if (Command_phase == 1 || Command_phase == 2 || Command_phase_sent == 2) {
      Sleep_ms(Answer_after_command_ms);
      if (Command_phase_sent == 2) Command_phase_sent = 3;
    }
    IEC_send(Send_buffer(k), l.Pending_length, k);
    l.Pending_length = 0;
    if (!l.Link_status_seen || !l.Link_ack_seen) {
      l.Link_alive = 0;
      Answer_due = 0;
      IEC_step = Step_receive;
      return;
    }
  }
  // 5. The next request.
  if (l.Link_alive || l.Pending_length == 0 || forced) {
    const bool answering = Answer_due != 0;
    if (!Channel_table[Home_channel].Reserve_member) l.Pending_length = Build_next_request(k);
    if (answering && l.Pending_length != 0) Sleep_ms(Answer_then_request_ms);
  }
  Answer_due = 0;
  awaited_ = true;
  // 6. Balanced channels.
  if (Balanced()) {
    if (Send_buffer(k)[0] == 0) {
      l.Pending_length = 0;
      awaited_ = false;
      if (c.Contr_state != State_working) Controller_failed();
    }
    const int32_t T = Link_test_time(ch.KANALI_K_INTERV);
    if (l.Pending_length > 1 && c.Contr_state == State_working) ch.Link_countdown = T;
    if (ch.Link_countdown == 0) {
      ch.Link_countdown = T;
      if (l.Pending_length == 0) {
        l.Pending_length = Build_balanced_fixed_frame(Fc_test_link, k);
        awaited_ = true;
      }
    } else if (c.Contr_state == State_failed && forced) {
      awaited_ = false;
    }
  }
  // 7. Send.
  l.No_read_wait = 0;
  sent_without_reply_ = false;
  if (awaited_) {
    if (l.Pending_length > 0) {
      const uint8_t* f = Send_buffer(k);
      const uint8_t control = l.Pending_length <= Fixed_frame_max ? f[1] : f[4];
      sent_without_reply_ = l.Pending_length > 1 && (control & PRM) && (control & 0x0F) == Fc_no_reply;
      if (Unbalanced_101_serial(k)) {
        // The answer line sends it when it reads its answer.
        c.Request_count += 1;
        Hand_101_request(f, l.Pending_length, k);
      } else {
        IEC_send(f, l.Pending_length, k);
      }
      if (ch.Protocol_code == Protocol_iec_b_tcp) Sleep_ms(Balanced_send_pause_ms);
      if (ch.Protocol_code == Protocol_iec_gprs_b) {
        if (l.Poll_step == 1 && l.Init_needed && !l.Link_alive)
          Channel_table[Home_channel].Alive_check = 0;
        else
          Sleep_ms(Balanced_send_pause_ms);
      }
    } else if (Is_104(k)) {
      Sleep_ms(Balanced_send_pause_ms);
      IEC_send(Send_buffer(k), 0, k);
    }
  }
  // 8. The answer is read next.
  IEC_step = Step_receive;
  if (sent_without_reply_) {
    if (Balanced()) awaited_ = false;
    else IEC_step = Step_turn;
    l.Link_alive = 1;
  }
  // 9. An IEC-104 controller answers through its client.
  if (Is_104(k)) {
    IEC_step = Step_turn;
    Sleep_ms(Balanced_send_pause_ms);
    const uint8_t s = c.Contr_state;
    if (s == Contr_state_no_104_link) Controller_failed();
    else if (s == Contr_state_transfer_started || s == Contr_state_104_tested || s == Contr_state_transfer_from_unknown)
      Controller_restored();
    l.Link_alive = 1;
  }
}

void comm_IEC_acq::Receive_step() {
  const int k = Current_controller;
  IEC_step = Step_turn;
  if (k < 1 || k > Slots) return;
  Controller_link& l = Link[k];
  Sleep_ms(Receive_pause_ms);
  Rx0_count = Rx1_count = 0;
  if (awaited_ && On_answer_line_101(k)) {
    if (request_101_slot_ == k && !request_101_.empty()) {
      Exchange_101(k);
    } else {
      // Nothing went out, so nothing can answer: the time-out passes as
      // it would for a request.
      Sleep_ms(Answer_101_timeout_ms());
      Controller_failed();
    }
    return;
  }
  int got = 0;
  // Over a connection the whole read of an answer ends by its bound, the
  // answer whole or not: a peer that sends a frame an octet at a time
  // within every time-out would hold the channel for as long as it likes.
  const bool bounded = !Serial_channel() && !Is_104(k);
  struct Bound_ends {
    int64_t& until;
    ~Bound_ends() { until = 0; }
  } bound_ends{read_until_101_};
  read_cut_101_ = false;
  if (bounded) read_until_101_ = Sys_clock().Steady_ms() + Drain_bound_ms(Stream_101_quiet_ms());
  if (Contr(k).Prot_ver == Prot_ver_reads_own_echo && l.Pending_length > 0) {
    // This device's line returns the request itself before the answer.
    l.Read_ok = IEC_read(Rx1, std::min<int32_t>(l.Pending_length, Buffer_octets), k, got);
  }
  auto failed = [&] {
    read_until_101_ = 0;
    Controller_failed();
    IEC_step = Step_turn;
  };
  l.Read_ok = IEC_read(Rx0, 1, k, got);
  Rx0_count = got;
  const bool watched = awaited_ && Serial_channel() && !Balanced();
  if (watched) {
    serial_silence_101_.Set_channel(Active_channel);
    if (got == 0)
      serial_silence_101_.Silent(k);
    else
      serial_silence_101_.Spoke(k);
  }
  if (l.Read_ok && (Rx0[0] == Start_fixed || Rx0[0] == Start_variable)) {
    // A fixed frame without link address is four octets long.
    const int more = (Rx0[0] == Start_fixed && l.Link_octets == 0) ? 3 : 4;
    int n = 0;
    l.Read_ok = IEC_read(Rx0 + 1, more, k, n);
    Rx0_count += n;
  } else if (l.Read_ok && GPRS_channel() && Rx0[0] != Single_ack && Rx0[0] != Single_nack) {
    GPRS_drop_input();
  }
  if (!sent_without_reply_) l.Link_alive = 0;
  bool whole = l.Read_ok && Rx0_count != 0;
  if (whole) {
    switch (Rx0[0]) {
      case Start_fixed:
        if ((Rx0[1] & PRM) && !Balanced()) return failed();
        if (l.Link_octets > 1) {
          int n = 0;
          whole = IEC_read(Rx1, l.Link_octets - 1, k, n);
          Rx1_count = n;
        }
        break;
      case Start_variable: {
        if ((Rx0[4] & PRM) && !Balanced()) return failed();
        if (Rx0[1] != Rx0[2]) return failed();
        int n = 0;
        whole = IEC_read(Rx1, Rx0[1] + 1, k, n);
        Rx1_count = n;
        break;
      }
      case Single_ack:
      case Single_nack:
        break;
      default:
        read_until_101_ = 0;
        Controller_failed();
        Sleep_ms(Bad_start_pause_ms);
        if (Serial_channel() && port_) port_->Purge(true, true);
        return;
    }
  }
  read_until_101_ = 0;
  if (read_cut_101_ && !whole) {
    // What is left of the frame would start the next read in its middle.
    Note_read_cut(Active_channel, k);
    Drain_101_stream(k);
    if (awaited_) Controller_failed();
    IEC_step = Step_turn;
    return;
  }
  if (!l.Read_ok) {
    if (awaited_) Controller_failed();
    return;
  }
  if (!whole) return failed();

  l.Link_alive = Process_link_frame(k) ? 1 : 0;
  if (l.Link_alive) {
    if (watched) serial_silence_101_.Answered(k);
    if (awaited_) Controller_restored();
    return;
  }
  // A frame that is not one of this line's is dropped and counts as a
  // failed exchange.
  if (GPRS_channel()) GPRS_drop_input();
  Controller_failed();
}

void comm_IEC_acq::Turn_step() {
  Channel_record& ch = Channel();
  if (ch.Viide != 0) Sleep_ms(ch.Viide);
  const int k = Current_controller;
  if (Serial_channel() && !Balanced() && port_) {
    // A late answer the purge took unseen would leave its device looking
    // silent: no lateness learned, and its next answer taken for a newer
    // request's. The answer line reads off what waits first, while an
    // answer is owed; with none owed, what waits behind an answer taken is
    // a copy or noise, which the purge drops as it always did.
    const bool read_off = k >= 1 && k <= Slots && Unbalanced_101_serial(k) && line_101_ &&
                          (!Link[k].Link_alive || Answer_owed_101());
    const auto purge = [&] {
      if (read_off) line_101_->Read_off_waiting(Answer_101_timeout_ms());
      if (port_) port_->Purge(true, true);
    };
    if (k >= 1 && k <= Slots && Link[k].Link_alive) {
      purge();
    } else {
      purge();
      Sleep_ms(Failed_exchange_pause_ms);
      purge();
      Sleep_ms(Turn_purge_pause_ms);
    }
  }
  if (Hold_count != 0) --Hold_count;
  if (Command_phase == 0 && Hold_count == 0 && ch.TC_time_count == 0 &&
      (ch.Conf_timeout == 0 || Current_controller != Transfer_controller || Is_104(1))) {
    if (!Balanced()) Current_controller = Next_controller(Current_controller);
    else if (Current_controller == 0) Current_controller = First_controller();
  } else if (Command_phase != 0 && Command_controller != 0) {
    Current_controller = Command_controller;
  }
  IEC_step = Step_check;
}

// ------------------------------------------------------------ scheduling

uint8_t comm_IEC_acq::First_controller() const {
  for (int k = 1; k <= Slots; ++k)
    if (Contr(k).In_use) return static_cast<uint8_t>(k);
  return 0;
}

bool comm_IEC_acq::Failure_pause_over(int k) {
  const int32_t period = Channel().REMOVED_PERIOD;
  if (period <= 0) return true;
  Controller_link& l = Link[k];
  if (l.Failure_stamp > Second_count_2) {
    // A stamp ahead of the clock keeps nobody out longer than one pause.
    Second_count_2 = Failure_clock_base;
    l.Failure_stamp = Failure_clock_base - static_cast<uint32_t>(period);
  }
  return Second_count_2 - l.Failure_stamp >= static_cast<uint32_t>(period);
}

uint8_t comm_IEC_acq::Next_controller(uint8_t current) {
  if (current >= 1 && current <= Slots) {
    Controller_link& l = Link[current];
    if (l.Extra_polls != 0) {
      if (l.Extra_polls_left != 0) {
        --l.Extra_polls_left;
        return current;
      }
      l.Extra_polls_left = l.Extra_polls;
    }
  }
  const int start = (current >= 1 && current <= Slots) ? current : Slots;
  for (int i = 1; i <= Slots; ++i) {
    const int k = (start + i - 1) % Slots + 1;
    if (Contr(k).In_use && Failure_pause_over(k)) return static_cast<uint8_t>(k);
  }
  return 0;
}

void comm_IEC_acq::Set_channel_status(uint8_t on) {
  Channel_record& ch = Channel();
  if (on)
    Set_status_bit(ch.Ralvo_aadr, ch.Oleku_TS, 1);
  else
    Clear_status_bit(ch.Ralvo_aadr, ch.Oleku_TS, 1);
  Set_BI_status_object(ch.Oleku_BI_IEC_S, on);
}

namespace {
void Count_error(Controller_record& c) {
  c.Error_count.Count_up_wrapping(Error_count_wrap + 1);
  Set_AI_status_object(c.Oleku_BI_IEC_S + 1, c.Error_count);
}
}  // namespace

void comm_IEC_acq::Controller_failed() {
  const int k = Current_controller;
  if (k < 1 || k > Slots) return;
  Channel_record& ch = Channel();
  Controller_record& c = Contr(k);
  Controller_link& l = Link[k];
  const bool was_failed = c.Contr_state == State_failed;
  const bool tcp_104 = ch.Protocol_code == Protocol_iec_tcp_ip && Is_104(k);
  if (Conf.register_all_comm_errors && !was_failed) {
    Count_error(c);
  }
  // The answer given up on may still come; over a connection the answer
  // line reads it off and knows the next one is not sure.
  if (Serial_channel() && port_) {
    Clear_comm_errors(k);
    port_->Purge(true, true);
    Sleep_ms(Failure_purge_pause_ms);
  }
  if (!was_failed) {
    if (ch.ERR_DELAY && c.Failure_report_state != 3) l.Error_since = Second_count;
    c.Failure_report_state = 3;
  }
  if (l.Consecutive_failures < Consecutive_failures_max) ++l.Consecutive_failures;
  if (tcp_104) ch.Data_transfer_on = 0;
  Failure_limit = Is_104(k) ? static_cast<uint8_t>(std::clamp<int>(Conf.allowed_comm_err_104 + 1, 0, 255))
                            : Conf.Max_failures;
  if (!ch.ERR_DELAY) {
    if (l.Consecutive_failures < Failure_limit) return;
  } else {
    if (l.Error_since > Second_count) l.Error_since = Second_count;
    if (Second_count - l.Error_since <= static_cast<uint32_t>(ch.ERR_DELAY)) return;
  }
  // A controller that stopped confirms nothing of a write in flight.
  if (k == Transfer_controller) Parameter_link_lost();
  if (tcp_104) Switch_to_redundant_channel();
  if (ch.REMOVED_PERIOD) l.Failure_stamp = Second_count_2;
  if (!was_failed) {
    if (!Conf.register_all_comm_errors) Count_error(c);
    if (c.Contr_state == State_not_yet_known)
      Set_status_bit_no_event(c.Ralvo_aadr, c.Oleku_TS);
    else
      Set_status_bit(c.Ralvo_aadr, c.Oleku_TS, 1);
    Set_BI_status_object(c.Oleku_BI_IEC_S, 1);
    Thread_communic_log("IEC channel ", Active_channel, " contr. ", static_cast<uint16_t>(c.Kontr), " stopped");
    if (tcp_104) Close_network_medium();
    if (!(c.Fail_flags & Fail_flag_marked)) {
      Mark_objects_validity_sync('E', k);
      c.Fail_flags |= Fail_flag_marked;
    }
    if (Dial_up) {
      Set_BI_status_object(c.RIKKE_BI_IEC_S, 1);
    } else {
      const int n = std::min<int>(ch.Controller_count, Slots);
      if (!Conf.channel_failure_on_all_failed_contollers) {
        bool other_failed = false;
        for (int j = 1; j <= n; ++j)
          if (j != k && ch.Slot[j].In_use && ch.Slot[j].Contr_state == State_failed) other_failed = true;
        if (!other_failed) Set_channel_status(1);
      } else if (!ch.Channel_failure_reported) {
        bool all_failed = true;
        for (int j = 1; j <= n; ++j)
          if (j != k && ch.Slot[j].In_use && ch.Slot[j].Contr_state != State_failed) all_failed = false;
        if (all_failed) {
          ch.Channel_failure_reported = 1;
          Set_channel_status(1);
        }
      }
    }
  }
  // Up to here a failed exchange is repeated as it was (the same FCB);
  // from here the link starts again, which the log says with its reason.
  if (!was_failed && !Is_104(k))
    Thread_log("Link restarted, controller failed by its count of failed exchanges, channel & controller :",
               Active_channel, c.Kontr);
  c.Contr_state = State_failed;
  l.Failure_reinit = 1;
  if (Reopen_IEC_channel(true)) {
    Restart_request = 1;
    Thread_log("Port re-opened after failed exchanges, channel & controller :", Active_channel, c.Kontr);
  }
}

void comm_IEC_acq::Controller_restored() {
  const int k = Current_controller;
  if (k < 1 || k > Slots) return;
  Channel_record& ch = Channel();
  Controller_record& c = Contr(k);
  Controller_link& l = Link[k];
  l.Consecutive_failures = 0;
  Failure_limit = 0;
  Reopen_request_count = 0;
  Reopen_request_total = 0;
  const uint8_t state = c.Contr_state;
  if (state != State_working) {
    const bool real = state != Contr_state_transfer_from_unknown && state != State_not_yet_known;
    if (real)
      Clear_status_bit(c.Ralvo_aadr, c.Oleku_TS, 1);
    else
      Clear_status_bit(c.Ralvo_aadr, c.Oleku_TS, 0);
    Set_BI_status_object(c.Oleku_BI_IEC_S, 0);
    if (state < Contr_state_104_tested)
      Thread_communic_log("IEC channel ", Active_channel, " contr. ", static_cast<uint16_t>(c.Kontr), " OK");
    c.Contr_state = State_working;
    c.Failure_report_state = 0;
    if (!Dial_up) {
      const int n = std::min<int>(ch.Controller_count, Slots);
      if (Conf.channel_failure_on_all_failed_contollers) {
        if (ch.Channel_failure_reported) {
          ch.Channel_failure_reported = 0;
          Set_channel_status(0);
        }
      } else {
        bool any_failed = false;
        for (int j = 1; j <= n; ++j)
          if (ch.Slot[j].In_use && ch.Slot[j].Contr_state == State_failed) any_failed = true;
        if (!any_failed) Set_channel_status(0);
      }
    }
  }
  if ((c.Fail_flags & Fail_flag_marked) && !l.GI_unconfirmed && !IEC_acq_threads[Home_channel].GI_pending[k]) {
    Mark_objects_validity_sync('O', k);
    c.Fail_flags &= static_cast<uint8_t>(~Fail_flag_marked);
  }
  c.Contr_state = State_working;
}

void comm_IEC_acq::Reset_link_state(bool quiet) {
  Channel_record& ch = Channel();
  Modem_connected = 0;
  Answer_due = 0;
  Failure_limit = 0;
  ch.Link_countdown = ch.KANALI_K_INTERV == 0 ? 10 : Link_test_time(ch.KANALI_K_INTERV);
  const int n = std::min<int>(ch.Controller_count, Slots);
  IEC_acq_slot& entry = IEC_acq_threads[Home_channel];
  for (int k = 1; k <= n; ++k) {
    Controller_link& l = Link[k];
    l.Init_needed = 1;
    l.Poll_step = 0;
    l.FCB_state = 0;
    l.Link_alive = l.Link_ack_seen = l.Link_status_seen = 1;
    entry.Clock_once[k] = 1;
    if (!Reopen_running) ch.Slot[k].Contr_state = State_not_yet_known;
    l.Clock_sent = 0;
    l.GI_unconfirmed = 0;
    l.Group_read_sent[0] = l.Read_request_sent[0] = 0;
  }
  if (!Channel_table[Home_channel].Reserve_member) Timer_104_idle[Active_channel] = 0;
  Timer_104_ack[Active_channel] = 0;
  ch.Data_transfer_on = 0;
  // A closed channel confirms nothing: the command in hand fails now rather
  // than at its time-out.
  if (Command_still_held()) Finish_command(TC_failed);
  Command_controller = Command_phase = Command_phase_sent = 0;
  // Nor does it confirm the parameter frame in flight. What is owed to a
  // write given up goes with an IEC-104 connection; a serial device, or one
  // behind a terminal server or a GPRS modem, keeps it over a new
  // connection, and the next write still waits for it or its time.
  Parameter_link_lost();
  Transfer_index = 0;
  if (Client_104_channel()) Frame_owed = 0;
  if (!quiet && !Reopen_running) {
    const bool gprs_b = ch.Protocol_code == Protocol_iec_gprs_b;
    for (int k = 1; k <= n; ++k) {
      Controller_record& c = ch.Slot[k];
      if (!c.In_use) continue;
      Link[k].Failure_reinit = 0;
      if (c.Contr_state != State_failed && !gprs_b) {
        Clear_status_bit(c.Ralvo_aadr, c.Oleku_TS, 0);
        Set_BI_status_object(c.Oleku_BI_IEC_S, 0);
      }
    }
    if (!gprs_b) {
      Clear_status_bit(ch.Ralvo_aadr, ch.Oleku_TS, 0);
      Set_BI_status_object(ch.Oleku_BI_IEC_S, 0);
    }
  }
  Reopen_running = 0;
  IEC_step = Step_idle;
  for (int k = 1; k <= Slots; ++k) {
    entry.GI_pending[k] = 0;
    Link[k].GI_active = 0;
    Link[k].Group_read_sent[1] = Link[k].Read_request_sent[1] = 0;
    Link[k].Group_read_open = Link[k].Group_read_confirmed = 0;
    Link[k].Group_reads_owed = 0;
    Link[k].Group_read_unknown = 0;
    Link[k].Failed_passes = 0;
    Link[k].Error_since = 0;
    Link[k].Failure_stamp = 0;
  }
  if (ch.REMOVED_PERIOD > 0 && Second_count_2 <= static_cast<uint32_t>(ch.REMOVED_PERIOD))
    Second_count_2 = static_cast<uint32_t>(ch.REMOVED_PERIOD) + 1;
}

// ------------------------------------------------------------ redundancy

void comm_IEC_acq::Switch_to_redundant_channel() {
  Channel_record& home = Channel_table[Home_channel];
  if (!home.Group_leader) return;
  for (int c = 1; c <= Redundancy_search_channels; ++c) {
    if (c == Home_channel) continue;
    Channel_record& o = Channel_table[c];
    if (!o.In_use || o.Group_leader != home.Group_leader) continue;
    if (o.Reserve_member) {
      Thread_log("Switch to redundant channel (from/to)", Home_channel, c);
      o.Reserve_member = 0;
      home.Reserve_member = 1;
    }
    return;
  }
}

int comm_IEC_acq::Find_active_partner() const {
  const Channel_record& a = Channel();
  for (int c = 1; c <= Redundancy_search_channels; ++c) {
    if (c == Active_channel) continue;
    const Channel_record& o = Channel_table[c];
    if (o.In_use && a.Group_leader && o.Group_leader == a.Group_leader && !o.Reserve_member) return c;
  }
  return 0;
}

namespace {
// The reserve takes any waiting command whose slot of the active partner can
// take a copy now; with no active partner its source hears of it at once.
class Forwarding_taker final : public Command_taker {
 public:
  explicit Forwarding_taker(const Channel_record* partner) : partner_(partner) {}
  Take_verdict Judge(int k, uint16_t) const override {
    if (!partner_) return Take_verdict::fail;
    const Command_stage there = Stage_of(partner_->Slot[k].TC_operation_type);
    // A partner slot whose command waits or runs is never overwritten.
    return there == Command_stage::free || there == Command_stage::finished ? Take_verdict::take
                                                                              : Take_verdict::skip;
  }

 private:
  const Channel_record* partner_;
};
// Long enough for the partner's own take and time-out.
constexpr uint8_t Forwarded_command_seconds = 60;
}  // namespace

void comm_IEC_acq::Forward_reserve_command() {
  Return_forwarded_result();
  Channel_record& a = Channel();
  if (!a.Reserve_member || !a.Group_leader || Forwarded_to != 0) return;
  const int p = Find_active_partner();
  const Forwarding_taker taker(p != 0 ? &Channel_table[p] : nullptr);
  if (!::Take_command(a, taker, Forwarded_command_seconds, Forward_hand)) return;
  if (!Place_command(Channel_table[p], Forward_hand.slot, Forward_hand)) {
    // Filled by another source meanwhile.
    ::Finish_command(a, Forward_hand, TC_failed, true);
    return;
  }
  Forwarded_to = static_cast<uint8_t>(p);
}

void comm_IEC_acq::Return_forwarded_result() {
  if (Forwarded_to == 0) return;
  Channel_record& partner = Channel_table[Forwarded_to];
  const int k = Forward_hand.slot;
  if (!Command_held(Channel(), Forward_hand)) {
    // The reserve's own time-out answered its source: the copy goes too,
    // unless it runs, which the partner's time-out ends.
    Withdraw_command(partner, k);
    Forwarded_to = 0;
    return;
  }
  const Command_stage stage = Stage_of(partner.Slot[k].TC_operation_type);
  if (stage == Command_stage::waiting || stage == Command_stage::running) return;
  // A result, or a copy the partner's time-out freed without one.
  const uint16_t op = Withdraw_command(partner, k);
  ::Finish_command(Channel(), Forward_hand, Stage_of(op) == Command_stage::finished ? op : TC_failed, true);
  Forwarded_to = 0;
}

// ------------------------------------------------------- object validity

void comm_IEC_acq::Mark_objects_validity_sync(char kind, int k) {
  const int channel = Active_channel;
  const int16_t kontr = Contr(k).Kontr;
  // The thread is the one writer of its controllers' objects: it marks
  // them in the order of every store, without waiting for the main thread.
  Mark_objects_validity({kind, channel, kontr, Protocol_iec});
}

// ------------------------------------------------------------ registration

void Register_IEC_acq_class() {
  Register_thread_class("comm_IEC_acq", [](int record, int arg, Thread_mark mark) -> Worker_thread* {
    if (record < 1 || record > Channel_count) return nullptr;
    return Start_thread<comm_IEC_acq>(static_cast<uint8_t>(record), static_cast<uint8_t>(arg), std::move(mark));
  });
}
