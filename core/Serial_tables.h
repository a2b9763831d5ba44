// The serial line tables that every serial thread uses:
// Baud_table and the two time-out tables, indexed by Baud_index 1..12.
//
// Layout: Comm_timeouts_table[row][baud_index] with row 0..4 (the Timeout_row
// values below) and baud_index 1..12; column 0 is unused and stays 0, so code
// can use the 1-based baud index directly. "timeouts.txt" may replace the ten
// rows at start-up; Set_default_timeouts_tables puts the built-in values back
// (tests need it).
#pragma once
#include <cstdint>

#include "platform/Serial_port.h"

constexpr int Baud_index_count = 12;
constexpr int Timeout_row_count = 5;

enum Timeout_row : int {
  Read_interval_timeout = 0,
  Read_total_timeout_multiplier = 1,
  Read_total_timeout_constant = 2,
  Write_total_timeout_multiplier = 3,
  Write_total_timeout_constant = 4,
};

// Baud rate by Baud_index 1..12 (110 ... 115200; 200, not 150). Entry 0 is 0.
extern const int32_t Baud_table[Baud_index_count + 1];

using Timeouts_table = int16_t[Timeout_row_count][Baud_index_count + 1];

// Direct lines, in milliseconds.
extern Timeouts_table Comm_timeouts_table;
// Lines with Dial_up, in milliseconds.
extern Timeouts_table Modem_timeouts_table;

// Both tables back to their built-in defaults.
void Set_default_timeouts_tables();

// The five time-outs of a baud index (1..12) as a serial port takes them; a
// negative entry is the 32-bit value it extends to (-1: MAXDWORD). An index
// outside 1..12 gives no time-outs at all.
Serial_timeouts Timeouts_of(const Timeouts_table& table, int baud_index);

// The one process-wide guard of serial port re-opens, shared by every
// thread that drives a serial port (the IEC master, the field threads, the
// controlled station, the Ralvo slave): while it is held, one thread closes
// and opens its port again and the others hold back their writes. Taking it
// is one atomic exchange; the holder releases it after one close-and-open
// attempt, whether the open succeeded or not. A writer that finds it held
// waits a bounded time and then writes anyway, but never releases a guard it
// does not hold.
class Reopen_guard {
 public:
  // Takes the guard when it is free; Held() tells whether it did.
  Reopen_guard();
  ~Reopen_guard();
  Reopen_guard(const Reopen_guard&) = delete;
  Reopen_guard& operator=(const Reopen_guard&) = delete;
  bool Held() const { return held_; }
  // Tries again (after the caller's pause); true when now held.
  bool Retry();
  // Frees it now, when held (the attempt is over).
  void Release();

 private:
  bool held_ = false;
};
// A re-open is under way somewhere.
bool Reopen_lock_held();
// Frees the guard whoever holds it (tests; Reset of the shared state).
void Reset_reopen_lock();
