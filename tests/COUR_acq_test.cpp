// The Courier-type master: its FT1.2 frames byte for byte, the reply check,
// the item walk into the objects, and the real thread against controllers
// simulated on a pseudo-terminal (poll order, link rules, events, commands,
// the clock broadcast).
#include "field/COUR_acq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Object_table.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "core/State_codes.h"
#include "core/Threads.h"
#include "core/Upper_channel_table.h"
#include "platform/Clock.h"
#include "platform/Worker_thread.h"
#include "program/Shared_state.h"
#include "tests/Change_sink.h"
#include "tests/Cour_station_sim.h"
#include "tests/Field_line.h"
#include "tests/Test_folder.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int Ch = 6;

// Takes just the bytes the builder counted, so a comparison also checks the length and never sees
// what lies behind the frame in the buffer.
Bytes Frame(const Cour_frame& f) { return Bytes(f.bytes, f.bytes + f.length); }

// ------------------------------------------------------------ frames

TEST(Cour_frames, RequestsAreTheFT12FramesOfTheStandardByteForByte) {
  Cour_frame f;
  // The builders of counted frames flip this bit and then send it, so a start at 0 puts 1 into the
  // first frame. In the control byte it is 0x20: 0x7B with the bit, 0x5B without. The variable
  // lives through the calls below, and each expected control byte depends on the number of counted
  // frames built before it.
  uint8_t fcb = 0;
  // The reset takes no count bit. Its checksum runs from the control byte to the last byte before
  // the sum: 0x40 + 0x01 + 0x00 = 0x41.
  COUR_build_link_reset(f, 1, 1);
  EXPECT_EQ(Frame(f), (Bytes{0x68, 0x03, 0x03, 0x68, 0x40, 0x01, 0x00, 0x41, 0x16}));
  COUR_build_command(f, Cour_cmd_poll, 1, 1, fcb);
  EXPECT_EQ(Frame(f), (Bytes{0x68, 0x05, 0x05, 0x68, 0x7B, 0x01, 0x00, 0x05, 0x10, 0x91, 0x16})) << "FCB 1 first";
  COUR_build_command(f, Cour_cmd_get_event, 1, 1, fcb);
  EXPECT_EQ(Frame(f), (Bytes{0x68, 0x05, 0x05, 0x68, 0x5B, 0x01, 0x00, 0x05, 0x23, 0x84, 0x16})) << "then FCB 0";

  uint16_t cells[30];
  for (int i = 0; i < 30; ++i) cells[i] = static_cast<uint16_t>(0x101 + i);
  // Each cell takes four bytes, 07 14 and the cell low byte first, so 30 cells make 120. With
  // control byte, address and zero byte the length is 123; four head bytes, the checksum and the
  // end byte bring the frame to 129. That puts the sum at index 127.
  ASSERT_EQ(COUR_build_value_request(f, cells, 30, 1, 1, fcb), 129);
  EXPECT_EQ(f.bytes[1], 123);
  EXPECT_EQ(f.bytes[2], 123);
  EXPECT_EQ(f.bytes[4], 0x7B);
  EXPECT_EQ((Bytes{f.bytes[7], f.bytes[8], f.bytes[9], f.bytes[10]}), (Bytes{0x07, 0x14, 0x01, 0x01}));
  EXPECT_EQ(f.bytes[127], Cour_station_sim::Sum(Frame(f), 4, 127));
  EXPECT_EQ(f.bytes[128], 0x16);
  // With no cells the length is just control, address and zero byte, 3 in all, and the frame 9
  // bytes. It still uses up a count bit, as the 0x5B below shows.
  ASSERT_EQ(COUR_build_value_request(f, cells, 0, 1, 1, fcb), 9) << "an empty request still goes";
  EXPECT_EQ(f.bytes[1], 3);
  EXPECT_EQ(f.bytes[4], 0x5B);

  // Set to 1 so that the flip gives 0 and the control byte is 0x5B, whatever was built before.
  fcb = 1;
  // Point 5, position 1 is coded as (5 - 1) x 8 + 1 + 1 = 34, the 0x22 in the frame. The sum of
  // the ten bytes is 0x104, of which the low byte 0x04 is sent.
  ASSERT_EQ(COUR_build_control(f, 5, 1, 2, 1, fcb), 16);
  EXPECT_EQ(Frame(f), (Bytes{0x68, 0x0A, 0x0A, 0x68, 0x5B, 0x02, 0x00, 0x07, 0x1C, 0x10, 0x00, 0x52, 0x22, 0x00,
                             0x04, 0x16}));

  // 10:20:30.456 on 5 March 2024.
  ASSERT_EQ(COUR_build_time_set(f, Time_record{2024, 3, 2, 5, 10, 20, 30, 456}, 1), 20);
  // These eleven bytes with control byte, address and zero byte make the length 14 and the whole
  // frame 20. The milliseconds field holds seconds and milliseconds together, low byte first.
  const Bytes items{0x05, 0x45, 0x3C, 0x07, 0xF8, 0x76, 20, 10, 5, 3, 24};  // 30456 ms = 0x76F8
  Bytes want{0x68, 14, 14, 0x68, 0x64, 0xFF, 0x00};
  want.insert(want.end(), items.begin(), items.end());
  want.push_back(Cour_station_sim::Sum(want, 4, want.size()));
  want.push_back(0x16);
  EXPECT_EQ(Frame(f), want);
}

TEST(Cour_frames, LongerAddressesPutTheItemsBehindTheAddressAndItsZeroByte) {
  struct Case {
    int octets;
    uint32_t address;
    Bytes head;  // 68 L L 68 C A.. 00
  } cases[] = {
      {1, 0x07, {0x68, 5, 5, 0x68, 0x7B, 0x07, 0x00}},
      {2, 0x1234, {0x68, 6, 6, 0x68, 0x7B, 0x34, 0x12, 0x00}},
      {3, 0x123456, {0x68, 7, 7, 0x68, 0x7B, 0x56, 0x34, 0x12, 0x00}},
      {0, 0x07, {0x68, 5, 5, 0x68, 0x7B, 0x07, 0x00}},  // no length configured: one byte
  };
  // The count bit starts at 0 in each case, hence 0x7B in each head. The address goes low byte
  // first and the length grows with it: two octets give 1 + 2 + 1 + 2 = 6. Behind the head come
  // the two command bytes, the checksum and the end byte, which is the 4 added to its size.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.octets);
    Cour_frame f;
    uint8_t fcb = 0;
    const int n = COUR_build_command(f, Cour_cmd_poll, c.address, c.octets, fcb);
    const Bytes got = Frame(f);
    ASSERT_EQ(n, static_cast<int>(c.head.size()) + 4);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(c.head.size())), c.head);
    EXPECT_EQ(got[c.head.size()], 0x05);
    EXPECT_EQ(got[c.head.size() + 1], 0x10);
    EXPECT_EQ(got[n - 2], Cour_station_sim::Sum(got, 4, n - 2));
  }
}

// The value is (point - 1) x 8 + position + 1 in a single byte, so points run from 1 to 32 and
// positions are 0 and 1: point 32, position 1 gives 31 x 8 + 2 = 250 = 0xFA, and point 33 would no
// longer fit. Anything else returns length 0. The point 0x10005 is there because cut to 16 bits it
// would pass for point 5.
TEST(Cour_frames, AControlOfAPointOrPositionOutsideItsCodingBuildsNothing) {
  const struct {
    int32_t point;
    int16_t position;
    int value;  // -1 nothing
  } cases[] = {{1, 0, 0x01}, {1, 1, 0x02}, {5, 1, 0x22}, {32, 0, 0xF9}, {32, 1, 0xFA},
               {0, 1, -1},   {33, 0, -1},  {0x10005, 1, -1}, {5, 2, -1}, {5, -1, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.point) + "/" + std::to_string(c.position));
    Cour_frame f;
    uint8_t fcb = 0;
    const int n = COUR_build_control(f, c.point, c.position, 1, 1, fcb);
    if (c.value < 0) {
      EXPECT_EQ(n, 0);
    } else {
      ASSERT_EQ(n, 16);
      // With one address octet the coded value is at index 12: four head bytes, control, address
      // and zero byte, then the five bytes 07 1C 10 00 52.
      EXPECT_EQ(f.bytes[12], c.value);
    }
  }
}

// ------------------------------------------------------------ replies

Bytes Variable_reply(uint8_t c, Bytes address, Bytes items) {
  // Both length bytes start as 0 and are filled in once the items are there, before the checksum
  // and end byte are added, because the length counts from the control byte to the last item.
  // Items 5D 20 behind address 03 give nine bytes so far, hence a length of 5.
  Bytes f{0x68, 0, 0, 0x68, c};
  f.insert(f.end(), address.begin(), address.end());
  f.push_back(0x00);
  f.insert(f.end(), items.begin(), items.end());
  f[1] = f[2] = static_cast<uint8_t>(f.size() - 4);
  f.push_back(Cour_station_sim::Sum(f, 4, f.size()));
  f.push_back(0x16);
  return f;
}

TEST(Cour_replies, OnlyAWholeFrameOfTheSlotsAddressIsAcceptedAndOnlyUserDataIsDecoded) {
  // The expected user count is the length byte less the control byte: 5 - 1 = 4 here, and 6 - 1 =
  // 5 for the case with two address octets. A refused reply, an acknowledgement and a reply with
  // function 9 all give 0.
  const Bytes data = Variable_reply(0x08, {0x03}, {0x5D, 0x20});
  // Each spoilt copy differs from the good frame in one byte, so a refusal can come from nothing
  // but the checksum or the pair of lengths. Likewise the frame that is too short has a right sum,
  // 0x08 + 0x03 = 0x0B, and fails only for lacking the zero byte behind its address.
  Bytes bad_sum = data;
  bad_sum[bad_sum.size() - 2] ^= 1;
  Bytes lengths_differ = data;
  lengths_differ[2] += 1;
  const struct Case {
    const char* what;
    Bytes frame;
    int octets;
    uint32_t address;
    bool valid;
    int user;
  } cases[] = {
      {"fixed acknowledgement", {0x10, 0x00, 0x03, 0x03, 0x16}, 1, 3, true, 0},
      {"fixed of another address", {0x10, 0x00, 0x04, 0x04, 0x16}, 1, 3, false, 0},
      {"fixed with a wrong sum", {0x10, 0x00, 0x03, 0x04, 0x16}, 1, 3, false, 0},
      {"fixed, two address bytes", {0x10, 0x00, 0x34, 0x12, 0x46, 0x16}, 2, 0x1234, true, 0},
      {"fixed, three address bytes", {0x10, 0x09, 0x56, 0x34, 0x12, 0xA5, 0x16}, 3, 0x123456, true, 0},
      {"user data", data, 1, 3, true, 4},
      {"user data of another address", data, 1, 4, false, 0},
      {"a wrong sum", bad_sum, 1, 3, false, 0},
      {"length bytes that differ", lengths_differ, 1, 3, false, 0},
      {"no data function: valid, nothing decoded", Variable_reply(0x09, {0x03}, {0x5D, 0x20}), 1, 3, true, 0},
      {"too short for its address", {0x68, 0x02, 0x02, 0x68, 0x08, 0x03, 0x0B, 0x16}, 1, 3, false, 0},
      {"two address bytes", Variable_reply(0x08, {0x34, 0x12}, {0x5D, 0x00}), 2, 0x1234, true, 5},
      {"not a frame", {0xE5, 0x00, 0x00, 0x00, 0x00}, 1, 3, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint8_t* user = nullptr;
    // Starting from -1 shows that the check sets the count itself, also when it refuses the frame.
    int n = -1;
    EXPECT_EQ(COUR_check_reply(c.frame.data(), static_cast<int>(c.frame.size()), c.octets, c.address, user, n),
              c.valid);
    EXPECT_EQ(n, c.user);
  }
}

// ------------------------------------------------------------ items and stores

// What the servers were sent.
using Rec = Field_change;

// Reads the slot that Newest_slot names now, so it follows the ring when an event has moved it.
double Value(const Object_record& o) { return o.Object_value_ring.Get(o.Newest_slot).value; }

// The next object of the table: range 0..1000, newest slot 1, no status
// event seen yet.
Object_record& Add_object(uint8_t type, int16_t kontr, int32_t cell, int32_t bit, uint8_t mode) {
  // The index is not rebuilt here: Cour_objects::Object does that after each object, while the
  // tests with a thread leave it to Started. An object added by another way stays out of the
  // lookups until Rebuild_object_index runs.
  Object_record& o = Next_field_object(type, mode, kontr, cell, 700);
  // Holds the bit number counted from 1, for status objects combined with the C or T mark; 0
  // serves for analogs.
  o.AT_VALJ_TUUP = bit;
  o.MAX_MAST_V = 1000;
  o.Newest_slot = 1;
  o.Cour_bit_state = 255;
  return o;
}

// Runs the decoder without thread or line. The fixture owns the slot, the advance flag and the
// reported values, and the context only points to them, so what one reply leaves behind is there
// for the next, as it is for the real thread. Change records are caught by the sink instead of
// going out, and a test looks at the objects, the slot and the records.
class Cour_objects : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Station_active = 1;
    sink.routine = [this](char kind, int16_t quality, const Object_record& o, float value, uint8_t from_slot) {
      records.push_back({kind, quality, o.MOOTMISE_ID, value, from_slot});
    };
    Set_change_record_sink(&sink);
    // Room for the largest test, whose cell list takes 72 objects.
    Allocate_object_table(80);
    Object_count = 0;
    Reset_event_ring();
    Clear_last_event_time();
    Reset_station_event_rings();
    Reset_RLV_journal();
    Upper_channel_table[1].Protocol_code = 121;  // an IEC-104 centre reads the rings
    // Key 21 is the one Object gives its objects, and variant 7 is the one whose event lists may
    // change point objects; a test that needs another variant changes it in the context.
    cx.slot = &slot;
    cx.advance_flag = &advance;
    cx.kontr = 21;
    cx.prot_ver = 7;
    cx.reported = &reported;
  }
  void TearDown() override {
    // The sink goes first, since its routine writes into this fixture's records.
    Set_change_record_sink(nullptr);
    Allocate_object_table(0);
    Reset_event_ring();
    Reset_shared_state();
  }
  Object_record& Object(uint8_t type, int32_t cell, int32_t bit = 0, uint8_t mode = Mode_COR_IEC) {
    Object_record& o = Add_object(type, 21, cell, bit, mode);
    // Rebuilding after each object lets a test add one at any time and decode straight away.
    Rebuild_object_index();
    return o;
  }
  void Cells(std::vector<uint16_t> cells) {
    // The list is filled from index 1. Entries beyond the new count are not cleared, so a shorter
    // request leaves the cells of a longer one behind, and Cell_count alone says how far the list
    // is valid.
    slot.Cell_count = static_cast<uint8_t>(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) slot.Cell_list[i + 1] = cells[i];
  }
  void Items(const Bytes& b) { COUR_decode_items(b.data(), static_cast<int>(b.size()), cx); }
  Function_change_sink sink;
  std::vector<Rec> records;
  Cour_slot slot;
  uint8_t advance = 1;
  std::vector<double> reported;
  Cour_reply_context cx;
};

// An event list: [09 head n] [45 cell] [3C 07 time] [21 bits].
Bytes Event_list(uint8_t head, uint16_t cell, uint8_t bits, uint16_t ms = 30456) {
  // The inner part is three bytes for the cell, nine for the time and two for the bits, 14 in all,
  // which is the count put behind the head. The default 30456 is 30 s and 456 ms, sent as F8 76.
  Bytes inner{0x46, static_cast<uint8_t>(cell), static_cast<uint8_t>(cell >> 8), 0x3C, 0x07,
              static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 8), 20, 10, 5, 3, 24, 0x21, bits};
  Bytes b{0x09, head, static_cast<uint8_t>(inner.size())};
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}

// In these items the low two bits of the tag give the data length, as in 0x26 with two bytes and
// 0x27 with three; the decimals and the IEEE float have fixed sizes instead. The skipped item must
// still use up cell 10, or each value after it would land one object too early.
TEST_F(Cour_objects, NumberItemsPairWithTheCellsOfTheLastRequestInOrder) {
  Object_record& a = Object(Type_AI, 10);
  Object_record& b = Object(Type_AI, 11);
  Object_record& c = Object(Type_AI, 12);
  Object_record& d = Object(Type_AI, 13);
  Cells({10, 11, 12});
  // Cell_count stays 3, so the fourth number item has no partner although this entry names a real
  // object.
  slot.Cell_list[4] = 13;  // left behind by an earlier, longer request
  Items({0x27, 0x01, 0x02, 0x03,          // u16 of length 3: skipped, still the first number item
         0x2F, 0x05, 0x80, 0x80, 0x00,    // short decimal -5 x 10^2, four bytes whatever the length code
         0x2A, 0x18, 0xFC,                // s16 -1000
         0x2A, 0x01, 0x00});              // a fourth item: no cell of the last request
  EXPECT_FALSE(a.Running) << "the item of length 3 wrote nothing";
  EXPECT_DOUBLE_EQ(Value(b), -500);
  EXPECT_DOUBLE_EQ(Value(c), -1000);
  EXPECT_FALSE(d.Running) << "a stale cell is not paired";
  EXPECT_EQ(b.Object_value_ring.Type_id[b.Newest_slot], 13) << "an IEC type, not the tag";
  EXPECT_EQ(b.Cur_type_id, 13);
}

TEST_F(Cour_objects, DecimalAndIeeeFloatsDecodeWithTheirSignsAndExponents) {
  // The mantissa's top bit is its sign and the exponent is stored with 126 added: 0x8005 with 128
  // is -5 x 10^2 = -500, and 12345 with 123 is 12345 x 10^-3 = 12.345.
  EXPECT_DOUBLE_EQ(Cour_decimal_value(0x8005, 16, 128), -500);
  EXPECT_DOUBLE_EQ(Cour_decimal_value(0x0005, 16, 126), 5);
  EXPECT_NEAR(Cour_decimal_value(12345, 16, 123), 12.345, 1e-12);
  EXPECT_DOUBLE_EQ(Cour_decimal_value(0x80000000u | 250000, 32, 122), -25);
  Object_record& a = Object(Type_AI, 1);
  Object_record& b = Object(Type_AI, 2);
  Object_record& c = Object(Type_AI, 3);
  Cells({1, 2, 3});
  // The long decimal is a four-byte mantissa and a two-byte exponent: 0x2710 = 10000 and 0x7D =
  // 125, so 10000 x 10^(125 - 126) = 1000. If its length code 2 were believed, the decoder would
  // go on inside the number and the next two objects would get wrong values.
  Items({0x32, 0x10, 0x27, 0x00, 0x00, 0x7D, 0x00,   // long decimal 10000 x 10^-1: six bytes
         0x35, 0x00, 0x00, 0xC0, 0x3F,               // IEEE 1.5, four bytes whatever the length code
         0x26, 0x34, 0x12});                         // u16 0x1234
  EXPECT_DOUBLE_EQ(Value(a), 1000);
  EXPECT_DOUBLE_EQ(Value(b), 1.5);
  EXPECT_DOUBLE_EQ(Value(c), 0x1234);
}

TEST_F(Cour_objects, APlaceholderCountsButTouchesNoObject) {
  Object_record& a = Object(Type_AI, 1);
  Object_record& b = Object(Type_AI, 2);
  Cells({1, 2});
  Items({0x26, 0x64, 0x00});  // a is current now
  const Ring_slot before = a.Object_value_ring.Get(a.Newest_slot);
  // Cleared so that a second marking by the placeholder would show.
  a.Upper_pending[1] = 0;
  // The placeholder 49 00 stands in for the answer to cell 1; the 7 behind it belongs to cell 2.
  Items({0x49, 0x00, 0x26, 0x07, 0x00});
  const Ring_slot after = a.Object_value_ring.Get(a.Newest_slot);
  EXPECT_EQ(after.value, before.value);
  EXPECT_EQ(after.type_id, before.type_id);
  EXPECT_EQ(a.Upper_pending[1], 0) << "not marked again";
  EXPECT_DOUBLE_EQ(Value(b), 7) << "the item after it pairs with the second cell";
}

TEST_F(Cour_objects, TheDeadBandIsMeasuredFromTheValueLastReported) {
  Object_record& a = Object(Type_AI, 1);  // range 0..1000, band 2 % = 20
  Cells({1});
  auto put = [&](uint16_t v) { Items({0x26, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); };
  put(100);
  ASSERT_EQ(records.size(), 1u) << "the first value goes out";
  EXPECT_TRUE(a.Running);
  // 10 and 19 away from the reported 100, both below 20. Small steps in one direction must not go
  // unnoticed for ever, which is why the base stays at 100 and does not follow the newest value.
  for (uint16_t v : {110, 119}) put(v);
  EXPECT_EQ(records.size(), 1u) << "below the band nothing goes";
  EXPECT_DOUBLE_EQ(Value(a), 119) << "but the newest slot holds every value";
  put(121);  // 21 from 100: reported, though only 2 from the value before
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FLOAT_EQ(records[1].value, 121);
  EXPECT_EQ(records[1].quality & 0x01, 0x01) << "spontaneous";
  // Only 9 from 121 but 30 from 100, so the silence here shows that the report before has moved
  // the base.
  put(130);
  EXPECT_EQ(records.size(), 2u);
  EXPECT_EQ(a.Newest_slot, 1) << "the ring does not move for analogs";
}

TEST_F(Cour_objects, AnalogsTowardRalvoFillTheImageAndTheZeroLimitSendsZero) {
  Object_record& a = Object(Type_AI, 1, 0, Mode_COR_RLV);
  a.YT_KONTR_1 = 3;
  a.YT_OBJ = 2;
  // The limit acts on the record and not on the image: the value 2 lies below 5 and is sent as 0,
  // while the image still gets its scaled 8.
  a.NULLI_PIIR = 5;
  Object_record& b = Object(Type_AI, 2, 0, Mode_COR_RLV);
  b.YT_KONTR_1 = 3;
  b.YT_OBJ = 3;
  Cells({1, 2});
  // The image scales the range 0..1000 to 0..4095 and is indexed by YT_OBJ less one. 2000 would
  // scale to 8190 and is held at 4095.
  Items({0x26, 0x02, 0x00, 0x26, 0xD0, 0x07});  // 2, and 2000 above the range
  EXPECT_EQ(RLV_analog_image[3][1], 8);          // round(2 x 4095 / 1000)
  EXPECT_EQ(RLV_analog_image[3][2], 4095);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FLOAT_EQ(records[0].value, 0);
  EXPECT_EQ(records[0].quality & 0x10, 0x10);
}

TEST_F(Cour_objects, APlainBitFieldOverwritesTheNewestStateAndReportsAChange) {
  Object_record& plain = Object(Type_BI, 5, 1);
  // Four objects share cell 5 and differ in their bit, so a single item must reach each of them by
  // its own rule. Point values are 1 for off and 2 for on.
  Object_record& inverted = Object(Type_BI, 5, 2);
  inverted.INVERSIOON = 1;
  Object_record& status = Object(Type_BI, 5, Cour_status_mark_c | 3);
  Object_record& ralvo = Object(Type_BI_F, 5, 4, Mode_COR_RLV);
  // Ralvo object 9 is the first bit of the second status byte, which is why byte 1 with mask 0x01
  // is looked at below.
  ralvo.YT_KONTR_1 = 2;
  ralvo.YT_OBJ = 9;
  // With the boards enabled, the untouched mimic flag at the end comes from the kind of object and
  // not from a switched-off board.
  Boards_enabled = 1;
  Cells({5});
  Items({0x21, 0x0F});  // bits 1..4 set
  EXPECT_DOUBLE_EQ(Value(plain), 2);
  EXPECT_DOUBLE_EQ(Value(inverted), 1) << "an inverted set bit is off";
  EXPECT_FALSE(status.Running) << "status objects follow event lists only";
  EXPECT_EQ(RLV_status_bytes[2][1] & 0x01, 0) << "on clears the station bit";
  EXPECT_EQ(plain.Object_value_ring.Type_id[plain.Newest_slot], 1);
  EXPECT_EQ(plain.MUUTUSI, 0) << "a first value is no change";
  // Drops the records of the first values, so that the count below belongs to the second reply.
  records.clear();
  // 0x0F to 0x0E clears bit 1 alone. The other bits repeat their state, and a repeated state gives
  // no record, hence exactly one.
  Items({0x21, 0x0E});
  EXPECT_DOUBLE_EQ(Value(plain), 1);
  EXPECT_EQ(plain.Newest_slot, 1) << "overwritten, not moved";
  EXPECT_EQ(plain.MUUTUSI, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, 'D');
  EXPECT_EQ(records[0].quality, 1);
  EXPECT_EQ(plain.Upper_pending[1], 1);
  EXPECT_EQ(Mimic_refresh_flag, 0) << "these objects do not drive the mimic board";
  EXPECT_EQ(plain.Board_state, 0);
}

TEST_F(Cour_objects, OnAStandbyConcentratorAnalogsGoUnstampedAndEventsKeepTheDevicesTime) {
  Set_change_record_sink(nullptr);  // the server link itself
  Station_active = 0;
  Object_record& a = Object(Type_AI, 1);
  Object_record& d = Object(Type_BI, 9, 1);
  // Bit items take a cell of the request in turn just as numbers do: the 100 goes to cell 1 and
  // the bits to cell 9.
  Cells({1, 9});
  Items({0x26, 0x64, 0x00, 0x21, 0x00});
  EXPECT_DOUBLE_EQ(Value(a), 100);
  // Day 0 is how an unstamped slot shows; the event below carries its own date and keeps it on a
  // standby station too.
  EXPECT_EQ(a.Object_value_ring.Time[a.Newest_slot].load().Day, 0) << "no time stamp";
  Items(Event_list(12, 9, 0x01));
  const Slot_time t = d.Object_value_ring.Time[d.Newest_slot];
  EXPECT_EQ(t.Day, 5);
  EXPECT_EQ(t.Milliseconds, 30456);
  EXPECT_EQ(t.Source, Slot_source_device);
}

TEST_F(Cour_objects, AnEventListChangeMovesTheRingWithTheDevicesTimeAndQueuesTheEvent) {
  Object_record& o = Object(Type_BI, 9, 1);
  // Channel 1 is made a centre in use whose Kanal 4 matches the object's YT_KONTR_1, so that the
  // event has somebody to be queued for.
  Upper_channel_table[1].In_use = 1;
  Upper_channel_table[1].Protocol_code = 121;
  Upper_channel_table[1].Kanal = 4;
  o.YT_KONTR_1 = 4;
  Cells({9});
  // The object needs a known state first: this off is what makes the bit in the list a change.
  Items({0x21, 0x00});  // first: off
  const uint8_t first = o.Newest_slot;
  const int32_t w = Event_ring_write_index;
  Items(Event_list(12, 9, 0x01));
  EXPECT_NE(o.Newest_slot, first) << "the ring moved";
  const Ring_slot s = o.Object_value_ring.Get(o.Newest_slot);
  EXPECT_DOUBLE_EQ(s.value, 2);
  EXPECT_EQ(s.type_id, 2) << "a point with the device's time";
  EXPECT_EQ(s.time.Milliseconds, 30456);
  EXPECT_EQ(s.time.Minute, 20);
  EXPECT_EQ(s.time.Hour, 10);
  EXPECT_EQ(s.time.Day, 5);
  EXPECT_EQ(s.time.Month, 3);
  EXPECT_EQ(s.time.Year, 24);
  EXPECT_EQ(s.time.Source, Slot_source_device);
  EXPECT_EQ(Newest_event_entry(), o.Own_position) << "queued for the centres";
  EXPECT_NE(Event_ring_write_index.load(), w);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().from_slot, 1) << "the record carries the slot's time";
  EXPECT_EQ(slot.Event_step, 0) << "head 12 asks no accept";
  // The same state again: the accept depends on the list's head and not on whether a point
  // changed. Event_step 2 is what makes the accept the next step for this controller.
  Items(Event_list(3, 9, 0x01));
  EXPECT_EQ(slot.Event_step, 2) << "a head below 11 asks for the accept";
}

TEST_F(Cour_objects, EventBitsOfPointsNeedTheEventVariant) {
  Object_record& o = Object(Type_BI, 9, 1);
  Cells({9});
  Items({0x21, 0x00});
  // Changed only after the plain reply has set the state, so the list is ignored for its variant
  // and not for want of a first value. The value stays 1, off.
  cx.prot_ver = 3;
  const uint8_t first = o.Newest_slot;
  Items(Event_list(12, 9, 0x01));
  EXPECT_EQ(o.Newest_slot, first);
  EXPECT_DOUBLE_EQ(Value(o), 1);
}

TEST_F(Cour_objects, AClearToSetStatusObjectChangesOncePerClearAndSet) {
  // No cells are set here, because an event list names its own cell. The C object watches bit 2
  // (mask 0x02) and the T object bit 3 (mask 0x04), which none of these lists sets.
  Object_record& c = Object(Type_BI, 9, Cour_status_mark_c | 2, Mode_COR_RLV);
  c.YT_KONTR_1 = 5;
  c.YT_OBJ = 7;
  Object_record& t = Object(Type_BI, 9, Cour_status_mark_t | 3);
  const uint8_t start = c.Newest_slot;
  // The clear arms the object and moves nothing. A set counts only after a clear, so a list sent
  // twice does not become two events.
  Items(Event_list(12, 9, 0x00));  // bit 2 clear
  EXPECT_EQ(c.Newest_slot, start);
  Items(Event_list(12, 9, 0x02));  // set
  EXPECT_NE(c.Newest_slot, start);
  EXPECT_DOUBLE_EQ(Value(c), 2);
  EXPECT_EQ(c.MUUTUSI, 1);
  const uint16_t w = RLV_ring_write_index[5];
  ASSERT_EQ(w, 1);
  const RLV_event_record e = Read_RLV_event(5, w);
  EXPECT_EQ(e.Bytes[0], 7 + 65) << "kind C, value 2";
  // The time is packed as decimal digits: 2024-03-05 10:20:30 reads 24 03 05 10 20 30, and the 456
  // ms are split into 45 and 06.
  EXPECT_EQ((Bytes{e.Bytes[1], e.Bytes[2], e.Bytes[3], e.Bytes[4], e.Bytes[5], e.Bytes[6], e.Bytes[7], e.Bytes[8]}),
            (Bytes{0x24, 0x03, 0x05, 0x10, 0x20, 0x30, 0x45, 0x06}));
  EXPECT_EQ(Read_RLV_journal(RLV_event_journal.Index).Station, 5) << "and in the journal";
  const uint8_t after = c.Newest_slot;
  Items(Event_list(12, 9, 0x02));  // set again without a clear between
  EXPECT_EQ(c.Newest_slot, after);
  EXPECT_EQ(c.MUUTUSI, 1);
  EXPECT_TRUE(records.empty()) << "no change record for status objects";
  EXPECT_DOUBLE_EQ(Value(t), 0) << "the T object's bit 3 never came";
}

TEST_F(Cour_objects, ListsAndItemsThatOverrunTheDataAreNotRead) {
  Object_record& a = Object(Type_AI, 1);
  Cells({1});
  // The list claims 40 inner bytes; the reply holds 5.
  Items({0x09, 0x03, 40, 0x46, 0x01, 0x00, 0x26, 0x05});
  EXPECT_FALSE(a.Running);
  // Head 3 would ask for an accept, but a list that claims more than the reply holds is dropped
  // whole, head included.
  EXPECT_EQ(slot.Event_step, 0);
  // A short decimal needs four bytes behind its tag and two are there. In the reply after it, tag
  // 0x20 has length code 0, so the next byte is the length: 255 with one byte left.
  Items({0x2F, 0x05, 0x80});  // a short decimal cut short
  EXPECT_FALSE(a.Running);
  Items({0x20, 0xFF, 0x01});  // a length byte beyond the data
  EXPECT_FALSE(a.Running);
}

// 0x20 in the status says that an event is waiting and 0x08 that the device is busy. An event
// clears the advance flag, so the thread stays with this controller to fetch it. Busy without an
// event keeps Event_waiting at 1 and lets the thread go on; a status with neither bit clears it.
TEST_F(Cour_objects, TheStatusItemSetsBusyAndKeepsTheThreadOnAnEvent) {
  const struct {
    uint8_t s;
    uint8_t busy, waiting, advance;
  } cases[] = {{0x20, 0, 1, 0}, {0x08, 1, 1, 1}, {0x00, 0, 0, 1}, {0x28, 1, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.s));
    slot.Event_waiting = 1;
    advance = 1;
    Items({0x5D, c.s});
    EXPECT_EQ(slot.Device_busy, c.busy);
    EXPECT_EQ(slot.Event_waiting, c.waiting);
    EXPECT_EQ(advance, c.advance);
  }
}

TEST_F(Cour_objects, AFailedControllersObjectsAreMarkedInvalidAndValidAgain) {
  Object_record& a = Object(Type_AI, 1);
  Object_record& b = Object(Type_BI_F, 2, 1);
  Object_record& other = Object(Type_AI, 3);
  // Put under another controller to show that the marking keeps to the key it is given.
  other.AT_KONTR = 22;
  COUR_mark_objects(21, false);
  EXPECT_EQ(a.Quality_word & 0x02, 0x02);
  EXPECT_EQ(b.Quality_word & 0x02, 0x02);
  // The mark is kept twice, as 0x02 in the object's quality word and as 0x40 in the quality of its
  // newest ring slot.
  EXPECT_EQ(a.Object_value_ring.Quality[a.Newest_slot] & 0x40, 0x40);
  EXPECT_EQ(other.Quality_word, 0);
  ASSERT_EQ(records.size(), 2u);
  COUR_mark_objects(21, true);
  EXPECT_EQ(a.Quality_word & 0x03, 0);
  EXPECT_EQ(b.Quality_word & 0x03, 0);
}

// ------------------------------------------------------------ cell lists

TEST_F(Cour_objects, CellListsWalkTheControllersObjectsThirtyAtATimeAndWrap) {
  // Analogs and points are mixed because both are asked for in one walk. With the two objects
  // below there are 72 objects but 70 different cells: the second bit of cell 70 adds no entry,
  // and the output object is left out.
  for (int i = 1; i <= 70; ++i) Object(i % 3 == 0 ? Type_BI : Type_AI, i);
  Object(Type_BI, 70, 2);  // a second bit of cell 70
  Object(Type_BO_S_SE, 90);  // not asked for
  Cour_cell_index index;
  index.Build(21);
  // The position is carried from call to call, so each list goes on where the last one ended; it
  // belongs to one built index.
  int32_t resume = 0;
  uint16_t cells[30];
  auto list = [&] {
    const int n = COUR_pick_cell(index, resume, cells);
    return std::vector<uint16_t>(cells, cells + n);
  };
  auto range = [](int from, int to) {
    std::vector<uint16_t> v;
    for (int i = from; i <= to; ++i) v.push_back(static_cast<uint16_t>(i));
    return v;
  };
  EXPECT_EQ(list(), range(1, 30));
  EXPECT_EQ(list(), range(31, 60));
  // The third list starts at 61, takes the last ten cells and fills its remaining twenty places
  // from the beginning, so controllers with many cells still get full requests.
  std::vector<uint16_t> third = range(61, 70);
  const std::vector<uint16_t> wrap = range(1, 20);
  third.insert(third.end(), wrap.begin(), wrap.end());
  EXPECT_EQ(list(), third);

  Allocate_object_table(20);
  Object_count = 0;
  for (int i = 1; i <= 10; ++i) Object(Type_AI, i == 4 ? 0 : i);
  index.Build(21);
  // The old position belonged to the 70 cells of the first index, so the walk starts afresh with
  // the new one.
  resume = 0;
  std::vector<uint16_t> nine = range(1, 10);
  nine.erase(nine.begin() + 3);
  EXPECT_EQ(list(), nine) << "a cell 0 is passed over, not the end";
  // With fewer than thirty cells the walk comes round to where it began and stops there, so the
  // same nine come each time.
  EXPECT_EQ(list(), nine) << "no cell twice in one list";
}

// ------------------------------------------------------------ the thread

class Cour_line : public Pty_line<comm_COUR_acq, Cour_station_sim, Ch> {
 protected:
  // The clock is the shared state's again after the thread has ended.
  void SetUp() override {
    Pty_line::SetUp();
    // A fixed time lets the clock broadcast be compared byte for byte.
    Set_sys_clock(&clock);
    No_objects(128);
    Reset_event_ring();
    Clear_last_event_time();
  }
  // Prepares the channel and the simulator but no thread. A test fills in slots, objects and
  // simulated cells after this call and before Started, so the thread meets a complete line on its
  // first pass.
  Channel_record& Line(int count, uint8_t octets = 1, int16_t variant = 7) {
    Channel_record& ch = Configure_cour_line(Ch, count, octets, variant);
    sim = std::make_unique<Cour_station_sim>(pty->master, octets == 0 ? 1 : octets);
    return ch;
  }
  comm_COUR_acq& Started() {
    // The objects of these tests are added without an index, so it is built here, once they all
    // exist and before the thread runs.
    Rebuild_object_index();
    return Pty_line::Started();
  }
  Object_record& Object(uint8_t type, int slot, int32_t cell, int32_t bit = 0) {
    // Slot n has key 20 + n, so the object belongs to the controller in that slot.
    return Add_object(type, static_cast<int16_t>(20 + slot), cell, bit, Mode_COR_IEC);
  }
  void Run_until(const std::function<bool()>& done, int passes = 400) {
    // The passes run on the test's own thread, so the state can be read between them without
    // waiting. Running out of passes is not reported here; the caller has to check the condition
    // itself.
    for (int i = 0; i < passes && !done(); ++i) thread->Pass();
  }
  // Runs until the simulator has seen n requests in all.
  std::vector<std::string> Requests(size_t n) {
    // The simulator counts a request as it arrives, when its reply has not been decoded yet. The
    // extra passes below take the thread back to its sending step, so that the values of the last
    // reply are stored before a test looks at them. More than n requests may come back.
    Run_until([&] { return sim->Requests().size() >= n; });
    // The last request's reply is read within the exchange.
    for (int i = 0; i < 4 && thread->Step_state != Cour_send; ++i) thread->Pass();
    return sim->Requests();
  }
  Fake_clock clock{Time_record{2024, 3, 2, 5, 10, 20, 30, 456}};
};

TEST_F(Cour_line, ThreeControllersAreResetThenPolledInTurnAndTheirValuesStored) {
  Line(3).Viide = 7;
  Object_record& a1 = Object(Type_AI, 1, 100);
  Object_record& b2 = Object(Type_BI, 2, 200, 3);
  Object(Type_AI, 3, 300);
  // All three controllers hold a value for cell 100, but only slot 1 has an object for it.
  for (uint32_t k = 1; k <= 3; ++k) sim->With(k, [](auto& d) { d.cells[100] = {0x26, 0x2A, 0x00}; });
  // 0x04 is bit 3, the one b2 follows, so its value becomes 2.
  sim->With(2, [](auto& d) { d.cells[200] = {0x21, 0x04}; });
  Started();
  // Twelve requests cover one round with link resets, three for each controller, and the start of
  // the second, where no reset is repeated.
  const auto r = Requests(12);
  const std::vector<std::string> want{"1:reset", "1:poll", "1:cells 1", "2:reset", "2:poll", "2:cells 1",
                                      "3:reset", "3:poll", "3:cells 1", "1:poll",  "1:cells 1", "2:poll"};
  EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 12), want);
  const auto frames = sim->Frames();
  EXPECT_EQ(frames[0], (Bytes{0x68, 0x03, 0x03, 0x68, 0x40, 0x01, 0x00, 0x41, 0x16}));
  EXPECT_EQ(frames[1], (Bytes{0x68, 0x05, 0x05, 0x68, 0x7B, 0x01, 0x00, 0x05, 0x10, 0x91, 0x16}));
  EXPECT_DOUBLE_EQ(Value(a1), 42);
  EXPECT_DOUBLE_EQ(Value(b2), 2);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
  // The line's Viide after each exchange, once.
  EXPECT_GE(std::count(waits.begin(), waits.end(), 7), 12);
  EXPECT_LE(std::count(waits.begin(), waits.end(), 7), static_cast<long>(r.size()) + 1);
  // No time set is asked for.
  EXPECT_EQ(Channel_table[Ch].Time_broadcast_request, 0);
  // With one address octet the address is byte 5, and 0xFF there would be the broadcast.
  for (const auto& f : frames) EXPECT_NE(f[5], 0xFF) << "no broadcast without a controller that wants the time";
}

TEST_F(Cour_line, ASilentControllerGetsItsHeldFrameThenFailsAndIsResetWithTheCountBitStartingAgain) {
  Line(2);
  Object_record& o = Object(Type_AI, 1, 100);
  Started();
  // Controller 1 has to be working first, so that its failure starts from a good link and the
  // frame that goes unanswered is a counted one.
  Requests(3);  // 1:reset 1:poll 1:cells: controller 1 answers
  sim->With(1, [](auto& d) { d.silent = true; });
  // Clearing here lets the frames below be counted from the first one that gets no answer.
  sim->Clear();
  // Controller 1's turns: three times the same frame, then a link reset.
  Run_until([&] {
    int ones = 0;
    for (const auto& q : sim->Requests()) ones += q.rfind("1:", 0) == 0;
    return ones >= 4;
  }, 2000);
  std::vector<Bytes> to_one;
  for (const Bytes& f : sim->Frames())
    if (f[5] == 0x01) to_one.push_back(f);
  ASSERT_GE(to_one.size(), 4u);
  EXPECT_EQ(to_one[0], to_one[1]) << "repeated with the same frame count bit";
  EXPECT_EQ(to_one[1], to_one[2]);
  EXPECT_EQ(to_one[3][4], 0x40) << "then a link reset";
  // The controller fails after its third unanswered frame, and the reset then goes out as the
  // fourth: the link is tried again on its later turns and not given up.
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_failed);
  EXPECT_EQ(o.Quality_word & 0x02, 0x02) << "its objects marked invalid";
  EXPECT_EQ(Channel_table[Ch].Slot[1].Fail_flags & 1, 1);
  EXPECT_EQ(Channel_table[Ch].Slot[2].Contr_state, State_working) << "the other is polled meanwhile";

  sim->With(1, [](auto& d) { d.silent = false; });
  sim->Clear();
  Run_until([&] { return Channel_table[Ch].Slot[1].Contr_state == State_working; }, 2000);
  ASSERT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
  // Working is reached by the answered reset, so the first counted frame may still be to come; the
  // passes go on until one is on the line.
  Run_until([&] {
    for (const Bytes& f : sim->Frames())
      if (f[5] == 0x01 && f[4] != 0x40) return true;
    return false;
  }, 400);
  for (const Bytes& f : sim->Frames())
    if (f[5] == 0x01 && f[4] != 0x40) {
      // A link reset sets the device's count back, and it then expects 1. Going on with the old
      // bit could make it take the new frame for a repeat and answer with an old reply, which the
      // simulator counts in repeats.
      EXPECT_EQ(f[4] & 0x20, 0x20) << "the first counted frame after the reset carries FCB 1";
      break;
    }
  EXPECT_EQ(o.Quality_word & 0x02, 0) << "valid again";
  sim->With(1, [](auto& d) { EXPECT_EQ(d.repeats, 0) << "the device never took a new frame for a repeat"; });
}

TEST_F(Cour_line, AGarbledReplyIsAskedForAgainWithTheSameCountBitAndTheDeviceRepeatsIt) {
  Line(1);
  Object_record& a = Object(Type_AI, 1, 100);
  sim->With(1, [](auto& d) { d.cells[100] = {0x26, 0x05, 0x00}; });
  Started();
  Requests(3);
  ASSERT_DOUBLE_EQ(Value(a), 5);
  sim->With(1, [](auto& d) {
    // The cell changes together with the spoilt reply, so the 6 can only come from a cell request
    // answered after the repeat.
    d.cells[100] = {0x26, 0x06, 0x00};
    d.garbled_replies = 1;
  });
  sim->Clear();
  Run_until([&] { return Value(a) == 6; }, 400);
  EXPECT_DOUBLE_EQ(Value(a), 6);
  const auto r = sim->Requests();
  ASSERT_GE(r.size(), 2u);
  // The simulator calls a frame a repeat when its count bit has not changed. Flipping the bit
  // after a bad reply would make the device move on, and the lost answer would not be sent again.
  EXPECT_EQ(r[1], "1:repeat") << "the same frame again: the device does not take it as a new one";
  const auto f = sim->Frames();
  EXPECT_EQ(f[0], f[1]);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
}

TEST_F(Cour_line, AControllerFailingBeforeItEverAnsweredRecordsNoStatusEventAndLeavesTheStationFlags) {
  // A single unanswered frame is enough, so the controller fails on its very first reset.
  Conf.Max_failures = 1;
  Channel_record& ch = Line(1);
  Controller_record& c = ch.Slot[1];
  c.Ralvo_aadr = 3;
  // Status point 2 is the second bit of the first status byte, the mask 0x02 checked below.
  c.Oleku_TS = 2;
  c.Retr_aadr = 4;
  // A value other than the start value, so that a write by the failure would show.
  Device_data_flags[4] = 255;
  sim->With(1, [](auto& d) { d.silent = true; });
  Started();
  Run_until([&] { return c.Contr_state == State_failed; }, 50);
  ASSERT_EQ(c.Contr_state, State_failed);
  EXPECT_EQ(RLV_status_bytes[3][0] & 0x02, 0x02) << "its status bit is set";
  EXPECT_EQ(RLV_ring_write_index[3], 0) << "without an event: its state was not yet known";
  EXPECT_EQ(Device_data_flags[4], 255);
  // Once it has answered, a failure is an event.
  sim->With(1, [](auto& d) { d.silent = false; });
  Run_until([&] { return c.Contr_state == State_working; }, 400);
  ASSERT_EQ(c.Contr_state, State_working);
  // Taken after the recovery, so that the comparison sees nothing but the second failure.
  const uint16_t before = RLV_ring_write_index[3];
  sim->With(1, [](auto& d) { d.silent = true; });
  Run_until([&] { return c.Contr_state == State_failed; }, 400);
  EXPECT_NE(RLV_ring_write_index[3], before);
}

TEST_F(Cour_line, AResetAcknowledgedWithTheSingleCharacterIsTakenAndPollingGoesOn) {
  Line(1);
  Object_record& a = Object(Type_AI, 1, 100);
  sim->With(1, [](auto& d) {
    d.single_char_ack = true;
    d.cells[100] = {0x26, 0x09, 0x00};
  });
  Started();
  const auto r = Requests(3);
  EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 3),
            (std::vector<std::string>{"1:reset", "1:poll", "1:cells 1"}));
  EXPECT_DOUBLE_EQ(Value(a), 9);
  EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
}

TEST_F(Cour_line, LongerLinkAddressesAreSentAndAccepted) {
  for (uint8_t octets : {2, 3}) {
    SCOPED_TRACE(int(octets));
    // Each address length gets a fresh terminal, simulator and thread, since the length is fixed
    // when the line is configured.
    pty = std::make_unique<Ralvo_pty>();
    Line(1, octets);
    Channel_table[Ch].Slot[1].Link_aadr = octets == 2 ? 0x1234 : 0x123456;
    Object_record& a = Object(Type_AI, 1, 100);
    const uint32_t address = static_cast<uint32_t>(Channel_table[Ch].Slot[1].Link_aadr);
    sim->With(address, [](auto& d) { d.cells[100] = {0x26, 0x07, 0x00}; });
    Started();
    Requests(3);
    EXPECT_DOUBLE_EQ(Value(a), 7);
    const auto frames = sim->Frames();
    ASSERT_GE(frames.size(), 2u);
    // Four head bytes, control, the address octets, the zero byte, checksum and end byte: 10 for
    // two octets and 11 for three.
    EXPECT_EQ(frames[0].size(), 8u + octets);
    // The low address byte comes first: 0x34 of 0x1234, and 0x34 + 0x22 = 0x56 of 0x123456.
    EXPECT_EQ(frames[0][5], 0x34 + (octets == 3 ? 0x22 : 0));
    EXPECT_EQ(frames[0][5 + octets], 0x00);
    // The thread goes before the simulator it talks to. Setting the object count to 0 lets the
    // next round begin with an empty table.
    thread.reset();
    sim.reset();
    Object_count = 0;
  }
}

TEST_F(Cour_line, AnEventIsFetchedOnTheSameTurnAndAcceptedWhenTheListAsks) {
  Line(2);
  Object_record& o = Object(Type_BI, 1, 9, 1);
  Object(Type_AI, 2, 50);
  sim->With(1, [](auto& d) { d.cells[9] = {0x21, 0x00}; });
  Started();
  Requests(3);
  // The object must have its off state from the first cell reply, or the list would bring no
  // change.
  ASSERT_TRUE(o.Running);
  sim->With(1, [](auto& d) { d.events.push_back(Event_list(3, 9, 0x01)); });
  sim->Clear();
  Run_until([&] {
    for (const auto& q : sim->Requests())
      if (q == "1:accept") return true;
    return false;
  }, 400);
  auto r = sim->Requests();
  // Gives the place of the first such request, or the size of the list when there is none; the two
  // checks below rule that out before places are compared.
  auto at = [&](const std::string& s) { return std::find(r.begin(), r.end(), s) - r.begin(); };
  ASSERT_LT(at("1:get"), static_cast<long>(r.size()));
  ASSERT_LT(at("1:accept"), static_cast<long>(r.size()));
  EXPECT_EQ(at("1:accept"), at("1:get") + 1) << "accepted at once";
  // From the poll that shows the event to the accept the thread stays with controller 1, although
  // controller 2 is due in between.
  for (long i = at("1:poll"); i < at("1:accept"); ++i) EXPECT_EQ(r[i].rfind("1:", 0), 0u) << r[i];
  const Ring_slot s = o.Object_value_ring.Get(o.Newest_slot);
  EXPECT_DOUBLE_EQ(s.value, 2);
  EXPECT_EQ(s.time.Minute, 20);
  EXPECT_EQ(s.time.Source, Slot_source_device);
}

TEST_F(Cour_line, AControlGoesToItsControllerAndItsReplyGivesTheResult) {
  // Variant 3 is not the event variant; the cell lists checked at the end depend on that.
  Channel_record& ch = Line(2, 1, 3);
  Object(Type_AI, 1, 100);
  Object(Type_AI, 2, 100);
  Started();
  Requests(6);
  // Controller 2 is busy for two replies when the command comes.
  sim->With(2, [](auto& d) { d.busy_replies = 2; });
  // The command is placed only when the thread itself has seen the busy status, so it is certain
  // to meet a busy controller.
  Run_until([&] { return thread->Cour[2].Device_busy == 1; }, 200);
  Controller_record& c = ch.Slot[2];
  c.TC_object = 5;
  c.TC_position = 1;
  c.TC_operation_type = TC_kind_point;
  ch.TC_request = 1;
  // Cleared after the command is placed, so a poll found before the control shows that the command
  // was held back until the controller was free.
  sim->Clear();
  Run_until([&] { return c.TC_operation_type == TC_executed; }, 400);
  EXPECT_EQ(c.TC_operation_type, TC_executed);
  EXPECT_EQ(ch.TC_time_count, 0) << "free for the next command";
  sim->With(2, [](auto& d) { EXPECT_EQ(d.controls, std::vector<uint8_t>{0x22}); });
  const auto r = sim->Requests();
  const auto control = std::find(r.begin(), r.end(), "2:control 22");
  ASSERT_NE(control, r.end());
  EXPECT_NE(std::find(r.begin(), control, "2:poll"), control) << "the busy controller was polled first";
  // Not the event variant: two cell lists follow.
  Run_until([&] { return sim->Requests().size() >= static_cast<size_t>(control - r.begin()) + 6; }, 200);
  const auto later = sim->Requests();
  // Requests to the other controller may lie between, so only those to controller 2 are compared.
  // Two cell lists in a row fetch the state the control has changed, since this variant does not
  // report it by an event.
  std::vector<std::string> after_control;
  for (size_t i = static_cast<size_t>(control - r.begin()) + 1; i < later.size(); ++i)
    if (later[i].rfind("2:", 0) == 0) after_control.push_back(later[i]);
  ASSERT_GE(after_control.size(), 2u);
  EXPECT_EQ(after_control[0], "2:cells 1");
  EXPECT_EQ(after_control[1], "2:cells 1");
}

TEST_F(Cour_line, CommandsThatCannotBeCarriedAreAnsweredAndNeverSent) {
  Channel_record& ch = Line(2);
  Started();
  Requests(6);
  const struct {
    const char* what;
    int32_t object;
    int16_t position;
    bool silent;
    uint16_t result;
  } cases[] = {
      {"point 0", 0, 1, false, TC_refused},
      {"point 33", 33, 0, false, TC_refused},
      {"position 2", 5, 2, false, TC_refused},
      {"no reply to the control", 5, 0, true, TC_failed},
  };
  // The silent case stands last: it leaves the controller failed, and a later command could then
  // be refused for that and not for its operands.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim->With(2, [&](auto& d) { d.silent = c.silent; });
    Controller_record& s = ch.Slot[2];
    s.TC_object = c.object;
    s.TC_position = c.position;
    s.TC_operation_type = TC_kind_point;
    ch.TC_request = 1;
    // The operation type is request and answer in one field. It goes from the kind through in
    // progress to a result, so the wait has to pass over both of the first two.
    Run_until([&] { return s.TC_operation_type != TC_kind_point && s.TC_operation_type != TC_in_progress; }, 400);
    EXPECT_EQ(s.TC_operation_type, c.result);
    // The source frees the slot when it has read the result.
    s.TC_operation_type = TC_none;
  }
  sim->With(2, [](auto& d) { EXPECT_TRUE(d.controls.empty()); });
}

TEST_F(Cour_line, AControlWhoseReplyIsLostIsRepeatedAndActedOnOnceOrFailsWithItsController) {
  Channel_record& ch = Line(2);
  Started();
  Requests(6);
  Controller_record& c = ch.Slot[2];
  auto command = [&] {
    c.TC_object = 5;
    c.TC_position = 0;
    c.TC_operation_type = TC_kind_point;
    ch.TC_request = 1;
    Run_until([&] { return c.TC_operation_type != TC_kind_point && c.TC_operation_type != TC_in_progress; }, 600);
  };
  // The device acts on the control, its reply is spoilt on the line: the
  // repeat gets the reply again and the device does not act twice.
  sim->With(2, [](auto& d) { d.garbled_replies = 1; });
  sim->Clear();
  command();
  EXPECT_EQ(c.TC_operation_type, TC_executed);
  sim->With(2, [](auto& d) {
    // Point 5, position 0 is 4 x 8 + 0 + 1 = 33 = 0x21. It stands there once although the frame
    // arrived twice, because the second carried the same count bit.
    EXPECT_EQ(d.controls, std::vector<uint8_t>{0x21});
    EXPECT_EQ(d.repeats, 1);
  });
  // A device that never answers gets the same frame Max_failures times,
  // then the command fails with it.
  c.TC_operation_type = TC_none;
  sim->With(2, [](auto& d) { d.silent = true; });
  sim->Clear();
  command();
  EXPECT_EQ(c.TC_operation_type, TC_failed);
  // With one address octet a frame of 16 bytes is a control: a reset has 9, a poll 11 and a
  // request of k cells 9 + 4k.
  std::vector<Bytes> controls;
  for (const Bytes& f : sim->Frames())
    if (f.size() == 16 && f[5] == 0x02) controls.push_back(f);
  ASSERT_EQ(controls.size(), 3u);
  EXPECT_EQ(controls[0], controls[1]);
  EXPECT_EQ(controls[1], controls[2]);
  EXPECT_EQ(ch.Slot[2].Contr_state, State_failed);
}

TEST_F(Cour_line, ACommandForAControllerAwaitingItsLinkResetIsRefusedAtOnce) {
  Channel_record& ch = Line(2);
  Started();
  // No pass has run yet, so controller 2 has not had its reset. The command must get its refusal
  // now and not wait for the link, or it could act much later than its source expects.
  ch.Slot[2].TC_object = 1;
  ch.Slot[2].TC_position = 0;
  ch.Slot[2].TC_operation_type = TC_kind_point;
  ch.TC_request = 1;
  Run_until([&] { return ch.Slot[2].TC_operation_type == TC_refused; }, 20);
  EXPECT_EQ(ch.Slot[2].TC_operation_type, TC_refused);
  EXPECT_EQ(ch.TC_time_count, 0);
}

TEST_F(Cour_line, ACommandWhoseTimeRunsOutWhileItsControllerIsBusyIsDroppedAndTheNextTaken) {
  Channel_record& ch = Line(1);
  Started();
  Requests(3);
  // More busy replies than the test has passes to use up, so the command cannot go out by itself.
  sim->With(1, [](auto& d) { d.busy_replies = 1000; });
  Run_until([&] { return thread->Cour[1].Device_busy == 1; }, 200);
  ch.Slot[1].TC_object = 2;
  ch.Slot[1].TC_position = 1;
  ch.Slot[1].TC_operation_type = TC_kind_point;
  ch.TC_request = 1;
  Run_until([&] { return thread->Command_step == 1; }, 50);
  // Step 1 means that the thread has taken the command and holds it for the busy controller.
  ASSERT_EQ(thread->Command_step, 1);
  // The one-second tick ran the time out and freed the slot.
  ch.TC_time_count = 0;
  ch.Slot[1].TC_operation_type = TC_none;
  Run_until([&] { return thread->Command_step == 0; }, 50);
  EXPECT_EQ(thread->Command_slot, 0);
  sim->With(1, [](auto& d) {
    d.busy_replies = 0;
    EXPECT_TRUE(d.controls.empty());
  });
  ch.Slot[1].TC_object = 3;
  ch.Slot[1].TC_position = 0;
  ch.Slot[1].TC_operation_type = TC_kind_point;
  ch.TC_request = 1;
  Run_until([&] { return ch.Slot[1].TC_operation_type == TC_executed; }, 400);
  EXPECT_EQ(ch.Slot[1].TC_operation_type, TC_executed);
  // Only point 3, position 0 arrives, 2 x 8 + 0 + 1 = 0x11. The dropped command, point 2 position
  // 1, would have been 0x0A.
  sim->With(1, [](auto& d) { EXPECT_EQ(d.controls, std::vector<uint8_t>{0x11}); });
}

TEST_F(Cour_line, TheClockGoesAsOneBroadcastWithAPauseAndNoReplyThenPollingResumes) {
  Channel_record& ch = Line(2);
  // One controller that wants the time is enough; the thread raises the request itself when it
  // starts.
  ch.Slot[2].Aja_korr_J_E = 1;
  Started();
  // The broadcast slips in after the first reset, and the turn of controller 1 then goes on with
  // its poll.
  Run_until([&] { return sim->Requests().size() >= 4; });
  const auto r = sim->Requests();
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r[0], "1:reset");
  EXPECT_EQ(r[1], "FF:time");
  EXPECT_EQ(r[2], "1:poll") << "back to the controller it left";
  const Bytes f = sim->Frames()[1];
  ASSERT_EQ(f.size(), 20u);
  EXPECT_EQ(f[4], 0x64);
  EXPECT_EQ(f[5], 0xFF);
  // Controller 1 did not ask for the time and gets it all the same, as the frame is addressed to
  // everyone. F8 76 is 30456, the 30.456 s of the fake clock.
  sim->With(1, [](auto& d) {
    ASSERT_EQ(d.time_sets.size(), 1u);
    EXPECT_EQ(d.time_sets[0], (Bytes{0xF8, 0x76, 20, 10, 5, 3, 24}));
  });
  // Nobody answers a broadcast, so the thread makes this pause instead of waiting for a reply.
  EXPECT_NE(std::find(waits.begin(), waits.end(), 500), waits.end());
  EXPECT_EQ(ch.Time_broadcast_request, 0);
  // A general interrogation asks again.
  ch.Time_broadcast_request = 1;
  sim->Clear();
  // The empty check comes first because back() on an empty list is undefined.
  Run_until([&] { return !sim->Requests().empty() && sim->Requests().back() == "FF:time"; });
  EXPECT_EQ(ch.Time_broadcast_request, 0);
}

TEST(Cour_thread, StartedByItsClassNameItPollsAndEndsWithinOneExchange) {
  Reset_shared_state();
  Conf.error_count_for_reinit = 18;
  Ralvo_pty pty;
  ASSERT_TRUE(pty.Ok());
  Station_active = 1;
  {
    // The second controller never answers: the thread waits on the line.
    Cour_station_sim sim(pty.master, 1);
    // Made silent before the threads start, so that the stop below may well find the thread
    // waiting for a reply that never comes.
    sim.With(2, [](auto& d) { d.silent = true; });
    Channel_record& ch = Configure_cour_line(Ch, 2);
    Register_COUR_acq_class();
    Start_all_threads();
    EXPECT_TRUE(COUR_acq_threads[Ch].Is_running());
    bool polled = false;
    // Up to three seconds, as the thread now runs at its own pace.
    for (int i = 0; i < 600 && !polled; ++i) {
      for (const auto& q : sim.Requests()) polled = polled || q == "1:poll";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(polled);
    const auto t0 = std::chrono::steady_clock::now();
    Stop_all_threads();
    ASSERT_TRUE(Worker_thread::Wait_all_ended(5000));
    // The stop must cut in after the exchange under way and not wait for a whole round; the three
    // seconds are a wide bound for that.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
              3000);
    EXPECT_EQ(ch.In_use, 0);
    // Stopping frees the channel but leaves the last known state of the controller as it was.
    EXPECT_EQ(Channel_table[Ch].Slot[1].Contr_state, State_working);
    Unregister_thread_classes();
  }
  Reset_shared_state();
}

}  // namespace
