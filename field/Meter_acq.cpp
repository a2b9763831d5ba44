// The meter thread: start and reset, the readout cycle, the transports and
// the supervision of the meters.
#include "field/Meter_acq.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/Answer_line.h"
#include "core/Controller_table.h"
#include "core/Device_marks.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Link_services.h"
#include "core/Logs.h"
#include "core/Object_updates.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "platform/Clock.h"
#include "platform/Tcp_client.h"

namespace {
constexpr uint8_t STX = 0x02;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;

constexpr int Pick_wait_ms = 100;
constexpr int Listen_pause_ms = 1000;
constexpr int No_port_pause_ms = 1500;
constexpr int Adjust_pause_ms = 1500;
constexpr int Not_opened_pause_ms = 10000;
constexpr int Standby_pause_ms = 500;
constexpr int Reply_wait_ms = 8;
constexpr int Rejected_clear_ms = 1000;
constexpr int Rejected_after_purge_ms = 16;
constexpr int First_pass_clear_ms = 1000;
constexpr int Greeting_pause_ms = 10;
constexpr int Gprs_missing_pause_ms = 1000;
constexpr int Gprs_read_fail_pause_ms = 1000;
constexpr int Gprs_write_fail_pause_ms = 3000;
constexpr int Gprs_turn_pause_ms = 1000;
constexpr int Gprs_turns_per_read = 30;
constexpr int Tcp_reconnect_pause_ms = 1000;
constexpr int Tcp_error_pause_ms = 1000;
constexpr int Tcp_settle_ms = 100;
constexpr int Wait_slice_ms = 100;  // socket waits are cut so that an end request is seen
// The data block is read as 11 octets and then in tens. A piece that comes short is taken as the
// end of the block, so no length has to be known beforehand.
constexpr int Block_piece = 10;
constexpr int Block_first = 11;
constexpr int Drain_piece = 15;
// "DI:" messages taken in front of one answer, at most.
constexpr int Gprs_messages_max = 4;
constexpr int16_t Prot_ver_repeat_base = 10001;
// A Prot_ver from 10 to 1000 serves two purposes: it asks for a wake-up character before the
// sign-on, and its value is the pause after that character in milliseconds.
constexpr int16_t Prot_ver_wake_min = 10;
constexpr int16_t Prot_ver_wake_max = 1000;
constexpr int Removal_clock_restart = 100000;
constexpr int Highest_meter_port = 100;
const char Greeting[] = "Start ";

// How many times a meter is handed out again as its own successor. 10001 gives 0, 10003 gives 2,
// and the count wraps at 256, so 10257 gives 0 again; below 10001 there are no repeats.
uint8_t Repeats_of(int16_t prot_ver) {
  return prot_ver > Prot_ver_repeat_base - 1 ? static_cast<uint8_t>((prot_ver - Prot_ver_repeat_base) % 256) : 0;
}
}  // namespace

Field_class_state comm_Meter_acq::Class_state;
// Built by a lambda so that the fields not set here keep the defaults of Field_class. It holds the
// address of Class_state, which all meter threads therefore share.
const Field_class comm_Meter_acq::Class_info = [] {
  Field_class c;
  c.name = "Meter";
  c.class_name = "comm_Meter_acq";
  c.data_bits = 7;
  c.rts_by_hand = true;
  c.logging_on = nullptr;  // the meter thread writes no log line
  c.state = &Class_state;
  return c;
}();

comm_Meter_acq::comm_Meter_acq(uint8_t channel, Thread_mark mark) : Field_thread(channel, std::move(mark), Class_info) {
  Skip_send_pause = 1;  // the pause of Viide comes after the exchange
}

comm_Meter_acq::~comm_Meter_acq() {
  if (socket_) socket_->Close();
}

// These two protocol codes have no serial line under them. With true here the frame leaves out the
// serial line events and the port re-open, and this class looks after the connection itself.
bool comm_Meter_acq::Tcp_channel() const {
  const uint8_t p = Channel().Protocol_code;
  return p == Protocol_meter_gprs || p == Protocol_meter_tcp;
}

// The configured count is capped at Slots because the per-meter arrays are indexed with the slot
// numbers that come from here.
int comm_Meter_acq::Slot_count() const { return std::min<int>(Channel().Controller_count, Slots); }

// Slots count from 1, so 0 is free to mean that no meter is in use. Channel_reset() then leaves
// Current_controller at 0, and Step_pick() searches again when a cycle is due.
int comm_Meter_acq::First_slot_in_use() const {
  for (int k = 1; k <= Slot_count(); ++k)
    if (Contr(k).In_use) return k;
  return 0;
}

// ---------------------------------------------------------------- start

void comm_Meter_acq::Channel_reset() {
  // Runs from every opening of the frame: the start, and a serial re-open
  // (Reinit_flag set), where the current meter stays.
  if (!Reinit_flag) Current_controller = static_cast<uint16_t>(First_slot_in_use());
  Reopen_count = 0;
  Step_state = Meter_pick;
  const uint8_t code = Channel().Protocol_code;
  if (code == Protocol_meter_tcp) {
    // Opened says that the channel is configured well enough to be worked, not that a connection
    // stands. On TCP a failed connect therefore still reaches Tcp_reconnect() in Step().
    Opened = 1;
    Meter_reset(false);
    Meter_open_tcp();
  } else if (code == Protocol_meter_gprs) {
    Opened = 1;
    Meter_reset(false);
  } else {
    // A serial port number outside 1..100 leaves Opened at 0, and Step() then does nothing but
    // pause for this channel.
    Opened = Channel().Port >= 1 && Channel().Port <= Highest_meter_port ? 1 : 0;
    Meter_reset(false);
  }
}

// Serves three cases: the first start, a serial re-open (Reinit_flag set) and a TCP reconnect
// (reconnect true). All of them re-arm the readout of each slot; the failure counts survive a
// reconnect, and the controller states survive both a reconnect and a re-open.
void comm_Meter_acq::Meter_reset(bool reconnect) {
  const int n = Slot_count();
  const bool reinit = Reinit_flag != 0;
  for (int k = 1; k <= n; ++k) {
    Controller_record& c = Contr(k);
    Repeat_count[k] = Repeats_of(c.Prot_ver);
    // The lowest bit of Prot_ver tells whether the line echoes: 103 gives 1 and the steps read
    // their own frame back before the answer, 102 gives 0 and they do not.
    c.Variant_104 = static_cast<uint8_t>(c.Prot_ver & 1);
    Done[k] = 0;
    Not_yet_asked[k] = 1;
    // A reconnect re-arms the cycle only: the meters behind the address
    // keep their states and failure counts, so that they can fail.
    if (reconnect) continue;
    Consecutive_failures[k] = 0;
    if (!reinit) c.Contr_state = State_not_yet_known;
  }
  const uint8_t code = Channel().Protocol_code;
  const bool start_of_tcp = code == Protocol_meter_tcp && !reconnect;
  // Taken together, these conditions leave the first start of a serial channel. There the failure
  // marks of the meters and the channel are cleared; on a re-open or reconnect they must stay,
  // since the states they belong to stay too.
  if (!reinit && !reconnect && code != Protocol_meter_gprs && !start_of_tcp) {
    for (int k = 1; k <= n; ++k) {
      if (!Contr(k).In_use) continue;
      Clear_status_bit(Contr(k).Ralvo_aadr, Contr(k).Oleku_TS, 0);
      Set_BI_status_object(Contr(k).Oleku_BI_IEC_S, 0);
    }
    Clear_status_bit(Channel().Ralvo_aadr, Channel().Oleku_TS, 0);
    Set_BI_status_object(Channel().Oleku_BI_IEC_S, 0);
  }
  // The flag is used up here. Channel_reset() has to look at it before it calls this method, and
  // the loop above works on the copy taken at the top.
  Reinit_flag = 0;
  Step_state = Meter_pick;
  const int32_t period = Channel().REMOVED_PERIOD;
  // Keeps a meter that was never removed out of the removal pause. With a period of 60 and the
  // clock at 10, the clock becomes 61; a Removal_time of 0 is then 61 back, which is not below 60.
  if (period >= Removal_clock) Removal_clock = period + 1;
}

void comm_Meter_acq::After_port_opened() {
  // The line is greeted at every opening; the port is ours already (a
  // re-open holds the guard that sends wait for).
  if (Port()) Port()->Write(reinterpret_cast<const uint8_t*>(Greeting), static_cast<int>(sizeof Greeting - 1));
  Pause(Greeting_pause_ms);
}

// Read_echo() relies on the same answer to know how many octets come back, so the two must agree.
// A slot number out of range counts as Prot_ver 0 and gets the tail.
bool comm_Meter_acq::Sends_radio_tail(int k) const {
  const int16_t v = k >= 1 && k <= Slots ? Contr(k).Prot_ver : 0;
  return v != 102 && v != 103;
}

// A positive Viide of the channel goes before the variant's own time. Without it, Prot_ver 11
// holds for 1 ms, 12 not at all and the others for 4 ms.
int comm_Meter_acq::RTS_hold_ms(int k) const {
  if (Channel().Viide > 0) return Channel().Viide;
  const int16_t v = k >= 1 && k <= Slots ? Contr(k).Prot_ver : 0;
  return v == 11 ? 1 : v == 12 ? 0 : 4;
}

void comm_Meter_acq::Before_end() {
  Meter_close_tcp();
  // A serial port shared with a dial-up channel goes out of use with it.
  if (Serial()) {
    for (int c = 1; c <= Channel_count; ++c) {
      Channel_record& other = Channel_table[c];
      if (!other.TELEFONI_NR.empty() && other.Port == Channel().Port) other.In_use = 0;
    }
  }
}

// Runs once, from the first Step(), when the opening has already been tried and its outcome is
// known.
void comm_Meter_acq::First_pass() {
  first_pass_done_ = true;
  // The port did not open and the settings do not ask for a restart: Step() will return early from
  // now on without any exchange, so no supervision would ever fail these meters. They are marked
  // failed here instead, over all slots.
  if (Serial() && Opened && !Port_open() && !Conf.port_failure_causes_restart) {
    for (int k = 1; k <= Slots; ++k) {
      Controller_record& c = Contr(k);
      c.Contr_state = State_channel_failed;
      Set_status_bit(c.Ralvo_aadr, c.Oleku_TS, 1);
      Set_status_bit(Channel().Ralvo_aadr, Channel().Oleku_TS, 1);
      Set_BI_status_object(c.Oleku_BI_IEC_S, 1);
      Set_BI_status_object(Channel().Oleku_BI_IEC_S, 1);
    }
    return;
  }
  if (Serial() && Opened && Port()) {
    // Purged on both sides of the pause: the second purge removes what arrived during that second,
    // such as a reaction to the greeting, which would otherwise be read as the first
    // identification.
    Port()->Purge(true, true);
    Pause(First_pass_clear_ms);
    Port()->Purge(true, true);
  }
  if (!Opened)
    for (int k = 1; k <= Slots; ++k) Contr(k).Contr_state = State_not_yet_known;
}

// ---------------------------------------------------------------- cycle

void comm_Meter_acq::Step() {
  if (!first_pass_done_) First_pass();
  if (Serial() && !Port_open() && !Conf.port_failure_causes_restart) {
    Pause(No_port_pause_ms);
    return;
  }
  if (GPRS_adjust_request) {
    Pause(Adjust_pause_ms);
    return;
  }
  if (!Opened) {
    Pause(Not_opened_pause_ms);
    return;
  }
  if (Channel().Protocol_code == Protocol_meter_tcp && Station_active && !Tcp_connected()) {
    Tcp_reconnect();
    // While the connection is down no state is run. Once it is up the pass goes on from
    // Meter_pick, because the reconnect has reset Step_state.
    if (!Tcp_connected()) return;
  } else if (Serial()) {
    Poll_line_events(Current_controller);
  }
  while (GPRS_adjust_request && !Terminated()) Pause(Adjust_pause_ms);
  if (Gprs() && !Gprs_up()) {
    Reopen_count = 0;
    Meter_mark_invalid_once();
  }
  if (!Station_active) {
    Standby_pass();
    return;
  }
  Was_active = 1;
  switch (Step_state) {
    case Meter_pick: Step_pick(); break;
    case Meter_sign_on: Step_sign_on(); break;
    case Meter_identification: Step_identification(); break;
    case Meter_acknowledge: Step_acknowledge(); break;
    case Meter_data_block: Step_data_block(); break;
    case Meter_after_exchange: Step_after_exchange(); break;
    case Meter_next:
      // A higher slot number means the round is still going on, so its meter is asked at once.
      // After slot 3, slot 5 goes straight to the sign-on, while 3 again, 1 or 0 goes to
      // Step_pick(), which decides whether more is to be read now.
      Step_state = Current_controller > Previous_slot && Current_controller != 0 ? Meter_sign_on : Meter_pick;
      break;
    default: Step_state = Meter_pick; break;
  }
}

// The first pass after active work forgets the failure counts and states and closes the socket, so
// that a later return to active judges the meters afresh. Was_active keeps this from being
// repeated on the following passes.
void comm_Meter_acq::Standby_pass() {
  if (Was_active) {
    for (int k = 1; k <= Slots; ++k) {
      Consecutive_failures[k] = 0;
      Contr(k).Contr_state = State_not_yet_known;
    }
    Meter_close_tcp();
    Pause(Standby_pause_ms);
  }
  Was_active = 0;
  // Discards what the line brought while this station does not poll, so it cannot be taken for an
  // answer after the switch to active.
  if (Serial() && Port() && Contr(1).Prot_ver != Prot_ver_IEC_104) Port()->Purge(true, true);
  Pause(Standby_pause_ms);
  Step_state = Meter_pick;
}

void comm_Meter_acq::Tcp_reconnect() {
  Pause(Tcp_reconnect_pause_ms);
  // Done before the connect, whatever its outcome: an exchange cut off by the lost connection
  // cannot be continued, so Step_state goes back to Meter_pick and the meters count as unread.
  Meter_reset(true);
  Meter_open_tcp();
  if (!Tcp_connected()) {
    // The meter in turn could not be asked: a failed exchange for it, and
    // the next reconnect is for the next meter, so that every meter behind
    // the address fails in its turn.
    if (Current_controller >= 1) {
      Meter_failed_exchange();
      const int next = Meter_next_slot();
      if (next != 0) Current_controller = static_cast<uint16_t>(next);
    }
    Pause(Tcp_error_pause_ms);
  }
  Pause(Tcp_settle_ms);
}

// Asking also takes the cycle: when Next_connection has reached 0 it is set anew in the same call,
// so a caller that gets true must start the readout. Intervals from -16 to -1 are due at each call
// and leave Next_connection alone.
bool comm_Meter_acq::Meter_cycle_due() {
  Channel_record& ch = Channel();
  const int32_t interval = ch.KANALI_K_INTERV;
  if (interval >= -16 && interval <= -1) return true;
  if (ch.Next_connection != 0) return false;
  ch.Next_connection = Minutes_to_next_connection(interval);
  return true;
}

// Chooses the next meter from three sources in falling order: a new cycle that is due, a meter of
// the running cycle not yet read, and a meter not yet asked or with a general request pending.
// With none of them the state stays Meter_pick and the next pass looks again.
void comm_Meter_acq::Step_pick() {
  Pause(Pick_wait_ms);
  const int n = Slot_count();
  if (Meter_cycle_due()) {
    // Starts the cycle for all slots at once. The cycle need not finish in one run: later calls
    // that find nothing due pick up the slots still at 0 in the loop below.
    for (int k = 1; k <= n; ++k) Done[k] = 0;
    int k = Current_controller;
    if (k < 1 || k > n || !Contr(k).In_use) {
      // Zero makes Meter_next_slot() begin its search at slot 1 and keeps it from looking at the
      // repeats of an unusable slot.
      Current_controller = 0;
      k = Meter_next_slot();
    }
    // Every meter in its removal pause: the cycle waits here.
    if (k < 1) return;
    Current_controller = static_cast<uint16_t>(k);
    Step_state = Meter_sign_on;
    return;
  }
  for (int k = 1; k <= n; ++k) {
    if (Contr(k).In_use && !Done[k]) {
      Current_controller = static_cast<uint16_t>(k);
      Step_state = Meter_sign_on;
      return;
    }
  }
  Meter_acq_slot& marks = Meter_acq_threads[Channel_no];
  for (int k = 1; k <= n; ++k) {
    if (!Contr(k).In_use || !(Not_yet_asked[k] || marks.GI_pending[k])) continue;
    // The request is taken off before the exchange, so one that arrives while the meter is being
    // read stays pending and leads to another readout.
    marks.GI_pending[k] = 0;
    if (Contr(k).RIKKE_TS == 1) Contr(k).RIKKE_TS = 2;
    Done[k] = 0;
    Current_controller = static_cast<uint16_t>(k);
    Step_state = Meter_sign_on;
    return;
  }
  if (Gprs()) {
    // Between cycles a GPRS meter may report its inputs.
    Quick_DI_read(Current_controller);
    Pause(Listen_pause_ms);
  }
}

void comm_Meter_acq::Step_sign_on() {
  const int k = Current_controller;
  if (k < 1 || k > Slots) {
    Step_state = Meter_pick;
    return;
  }
  if (Gprs() && !Gprs_up()) {
    Meter_mark_invalid_once();
    Pause(Gprs_missing_pause_ms);
    return;
  }
  const Controller_record& c = Contr(k);
  if (c.Prot_ver >= Prot_ver_wake_min && c.Prot_ver <= Prot_ver_wake_max) {
    const uint8_t wake = '*';
    Meter_send(&wake, 1, k);
    // Prot_ver is the pause itself: a meter with 103 gets 103 ms between the wake-up character and
    // the request.
    Pause(c.Prot_ver);
    // An echoing line returns the wake-up too: it is not the identification.
    if (c.Variant_104) Read_echo(1, k);
  }
  // A serial line is purged after every exchange; on TCP what a meter sent
  // after its reply was given up (a late identification, the tail of a
  // block) would be read as the answer to this request, and every later
  // exchange would be one behind.
  if (Channel().Protocol_code == Protocol_meter_tcp && Tcp_connected() && socket_->Drop_input() > 0)
    Note_late_answer(Channel_no, Previous_slot);
  // The address goes out in decimal without padding: 12 gives "/?12!" with CR LF, 7 octets. A
  // negative address is sent as 0.
  const std::string frame = "/?" + std::to_string(c.Link_aadr < 0 ? 0 : c.Link_aadr) + "!\r\n";
  Meter_send(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<int>(frame.size()), k);
  // Cleared whether or not the send succeeded. A request that did not leave gets no
  // identification, and the next step then counts the failed exchange.
  Not_yet_asked[k] = 0;
  Step_state = Meter_identification;
}

// Reads to the start of Buffer, so it has to run before the answer is read there. On a keyed
// serial line the radio tail comes back as well: a frame of 7 octets is expected as 9.
bool comm_Meter_acq::Read_echo(int sent, int k) {
  if (Serial() && Channel().RTS_mode && Sends_radio_tail(k)) sent += 2;
  return Meter_read(0, sent, k, false) == sent;
}

bool comm_Meter_acq::Quick_DI_read(int k) {
  quick_read_ = true;
  const int got = Meter_read(0, Meter_DI_length, k, false);
  // Reset by hand because the serial and TCP reads do not touch the flag; left set, it would cut
  // short a later GPRS read.
  quick_read_ = false;
  if (got != Meter_DI_length || k < 1 || k > Slots) return false;
  // Read into a copy: the parser reads what came, not the buffer's past.
  uint8_t message[Meter_DI_length];
  std::memcpy(message, Buffer, sizeof message);
  return Meter_parse_block(message, Meter_DI_length, Contr(k).Kontr, 1);
}

// After a rejected answer its rest may still be waiting and would be read as the next reply. The
// number of pieces is bounded, so a meter that keeps sending cannot hold the thread here.
void comm_Meter_acq::Drain_gprs() {
  if (!Gprs()) return;
  uint8_t scrap[Drain_piece];
  for (int i = 0; i < Meter_buffer_size / Drain_piece && !Terminated(); ++i) {
    // Set anew in each turn, since Meter_GPRS_read() leaves the flag cleared.
    quick_read_ = true;
    if (Meter_GPRS_read(scrap, Drain_piece) != Drain_piece) break;
  }
  quick_read_ = false;
}

void comm_Meter_acq::Step_identification() {
  const int k = Current_controller;
  Pause(Reply_wait_ms);
  if (Contr(k).Variant_104) Read_echo(sent_length_, k);
  Buffer[0] = Buffer[21] = Buffer[22] = 0;
  int n = 0;
  bool ok = true;
  if (Gprs()) {
    quick_read_ = true;
    n = Meter_read(0, Meter_DI_length, k, false);
    quick_read_ = false;
    // Octets that are not a "DI:" message stay in Buffer with n kept, so the loop below goes on
    // behind them as the beginning of the identification.
    if (n == Meter_DI_length && Meter_parse_DI(Buffer, n, Contr(k).Kontr)) n = 0;
  }
  // One byte at a time to the line's CR LF, within the line's length; the
  // first byte may take the meter's reaction time. A GPRS meter's "DI:"
  // message that comes first is taken, and the identification read after it.
  for (int messages = 0; messages <= Gprs_messages_max; ++messages) {
    // The length limit ends a line that never brings CR LF; what was read is then left to
    // Meter_identification_ok() to reject.
    while (n <= Meter_ident_max && !(n >= 2 && Buffer[n - 2] == CR && Buffer[n - 1] == LF) && !Terminated()) {
      if (Meter_read(n, 1, k, n == 0) != 1) {
        ok = false;
        break;
      }
      ++n;
    }
    if (!ok || !Gprs() || n != Meter_DI_length || !Meter_parse_DI(Buffer, n, Contr(k).Kontr)) break;
    n = 0;
  }
  Received = n;
  exchange_ok_ = ok && Meter_identification_ok(Buffer, n);
  if (!exchange_ok_) {
    Meter_failed_exchange();
    Drain_gprs();
    Step_state = Meter_after_exchange;
    return;
  }
  // The fifth octet of the identification is the rate the meter offers. It must be kept now,
  // because the acknowledge step needs it and Buffer is reused for the block.
  Baud_character = Buffer[4];
  Step_state = Meter_acknowledge;
}

// Asks for the readout by acknowledging the identification. Over GPRS and TCP the meter gets its
// own rate character back.
void comm_Meter_acq::Step_acknowledge() {
  const int k = Current_controller;
  // A serial meter answers at the channel's rate, whatever it offered.
  const uint8_t z = Serial() ? static_cast<uint8_t>(45 + Channel().Baud_index) : Baud_character;
  const uint8_t ack[] = {ACK, '0', z, '0', CR, LF};
  Meter_send(ack, sizeof ack, k);
  Step_state = Meter_data_block;
}

void comm_Meter_acq::Step_data_block() {
  const int k = Current_controller;
  Pause(Reply_wait_ms);
  if (Contr(k).Variant_104) Read_echo(sent_length_, k);
  Buffer[0] = 0;
  int n = 0;
  if (Gprs()) {
    quick_read_ = true;
    n = Meter_read(0, Block_first, k, false);
    quick_read_ = false;
    if (n == Block_first && Meter_parse_DI(Buffer, Meter_DI_length, Contr(k).Kontr)) n = 0;
  }
  // Fetches what the quick look left missing. The long reaction time is granted only while nothing
  // has come yet; a begun block continues with the ordinary wait.
  if (n < Block_first) n += Meter_read(n, Block_first - n, k, n == 0);
  for (int messages = 0; Gprs() && n == Block_first && messages < Gprs_messages_max; ++messages) {
    if (!Meter_parse_DI(Buffer, Meter_DI_length, Contr(k).Kontr)) break;
    n = Meter_read(0, Block_first, k, true);
  }
  bool ok = n == Block_first && Buffer[0] == STX;
  // Pieces of 10 while they come whole, up to the buffer's end: a meter that
  // never stops is cut off and its block rejected.
  while (ok && !Terminated()) {
    if (n + Block_piece > Meter_buffer_size) {
      ok = false;
      break;
    }
    const int got = Meter_read(n, Block_piece, k, false);
    n += got;
    // A short piece ends the block. For 35 octets the reads bring 11, 10, 10 and 4; for 31 the
    // last read brings 0 after its wait, and the block is just as complete.
    if (got != Block_piece) break;
  }
  Received = n;
  exchange_ok_ = ok && Meter_block_ok(Buffer, n);
  if (!exchange_ok_) {
    Meter_failed_exchange();
    Drain_gprs();
  } else {
    Meter_good_exchange();
    Meter_parse_readout(Buffer, n, Contr(k).Kontr);
    // Set on success alone, so a meter whose exchange failed is still found by Step_pick() and
    // asked again within the cycle.
    Done[k] = 1;
  }
  Step_state = Meter_after_exchange;
}

void comm_Meter_acq::Step_after_exchange() {
  if (Channel().Viide > 0) Pause(Channel().Viide);
  if (Serial() && Port()) {
    // After a rejected answer the meter may still be sending, so the line is purged, left for a
    // second and purged again before another meter is asked. After a good one a single purge is
    // enough.
    if (!exchange_ok_) {
      Port()->Purge(true, true);
      Pause(Rejected_clear_ms);
      Port()->Purge(true, true);
      Pause(Rejected_after_purge_ms);
    } else {
      Port()->Purge(true, true);
    }
  }
  if (!exchange_ok_ && Channel().Protocol_code == Protocol_meter_tcp) Tcp_drop_until_quiet();
  // Has to be stored before the next slot is chosen: the Meter_next state compares the two to tell
  // a continuing round from a finished one.
  Previous_slot = Current_controller;
  Current_controller = static_cast<uint16_t>(Meter_next_slot());
  Step_state = Meter_next;
}

// Returns the slot whose turn comes next, or 0 when no meter is in use or all of them are in their
// removal pause. It changes the repeat counts, so each call uses up a turn.
int comm_Meter_acq::Meter_next_slot() {
  const int s = Current_controller;
  if (s >= 1 && s <= Slots && Contr(s).Prot_ver >= Prot_ver_repeat_base) {
    // With Prot_ver 10003 the count starts at 2: the slot is returned twice more, then the count
    // is refilled for the next round and the search moves on.
    if (Repeat_count[s] > 0) {
      --Repeat_count[s];
      return s;
    }
    Repeat_count[s] = Repeats_of(Contr(s).Prot_ver);
  }
  const int32_t period = Channel().REMOVED_PERIOD;
  auto paused = [&](int k) {
    if (period == 0) return false;
    // The stored time lies ahead of the clock, so the difference would be meaningless. Both are
    // set so that exactly one period has passed, which ends the pause of this meter.
    if (Removal_time[k] > Removal_clock) {
      Removal_clock = Removal_clock_restart;
      Removal_time[k] = Removal_clock_restart - period;
    }
    // With a period of 60, a meter removed at 500 is passed over up to 559 and may be asked again
    // from 560.
    return Removal_clock - Removal_time[k] < period;
  };
  const int n = Slot_count();
  for (int i = 1; i <= Slots; ++i) {
    // Walks the ring from the slot after s and comes to s itself last, so a single meter in use
    // follows itself. From s = 3 the first slot tried is 4.
    const int k = (std::max(s, 0) + i - 1) % Slots + 1;
    if (k <= n && Contr(k).In_use && !paused(k)) return k;
  }
  return 0;
}

// ----------------------------------------------------------- supervision

void comm_Meter_acq::Meter_failed_exchange() {
  const int k = Current_controller;
  if (k < 1 || k > Slots) return;
  Controller_record& c = Contr(k);
  auto count_error = [&] {
    const uint16_t e = static_cast<uint16_t>(c.Error_count + 1);
    // The count starts again from 0 on reaching 0xFFFE, so 65533 is the highest value stored.
    c.Error_count = e >= Error_count_wrap ? 0 : e;
    Channel_status_changed = 1;
    Set_AI_status_object(c.Oleku_BI_IEC_S + 1, c.Error_count);
  };
  // With this setting each failed exchange counts until the meter is failed. Without it, one error
  // is counted for the whole outage, at the change to failed below.
  if (Conf.register_all_comm_errors && c.Contr_state != State_failed) count_error();
  if (Serial() && Channel().RTS_mode && Port()) Record_line_errors(k);
  const int32_t grace = Channel().ERR_DELAY;
  if (c.Contr_state != State_failed) {
    // Stamped at the first failure of a run only; a meter already suspect keeps its time,
    // otherwise the grace would start over with each failure.
    if (grace != 0 && c.Contr_state != Contr_state_suspect) First_failure_time[k] = Error_delay_clock;
    c.Contr_state = Contr_state_suspect;
  }
  // Stops at 254, so the 8-bit count cannot wrap to 0 and make a dead meter look fresh.
  if (Consecutive_failures[k] < Failures_max) ++Consecutive_failures[k];
  if (grace != 0) {
    if (First_failure_time[k] > Error_delay_clock) First_failure_time[k] = Error_delay_clock;
    // The grace must be exceeded, not just reached: with 30 the meter is still only suspect at 30
    // and can fail from 31.
    if (Error_delay_clock - First_failure_time[k] <= grace) return;
  }
  if (Consecutive_failures[k] < Conf.Max_failures) return;
  // Renewed at each failure that gets this far, so a meter that fails again after its pause is
  // left out for another full period.
  if (Channel().REMOVED_PERIOD != 0) Removal_time[k] = Removal_clock;
  if (c.Contr_state != State_failed) {
    if (!Conf.register_all_comm_errors) count_error();
    Set_status_bit(c.Ralvo_aadr, c.Oleku_TS, 1);
    Set_BI_status_object(c.Oleku_BI_IEC_S, 1);
    if (c.RIKKE_TS == 2) c.RIKKE_TS = 1;
    bool first = true;
    // Tells whether this is the first failed meter of the channel, for the channel's own status is
    // raised once. It works because this meter's state is not set to failed until the end of the
    // method.
    for (int s = 1; s <= Slots; ++s) first = first && Contr(s).Contr_state != State_failed;
    if (first) {
      Set_status_bit(Channel().Ralvo_aadr, Channel().Oleku_TS, 1);
      Set_BI_status_object(Channel().Oleku_BI_IEC_S, 1);
    }
  }
  // Must come before the state is set: Meter_mark_invalid_once() does nothing for a meter already
  // in State_failed.
  Meter_mark_invalid_once();
  c.Contr_state = State_failed;
  if (Serial() && Check_reopen()) Restart_flag = 1;
}

// Counterpart of Meter_failed_exchange(): one good block brings the meter back at once, whatever
// the number of failures before it.
void comm_Meter_acq::Meter_good_exchange() {
  const int k = Current_controller;
  if (k < 1 || k > Slots) return;
  Controller_record& c = Contr(k);
  Consecutive_failures[k] = 0;
  Reopen_count = 0;
  const uint8_t was = c.Contr_state;
  if (was != State_working) {
    // A meter coming from an unknown state was not known to be down, so 0 is passed and not 1 when
    // its status bit, and perhaps the channel's, is cleared.
    const int record = was == Contr_state_transfer_from_unknown || was == State_not_yet_known ? 0 : 1;
    Clear_status_bit(c.Ralvo_aadr, c.Oleku_TS, record);
    Set_BI_status_object(c.Oleku_BI_IEC_S, 0);
    // Set before the scan below; a meter that had been failed would otherwise count itself and the
    // channel's failure would stay up.
    c.Contr_state = State_working;
    bool any_failed = false;
    for (int s = 1; s <= Slots; ++s) any_failed = any_failed || Contr(s).Contr_state == State_failed;
    if (!any_failed) {
      Clear_status_bit(Channel().Ralvo_aadr, Channel().Oleku_TS, record);
      Set_BI_status_object(Channel().Oleku_BI_IEC_S, 0);
    }
  }
  if (!Terminated()) Mark_controller_back(Channel_no, k, Protocol_meter);
}

void comm_Meter_acq::Meter_mark_invalid_once() {
  const int k = Current_controller;
  if (k < 1 || k > Slots || Contr(k).Contr_state == State_failed || Terminated()) return;
  Mark_controller_lost(Channel_no, k, Protocol_meter);
}

// ------------------------------------------------------------ transports

void comm_Meter_acq::Trace(const uint8_t* b, int n, char direction, int k) {
  // The trace is switched on per meter, by the text "LLL" in its KOMMENTAAR field. Empty reads are
  // not written.
  if (n <= 0 || k < 1 || k > Slots || Contr(k).KOMMENTAAR != "LLL" || Terminated()) return;
  const Time_record t = Sys_clock().Local_now();
  const std::string line = Comm_trace_line(t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, b, n, direction);
  // The trace writes from any thread: the line does not wait for the main
  // thread.
  Write_comm_log_line(line);
}

bool comm_Meter_acq::Meter_send(const uint8_t* frame, int length, int k) {
  // Kept for Read_echo() in the next step, which must know how many octets of its own frame an
  // echoing line returns.
  sent_length_ = length;
  bool ok = false;
  if (Serial()) {
    ok = Send(frame, length, k);  // counts the request
  } else {
    if (k >= 1 && k <= Slots) Contr(k).Request_count = Contr(k).Request_count + 1;
    ok = Gprs() ? Meter_GPRS_write(frame, length) : Meter_TCP_write(frame, length);
  }
  if (ok) Trace(frame, length, 'S', k);
  return ok;
}

// The single way in for all reads: it clears Alive_check, picks the transport and returns the
// count read, which may be short. A range that does not fit into Buffer is refused with 0 before
// anything is read.
int comm_Meter_acq::Meter_read(int offset, int count, int k, bool first_reply) {
  Channel().Alive_check = 0;
  read_ok_ = false;
  if (offset < 0 || count <= 0 || offset + count > Meter_buffer_size) return 0;
  uint8_t* out = Buffer + offset;
  int got = 0;
  if (Serial()) {
    got = Serial_read(out, count, k, first_reply);
  } else if (Gprs()) {
    got = Meter_GPRS_read(out, count);
  } else {
    const int wait = std::max<int>(Conf.ip_timeout, 1);
    got = Meter_TCP_read(out, count, first_reply ? std::max<int>(wait, Reaction_time_ms) : wait);
  }
  read_ok_ = got == count;
  Trace(out, got, 'R', k);
  return got;
}

// For the first octets of a reply the port's total time-out is raised to at least the meter's
// reaction time, then put back. Without the restoring, the end of each later piece would be
// noticed that much later.
int comm_Meter_acq::Serial_read(uint8_t* out, int count, int k, bool first_reply) {
  if (!Port()) return 0;
  if (!first_reply) return Read_answer(out, count, k);
  const Serial_timeouts table = Timeouts_of(Comm_timeouts_table, Channel().Baud_index);
  Serial_timeouts t = table;
  t.read_total_constant = std::max<uint32_t>(table.read_total_constant, static_cast<uint32_t>(Reaction_time_ms));
  Port()->Set_timeouts(t);
  const int got = Read_answer(out, count, k);
  Port()->Set_timeouts(table);
  return got;
}

// GPRS: the connection belongs to the main thread's listening socket.

bool comm_Meter_acq::Gprs_up() const { return !GPRS_adjust_request && Gprs_channel_registered(Channel_no); }

bool comm_Meter_acq::Meter_GPRS_write(const uint8_t* frame, int length) {
  if (!Gprs_up()) {
    Pause(Gprs_write_fail_pause_ms);
    return false;
  }
  const int ch = Channel_no;
  // Unread input belongs to an earlier exchange.
  Gprs_drop(ch);
  if (Terminated()) return false;
  // The main thread queues the octets behind anything still being sent.
  bool queued = false;
  // The lambda writes to a local variable by reference, so this has to be the waiting call, unlike
  // the posting one in Meter_GPRS_wait(). True means the octets are queued, not that the meter has
  // them.
  Synchronize([&] { queued = Gprs_write(ch, frame, length); });
  return queued;
}

// Waits until the channel has input. turn counts this wait, while turns belongs to the caller and
// runs on over all waits of one read, so a meter that trickles single octets cannot stretch a read
// without limit.
bool comm_Meter_acq::Meter_GPRS_wait(int& turns) {
  const int ch = Channel_no;
  for (int turn = 1;; ++turn) {
    if (Gprs_waiting(ch) > 0) {
      // Once something has come the quick look is over: the rest of the message gets the full
      // waits.
      quick_read_ = false;
      return true;
    }
    if (GPRS_adjust_request) return false;
    // The main thread reads on what the socket holds; the thread does not wait for it.
    if (Gprs_channel_registered(ch) && !Terminated()) Post_to_main([ch] { Gprs_pull(ch); });
    if (Gprs_waiting(ch) > 0) {
      quick_read_ = false;
      return true;
    }
    ++turns;
    if (turn >= 2) Pause(Gprs_turn_pause_ms);
    Channel().Alive_check = 0;
    // A quick read gives up in its first turn, before any pause. Otherwise, with gprs_timeout 5,
    // turns 2 to 6 pause one second each and the wait ends after about 5 seconds.
    if (quick_read_ || turns > Gprs_turns_per_read || turn > Conf.gprs_timeout || Terminated()) {
      quick_read_ = false;
      return false;
    }
  }
}

int comm_Meter_acq::Meter_GPRS_read(uint8_t* out, int count) {
  if (!Gprs_up()) {
    quick_read_ = false;
    Pause(Gprs_read_fail_pause_ms);
    return 0;
  }
  int got = 0, turns = 0;
  while (got < count && !Terminated()) {
    if (!Meter_GPRS_wait(turns)) break;
    got += Gprs_take(Channel_no, out + got, count - got);
  }
  quick_read_ = false;
  return got;
}

// TCP: a client of the meter's address and port.

bool comm_Meter_acq::Tcp_connected() const { return socket_ && socket_->Connected(); }

// Makes one connection attempt and returns with the socket either connected or closed; the caller
// learns which from Tcp_connected(). The socket object is created once and reused, so an earlier
// connection is closed first.
void comm_Meter_acq::Meter_open_tcp() {
  if (!socket_) socket_ = std::make_unique<Tcp_client>("Client_to_101");
  socket_->Close();
  socket_->Set_address(Channel().TELEFONI_NR, static_cast<uint16_t>(Channel().Port));
  socket_->Open();
  // The connect is bounded by ip_timeout, in slices that keep the thread
  // alive and see an end request.
  const int limit = std::max<int>(Conf.ip_timeout, 1);
  for (int waited = 0; waited < limit && !Terminated(); waited += Wait_slice_ms) {
    Channel().Alive_check = 0;
    Tcp_client::Wait_any({socket_.get()}, std::min(Wait_slice_ms, limit - waited));
    const Tcp_client::Event e = socket_->Check();
    if (e.kind == Tcp_client::Event_kind::None) continue;
    if (e.kind == Tcp_client::Event_kind::Connected)
      socket_->Mark_connected();
    else
      socket_->Close();
    break;
  }
  Channel().Alive_check = 0;
  if (!socket_->Connected()) socket_->Close();
}

void comm_Meter_acq::Meter_close_tcp() {
  if (socket_) socket_->Close();
}

bool comm_Meter_acq::Meter_TCP_write(const uint8_t* frame, int length) {
  if (!Tcp_connected()) return false;
  int sent = 0;
  while (sent < length) {
    const int w = socket_->Send(frame + sent, length - sent);
    // A send that takes nothing is tried again once the socket is writable. An error or a wait
    // without result closes the socket, and the next active Step() then reconnects.
    if (w < 0 || (w == 0 && !socket_->Wait_writable(std::max<int>(Conf.ip_timeout, 1)))) {
      socket_->Close();
      return false;
    }
    sent += w;
  }
  return true;
}

int comm_Meter_acq::Meter_TCP_read(uint8_t* out, int count, int first_wait_ms) {
  if (!Tcp_connected()) return 0;
  int got = 0;
  int wait = first_wait_ms;
  while (got < count && !Terminated()) {
    const int ready = socket_->Receive(out + got, count - got);
    if (ready > 0) {
      got += ready;
      // The longer first wait covers the meter's reaction time. After any input the ordinary
      // time-out applies, counted anew from each arrival.
      wait = std::max<int>(Conf.ip_timeout, 1);
      continue;
    }
    if (ready < 0) {
      socket_->Close();
      return got;
    }
    const Tcp_input in = Tcp_wait(wait);
    if (in == Tcp_input::closed) return got;
    if (in == Tcp_input::none) break;
  }
  return got;
}

// Waits in slices of at most 100 ms, clearing Alive_check in each: 250 ms becomes 100, 100 and 50.
// After closed the socket has already been closed here, so the caller just returns what it has.
comm_Meter_acq::Tcp_input comm_Meter_acq::Tcp_wait(int ms) {
  for (int waited = 0; waited < ms && !Terminated(); waited += Wait_slice_ms) {
    Channel().Alive_check = 0;
    Tcp_client::Wait_any({socket_.get()}, std::min(Wait_slice_ms, ms - waited));
    const Tcp_client::Event e = socket_->Check();
    if (e.kind == Tcp_client::Event_kind::None) continue;
    if (e.kind == Tcp_client::Event_kind::Readable) return Tcp_input::readable;
    // The meter closed the connection or it failed.
    socket_->Close();
    return Tcp_input::closed;
  }
  return Tcp_input::none;
}

void comm_Meter_acq::Tcp_drop_until_quiet() {
  // As the purge and its pause on a serial line: a reply the read gave up
  // on may still be coming, and it would answer the next request. A meter
  // that keeps talking is cut off after a buffer's worth.
  if (!Tcp_connected()) return;
  const int quiet = std::max<int>(Conf.ip_timeout, 1);
  Tcp_line_port port(*socket_, [this] { return !Terminated(); }, [this] { Channel().Alive_check = 0; });
  const Line_drain r = Drain_line(port, quiet, Meter_buffer_size);
  if (r.dropped > 0) Note_late_answer(Channel_no, Current_controller);
  // A meter that never falls quiet would hold the channel for hours: the
  // connection starts afresh.
  if (r.cut) Note_busy_line_closed(Channel_no, Current_controller);
  // With the socket closed, Step() finds it unconnected and goes through Tcp_reconnect() before
  // another meter is asked.
  if (r.ended || r.cut) socket_->Close();
}

// ------------------------------------------------------------ registration

void Register_Meter_acq_class() { Register_field_class<comm_Meter_acq>(comm_Meter_acq::Class_info); }
