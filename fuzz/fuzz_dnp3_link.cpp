// The DNP3 link frame reader on arbitrary octets from the line: the frame
// parser on its own, and the master reading them as the answer to a class 0
// read (start search, CRCs, lengths, addresses). Nothing it is given may
// make it read or write outside its buffers or wait without end.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "field/dnp3/DNP3_link.h"
#include "field/dnp3/DNP3_master.h"

namespace {
// Hands out the input in pieces of the sizes asked, then nothing.
class Input_line : public dnp3::Line {
 public:
  Input_line(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool Write(const uint8_t*, int, bool) override { return true; }
  int Read(uint8_t* b, int n) override {
    const size_t m = std::min<size_t>(static_cast<size_t>(n), n_ - at_);
    std::copy(d_ + at_, d_ + at_ + m, b);
    at_ += m;
    return static_cast<int>(m);
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t at_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dnp3::Link_frame f;
  for (size_t at = 0; at < size;) {
    int used = 0;
    const dnp3::Parse p = dnp3::Read_frame(data + at, static_cast<int>(size - at), f, used);
    if (p == dnp3::Parse::Short) break;
    at += static_cast<size_t>(std::max(used, 1));
  }
  Input_line line(data, size);
  dnp3::Master m(line);
  m.Read_class_0(1, nullptr);
  return 0;
}
