#include "config_tools/Tool_transfer.h"

#include "core/Channel_table.h"

Conf_request_result Tool_transfer::Start(const std::string& number_text, bool write,
                                         const std::function<void()>& fill) {
  const std::optional<int32_t> number = Typed_controller_number(number_text);
  if (!number) return Conf_request_result::No_number;
  const std::optional<Controller_place> found = Find_controller_slot(*number);
  if (!found) return Conf_request_result::No_controller;
  if (!Takes_parameter_transfers(*found)) return Conf_request_result::Not_iec;
  const auto kontr = static_cast<int16_t>(*number);
  if (!Claim_tool_transfer(found->channel, kontr, write, window)) return Conf_request_result::Transfer_running;
  holding_ = true;
  at = *found;
  Channel_record& ch = Channel_table[at.channel];
  Transfer_progress = 0;
  Parameter_write_result.verdict = Parameter_verdict::Running;
  if (!write) Tool_words_received = 0;
  ch.Slot[at.slot].Conf_ack = 0;
  pending_ticks_ = quiet_ticks_ = words_seen_ = 0;
  owed_shown_ = false;
  fill();
  const int16_t seconds = Conf_transfer_seconds(ch.Protocol_code, ch.Baud_index);
  if (write) {
    write_countdown = seconds;
    write_active = true;
    ch.Conf_write_contr = kontr;
  } else {
    read_countdown = seconds;
    read_active = true;
    ch.Conf_read_contr = kontr;
  }
  ch.Conf_request = 1;
  return Conf_request_result::Requested;
}

bool Tool_transfer::Write_failed() const {
  const Parameter_verdict v = Parameter_write_result.verdict;
  return write_active && v != Parameter_verdict::Running && v != Parameter_verdict::Done;
}

bool Tool_transfer::Stalled() {
  if (!Running()) return false;
  if (Conf_request_pending()) return ++pending_ticks_ > Tool_answer_seconds;
  pending_ticks_ = 0;
  // A write's frames are bounded by the master, each by its confirmation
  // time; a read by the words that keep coming.
  if (!read_active) return false;
  const int32_t words = Tool_words_received;
  if (words != words_seen_) {
    words_seen_ = words;
    quiet_ticks_ = 0;
    return false;
  }
  return ++quiet_ticks_ > Tool_answer_seconds;
}

void Tool_transfer::End_when_stalled() {
  if (!Stalled()) return;
  if (read_countdown > 0) read_countdown = 1;
  if (write_countdown > 0) write_countdown = 1;
}

int32_t Tool_transfer::Owed_wait_tick() {
  const int32_t owed = write_active ? Owed_wait_seconds() : 0;
  if (owed > 0) {
    owed_shown_ = true;
    return owed;
  }
  if (!owed_shown_) return -1;
  owed_shown_ = false;
  return 0;
}

bool Tool_transfer::Read_ended_early(const Tool_window_side& w) {
  if (!read_active || !holding_) return false;
  const Read_end how = Tool_read_ended_early();
  if (how == Read_end::None) return false;
  read_active = false;
  read_countdown = 0;
  w.hide_bar(w.read_bar);
  w.say(w.read_status, how == Read_end::Refused ? w.refused : w.link_lost);
  w.clear();
  return true;
}

void Tool_transfer::Show_owed_wait(const Tool_window_side& w, const std::string& line) {
  if (write_active && Connection_wait_shown()) {
    owed_shown_ = true;
    return w.say(line, Connection_wait_text);
  }
  const int32_t owed = Owed_wait_tick();
  if (owed >= 0) w.say(line, owed > 0 ? w.owed_wait(owed) : w.sending);
}

bool Tool_transfer::Acknowledged() const {
  return at.channel > 0 && Channel_table[at.channel].Slot[at.slot].Conf_ack == 1;
}

void Tool_transfer::Clear() {
  if (at.channel > 0) {
    Channel_record& ch = Channel_table[at.channel];
    ch.Conf_request = 0;
    ch.Conf_write_contr = 0;
    ch.Conf_read_contr = 0;
    ch.Conf_timeout = 0;
  }
  write_active = false;
  write_countdown = 0;
  if (holding_) Release_tool_transfer();
  pending_ticks_ = quiet_ticks_ = 0;
  owed_shown_ = false;
  holding_ = false;
}

bool Reset_controllers(const std::string& number_text, uint8_t code) {
  const std::optional<int32_t> number = Typed_controller_number(number_text);
  if (!number) return false;
  if (*number <= 0) return true;
  for (int c = 1; c <= Channel_count; ++c)
    for (int s = 1; s <= Controller_slots; ++s)
      if (Channel_table[c].Slot[s].Kontr == *number) Channel_table[c].Slot[s].Reset_code = code;
  return true;
}
