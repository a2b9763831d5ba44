#include "core/Control_authority.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Config_store.h"
#include "core/Logs.h"
#include "core/Object_persistence.h"
#include "core/Object_table.h"
#include "core/Ralvo_images.h"
#include "core/Object_updates.h"
#include "program/Shared_state.h"
#include "core/Upper_channel_table.h"
#include "platform/Clock.h"
#include "tests/Config_fixture.h"
#include "tests/Status_objects.h"
#include "tests/Test_folder.h"

namespace {

// A command object as the switches see it.
struct Obj {
  int32_t id;
  uint8_t tuup;
  uint8_t mode;
  int32_t group;
  std::vector<uint16_t> destinations;  // YT_KONTR_1 .. YT_KONTR_5
};

constexpr uint8_t Configured = 7;  // YT_JUHT_KANAL of every object
constexpr uint8_t Current = 9;     // Ctrl_channel before each switch

// The objects, then the status objects 9999gc of groups 0 to 2 (internal
// digital indications, off) for the value store to set.
void Fill(const std::vector<Obj>& objects) {
  const int status = 30;
  Allocate_object_table(static_cast<int32_t>(objects.size()) + status + 1);
  int32_t p = 0;
  for (const Obj& d : objects) {
    Object_record& o = Object_table[static_cast<size_t>(++p)];
    o.MOOTMISE_ID = d.id;
    o.TUUP = d.tuup;
    o.KONV_TUUP = d.mode;
    o.GRUPI_ID = d.group;
    uint16_t* dest[] = {&o.YT_KONTR_1, &o.YT_KONTR_2, &o.YT_KONTR_3, &o.YT_KONTR_4, &o.YT_KONTR_5};
    for (size_t i = 0; i < d.destinations.size() && i < 5; ++i) *dest[i] = d.destinations[i];
    o.YT_JUHT_KANAL = Configured;
    o.Ctrl_channel = Current;
    o.Newest_slot = 1;
  }
  for (int i = 0; i < status; ++i) {
    Object_record& o = Object_table[static_cast<size_t>(++p)];
    o.MOOTMISE_ID = Authority_status_first + i;
    o.TUUP = Type_BI;
    o.KONV_TUUP = Mode_INTERNAL;
    o.Newest_slot = 1;
    o.Object_value_ring.Value[1] = 1;
    o.Object_value_ring.Type_id[1] = 1;
  }
  Object_count = p;
  Rebuild_object_index();
}

std::map<int32_t, uint8_t> Ctrl_channels() {
  std::map<int32_t, uint8_t> m;
  for (int32_t p = 1; p <= Object_count; ++p) {
    const Object_record& o = Object_table[static_cast<size_t>(p)];
    if (o.MOOTMISE_ID < Authority_status_first) m[o.MOOTMISE_ID] = o.Ctrl_channel;
  }
  return m;
}

// Group g's status objects: channel on set to `on`, the others to `off`.
std::map<int32_t, int> Group_status(int group, int channel_on, bool others_off = true) {
  std::map<int32_t, int> m;
  for (int c = 0; c <= 9; ++c) {
    if (c == channel_on)
      m[Authority_status_first + 10 * group + c] = 1;
    else if (others_off)
      m[Authority_status_first + 10 * group + c] = 0;
  }
  return m;
}

bool Bit(int station, int bit) {
  return (RLV_status_bytes[station][(bit - 1) / 8] >> ((bit - 1) % 8)) & 1;
}

class Control_authority : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Conf.data_path = dir.Path();
    Set_sys_clock(&clock);
    Clear_status_object_requests();
    Object_save_request = 0;
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    for (auto& ch : Channel_table) ch = Channel_record{};
    Reset_station_images();
    Create_station_rings();
    for (auto& w : RLV_ring_write_index) w = 0;
  }
  void TearDown() override {
    Allocate_object_table(1);
    for (auto& u : Upper_channel_table) u = Upper_channel_record{};
    for (auto& ch : Channel_table) ch = Channel_record{};
    Reset_station_images();
    Create_station_rings();
    for (auto& w : RLV_ring_write_index) w = 0;
    Object_save_request = 0;
    Set_config_db(nullptr);
    Close_all_logs();
    Set_sys_clock(nullptr);
  }
  // Upper channels 1 (Kanal 2), 2 (Kanal 3) on Ralvo station 5 and 3
  // (Kanal 4) on station 6 without a status object.
  static void Upper_channels() {
    struct U {
      uint8_t kanal, station, ts;
      int32_t status;
    };
    const U u[] = {{2, 5, 9, 5001}, {3, 5, 10, 5002}, {4, 6, 1, 0}};
    for (int r = 0; r < 3; ++r) {
      Upper_channel_record& rec = Upper_channel_table[r + 1];
      rec.Kanal = u[r].kanal;
      rec.Ralvo_aadr = u[r].station;
      rec.Juhtim_TS = u[r].ts;
      rec.Juhtim_BI_IEC_S = u[r].status;
    }
    // Station 5: bit 9 clear, bit 10 set; station 6: bit 1 clear.
    RLV_status_bytes[5][1] = 0x02;
    RLV_status_bytes[6][0] = 0x00;
  }

  Test_folder dir;
  Fake_clock clock{Time_record{2024, 3, 4, 7, 9, 5, 0, 0}};
};

// ---------------------------------------------------------------------------
// The command objects 9998gc

const std::vector<Obj> group_objects = {
    {1, Type_BO_D_SE, Mode_IEC_IEC, 1, {2}},
    {2, Type_BO_D_SE, Mode_IEC_IEC, 1, {3, 258}},  // 258 names no upper channel
    {3, Type_BO_S_SE, Mode_RLV_IEC, 1, {0, 0, 0, 0, 2}},
    {4, Type_BO_D_SE, Mode_IEC_IEC, 2, {2}},  // another group
    {5, Type_BO_D_SE, Mode_INTERNAL, 1, {2}},
    {6, Type_BO_D_SE, Mode_IEC_RLV, 1, {2}},
    {7, Type_BI, Mode_IEC_IEC, 1, {2}},  // not a command
    {8, Type_AO, Mode_IEC_IEC, 1, {2}},  // not a command of this kind
    {9, Type_BO_D103, Mode_MOD_IEC, 1, {2}},
};

TEST_F(Control_authority, ASwitchMovesTheGroupsCommandObjectsAndItsStatusObjects) {
  struct Case {
    const char* name;
    int32_t code;
    uint8_t on;
    std::map<int32_t, uint8_t> changed;  // objects whose Ctrl_channel is no longer Current
    std::map<int32_t, int> status;
  };
  const Case cases[] = {
      {"to channel 2", 999812, 1, {{1, 2}, {3, 2}, {9, 2}}, Group_status(1, 2)},
      {"to local control", 999810, 1, {{1, 254}, {2, 254}, {3, 254}, {9, 254}}, Group_status(1, 0)},
      {"back from channel 2",
       999812,
       0,
       {{1, Configured}, {3, Configured}, {9, Configured}},
       {{999912, 0}}},
      {"any other on takes back",
       999812,
       2,
       {{1, Configured}, {3, Configured}, {9, Configured}},
       {{999912, 0}}},
      {"back from local control",
       999810,
       0,
       {{1, Configured}, {2, Configured}, {3, Configured}, {9, Configured}},
       {{999910, 0}}},
      {"a channel no object is routed to", 999823, 1, {}, Group_status(2, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fill(group_objects);
    Clear_status_object_requests();
    Object_save_request = 0;
    Switch_control_authority(c.code, c.on);
    std::map<int32_t, uint8_t> expected;
    for (const Obj& o : group_objects) expected[o.id] = Current;
    for (const auto& [id, channel] : c.changed) expected[id] = channel;
    EXPECT_EQ(Ctrl_channels(), expected);
    EXPECT_EQ(Status_objects_set(), c.status);
    EXPECT_EQ(Object_save_request, 1);
  }
}

TEST_F(Control_authority, AnIdOutsideTheCommandObjectsChangesNothing) {
  const int32_t codes[] = {999799,
                           999900,
                           999912,
                           1999812,
                           -999812,
                           0,
                           std::numeric_limits<int32_t>::min(),
                           std::numeric_limits<int32_t>::max()};
  for (int32_t code : codes) {
    SCOPED_TRACE(code);
    Fill(group_objects);
    Clear_status_object_requests();
    const auto before = Ctrl_channels();
    Switch_control_authority(code, 1);
    EXPECT_EQ(Ctrl_channels(), before);
    EXPECT_TRUE(Status_objects_set().empty());
    EXPECT_TRUE(Status_object_requests().empty());
    EXPECT_EQ(Object_save_request, 0);
  }
}

TEST_F(Control_authority, TheLoadRestoresTheAuthorityItsStatusObjectsStored) {
  Memory_config cfg;
  cfg.Add("Objektid", {{"MOOTMISE_ID", int64_t{300}},
                       {"TUUP", std::string("BO_D_SE")},
                       {"KONV_TUUP", std::string("IEC->IEC")},
                       {"GRUPI_ID", int64_t{1}},
                       {"YT_KONTR_1", int64_t{2}},
                       {"YT_JUHT_KANAL", int64_t{7}}});
  cfg.Add("Objektid", {{"MOOTMISE_ID", int64_t{301}},
                       {"TUUP", std::string("BO_D_SE")},
                       {"KONV_TUUP", std::string("IEC->IEC")},
                       {"GRUPI_ID", int64_t{1}},
                       {"YT_KONTR_1", int64_t{3}},
                       {"YT_JUHT_KANAL", int64_t{7}}});
  cfg.Add("Objektid", {{"MOOTMISE_ID", int64_t{999912}},
                       {"TUUP", std::string("BI")},
                       {"KONV_TUUP", std::string("INTERNAL")},
                       {"VAARTUS", int64_t{2}}});
  cfg.Add("Objektid", {{"MOOTMISE_ID", int64_t{999913}},
                       {"TUUP", std::string("BI")},
                       {"KONV_TUUP", std::string("INTERNAL")},
                       {"VAARTUS", int64_t{1}}});
  Allocate_object_table(Object_table_row_count() + 1);
  Load_objects();
  EXPECT_EQ(Object_table[static_cast<size_t>(Find_object_by_ID(300))].Ctrl_channel, 2);
  EXPECT_EQ(Object_table[static_cast<size_t>(Find_object_by_ID(301))].Ctrl_channel, 7);
  EXPECT_EQ(Status_objects_set().at(999913), 0);
  EXPECT_EQ(Object_save_request, 1);
  Set_measurement_source(nullptr);
}

// ---------------------------------------------------------------------------
// The upper channels' own authority commands

const std::vector<Obj> channel_objects = {
    {1, Type_BO_D_SE, Mode_IEC_IEC, 0, {2}},   {2, Type_BO_D_SE, Mode_RLV_IEC, 0, {0, 0, 2}},
    {3, Type_BO_D_SE, Mode_COR_IEC, 0, {3}},  // routed to a channel outside the group
    {4, Type_BO_D_SE, Mode_MOD_IEC, 0, {2}},   {5, Type_BO_D_SE, Mode_INTERNAL, 0, {2}},
    {6, Type_BO_D_SE, Mode_DNP_IEC, 0, {258}}, {7, Type_AI, Mode_DNP_IEC, 0, {2}},
    {8, Type_BO_D_SE, Mode_IEC_RLV, 0, {2}},   {9, Type_BO_D_SE, Mode_COR_RLV, 0, {}},
    {10, Type_BO_D_SE, Mode_DNP_RLV, 0, {}},   {11, Type_BO_D_SE, Mode_MOD_RLV, 0, {}},
};

std::map<int32_t, uint8_t> With(std::map<int32_t, uint8_t> changed) {
  std::map<int32_t, uint8_t> m;
  for (const Obj& o : channel_objects) m[o.id] = Current;
  for (const auto& [id, c] : changed) m[id] = c;
  return m;
}

TEST_F(Control_authority, AnIECChannelTakesTheAuthorityOfItsGroupsObjects) {
  Upper_channels();
  Fill(channel_objects);
  Clear_status_object_requests();
  // Upper channel 2 (Kanal 3), member of the group led by upper channel 1.
  Take_control_authority(2, 1);
  EXPECT_EQ(Ctrl_channels(), With({{1, 3}, {2, 3}, {7, 3}}));
  EXPECT_EQ(Status_objects_set(), (std::map<int32_t, int>{{5001, 0}, {5002, 1}}));
  EXPECT_TRUE(Bit(5, 9));
  EXPECT_FALSE(Bit(5, 10));
  EXPECT_TRUE(Bit(6, 1));
  // Each change is a station event: the others' bits set, then its own cleared.
  EXPECT_EQ(RLV_ring_write_index[5], 2);
  EXPECT_EQ(Read_RLV_event(5, 1).Bytes[0], 9 - 1 + 32);
  EXPECT_EQ(Read_RLV_event(5, 2).Bytes[0], 10 - 1);
  EXPECT_EQ(Object_save_request, 0);

  Clear_status_object_requests();
  Release_control_authority();
  EXPECT_EQ(
      Ctrl_channels(),
      With({{1, Configured}, {2, Configured}, {3, Configured}, {6, Configured}, {7, Configured}}));
  EXPECT_EQ(Status_objects_set(), (std::map<int32_t, int>{{5001, 0}, {5002, 0}}));
  EXPECT_TRUE(Bit(5, 9));
  EXPECT_TRUE(Bit(5, 10));
  EXPECT_TRUE(Bit(6, 1));
}

TEST_F(Control_authority, ARalvoChannelTakesTheAuthorityOfItsControllersAndObjects) {
  Upper_channels();
  Fill(channel_objects);
  Controller_record& a = Channel_table[1].Slot[1];
  Controller_record& b = Channel_table[1].Slot[2];
  Controller_record& c = Channel_table[150].Slot[32];
  a.Control_channel = 7;
  a.Juhtim_kanal = 7;
  b.Control_channel = 255;  // any channel, and stays so
  b.Juhtim_kanal = 6;
  c.Control_channel = 0;
  c.Juhtim_kanal = 5;
  Clear_status_object_requests();

  RLV_take_control(3);  // Kanal 4
  EXPECT_EQ(a.Control_channel, 4);
  EXPECT_EQ(b.Control_channel, 255);
  EXPECT_EQ(c.Control_channel, 4);
  EXPECT_EQ(Ctrl_channels(), With({{2, 4}, {8, 4}, {9, 4}, {10, 4}}));
  EXPECT_EQ(Status_objects_set(), (std::map<int32_t, int>{{5001, 0}, {5002, 0}}));
  EXPECT_TRUE(Bit(5, 9));
  EXPECT_TRUE(Bit(5, 10));
  EXPECT_FALSE(Bit(6, 1));

  Clear_status_object_requests();
  RLV_release_control();
  EXPECT_EQ(a.Control_channel, 7);
  EXPECT_EQ(b.Control_channel, 6);
  EXPECT_EQ(c.Control_channel, 5);
  EXPECT_EQ(Ctrl_channels(),
            With({{2, Configured}, {8, Configured}, {9, Configured}, {10, Configured}}));
  EXPECT_EQ(Status_objects_set(), (std::map<int32_t, int>{{5001, 0}, {5002, 0}}));
  EXPECT_TRUE(Bit(6, 1));
}

TEST_F(Control_authority, UpperChannelRecordsOutsideTheTableChangeNothing) {
  Upper_channels();
  Fill(channel_objects);
  Channel_table[1].Slot[1].Control_channel = 7;
  Clear_status_object_requests();
  const auto before = Ctrl_channels();
  const uint8_t bits5 = RLV_status_bytes[5][1];
  for (auto [upper, group] :
       std::initializer_list<std::pair<int, int>>{{0, 1}, {21, 1}, {-5, 1}, {2, 0}, {2, 21}}) {
    SCOPED_TRACE(std::to_string(upper) + " in " + std::to_string(group));
    Take_control_authority(upper, group);
  }
  for (int upper : {0, 21, -1, std::numeric_limits<int>::max()}) RLV_take_control(upper);
  EXPECT_EQ(Ctrl_channels(), before);
  EXPECT_EQ(Channel_table[1].Slot[1].Control_channel, 7);
  EXPECT_EQ(RLV_status_bytes[5][1], bits5);
  EXPECT_EQ(RLV_ring_write_index[5], 0);
  EXPECT_TRUE(Status_object_requests().empty());
}

}  // namespace
