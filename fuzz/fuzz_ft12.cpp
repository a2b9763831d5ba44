// The FT1.2 frame scanner on arbitrary octets from a serial line: the input
// is cut into frames as a receiver cuts it, with the link-address length
// the first octet picks. Every frame found must be one a sender could have
// built, and the scan must never read past what it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/FT12.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int link_octets = data[0] % 4;
  // An exact copy, so that a read past the end is the sanitizer's to see.
  std::vector<uint8_t> in(data + 1, data + size);
  size_t pos = 0;
  while (pos < in.size()) {
    const int left = static_cast<int>(in.size() - pos);
    const ft12::Scanned s = ft12::Scan(in.data() + pos, left, link_octets);
    if (s.result == ft12::Scan_result::Need_more) break;
    if (s.length < 1 || s.length > left) std::abort();
    if (s.result == ft12::Scan_result::Frame) {
      const uint8_t* f = in.data() + pos;
      if (f[0] == ft12::Variable_start && !ft12::Variable_frame_ok(f, s.length)) std::abort();
      if (f[0] == ft12::Fixed_start) {
        uint8_t again[8];
        uint32_t address = 0;
        for (int i = 0; i < link_octets; ++i) address |= static_cast<uint32_t>(f[2 + i]) << (8 * i);
        if (ft12::Build_fixed_frame(again, f[1], address, link_octets) != s.length) std::abort();
        for (int i = 0; i < s.length; ++i)
          if (again[i] != f[i]) std::abort();
      }
    }
    pos += static_cast<size_t>(s.length);
  }
  return 0;
}
