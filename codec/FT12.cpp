/*
 * Builds and checks FT1.2 frames in buffers the caller owns, keeping no state between calls. The
 * two builders return the octets written, or 0 when a length is out of range. Scan judges the
 * front of the received octets, so the reader drops the returned length and calls again, or waits
 * for more when it is 0. Both directions use Checksum, and Scan leaves the verdict on a complete
 * variable frame to Variable_frame_ok.
 */
#include "codec/FT12.h"

namespace ft12 {

uint8_t Checksum(const uint8_t* p, int n) {
  uint8_t sum = 0;
  for (int i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  return sum;
}

int Close_variable_frame(uint8_t* f, int end) {
  // User octets begin at f[4]: an end of 9 gives L = 5, the checksum at f[9] and a frame of 11
  // octets.
  const int l = end - 4;
  if (l < 1 || l > Max_user_octets) return 0;
  f[0] = Variable_start;
  f[1] = f[2] = static_cast<uint8_t>(l);
  f[3] = Variable_start;
  f[end] = Checksum(f + 4, l);
  f[end + 1] = End;
  return end + 2;
}

bool Variable_frame_ok(const uint8_t* f, int n) {
  if (n < Variable_overhead + 1 || n > Variable_overhead + Max_user_octets) return false;
  const int l = n - Variable_overhead;
  return f[0] == Variable_start && f[3] == Variable_start && f[1] == l && f[2] == l &&
         f[n - 2] == Checksum(f + 4, l) && f[n - 1] == End;
}

int Build_fixed_frame(uint8_t* out, uint8_t control, uint32_t address, int link_octets) {
  if (link_octets < 0 || link_octets > Max_link_octets) return 0;
  int p = 0;
  out[p++] = Fixed_start;
  out[p++] = control;
  for (int i = 0; i < link_octets; ++i) out[p++] = static_cast<uint8_t>(address >> (8 * i));
  // With two link octets p is 4 here, so the sum covers out[1] to out[3], the control octet and
  // the address.
  out[p] = Checksum(out + 1, p - 1);
  ++p;
  out[p++] = End;
  return p;
}

Scanned Scan(const uint8_t* p, int n, int link_octets) {
  if (n <= 0) return {Scan_result::Need_more, 0};
  switch (p[0]) {
    case Single_character: return {Scan_result::Frame, 1};
    case Fixed_start: {
      if (link_octets < 0 || link_octets > Max_link_octets) return {Scan_result::Bad, 1};
      const int length = 4 + link_octets;
      if (n < length) return {Scan_result::Need_more, 0};
      const bool ok = p[length - 2] == Checksum(p + 1, 1 + link_octets) && p[length - 1] == End;
      // A failed frame drops one octet, not its whole length, so a real frame that starts inside
      // the false one is still found.
      return ok ? Scanned{Scan_result::Frame, length} : Scanned{Scan_result::Bad, 1};
    }
    case Variable_start: {
      if (n < 4) {
        // What is there must still fit a head.
        if ((n >= 3 && p[1] != p[2]) || (n >= 2 && p[1] == 0)) return {Scan_result::Bad, 1};
        return {Scan_result::Need_more, 0};
      }
      if (p[1] != p[2] || p[1] == 0 || p[3] != Variable_start) return {Scan_result::Bad, 1};
      const int length = p[1] + Variable_overhead;
      if (n < length) return {Scan_result::Need_more, 0};
      return Variable_frame_ok(p, length) ? Scanned{Scan_result::Frame, length} : Scanned{Scan_result::Bad, 1};
    }
    default: return {Scan_result::Bad, 1};
  }
}

}  // namespace ft12
