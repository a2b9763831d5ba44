// The KV8 copy-file readers on any text: the first line picks the reader as
// a real file's does. Whatever a file holds, a read ends with a whole
// configuration or a reason, and never holds more than the gateway's memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config_tools/KV8_open_save.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t devices = 10 + data[0] % 19;
  static const char* firsts[] = {"ver002", "ver003", "ver004", nullptr};
  std::vector<std::string> lines;
  if (const char* first = firsts[data[0] >> 6]) lines.push_back(first);
  std::string line;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(data[i]);
    }
  }
  lines.push_back(line);
  const kv8_copy::Copy_contents c = kv8_copy::Read_copy(lines, devices);
  if (c.failure.empty() != (c.image != nullptr)) std::abort();
  if (c.image) {
    if (c.image->Word_cell_count() > static_cast<size_t>(KV8_image_words)) std::abort();
    if (c.image->Objects_total() > KV8_max_objects) std::abort();
    if (c.image->Name_count() > static_cast<size_t>(KV8_max_objects)) std::abort();
  }
  if (c.formulas && c.formulas->size() > static_cast<size_t>(kv8_formulas::Max_formulas)) std::abort();
  return 0;
}
