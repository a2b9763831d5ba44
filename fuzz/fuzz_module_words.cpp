// The RTU module's text-to-word conversions on any text: the leading number
// wraps to what Text_to_int16 gives, the operator code and the read-back
// texts stay within their lists, and a version text names a known type or
// none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config_tools/Ralvo_module.h"
#include "core/Common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
  // Below 10^9 the number is exact; above it stays too large for a word.
  const int64_t wide = Leading_value(text);
  const int64_t size_of = wide < 0 ? -wide : wide;
  if (size_of < 1000000000 && static_cast<int16_t>(static_cast<uint16_t>(wide & 0xFFFF)) != Text_to_int16(text))
    std::abort();
  if (size_of >= 1000000000 && Fits_word(wide)) std::abort();
  const int32_t op = Operator_code(text);
  if (op < 0 || op > 3) std::abort();
  static const char blocks[] = {'C', 'A', 'D', 'F', 'S', 'x'};
  const char block = blocks[data[0] % 6];
  const auto word = static_cast<uint16_t>(data[1] | data[2] << 8);
  const std::string back = Value_to_text(block, data[0] >> 3, word);
  if (back.empty() && block != 'F') std::abort();
  int32_t type = -1, version = -1;
  Type_from_version_text(text, type, version);
  if (type != 0 && type != 1 && type != 2 && type != 3 && type != 5) std::abort();
  if (version < 0 || version > 9) std::abort();
  Type_from_version_text(Version_text(word), type, version);
  if (type != ((word >> 12) == 4 || (word >> 12) > 5 || (word >> 12) == 0 ? 0 : word >> 12)) std::abort();
  return 0;
}
