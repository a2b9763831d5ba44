/*
 * Gives the flags shared by the core, the windows and the device threads their state before anyone
 * has written them: no request pending, no transfer active, and the partner taken as reachable
 * until an echo reply reports otherwise.
 */
#include "core/Hand_over.h"

std::atomic<uint8_t> Beep_enabled{1};
std::atomic<uint8_t> Partner_reachable{1};
std::atomic<uint8_t> Shutdown_cancel{0};
int Form_hide_minutes = 0;
std::atomic<uint8_t> Status_view_rebuild_flag{0};
std::atomic<uint8_t> Channel_status_changed{0};

std::atomic<uint8_t> OPC_batch_busy{0};
std::atomic<uint8_t> Mimic_ack_request{0};
std::atomic<uint8_t> Mimic_refresh_flag{0};
std::atomic<uint8_t> Numeric_refresh_flag{0};
std::atomic<uint8_t> Mimic_test_code{0};
std::atomic<uint8_t> Mimic_test_request{0};
std::atomic<uint8_t> Numeric_on_request{0};
std::atomic<uint8_t> Numeric_off_request{0};
std::atomic<uint8_t> Numeric_brightness_request{0};
// Lies within 1..99, so a read before any request still gets a usable brightness.
std::atomic<int16_t> Numeric_brightness{50};
// No clock minute equals -1, so the first comparison differs even at minute 0.
std::atomic<int16_t> Last_clock_minute{-1};
std::atomic<uint8_t> Boards_enabled{0};

std::atomic<uint8_t> KV8_transfer_active{0};
std::atomic<uint8_t> KV8_write_request{0};
std::atomic<int32_t> KV8_first_word{0};
std::atomic<int32_t> KV8_word_count{0};
std::atomic<int32_t> Conf_words_sent{0};
std::atomic<uint8_t> Converter_read_active{0};
std::atomic<uint8_t> Module_read_active{0};
// Get_conf_word and Set_conf_word reach the registered gateway tool
// (core/Tool_hand_over.cpp).
