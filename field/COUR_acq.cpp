// The Courier-type channel thread: the poll cycle, the link rules, events,
// the control request and the clock broadcast.
#include "field/COUR_acq.h"

#include <limits>

#include "codec/FT12.h"
#include "core/Command_codes.h"
#include "core/Globals.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "platform/Clock.h"

Field_class_state comm_COUR_acq::Class_state;

namespace {
bool Log_on() { return Conf.log_level != 0; }

const Field_class COUR_class = [] {
  Field_class c;
  c.name = "COUR";
  c.class_name = "comm_COUR_acq";
  c.rts_by_hand = true;
  c.logging_on = &Log_on;
  c.command_timeout_s = 16;
  c.state = &comm_COUR_acq::Class_state;
  c.quiet_failure_from_unknown = true;
  c.keeps_device_data_flags = true;
  return c;
}();

constexpr uint8_t Fail_flag_objects = 0x01;
constexpr uint16_t TC_kind_control_first = 30;  // the control window writes the object's TUUP
constexpr uint16_t TC_kind_control_last = 39;
constexpr int16_t Broadcast_requested = 1;
constexpr int16_t Broadcast_sending = -1;
}  // namespace

const Field_class comm_COUR_acq::Class_info = COUR_class;

comm_COUR_acq::comm_COUR_acq(uint8_t channel, Thread_mark mark) : Field_thread(channel, std::move(mark), COUR_class) {}

comm_COUR_acq::~comm_COUR_acq() = default;

void Register_COUR_acq_class() { Register_field_class<comm_COUR_acq>(COUR_class); }

bool comm_COUR_acq::Executes_kind(uint16_t kind) const {
  return kind == TC_kind_point || (kind >= TC_kind_control_first && kind <= TC_kind_control_last);
}

int comm_COUR_acq::Octets(int k) const {
  if (k >= 1 && k <= Slots) return Cour_link_octets(Contr(k).Link_aadr_pikkus);
  // The broadcast goes in the address length of the line's first controller.
  for (int s = 1; s <= Slots; ++s)
    if (Contr(s).In_use) return Cour_link_octets(Contr(s).Link_aadr_pikkus);
  return 1;
}

uint32_t comm_COUR_acq::Address(int k) const {
  return k >= 1 && k <= Slots ? static_cast<uint32_t>(Contr(k).Link_aadr) : 0xFFFFFFFFu;
}

int comm_COUR_acq::COUR_next_controller(const Channel_record& ch, int slot) {
  for (int s = slot + 1; s <= Slots; ++s)
    if (ch.Slot[s].In_use) return s;
  for (int s = 1; s <= slot && s <= Slots; ++s)
    if (ch.Slot[s].In_use) return s;
  return 0;
}

// ------------------------------------------------------------ opening

void comm_COUR_acq::Channel_reset() {
  const bool reopen = Reinit_flag != 0;
  for (int k = 0; k <= Slots; ++k) {
    Link_reset_needed[k] = 1;
    Request_step[k] = 0;
    FCB[k] = 0;
    Reply_valid[k] = 1;
    Request_length[k] = 0;
    Object_resume[k] = 0;
    Cour[k] = Cour_slot{};
  }
  if (!reopen) Current_controller = static_cast<uint16_t>(COUR_next_controller(Channel(), 0));
  for (int k = 1; k <= Slots; ++k) {
    if (Contr(k).In_use)
      Cells[k].Build(Contr(k).Kontr);
    else
      Cells[k] = Cour_cell_index{};
  }
  Advance_flag = 0;
  Command_step = 0;
  Command_step_done = 0;
  // A command in hand is not carried over the opening: its source hears now.
  if (Command_slot != 0) Finish_command(TC_failed, true);
  Control_sent = 0;
  Skip_send_pause = 1;  // the pause after each exchange is the line's Viide
  if (!reopen) Reported.assign(static_cast<size_t>(Object_count) + 1, std::numeric_limits<double>::quiet_NaN());
  Reset_controller_marks();
}

void comm_COUR_acq::Poll_loop_start() {
  loop_started_ = true;
  if (Port()) Port()->Purge(true, true);
  Pause(Start_pause_ms);
  if (Port()) Port()->Purge(true, true);
  Channel().Time_broadcast_request = Broadcast_requested;
}

// ------------------------------------------------------------ the loop

void comm_COUR_acq::Step() {
  if (!loop_started_) Poll_loop_start();
  if (!Channel().RTS_mode) Poll_line_events(Current_controller);
  if (Step_state == Cour_next && Command_step == 0) COUR_start_command();
  switch (Step_state) {
    case Cour_start:
      Pause(State0_pause_ms);
      Step_state = Cour_send;
      break;
    case Cour_send: State_send(); break;
    case Cour_receive: State_receive(); break;
    case Cour_pause: State_pause(); break;
    case Cour_next: Step_state = Current_controller != 0 ? Cour_send : Cour_idle; break;
    case Cour_idle:
      // No controller to poll: the loop waits instead of spinning.
      Pause(Idle_pause_ms);
      Step_state = Cour_pause;
      break;
    default: Step_state = Cour_start; break;
  }
}

void comm_COUR_acq::State_send() {
  Channel_record& ch = Channel();
  int c = Current_controller;
  if (c > Slots) c = Current_controller = 0;
  if (Reply_valid[c] || Request_length[c] == 0 || ch.Time_broadcast_request > 0) {
    const int held_control = Control_sent ? Command_slot : 0;
    const int length = COUR_next_request();
    c = Current_controller;
    // The held control frame given up for another request of its slot.
    if (held_control != 0 && c == held_control && Control_sent) Finish_control(false);
    Request_length[c] = length;
  }
  if (Request_length[c] > 0) Send(Send_buffer[c].bytes, Request_length[c], c);
  if (c != 0) {
    Step_state = Cour_receive;
    return;
  }
  // The broadcast has no reply; the controllers take the time meanwhile.
  Pause(Broadcast_pause_ms);
  Request_length[0] = 0;
  Current_controller = Resume_slot;
  ch.Time_broadcast_request = 0;
}

void comm_COUR_acq::State_receive() {
  const int c = Current_controller;
  const bool valid = COUR_read_reply();
  const bool control = Control_sent && c == Command_slot;
  if (control && valid) Finish_control(true);
  if (valid)
    COUR_device_ok();
  else
    COUR_device_failed();
  // Without a reply the control frame is held and repeated with its count
  // bit, so that a device that has it already does not act twice; once the
  // controller is declared failed the frame is dropped and so is the command.
  if (control && !valid && (Request_length[c] == 0 || Command_slot == 0)) Finish_control(false);
  if (!Restart_flag) Step_state = Cour_pause;
}

void comm_COUR_acq::State_pause() {
  Channel_record& ch = Channel();
  const int c = Current_controller;
  if (ch.Viide > 0) Pause(ch.Viide);
  if (c >= 1 && c <= Slots && !Reply_valid[c]) {
    if (Port()) Port()->Purge(true, true);
    Pause(Bad_reply_pause_ms);
    if (Port()) Port()->Purge(true, true);
  }
  if (c >= 1 && c <= Slots) Contr(c).GI_done = 1;
  if (Advance_flag) {
    Advance_flag = 0;
    Current_controller = static_cast<uint16_t>(COUR_next_controller(ch, c));
  }
  Step_state = Cour_next;
}

// ------------------------------------------------------------ replies

bool comm_COUR_acq::COUR_read_reply() {
  const int c = Current_controller;
  if (c < 1 || c > Slots) return false;
  Reply_valid[c] = 0;
  Reply_count = 0;
  const int octets = Octets(c);
  Reply[0] = 0;
  int got = Read_answer(Reply, 5, c);
  Reply_count = got;
  // The single-character acknowledgement of IEC 60870-5-2 (a reset or a
  // request without data): valid, nothing to decode.
  if (got == 1 && Reply[0] == ft12::Single_character) {
    Reply_valid[c] = 1;
    return true;
  }
  if (got < 5) return false;
  int more = 0;
  if (Reply[0] == ft12::Fixed_start) {
    more = octets - 1;
  } else if (Reply[0] == ft12::Variable_start) {
    if (Reply[1] != Reply[2]) return false;
    more = Reply[1] + 1;  // the rest of the user data, the checksum and the end
  } else {
    Pause(Stray_byte_pause_ms);
    return false;
  }
  if (more > 0) {
    got = Read_answer(Reply + 5, more, c);
    Reply_count += got;
    if (got < more) return false;
  }
  const uint8_t* user = nullptr;
  int user_length = 0;
  if (!COUR_check_reply(Reply, Reply_count, octets, Address(c), user, user_length)) {
    Count_comm_error(c);
    return false;
  }
  Reply_valid[c] = 1;
  if (user_length > 0) {
    Cour_reply_context cx;
    cx.slot = &Cour[c];
    cx.advance_flag = &Advance_flag;
    cx.kontr = Contr(c).Kontr;
    cx.prot_ver = Contr(c).Prot_ver;
    cx.reported = &Reported;
    COUR_unpack_reply(user, user_length, octets, cx);
  }
  return true;
}

// ------------------------------------------------------------ requests

int comm_COUR_acq::COUR_next_request() {
  Channel_record& ch = Channel();
  const int c = Current_controller;
  // A controller that failed, or was not reset since the opening.
  if (c > 0 && Link_reset_needed[c]) {
    Link_reset_needed[c] = 0;
    Request_step[c] = 0;
    FCB[c] = 0;  // the next counted frame carries FCB 1
    return COUR_build_link_reset(Send_buffer[c], Address(c), Octets(c));
  }
  if (ch.Time_broadcast_request > 0) {
    bool wanted = false;
    for (int k = 1; k <= Slots && !wanted; ++k) wanted = Contr(k).Aja_korr_J_E != 0;
    if (wanted) {
      if (ch.Time_broadcast_request == Broadcast_requested) Resume_slot = static_cast<uint8_t>(c);
      Current_controller = 0;
      ch.Time_broadcast_request = Broadcast_sending;
      return COUR_build_time_set(Send_buffer[0], Sys_clock().Local_now(), Octets(0));
    }
    ch.Time_broadcast_request = 0;
  }
  if (Command_step > Command_step_done) {
    const int k = Command_slot;
    if (ch.TC_time_count == 0 || k < 1 || k > Slots) {
      // The command's time ran out while its controller was busy: the core
      // has freed its slot, so the command is dropped and the next taken.
      Finish_command(TC_failed, false);
      Command_step = 0;
    } else if (Cour[k].Device_busy) {
      Request_step[c] = 0;
      Current_controller = static_cast<uint16_t>(k);
      Request_step[k] = 0;
      Pause(Command_pause_ms);
      Cour[k].Device_busy = 0;
      return COUR_build_command(Send_buffer[k], Cour_cmd_poll, Address(k), Octets(k), FCB[k]);
    } else {
      Pause(Command_pause_ms);
      Command_step_done = Command_step;
      Current_controller = static_cast<uint16_t>(k);
      const int length = COUR_build_control(Send_buffer[k], Command_object, Command_position, Address(k), Octets(k),
                                            FCB[k]);
      if (Contr(k).Prot_ver != Cour_event_variant) Request_step[k] = 3;  // two cell lists follow
      Command_step = 0;
      if (length > 0) {
        Control_sent = 1;
        return length;
      }
      Finish_command(TC_refused, true);
      return 0;
    }
  }
  if (c < 1 || c > Slots) return 0;
  Cour_slot& s = Cour[c];
  Cour_frame& f = Send_buffer[c];
  auto command = [&](uint8_t cmd) { return COUR_build_command(f, cmd, Address(c), Octets(c), FCB[c]); };
  auto cell_list = [&] {
    uint16_t cells[Cour_cells_max];
    const int count = COUR_pick_cell(Cells[c], Object_resume[c], cells);
    for (int i = 0; i < count; ++i) s.Cell_list[i + 1] = cells[i];
    s.Cell_count = static_cast<uint8_t>(count);
    Advance_flag = 1;
    return COUR_build_value_request(f, cells, count, Address(c), Octets(c), FCB[c]);
  };
  if (s.Device_busy) {
    Pause(Busy_pause_ms);
    const uint8_t r = Request_step[c];
    if (r != 3 && r != 4 && r != 6 && r != 7) Request_step[c] = 1;
    return command(Cour_cmd_poll);
  }
  if (s.Event_step == 2) {
    s.Event_step = 0;
    Request_step[c] = 1;
    return command(Cour_cmd_accept_event);
  }
  if (s.Event_step == 1) Request_step[c] = 6;
  const uint8_t step = ++Request_step[c];
  switch (step) {
    case 1:
    case 7: return command(Cour_cmd_poll);
    case 2:
      Request_step[c] = 0;
      if (s.Event_waiting && s.Event_step == 0) {
        s.Event_step = 1;
        return command(Cour_cmd_get_event);
      }
      return cell_list();
    case 4: return cell_list();
    case 5:
      Request_step[c] = 0;
      return cell_list();
    case 8:
      s.Event_step = 0;
      Request_step[c] = 0;
      return command(Cour_cmd_poll);
    default: Request_step[c] = 0; return command(Cour_cmd_poll);
  }
}

// ------------------------------------------------------------ commands

void comm_COUR_acq::COUR_start_command() {
  if (!Take_command()) return;
  const int k = Command_slot;
  // A controller that still needs a link reset cannot take it; a point or
  // position outside the control's coding would command another point.
  if (Link_reset_needed[k] || Command_object < 1 || Command_object > 32 ||
      (Command_position != 0 && Command_position != 1)) {
    Finish_command(TC_refused, true);
    return;
  }
  Command_step = 1;
  Command_step_done = 0;
}

void comm_COUR_acq::Finish_control(bool valid) {
  Control_sent = 0;
  Finish_command(valid ? TC_executed : TC_failed, true);
}

// ------------------------------------------------------------ supervision

void comm_COUR_acq::COUR_device_failed() {
  const int k = Current_controller;
  if (k < 1 || k > Slots) return;
  Advance_flag = 1;
  Controller_record& c = Contr(k);
  const uint8_t was = c.Contr_state;
  Device_failed(false);
  // Below the failure count the held frame goes again on the next turn.
  if (c.Contr_state != State_failed) return;
  if (was != State_failed && !(c.Fail_flags & Fail_flag_objects)) {
    COUR_mark_objects(c.Kontr, false);
    c.Fail_flags = static_cast<uint8_t>(c.Fail_flags | Fail_flag_objects);
  }
  Link_reset_needed[k] = 1;
  Request_length[k] = 0;
}

void comm_COUR_acq::COUR_device_ok() {
  const int k = Current_controller;
  if (k < 1 || k > Slots) return;
  Controller_record& c = Contr(k);
  Device_OK();
  if (c.Fail_flags & Fail_flag_objects) {
    COUR_mark_objects(c.Kontr, true);
    c.Fail_flags = static_cast<uint8_t>(c.Fail_flags & ~Fail_flag_objects);
  }
}
