#include "config_tools/KV8_conf.h"

#include <algorithm>

#include "config_tools/KV8_class.h"
#include "core/Hand_over.h"
#include "core/Tool_hand_over.h"
#include "core/Windows.h"

namespace {

// A read whose master ended it without the refresh coming (its thread was
// stopped) lets the hand-over go after this many quiet ticks.
constexpr int32_t Read_end_ticks = 3;

// Why a write ended without the controller's last confirmation, when the
// master does not say.
constexpr const char* Not_taken_text = "The controller did not take the transfer: it does not work";
constexpr const char* Silent_text = "No answer from the controller";
constexpr const char* Refused_text = "The controller refused the read";
constexpr const char* Link_lost_text = "The connection to the controller was lost";
constexpr const char* Cancelled_text = "Cancelled";
constexpr const char* Ending_text = "The program is ending: the transfer was stopped";
constexpr const char* Unconfirmed_end_text = "The write ended without the controller's confirmation";
constexpr const char* Kept_text = "the configuration shown is kept";

uint16_t Progress_of(int32_t words) {
  return static_cast<uint16_t>(std::clamp<int64_t>(int64_t{words} * 100 / KV8_progress_words, 0, 100));
}
}  // namespace

KV8_transfer::KV8_transfer() {
  Timer1.Set_handler([this] { Timer1Timer(); });
}

void KV8_transfer::Set_listener(std::function<void()> changed, std::function<void(int32_t)> grids,
                                std::function<void(const std::string&)> read_shown) {
  changed_ = std::move(changed);
  grids_ = std::move(grids);
  read_shown_ = std::move(read_shown);
}

void KV8_transfer::Changed() {
  if (changed_) changed_();
}

void KV8_transfer::Say(const std::string& text) {
  Message = text;
  Changed();
}

bool KV8_transfer::Read_from_KV8() {
  // A running read keeps its fresh image: the refusal comes before a new one.
  if (Tool_transfer_running()) {
    Say(Conf_request_text(Conf_request_result::Transfer_running));
    return false;
  }
  Kv8_abort = 0;
  // The last transfer's verdict is not this one's.
  Message = "-";
  Begin_KV8_read();
  const Conf_request_result r = Request_conf_read(Number_text);
  if (r != Conf_request_result::Requested) {
    Drop_KV8_read();
    Say(Conf_request_text(r));
    return false;
  }
  holding_ = Held::Read;
  read_number_ = Number_text;
  idle_ticks_ = 0;
  Kv8_wait_ticks = 0;
  words_seen_ = owed_seen_ = 0;
  quiet_ticks_ = pending_ticks_ = 0;
  Changed();
  return true;
}

bool KV8_transfer::Write_words_wait(int32_t first, int32_t last) {
  if (Kv8_abort) return false;
  if (Stop_requested()) {
    Say(Ending_text);
    return false;
  }
  Message = "-";
  const Conf_request_result r = Request_conf_write(Number_text, first, last);
  if (r != Conf_request_result::Requested) {
    Say(Conf_request_text(r));
    return false;
  }
  holding_ = Held::Write;
  Kv8_wait_ticks = 0;
  words_seen_ = owed_seen_ = 0;
  quiet_ticks_ = pending_ticks_ = 0;
  cancelled_ = false;
  waiting_ = true;
  const auto over = [this] { return !KV8_write_request || Kv8_abort || cancelled_ || Stop_requested(); };
  bool owed_shown = false;
  do {
    Delay_until(KV8_wait_step_ms, over);
    // Nothing moves while the master waits for what the controller owes an
    // earlier write: the message says so, instead of a bar standing at 0.
    if (const int32_t owed = Owed_wait_seconds(); owed > 0 || Connection_wait_shown()) {
      const std::string text = owed > 0 ? Owed_wait_text(owed) : Connection_wait_text;
      Say(text);
      owed_shown = true;
    } else if (owed_shown && !over()) {
      Say("-");
      owed_shown = false;
    }
    Refresh_progress_bar_1(Progress_of(Conf_words_sent));
  } while (!over());
  waiting_ = false;
  // A give-up said why: its words stay.
  if (owed_shown && !Kv8_abort) Say("-");
  if (Kv8_abort) {
    KV8_write_request = 0;
    KV8_transfer_active = 0;
    return false;
  }
  if (cancelled_ || Stop_requested()) {
    Stop_write(cancelled_ ? Cancelled_text : Ending_text);
    return false;
  }
  const Parameter_verdict verdict = Parameter_write_result.verdict;
  Finish();
  if (verdict == Parameter_verdict::Done) return true;
  const std::string why = Parameter_write_failure();
  Say(why.empty() ? Unconfirmed_end_text : why);
  return false;
}

void KV8_transfer::Cancel_wait() {
  if (!waiting_) return;
  cancelled_ = true;
  Wake_main_wait();
}

void KV8_transfer::Cancel_read() {
  if (holding_ != Held::Read) return;
  End_read(Cancelled_text);
}

void KV8_transfer::End_read(const std::string& why) {
  // The master stores no word after the flag, and its transfer time holds
  // nothing back any more.
  KV8_transfer_active = 0;
  Take_back_tool_transfer();
  Drop_KV8_read();
  Finish();
  Hide_progress_bar_1();
  Say(why);
}

void KV8_transfer::Stop_write(const std::string& why) {
  // An untaken request would start when its controller comes back; a taken
  // one ends at the master's next turn, with no word after it.
  Withdraw_conf_request();
  KV8_write_request = 0;
  KV8_transfer_active = 0;
  Finish();
  Hide_progress_bar_1();
  Say(why);
}

std::optional<KV8_word_range> KV8_transfer::Write_range(KV8_write_code code, int32_t last_formula_word) {
  const std::shared_ptr<TKV8_class> image = KV8_config();
  const int32_t area = image->Object_area();
  const int32_t total = image->Objects_total();
  const int32_t after_objects = area + KV8_record_words * total;
  switch (code) {
    case KV8_write_code::General: return KV8_word_range{3, 73};
    // The whole device records: the last one's port and protocol version too.
    case KV8_write_code::Devices: return KV8_word_range{KV8_device_area, area - 1};
    case KV8_write_code::All_objects: return KV8_word_range{area, after_objects};
    case KV8_write_code::Device: {
      const int32_t d = image->Current_device();
      if (d < 0 || d >= image->Device_count()) return std::nullopt;
      const int32_t first = area + KV8_record_words * image->Objects_before(d);
      return KV8_word_range{first, first + KV8_record_words * image->Device(d).objects};
    }
    case KV8_write_code::Formulas: return KV8_word_range{after_objects, after_objects + 220};
    case KV8_write_code::Download_all:
      if (last_formula_word < 3) return std::nullopt;
      return KV8_word_range{3, last_formula_word};
  }
  return std::nullopt;
}

bool KV8_transfer::Write_command(KV8_write_code code, int32_t last_formula_word) {
  const std::optional<KV8_word_range> range = Write_range(code, last_formula_word);
  bool done = false;
  if (range) {
    KV8_config()->Set_status_objects();
    done = Write_words_wait(range->first, range->last);
  }
  Hide_progress_bar_1();
  Kv8_abort = 0;
  return done;
}

void KV8_transfer::Timer1Timer() {
  // The master ended a read refused, or one whose link was lost: no
  // refresh comes for it.
  if (holding_ == Held::Read) {
    const Read_end how = Tool_read_ended_early();
    if (how != Read_end::None) return End_read(how == Read_end::Refused ? Refused_text : Link_lost_text);
  }
  if (KV8_transfer_active) {
    idle_ticks_ = 0;
    ++Kv8_wait_ticks;
    // While the master holds the write back for what the controller owes an
    // earlier one, no word goes for as long as that answer may take (longer
    // than a minute on a network line): a countdown the master keeps
    // counting is moving too. One that stands still (a master gone) is not.
    const int32_t owed = Owed_wait_seconds();
    const bool owed_counting = owed > 0 && owed != owed_seen_;
    owed_seen_ = owed;
    if (Conf_words_sent != words_seen_ || owed_counting) {
      words_seen_ = Conf_words_sent;
      quiet_ticks_ = 0;
    } else {
      ++quiet_ticks_;
    }
    // A request nobody takes (the controller does not work) and a read or
    // a write that stopped moving are over long before the hour.
    pending_ticks_ = Conf_request_pending() ? pending_ticks_ + 1 : 0;
    if (pending_ticks_ > KV8_answer_ticks) Give_up(Not_taken_text);
    else if (holding_ != Held::None && quiet_ticks_ > KV8_answer_ticks) Give_up(Silent_text);
    else if (Kv8_wait_ticks > KV8_give_up_ticks) Give_up(Silent_text);
    return;
  }
  Kv8_wait_ticks = 0;
  // A write is over once the master cleared the flags; a read once its
  // refresh came, or a little after the flag was cleared without one.
  if (holding_ == Held::Write || (holding_ == Held::Read && ++idle_ticks_ >= Read_end_ticks)) {
    if (holding_ == Held::Read) Drop_KV8_read();
    Finish();
    Hide_progress_bar_1();
  }
}

void KV8_transfer::Give_up(const std::string& why) {
  if (holding_ == Held::Read) return End_read(why);
  Say(why);
  Kv8_abort = 1;
  KV8_write_request = 0;
  KV8_transfer_active = 0;
  // An untaken request would start when its controller comes back.
  Withdraw_conf_request();
  if (holding_ == Held::Read) Drop_KV8_read();
  Finish();
  Hide_progress_bar_1();
}

void KV8_transfer::Finish() {
  if (holding_ == Held::None) return;
  holding_ = Held::None;
  idle_ticks_ = 0;
  Release_tool_transfer();
}

Reset_outcome KV8_transfer::Reset_controller() {
  auto* shown = dynamic_cast<TForm9_reset_controller*>(Window("TForm9_reset_controller"));
  TForm9_reset_controller own;
  TForm9_reset_controller& dialog = shown ? *shown : own;
  dialog.Comp("MaskEdit1").text = Number_text;
  dialog.Comp("MaskEdit2").text = "2";
  const Reset_outcome o = dialog.Button1Click();
  if (o != Reset_outcome::Stored) Say(dialog.Comp("Label3").text);
  return o;
}

void KV8_transfer::Show_progress_bar_1() {
  Bar_position = 0;
  Bar_visible = true;
  Changed();
}

void KV8_transfer::Refresh_progress_bar_1(uint16_t position) {
  Bar_position = std::min<uint16_t>(position, 100);
  Changed();
}

void KV8_transfer::Hide_progress_bar_1() {
  Bar_position = 0;
  Bar_visible = false;
  Changed();
}

void KV8_transfer::Refresh_all_grids(int32_t mode) {
  if (holding_ == Held::Read) {
    const std::shared_ptr<TKV8_class> read = End_KV8_read();
    Finish();
    // A read that ended without the whole configuration would put defaults
    // in place of what the gateway did not send.
    int32_t needed = 0;
    const int32_t brought = read ? read->Words_brought(needed) : 0;
    if (!read || read->Word_cell_count() == 0) return Say(std::string("The read brought no words: ") + Kept_text);
    if (brought < needed) {
      return Say("The read brought " + std::to_string(brought) + " of the " + std::to_string(needed) +
                 " words the configuration needs: " + Kept_text);
    }
    KV8_config()->Replace_words(read->Take_words());
    if (read_shown_) read_shown_(read_number_);
  } else {
    KV8_config()->Load_tables_from_words();
  }
  if (grids_) grids_(mode);
  Changed();
}
