// The last-error number of a thread class (Last_error, Retr_last_error): the
// system error code plus the step code of the line operation that failed,
// replaced by each later failure; or one of the two marks below.
#pragma once
#include <cstdint>

constexpr int32_t Step_read_settings = 1000;
constexpr int32_t Step_apply_settings = 2000;
constexpr int32_t Step_read_timeouts = 3000;
constexpr int32_t Step_write_timeouts = 4000;
constexpr int32_t Step_set_buffer_sizes = 5000;
constexpr int32_t Step_set_event_mask = 6000;
constexpr int32_t Step_clear_break = 7000;
constexpr int32_t Step_clear_line_errors = 8000;
constexpr int32_t Step_purge = 9000;
constexpr int32_t Step_close_port = 12000;

constexpr int32_t Last_error_line_cleared = 9999;     // a line break was cleared
constexpr int32_t Last_error_thread_ended = 999999;  // the thread has left its loop
