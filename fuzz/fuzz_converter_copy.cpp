// The converter window's copy reader on any text: a copy it accepts holds no
// more object rows than the converter has places and is written back to the
// same contents; that copy filled up to the places still reads, one row
// more is refused. The version text of any word reads back as that word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config_tools/DNP_conv_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto copy = Parse_converter_copy(text)) {
    if (copy->objects.size() > size_t{Converter_copy_max_objects}) std::abort();
    const auto again = Parse_converter_copy(Converter_copy_text(*copy));
    if (!again || again->common != copy->common || again->devices != copy->devices ||
        again->objects != copy->objects)
      std::abort();
    // The rows the input gave, then its first row (or an empty one) again.
    const Converter_row extra = copy->objects.empty() ? Converter_row{} : copy->objects.front();
    copy->objects.resize(Converter_copy_max_objects, extra);
    const auto full = Parse_converter_copy(Converter_copy_text(*copy));
    if (!full || full->objects.size() != size_t{Converter_copy_max_objects}) std::abort();
    copy->objects.push_back(extra);
    if (Parse_converter_copy(Converter_copy_text(*copy))) std::abort();
  }
  if (size >= 2) {
    const auto word = static_cast<uint16_t>(data[0] | data[1] << 8);
    if (Converter_version_word(Converter_version_text(word)) != word) std::abort();
  }
  (void)Converter_version_word(text);
  return 0;
}
