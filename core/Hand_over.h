// The flags and hand-over bytes by which the core meets its neighbours: the
// operator windows, the field-device threads and the device configuration
// tools. They live here, below all of them, so that either side reaches them
// without reaching the other.
#pragma once
#include <atomic>
#include <cstdint>

// Operator windows.
extern std::atomic<uint8_t> Beep_enabled;
extern std::atomic<uint8_t> Partner_reachable;
extern std::atomic<uint8_t> Shutdown_cancel;
extern int Form_hide_minutes;
// Set when the controllers' statistics were reset: the lower-level channel
// state window rebuilds its rows and clears the flag.
extern std::atomic<uint8_t> Status_view_rebuild_flag;
// Set when a controller failed or its counters were reset; the lower-level
// state window clears it.
extern std::atomic<uint8_t> Channel_status_changed;

// Field-device threads.
extern std::atomic<uint8_t> OPC_batch_busy;
extern std::atomic<uint8_t> Mimic_ack_request;
extern std::atomic<uint8_t> Mimic_refresh_flag;
extern std::atomic<uint8_t> Numeric_refresh_flag;
// The station boards are configured: value stores keep each object's
// Board_state for them.
extern std::atomic<uint8_t> Boards_enabled;
// The operator's requests to the boards: a test code for every module of
// the mimic board (written before its request), the numeric board on or
// off, and its brightness (1..99, written before its request; the board
// thread reads this, never the settings the main thread writes).
extern std::atomic<uint8_t> Mimic_test_code;
extern std::atomic<uint8_t> Mimic_test_request;
extern std::atomic<uint8_t> Numeric_on_request;
extern std::atomic<uint8_t> Numeric_off_request;
extern std::atomic<uint8_t> Numeric_brightness_request;
extern std::atomic<int16_t> Numeric_brightness;
// The minute of the clock the numeric board shows last; -1 before the first
// (the board thread alone writes it).
extern std::atomic<int16_t> Last_clock_minute;

// Device configuration tools: the transfer flags and the gateway's word
// image that the IEC master carries. Until the tools are built the image is
// empty and every flag stays 0.
extern std::atomic<uint8_t> KV8_transfer_active;
extern std::atomic<uint8_t> KV8_write_request;
extern std::atomic<int32_t> KV8_first_word;
extern std::atomic<int32_t> KV8_word_count;
extern std::atomic<int32_t> Conf_words_sent;
extern std::atomic<uint8_t> Converter_read_active;
extern std::atomic<uint8_t> Module_read_active;

// The gateway configuration image; 0 for a word not present.
uint16_t Get_conf_word(int32_t index);
// Stores (old and not mask) or (value and mask); false when the image cannot
// be reached.
bool Set_conf_word(int32_t index, uint16_t value, uint8_t& changed_a, uint8_t& changed_b,
                   uint16_t mask);
