// The concentrator's text logs in the data folder (Conf.data_path):
// - the general log "cs_log.txt", written by every thread, opened and closed
//   for every line and moved to "cs_log.bak" past the rotation size;
// - the object event log "event_log.txt" and the communication log
//   "communic_log.txt", written by any thread, kept open between lines,
//   rotated at the same size without a marker line and not written at all at
//   log_level 5;
// - the byte trace "Comm_log.txt", written while the operator runs it;
// - the measurement log "Measurement_log_<date time>.csv", one line a second.
// Every file is Windows-1257 with CR LF line ends. The rotation size is
// Conf.Log_size_limit blocks of 128 bytes on disk: a file is over it when
// size / 128 (integer part) is greater than the limit.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Slot_time.h"

class Form_model;

// 1 while no line of the general log is being written.
extern std::atomic<uint8_t> General_log_free;
// The event log, the communication log is open (kept open between lines).
extern std::atomic<uint8_t> Event_log_open;
extern std::atomic<uint8_t> Communic_log_open;
// The byte trace runs: Write_comm_log_line writes.
extern std::atomic<uint8_t> GPRS_log_started;
// The measurement log is open.
extern std::atomic<uint8_t> CSV_log_on;
// No measurement line is being written (keeps a nested tick out).
extern std::atomic<uint8_t> CSV_line_free;
// Lines written into the current measurement log file (main thread only).
extern int32_t CSV_line_count;

// How long a general-log line waits for a line of another thread to finish
// before it is dropped, in milliseconds.
extern std::atomic<int32_t> General_log_wait_ms;

// One line into the general log: the date and time, two blanks and the
// message; when first > 0 or second != 0 the message is followed by three
// blanks, first, " - " and second. Any thread. A line that finds another
// thread writing waits up to General_log_wait_ms and is dropped after that;
// a call from inside a line of the same thread (a clock or a platform hook
// that logs) goes through at once.
void Write_cs_log(const std::string& message, int32_t first = 0, int32_t second = 0);
// The line of a serial port that did not open, with the device, the reason
// the calling thread's opening gave, the channel and the port number. Any
// thread; written at every log level (a thread writes it once per run of
// failures).
void Log_port_not_opened(const std::string& path, int32_t channel, int32_t port);

// What the event log needs of an object and of one of its value slots.
struct Event_log_item {
  int32_t AT_OBJ = 0;
  std::string NIMI;
  double value = 0;
  Slot_time time;
  uint8_t cause = 0;  // cause of transmission
};

// One event-log line for the item, or with close set, close the event log.
// Any thread. Nothing at all happens at log_level 5.
void Write_event_log(const Event_log_item* item, uint8_t close = 0);
void Close_event_log();
// While one lives on a thread, that thread's event-log lines are kept and
// written together when it ends (or when many have been kept), with one
// flush: a device's read of many points then costs one write, not one a
// point. Lines keep their order; a nested one leaves the keeping to the
// outer.
class Event_log_batch {
 public:
  Event_log_batch();
  ~Event_log_batch();
  Event_log_batch(const Event_log_batch&) = delete;
  Event_log_batch& operator=(const Event_log_batch&) = delete;

 private:
  bool owner_ = false;
};
// The event-log line for an item, without the line end.
std::string Event_log_line(const Event_log_item& item);

// One communication-log line: the date and time, " : ", then the texts and
// numbers joined without separators; or with close set, close the log.
// Any thread. Nothing at all happens at log_level 5.
void Write_communic_log(const std::string& first_text, uint16_t first_number,
                        const std::string& second_text, uint16_t second_number,
                        const std::string& third_text, uint8_t close = 0);
void Close_communic_log();

// The byte trace: one line, unchanged, while GPRS_log_started is set. Any
// thread; lines never interleave.
void Write_comm_log_line(const std::string& line);
// A line of the byte trace of a device's frame: hours ":" minutes ":"
// seconds "." milliseconds (no leading zeros), " -> " for sent ('S') or
// " <- " for received bytes, then each byte as two hexadecimal digits and a
// blank.
std::string Comm_trace_line(int hour, int minute, int second, int ms, const uint8_t* bytes, int count,
                            char direction);
void Open_comm_log();
void Close_comm_log();

// The main window's trace memo (Memo1): the socket and frame traces of the
// debug-window settings. Past 1001 lines the oldest goes. Main thread only;
// another thread hands its line over with Post_memo1_line.
void Add_memo1_line(const std::string& line);
void Post_memo1_line(std::string line);
const std::vector<std::string>& Memo1_lines();
void Clear_memo1_lines();
// "Comm_log.txt" becomes "Comm_log.bak" (the old .bak deleted); nothing when
// there is no "Comm_log.txt".
void Erase_comm_log();

// The trace controls of the main window (Button11/StartGPRSlog1,
// Button12/StopGPRSlog1, Button10/EraseGPRSlog1). main may be nullptr; menu
// items that the window lacks are left alone.
void Comm_trace_start(Form_model* main);
void Comm_trace_stop(Form_model* main);
void Comm_trace_erase();

// One column of the measurement log: an object's name, its newest value and
// the IEC quality descriptor of its newest slot.
struct Measurement_column {
  std::string name;
  double value = 0;
  int quality = 0;
};
// Where the measurement log reads its columns (the object table sets it);
// without a source the lines hold the time alone.
void Set_measurement_source(std::function<std::vector<Measurement_column>()> source);

// Opens a new measurement log named after the current time and writes its
// header. False when the file cannot be opened (CSV_log_on is then 0). With a
// window, Start_csv_1 and Stop_csv_1 follow the state.
bool Start_CSV_log(Form_model* main = nullptr);
void Stop_CSV_log(Form_model* main = nullptr);
// One measurement line (the one-second tick, main thread). The 86401st line
// of a file starts a new file with a new header.
void Write_CSV_log_line(Form_model* main = nullptr);

// Text of a measurement value: the shortest text that reads back the same
// double, "." as decimal point.
std::string Measurement_value_text(double v);

// Closes every open log and clears the open flags (end of the program, tests).
void Close_all_logs();
