// Counters and request flags of the one-second tick (TForm2_main::Timer1Timer)
// and the one-minute tick (TForm2_main::Timer2Timer), and the duties of those
// ticks that stand on their own.
//
// The main thread counts the per-channel and per-upper-channel counters; the
// worker threads reset them. Each count is one atomic read-modify-write, so
// a reset by a thread is never overwritten by the tick.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/Channel_table.h"
#include "core/Shared.h"
#include "core/Upper_channel_table.h"

// Seconds since a channel's oldest unacknowledged IEC-104 frame (its idle
// seconds are Timer_104_idle of the channel table); both stop at 32766.
extern Shared<int16_t> Timer_104_ack[Channel_count + 1];
// Per upper channel 1..20: [0] the controlled station's t1/t3 seconds, [1]
// its t2 seconds; stop at 65534.
extern Shared<uint16_t> Upper_104_idle_counters[Upper_channel_count + 1][2];
// Free seconds counters of the IEC master's poll scheduler; stop at 65534.
extern Shared<uint16_t> Channel_second_counters[Channel_count + 1];
// Seconds clocks of the worker threads.
extern Shared<uint32_t> Second_count;
extern Shared<uint32_t> Second_count_2;
// Ticks towards the 10-second statistics step (main thread).
extern int16_t Ten_second_count;
// Seconds until the latched failure and acknowledgement objects are reset;
// set by the command paths.
extern Shared<uint16_t> Ack_reset_countdown;
// The per-second block of a tick is running (main thread).
extern uint8_t Tick_busy;
// The full-hour save runs; the one-minute tick keeps out meanwhile.
extern uint8_t Hourly_save_busy;

// Requests from other units that the one-second tick carries out.
extern Shared<uint8_t> Rearrange_104_request;
extern Shared<uint8_t> GPRS_adjust_request;
extern Shared<uint8_t> GPRS_adjust_repeat;
extern Shared<uint8_t> Soft_restart_request;
// Set while the server-link sockets are to be re-created (handled by
// Timer4); holds back the deferred reads.
extern Shared<uint8_t> Recreate_sockets_request;
// Reads to repeat once a second: [1] ClientSocket1, [2] ClientSocket3.
extern Shared<int32_t> Pending_read_count[3];

// State of the one-minute tick.
extern Shared<uint16_t> GPRS_adjust_failures;
// Minutes since start.
extern Shared<int16_t> Minute_count;
// Partner_reachable as it stood after the previous minute's ping.
extern uint8_t Partner_was_reachable;

// Seconds clocks of the meter threads' removal pause and failure grace; the
// one-second tick adds 1 (they wrap past the 32-bit range).
extern Shared<int32_t> Removal_clock;
extern Shared<int32_t> Error_delay_clock;

// Minutes from the clock (Current_time_record) to the next connection of a
// channel whose connections start on the multiples of interval minutes
// since midnight, periodical_gi_time_shift_to_earlier minutes earlier; 0 for
// an interval of 0 or less.
int32_t Minutes_to_next_connection(int32_t interval);

// Counts v up by 1 unless it has reached limit.
template <class T>
void Count_up_to(Shared<T>& v, T limit) {
  T cur = v.load();
  while (cur < limit && !v.compare_exchange(cur, static_cast<T>(cur + 1))) {
  }
}
// Counts v down by 1 while it is above 0; true when this call took it from
// 1 to 0.
template <class T>
bool Count_down_to_zero(Shared<T>& v) {
  T cur = v.load();
  while (cur > 0) {
    if (v.compare_exchange(cur, static_cast<T>(cur - 1))) return cur == 1;
  }
  return false;
}
// Counts v down by 1 while it is above floor (and above 0).
template <class T>
void Count_down_above(Shared<T>& v, T floor) {
  T cur = v.load();
  while (cur > floor && cur > 0 && !v.compare_exchange(cur, static_cast<T>(cur - 1))) {
  }
}
// Counts v down by 1 while it is not 0; a negative count goes on, down to
// the type's least value and no further.
void Count_down_while_not_zero(Shared<int32_t>& v);

// Steps of the one-second tick that every tick does, also one that comes in
// while an earlier tick is still busy: counts the IEC-104 and upper-channel
// timers up, the Ralvo command selections down, drops commands and
// configuration transfers whose time has run out, and moves the channels'
// countdowns and second counters.
void Count_tick_timers();
// The 10-second statistics step: the request count of every in-use
// controller slot of every in-use channel into its statistics object.
void Publish_request_counts();

// Hides the configuration and object windows.
void Hide_forms();

// Event files in the data folder: a name ending in ".ev" and one more
// character (the day's file is "yyyymmdd.evn").
bool Is_event_file_name(const std::string& name);
// Free bytes below which the oldest event files are deleted.
constexpr int64_t Event_files_min_free = 5124000;
// While the filesystem of data_path has less than Event_files_min_free bytes
// free, deletes the event file of data_path with the alphabetically first
// name. Only regular files directly inside data_path are touched. A file
// that cannot be deleted ends the clean-up for this minute.
void Clean_up_event_files();
// Where the clean-up reads the free space (tests); empty: the filesystem's.
void Set_free_space_function(std::function<int64_t(const std::string&)> fn);

// Puts every counter, request and state of the ticks back to its value at
// load (tests, benchmarks).
void Reset_tick_state();
