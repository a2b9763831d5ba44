// The value-ring and quality primitives of unit Common and its object lookups.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/Code_tables.h"
#include "core/Common.h"
#include "core/Protocol_codes.h"
#include "core/Object_table.h"
#include "core/Settings_file.h"
#include "program/Shared_state.h"
#include "core/Upper_channel_table.h"
#include "core/Hand_over.h"

namespace {

class Common_objects : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    saved_conf = Conf;
    Fresh();
  }
  void TearDown() override {
    Fresh();
    Conf = saved_conf;
  }
  void Fresh() {
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    Allocate_object_table(1);
    Boards_enabled = 0;
    Numeric_refresh_flag = 0;
  }
  // n zero objects at positions 1..n.
  void Objects(int32_t n) {
    Allocate_object_table(n + 1);
    Object_count = n;
  }
  Object_record& At(int32_t p) { return Object_table[static_cast<size_t>(p)]; }
  void Upper(int r, uint8_t protocol, uint8_t in_use = 1) {
    Upper_channel_table[r].Protocol_code = protocol;
    Upper_channel_table[r].In_use = in_use;
    Upper_channel_table[r].Kanal = static_cast<uint8_t>(r);
  }

  Settings saved_conf;
};

// --- Next_ring_index -------------------------------------------------------

struct Ring_case {
  const char* name;
  uint8_t newest;
  std::vector<uint8_t> protocols;   // of records 1..n
  std::vector<uint8_t> read_slots;  // of records 1..n, before
  uint8_t expect_slot;
  std::vector<uint8_t> expect_read;  // after
  uint8_t expect_all_pushed;
};

TEST_F(Common_objects, NextRingIndexPushesOnlyTheIecReadersStandingOnTheNewSlot) {
  const std::vector<Ring_case> cases = {
      {"one IEC reader a full ring behind", 5, {1}, {6}, 6, {7}, 1},
      {"a reader elsewhere is left alone", 5, {121}, {3}, 6, {3}, 0},
      {"19 wraps to 20, read slot 20 to 1", 19, {1}, {20}, 20, {1}, 1},
      {"20 wraps to 1", 20, {122}, {1}, 1, {2}, 1},
      {"all three IEC protocols count", 7, {1, 121, 122}, {8, 8, 8}, 8, {9, 9, 9}, 1},
      {"one of two pushed", 7, {1, 121}, {8, 4}, 8, {9, 4}, 0},
      {"Ralvo and unknown records are no readers", 7, {2, 0, 1}, {8, 8, 8}, 8, {8, 8, 9}, 1},
      {"no IEC record at all", 7, {2}, {8}, 8, {8}, 1},
      {"no upper channel", 3, {}, {}, 4, {}, 1},
      {"an unset newest slot starts at 1", 0, {1}, {1}, 1, {2}, 1},
  };
  for (const Ring_case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Objects(1);
    for (size_t i = 0; i < c.protocols.size(); ++i) {
      // In use or not makes no difference to the value ring.
      Upper(static_cast<int>(i + 1), c.protocols[i], i % 2 ? 0 : 1);
      At(1).Upper_read_slot[i + 1] = c.read_slots[i];
    }
    At(1).Newest_slot = c.newest;
    uint8_t all_pushed = 9;
    EXPECT_EQ(Next_ring_index(At(1), all_pushed), c.expect_slot);
    EXPECT_EQ(At(1).Newest_slot, c.expect_slot);
    EXPECT_EQ(all_pushed, c.expect_all_pushed);
    for (size_t i = 0; i < c.expect_read.size(); ++i)
      EXPECT_EQ(At(1).Upper_read_slot[i + 1], c.expect_read[i]) << "record " << i + 1;
  }
}

TEST_F(Common_objects, TakeNextRingSlotPushesButLeavesTheNewestSlotToTheWriter) {
  Objects(1);
  Upper(1, 1);
  At(1).Newest_slot = 9;
  At(1).Upper_read_slot[1] = 10;
  uint8_t all_pushed = 0;
  EXPECT_EQ(Take_next_ring_slot(At(1), all_pushed), 10);
  EXPECT_EQ(all_pushed, 1);
  EXPECT_EQ(At(1).Upper_read_slot[1], 11);
  EXPECT_EQ(At(1).Newest_slot, 9);
}

// The free slots before a centre that is taking data loses an unsent value:
// only IEC station records in use with data transfer on count, a member of a
// group reads through its leader's slot, and a passive member counts not.
TEST_F(Common_objects, LiveRingHeadroomCountsOnlyTheCentresTakingData) {
  struct Case {
    const char* name;
    uint8_t protocol, in_use, transfer, passive, leader;
    uint8_t read_slot;  // of the record read through
    int expect;
  };
  const Case cases[] = {
      {"all read", Upper_protocol_IEC_104, 1, 1, 0, 0, 7, 19},
      {"five unread", Upper_protocol_IEC_104, 1, 1, 0, 0, 2, 14},
      {"the next store pushes", Upper_protocol_IEC_104, 1, 1, 0, 0, 8, 0},
      {"wrapped", Upper_protocol_IEC_104, 1, 1, 0, 0, 17, 9},
      {"serial IEC station", Upper_protocol_IEC, 1, 1, 0, 0, 2, 14},
      {"no data transfer", Upper_protocol_IEC_104, 1, 0, 0, 0, 8, 19},
      {"not in use", Upper_protocol_IEC_104, 0, 1, 0, 0, 8, 19},
      {"passive member", Upper_protocol_IEC_104, 1, 1, 1, 0, 8, 19},
      {"read through the leader", Upper_protocol_IEC_104, 1, 1, 0, 2, 2, 14},
      {"a Ralvo channel", Upper_protocol_Ralvo, 1, 1, 0, 0, 8, 19},
  };
  Objects(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    Upper(1, c.protocol, c.in_use);
    Upper_channel_table[1].Data_transfer_on = c.transfer;
    Upper_channel_table[1].Passive_member = c.passive;
    Upper_channel_table[1].Group_leader = c.leader;
    At(1).Newest_slot = 7;
    for (int u = 1; u <= Upper_channel_count; ++u) At(1).Upper_read_slot[u] = 7;
    At(1).Upper_read_slot[c.leader ? c.leader : 1] = c.read_slot;
    EXPECT_EQ(Live_ring_headroom(At(1)), c.expect);
  }
}

// The stores of a thread under a watch leave the lowest headroom and its
// object; without a watch nothing is noted.
TEST_F(Common_objects, AHeadroomWatchKeepsTheObjectFurthestBehind) {
  Objects(2);
  Upper(1, Upper_protocol_IEC_104);
  Upper_channel_table[1].Data_transfer_on = 1;
  At(1).Newest_slot = 5;
  At(1).Upper_read_slot[1] = 3;  // 17 free
  At(2).Newest_slot = 5;
  At(2).Upper_read_slot[1] = 15;  // 9 free
  Note_ring_headroom(At(2));
  {
    Ring_headroom_watch watch;
    EXPECT_EQ(watch.Lowest(), 19);
    EXPECT_EQ(watch.Lowest_object(), nullptr);
    Note_ring_headroom(At(1));
    Note_ring_headroom(At(2));
    Note_ring_headroom(At(1));
    EXPECT_EQ(watch.Lowest(), 9);
    EXPECT_EQ(watch.Lowest_object(), &At(2));
    watch.Restart();
    EXPECT_EQ(watch.Lowest(), 19);
  }
}

TEST_F(Common_objects, MarkForUpperChannelsSetsEveryIecRecordInUseOrNot) {
  Objects(1);
  Upper(1, 1);
  Upper(2, 121, 0);
  Upper(3, 122);
  Upper(4, 2);
  Upper(20, 1);
  Mark_for_upper_channels(At(1));
  for (int r = 1; r <= Upper_channel_count; ++r) {
    const bool iec = r <= 3 || r == 20;
    EXPECT_EQ(At(1).Upper_pending[r], iec ? 1 : 0) << "record " << r;
  }
}

// --- Limit_flags, Quality_to_server_flags, Board_state_from_quality --------

struct Limit_case {
  float alarm_min, alarm_max, crit_min, crit_max;
  float value;
  uint8_t cause;
  int16_t expect;
};

TEST_F(Common_objects, LimitFlags) {
  const std::vector<Limit_case> cases = {
      {0, 0, 0, 0, 1e6f, 1, 0x00},       // no limits
      {0, 0, 0, 0, 1e6f, 3, 0x01},       // spontaneous causes add 0x01
      {0, 0, 0, 0, 5, 11, 0x01},         //
      {0, 0, 0, 0, 5, 12, 0x01},         //
      {0, 0, 0, 0, 5, 20, 0x00},         // interrogation is not spontaneous
      {10, 90, 0, 0, 5, 1, 0x44},        // low
      {10, 90, 0, 0, 95, 1, 0x24},       // high
      {10, 90, 0, 0, 10, 1, 0x00},       // equal to a limit violates nothing
      {10, 90, 0, 0, 90, 3, 0x01},       //
      {10, 90, 0, 0, 50, 3, 0x01},       // inside
      {0, 0, -20, 120, -25, 1, 0x14C},   // only the critical pair
      {0, 0, -20, 120, 130, 3, 0xAD},    // critical high, spontaneous
      {0, 0, -20, 120, -20, 1, 0x00},    //
      {10, 90, 0, 100, 95, 1, 0x24},     // high but not critical
      {10, 90, 0, 100, 105, 1, 0xAC},    // the critical result replaces it
      {10, 90, 5, 100, 3, 3, 0x14D},     //
      {0, 50, 0, 0, -1, 1, 0x44},        // one limit 0 is still a limit
      {60, 40, 0, 0, 50, 1, 0x24},       // both violated: the high test wins
  };
  for (const Limit_case& c : cases) {
    Object_record o;
    o.ALARMI_MIN = c.alarm_min;
    o.ALARMI_MAX = c.alarm_max;
    o.KRIITIL_ALARMI_MIN = c.crit_min;
    o.KRIITIL_ALARMI_MAX = c.crit_max;
    EXPECT_EQ(Limit_flags(o, c.cause, c.value), c.expect)
        << c.alarm_min << ".." << c.alarm_max << " crit " << c.crit_min << ".." << c.crit_max
        << " value " << c.value << " cause " << int(c.cause);
  }
}

TEST_F(Common_objects, QualityToServerFlags) {
  struct Case {
    int16_t flags, quality, expect;
  };
  const std::vector<Case> cases = {
      {0x0001, 0x00, 0x0001},                            // good quality keeps the flags
      {0x0025, 0x80, 0x0224},                            // invalid
      {0x0001, 0x40, static_cast<int16_t>(0x8000)},      // not topical
      {0x0001, 0x01, static_cast<int16_t>(0x8200)},      // overflow: both, 0x01 cleared
      {0x0044, 0xC0, static_cast<int16_t>(0x8244)},      // invalid and not topical
      {0x0001, 0x30, 0x0001},                            // substituted, blocked: nothing
      {0x0000, static_cast<int16_t>(0xFF80), 0x0200},    // high octet set too
  };
  for (const Case& c : cases) {
    int16_t f = c.flags;
    Quality_to_server_flags(f, c.quality);
    EXPECT_EQ(static_cast<uint16_t>(f), static_cast<uint16_t>(c.expect))
        << std::hex << c.flags << " " << c.quality;
  }
}

TEST_F(Common_objects, BoardStateFromQualityOnlyWhileBoardsAreEnabled) {
  Object_record o;
  o.Board_state = 77;
  Board_state_from_quality(0x44, o);
  EXPECT_EQ(o.Board_state, 77);
  EXPECT_EQ(Numeric_refresh_flag, 0);

  Boards_enabled = 1;
  struct Case {
    int16_t flags;
    uint8_t expect;
  };
  const std::vector<Case> cases = {
      {0x0000, 1},  {0x0001, 1},  {0x0044, 3},  {0x0024, 3},  {0x0004, 3},
      {0x014C, 5},  {0x00AC, 5},  {0x0008, 5},  {0x00A4, 5},  // 5 wins over 3
      {0x0002, 0x11}, {0x0200, 0x11}, {static_cast<int16_t>(0x8000), 0x11},
      {static_cast<int16_t>(0x8244), 0x13}, {0x02AC, 0x15},
  };
  for (const Case& c : cases) {
    Numeric_refresh_flag = 0;
    Board_state_from_quality(c.flags, o);
    EXPECT_EQ(o.Board_state, c.expect) << std::hex << c.flags;
    EXPECT_EQ(Numeric_refresh_flag, 1);
  }
}

// --- Object_ID_code ---------------------------------------------------------

TEST_F(Common_objects, ObjectIdCodeByTheGlobalIdFormat) {
  Conf.Global_ID_format = 1;
  EXPECT_EQ(Object_ID_code(5, 3), 3000005);
  EXPECT_EQ(Object_ID_code(999799, 0), 999799);
  Conf.Global_ID_format = 0;
  EXPECT_EQ(Object_ID_code(5, 3), 196613);
  EXPECT_EQ(Object_ID_code(5, 0), 5);
  // Large numbers and ids wrap to 32 bits rather than overflow.
  EXPECT_EQ(Object_ID_code(0x7FFFFFFF, 1), static_cast<int32_t>(0x8000FFFFu));
  Conf.Global_ID_format = 1;
  EXPECT_EQ(Object_ID_code(2000000000, 255), static_cast<int32_t>(2255000000u));
}

// --- Get_MOD_IEC_value --------------------------------------------------------

TEST_F(Common_objects, GetModIecValueTakesTheFirstModIecObjectOfTheId) {
  float v = 42;
  EXPECT_FALSE(Get_MOD_IEC_value(7, v));
  EXPECT_EQ(v, 42);  // empty table: left as it was

  Objects(4);
  At(1).MOOTMISE_ID = 7;  // same id, another mode
  At(1).KONV_TUUP = Mode_IEC_IEC;
  At(1).Running = 1;
  At(1).Object_value_ring.Value[1] = 111;
  At(1).Newest_slot = 1;
  At(2).MOOTMISE_ID = 7;
  At(2).KONV_TUUP = Mode_MOD_IEC;
  At(2).Newest_slot = 4;
  At(2).Object_value_ring.Value[4] = 12.5;
  At(3).MOOTMISE_ID = 7;  // a later MOD->IEC object of the id never decides
  At(3).KONV_TUUP = Mode_MOD_IEC;
  At(3).Running = 1;
  At(3).Newest_slot = 1;
  At(3).Object_value_ring.Value[1] = 99;

  v = 42;
  EXPECT_FALSE(Get_MOD_IEC_value(7, v));  // the first is not running
  EXPECT_EQ(v, 0);
  At(2).Running = 1;
  EXPECT_TRUE(Get_MOD_IEC_value(7, v));
  EXPECT_EQ(v, 12.5f);
  v = 42;
  EXPECT_FALSE(Get_MOD_IEC_value(8, v));
  EXPECT_EQ(v, 0);
  // A newest slot out of range (a corrupted record) reads as 0, not beyond the ring.
  At(2).Newest_slot = 200;
  EXPECT_TRUE(Get_MOD_IEC_value(7, v));
  EXPECT_EQ(v, 0);
}

// --- Lookups ------------------------------------------------------------------

TEST_F(Common_objects, FindInternalObject) {
  Objects(6);
  auto set = [&](int p, uint8_t type, uint8_t mode, int32_t id, int32_t yt_obj) {
    At(p).TUUP = type;
    At(p).KONV_TUUP = mode;
    At(p).MOOTMISE_ID = id;
    At(p).YT_OBJ = yt_obj;
  };
  set(1, Type_AI, Mode_IEC_IEC, 500, 0);   // not internal
  set(2, Type_BI, Mode_INTERNAL, 500, 0);  // another type
  set(3, Type_AI, Mode_INTERNAL, 600, 500);  // found by its upper address
  set(4, Type_AI, Mode_INTERNAL, 500, 0);  // later in table order
  set(5, Type_BO_D_E, Mode_INTERNAL, 700, 0);
  set(6, Type_BO_TIQO, Mode_INTERNAL, 701, 0);

  Object_record dummy;
  Object_record* o = &dummy;
  EXPECT_EQ(Find_internal_object(o, Type_AI, 500), 3);
  EXPECT_EQ(o, &At(3));
  EXPECT_EQ(Find_internal_object(o, Type_AI, 600), 3);
  EXPECT_EQ(Find_internal_object(o, Type_BI, 500), 2);
  EXPECT_EQ(Find_internal_object(o, 30, 700), 5);  // 30 stands for every BO type
  EXPECT_EQ(Find_internal_object(o, 30, 701), 6);
  EXPECT_EQ(Find_internal_object(o, Type_BO_D_E, 701), 0);
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(Find_internal_object(o, Type_AI, 12345), 0);
  // Id 0 is no object, even though objects carry YT_OBJ 0.
  EXPECT_EQ(Find_internal_object(o, Type_AI, 0), 0);
  EXPECT_EQ(o, nullptr);
  Objects(0);
  EXPECT_EQ(Find_internal_object(o, Type_AI, 500), 0);
}

TEST_F(Common_objects, FindBiObjectById) {
  const std::vector<std::pair<uint8_t, bool>> types = {
      {Type_BI, true},      {Type_BI_F, true},   {Type_BI_SGL, true},  {Type_BI_DBL_R, true},
      {Type_B_PS, true},    {Type_BI_ACK, true}, {Type_AI, false},     {Type_BO_S_E, false},
      {Type_II, false},     {Type_TIME, false},  {Type_unknown, false}};
  for (const auto& [type, found] : types) {
    Objects(2);
    At(1).TUUP = type;
    At(1).KONV_TUUP = Mode_DNP_IEC;  // any mode
    At(1).MOOTMISE_ID = 31;
    At(2).TUUP = Type_BI;
    At(2).YT_OBJ = 31;
    Object_record* o = nullptr;
    EXPECT_EQ(Find_BI_object_by_id(31, o), found ? 1 : 2) << int(type);
    EXPECT_EQ(o, found ? &At(1) : &At(2));
  }
  EXPECT_EQ(Find_BI_object_by_id(0), 0);
  EXPECT_EQ(Find_BI_object_by_id(32), 0);
  Objects(0);
  EXPECT_EQ(Find_BI_object_by_id(31), 0);
}

TEST_F(Common_objects, SlotTimeFromClock) {
  const Slot_time t = Slot_time_from_clock(Time_record{2024, 3, 4, 7, 9, 5, 33, 250});
  EXPECT_EQ(t.Milliseconds, 33000);  // the clock's own milliseconds are not added
  EXPECT_EQ(t.Minute, 5);
  EXPECT_EQ(t.Hour, 9);
  EXPECT_EQ(t.Day, 7);
  EXPECT_EQ(t.Month, 3);
  EXPECT_EQ(t.Year, 24);
  EXPECT_EQ(t.Source, Slot_source_own_clock);
}

}  // namespace
