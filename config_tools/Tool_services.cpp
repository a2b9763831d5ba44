#include "config_tools/Tool_services.h"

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
