// The numeric display board thread: values, colours, the clock and the
// switch-on, switch-off and brightness commands.
#include <cmath>
#include <cstdio>

#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Settings_file.h"
#include "field/Boards.h"

namespace {
constexpr int Colour_refused_pause_ms = 100;
constexpr int Object_retry_pause_ms = 50;
constexpr int Clock_text_refused_pause_ms = 10;
constexpr int Failure_pause_ms = 50;
constexpr int Tries_per_value = 7;
constexpr int Clock_retries = 6;  // beyond the first send
constexpr int Highest_module_number = 99;
constexpr uint8_t Reply_ok = 'O';
constexpr uint8_t Reply_end = 0xFF;
constexpr uint8_t Unshowable_bit = 0x01;

const Field_class Board_N_class = [] {
  Field_class c;
  c.name = "NBOARD";
  c.class_name = "Comm_Board_N";
  c.rts_by_hand = true;
  c.line_of = &Board_line;
  return c;
}();

// The module range is part of the test because Next_object indexes the board's Module array with
// KILBI_KONTR as soon as this returns true.
bool Numeric_shows(const Object_record& o) {
  return o.KILBI_KONTR >= 1 && o.KILBI_KONTR <= Board_modules && o.TUUP >= 10 && o.TUUP <= 19;
}
// Zero means the state was already taken, as Take_newer leaves it; each other value is news for
// this board.
bool Numeric_takes(uint8_t state) { return state != 0; }

// The module number's two digits follow the start octet and "VELSKURA ".
constexpr size_t Module_digits_at = 10;

// Names the module (0: all) in a command frame; false for a frame too short.
bool Address_frame(std::vector<uint8_t>& f, int module) {
  if (f.size() < Module_digits_at + 2) return false;
  // The digits go out as plain values, not as characters: module 42 gives the bytes 4 and 2. A
  // number outside 0..99 falls back to 0 and so addresses every module.
  const int m = module >= 0 && module <= Highest_module_number ? module : 0;
  f[Module_digits_at] = static_cast<uint8_t>(m / 10);
  f[Module_digits_at + 1] = static_cast<uint8_t>(m % 10);
  return true;
}

std::vector<uint8_t> Command_frame(int module, const char* word, int word_length) {
  // The two trailing zeros reserve the digit places, so the frame is exactly the 12 bytes
  // Address_frame asks for and its result needs no test here.
  std::vector<uint8_t> f = {0x07, 'V', 'E', 'L', 'S', 'K', 'U', 'R', 'A', ' ', 0, 0};
  Address_frame(f, module);
  f.insert(f.end(), word, word + word_length);
  return f;
}
}  // namespace

std::vector<uint8_t> Numeric_text_frame(int module, const std::string& text) {
  std::vector<uint8_t> f = Command_frame(module, "TEXT  ", 6);
  // The text field has a fixed width of six: a shorter text is filled up with zero bytes, a longer
  // one is cut.
  for (size_t i = 0; i < 6; ++i) f.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
  return f;
}

std::vector<uint8_t> Numeric_colour_frame(int module, int32_t colour) {
  std::vector<uint8_t> f = Command_frame(module, "COL   ", 6);
  // The three low bytes follow, highest first: 0x123456 is sent as 12 34 56 (hex). Bits above the
  // 24th are dropped.
  const uint32_t c = static_cast<uint32_t>(colour);
  f.push_back(static_cast<uint8_t>(c >> 16));
  f.push_back(static_cast<uint8_t>(c >> 8));
  f.push_back(static_cast<uint8_t>(c));
  return f;
}

std::vector<uint8_t> Numeric_brightness_frame(int module, int16_t brightness) {
  std::vector<uint8_t> f = Command_frame(module, "BRIGH ", 6);
  f.push_back(static_cast<uint8_t>(brightness & 0xFF));
  return f;
}

std::vector<uint8_t> Numeric_on_frame(int module) { return Command_frame(module, "ON", 2); }
std::vector<uint8_t> Numeric_off_frame(int module) { return Command_frame(module, "OFF", 3); }

// Fits a value into the display's six characters: 1234.567 rounds to 1234.6, prints as "1234.6000"
// and is cut to "1234.6".
std::string Numeric_value_text(double value, bool* unshowable) {
  *unshowable = false;
  if (!std::isfinite(value)) {
    *unshowable = true;
    return " E   E";
  }
  // Five significant digits, then four decimals; more than five digits
  // before the point would need the exponent.
  char buf[64];
  // Rounding comes before the limit test, because it can add a digit: 99999.6 becomes 1.0000e+05
  // and is then refused as too wide.
  std::snprintf(buf, sizeof buf, "%.4e", value);
  double r = std::strtod(buf, nullptr);
  if (r == 0) r = 0;  // no "-0.0000"
  if (std::fabs(r) >= 100000.0) {
    *unshowable = true;
    return " E   E";
  }
  std::snprintf(buf, sizeof buf, "%.4f", r);
  // The cut does not round, and a minus sign takes one of the six places: -1.2346 shows as
  // "-1.234".
  return std::string(buf).substr(0, 6);
}

std::string Numeric_clock_text(int hour, int minute) {
  char buf[16];
  // Fills the six places exactly, 9:05 giving "09-05."; the remainders keep each number to two
  // digits.
  std::snprintf(buf, sizeof buf, "%02d-%02d.", hour % 100, minute % 100);
  return buf;
}

// Each pair of latch values shares a colour, so the Unshowable_bit that Object_step may add does
// not change it: 2 and 3 both give alarm_color.
int32_t Numeric_colour_of(uint8_t latch) {
  switch (latch) {
    case 0: case 1: return Conf.ok_color;
    case 2: case 3: return Conf.alarm_color;
    case 4: case 5: return Conf.critical_color;
    case 16: case 17: return Conf.error_color;
    case 18: case 19: return Conf.error_alarm_color;
    default: return Conf.impossible_color;
  }
}

Comm_Board_N::Comm_Board_N(uint8_t record, Thread_mark mark) : Board_thread(record, std::move(mark), Board_N_class) {}

bool Comm_Board_N::Reopen_logged() const { return Conf.log_level == 3; }

void Comm_Board_N::Failure_pauses() {
  Record_line_errors(0);
  Pause(Failure_pause_ms);
}

// Board_reopen asks this after clearing its count, so a refusal costs a full new round of
// failures. A used module that is still unknown or merely failing is enough to refuse.
bool Comm_Board_N::Reopen_wanted() const {
  // Only a board none of whose used modules answers is re-opened.
  for (int m = 1; m <= Board_modules; ++m)
    if (Board().Module[m].Board_module_used && Board().Module[m].Board_module_state != Board_module_failed)
      return false;
  return true;
}

bool Comm_Board_N::Send_frame(const std::vector<uint8_t>& frame) {
  return Send(frame.data(), static_cast<int>(frame.size()), 0);
}

// Two answers count as acceptance: 'O' 0xFF, and 'O' 'O' 0xFF, whose third byte is read only when
// the second is another 'O'.
bool Comm_Board_N::Read_ok() {
  uint8_t b[2] = {};
  if (Read_answer(b, 2, 0) != 2 || b[0] != Reply_ok) return false;
  if (b[1] == Reply_end) return true;
  if (b[1] != Reply_ok) return false;
  uint8_t end = 0;
  return Read_answer(&end, 1, 0) == 1 && end == Reply_end;
}

void Comm_Board_N::Step() {
  if (Retry_unopened_port()) return;
  switch (Step_state) {
    case Numeric_object: Object_step(); break;
    case Numeric_all_modules: All_modules_step(); break;
    case Numeric_clock: Clock_step(); break;
    default: Idle(); break;
  }
}

void Comm_Board_N::Idle() {
  Step_state = Numeric_idle;
  // Commands wait until a running walk has ended; the clock below is looked at between two objects
  // of a walk as well.
  if (!Walk_active) {
    bool asked = true;
    // Each request is taken by an exchange, so one set again while its frames go out is kept for a
    // later round. Switching on also drops a waiting switch-off; a waiting brightness request
    // stays for a later idle step.
    if (Numeric_on_request.exchange(0)) {
      Numeric_off_request = 0;
      Prepared = Numeric_on_frame(0);
    } else if (Numeric_off_request.exchange(0)) {
      Prepared = Numeric_off_frame(0);
    } else if (Numeric_brightness_request.exchange(0)) {
      Prepared = Numeric_brightness_frame(0, Numeric_brightness);
    } else {
      asked = false;
    }
    if (asked) {
      // All_modules_step counts up before it sends, so 0 makes module 1 the first. It also
      // rewrites the module digits in Prepared for each module.
      Current_module = 0;
      Step_state = Numeric_all_modules;
      return;
    }
  }
  const int16_t clock_module = Conf.time_brd_address;
  if (clock_module >= 1 && clock_module <= Highest_module_number) {
    const Time_record now = Current_time_record.Get();
    if (static_cast<int16_t>(now.wMinute) != Last_clock_minute) {
      // Noted before anything is sent: a clock text that is given up is not tried again until the
      // minute changes.
      Last_clock_minute = static_cast<int16_t>(now.wMinute);
      Current_module = static_cast<uint16_t>(clock_module);
      Retry_count = 0;
      Clock_text_done = false;
      Prepared = Numeric_text_frame(clock_module, Numeric_clock_text(now.wHour, now.wMinute));
      Step_state = Numeric_clock;
      return;
    }
  }
  if (Walk_step(Numeric_refresh_flag, &Numeric_shows, &Numeric_takes, false)) Step_state = Numeric_object;
}

// Sends the value, then its colour. The text is made anew at each try, so a repeat carries the
// current Board_value.
void Comm_Board_N::Object_step() {
  Object_record* o = Object_at(Taken);
  if (!o || o->KILBI_KONTR < 1 || o->KILBI_KONTR > Board_modules) {
    Step_state = Numeric_idle;
    return;
  }
  Current_module = o->KILBI_KONTR;
  std::string text = "-----";
  bool unshowable = !o->Running;
  if (o->Running) text = Numeric_value_text(o->Board_value, &unshowable);
  // Marks the latch, not Board_state, so a newer state written meanwhile is not disturbed. If
  // Take_newer replaces the latch after a failure, the next try sets the bit again.
  if (unshowable) o->Board_latch |= Unshowable_bit;
  Send_frame(Numeric_text_frame(Current_module, text));
  if (Read_ok()) {
    Module_ok(Current_module);
    // A refused colour is not repeated: the value shows in its last colour.
    Send_frame(Numeric_colour_frame(Current_module, Numeric_colour_of(o->Board_latch)));
    if (!Read_ok()) Pause(Colour_refused_pause_ms);
    Step_state = Numeric_idle;
    return;
  }
  // The result is not needed: with a newer state the next try uses its latch, with none it repeats
  // the old one. The retry count runs on in both cases.
  Take_newer(*o, &Numeric_takes);
  Module_failed(Current_module, true);
  Pause(Object_retry_pause_ms);
  // After seven failed tries the state is handed back and the walk goes on with the next object,
  // so one silent module cannot hold up the others for good.
  if (++Retry_count >= Tries_per_value) {
    Give_back(*o);
    Retry_count = 0;
    Step_state = Numeric_idle;
  } else {
    Step_state = Numeric_object;
  }
}

void Comm_Board_N::All_modules_step() {
  if (Current_module >= Board_modules) {
    Step_state = Numeric_idle;
    return;
  }
  ++Current_module;
  // The walk marks a module as used when an object shows on it; the clock's module may have no
  // object and is therefore let through by its number. A skipped module ends this step, and the
  // next step takes the following one.
  if (!Board().Module[Current_module].Board_module_used && Current_module != Conf.time_brd_address) return;
  if (!Address_frame(Prepared, Current_module)) return;
  Send_frame(Prepared);
  // The answer is read but not judged: a command goes to each module once, and a refusal counts
  // neither as a retry nor as a module failure.
  Read_ok();
}

void Comm_Board_N::Clock_step() {
  const int m = Current_module;
  if (!Clock_text_done) {
    Send_frame(Prepared);
    if (!Read_ok()) {
      Pause(Clock_text_refused_pause_ms);
      // Text and colour share this one count, so refusals of the text leave fewer repeats for the
      // colour.
      if (Retry_count > Clock_retries) {
        Retry_count = 0;
        Step_state = Numeric_idle;
      } else {
        ++Retry_count;
      }
      return;
    }
    // The clock's module may lie above Board_modules; then this only clears the re-open count. A
    // clock that does not answer is never reported through Module_failed, so it cannot bring about
    // a re-open.
    Module_ok(m);
    Clock_text_done = true;
  }
  // A refused colour is repeated, not the text the module took.
  Send_frame(Numeric_colour_frame(m, Conf.time_color));
  if (!Read_ok() && Retry_count <= Clock_retries) {
    Pause(Colour_refused_pause_ms);
    ++Retry_count;
    return;
  }
  Retry_count = 0;
  Step_state = Numeric_idle;
}

void Register_numeric_board_class() { Register_field_class<Comm_Board_N>(Board_N_class); }
