// The DNP3 transport and application parse with the walk into the objects:
// the input is cut into link frames of outstation 1 (their CRCs made good),
// which the master reassembles and walks as the response to a class 0 read
// or a page read of the 16-octet records, and the stores take every point.
// Nothing it is given may make it read or write outside its buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/Code_tables.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Settings_file.h"
#include "field/DNP_acq.h"
#include "field/dnp3/DNP3_link.h"
#include "field/dnp3/DNP3_master.h"

namespace {
struct Setup {
  Setup() {
    Set_default_settings();
    Station_active = 1;
    const uint8_t types[] = {Type_BI, Type_AI, Type_AO, Type_II, Type_BO_S_SE};
    Allocate_object_table(1 + 5 * 8);
    Object_count = 0;
    for (uint8_t t : types) {
      for (int i = 0; i < 8; ++i) {
        Object_record& o = Object_table[++Object_count];
        o.Own_position = Object_count;
        o.TUUP = t;
        o.KONV_TUUP = i % 2 ? Mode_DNP_RLV : Mode_DNP_IEC;
        o.AT_KONTR = 11;
        o.AT_OBJ = i * 37;
        o.MAX_MAST_V = 100;
        o.YT_KONTR_1 = static_cast<uint16_t>(i * 9);
        o.YT_OBJ = i * 11;
        o.Decimals = static_cast<uint8_t>(i);
      }
    }
  }
};

class Frames_line : public dnp3::Line {
 public:
  explicit Frames_line(std::vector<uint8_t> octets) : octets_(std::move(octets)) {}
  bool Write(const uint8_t*, int, bool) override { return true; }
  int Read(uint8_t* b, int n) override {
    const size_t m = std::min<size_t>(static_cast<size_t>(n), octets_.size() - at_);
    std::copy(octets_.begin() + static_cast<long>(at_), octets_.begin() + static_cast<long>(at_ + m), b);
    at_ += m;
    return static_cast<int>(m);
  }

 private:
  std::vector<uint8_t> octets_;
  size_t at_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 1) return 0;
  const bool paged = data[0] & 1;
  // Each piece: a control octet, a length, then that many user data octets.
  std::vector<uint8_t> line;
  for (size_t at = 1; at + 2 <= size;) {
    const uint8_t control = data[at] & 0x7F;  // from the outstation
    const size_t n = std::min<size_t>(data[at + 1] % (dnp3::Max_user_data + 1), size - at - 2);
    const std::vector<uint8_t> f = dnp3::Frame(control, 254, 1, data + at + 2, static_cast<int>(n));
    line.insert(line.end(), f.begin(), f.end());
    at += 2 + n;
  }
  Frames_line l(std::move(line));
  dnp3::Master m(l);
  auto sink = [&] {
    DNP_walk_headers(m.Response, m.Fragment_length, m.Headers, m.Header_count, 11,
                     paged ? DNP_paged_device : 0);
  };
  if (paged)
    m.Read_range(1, dnp3::G30v4, 0, 96, true, sink);
  else
    m.Read_class_0(1, sink);
  return 0;
}
