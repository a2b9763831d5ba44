// The boards' shared bookkeeping and the mimic board thread.
#include "field/Boards.h"

#include <algorithm>

#include "core/Code_tables.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Logs.h"
#include "core/Object_updates.h"
#include "core/Ralvo_images.h"
#include "core/Serial_tables.h"
#include "core/Settings_file.h"

namespace {
constexpr int Open_retry_ms = 600;
constexpr int Reopen_close_pause_ms = 200;
constexpr int Reopen_pause_base_ms = 200;
constexpr int Reopen_pause_per_port_ms = 3;
constexpr uint16_t Errors_wrap = 0xFFFF;
constexpr int Tries_per_frame = 7;

constexpr int Mimic_settle_ms = 500;
constexpr int Mimic_ack_pause_ms = 8;
constexpr int Mimic_retry_pause_ms = 6;
constexpr int Mimic_failure_pause_1_ms = 6;
constexpr int Mimic_failure_pause_2_ms = 30;

const Field_class MBoard_class = [] {
  Field_class c;
  c.name = "MBOARD";
  c.class_name = "Comm_MBoard";
  c.rts_by_hand = true;
  c.line_of = &Board_line;
  return c;
}();

// The module range guards the Module array, which Next_object indexes right after this test. The
// output number is not judged here but in Build_frames.
bool Mimic_shows(const Object_record& o) {
  return o.KILBI_KONTR >= 1 && o.KILBI_KONTR <= Board_modules &&
         (Is_digital_input_code(o.TUUP) || o.TUUP == Type_B_PS);
}
// The states with a frame plan start at 0x10. Lower ones stay in Board_state untouched, since
// Take_newer tests before it takes.
bool Mimic_takes(uint8_t state) { return state > 15; }
}  // namespace

// ------------------------------------------------------------ shared

Line_record Board_line(uint8_t record) { return Line_record(Board_table[record <= 2 ? record : 0]); }

Board_thread::Board_thread(uint8_t record, Thread_mark mark, const Field_class& cls)
    : Field_thread(record, std::move(mark), cls) {}

// Null when the board's channel number is outside the table. The callers then skip the status
// reports, while the module states and error counts are kept all the same.
Channel_record* Board_thread::Board_channel() const {
  const uint8_t c = Board().Channel;
  return c >= 1 && c <= Channel_count ? &Channel_table[c] : nullptr;
}

void Board_thread::Channel_reset() {
  // A re-open keeps the modules' states and the walk where it was.
  if (Reinit_flag) return;
  Walk_position = 0;
  Walk_active = false;
  Taken = 0;
  for (int m = 1; m <= Board_modules; ++m) {
    Board().Module[m].Board_module_state = Board_module_unknown;
    Module_failures[m] = 0;
  }
  if (Channel_record* ch = Board_channel()) {
    // A status left raised from before must go here: the module states have just become unknown,
    // and Module_ok lowers the status only for a module that was failed.
    Clear_status_bit(ch->Ralvo_aadr, ch->Oleku_TS, 0);
    Set_BI_status_object(ch->Oleku_BI_IEC_S, 0);
  }
}

// Returns true even when the port has just been opened, so the caller ends its step and does its
// work in the next one. Step_state is not touched here.
bool Board_thread::Retry_unopened_port() {
  if (Port_open()) return false;
  Pause(Open_retry_ms);
  // The thread may have been told to stop during the pause; then the port stays closed.
  if (!Terminated()) Open_port();
  return true;
}

// The board has one status for all its modules. Leaving m out lets the callers ask about the
// others whether or not m's own state has been updated yet.
bool Board_thread::Any_module_failed_except(int m) const {
  for (int s = 1; s <= Board_modules; ++s)
    if (s != m && Board().Module[s].Board_module_state == Board_module_failed) return true;
  return false;
}

// Counts one failed exchange and moves the module to failing, then to failed. With Max_failures at
// 3, the first two failures leave it failing and the third makes it failed.
void Board_thread::Module_failed(int m, bool log_reopen) {
  // Comes before the range test, so a number without a module record still gets the error record
  // and the pauses.
  Failure_pauses();
  if (m < 1 || m > Board_modules) return;
  Board_module& bm = Board().Module[m];
  bm.Board_module_errors.Count_up_wrapping(Errors_wrap);
  // Read before the state is overwritten: below, it tells whether the module fails anew. A failed
  // module stays failed until Module_ok.
  const uint8_t was = bm.Board_module_state;
  if (was != Board_module_failed) bm.Board_module_state = Board_module_failing;
  if (Module_failures[m] < Failures_max) ++Module_failures[m];
  if (Module_failures[m] < Conf.Max_failures) return;
  // The first failed module raises the board's status; a further one finds it raised already.
  if (was != Board_module_failed && !Any_module_failed_except(m)) {
    if (Channel_record* ch = Board_channel()) {
      Set_status_bit(ch->Ralvo_aadr, ch->Oleku_TS, 1);
      Set_BI_status_object(ch->Oleku_BI_IEC_S, 1);
    }
  }
  bm.Board_module_state = Board_module_failed;
  // Reached at each failure from the limit on, not just at the first, which is how the re-open
  // count grows.
  Board_reopen(log_reopen);
}

void Board_thread::Module_ok(int m) {
  // An answer from one module proves the line works, so the count toward a re-open starts again
  // for the whole board, even for a number without a module record.
  Reopen_count = 0;
  if (m < 1 || m > Board_modules) return;
  Module_failures[m] = 0;
  Board_module& bm = Board().Module[m];
  const uint8_t was = bm.Board_module_state;
  if (was == Board_module_answering) return;
  bm.Board_module_state = Board_module_answering;
  // Only a raised status is cleared: a module that was failing or not yet
  // known left it as it was.
  if (was == Board_module_failed && !Any_module_failed_except(m)) {
    if (Channel_record* ch = Board_channel()) {
      Clear_status_bit(ch->Ralvo_aadr, ch->Oleku_TS, 1);
      Set_BI_status_object(ch->Oleku_BI_IEC_S, 0);
    }
  }
}

// Closes and opens the port once the failures have passed the configured count. True means that an
// attempt was made, not that the port is open; the callers here do not use it.
bool Board_thread::Board_reopen(bool log) {
  if (!Station_active || Reopen_lock_held()) return false;
  ++Reopen_count;
  // With error_count_for_reinit at 5, five calls return here and the sixth goes on. A negative
  // setting counts as 0, so the first call goes on.
  if (Reopen_count <= static_cast<uint32_t>(std::max(Conf.error_count_for_reinit, 0))) return false;
  // One attempt: the guard goes when this returns, whether the port came
  // back or not, so that no other thread's writes wait on this board.
  Reopen_guard guard;
  // Another thread may have taken the guard since the look above. The count is still over the
  // limit, so the next failure tries again at once.
  if (!guard.Held()) return false;
  Reopen_count = 0;
  if (!Reopen_wanted()) return false;
  Pause(Conf.delay_before_reinit);
  if (log && Reopen_logged()) {
    const Channel_record* ch = Board_channel();
    Write_cs_log(Reopen_log_text(), ch ? ch->Kanal : Board().Channel, Line_settings().Port());
  }
  const int32_t state = Step_state;
  Close_port();
  Pause(Reopen_close_pause_ms);
  // Must be set before Open_port: it is what makes Channel_reset keep the module states and the
  // walk.
  Reinit_flag = 1;
  Open_port();
  // The step in hand goes on where it was.
  Step_state = state;
  guard.Release();
  // Made after the release so that other threads need not wait for it. The length depends on the
  // port number, which spreads the boards out: port 4 waits 4 * 3 + 200 = 212 ms.
  Pause(Line_settings().Port() * Reopen_pause_per_port_ms + Reopen_pause_base_ms);
  return true;
}

// Finds the next object with a state to show and takes that state into its latch. Walk_position
// moves with the search, so the next call goes on behind the object returned; 0 means the end was
// reached and the next walk starts at object 1.
int32_t Board_thread::Next_object(bool (*shows)(const Object_record&), bool (*takes)(uint8_t), bool needs_output) {
  for (int32_t p = Walk_position + 1; p <= Object_count; ++p) {
    Walk_position = p;
    Object_record* o = Object_at(p);
    if (!o || !shows(*o)) continue;
    // Set before the tests for output and news, so that commands to all modules also reach one
    // whose objects have nothing new.
    Board().Module[o->KILBI_KONTR].Board_module_used = 1;
    if (needs_output && o->KK_VALJUND == 0) continue;
    if (!Take_newer(*o, takes)) continue;
    return p;
  }
  Walk_position = 0;
  return 0;
}

bool Board_thread::Walk_step(std::atomic<uint8_t>& refresh, bool (*shows)(const Object_record&),
                             bool (*takes)(uint8_t), bool needs_output) {
  if (!Walk_active) {
    // The flag is taken at the start of a walk. One set during the walk stays and starts another,
    // which catches objects already passed.
    if (!refresh.exchange(0)) {
      // Nothing to show: the next look after the pause.
      Pause(Idle_pause_ms);
      return false;
    }
    Walk_active = true;
  }
  Taken = Next_object(shows, takes, needs_output);
  if (Taken == 0) {
    Walk_active = false;
    Pause(Idle_pause_ms);
    return false;
  }
  // Needs no null test, since Next_object has just found the object and checked its module number.
  Current_module = Object_at(Taken)->KILBI_KONTR;
  Retry_count = 0;
  return true;
}

// Puts the unsent state back only if Board_state is still zero; a newer state written meanwhile
// wins. No refresh flag is set, so it goes out when a later walk reaches the object.
void Board_thread::Give_back(Object_record& o) {
  uint8_t zero = 0;
  o.Board_state.compare_exchange(zero, o.Board_latch);
}

bool Board_thread::Take_newer(Object_record& o, bool (*takes)(uint8_t)) {
  if (!takes(o.Board_state)) return false;
  // Look and take are separate steps, so the value taken may differ from the one tested and is
  // tested again.
  const uint8_t s = o.Board_state.exchange(0);
  if (!takes(s)) {
    // Changed between the look and the take to one this board does not
    // show: left for whoever wrote it.
    uint8_t zero = 0;
    // Succeeds only while the state is still zero, so a value written after the take is not
    // overwritten by the older one.
    o.Board_state.compare_exchange(zero, s);
    return false;
  }
  o.Board_latch = s;
  return true;
}

// ------------------------------------------------------------ mimic board

Mimic_frame_plan Mimic_plan(uint8_t state, bool two_leds) {
  // With two LEDs, offset 0 is the object's output and offset 1 the one after it. State 0x12 gives
  // three frames: error to the first, on to the second, off to the first. With one LED, the same
  // state is a single on frame.
  Mimic_frame_plan p;
  auto single = [&](uint8_t code) {
    p.count = 1;
    p.frames[0] = {0, code};
  };
  auto two = [&](std::initializer_list<Mimic_frame_plan::Frame> f) {
    p.count = static_cast<int>(f.size());
    std::copy(f.begin(), f.end(), p.frames);
  };
  switch (state) {
    case 0x10:
      two_leds ? two({{1, Mimic_led_on}, {0, Mimic_led_on}}) : single(Mimic_led_off);
      break;
    case 0x11:
      two_leds ? two({{1, Mimic_led_error}, {1, Mimic_led_off}, {0, Mimic_led_on}}) : single(Mimic_led_off);
      break;
    case 0x12:
      two_leds ? two({{0, Mimic_led_error}, {1, Mimic_led_on}, {0, Mimic_led_off}}) : single(Mimic_led_on);
      break;
    case 0x13:
    case 0x33:
      two_leds ? two({{1, Mimic_led_error}, {0, Mimic_led_error}, {1, Mimic_led_off}, {0, Mimic_led_off}})
               : single(Mimic_led_off);
      break;
    case 0x30:
      two_leds ? two({{1, Mimic_led_blink_on}, {0, Mimic_led_blink_on}}) : single(Mimic_led_blink_off);
      break;
    case 0x31:
      two_leds ? two({{1, Mimic_led_error}, {1, Mimic_led_off}, {0, Mimic_led_blink_on}})
               : single(Mimic_led_blink_off);
      break;
    case 0x32:
      two_leds ? two({{0, Mimic_led_error}, {1, Mimic_led_blink_on}, {0, Mimic_led_off}})
               : single(Mimic_led_blink_on);
      break;
    case 0x40:
    case 0x50:
    case 0x70:
      two_leds ? two({{1, Mimic_led_error}, {0, Mimic_led_error}}) : single(Mimic_led_error);
      break;
    default:
      break;
  }
  return p;
}

void Mimic_frame(uint8_t out[4], int module, uint8_t code, int output) {
  // Module and output count from 0 on the line, and the last byte is the sum of the first three
  // modulo 256. Module 3 with output 5 gives 2, the code, 4, and the code plus 6.
  out[0] = static_cast<uint8_t>(module - 1);
  out[1] = code;
  out[2] = static_cast<uint8_t>(output - 1);
  out[3] = static_cast<uint8_t>(out[0] + out[1] + out[2]);
}

// Output 256 is sent as 255, the most a byte holds. With two LEDs the second frame addresses
// output + 1, so the limit is one lower.
bool Mimic_output_fits(int output, bool two_leds) { return output >= 1 && output <= (two_leds ? 255 : 256); }

Comm_MBoard::Comm_MBoard(uint8_t record, Thread_mark mark) : Board_thread(record, std::move(mark), MBoard_class) {}

bool Comm_MBoard::Reopen_logged() const { return Conf.log_level > 2; }

void Comm_MBoard::Failure_pauses() {
  Record_line_errors(0);
  Pause(Mimic_failure_pause_1_ms);
  Pause(Mimic_failure_pause_2_ms);
}

void Comm_MBoard::After_port_opened() {
  Pause(Mimic_settle_ms);
  // Purged after the settling pause, so that bytes arriving during it are not read as the answer
  // to the first frame. The port may be null here.
  if (Port()) Port()->Purge(true, true);
}

bool Comm_MBoard::Send_frame(const uint8_t frame[4]) { return Send(frame, 4, 0); }

bool Comm_MBoard::Read_ack() {
  Pause(Mimic_ack_pause_ms);
  uint8_t b = 0;
  const bool ok = Read_answer(&b, 1, 0) == 1 && b == Mimic_answer;
  Pause(Mimic_ack_pause_ms);
  return ok;
}

// Remembers that the station became active and spends that on one early re-open attempt, made
// during a command to all modules when the module just addressed has failures on its count. Until
// then the wish stays set.
void Comm_MBoard::Activation_reopen() {
  const uint8_t active = Station_active;
  if (active && !was_active_) Reopen_on_activation = true;
  was_active_ = active;
  if (!Reopen_on_activation || Step_state != Mimic_all_modules) return;
  const int m = Current_module;
  if (m < 1 || m > Board_modules || Module_failures[m] == 0) return;
  Reopen_on_activation = false;
  if (Board().Module[m].Board_module_state == Board_module_answering) return;
  // Board_reopen adds one before it compares, so starting at the limit passes at once: with 5
  // configured, the count becomes 6.
  Reopen_count = static_cast<uint32_t>(std::max(Conf.error_count_for_reinit, 0));
  Board_reopen(false);
  // Board_reopen restores the step in hand; this drops the rest of the command instead, even when
  // no re-open took place.
  Step_state = Mimic_idle;
}

void Comm_MBoard::Step() {
  if (Retry_unopened_port()) return;
  // Runs before the switch, so a command dropped here is followed by an idle step at once.
  Activation_reopen();
  Poll_line_events(0);
  switch (Step_state) {
    case Mimic_object: Object_step(); break;
    case Mimic_all_modules: All_modules_step(); break;
    default: Idle(); break;
  }
}

void Comm_MBoard::Idle() {
  Step_state = Mimic_idle;
  // Requests are taken between two objects, even in the middle of a walk, which then goes on from
  // its kept position. A test request set together with this one stays for a later idle step.
  if (Mimic_ack_request.exchange(0)) {
    Current_module = 0;
    Broadcast_code = Mimic_acknowledge;
    Step_state = Mimic_all_modules;
    return;
  }
  if (Mimic_test_request.exchange(0)) {
    Current_module = 0;
    Broadcast_code = Mimic_test_code;
    Step_state = Mimic_all_modules;
    return;
  }
  if (!Walk_step(Mimic_refresh_flag, &Mimic_shows, &Mimic_takes, true)) return;
  // Zero makes Object_step build the frames of the new object instead of sending those of the last
  // one.
  Frames_left = 0;
  Step_state = Mimic_object;
}

bool Comm_MBoard::Build_frames(Object_record& o) {
  const bool two = Conf.double_signals_to_mimic_board != 0;
  const Mimic_frame_plan plan = Mimic_plan(o.Board_latch, two);
  if (plan.count == 0) return false;
  if (!Mimic_output_fits(o.KK_VALJUND, two)) {
    // Its frame byte would light another LED.
    if (unfit_logged_.insert(o.MOOTMISE_ID).second)
      Write_cs_log("Mimic board output out of range, object & output :", o.MOOTMISE_ID, o.KK_VALJUND);
    return false;
  }
  // The plan lists the frames in sending order; frame n is sent when
  // Frames_left is n (frame 1 last).
  for (int i = 0; i < plan.count; ++i) {
    // With three frames, the first of the plan goes to Frames[2] and is sent while Frames_left is
    // 3; the last goes to Frames[0].
    const int n = plan.count - i;
    Mimic_frame(Frames[n - 1], Current_module, plan.frames[i].code, o.KK_VALJUND + plan.frames[i].output_offset);
  }
  // A lone frame needs no countdown: at 0, Object_step sends Frames[0], and a repeat builds it
  // again.
  Frames_left = plan.count > 1 ? plan.count : 0;
  return true;
}

void Comm_MBoard::Object_step() {
  Object_record* o = Object_at(Taken);
  if (!o || o->KILBI_KONTR < 1 || o->KILBI_KONTR > Board_modules) {
    Step_state = Mimic_idle;
    return;
  }
  Current_module = o->KILBI_KONTR;
  if (Frames_left == 0 && !Build_frames(*o)) {
    Step_state = Mimic_idle;  // consumed: nothing of it is shown
    return;
  }
  const int n = Frames_left >= 2 ? Frames_left : 1;
  // Cleared before the answer is known: if the last frame fails, the next try builds the plan
  // again and starts from its first frame. An earlier frame that fails is repeated alone, as
  // Frames_left has not moved.
  if (n == 1) Frames_left = 0;
  Send_frame(Frames[n - 1]);
  if (Read_ack()) {
    Module_ok(Current_module);
    if (Frames_left > 1) {
      --Frames_left;
      // Each acknowledged frame gives the next one its full number of tries.
      Retry_count = 0;
    } else {
      Step_state = Mimic_idle;
    }
    return;
  }
  // A newer state replaces the one failing; its frames are built anew.
  if (o->Board_state & 0xF0) {
    // Setting 0 drops the old plan halfway, but the retry count runs on, so the newer state gets
    // the tries that are left.
    if (Take_newer(*o, &Mimic_takes)) Frames_left = 0;
  }
  // May re-open the port, which keeps the step in hand, so the retry below still concerns the same
  // object.
  Module_failed(Current_module, true);
  Pause(Mimic_retry_pause_ms);
  if (++Retry_count >= Tries_per_frame) {
    Give_back(*o);
    Retry_count = 0;
    Step_state = Mimic_idle;
  } else {
    Step_state = Mimic_object;
  }
}

void Comm_MBoard::All_modules_step() {
  if (Current_module >= Board_modules) {
    Step_state = Mimic_idle;
    return;
  }
  ++Current_module;
  if (!Board().Module[Current_module].Board_module_used) return;
  uint8_t f[4];
  // The command is addressed to output 1, which makes the third byte 0.
  Mimic_frame(f, Current_module, Broadcast_code, 1);
  Send_frame(f);
  // The result is ignored, so a silent module gets the command once and no failure is counted. The
  // call still spaces the frames by its two pauses.
  Read_ack();
}

void Register_board_classes() {
  Register_field_class<Comm_MBoard>(MBoard_class);
  Register_numeric_board_class();
}
