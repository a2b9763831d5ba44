#include "core/Channel_table.h"
#include "core/Hand_over.h"

#include <gtest/gtest.h>

#include "core/Controller_table.h"
#include "core/Globals.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "core/Upper_channel_table.h"
#include "program/Shared_state.h"
#include "tests/Config_fixture.h"
#include "tests/Test_folder.h"

namespace {

class Channel_table_load : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Conf.data_path = dir.Path();  // the log lines of bad rows go here
    Failed_poll_limit = 6;
    Current_time_record.Set(Time_record{2024, 3, 0, 4, 10, 7, 0, 0});
    Zero_station_flags_and_peripherals();
  }
  // An in-use channel unless the row says otherwise.
  void Kanal(int64_t kanal, Row more = {}) {
    Row r{{"KANAL", kanal}};
    bool in_use_given = false;
    for (const auto& c : more) in_use_given = in_use_given || c.first == "TOOS_J_E";
    if (!in_use_given) r.push_back({"TOOS_J_E", std::string("J")});
    r.insert(r.end(), more.begin(), more.end());
    cfg.Add("Kanal", r);
  }
  std::string Log() const { return dir.Read("cs_log.txt"); }

  Test_folder dir;
  Memory_config cfg;
};

TEST_F(Channel_table_load, EmptyTableLeavesRecordsZeroWithStatesUnknown) {
  Channel_table[3].Kanal = 9;
  Load_channels();
  for (int c = 1; c <= Channel_count; ++c) {
    EXPECT_EQ(Channel_table[c].Kanal, 0);
    EXPECT_EQ(Channel_table[c].In_use, 0);
    for (int s = 1; s <= Controller_slots; ++s) ASSERT_EQ(Channel_table[c].Slot[s].Contr_state, State_not_yet_known);
  }
}

TEST_F(Channel_table_load, RowsGoToRecordsInKeyOrderAndThe151stIsNotRead) {
  // Inserted backwards: the key order decides the records.
  for (int k = 151; k >= 1; --k) Kanal(k, {{"PROTOKOLL", std::string("iec")}});
  Load_channels();
  EXPECT_EQ(Channel_table[1].Kanal, 1);
  EXPECT_EQ(Channel_table[150].Kanal, 150);
  EXPECT_EQ(Channel_table[150].Protocol_code, Protocol_iec);
}

TEST_F(Channel_table_load, ChannelNumberAbove255IsRefused) {
  Kanal(4);
  Kanal(261);
  Kanal(300);
  Load_channels();
  EXPECT_EQ(Channel_table[1].Kanal, 4);
  // The record of a refused row stays unused; the next row keeps its record.
  EXPECT_EQ(Channel_table[2].Kanal, 0);
  EXPECT_EQ(Channel_table[2].In_use, 0);
  EXPECT_NE(Log().find("Kanal 261: KANAL above 255, row refused"), std::string::npos);
}

struct Column_case {
  const char* name;
  Row columns;
  std::function<void(const Channel_record&)> check;
};

class Channel_columns : public Channel_table_load, public ::testing::WithParamInterface<Column_case> {};

TEST_P(Channel_columns, Row) {
  Kanal(7, GetParam().columns);
  Load_channels();
  GetParam().check(Channel_table[1]);
}

const Column_case column_cases[] = {
    {"keywords_lower_cased_and_trimmed", {{"PROTOKOLL", std::string(" IEC_TCP_IP ")}},
     [](const Channel_record& c) { EXPECT_EQ(c.Protocol_code, Protocol_iec_tcp_ip); }},
    {"unknown_keyword", {{"PROTOKOLL", std::string("x25")}},
     [](const Channel_record& c) { EXPECT_EQ(c.Protocol_code, Protocol_none); }},
    {"baud_rate", {{"KIIRUS", int64_t{9600}}}, [](const Channel_record& c) { EXPECT_EQ(c.Baud_index, 8); }},
    {"baud_rate_200", {{"KIIRUS", int64_t{200}}}, [](const Channel_record& c) { EXPECT_EQ(c.Baud_index, 2); }},
    {"baud_rate_not_in_table", {{"KIIRUS", int64_t{150}}},
     [](const Channel_record& c) { EXPECT_EQ(c.Baud_index, 0); }},
    {"baud_rate_null", {}, [](const Channel_record& c) { EXPECT_EQ(c.Baud_index, 1); }},
    {"parity", {{"PAARSUS", std::string("o")}}, [](const Channel_record& c) { EXPECT_EQ(c.Parity, 1); }},
    {"duplex_m_keys_and_is_manual", {{"DUPLEX_D_P", std::string("m")}}, [](const Channel_record& c) {
       EXPECT_EQ(c.RTS_mode, 1);
       EXPECT_EQ(c.RTS_manual, 1);
       EXPECT_EQ(c.Param_set_104, 1);
     }},
    {"duplex_null", {}, [](const Channel_record& c) {
       EXPECT_EQ(c.RTS_mode, 0);
       EXPECT_EQ(c.Param_set_104, 0);
     }},
    {"duplex_parameter_set", {{"DUPLEX_D_P", std::string("3")}},
     [](const Channel_record& c) { EXPECT_EQ(c.Param_set_104, 3); }},
    {"balanced_only_on_its_codes", {{"PROTOKOLL", std::string("iec")}, {"DUPLEX_D_P", std::string("B")}},
     [](const Channel_record& c) { EXPECT_EQ(c.Balanced_mode, 0); }},
    {"balanced", {{"PROTOKOLL", std::string("iec_bal-d")}, {"DUPLEX_D_P", std::string("s")}},
     [](const Channel_record& c) { EXPECT_EQ(c.Balanced_mode, 1); }},
    {"negative_delay_gives_0", {{"VIIDE", int64_t{-20}}}, [](const Channel_record& c) { EXPECT_EQ(c.Viide, 0); }},
    {"phone_star_digits", {{"TELEFONI_NR", std::string("*5551234")}}, [](const Channel_record& c) {
       EXPECT_EQ(c.TELEFONI_NR, "5551234");
       EXPECT_EQ(c.Phone_star, 1);
     }},
    {"phone_hash_letters", {{"TELEFONI_NR", std::string("#abc")}}, [](const Channel_record& c) {
       EXPECT_EQ(c.TELEFONI_NR, "");
       EXPECT_EQ(c.Phone_hash, 1);
     }},
    {"phone_letter", {{"TELEFONI_NR", std::string("modem")}},
     [](const Channel_record& c) { EXPECT_EQ(c.TELEFONI_NR, ""); }},
    {"phone_plus", {{"TELEFONI_NR", std::string("+3725551234")}},
     [](const Channel_record& c) { EXPECT_EQ(c.TELEFONI_NR, "+3725551234"); }},
    {"phone_star_keeps_all_20_digits", {{"TELEFONI_NR", std::string("*37255512345678901234")}},
     [](const Channel_record& c) {
       EXPECT_EQ(c.TELEFONI_NR, "37255512345678901234");
       EXPECT_EQ(c.Phone_star, 1);
     }},
    {"phone_hash_cut_to_20_after_the_mark", {{"TELEFONI_NR", std::string("#+3725551234567890123456")}},
     [](const Channel_record& c) {
       EXPECT_EQ(c.TELEFONI_NR, "+3725551234567890123");
       EXPECT_EQ(c.Phone_hash, 1);
     }},
    {"phone_ip_address_cut_to_20", {{"TELEFONI_NR", std::string("127.0.0.1:2405:extra:long")}},
     [](const Channel_record& c) { EXPECT_EQ(c.TELEFONI_NR, "127.0.0.1:2405:extra"); }},
    {"dialled_iec_gets_300_seconds_and_a_call",
     {{"PROTOKOLL", std::string("iec")}, {"TELEFONI_NR", std::string("5551234")}},
     [](const Channel_record& c) {
       EXPECT_EQ(c.KANALI_MAX_AEG, 300);
       EXPECT_EQ(c.Call_request, 1);
     }},
    {"tcp_channel_gets_no_call",
     {{"PROTOKOLL", std::string("iec_tcp_ip")}, {"TELEFONI_NR", std::string("127.0.0.1")}},
     [](const Channel_record& c) {
       EXPECT_EQ(c.KANALI_MAX_AEG, 0);
       EXPECT_EQ(c.Call_request, 0);
     }},
    {"no_interval", {}, [](const Channel_record& c) {
       EXPECT_EQ(c.KANALI_K_INTERV, -16);
       EXPECT_EQ(c.Next_connection, -16);
     }},
    {"interval_at_10_07", {{"KANALI_K_INTERV", int64_t{15}}},
     [](const Channel_record& c) { EXPECT_EQ(c.Next_connection, 7); }},
    {"ralvo_station_marked", {{"RALVO_AADR", int64_t{12}}}, [](const Channel_record& c) {
       EXPECT_EQ(c.Ralvo_aadr, 12);
       EXPECT_EQ(RLV_served_stations[12], 1);
       EXPECT_EQ(RLV_station_flags[12], 0);
       EXPECT_EQ(Device_data_flags[12], 255);
     }},
    {"no_ralvo_address_marks_station_0", {}, [](const Channel_record&) {
       EXPECT_EQ(RLV_served_stations[0], 1);
       EXPECT_EQ(RLV_served_stations[12], 0);
     }},
    {"ralvo_address_above_48_marks_nothing", {{"RALVO_AADR", int64_t{60}}}, [](const Channel_record&) {
       EXPECT_EQ(RLV_served_stations[0], 0);
     }},
    {"texts", {{"KOMMENTAAR", std::string("J\xC3\xA4rve")}, {"OLEKU_BI_IEC_S", int64_t{999001}}},
     [](const Channel_record& c) {
       EXPECT_EQ(c.KOMMENTAAR, "J\xC3\xA4rve");
       EXPECT_EQ(c.Oleku_BI_IEC_S, 999001);
     }},
    {"gprs_lowers_the_failed_poll_limit", {{"PROTOKOLL", std::string("iec_gprs_b")}},
     [](const Channel_record&) { EXPECT_EQ(Failed_poll_limit, 3); }},
    {"not_in_use", {{"TOOS_J_E", std::string("E")}}, [](const Channel_record& c) { EXPECT_EQ(c.In_use, 0); }},
};

INSTANTIATE_TEST_SUITE_P(Channel_table, Channel_columns, ::testing::ValuesIn(column_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Channel_table_load, NextConnectionAtFullQuarterAndWithALargerShift) {
  Kanal(1, {{"KANALI_K_INTERV", int64_t{15}}});
  Current_time_record.Set(Time_record{2024, 3, 0, 4, 10, 14, 0, 0});
  Load_channels();
  EXPECT_EQ(Channel_table[1].Next_connection, 0);
  Conf.periodical_gi_time_shift_to_earlier = 3;
  Load_channels();
  EXPECT_EQ(Channel_table[1].Next_connection, 13);
}

// A TCP channel's port above 32767 is stored as typed and read back by its
// users as the same port; past a TCP port it is logged.
TEST_F(Channel_table_load, APortUpTo65535LoadsAsItsSixteenBitsWithoutALogLine) {
  const int64_t ports[] = {1, 2404, 32767, 32768, 50000, 65535, -1};
  int64_t kanal = 0;
  for (const int64_t p : ports) Kanal(++kanal, {{"PROTOKOLL", std::string("modbus_tcp")}, {"PORT", p}});
  Load_channels();
  for (size_t n = 0; n < std::size(ports); ++n) {
    SCOPED_TRACE(ports[n]);
    EXPECT_EQ(Channel_table[n + 1].Port, static_cast<int16_t>(static_cast<uint16_t>(ports[n])));
    if (ports[n] >= 0) {
      EXPECT_EQ(static_cast<uint16_t>(Channel_table[n + 1].Port), ports[n]) << "the socket's port";
    }
  }
  EXPECT_EQ(Log().find("out of range"), std::string::npos) << Log();
}

TEST_F(Channel_table_load, OutOfRangeNumberIsLoggedWithTableKeyAndColumn) {
  Kanal(5, {{"PORT", int64_t{70000}}});
  Load_channels();
  EXPECT_EQ(Channel_table[1].Port, static_cast<int16_t>(70000 & 0xFFFF));
  EXPECT_NE(Log().find("Kanal 5: PORT 70000 out of range"), std::string::npos);
}

TEST_F(Channel_table_load, TextInANumberColumnIsLoggedWithTableKeyAndColumn) {
  Kanal(5, {{"PORT", std::string("abc")}});
  Load_channels();
  EXPECT_EQ(Channel_table[1].Port, 0);
  EXPECT_NE(Log().find("Kanal 5: PORT \"abc\" not a number"), std::string::npos) << Log();
}

// A database that fails while its rows are stepped (here a column computed
// at read time that overflows on the second row) stops that table's load with
// a log line; the rows before it stay and nothing escapes the loader.
TEST_F(Channel_table_load, DatabaseErrorWhileSteppingStopsTheLoadOfEachTable) {
  const char* const Bad = " ADD COLUMN BAD INTEGER GENERATED ALWAYS AS "
                          "(CASE WHEN ROW_BAD = 2 THEN abs(-9223372036854775807 - 1) ELSE 0 END) VIRTUAL";
  auto Failing = [&](const std::string& table, const std::string& key) {
    std::string sql = "ALTER TABLE " + table + Bad;
    sql.replace(sql.find("ROW_BAD"), 7, key);
    cfg.Db().Exec(sql);
  };
  Kanal(1);
  Kanal(2);
  Kanal(3);
  cfg.Add("Kontr", {{"KONTR", int64_t{1}}, {"KANAL", int64_t{1}}, {"TOOS_J_E", std::string("J")}});
  cfg.Add("Kontr", {{"KONTR", int64_t{2}}, {"KANAL", int64_t{1}}, {"TOOS_J_E", std::string("J")}});
  cfg.Add("Ylem_kanal", {{"KANAL", int64_t{1}}, {"TOOS_J_E", std::string("J")}});
  cfg.Add("Ylem_kanal", {{"KANAL", int64_t{2}}, {"TOOS_J_E", std::string("J")}});
  Failing("Kanal", "KANAL");
  Failing("Kontr", "KONTR");
  Failing("Ylem_kanal", "KANAL");

  EXPECT_NO_THROW(Load_upper_channels());
  EXPECT_NO_THROW(Load_channels());
  EXPECT_NO_THROW(Load_controllers());
  EXPECT_EQ(Upper_channel_table[1].Kanal, 1);
  EXPECT_EQ(Upper_channel_table[2].Kanal, 0);
  EXPECT_EQ(Channel_table[1].Kanal, 1);
  EXPECT_EQ(Channel_table[2].Kanal, 0);
  EXPECT_EQ(Channel_table[1].Controller_count, 1);
  for (const char* table : {"Ylem_kanal", "Kanal", "Kontr"})
    EXPECT_NE(Log().find(std::string("Table ") + table + ": step: integer overflow, load stopped"), std::string::npos)
        << table << "\n" << Log();
}

TEST(Upper_channel_columns, ATableWithoutItsRequiredColumnsStopsItsLoad) {
  Test_folder dir;
  Reset_shared_state();
  Conf.data_path = dir.Path();
  Memory_config cfg(false);
  cfg.Db().Exec("CREATE TABLE Ylem_kanal (KANAL INTEGER PRIMARY KEY, PORT INTEGER, TOOS_J_E TEXT)");
  cfg.Add("Ylem_kanal", {{"KANAL", int64_t{1}}, {"TOOS_J_E", std::string("J")}});
  Load_upper_channels();
  EXPECT_EQ(Upper_channel_table[1].Kanal, 0);
  EXPECT_EQ(Upper_channel_table[1].In_use, 0);
  EXPECT_NE(dir.Read("cs_log.txt").find("Table Ylem_kanal: column KIIRUS missing, load stopped"),
            std::string::npos);
}

TEST_F(Channel_table_load, RedundancyGroupsOfIec104Channels) {
  Kanal(1, {{"PROTOKOLL", std::string("iec_tcp_ip")}});
  Kanal(2, {{"PROTOKOLL", std::string("iec")}, {"PAARSUS", std::string("E")}});
  Kanal(3, {{"PROTOKOLL", std::string("iec_tcp_ip")}, {"PAARSUS", std::string("E")}});
  Kanal(4, {{"PROTOKOLL", std::string("iec_tcp_ip")}, {"PAARSUS", std::string("A")}});
  Kanal(5, {{"PROTOKOLL", std::string("iec_tcp_ip")}, {"PAARSUS", std::string("E")},
            {"DUPLEX_D_P", std::string("2")}});
  Kanal(6, {{"PROTOKOLL", std::string("iec_gprs_4")}, {"PAARSUS", std::string("E")}});
  Kanal(9, {{"PROTOKOLL", std::string("iec_tcp_ip")}, {"PAARSUS", std::string("E")}});
  Conf.test_message_period_104[0] = 60;
  Conf.test_message_period_104[1] = 30;
  Load_channels();
  // Records 3, 5 and 7 (KANAL 3, 5 and 9) share the key "E".
  EXPECT_EQ(Channel_table[3].Parity, 2);
  EXPECT_EQ(Channel_table[3].Group_leader, 3);
  EXPECT_EQ(Channel_table[3].Reserve_member, 0);
  EXPECT_EQ(Channel_table[5].Group_leader, 3);
  EXPECT_EQ(Channel_table[5].Reserve_member, 1);
  EXPECT_EQ(Channel_table[7].Group_leader, 3);
  EXPECT_EQ(Channel_table[7].Reserve_member, 1);
  // No partner: no group; a serial channel and a GPRS channel carry no key.
  EXPECT_EQ(Channel_table[4].Group_leader, 0);
  EXPECT_EQ(Channel_table[2].Group_leader, 0);
  EXPECT_EQ(Channel_table[6].Group_leader, 0);
  EXPECT_EQ(Timer_104_idle[3], 55);
  EXPECT_EQ(Timer_104_idle[5], 25);
  EXPECT_EQ(Timer_104_idle[4], 55);
  EXPECT_EQ(Timer_104_idle[1], 0);
}

TEST_F(Channel_table_load, PeripheralRecords) {
  Kanal(1, {{"PROTOKOLL", std::string("rlv_board")}, {"PORT", int64_t{3}}});
  Kanal(2, {{"PROTOKOLL", std::string("rlv_board")}, {"PORT", int64_t{4}}, {"VIIDE", int64_t{20}}});
  Kanal(3, {{"PROTOKOLL", std::string("dial_out")}, {"PORT", int64_t{5}}});
  Kanal(4, {{"PROTOKOLL", std::string("dial_out")}, {"PORT", int64_t{6}}});
  Kanal(5, {{"PROTOKOLL", std::string("num_board")}, {"PORT", int64_t{7}}, {"KIIRUS", int64_t{19200}}});
  Kanal(6, {{"PROTOKOLL", std::string("num_board")}, {"PORT", int64_t{8}}, {"TOOS_J_E", std::string("E")}});
  Load_channels();
  EXPECT_EQ(Board_table[1].Port, 4);  // the later mimic board row wins
  EXPECT_EQ(Board_table[1].Viide, 20);
  EXPECT_EQ(Board_table[1].In_use, 1);
  EXPECT_EQ(Board_table[1].Channel, 2);
  EXPECT_EQ(Dial_out_table[1].Port, 5);  // the earlier dial-out row wins
  EXPECT_EQ(Board_table[2].Port, 7);     // a row not in use describes nothing
  EXPECT_EQ(Board_table[2].Baud_index, 9);
}

TEST_F(Channel_table_load, BoardStatesAreKeptOnceABoardIsInUse) {
  struct Case {
    const char* protocol;
    uint8_t enabled;
  } cases[] = {{"dial_out", 0}, {"modbus", 0}, {"num_board", 1}};
  int64_t kanal = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    Kanal(++kanal, {{"PROTOKOLL", std::string(c.protocol)}, {"PORT", int64_t{3}}});
    Boards_enabled = 1 - c.enabled;
    Load_channels();
    EXPECT_EQ(Boards_enabled, c.enabled);
  }
}

TEST_F(Channel_table_load, OlderTableWithoutNewerColumns) {
  Memory_config old(false);
  old.Db().Exec(
      "CREATE TABLE Kanal (KANAL INTEGER PRIMARY KEY, PROTOKOLL TEXT, PORT INTEGER, KIIRUS INTEGER,"
      " PAARSUS TEXT, DUPLEX_D_P TEXT, KONTROLLEREID INTEGER, TOOS_J_E TEXT, VIIDE INTEGER,"
      " RALVO_AADR INTEGER, OLEKU_BI_IEC_S INTEGER, KOMMENTAAR TEXT, TELEFONI_NR TEXT)");
  old.Add("Kanal", {{"KANAL", int64_t{1}}, {"TOOS_J_E", std::string("J")},
                    {"PROTOKOLL", std::string("iec")}, {"TELEFONI_NR", std::string("5551234")}});
  Load_channels();
  const Channel_record& c = Channel_table[1];
  EXPECT_EQ(c.Protocol_code, Protocol_iec);
  EXPECT_EQ(c.Oleku_TS, 0);
  // The telephone group failed on its second column: the number is emptied.
  EXPECT_EQ(c.TELEFONI_NR, "");
  EXPECT_EQ(c.Call_request, 0);
  EXPECT_EQ(c.ERR_DELAY, 0);
}

TEST_F(Channel_table_load, MissingTableOrDatabaseIsLoggedAndLeavesTheTableEmpty) {
  {
    Memory_config empty(false);
    Load_channels();
    EXPECT_NE(Log().find("Table Kanal not loaded"), std::string::npos);
  }
  Set_config_db(nullptr);
  Load_channels();
  EXPECT_NE(Log().find("Table Kanal not loaded: no configuration database"), std::string::npos);
  EXPECT_EQ(Channel_table[1].Kanal, 0);
}

// The numbers are those the configurations and the other stations know; the
// named codes must keep them.
TEST(Channel_table, ProtocolKeywords) {
  const std::pair<const char*, uint8_t> cases[] = {
      {"iec", 1},          {"ralvo", 2},        {"iec_cour", 3},      {"dnp", 4},          {"modbus", 5},
      {"opc", 6},          {"iec_gprs", 11},    {"iec_gprs_b", 12},   {"iec_gprs_4", 14},  {"62056-21", 61},
      {"62056-21_g", 62},  {"62056-21_t", 63},  {"iec_bal-d", 100},   {"iec_tcp_ip", 121}, {"iec_b_tcp", 122},
      {"modbus_nw", 151},  {"modbus_tcp", 152}, {" Modbus_TCP\t", 152}, {"rlv_board", 0},   {"iec_gprs_5", 0},
      {"", 0},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(Protocol_code_of(text), code) << text;
}

TEST_F(Channel_table_load, InitialDialRequests) {
  Kanal(1, {{"PROTOKOLL", std::string("iec_tcp_ip")}, {"TELEFONI_NR", std::string("127.0.0.1")}});
  Kanal(2, {{"PROTOKOLL", std::string("iec")}});
  Load_channels();
  EXPECT_EQ(Channel_table[1].Call_request, 0);
  Request_initial_dial_calls();
  EXPECT_EQ(Channel_table[1].Call_request, 1);
  EXPECT_EQ(Channel_table[2].Call_request, 0);
}

}  // namespace
