// What the core and the IEC master need of the device configuration tools:
// the transfer flags and the gateway's word image. Until the tools are built
// the image is empty and every flag stays 0.
#pragma once
#include <atomic>
#include <cstdint>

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
