// ASDUs of IEC 60870-5-101 as a device sends them, byte for byte, into the
// master's reception, against what the objects keep and what goes to the
// servers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Common.h"
#include "core/Event_ring.h"
#include "core/Logs.h"
#include "core/Small_files.h"
#include "core/Object_persistence.h"
#include "core/Object_table.h"
#include "core/Ralvo_images.h"
#include "core/Ticks.h"
#include "platform/Clock.h"
#include "program/Shared_state.h"
#include "platform/Main_loop.h"
#include "tests/Change_sink.h"
#include "tests/IEC_master_fixture.h"
#include "tests/Test_folder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the change sink was handed for one change. The value is the engineering value meant for the
// servers, which can differ from the decoded value kept in the object's ring.
struct Record {
  char kind;
  int16_t quality;
  float value;
};

// Tests build entries of the global Object_table, feed octets through Receive and then read three
// places: the object's value ring, the records caught by the sink, and the shared images, rings
// and counters. The state is global, so SetUp resets it before each test and TearDown unhooks what
// points into the fixture.
class IEC_asdu : public IEC_master_line {
 protected:
  void SetUp() override {
    Reset_shared_state();
    IEC_master_line::SetUp();
    Reset_event_ring();
    Reset_station_images();
    // The own clock stands still at 19 December 2026, 10:05:33.000; the day of the month is the
    // fourth field, not the third. Tests whose frames carry no date, or no time at all, expect
    // parts of this time.
    Current_time_record.Set(Time_record{2026, 12, 6, 19, 10, 5, 33, 0});
    // The routine captures this fixture and appends in order of arrival, so the size of records
    // also proves how many changes were forwarded.
    sink.routine = [this](char kind, int16_t quality, const Object_record&, float value, uint8_t) {
      records.push_back({kind, quality, value});
    };
    Set_change_record_sink(&sink);
    Conf.data_path = dir.Path();
    Line(Protocol_iec, 1);
    Started();
    // Four entries give the numbers 1 to 3 to the tests, since objects are counted from 1 and
    // Object_count is the highest number in use.
    Allocate_object_table(4);
    Object_count = 3;
  }
  void TearDown() override {
    // The sink is a member of the fixture, so the global pointer to it has to go before the
    // fixture is destroyed. The event log is closed here too, while the folder that holds it still
    // exists.
    Set_change_record_sink(nullptr);
    Close_event_log();
    Allocate_object_table(1);
    IEC_master_line::TearDown();
  }
  // Object p of controller 1 at the address.
  Object_record& Object(int32_t p, uint8_t type, int32_t ioa, uint8_t mode = Mode_IEC_IEC) {
    // The entry is filled in place and fields not set here keep what they had. A loop that reuses
    // a number must therefore assign Object_record{} first, or a setting such as INVERSIOON would
    // leak from one case into the next.
    Object_record& o = Object_table[static_cast<size_t>(p)];
    o.TUUP = type;
    o.KONV_TUUP = mode;
    o.AT_KONTR = 101;
    o.AT_OBJ = ioa;
    // The ring starts at slot 1, so the first value kept lands in slot 2 and the second in slot 3.
    // Tests read Newest_slot as a count of kept values plus one.
    o.Newest_slot = 1;
    o.MAX_MAST_V = 100;
    return o;
  }
  // The octets begin at the type identification, without the link frame: type, variable structure
  // qualifier, cause, common address in one octet, object address in two octets with the low one
  // first, then the element. {1, 1, 3, 1, 10, 0, 0x81} is one single point, spontaneous, from
  // address 10.
  void Receive(const Bytes& asdu) { Receive_asdu(asdu); }
  // The newest slot of object p has the value, quality and IEC type.
  Ring_slot Expect_newest(int32_t p, double value, int16_t quality, uint8_t type) {
    // The slot is returned as a copy so that a caller can go on to check its time tag or cause.
    const Ring_slot s = Newest(p);
    EXPECT_NEAR(s.value, value, 1e-9);
    EXPECT_EQ(s.quality, quality);
    EXPECT_EQ(s.type_id, type);
    return s;
  }
  // Receives the ASDU and expects the event record of Ralvo station 1 that
  // it makes (code -1: none), with its time bytes.
  void Expect_station_event(const Bytes& asdu, int code, const Bytes& time) {
    // An event is recognised by the write index having moved, and the index after the reception is
    // that of the newest record. A failed ASSERT leaves just this helper, so a caller's loop still
    // goes on to its next case.
    const uint16_t before = RLV_ring_write_index[1];
    Receive(asdu);
    const uint16_t now = RLV_ring_write_index[1];
    ASSERT_EQ(now != before, code >= 0);
    if (code < 0) return;
    const RLV_event_record r = Read_RLV_event(1, now);
    EXPECT_EQ(r.Bytes[0], code);
    EXPECT_EQ(Bytes(r.Bytes + 1, r.Bytes + 9), time);
  }
  Ring_slot Newest(int32_t p) {
    const Object_record& o = Object_table[static_cast<size_t>(p)];
    return o.Object_value_ring.Get(o.Newest_slot);
  }

  Test_folder dir;
  Function_change_sink sink;
  std::vector<Record> records;
};

struct Value_case {
  const char* what;
  uint8_t object_type;
  // Runs after Object has set its defaults, so it can override the range of 0 to 100 or add an
  // inversion or a shift.
  std::function<void(Object_record&)> prepare;
  Bytes asdu;
  // The decoded value as the ring keeps it, before scaling to the range or shifting of decimals;
  // record_value is the same reading after both.
  double slot_value;
  int16_t slot_quality;
  uint8_t slot_type;
  char record_kind;  // 0: no record
  float record_value;
};

TEST_F(IEC_asdu, EachTypeStoresItsDecodedValueAndSendsItsEngineeringValue) {
  const auto none = [](Object_record&) {};
  // With an upper limit of 0 a counter is passed on as it was received.
  const auto unscaled = [](Object_record& o) { o.MAX_MAST_V = 0; };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The octets are copied in the order of the host. The standard sends the lowest octet first, so
  // these frames are right on a little-endian machine.
  uint8_t nan_octets[4];
  std::memcpy(nan_octets, &nan, 4);
  const float f = 12.5f;
  uint8_t f_octets[4];
  std::memcpy(f_octets, &f, 4);
  // Points are kept as 1 for off and 2 for on, and inversion also swaps the undefined states, so
  // DPI 0 becomes 3. A normalised 0x4000 is 16384 / 32768 = 0.5: over 0..200 it sends 100, over
  // -100..100 it sends 50, because a negative lower limit makes the scale two-sided. Counters are
  // kept modulo 1,000,000,000, so 1,000,000,005 gives 5 and -5 gives 999,999,995. Step position
  // 0xFD is the transient bit plus the seven-bit value -3.
  const std::vector<Value_case> cases = {
      {"single point SIQ 0x81", Type_BI, none, {1, 1, 3, 1, 10, 0, 0x81}, 2, 0x80, 1, 'D', 2},
      {"single point off", Type_BI, none, {1, 1, 3, 1, 10, 0, 0x00}, 1, 0, 1, 'D', 1},
      {"inverted double point DPI 1", Type_BI, [](Object_record& o) { o.INVERSIOON = 1; },
       {3, 1, 3, 1, 10, 0, 0x01}, 2, 0, 3, 'D', 2},
      {"inverted double point DPI 0", Type_BI, [](Object_record& o) { o.INVERSIOON = 1; },
       {3, 1, 3, 1, 10, 0, 0x00}, 3, 0, 3, 'D', 3},
      {"double point on a single-point object, DPI 3", Type_BI_SGL, none, {3, 1, 3, 1, 10, 0, 0x03}, 1, 0x80, 1,
       'D', 1},
      {"normalised 16384 over 0..200", Type_AI, [](Object_record& o) { o.MAX_MAST_V = 200; },
       {9, 1, 3, 1, 10, 0, 0x00, 0x40, 0x00}, 0.5, 0, 9, 'A', 100},
      {"normalised 16384 over -100..100", Type_AI, [](Object_record& o) { o.MIN_MAST_V = -100; },
       {9, 1, 3, 1, 10, 0, 0x00, 0x40, 0x00}, 0.5, 0, 9, 'A', 50},
      {"scaled 1234, two decimals", Type_AI, [](Object_record& o) { o.Decimal_shift = 2; },
       {11, 1, 3, 1, 10, 0, 0xD2, 0x04, 0x00}, 1234, 0, 11, 'A', 12.34f},
      {"scaled 1234, one decimal", Type_AI, [](Object_record& o) { o.Decimals = 1; },
       {11, 1, 3, 1, 10, 0, 0xD2, 0x04, 0x00}, 1234, 0, 11, 'A', 123.4f},
      {"short float", Type_AI, none, {13, 1, 3, 1, 10, 0, f_octets[0], f_octets[1], f_octets[2], f_octets[3], 0},
       12.5, 0, 13, 'A', 12.5f},
      {"short float not a number", Type_AI, none,
       {13, 1, 3, 1, 10, 0, nan_octets[0], nan_octets[1], nan_octets[2], nan_octets[3], 0}, 0, 0x80, 13, 'A', 0},
      {"counter 1,000,000,005 without digits", Type_II, unscaled, {15, 1, 3, 1, 10, 0, 0x05, 0xCA, 0x9A, 0x3B, 0x01},
       5, 1, 15, 'A', 5},
      {"negative counter is signed", Type_II, unscaled, {15, 1, 3, 1, 10, 0, 0xFB, 0xFF, 0xFF, 0xFF, 0x00}, 1e9 - 5,
       0, 15, 'A', 1e9f - 5},
      {"counter interrogation answer (cause 37) carries data", Type_II, unscaled,
       {15, 1, 37, 1, 10, 0, 0x07, 0x00, 0x00, 0x00, 0x00}, 7, 0, 15, 'A', 7},
      {"step position -3 transient", Type_AI, none, {5, 1, 3, 1, 10, 0, 0xFD, 0x00}, -3, 0x04, 5, 'A', -3},
      {"bitstring, bit 0 is the lowest of the fourth octet", Type_BI_BIT_S, none,
       {7, 1, 3, 1, 10, 0, 0x00, 0x00, 0x00, 0x01, 0x00}, 2, 0, 1, 0, 0},
  };
  for (const Value_case& c : cases) {
    SCOPED_TRACE(c.what);
    records.clear();
    Object_table[1] = Object_record{};
    Object_record& o = Object(1, c.object_type, 10);
    c.prepare(o);
    Receive(c.asdu);
    EXPECT_EQ(thread->Asdus_dropped, 0u);
    // Exactly one slot is used for each ASDU, even where the value is invalid: an unusable value
    // is kept with its quality bit, not thrown away.
    EXPECT_EQ(o.Newest_slot, 2);
    const Ring_slot s = Expect_newest(1, c.slot_value, c.slot_quality, c.slot_type);
    // None of these types carries a time tag, so the time has to come from the own clock.
    EXPECT_EQ(s.time.Source, Slot_source_own_clock);
    EXPECT_EQ(o.Running, 1);
    if (c.record_kind == 0) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, c.record_kind);
    // The tolerance is wide because the records hold floats: 12.34 has no exact form, and near 1e9
    // neighbouring floats lie 64 apart, so 1e9 - 5 rounds to 1e9 on both sides.
    EXPECT_NEAR(records[0].value, c.record_value, 1e-3);
  }
}

// A three-octet tag holds milliseconds and minute alone, so hour and date are filled in from the
// last clock message of the same link. A seven-octet tag is complete and needs no such message.
TEST_F(IEC_asdu, TimeTagsComeFromTheDeviceAndShortOnesFromItsLastClockMessage) {
  Object_record& o = Object(1, Type_BI, 10);
  // Clock message: 12:34, 56.789 s, 7 December 2026.
  Receive({103, 1, 3, 1, 0, 0, 0xD5, 0xDD, 34, 12, 7, 12, 26});
  Receive({2, 1, 3, 1, 10, 0, 0x01, 0x10, 0x27, 35});  // CP24: 10.000 s of minute 35
  Slot_time t = Newest(1).time;
  EXPECT_EQ(t.Milliseconds, 10000);
  EXPECT_EQ(t.Minute, 35);
  EXPECT_EQ(t.Hour, 12);
  EXPECT_EQ(t.Day, 7);
  EXPECT_EQ(t.Month, 12);
  EXPECT_EQ(t.Year, 26);
  EXPECT_EQ(t.Source, Slot_source_device);
  // CP56 with the invalid bit.
  Receive({30, 1, 3, 1, 10, 0, 0x00, 0x88, 0x13, 0x80 | 5, 6, 7, 8, 9});
  t = Newest(1).time;
  EXPECT_EQ(t.Milliseconds, 5000);
  // The invalid bit stays in the minute of the slot as well as choosing the source, so whoever
  // shows this minute has to mask 0x80 off.
  EXPECT_EQ(t.Minute, 0x80 | 5);
  EXPECT_EQ(t.Hour, 6);
  EXPECT_EQ(t.Source, Slot_source_invalid);
  EXPECT_EQ(Newest(1).type_id, 30);
  (void)o;
}

// The computer clock is set once, by a spontaneous message with a valid time from a controller
// whose Prot_ver is 2. Each later case changes one of these conditions and must leave the clock
// alone.
TEST_F(IEC_asdu, ADeviceClockMessageSetsTheComputerClockOnlyWhereItMayAndOnlyWithAValidTime) {
  Fake_clock clock(Time_record{2026, 12, 6, 19, 10, 5, 33, 0});
  Set_sys_clock(&clock);
  struct Case {
    const char* what;
    int16_t prot_ver;
    Bytes asdu;
    int sets;
  };
  // The milliseconds count the whole minute: 0x84, 0xE4 is 0xE484 = 58500, that is 58 s and 500
  // ms. 0x60, 0xEA is 60000, one more than the highest value a minute can hold.
  const std::vector<Case> cases = {
      {"spontaneous from a clock-giving device", 2, {103, 1, 3, 1, 0, 0, 0x84, 0xE4, 59, 23, 31, 12, 26}, 1},
      {"the same from another device", 0, {103, 1, 3, 1, 0, 0, 0x84, 0xE4, 59, 23, 31, 12, 26}, 0},
      {"invalid bit set", 2, {103, 1, 3, 1, 0, 0, 0x84, 0xE4, 0x80 | 59, 23, 31, 12, 26}, 0},
      {"day 0", 2, {103, 1, 3, 1, 0, 0, 0x84, 0xE4, 59, 23, 0, 12, 26}, 0},
      {"milliseconds beyond the minute", 2, {103, 1, 3, 1, 0, 0, 0x60, 0xEA, 59, 23, 31, 12, 26}, 0},
      {"an activation confirmation", 2, {103, 1, 7, 1, 0, 0, 0x84, 0xE4, 59, 23, 31, 12, 26}, 0},
  };
  int before = clock.Set_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    thread->Contr(1).Prot_ver = c.prot_ver;
    Receive(c.asdu);
    EXPECT_EQ(clock.Set_count() - before, c.sets);
    // The count is carried forward so that each case is judged by its own sets and a failure does
    // not spill into the next.
    before = clock.Set_count();
  }
  // Still the time of the first case, which shows that none of the refused messages replaced it.
  // The weekday is left at 0.
  const Time_record set = clock.Last_set();
  EXPECT_EQ(set, (Time_record{2026, 12, 0, 31, 23, 59, 58, 500}));
  EXPECT_EQ(thread->Link[1].Last_device_time.Hour, 23);
  // The fake clock is local to this test, so the global pointer to it is withdrawn before it goes
  // out of scope.
  Set_sys_clock(nullptr);
}

// Walking through an ASDU depends on knowing the element size of its type, not on finding an
// object. A known size lets the reader pass over an element and stay in step; without a size
// nothing behind it can be located, so the rest is given up and counted in Asdus_dropped.
TEST_F(IEC_asdu, ElementsWithoutAnObjectAreSteppedOverAndUnknownTypesEndTheAsdu) {
  Object_record& o = Object(1, Type_AI, 11);
  // Two short floats without sequence: the first has no object.
  Receive({13, 2, 3, 1, 99, 0, 1, 2, 3, 4, 0, 11, 0, 0x00, 0x00, 0x20, 0x41, 0});
  // 0x41200000 is 10. Had the element of address 99 not been passed over by its full five octets,
  // the second address would have been read from the wrong place.
  EXPECT_EQ(Newest(1).value, 10);
  // Standard types without a handler are stepped over too.
  Receive({21, 2, 3, 1, 11, 0, 0x00, 0x40, 11, 0, 0x00, 0x40});
  EXPECT_EQ(o.Newest_slot, 2);
  EXPECT_EQ(thread->Asdus_dropped, 0u);
  // A type whose element size is not known ends the ASDU.
  Receive({127, 1, 3, 1, 11, 0, 1, 2, 3});
  EXPECT_EQ(thread->Asdus_dropped, 1u);
  // An ASDU that ends inside an element keeps what came before it.
  Receive({13, 2, 3, 1, 11, 0, 0x00, 0x00, 0x40, 0x41, 0, 11, 0, 0x00});
  EXPECT_EQ(Newest(1).value, 12);
  // The count goes up although the first element was stored, so a dropped ASDU may still have
  // changed objects.
  EXPECT_EQ(thread->Asdus_dropped, 2u);
  // A sequence steps the address on.
  Object(2, Type_AI, 12);
  // With bit 0x80 of the qualifier set, the address is given once and the elements follow back to
  // back: 16 goes to address 11 and 20 to address 12.
  Receive({13, 0x82, 3, 1, 11, 0, 0x00, 0x00, 0x80, 0x41, 0, 0x00, 0x00, 0xA0, 0x41, 0});
  EXPECT_EQ(Newest(1).value, 16);
  EXPECT_EQ(Newest(2).value, 20);
  // Another common address is not this controller's.
  Receive({13, 1, 3, 2, 11, 0, 0x00, 0x00, 0xC0, 0x41, 0});
  EXPECT_EQ(Newest(1).value, 16);
}

// While the interrogation runs, an answer may have been read at the device before a change that
// was already sent. Storing it would put the point back to its old state, so it is skipped for a
// point that has changed since the interrogation began.
TEST_F(IEC_asdu, AnInterrogatedValueLosesToASpontaneousChangeDuringTheInterrogation) {
  Object_record& o = Object(1, Type_BI, 10);
  Receive({100, 1, 7, 1, 0, 0, 20});  // the interrogation confirmed
  EXPECT_EQ(thread->Link[1].GI_active, 1);
  Receive({1, 1, 3, 1, 10, 0, 0x01});   // spontaneous on
  Receive({1, 1, 20, 1, 10, 0, 0x00});  // interrogated off, older
  EXPECT_EQ(Newest(1).value, 2);
  // One slot was used, the spontaneous one; the interrogated value was not even kept as history.
  EXPECT_EQ(o.Newest_slot, 2);
  Receive({100, 1, 10, 1, 0, 0, 20});  // terminated
  EXPECT_EQ(thread->Link[1].GI_active, 0);
  EXPECT_EQ(thread->Contr(1).GI_done, 1);
  // The same octets as before, now accepted: the protection ends with the interrogation.
  Receive({1, 1, 20, 1, 10, 0, 0x00});
  EXPECT_EQ(Newest(1).value, 1);
}

TEST_F(IEC_asdu, AReturnToZeroPointGetsItsOnThenItsOff) {
  Object_record& o = Object(1, Type_BI_SGL_R, 10);
  Receive({1, 1, 3, 1, 10, 0, 0x01});
  // One reception makes two slots. The device sends no off for such a point, so the off is added
  // behind the on and Newest ends at 1.
  EXPECT_EQ(o.Newest_slot, 3);
  EXPECT_EQ(o.Object_value_ring.Get(2).value, 2);
  EXPECT_EQ(o.Object_value_ring.Get(3).value, 1);
}

TEST_F(IEC_asdu, AValueInsideTheDeadBandLeavesNoSlotRecordOrEvent) {
  Object_record& o = Object(1, Type_AI, 10);
  // The band is measured on the normalised scale. From 0.5 to 0.508 is 0.008, inside 0.1, though
  // the engineering values 50 and 50.8 lie further apart than 0.1.
  o.LOKS = 0.1f;
  Receive({9, 1, 1, 1, 10, 0, 0x00, 0x40, 0x00});
  ASSERT_EQ(records.size(), 1u);
  const int32_t events = Event_ring_write_index;
  Receive({9, 1, 1, 1, 10, 0, 0x00, 0x41, 0x00});  // 0.5 to 0.508
  EXPECT_EQ(o.Newest_slot, 2);
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(Event_ring_write_index, events);
  Receive({9, 1, 1, 1, 10, 0, 0x00, 0x60, 0x00});  // 0.75: outside, kept as a change
  EXPECT_EQ(o.Newest_slot, 3);
  // The ASDU came with cause 1, cyclic; a value that leaves the band is kept with cause 3,
  // spontaneous.
  EXPECT_EQ(Newest(1).cause, 3);
  EXPECT_EQ(records.size(), 2u);
}

// Objects in Mode_IEC_RLV go to the images of the station named in YT_KONTR_1. YT_OBJ counts from
// 1 and the image words from 0, so object 3 writes word 2.
TEST_F(IEC_asdu, RalvoObjectsWriteTheirImageWordsAndStayOutOfTheEventRing) {
  Object_record& a = Object(1, Type_AI, 10, Mode_IEC_RLV);
  a.MAX_MAST_V = 200;
  a.YT_KONTR_1 = 1;
  a.YT_OBJ = 1;
  Object_record& b = Object(2, Type_AI, 11, Mode_IEC_RLV);
  b.MIN_MAST_V = -100;
  b.YT_KONTR_1 = 1;
  b.YT_OBJ = 2;
  Object_record& c = Object(3, Type_II, 12, Mode_IEC_RLV);
  c.YT_KONTR_1 = 1;
  c.YT_OBJ = 3;
  const int32_t events = Event_ring_write_index;
  Receive({9, 2, 3, 1, 10, 0, 0x00, 0x40, 0x00, 11, 0, 0x00, 0x40, 0x00});
  Receive({15, 1, 3, 1, 12, 0, 0x39, 0x30, 0x00, 0x00, 0x00});
  // Analog words span 4096 steps. Over 0..200 the value 0.5 gives 0.5 * 4096 = 2048; the two-sided
  // range is shifted up by half, so (0.5 + 1) / 2 * 4096 = 3072.
  EXPECT_EQ(RLV_analog_image[1][0], 2048);
  EXPECT_EQ(RLV_analog_image[1][1], 3072);
  EXPECT_EQ(RLV_counter_image[1][2], 12345);
  EXPECT_EQ(Event_ring_write_index, events);
}

// A command as the station leaves it in slot 1, taken by the thread.
class IEC_asdu_command : public IEC_asdu {
 protected:
  // Fills the slot, raises the request and lets the thread take it at once. The controller has to
  // be in State_working beforehand. The returned reference is the live slot, in which the thread
  // later leaves the result.
  Controller_record& Take(uint16_t kind, int16_t position, int32_t ioa) {
    Controller_record& c = thread->Contr(1);
    c.Contr_state = State_working;
    c.TC_object = ioa;
    c.TC_position = position;
    c.TC_operation_type = kind;
    thread->Channel().TC_request = 1;
    thread->Take_command();
    return c;
  }
  // The ASDU of the frame built next for the command.
  Bytes Next_order() {
    const int32_t n = thread->Build_command_sequence(1);
    const uint8_t* f = thread->Send_buffer(1);
    // A variable-length frame has six octets before the ASDU and two behind it, so a seven-octet
    // ASDU makes n = 15. A frame of eight octets or fewer, such as a poll, carries none and gives
    // an empty result.
    return n > 8 ? Bytes(f + 6, f + n - 2) : Bytes{};
  }
};

// Bit 0x80 of the command octet marks the select: 0x81 selects "on" and 0x01 executes it. The
// execute is not built until the select's own confirmation, cause 7, has come in.
TEST_F(IEC_asdu_command, ASelectConfirmedLetsTheExecuteFollowAndItsConfirmationEndsTheCommandOnce) {
  Object(1, Type_BO_S_SE, 10);
  Controller_record& c = Take(Type_BO_S_SE, 1, 10);
  EXPECT_EQ(c.TC_operation_type, TC_in_progress) << "the kind leaves the slot when it is taken";
  EXPECT_EQ(Next_order(), (Bytes{45, 1, 6, 1, 10, 0, 0x81}));
  EXPECT_EQ(Next_order().size(), 0u) << "while the select is unconfirmed the device is polled";
  Receive({45, 1, 7, 1, 10, 0, 0x81});
  EXPECT_EQ(Next_order(), (Bytes{45, 1, 6, 1, 10, 0, 0x01}));
  Receive({45, 1, 7, 1, 10, 0, 0x01});
  EXPECT_EQ(c.TC_operation_type, TC_executed);
  // The address is cleared along with the result, and the thread lets go of the command, so the
  // slot is free for another one before the termination has arrived.
  EXPECT_EQ(c.TC_object, 0);
  EXPECT_EQ(thread->Channel().TC_time_count, 0);
  EXPECT_EQ(thread->Command_controller, 0);
  EXPECT_EQ(thread->Hold_count, 6);
  // The confirmation already sets the command object to 2, on, in the ring. The record for the
  // servers waits for the termination, cause 10, received below.
  EXPECT_DOUBLE_EQ(Newest(1).value, 2);
  EXPECT_TRUE(records.empty()) << "the confirmation's feedback is not forwarded";
  Receive({45, 1, 10, 1, 10, 0, 0x01});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, 'C');
  // The same request raised again finds only the result: nothing runs twice.
  thread->Channel().TC_request = 1;
  thread->Take_command();
  EXPECT_EQ(thread->Command_controller, 0);
  EXPECT_EQ(c.TC_operation_type, TC_executed);
}

struct Select_answer {
  const char* what;
  Bytes asdu;
  uint16_t result;
  // Whether the thread still holds the command after the answer, that is, whether it goes on
  // waiting for the right one.
  bool command_left;
};

// An answer counts when its type, address and select bit match what was sent. A match with the
// negative bit 0x40 in the cause ends the command: 71 is 64 + 7, a refusal, and 74 is 64 + 10, a
// failure. Anything else leaves it pending.
TEST_F(IEC_asdu_command, AnswersToTheSelectRefuseFailOrAreNotTheCommands) {
  const Select_answer cases[] = {
      {"negative confirmation", {46, 1, 71, 1, 10, 0, 0x82}, TC_refused, false},
      {"negative termination", {46, 1, 74, 1, 10, 0, 0x82}, TC_failed, false},
      {"confirmation of the execute, not of the select", {46, 1, 7, 1, 10, 0, 0x02}, TC_in_progress, true},
      {"confirmation of another address", {46, 1, 7, 1, 11, 0, 0x82}, TC_in_progress, true},
      {"confirmation of another type", {45, 1, 7, 1, 10, 0, 0x82}, TC_in_progress, true},
  };
  for (const Select_answer& a : cases) {
    SCOPED_TRACE(a.what);
    // Clears the command that a case with command_left leaves behind, since the thread holds one
    // at a time.
    thread->Finish_command(TC_none);
    Object(1, Type_BO_D_SE, 10);
    Controller_record& c = Take(Type_BO_D_SE, 1, 10);
    // A double command codes "on" as 2, so position 1 goes out as 0x80 + 2 = 0x82.
    ASSERT_EQ(Next_order(), (Bytes{46, 1, 6, 1, 10, 0, 0x82}));
    Receive(a.asdu);
    EXPECT_EQ(c.TC_operation_type, a.result);
    EXPECT_EQ(thread->Command_controller != 0, a.command_left);
    // Phase 1 means the select is still waiting for its answer, 0 that no command is running.
    EXPECT_EQ(thread->Command_phase, a.command_left ? 1 : 0) << "no execute follows";
  }
}

// A set point has no select phase, so its first frame is already the execute. The position is sent
// as a signed 16-bit value: -1 becomes 0xFF, 0xFF, and the ring keeps it normalised as -1 / 32768.
TEST_F(IEC_asdu_command, ASetPointGoesOutAtOnceAndItsConfirmationIsTheResult) {
  Object(1, Type_AO, 10);
  Controller_record& c = Take(Type_AO, -1, 10);
  EXPECT_EQ(Next_order(), (Bytes{48, 1, 6, 1, 10, 0, 0xFF, 0xFF, 0x00}));
  Receive({48, 1, 7, 1, 10, 0, 0xFF, 0xFF, 0x00});
  EXPECT_EQ(c.TC_operation_type, TC_executed);
  EXPECT_DOUBLE_EQ(Newest(1).value, -1 / 32768.0);
}

// The slot names the address 10 but holds no command in progress. Neither a termination nor a
// refusal may put a result there, or a later reader would take it for the outcome of its own
// command.
TEST_F(IEC_asdu_command, ALateAnswerNeverWritesIntoASlotTheCommandLeft) {
  Controller_record& c = thread->Contr(1);
  c.TC_object = 10;
  c.TC_operation_type = TC_none;
  Receive({45, 1, 10, 1, 10, 0, 0x01});
  Receive({45, 1, 71, 1, 10, 0, 0x01});
  EXPECT_EQ(c.TC_operation_type, TC_none);
}

// An event needs a spontaneous cause and a time tag from the device. An interrogated value or one
// without a tag updates the object but makes no event, since the moment of the change is unknown.
TEST_F(IEC_asdu, ARalvoPointRecordsItsEventWithTheDeviceTimeOnlyForChangesAtTheDevice) {
  Object_record& o = Object(1, Type_BI, 10, Mode_IEC_RLV);
  o.YT_KONTR_1 = 1;
  o.YT_OBJ = 9;
  thread->Link[1].Last_device_time = Slot_time{0, 0, 21, 18, 12, 26, 0};
  struct Case {
    const char* what;
    Bytes asdu;
    int code;  // -1: no event
  };
  // CP56: 45.678 s of minute 33.
  const std::vector<Case> cases = {
      {"on, spontaneous", {30, 1, 3, 1, 10, 0, 0x01, 0x6E, 0xB2, 33, 21, 18, 12, 26}, 8},
      {"off, spontaneous", {30, 1, 3, 1, 10, 0, 0x00, 0x6E, 0xB2, 33, 21, 18, 12, 26}, 8 + 32},
      {"interrogated", {30, 1, 20, 1, 10, 0, 0x01, 0x6E, 0xB2, 33, 21, 18, 12, 26}, -1},
      {"without a time tag", {1, 1, 3, 1, 10, 0, 0x01}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Expect_station_event(c.asdu, c.code, {0x26, 0x12, 0x18, 0x21, 0x33, 0x45, 0x67, 0x08});
  }
  // The status bit of the point (the lowest of the second byte) is cleared
  // while it is on.
  Receive({1, 1, 3, 1, 10, 0, 0x01});
  // Point 9 is number 8 counted from 0, hence byte 1, bit 0.
  EXPECT_EQ(RLV_status_bytes[1][1] & 1, 0);
}

// The latch is set by a spontaneous "on" and not by an interrogated one, so reading out the state
// of the device does not raise an old failure again.
TEST_F(IEC_asdu, AFailurePointLatchesUntilAcknowledgedAndSomePointsAskForASave) {
  Object_record& f = Object(1, Type_BI_F, 10);
  Ack_reset_countdown = 0;
  Receive({1, 1, 20, 1, 10, 0, 0x01});  // interrogated: kept, not latched
  EXPECT_EQ(f.Failure_latch, 0);
  Receive({1, 1, 3, 1, 10, 0, 0x01});
  EXPECT_EQ(f.Failure_latch, 1);
  EXPECT_EQ(Ack_reset_countdown, 2);
  Ack_reset_countdown = 0;
  Receive({1, 1, 3, 1, 10, 0, 0x01});  // still latched: kept, not reported again
  EXPECT_EQ(Ack_reset_countdown, 0);
  // All three receptions took a slot, 2 to 4: the latch holds back the report, not the storing.
  EXPECT_EQ(f.Newest_slot, 4);
  Object_save_request = 0;
  Object(2, Type_BI_NGI, 11);
  Receive({1, 1, 3, 1, 11, 0, 0x01});
  EXPECT_EQ(Object_save_request, 1);
}

TEST_F(IEC_asdu, ChangesAreCountedByCauseAndFlaggedDevicesMarkTheirNormalisedValues) {
  struct Case {
    const char* what;
    uint8_t object_type;
    int16_t prot_ver;
    Bytes asdu;  // sent twice
    int counted;
    int16_t flags;  // the bits of 0x6000 in Quality_word
  };
  const std::vector<Case> cases = {
      {"a point counts its spontaneous changes", Type_BI, 0, {1, 1, 3, 1, 10, 0, 0x01}, 2, 0},
      {"an interrogated point is not counted", Type_BI, 0, {1, 1, 20, 1, 10, 0, 0x01}, 0, 0},
      {"a measured value counts every value kept", Type_AI, 0, {11, 1, 3, 1, 10, 0, 0x10, 0x00, 0x00}, 2, 0},
      {"an interrogated short float is not counted", Type_AI, 0, {13, 1, 20, 1, 10, 0, 0, 0, 0x20, 0x41, 0}, 0, 0},
      {"an interrogated bitstring is not counted", Type_BI_BIT_S, 0, {7, 1, 20, 1, 10, 0, 0, 0, 0, 1, 0}, 0, 0},
      {"a normalised value of a flagged device", Type_AI, 12, {9, 1, 20, 1, 10, 0, 0x00, 0x40, 0x00}, 2, 0x4000},
      {"the same with a time tag", Type_AI, 12, {10, 1, 20, 1, 10, 0, 0x00, 0x40, 0x00, 0x10, 0x27, 5}, 2, 0x6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Object_table[1] = Object_record{};
    Object_record& o = Object(1, c.object_type, 10);
    thread->Contr(1).Prot_ver = c.prot_ver;
    Receive(c.asdu);
    Receive(c.asdu);
    // Both ASDUs carry the same value, so a count of 2 shows that receptions are counted and not
    // differences in value. Interrogated values stay uncounted, except the normalised ones of a
    // device with Prot_ver 12.
    EXPECT_EQ(o.MUUTUSI, c.counted);
    // 0x4000 marks a normalised value from such a device and 0x2000 is added when it came with a
    // time tag, which together make 0x6000.
    EXPECT_EQ(o.Quality_word & 0x6000, c.flags);
  }
}

TEST_F(IEC_asdu, APointWritesItsEventLogLineAndTheMostDetailedLevelTheLineOfWhatWentToTheServers) {
  Object_record& o = Object(1, Type_BI, 10);
  o.NIMI = "Breaker Q1";
  o.MOOTMISE_ID = 7;
  struct Case {
    const char* what;
    int log_level;
    uint8_t active;
    bool event_line, server_line;
  };
  // At level 5 the server line takes the place of the event line, and on Standby neither is
  // written.
  const std::vector<Case> cases = {
      {"the usual level", 0, 1, true, false},
      {"the most detailed level", 5, 1, false, true},
      {"the most detailed level on Standby", 5, 0, false, false},
  };
  const std::string server_line = "BI to Server  ID: " + std::to_string(Object_ID_code(7, Own_concentrator_number)) +
                                  " - Breaker Q1 Val: 2 Time tag 2 ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conf.log_level = c.log_level;
    Station_active = c.active;
    Receive({1, 1, 3, 1, 10, 0, 0x01});
    // The log is closed before it is read, and both files are removed afterwards, so a line found
    // belongs to this case and not to an earlier one.
    Close_event_log();
    const std::string events = dir.Read("event_log.txt"), log = dir.Read("cs_log.txt");
    EXPECT_EQ(events.find("Breaker Q1") != std::string::npos, c.event_line) << events;
    EXPECT_EQ(log.find(server_line) != std::string::npos, c.server_line) << log;
    std::remove((dir.Path() + "event_log.txt").c_str());
    std::remove((dir.Path() + "cs_log.txt").c_str());
  }
  // Level and activity are global and are put back for the tests that follow.
  Conf.log_level = 0;
  Station_active = 1;
}

// A loaded table is looked up through its address index, one filled by
// hand is walked: both find the same objects, in the same order.
TEST_F(IEC_asdu, AnIndexedTableFindsTheSameObjectsAsTheWalk) {
  Allocate_object_table(6);
  Object_count = 5;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "walk" : "index");
    for (int p = 1; p <= 5; ++p) Object_table[static_cast<size_t>(p)] = Object_record{};
    Object(1, Type_AI, 11);
    // Shares address 11 with measurands. The type of the ASDU decides between them: the short
    // float reaches objects 1 and 4, the single point reaches this one.
    Object(2, Type_BI, 11);
    Object(3, Type_AI, 11, Mode_none);  // not the master's
    Object(4, Type_AI, 11);             // a second measurand at the address
    Object(5, Type_AI, 12);
    // The index is built from the addresses, so it is rebuilt after the objects have been filled
    // in.
    if (pass == 1) Rebuild_object_index();
    // A short float for 11 and 12, then a single point for 11.
    Receive({13, 2, 3, 1, 11, 0, 0x00, 0x00, 0x20, 0x41, 0, 12, 0, 0x00, 0x00, 0x40, 0x41, 0});
    Receive({1, 1, 3, 1, 11, 0, 0x01});
    EXPECT_EQ(Newest(1).value, 10);
    EXPECT_EQ(Newest(4).value, 10);
    EXPECT_EQ(Newest(5).value, 12);
    EXPECT_EQ(Newest(2).type_id, 1);
    // Still the starting slot: an object whose mode is not the master's is passed over even though
    // type and address fit.
    EXPECT_EQ(Object_table[3].Newest_slot, 1);
    EXPECT_EQ(Newest(3).value, 0);
  }
}

// A point received on an acquisition thread writes its event-log line
// itself: nothing waits for a main loop that is busy or not running.
TEST_F(IEC_asdu, APointOffTheMainThreadWritesItsEventLineWithoutTheMainLoop) {
  Object(1, Type_BI, 10).NIMI = "Breaker Q2";
  Manual_dispatcher loop;
  Set_main_loop(&loop);
  auto received = std::async(std::launch::async, [&] { Receive({1, 1, 3, 1, 10, 0, 0x01}); });
  // The wait is bounded so that a reception stuck on the main loop makes the test fail instead of
  // hang.
  const bool done = received.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // If the reception is stuck, the loop is served until it finishes. The future of std::async
  // blocks in its destructor, so the test could not end otherwise. The result in done is already
  // fixed and stays false.
  while (!done && received.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
    loop.Process_pending();
  Set_main_loop(nullptr);
  EXPECT_TRUE(done);
  // The line was written directly; had it been posted to the main loop, an entry would still be
  // waiting here.
  EXPECT_EQ(loop.Pending(), 0u);
  Close_event_log();
  EXPECT_NE(dir.Read("event_log.txt").find("Breaker Q2"), std::string::npos);
}

// IEC 60870-5-103: the address is FUN then INF; FUN 160, INF 16 here.
constexpr uint8_t Fun = 160, Inf = 16;
// FUN is the low octet and INF the high one, so 160 + 16 * 256 = 4256 is the object address these
// tests use.
constexpr int32_t Fun_inf = Fun + Inf * 256;

class IEC_asdu_103 : public IEC_asdu {
 protected:
  void SetUp() override {
    IEC_asdu::SetUp();
    // This value makes the same reception read ASDUs by the rules of IEC 60870-5-103. It is set
    // after the base SetUp, which prepares the thread and its controller.
    thread->Contr(1).Prot_ver = 103;
  }
  Object_record& Object_103(int32_t p, uint8_t type, int32_t element = 1) {
    Object_record& o = Object(p, type, Fun_inf);
    // FUN and INF alone do not identify a measurand, because one ASDU carries several under one
    // address. The element number, counted from 1, selects the object's own.
    o.AT_VALJ_TUUP = element;
    return o;
  }
};

struct Case_103 {
  const char* what;
  uint8_t object_type;
  Bytes asdu;
  double slot_value;
  int16_t slot_quality;
  // The type and cause of the matching 101 message, not those received, so that code reading the
  // ring need not know which protocol a value came by.
  uint8_t slot_type;
  uint8_t slot_cause;
  bool device_time;  // the time tag of the frame, else the own clock
  char record_kind;
  float record_value;
};

TEST_F(IEC_asdu_103, EachTypeIsKeptAsItsIECTypeAndCause) {
  const float f = 12.5f;
  uint8_t fo[4];
  std::memcpy(fo, &f, 4);
  // CP32: 12.345 s of minute 7, hour 8.
  const std::vector<Case_103> cases = {
      {"message, spontaneous", Type_BI, {1, 0x81, 1, 1, Fun, Inf, 0x02, 0x39, 0x30, 7, 8, 0x05}, 2, 0, 4, 3, true,
       'D', 2},
      {"message, general interrogation", Type_BI, {1, 0x81, 9, 1, Fun, Inf, 0x01, 0x39, 0x30, 7, 8, 0x05}, 1, 0, 3,
       20, false, 'D', 1},
      {"message, cyclic", Type_BI, {1, 0x81, 2, 1, Fun, Inf, 0x01, 0x39, 0x30, 7, 8, 0x05}, 1, 0, 3, 1, false, 'D',
       1},
      {"relative message", Type_BI, {2, 0x81, 1, 1, Fun, Inf, 0x02, 0x10, 0x00, 0x03, 0x00, 0x39, 0x30, 7, 8, 0x05},
       2, 0, 4, 3, true, 'D', 2},
      {"measurand word with OV over 0..200", Type_AI, {9, 0x81, 2, 1, Fun, Inf, 0x01, 0x40}, 0.5, 0x10, 9, 1, false,
       'A', 100},
      {"measurand word with ER and RES", Type_AI, {3, 0x81, 2, 1, Fun, Inf, 0x06, 0x20}, 0.25, 0x60, 9, 1, false,
       'A', 50},
      {"fault location", Type_AI_D, {4, 0x81, 1, 1, Fun, Inf, fo[0], fo[1], fo[2], fo[3], 0x10, 0, 3, 0, 0x39, 0x30,
       7, 8}, 12.5, 0, 14, 3, true, 'A', 12.5f},
      {"general command answer on its command object", Type_BO_D103, {1, 0x81, 20, 1, Fun, Inf, 0x02, 0x39, 0x30, 7,
       8, 0x05}, 2, 0, 4, 3, true, 'D', 2},
      {"command message", Type_BO_D103, {20, 0x81, 20, 1, Fun, Inf, 0x01}, 1, 4, 46, 3, false, 'D', 1},
      {"private single point", Type_BI, {65, 0x81, 1, 1, Fun, Inf, 0x01}, 2, 1, 1, 3, false, 'D', 2},
      {"private single point with time", Type_BI, {66, 0x81, 1, 1, Fun, Inf, 0x01, 0x39, 0x30, 7, 8}, 2, 1, 2, 3,
       true, 'D', 2},
      {"private single point with time, interrogated", Type_BI, {66, 0x81, 9, 1, Fun, Inf, 0x00, 0x39, 0x30, 7, 8}, 1,
       9, 1, 20, false, 'D', 1},
      {"private double point", Type_BI, {67, 0x81, 1, 1, Fun, Inf, 0x02}, 2, 1, 3, 3, false, 'D', 2},
      {"private double point with time", Type_BI, {68, 0x81, 1, 1, Fun, Inf, 0x01, 0x39, 0x30, 7, 8}, 1, 1, 4, 3,
       true, 'D', 1},
      {"integrated total", Type_II, {79, 0x81, 1, 1, Fun, Inf, 0x07, 0x00, 0x00, 0x00, 0x00}, 7, 0, 15, 3, false,
       'A', 7},
  };
  for (const Case_103& c : cases) {
    SCOPED_TRACE(c.what);
    records.clear();
    Object_table[1] = Object_record{};
    Object_record& o = Object_103(1, c.object_type);
    // The integrated total is to arrive unscaled, so its limit is 0; the measurands need the
    // range.
    o.MAX_MAST_V = c.object_type == Type_II ? 0 : 200;
    Receive(c.asdu);
    EXPECT_EQ(thread->Asdus_dropped, 0u);
    ASSERT_EQ(o.Newest_slot, 2);
    const Ring_slot s = Expect_newest(1, c.slot_value, c.slot_quality, c.slot_type);
    EXPECT_EQ(s.cause, c.slot_cause);
    if (c.device_time) {
      EXPECT_EQ(s.time.Source, Slot_source_device);
      // The four-octet tag gives milliseconds, minute and hour: 0x39, 0x30 is 0x3039 = 12345. The
      // date has to be added from the own clock.
      EXPECT_EQ(s.time.Milliseconds, 12345);
      EXPECT_EQ(s.time.Minute, 7);
      EXPECT_EQ(s.time.Hour, 8);
      EXPECT_EQ(s.time.Day, 19);  // the date of data arrival
      EXPECT_EQ(s.time.Month, 12);
      EXPECT_EQ(s.time.Year, 26);
    } else {
      EXPECT_EQ(s.time.Source, Slot_source_own_clock);
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, c.record_kind);
    EXPECT_NEAR(records[0].value, c.record_value, 1e-3);
  }
}

TEST_F(IEC_asdu_103, WhatIsNotKeptLeavesTheObjectsAlone) {
  struct Case {
    const char* what;
    uint8_t object_type;
    int element;
    Bytes asdu;
    // Data that was read but concerns no object, or lies out of range, is not counted here. The
    // count rises when the ASDU itself cannot be read to its end.
    uint32_t dropped;
  };
  const float far = 150.0f;
  uint8_t fo[4];
  std::memcpy(fo, &far, 4);
  const std::vector<Case> cases = {
      {"a negative confirmation is no data", Type_BI, 1, {1, 0x81, 71, 1, Fun, Inf, 0x02, 0, 0, 0, 0, 0}, 0},
      {"a message under the command answer causes is a command object's", Type_BI, 1,
       {1, 0x81, 20, 1, Fun, Inf, 0x02, 0, 0, 0, 0, 0}, 0},
      {"a fault location beyond the line", Type_AI_D, 1,
       {4, 0x81, 1, 1, Fun, Inf, fo[0], fo[1], fo[2], fo[3], 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"another element number", Type_BI, 2, {65, 0x81, 1, 1, Fun, Inf, 0x01}, 0},
      {"a private type of unknown size ends the ASDU", Type_BI, 1, {50, 0x81, 1, 1, Fun, Inf, 0x01}, 1},
      {"a message cut short", Type_BI, 1, {1, 0x81, 1, 1, Fun, Inf, 0x02, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter runs on over ASDUs, so it is cleared to compare each case by itself.
    thread->Asdus_dropped = 0;
    records.clear();
    Object_table[1] = Object_record{};
    Object_record& o = Object_103(1, c.object_type, c.element);
    Receive(c.asdu);
    EXPECT_EQ(o.Newest_slot, 1);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(thread->Asdus_dropped, c.dropped);
  }
}

TEST_F(IEC_asdu_103, TheSequenceBitHasTheOtherSenseAndMeasurandsAreAlwaysASequence) {
  // VSQ 0x82: two messages, each with its own address.
  Object_record& a = Object_103(1, Type_BI);
  Object_record& b = Object(2, Type_BI, Fun + 17 * 256);
  b.AT_VALJ_TUUP = 1;
  Receive({1, 0x82, 1, 1, Fun, Inf, 0x02, 0, 0, 1, 1, 0, Fun, 17, 0x01, 0, 0, 1, 1, 0});
  EXPECT_EQ(a.Object_value_ring.Get(a.Newest_slot).value, 2);
  EXPECT_EQ(b.Object_value_ring.Get(b.Newest_slot).value, 1);
  // Measurands: one address, told apart by their element numbers; VSQ 0x05
  // and VSQ 0x81 (the standard's) with the count in the length.
  Object_table[1] = Object_record{};
  Object_table[2] = Object_record{};
  Object_table[3] = Object_record{};
  Object_record& m2 = Object_103(1, Type_AI, 2);
  Object_record& m5 = Object_103(2, Type_AI, 5);
  // Five words follow the one address. Element 2 is 0x1000, 4096 / 32768 = 0.125, and element 5 is
  // 0x2800, 10240 / 32768 = 0.3125.
  Receive({9, 0x05, 2, 1, Fun, Inf, 0, 0x08, 0, 0x10, 0, 0x18, 0, 0x20, 0, 0x28});
  EXPECT_NEAR(m2.Object_value_ring.Get(m2.Newest_slot).value, 0.125, 1e-9);
  EXPECT_NEAR(m5.Object_value_ring.Get(m5.Newest_slot).value, 0.3125, 1e-9);
  // The qualifier says one element here, yet element 5 is still found, because the number of words
  // is taken from the length of the ASDU.
  Receive({9, 0x81, 2, 1, Fun, Inf, 0, 0x08, 0, 0x40, 0, 0x18, 0, 0x20, 0, 0x48});
  EXPECT_NEAR(m2.Object_value_ring.Get(m2.Newest_slot).value, 0.5, 1e-9);
  EXPECT_NEAR(m5.Object_value_ring.Get(m5.Newest_slot).value, 0.5625, 1e-9);
  EXPECT_EQ(thread->Asdus_dropped, 0u);
}

TEST_F(IEC_asdu_103, AnInterrogatedMessageLosesToASpontaneousOneAndEndOfGIEndsIt) {
  Object_record& o = Object_103(1, Type_BI);
  // Set by hand in place of an interrogation order, which this test does not send.
  thread->Link[1].GI_active = 1;
  Receive({1, 0x81, 1, 1, Fun, Inf, 0x02, 0, 0, 1, 1, 0});
  Receive({1, 0x81, 9, 1, Fun, Inf, 0x01, 0, 0, 1, 1, 0});
  EXPECT_EQ(Newest(1).value, 2);
  EXPECT_EQ(o.Newest_slot, 2);
  Receive({8, 0x81, 10, 1, 255, 0, 3});  // end of GI, scan number 3
  EXPECT_EQ(thread->Link[1].GI_active, 0);
  EXPECT_EQ(thread->Contr(1).GI_done, 1);
  // Once the end of the interrogation has been received, the message refused before is kept.
  Receive({1, 0x81, 9, 1, Fun, Inf, 0x01, 0, 0, 1, 1, 0});
  EXPECT_EQ(Newest(1).value, 1);
}

// Each announcement leaves the phase that tells which order comes next, the FUN of the device it
// is for, and a request to send it. The tags themselves are the data asked for: they go to the
// objects and raise no further request.
TEST_F(IEC_asdu_103, DisturbanceAnnouncementsAskForTheNextOrderAndTagsAreData) {
  struct Case {
    Bytes asdu;
    uint8_t phase;
  };
  const std::vector<Case> cases = {
      {{23, 0x81, 31, 1, 128, 0, 0x01, 0x00, 0x00, 0, 0, 1, 1, 1, 1, 1, 1}, 1},
      {{26, 0x81, 31, 1, 128, 0, 0, 1, 0x01, 0x00, 0x10, 0, 4, 0x20, 0, 0x01, 0, 0, 0, 1, 1}, 2},
      {{28, 0x81, 31, 1, 128, 0, 0, 0, 0x01, 0x00}, 3},
      {{31, 0x81, 31, 1, 128, 0, 38, 1, 0x01, 0x00}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.phase));
    // Request and FUN are cleared so that each case proves it sets them itself.
    thread->Disturbance_request = 0;
    thread->Disturbance_FUN = 0;
    Receive(c.asdu);
    EXPECT_EQ(thread->Disturbance_phase, c.phase);
    EXPECT_EQ(thread->Disturbance_FUN, 128);
    EXPECT_EQ(thread->Disturbance_request, 1);
  }
  // Transmission of tags: FAN 1, two tags at TAP 0.
  Object_103(1, Type_BI);
  thread->Disturbance_request = 0;
  // The tag with INF 99 has no object and is passed over; the one behind it still reaches its
  // object. It is kept as type 3 with cause 20, like an interrogated state.
  Receive({29, 0x81, 31, 1, 128, 0, 0x01, 0x00, 2, 0, 0, Fun, 99, 0x01, Fun, Inf, 0x02});
  EXPECT_EQ(thread->Disturbance_request, 0);
  EXPECT_EQ(Newest(1).value, 2);
  EXPECT_EQ(Newest(1).type_id, 3);
  EXPECT_EQ(Newest(1).cause, 20);
  EXPECT_EQ(Newest(1).quality, 0);
  EXPECT_EQ(thread->Asdus_dropped, 0u);
}

// The event belongs to the positive answer, cause 20; cause 21 is negative and records nothing.
// The hour 8 of the frame is not used for the event, which has 10 from the own clock, and 12.345 s
// is packed as 0x12, 0x34, 0x05.
TEST_F(IEC_asdu_103, ACommandAnswerRecordsItsRalvoEventWithTheOwnDate) {
  Object_record& o = Object_103(1, Type_BO_D103);
  o.KONV_TUUP = Mode_IEC_RLV;
  o.YT_KONTR_1 = 1;
  o.YT_OBJ = 9;
  struct Case {
    const char* what;
    uint8_t cause;
    int code;
  };
  const std::vector<Case> cases = {
      {"positive answer", 20, 74},
      {"negative answer", 21, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The date and hour of the own clock, the minute and second of the frame.
    Expect_station_event({1, 0x81, c.cause, 1, Fun, Inf, 0x02, 0x39, 0x30, 7, 8, 0x05}, c.code,
                         {0x26, 0x12, 0x19, 0x10, 0x07, 0x12, 0x34, 0x05});
  }
}

// The first value starts the object and is not counted, as there is nothing before it that could
// have changed. Counting begins with the second.
TEST_F(IEC_asdu_103, AMeasurandIsCountedOnceItsObjectRuns) {
  Object_record& o = Object_103(1, Type_AI);
  Receive({9, 0x81, 2, 1, Fun, Inf, 0x00, 0x40});
  EXPECT_EQ(o.MUUTUSI, 0);
  Receive({9, 0x81, 2, 1, Fun, Inf, 0x00, 0x20});
  EXPECT_EQ(o.MUUTUSI, 1);
}

TEST_F(IEC_asdu_103, AClockMessageIsTheDevicesTimeAndAReturnToZeroPointTurnsOff) {
  thread->Link[1].Clock_sent = 1;
  Receive({6, 0x81, 8, 1, 255, 0, 0xD5, 0xDD, 34, 12, 7, 12, 26});
  // The device's clock message answers the one sent to it, so the mark that a clock message is
  // outstanding is taken back.
  EXPECT_EQ(thread->Link[1].Clock_sent, 0);
  EXPECT_EQ(thread->Link[1].Last_device_time.Milliseconds, 56789);
  EXPECT_EQ(thread->Link[1].Last_device_time.Day, 7);
  Object_record& o = Object_103(1, Type_BI_SGL_R);
  Receive({65, 0x81, 1, 1, Fun, Inf, 0x01});
  // The private single point of 103 follows the same rule as in 101: the "on" goes to slot 2 and
  // the added "off" to slot 3.
  EXPECT_EQ(o.Newest_slot, 3);
  EXPECT_EQ(o.Object_value_ring.Get(2).value, 2);
  EXPECT_EQ(o.Object_value_ring.Get(3).value, 1);
}

}  // namespace
