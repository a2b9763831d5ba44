/*
 * Checks how Load_upper_channels turns rows of Ylem_kanal into Upper_channel_table records, and
 * what it leaves behind in the station tables, the mark slots and the log. A test builds a
 * Ylem_kanal_db, which puts an in-memory database in place and resets the globals, then adds rows,
 * loads, and reads the results from those globals. Rows must therefore be inserted after the
 * fixture exists and before the load. Where old contents matter, the table is dirtied just before
 * the load, so that a zero proves a wipe and not an untouched record.
 */
#include "core/Upper_channel_table.h"

#include <gtest/gtest.h>

#include <map>

#include "core/Config_store.h"
#include "core/Logs.h"
#include "core/Ralvo_images.h"
#include "core/State_codes.h"
#include "tests/Test_folder.h"

namespace {

// Has eight columns that Old_table_sql lacks: the six JUHTIM_ and OLEKU_ ones, LINK_AADR and
// ASDU_AADR. The older-table test expects 0 in the fields for exactly these, so a column added
// here may need a check there.
const char* const Full_table_sql =
    "CREATE TABLE Ylem_kanal (KANAL INTEGER PRIMARY KEY, PORT INTEGER, KIIRUS INTEGER, "
    "PAARSUS TEXT, DUPLEX_D_P TEXT, PROTOKOLL TEXT, PROT_VER INTEGER, LINK_AADR_PIKKUS INTEGER, "
    "ASDU_AADR_PIKKUS INTEGER, INF_OBJ_AADR_PIKKUS INTEGER, TOOS_J_E TEXT, RALVO_AADR INTEGER, "
    "JUHTIM_TS INTEGER, JUHTIM_TJ INTEGER, OLEKU_TS INTEGER, JUHTIM_BI_IEC_S INTEGER, "
    "JUHTIM_BO_IEC_S INTEGER, OLEKU_BI_IEC_S INTEGER, KOMMENTAAR TEXT, LINK_AADR INTEGER, "
    "ASDU_AADR INTEGER)";

// An older version of the table: no control-authority and state columns, no
// link and common address.
const char* const Old_table_sql =
    "CREATE TABLE Ylem_kanal (KANAL INTEGER PRIMARY KEY, PORT INTEGER, KIIRUS INTEGER, "
    "PAARSUS TEXT, DUPLEX_D_P TEXT, PROTOKOLL TEXT, PROT_VER INTEGER, LINK_AADR_PIKKUS INTEGER, "
    "ASDU_AADR_PIKKUS INTEGER, INF_OBJ_AADR_PIKKUS INTEGER, TOOS_J_E TEXT, RALVO_AADR INTEGER, "
    "KOMMENTAAR TEXT)";

// With none there is still a database, just without the table; that is a different case from
// having no database at all, which a test gets by calling Set_config_db(nullptr) itself.
enum class Table_kind { full, old, none };

// A configuration database in memory with a Ylem_kanal table (or none), put
// in place of Database1's for one test; the log goes into a folder of its own.
class Ylem_kanal_db {
 public:
  // The data path is set first, so that whatever gets logged from here on lands in the test's own
  // folder.
  explicit Ylem_kanal_db(Table_kind kind = Table_kind::full) {
    Conf.data_path = dir.Path();
    auto d = Config_database::Open_memory(kind == Table_kind::full);
    // The table is created only if Open_memory(true) has not already made it; a second CREATE
    // TABLE of the same name would fail.
    if (kind == Table_kind::full && !d->Has_table("Ylem_kanal")) d->Exec(Full_table_sql);
    if (kind == Table_kind::old) d->Exec(Old_table_sql);
    // The plain pointer has to be taken before the move on the next line, which leaves d empty.
    db_ = d.get();
    Set_config_db(std::move(d));
    Reset_station_images();
    // Fixed start values, so that a test does not inherit positions from the one before. A test
    // that needs others must set them after constructing the fixture.
    Event_ring_write_index = 1;
    Time_mark_slot = 1;
  }
  // The body runs before the members are destroyed, so the logs are closed while dir, and the
  // folder behind it, still exists.
  ~Ylem_kanal_db() {
    Set_config_db(nullptr);
    Close_all_logs();
  }
  // A copy would run the teardown of the shared database and logs a second time.
  Ylem_kanal_db(const Ylem_kanal_db&) = delete;
  Ylem_kanal_db& operator=(const Ylem_kanal_db&) = delete;

  // Columns not named are left out of the INSERT and so become NULL, as the tables declare no
  // defaults. KANAL is added here and must not appear in the map too.
  void Row(int64_t kanal, const std::map<std::string, Db_value>& columns = {}) {
    std::vector<std::string> names{"KANAL"};
    std::vector<Db_value> values{kanal};
    for (const auto& [name, value] : columns) {
      names.push_back(name);
      values.push_back(value);
    }
    db_->Insert("Ylem_kanal", names, values);
  }
  // An in-use IEC-104 upper channel with the given parity text.
  void Iec104_row(int64_t kanal, const std::string& paarsus, const std::string& in_use = "J",
                  int64_t prot_ver = 104) {
    // PAARSUS serves two purposes: a letter gives the parity, a digit other than 0 is the key of a
    // redundancy group. Changing in_use or prot_ver gives rows that test who may join a group.
    Row(kanal, {{"TOOS_J_E", in_use},
                {"PROTOKOLL", std::string("iec_tcp_ip")},
                {"PROT_VER", prot_ver},
                {"PAARSUS", paarsus}});
  }
  std::string Log() const { return dir.Read("cs_log.txt"); }

  Test_folder dir;

 private:
  // Does not own the database and does not follow later Set_config_db calls, so Row belongs before
  // a test replaces it.
  Config_database* db_ = nullptr;
};

// Leaves marks in the table that a load must wipe out.
void Dirty_the_table() {
  // Each value differs from what Expect_table_zeroed wants, Link_state included. Record 0 is left
  // alone, since loading fills records from 1.
  for (int i = 1; i <= Upper_channel_count; ++i) {
    Upper_channel_table[i].Kanal = 99;
    Upper_channel_table[i].In_use = 1;
    Upper_channel_table[i].Group_leader = 3;
    Upper_channel_table[i].Link_state = State_not_yet_known;
    Upper_channel_table[i].Ring_overflow = 1;
    Upper_channel_table[i].Data_transfer_on = 1;
    Upper_channel_table[i].KOMMENTAAR = "old";
  }
}

// Covers record 0 as well. The cleared Link_state is State_working; the number streamed after each
// check names the failing record.
void Expect_table_zeroed() {
  for (int i = 0; i <= Upper_channel_count; ++i) {
    const Upper_channel_record& u = Upper_channel_table[i];
    EXPECT_EQ(u.Kanal, 0) << i;
    EXPECT_EQ(u.In_use, 0) << i;
    EXPECT_EQ(u.Group_leader, 0) << i;
    EXPECT_EQ(u.Link_state, State_working) << i;
    EXPECT_EQ(u.Ring_overflow, 0) << i;
    EXPECT_EQ(u.Data_transfer_on, 0) << i;
    EXPECT_TRUE(u.KOMMENTAAR.empty()) << i;
  }
}

TEST(Upper_channel_table, AFullRowFillsEveryField) {
  Ylem_kanal_db t;
  // Both differ from the 1 set by the fixture, so a loader that ignored them would be noticed.
  Event_ring_write_index = 5000;
  Time_mark_slot = 7;
  t.Row(3, {{"PORT", int64_t{4}},
            {"KIIRUS", int64_t{9600}},
            {"PAARSUS", std::string("o")},
            {"DUPLEX_D_P", std::string("p")},
            {"PROTOKOLL", std::string("IEC")},
            {"PROT_VER", int64_t{101}},
            {"LINK_AADR_PIKKUS", int64_t{2}},
            {"ASDU_AADR_PIKKUS", int64_t{2}},
            {"INF_OBJ_AADR_PIKKUS", int64_t{3}},
            {"TOOS_J_E", std::string("y")},
            {"RALVO_AADR", int64_t{12}},
            {"JUHTIM_TS", int64_t{17}},
            {"JUHTIM_TJ", int64_t{18}},
            {"OLEKU_TS", int64_t{19}},
            {"JUHTIM_BI_IEC_S", int64_t{999901}},
            {"JUHTIM_BO_IEC_S", int64_t{999801}},
            {"OLEKU_BI_IEC_S", int64_t{123456789}},
            {"KOMMENTAAR", std::string("Põhjakeskus äärmiselt pikk nimi")},
            {"LINK_AADR", int64_t{7}},
            {"ASDU_AADR", int64_t{65535}}});
  Dirty_the_table();
  Load_upper_channels();

  // KANAL 3 is the only row and so lands in record 1: the record number is the row's position, not
  // its key.
  const Upper_channel_record& u = Upper_channel_table[1];
  EXPECT_EQ(u.Kanal, 3);
  EXPECT_EQ(u.Port, 4);
  EXPECT_EQ(u.Baud_index, 8);
  EXPECT_EQ(u.Parity, 1);
  EXPECT_EQ(u.RTS_mode, 1);
  EXPECT_EQ(u.Immediate_confirm, 0);
  EXPECT_EQ(u.Protocol_code, Upper_protocol_IEC);
  EXPECT_EQ(u.PROT_VER, 101);
  EXPECT_EQ(u.Variant_104, 0);
  EXPECT_EQ(u.Changed_only, 0);
  // The address 7 survives because PROT_VER is 101; a version loaded as 104 would replace it with
  // 1.
  EXPECT_EQ(u.LINK_AADR, 7);
  EXPECT_EQ(u.LINK_AADR_PIKKUS, 2);
  EXPECT_EQ(u.ASDU_AADR, 65535);
  EXPECT_EQ(u.ASDU_AADR_PIKKUS, 2);
  EXPECT_EQ(u.INF_OBJ_AADR_PIKKUS, 3);
  EXPECT_EQ(u.In_use, 1);
  EXPECT_EQ(u.Ralvo_aadr, 12);
  EXPECT_EQ(u.Juhtim_TS, 17);
  EXPECT_EQ(u.Juhtim_TJ, 18);
  EXPECT_EQ(u.Oleku_TS, 19);
  EXPECT_EQ(u.Juhtim_BI_IEC_S, 999901);
  EXPECT_EQ(u.Juhtim_BO_IEC_S, 999801);
  EXPECT_EQ(u.Oleku_BI_IEC_S, 123456789);
  // 20 characters, not 20 bytes: the letters with marks stay whole.
  EXPECT_EQ(u.KOMMENTAAR, "Põhjakeskus äärmisel");
  // Reading starts at the ring's newest entry; the run-time fields start clear.
  EXPECT_EQ(u.Ring_read_pos, 5000);
  EXPECT_EQ(Upper_mark_slot[1], 7);
  EXPECT_EQ(u.Ring_overflow, 0);
  EXPECT_EQ(u.Link_state, State_working);
  EXPECT_EQ(u.Data_transfer_on, 0);
  EXPECT_EQ(u.Group_leader, 0);
  // The rest of the table is empty.
  EXPECT_EQ(Upper_channel_table[2].Kanal, 0);
  EXPECT_EQ(Upper_channel_table[2].In_use, 0);
  EXPECT_EQ(Upper_mark_slot[2], 0);
  // The station it serves is marked in the Ralvo tables.
  EXPECT_EQ(RLV_served_stations[12], 1);
  // The flags run opposite to the served mark: station 12, served, has 1 and flags 0, while
  // station 11, not served, has 0 and flags 0xFF.
  EXPECT_EQ(RLV_station_flags[12], 0);
  EXPECT_EQ(Device_data_flags[12], 255);
  EXPECT_EQ(RLV_served_stations[11], 0);
  EXPECT_EQ(RLV_station_flags[11], 0xFF);
}

TEST(Upper_channel_table, ARowOfNullsLoadsDefaultsAndMarksStationZero) {
  Ylem_kanal_db t;
  t.Row(5);
  Load_upper_channels();
  const Upper_channel_record& u = Upper_channel_table[1];
  EXPECT_EQ(u.Kanal, 5);
  EXPECT_EQ(u.Baud_index, 1);  // no rate given: the first
  EXPECT_EQ(u.Port, 0);
  EXPECT_EQ(u.Parity, 0);
  EXPECT_EQ(u.RTS_mode, 0);
  EXPECT_EQ(u.Immediate_confirm, 0);
  EXPECT_EQ(u.In_use, 0);
  EXPECT_EQ(u.Protocol_code, Upper_protocol_none);
  EXPECT_EQ(u.PROT_VER, 0);
  EXPECT_EQ(u.LINK_AADR, 0);
  EXPECT_EQ(u.Oleku_BI_IEC_S, 0);
  EXPECT_TRUE(u.KOMMENTAAR.empty());
  // A NULL RALVO_AADR reads as station 0, which is marked although In_use is 0: marking does not
  // depend on the channel being in use.
  EXPECT_EQ(RLV_served_stations[0], 1);
  EXPECT_EQ(RLV_station_flags[0], 0);
  EXPECT_EQ(Device_data_flags[0], 255);
  for (int s = 1; s <= RLV_station_count; ++s) EXPECT_EQ(RLV_served_stations[s], 0) << s;
}

TEST(Upper_channel_table, VersionMapsToVariantAndChangedOnly) {
  struct Case {
    // Optional, so that a NULL version can be told from a number.
    std::optional<int64_t> prot_ver;
    uint8_t prot_ver_loaded, variant, changed_only;
  };
  // A version above 1000 sets Changed_only to 111 and is then treated as the rest: 1107 gives 107,
  // which loads as version 104 with variant 107. Plain 104 gets variant 109, and 101 keeps variant
  // 0.
  const Case cases[] = {
      {1104, 104, 109, 111}, {104, 104, 109, 0}, {107, 104, 107, 0},  {108, 104, 108, 0},
      {1107, 104, 107, 111}, {101, 101, 0, 0},   {1101, 101, 0, 111}, {std::nullopt, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prot_ver ? std::to_string(*c.prot_ver) : std::string("null"));
    Ylem_kanal_db t;
    std::map<std::string, Db_value> cols{{"LINK_AADR", int64_t{9}}, {"LINK_AADR_PIKKUS", int64_t{2}}};
    if (c.prot_ver) cols["PROT_VER"] = *c.prot_ver;
    // PROTOKOLL is not given, so these results come from PROT_VER alone.
    t.Row(1, cols);
    Load_upper_channels();
    const Upper_channel_record& u = Upper_channel_table[1];
    EXPECT_EQ(u.PROT_VER, c.prot_ver_loaded);
    EXPECT_EQ(u.Variant_104, c.variant);
    EXPECT_EQ(u.Changed_only, c.changed_only);
    // An IEC-104 upper channel has no link address of its own.
    EXPECT_EQ(u.LINK_AADR, c.prot_ver_loaded == 104 ? 1 : 9);
    // Follows the loaded version, not the stored one, so rows with 107, 108, 1104 and 1107 lose
    // their length of 2 as well.
    EXPECT_EQ(u.LINK_AADR_PIKKUS, c.prot_ver_loaded == 104 ? 1 : 2);
  }
}

TEST(Upper_channel_table, ProtocolKeywords) {
  // Case and white space at the ends are ignored, but the rest must match as a whole: "iec2" and
  // "iec tcp_ip" give 0 instead of passing for "iec".
  const std::pair<const char*, uint8_t> cases[] = {
      {"iec", 1},          {" Iec", 1},   {"iec_tcp_ip", 121}, {"IEC_TCP_IP ", 121}, {"ralvo", 2},
      {"RALVO\t", 2},      {"modbus", 0}, {"iec_b_tcp", 0},    {"iec2", 0},          {"", 0},
      {"iec tcp_ip", 0},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(Upper_protocol_code_of(text), code) << text;

  // The same keywords again through a real load, to show that the loader applies the mapping to
  // the column.
  Ylem_kanal_db t;
  t.Row(1, {{"PROTOKOLL", std::string("IEC_TCP_IP ")}});
  t.Row(2, {{"PROTOKOLL", std::string("ralvo")}});
  t.Row(3, {{"PROTOKOLL", std::string("modbus")}});
  Load_upper_channels();
  EXPECT_EQ(Upper_channel_table[1].Protocol_code, Upper_protocol_IEC_104);
  EXPECT_EQ(Upper_channel_table[2].Protocol_code, Upper_protocol_Ralvo);
  EXPECT_EQ(Upper_channel_table[3].Protocol_code, Upper_protocol_none);
}

TEST(Upper_channel_table, LineSettingsFromRateParityAndDuplex) {
  struct Case {
    Db_value kiirus, paarsus, duplex;
    uint8_t baud, parity, rts, immediate;
  };
  const Case cases[] = {
      {int64_t{9600}, std::string("E"), std::string("H"), 8, 2, 1, 0},
      {int64_t{115200}, std::string("e"), std::string("i"), 12, 2, 0, 1},
      {int64_t{110}, std::string("O"), std::string("I"), 1, 1, 0, 1},
      {int64_t{200}, std::string("N"), std::string("P"), 2, 0, 1, 0},
      {int64_t{150}, std::string("5"), std::string("h"), 0, 0, 1, 0},  // no such rate
      {std::monostate{}, std::monostate{}, std::monostate{}, 1, 0, 0, 0},
      {int64_t{19200}, std::string(""), std::string("D"), 9, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Ylem_kanal_db t;
    t.Row(1, {{"KIIRUS", c.kiirus}, {"PAARSUS", c.paarsus}, {"DUPLEX_D_P", c.duplex}});
    Load_upper_channels();
    const Upper_channel_record& u = Upper_channel_table[1];
    // The casts make the numbers print as digits; a uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << "baud " << int(c.baud) << " parity " << int(c.parity));
    EXPECT_EQ(u.Baud_index, c.baud);
    EXPECT_EQ(u.Parity, c.parity);
    EXPECT_EQ(u.RTS_mode, c.rts);
    EXPECT_EQ(u.Immediate_confirm, c.immediate);
  }
}

TEST(Upper_channel_table, RowsGoToRecordsInKeyOrderAndTheTwentyFirstIsNotRead) {
  Ylem_kanal_db t;
  // Inserted backwards; the table delivers them by KANAL.
  for (int i = 21; i >= 1; --i) t.Row(10 * i, {{"RALVO_AADR", int64_t{i}}, {"TOOS_J_E", std::string("J")}});
  // Keys run from 10 to 210, all within 0..255, so the last row is left out for its position and
  // not for its key.
  Load_upper_channels();
  for (int n = 1; n <= Upper_channel_count; ++n) {
    EXPECT_EQ(Upper_channel_table[n].Kanal, 10 * n) << n;
    EXPECT_EQ(RLV_served_stations[n], 1) << n;
  }
  EXPECT_EQ(Upper_channel_table[0].Kanal, 0);
  EXPECT_EQ(Upper_channel_table[0].In_use, 0);
  // Station 21 belongs to KANAL 210, the twenty-first row. It is a station that could be marked,
  // so a 0 here shows the row was never read.
  EXPECT_EQ(RLV_served_stations[21], 0);
  EXPECT_EQ(RLV_station_flags[21], 0xFF);
}

TEST(Upper_channel_table, RedundancyGroupsOfInUseIec104ChannelsWithTheSameDigit) {
  Ylem_kanal_db t;
  t.Row(1, {{"TOOS_J_E", std::string("J")}, {"PROTOKOLL", std::string("iec")}});
  t.Iec104_row(2, "1");
  t.Iec104_row(3, "E");
  t.Iec104_row(4, "1");
  t.Iec104_row(5, "1", "E");                  // not in use
  t.Row(6, {{"TOOS_J_E", std::string("J")}, {"PROT_VER", int64_t{101}}, {"PAARSUS", std::string("1")}});
  t.Iec104_row(7, "2");
  t.Iec104_row(8, "3");                       // a key without a partner
  t.Iec104_row(9, "2");
  t.Iec104_row(10, "2", "j", 1107);           // loads as IEC-104
  t.Iec104_row(11, "0");                      // 0 is no key
  t.Iec104_row(12, "0");
  Load_upper_channels();
  // The leader is the first channel of the group, and it names itself too: 2 and 4 share "1" and
  // get 2; 7, 9 and 10 share "2" and get 7. Channel 6 has the digit but not the IEC-104 protocol,
  // and 8 is alone, so both stay 0. Entry 0 is filler that makes the index equal the channel
  // number.
  const uint8_t expected[] = {0, 0, 2, 0, 2, 0, 0, 7, 0, 7, 7, 0, 0};
  for (int n = 1; n <= 12; ++n) EXPECT_EQ(Upper_channel_table[n].Group_leader, expected[n]) << n;
  // The digit is still a parity of none.
  EXPECT_EQ(Upper_channel_table[2].Parity, 0);
  EXPECT_EQ(Upper_channel_table[3].Parity, 2);
}

TEST(Upper_channel_table, AMissingTableLeavesTheTableEmptyAndIsLogged) {
  Ylem_kanal_db t(Table_kind::none);
  Dirty_the_table();
  // The load must clear the old records even when it finds nothing to read.
  Load_upper_channels();
  Expect_table_zeroed();
  EXPECT_NE(t.Log().find("Table Ylem_kanal not loaded"), std::string::npos);
}

TEST(Upper_channel_table, NoDatabaseLeavesTheTableEmptyAndIsLogged) {
  Ylem_kanal_db t;
  // Done after the fixture is built, so that the log folder is still in place for the message
  // checked below.
  Set_config_db(nullptr);
  Dirty_the_table();
  Load_upper_channels();
  Expect_table_zeroed();
  EXPECT_NE(t.Log().find("Table Ylem_kanal not loaded: no configuration database"),
            std::string::npos);
}

TEST(Upper_channel_table, AnOlderTableLoadsWithTheNewerFieldsZero) {
  Ylem_kanal_db t(Table_kind::old);
  // Names only columns that the old table has, as an INSERT with an unknown column would fail.
  t.Row(4, {{"PORT", int64_t{2}},
            {"PROTOKOLL", std::string("ralvo")},
            {"TOOS_J_E", std::string("J")},
            {"RALVO_AADR", int64_t{9}},
            {"LINK_AADR_PIKKUS", int64_t{1}},
            {"KOMMENTAAR", std::string("vana")}});
  Dirty_the_table();
  Load_upper_channels();
  const Upper_channel_record& u = Upper_channel_table[1];
  EXPECT_EQ(u.Kanal, 4);
  EXPECT_EQ(u.Port, 2);
  EXPECT_EQ(u.Protocol_code, Upper_protocol_Ralvo);
  EXPECT_EQ(u.In_use, 1);
  EXPECT_EQ(u.Ralvo_aadr, 9);
  EXPECT_EQ(u.LINK_AADR_PIKKUS, 1);
  EXPECT_EQ(u.KOMMENTAAR, "vana");
  EXPECT_EQ(u.Juhtim_TS, 0);
  EXPECT_EQ(u.Juhtim_TJ, 0);
  EXPECT_EQ(u.Oleku_TS, 0);
  EXPECT_EQ(u.Juhtim_BI_IEC_S, 0);
  EXPECT_EQ(u.Juhtim_BO_IEC_S, 0);
  EXPECT_EQ(u.Oleku_BI_IEC_S, 0);
  EXPECT_EQ(u.LINK_AADR, 0);
  EXPECT_EQ(u.ASDU_AADR, 0);
  EXPECT_EQ(RLV_served_stations[9], 1);
}

TEST(Upper_channel_table, NumbersTooWideForTheirFieldsKeepTheirLowBitsAndAreLogged) {
  Ylem_kanal_db t;
  // The low bits are what is left after removing whole multiples of the field's range: 300 - 256 =
  // 44, 70000 - 65536 = 4464, 5000000000 - 4294967296 = 705032704, and -1 becomes 255 in 8 bits.
  t.Row(1, {{"RALVO_AADR", int64_t{300}},  // low 8 bits: station 44
            {"JUHTIM_TS", int64_t{-1}},
            {"PORT", int64_t{70000}},
            {"OLEKU_BI_IEC_S", int64_t{5000000000}}});
  t.Row(300, {{"RALVO_AADR", int64_t{45}}});  // would wrap to upper channel 44
  t.Row(400, {});
  t.Row(2000, {{"RALVO_AADR", int64_t{46}}, {"TOOS_J_E", std::string("J")}});
  Load_upper_channels();
  const Upper_channel_record& u = Upper_channel_table[1];
  EXPECT_EQ(u.Ralvo_aadr, 44);
  EXPECT_EQ(u.Juhtim_TS, 255);
  EXPECT_EQ(u.Port, 4464);
  EXPECT_EQ(u.Oleku_BI_IEC_S, 705032704);
  EXPECT_EQ(RLV_served_stations[44], 1);
  // A refused row keeps its record empty; the rows after it keep their places.
  EXPECT_EQ(Upper_channel_table[2].Kanal, 0);
  EXPECT_EQ(Upper_channel_table[2].Ralvo_aadr, 0);
  // A refused row must not mark its station either, so the KANAL check has to come before the
  // marking.
  EXPECT_EQ(RLV_served_stations[45], 0);
  EXPECT_EQ(Upper_channel_table[3].Kanal, 0);
  EXPECT_EQ(Upper_channel_table[4].Kanal, 0);
  EXPECT_EQ(Upper_channel_table[4].In_use, 0);
  EXPECT_EQ(RLV_served_stations[46], 0);
  const std::string log = t.Log();
  // Two outcomes to keep apart: a wide value in an ordinary column is logged but still loaded cut
  // down, while a wide KANAL costs the whole row.
  EXPECT_NE(log.find("Ylem_kanal 1: RALVO_AADR 300 out of range"), std::string::npos);
  EXPECT_NE(log.find("Ylem_kanal 1: PORT 70000 out of range"), std::string::npos);
  EXPECT_NE(log.find("Ylem_kanal 300: KANAL outside 0..255, row refused"), std::string::npos);
  EXPECT_NE(log.find("Ylem_kanal 2000: KANAL outside 0..255, row refused"), std::string::npos);
}

TEST(Upper_channel_table, StationsAbove48AreNotMarked) {
  Ylem_kanal_db t;
  t.Row(1, {{"RALVO_AADR", int64_t{48}}});
  t.Row(2, {{"RALVO_AADR", int64_t{49}}});
  t.Row(3, {{"RALVO_AADR", int64_t{255}}});
  Load_upper_channels();
  EXPECT_EQ(RLV_served_stations[48], 1);
  EXPECT_EQ(Upper_channel_table[2].Ralvo_aadr, 49);  // still the IEC station's pause
  EXPECT_EQ(Upper_channel_table[3].Ralvo_aadr, 255);
  // Neither 49 nor 255 may end up marking a lower station by wrapping or clamping; station 48 is
  // the last that can be marked.
  for (int s = 0; s < 48; ++s) EXPECT_EQ(RLV_served_stations[s], 0) << s;
}

}  // namespace
