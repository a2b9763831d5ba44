/*
 * Lets one parameter transfer at a time pass between the tool windows and the thread of the
 * controller's channel. Request_transfer or Claim_tool_transfer fills the single record under
 * transfer_lock and gives it a serial; the transfer's end is reported with that serial through
 * End_tool_write or End_tool_read, and a report for another serial is refused. The record stays
 * held after such an end until Release_tool_transfer empties it. Giving up goes through
 * Withdraw_conf_request or Take_back_tool_transfer, which must come before the release because
 * they read the channel and controller from the record.
 */
#include "core/Tool_hand_over.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "core/Channel_table.h"
#include "core/Hand_over.h"
#include "core/Protocol_codes.h"
#include "core/Threads.h"

Tool_word Converter_common_words[Converter_common_count + 1];
Tool_word Converter_device_words[Converter_devices + 1][Converter_device_count + 1];
Tool_word Module_common_words[Module_common_count + 1];
Tool_word Module_analog_table[Module_block_words];
Tool_word Module_digital_table[Module_block_words];
Tool_word Module_formula_table[Module_block_words];
Tool_word Module_control_table[Module_block_words];

std::atomic<int32_t> Module_analog_base{0}, Module_analog_fields{0}, Module_analog_rows{0};
std::atomic<int32_t> Module_digital_base{0}, Module_digital_fields{0}, Module_digital_rows{0};
std::atomic<int32_t> Module_formula_fields{0}, Module_formula_rows{0};
std::atomic<int32_t> Module_control_base{0}, Module_control_fields{0}, Module_control_rows{0};

std::atomic<uint8_t> Converter_common_write{0}, Converter_devices_write{0};
std::atomic<uint8_t> Module_common_write{0}, Module_analog_write{0}, Module_digital_write{0}, Module_control_write{0};

std::atomic<double> Transfer_progress{0};
std::atomic<int32_t> Tool_words_received{0};
std::atomic<int32_t> Tool_words_expected{0};
Parameter_write_end Parameter_write_result;

namespace {
std::mutex registration_lock;
// Callers get a copy of this pointer, so the windows object stays alive through their call even
// when another thread registers a different one meanwhile.
std::shared_ptr<Tool_windows> registered;

void Clear(Tool_word& w) {
  w.Value = 0;
  w.Confirmed = 0;
}

// The one transfer that holds the hand-over: its channel and number, so that
// the give-up takes back only its own request.
struct Held_transfer {
  bool held = false;
  int channel = 0;
  int16_t kontr = 0;
  bool write = false;
  // Every request its own number, so that the end of a transfer reaches only
  // the request it was taken from.
  uint32_t serial = 0;
  // How the master ended it, when it was a read.
  Read_end read_end = Read_end::None;
  // The window that claimed it, "" for the gateway tool's requests.
  std::string window;
};
std::mutex transfer_lock;
Held_transfer transfer;
// Not set back by a release or a reset, so a late report from an earlier transfer does not match
// the next one.
uint32_t last_serial = 0;
// The master's wait for an owed answer, by the request it took; under
// transfer_lock.
struct Owed_wait {
  uint32_t serial = 0;
  int32_t seconds = 0;
  bool connection = false;  // a new connection, not an answer, is waited for
};
Owed_wait owed_wait;

// Under transfer_lock.
Held_transfer Next_transfer(int channel, int16_t kontr, bool write) {
  // Serial 0 belongs to the empty record, so the wrap from 4294967295 skips it and goes on with 1.
  if (++last_serial == 0) ++last_serial;
  return {true, channel, kontr, write, last_serial, Read_end::None, {}};
}

constexpr int32_t Gateway_ioa = 0xEC00;

// The highest information object address the slot's IOA length carries.
int64_t Highest_ioa(const Controller_record& c) {
  // Two octets give 65535 and three give 16777215; a greater length counts as three.
  const int octets = std::min<int>(c.Inf_Obj_aadr_pikkus, 3);
  return (int64_t{1} << (8 * octets)) - 1;
}

// Checks come first and change nothing, so a refused request leaves flags and channel untouched.
// Only then is the record taken, the controller number stored and the channel thread woken.
Conf_request_result Request_transfer(const std::string& text, bool write, int32_t first, int32_t last) {
  const std::optional<int32_t> number = Typed_controller_number(text);
  if (!number) return Conf_request_result::No_number;
  const std::optional<Controller_place> at = Find_controller_slot(*number);
  if (!at) return Conf_request_result::No_controller;
  // No other thread takes the request: it would wait for nothing.
  if (!Takes_parameter_transfers(*at)) return Conf_request_result::Not_iec;
  Channel_record& ch = Channel_table[at->channel];
  // The master would cut an address longer than the controller's IOA and
  // write the words over others.
  if (write && (first < 0 || last < first || Gateway_ioa + int64_t{last} > Highest_ioa(ch.Slot[at->slot])))
    return Conf_request_result::Out_of_range;
  // The number comes from at most four characters, so it is at most 9999 and fits 16 bits.
  const auto kontr = static_cast<int16_t>(*number);
  {
    // The flags within the lock: the end of an earlier transfer, published
    // under it, cannot clear them after they were set for this one.
    std::lock_guard<std::mutex> l(transfer_lock);
    if (transfer.held) return Conf_request_result::Transfer_running;
    transfer = Next_transfer(at->channel, kontr, write);
    Conf_words_sent = 0;
    Parameter_write_result.verdict = Parameter_verdict::Running;
    if (write) {
      KV8_first_word = first;
      // Both ends count: first 10 and last 19 make 10 words. The range check above bounds last by
      // the controller's addresses, which also keeps this sum from overflowing.
      KV8_word_count = last - first + 1;
      KV8_write_request = 1;
    } else {
      KV8_write_request = 0;
    }
    KV8_transfer_active = 1;
  }
  (write ? ch.Conf_write_contr : ch.Conf_read_contr) = kontr;
  // Raised after the controller number is stored, so whoever finds the request set also finds
  // which controller it is for.
  ch.Conf_request = 1;
  Wake_channel_thread(ch);
  // Called with transfer_lock released: the mutex is not recursive, and a window asking for the
  // transfer's state from here would otherwise block itself.
  if (auto w = Registered_tool_windows()) w->Start_progress(kontr, write);
  return Conf_request_result::Requested;
}
}  // namespace

// Rows and fields count from 1 and the table is stored row by row: row 2, field 3 is index
// Module_row_words + 2. Callers must check for nullptr, the answer to a place outside the block.
Tool_word* Module_block_word(Tool_word* table, int32_t row, int32_t field) {
  if (row < 1 || row > Module_block_rows || field < 1 || field > Module_row_words) return nullptr;
  return &table[(row - 1) * Module_row_words + field - 1];
}

void Register_tool_windows(std::shared_ptr<Tool_windows> windows) {
  std::lock_guard<std::mutex> l(registration_lock);
  registered = std::move(windows);
}

std::shared_ptr<Tool_windows> Registered_tool_windows() {
  std::lock_guard<std::mutex> l(registration_lock);
  return registered;
}

// Only the first four characters count, and underscores are dropped wherever they stand: "12__"
// gives 12 and "____" gives nothing. A typed 0 is returned as a number; Find_controller_slot then
// refuses it.
std::optional<int32_t> Typed_controller_number(const std::string& text) {
  std::string digits;
  for (char c : text.substr(0, 4))
    if (c != '_') digits += c;
  int32_t n = 0;
  const char* end = digits.data() + digits.size();
  const auto r = std::from_chars(digits.data(), end, n);
  // from_chars stops at the first character that does not fit and accepts a minus sign, so the end
  // pointer and the sign are both checked: "12a" and "-5" are refused.
  if (digits.empty() || r.ec != std::errc() || r.ptr != end || n < 0) return std::nullopt;
  return n;
}

// Zero is refused before the search, so slots whose Kontr is 0 do not match. If a number stands in
// several slots, the lowest channel wins, then the lowest slot.
std::optional<Controller_place> Find_controller_slot(int32_t kontr) {
  if (kontr <= 0) return std::nullopt;
  for (int c = 1; c <= Channel_count; ++c)
    for (int s = 1; s <= Controller_slots; ++s)
      if (Channel_table[c].Slot[s].Kontr == kontr) return Controller_place{c, s};
  return std::nullopt;
}

std::string Conf_request_text(Conf_request_result r) {
  switch (r) {
    case Conf_request_result::Requested: return "";
    case Conf_request_result::No_number: return "No controller number";
    case Conf_request_result::No_controller: return "No controller with this number";
    case Conf_request_result::Transfer_running: {
      // The operator is told which window to wait for, when one holds it.
      const std::string holder = Tool_transfer_window();
      return holder.empty() ? "Another transfer is running"
                            : "A transfer of the window \"" + holder + "\" is running: wait until it ends.";
    }
    case Conf_request_result::Out_of_range: return "The words lie beyond the controller's addresses";
    case Conf_request_result::Not_iec: return "The controller does not take parameter transfers";
  }
  return "";
}

// The range 0, 0 only fills the parameters: Request_transfer looks at it for writes alone.
Conf_request_result Request_conf_read(const std::string& kontr) { return Request_transfer(kontr, false, 0, 0); }
Conf_request_result Request_conf_write(const std::string& kontr, int32_t first, int32_t last) {
  return Request_transfer(kontr, true, first, last);
}

std::string Tool_transfer_window() {
  std::lock_guard<std::mutex> l(transfer_lock);
  return transfer.held ? transfer.window : std::string();
}

bool Tool_transfer_running() {
  std::lock_guard<std::mutex> l(transfer_lock);
  return transfer.held;
}

// True while the held request still waits to be taken up. The record is copied under the lock and
// the channel flag read afterwards, so the answer may be out of date as soon as it is returned.
bool Conf_request_pending() {
  Held_transfer t;
  {
    std::lock_guard<std::mutex> l(transfer_lock);
    t = transfer;
  }
  return t.held && t.channel >= 1 && t.channel <= Channel_count && Channel_table[t.channel].Conf_request == 1;
}

bool Takes_parameter_transfers(const Controller_place& at) {
  return at.channel >= 1 && at.channel <= Channel_count && Is_iec_master_code(Channel_table[at.channel].Protocol_code);
}

namespace {
std::string Words_text(int32_t first, int32_t last) {
  return first == last ? "word " + std::to_string(first)
                       : "words " + std::to_string(first) + " to " + std::to_string(last);
}
}  // namespace

// With Link_lost, words 11 to 20 and written words 1 to 10, the text ends "was lost at words 11 to
// 20; words 1 to 10 were written and not activated". A written_first of 0 leaves that ending out.
// Running and Done give an empty text.
std::string Parameter_failure_text(Parameter_verdict v, int32_t first, int32_t last, int32_t written_first,
                                   int32_t written_last) {
  const std::string words = Words_text(first, last);
  switch (v) {
    case Parameter_verdict::Refused: return "The controller refused " + words;
    case Parameter_verdict::Unconfirmed: return "The controller did not confirm " + words;
    case Parameter_verdict::Link_lost: {
      // What stands in the device now without the reset that activates it.
      const std::string written =
          written_last >= written_first && written_first > 0
              ? "; " + Words_text(written_first, written_last) + (written_first == written_last ? " was" : " were") +
                    " written and not activated"
              : "";
      return "The connection to the controller was lost at " + words + written;
    }
    case Parameter_verdict::Not_confirming:
      return "The controller does not confirm parameter writes: nothing was sent";
    case Parameter_verdict::Running:
    case Parameter_verdict::Done: break;
  }
  return "";
}

std::string Parameter_write_failure() {
  const Parameter_write_end& r = Parameter_write_result;
  return Parameter_failure_text(r.verdict, r.first, r.last, r.written_first, r.written_last);
}

// Stored without comparing the serial; the readers do that, so a wait published for an ended
// transfer is not shown for the next one. Negative seconds become 0.
void Publish_owed_wait(uint32_t serial, int32_t seconds) {
  std::lock_guard<std::mutex> l(transfer_lock);
  owed_wait = {serial, std::max(seconds, 0), false};
}

// Replaces an owed answer's wait, so Owed_wait_seconds gives 0 from here until Publish_owed_wait
// stores seconds again.
void Publish_connection_wait(uint32_t serial) {
  std::lock_guard<std::mutex> l(transfer_lock);
  owed_wait = {serial, 0, true};
}

bool Connection_wait_shown() {
  std::lock_guard<std::mutex> l(transfer_lock);
  // held is tested too because after a reset both serials are 0 and would match with no transfer
  // there.
  return transfer.held && owed_wait.serial == transfer.serial && owed_wait.connection;
}

int32_t Owed_wait_seconds() {
  std::lock_guard<std::mutex> l(transfer_lock);
  return transfer.held && owed_wait.serial == transfer.serial ? owed_wait.seconds : 0;
}

std::string Owed_wait_text(int32_t seconds) {
  return "Waiting for the controller's answer to the previous write (up to " + std::to_string(seconds) + " s)";
}

// Takes the record only: unlike Request_transfer it sets no channel request, raises no KV8 flags
// and wakes no thread. Returns false and changes nothing while another transfer is held.
bool Claim_tool_transfer(int channel, int16_t kontr, bool write, const std::string& window) {
  std::lock_guard<std::mutex> l(transfer_lock);
  if (transfer.held) return false;
  transfer = Next_transfer(channel, kontr, write);
  transfer.window = window;
  Parameter_write_result.verdict = Parameter_verdict::Running;
  return true;
}

uint32_t Held_transfer_serial() {
  std::lock_guard<std::mutex> l(transfer_lock);
  return transfer.serial;
}

// Does not free the record. New requests are refused until the release, so they cannot set the
// verdict back to Running before the result has been read.
bool End_tool_write(uint32_t serial, Parameter_verdict verdict, int32_t first, int32_t last, int32_t written_first,
                    int32_t written_last) {
  std::lock_guard<std::mutex> l(transfer_lock);
  if (transfer.serial != serial) return false;
  Parameter_write_result.first = first;
  Parameter_write_result.last = last;
  Parameter_write_result.written_first = written_first;
  Parameter_write_result.written_last = written_last;
  // Stored after the ranges: while the verdict is still Running, they may be those of an earlier
  // write.
  Parameter_write_result.verdict = verdict;
  // Claim_tool_transfer does not raise these flags, so a claimed write that finds
  // KV8_write_request at 0 leaves KV8_transfer_active as it is.
  if (KV8_write_request) {
    KV8_write_request = 0;
    KV8_transfer_active = 0;
  }
  return true;
}

bool End_tool_read(uint32_t serial, Read_end how, bool& gateway) {
  gateway = false;
  std::lock_guard<std::mutex> l(transfer_lock);
  // A read's end never ends a write, and a read ends once: a link lost
  // after its termination does not undo it.
  if (transfer.serial != serial || transfer.write || transfer.read_end != Read_end::None) return false;
  transfer.read_end = how;
  // One exchange both reads and clears the flag, so gateway tells whether this read had it raised.
  // On a refused end gateway stays false.
  gateway = KV8_transfer_active.exchange(0) != 0;
  return true;
}

// None covers three cases: nothing held, a read still running and a read that ended with Done. Any
// other end is passed on as it is.
Read_end Tool_read_ended_early() {
  std::lock_guard<std::mutex> l(transfer_lock);
  if (!transfer.held || transfer.read_end == Read_end::Done) return Read_end::None;
  return transfer.read_end;
}

// Touches only the record, not the channel's request or timeout. The serial becomes 0, so a later
// report with the old serial is refused.
void Release_tool_transfer() {
  std::lock_guard<std::mutex> l(transfer_lock);
  transfer = {};
}

bool Withdraw_conf_request() {
  Held_transfer t;
  {
    std::lock_guard<std::mutex> l(transfer_lock);
    t = transfer;
  }
  if (!t.held) return false;
  Channel_record& ch = Channel_table[t.channel];
  uint8_t pending = 1;
  // Exchanging 1 for 0 decides the race with the thread that takes the request: false means it was
  // no longer waiting, and the controller number is then left alone.
  if (!ch.Conf_request.compare_exchange(pending, 0)) return false;
  // The number is cleared only if it is still this transfer's, so one stored since by another
  // request stays.
  int16_t mine = t.kontr;
  (t.write ? ch.Conf_write_contr : ch.Conf_read_contr).compare_exchange(mine, 0);
  return true;
}

void Take_back_tool_transfer() {
  Held_transfer t;
  {
    std::lock_guard<std::mutex> l(transfer_lock);
    t = transfer;
  }
  if (!t.held || t.channel < 1 || t.channel > Channel_count) return;
  // The result is not needed: whether the request was still waiting or already taken, the timeout
  // is cleared next. At 0 the one-second tick no longer expires the transfer.
  Withdraw_conf_request();
  // Taken already: the master's own transfer time, which holds a reset and
  // an initialisation back, is given back with it.
  Channel_table[t.channel].Conf_timeout = 0;
}

// A baud index outside 1 to 12 uses entry 0 of the table. On network links the time is multiplied
// by Conf_network_factor, and the product must stay within 32767 to survive the cast.
int16_t Conf_transfer_seconds(uint8_t protocol_code, int32_t baud_index) {
  const int16_t t = Conf_timeout_table[baud_index >= 1 && baud_index <= 12 ? baud_index : 0];
  const bool network = Is_iec_gprs_code(protocol_code) || Is_iec_tcp_code(protocol_code);
  return network ? static_cast<int16_t>(t * Conf_network_factor) : t;
}

double Percent_of(int32_t done, int32_t whole) {
  if (whole <= 0) return 0;
  // Converting done first keeps the fraction and avoids integer overflow: 1 of 8 gives 12.5. The
  // result is not capped, so 12 of 10 gives 120.
  return static_cast<double>(done) * 100.0 / whole;
}

// 0 also stands for a negative index or no registered windows, so the caller cannot tell these
// from a word that holds 0. The upper bound is left to Get_word.
uint16_t Get_conf_word(int32_t index) {
  const auto w = Registered_tool_windows();
  return w && index >= 0 ? w->Get_word(index) : 0;
}

bool Set_conf_word(int32_t index, uint16_t value, uint8_t& changed_a, uint8_t& changed_b, uint16_t mask) {
  const auto w = Registered_tool_windows();
  // Without the gateway tool there is no image to store into.
  if (!w || index < 0) return false;
  return w->Set_word(index, value, changed_a, changed_b, mask);
}

void Reset_tool_hand_over() {
  Register_tool_windows(nullptr);
  for (auto& w : Converter_common_words) Clear(w);
  for (auto& d : Converter_device_words)
    for (auto& w : d) Clear(w);
  for (auto& w : Module_common_words) Clear(w);
  for (Tool_word* t : {Module_analog_table, Module_digital_table, Module_formula_table, Module_control_table})
    for (int i = 0; i < Module_block_words; ++i) Clear(t[i]);
  // A braced list needs pointers of one type, so 32-bit values and 8-bit flags have separate
  // loops; a new item belongs in the list of its own type.
  for (auto* g : {&Module_analog_base, &Module_analog_fields, &Module_analog_rows, &Module_digital_base,
                  &Module_digital_fields, &Module_digital_rows, &Module_formula_fields, &Module_formula_rows,
                  &Module_control_base, &Module_control_fields, &Module_control_rows, &Tool_words_received,
                  &Tool_words_expected, &KV8_first_word, &KV8_word_count, &Conf_words_sent})
    *g = 0;
  for (auto* f : {&Converter_common_write, &Converter_devices_write, &Module_common_write, &Module_analog_write,
                  &Module_digital_write, &Module_control_write, &KV8_transfer_active, &KV8_write_request,
                  &Converter_read_active, &Module_read_active})
    *f = 0;
  Transfer_progress = 0;
  Parameter_write_result.verdict = Parameter_verdict::Running;
  Parameter_write_result.first = Parameter_write_result.last = 0;
  // This call and the next lock transfer_lock themselves, so the reset must not run with it held.
  Publish_owed_wait(0, 0);
  Release_tool_transfer();
}
