#include "core/Controller_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "core/Channel_table.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "core/Object_updates.h"
#include "program/Shared_state.h"
#include "tests/Config_fixture.h"
#include "tests/Test_folder.h"

namespace {

class Controller_table_load : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Conf.data_path = dir.Path();
    Zero_station_flags_and_peripherals();
    Clear_status_object_requests();
  }
  void Kanal(int64_t kanal, const std::string& protocol, const std::string& in_use = "J") {
    cfg.Add("Kanal", {{"KANAL", kanal}, {"PROTOKOLL", protocol}, {"TOOS_J_E", in_use}});
  }
  void Kontr(int64_t kontr, int64_t kanal, Row more = {}) {
    Row r{{"KONTR", kontr}, {"KANAL", kanal}, {"TOOS_J_E", std::string("J")}};
    r.insert(r.end(), more.begin(), more.end());
    cfg.Add("Kontr", r);
  }
  void Load() {
    Load_channels();
    Load_controllers();
  }
  Test_folder dir;
  Memory_config cfg;
};

TEST_F(Controller_table_load, SlotsFollowTheRowsAndStopAt32) {
  Kanal(3, "iec");
  for (int k = 1; k <= 33; ++k) Kontr(k, 3);
  Load();
  Update_controller_counts();
  const Channel_record& ch = Channel_table[1];
  EXPECT_EQ(ch.Controller_count, 32);
  EXPECT_EQ(ch.Slot[1].Kontr, 1);
  EXPECT_EQ(ch.Slot[32].Kontr, 32);
  auto rows = cfg.Db().Read("Kanal", "KANAL");
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Int("KONTROLLEREID"), 32);
}

TEST_F(Controller_table_load, RowsFindTheirChannelByNumber) {
  Kanal(5, "iec");
  Kanal(261, "iec");  // refused: its controllers find no channel
  Kontr(1, 261);
  Kontr(2, 5);
  Kontr(3, 99);
  cfg.Add("Kontr", {{"KONTR", int64_t{4}}});  // no channel at all
  // KANAL 0 goes to the first record no Kanal row filled.
  Kontr(5, 0);
  Load();
  EXPECT_EQ(Channel_table[1].Controller_count, 1);
  EXPECT_EQ(Channel_table[1].Slot[1].Kontr, 2);
  EXPECT_EQ(Channel_table[2].Controller_count, 1);
  EXPECT_EQ(Channel_table[2].Slot[1].Kontr, 5);
  int total = 0;
  for (int c = 1; c <= Channel_count; ++c) total += Channel_table[c].Controller_count;
  EXPECT_EQ(total, 2);
}

struct Variant_case {
  const char* name;
  const char* protocol;
  std::optional<int64_t> prot_ver;
  int16_t prot_ver_loaded;
  uint8_t variant;
  int32_t link;
};

class Controller_variants : public Controller_table_load,
                            public ::testing::WithParamInterface<Variant_case> {};

TEST_P(Controller_variants, Load) {
  const auto& p = GetParam();
  Kanal(1, p.protocol);
  Row more{{"LINK_AADR", int64_t{7}}, {"LINK_AADR_PIKKUS", int64_t{2}}};
  if (p.prot_ver) more.push_back({"PROT_VER", *p.prot_ver});
  Kontr(1, 1, more);
  Load();
  const Controller_record& k = Channel_table[1].Slot[1];
  EXPECT_EQ(k.Prot_ver, p.prot_ver_loaded);
  EXPECT_EQ(k.Variant_104, p.variant);
  EXPECT_EQ(k.Link_aadr, p.link);
  EXPECT_EQ(k.Link_aadr_pikkus, p.link == 1 ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Controller_table, Controller_variants,
    ::testing::Values(Variant_case{"tcp_105", "iec_tcp_ip", 105, 104, 5, 1},
                      Variant_case{"tcp_106", "iec_tcp_ip", 106, 104, 4, 1},
                      Variant_case{"gprs4_204", "iec_gprs_4", 204, 104, 1, 1},
                      Variant_case{"tcp_101", "iec_b_tcp", 101, 101, 4, 7},
                      Variant_case{"serial_105_not_mapped", "iec", 105, 105, 105, 7},
                      Variant_case{"meter_104_keeps_link", "62056-21_t", 104, 104, 104, 7},
                      Variant_case{"ralvo_without_version", "ralvo", std::nullopt, 6, 6, 7},
                      Variant_case{"other_without_version", "iec", std::nullopt, 0, 0, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Controller_table_load, StationTables) {
  Kanal(1, "ralvo");
  Kanal(2, "iec");
  Kanal(3, "iec", "E");
  Kontr(1, 1, {{"RETR_AADR", int64_t{4}}, {"RALVO_AADR", int64_t{30}}});
  Kontr(2, 2, {{"RETR_AADR", int64_t{5}}, {"RALVO_AADR", int64_t{31}}});
  Kontr(3, 3, {{"RETR_AADR", int64_t{6}}, {"RALVO_AADR", int64_t{32}}});
  Kontr(4, 2, {{"RETR_AADR", int64_t{60}}, {"RALVO_AADR", int64_t{60}}});
  Load();
  EXPECT_EQ(Device_data_flags[4], 0);  // on a Ralvo channel
  EXPECT_EQ(Device_data_flags[5], 255);
  EXPECT_EQ(RLV_served_stations[4], 1);
  EXPECT_EQ(RLV_served_stations[6], 0);  // its channel is not in use
  EXPECT_EQ(RLV_served_stations[32], 1);  // the Ralvo address marks it anyway
  EXPECT_EQ(RLV_station_flags[31], 0);
  EXPECT_EQ(Channel_table[2].Slot[2].Retr_aadr, 60);  // marks no station, safely
}

TEST_F(Controller_table_load, FieldsAndAnOlderTableWithoutFailureColumns) {
  Kanal(1, "iec");
  Kontr(1, 1, {{"JUHTIM_KANAL", int64_t{2}}, {"AJA_KORR_J_E", std::string("y")},
               {"OLEKU_BI_IEC_S", int64_t{1000}}, {"RIKKE_TS", int64_t{9}},
               {"RIKKE_BI_IEC_S", int64_t{1005}}, {"KOMMENTAAR", std::string("LLL")}});
  Load();
  const Controller_record& k = Channel_table[1].Slot[1];
  EXPECT_EQ(k.Juhtim_kanal, 2);
  EXPECT_EQ(k.Control_channel, 2);
  EXPECT_EQ(k.Aja_korr_J_E, 1);
  EXPECT_EQ(k.RIKKE_TS, 1);
  EXPECT_EQ(k.RIKKE_BI_IEC_S, 1005);
  EXPECT_EQ(k.KOMMENTAAR, "LLL");
  EXPECT_EQ(k.Contr_state, State_not_yet_known);

  cfg.Db().Exec("ALTER TABLE Kontr DROP COLUMN RIKKE_BI_IEC_S");
  cfg.Db().Exec("ALTER TABLE Kontr DROP COLUMN RIKKE_TS");
  Load();
  EXPECT_EQ(Channel_table[1].Slot[1].RIKKE_TS, 0);
  EXPECT_EQ(Channel_table[1].Slot[1].RIKKE_BI_IEC_S, 0);
  EXPECT_EQ(Channel_table[1].Slot[1].Juhtim_kanal, 2);
}

class Comm_errors_file : public Controller_table_load {
 protected:
  void Write_file(size_t size, int channel, int slot, float requests, uint16_t errors, double reset) {
    std::string bytes(size, '\0');
    const size_t at = (channel - 1) * 512 + (slot - 1) * 16;
    if (at + 16 <= size) {
      std::memcpy(&bytes[at], &requests, 4);
      std::memcpy(&bytes[at + 4], &errors, 2);
      std::memcpy(&bytes[at + 8], &reset, 8);
    }
    dir.Write("Cnt_errs.pfl", bytes);
  }
};

TEST_F(Comm_errors_file, CountersComeBackAndSetTheStatisticsObjects) {
  Kanal(1, "iec");
  Kanal(2, "iec");
  Kontr(1, 1);
  for (int k = 2; k <= 4; ++k) Kontr(k, 2, {{"OLEKU_BI_IEC_S", int64_t{2000}}});
  Load();
  Write_file(76800, 2, 3, 12.5f, 7, 45000.25);
  Load_comm_errors();
  const Controller_record& k = Channel_table[2].Slot[3];
  EXPECT_EQ(k.Error_count, 7);
  EXPECT_FLOAT_EQ(k.Request_count, 12.5f);
  EXPECT_DOUBLE_EQ(k.Error_reset_time, 45000.25);
  const auto calls = Status_object_requests();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Set_AI_status_object 2001 7.00"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Set_AI_status_object 2003 12.50"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Set_AI_time_object 2002 45000.250000"), calls.end());
}

TEST_F(Comm_errors_file, ShortEmptyOrMissingFileChangesNothing) {
  Kanal(1, "iec");
  Kontr(1, 1);
  Load();
  Load_comm_errors();  // missing
  Write_file(0, 1, 1, 0, 0, 0);
  Load_comm_errors();  // empty
  Write_file(1000, 1, 1, 3.0f, 9, 1.0);
  Load_comm_errors();  // shorter than one record
  EXPECT_EQ(Channel_table[1].Slot[1].Error_count, 0);
  EXPECT_NE(dir.Read("cs_log.txt").find("Cnt_errs.pfl shorter than one record, not read"),
            std::string::npos);
  const auto calls = Status_object_requests();
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                           [](const std::string& c) { return c.rfind("Set_AI", 0) == 0; }));
}

}  // namespace
