#include "core/Tool_hand_over.h"

#include <charconv>
#include <mutex>

#include "core/Channel_table.h"
#include "core/Hand_over.h"

Tool_word Converter_common_words[Converter_common_count + 1];
Tool_word Converter_device_words[Converter_devices + 1][Converter_device_count + 1];
Tool_word Module_common_words[Module_common_count + 1];
Tool_word Module_analog_table[Module_block_words];
Tool_word Module_digital_table[Module_block_words];
Tool_word Module_formula_table[Module_block_words];
Tool_word Module_control_table[Module_block_words];

std::atomic<int32_t> Module_analog_base{0}, Module_analog_fields{0}, Module_analog_rows{0};
std::atomic<int32_t> Module_digital_base{0}, Module_digital_fields{0}, Module_digital_rows{0};
std::atomic<int32_t> Module_formula_fields{0}, Module_formula_rows{0};
std::atomic<int32_t> Module_control_base{0}, Module_control_fields{0}, Module_control_rows{0};

std::atomic<uint8_t> Converter_common_write{0}, Converter_devices_write{0};
std::atomic<uint8_t> Module_common_write{0}, Module_analog_write{0}, Module_digital_write{0}, Module_control_write{0};

std::atomic<double> Transfer_progress{0};
std::atomic<int32_t> Tool_words_received{0};
std::atomic<int32_t> Tool_words_expected{0};

namespace {
std::mutex registration_lock;
std::shared_ptr<Tool_windows> registered;

void Clear(Tool_word& w) {
  w.Value = 0;
  w.Confirmed = 0;
}

bool Request_transfer(const std::string& text, bool write) {
  int16_t kontr = 0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, kontr);
  if (r.ec != std::errc() || r.ptr != end) return false;
  for (int c = 1; c <= Channel_count; ++c) {
    Channel_record& ch = Channel_table[c];
    for (int s = 1; s <= Controller_slots; ++s) {
      if (ch.Slot[s].Kontr != kontr) continue;
      (write ? ch.Conf_write_contr : ch.Conf_read_contr) = kontr;
      ch.Conf_request = 1;
      if (auto w = Registered_tool_windows()) w->Start_progress(kontr, write);
      return true;
    }
  }
  return false;
}
}  // namespace

Tool_word* Module_block_word(Tool_word* table, int32_t row, int32_t field) {
  if (row < 1 || row > Module_block_rows || field < 1 || field > Module_row_words) return nullptr;
  return &table[(row - 1) * Module_row_words + field - 1];
}

void Register_tool_windows(std::shared_ptr<Tool_windows> windows) {
  std::lock_guard<std::mutex> l(registration_lock);
  registered = std::move(windows);
}

std::shared_ptr<Tool_windows> Registered_tool_windows() {
  std::lock_guard<std::mutex> l(registration_lock);
  return registered;
}

bool Request_conf_read(const std::string& kontr) { return Request_transfer(kontr, false); }
bool Request_conf_write(const std::string& kontr) { return Request_transfer(kontr, true); }

double Percent_of(int32_t done, int32_t whole) {
  if (whole <= 0) return 0;
  return static_cast<double>(done) * 100.0 / whole;
}

uint16_t Get_conf_word(int32_t index) {
  const auto w = Registered_tool_windows();
  return w && index >= 0 ? w->Get_word(index) : 0;
}

bool Set_conf_word(int32_t index, uint16_t value, uint8_t& changed_a, uint8_t& changed_b, uint16_t mask) {
  const auto w = Registered_tool_windows();
  // Without the gateway tool there is no image to store into.
  if (!w || index < 0) return false;
  return w->Set_word(index, value, changed_a, changed_b, mask);
}

void Reset_tool_hand_over() {
  Register_tool_windows(nullptr);
  for (auto& w : Converter_common_words) Clear(w);
  for (auto& d : Converter_device_words)
    for (auto& w : d) Clear(w);
  for (auto& w : Module_common_words) Clear(w);
  for (Tool_word* t : {Module_analog_table, Module_digital_table, Module_formula_table, Module_control_table})
    for (int i = 0; i < Module_block_words; ++i) Clear(t[i]);
  for (auto* g : {&Module_analog_base, &Module_analog_fields, &Module_analog_rows, &Module_digital_base,
                  &Module_digital_fields, &Module_digital_rows, &Module_formula_fields, &Module_formula_rows,
                  &Module_control_base, &Module_control_fields, &Module_control_rows, &Tool_words_received,
                  &Tool_words_expected, &KV8_first_word, &KV8_word_count, &Conf_words_sent})
    *g = 0;
  for (auto* f : {&Converter_common_write, &Converter_devices_write, &Module_common_write, &Module_analog_write,
                  &Module_digital_write, &Module_control_write, &KV8_transfer_active, &KV8_write_request,
                  &Converter_read_active, &Module_read_active})
    *f = 0;
  Transfer_progress = 0;
}
