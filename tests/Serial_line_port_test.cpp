// The serial port as the answer line's port: how its reads ask the port to
// wait, that the port's own per-baud time-outs are back after every read, and
// how a closed port or a stop ends a wait.
#include "core/Serial_line_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// A port that records the time-outs of each read and hands out what the
// test queued for that read (nothing: a silent slice).
class Read_recording_port final : public Serial_port {
 public:
  struct Read_call {
    Serial_timeouts asked;
    int length;
  };
  std::vector<Read_call> reads;
  std::vector<std::vector<uint8_t>> answers;  // one per read, in order
  Serial_timeouts now;
  bool broken = false;

  int Read(uint8_t* buffer, int length) override {
    reads.push_back({now, length});
    if (broken) return -1;
    if (reads.size() > answers.size()) return 0;
    const std::vector<uint8_t>& a = answers[reads.size() - 1];
    const int n = std::min<int>(length, static_cast<int>(a.size()));
    std::copy(a.begin(), a.begin() + n, buffer);
    return n;
  }
  int Write(const uint8_t*, int n) override { return n; }
  bool Set_timeouts(const Serial_timeouts& t) override {
    now = t;
    return true;
  }
  bool Set_rts(bool) override { return true; }
  bool Set_dtr(bool) override { return true; }
  bool Get_modem_lines(Modem_lines&) override { return true; }
  bool Line_errors(Line_error_counts&) override { return true; }
  bool Set_rs485(bool) override { return false; }
  bool Purge(bool, bool) override { return true; }
  void Interrupt() override {}
  void Close() override {}
};

bool Same(const Serial_timeouts& a, const Serial_timeouts& b) {
  return a.read_interval == b.read_interval && a.read_total_multiplier == b.read_total_multiplier &&
         a.read_total_constant == b.read_total_constant && a.write_total_multiplier == b.write_total_multiplier &&
         a.write_total_constant == b.write_total_constant;
}

// A wait is the port's "first octets within this slice, then what came with
// them", cut into slices that each ask whether the owner goes on; a wait of 0
// takes what is there at once; the port's own time-outs are back after every
// read; a wait ends at the first octets, at a stop, or as ended when the
// port is closed or fails.
TEST(Serial_line_port, AWaitIsSlicedFirstOctetReadsAndThePortKeepsItsOwnTimeOuts) {
  const Serial_timeouts own{100, 15, 45, 15, 15};
  struct Case {
    const char* what;
    int wait_ms;
    std::vector<std::vector<uint8_t>> answers;
    int stop_after_slices;  // going_on false from this slice on; -1 never
    bool closed, broken;
    int result;
    std::vector<uint32_t> slices;  // read_total_constant of each read (0: at once)
  } cases[] = {
      {"silent for the whole wait", 250, {}, -1, false, false, 0, {100, 100, 50}},
      {"octets in the second slice", 250, {{}, {1, 2, 3}}, -1, false, false, 3, {100, 100}},
      {"what is there, without a wait", 0, {{7}}, -1, false, false, 1, {0}},
      {"nothing there, without a wait", 0, {}, -1, false, false, 0, {0}},
      {"told to stop after one slice", 1000, {}, 1, false, false, 0, {100}},
      {"a port that fails", 250, {}, -1, false, true, -1, {100}},
      {"a closed port", 250, {}, -1, true, false, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Read_recording_port p;
    p.answers = c.answers;
    p.broken = c.broken;
    p.now = own;
    int slices_asked = 0;
    Serial_line_port line([&]() -> Serial_port* { return c.closed ? nullptr : &p; },
                          [](const uint8_t*, int) { return true; },
                          [&] { return c.stop_after_slices < 0 || ++slices_asked < c.stop_after_slices; });
    line.Set_own_timeouts(own);
    uint8_t buffer[16] = {};
    EXPECT_EQ(line.Read_some(buffer, sizeof buffer, c.wait_ms), c.result);
    std::vector<uint32_t> slices;
    for (const auto& r : p.reads) {
      slices.push_back(r.asked.read_total_constant);
      EXPECT_EQ(r.asked.read_interval, Serial_maxdword);
      EXPECT_EQ(r.asked.read_total_multiplier, r.asked.read_total_constant == 0 ? 0u : Serial_maxdword);
      EXPECT_EQ(r.length, 16);
    }
    EXPECT_EQ(slices, c.slices);
    EXPECT_TRUE(Same(p.now, own)) << "the port's own time-outs after the read";
    if (c.result > 0) {
      EXPECT_EQ(buffer[0], c.answers.back()[0]);
    }
  }
}

}  // namespace
