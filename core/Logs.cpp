#include "core/Logs.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/Settings_file.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Serial_port.h"
#include "platform/Time_record.h"
#include "platform/Worker_thread.h"
#include "core/Form_model.h"

std::atomic<uint8_t> General_log_free{1};
std::atomic<uint8_t> Event_log_open{0};
std::atomic<uint8_t> Communic_log_open{0};
std::atomic<uint8_t> GPRS_log_started{0};
std::atomic<uint8_t> CSV_log_on{0};
std::atomic<uint8_t> CSV_line_free{1};
int32_t CSV_line_count = 0;
std::atomic<int32_t> General_log_wait_ms{2000};

namespace {

std::string Now_text() { return Date_time_text(Sys_clock().Local_now()); }

// Over the rotation size: at least (Log_size_limit + 1) blocks of 128 bytes.
bool Over_rotation_size(int64_t bytes) { return bytes >= 0 && bytes / 128 > Conf.Log_size_limit; }

// ---- General log ----------------------------------------------------------
//
// Many threads write the general log directly. One lock orders them, so lines
// never interleave and no line is lost only because another is being written:
// - timed, so that a writer stuck on the disk holds the others up at most
//   General_log_wait_ms; their lines are dropped after that, never blocked
//   for good;
// - recursive, because a line can be re-entered on its own thread: the clock
//   read for its time stamp and the platform layer report through hooks that
//   start-up points at this log. A plain mutex would deadlock there, and
//   dropping the inner line would lose it; the inner line is written whole
//   before the outer one opens the file.
// It is built on a mutex and a condition variable rather than
// std::recursive_timed_mutex, whose timed lock the thread sanitizer does not
// see (pthread_mutex_clocklock) and then reports races that are none.
class Recursive_timed_lock {
 public:
  // The nesting depth after taking the lock; 0 when the wait ran out.
  int Lock_for(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> l(m_);
    const std::thread::id me = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == me) return ++depth_;
    if (!free_.wait_for(l, wait, [this] { return depth_ == 0; })) return 0;
    owner_ = me;
    return depth_ = 1;
  }
  // The nesting depth left.
  int Unlock() {
    std::lock_guard<std::mutex> l(m_);
    if (--depth_ == 0) {
      owner_ = std::thread::id();
      free_.notify_one();
    }
    return depth_;
  }

 private:
  std::mutex m_;
  std::condition_variable free_;
  std::thread::id owner_;
  int depth_ = 0;
};

Recursive_timed_lock general_log_lock;

void Write_general_line(const std::string& line) {
  const std::string path = Conf.data_path + "cs_log.txt";
  Text_file_writer file;
  if (!file.Open_append(path)) return;
  if (Over_rotation_size(file.Size())) {
    const std::string bak = Conf.data_path + "cs_log.bak";
    file.Write_line("New file is created");
    File_delete(bak);
    file.Close();
    File_move(path, bak);
    if (!file.Open_rewrite(path)) return;
  }
  file.Write_line(line);
  file.Flush();
  file.Close();
}

// ---- Event and communication logs ------------------------------------------

// A log that stays open between lines and is rotated without a marker line.
// Its lock orders the writers: acquisition threads write their points'
// lines themselves rather than wait, point by point, for a main thread that
// is busy serving the centres.
struct Kept_log {
  Kept_log(const char* n, const char* b, std::atomic<uint8_t>& o) : name(n), bak_name(b), open(o) {}
  const char* name;
  const char* bak_name;
  std::atomic<uint8_t>& open;
  std::mutex m;  // guards file and the rotation; held for one line at most
  Text_file_writer file;
};

Kept_log event_log("event_log.txt", "event_log.bak", Event_log_open);
Kept_log communic_log("communic_log.txt", "communic_log.bak", Communic_log_open);

void Close_kept_log(Kept_log& log) {
  std::lock_guard<std::mutex> lock(log.m);
  log.file.Close();
  log.open = 0;
}

// Opens the log when it is not open, rotates it as its size asks before
// each line, writes the lines in order and flushes once. A failed write marks
// the log closed and the line is tried once more from the open.
void Write_kept_lines(Kept_log& log, const std::string* lines, size_t count) {
  if (count == 0) return;
  const std::string path = Conf.data_path + log.name;
  std::lock_guard<std::mutex> lock(log.m);
  for (size_t i = 0; i < count; ++i) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!log.open) {
        if (!log.file.Open_append(path)) return;  // the next line tries again
        log.open = 1;
      }
      if (Over_rotation_size(log.file.Size())) {
        File_delete(Conf.data_path + log.bak_name);
        log.file.Close();
        File_move(path, Conf.data_path + log.bak_name);
        log.open = log.file.Open_rewrite(path) ? 1 : 0;
        if (!log.open) continue;
      }
      if (log.file.Write_line(lines[i])) break;
      log.open = 0;
    }
  }
  if (log.open) log.file.Flush();
}

void Write_kept_line(Kept_log& log, const std::string& line) { Write_kept_lines(log, &line, 1); }

// This thread's batch: open or not, and the lines it keeps (the vector stays
// with the thread, so that a batch a read costs no allocation of its own).
thread_local bool event_batch_open = false;
thread_local std::vector<std::string> event_batch;
// A batch is written once it holds so many lines, so that a long one
// neither holds much memory nor leaves the file far behind.
constexpr size_t Event_batch_lines = 256;

void Write_event_batch() {
  if (event_batch.empty()) return;
  Write_kept_lines(event_log, event_batch.data(), event_batch.size());
  event_batch.clear();
}

const char* Source_marker(uint8_t source) {
  switch (source) {
    case Slot_source_own_clock:
      return "(PXR time)";
    case Slot_source_invalid:
      return "(Invalid time)";
    case Slot_source_device:
      return "(Event time)";
    default:
      return "(\?\?\?)";
  }
}

// The nearest whole number (ties to even); empty when the value has none
// that a 64-bit number holds.
std::string Whole_number_text(double v) {
  if (!std::isfinite(v)) return "";
  const double r = std::nearbyint(v);
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return "";
  return std::to_string(static_cast<int64_t>(r));
}

// ---- Byte trace -------------------------------------------------------------

std::mutex comm_log_mutex;  // guards comm_log_file; held for one line at most
Text_file_writer comm_log_file;

// ---- Measurement log --------------------------------------------------------

Text_file_writer csv_file;
std::function<std::vector<Measurement_column>()> measurement_source;

std::vector<Measurement_column> Measurement_columns() {
  return measurement_source ? measurement_source() : std::vector<Measurement_column>{};
}

// ---- Window controls --------------------------------------------------------

void Set_button(Form_model* main, const char* name, bool enabled) {
  if (main) main->Comp(name).enabled = enabled;
}

void Set_menu_item(Form_model* main, const char* name, bool enabled, const char* caption = nullptr) {
  if (!main) return;
  if (Ui_menu_item* item = main->Menu_item(name)) {
    item->enabled = enabled;
    if (caption) item->caption = caption;
  }
}

// The trace controls: running or not.
void Show_trace_running(Form_model* main, bool running) {
  Set_button(main, "Button11", !running);
  Set_button(main, "Button10", !running);
  Set_button(main, "Button12", running);
  Set_menu_item(main, "StartGPRSlog1", !running);
  Set_menu_item(main, "EraseGPRSlog1", !running);
  Set_menu_item(main, "StopGPRSlog1", running);
}

}  // namespace

// ---- General log ------------------------------------------------------------

void Write_cs_log(const std::string& message, int32_t first, int32_t second) {
  const int depth = general_log_lock.Lock_for(std::chrono::milliseconds(General_log_wait_ms.load()));
  if (depth == 0) return;  // another thread's line held the log too long
  if (depth == 1) General_log_free = 0;

  std::string text = message;
  if (first > 0 || second != 0)
    text += "   " + std::to_string(first) + " - " + std::to_string(second);
  Write_general_line(Now_text() + "  " + text);

  if (general_log_lock.Unlock() == 0) General_log_free = 1;
}

// ---- Event log --------------------------------------------------------------

namespace {
void Append_number(std::string& s, int64_t v) {
  char digits[24];
  const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, v);
  s.append(digits, r.ptr);
}
}  // namespace

// Built in place: every change of every device writes one.
std::string Event_log_line(const Event_log_item& item) {
  const Slot_time& t = item.time;
  std::string s;
  s.reserve(96 + item.NIMI.size());
  Append_number(s, t.Day);
  s += '.';
  Append_number(s, t.Month);
  s += '.';
  Append_number(s, 2000 + t.Year);
  s += ' ';
  // The minute byte carries the invalid flag in bit 7; the minute is bits 0..5.
  Append_number(s, t.Hour);
  s += ':';
  Append_number(s, t.Minute & 0x3F);
  s += ':';
  Append_number(s, t.Milliseconds / 1000);
  s += '.';
  Append_number(s, t.Milliseconds % 1000);
  s += ' ';
  s += Source_marker(t.Source);
  s += "\tAddr.: ";
  Append_number(s, item.AT_OBJ);
  s += "\tName: ";
  s += item.NIMI;
  s += "\tValue= ";
  s += Whole_number_text(item.value);
  s += "\tCause: ";
  Append_number(s, item.cause);
  if (item.cause >= 20) s += "(GI)";
  return s;
}

void Close_event_log() {
  Write_event_batch();
  Close_kept_log(event_log);
}

void Write_event_log(const Event_log_item* item, uint8_t close) {
  if (Conf.log_level == 5) return;
  if (close) {
    Close_event_log();
    return;
  }
  if (!item) return;
  if (event_batch_open) {
    event_batch.push_back(Event_log_line(*item));
    if (event_batch.size() >= Event_batch_lines) Write_event_batch();
    return;
  }
  Write_kept_line(event_log, Event_log_line(*item));
}

Event_log_batch::Event_log_batch() {
  if (event_batch_open) return;
  event_batch_open = true;
  owner_ = true;
}

Event_log_batch::~Event_log_batch() {
  if (!owner_) return;
  Write_event_batch();
  event_batch_open = false;
}

// ---- Communication log ------------------------------------------------------

void Close_communic_log() { Close_kept_log(communic_log); }

void Write_communic_log(const std::string& first_text, uint16_t first_number,
                        const std::string& second_text, uint16_t second_number,
                        const std::string& third_text, uint8_t close) {
  if (Conf.log_level == 5) return;
  if (close) {
    Close_communic_log();
    return;
  }
  Write_kept_line(communic_log, Now_text() + " : " + first_text + std::to_string(first_number) +
                                    second_text + std::to_string(second_number) + third_text);
}

// ---- Byte trace -------------------------------------------------------------

std::string Comm_trace_line(int hour, int minute, int second, int ms, const uint8_t* bytes, int count,
                            char direction) {
  std::string line = std::to_string(hour) + ":" + std::to_string(minute) + ":" + std::to_string(second) + "." +
                     std::to_string(ms) + (direction == 'S' ? " -> " : " <- ");
  static const char hex[] = "0123456789ABCDEF";
  for (int i = 0; i < count; ++i) {
    line += hex[bytes[i] >> 4];
    line += hex[bytes[i] & 0x0F];
    line += ' ';
  }
  return line;
}

void Write_comm_log_line(const std::string& line) {
  if (!GPRS_log_started) return;
  std::lock_guard<std::mutex> lock(comm_log_mutex);
  if (comm_log_file.Write_line(line)) comm_log_file.Flush();
}

void Open_comm_log() {
  std::lock_guard<std::mutex> lock(comm_log_mutex);
  comm_log_file.Open_append(Conf.data_path + "Comm_log.txt");
}

void Close_comm_log() {
  std::lock_guard<std::mutex> lock(comm_log_mutex);
  comm_log_file.Close();
}

void Erase_comm_log() {
  const std::string path = Conf.data_path + "Comm_log.txt";
  const std::string bak = Conf.data_path + "Comm_log.bak";
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return;
  std::fclose(f);
  File_delete(bak);
  File_move(path, bak);
}

void Comm_trace_start(Form_model* main) {
  Show_trace_running(main, true);
  Open_comm_log();
  GPRS_log_started = 1;
}

void Comm_trace_stop(Form_model* main) {
  Show_trace_running(main, false);
  GPRS_log_started = 0;
  Close_comm_log();
}

void Comm_trace_erase() { Erase_comm_log(); }

// ---- Measurement log --------------------------------------------------------

void Set_measurement_source(std::function<std::vector<Measurement_column>()> source) {
  measurement_source = std::move(source);
}

std::string Measurement_value_text(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

bool Start_CSV_log(Form_model* main) {
  std::string stamp = Now_text();
  for (char& c : stamp)
    if (c == ':') c = '-';
  CSV_line_count = 0;
  if (!csv_file.Open_append(Conf.data_path + "Measurement_log_" + stamp + ".csv")) {
    CSV_log_on = 0;
    return false;
  }
  CSV_log_on = 1;
  Set_menu_item(main, "Start_csv_1", false, "CSV log started");
  Set_menu_item(main, "Stop_csv_1", true);
  std::string header = "Aeg";
  for (const Measurement_column& c : Measurement_columns()) header += ";" + c.name + ";Quality";
  csv_file.Write_line(header);
  csv_file.Flush();
  return true;
}

void Stop_CSV_log(Form_model* main) {
  if (!csv_file.Close()) return;
  CSV_log_on = 0;
  Set_menu_item(main, "Start_csv_1", true, "Start CSV log");
  Set_menu_item(main, "Stop_csv_1", false);
}

void Write_CSV_log_line(Form_model* main) {
  if (!CSV_log_on || !CSV_line_free) return;
  CSV_line_free = 0;
  ++CSV_line_count;
  if (CSV_line_count > 86400) {  // one day of lines: a new file
    Stop_CSV_log(main);
    if (!Start_CSV_log(main)) {
      CSV_line_free = 1;
      return;
    }
    CSV_line_count = 1;  // this line is the new file's first
  }
  std::string line = Now_text();
  for (const Measurement_column& c : Measurement_columns()) {
    line += ';';
    line += Measurement_value_text(c.value);
    line += ';';
    line += std::to_string(c.quality);
  }
  csv_file.Write_line(line);
  if (CSV_line_count % 60 == 0) csv_file.Flush();
  CSV_line_free = 1;
}

// ---- All --------------------------------------------------------------------

void Close_all_logs() {
  Close_event_log();
  Close_communic_log();
  GPRS_log_started = 0;
  Close_comm_log();
  csv_file.Close();
  CSV_log_on = 0;
  CSV_line_free = 1;
  CSV_line_count = 0;
}

void Log_port_not_opened(const std::string& path, int32_t channel, int32_t port) {
  Write_cs_log("Serial port " + path + " not opened, " + Serial_open_failure() + ", channel & port :", channel, port);
}

namespace {
std::vector<std::string> memo1;
// Before a line is added, the first goes once the last line's index is
// above this: the memo keeps 1002 lines.
constexpr size_t Memo1_last_index = 1000;
}  // namespace

void Add_memo1_line(const std::string& line) {
  if (!memo1.empty() && memo1.size() - 1 > Memo1_last_index) memo1.erase(memo1.begin());
  memo1.push_back(line);
}

void Post_memo1_line(std::string line) {
  Worker_thread::Post_to_main([line = std::move(line)] { Add_memo1_line(line); });
}

const std::vector<std::string>& Memo1_lines() { return memo1; }
void Clear_memo1_lines() { memo1.clear(); }
