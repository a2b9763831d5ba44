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
std::atomic<uint8_t> Boards_enabled{0};

std::atomic<uint8_t> KV8_transfer_active{0};
std::atomic<uint8_t> KV8_write_request{0};
std::atomic<int32_t> KV8_first_word{0};
std::atomic<int32_t> KV8_word_count{0};
std::atomic<int32_t> Conf_words_sent{0};
std::atomic<uint8_t> Converter_read_active{0};
std::atomic<uint8_t> Module_read_active{0};

uint16_t Get_conf_word(int32_t) { return 0; }

bool Set_conf_word(int32_t, uint16_t, uint8_t&, uint8_t&, uint16_t) {
  // No image until the gateway tool exists: the word cannot be stored.
  return false;
}
