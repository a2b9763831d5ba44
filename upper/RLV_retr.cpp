/*
 * Answers a Ralvo master on the serial line of one upper channel, speaking for every served
 * station. Execute opens the line and repeats RLV_retr_pass, whose Step goes from reading a
 * request and sending the sync octet, through building and sending the answer, to reading the
 * acknowledgement. Answers come from the station images and event rings; a command is first
 * selected, then executed, and ends as an order in a slot of Channel_table, a connection request,
 * a change of control or a reset. Step 0 sets Station, the 1-based index into the station tables,
 * so nothing that builds an answer may run before it.
 */
#include "upper/RLV_retr.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/Channel_table.h"
#include "core/Command_hand_over.h"
#include "core/Code_tables.h"
#include "core/Common.h"
#include "core/Control_authority.h"
#include "core/Logs.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Protocol_codes.h"
#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "core/Ticks.h"
#include "core/Upper_channel_table.h"
#include "platform/Clock.h"
#include "platform/Serial_names.h"

namespace {

// One hook for all comm_RLV_retr threads, not one per object; while it handles the waits, Sleep
// makes no real pause.
Pause_hook wait_hook;

// The sizes of the line, as the master's side expects them.
constexpr int Radio_key_delay_ms = 55;
constexpr int Cts_poll_ms = 2;
// With Cts_poll_ms this bounds the wait for CTS to about 101 * 2 = 202 ms, on top of
// Radio_key_delay_ms.
constexpr int Cts_polls = 101;
constexpr int Reopen_write_pause_ms = 100;
constexpr int Close_pause_ms = 100;
constexpr uint8_t Radio_tail = 0xFF;
constexpr int Selection_valid_s = 6;
constexpr int Events_per_answer = 10;  // octets of a ring record that an event answer carries

// Octets left of another station's answer once its first four are read.
int Rest_of_other_answer(uint8_t function) {
  // An answer is two header octets, the data and a sum, so the rest is the data length less one.
  // An event has 2 + 10 + 1 = 13 octets, which leaves 9 after the first four. A function under
  // default is taken to end within those four.
  switch (function) {
    case RLV_fn_newest_event:
    case RLV_fn_previous_event:
      return 9;
    case RLV_fn_counters:
      return 31;
    case RLV_fn_analog_8:
      return 23;
    case RLV_fn_analog_16:
      return 47;
    case RLV_fn_increments:
      return 3;
    case RLV_fn_status:
      return 4;
    case RLV_fn_clock_read:
      return 5;
    default:
      return 0;
  }
}

// Skip_other_answer reads nothing after these functions; waiting for an answer there could swallow
// the start of the master's next request. The range test needs the six clock-setting codes to be
// consecutive, as Store_clock_part does.
bool Answerless(uint8_t function) {
  return function == RLV_fn_restart_or_ack || (function >= RLV_fn_set_year && function <= RLV_fn_set_second);
}

// The channels whose devices take the commands of the objects below Ralvo.
bool Takes_object_commands(uint8_t protocol) {
  return protocol == Protocol_iec || protocol == Protocol_iec_cour || protocol == Protocol_dnp;
}

bool Any_object_command_channel_in_use() {
  for (int c = 1; c <= Channel_count; ++c)
    if (Channel_table[c].In_use && Takes_object_commands(Channel_table[c].Protocol_code)) return true;
  return false;
}

// The slot takes a new command now: nothing of its channel is timing, and it
// is free or holds the result of a finished command (3, 5 or 6), which no
// Ralvo answer carries and which the new command replaces.
bool Slot_takes_command(const Channel_record& ch, const Controller_record& slot) {
  if (ch.TC_time_count != 0) return false;
  const Command_stage stage = Stage_of(slot.TC_operation_type);
  return stage == Command_stage::free || stage == Command_stage::finished;
}

bool Place_point_command(Channel_record& ch, int slot, uint16_t kind, int32_t object, int16_t position = 0,
                         int32_t output_kind = 0) {
  Command_order order;
  order.kind = kind;
  order.object = object;
  order.position = position;
  order.output_kind = output_kind;
  return Place_command(ch, slot, order);
}

// The first in-use slot with this Kontr among the channels that take object
// commands.
bool Object_command_slot(int16_t kontr, int& channel, int& slot) {
  // Whether the channel itself is in use is not tested here, so callers check In_use before they
  // place a command. The two results are written only when true is returned.
  for (int c = 1; c <= Channel_count; ++c) {
    if (!Takes_object_commands(Channel_table[c].Protocol_code)) continue;
    for (int k = 1; k <= Controller_slots; ++k) {
      const Controller_record& r = Channel_table[c].Slot[k];
      if (r.In_use && r.Kontr == kontr) {
        channel = c;
        slot = k;
        return true;
      }
    }
  }
  return false;
}

// Relies on the command type codes lying in one unbroken range.
bool Commandable_type(uint8_t t) { return t >= Type_BO_S_SE && t <= Type_BO_D_E; }
bool Ralvo_command_mode(uint8_t m) {
  return m == Mode_IEC_RLV || m == Mode_COR_RLV || m == Mode_DNP_RLV || m == Mode_RST_BI_F;
}

// RLV_find_command_object: the command object of point q of the station.
Object_record* RLV_find_command_object(int station, uint8_t q) {
  // Object numbers may have gaps, hence the null test. The first match wins, so Select and
  // RLV_route_object_command settle on the same object when two share a station and point.
  for (int32_t i = 1; i <= Object_count; ++i) {
    Object_record* o = Object_at(i);
    if (o && Commandable_type(o->TUUP) && Ralvo_command_mode(o->KONV_TUUP) && o->YT_KONTR_1 == station &&
        o->YT_OBJ == q)
      return o;
  }
  return nullptr;
}

// Select's test for a point that is a command object. A Mode_RST_BI_F object has no slot of its
// own and needs only some channel that takes object commands; any other needs its controller's
// slot to be ready for a new command.
bool RLV_command_object_free(const Object_record& o) {
  if (o.KONV_TUUP == Mode_RST_BI_F) return Any_object_command_channel_in_use();
  int c = 0, k = 0;
  if (!Object_command_slot(o.AT_KONTR, c, k)) return false;
  Channel_record& ch = Channel_table[c];
  return ch.In_use && Slot_takes_command(ch, ch.Slot[k]);
}

// The channel that dials the station's device and whose connection point is q.
Channel_record* Connection_channel(int station, uint8_t q) {
  for (int c = 1; c <= Channel_count; ++c)
    if (Channel_table[c].Ralvo_aadr == station && Channel_table[c].LOOMISE_TJ == q) return &Channel_table[c];
  return nullptr;
}

// Both half-octets must be decimal digits: 0x59 passes, 0x5A does not.
bool Valid_bcd(uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; }

// Marks every slot that carries the station, whatever its channel's protocol, since a changed
// clock concerns each of them.
void Request_interrogation_of(int station) {
  for (int c = 1; c <= Channel_count; ++c)
    for (int k = 1; k <= Controller_slots; ++k)
      if (Channel_table[c].Slot[k].Retr_aadr == station) Channel_table[c].Slot[k].GI_request = 1;
}

}  // namespace

// The sum is kept modulo 256, so 0x90 and 0x80 give 0x10. It closes both requests and answers.
uint8_t RLV_sum(const uint8_t* bytes, int n) {
  uint8_t s = 0;
  for (int i = 0; i < n; ++i) s = static_cast<uint8_t>(s + bytes[i]);
  return s;
}

// Finds the first in-use slot on a Ralvo channel that stands for this station. A station with such
// a slot has its commands passed on to that device instead of being matched to objects here. The
// results are left untouched when false is returned.
bool RLV_relaying_slot(int station, int& channel, int& slot) {
  for (int c = 1; c <= Channel_count; ++c) {
    if (Channel_table[c].Protocol_code != Protocol_ralvo) continue;
    for (int k = 1; k <= Controller_slots; ++k) {
      const Controller_record& r = Channel_table[c].Slot[k];
      if (r.In_use && r.Retr_aadr == station) {
        channel = c;
        slot = k;
        return true;
      }
    }
  }
  return false;
}

// Control_channel 255 means that no channel holds the slot; otherwise only the holder, compared by
// its Kanal, may command it. Selection and execution both ask this, because the slot may have been
// taken between the two requests.
bool RLV_relay_slot_free(int channel, int slot, uint8_t kanal) {
  Channel_record& ch = Channel_table[channel];
  Controller_record& r = ch.Slot[slot];
  if (!ch.In_use) return false;
  const uint8_t owner = r.Control_channel;
  if (owner != 255 && owner != kanal) return false;
  return Slot_takes_command(ch, r);
}

void comm_RLV_retr::Set_wait_hook(std::function<void(int)> hook) { wait_hook.Set(std::move(hook)); }

comm_RLV_retr::comm_RLV_retr(uint8_t upper, Thread_mark mark) : Upper_no(upper), mark_(std::move(mark)) {}

comm_RLV_retr::~comm_RLV_retr() = default;

// Every wait of the thread goes through here, so that the hook can replace them all.
void comm_RLV_retr::Sleep(int ms) {
  if (!wait_hook.Run(ms)) Pause_ms(ms);
}

bool comm_RLV_retr::Radio_mode() const { return Upper_channel_table[Upper_no].RTS_mode != 0; }

void comm_RLV_retr::Reset_RLV_link() {
  Upper_channel_record& up = Upper_channel_table[Upper_no];
  Link_state = 255;
  Failed_reads = 0;
  // An index outside the baud table falls back to 0, which keeps the time-out table from being
  // read out of range.
  const int b = up.Baud_index >= 1 && up.Baud_index <= Baud_index_count ? up.Baud_index : 0;
  const int64_t per_read = b ? 4 * int64_t{Comm_timeouts_table[Read_total_timeout_multiplier][b]} +
                                   Comm_timeouts_table[Read_total_timeout_constant][b]
                             : 0;
  // About eight seconds of silence; a table without a read time-out counts
  // every read as a millisecond, never as a division by zero.
  Failure_threshold = static_cast<uint32_t>(8000 / std::max<int64_t>(per_read, 1));
  Clear_status_bit(up.Ralvo_aadr, up.Oleku_TS, 0);
  Set_BI_status_object(up.Oleku_BI_IEC_S, 0);
  Step = 0;
}

void comm_RLV_retr::Open_RLV_uplink() {
  Reset_RLV_link();
  Open_port();
  // Counts the stations' new events from here on, port or not.
  RLV_slave_events[Upper_no].Counting = 1;
}

void comm_RLV_retr::Open_port() {
  const Upper_channel_record& up = Upper_channel_table[Upper_no];
  // Taken before the early return, because RLV_read paces itself by these time-outs even when no
  // port could be opened.
  timeouts_ = Timeouts_of(Comm_timeouts_table, up.Baud_index);
  if (up.Baud_index < 1 || up.Baud_index > Baud_index_count || up.Port < 1) return;
  Serial_settings s;
  s.baud = Baud_table[up.Baud_index];
  s.parity = up.Parity == 1 ? Serial_parity::Odd : up.Parity == 2 ? Serial_parity::Even : Serial_parity::None;
  s.timeouts = timeouts_;
  port_ = Open_serial_port(Serial_port_path(up.Port), s);
  if (!port_) return;
  port_->Purge(true, true);
  // Stores the present error counts as the base that RLV_wait_line_event compares with, so that
  // earlier errors do not count as new ones.
  port_->Line_errors(line_errors_);
  port_->Set_rts(false);
}

void comm_RLV_retr::Close_RLV_uplink() {
  if (!port_) return;
  port_->Purge(true, true);
  Sleep(Close_pause_ms);
  port_->Close();
  port_.reset();
}

void comm_RLV_retr::RLV_retr_end() {
  const Upper_channel_record& up = Upper_channel_table[Upper_no];
  const int32_t channel = Upper_no, port = up.Port;
  // Written directly: a thread told to end no longer waits for the main thread.
  Write_cs_log("Ralvo Up terminated, channel & port :", channel, port);
  Close_RLV_uplink();
  RLV_slave_events[Upper_no].Counting = 0;
}

// The mark is reported as ended last, after the port is closed and event counting has stopped, so
// whoever sees it finds the line released.
void comm_RLV_retr::Execute() {
  Open_RLV_uplink();
  while (!Terminated()) RLV_retr_pass();
  RLV_retr_end();
  mark_.Ended();
}

// A read error counts as no octets, so callers handle it like a time-out.
int comm_RLV_retr::Read_port(uint8_t* buffer, int n) {
  const int got = port_->Read(buffer, n);
  return got < 0 ? 0 : got;
}

// Reads one complete unit: with n of 1 the sync octet, otherwise a frame whose last octet must be
// the sum of those before it. A short read, a wrong sum and a missing port all return false.
bool comm_RLV_retr::RLV_read(uint8_t* buffer, int n) {
  if (!port_) {
    // Nothing to read from: the pass takes as long as a read that timed out.
    const int64_t ms = int64_t{timeouts_.read_total_multiplier} * n + timeouts_.read_total_constant;
    // At least 1 ms keeps the loop of Execute from spinning on a zero time-out, and at most 1000
    // ms lets it notice termination within about a second.
    Sleep(static_cast<int>(std::clamp<int64_t>(ms, 1, 1000)));
    return false;
  }
  int got = Read_port(buffer, n);
  // A leading sync octet, such as a late acknowledgement, is not part of the frame. It is shifted
  // out and one more octet is read: for n = 4, sync A B C becomes A B C and the next octet
  // completes the frame.
  if (n > 1 && got == n && buffer[0] == RLV_sync_byte) {
    std::memmove(buffer, buffer + 1, static_cast<size_t>(n - 1));
    got = n - 1 + Read_port(buffer + n - 1, 1);
  }
  if (got != n) return false;
  if (n == 1) return buffer[0] == RLV_sync_byte;
  return buffer[n - 1] == RLV_sum(buffer, n - 1);
}

// CTS already on means the transmitter is still keyed, as it is between the sync octet and the
// answer, so the delay is spent once per exchange. If CTS never comes, the function returns all
// the same and the caller sends. The caller must have checked port_.
void comm_RLV_retr::RLV_key_transmitter() {
  Modem_lines lines;
  if (port_->Get_modem_lines(lines) && lines.cts) return;
  Sleep(Radio_key_delay_ms);
  port_->Set_rts(true);
  for (int i = 0; i < Cts_polls && !Terminated(); ++i) {
    if (port_->Get_modem_lines(lines) && lines.cts) return;
    Sleep(Cts_poll_ms);
  }
}

void comm_RLV_retr::RLV_release_transmitter() {
  // The port's write returns once its octets have left, so the transmit
  // queue is empty here.
  port_->Purge(true, true);
  Sleep(1);
  port_->Set_rts(false);
}

// In radio mode RTS stays on after the sync octet, since the answer follows directly, and is
// dropped only after an answer. The length may not exceed RLV_answer_capacity; the two spare
// octets of the local buffer are for the radio tail, which comes after the sum and is not covered
// by it.
void comm_RLV_retr::RLV_send(const uint8_t* buffer, int length, bool answer) {
  if (!port_) return;
  const bool radio = Radio_mode();
  if (radio) RLV_key_transmitter();
  if (Reopen_lock_held()) Sleep(Reopen_write_pause_ms);
  uint8_t out[RLV_answer_capacity + 2];
  std::memcpy(out, buffer, static_cast<size_t>(length));
  int n = length;
  if (radio && answer) {
    out[n++] = Radio_tail;
    out[n++] = Radio_tail;
  }
  const bool ok = port_->Write(out, n) == n;
  if (radio && answer) {
    if (ok)
      RLV_release_transmitter();
    else
      port_->Set_rts(false);
  }
}

void comm_RLV_retr::RLV_send_sync() { RLV_send(&RLV_sync_byte, 1, false); }

void comm_RLV_retr::RLV_send_answer(const uint8_t* buffer, int length) { RLV_send(buffer, length, true); }

// The result is dropped on purpose of the sequence: with or without an acknowledgement the next
// pass reads a new request.
void comm_RLV_retr::RLV_read_ack() {
  uint8_t b = 0;
  RLV_read(&b, 1);
}

// Purges the queues only when an error counter has moved since the last look, because octets
// received around a line error cannot be relied on. With the counters unchanged the input is kept,
// as it may already hold the next request.
void comm_RLV_retr::RLV_wait_line_event() {
  if (Radio_mode() || !port_) return;
  Sleep(1);
  Line_error_counts now;
  if (!port_->Line_errors(now)) return;
  const bool fault = now.brk != line_errors_.brk || now.frame != line_errors_.frame ||
                     now.overrun != line_errors_.overrun || now.parity != line_errors_.parity ||
                     now.buf_overrun != line_errors_.buf_overrun;
  line_errors_ = now;
  if (fault) port_->Purge(true, true);
}

// Counts failed reads and reports the link as failed only once the threshold is passed, so single
// gaps do not show. A request for a served station clears the count through RLV_link_ok; one for
// another station does not.
void comm_RLV_retr::RLV_link_failure() {
  if (Radio_mode() && port_) {
    port_->Line_errors(line_errors_);
    port_->Purge(true, true);
  }
  if (++Failed_reads <= Failure_threshold) return;
  Set_link_state(1);
}

void comm_RLV_retr::RLV_link_ok() { Set_link_state(0); }

// The link's status bit is on while it has failed; a change out of the
// undetermined state is not recorded as a station event.
void comm_RLV_retr::Set_link_state(uint8_t failed) {
  // The status bit and the BI object are touched only when the state changes, while the copy in
  // the channel table is written each time. Clearing the counter here also starts a new count
  // after a reported failure.
  Upper_channel_record& up = Upper_channel_table[Upper_no];
  if (Link_state != failed) {
    if (failed)
      Set_status_bit(up.Ralvo_aadr, up.Oleku_TS, Link_state != 255);
    else
      Clear_status_bit(up.Ralvo_aadr, up.Oleku_TS, Link_state != 255);
    Set_BI_status_object(up.Oleku_BI_IEC_S, failed);
  }
  Link_state = failed;
  up.Link_state = failed;
  Failed_reads = 0;
}

// On a shared line another station's answer arrives here too, and its octets must not be read as a
// request. The remainder is read only if the answer repeats the function just requested; whatever
// is left is purged.
void comm_RLV_retr::Skip_other_answer() {
  if (Answerless(Request[1])) return;
  uint8_t skip[4 + 47];
  if (port_ && Read_port(skip, 4) == 4 && skip[1] == Request[1]) {
    const int rest = Rest_of_other_answer(Request[1]);
    if (rest > 0) Read_port(skip + 4, rest);
  }
  if (port_) port_->Purge(true, true);
}

// One call carries out one step, so Execute checks for termination between the steps of an
// exchange.
void comm_RLV_retr::RLV_retr_pass() {
  Upper_channel_table[Upper_no].Alive_check = 0;
  switch (Step) {
    case 0: {
      const bool good = RLV_read(Request, RLV_request_size);
      if (Radio_mode() && port_) port_->Purge(true, true);
      if (!good) {
        if (port_) {
          port_->Purge(true, true);
          // Also ends the keying left on by a sync octet that no answer followed.
          port_->Set_rts(false);
        }
        RLV_link_failure();
        return;
      }
      // Stations are numbered from 0 on the line and from 1 in the tables: octet 4 is station 5.
      // The limit of 255 keeps 0xFF from wrapping to 0, and the range test below comes before the
      // table is indexed.
      Station = static_cast<uint8_t>(std::min(Request[0] + 1, 255));
      if (Request[0] < RLV_station_count && RLV_served_stations[Station]) {
        RLV_send_sync();
        RLV_link_ok();
        Step = 1;
      } else {
        Skip_other_answer();
      }
      return;
    }
    case 1:
      if (Build_RLV_answer()) {
        RLV_send_answer(Answer, Answer_length);
        Step = 2;
      } else {
        Step = 0;
      }
      return;
    default:
      RLV_read_ack();
      Step = 0;
      RLV_wait_line_event();
      return;
  }
}

// ------------------------------------------------------------ answers

uint8_t comm_RLV_retr::Point_of(uint8_t p) const {
  return Upper_channel_table[Upper_no].PROT_VER == 1 ? p : static_cast<uint8_t>(p - 1);
}

// Cuts the data to the space left, always keeping one octet back for the sum that Build_RLV_answer
// appends.
void comm_RLV_retr::Put_data(const uint8_t* data, int n) {
  const int room = RLV_answer_capacity - 1 - Answer_length;
  n = std::min(n, room);
  std::memcpy(Answer + Answer_length, data, static_cast<size_t>(n));
  Answer_length += n;
}

// Places the station's read position on the newest record, from which Answer_previous_event walks
// backwards. Ring positions start at 1, so a write index of 0 is turned into the last position,
// under the ring's lock because the writer shares the index.
bool comm_RLV_retr::Answer_newest_event() {
  const int s = Station;
  {
    std::lock_guard<std::mutex> l(RLV_station_event_rings[s].Lock);
    if (RLV_ring_write_index[s] == 0) RLV_ring_write_index[s] = RLV_ring_records;
    Event_read_pos[s] = RLV_ring_write_index[s];
  }
  Put_data(Read_RLV_event(s, Event_read_pos[s]).Bytes, Events_per_answer);
  return true;
}

// Steps back one record per request, from 1 round to RLV_ring_records. Arriving at the write
// position again means that the whole ring has been read, and no answer is given; neither is one
// for a position outside the ring.
bool comm_RLV_retr::Answer_previous_event() {
  const int s = Station;
  Previous_read_pos[s] = Event_read_pos[s];
  uint16_t pos = static_cast<uint16_t>(Event_read_pos[s] - 1);
  if (pos == 0) pos = RLV_ring_records;
  Event_read_pos[s] = pos;
  if (pos == RLV_ring_write_index[s] || pos > RLV_ring_records) return false;
  RLV_event_record r = Read_RLV_event(s, pos);
  // 0xFF in octet 9 is replaced by one less than the same octet of the record read before it: 5
  // gives 4, and 0 wraps to RLV_ring_records - 1.
  if (r.Bytes[9] == 0xFF) {
    const uint8_t before = Read_RLV_event(s, Previous_read_pos[s]).Bytes[9];
    r.Bytes[9] = before == 0 ? RLV_ring_records - 1 : static_cast<uint8_t>(before - 1);
  }
  Put_data(r.Bytes, Events_per_answer);
  return true;
}

void comm_RLV_retr::Restart_or_acknowledge() {
  const int s = Station;
  int c = 0, k = 0;
  // Only the slot that relays this station's device takes the restart, and
  // only when it is free for a command from here.
  if (RLV_relaying_slot(s, c, k) && RLV_relay_slot_free(c, k, Upper_channel_table[Upper_no].Kanal))
    Place_point_command(Channel_table[c], k, RLV_restart_operation, 0);
  // The acknowledgement always clears the flag: a journal overrun sets it for
  // relayed stations too, and nothing else would clear it.
  RLV_events_waiting[s] = 0;
}

// Each counter goes out as four octets, lowest first. The step through int32_t keeps negative
// values in two's complement: -2 is sent as FE FF FF FF.
bool comm_RLV_retr::Answer_counters() {
  RLV_clock_set_check();
  uint8_t d[4 * RLV_counter_points];
  for (int i = 0; i < RLV_counter_points; ++i) {
    const uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(RLV_counter_image[Station][i]));
    for (int b = 0; b < 4; ++b) d[4 * i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  Put_data(d, sizeof d);
  return true;
}

// Sends the upper eight of twelve bits, so 0x0ABC becomes 0xAB. The function octet is set again
// here because a version 1 request may be answered under the code of another block. At most 24
// values fit the local buffer.
bool comm_RLV_retr::Answer_analog_8(int first_value, int values, uint8_t function) {
  RLV_clock_set_check();
  Answer[1] = function;
  uint8_t d[24];
  for (int i = 0; i < values; ++i) {
    const int k = first_value + i;  // value number, 1-based
    // Values past the image's 64 are sent as 0.
    d[i] = k <= RLV_analog_points ? static_cast<uint8_t>(RLV_analog_image[Station][k - 1] >> 4) : 0;
  }
  Put_data(d, values);
  return true;
}

bool comm_RLV_retr::Answer_analog_16() {
  RLV_clock_set_check();
  uint8_t d[48];
  for (int i = 0; i < 24; ++i) {
    const uint16_t v = RLV_analog_image[Station][i];
    d[2 * i] = static_cast<uint8_t>(v);
    d[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  Put_data(d, sizeof d);
  return true;
}

bool comm_RLV_retr::Answer_increments() {
  uint8_t d[2 * RLV_increment_points];
  for (int i = 0; i < RLV_increment_points; ++i) {
    // Reading and clearing are one atomic step, so an increment added meanwhile is kept for the
    // next answer and none is sent twice.
    const uint16_t v = RLV_increment_image[Station][i].exchange(0);
    d[2 * i] = static_cast<uint8_t>(v);
    d[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  Put_data(d, sizeof d);
  return true;
}

bool comm_RLV_retr::Answer_status() {
  RLV_clock_set_check();
  const uint8_t v = Upper_channel_table[Upper_no].PROT_VER;
  // The protocol version decides how many status octets the master expects.
  const int n = v == 1 ? 6 : (v == 7 || v == 37) ? 10 : (v == 9 || v == 39) ? 7 : 5;
  uint8_t d[RLV_status_byte_count];
  for (int i = 0; i < n; ++i) d[i] = RLV_status_bytes[Station][i];
  if (v == 1) {
    for (int i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(~d[i]);
  } else {
    const uint8_t waiting = RLV_events_waiting[Station] ? 0x02 : 0x00;
    // The low three bits of the last octet are not taken from the image: bit 1 tells the master
    // that events wait, the other two are 0. With events waiting, 0xFF goes out as 0xFA.
    d[n - 1] = static_cast<uint8_t>((d[n - 1] & ~0x07) | waiting);
  }
  Put_data(d, n);
  return true;
}

bool comm_RLV_retr::Answer_clock() {
  const Time_record t = Sys_clock().Local_now();
  const uint8_t d[6] = {Bin_to_BCD(static_cast<uint8_t>(t.wDay)),
                        Bin_to_BCD(static_cast<uint8_t>(t.wMonth)),
                        Bin_to_BCD(static_cast<uint8_t>(t.wYear % 100)),
                        Bin_to_BCD(static_cast<uint8_t>(t.wHour)),
                        Bin_to_BCD(static_cast<uint8_t>(t.wMinute)),
                        Bin_to_BCD(static_cast<uint8_t>(t.wSecond))};
  Put_data(d, sizeof d);
  return true;
}

// The master sets the clock with one request per part. The third date part or third time part
// makes RLV_apply_clock set that half, and the sixth part in all asks for an interrogation of the
// station.
void comm_RLV_retr::Store_clock_part() {
  auto& b = RLV_clock_set_buffer[Station];
  // The difference is also the place in the buffer: the hour gives 3 and goes to b[3], where
  // RLV_apply_clock looks for it.
  const int part = Request[1] - RLV_fn_set_year;  // 0 year .. 5 second
  b[part] = Request[2];
  if (part < 3)
    b[RLV_clock_date_parts]++;
  else
    b[RLV_clock_time_parts]++;
  b[RLV_clock_all_parts]++;
  if (b[RLV_clock_date_parts] >= 3 || b[RLV_clock_time_parts] >= 3) RLV_apply_clock();
  if (b[RLV_clock_all_parts] >= 6) {
    b[RLV_clock_all_parts] = 0;
    Request_interrogation_of(Station);
  }
}

void comm_RLV_retr::RLV_apply_clock() {
  auto& b = RLV_clock_set_buffer[Station];
  // Only fields that are valid BCD and name a real date or time set the
  // clock; anything else would roll over into another date.
  if (b[RLV_clock_date_parts] >= 3) {
    Time_record t = Sys_clock().Local_now();
    const uint8_t month = b[1], day = b[2];
    if (Valid_bcd(month) && Valid_bcd(day)) {
      const int m = BCD_to_bin(month), d = BCD_to_bin(day);
      // The day is checked against the month in the system clock's current year, so 29 February
      // passes only in a leap year.
      if (m >= 1 && m <= 12 && d >= 1 && d <= Days_in_month(m, t.wYear)) {
        t.wMonth = static_cast<uint16_t>(m);
        t.wDay = static_cast<uint16_t>(d);
        Sys_clock().Set_local(t);
      }
    }
    b[RLV_clock_date_parts] = 0;
  }
  if (b[RLV_clock_time_parts] >= 3) {
    // The clock is read afresh, so a date set just above is kept when the time is written.
    Time_record t = Sys_clock().Local_now();
    const uint8_t hour = b[3], minute = b[4], second = b[5];
    if (Valid_bcd(hour) && Valid_bcd(minute) && Valid_bcd(second)) {
      const int h = BCD_to_bin(hour), mi = BCD_to_bin(minute), se = BCD_to_bin(second);
      if (h < 24 && mi < 60 && se < 60) {
        t.wHour = static_cast<uint16_t>(h);
        t.wMinute = static_cast<uint16_t>(mi);
        t.wSecond = static_cast<uint16_t>(se);
        t.wMilliseconds = 0;
        Sys_clock().Set_local(t);
      }
    }
    b[RLV_clock_time_parts] = 0;
  }
}

// Called by answers to ordinary polls, which show that the master is no longer sending clock
// parts. Three to five parts still lead to an interrogation; one or two are simply forgotten, so
// that they cannot combine with a later sequence.
void comm_RLV_retr::RLV_clock_set_check() {
  auto& b = RLV_clock_set_buffer[Station];
  if (b[RLV_clock_all_parts] > 2) {
    b[RLV_clock_all_parts] = 0;
    Request_interrogation_of(Station);
  }
  b[RLV_clock_date_parts] = 0;
  b[RLV_clock_time_parts] = 0;
  b[RLV_clock_all_parts] = 0;
}

// Decides in order: a relayed station depends on the point limit and its slot alone; the channel's
// own station accepts its control point; a connection point is accepted for either kind. What
// remains is refused for the own station and left to the object search for others.
uint8_t comm_RLV_retr::RLV_select_check(uint8_t q) {
  const Upper_channel_record& up = Upper_channel_table[Upper_no];
  int c = 0, k = 0;
  if (RLV_relaying_slot(Station, c, k)) {
    if (q > (up.PROT_VER == 1 ? 48 : 17)) return RLV_select_refuse;
    return RLV_relay_slot_free(c, k, up.Kanal) ? RLV_select_accept : RLV_select_refuse;
  }
  uint8_t result = RLV_select_look_for_object;
  if (up.Ralvo_aadr == Station) {
    if (q == up.Juhtim_TJ) return RLV_select_accept;
    result = RLV_select_refuse;
  }
  if (Connection_channel(Station, q)) return RLV_select_accept;
  return result;
}

bool comm_RLV_retr::Select() {
  const uint8_t point = Point_of(Request[2]);
  RLV_command_select[Station][0] = point;
  RLV_command_select[Station][1] = Selection_valid_s;
  const uint8_t q = point & 0x7F;
  const uint8_t check = RLV_select_check(q);
  if (check == RLV_select_refuse) return false;
  if (check == RLV_select_look_for_object) {
    const Object_record* o = RLV_find_command_object(Station, q);
    if (!o || !RLV_command_object_free(*o)) return false;
  }
  // The answer repeats the point octet as received, not the converted number, so the master can
  // compare it with its request.
  Put_data(&Request[2], 1);
  return true;
}

void comm_RLV_retr::Execute_selected() {
  const uint8_t point = Point_of(Request[2]);
  // The whole octet must match, on bit included: after selecting 0x84, executing 0x04 does
  // nothing.
  if (RLV_command_select[Station][1] == 0 || RLV_command_select[Station][0] != point) return;
  // Cleared before routing, so one selection serves one execution and a repeated execute request
  // has no effect.
  RLV_command_select[Station][1] = 0;
  if (!RLV_route_relayed_command(point)) RLV_route_object_command(point);
}

// Returns true when the point was dealt with here; false makes Execute_selected look for a command
// object. The relayed device gets the full point octet, so the on bit travels with the number.
bool comm_RLV_retr::RLV_route_relayed_command(uint8_t point_byte) {
  const Upper_channel_record& up = Upper_channel_table[Upper_no];
  const uint8_t q = point_byte & 0x7F;
  const bool on = (point_byte & 0x80) != 0;
  int c = 0, k = 0;
  if (RLV_relaying_slot(Station, c, k)) {
    if (!RLV_relay_slot_free(c, k, up.Kanal)) return false;
    return Place_point_command(Channel_table[c], k, TC_kind_point, point_byte);
  }
  if (up.Ralvo_aadr == Station && q == up.Juhtim_TJ) {
    if (on)
      RLV_take_control(Upper_no);
    else
      RLV_release_control();
    return true;
  }
  Channel_record* ch = Connection_channel(Station, q);
  if (!ch) return false;
  // Off always sets the call request to 3; on asks for a connection unless the request already
  // stands at 6.
  if (!on)
    ch->Call_request = 3;
  else if (ch->Call_request != 6)
    Request_connection(*ch);
  return true;
}

void comm_RLV_retr::RLV_route_object_command(uint8_t point_byte) {
  const Object_record* o = RLV_find_command_object(Station, point_byte & 0x7F);
  if (!o) return;
  if (o->KONV_TUUP == Mode_RST_BI_F) {
    // The reset is started only while no earlier countdown is running.
    if (Any_object_command_channel_in_use() && Ack_reset_countdown == 0) Reset_BI_failure_objects(0);
    return;
  }
  int c = 0, k = 0;
  if (!Object_command_slot(o->AT_KONTR, c, k)) return;
  Channel_record& ch = Channel_table[c];
  const uint8_t kanal = Upper_channel_table[Upper_no].Kanal;
  const uint8_t owner = o->Ctrl_channel;
  // An object's Ctrl_channel of 0 or 255 leaves the command open to any channel; another value
  // must equal this channel's Kanal.
  if (!ch.In_use || (owner != 0 && owner != 255 && owner != kanal)) return;
  if (!Slot_takes_command(ch, ch.Slot[k])) return;
  Place_point_command(ch, k, o->TUUP, o->AT_OBJ, (point_byte & 0x80) ? 1 : 0, o->AT_VALJ_TUUP);
}

// Puts the two header octets first, lets the function's handler add data, and closes with the sum.
// False means that nothing is to be sent, which is also the normal outcome of a command such as
// execute or a clock part; the pass then returns to reading requests without waiting for an
// acknowledgement.
bool comm_RLV_retr::Build_RLV_answer() {
  const int s = Station;
  if (s < 1 || s > RLV_station_count || !RLV_served_stations[s] || RLV_station_flags[s] != 0 ||
      RLV_station_state[s] != 1)
    return false;
  Answer[0] = Request[0];
  Answer[1] = Request[1];
  Answer_length = 2;
  const uint8_t v = Upper_channel_table[Upper_no].PROT_VER;
  const uint8_t p = Request[2];
  const int values = v == 1 ? 16 : 24;
  bool answer = false;
  switch (Request[1]) {
    case RLV_fn_newest_event:
      answer = Answer_newest_event();
      break;
    case RLV_fn_previous_event:
      answer = Answer_previous_event();
      break;
    case RLV_fn_restart_or_ack:
      Restart_or_acknowledge();
      break;
    case RLV_fn_counters:
      answer = Answer_counters();
      break;
    case RLV_fn_execute:
      Execute_selected();
      break;
    case RLV_fn_analog_8:
      if (v == 1)
        answer = p <= 3 ? Answer_analog_8(1 + 16 * p, 16, static_cast<uint8_t>(RLV_fn_analog_8 + p))
                        : Answer_analog_8(1, 16, RLV_fn_analog_8);
      else
        answer = Answer_analog_8(1, (v == 9 || v == 39) ? 16 : 24, RLV_fn_analog_8);
      break;
    case RLV_fn_analog_8_from_17:
    case RLV_fn_analog_8_from_33:
    case RLV_fn_analog_8_from_49:
      // For versions other than 1, 24 values from 49 reach number 72, and those past the image go
      // out as 0.
      answer = Answer_analog_8(1 + 16 * (Request[1] - RLV_fn_analog_8), values, Request[1]);
      break;
    case RLV_fn_analog_16:
      answer = Answer_analog_16();
      break;
    case RLV_fn_increments:
      answer = Answer_increments();
      break;
    case RLV_fn_status:
      answer = Answer_status();
      break;
    case RLV_fn_select:
      answer = Select();
      break;
    case RLV_fn_clock_read:
      answer = Answer_clock();
      break;
    case RLV_fn_set_year:
    case RLV_fn_set_month:
    case RLV_fn_set_day:
    case RLV_fn_set_hour:
    case RLV_fn_set_minute:
    case RLV_fn_set_second:
      Store_clock_part();
      break;
    default:
      break;
  }
  if (!answer) {
    Answer_length = 0;
    return false;
  }
  // The sum covers header and data: a select answer has three octets, gets its sum at index 3 and
  // is four octets long.
  Answer[Answer_length] = RLV_sum(Answer, Answer_length);
  ++Answer_length;
  return true;
}

void Register_RLV_retr_class() {
  Register_thread_class("comm_RLV_retr", [](int record, int, Thread_mark mark) -> Worker_thread* {
    // The record number becomes the index into the upper channel tables, which the thread uses
    // without checking, so a number out of range must start no thread.
    if (record < 1 || record > Upper_channel_count) return nullptr;
    return Start_thread<comm_RLV_retr>(static_cast<uint8_t>(record), std::move(mark));
  });
}
