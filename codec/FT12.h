// The FT1.2 frame format of IEC 60870-5-1 and -2, as the IEC 60870-5-101
// stations and the master use it:
//   single character  0xE5
//   fixed length      0x10 C A.. CS 0x16            (A: 0..3 link octets)
//   variable length   0x68 L L 0x68 C A.. data CS 0x16
// where L counts the octets from C up to the checksum and CS is the sum
// modulo 256 of those same octets.
#pragma once
#include <cstdint>

namespace ft12 {

constexpr uint8_t Single_character = 0xE5;
constexpr uint8_t Fixed_start = 0x10;
constexpr uint8_t Variable_start = 0x68;
constexpr uint8_t End = 0x16;
// Octets of a variable frame around its L octets: the two starts, the two
// L octets, the checksum and the end.
constexpr int Variable_overhead = 6;
constexpr int Max_user_octets = 255;  // L is one octet
constexpr int Max_link_octets = 3;

uint8_t Checksum(const uint8_t* p, int n);

// Closes a variable frame whose C, address and data octets stand at
// f[4 .. end): writes the starts, both L octets, the checksum at f[end] and
// the end octet at f[end + 1]. f must hold end + 2 octets and end - 4 must be
// 1..255. The frame's length (end + 2), or 0 when end is out of range.
int Close_variable_frame(uint8_t* f, int end);

// A whole, well-formed variable frame of exactly n octets: both starts, equal
// L octets that match n, the checksum and the end octet.
bool Variable_frame_ok(const uint8_t* f, int n);

// Writes a fixed frame with the link address in link_octets (0..3) octets,
// low octet first, into out (room for 6 octets): its length, 0 when
// link_octets is out of range.
int Build_fixed_frame(uint8_t* out, uint8_t control, uint32_t address, int link_octets);

// What Scan finds at the start of the received octets.
enum class Scan_result : uint8_t {
  Need_more,  // a frame may start here, its octets are not all in yet
  Frame,      // a whole frame of `length` octets
  Bad,        // not a frame: drop `length` octets (at least 1) and scan again
};
struct Scanned {
  Scan_result result = Scan_result::Need_more;
  int length = 0;
};
// Looks at n received octets for the frame that begins at p[0], with
// link_octets (0..3) link address octets in fixed frames. Never reads past
// p[n - 1].
Scanned Scan(const uint8_t* p, int n, int link_octets);

}  // namespace ft12
