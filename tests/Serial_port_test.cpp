// The serial port: how the five time-outs bound a read or write, the real
// port over a pseudo-terminal pair (bytes only: a pty carries no modem lines,
// parity or baud timing), and the fake that records the line changes.
#include "platform/Serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/Serial_tables.h"

namespace {

struct Bounds_case {
  const char* name;
  Serial_timeouts t;
  int n;
  Serial_read_bounds expected;
};

class Serial_read_bounds_table : public ::testing::TestWithParam<Bounds_case> {};

TEST_P(Serial_read_bounds_table, AsWin32Reads) {
  const Bounds_case& k = GetParam();
  const Serial_read_bounds b = Read_bounds(k.t, k.n);
  EXPECT_EQ(b.at_once, k.expected.at_once);
  EXPECT_EQ(b.first_byte_only, k.expected.first_byte_only);
  EXPECT_EQ(b.total_ms, k.expected.total_ms);
  EXPECT_EQ(b.interval_ms, k.expected.interval_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Serial_port, Serial_read_bounds_table,
    ::testing::Values(
        Bounds_case{"maxdword_interval_no_totals_at_once", {Serial_maxdword, 0, 0, 0, 0}, 10, {true, false, -1, -1}},
        Bounds_case{"maxdword_both_waits_for_a_first_byte",
                    {Serial_maxdword, Serial_maxdword, 500, 0, 0},
                    10,
                    {false, true, 500, -1}},
        Bounds_case{"total_is_multiplier_times_bytes_plus_constant", {20, 30, 90, 0, 0}, 10, {false, false, 390, 20}},
        Bounds_case{"maxdword_interval_with_totals_is_no_interval", {Serial_maxdword, 1, 5, 0, 0}, 3, {false, false, 8, -1}},
        Bounds_case{"all_zero_no_bound", {0, 0, 0, 0, 0}, 10, {false, false, -1, -1}},
        Bounds_case{"interval_alone", {100, 0, 0, 0, 0}, 10, {false, false, -1, 100}},
        Bounds_case{"no_overflow_on_large_values",
                    {0, Serial_maxdword - 1, Serial_maxdword - 1, 0, 0},
                    2,
                    {false, false, 3 * int64_t{Serial_maxdword - 1}, -1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Serial_port, WriteBoundAndTheTableRows) {
  EXPECT_EQ(Write_bound_ms({0, 0, 0, 0, 0}, 100), -1);
  EXPECT_EQ(Write_bound_ms({0, 0, 0, 15, 45}, 10), 195);
  Set_default_timeouts_tables();
  const Serial_timeouts t = Timeouts_of(Comm_timeouts_table, 8);  // 9600 baud
  EXPECT_EQ(t.read_interval, 100u);
  EXPECT_EQ(t.read_total_multiplier, 15u);
  EXPECT_EQ(t.read_total_constant, 45u);
  EXPECT_EQ(t.write_total_multiplier, 15u);
  EXPECT_EQ(t.write_total_constant, 15u);
  // A 16-bit -1 is MAXDWORD; indexes outside the table give no time-outs.
  Comm_timeouts_table[Read_interval_timeout][3] = -1;
  EXPECT_EQ(Timeouts_of(Comm_timeouts_table, 3).read_interval, Serial_maxdword);
  for (int bad : {0, 13, -1}) EXPECT_EQ(Timeouts_of(Comm_timeouts_table, bad).read_total_constant, 0u) << bad;
  Set_default_timeouts_tables();
}

// ------------------------------------------------------------ over a pty

class Serial_pty : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    path = name;
  }
  void TearDown() override {
    port.reset();
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  bool Open(const Serial_timeouts& t) {
    Serial_settings s;
    s.baud = 9600;
    s.timeouts = t;
    port = Open_serial_port(path, s);
    return port != nullptr;
  }
  void Master_write(const std::string& s) {
    ASSERT_EQ(write(master, s.data(), s.size()), ssize_t(s.size()));
  }
  std::string Master_read(size_t n) {
    std::string got;
    char buf[64];
    for (int i = 0; i < 200 && got.size() < n; ++i) {
      const ssize_t k = read(master, buf, sizeof buf);
      if (k > 0) got.append(buf, static_cast<size_t>(k));
    }
    return got;
  }
  std::string Read(int n) {
    std::vector<uint8_t> buf(static_cast<size_t>(n));
    const int k = port->Read(buf.data(), n);
    return k < 0 ? "<error>" : std::string(buf.begin(), buf.begin() + k);
  }
  static int64_t Ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  }

  int master = -1;
  int slave = -1;
  std::string path;
  std::unique_ptr<Serial_port> port;
};

TEST_F(Serial_pty, BytesBothWays) {
  ASSERT_TRUE(Open({0, 0, 10000, 0, 10000}));
  Master_write("abc");
  EXPECT_EQ(Read(3), "abc");
  const std::string out = "written";
  EXPECT_EQ(port->Write(reinterpret_cast<const uint8_t*>(out.data()), int(out.size())), int(out.size()));
  EXPECT_EQ(Master_read(out.size()), out);
}

// Fewer bytes than asked: the gap after the last one ends the read, long
// before the total would.
TEST_F(Serial_pty, TheIntervalEndsAReadWithTheBytesThatCame) {
  ASSERT_TRUE(Open({50, 0, 30000, 0, 0}));
  Master_write("1234");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(100), "1234");
  EXPECT_LT(Ms_since(t0), 20000);
}

// With nothing coming, the total bounds the wait; what is there is returned.
TEST_F(Serial_pty, TheTotalEndsAReadWithWhatIsThere) {
  ASSERT_TRUE(Open({0, 0, 2000, 0, 0}));
  Master_write("xy");
  EXPECT_EQ(Read(10), "xy");
}

TEST_F(Serial_pty, AtOnceReturnsWhatIsThereEvenNothing) {
  ASSERT_TRUE(Open({Serial_maxdword, 0, 0, 0, 0}));
  EXPECT_EQ(Read(10), "");
  Master_write("q");
  // The pty hands bytes over a little later: read until they are there.
  std::string got;
  for (int i = 0; i < 1000 && got.empty(); ++i) got = Read(10);
  EXPECT_EQ(got, "q");
}

// A read with no bound at all waits for its bytes, but an interruption
// ends it: a thread that must stop is not held by its port.
TEST_F(Serial_pty, AWriteThatTheLineDoesNotTakeEndsAtTheWriteTimeOut) {
  // Output held by CTS flow control: the far end reads nothing, so the
  // bytes stay queued once the line's buffer is full.
  Serial_settings s;
  s.baud = 9600;
  s.cts_flow = true;
  s.timeouts.write_total_constant = 300;
  port = Open_serial_port(path, s);
  ASSERT_NE(port, nullptr);
  const std::vector<uint8_t> big(1 << 20, 0x55);
  const auto t0 = std::chrono::steady_clock::now();
  const int n = port->Write(big.data(), static_cast<int>(big.size()));
  EXPECT_LT(n, static_cast<int>(big.size())) << "reported short, not as written";
  EXPECT_GE(n, 0);
  EXPECT_LT(Ms_since(t0), 5000) << "ended by its bound, not waiting for ever";
}

TEST_F(Serial_pty, AnInterruptionEndsAReadWithoutBounds) {
  ASSERT_TRUE(Open({0, 0, 0, 0, 0}));
  port->Interrupt();
  EXPECT_EQ(Read(10), "");
  Master_write("ok");
  EXPECT_EQ(Read(2), "ok");
}

// Bytes that are there when an interruption ends the wait go with the read:
// a thread that must stop is let go at once, and what came is not lost.
TEST_F(Serial_pty, AnInterruptionEndsAReadWithTheBytesAlreadyThere) {
  ASSERT_TRUE(Open({0, 0, 0, 0, 0}));
  Master_write("ok");
  // The pty hands bytes over a little later: wait until the far side has them.
  pollfd p{slave, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  port->Interrupt();
  EXPECT_EQ(Read(10), "ok");
}

// The far end gone (a pty drops what was on its way at the hang-up): a read
// ends without waiting out its total, and so does the next one.
TEST_F(Serial_pty, AHangUpEndsAReadAtOnce) {
  ASSERT_TRUE(Open({0, 0, 60000, 0, 0}));
  close(master);
  master = -1;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    const std::string got = Read(10);
    EXPECT_TRUE(got == "" || got == "<error>") << i << " " << got;
  }
  EXPECT_LT(Ms_since(t0), 30000);
}

TEST_F(Serial_pty, WhatAPtyLacksIsReportedNotFaked) {
  ASSERT_TRUE(Open({}));
  Line_error_counts counts;
  // Asked again and again, as the threads do before every request.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(port->Line_errors(counts)) << i;
  EXPECT_FALSE(port->Set_rs485(true));
  EXPECT_TRUE(port->Purge(true, true));
}

TEST_F(Serial_pty, SettingsThatCannotBeHadDoNotOpen) {
  struct Case {
    const char* name;
    int baud, data_bits, stop_bits;
  };
  for (const Case& k : {Case{"baud", 12345, 8, 1}, Case{"data_bits_9", 9600, 9, 1}, Case{"data_bits_4", 9600, 4, 1},
                        Case{"stop_bits_3", 9600, 8, 3}}) {
    Serial_settings s;
    s.baud = k.baud;
    s.data_bits = k.data_bits;
    s.stop_bits = k.stop_bits;
    EXPECT_EQ(Open_serial_port(path, s), nullptr) << k.name;
    EXPECT_EQ(Serial_open_failure().rfind("settings refused: ", 0), 0u) << Serial_open_failure();
  }
  EXPECT_EQ(Open_serial_port(path + "-missing", Serial_settings{}), nullptr);
  EXPECT_EQ(Serial_open_failure(), "cannot open: No such file or directory (2)");
  // The settings that will do, all of them.
  for (Serial_parity p : {Serial_parity::None, Serial_parity::Odd, Serial_parity::Even}) {
    Serial_settings s;
    s.parity = p;
    s.data_bits = 7;
    s.stop_bits = 2;
    EXPECT_NE(Open_serial_port(path, s), nullptr) << int(p);
  }
}

// ------------------------------------------------------------ the fake

TEST(Fake_serial_port, RecordsEveryLineChangeAndCarriesBytes) {
  Fake_serial_ports ports;
  auto device = ports.Add("/dev/ttyS9");
  EXPECT_EQ(ports.Open("/dev/ttyS8", Serial_settings{}), nullptr);
  Serial_settings s;
  s.baud = 19200;
  s.parity = Serial_parity::Even;
  s.data_bits = 7;
  s.stop_bits = 2;
  s.timeouts = {1, 2, 3, 4, 5};
  Set_serial_port_factory(&ports);
  std::unique_ptr<Serial_port> port = Open_serial_port("/dev/ttyS9", s);
  Set_serial_port_factory(nullptr);
  ASSERT_TRUE(port);
  EXPECT_TRUE(port->Set_rts(true));
  EXPECT_TRUE(port->Set_dtr(false));
  port->Set_rts(false);
  device->Set_lines({true, false, true, false});
  Modem_lines lines;
  ASSERT_TRUE(port->Get_modem_lines(lines));
  EXPECT_TRUE(lines.cts);
  EXPECT_FALSE(lines.dsr);
  EXPECT_TRUE(lines.dcd);
  EXPECT_FALSE(lines.ri);
  device->Set_lines_readable(false);
  EXPECT_FALSE(port->Get_modem_lines(lines));

  device->Push({1, 2, 3});
  uint8_t buf[8] = {};
  EXPECT_EQ(port->Read(buf, 2), 2);
  EXPECT_EQ(buf[1], 2);
  const uint8_t out[] = {9, 8};
  EXPECT_EQ(port->Write(out, 2), 2);
  EXPECT_EQ(device->Take_written(), (std::vector<uint8_t>{9, 8}));
  port->Purge(true, false);
  EXPECT_EQ(port->Read(buf, 8), 0);  // the byte left was dropped
  EXPECT_FALSE(port->Set_rs485(true));
  port->Close();
  EXPECT_EQ(port->Read(buf, 8), -1);
  EXPECT_EQ(device->Records(),
            (std::vector<std::string>{"open 19200 7E2", "timeouts 1 2 3 4 5", "rts 1", "dtr 0", "rts 0", "drain",
                                      "purge in", "rs485 1", "close"}));
  EXPECT_FALSE(device->Rts());
  EXPECT_FALSE(device->Open());
}

}  // namespace
