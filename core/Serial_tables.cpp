/*
 * Keeps the baud rates, the writable time-out tables and the process-wide flag for port re-opens.
 * Timeouts_of takes one column of a table and hands it out as the five values of a port. The flag
 * is a single atomic byte, and each Reopen_guard remembers in held_ whether it was the one that
 * set it.
 */
#include "core/Serial_tables.h"

#include <atomic>
#include <cstring>

const int32_t Baud_table[Baud_index_count + 1] = {0,    110,   200,   300,   600,   1200,  2400,
                                                  4800, 9600, 19200, 38400, 57600, 115200};

// The built-in values, rows read interval, read total
// multiplier, read total constant, write total multiplier, write total
// constant; column 0 unused. Written once here, used for the start values and
// for Set_default_timeouts_tables.
#define PXR_COMM_TIMEOUTS_DEFAULT                                        \
  {                                                                      \
    {0, 200, 200, 200, 200, 20, 20, 100, 100, 100, 100, 100, 100},       \
    {0, 200, 200, 200, 200, 120, 60, 30, 15, 15, 15, 15, 15},            \
    {0, 800, 700, 600, 600, 360, 180, 90, 45, 45, 45, 45, 45},           \
    {0, 200, 200, 200, 200, 120, 60, 30, 15, 15, 15, 15, 15},            \
    {0, 200, 200, 200, 200, 120, 60, 30, 15, 15, 15, 15, 15},            \
  }

#define PXR_MODEM_TIMEOUTS_DEFAULT                                                 \
  {                                                                                \
    {0, 200, 200, 200, 200, 200, 200, 100, 100, 100, 100, 100, 100},               \
    {0, 200, 200, 200, 200, 200, 200, 140, 140, 140, 140, 140, 140},               \
    {0, 6245, 6245, 6245, 6245, 6245, 6245, 6245, 6245, 6245, 6245, 6245, 6245},   \
    {0, 200, 200, 200, 200, 120, 60, 30, 20, 20, 20, 20, 20},                      \
    {0, 200, 200, 200, 200, 120, 60, 30, 20, 20, 20, 20, 20},                      \
  }

namespace {
// The reset copies from these constants, because the writable tables below may have been
// overwritten by then.
const Timeouts_table Default_comm_timeouts = PXR_COMM_TIMEOUTS_DEFAULT;
const Timeouts_table Default_modem_timeouts = PXR_MODEM_TIMEOUTS_DEFAULT;
}  // namespace

Timeouts_table Comm_timeouts_table = PXR_COMM_TIMEOUTS_DEFAULT;
Timeouts_table Modem_timeouts_table = PXR_MODEM_TIMEOUTS_DEFAULT;

#undef PXR_COMM_TIMEOUTS_DEFAULT
#undef PXR_MODEM_TIMEOUTS_DEFAULT

void Set_default_timeouts_tables() {
  // sizeof counts the whole array here (5 rows of 13 int16_t, 130 bytes); on a pointer parameter
  // it would count only the pointer.
  std::memcpy(Comm_timeouts_table, Default_comm_timeouts, sizeof(Comm_timeouts_table));
  std::memcpy(Modem_timeouts_table, Default_modem_timeouts, sizeof(Modem_timeouts_table));
}

Serial_timeouts Timeouts_of(const Timeouts_table& table, int baud_index) {
  // Column 0 is refused as well, although the array has it.
  if (baud_index < 1 || baud_index > Baud_index_count) return {};
  const auto value = [&](Timeout_row row) {
    return static_cast<uint32_t>(static_cast<int32_t>(table[row][baud_index]));
  };
  // The values go in by position, so their order has to match Serial_timeouts. Index 8 (9600 baud)
  // of the built-in direct table gives 100, 15, 45, 15, 15.
  return {value(Read_interval_timeout), value(Read_total_timeout_multiplier), value(Read_total_timeout_constant),
          value(Write_total_timeout_multiplier), value(Write_total_timeout_constant)};
}

namespace {
std::atomic<uint8_t> Reopen_lock{0};
}  // namespace

// An old value of 0 means this exchange took the flag; otherwise it wrote 1 over 1 and changed
// nothing.
Reopen_guard::Reopen_guard() { held_ = Reopen_lock.exchange(1, std::memory_order_acq_rel) == 0; }

Reopen_guard::~Reopen_guard() { Release(); }

void Reopen_guard::Release() {
  // Only a holder stores 0. Clearing held_ afterwards keeps the destructor from freeing a flag
  // that another thread has taken since.
  if (held_) Reopen_lock.store(0, std::memory_order_release);
  held_ = false;
}

bool Reopen_guard::Retry() {
  // A holder must not exchange again: it would read back its own 1, drop held_, and the flag would
  // stay set with nobody to release it.
  if (!held_) held_ = Reopen_lock.exchange(1, std::memory_order_acq_rel) == 0;
  return held_;
}

bool Reopen_lock_held() { return Reopen_lock.load(std::memory_order_acquire) != 0; }

void Reset_reopen_lock() { Reopen_lock.store(0, std::memory_order_release); }
