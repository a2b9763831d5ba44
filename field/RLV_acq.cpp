// The Ralvo field protocol master: link, device types, polling cycle,
// decoders, device events, commands, restart and clock setting.
#include "field/RLV_acq.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Common.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Logs.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "core/Small_files.h"
#include "core/State_codes.h"
#include "field/Field_store.h"
#include "platform/Clock.h"

namespace {
Field_class_state Class_state;

// Field_class calls this through logging_on. It reads the setting at each call, so a changed log
// level takes effect without another registration.
bool Log_on() { return Conf.log_level != 0; }

const Field_class RLV_class = [] {
  Field_class c;
  c.name = "Ralvo";
  c.class_name = "comm_RLV_acq";
  c.open_retry = false;  // the thread retries as a step of its own loop
  c.rts_by_hand = true;
  c.logging_on = &Log_on;
  c.command_timeout_s = 6;
  c.state = &Class_state;
  // Ralvo radios and modems: CTS read 41 times 5 ms apart, RTS left up
  // between the acknowledgement and the next request and held Viide (or
  // 1 ms) after the frame, and a re-open on another port only delays the
  // frame by 200 ms.
  c.keying.cts_reads = 41;
  c.keying.cts_read_ms = 5;
  c.keying.keeps_raised_rts = true;
  c.keying.reopen_pause_ms = 200;
  c.keying.settle_in_hold = true;
  return c;
}();

constexpr uint8_t Sync = 0x55;
constexpr uint8_t Code_status = 0xC6, Code_analog8 = 0x90, Code_analog16 = 0x95, Code_counters = 0x17,
                  Code_increments = 0xBD, Code_newest_event = 0x00, Code_older_event = 0x01, Code_restart = 0x02,
                  Code_select = 0xE7, Code_execute = 0x2F, Code_seconds = 0xF6, Code_year = 0xF1;
constexpr int Open_retry_ms = 600;
// A reply that arrives in parts is waited for in 30 ms pauses, at most 11 of them, so an
// incomplete reply costs about 330 ms before it is refused.
constexpr int Reread_pause_ms = 30;
constexpr int Rereads_max = 11;
constexpr int Foreign_pause_ms = 2000, Foreign_after_ms = 500;
constexpr int Sync_pause_ms = 8;
// Starting above the limit of 10 in Count_analog_round makes the first analog round after a reset
// or a failure go straight on to the counters. The divider then restarts at 0, and counters follow
// each tenth round.
constexpr uint8_t Divider_start = 240;
// An event chain yields to the polling cycle after this many requests, so a long event backlog
// cannot hold up the statuses. Step 102 resumes it later.
constexpr int Tries_per_visit = 10;
// These bits live in the controller's Fail_flags, one per kind of reply, so that a kind's objects
// are marked once when it starts to fail and once when it answers again. The values must stay
// distinct powers of two, together with Fail_station.
constexpr uint8_t Fail_digitals = 1, Fail_analogs = 2, Fail_counters = 4;
// The whole station declared failed, its objects marked at every exit.
constexpr uint8_t Fail_station = 8;
// These bits live in Device_data_flags and record which kinds of data have arrived since the
// device last failed. They share values with the Fail bits but belong to another field.
constexpr uint8_t Data_status = 1, Data_analogs = 2, Data_counters = 4;
const Field_modes Ralvo_modes{Mode_RLV_IEC, Mode_RLV_IEC};

bool Module(int type) { return type >= 80; }
bool Eight_bit(int type) { return type == 4 || type == 5 || type == 9 || type == 14 || type == 15; }
bool Sixteen_bit(int type) { return type == 6 || type == 16; }
bool Skips_analogs(int type) { return type == 8 || type == 88 || type == 98; }
// For these types Channel_reset sets the confirmation count to 1, so a changed input is stored at
// the first poll that shows it.
bool Confirms_at_once(int type) {
  return (type >= 80 && type <= 83) || type == 88 || (type >= 90 && type <= 93) || type == 98;
}
// Types whose events are polled again and again. Other types get a chain only while
// Events_read_once is 0. Type 17 counts only after an analog round (step 112), not after a status
// or a command.
bool Chain_type(int type, bool with_17) {
  return (type >= 4 && type <= 8) || (type >= 14 && type <= (with_17 ? 17 : 16));
}

// The checksum is the plain byte sum modulo 256: 0x05, 0xC6 and 0x00 give 0xCB.
uint8_t Sum(const uint8_t* b, int n) {
  uint8_t s = 0;
  for (int i = 0; i < n; ++i) s = static_cast<uint8_t>(s + b[i]);
  return s;
}

// Both digits are checked before the conversion, because a byte such as 0x1A has no decimal
// meaning and could still convert to a number within the limit.
bool Bcd_ok(uint8_t b, int max) {
  if ((b >> 4) > 9 || (b & 0x0F) > 9) return false;
  return BCD_to_bin(b) <= max;
}

// Milliseconds since 2000 of an event's time bytes (year .. thousandths);
// -1 when not a calendar value.
int64_t Event_ms(const uint8_t* t) {
  static const int days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (!Bcd_ok(t[0], 99) || !Bcd_ok(t[1], 12) || !Bcd_ok(t[2], 31) || !Bcd_ok(t[3], 23) || !Bcd_ok(t[4], 59) ||
      !Bcd_ok(t[5], 59) || !Bcd_ok(t[6], 99) || !Bcd_ok(t[7], 9))
    return -1;
  // The year is two digits on from 2000, so 2000 to 2099 can occur. Within that span the plain
  // division by four is the full leap year rule, 2000 itself being a leap year.
  const int year = 2000 + BCD_to_bin(t[0]), month = BCD_to_bin(t[1]), day = BCD_to_bin(t[2]);
  const bool leap = year % 4 == 0;
  // Month is tested first because it indexes days_in. A month or day of 0 passes the BCD check
  // above and has to be caught here.
  if (month < 1 || day < 1 || day > days_in[month - 1] + (month == 2 && leap ? 1 : 0)) return -1;
  int64_t days = 0;
  for (int y = 2000; y < year; ++y) days += y % 4 == 0 ? 366 : 365;
  for (int m = 1; m < month; ++m) days += days_in[m - 1] + (m == 2 && leap ? 1 : 0);
  days += day - 1;
  const int64_t s = ((days * 24 + BCD_to_bin(t[3])) * 60 + BCD_to_bin(t[4])) * 60 + BCD_to_bin(t[5]);
  return s * 1000 + BCD_to_bin(t[6]) * 10 + BCD_to_bin(t[7]);
}
}  // namespace

Field_class_state& RLV_acq_state() { return Class_state; }

// A reply is station, code, data and checksum, and length counts all of them. The station is
// compared last, after code and checksum have matched, so that noise counts as Refused and only a
// well-formed frame can be reported as Foreign_station.
RLV_reply_check RLV_check_reply(const uint8_t* reply, int got, int length, uint8_t code, uint8_t station) {
  if (length < 2 || length > comm_RLV_acq::Reply_max || got != length) return RLV_reply_check::Refused;
  if (reply[1] != code || Sum(reply, length - 1) != reply[length - 1]) return RLV_reply_check::Refused;
  return reply[0] == station ? RLV_reply_check::Accepted : RLV_reply_check::Foreign_station;
}

// Lengths are whole frames, so the data is three bytes shorter. Type 4 has 27 for analogs, which
// is 24 eight-bit points; type 16 has 51, which is 24 points of two bytes; a counter length of 35
// holds eight four-byte counters. A length of 0 means the device has no such reply, and the cycle
// tests for that. Types 80 to 83 and 90 to 93 have one to four analog groups, from their last
// digit.
RLV_type_lengths RLV_lengths_of(int type) {
  switch (type) {
    case 4: case 14: return {7, 27, 1, static_cast<uint8_t>(type == 4 ? 35 : 0), 4};
    case 5: case 15: return {8, 27, 1, static_cast<uint8_t>(type == 5 ? 35 : 0), 4};
    case 7: return {13, 0, 0, 35, 0};
    case 9: return {10, 19, 1, 0, 4};
    case 16: return {8, 51, 1, 0, 4};
    case 17: return {13, 0, 0, 0, 0};
    case 80: case 81: case 82: case 83: case 90: case 91: case 92: case 93:
      return {9, 19, static_cast<uint8_t>(type % 10 + 1), 35, 4};
    case 88: case 98: return {9, 19, 9, 35, 4};
    default: return {};
  }
}

// The chain runs backwards in time: the first argument is the event read later, which has to be no
// newer than the second, read before it. Equal times pass. An unreadable time on either side also
// passes, leaving the sequence numbers alone to decide.
bool RLV_event_is_newer(const uint8_t* later, const uint8_t* earlier) {
  const int64_t a = Event_ms(later), b = Event_ms(earlier);
  return a < 0 || b < 0 || a <= b;
}

comm_RLV_acq::comm_RLV_acq(uint8_t channel, Thread_mark mark)
    : Field_thread(channel, std::move(mark), RLV_class), answering_(channel) {}

void Register_RLV_acq_class() { Register_field_class<comm_RLV_acq>(RLV_class); }

bool comm_RLV_acq::Executes_kind(uint16_t kind) const { return kind == TC_kind_point || kind == TC_kind_restart; }

// Frames sent raw already carry their checksums, and a further byte would break them, so
// RLV_send_raw sets raw_ around its call.
void comm_RLV_acq::Append_check_sequence(std::vector<uint8_t>& frame) {
  if (!raw_) frame.push_back(Sum(frame.data(), static_cast<int>(frame.size())));
}

// ------------------------------------------------------------ reset

void comm_RLV_acq::Channel_reset() {
  Channel_record& ch = Channel();
  Event_failures = 0;
  Tolerance = 0;
  Skip_send_pause = 0;
  After_command = 0;
  Status_round = 0;
  Event_reading = 0;
  // Set by RLV_check_reopen and by a retry in Try_open. It tells a re-open, which keeps options,
  // cursors and the last replayed event, from a fresh start, and is cleared at the end of this
  // method.
  const bool reopen = Reinit_flag != 0;
  for (int k = 1; k <= Slots; ++k) {
    Events_read_once[k] = 0;
    Counter_divider[k] = Divider_start;
    // -1 means that no event has been replayed yet. A re-open keeps the number, so events already
    // replayed are not stored a second time.
    if (!reopen) Replayed_sequence[k] = -1;
  }
  Reset_controller_marks();
  // Controller_count may exceed the arrays, which are indexed from 1 to Slots, so each loop over
  // controllers is bounded by both.
  const int count = std::min<int>(ch.Controller_count, Slots);
  for (int k = 1; k <= count; ++k) {
    Controller_record& c = Contr(k);
    // The number of successive differing polls before a changed input is believed. The options or
    // the type can lower it to 1 further down.
    Confirmation_count[k] = ch.Baud_index <= 4 ? 3 : 6;
    No_event_objects[k] = 0;
    if (!(ch.In_use && ch.Protocol_code == Protocol_ralvo && c.In_use)) continue;
    if (!reopen) {
      // The options come off the configured value at every start; a re-open
      // keeps what the start found.
      const int v = c.Configured_prot_ver != 0 ? c.Configured_prot_ver : c.Prot_ver;
      Option_confirm[k] = v >= 100 ? 1 : 0;
      Option_no_objects[k] = v >= 200 ? 1 : 0;
      // The configured number carries options in its hundreds: 107 is type 7 with confirmation at
      // once, and 207 is type 7 with that and without event objects. From here on Prot_ver holds
      // the bare type, which the type tests in this thread rely on.
      c.Prot_ver = static_cast<int16_t>(v >= 200 ? v - 200 : v >= 100 ? v - 100 : v);
    }
    const int type = c.Prot_ver;
    if (Option_confirm[k] || Confirms_at_once(type)) Confirmation_count[k] = 1;
    if (Option_no_objects[k] || Module(type)) No_event_objects[k] = 1;
    // Type 9 is no chain type, so having this mark set from the start keeps the cycle from opening
    // an event chain for it.
    if (type == 9) Events_read_once[k] = 1;
    const RLV_type_lengths l = RLV_lengths_of(type);
    c.Status_reply_length = l.status;
    c.Analog_reply_length = l.analog;
    c.Analog_groups = l.groups;
    c.Counter_reply_length = l.counters;
    c.Command_reply_length = l.command;
    c.Increment_reply_length = 7;
    // Station, code, ten event bytes and checksum. Step_events copies the ten bytes from offset 2
    // and refuses to work with a shorter length.
    c.Event_reply_length = 13;
    // Event numbers run from 0 to 199 and then start again at 0; Step_events uses the span to find
    // the number that follows an event's own.
    c.Event_sequence_span = 200;
  }
  if (!reopen) {
    Status_cursor = Analog_cursor = 0;
    Increment_slot = Clock_slot = Event_slot = 0;
  }
  Step_state = 0;
  Group_counter = 0;
  Reinit_flag = 0;
}

// ------------------------------------------------------------ link

bool comm_RLV_acq::RLV_send_frame(uint8_t* frame, int length, int k) {
  if (length < 2) return false;
  // The checksum is written into the caller's last byte, but Send gets the frame without it,
  // because Append_check_sequence adds it to frames that are not raw. Passing the full length
  // would put it on the line twice.
  frame[length - 1] = Sum(frame, length - 1);
  return Send(frame, length - 1, k);
}

bool comm_RLV_acq::RLV_send_raw(const uint8_t* frame, int length, int k) {
  (void)k;
  // Both raw_ and the saved Skip_send_pause have to be restored after Send, since the frames that
  // follow depend on them.
  raw_ = true;
  // The execute behind a select gets its pause even inside a command: the
  // device needs it between the two frames.
  const uint8_t skip = Skip_send_pause;
  Skip_send_pause = 0;
  // Slot 0: a prepared frame counts no request.
  const bool ok = Send(frame, length, 0);
  Skip_send_pause = skip;
  raw_ = false;
  return ok;
}

// The acknowledgement is the single sync byte, written straight to the port so that it gets no
// checksum. It must go out after an accepted reply and before the next request. Within a command
// Skip_send_pause leaves out the Viide pause.
bool comm_RLV_acq::RLV_send_ack(int k) {
  Poll_line_events(k);
  if (!Port() || Terminated()) return false;
  const Channel_record& ch = Channel();
  if (ch.RTS_mode) {
    // Keyed and left keyed: the next request releases the line.
    Raise_rts();
  } else if (ch.Viide > 0 && !Skip_send_pause) {
    Pause(ch.Viide);
  }
  const uint8_t ack = Sync;
  return Port()->Write(&ack, 1) == 1;
}

// A device's answer starts with a lone sync byte. The result is kept in sync_seen_, and
// RLV_read_reply refuses a longer read without it, so a missed sync ends the exchange at once
// instead of waiting for a reply that will not be accepted.
bool comm_RLV_acq::RLV_read_sync(int k) {
  Pause(Sync_pause_ms);
  uint8_t b = 0;
  sync_seen_ = RLV_read_reply(&b, 1, k, 0, 0);
  Pause(Sync_pause_ms);
  return sync_seen_;
}

// Serves two kinds of read. With length 1 it looks for the sync byte and ignores code and station;
// with a longer length it takes a whole reply, and only if the preceding sync was seen. The
// caller's buffer changes only on success, so it otherwise keeps the last good reply.
bool comm_RLV_acq::RLV_read_reply(uint8_t* buffer, int length, int k, uint8_t code, uint8_t station) {
  Poll_line_events(k);
  if (!Port() || !buffer || length < 1) return false;
  if (length >= 2 && !sync_seen_) return false;
  Channel().Alive_check = 0;
  // Every read is bounded by the reply buffer, and only an accepted reply
  // reaches the caller's buffer.
  length = std::min(length, Reply_max);
  uint8_t in[Reply_max] = {};
  // A negative result of Read is taken as no bytes. Otherwise it would spoil the count and the
  // offset of the next read.
  int got = std::max(Port()->Read(in, length), 0);
  int rereads = 0;
  // Waiting goes on only when something has arrived. A silent device costs one read and no pauses,
  // and a thread told to end stops waiting.
  while (got > 0 && got < length && rereads < Rereads_max && !Terminated()) {
    Pause(Reread_pause_ms);
    ++rereads;
    got += std::max(Port()->Read(in + got, length - got), 0);
  }
  if (rereads > 0 && Conf.log_level != 0)
    Thread_log("Ralvo re-read " + std::to_string(rereads) + " channel & port :", Channel_no, Channel().Port);
  if (length == 1) {
    if (got != 1 || in[0] != Sync) return false;
    buffer[0] = in[0];
    return true;
  }
  switch (RLV_check_reply(in, got, length, code, station)) {
    case RLV_reply_check::Accepted:
      std::memcpy(buffer, in, static_cast<size_t>(length));
      Reply_taken(k);
      return true;
    case RLV_reply_check::Foreign_station:
      // Another station talks on the line: let it finish before the next
      // request.
      Thread_log("Ralvo reply of another station, channel & slot :", Channel_no, k);
      Pause(Foreign_pause_ms);
      // The port is tested again because it may have gone during the pause. What the other station
      // sent meanwhile is thrown away, or it would be read as the start of the next reply.
      if (Port()) Port()->Purge(true, true);
      Poll_line_events(k);
      Pause(Foreign_after_ms);
      return false;
    case RLV_reply_check::Refused:
      // Silence is not counted as a refusal, only bytes that do not make a reply; the caller
      // handles both as a failed exchange.
      if (got > 0) Reply_refused(k);
      return false;
  }
  return false;
}

// A line that garbles some replies would write a line for each: what is
// said is when a station starts to have its replies refused, and when it
// has gone Refusals_over_after replies without one, with how many were
// refused in between; each one is counted in the controller's
// Refused_replies.
void comm_RLV_acq::Reply_refused(int k) {
  if (k < 1 || k > Slots) return;
  Controller_record& c = Contr(k);
  c.Refused_replies = c.Refused_replies + 1;
  Refusal_run& r = refusals_[k];
  r.accepted_since = 0;
  ++r.refused;
  if (r.refusing) return;
  r.refusing = true;
  Thread_log("Ralvo reply refused, channel & slot :", Channel_no, k);
}

// A single good reply does not end a run of refusals: Reply_refused sets accepted_since back to 0,
// so the replies must be accepted one after another before the end is logged and the run is
// cleared.
void comm_RLV_acq::Reply_taken(int k) {
  if (k < 1 || k > Slots) return;
  Refusal_run& r = refusals_[k];
  if (!r.refusing || ++r.accepted_since < Refusals_over_after) return;
  Thread_log("Ralvo replies accepted again after " + std::to_string(r.refused) + " refused, channel & slot :",
             Channel_no, k);
  r = Refusal_run{};
}

bool comm_RLV_acq::Try_open() {
  // One attempt per pass: a thread told to end leaves within one retry, and
  // no re-open guard is held while the port stays closed.
  Pause(Open_retry_ms);
  if (Terminated()) return false;
  // A retry after a failed re-open still counts as a re-open, so that Channel_reset keeps the
  // options, the cursors and the last replayed events.
  Reinit_flag = reopen_retry_ ? 1 : 0;
  if (!Open_port()) {
    // No request goes out while the port is closed, so the supervision
    // never fails the controllers: they are marked here.
    Line_not_open_marks();
    return false;
  }
  reopen_retry_ = false;
  return true;
}

bool comm_RLV_acq::RLV_check_reopen(bool log) {
  if (!Station_active) return false;
  if (Reopen_lock_held()) Pause(100);
  ++Reopen_count;
  // With a limit of 5 the first five calls return here and the sixth goes on. Calls come from
  // RLV_device_failed once a controller is failed, so this counts further failures and not single
  // missed replies. When the guard is not free the count stays above the limit and the next
  // failure tries again.
  if (Reopen_count <= static_cast<uint32_t>(std::max(Conf.error_count_for_reinit, 0))) return false;
  Reopen_guard guard;
  if (!guard.Held()) return false;  // another thread re-opens: the next failure tries again
  Reopen_count = 0;
  Pause(Conf.delay_before_reinit);
  if (log && Conf.log_level > 2) Thread_log("Re-open, channel & port :", Channel_no, Channel().Port);
  Close_port();
  Pause(200);
  // Set before Open_port so that the reset that goes with the opening is treated as a re-open. If
  // the port does not open, reopen_retry_ makes Try_open go on with the same flag.
  Reinit_flag = 1;
  if (!Open_port()) reopen_retry_ = true;
  // Released before the last pause so that other threads waiting to re-open are not held up by it.
  // The length of that pause depends on the port: port 3 waits 209 ms.
  guard.Release();
  Pause(3 * Channel().Port + 200);
  return true;
}

// ------------------------------------------------------------ supervision

void comm_RLV_acq::RLV_device_failed(bool forced) {
  // Called for each failed exchange. It first makes the controller suspect and counts the failure;
  // at the limit, or when forced, it declares the station failed, raises the status bits and marks
  // the objects. Once the limit is reached each further failure goes through to the re-open check
  // at the end, which is how a dead line gets its port re-opened.
  const int k = Current_controller;
  if (k < 1 || k > Slots) return;
  Controller_record& c = Contr(k);
  Poll_line_events(k);
  if (Port()) Port()->Purge(true, true);
  Pause(100);
  const uint8_t was = c.Contr_state;
  // With register_all_comm_errors this runs for each failure of a controller not yet failed,
  // except a tolerated one; otherwise it runs once, when the controller fails.
  auto count_error = [&] {
    c.Error_count.Count_up_wrapping(65533);
    Channel_status_changed = 1;
    if (c.Oleku_BI_IEC_S != 0) Set_AI_status_object(c.Oleku_BI_IEC_S + 1, c.Error_count);
  };
  bool tolerated = false;
  if (Conf.register_all_comm_errors && was != State_failed) {
    // On a channel with one controller the first failure in a row is neither counted nor shown as
    // suspect, and it raises the limit by one: with Max_failures 3 the station is failed at the
    // fourth failure. RLV_device_ok takes the tolerance back.
    if (Consecutive_failures[k] == 0 && Channel().Controller_count < 2) {
      Tolerance = 1;
      tolerated = true;
    } else {
      count_error();
    }
  }
  if (!tolerated && was != State_failed) c.Contr_state = Contr_state_suspect;
  if (Consecutive_failures[k] < Failures_max) ++Consecutive_failures[k];
  if (!forced && Consecutive_failures[k] < Conf.Max_failures + Tolerance) return;
  if (was != State_failed) {
    if (!Conf.register_all_comm_errors) count_error();
    // A controller whose state was not yet known gets its status bits without an event, since
    // there was no working state to fall from. This test sees the state from before the call
    // because it was saved in was.
    const int record = was == State_not_yet_known ? 0 : 1;
    bool channel_failed = false;
    const int n = std::min<int>(Channel().Controller_count, Slots);
    // This has to run before the controller's own state becomes State_failed. It then finds only
    // controllers that failed earlier, and the channel's status is raised with the first one and
    // not again for the others.
    for (int s = 1; s <= n; ++s) channel_failed = channel_failed || Contr(s).Contr_state == State_failed;
    if (record)
      Set_status_bit(c.Ralvo_aadr, c.Oleku_TS, 1);
    else
      Set_status_bit_no_event(c.Ralvo_aadr, c.Oleku_TS);
    Set_BI_status_object(c.Oleku_BI_IEC_S, 1);
    if (!channel_failed) {
      if (record)
        Set_status_bit(Channel().Ralvo_aadr, Channel().Oleku_TS, 1);
      else
        Set_status_bit_no_event(Channel().Ralvo_aadr, Channel().Oleku_TS);
      Set_BI_status_object(Channel().Oleku_BI_IEC_S, 1);
    }
  }
  c.Contr_state = State_failed;
  Mark_controller_lost(Channel_no, k, Protocol_ralvo, Fail_station);
  answering_.Silent(k);
  // The data from before the failure no longer counts, so GI_done waits until the device has sent
  // its data anew.
  if (c.Retr_aadr >= 1 && c.Retr_aadr <= RLV_station_count) Device_data_flags[c.Retr_aadr] = 0;
  Counter_divider[k] = Divider_start;
  if (RLV_check_reopen(true)) Restart_flag = 1;
}

// Called for each accepted exchange, with Current_controller naming the device. Station-wide
// recovery happens only if Fail_station was set, and it also clears the flags of the single kinds,
// because Mark_controller_back has restored their objects.
void comm_RLV_acq::RLV_device_ok() {
  Tolerance = 0;
  Device_OK();
  const int k = Current_controller;
  if (k < 1 || k > Slots) return;
  Controller_record& c = Contr(k);
  if (c.Fail_flags & Fail_station) {
    Mark_controller_back(Channel_no, k, Protocol_ralvo, Fail_station);
    // Every object is back as it was: a reply kind that still fails marks
    // its own objects again.
    c.Fail_flags = static_cast<uint8_t>(c.Fail_flags & ~(Fail_digitals | Fail_analogs | Fail_counters));
  }
  answering_.Answers(k);
}

// ------------------------------------------------------------ exchanges

void comm_RLV_acq::Send_request(int k, uint8_t code, uint8_t parameter) {
  uint8_t frame[4] = {Station_byte(k), code, parameter, 0};
  // The reply is checked against what was sent, so code and parameter are kept for the reading
  // step, which runs in a later pass.
  Sent_code = code;
  Sent_parameter = parameter;
  RLV_send_frame(frame, 4, k);
}

bool comm_RLV_acq::Read_exchange(int k, uint8_t* buffer, int length, uint8_t code) {
  // The result of the sync can be ignored here: RLV_read_reply looks at sync_seen_ itself and
  // fails without it.
  RLV_read_sync(k);
  return RLV_read_reply(buffer, length, k, code, Station_byte(k));
}

void comm_RLV_acq::Exchange_result(int k, bool accepted, uint8_t fail_bit, int group) {
  Controller_record& c = Contr(k);
  if (accepted) {
    // The order matters. If the whole station comes back, RLV_device_ok clears the kind flags, and
    // the test below then finds nothing left to restore.
    RLV_device_ok();
    if (fail_bit && (c.Fail_flags & fail_bit)) {
      Mark_kind(k, fail_bit, true, group);
      c.Fail_flags = static_cast<uint8_t>(c.Fail_flags & ~fail_bit);
    }
    return;
  }
  // Only the first failure of a kind marks its objects; the flag stops repeated failures from
  // marking them again. A fail_bit of 0 would leave the objects alone.
  if (fail_bit && !(c.Fail_flags & fail_bit)) {
    Mark_kind(k, fail_bit, false, group);
    c.Fail_flags = static_cast<uint8_t>(c.Fail_flags | fail_bit);
  }
  RLV_device_failed(false);
}

// Marks the objects one kind of reply serves, finding the address range from the reply's length. A
// status reply of 7 bytes gives inputs 1 to 32, a counter reply of 35 gives counters 1 to 8, and
// analog group 2 of a module gives points 33 to 48. Addresses without an object are passed over.
void comm_RLV_acq::Mark_kind(int k, uint8_t bit, bool valid, int group) {
  const Controller_record& c = Contr(k);
  const int type = Type_of(k);
  int type_class = Type_BI, first = 1, last = 0;
  if (bit == Fail_digitals) {
    last = 8 * (c.Status_reply_length - 3);
  } else if (bit == Fail_analogs) {
    type_class = Type_AI;
    if (Module(type)) {
      first = 16 * group + 1;
      last = first + 15;
    } else {
      last = Eight_bit(type) ? c.Analog_reply_length - 3 : (c.Analog_reply_length - 3) / 2;
    }
  } else {
    type_class = Type_II;
    last = (c.Counter_reply_length - 3) / 4;
  }
  for (int a = first; a <= last; ++a) {
    Object_record* o = nullptr;
    if (Find_field_object(type_class, c.Kontr, a, 0, Ralvo_modes, o) > 0 && o) Mark_object_validity(*o, valid);
  }
}

// The flags are indexed by station address, not by slot, so an address outside 1 to
// RLV_station_count has no entry and is passed over.
void comm_RLV_acq::Set_data_flags(int k, uint8_t bits) {
  const int st = Contr(k).Retr_aadr;
  if (st >= 1 && st <= RLV_station_count) Device_data_flags[st] = static_cast<uint8_t>(Device_data_flags[st] | bits);
}

// ------------------------------------------------------------ decoders

void comm_RLV_acq::Decode_status(int k, const uint8_t* reply) {
  if (!Station_active) return;
  const Controller_record& c = Contr(k);
  const int type = Type_of(k);
  const int n = c.Status_reply_length - 3;
  const int st = c.Retr_aadr;
  // The station images are written even for points without an object, but only for an address the
  // image arrays hold. Modules send 1 for on and the other types 0, so module bytes are inverted
  // in the image, which thus has one polarity.
  const bool image = st >= 1 && st <= RLV_station_count;
  for (int j = 1; j <= n && j <= RLV_status_byte_count; ++j)
    if (image) RLV_status_bytes[st][j - 1] = Module(type) ? static_cast<uint8_t>(~reply[1 + j]) : reply[1 + j];
  // The image's byte after a type 4 device's status bytes repeats its last.
  if (type == 4 && image && n >= 1 && n < RLV_status_byte_count)
    RLV_status_bytes[st][n] = RLV_status_bytes[st][n - 1].load();
  for (int j = 1; j <= n; ++j) {
    for (int b = 0; b < 8; ++b) {
      Object_record* o = nullptr;
      // Inputs are numbered from 1 through the data bytes, lowest bit first: bit 2 of the second
      // data byte is input 11.
      const int32_t pos = Find_field_object(Type_BI, c.Kontr, 8 * (j - 1) + b + 1, 0, Ralvo_modes, o);
      if (pos <= 0 || !o) continue;
      const int bit = (reply[1 + j] >> b) & 1;
      const bool on = Module(type) ? bit == 1 : bit == 0;
      // A point that is not Running has no earlier value to confirm against, so its first reading
      // is stored without the chatter count.
      if (!o->Running) {
        Store_field_digital(*o, pos, on ? 1 : 0);
        o->Quality_word = 0;
        continue;
      }
      // Stored digital values are 1 and 2, not 0 and 1. A point that is on gives 2, or 1 when
      // INVERSIOON is set. The comparison works on this form; Store_field_digital gets the plain 0
      // or 1.
      const uint8_t value = static_cast<uint8_t>(1 + (on != (o->INVERSIOON != 0) ? 1 : 0));
      if (o->Object_value_ring.Get(o->Newest_slot).value == value) {
        // Agreeing polls clear old glitches.
        o->Chatter_count = 0;
        o->Changed = 1;
        continue;
      }
      o->Chatter_count = static_cast<uint8_t>(o->Chatter_count + 1);
      // With a confirmation count of 3, two differing polls change nothing and the third stores
      // the value. A poll that agrees with the stored value in between sets the count back to 0.
      if (o->Chatter_count >= Confirmation_count[k]) {
        o->Chatter_count = 0;
        Store_field_digital(*o, pos, on ? 1 : 0);
      }
      o->Changed = 1;
    }
  }
}

void comm_RLV_acq::Decode_analogs(int k, const uint8_t* reply, int first, int count, bool sixteen) {
  const Controller_record& c = Contr(k);
  const int st = c.Retr_aadr;
  for (int i = 0; i < count; ++i) {
    const int data = sixteen ? 2 * i + 1 : i + 1;  // data byte numbers from 1
    // Stops before a point whose bytes would reach the checksum. With a reply of 27 bytes the data
    // ends at index 25, so the 24th eight-bit point is the last one taken.
    if (1 + data + (sixteen ? 1 : 0) > c.Analog_reply_length - 2) break;
    // Sixteen-bit points come low byte first. Eight-bit points are multiplied by 16 so that both
    // kinds share the twelve-bit scale used below: a byte of 200 becomes 3200.
    const uint16_t raw = sixteen ? static_cast<uint16_t>(reply[1 + data] + 256 * reply[2 + data])
                                 : static_cast<uint16_t>(reply[1 + data] * 16);
    const int point = first + i;
    if (st >= 1 && st <= RLV_station_count && point >= 1 && point <= RLV_analog_points)
      RLV_analog_image[st][point - 1] = raw;
    Object_record* o = nullptr;
    const int32_t pos = Find_field_object(Type_AI, c.Kontr, point, 0, Ralvo_modes, o);
    if (pos <= 0 || !o) continue;
    const double min = o->MIN_MAST_V, max = o->MAX_MAST_V;
    // The sign of the range's lower end chooses the scale. Raw 3200 with a range of 0 to 100 gives
    // 0.781 and the value 78.1; with a range of -50 to 50 it gives 0.563 and about 28.2. Values
    // above full scale are held at 1, which a raw 4095 needs in the second form, as it comes out
    // just over 1.
    double norm = min >= 0 ? raw / 4095.0 : raw / 2047.0 - 1;
    norm = std::min(norm, 1.0);
    Field_analog v;
    v.decoded = norm;
    v.engineering = min >= 0 ? min + (max - min) * norm : min + (norm + 1) * (max - min) / 2;
    v.dead_band = o->LOKS != 0 ? o->LOKS : 0.02;
    v.type_id = 9;
    Store_field_analog(*o, pos, v);
  }
}

void comm_RLV_acq::Decode_counters(int k, const uint8_t* reply, uint8_t code) {
  const Controller_record& c = Contr(k);
  const int st = c.Retr_aadr;
  // The count is also bounded by the reply buffer, so a longer configured length cannot lead the
  // loop past its end.
  const int n = std::min((c.Counter_reply_length - 3) / 4, (Reply_max - 3) / 4);
  for (int i = 1; i <= n; ++i) {
    const uint8_t* b = reply + 2 + 4 * (i - 1);
    // Four bytes, low byte first. The highest is made unsigned before the shift, because shifting
    // it as an int could run into the sign bit.
    const uint32_t count = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    // The image holds only the first block. Codes 0x18 and 0x19 of type 7 carry further counters
    // and would overwrite the same places.
    if (code == Code_counters && st >= 1 && st <= RLV_station_count && i <= RLV_counter_points)
      RLV_counter_image[st][i - 1] = static_cast<int32_t>(count);
    Object_record* o = nullptr;
    // Each code after 0x17 moves on by eight points: the first counter of a reply to 0x18 is point
    // 9.
    const int32_t pos = Find_field_object(Type_II, c.Kontr, i + 8 * (code - Code_counters), 0, Ralvo_modes, o);
    if (pos <= 0 || !o) continue;
    // MAX_MAST_V serves as a divisor and MIN_MAST_V as an offset: a count of 1500 with 10 and 5
    // gives 155. A divisor of 0 or less leaves the count undivided.
    const float value =
        static_cast<float>(o->MAX_MAST_V > 0 ? count / o->MAX_MAST_V : static_cast<float>(count)) + o->MIN_MAST_V;
    Field_analog v;
    v.decoded = v.engineering = value;
    v.dead_band = o->LOKS != 0 ? o->LOKS : 1;
    v.type_id = 15;
    Store_field_analog(*o, pos, v);
  }
}

void comm_RLV_acq::Add_increments(int k, const uint8_t* reply) {
  const int st = Contr(k).Retr_aadr;
  if (st < 1 || st > RLV_station_count) return;
  const int n = std::min((Contr(k).Increment_reply_length - 3) / 2, RLV_increment_points);
  for (int i = 1; i <= n; ++i) {
    // Increments come high byte first, unlike the counters. They are added to a running sum that
    // wraps at 65536, so each accepted reply must be added exactly once.
    const uint16_t add = static_cast<uint16_t>(256 * reply[2 * i] + reply[2 * i + 1]);
    RLV_increment_image[st][i - 1] = static_cast<uint16_t>(RLV_increment_image[st][i - 1] + add);
  }
}

// ------------------------------------------------------------ the cycle

void comm_RLV_acq::Step() {
  // Each call makes one pass: port, activity, forced re-open, command, then one step of the cycle.
  // A request and the reading of its reply are mostly separate steps, so the state between passes
  // is held in Step_state and the members that go with it.
  if (!Port_open() && !Try_open()) return;
  Poll_line_events(Current_controller);
  if (!Station_active) {
    // A standby concentrator carries no command: a command in hand and any
    // waiting one are answered now rather than left to the time-out.
    if (Command_slot != 0) Finish_command(TC_failed, true);
    Take_command();
    if (Was_active) {
      for (int k = 1; k <= Slots; ++k) {
        Consecutive_failures[k] = 0;
        Contr(k).Contr_state = State_not_yet_known;
      }
      Pause(500);
    }
    if (Port()) Port()->Purge(true, true);
    Pause(500);
    Step_state = 0;
    Was_active = 0;
    return;
  }
  // Once after each start of activity, the first failure seen past the status steps forces a
  // re-open without waiting for the usual count. Setting the count above the limit makes
  // RLV_check_reopen go through, and the cycle then starts again at 0.
  if (First_failure && Step_state > 3 && Current_controller >= 1 && Current_controller <= Slots &&
      Consecutive_failures[Current_controller] != 0) {
    First_failure = 0;
    if (Contr(Current_controller).Contr_state != State_working) {
      Reopen_count = static_cast<uint32_t>(std::max(Conf.error_count_for_reinit, 0)) + 1;
      RLV_check_reopen(false);
      Step_state = 0;
    }
  }
  if (!Was_active) First_failure = 1;
  Was_active = 1;
  // Taken after the re-open check: a command is never taken in a pass that
  // then starts the cycle again.
  switch (Step_state) {
    // These are steps in which no reply is awaited. Taking a command in a reading step would put
    // its request on the line before the pending answer had been read.
    case 2: case 4: case 6: case 8: case 32: case 34: case 36: case 102: case 112:
      if (Command_slot == 0 && Take_command()) {
        // A new command ends the re-reading that followed the previous one; its own re-reading
        // sets the mark again in step 32.
        After_command = 0;
        Pick_command();
      }
      break;
    default:
      break;
  }
  Dispatch_step();
  // A command in hand outside the command steps was left by the path this
  // pass took: its source hears so now, and the next command can be taken.
  const bool command_step = Step_state == 16 || Step_state == 17 || Step_state == 18 || Step_state == 21;
  if (Command_slot != 0 && !command_step) Finish_command(TC_failed, true);
}

// Step numbers are grouped: 51 to 54 read events, 16 to 21 and 32 to 36 carry out a command and
// re-read its device, 41 to 47 set the clock, and the rest is the polling cycle. A new step must
// get a number from the range of the method that handles it.
void comm_RLV_acq::Dispatch_step() {
  if (Step_state >= 51 && Step_state <= 54)
    Step_events();
  else if ((Step_state >= 16 && Step_state <= 21) || (Step_state >= 32 && Step_state <= 36))
    Step_commands();
  else if (Step_state >= 41 && Step_state <= 47)
    Step_clock();
  else
    Step_normal();
}

// Searches onward from the slot after the cursor and comes back to the start if need be, so the
// slot served last can be chosen again when it is the only one wanted. The cursor moves only on
// success. A second wrap means that no slot is wanted, and the result is 0.
int comm_RLV_acq::Next_slot(uint16_t& cursor, bool (*wanted)(const Controller_record&), bool* wrapped) {
  const int count = std::min<int>(Channel().Controller_count, Slots);
  if (count <= 0) return 0;
  int c = std::clamp<int>(cursor, 0, count);
  for (int wraps = 0;;) {
    if (++c > count) {
      c = 1;
      if (wrapped) *wrapped = true;
      if (++wraps > 1) return 0;
    }
    if (wanted(Contr(c))) {
      cursor = static_cast<uint16_t>(c);
      return c;
    }
  }
}

// One step of polling. A status exchange (2, 3) leads through clock and event checks (102, 103)
// back to the next status, until the slots have been gone round; then one controller's analogs
// follow (4, 5), and from time to time counters and increments (6 to 9).
void comm_RLV_acq::Step_normal() {
  const Channel_record& ch = Channel();
  switch (Step_state) {
    case 0:
      Skip_send_pause = 0;
      Step_state = 2;
      return;
    case 2: {
      bool wrapped = false;
      const int k = Next_slot(Status_cursor, [](const Controller_record& c) { return c.Status_reply_length != 0; },
                              &wrapped);
      // Remembered until step 103, so the slot found by this search still gets its status exchange
      // before the analogs. With a single controller each search after the first wraps, and
      // analogs follow each status.
      if (wrapped) Status_round = 1;
      if (k == 0) {
        Step_state = 111;
        return;
      }
      const int st = Contr(k).Retr_aadr;
      if (st >= 1 && st <= RLV_station_count) {
        const uint8_t f = Device_data_flags[st];
        // Types below 80 need the status, analog and counter bits together, which make 7; a module
        // needs just one of them. GI_done is thus set at the first status request after the
        // device's data is complete.
        if (Module(Type_of(k)) ? f != 0 : f > 6) Contr(k).GI_done = 1;
      }
      Send_request(k, Code_status, 0);
      Current_controller = static_cast<uint16_t>(k);
      Step_state = 3;
      return;
    }
    case 3: {
      const int k = Current_controller;
      const int type = Type_of(k);
      uint8_t* buf = Reply[k][Kind_status];
      const bool ok = Read_exchange(k, buf, Contr(k).Status_reply_length, Code_status);
      if (ok) {
        RLV_send_ack(k);
        Decode_status(k, buf);
        uint8_t bits = Data_status;
        // The types named here have no analog or counter reply of their own, so those bits are set
        // with the status. Without this their flags would not reach 7 and GI_done would stay
        // unset.
        if (type == 7) bits |= Data_analogs;
        if (type == 9 || type == 14 || type == 15 || type == 16) bits |= Data_counters;
        if (type == 17) bits |= Data_analogs | Data_counters;
        Set_data_flags(k, bits);
      }
      Exchange_result(k, ok, Fail_digitals, 0);
      // After a command the device's analogs are read next, by way of steps 33 and 34. Otherwise
      // the cycle goes on with the clock and event checks in 102.
      Step_state = After_command ? (Skips_analogs(type) ? 102 : 33) : 102;
      // Without analogs the re-read ends with the status: the next slot's
      // analog round must not take the after-command path.
      if (After_command && Skips_analogs(type)) After_command = 0;
      if (Contr(k).Contr_state == State_failed) {
        Pause(1000);
        if (Port()) Port()->Purge(true, true);
        Pause(60);
      }
      return;
    }
    case 102: {
      const int k = Current_controller;
      if (k < 1 || k > Slots) {
        Step_state = 103;
        return;
      }
      if (Contr(k).Contr_state == State_working && Contr(k).GI_request) {
        // The clock is set only on a working device that asks for it with GI_request. Step_clock
        // comes back to 102, where the request is found cleared if the setting went through, and
        // the events follow.
        Clock_slot = static_cast<uint16_t>(k);
        Return_step = 102;
        Step_state = 41;
        return;
      }
      Step_state = 103;
      if (Module(Type_of(k))) return;
      // A chain that paused after its share of requests is resumed where it stopped, and for the
      // slot it was opened on, even if the status just read came from another slot.
      if (Event_reading) {
        Return_step = 103;
        Step_state = Event_resume_step;
      } else if ((Chain_type(Type_of(k), false) || !Events_read_once[k]) && ch.Baud_index > 1) {
        Open_event_chain(k, 103);
      }
      return;
    }
    case 103:
      Group_counter = 0;
      Step_state = Status_round ? 4 : 0;
      Status_round = 0;
      return;
    case 4: {
      // A new controller is looked for only at the first group. For later groups the cursor stays,
      // so that the groups of one module are read one after another.
      if (Group_counter == 0 &&
          Next_slot(Analog_cursor, [](const Controller_record& c) { return c.In_use != 0; }, nullptr) == 0) {
        Step_state = 111;
        return;
      }
      Analog_request(Analog_cursor, 5);
      return;
    }
    case 5: {
      const int k = Current_controller;
      const int type = Type_of(k);
      // Analog_request has already advanced Group_counter, so the group being read is one less.
      // The clamp keeps it within the four reply buffers.
      const int group = std::clamp<int>(Group_counter - 1, 0, 3);
      uint8_t* buf = Analog_reply[k][group];
      // A module answers with the group added to the code: a request for group 2 is answered with
      // 0x92. The other types repeat the code as sent.
      const uint8_t code = static_cast<uint8_t>(Sent_code + (Module(type) ? Sent_parameter : 0));
      const bool ok = Read_exchange(k, buf, Contr(k).Analog_reply_length, code);
      if (ok) {
        RLV_send_ack(k);
        const int n = Contr(k).Analog_reply_length - 3;
        if (Eight_bit(type))
          Decode_analogs(k, buf, 1, n, false);
        else if (Sixteen_bit(type))
          Decode_analogs(k, buf, 1, n / 2, true);
        else if (Module(type))
          Decode_analogs(k, buf, 16 * (Group_counter - 1) + 1, 16, false);
        Set_data_flags(k, Data_analogs);
      }
      Exchange_result(k, ok, Fail_analogs, Group_counter - 1);
      // More groups follow for the same controller. The step they go through depends on whether
      // this is a re-read after a command, so that the re-read keeps to its own path.
      if (Group_counter < Group_count) {
        Step_state = After_command ? 34 : 4;
        return;
      }
      Group_counter = 0;
      if (After_command)
        Step_state = 35;
      else if (Module(type))
        Step_state = 8;
      else
        Count_analog_round(k);
      return;
    }
    case 112: {
      const int k = Current_controller;
      Step_state = 0;
      if (k >= 1 && k <= Slots && !Event_reading && (Chain_type(Type_of(k), true) || !Events_read_once[k]) &&
          ch.Baud_index > 1)
        Open_event_chain(k, 0);
      return;
    }
    case 6: {
      // A new slot is looked for only with the first counter code. While type 7 is asked for its
      // blocks 0x18 and 0x19 the cursor has to stay on it.
      if (Counter_code == Code_counters &&
          Next_slot(Counter_cursor, [](const Controller_record& c) { return c.Counter_reply_length != 0; },
                    nullptr) == 0) {
        Step_state = 8;
        return;
      }
      const int k = Counter_cursor;
      Send_request(k, Counter_code, 0);
      Current_controller = static_cast<uint16_t>(k);
      Step_state = 7;
      return;
    }
    case 7: {
      const int k = Current_controller;
      uint8_t* buf = Reply[k][Kind_counters];
      const bool ok = Read_exchange(k, buf, Contr(k).Counter_reply_length, Sent_code);
      if (ok) {
        RLV_send_ack(k);
        Decode_counters(k, buf, Sent_code);
        Set_data_flags(k, Data_counters);
      }
      Exchange_result(k, ok, Fail_counters, 0);
      // Type 7 has three blocks of counters and goes round again through step 6 for each, even
      // after a failed one. At the end the code is set back, or the next search for a slot would
      // be left out.
      if (Type_of(k) == 7 && Counter_code < 0x19) {
        ++Counter_code;
        Step_state = 6;
      } else {
        Counter_code = Code_counters;
        Step_state = 8;
      }
      return;
    }
    case 8: {
      const int k = Current_controller;
      // The increments are asked from the controller just served, and the slot is kept aside so
      // that step 9 reads the answer for the same one.
      Increment_slot = static_cast<uint16_t>(k);
      Step_state = 9;
      if (k < 1 || k > Slots) {
        Step_state = 0;
        return;
      }
      Send_request(k, Code_increments, 0);
      return;
    }
    case 9: {
      const int k = Increment_slot;
      Current_controller = static_cast<uint16_t>(k);
      uint8_t* buf = Reply[k][Kind_increments];
      const bool ok = Read_exchange(k, buf, Contr(k).Increment_reply_length, Code_increments);
      if (ok) {
        if (ch.RTS_mode) Pause(55);
        RLV_send_ack(k);
        Add_increments(k, buf);
        RLV_device_ok();
      } else {
        RLV_device_failed(false);
      }
      Step_state = 0;
      return;
    }
    case 111:
      Step_state = 0;
      return;
    default:
      Write_cs_log("Test - Invalid Ralvo Step: " + std::to_string(Step_state), Channel_no, ch.Port);
      Step_state = 0;
      return;
  }
}

void comm_RLV_acq::Analog_request(int k, int next) {
  const int type = Type_of(k);
  Current_controller = static_cast<uint16_t>(k);
  // A controller without analogs still counts as a round, so its counters and events get their
  // turn through steps 6 and 112.
  if (Contr(k).Analog_reply_length == 0) {
    Count_analog_round(k);
    return;
  }
  if (Skips_analogs(type)) {
    Step_state = 0;
    return;
  }
  Group_count = Contr(k).Analog_groups;
  const uint8_t code = Sixteen_bit(type) ? Code_analog16 : Code_analog8;
  // The parameter names the group for modules and is 0 for the types with a single analog reply.
  // It has to be read before Group_counter moves on.
  const uint8_t parameter = Eight_bit(type) || Sixteen_bit(type) ? 0 : static_cast<uint8_t>(Group_counter);
  Send_request(k, code, parameter);
  ++Group_counter;
  Step_state = next;
}

// Nine rounds out of ten lead to step 112, where events may be read, and the tenth to the
// counters.
void comm_RLV_acq::Count_analog_round(int k) {
  if (++Counter_divider[k] < 10) {
    Step_state = 112;
  } else {
    Counter_divider[k] = 0;
    Step_state = 6;
  }
}

// ------------------------------------------------------------ events

void comm_RLV_acq::Open_event_chain(int k, int return_step) {
  // Event_reading stays set until Close_event_chain, also while the chain is paused and the cycle
  // runs. It keeps a second chain from being opened, which would overwrite Event_slot and the
  // events gathered so far.
  Event_reading = 1;
  Event_slot = static_cast<uint16_t>(k);
  Events_read_once[k] = 1;
  Return_step = return_step;
  Step_state = 51;
}

// Closing drops whatever is still in the buffer, so RLV_process_events has to be called before it
// where the events are to be kept.
void comm_RLV_acq::Close_event_chain() {
  Event_reading = 0;
  Event_count = 0;
  Step_state = Return_step;
}

void comm_RLV_acq::Step_events() {
  // Events are read backwards: step 51 asks for the newest, step 54 for the next older one, and
  // step 52 takes the answer to either. Reading ends at the event replayed last, at a break in
  // order or when the buffer is full, and RLV_process_events then replays them oldest first.
  const int k = Event_slot;
  if (k < 1 || k > Slots) {
    Close_event_chain();
    return;
  }
  if (Step_state == 51 || Step_state == 54) {
    if (!Station_active) {
      Close_event_chain();
      return;
    }
    if (Step_state == 51) {
      Event_count = 0;
      Try_counter = 1;
      Event_resume_step = 51;
    }
    Send_request(k, Step_state == 51 ? Code_newest_event : Code_older_event, 0);
    Current_controller = static_cast<uint16_t>(k);
    Step_state = 52;
    return;
  }
  if (Step_state != 52) {
    Close_event_chain();
    return;
  }
  if (!Station_active) {
    Close_event_chain();
    return;
  }
  uint8_t* buf = Reply[k][Kind_event];
  const bool ok = Read_exchange(k, buf, Contr(k).Event_reply_length, Sent_code) && Contr(k).Event_reply_length >= 13;
  if (!ok) {
    RLV_device_failed(false);
    if (Event_failures < Failures_max) ++Event_failures;
    // Both limits must be passed before the chain is given up. Until then it starts over if
    // nothing has been read, leaves the line to the cycle after one event, and asks again after
    // more.
    if (Event_failures > 9 && Event_failures > Conf.Max_failures) {
      Close_event_chain();
    } else if (Event_count == 0) {
      Step_state = 51;
    } else if (Event_count == 1) {
      Step_state = Return_step;
    } else {
      Next_try();
    }
    return;
  }
  // From now on a paused chain goes on with the next older event; starting again with the newest
  // would lose the place in the chain.
  Event_resume_step = 54;
  RLV_send_ack(k);
  const int span = std::clamp<int>(Contr(k).Event_sequence_span, 1, Event_buffer_entries);
  Event_count = std::min(Event_count + 1, Event_buffer_entries);
  uint8_t* e = Event_buffer[Event_count];
  std::memcpy(e, buf + 2, 10);
  e[11] = static_cast<uint8_t>(Event_count);
  Event_buffer[Event_count + 1][11] = 0;
  const int seq = e[9];
  // The number that the event read before this one must carry, if none is missing between them.
  // With a span of 200, number 41 expects 42, and 199 expects 0.
  Expected_sequence = seq + 1 >= span ? 0 : seq + 1;
  if (Event_count >= 2) {
    if (Expected_sequence != Before_sequence) {
      // A gap: what was read is dropped, unless the newer end was blank.
      if (Before_sequence == 255) RLV_process_events(1, k);
      Close_event_chain();
      return;
    }
    // The numbers fit but the time runs the wrong way, so this event is left over from an earlier
    // round of numbers. It is left out and the ones before it are replayed.
    if (!RLV_event_is_newer(e + 1, Event_buffer[Event_count - 1] + 1)) {
      RLV_process_events(1, k);
      Close_event_chain();
      return;
    }
  }
  Before_sequence = seq;
  if (Event_count >= span) {
    RLV_process_events(0, k);
    Close_event_chain();
    return;
  }
  // The chain ends at the event replayed last from this device. The ring's
  // newest record stands for it only before the first replay: status events
  // of the station are numbered in the same ring and may carry any number.
  int known = Replayed_sequence[k];
  const int st = Contr(k).Retr_aadr;
  if (known < 0 && st >= 1 && st <= RLV_station_count) {
    const uint16_t w = RLV_ring_write_index[st];
    if (w >= 1 && w <= RLV_ring_records) known = Read_RLV_event(st, w).Bytes[10];
  }
  // This event is already stored, so it is left out of the replay and the newer ones are passed
  // on. If the newest event is the known one, there is nothing to replay.
  if (known >= 0 && known == seq) {
    RLV_process_events(1, k);
    Close_event_chain();
    return;
  }
  Event_failures = 0;
  RLV_device_ok();
  Next_try();
}

// Counts the requests of one visit. When the share is used up Event_reading stays set, and step
// 102 takes the chain up again through Event_resume_step.
void comm_RLV_acq::Next_try() {
  if (Try_counter < Tries_per_visit) {
    ++Try_counter;
    Step_state = 54;
  } else {
    Try_counter = 1;
    Step_state = Return_step;
  }
}

void comm_RLV_acq::RLV_process_events(int keep_last, int k) {
  if (!Station_active || k < 1 || k > Slots) return;
  const int st = Contr(k).Retr_aadr;
  // With keep_last 1 the event read last is left out, so at least two must have been read for
  // anything to be replayed.
  if (st < 1 || st > RLV_station_count || !RLV_served_stations[st] || Event_count <= keep_last) return;
  const int type = Type_of(k);
  const Time_record now = Current_time_record.Get();
  // The buffer has the newest event at 1. Going from the end down replays them in order of time,
  // and the last turn leaves the newest number in Replayed_sequence.
  for (int i = Event_count - keep_last; i >= 1; --i) {
    const uint8_t* e = Event_buffer[i];
    RLV_event_record rec;
    uint8_t code = e[0];
    if (type == 4 || type == 14) {
      // Types 4 and 14 number their events for 24 inputs, and this moves them to the layout with
      // 32. Code 30 becomes 38, which below means input 7 off. It must happen before the record is
      // stored and the input worked out.
      if (code >= 24 && code <= 47)
        code = static_cast<uint8_t>(code + 8);
      else if (code >= 48 && code <= 191)
        code = static_cast<uint8_t>(code + 16);
    }
    rec.Bytes[0] = code;
    std::memcpy(&rec.Bytes[1], e + 1, 8);
    rec.Bytes[9] = e[9];
    rec.Bytes[10] = e[9];
    rec.Bytes[11] = static_cast<uint8_t>(Contr(k).Prot_ver & 0xFF);
    Put_RLV_device_event(st, rec);
    int input = 0;
    bool on = false;
    // Type 7 has 72 inputs: codes 0 to 71 are on and 72 to 143 off, so 75 is input 4 off. For the
    // other types the halves are 32 long. Higher codes name no input, but their records are still
    // stored and journalled.
    if (type == 7) {
      if (code < 72) input = code + 1, on = true;
      else if (code <= 143) input = code - 71;
    } else {
      if (code < 32) input = code + 1, on = true;
      else if (code <= 63) input = code - 31;
    }
    // The option leaves out only the object's value. The event still goes into the station's ring
    // and the journal.
    if (input != 0 && !No_event_objects[k]) Store_event_object(k, input, on, e + 1, now);
    Append_RLV_journal(st, rec);
    Replayed_sequence[k] = e[9];
  }
}

void comm_RLV_acq::Store_event_object(int k, int input, bool on, const uint8_t* t, const Time_record& now) {
  Object_record* o = nullptr;
  const int32_t pos = Find_field_object(Type_BI, Contr(k).Kontr, input, 0, Ralvo_modes, o);
  if (pos <= 0 || !o) return;
  // The same 1 and 2 form, with the same inversion, as in Decode_status, so that the next status
  // poll finds the event's value there and does not count it as a change.
  const uint8_t value = static_cast<uint8_t>(1 + (on != (o->INVERSIOON != 0) ? 1 : 0));
  Slot_time when;
  if (Event_ms(t) >= 0) {
    // Seconds are part of the milliseconds: BCD bytes 12, 34 and 05 give 12345.
    when.Milliseconds = static_cast<uint16_t>(BCD_to_bin(t[5]) * 1000 + BCD_to_bin(t[6]) * 10 + BCD_to_bin(t[7]));
    when.Minute = BCD_to_bin(t[4]);
    when.Hour = BCD_to_bin(t[3]);
    when.Day = BCD_to_bin(t[2]);
    when.Month = BCD_to_bin(t[1]);
    when.Year = BCD_to_bin(t[0]);
    // The device's time counts as its own only if hour, day and month agree with the present time.
    // An older event keeps its time, but marked invalid.
    when.Source = when.Hour == now.wHour && when.Day == now.wDay && when.Month == now.wMonth ? Slot_source_device
                                                                                             : Slot_source_invalid;
  } else {
    // No calendar time: the value goes with its time marked invalid.
    when.Minute = 0x80;
    when.Source = Slot_source_invalid;
  }
  // The event settles the input's state, so polls that had begun to count towards a change no
  // longer matter.
  o->Chatter_count = 0;
  Mimic_refresh(*o, value, true);
  Acquired_value a;
  a.decoded = a.engineering = value;
  a.type_id = 2;
  a.cause = 3;
  a.kind = 'D';
  a.own_flags = true;
  a.flags = 1;
  a.device_time = &when;
  a.board_from_flags = false;
  Store_acquired_value(*o, pos, a);
}

// ------------------------------------------------------------ commands

void comm_RLV_acq::Pick_command() {
  Command_target = Command_slot;
  const int k = Command_target;
  if (Command_kind == TC_kind_restart) {
    Step_state = 21;
    return;
  }
  // Types below 80 number their command points one higher than the command's object; modules take
  // the number as it is. Store_feedback undoes the same shift, so the two must change together.
  Command_point = Module(Type_of(k)) ? Command_object : Command_object + 1;
  // The cycle is to go on here after the command and its re-reading. From a step above 8 it starts
  // again at 0.
  Saved_step = Step_state <= 8 ? Step_state : 0;
  Step_state = 16;
}

void comm_RLV_acq::Store_feedback(int k) {
  // The commanded output, by the same point rule as the request: a point
  // of 0 names no output.
  const int32_t output = Module(Type_of(k)) ? Command_point : Command_point - 1;
  // The low seven bits are the output's address and the top bit its direction: 0x83 is output 3
  // with the value 2, and 0x03 is the same output with the value 1.
  const int32_t address = output & 0x7F;
  if (address == 0) return;
  Object_record* o = nullptr;
  const int32_t pos = Find_field_object(30, Contr(k).Kontr, address, 0, Ralvo_modes, o);
  if (pos <= 0 || !o) return;
  Acquired_value a;
  a.decoded = a.engineering = (output & 0x80) ? 2 : 1;
  a.type_id = o->Cur_type_id;
  a.cause = 3;
  a.kind = 'C';
  a.own_flags = true;
  a.flags = 1;
  a.board_from_flags = false;
  Store_acquired_value(*o, pos, a);
}

void comm_RLV_acq::Finish_point_command(bool executed) {
  Finish_command(executed ? TC_executed : TC_failed, false);
}

void comm_RLV_acq::Step_commands() {
  // A point command goes through select (16), execute (17) and result (18), and then a re-read of
  // the device's status and analogs (32 to 36). The target is kept apart from Command_slot because
  // the re-read runs after the command has been finished.
  const int k = Command_target;
  Channel_record& ch = Channel();
  if (k < 1 || k > Slots) {
    Step_state = 0;
    return;
  }
  const uint8_t station = Station_byte(k);
  const uint8_t point = static_cast<uint8_t>(Command_point);
  switch (Step_state) {
    case 21: {
      Send_request(k, Code_restart, 0);
      Finish_command(TC_none, false);
      ch.TC_time_count = 1;
      Step_state = 0;
      return;
    }
    case 16: {
      if (Contr(k).Command_reply_length == 0) {
        // The device takes no commands.
        Command_point = 255;
        Finish_point_command(false);
        Step_state = 0;
        return;
      }
      uint8_t* buf = Reply[k][Kind_command];
      const int len = Contr(k).Command_reply_length;
      if (ch.Duplex_G) {
        // Select, sync and execute go out in a single write, each part with its own checksum,
        // which is why the frame is sent raw. The sync in the middle stands where the
        // acknowledgement of the select's reply would be.
        uint8_t f[9] = {station, Code_select, point, 0, Sync, station, Code_execute, point, 0};
        f[3] = Sum(f, 3);
        f[8] = Sum(f + 5, 3);
        RLV_send_raw(f, 9, k);
        const bool selected = Read_exchange(k, buf, len, Code_select) && buf[2] == point;
        Pause(150);
        const bool executed = RLV_read_sync(k);
        if (executed) Store_feedback(k);
        ch.TC_time_count = 2;
        Select_accepted = selected && executed;
        Step_state = 18;
        return;
      }
      Send_request(k, Code_select, point);
      // From here to the end of the command RLV_send_ack leaves out its pause. The mark is cleared
      // when the command ends, or the normal polling would go on without its pauses.
      Skip_send_pause = 1;
      if (ch.Baud_index == 1) {
        // At this speed the execute is sent after a fixed wait and before the select's reply has
        // been read. The answers are then read in the order they came: sync, select reply, sync.
        Pause(1350);
        uint8_t f[5] = {Sync, station, Code_execute, point, 0};
        f[4] = Sum(f + 1, 3);
        RLV_send_raw(f, 5, k);
        // The select's answer, checked as at any other speed, then the
        // execute's sync: only both make the command executed.
        const bool synced = RLV_read_sync(k);
        const bool replied = synced && RLV_read_reply(buf, len, k, Code_select, station) && buf[2] == point;
        const bool executed = RLV_read_sync(k);
        if (replied && executed) Store_feedback(k);
        ch.TC_time_count = 2;
        Select_accepted = synced && replied && executed;
        Step_state = 18;
        return;
      }
      Step_state = 17;
      return;
    }
    case 17: {
      uint8_t* buf = Reply[k][Kind_command];
      const bool synced = RLV_read_sync(k);
      buf[2] = 255;
      const bool replied = RLV_read_reply(buf, Contr(k).Command_reply_length, k, Code_select, station);
      ch.TC_time_count = 2;
      if (synced && replied) {
        RLV_send_ack(k);
        // The device repeats the point it has selected. The execute goes out only if that is the
        // point commanded, so a wrong selection is not carried out.
        if (buf[2] == point) {
          uint8_t f[4] = {station, Code_execute, point, 0};
          RLV_send_frame(f, 4, k);
          Select_accepted = RLV_read_sync(k);
          if (Select_accepted) Store_feedback(k);
          Step_state = 18;
          return;
        }
      }
      // Refused, not answered or another point echoed: the command failed.
      Skip_send_pause = 0;
      Finish_point_command(false);
      Step_state = Return_step;
      return;
    }
    case 18: {
      // The result is reported before the long pauses below, so the command's source does not wait
      // for them.
      Finish_point_command(Select_accepted);
      Select_accepted = false;
      const int type = Type_of(k);
      // The device gets time to act before it is read again, by type: 2000 ms below 80, St_delay_2
      // for 80 to 89 and St_delay_1 above.
      Pause(type < 80 ? 2000 : type < 90 ? St_delay_2 : St_delay_1);
      if (Port()) Port()->Purge(true, false);
      Pause(10);
      Skip_send_pause = 0;
      Pause(500);
      // Events the command caused are read before the status, so that a change is stored with the
      // device's time. The chain returns to step 32.
      if (!Event_reading && (Chain_type(type, false) || !Events_read_once[k]))
        Open_event_chain(k, 32);
      else
        Step_state = 32;
      return;
    }
    case 32:
      // This mark leads steps 3 and 5 back into the command's steps instead of on through the
      // cycle. Step 36 clears it, and so does step 3 for types that skip analogs.
      After_command = 1;
      Send_request(k, Code_status, 0);
      Current_controller = static_cast<uint16_t>(k);
      Group_counter = 0;
      Step_state = 3;
      return;
    case 33:
      Step_state = 34;
      return;
    case 34:
      Analog_request(k, 5);
      // Analog_request leaves for one of these steps when the device has no analogs to read. They
      // belong to the cycle, so the path is turned back to 35 and 36, where After_command is
      // cleared.
      if (Step_state == 112 || Step_state == 6 || Step_state == 0) Step_state = 35;
      return;
    case 35:
      Step_state = 36;
      return;
    case 36:
      After_command = 0;
      Step_state = Saved_step;
      return;
    default:
      Step_state = 0;
      return;
  }
}

// ------------------------------------------------------------ clock

void comm_RLV_acq::Step_clock() {
  // Six frames set the clock: seconds first, sent in step 41, then year, month, day, hour and
  // minute. Each must be answered by a sync before the next goes out, and step 47 takes the last
  // one.
  const int k = Clock_slot;
  if (k < 1 || k > Slots) {
    Step_state = Return_step;
    return;
  }
  Current_controller = static_cast<uint16_t>(k);
  if (Step_state == 41) {
    Time_record t = Sys_clock().Local_now();
    Current_time_record.Set(t);
    const int lead = Contr(k).Aja_aadr >= 1 && Contr(k).Aja_aadr <= 5 ? Contr(k).Aja_aadr : 0;
    if (t.wSecond + lead >= 60) {
      Pause(lead);
      t = Sys_clock().Local_now();
      Current_time_record.Set(t);
      // The lead is added to the seconds without a carry into the minute, so 58 with a lead of 3
      // cannot be sent. The setting is then left for a later pass, as GI_request stays set.
      if (t.wSecond + lead > 59) {
        Step_state = Return_step;
        return;
      }
    }
    // The later frames take their values from this copy. Reading the clock anew for each could mix
    // two moments, for example the old hour with the new minute.
    clock_copy_ = t;
    clock_frame_[0] = Code_seconds;
    clock_frame_[1] = Bin_to_BCD(static_cast<uint8_t>(t.wSecond + lead));
    Send_request(k, clock_frame_[0], clock_frame_[1]);
    Clock_failures[k] = 0;
    Step_state = 42;
    return;
  }
  // Without an answer the same frame is sent again and the step stays. The fourth failure in a row
  // ends the setting with GI_request still set, so step 102 tries again while the device is
  // working.
  if (!RLV_read_sync(k)) {
    RLV_device_failed(false);
    Pause(400);
    if (Clock_failures[k] < Failures_max) ++Clock_failures[k];
    if (Clock_failures[k] > 3) {
      Step_state = Return_step;
      return;
    }
    Send_request(k, clock_frame_[0], clock_frame_[1]);
    return;
  }
  Clock_failures[k] = 0;
  if (Step_state >= 47) {
    Contr(k).GI_request = 0;
    Step_state = Return_step;
    return;
  }
  const Time_record& t = clock_copy_;
  const uint16_t values[] = {static_cast<uint16_t>(t.wYear % 100), t.wMonth, t.wDay, t.wHour, t.wMinute};
  // Steps 42 to 46 become 0 to 4, which picks the value and also the code, from 0xF1 for the year
  // to 0xF5 for the minute. The order of values has to match the codes.
  const int i = Step_state - 42;
  clock_frame_[0] = static_cast<uint8_t>(Code_year + i);
  clock_frame_[1] = Bin_to_BCD(static_cast<uint8_t>(values[i]));
  Send_request(k, clock_frame_[0], clock_frame_[1]);
  ++Step_state;
}

bool comm_RLV_acq::Can_execute_commands() const { return Station_active != 0; }
