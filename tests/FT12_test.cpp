// FT1.2 frames of IEC 60870-5-1/-2 as the 101 stations exchange them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/FT12.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each expected frame is written out in full, so the start, address order, checksum and end octets
// are all pinned, along with the returned length.
TEST(FT12, FixedFramesByteExact) {
  uint8_t out[8] = {};
  // Request status of link (function 9, PRM) to station 1, one link octet.
  ASSERT_EQ(ft12::Build_fixed_frame(out, 0x49, 1, 1), 5);
  EXPECT_EQ(Bytes(out, out + 5), (Bytes{0x10, 0x49, 0x01, 0x4A, 0x16}));
  // Two link octets, low first; the sum carries over.
  ASSERT_EQ(ft12::Build_fixed_frame(out, 0x7B, 0x01FF, 2), 6);
  // 0x7B + 0xFF + 0x01 = 0x17B, of which the checksum keeps the low octet, 0x7B; that it equals
  // the control octet here is chance.
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x10, 0x7B, 0xFF, 0x01, 0x7B, 0x16}));
  // No link address at all.
  ASSERT_EQ(ft12::Build_fixed_frame(out, 0x0B, 7, 0), 4);
  // With zero link octets the address 7 is left out of both the frame and the sum, so the checksum
  // equals the control octet.
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x10, 0x0B, 0x0B, 0x16}));
  // An address width of 4 octets is refused with length 0.
  EXPECT_EQ(ft12::Build_fixed_frame(out, 0x0B, 7, 4), 0);
}

TEST(FT12, VariableFrameClosedAndChecked) {
  // User data, C = 0x08, A = 1, M_SP_NA_1 one object, cause 3, CA 1, IOA 100, SPI on.
  uint8_t f[32] = {};
  const Bytes user = {0x08, 0x01, 0x01, 0x01, 0x03, 0x01, 0x64, 0x00, 0x01};
  std::memcpy(f + 4, user.data(), user.size());
  // The length passed in counts the four header octets but not the checksum and end: 4 + 9 = 13
  // in, 15 out. The call fills in the header, so user data must already stand at offset 4.
  const int n = ft12::Close_variable_frame(f, 4 + static_cast<int>(user.size()));
  ASSERT_EQ(n, 15);
  EXPECT_EQ(Bytes(f, f + n),
            (Bytes{0x68, 0x09, 0x09, 0x68, 0x08, 0x01, 0x01, 0x01, 0x03, 0x01, 0x64, 0x00, 0x01, 0x74, 0x16}));
  EXPECT_TRUE(ft12::Variable_frame_ok(f, n));
  // One flipped bit in any octet, header and end included, must be enough to reject the frame.
  for (int i = 0; i < n; ++i) {
    uint8_t g[32];
    std::memcpy(g, f, static_cast<size_t>(n));
    g[i] ^= 0x01;
    EXPECT_FALSE(ft12::Variable_frame_ok(g, n)) << "octet " << i;
  }
  EXPECT_FALSE(ft12::Variable_frame_ok(f, n - 1));
  EXPECT_EQ(ft12::Close_variable_frame(f, 4), 0);    // no C octet
  // 260 - 4 = 256 octets of user data, one more than an octet can count.
  EXPECT_EQ(ft12::Close_variable_frame(f, 260), 0);  // L would not fit its octet
}

TEST(FT12, ScanFindsWholeFramesAndDropsTheRest) {
  struct Case {
    const char* what;
    Bytes in;
    int link_octets;
    ft12::Scan_result result;
    // Octets the caller may take off its buffer: the whole frame, 0 while more must arrive, or 1
    // after a bad start, so that the search resumes at the next octet.
    int length;
  };
  const Bytes variable = {0x68, 0x03, 0x03, 0x68, 0x53, 0x01, 0x02, 0x56, 0x16};
  const std::vector<Case> cases = {
      {"nothing yet", {}, 1, ft12::Scan_result::Need_more, 0},
      {"single character", {0xE5, 0x10}, 1, ft12::Scan_result::Frame, 1},
      {"fixed", {0x10, 0x5B, 0x01, 0x5C, 0x16, 0x99}, 1, ft12::Scan_result::Frame, 5},
      {"fixed, two link octets", {0x10, 0x5B, 0x01, 0x00, 0x5C, 0x16}, 2, ft12::Scan_result::Frame, 6},
      {"fixed, part", {0x10, 0x5B, 0x01}, 1, ft12::Scan_result::Need_more, 0},
      {"fixed, bad sum", {0x10, 0x5B, 0x01, 0x5D, 0x16}, 1, ft12::Scan_result::Bad, 1},
      {"fixed, no end", {0x10, 0x5B, 0x01, 0x5C, 0x17}, 1, ft12::Scan_result::Bad, 1},
      {"variable", variable, 1, ft12::Scan_result::Frame, 9},
      {"variable, head only", Bytes(variable.begin(), variable.begin() + 4), 1, ft12::Scan_result::Need_more,
       0},
      {"variable, L octets differ", {0x68, 0x03, 0x04, 0x68}, 1, ft12::Scan_result::Bad, 1},
      {"variable, L octets differ early", {0x68, 0x03, 0x04}, 1, ft12::Scan_result::Bad, 1},
      {"variable, L zero", {0x68, 0x00}, 1, ft12::Scan_result::Bad, 1},
      {"variable, second start missing", {0x68, 0x03, 0x03, 0x10}, 1, ft12::Scan_result::Bad, 1},
      {"variable, bad sum", {0x68, 0x03, 0x03, 0x68, 0x53, 0x01, 0x02, 0x57, 0x16}, 1, ft12::Scan_result::Bad,
       1},
      {"noise", {0x00, 0x10}, 1, ft12::Scan_result::Bad, 1},
  };
  for (const Case& c : cases) {
    const ft12::Scanned s = ft12::Scan(c.in.data(), static_cast<int>(c.in.size()), c.link_octets);
    EXPECT_EQ(s.result, c.result) << c.what;
    EXPECT_EQ(s.length, c.length) << c.what;
  }
}

}  // namespace
