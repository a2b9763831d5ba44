// The converter window's copy reader on any text: a copy it accepts is
// written back to the same contents, and the version text of any word reads
// back as that word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config_tools/DNP_conv_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto copy = Parse_converter_copy(text)) {
    const auto again = Parse_converter_copy(Converter_copy_text(*copy));
    if (!again || again->common != copy->common || again->devices != copy->devices ||
        again->objects != copy->objects)
      std::abort();
  }
  if (size >= 2) {
    const auto word = static_cast<uint16_t>(data[0] | data[1] << 8);
    if (Converter_version_word(Converter_version_text(word)) != word) std::abort();
  }
  (void)Converter_version_word(text);
  return 0;
}
