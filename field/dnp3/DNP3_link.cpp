// The DNP3 data link frames.
#include "field/dnp3/DNP3_link.h"

#include <algorithm>
#include <array>

namespace dnp3 {
namespace {
// Reflected form of the polynomial 0x3D65.
constexpr uint16_t Reflected_poly = 0xA6BC;
// Frame, Frame_octets and Read_frame must agree on this, as it fixes where the block CRCs stand.
constexpr int Block_octets = 16;

constexpr std::array<uint16_t, 256> Make_table() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    // Shifts right because the CRC runs low bit first. Each entry holds eight such steps, so Crc
    // takes a whole octet at a time.
    for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ Reflected_poly) : static_cast<uint16_t>(c >> 1);
    t[static_cast<size_t>(i)] = c;
  }
  return t;
}
constexpr std::array<uint16_t, 256> Table = Make_table();

void Put_crc(std::vector<uint8_t>& out, const uint8_t* from, int n) {
  // Computed before the first push_back: from may point into out, whose storage can move as it
  // grows.
  const uint16_t c = Crc(from, n);
  out.push_back(static_cast<uint8_t>(c & 0xFF));
  out.push_back(static_cast<uint8_t>(c >> 8));
}

// Reads data[n] and data[n + 1] too, so n + 2 octets must be there.
bool Crc_good(const uint8_t* data, int n) {
  const uint16_t c = Crc(data, n);
  return data[n] == (c & 0xFF) && data[n + 1] == (c >> 8);
}
}  // namespace

uint16_t Crc(const uint8_t* data, int n) {
  uint16_t c = 0;
  for (int i = 0; i < n; ++i) c = static_cast<uint16_t>((c >> 8) ^ Table[(c ^ data[i]) & 0xFF]);
  return static_cast<uint16_t>(~c);
}

std::vector<uint8_t> Frame(uint8_t control, uint16_t destination, uint16_t source, const uint8_t* data, int n) {
  n = std::clamp(n, 0, Max_user_data);
  std::vector<uint8_t> f{Start_1,
                         Start_2,
                         static_cast<uint8_t>(5 + n),
                         control,
                         static_cast<uint8_t>(destination & 0xFF),
                         static_cast<uint8_t>(destination >> 8),
                         static_cast<uint8_t>(source & 0xFF),
                         static_cast<uint8_t>(source >> 8)};
  Put_crc(f, f.data(), 8);
  for (int at = 0; at < n; at += Block_octets) {
    const int m = std::min(Block_octets, n - at);
    // Kept as a position, not a pointer, since the insert can move the octets.
    const size_t from = f.size();
    f.insert(f.end(), data + at, data + at + m);
    Put_crc(f, f.data() + from, m);
  }
  return f;
}

int Frame_octets(const uint8_t* h) {
  if (h[0] != Start_1 || h[1] != Start_2 || h[2] < 5 || !Crc_good(h, 8)) return 0;
  const int n = h[2] - 5;
  // LEN 25 means 20 user octets in two blocks: 10 + 20 + 4 = 34 octets in all.
  return Header_octets + n + 2 * ((n + Block_octets - 1) / Block_octets);
}

Parse Read_frame(const uint8_t* b, int n, Link_frame& out, int& used) {
  used = 0;
  if (n < Header_octets) return Parse::Short;
  const int total = Frame_octets(b);
  if (total == 0) {
    used = 1;
    return Parse::Bad;
  }
  if (n < total) return Parse::Short;
  out.control = b[3];
  out.destination = static_cast<uint16_t>(b[4] | (b[5] << 8));
  out.source = static_cast<uint16_t>(b[6] | (b[7] << 8));
  out.length = 0;
  for (int at = Header_octets; at < total;) {
    // Leaves out the block's CRC. With a total of 34, the blocks are 16 octets at 10 and 4 at 28.
    const int m = std::min(Block_octets, total - at - 2);
    // Earlier blocks are already in out by now, so out holds a usable frame only when the result
    // is Whole.
    if (!Crc_good(b + at, m)) {
      used = 1;
      return Parse::Bad;
    }
    std::copy(b + at, b + at + m, out.data + out.length);
    out.length += m;
    at += m + 2;
  }
  used = total;
  return Parse::Whole;
}

}  // namespace dnp3
