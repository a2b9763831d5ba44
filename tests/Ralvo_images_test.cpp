/*
 * Exercises the per-station status bits and event rings through calls that change a bit and, when
 * asked, append a record to the station's ring. The images, rings, write indexes and slave
 * counters are globals, so a fixture puts them and the clock into a known state before each test.
 * Tests then act through the bit or event calls and read back through the tables and
 * Read_RLV_event, often comparing whole tables so that a stray write shows as well as a missing
 * one. The last two tests cover what the two resetting calls change and what they leave.
 */
#include "core/Ralvo_images.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/Channel_table.h"
#include "core/Globals.h"
#include "program/Shared_state.h"

namespace {

class Ralvo_images : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Reset_station_images();
    Create_station_rings();
    // Reset_station_images leaves the write indexes as they are, so they are zeroed by hand;
    // otherwise a test's first event would not land in record 1.
    for (auto& w : RLV_ring_write_index) w = 0;
    for (auto& slave : RLV_slave_events) {
      slave.Counting = 0;
      for (auto& c : slave.Ralvo_events_waiting_count) c = 0;
    }
    // 7 March 2024, 09:05:33.250
    Current_time_record.Set(Time_record{2024, 3, 4, 7, 9, 5, 33, 250});
  }
  // The slave records outlive the fixture, so counting is switched off for whatever runs next in
  // the same process.
  void TearDown() override {
    for (auto& slave : RLV_slave_events) slave.Counting = 0;
  }

  // Flattens the table station by station, starting with station 0, so a byte of station s stands
  // at s * RLV_status_byte_count + its index.
  static std::vector<uint8_t> Status_bytes() {
    std::vector<uint8_t> all;
    for (auto& station : RLV_status_bytes)
      for (auto& b : station) all.push_back(b);
    return all;
  }
  static void Fill_status_bytes(uint8_t v) {
    for (auto& station : RLV_status_bytes)
      for (auto& b : station) b = v;
  }
  // Checks the indexes as well as the bytes, since an index could move without a record being
  // written, or the reverse. Station 0 and record 0 are included, although events do not normally
  // go there.
  static bool No_event_anywhere() {
    for (int s = 0; s <= RLV_station_count; ++s) {
      if (RLV_ring_write_index[s] != 0) return false;
      for (int r = 0; r <= RLV_ring_records; ++r)
        for (uint8_t b : Read_RLV_event(s, r).Bytes)
          if (b != 0xFF) return false;
    }
    return true;
  }
};

// Bits count from 1, lowest bit of the byte first: bit 79 gives 78 / 8 = byte 9 and 78 % 8 = 6, so
// mask 0x40. The last argument 0 asks for no event, which the final check confirms.
TEST_F(Ralvo_images, BitNumbering) {
  struct Case {
    int bit, byte_index;
    uint8_t mask;
  };
  const Case cases[] = {{1, 0, 0x01}, {2, 0, 0x02}, {8, 0, 0x80}, {9, 1, 0x01},
                        {41, 5, 0x01}, {79, 9, 0x40}, {80, 9, 0x80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bit);
    Fill_status_bytes(0xFF);
    Clear_status_bit(5, c.bit, 0);
    std::vector<uint8_t> expected(Status_bytes().size(), 0xFF);
    expected[5 * RLV_status_byte_count + c.byte_index] = static_cast<uint8_t>(0xFF & ~c.mask);
    EXPECT_EQ(Status_bytes(), expected);

    // Setting is tried on zeroed bytes and clearing on full ones, because on the opposite fill the
    // call would change nothing and prove nothing.
    Fill_status_bytes(0x00);
    Set_status_bit(5, c.bit, 0);
    std::vector<uint8_t> set(Status_bytes().size(), 0x00);
    set[5 * RLV_status_byte_count + c.byte_index] = c.mask;
    EXPECT_EQ(Status_bytes(), set);

    Fill_status_bytes(0x00);
    Set_status_bit_no_event(5, c.bit);
    EXPECT_EQ(Status_bytes(), set);
  }
  EXPECT_TRUE(No_event_anywhere());
}

// Valid stations are 1 to 48 and valid bits 1 to 80. Row 0 exists in the table but must still be
// refused. Both fills are needed: a stray clear is visible only on 0xFF, a stray set only on 0x00.
TEST_F(Ralvo_images, StationsAndBitsOutOfRangeChangeNothing) {
  const int stations[] = {0, 49, -1, 255, 256, 1000};
  const int bits[] = {0, 81, 88, 255, 256, -1, 100000};
  for (uint8_t fill : {uint8_t{0xFF}, uint8_t{0x00}}) {
    Fill_status_bytes(fill);
    const std::vector<uint8_t> before = Status_bytes();
    for (int s : stations)
      for (int b : {1, 80, 0}) {
        Set_status_bit(s, b, 1);
        Clear_status_bit(s, b, 1);
        Set_status_bit_no_event(s, b);
        Put_RLV_status_event(s, b, 1);
      }
    // No event is requested here, because on a valid station an out-of-range bit still records
    // one, which would upset the check for empty rings below.
    for (int b : bits) {
      Set_status_bit(7, b, 0);
      Clear_status_bit(7, b, 0);
      Set_status_bit_no_event(7, b);
    }
    EXPECT_EQ(Status_bytes(), before);
  }
  EXPECT_TRUE(No_event_anywhere());
  const uint8_t none[8] = {};
  // The return value is the number of the record written, so 0 means that nothing was recorded.
  EXPECT_EQ(Put_RLV_event(0, 1, none), 0);
  EXPECT_EQ(Put_RLV_event(49, 1, none), 0);
  EXPECT_TRUE(No_event_anywhere());
}

TEST_F(Ralvo_images, AStatusEventCarriesTheCodeAndTheBcdTime) {
  Clear_status_bit(5, 9, 1);
  EXPECT_EQ(RLV_status_bytes[5][1], 0xFE);
  ASSERT_EQ(RLV_ring_write_index[5], 1);
  const RLV_event_record first = Read_RLV_event(5, 1);
  // The sequence in bytes 9 and 10.
  const uint8_t expected[12] = {8, 0x24, 0x03, 0x07, 0x09, 0x05, 0x33, 0, 0, 0, 0, 0xFF};
  EXPECT_EQ(std::vector<uint8_t>(first.Bytes, first.Bytes + 12),
            std::vector<uint8_t>(expected, expected + 12));

  // The weekday field and the milliseconds are given values that must not turn up in the record:
  // bytes 7 and 8 stay 0 even with 999.
  Current_time_record.Set(Time_record{2099, 12, 0, 31, 23, 59, 58, 999});
  Set_status_bit(5, 9, 1);
  EXPECT_EQ(RLV_status_bytes[5][1], 0xFF);
  ASSERT_EQ(RLV_ring_write_index[5], 2);
  const RLV_event_record second = Read_RLV_event(5, 2);
  // Code 40 is bit 9 + 31 for a set, where the clear above gave 9 - 1 = 8. The year keeps its last
  // two digits, and the sequence is the previous record's 0 plus 1.
  const uint8_t expected2[12] = {40, 0x99, 0x12, 0x31, 0x23, 0x59, 0x58, 0, 0, 1, 1, 0xFF};
  EXPECT_EQ(std::vector<uint8_t>(second.Bytes, second.Bytes + 12),
            std::vector<uint8_t>(expected2, expected2 + 12));
}

TEST_F(Ralvo_images, EventCodes) {
  struct Case {
    int bit, cleared;
    uint8_t code;
  };
  // A cleared bit gives bit - 1 and a set one bit + 31, so bit 80 gives 79 or 111. Bit 0 gives 255
  // both ways, not 31 when set.
  const Case cases[] = {{1, 1, 0},   {1, 0, 32},  {80, 1, 79},  {80, 0, 111},
                        {0, 0, 255}, {0, 1, 255}, {81, 1, 80}, {81, 0, 112}};
  for (const Case& c : cases) {
    // The record number is taken before the call, as the index steps first and then names the
    // record just written. Without a wrap-around this is simply index + 1.
    const uint16_t w = static_cast<uint16_t>(RLV_ring_write_index[3] + 1);
    Put_RLV_status_event(3, c.bit, c.cleared);
    EXPECT_EQ(Read_RLV_event(3, w).Bytes[0], c.code) << c.bit << " " << c.cleared;
  }
  // The bit is out of range, the event is still recorded; the bytes stay.
  Fill_status_bytes(0xFF);
  Clear_status_bit(3, 81, 1);
  EXPECT_EQ(Read_RLV_event(3, RLV_ring_write_index[3]).Bytes[0], 80);
  for (auto& b : RLV_status_bytes[3]) EXPECT_EQ(b, 0xFF);
}

// A record's sequence is its predecessor's plus 1 in eight bits. Record 1 follows the blank record
// 0, so 0xFF + 1 gives 0, on the first lap and again after the wrap; it does not go on to 200.
TEST_F(Ralvo_images, RingNumbersRecordsAndWrapsAfter200) {
  for (int i = 1; i <= 200; ++i) {
    Put_RLV_status_event(7, 1, 1);
    ASSERT_EQ(RLV_ring_write_index[7], i);
    ASSERT_EQ(Read_RLV_event(7, i).Bytes[9], i - 1);
  }
  // Record 0 is only read as the first record's predecessor.
  EXPECT_EQ(Read_RLV_event(7, 0).Bytes[9], 0xFF);
  Put_RLV_status_event(7, 2, 1);
  EXPECT_EQ(RLV_ring_write_index[7], 1);
  EXPECT_EQ(Read_RLV_event(7, 1).Bytes[0], 1);
  EXPECT_EQ(Read_RLV_event(7, 1).Bytes[9], 0);
  Put_RLV_status_event(7, 3, 1);
  EXPECT_EQ(RLV_ring_write_index[7], 2);
  EXPECT_EQ(Read_RLV_event(7, 2).Bytes[9], 1);
  // A new lap overwrites one record at a time, so record 200 still holds its first-lap sequence.
  EXPECT_EQ(Read_RLV_event(7, 200).Bytes[9], 199);
  // Other stations' rings are untouched.
  EXPECT_EQ(RLV_ring_write_index[6], 0);
  EXPECT_EQ(RLV_ring_write_index[8], 0);
}

TEST_F(Ralvo_images, ReleasedRingsAreBlankAndNumberingStartsAgainAtTheKeptIndex) {
  for (int i = 0; i < 57; ++i) Put_RLV_status_event(4, 1, 0);
  Free_station_rings();
  EXPECT_EQ(RLV_ring_write_index[4], 57);
  for (int r = 0; r <= RLV_ring_records; ++r)
    for (uint8_t b : Read_RLV_event(4, r).Bytes) ASSERT_EQ(b, 0xFF) << r;
  // The event goes in without the rings being created again: the kept index moves from 57 to 58,
  // and record 57 is now blank.
  Put_RLV_status_event(4, 1, 0);
  EXPECT_EQ(RLV_ring_write_index[4], 58);
  EXPECT_EQ(Read_RLV_event(4, 58).Bytes[9], 0);  // after the blank 0xFF
}

TEST_F(Ralvo_images, AnEventOfTheCallersOwnRepeatsItsSequenceAndKeepsTheTypeByte) {
  {
    // Bytes 10 and 11 are seeded to show which of them the call overwrites. The block ends before
    // Put_RLV_event so that the ring's lock is no longer held when the call works on the same
    // ring.
    std::lock_guard<std::mutex> l(RLV_station_event_rings[9].Lock);
    RLV_station_event_rings[9].Record[1].Bytes[10] = 0x12;
    RLV_station_event_rings[9].Record[1].Bytes[11] = 0x34;
  }
  // These eight bytes go into the record as given, in bytes 1 to 8, and not the time from
  // Current_time_record.
  const uint8_t time[8] = {0x24, 0x01, 0x02, 0x03, 0x04, 0x05, 0x67, 0x08};
  EXPECT_EQ(Put_RLV_event(9, 66, time), 1);
  // Byte 10 is read as the sequence by the acquisition's event chain.
  const uint8_t expected[12] = {66, 0x24, 0x01, 0x02, 0x03, 0x04, 0x05, 0x67, 0x08, 0, 0, 0x34};
  const RLV_event_record r = Read_RLV_event(9, 1);
  EXPECT_EQ(std::vector<uint8_t>(r.Bytes, r.Bytes + 12), std::vector<uint8_t>(expected, expected + 12));
}

TEST_F(Ralvo_images, ReadingOutsideTheRingsGivesABlankRecord) {
  Put_RLV_status_event(48, 5, 0);
  // The pairs sit just past each limit, 49 for stations and 201 for records, as well as below zero
  // and far outside.
  for (auto [s, r] : {std::pair{49, 1}, {-1, 1}, {48, 201}, {48, -1}, {1000, 100000}})
    for (uint8_t b : Read_RLV_event(s, r).Bytes) EXPECT_EQ(b, 0xFF) << s << " " << r;
  EXPECT_EQ(Read_RLV_event(48, 1).Bytes[0], 36);
}

// The bit is already set after the reset, yet each of the 205 calls records an event and counts
// it. Both counters stop at 200, the ring's size, whether they start from 0 or from 150.
TEST_F(Ralvo_images, CountingSlavesCountUnsentEventsUpTo200) {
  RLV_slave_events[3].Counting = 1;
  RLV_slave_events[20].Counting = 1;
  RLV_slave_events[20].Ralvo_events_waiting_count[5] = 150;
  for (int i = 0; i < 205; ++i) Set_status_bit(5, 1, 1);
  EXPECT_EQ(RLV_slave_events[3].Ralvo_events_waiting_count[5], 200);
  EXPECT_EQ(RLV_slave_events[20].Ralvo_events_waiting_count[5], 200);
  EXPECT_EQ(RLV_slave_events[4].Ralvo_events_waiting_count[5], 0);  // not counting
  EXPECT_EQ(RLV_slave_events[3].Ralvo_events_waiting_count[6], 0);
  // Once the slave has sent some, counting goes on.
  RLV_slave_events[3].Ralvo_events_waiting_count[5] = 10;
  Clear_status_bit(5, 1, 1);
  EXPECT_EQ(RLV_slave_events[3].Ralvo_events_waiting_count[5], 11);
  // Events without a record are not counted.
  Clear_status_bit(5, 1, 0);
  Set_status_bit_no_event(5, 1);
  EXPECT_EQ(RLV_slave_events[3].Ralvo_events_waiting_count[5], 11);
}

TEST_F(Ralvo_images, InitialValues) {
  for (int s = 0; s <= RLV_station_count; ++s) {
    // Each table first gets a value other than its reset value, so an entry that the reset misses
    // shows up. Most go back to 0, but the status bytes and RLV_station_flags go to 0xFF.
    for (auto& b : RLV_status_bytes[s]) b = 0x11;
    for (auto& a : RLV_analog_image[s]) a = 4095;
    for (auto& c : RLV_counter_image[s]) c = -5;
    for (auto& i : RLV_increment_image[s]) i = 9;
    for (auto& c : RLV_command_select[s]) c = 6;
    Device_data_flags[s] = 7;
    RLV_served_stations[s] = 1;
    RLV_station_flags[s] = 0;
    RLV_station_state[s] = 1;
    RLV_events_waiting[s] = 1;
  }
  // This event, code 1 + 31 = 32, is there to show that the rings survive the reset.
  Put_RLV_status_event(2, 1, 0);
  Reset_station_images();
  for (int s = 0; s <= RLV_station_count; ++s) {
    SCOPED_TRACE(s);
    for (auto& b : RLV_status_bytes[s]) EXPECT_EQ(b, 0xFF);
    for (auto& a : RLV_analog_image[s]) EXPECT_EQ(a, 0);
    for (auto& c : RLV_counter_image[s]) EXPECT_EQ(c, 0);
    for (auto& i : RLV_increment_image[s]) EXPECT_EQ(i, 0);
    for (auto& c : RLV_command_select[s]) EXPECT_EQ(c, 0);
    EXPECT_EQ(Device_data_flags[s], 0);
    EXPECT_EQ(RLV_served_stations[s], 0);
    EXPECT_EQ(RLV_station_flags[s], 0xFF);
    EXPECT_EQ(RLV_station_state[s], 0);
    EXPECT_EQ(RLV_events_waiting[s], 0);
  }
  // The rings and their write indexes are not images: they stay.
  EXPECT_EQ(RLV_ring_write_index[2], 1);
  EXPECT_EQ(Read_RLV_event(2, 1).Bytes[0], 32);

  // Creating the rings again, unlike resetting the images, blanks the existing records, including
  // the one just read.
  Create_station_rings();
  for (int s = 0; s <= RLV_station_count; ++s)
    for (int r = 0; r <= RLV_ring_records; ++r)
      for (uint8_t b : Read_RLV_event(s, r).Bytes) ASSERT_EQ(b, 0xFF) << s << " " << r;
}

TEST_F(Ralvo_images, ALoadStartsFromClearedStationFlagsAndPeripherals) {
  for (int s = 0; s <= RLV_station_count; ++s) {
    Device_data_flags[s] = 255;
    RLV_served_stations[s] = 1;
    // Seeded with 0 because Reset_station_images would turn it into 0xFF; finding 0 afterwards
    // shows that the load's clearing does not do the same.
    RLV_station_flags[s] = 0;
  }
  Board_table[1].Port = 3;
  Board_table[2].In_use = 1;
  Board_table[2].Module[4].Board_module_used = 1;
  Dial_out_table[1].In_use = 1;
  Dial_out_table[1].Viide = 20;
  Zero_station_flags_and_peripherals();
  for (int s = 0; s <= RLV_station_count; ++s) {
    EXPECT_EQ(Device_data_flags[s], 0);
    EXPECT_EQ(RLV_served_stations[s], 0);
    EXPECT_EQ(RLV_station_flags[s], 0);  // not part of the load's clearing
  }
  EXPECT_EQ(Board_table[1].Port, 0);
  EXPECT_EQ(Board_table[2].In_use, 0);
  EXPECT_EQ(Board_table[2].Module[4].Board_module_used, 0);
  EXPECT_EQ(Dial_out_table[1].In_use, 0);
  EXPECT_EQ(Dial_out_table[1].Viide, 0);
}

}  // namespace
