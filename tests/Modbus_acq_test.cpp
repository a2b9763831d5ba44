// The Modbus channels: register maps, the RTU CRC and the answer reader of
// the three transports, the value decoders, the polling cycle with the
// block validity, commands, tariffs and device clocks, against a device
// written from the Modbus specifications (tests/Modbus_peer.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <thread>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Command_hand_over.h"
#include "core/Controller_table.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Serial_line_port.h"
#include "core/Settings_file.h"
#include "core/Small_files.h"
#include "core/State_codes.h"
#include "core/Threads.h"
#include "core/Upper_channel_table.h"
#include "core/Windows.h"
#include "field/Modbus_acq.h"
#include "platform/Clock.h"
#include "platform/Serial_names.h"
#include "platform/Worker_thread.h"
#include "program/Shared_state.h"
#include "screens/Screen.h"
#include "screens/control.h"
#include "tests/Change_sink.h"
#include "tests/Line_faults.h"
#include "tests/Loaded_objects.h"
#include "tests/Modbus_peer.h"
#include "tests/Ralvo_pty.h"
#include "tests/Serial_gateway.h"
#include "tests/Test_folder.h"

namespace {

using modbus_peer::Bytes;
using modbus_peer::With_crc;

// ------------------------------------------------------------ the frames

TEST(Modbus_frames, CrcOfTheSerialLineSpecificationIsAppendedLowByteFirst) {
  EXPECT_EQ(With_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
  EXPECT_EQ(With_crc({0x01, 0x04, 0x00, 0x00, 0x00, 0x01}), (Bytes{0x01, 0x04, 0x00, 0x00, 0x00, 0x01, 0x31, 0xCA}));
}

struct Map_case {
  int16_t variant;
  int blocks;
  std::vector<std::pair<int, int>> first_blocks;  // (start, count)
  int status_start, status_count;
  bool plain;
};

TEST(Modbus_frames, RegisterMapOfEachVariant) {
  const Map_case cases[] = {
      {3, 2, {{256, 53}, {7136, 33}}, 2561, 7, false},
      {4, 1, {{1, 24}}, 0, 0, false},
      {5, 1, {{76, 28}}, 0, 0, false},
      {10, 3, {{20480, 80}, {23040, 48}, {20560, 32}}, 20480, 255, false},
      {11, 2, {{20480, 80}, {23040, 48}, {20560, 32}}, 20480, 255, false},  // block 3 kept, not read
      {12, 5, {{0, 120}, {120, 120}, {240, 120}, {360, 120}, {480, 12}}, 0, 0, false},
      {14, 7, {{30001, 120}, {30121, 120}, {30241, 114}, {35051, 87}, {40001, 120}, {40121, 40}, {45016, 103}},
       0, 0, false},
      {1, 1, {}, 0, 0, true},
  };
  for (const Map_case& c : cases) {
    SCOPED_TRACE(c.variant);
    const Modbus_map m = Modbus_register_map(c.variant);
    EXPECT_EQ(m.Block_count, c.blocks);
    EXPECT_EQ(m.Plain_read, c.plain ? 1 : 0);
    for (size_t b = 0; b < c.first_blocks.size(); ++b) {
      EXPECT_EQ(m.Block_start[b + 1], c.first_blocks[b].first);
      EXPECT_EQ(m.Block_len[b + 1], c.first_blocks[b].second);
    }
    EXPECT_EQ(m.Status_start, c.status_start);
    EXPECT_EQ(m.Status_count, c.status_count);
  }
  Modbus_block_request r;
  EXPECT_FALSE(Modbus_block_of(1, Modbus_register_map(1), 0, r)) << "a variant the map does not list is not read";
  EXPECT_FALSE(Modbus_block_of(11, Modbus_register_map(11), 2, r));
}

struct Block_case {
  int16_t variant;
  int index;
  int32_t reg;
  uint16_t start, count;
  uint8_t function;
};

TEST(Modbus_frames, BlockRequestsByVariant) {
  const Block_case cases[] = {
      {105, 0, 0, 0, 100, Fc_read_input},        {105, 4, 400, 400, 100, Fc_read_input},
      {14, 3, 35051, 5050, 87, Fc_read_input},   {14, 4, 40001, 0, 120, Fc_read_holding},
      {4, 0, 1, 0, 24, Fc_read_holding},         {12, 4, 480, 480, 12, Fc_read_holding},
      {3, 1, 7136, 7136, 33, Fc_read_input},     {10, 2, 20560, 20560, 32, Fc_read_holding},
  };
  for (const Block_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.variant) + "/" + std::to_string(c.index));
    Modbus_block_request r;
    ASSERT_TRUE(Modbus_block_of(c.variant, Modbus_register_map(c.variant), c.index, r));
    EXPECT_EQ(r.Request_register, c.reg);
    EXPECT_EQ(r.Start, c.start);
    EXPECT_EQ(r.Count, c.count);
    EXPECT_EQ(r.Function, c.function);
  }
  Modbus_block_request r;
  EXPECT_FALSE(Modbus_block_of(105, Modbus_register_map(105), 5, r)) << "five blocks of 100";
  const Modbus_block_request s = Modbus_status_of(10, Modbus_register_map(10));
  EXPECT_EQ(s.Function, Fc_read_coils);
  EXPECT_EQ(Expected_byte_count(s.Function, s.Count), 32);
}

TEST(Modbus_frames, AnswerChecksOfTheTransports) {
  const Bytes good = With_crc({0x11, 0x04, 0x02, 0x12, 0x34});
  EXPECT_EQ(Check_rtu_answer(good.data(), 7, 7, 4, 0x11), Answer_check::Good);
  Bytes bad_crc = good;
  bad_crc[4] ^= 1;
  EXPECT_EQ(Check_rtu_answer(bad_crc.data(), 7, 7, 4, 0x11), Answer_check::Bad);
  EXPECT_EQ(Check_rtu_answer(good.data(), 7, 7, 4, 0x12), Answer_check::Foreign_unit);
  EXPECT_EQ(Check_rtu_answer(good.data(), 6, 7, 4, 0x11), Answer_check::Bad) << "short";
  const Bytes exception = With_crc({0x11, 0x84, 0x02});
  EXPECT_EQ(Check_rtu_answer(exception.data(), 5, 7, 4, 0x11), Answer_check::Bad);
  EXPECT_EQ(Check_tcp_answer(exception.data(), 5, 7, 4, 0x11), Answer_check::Bad);
  EXPECT_EQ(Check_tcp_answer(good.data(), 7, 7, 4, 0x11), Answer_check::Good);
  EXPECT_EQ(Check_tcp_answer(good.data(), 7, 7, 4, 0x10), Answer_check::Bad);
}

// A TCP stream of the test: chunks as they arrive; past them the stream is
// silent (0) or ended (-1).
class Script_source : public Modbus_byte_source {
 public:
  Script_source(std::vector<Bytes> chunks, bool ends) : chunks_(std::move(chunks)), ends_(ends) {}
  int Read_some(uint8_t* buffer, int max, int wait_ms) override {
    waits.push_back(wait_ms);
    if (chunks_.empty()) return ends_ ? -1 : 0;
    Bytes& c = chunks_.front();
    const int n = std::min<int>(max, static_cast<int>(c.size()));
    std::memcpy(buffer, c.data(), static_cast<size_t>(n));
    c.erase(c.begin(), c.begin() + n);
    if (c.empty()) chunks_.erase(chunks_.begin());
    return n;
  }
  std::vector<int> waits;

 private:
  std::vector<Bytes> chunks_;
  bool ends_;
};

Bytes Mbap(uint16_t id, const Bytes& pdu_with_unit, int length_field = -1) {
  const int len = length_field >= 0 ? length_field : static_cast<int>(pdu_with_unit.size());
  Bytes r{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0, static_cast<uint8_t>(len >> 8),
          static_cast<uint8_t>(len)};
  r.insert(r.end(), pdu_with_unit.begin(), pdu_with_unit.end());
  return r;
}

TEST(Modbus_frames, TcpAnswerReader) {
  Bytes regs{0x11, 0x04, 20};
  for (int i = 0; i < 20; ++i) regs.push_back(static_cast<uint8_t>(i));
  struct Case {
    const char* what;
    bool mbap;
    std::vector<Bytes> chunks;
    bool ends;
    int count;  // handed to the checks
    std::vector<int> waits;
    int late = 0;  // answers skipped as answers to other requests
  };
  const Bytes answer = Mbap(7, regs);
  Bytes other_unit = answer;
  other_unit[6] = 0x12;
  const Bytes first_half(answer.begin(), answer.begin() + 10), second_half(answer.begin() + 10, answer.end());
  Bytes rtu = With_crc(regs);
  const Case cases[] = {
      {"29 bytes collected, 25 for the checks", true, {answer}, false, 25, {1000, 1000}},
      {"in pieces", true, {first_half, second_half}, false, 25, {1000, 1000, 1000}},
      {"stale answer skipped, ten times the wait", true, {Mbap(6, regs), answer}, false, 25,
       {1000, 1000, 10000, 10000}, 1},
      {"two stale answers, then silence: none", true, {Mbap(5, regs), Mbap(6, regs)}, false, 0,
       {1000, 1000, 10000, 10000, 10000}, 2},
      {"two stale answers, then the right one", true, {Mbap(5, regs), Mbap(6, regs), answer}, false, 25,
       {1000, 1000, 10000, 10000, 10000, 10000}, 2},
      {"this transaction of another unit skipped", true, {other_unit, answer}, false, 25,
       {1000, 1000, 10000, 10000}, 1},
      {"exception framed by its length", true, {Mbap(7, {0x11, 0x84, 0x02})}, false, 5, {1000, 1000}},
      {"protocol identifier not 0", true, {[&] {
                                             Bytes b = answer;
                                             b[3] = 1;
                                             return b;
                                           }()},
       false, 0, {1000}},
      {"length beyond the buffer", true, {Mbap(7, regs, 251)}, false, 0, {1000}},
      {"length below unit and function", true, {Mbap(7, regs, 1)}, false, 0, {1000}},
      {"closed mid-answer", true, {first_half}, true, 0, {1000, 1000, 1000}},
      {"RTU over TCP: 25 bytes", false, {rtu}, false, 25, {1000}},
      {"RTU over TCP: exception whole after 5", false, {With_crc({0x11, 0x84, 0x02})}, false, 5, {1000}},
      {"RTU over TCP: silent", false, {}, false, 0, {1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script_source s(c.chunks, c.ends);
    uint8_t buf[Modbus_answer_size] = {};
    std::vector<uint8_t> late_units;
    EXPECT_EQ(Read_tcp_answer(s, c.mbap, 7, 25, 1000, buf, 0x11,
                              [](void* units, uint8_t u, uint16_t, const uint8_t*, int) {
                                static_cast<std::vector<uint8_t>*>(units)->push_back(u);
                              },
                              &late_units),
              c.count);
    EXPECT_EQ(s.waits, c.waits);
    EXPECT_EQ(static_cast<int>(late_units.size()), c.late);
    if (c.count == 25) {
      EXPECT_EQ(std::memcmp(buf, regs.data(), regs.size()), 0);
    }
  }
}

// RTU over TCP, answer after answer in one stream: each read takes one
// whole frame by its own length and leaves the next where it is.
TEST(Modbus_frames, RtuAnswersAreReadAFrameAtATime) {
  Bytes regs{0x11, 0x04, 4, 0, 1, 0, 2};
  const Bytes read = With_crc(regs);
  const Bytes echo = With_crc({0x11, 0x05, 0x00, 0x07, 0xFF, 0x00});
  const Bytes exception = With_crc({0x11, 0x84, 0x02});
  Bytes bad_crc = read;
  bad_crc.back() ^= 1;
  struct Case {
    const char* what;
    std::vector<Bytes> chunks;
    std::vector<int> lengths;  // of the reads, in order, until one gives 0 or -1
  };
  Bytes stream = read;
  stream.insert(stream.end(), echo.begin(), echo.end());
  stream.insert(stream.end(), exception.begin(), exception.end());
  const Case cases[] = {
      {"three answers in one piece", {stream}, {9, 8, 5, 0}},
      {"octet by octet", {{read[0]}, {read[1]}, Bytes(read.begin() + 2, read.end())}, {9, 0}},
      {"a wrong CRC", {bad_crc}, {-1}},
      {"a function code no answer has", {With_crc({0x11, 0x2B, 0x00})}, {-1}},
      {"cut short", {Bytes(read.begin(), read.begin() + 6)}, {-1}},
      {"a count beyond the buffer", {{0x11, 0x03, 0xFF}}, {-1}},
      {"silent", {}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script_source s(c.chunks, false);
    std::vector<int> lengths;
    uint8_t buf[Modbus_answer_size];
    for (int n = 1; n > 0 && lengths.size() < 8;) lengths.push_back(n = Read_rtu_answer_frame(s, buf, 100));
    EXPECT_EQ(lengths, c.lengths);
  }
}

TEST(Modbus_frames, TariffOverAWeekAndAWindowWithinADay) {
  struct Case {
    uint16_t day, hour, minute;
    int start_h, start_m, end_h, end_m;
    uint8_t tariff;
  };
  const Case cases[] = {
      {3, 6, 59, 23, 0, 7, 0, 2}, {3, 7, 0, 23, 0, 7, 0, 1},   {3, 12, 0, 23, 0, 7, 0, 1},
      {3, 22, 59, 23, 0, 7, 0, 1}, {3, 23, 0, 23, 0, 7, 0, 2},  {0, 12, 0, 23, 0, 7, 0, 2},
      {6, 12, 0, 23, 0, 7, 0, 2}, {1, 0, 0, 23, 0, 7, 0, 2},   {5, 23, 30, 23, 0, 7, 0, 2},
      // A window that does not span midnight: 08:30 to 17:15.
      {2, 8, 29, 8, 30, 17, 15, 1}, {2, 8, 30, 8, 30, 17, 15, 2}, {2, 17, 14, 8, 30, 17, 15, 2},
      {2, 17, 15, 8, 30, 17, 15, 1}, {2, 3, 0, 8, 30, 17, 15, 1},  {0, 3, 0, 8, 30, 17, 15, 2},
  };
  for (const Case& c : cases) {
    Time_record t;
    t.wDayOfWeek = c.day;
    t.wHour = c.hour;
    t.wMinute = c.minute;
    EXPECT_EQ(Tariff_at(t, c.start_h, c.start_m, c.end_h, c.end_m), c.tariff)
        << "day " << c.day << " " << c.hour << ":" << c.minute;
  }
}

// ------------------------------------------------------------ decoders

Object_record Object(uint8_t type, float min = 0, float max = 0, uint8_t decimals = 0, int32_t sub = 0) {
  Object_record o;
  o.TUUP = type;
  o.MIN_MAST_V = min;
  o.MAX_MAST_V = max;
  o.Decimals = decimals;
  o.AT_VALJ_TUUP = sub;
  o.KONV_TUUP = Mode_MOD_IEC;
  return o;
}

TEST(Modbus_decoders, ValueKindsOfThe16BitAndFloatDecoders) {
  struct Case {
    const char* what;
    int16_t variant;
    Object_record o;
    uint16_t r, next;
    bool is_float;
    double decoded, engineering;
    uint8_t type_id;
  };
  const Case cases[] = {
      {"variant 1 -32768 clipped to -1", 1, Object(Type_AI, -100, 100), 0x8000, 0, false, -1, -100, 9},
      {"variant 1 half range, negative minimum", 1, Object(Type_AI, -100, 100), 16384, 0, false, 16384 / 32767.0,
       -100 + 200 * (16384 / 32767.0 + 1) / 2, 9},
      {"variant 3 raw 20000 clipped to 1", 3, Object(Type_AI, 0, 50), 20000, 0, false, 1, 50, 9},
      {"variant 4 unsigned over 31430", 4, Object(Type_AI, 0, 10), 31430, 0, false, 1, 10, 9},
      {"variant 12 II low word first", 12, Object(Type_II, 0, 0, 2), 0x0001, 0x0002, false, 1310.73, 1310.73, 15},
      {"variant 14 II high word first", 14, Object(Type_II), 0x0001, 0x0002, false, 65538, 65538, 15},
      {"variant 12 low byte", 12, Object(Type_AI, 0, 0, 1, 1), 0x0307, 0, false, 0.7, 0.7, 13},
      {"variant 14 high byte", 14, Object(Type_AI, 0, 0, 0, 2), 0x0307, 0, false, 3, 3, 13},
      {"variant 3 II unscaled", 3, Object(Type_II, 0, 0, 1), 40000, 0, false, 4000, 4000, 15},
      {"variant 5 mantissa and exponent", 5, Object(Type_AI), 0xFE00, 0x1234, true, 46.6, 46.6, 13},
      {"variant 5 times MAX_MAST_V", 5, Object(Type_AI, 0, 2), 0xFE00, 0x1234, true, 93.2, 93.2, 13},
      {"variant 5 negative mantissa", 5, Object(Type_AI), 0x00FF, 0xFFFF, true, -1, -1, 13},
      {"variant 10 IEEE float", 10, Object(Type_II), 0x4148, 0x0000, true, 12.5, 12.5, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Field_analog a = c.is_float ? Modbus_float_value(c.variant, c.o, c.r, c.next)
                                      : Modbus_16bit_value(c.variant, c.o, c.r, c.next);
    EXPECT_NEAR(a.decoded, c.decoded, 1e-9);
    EXPECT_NEAR(a.engineering, c.engineering, 1e-9);
    EXPECT_EQ(a.type_id, c.type_id);
  }
}

TEST(Modbus_decoders, DeadBandsByKind) {
  Object_record ai = Object(Type_AI, 0, 200);
  EXPECT_DOUBLE_EQ(Modbus_16bit_value(1, ai, 1, 0).dead_band, 0.02) << "normalised: 2 % of -1..1";
  EXPECT_DOUBLE_EQ(Modbus_16bit_value(12, ai, 1, 0).dead_band, 4);
  EXPECT_DOUBLE_EQ(Modbus_16bit_value(12, Object(Type_II), 1, 0).dead_band, 1);
  EXPECT_DOUBLE_EQ(Modbus_float_value(10, Object(Type_II), 0, 0).dead_band, 0.1);
  EXPECT_DOUBLE_EQ(Modbus_group_value(Object(Type_AI), 250, 0, 0).dead_band, 5) << "2 % of the value";
  EXPECT_DOUBLE_EQ(Modbus_group_value(Object(Type_AI), 0, 0, 0).dead_band, 0.1);
}

// A table's LOKS of 5 (percent) as the load leaves it: the same dead band
// the other channels take from it, 5 % of a range or 0.05 in the value's
// units.
TEST(Modbus_decoders, ATablesDeadBandMeansWhatItMeansOnEveryChannel) {
  auto loaded = [](const char* type, double min, double max) {
    return Loaded_object({{"MOOTMISE_ID", int64_t{1}}, {"TUUP", std::string(type)},
                          {"KONV_TUUP", std::string("MOD->IEC")}, {"AT_KONTR", int64_t{11}},
                          {"MIN_MAST_V", min}, {"MAX_MAST_V", max}, {"LOKS", 5.0}});
  };
  const Object_record ai = loaded("AI", 0, 200), ii = loaded("II", 0, 0);
  struct Case {
    const char* what;
    Field_analog a;
    double band;
  };
  const Case cases[] = {
      {"normalised: a share of -1..1", Modbus_16bit_value(1, ai, 1, 0), 0.05},
      {"unscaled AI: a share of the range", Modbus_16bit_value(12, ai, 1, 0), 10},
      {"unscaled II: in its units", Modbus_16bit_value(12, ii, 1, 0), 0.05},
      {"float: in its units", Modbus_float_value(10, ai, 0, 0), 0.05},
      {"generic group: a share of the range", Modbus_group_value(ai, 250, 0, 0), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(c.a.dead_band, c.band, 1e-6);
  }
}

TEST(Modbus_decoders, GenericGroupAndImageWords) {
  const Field_analog swapped = Modbus_group_value(Object(Type_AI), 0x3412, 0x7856, 0x4100);
  EXPECT_DOUBLE_EQ(swapped.decoded, 0x12345678 / 100.0);
  EXPECT_DOUBLE_EQ(Modbus_group_value(Object(Type_AI), 0x3412, 0x7856, 0x0000).decoded, 0x3412);
  const Object_record from_zero = Object(Type_AI, 0, 100);
  const Object_record signed_range = Object(Type_AI, -100, 100);
  EXPECT_EQ(Modbus_image_word(from_zero, 0.5), 1024);
  EXPECT_EQ(Modbus_image_word(from_zero, -0.5), 0);
  EXPECT_EQ(Modbus_image_word(from_zero, 3.0), 4095) << "clipped to the 12 bits";
  EXPECT_EQ(Modbus_image_word(signed_range, -0.5), 1023);
  EXPECT_EQ(Modbus_image_word(signed_range, -1.5), -1) << "still negative: not written";
  EXPECT_EQ(Modbus_scale_12(from_zero, 50), 2048);
  EXPECT_EQ(Modbus_scale_12(from_zero, 150), 4095);
  EXPECT_EQ(Modbus_scale_12(Object(Type_AI, 5, 5), 5), -1);
}

// ------------------------------------------------------------ the thread

constexpr int Ch = 5;

struct Object_spec {
  uint8_t type;
  int16_t key;
  int32_t at_obj;
  int32_t sub = 0;
  float min = 0, max = 0;
  uint8_t decimals = 0;
  int32_t inf_nr = 0;
};

class Modbus_line : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    comm_MODB_acq::Class_state.Reset();
    Station_active = 1;
    Conf.ip_timeout = 500;
    Field_thread::Set_wait_hook([this](int ms) { waits.push_back(ms); });
    device = std::make_shared<modbus_peer::Device>();
    ports = std::make_unique<modbus_peer::Device_ports>(device);
    Set_serial_port_factory(ports.get());
    Set_serial_port_map({{4, "mb-line"}});
    Time_record t{2026, 12, 3, 16, 12, 0, 0, 0};  // a Wednesday noon
    Current_time_record.Set(t);
    Upper_channel_table[1].Protocol_code = 1;
    Upper_channel_table[1].In_use = 1;
    sink.routine = [this](char kind, int16_t quality, const Object_record& o, float value, uint8_t) {
      records.push_back({kind, quality, o.MOOTMISE_ID, value, Counting_now_ms()});
    };
    Set_change_record_sink(&sink);
  }
  void TearDown() override {
    thread.reset();
    Set_change_record_sink(nullptr);
    Field_thread::Set_wait_hook(nullptr);
    Set_serial_port_factory(nullptr);
    Set_serial_port_map({});
    Set_sys_clock(nullptr);
    Reset_shared_state();
  }
  Channel_record& Line(std::vector<int16_t> variants, uint8_t protocol = Protocol_modbus) {
    return modbus_peer::Configure_line(Ch, protocol, variants);
  }
  void Objects(const std::vector<Object_spec>& specs) {
    Allocate_object_table(static_cast<int32_t>(specs.size()) + 1);
    Object_count = static_cast<int32_t>(specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
      Object_record& o = Object_table[i + 1];
      const Object_spec& s = specs[i];
      o.MOOTMISE_ID = static_cast<int32_t>(1000 + i + 1);
      o.Own_position = static_cast<int32_t>(i + 1);
      o.TUUP = s.type;
      o.AT_KONTR = s.key;
      o.AT_OBJ = s.at_obj;
      o.AT_VALJ_TUUP = s.sub;
      o.MIN_MAST_V = s.min;
      o.MAX_MAST_V = s.max;
      o.Decimals = s.decimals;
      o.k103_INF_NR = s.inf_nr;
      o.KONV_TUUP = Mode_MOD_IEC;
    }
  }
  comm_MODB_acq& Started() {
    thread = std::make_unique<comm_MODB_acq>(static_cast<uint8_t>(Ch), Thread_mark{});
    thread->Start();
    return *thread;
  }
  void Passes(int n) {
    for (int i = 0; i < n; ++i) thread->Pass();
  }
  // The requests the device saw as "function:start:count".
  std::vector<std::string> Requests() {
    std::vector<std::string> r;
    for (const Bytes& p : device->Requests())
      r.push_back(std::to_string(p[0]) + ":" + std::to_string((p[1] << 8) | p[2]) + ":" +
                  std::to_string((p[3] << 8) | p[4]));
    return r;
  }
  static void Fill(std::map<uint16_t, uint16_t>& table, int start, int count, uint16_t value = 0) {
    for (int i = 0; i < count; ++i) table[static_cast<uint16_t>(start + i)] = value;
  }
  double Value(int position) const {
    const Object_record& o = Object_table[position];
    return o.Object_value_ring.Get(o.Newest_slot).value;
  }
  uint16_t Run_command(int k, uint16_t kind, int32_t object, int16_t position, int32_t output = 0) {
    Controller_record& c = Channel_table[Ch].Slot[k];
    c.TC_object = object;
    c.TC_position = position;
    c.TC_output_kind = output;
    c.TC_operation_type = kind;
    Channel_table[Ch].TC_request = 1;
    for (int i = 0; i < 40 && !TC_has_result(c.TC_operation_type) ; ++i) thread->Pass();
    for (int i = 0; i < 40 && c.TC_operation_type == TC_in_progress; ++i) thread->Pass();
    return c.TC_operation_type;
  }

  struct Rec {
    char kind;
    int16_t quality;
    int32_t id;
    float value;
    int64_t at;  // steady ms when it reached the object table
  };
  static int64_t Counting_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::vector<int> waits;
  std::shared_ptr<modbus_peer::Device> device;
  std::unique_ptr<modbus_peer::Device_ports> ports;
  std::unique_ptr<comm_MODB_acq> thread;
  Function_change_sink sink;
  std::vector<Rec> records;
};

// An object loaded from a table row with LOKS 5 (percent of its range 0 to
// 1000: a dead band of 50) whose register climbs by 1 from one poll to the
// next: sixty steps reach its band once (at 50, the band as written), and the
// centres get one spontaneous value, not one a step.
TEST_F(Modbus_line, ATablesDeadBandHoldsBackTheStepsInsideIt) {
  Line({12});
  Load_objects_from_rows({{{"MOOTMISE_ID", int64_t{1001}}, {"TUUP", std::string("AI")},
                           {"KONV_TUUP", std::string("MOD->IEC")}, {"AT_KONTR", int64_t{11}},
                           {"AT_OBJ", int64_t{0}}, {"MIN_MAST_V", 0.0}, {"MAX_MAST_V", 1000.0},
                           {"LOKS", 5.0}}});
  Fill(device->holding, 0, 492);
  Started();
  Channel_table[Ch].Slot[1].GI_request = 0;
  auto reads_of_register_0 = [&] {
    int n = 0;
    for (const std::string& r : Requests()) n += r.rfind("3:0:", 0) == 0;
    return n;
  };
  // Two more reads of the register: the answer to the first is in before
  // the second goes out.
  auto poll_once_more = [&] {
    const int before = reads_of_register_0();
    for (int i = 0; i < 80 && reads_of_register_0() < before + 2; ++i) thread->Pass();
    ASSERT_GE(reads_of_register_0(), before + 2);
  };
  ASSERT_NO_FATAL_FAILURE(poll_once_more());
  ASSERT_EQ(Object_table[1].Running, 1);
  records.clear();
  for (uint16_t step = 1; step <= 60; ++step) {
    {
      std::lock_guard<std::mutex> l(device->m);
      device->holding[0] = step;
    }
    ASSERT_NO_FATAL_FAILURE(poll_once_more());
  }
  std::vector<float> sent;
  for (const Rec& r : records)
    if (r.id == 1001) sent.push_back(r.value);
  EXPECT_EQ(sent, std::vector<float>{50}) << sent.size() << " values sent";
  EXPECT_DOUBLE_EQ(Value(1), 50);
}

// A real port (a pseudo-terminal) at 1200 baud, whose device never
// answers: a block read may last 25 s by the line's time-outs. The end
// request interrupts it, and the thread ends as the program's end waits.
TEST_F(Modbus_line, AThreadToldToEndInsideASlowSerialReadEndsAtOnce) {
  Ralvo_pty pty;
  ASSERT_TRUE(pty.Ok());
  Set_serial_port_factory(nullptr);
  Line({105}).Baud_index = 5;
  Objects({{Type_AI, 11, 30001}});
  Field_thread::Set_wait_hook(nullptr);
  Register_MODB_acq_class();
  Start_all_threads();
  ASSERT_TRUE(MODB_acq_threads[Ch].Is_running());
  // The request on the line: the thread is in its read.
  uint8_t request[8] = {};
  size_t got = 0;
  for (int i = 0; i < 400 && got < sizeof request; ++i) {
    pollfd p{pty.master, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      const ssize_t n = read(pty.master, request + got, sizeof request - got);
      if (n > 0) got += static_cast<size_t>(n);
    }
  }
  ASSERT_EQ(got, sizeof request);
  EXPECT_EQ(request[1], Fc_read_input);
  Stop_all_threads();
  EXPECT_TRUE(Worker_thread::Wait_all_ended(5000));
  EXPECT_EQ(MODB_acq_threads[Ch].Running, 0);
  Unregister_thread_classes();
}

TEST_F(Modbus_line, CycleReadsBlocksThenTheStatusAreaControllerByController) {
  Line({3, 12});
  // One device model answers both controllers.
  Channel_table[Ch].Slot[2].Link_aadr = 1;
  Fill(device->input, 256, 53);
  Fill(device->input, 7136, 33);
  Fill(device->input, 2561, 7);
  Fill(device->holding, 0, 492);
  comm_MODB_acq& t = Started();
  Channel_table[Ch].Slot[2].GI_request = 0;  // no clock setting here
  Passes(40);
  const std::vector<std::string> expected = {
      "4:256:53", "4:7136:33", "4:2561:7",                                            // variant 3 and its status
      "3:0:120",  "3:120:120", "3:240:120", "3:360:120", "3:480:12", "4:256:53"};  // variant 12, then 3 again
  std::vector<std::string> got = Requests();
  got.resize(std::min(got.size(), expected.size()));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
  EXPECT_EQ(Channel_table[Ch].Slot[2].Contr_state, State_working);
  EXPECT_TRUE(t.Block_failed[1].none());
}

TEST_F(Modbus_line, ValuesOfABlockGoToTheirObjects) {
  Line({12});
  Objects({
      {Type_AI, 11, 0, 0, 0, 100, 1},      // register 0, one decimal
      {Type_II, 11, 2, 0, 0, 0, 2},        // registers 2 and 3, low word first
      {Type_TIME, 11, 4},                  // registers 4 and 5
      {Type_AI, 11, 5},                    // behind the TIME object: not looked for
      {Type_AI, 11, 6, 1},                 // low byte of register 6
      {Type_AI, 11, 6, 2},                 // its high byte
      {Type_BI, 11, 7, 0},                 // bits of register 7
      {Type_BI, 11, 7, 15},
      {Type_AI, 11, 119},                  // the last register of block 1
      {Type_II, 11, 491},                  // two registers from the last one of block 5: skipped
  });
  Fill(device->holding, 0, 492);
  device->holding[0] = 1234;
  device->holding[2] = 0x0001;
  device->holding[3] = 0x0002;
  device->holding[4] = 0x5678;
  device->holding[5] = 0x1234;
  device->holding[6] = 0x0307;
  device->holding[7] = 0x8001;
  device->holding[119] = 0xFFFF;
  Started();
  Channel_table[Ch].Slot[1].GI_request = 0;
  Passes(3);
  EXPECT_DOUBLE_EQ(Value(1), 123.4);
  EXPECT_DOUBLE_EQ(Value(2), 1310.73);
  EXPECT_DOUBLE_EQ(Value(3), 0x12345678);
  EXPECT_EQ(Object_table[4].Running, 0);
  EXPECT_DOUBLE_EQ(Value(5), 7);
  EXPECT_DOUBLE_EQ(Value(6), 3);
  EXPECT_DOUBLE_EQ(Value(7), 2) << "bit 0 on";
  EXPECT_DOUBLE_EQ(Value(8), 2) << "bit 15 on";
  EXPECT_DOUBLE_EQ(Value(9), -1) << "signed 16 bits, unscaled";
  Passes(4 * 4);  // blocks 2 to 5, each through state 206
  EXPECT_EQ(device->Requests().back(), (Bytes{3, 0x01, 0xE0, 0x00, 0x0C})) << "block 5 was read";
  EXPECT_EQ(Object_table[10].Running, 0);
}

TEST_F(Modbus_line, AnAnswerOfAnotherByteCountIsRefusedBeforeAnyRegisterIsDecoded) {
  Line({101});
  Objects({{Type_AI, 11, 30001}});
  Fill(device->input, 0, 100, 77);
  ports->tamper = [](Bytes& a) {
    // Whole and with a sound CRC, but counting 99 registers.
    a.resize(a.size() - 2);
    a[2] = 198;
    a = With_crc(a);
  };
  Started();
  Passes(6);
  EXPECT_EQ(Object_table[1].Running, 0);
  EXPECT_NE(Channel_table[Ch].Slot[1].Contr_state, State_working);
  EXPECT_GT(comm_MODB_acq::Class_state.Comm_error_counters[Ch][1], 0u);
}

// Another unit's answer on the line is not this request's: it is counted
// as a dropped answer, stores nothing and costs no pause; the unit's own
// next answer is taken.
TEST_F(Modbus_line, AnAnswerOfAnotherUnitIsDroppedWithoutAPause) {
  Line({12});
  Objects({{Type_AI, 11, 0}});
  Fill(device->holding, 0, 492, 7);
  comm_MODB_acq& t = Started();
  Channel_table[Ch].Slot[1].GI_request = 0;  // no clock setting here
  for (int i = 0; i < 20 && !Object_table[1].Running; ++i) t.Pass();
  ASSERT_EQ(Object_table[1].Running, 1);
  Passes(12);  // the device's turn-around is known
  {
    std::lock_guard<std::mutex> l(device->m);
    device->holding[0] = 8;
  }
  auto foreign = std::make_shared<int>(1);
  ports->last->tamper = [foreign](Bytes& a) {
    if ((*foreign)-- <= 0) return;
    a[0] = 9;
    a = With_crc(Bytes(a.begin(), a.end() - 2));
  };
  waits.clear();
  records.clear();
  const size_t asked = device->Requests().size();
  for (int i = 0; i < 5 && device->Requests().size() == asked; ++i) t.Pass();
  ASSERT_EQ(device->Requests().size(), asked + 1);
  EXPECT_TRUE(records.empty()) << "nothing stored from another unit's answer";
  EXPECT_EQ(Channel_table[Ch].Slot[1].Late_answers, 0u) << "a frame of another unit is no late answer of this one";
  for (int w : waits) EXPECT_LT(w, 500) << "no pause for a conversation of others";
  for (int i = 0; i < 40 && Value(1) != 8; ++i) t.Pass();
  EXPECT_DOUBLE_EQ(Value(1), 8) << "the unit's own next answer is taken";
}

// A serial line: one answer is late and comes just as the port throws away
// what waits on the line, for a line error it counted, or in the purge
// behind a frame on a keyed line (the answer came while RTS was up, the
// line hearing each frame back). The late answer is read off first: it
// pays the request that went silent and is counted as late (the echo of
// the frame is none), and the next answer is taken with its own values.
TEST_F(Modbus_line, ALateAnswerIsReadOffBeforeAnyPurgeOfTheSerialLine) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "the purge behind a keyed frame" : "a line error's purge");
    SetUp();
    Test_folder dir;
    Conf.data_path = dir.Path();
    Channel_record& ch = Line({12});
    ch.RTS_mode = keyed ? 1 : 0;
    Objects({{Type_AI, 11, 0}});
    Fill(device->holding, 0, 492, 7);
    comm_MODB_acq& t = Started();
    Channel_table[Ch].Slot[1].GI_request = 0;
    ports->last->answer_after_purge = keyed;
    ports->last->echo = keyed;
    for (int i = 0; i < 20 && !Object_table[1].Running; ++i) t.Pass();
    ASSERT_EQ(Object_table[1].Running, 1);
    Passes(12);
    {
      std::lock_guard<std::mutex> l(device->m);
      device->holding[0] = 8;
    }
    // The next answer is held back, then comes when the port purges.
    auto late = std::make_shared<Bytes>();
    auto hold = std::make_shared<int>(1);
    modbus_peer::Device_port* port = ports->last;
    port->tamper = [late, hold](Bytes& a) {
      if ((*hold)-- != 1) return;
      *late = a;
      a.clear();
    };
    auto errors = std::make_shared<uint32_t>(0);
    const auto deliver = [late, port, errors] {
      if (late->empty()) return;
      port->Put_in(*late);
      late->clear();
      ++*errors;
    };
    port->rts_raised = [deliver, keyed] {
      if (keyed) deliver();
    };
    port->line_errors = [deliver, errors, keyed](Line_error_counts& c) {
      if (!keyed) deliver();
      c.frame = *errors;
    };
    for (int i = 0; i < 60 && !(*hold < 0 && *errors > 0 && Value(1) == 8 && t.Step_state == Mb_block_request); ++i)
      t.Pass();
    ASSERT_GT(*errors, 0u) << "the late answer never came";
    EXPECT_EQ(Channel_table[Ch].Slot[1].Late_answers, 1u) << "the late answer was purged unseen, or the echo counted";
    EXPECT_NE(dir.Read("cs_log.txt").find("Late answer dropped, channel & controller :   5 - 11"), std::string::npos)
        << dir.Read("cs_log.txt");
    for (int i = 0; i < 10; ++i) t.Pass();
    EXPECT_DOUBLE_EQ(Value(1), 8) << "the unit's own next answers are taken";
    EXPECT_EQ(Channel_table[Ch].Slot[1].Late_answers, 1u);
    thread.reset();
    TearDown();
  }
}

TEST_F(Modbus_line, AFailedBlockIsMarkedInvalidOnceAndValidWhenReadAgain) {
  Line({14, 109});
  Objects({
      {Type_AI, 11, 40001}, {Type_AI, 11, 40121}, {Type_AI, 11, 45016},  // blocks 5, 6, 7 of variant 14
      {Type_AI, 12, 30701},                                             // block 8 of the generic device
  });
  Channel_table[Ch].Slot[2].Link_aadr = 1;
  Fill(device->input, 0, 5051 + 87);
  Fill(device->input, 0, 900);
  auto fill_holding = [&] {
    Fill(device->holding, 0, 120, 5);
    Fill(device->holding, 120, 40, 6);
    Fill(device->holding, 5015, 103, 7);
  };
  Started();
  Channel_table[Ch].Slot[1].GI_request = 0;
  auto invalid_records = [&](int32_t id) {
    int n = 0;
    for (const Rec& r : records) n += r.id == id && (r.quality & 0x02);
    return n;
  };
  auto valid_records = [&](int32_t id) {
    int n = 0;
    for (const Rec& r : records) n += r.id == id && !(r.quality & 0x02);
    return n;
  };
  // Two cycles without the holding registers nor block 8 of the generic device.
  device->input.erase(device->input.lower_bound(700), device->input.lower_bound(800));
  Passes(150);
  for (int32_t id : {1001, 1002, 1003, 1004}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(invalid_records(id), 1) << "marked invalid once";
  }
  EXPECT_TRUE(comm_MODB_acq::Class_state.Comm_error_counters[Ch][1] > 0);
  fill_holding();
  Fill(device->input, 700, 100, 8);
  Passes(150);
  for (int32_t id : {1001, 1002, 1003, 1004}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(invalid_records(id), 1);
    EXPECT_GE(valid_records(id), 1) << "valid again once read";
    EXPECT_EQ(Object_table[id - 1000].Quality_word & 0x02, 0);
  }
  EXPECT_TRUE(thread->Block_failed[1].none());
  EXPECT_TRUE(thread->Block_failed[2].none());
  EXPECT_EQ(Channel_table[Ch].Slot[1].Fail_flags, 0);
}

TEST_F(Modbus_line, ReopenKeepsStatesAndFailuresButWritesTheMapAgain) {
  Line({11});
  comm_MODB_acq& t = Started();
  Channel_table[Ch].Slot[1].Contr_state = State_working;
  t.Block_failed[1][2] = true;
  t.Map[1] = Modbus_map{};
  t.Reinit_flag = 1;
  t.Channel_reset();
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
  EXPECT_TRUE(t.Block_failed[1][2]);
  EXPECT_EQ(t.Map[1].Block_count, 2);
  EXPECT_EQ(t.Map[1].Block_start[3], 20560);
  t.Channel_reset();
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_not_yet_known);
  EXPECT_EQ(Channel_table[Ch].Slot[1].GI_request, 1);
}

TEST_F(Modbus_line, AVariantTheMapDoesNotListIsNotAskedForNothing) {
  Line({1});
  Started();
  waits.clear();
  Passes(10);
  EXPECT_TRUE(device->Requests().empty());
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 100), 3) << "each round with nothing to poll waits";
}

// ------------------------------------------------------------ commands

struct Command_case {
  const char* what;
  int16_t variant;
  uint16_t kind;
  int32_t object;
  int16_t position;
  int32_t output;
  std::vector<Object_spec> objects;
  std::vector<std::string> requests;  // function:register:value
  uint16_t result;
};

TEST_F(Modbus_line, CommandsByKindAndVariant) {
  const Command_case cases[] = {
      {"binary on, coil", 1, TC_kind_binary_output, 200, 1, 0, {{30, 11, 200}}, {"5:200:65280"}, TC_executed},
      {"binary off, coil", 1, TC_kind_binary_output, 200, 0, 0, {}, {"5:200:0"}, TC_executed},
      {"set-point", 1, TC_kind_analog_output, 10, 1234, 0, {}, {"6:10:1234"}, TC_executed},
      {"variant 3 off: pulse then reset", 3, TC_kind_binary_output, 300, 0, 0, {}, {"6:300:1", "6:300:0"},
       TC_executed},
      {"variant 3 on: the register beside", 3, TC_kind_binary_output, 300, 1, 0, {}, {"6:301:1", "6:301:0"},
       TC_executed},
      {"variant 3 set-point: written once", 3, TC_kind_analog_output, 300, 5, 0, {}, {"6:300:5"}, TC_executed},
      {"variant 14 holding 40010", 14, TC_kind_analog_output, 40010, 42, 0, {}, {"6:9:42"}, TC_executed},
      {"variant 14 register 30010: refused", 14, TC_kind_analog_output, 30010, 42, 0, {}, {}, TC_refused},
      {"variant 12 byte merge", 12, TC_kind_analog_output, 20, 7, 1,
       {{Type_AI, 11, 20, 1}, {Type_AI, 11, 20, 2}}, {"6:20:775"}, TC_executed},
      {"variant 12 byte merge, neighbour missing", 12, TC_kind_analog_output, 20, 7, 1, {{Type_AI, 11, 20, 1}}, {},
       TC_refused},
      {"variant 12 byte merge, own byte too large", 12, TC_kind_analog_output, 20, 300, 1,
       {{Type_AI, 11, 20, 1}, {Type_AI, 11, 20, 2}}, {}, TC_refused},
      {"variant 14 bit of a register", 14, TC_kind_binary_output, 40003, 1, 4, {{Type_AI, 11, 40003}},
       {"6:2:17"}, TC_executed},
      {"variant 14 bit, no register object", 14, TC_kind_binary_output, 40003, 1, 4, {}, {}, TC_refused},
      {"BO_TIQO", 1, TC_kind_tiqo_output, 40, 3, 0, {}, {"6:40:3"}, TC_executed},
  };
  for (const Command_case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Line({c.variant});
    Objects(c.objects);
    // The byte-merge neighbour holds 3 and the register word 1 (valid values).
    for (int p = 1; p <= Object_count; ++p) {
      Object_record& o = Object_table[p];
      if (o.TUUP != Type_AI) continue;
      Ring_slot s;
      s.value = o.AT_VALJ_TUUP == 2 ? 3 : 1;
      s.type_id = 13;
      o.Object_value_ring.Set(1, s);
      o.Newest_slot = 1;
      o.Cur_type_id = 13;
    }
    Started();
    Channel_table[Ch].Slot[1].GI_request = 0;
    device->requests.clear();
    EXPECT_EQ(Run_command(1, c.kind, c.object, c.position, c.output), c.result);
    std::vector<std::string> got;
    for (const Bytes& p : device->Requests())
      if (p[0] == 5 || p[0] == 6)
        got.push_back(std::to_string(p[0]) + ":" + std::to_string((p[1] << 8) | p[2]) + ":" +
                      std::to_string((p[3] << 8) | p[4]));
    EXPECT_EQ(got, c.requests);
    TearDown();
  }
}

// Set-points for two devices of the line handed over under one request:
// both are written, in slot order, and a third command writes its own value.
TEST_F(Modbus_line, TwoSetPointsUnderOneRequestAreBothWrittenAndANewOneWritesItsOwnValue) {
  Channel_record& ch = Line({1, 1});
  ch.Slot[2].Link_aadr = 1;  // the one device answers for both
  Started();
  device->requests.clear();
  auto setpoint = [](int32_t reg, int16_t value) {
    Command_order o;
    o.kind = TC_kind_analog_output;
    o.object = reg;
    o.position = value;
    return o;
  };
  ASSERT_TRUE(Place_command(ch, 1, setpoint(10, 1234)));
  ASSERT_TRUE(Place_command(ch, 2, setpoint(20, 77)));
  auto writes = [&] {
    std::vector<std::string> got;
    for (const Bytes& p : device->Requests())
      if (p[0] == 6) got.push_back(std::to_string((p[1] << 8) | p[2]) + ":" + std::to_string((p[3] << 8) | p[4]));
    return got;
  };
  for (int i = 0; i < 200 && !(ch.Slot[1].TC_operation_type == TC_executed &&
                               ch.Slot[2].TC_operation_type == TC_executed);
       ++i)
    thread->Pass();
  EXPECT_EQ(ch.Slot[1].TC_operation_type, TC_executed);
  EXPECT_EQ(ch.Slot[2].TC_operation_type, TC_executed);
  EXPECT_EQ(writes(), (std::vector<std::string>{"10:1234", "20:77"}));

  Withdraw_command(ch, 1);
  Withdraw_command(ch, 2);
  ASSERT_TRUE(Place_command(ch, 1, setpoint(10, 5)));
  for (int i = 0; i < 200 && ch.Slot[1].TC_operation_type != TC_executed; ++i) thread->Pass();
  EXPECT_EQ(writes(), (std::vector<std::string>{"10:1234", "20:77", "10:5"}));
}

TEST_F(Modbus_line, BinaryCommandGoldenFrameAndItsFeedbackRecord) {
  Line({1});
  Channel_table[Ch].Slot[1].Link_aadr = 5;
  device->unit = 5;
  Objects({{30, 11, 200}});
  Started();
  EXPECT_EQ(Run_command(1, TC_kind_binary_output, 200, 1), TC_executed);
  ASSERT_FALSE(ports->last->written.empty());
  EXPECT_EQ(ports->last->written.front(), With_crc({0x05, 0x05, 0x00, 0xC8, 0xFF, 0x00}));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, 'C');
  EXPECT_EQ(records[0].quality, 1);
  EXPECT_EQ(records[0].value, 2.0f);
  EXPECT_EQ(Object_table[1].MUUTUSI, 1);
  EXPECT_EQ(Channel_table[Ch].TC_time_count, 0) << "the next command can be taken at once";
}

TEST_F(Modbus_line, ASetPointIsFedBackOnItsAnalogOutputObject) {
  Line({4});
  Objects({{Type_AO, 11, 11, 0, 0, 100}});  // variant 4: the object sits one above the register
  Started();
  EXPECT_EQ(Run_command(1, TC_kind_analog_output, 10, 15715), TC_executed);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, '+');
  EXPECT_EQ(records[0].quality, 1);
  EXPECT_FLOAT_EQ(records[0].value, 50.0f) << "15715 / 31430 of 0..100";
  EXPECT_DOUBLE_EQ(Value(1), 0.5);
}

// The operator's set-point from the control window, on the wire: the
// register below AT_OBJ except on the devices that number their registers
// as the table does, and the feedback on the object it was typed for.
TEST_F(Modbus_line, AnOperatorsSetPointGoesToTheRegisterOfItsVariantAndIsFedBackOnItsObject) {
  struct Case {
    int16_t variant;
    int32_t at_obj;
    const char* typed;  // 50 of 0..100
    int wire_register;
    uint16_t written;
  };
  const Case cases[] = {
      {0, 100, "50", 99, 16384},  // a fraction of 32767, halves to even
      {3, 100, "0.5", 99, 16384},  // typed as the fraction
      {10, 100, "50", 99, 16384},
      {11, 100, "50", 100, 16384},
      {12, 100, "50", 100, 50},      // unscaled
      {14, 40101, "50", 100, 50},    // holding registers from 40001
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("variant " + std::to_string(c.variant));
    SetUp();
    Register_screens();
    Line({c.variant});
    Objects({{Type_AO, 11, c.at_obj, 0, 0, 100}});
    Started();
    Channel_table[Ch].Slot[1].GI_request = 0;
    device->requests.clear();
    records.clear();
    auto& w = static_cast<TForm16_juhtimine&>(*Create_window("TForm16_juhtimine"));
    w.Comp("Label2").text = "1001";
    w.Comp("MaskEdit1").text = c.typed;
    w.control_outp('S');
    Controller_record& k = Channel_table[Ch].Slot[1];
    ASSERT_EQ(Channel_table[Ch].TC_request, 1);
    for (int i = 0; i < 80 && (!TC_has_result(k.TC_operation_type) || k.TC_operation_type == TC_in_progress); ++i)
      thread->Pass();
    EXPECT_EQ(k.TC_operation_type, TC_executed);
    std::vector<std::string> writes;
    for (const Bytes& p : device->Requests())
      if (p[0] == 6) writes.push_back(std::to_string((p[1] << 8) | p[2]) + ":" + std::to_string((p[3] << 8) | p[4]));
    EXPECT_EQ(writes, std::vector<std::string>{std::to_string(c.wire_register) + ":" + std::to_string(c.written)});
    std::vector<float> fed_back;
    for (const Rec& r : records)
      if (r.kind == '+' && r.id == 1001) fed_back.push_back(r.value);
    ASSERT_EQ(fed_back.size(), 1u) << "fed back on the object of the set-point";
    EXPECT_NEAR(fed_back[0], 50, 0.01) << "the value the device now holds";
    Destroy_all_windows();
    TearDown();
  }
}

TEST_F(Modbus_line, ACommandTheDeviceDoesNotConfirmFails) {
  Line({1});
  device->silent = true;
  Started();
  EXPECT_EQ(Run_command(1, TC_kind_analog_output, 10, 5), TC_failed);
  Line({3});
  device->silent = false;
  // The pulse is set, but its reset is never confirmed: bounded repeats.
  ports->tamper = [](Bytes& a) {
    if (a.size() > 5 && a[4] == 0 && a[5] == 0) a.clear();
  };
  Started();
  EXPECT_EQ(Run_command(1, TC_kind_binary_output, 300, 0), TC_failed);
  int resets = 0;
  for (const Bytes& p : device->Requests()) resets += p[0] == 6 && p[3] == 0 && p[4] == 0;
  EXPECT_EQ(resets, comm_MODB_acq::Pulse_reset_attempts);
}

// ------------------------------------------------- clocks and tariffs

TEST_F(Modbus_line, ClockOfVariants12And14OnAGeneralInterrogation) {
  // 1 000 000 000 s after 1970: 2001-09-09 01:46:40, a Sunday.
  Fake_clock clock(Time_record{2001, 9, 0, 9, 1, 46, 40, 0});
  Set_sys_clock(&clock);
  for (int16_t v : {12, 14}) {
    SCOPED_TRACE(v);
    device->requests.clear();
    Line({v});
    Fill(device->holding, 0, 500);
    Fill(device->input, 0, 16000);
    Started();
    Passes(5);
    std::vector<Bytes> clock_writes;
    for (const Bytes& p : device->Requests())
      if (p[0] == Fc_write_registers) clock_writes.push_back(p);
    ASSERT_EQ(clock_writes.size(), 1u);
    const Bytes expected = v == 12 ? Bytes{16, 0, 0, 0, 2, 4, 0xCA, 0x00, 0x3B, 0x9A}
                                   : Bytes{16, 0, 0, 0, 2, 4, 0x3B, 0x9A, 0xCA, 0x00};
    EXPECT_EQ(clock_writes[0], expected);
    EXPECT_EQ(Channel_table[Ch].Slot[1].GI_request, 0);
  }
}

TEST_F(Modbus_line, TariffRoundWritesEveryGenericDeviceWithTariffRegisters) {
  Line({101, 102, 101, 4});
  for (int k = 1; k <= 4; ++k) Channel_table[Ch].Slot[k].Link_aadr = 1;
  Objects({
      {Type_AO_T, 11, 40011}, {Type_AO_T, 11, 40012},  // two registers of the first device
      {Type_AO_T, 11, 40000},                          // would wrap: skipped
      {Type_AO_T, 13, 40021},                          // the third device; the second has none
  });
  Fill(device->input, 0, 200);
  Fill(device->holding, 0, 24);
  Time_record t{2026, 12, 3, 16, 23, 30, 0, 0};  // Wednesday 23:30: tariff 2
  Current_time_record.Set(t);
  Started();
  Passes(8);
  std::vector<std::string> writes;
  for (const Bytes& p : device->Requests())
    if (p[0] == Fc_write_register)
      writes.push_back(std::to_string((p[1] << 8) | p[2]) + "=" + std::to_string((p[3] << 8) | p[4]));
  EXPECT_EQ(writes, (std::vector<std::string>{"10=2", "11=2", "20=2"}));
  EXPECT_NE(std::find(waits.begin(), waits.end(), 1500), waits.end());
}

// ------------------------------------------------------------ TCP

class Modbus_tcp : public Modbus_line {
 protected:
  void Serve(uint8_t protocol) {
    server = std::make_unique<modbus_peer::Tcp_device>(device, protocol == Protocol_modbus_tcp);
    Channel_record& ch = Line({101}, protocol);
    ch.Port = static_cast<int16_t>(server->Port());
    Objects({{Type_AI, 11, 30001}, {Type_AI, 11, 30011}});
    Fill(device->input, 0, 100);
    device->input[0] = 250;
    device->input[10] = 0x3412;
    device->input[11] = 0x7856;
    device->input[12] = 0x4100;
  }
  // Passes until the first object has a value (or a bound is reached).
  void Until_value(int bound = 50) {
    for (int i = 0; i < bound && !Object_table[1].Running; ++i) thread->Pass();
  }
  size_t thread_requests() { return device->Requests().size(); }
  // RTU over TCP (or Modbus TCP) to a generic device of two blocks, 111 at
  // the head of the first and 222 of the second; the test puts the gateway
  // in front.
  void Two_blocks_behind_a_gateway(uint8_t protocol = Protocol_modbus_nw) {
    Serve(protocol);
    server.reset();
    Channel_table[Ch].Slot[1].Prot_ver = 102;
    Objects({{Type_AI, 11, 30001}, {Type_AI, 11, 30101}});
    Fill(device->input, 0, 200);
    device->input[0] = 111;
    device->input[100] = 222;
  }
  // A gateway's framing of the requests and the device's answers on the
  // protocol's frames.
  static Serial_gateway::Framer Framer_of(uint8_t protocol) {
    if (protocol == Protocol_modbus_tcp) return [](const Bytes& in) { return modbus_peer::Mbap_request_length(in); };
    return [](const Bytes& in) { return modbus_peer::Rtu_request_length(in); };
  }
  Serial_gateway::Device Device_of(uint8_t protocol) {
    if (protocol == Protocol_modbus_tcp)
      return [this](const Bytes& request) { return modbus_peer::Mbap_answer(*device, request); };
    return [this](const Bytes& request) { return device->Answer_rtu(request); };
  }
  std::unique_ptr<modbus_peer::Tcp_device> server;
};

TEST_F(Modbus_tcp, ValuesOverModbusTcpAndRtuOverTcp) {
  for (uint8_t protocol : {Protocol_modbus_tcp, Protocol_modbus_nw}) {
    SCOPED_TRACE(int(protocol));
    SetUp();
    Serve(protocol);
    Started();
    Until_value();
    EXPECT_DOUBLE_EQ(Value(1), 250);
    EXPECT_DOUBLE_EQ(Value(2), 0x12345678 / 100.0);
    EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
    if (protocol == Protocol_modbus_tcp) {
      EXPECT_GE(thread->Transaction_id[1], 1);
    }
    thread.reset();
    server.reset();
    TearDown();
  }
}

TEST_F(Modbus_tcp, AStaleAnswerIsSkippedForTheRightOne) {
  Serve(Protocol_modbus_tcp);
  server->Set_hook([](const Bytes& request, Bytes& answer, bool&) {
    if (request[7] != Fc_read_input) return true;
    // The answer of the transaction before it first, then the right one.
    Bytes stale = answer;
    stale[1] = static_cast<uint8_t>(stale[1] - 1);
    stale.insert(stale.end(), answer.begin(), answer.end());
    answer = stale;
    return true;
  });
  Started();
  Until_value();
  EXPECT_DOUBLE_EQ(Value(1), 250);
  EXPECT_EQ(comm_MODB_acq::Class_state.Comm_error_counters[Ch][1], 0u);
}

// RTU frames over TCP carry no transaction number: an answer left in the
// stream (one that came after its time-out, here sent twice) would be read
// as the answer to the next request of the same length, and the blocks
// would read each other's registers with the device working and no error.
TEST_F(Modbus_tcp, AnAnswerLeftInTheStreamIsNotReadForTheNextBlock) {
  Serve(Protocol_modbus_nw);
  Channel_table[Ch].Slot[1].Prot_ver = 102;
  Objects({{Type_AI, 11, 30001}, {Type_AI, 11, 30101}});
  Fill(device->input, 100, 100);
  device->input[100] = 777;
  std::atomic<int> block_reads{0};
  server->Set_hook([&block_reads](const Bytes& request, Bytes& answer, bool&) {
    if (request[1] == Fc_read_input && request[2] == 0 && request[3] == 0 && block_reads++ == 0) {
      const Bytes once = answer;
      answer.insert(answer.end(), once.begin(), once.end());
    }
    return true;
  });
  Started();
  for (int i = 0; i < 50 && !(Object_table[1].Running && Object_table[2].Running); ++i) thread->Pass();
  Passes(6);
  EXPECT_DOUBLE_EQ(Value(1), 250);
  EXPECT_DOUBLE_EQ(Value(2), 777);
}

// An RTU-over-TCP gateway with the serial line behind it: the device
// answers one request 1.5 s late, with ip_timeout 1 s. The two blocks'
// answers have the same length and carry no transaction number; taken for
// the answer to the next request, the late one would start a run in which
// every answer is the one before it, block 1 showing block 2's registers
// and the reverse, with the device working. The master reads off what
// comes after the failed exchange until the line is quiet, and counts and
// logs the late answer.
TEST_F(Modbus_tcp, AnAnswerAfterItsTimeOutIsDroppedAndTheBlocksStayInStep) {
  Test_folder dir;
  Conf.data_path = dir.Path();
  Conf.ip_timeout = 1000;
  Two_blocks_behind_a_gateway();
  std::atomic<int> block_1_reads{0};
  const int late_at = 2;  // the third read of block 1
  Serial_gateway gateway(
      [](const Bytes& in) { return modbus_peer::Rtu_request_length(in); },
      [this](const Bytes& request) { return device->Answer_rtu(request); },
      [&](const Bytes& request, const Bytes&, int) {
        const bool block_1 = request[1] == Fc_read_input && request[2] == 0 && request[3] == 0;
        return block_1 && block_1_reads++ == late_at ? 1500 : 20;
      });
  Channel_table[Ch].Port = static_cast<int16_t>(gateway.Port());
  Started();
  // Every value each object ever took, in order.
  auto taken = [this](int32_t id) {
    std::vector<float> v;
    for (const Rec& r : records)
      if (r.id == id) v.push_back(r.value);
    return v;
  };
  for (int i = 0; i < 400 && block_1_reads < late_at + 6; ++i) thread->Pass();
  ASSERT_GE(block_1_reads, late_at + 6) << "the cycle went on after the late answer";
  for (float v : taken(1001)) EXPECT_EQ(v, 111) << "block 1 took another block's registers";
  for (float v : taken(1002)) EXPECT_EQ(v, 222) << "block 2 took another block's registers";
  EXPECT_DOUBLE_EQ(Value(1), 111);
  EXPECT_DOUBLE_EQ(Value(2), 222);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Late_answers, 1u);
  EXPECT_NE(dir.Read("cs_log.txt").find("Late answer dropped, channel & controller :   5 - 11"), std::string::npos)
      << dir.Read("cs_log.txt");
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
}

// The same gateway, the device answering in the order asked and one block
// read 1.2 s late with ip_timeout 500 ms: later than the read and the
// quiet time after it together, so the late answer comes after the next
// request went out (on Modbus TCP behind answers to other transactions,
// one for each request given up on, several in front of the right one). Taken for that request's answer, it would start a run
// in which every answer is the one before it, the blocks showing each
// other's registers with good quality, and a coil write asked for then
// would read the read's answer for its echo: carried out at the device and
// answered negatively (a retry would operate the output twice). The first
// answer after a failed exchange is taken only once the line stayed quiet
// behind it; a write's echo is known by the write it repeats. The command
// comes right after the late exchange, or one or two exchanges later.
// Right after it nothing has shown the device late, and the command waits
// its own time-out for what the poll owes before it goes: sent at once, it
// would queue behind the late answer and be carried out after its failure
// was given. At
// 2.6 s the late answer comes behind two failed exchanges: the device,
// silent twice, is off or late, and a command to it waits its own time-out
// for what it owes; nothing comes in that time, so the command is answered
// as failed and never carried out, then or later. On Modbus TCP no
// drain follows a failed exchange (the transaction identifier tells the
// answers apart), so its exchanges come twice as fast: at 2.6 s the
// command comes six or seven exchanges later. There a late answer is known
// by its transaction: stored on its own block when it comes while its
// device is waited for, never on another.
TEST_F(Modbus_tcp, AnAnswerOfAnyLatenessIsNeverTakenForAnotherRequest) {
  struct Case {
    uint8_t protocol;
    int late_ms, command_after;
    bool carried_out = true;
  };
  const uint8_t nw = Protocol_modbus_nw, tcp = Protocol_modbus_tcp;
  for (const Case k : {Case{nw, 1200, 0}, Case{nw, 1200, 1}, Case{nw, 1200, 2}, Case{nw, 2600, 1, false}, Case{nw, 2600, 2, false},
                       Case{tcp, 1200, 0}, Case{tcp, 1200, 1}, Case{tcp, 1200, 2}, Case{tcp, 2600, 6},
                       Case{tcp, 2600, 7}}) {
    const uint8_t protocol = k.protocol;
    const int command_after = k.command_after;
    SCOPED_TRACE(std::to_string(k.late_ms) + " ms late, command after " + std::to_string(command_after) +
                 " exchanges, protocol " + std::to_string(protocol));
    SetUp();
    Test_folder dir;
    Conf.data_path = dir.Path();
    Conf.ip_timeout = 500;
    Two_blocks_behind_a_gateway(protocol);
    device->coils[7] = false;
    std::atomic<int> block_1_reads{0};
    std::atomic<bool> late_asked{false};
    const int late_at = 2;
    // The function code and register behind the unit (after the MBAP
    // header on Modbus TCP).
    const size_t at = protocol == Protocol_modbus_tcp ? 7 : 1;
    Serial_gateway gateway(
        Framer_of(protocol), Device_of(protocol),
        [&](const Bytes& request, const Bytes&, int) {
          const bool block_1 = request[at] == Fc_read_input && request[at + 1] == 0 && request[at + 2] == 0;
          if (!block_1 || block_1_reads++ != late_at) return 20;
          late_asked = true;
          return k.late_ms;
        });
    Channel_table[Ch].Port = static_cast<int16_t>(gateway.Port());
    Started();
    int reads = 0, late_read = -1;
    bool command_given = false;
    Controller_record& c = Channel_table[Ch].Slot[1];
    for (int i = 0; i < 1000 && !(command_given && TC_has_result(c.TC_operation_type) && reads > late_read + 8); ++i) {
      const bool reading = thread->Step_state == Mb_block_answer || thread->Step_state == Mb_command_echo;
      thread->Pass();
      if (!reading) continue;
      ++reads;
      if (late_read < 0 && late_asked) late_read = reads;
      if (late_read >= 0 && !command_given && reads == late_read + command_after) {
        c.TC_object = 7;
        c.TC_position = 1;
        c.TC_operation_type = TC_kind_binary_output;
        Channel_table[Ch].TC_request = 1;
        command_given = true;
      }
    }
    ASSERT_TRUE(command_given) << "the late request never went out";
    ASSERT_GT(reads, late_read + 8) << "the cycle went on after the late answer";
    for (const Rec& r : records) {
      if (r.id == 1001) {
        EXPECT_EQ(r.value, 111) << "block 0 took another request's answer";
      } else if (r.id == 1002) {
        EXPECT_EQ(r.value, 222) << "block 100 took another request's answer";
      }
    }
    EXPECT_DOUBLE_EQ(Value(1), 111);
    EXPECT_DOUBLE_EQ(Value(2), 222);
    int writes = 0;
    for (const Bytes& p : device->Requests()) writes += p[0] == Fc_write_coil;
    if (k.carried_out) {
      EXPECT_EQ(c.TC_operation_type, TC_executed) << "carried out at the device";
      EXPECT_TRUE(device->coils[7]);
      EXPECT_EQ(writes, 1);
    } else {
      EXPECT_TRUE(TC_unsuccessful(c.TC_operation_type)) << c.TC_operation_type;
      EXPECT_FALSE(device->coils[7]) << "carried out after its failure";
      EXPECT_EQ(writes, 0);
    }
    const std::string log = dir.Read("cs_log.txt");
    if (protocol == Protocol_modbus_tcp) {
      // Its transaction names the late answer: stored on its own block when
      // it comes while its device is waited for, else dropped; its lateness
      // is learned either way.
      EXPECT_NE(log.find("later than the time-out of 500 ms, channel & controller :   5 - 11"), std::string::npos)
          << log;
    } else {
      EXPECT_GE(c.Late_answers, 1u);
      EXPECT_NE(log.find("Late answer dropped, channel & controller :   5 - 11"), std::string::npos) << log;
    }
    thread.reset();
    TearDown();
  }
}

// A device behind an RTU-over-TCP gateway that answers in the order asked,
// each answer after a turn-around, and counts its answers: block 0 answers
// 10000, 10010, ... at its first register, block 100 30000, 30010, ...; the
// values each block sent, in order, and when each request reached the
// device (steady ms), for a test to hold what the master stored against.
struct Counting_device {
  std::mutex m;
  std::vector<float> sent_0, sent_100;
  std::vector<int64_t> arrivals;
  std::vector<std::pair<int64_t, bool>> coil_writes;  // when, on or off
  static int64_t Now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  Bytes Answer(modbus_peer::Device& d, const Bytes& request) {
    std::lock_guard<std::mutex> l(m);
    arrivals.push_back(Now_ms());
    if (request.size() > 5 && request[1] == Fc_read_input) {
      const uint16_t start = static_cast<uint16_t>((request[2] << 8) | request[3]);
      auto& sent = start == 0 ? sent_0 : sent_100;
      const uint16_t v = static_cast<uint16_t>((start == 0 ? 10000 : 30000) + 10 * sent.size());
      d.input[start] = v;
      sent.push_back(v);
    } else if (request.size() > 5 && request[1] == Fc_write_coil) {
      coil_writes.emplace_back(Now_ms(), request[4] == 0xFF);
    }
    return d.Answer_rtu(request);
  }
  // The same for a Modbus TCP request (the whole ADU).
  Bytes Answer_mbap(modbus_peer::Device& d, const Bytes& request) {
    if (request.size() < 12) return modbus_peer::Mbap_answer(d, request);
    Bytes rtu(request.begin() + 6, request.end());
    {
      std::lock_guard<std::mutex> l(m);
      arrivals.push_back(Now_ms());
      if (rtu[1] == Fc_read_input) {
        const uint16_t start = static_cast<uint16_t>((rtu[2] << 8) | rtu[3]);
        auto& sent = start == 0 ? sent_0 : sent_100;
        const uint16_t v = static_cast<uint16_t>((start == 0 ? 10000 : 30000) + 10 * sent.size());
        d.input[start] = v;
        sent.push_back(v);
      } else if (rtu[1] == Fc_write_coil) {
        coil_writes.emplace_back(Now_ms(), rtu[4] == 0xFF);
      }
    }
    return modbus_peer::Mbap_answer(d, request);
  }
};

class Modbus_stream : public Modbus_tcp {
 protected:
  // The two blocks of one generic device behind the gateway, each object's
  // dead band far below a step of 10.
  void Counting_blocks(uint8_t protocol = Protocol_modbus_nw) {
    Two_blocks_behind_a_gateway(protocol);
    Objects({{Type_AI, 11, 30001, 0, 0, 100}, {Type_AI, 11, 30101, 0, 0, 100}});
  }
  Serial_gateway::Device Counting() {
    return [this](const Bytes& request) { return counting.Answer(*device, request); };
  }
  // The values the object reported valid, in order (a validity mark
  // repeats the value held). Invalid: the quality flag of an object marked
  // invalid.
  static constexpr int16_t Invalid = 0x02;
  std::vector<float> Taken(int32_t id) {
    std::vector<float> v;
    for (const Rec& r : records)
      if (r.id == id && (r.quality & Invalid) == 0) v.push_back(r.value);
    return v;
  }
  // Every value stored on the object is one its block sent, in the order
  // sent; at most `missing` of those sent are not there.
  void Values_are_the_blocks_own(int32_t id, const std::vector<float>& sent, size_t missing) {
    size_t at = 0, distinct = 0;
    for (float v : Taken(id)) {
      if (distinct > 0 && sent[at] == v) continue;
      while (at < sent.size() && sent[at] != v) ++at;
      ASSERT_LT(at, sent.size()) << "object " << id << " took " << v << ", not a value its block sent in that order";
      ++distinct;
    }
    EXPECT_LE(sent.size() - distinct, missing) << "object " << id;
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  Counting_device counting;
};

// Answers passed twice by the gateway, each copy 2 ms behind its answer
// (or 2.4 s, see below), on a line whose device answers each request 100 ms
// after it, or at once.
// Both blocks' answers have the same length and name no request: a copy,
// read as the next request's answer, would put every later answer one
// behind, block 0 showing block 100's values and the reverse with good
// quality. Each copy is seen, dropped and counted, and every value stays on
// its block's object; at most the one exchange around each copy gives no
// value.
TEST_F(Modbus_stream, ACopyOfAnAnswerIsDroppedAndEveryValueStaysOnItsBlock) {
  struct Case {
    int turnaround_ms;
    std::vector<int> copied;
    int gap_ms = 2;
    bool line_waits = true;
  };
  // The last: three copies each 2.4 s behind its answer, out of the
  // gateway's buffer while the line goes on, landing inside later requests
  // for the same block (the turn-around learned from clean exchanges alone,
  // or an early copy would make the real answer look in time).
  for (const Case& t : {Case{100, {7}}, Case{0, {7}}, Case{0, {7, 20, 33}}, Case{100, {7, 20, 33}, 2400, false}}) {
    SCOPED_TRACE(std::to_string(t.turnaround_ms) + " ms turn-around, " + std::to_string(t.copied.size()) + " copies " +
                 std::to_string(t.gap_ms) + " ms behind");
    SetUp();
    records.clear();
    Test_folder dir;
    Conf.data_path = dir.Path();
    Conf.ip_timeout = 500;
    {
      std::lock_guard<std::mutex> l(counting.m);
      counting.sent_0.clear();
      counting.sent_100.clear();
      counting.arrivals.clear();
    }
    Counting_blocks();
    const int turnaround = t.turnaround_ms;
    Serial_gateway gateway(Framer_of(Protocol_modbus_nw), Counting(),
                           [turnaround](const Bytes&, const Bytes&, int) { return turnaround; });
    gateway.Set_repeat(t.copied, t.gap_ms, t.line_waits);
    Channel_table[Ch].Port = static_cast<int16_t>(gateway.Port());
    Started();
    // Until 16 requests after the last copy went out.
    const int copies = static_cast<int>(t.copied.size());
    int after = t.copied.back();
    for (int i = 0; i < 4000 && !(gateway.Requests() > after + 16 && thread->Step_state == Mb_block_request); ++i) {
      thread->Pass();
      if (gateway.Copies_sent() < copies) after = std::max(after, gateway.Requests());
    }
    ASSERT_EQ(gateway.Copies_sent(), copies);
    ASSERT_GT(gateway.Requests(), after + 16) << "the cycle went on after the copies";
    {
      std::lock_guard<std::mutex> l(counting.m);
      Values_are_the_blocks_own(1001, counting.sent_0, t.copied.size());
      Values_are_the_blocks_own(1002, counting.sent_100, t.copied.size());
    }
    EXPECT_GE(Channel_table[Ch].Slot[1].Late_answers, t.copied.size());
    EXPECT_NE(dir.Read("cs_log.txt").find("Late answer dropped, channel & controller :   5 - 11"), std::string::npos)
        << dir.Read("cs_log.txt");
    EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
    thread.reset();
    TearDown();
  }
}

// A device steadily later than the time-out (500 ms): every answer comes
// 1.2, 1.7 or 2.2 s after its request. Asked again after each time-out, it
// would answer one request with the other block's values in the stream,
// and every other update would carry them. The master sends nothing while
// the answer given up on may still come, learns how late the device is
// and says so once with the figure, and then waits for it: no value of one
// block reaches the other's object, and the values do arrive.
TEST_F(Modbus_stream, ADeviceSteadilyLaterThanTheTimeOutNeverPutsAValueOnTheOtherBlock) {
  for (const int late : {1200, 1700, 2200}) {
    SCOPED_TRACE(std::to_string(late) + " ms late");
    SetUp();
    records.clear();
    Test_folder dir;
    Conf.data_path = dir.Path();
    Conf.ip_timeout = 500;
    counting.sent_0.clear();
    counting.sent_100.clear();
    counting.arrivals.clear();
    Counting_blocks();
    Serial_gateway gateway(Framer_of(Protocol_modbus_nw), Counting(),
                           [late](const Bytes&, const Bytes&, int) { return late; });
    Channel_table[Ch].Port = static_cast<int16_t>(gateway.Port());
    Started();
    for (int i = 0; i < 2000 && gateway.Answers() < 9; ++i) thread->Pass();
    ASSERT_GE(gateway.Answers(), 9);
    {
      std::lock_guard<std::mutex> l(counting.m);
      // Once the lateness is known every answer is waited for: only those
      // sent before it was seen are missing.
      Values_are_the_blocks_own(1001, counting.sent_0, 3);
      Values_are_the_blocks_own(1002, counting.sent_100, 3);
      EXPECT_GE(Taken(1001).size(), 1u) << "no value of block 0 arrived";
      EXPECT_GE(Taken(1002).size(), 1u) << "no value of block 100 arrived";
      // No request waited at the gateway behind an answer still owed.
      for (size_t i = 1; i < counting.arrivals.size(); ++i)
        EXPECT_GE(counting.arrivals[i] - counting.arrivals[i - 1], late) << "request " << i;
    }
    const std::string log = dir.Read("cs_log.txt");
    const std::string said = " ms after its request, later than the time-out of 500 ms, channel & controller :   5 - 11";
    EXPECT_EQ(Count(log, said), 1u) << log;
    const size_t at = log.find(said);
    if (at != std::string::npos) {
      const size_t figure = log.rfind("Device answers ", at);
      ASSERT_NE(figure, std::string::npos) << log;
      const int ms = std::stoi(log.substr(figure + 15, at - figure - 15));
      EXPECT_GE(ms, late);
      EXPECT_LT(ms, late + 400);
    }
    EXPECT_GE(Channel_table[Ch].Slot[1].Late_answers, 1u);
    thread.reset();
    TearDown();
  }
}

// With every answer 1.7 s late (time-out 500 ms), an on command and then
// an off command for a coil. Were the master to ask again after every
// time-out, the slow device's queue would grow, the write would be carried
// out seconds after the centre was told it failed, and the next command
// would wait behind the queue. Each write reaches the device at once and
// before its result is given, none later, and the off command is not lost.
TEST_F(Modbus_stream, ACommandToASlowDeviceIsNeverCarriedOutAfterItsResult) {
  Test_folder dir;
  Conf.data_path = dir.Path();
  Conf.ip_timeout = 500;
  Counting_blocks();
  device->coils[7] = false;
  Serial_gateway gateway(Framer_of(Protocol_modbus_nw), Counting(),
                         [](const Bytes&, const Bytes&, int) { return 1700; });
  Channel_table[Ch].Port = static_cast<int16_t>(gateway.Port());
  Started();
  for (int i = 0; i < 2000 && gateway.Answers() < 3; ++i) thread->Pass();
  Controller_record& c = Channel_table[Ch].Slot[1];
  std::vector<int64_t> results;
  for (const int16_t position : {1, 0}) {
    c.TC_object = 7;
    c.TC_position = position;
    c.TC_operation_type = TC_kind_binary_output;
    Channel_table[Ch].TC_request = 1;
    const int64_t given = Counting_device::Now_ms();
    // Its result, not its taking (in progress counts as accepted).
    const auto finished = [&c] {
      const uint16_t op = c.TC_operation_type;
      return op == TC_executed || TC_unsuccessful(op);
    };
    for (int i = 0; i < 2000 && !finished(); ++i) thread->Pass();
    ASSERT_TRUE(finished());
    results.push_back(Counting_device::Now_ms());
    EXPECT_LT(results.back() - given, 6000) << "the command waited behind the device's queue";
    c.TC_operation_type = 0;
    // Long enough for anything the device still had queued.
    const int64_t until = Counting_device::Now_ms() + 4000;
    while (Counting_device::Now_ms() < until) thread->Pass();
  }
  std::lock_guard<std::mutex> l(counting.m);
  ASSERT_EQ(counting.coil_writes.size(), 2u);
  EXPECT_TRUE(counting.coil_writes[0].second);
  EXPECT_FALSE(counting.coil_writes[1].second);
  for (size_t i = 0; i < 2; ++i) EXPECT_LE(counting.coil_writes[i].first, results[i]) << "carried out after its result";
  EXPECT_FALSE(device->coils[7]);
}

// Modbus TCP, a device merely slow: every answer 1.7 s after its request,
// with a time-out of 500 ms. The answers are whole and name their
// transactions; the log says the device answers later than the time-out,
// not that the line does not fall quiet.
TEST_F(Modbus_stream, ASlowModbusTcpDeviceIsNamedForWhatItIs) {
  Test_folder dir;
  Conf.data_path = dir.Path();
  Conf.ip_timeout = 500;
  Two_blocks_behind_a_gateway(Protocol_modbus_tcp);
  Serial_gateway gateway(Framer_of(Protocol_modbus_tcp), Device_of(Protocol_modbus_tcp),
                         [](const Bytes&, const Bytes&, int) { return 1700; });
  Channel_table[Ch].Port = static_cast<int16_t>(gateway.Port());
  Started();
  for (int i = 0; i < 4000 && gateway.Answers() < 10; ++i) thread->Pass();
  ASSERT_GE(gateway.Answers(), 10);
  const std::string log = dir.Read("cs_log.txt");
  EXPECT_EQ(log.find("Line did not fall quiet"), std::string::npos) << log;
  EXPECT_NE(log.find("ms after its request, later than the time-out of 500 ms"), std::string::npos) << log;
  EXPECT_EQ(Channel_table[Ch].Slot[1].Busy_line_closes, 0u);
}

// The fault table on Modbus RTU over TCP: a generic device of two blocks
// of the same length behind a gateway (turn-around 20 ms, time-out 400 ms),
// each answer counting up, so that a value on the wrong block or one older
// than the block's last is seen. For each case: every value stored is one
// its block sent, in order, at most the case's few missing; values arrive
// after the fault; and the longest gap between stored values stays within
// the case's bound. "Silent unit beside" puts a second controller (unit 2)
// on the gateway that never answers: it is named once in cs_log, none of
// its objects takes a value, and it costs the live one a time-out a round.
class Modbus_line_faults : public Modbus_stream {
 protected:
  static constexpr int Timeout = 400;
  // The longest gap between values stored on the live unit's objects,
  // from the first on, or from since where that is given.
  int64_t Longest_gap(int64_t since = 0) const {
    int64_t last = since, gap = 0;
    for (const Rec& r : records) {
      if ((r.id != 1001 && r.id != 1002) || (r.quality & Invalid) != 0) continue;
      if (last != 0) gap = std::max(gap, r.at - last);
      last = r.at;
    }
    return gap;
  }
  size_t Live_answers() {
    std::lock_guard<std::mutex> l(counting.m);
    return counting.sent_0.size() + counting.sent_100.size();
  }
  // Passes until the fault is well behind: 24 answers of the live unit
  // after it (a copy may come long after the fault: 24 after it went out).
  // Command_after_lost: a command given once the lost poll's exchange is
  // over (`seen` counts the requests the device heard; on Modbus TCP the
  // read is a pass of its own).
  void Run_past_the_fault(const Line_fault& f, const Serial_gateway& line, const std::atomic<int>& seen) {
    const int64_t start = Counting_now_ms();
    size_t wanted = static_cast<size_t>(f.at) + 24;
    const bool copy = f.kind == Line_fault::Copy;
    const bool command = f.kind == Line_fault::Command_after_lost;
    Controller_record& live = Channel_table[Ch].Slot[1];
    int64_t command_given = 0, command_done = 0;
    device->coils[7] = false;
    while (!(Live_answers() >= wanted && thread->Step_state == Mb_block_request && (!copy || line.Copies_sent() > 0) &&
             (!command || command_done != 0)) &&
           Counting_now_ms() - start < 120000) {
      thread->Pass();
      if (copy && line.Copies_sent() == 0) wanted = std::max(wanted, Live_answers() + 24);
      if (command && command_given == 0 && seen.load() > f.at &&
          (thread->Step_state == Mb_block_request || thread->Step_state == Mb_status_request)) {
        live.TC_object = 7;
        live.TC_position = 1;
        live.TC_operation_type = TC_kind_binary_output;
        Channel_table[Ch].TC_request = 1;
        command_given = Counting_now_ms();
      }
      const uint16_t op = live.TC_operation_type;
      if (command_given != 0 && command_done == 0 && (op == TC_executed || TC_unsuccessful(op)))
        command_done = Counting_now_ms();
    }
    if (command) {
      ASSERT_NE(command_done, 0) << "the command got no result";
      std::printf("[ fault    ] %-22s command answered %lld ms after it was given\n", f.name.c_str(),
                  static_cast<long long>(command_done - command_given));
      EXPECT_EQ(live.TC_operation_type, TC_executed);
      EXPECT_TRUE(device->coils[7]);
      std::lock_guard<std::mutex> l(counting.m);
      EXPECT_EQ(counting.coil_writes.size(), 1u) << "carried out once";
      EXPECT_LE(command_done - command_given, static_cast<int64_t>(f.answered_timeouts * Timeout) + 100)
          << "the command waited for the lost poll";
    }
    ASSERT_GE(Live_answers(), wanted) << "the cycle did not go on after the fault";
  }
  // Every value stored is one its block sent, in order, at most the case's
  // few missing, and values arrive after the fault: the last stored is
  // among the last sent.
  void Expect_each_block_s_own_values(const Line_fault& f) {
    std::lock_guard<std::mutex> l(counting.m);
    // A split answer costs no value at all.
    const size_t missing = static_cast<size_t>(f.missing) + (f.kind == Line_fault::Split ? 0 : 1);
    Values_are_the_blocks_own(1001, counting.sent_0, missing);
    Values_are_the_blocks_own(1002, counting.sent_100, missing);
    for (const auto& [id, sent] : {std::pair<int32_t, const std::vector<float>*>{1001, &counting.sent_0},
                                   std::pair<int32_t, const std::vector<float>*>{1002, &counting.sent_100}}) {
      const std::vector<float> taken = Taken(id);
      ASSERT_FALSE(taken.empty()) << "object " << id << " took no value";
      ASSERT_GE(sent->size(), 3u);
      EXPECT_GE(taken.back(), (*sent)[sent->size() - 3]) << "object " << id << " took nothing since the fault";
    }
  }
  void Run(const Line_fault& f, uint8_t protocol = Protocol_modbus_nw) {
    SCOPED_TRACE(f.name);
    const bool mbap = protocol == Protocol_modbus_tcp;
    SetUp();
    records.clear();
    Test_folder dir;
    Conf.data_path = dir.Path();
    Conf.ip_timeout = Timeout;
    {
      std::lock_guard<std::mutex> l(counting.m);
      counting.sent_0.clear();
      counting.sent_100.clear();
      counting.arrivals.clear();
      counting.coil_writes.clear();
    }
    Counting_blocks(protocol);
    const bool two_units = f.kind == Line_fault::Silent_unit;
    if (two_units) {
      Line({102, 102}, protocol);
      Objects({{Type_AI, 11, 30001, 0, 0, 100}, {Type_AI, 11, 30101, 0, 0, 100}, {Type_AI, 12, 30001, 0, 0, 100}});
    }
    Line_fault_device d;
    d.f = f;
    d.timeout_ms = Timeout;
    d.turnaround_ms = 20;
    d.device = [this, mbap](const Bytes& request) -> Bytes {
      // The unit, behind the MBAP header on Modbus TCP.
      const size_t unit = mbap ? 6 : 0;
      if (request.size() <= unit || request[unit] != device->unit) return {};  // nobody at unit 2
      return mbap ? counting.Answer_mbap(*device, request) : counting.Answer(*device, request);
    };
    Serial_gateway gateway(Framer_of(protocol), d.Device(), d.Delay());
    d.Arm(gateway);
    Channel_table[Ch].Port = static_cast<int16_t>(gateway.Port());
    Channel_table[Ch].Baud_index = f.baud_index;
    Started();
    const int64_t start = Counting_now_ms();
    ASSERT_NO_FATAL_FAILURE(Run_past_the_fault(f, gateway, *d.seen));
    // A fault at the first request costs from the connection on.
    const int64_t gap = Longest_gap(f.At_connection() ? start : 0);
    const int64_t took = Counting_now_ms() - start;
    std::printf("[ fault    ] %-22s longest gap %5lld ms (%.1f time-outs), %zu answers in %lld ms, %u late dropped\n",
                f.name.c_str(), static_cast<long long>(gap), static_cast<double>(gap) / Timeout, Live_answers(),
                static_cast<long long>(took), static_cast<unsigned>(Channel_table[Ch].Slot[1].Late_answers));
    Expect_each_block_s_own_values(f);
    EXPECT_LE(gap, static_cast<int64_t>(f.cost_timeouts * Timeout) + 300) << "what the fault cost the stream";
    const bool lost_frame = (f.kind == Line_fault::Lost_request && !f.At_connection()) || f.kind == Line_fault::Lost_answer;
    if (mbap && (two_units || lost_frame)) {
      // Answers that name their transactions: a silent exchange costs its
      // time-out from the send and nothing more. The unit switched off has
      // two blocks, each asked once a round; a lost request or answer
      // costs one time-out and the next exchange.
      const int silent_exchanges = two_units ? 2 : 1;
      EXPECT_LE(gap, silent_exchanges * Timeout + Timeout / 4) << "a silent exchange cost more than its time-out";
    }
    if (mbap && f.kind == Line_fault::Late) {
      // The answers to the requests sent before its lateness showed name
      // their transactions and give their blocks' values: the stream is
      // as late as the device, no later.
      EXPECT_LE(gap, static_cast<int64_t>((f.late + 1) * Timeout)) << "values lost to the lateness";
    }
    const std::string log = dir.Read("cs_log.txt");
    if (two_units) {
      EXPECT_EQ(Count(log, "Controller does not answer, channel & controller :   5 - 12"), 1u) << log;
      EXPECT_EQ(Count(log, "Controller does not answer, channel & controller :   5 - 11"), 0u) << log;
    }
    if (two_units) {
      for (const Rec& r : records) EXPECT_FALSE(r.id == 1003 && (r.quality & Invalid) == 0) << "unit 2 took a value";
    }
    if (f.kind == Line_fault::Restart) {
      EXPECT_EQ(Count(log, "Controller does not answer, channel & controller :   5 - 11"), 1u) << log;
      EXPECT_EQ(Count(log, "Controller answers again, channel & controller :   5 - 11"), 1u) << log;
    }
    if (f.kind == Line_fault::None) {
      EXPECT_EQ(Channel_table[Ch].Slot[1].Late_answers, 0u);
    }
    if (f.kind == Line_fault::Lost_request) {
      // Nothing late: the answer behind the lost request is its own.
      EXPECT_EQ(Channel_table[Ch].Slot[1].Late_answers, 0u);
      EXPECT_EQ(Count(log, "later than the time-out"), 0u) << log;
    }
    if (f.kind == Line_fault::Trickle) {
      EXPECT_EQ(Count(log, "Line did not fall quiet, connection closed, channel & controller :   5 - 11"), 1u) << log;
    }
    if (f.kind == Line_fault::Late) {
      EXPECT_EQ(Count(log, "later than the time-out of 400 ms, channel & controller :   5 - 11"), 1u) << log;
    }
    thread.reset();
    TearDown();
  }
};

TEST_F(Modbus_line_faults, EveryFaultOfTheTableCostsItsBoundAndPutsNoValueOnAnotherBlock) {
  for (const Line_fault& f : Line_faults()) Run(f);
}

// The cases of the table a Modbus TCP gateway gives (its answers name
// their transactions; a copy, a bad check or a trickle are the serial
// side's): a unit switched off beside a live one, and a lost request or
// answer of a device that has shown no lateness, cost their time-out, not
// the wait for a late answer; a device steadily late is waited for, and
// the late answers to what was sent before that showed give their values;
// a unit that falls silent, and one that comes back, are named once.
TEST_F(Modbus_line_faults, OnModbusTcpASilenceCostsItsTimeOutUnlessTheDeviceHasShownLateness) {
  for (const Line_fault& f : Line_faults()) {
    if (f.kind == Line_fault::None || f.kind == Line_fault::Silent_unit || f.kind == Line_fault::Lost_request ||
        f.kind == Line_fault::Lost_answer || f.kind == Line_fault::Late || f.kind == Line_fault::Command_after_lost ||
        f.kind == Line_fault::Restart)
      Run(f, Protocol_modbus_tcp);
  }
  // Late by less than two time-outs: the first late answer comes inside the
  // next request's read, in front of that one's own answer.
  Run({"steady lateness 1.5x", Line_fault::Late, 8, 0, 1.5, 6, 4}, Protocol_modbus_tcp);
}

// The fault table on a serial Modbus RTU line at 9600 baud (a
// pseudo-terminal, whose far end answers as the devices of the line do:
// the same generic device of two counting blocks, turn-around 20 ms), for
// every case a serial line gives, and another unit's answer in place of
// the one asked. The time-out is the one the line's speed gives; the
// field frame's pauses are real. The same checks as over TCP: every value
// on its own block in order, values after the fault, the longest gap
// within the case's bound, a silent unit named once.
class Modbus_serial_faults : public Modbus_line_faults {
 protected:
  struct Row {
    Line_fault f;
    bool other_unit = false;  // request `at` is answered by another unit alone
  };
  static std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (const Line_fault& f : Line_faults())
      if (Serial_line_gives(f)) rows.push_back({f});
    rows.push_back({{"another unit's answer", Line_fault::None, 8, 0, 0, 1, 2.5}, true});
    return rows;
  }
  void Run_serial(const Row& row) {
    const Line_fault& f = row.f;
    SCOPED_TRACE(f.name);
    SetUp();
    Field_thread::Set_wait_hook(nullptr);
    Set_serial_port_factory(nullptr);
    records.clear();
    Test_folder dir;
    Conf.data_path = dir.Path();
    {
      std::lock_guard<std::mutex> l(counting.m);
      counting.sent_0.clear();
      counting.sent_100.clear();
    }
    Counting_blocks();
    Ralvo_pty pty;
    ASSERT_TRUE(pty.Ok());
    const bool two_units = f.kind == Line_fault::Silent_unit;
    Line(two_units ? std::vector<int16_t>{102, 102} : std::vector<int16_t>{102}, Protocol_modbus).Baud_index = 8;
    if (two_units)
      Objects({{Type_AI, 11, 30001, 0, 0, 100}, {Type_AI, 11, 30101, 0, 0, 100}, {Type_AI, 12, 30001, 0, 0, 100}});
    const int timeout = Serial_answer_timeout_ms(9600);
    Line_fault_device d;
    d.f = f;
    d.timeout_ms = timeout;
    d.turnaround_ms = 20;
    auto index = std::make_shared<int>(0);
    d.device = [this, index, row](const Bytes& request) -> Bytes {
      if (request.empty() || request[0] != device->unit) return {};  // nobody at unit 2
      Bytes a = counting.Answer(*device, request);
      if (row.other_unit && (*index)++ == row.f.at && a.size() > 2) {
        a[0] = 3;  // a unit the channel does not have
        a = With_crc(Bytes(a.begin(), a.end() - 2));
      }
      return a;
    };
    Serial_gateway line(dup(pty.master), Framer_of(Protocol_modbus), d.Device(), d.Delay());
    d.Arm(line);
    Started();
    const int64_t start = Counting_now_ms();
    ASSERT_NO_FATAL_FAILURE(Run_past_the_fault(f, line, *d.seen));
    const int64_t gap = Longest_gap();
    std::printf("[ serial   ] %-22s longest gap %5lld ms (%.1f time-outs of %d ms), %zu answers in %lld ms\n",
                f.name.c_str(), static_cast<long long>(gap), static_cast<double>(gap) / timeout, timeout,
                Live_answers(), static_cast<long long>(Counting_now_ms() - start));
    Expect_each_block_s_own_values(f);
    // On top of the case's bound, the field frame's pauses around the purge
    // after each failed exchange, and the port's re-open once a lone unit
    // has failed (a copy holding the line for five time-outs, a device
    // late until its lateness is learned).
    constexpr int Failure_purges_ms = 2 * 200;
    const bool copy = f.kind == Line_fault::Copy;
    const bool reopens = (copy && !f.line_goes_on && f.copy_gap > Conf.Max_failures) || f.kind == Line_fault::Late;
    const int64_t bound = static_cast<int64_t>(f.cost_timeouts * timeout) + 300 + Failure_purges_ms +
                          (reopens ? Conf.delay_before_reinit + 600 : 0);
    EXPECT_LE(gap, bound) << "what the fault cost the stream";
    const std::string log = dir.Read("cs_log.txt");
    if (two_units) {
      EXPECT_EQ(Count(log, "Controller does not answer, channel & controller :   5 - 12"), 1u) << log;
      EXPECT_EQ(Count(log, "Controller does not answer, channel & controller :   5 - 11"), 0u) << log;
      for (const Rec& r : records) EXPECT_FALSE(r.id == 1003 && (r.quality & Invalid) == 0) << "unit 2 took a value";
    }
    if (f.kind == Line_fault::None && !row.other_unit) {
      EXPECT_EQ(Channel_table[Ch].Slot[1].Late_answers, 0u);
    }
    thread.reset();
    TearDown();
  }
};

TEST_F(Modbus_serial_faults, EveryFaultASerialLineGivesCostsItsBoundAndPutsNoValueOnAnotherBlock) {
  for (const Row& row : Rows()) Run_serial(row);
}

// Modbus TCP, a device merely slower than its time-out (every answer
// 1.7 s after its request, time-out 500 ms). The transaction ids tell the
// answers apart, but the device works through every request it is sent:
// asked again after each time-out its queue would grow, every answer
// later than the one before. A first silence is taken for a lost frame
// and costs its time-out; silent twice in a row, the device is sent
// nothing until it shows whether it is off or late. From its first answer
// on none is sent while one is owed, each answer is waited for and its
// values are stored, each on its own block.
TEST_F(Modbus_stream, ASlowModbusTcpDeviceIsNotSentMoreThanItWorksThrough) {
  Test_folder dir;
  Conf.data_path = dir.Path();
  Conf.ip_timeout = 500;
  Two_blocks_behind_a_gateway(Protocol_modbus_tcp);
  Objects({{Type_AI, 11, 30001, 0, 0, 100}, {Type_AI, 11, 30101, 0, 0, 100}});
  Serial_gateway gateway(Framer_of(Protocol_modbus_tcp),
                         [this](const Bytes& request) { return counting.Answer_mbap(*device, request); },
                         [](const Bytes&, const Bytes&, int) { return 1700; });
  Channel_table[Ch].Port = static_cast<int16_t>(gateway.Port());
  Started();
  for (int i = 0; i < 4000 && gateway.Answers() < 10; ++i) thread->Pass();
  ASSERT_GE(gateway.Answers(), 10);
  EXPECT_LE(gateway.Max_queued(), 1) << "requests queued at the device behind the one it works on";
  std::lock_guard<std::mutex> l(counting.m);
  Values_are_the_blocks_own(1001, counting.sent_0, 3);
  Values_are_the_blocks_own(1002, counting.sent_100, 3);
}

// RTU over TCP behind a terminal server, and Modbus TCP behind a gateway
// that passes the serial answer on as it comes, the serial side at 1200
// baud (the channel's Baud_index 5): an answer of 205 octets takes 1.9 s on
// the line, far more than the read's bound of a few time-outs (200 ms here)
// on a fast line. The bound follows the line's speed: the answer is read
// whole and stored, the connection kept.
TEST_F(Modbus_stream, AnAnswerAtTheLinesOwnSpeedIsNotCutByTheBound) {
  for (const uint8_t protocol : {Protocol_modbus_nw, Protocol_modbus_tcp}) {
    SCOPED_TRACE(protocol == Protocol_modbus_nw ? "RTU over TCP" : "Modbus TCP");
    SetUp();
    Test_folder dir;
    Conf.data_path = dir.Path();
    Conf.ip_timeout = 200;
    Serve(protocol);
    server.reset();
    Channel_table[Ch].Baud_index = 5;  // 1200 baud: 9.2 ms an octet
    Serial_gateway gateway(Framer_of(protocol), Device_of(protocol), [](const Bytes&, const Bytes&, int) { return 20; });
    gateway.Set_trickle(9);
    Channel_table[Ch].Port = static_cast<int16_t>(gateway.Port());
    Started();
    for (int i = 0; i < 40 && !Object_table[1].Running; ++i) thread->Pass();
    EXPECT_TRUE(Object_table[1].Running) << "the answer was cut";
    EXPECT_DOUBLE_EQ(Value(1), 250);
    EXPECT_EQ(Channel_table[Ch].Slot[1].Busy_line_closes, 0u);
    EXPECT_TRUE(gateway.Ended().empty()) << "the connection was given up";
    thread.reset();
    TearDown();
  }
}

// A valid answer of 205 octets (100 registers) sent one octet every 450 ms,
// each within the time-out (500 ms) of the one before: read piece by piece
// it would hold the channel for 90 s. The read ends within its bound, the
// connection is closed, counted and logged, and nothing of it is stored.
TEST_F(Modbus_stream, AnAnswerTrickledInsideItsFrameEndsWithinTheReadsBound) {
  Test_folder dir;
  Conf.data_path = dir.Path();
  Conf.ip_timeout = 500;
  Serve(Protocol_modbus_nw);
  server.reset();
  Serial_gateway gateway(Framer_of(Protocol_modbus_nw), Device_of(Protocol_modbus_nw),
                         [](const Bytes&, const Bytes&, int) { return 20; });
  gateway.Set_trickle(450);
  Channel_table[Ch].Port = static_cast<int16_t>(gateway.Port());
  Started();
  const Serial_gateway::Ended_connection ended = gateway.Run_until_a_connection_ends([&] { thread->Pass(); });
  EXPECT_TRUE(ended.closed_by_master) << "the connection was never given up";
  EXPECT_LT(ended.answer_octets, 12) << "the read went on past its bound";
  EXPECT_GE(Channel_table[Ch].Slot[1].Busy_line_closes, 1u);
  EXPECT_FALSE(Object_table[1].Running) << "no value from a read cut short";
  EXPECT_NE(dir.Read("cs_log.txt").find("Line did not fall quiet, connection closed, channel & controller :   5 - 11"),
            std::string::npos)
      << dir.Read("cs_log.txt");
}

// A gateway whose line never falls quiet after a failed exchange: an octet
// every 100 ms, each within ip_timeout of the one before. Read off until
// the line is quiet, it would hold the channel for as long as the octets
// come (here 15 s, on a real line for ever), every other device on it
// unpolled. The drain ends within a few quiet periods; the connection is
// closed, counted and logged, and a new one is made.
TEST_F(Modbus_tcp, ALineThatNeverFallsQuietIsClosedWithinTheDrainsBound) {
  Test_folder dir;
  Conf.data_path = dir.Path();
  Conf.ip_timeout = 300;
  Serial_gateway gateway([](const Bytes& in) { return modbus_peer::Rtu_request_length(in); },
                         [](const Bytes&) { return Bytes{}; }, [](const Bytes&, const Bytes&, int) { return 20; });
  gateway.Set_noise(100, 150);
  Line({102}, Protocol_modbus_nw).Port = static_cast<int16_t>(gateway.Port());
  Objects({{Type_AI, 11, 30001}});
  Started();
  const Serial_gateway::Ended_connection ended = gateway.Run_until_a_connection_ends([&] { thread->Pass(); });
  EXPECT_TRUE(ended.closed_by_master) << "the connection was never given up";
  EXPECT_LT(ended.noise_sent, 60) << "the drain went on past its bound";
  EXPECT_GE(Channel_table[Ch].Slot[1].Busy_line_closes, 1u);
  EXPECT_NE(dir.Read("cs_log.txt").find("Line did not fall quiet, connection closed, channel & controller :   5 - 11"),
            std::string::npos)
      << dir.Read("cs_log.txt");
}

// A Modbus TCP peer that trickles its answers, an octet every 250 ms, each
// within ip_timeout (300 ms) of the one before. Read piece by piece, one
// answer would hold the channel for seconds (a long one for a minute),
// every other device on it unpolled; the whole read ends within a few
// time-outs, before the answer's head is in, and the connection is closed,
// counted and logged.
TEST_F(Modbus_tcp, APeerThatTricklesItsAnswerIsClosedWithinTheReadsBound) {
  Test_folder dir;
  Conf.data_path = dir.Path();
  Conf.ip_timeout = 300;
  Serve(Protocol_modbus_tcp);
  server.reset();
  Serial_gateway peer(Framer_of(Protocol_modbus_tcp), Device_of(Protocol_modbus_tcp),
                      [](const Bytes&, const Bytes&, int) { return 20; });
  peer.Set_trickle(250);
  Channel_table[Ch].Port = static_cast<int16_t>(peer.Port());
  Started();
  const Serial_gateway::Ended_connection ended = peer.Run_until_a_connection_ends([&] { thread->Pass(); });
  EXPECT_TRUE(ended.closed_by_master) << "the connection was never given up";
  // The header, unit, function code and byte count.
  EXPECT_LT(ended.answer_octets, 9) << "the read went on past its bound";
  EXPECT_GE(Channel_table[Ch].Slot[1].Busy_line_closes, 1u);
  EXPECT_FALSE(Object_table[1].Running) << "no value from a read cut short";
  EXPECT_NE(dir.Read("cs_log.txt").find("Line did not fall quiet, connection closed, channel & controller :   5 - 11"),
            std::string::npos)
      << dir.Read("cs_log.txt");
}

// The pace of a channel is its Viide: on a TCP channel one pause of Viide
// ms (in steps of 10 ms) at the end of each device round, here two block
// requests; on a serial line a pause of Viide before every request. A TCP
// channel without a Viide asks again at once. Counted between requests on
// the thread's own waits, not timed.
TEST_F(Modbus_tcp, ThePauseBetweenRequestsIsTheChannelsViide) {
  struct Case {
    uint8_t protocol;
    int16_t viide;
    std::vector<int> pauses;  // ms waited between one block request and the next
  };
  const Case cases[] = {
      {Protocol_modbus_nw, 40, {0, 40, 0, 40, 0}},
      {Protocol_modbus_tcp, 40, {0, 40, 0, 40, 0}},
      {Protocol_modbus_nw, 0, {0, 0, 0, 0, 0}},
      {Protocol_modbus, 40, {40, 40, 40, 40, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.protocol) + " Viide " + std::to_string(c.viide));
    SetUp();
    std::mutex m;
    std::vector<int> between;  // one entry per request, the waits since the one before added
    auto request = [&] {
      std::lock_guard<std::mutex> l(m);
      between.push_back(0);
    };
    if (c.protocol == Protocol_modbus) {
      Line({102});
      Objects({{Type_AI, 11, 30001}, {Type_AI, 11, 30101}});
      ports->tamper = [&](Bytes& a) {
        if (a.size() > 1 && a[1] == Fc_read_input) request();
      };
    } else {
      Serve(c.protocol);
      server->Set_hook([&](const Bytes& r, Bytes&, bool&) {
        if (r[c.protocol == Protocol_modbus_tcp ? 7 : 1] == Fc_read_input) request();
        return true;
      });
    }
    Fill(device->input, 0, 200);
    Channel_table[Ch].Slot[1].Prot_ver = 102;
    Channel_table[Ch].Viide = c.viide;
    Field_thread::Set_wait_hook([&](int ms) {
      std::lock_guard<std::mutex> l(m);
      if (!between.empty()) between.back() += ms;
    });
    Started();
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard<std::mutex> l(m);
        if (between.size() > c.pauses.size()) break;
      }
      thread->Pass();
    }
    std::vector<int> pauses;
    {
      // The waits after request i are counted until request i + 1 came.
      std::lock_guard<std::mutex> l(m);
      ASSERT_GT(between.size(), c.pauses.size());
      pauses.assign(between.begin(), between.begin() + static_cast<long>(c.pauses.size()));
    }
    EXPECT_EQ(pauses, c.pauses);
    Field_thread::Set_wait_hook(nullptr);
    thread.reset();
    server.reset();
    TearDown();
  }
}

TEST_F(Modbus_tcp, ADeviceThatClosesMidAnswerIsFailedAndReconnected) {
  Serve(Protocol_modbus_tcp);
  std::atomic<int> reads{0};
  server->Set_hook([&reads](const Bytes& request, Bytes& answer, bool& close_after) {
    if (request[7] != Fc_read_input || reads++ > 0) return true;
    answer.resize(answer.size() / 2);
    close_after = true;
    return true;
  });
  Started();
  for (int i = 0; i < 6; ++i) thread->Pass();
  EXPECT_NE(Channel_table[Ch].Slot[1].Contr_state, State_working);
  EXPECT_EQ(Object_table[1].Running, 0);
  Until_value();
  EXPECT_DOUBLE_EQ(Value(1), 250);
  EXPECT_EQ(server->Connections(), 2);
  EXPECT_NE(std::find(waits.begin(), waits.end(), 1000), waits.end()) << "the re-connection pause";
}

TEST_F(Modbus_tcp, NoDeviceListening) {
  Serve(Protocol_modbus_tcp);
  const int16_t port = Channel_table[Ch].Port;
  server.reset();
  Channel_table[Ch].Port = port;
  Started();
  Passes(3);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_failed);
  // A command meets no socket: it is answered at once.
  EXPECT_EQ(Run_command(1, TC_kind_analog_output, 5, 1), TC_failed);
}

// The registered class started as the program starts it, on a device that
// takes the connection and never answers: the end request is seen inside a
// read that may wait ten times ip_timeout.
TEST_F(Modbus_tcp, AThreadToldToEndInsideALongReadEndsWithinOneSlice) {
  Serve(Protocol_modbus_tcp);
  device->silent = true;
  Channel_table[Ch].Slot[1].Prot_ver = 4;  // no tariff round in front of the first read
  Conf.ip_timeout = 2000;
  Field_thread::Set_wait_hook(nullptr);
  Register_MODB_acq_class();
  Start_all_threads();
  ASSERT_TRUE(MODB_acq_threads[Ch].Is_running());
  for (int i = 0; i < 400 && thread_requests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(thread_requests(), 0u);
  const auto t0 = std::chrono::steady_clock::now();
  Stop_all_threads();
  ASSERT_TRUE(Worker_thread::Wait_all_ended(5000));
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(), 1000);
  EXPECT_EQ(MODB_acq_threads[Ch].Running, 0);
  EXPECT_EQ(Channel_table[Ch].In_use, 0);
  Unregister_thread_classes();
}

TEST_F(Modbus_tcp, TheRoundPauseEndsWhenACommandArrivesAndIsATenthAfterOne) {
  Serve(Protocol_modbus_tcp);
  Channel_table[Ch].Viide = 100;
  Started();
  Until_value();
  // Runs to the end of the device round and counts its 10 ms steps; the
  // command's source raises TC_request during the third.
  auto round_steps = [&](bool command) {
    int steps = 0;
    Field_thread::Set_wait_hook([&](int ms) {
      if (ms != 10) return;
      if (++steps == 3 && command) Channel_table[Ch].TC_request = 1;
    });
    for (int i = 0; i < 10 && thread->Step_state != Mb_round_end; ++i) thread->Pass();
    thread->Pass();
    return steps;
  };
  EXPECT_EQ(round_steps(false), 10);
  EXPECT_EQ(round_steps(true), 3);
  Controller_record& c = Channel_table[Ch].Slot[1];
  c.TC_object = 5;
  c.TC_position = 1;
  c.TC_operation_type = TC_kind_analog_output;
  for (int i = 0; i < 10 && c.TC_operation_type != TC_executed; ++i) thread->Pass();
  EXPECT_EQ(c.TC_operation_type, TC_executed);
  EXPECT_EQ(round_steps(false), 1) << "after a command only the last tenth";
}

}  // namespace

