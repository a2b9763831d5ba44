/*
 * Checks how rows of the configuration table Objektid become the records of Object_table, and how
 * those records are then sorted, indexed and looked up. Most tests insert rows into an in-memory
 * database, call Load from the fixture and compare the resulting records with expected numbers; a
 * few fill the table by hand or test a helper directly. The load also reaches into other global
 * tables, such as channel slots, board modules and served stations, so these must be prepared
 * before Load and are cleared around each test. Positions in Object_table count from 1, and
 * lookups use 0 to mean that nothing was found.
 */
#include "core/Object_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Channel_table.h"
#include "core/Config_store.h"
#include "core/Logs.h"
#include "core/Ralvo_images.h"
#include "core/Object_updates.h"
#include "program/Shared_state.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "tests/Test_folder.h"

namespace {

using Row = std::vector<std::pair<std::string, Db_value>>;

// The columns of Objektid.
const std::vector<std::pair<std::string, std::string>> objektid_columns = {
    {"MOOTMISE_ID", "INTEGER PRIMARY KEY"}, {"TUUP", "TEXT"}, {"AT_KONTR", "INTEGER"},
    {"AT_OBJ", "INTEGER"}, {"AT_VALJ_TUUP", "TEXT"}, {"KONV_TUUP", "TEXT"},
    {"YT_KONTR_1", "INTEGER"}, {"YT_OBJ", "INTEGER"}, {"NIMI", "TEXT"}, {"MIN_MAST_V", "REAL"},
    {"MAX_MAST_V", "REAL"}, {"VAARTUS", "REAL"}, {"MUUTUSE_AEG", "REAL"}, {"MUUTUSI", "INTEGER"},
    {"NULLIMISE_AEG", "REAL"}, {"ALAJAAMA_ID", "INTEGER"}, {"NORMAALOLEK", "REAL"},
    {"TUNNUSED", "INTEGER"}, {"LOKS", "REAL"}, {"YHIK", "TEXT"}, {"KOHTI", "INTEGER"},
    {"KOHTI_PEALE_KOMA", "INTEGER"}, {"ALARMI_MIN", "REAL"}, {"ALARMI_MAX", "REAL"},
    {"KRIITIL_ALARMI_MIN", "REAL"}, {"KRIITIL_ALARMI_MAX", "REAL"}, {"KAITSE_TUUP", "TEXT"},
    {"KAITSE_RAK_VOOL", "REAL"}, {"VOOLUTRAFO_NIMIVOOL", "REAL"}, {"YT_JUHT_KANAL", "INTEGER"},
    {"YT_KONTR_2", "INTEGER"}, {"YT_KONTR_3", "INTEGER"}, {"YT_KONTR_4", "INTEGER"},
    {"YT_KONTR_5", "INTEGER"}, {"GRUPI_ID", "INTEGER"}, {"DSIGN_ID", "INTEGER"},
    {"PRIORITEET", "INTEGER"}, {"NULLI_PIIR", "REAL"}, {"SUNDMUSE_SALV", "TEXT"},
    {"PERIOODIL_SALV", "TEXT"}, {"PERIOODIL_SALV_INTERV", "INTEGER"}, {"GLOBAALNE_ID", "INTEGER"},
    {"KOMMENTAAR", "TEXT"}, {"PASS_NIMI", "TEXT"}, {"AKT_NIMI", "TEXT"}, {"PASS_NIMI2", "TEXT"},
    {"AKT_NIMI2", "TEXT"}, {"NIMI_SKEEMIL", "TEXT"}, {"KILBI_KONTR", "INTEGER"},
    {"KK_VALJUND", "INTEGER"}, {"103_INF_NR", "INTEGER"}, {"ALARM", "TEXT"},
    {"INVERSIOON", "TEXT"}, {"DARSO_USE", "TEXT"},
};

// Builds the CREATE TABLE text, skipping the columns in left_out so that a test can imitate an
// older or incomplete table. The flag first drops only when a column is really written, so the
// commas stay right even if the leading column is left out. Names go through Sql_name; 103_INF_NR
// starts with a digit, which plain SQL does not accept as a bare identifier.
std::string Objektid_sql(const std::set<std::string>& left_out = {}) {
  std::string sql = "CREATE TABLE Objektid (";
  bool first = true;
  for (const auto& [name, type] : objektid_columns) {
    if (left_out.count(name)) continue;
    sql += (first ? "" : ", ") + Sql_name(name) + " " + type;
    first = false;
  }
  return sql + ")";
}

// These tables are globals that outlive a test. SetUp and TearDown both call this, so a slot,
// module or station marked by one test cannot change what the next one sees.
void Reset_shared_tables() {
  for (auto& ch : Channel_table) ch = Channel_record{};
  for (auto& b : Board_table) b = Board_record{};
  for (auto& s : RLV_served_stations) s = 0;
}

// Notes how many objects were loaded each time the load hands the main
// thread its pending work.
class Counting_dispatcher : public Main_dispatcher {
 public:
  // Posted work is dropped; this dispatcher exists to observe the calls of Process_pending.
  void Post(std::function<void()>) override {}
  // Object_count is read in the middle of the load, so each entry tells how far the load had come
  // when it handed over.
  void Process_pending() override { loaded_at_call.push_back(Object_count); }
  std::vector<int32_t> loaded_at_call;
};

// Gives each test an empty Objektid table in memory, a fixed clock and its own log folder, and
// offers helpers to insert rows, load them and find the results. The global pointers set here
// refer to members of the fixture, so TearDown has to detach them again.
class Object_table_load : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Conf.data_path = dir.Path();
    Set_sys_clock(&clock);
    Clear_status_object_requests();
    Reset_shared_tables();
    auto db = Config_database::Open_memory();
    // Objektid is created by hand only when the configuration schema is empty or has not already
    // made it; a second CREATE TABLE of the same name would fail.
    if (Config_schema_sql().empty() || !db->Has_table("Objektid")) db->Exec(Objektid_sql());
    // The load behaves differently when Objektid_p exists, so every test starts without it and the
    // authority test creates it when it needs it.
    db->Exec("DROP TABLE IF EXISTS Objektid_p");
    Set_config_db(std::move(db));
  }
  // Undoes the global settings. The clock is a member of the fixture and a dispatcher may be a
  // local of the test body, so neither pointer may stay set for the next test.
  void TearDown() override {
    Set_config_db(nullptr);
    Set_measurement_source(nullptr);
    Allocate_object_table(0);
    Reset_shared_tables();
    Set_main_loop(nullptr);
    Close_all_logs();
    Set_sys_clock(nullptr);
  }

  // Inserts one row given as column and value pairs. Tests name just the columns they care about;
  // in a table made by Objektid_sql the others stay null, which is how the null cases below arise.
  static void Add(const Row& row) {
    std::vector<std::string> names;
    std::vector<Db_value> values;
    for (const auto& [n, v] : row) {
      names.push_back(n);
      values.push_back(v);
    }
    Config_db()->Insert("Objektid", names, values);
  }
  // The extra place beyond the row count is for the zero record that follows the last object.
  // Allocating anew on each call lets a test change the rows and load again.
  static void Load() {
    Allocate_object_table(Object_table_row_count() + 1);
    Load_objects();
  }
  // Fails the test when the id is not found, but does not stop it: the reference is then to
  // element 0 of the table. The reference is into Object_table, so fetch it again after another
  // Load, which reallocates the table.
  static const Object_record& By_id(int32_t id) {
    const int32_t p = Find_object_by_ID(id);
    EXPECT_NE(p, 0) << "object " << id;
    return Object_table[static_cast<size_t>(p)];
  }
  // Counts exact matches of the whole recorded request, arguments included; each comparison adds 0
  // or 1.
  static int Calls_of(const std::string& call) {
    int n = 0;
    for (const auto& c : Status_object_requests()) n += c == call;
    return n;
  }
  // rfind with start position 0 can match at the very beginning only, so this is a prefix test. It
  // serves to show that no request of a kind was made, whatever its last argument.
  static int Calls_starting(const std::string& prefix) {
    int n = 0;
    for (const auto& c : Status_object_requests()) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  std::string Log() const { return dir.Read("cs_log.txt"); }

  Test_folder dir;
  // Time stands still at this value, so fields that the load fills from the clock can be compared
  // exactly.
  Fake_clock clock{Time_record{2024, 3, 1, 4, 9, 5, 0, 0}};
};

// With no rows the table must still have position 1, because callers may look at the record after
// the last object. Object_at refuses it and a search for id 0 must not find it, although its
// MOOTMISE_ID is 0.
TEST_F(Object_table_load, EmptyTableGivesNoObjects) {
  Load();
  EXPECT_EQ(Object_count, 0);
  ASSERT_GE(Object_table.size(), 2u);
  EXPECT_EQ(Object_table[1].Newest_slot, 0);  // the one record stays zero
  EXPECT_EQ(Object_table[1].Cour_bit_state, 0);
  EXPECT_EQ(Measurement_column_count, 0);
  EXPECT_TRUE(Measurement_log_columns().empty());
  EXPECT_EQ(Find_object_by_ID(0), 0);  // the zero record is not an object
  EXPECT_EQ(Object_at(1), nullptr);
  EXPECT_EQ(DARSO_USE_present, 1);
}

// One row and what must come of it. The first three fields are stored as TUUP, KONV_TUUP and
// VAARTUS; the rest are expected values. type_id is compared with both the ring slot and
// Cur_type_id, and quality with both the ring slot and Saved_quality.
struct Value_case {
  const char* tuup;
  Db_value mode;
  Db_value vaartus;
  uint8_t type_code;
  uint8_t ai_clr;
  double value;
  uint8_t type_id;
  int16_t quality;
  uint8_t changed;
  uint8_t running;
};

// A stored state packs two octets: the low one is the value and the high one the type. So 258,
// which is 0x0102, gives value 2 and type 1, and 7937, which is 0x1F01, gives value 1 with 0x1F
// turned into type 3. Most loaded values start with quality 0x40 and Changed 0; INTERNAL objects
// and the kinds kept across restarts start with quality 0 and Changed 1. Text that is no number,
// as in the "abc" case, loads as 0, and an unknown TUUP gets type code 0.
TEST_F(Object_table_load, TypesAndStoredValues) {
  const std::vector<Value_case> cases = {
      {"AI_CLR", "IEC->IEC", 3.5, 10, 1, 3.5, 9, 0x40, 0, 0},
      {"AI", "INTERNAL", 7.25, 10, 0, 7.25, 9, 0, 1, 0},
      {"AI", "IEC->IEC", Db_value{}, 10, 0, 0, 9, 0x40, 0, 0},
      {"BI", "IEC->IEC", 258.0, 20, 0, 2, 1, 0x40, 0, 0},
      {"BI", "IEC->IEC", 7937.0, 20, 0, 1, 3, 0x40, 0, 0},  // 0x1F01
      {"BI_DBL", "IEC->IEC", 0x0402, 27, 0, 2, 3, 0x40, 0, 0},
      // A double indication without a stored state is still a double one.
      {"BI_DBL", "IEC->IEC", Db_value{}, 27, 0, 0, 3, 0x40, 0, 0},
      {"BI_SGL", "IEC->IEC", 0x1E01, 26, 0, 1, 1, 0x40, 0, 0},
      {"BI_F", "IEC->IEC", 0x0A01, 21, 0, 1, 10, 0x40, 0, 0},  // other types kept
      {"BI", "IEC->IEC", Db_value{}, 20, 0, 0, 1, 0x40, 0, 0},
      {"BI", "IEC->IEC", -1.0, 20, 0, 255, 255, 0x40, 0, 0},
      {"BI", "INTERNAL", 0x0101, 20, 0, 1, 1, 0, 1, 0},
      // States kept across restarts are current at once, whatever the mode.
      {"BI_NGI", "IEC->IEC", 0x0202, 23, 0, 2, 1, 0, 1, 1},
      {"BI_RO_NG", "MOD->IEC", Db_value{}, 25, 0, 0, 1, 0, 1, 1},
      {"BI_SGL_R", "DNP->IEC", 7937.0, 28, 0, 1, 3, 0, 1, 1},
      {"BI_DBL_R", Db_value{}, 2.0, 29, 0, 2, 1, 0, 1, 1},
      {"BI_DBL_R", "IEC->IEC", Db_value{}, 29, 0, 0, 3, 0, 1, 1},
      {"II", "IEC->IEC", 12345.0, 60, 0, 12345, 15, 0x40, 0, 0},
      {"B_PS", "IEC->IEC", 1.0, 70, 0, 1, 0, 0, 0, 0},  // keeps quality 0
      {"AO", Db_value{}, 5.5, 80, 0, 5.5, 0, 0x40, 0, 0},
      {"AI", "IEC->IEC", "abc", 10, 0, 0, 9, 0x40, 0, 0},
      {"xx", "IEC->IEC", 1.0, 0, 0, 1, 0, 0x40, 0, 0},
  };
  // Ids start at 1, since 0 belongs to the zero record. The id is the case number, which lets the
  // checks find each record again wherever the sort has put it.
  for (size_t i = 0; i < cases.size(); ++i)
    Add({{"MOOTMISE_ID", static_cast<int64_t>(i + 1)}, {"TUUP", cases[i].tuup},
         {"KONV_TUUP", cases[i].mode}, {"VAARTUS", cases[i].vaartus}});
  Load();
  ASSERT_EQ(Object_count, static_cast<int32_t>(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Value_case& c = cases[i];
    const int32_t id = static_cast<int32_t>(i + 1);
    SCOPED_TRACE(std::string(c.tuup) + " case " + std::to_string(id));
    const Object_record& o = By_id(id);
    EXPECT_EQ(o.TUUP, c.type_code);
    EXPECT_EQ(o.AI_CLR_flag, c.ai_clr);
    EXPECT_EQ(o.Newest_slot, 1);
    EXPECT_DOUBLE_EQ(o.Object_value_ring.Value[1], c.value);
    EXPECT_EQ(o.Object_value_ring.Type_id[1], c.type_id);
    EXPECT_EQ(o.Cur_type_id, c.type_id);
    EXPECT_EQ(o.Object_value_ring.Quality[1], c.quality);
    EXPECT_EQ(o.Saved_quality, c.quality);
    EXPECT_EQ(o.Changed, c.changed);
    // The load starts these objects only.
    EXPECT_EQ(o.Running, c.running);
  }
  // Sums over the whole table as well: the five cases with running 1 are BI_NGI, BI_RO_NG,
  // BI_SGL_R and the two BI_DBL_R rows.
  int running = 0;
  for (int32_t p = 1; p <= Object_count; ++p) running += Object_table[static_cast<size_t>(p)].Running;
  EXPECT_EQ(running, 5);
  // Case 20 is the AO row, stored without a KONV_TUUP; a null mode gets its own code instead of 0.
  EXPECT_EQ(By_id(20).KONV_TUUP, 255);  // a null mode
}

// For most types the information number moves into the bits above the low octet of AT_OBJ and
// k103_INF_NR stays 0: 2 * 256 + 5 = 517, and 3 * 256 + 1 = 769. BO_TIQO and AO_BOS keep AT_OBJ as
// stored and hold the number in k103_INF_NR. A null number leaves AT_OBJ unchanged.
TEST_F(Object_table_load, InformationNumbersOf103) {
  struct Case {
    const char* tuup;
    int64_t at_obj;
    Db_value inf;
    int32_t want_at_obj;
    int32_t want_inf;
  };
  const std::vector<Case> cases = {
      {"AI", 5, 2, 517, 0},      {"BO_TIQO", 5, 2, 5, 2}, {"AO_BOS", 5, 2, 5, 2},
      {"AI", 5, Db_value{}, 5, 0}, {"BI", 0, 1, 256, 0},   {"AI_CLR", 1, 3, 769, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    Add({{"MOOTMISE_ID", static_cast<int64_t>(i + 1)}, {"TUUP", cases[i].tuup},
         {"AT_OBJ", cases[i].at_obj}, {"103_INF_NR", cases[i].inf}});
  Load();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Object_record& o = By_id(static_cast<int32_t>(i + 1));
    EXPECT_EQ(o.AT_OBJ, cases[i].want_at_obj) << i;
    EXPECT_EQ(o.k103_INF_NR, cases[i].want_inf) << i;
  }
}

// KOHTI_PEALE_KOMA carries two numbers: its last decimal digit is the count of decimals and the
// tens are the shift. For 6 and 12 that gives 2 decimals, shift 1 and 6 - 2 = 4 places left for
// KOHTI. With 1 and 3 the difference would be negative, and KOHTI becomes 10; with 3 and 3 it is
// 0.
TEST_F(Object_table_load, DisplayDigits) {
  struct Case {
    Db_value kohti, after_point;
    uint8_t want_kohti, decimals, shift;
  };
  const std::vector<Case> cases = {
      {6, 12, 4, 2, 1}, {1, 3, 10, 3, 0}, {5, 0, 5, 0, 0},
      {3, 3, 0, 3, 0},  {4, 20, 4, 0, 2}, {Db_value{}, Db_value{}, 0, 0, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    Add({{"MOOTMISE_ID", static_cast<int64_t>(i + 1)}, {"TUUP", "AI"},
         {"KOHTI", cases[i].kohti}, {"KOHTI_PEALE_KOMA", cases[i].after_point}});
  Load();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Object_record& o = By_id(static_cast<int32_t>(i + 1));
    EXPECT_EQ(o.KOHTI, cases[i].want_kohti) << i;
    EXPECT_EQ(o.Decimals, cases[i].decimals) << i;
    EXPECT_EQ(o.Decimal_shift, cases[i].shift) << i;
  }
}

// The sort key is AT_OBJ * 256 plus a number taken from AT_VALJ_TUUP, so objects sort by address
// first. Address 1 with "7" gives 256 + 7 = 263; "12C" contributes 140, that is 128 + 12, and
// "S_P" contributes 1. A negative address counts as 0. Of TUNNUSED 0x1004, the bit 0x1000 ends up
// in Server_subscribed and the remaining 4 in Quality_word.
TEST_F(Object_table_load, SortKeyAndQualityWord) {
  Add({{"MOOTMISE_ID", 1}, {"AT_OBJ", 0}, {"AT_VALJ_TUUP", "7"}, {"TUNNUSED", 0x1004}});
  Add({{"MOOTMISE_ID", 2}, {"AT_OBJ", 1}, {"AT_VALJ_TUUP", "7"}, {"TUNNUSED", 4}});
  Add({{"MOOTMISE_ID", 3}, {"AT_OBJ", 1}, {"AT_VALJ_TUUP", "12C"}});
  Add({{"MOOTMISE_ID", 4}, {"AT_OBJ", -3}, {"AT_VALJ_TUUP", "12C"}});
  Add({{"MOOTMISE_ID", 5}, {"AT_OBJ", 0x1000000}, {"AT_VALJ_TUUP", "S_P"}});
  Load();
  EXPECT_EQ(By_id(1).Sort_key, 7u);
  EXPECT_EQ(By_id(2).Sort_key, 263u);
  EXPECT_EQ(By_id(3).Sort_key, 396u);
  EXPECT_EQ(By_id(4).Sort_key, 140u);
  EXPECT_EQ(By_id(5).Sort_key, 1u);  // the shift keeps 32 bits
  EXPECT_EQ(By_id(1).Quality_word, 4);
  EXPECT_EQ(By_id(1).Saved_quality_word, 4);
  EXPECT_EQ(By_id(1).Server_subscribed, 1);
  EXPECT_EQ(By_id(2).Quality_word, 4);
  EXPECT_EQ(By_id(2).Server_subscribed, 0);
}

// Row 1 holds values that do not fit their fields, to pin down how each is cut or converted. Rows
// 2 and 3 cover a zeroing time that is null or not positive, which the load replaces by the
// current time.
TEST_F(Object_table_load, FieldsAndRingStart) {
  Add({{"MOOTMISE_ID", 1}, {"TUUP", "AI"}, {"KONV_TUUP", "iec->iec"},
       {"NIMI", std::string(60, 'a') + "õõõõõõõõõõ"}, {"YHIK", "m³/h²x"}, {"LOKS", 5.0},
       {"AT_KONTR", 70000}, {"YT_KONTR_1", 65537}, {"YT_KONTR_5", 12}, {"YT_JUHT_KANAL", 3},
       {"MIN_MAST_V", -10.0}, {"MAX_MAST_V", 1e300}, {"ALARMI_MAX", 90.0},
       {"KRIITIL_ALARMI_MIN", -5.0}, {"NULLI_PIIR", 0.5}, {"MUUTUSI", 17}, {"GRUPI_ID", 4},
       {"YT_OBJ", 4001}, {"NULLIMISE_AEG", 45000.25}, {"KK_VALJUND", -2}});
  Add({{"MOOTMISE_ID", 2}, {"TUUP", "AI"}});
  Add({{"MOOTMISE_ID", 3}, {"TUUP", "AI"}, {"NULLIMISE_AEG", -1.0}});
  Load();
  const Object_record& o = By_id(1);
  EXPECT_EQ(o.Seq_no, 1);
  // The mode was stored in lower case, so the comparison of mode names must ignore case.
  EXPECT_EQ(o.KONV_TUUP, 3);
  // The limit counts characters, not bytes: each õ takes two bytes in UTF-8, and cutting at 64
  // bytes would keep just two of them.
  EXPECT_EQ(o.NIMI, std::string(60, 'a') + "õõõõ");  // 64 characters
  EXPECT_EQ(o.YHIK, "m³/h²");
  // LOKS is stored as a percentage and kept as a fraction: 5.0 / 100 = 0.05.
  EXPECT_FLOAT_EQ(o.LOKS, 0.05f);
  // 70000 - 65536 = 4464. YT_KONTR_1 is cut the same way, 65537 becoming 1.
  EXPECT_EQ(o.AT_KONTR, 4464);  // cut to 16 bits
  EXPECT_EQ(o.YT_KONTR_1, 1);
  EXPECT_EQ(o.YT_KONTR_5, 12);
  EXPECT_EQ(o.YT_JUHT_KANAL, 3);
  // The controlling channel starts out as YT_JUHT_KANAL; the authority test shows what can change
  // it during the load.
  EXPECT_EQ(o.Ctrl_channel, 3);
  EXPECT_FLOAT_EQ(o.MIN_MAST_V, -10.0f);
  // 1e300 is beyond the range of a float, and the field holds infinity instead.
  EXPECT_TRUE(std::isinf(o.MAX_MAST_V));
  EXPECT_FLOAT_EQ(o.ALARMI_MAX, 90.0f);
  EXPECT_FLOAT_EQ(o.KRIITIL_ALARMI_MIN, -5.0f);
  EXPECT_FLOAT_EQ(o.NULLI_PIIR, 0.5f);
  EXPECT_EQ(o.MUUTUSI, 17);
  EXPECT_EQ(o.GRUPI_ID, 4);
  EXPECT_EQ(o.YT_OBJ, 4001);
  EXPECT_EQ(o.KK_VALJUND, -2);
  EXPECT_DOUBLE_EQ(o.NULLIMISE_AEG, 45000.25);
  const Date_time now = Time_record_to_date_time(clock.Local_now());
  EXPECT_DOUBLE_EQ(By_id(2).NULLIMISE_AEG, now);  // null
  EXPECT_DOUBLE_EQ(By_id(3).NULLIMISE_AEG, now);  // not above 0
  // Every reader starts at slot 1.
  for (int u = 1; u <= Upper_marks; ++u) EXPECT_EQ(o.Upper_read_slot[u], 1) << u;
  EXPECT_EQ(o.Server_sent_slot[1], 1);
  EXPECT_EQ(o.Server_sent_slot[2], 1);
  // A loaded object starts with 255 here, while the zero record keeps 0, as the test of the empty
  // table shows.
  EXPECT_EQ(o.Cour_bit_state, 255);
  EXPECT_EQ(o.Failure_latch, 0);
  EXPECT_EQ(o.Status_object_flag, 0);
}

// Id 12 has the lowest address, 88, and sorts to position 1, but its KILBI_KONTR keeps it out of
// the columns. The ten columns are then ids 11 down to 2, and id 1, the eleventh that qualifies,
// finds no room.
TEST_F(Object_table_load, MeasurementColumnsAreTheFirstTenInTableOrder) {
  // Ids 1..11 qualify, id 12 has a board module; AT_OBJ sorts them in the
  // reverse order of their ids.
  for (int id = 1; id <= 12; ++id)
    Add({{"MOOTMISE_ID", id}, {"TUUP", "AI"}, {"KONV_TUUP", "IEC->IEC"}, {"AT_OBJ", 100 - id},
         {"NIMI", "M" + std::to_string(id)}, {"VAARTUS", id * 1.5}, {"KK_VALJUND", 1},
         {"KILBI_KONTR", id == 12 ? 3 : 0}});
  Load();
  ASSERT_EQ(Measurement_column_count, 10);
  // Measurement_columns holds positions counted from 0, hence the + 1 to reach the record in
  // Object_table.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(Object_table[static_cast<size_t>(Measurement_columns[i] + 1)].MOOTMISE_ID, 11 - i)
        << i;
  const auto columns = Measurement_log_columns();
  ASSERT_EQ(columns.size(), 10u);
  EXPECT_EQ(columns[0].name, "M11");
  // Column 0 is id 11, stored with 11 * 1.5 = 16.5.
  EXPECT_DOUBLE_EQ(columns[0].value, 16.5);
  EXPECT_EQ(columns[0].quality, 0x40);
  EXPECT_EQ(columns[9].name, "M2");

  // The measurement log reads its columns from the table.
  ASSERT_TRUE(Start_CSV_log());
  // The log is stopped before its file is read back. The file name is not known beforehand, so the
  // folder is searched by prefix.
  Stop_CSV_log();
  std::string header;
  for (const auto& f : std::filesystem::directory_iterator(dir.Path()))
    if (f.path().filename().string().rfind("Measurement_log_", 0) == 0)
      header = dir.Read(f.path().filename().string());
  // Each object's name is followed by a Quality column, in the same order as
  // Measurement_log_columns.
  EXPECT_EQ(header.rfind("Aeg;M11;Quality;M10;Quality;", 0), 0u) << header;
}

// While loading, an object whose MOOTMISE_ID or YT_OBJ equals a slot's Oleku_BI_IEC_S sets that
// slot's controller state. A stored value 2 means on and gives State_failed; value 1 leaves the
// state as it was. The slots must therefore be filled before Load.
TEST_F(Object_table_load, ControllerStateFromStoredStateObject) {
  Channel_record& ch = Channel_table[2];
  ch.In_use = 1;
  // Indexed by slot number, so entry 0 is unused. Slot 4 repeats the id of slot 1 but is not in
  // use, and slot 5 has no state object.
  const int32_t state_ids[] = {0, 5001, 7002, 5003, 5001, 0};
  for (int s = 1; s <= 5; ++s) {
    ch.Slot[s].In_use = s != 4;
    ch.Slot[s].Oleku_BI_IEC_S = state_ids[s];
    ch.Slot[s].Contr_state = State_not_yet_known;
  }
  Channel_table[3].Slot[1].In_use = 1;  // a channel not in use
  Channel_table[3].Slot[1].Oleku_BI_IEC_S = 5001;
  Add({{"MOOTMISE_ID", 5001}, {"TUUP", "BI"}, {"KONV_TUUP", "INTERNAL"}, {"VAARTUS", 2.0}});
  // Matches slot 2 through YT_OBJ, as its own id 6000 is in no slot. 0x0102 has 2 in the low
  // octet, so it counts as on.
  Add({{"MOOTMISE_ID", 6000}, {"TUUP", "BI_DBL_R"}, {"YT_OBJ", 7002}, {"VAARTUS", 0x0102}});
  Add({{"MOOTMISE_ID", 5003}, {"TUUP", "BI"}, {"KONV_TUUP", "INTERNAL"}, {"VAARTUS", 1.0}});
  Load();
  EXPECT_EQ(ch.Slot[1].Contr_state, State_failed);    // by its id
  EXPECT_EQ(ch.Slot[2].Contr_state, State_failed);    // by its upper address
  EXPECT_EQ(ch.Slot[3].Contr_state, State_not_yet_known);  // stored off
  EXPECT_EQ(ch.Slot[4].Contr_state, State_not_yet_known);  // slot not in use
  // A slot without a state object is not matched by the objects' upper
  // address 0.
  EXPECT_EQ(ch.Slot[5].Contr_state, State_not_yet_known);
  EXPECT_EQ(Channel_table[3].Slot[1].Contr_state, State_not_yet_known);
}

// The load marks which board modules and which stations some object uses. BI objects mark modules
// of board 1 and AI objects those of board 2, provided the board is in use; AO marks neither. A
// station is taken from YT_KONTR_1 for the modes IEC->RLV and COR->RLV, but not for DNP->RLV or
// IEC->IEC.
TEST_F(Object_table_load, BoardModulesAndRalvoStations) {
  Board_table[1].In_use = 1;
  Add({{"MOOTMISE_ID", 1}, {"TUUP", "BI"}, {"KILBI_KONTR", 3}});
  Add({{"MOOTMISE_ID", 2}, {"TUUP", "AI"}, {"KILBI_KONTR", 4}});  // numeric board not in use
  Add({{"MOOTMISE_ID", 3}, {"TUUP", "BI_DBL"}, {"KILBI_KONTR", 33}});
  Add({{"MOOTMISE_ID", 4}, {"TUUP", "AO"}, {"KILBI_KONTR", 5}});  // neither kind
  Add({{"MOOTMISE_ID", 10}, {"KONV_TUUP", "IEC->RLV"}, {"YT_KONTR_1", 7}});
  Add({{"MOOTMISE_ID", 11}, {"KONV_TUUP", "COR->RLV"}, {"YT_KONTR_1", 48}});
  Add({{"MOOTMISE_ID", 12}, {"KONV_TUUP", "IEC->RLV"}, {"YT_KONTR_1", 49}});
  Add({{"MOOTMISE_ID", 13}, {"KONV_TUUP", "IEC->IEC"}, {"YT_KONTR_1", 9}});
  Add({{"MOOTMISE_ID", 14}, {"KONV_TUUP", "DNP->RLV"}, {"YT_KONTR_1", 10}});
  Load();
  EXPECT_EQ(Board_table[1].Module[3].Board_module_used, 1);
  EXPECT_EQ(Board_table[2].Module[4].Board_module_used, 0);
  EXPECT_EQ(Board_table[1].Module[5].Board_module_used, 0);
  EXPECT_EQ(Board_table[2].Module[5].Board_module_used, 0);
  EXPECT_EQ(RLV_served_stations[7], 1);
  EXPECT_EQ(RLV_served_stations[48], 1);
  EXPECT_EQ(RLV_served_stations[9], 0);
  EXPECT_EQ(RLV_served_stations[10], 0);

  // The same rows loaded again now mark module 4, so the result depends on Board_table as it
  // stands when Load runs.
  Board_table[2].In_use = 1;
  Load();
  EXPECT_EQ(Board_table[2].Module[4].Board_module_used, 1);
}

// Runs the same test with and without the table Objektid_p.
class Object_table_authority : public Object_table_load,
                               public ::testing::WithParamInterface<bool> {};

// Without Objektid_p, a status object stored on hands its command group to an upper channel, and
// each status object's state is requested again through Set_BI_status_object. With Objektid_p the
// load does neither, and Ctrl_channel keeps the value 7 from YT_JUHT_KANAL.
TEST_P(Object_table_authority, StatusObjectsRestoreTheAuthority) {
  const bool previous_table = GetParam();
  if (previous_table) Config_db()->Exec("CREATE TABLE Objektid_p (MOOTMISE_ID INTEGER)");
  // Commands of groups 1 and 9, routed to upper channels 1 and 9; they load
  // before the status objects, whose ids sort after theirs.
  Add({{"MOOTMISE_ID", 100}, {"TUUP", "BO_S_SE"}, {"KONV_TUUP", "IEC->IEC"}, {"GRUPI_ID", 1},
       {"YT_KONTR_1", 1}, {"YT_JUHT_KANAL", 7}});
  Add({{"MOOTMISE_ID", 101}, {"TUUP", "BO_S_SE"}, {"KONV_TUUP", "IEC->IEC"}, {"GRUPI_ID", 9},
       {"YT_KONTR_1", 9}, {"YT_JUHT_KANAL", 7}});
  // Ids 999899 and 1000000 lie just outside the status objects 999900 to 999999. Both are stored
  // on, so a range wrong by one at either end would show up as a request.
  Add({{"MOOTMISE_ID", 999899}, {"TUUP", "BI"}, {"KONV_TUUP", "INTERNAL"}, {"VAARTUS", 2.0}});
  Add({{"MOOTMISE_ID", 999900}, {"TUUP", "BI"}, {"KONV_TUUP", "INTERNAL"}});
  Add({{"MOOTMISE_ID", 999911}, {"TUUP", "BI"}, {"KONV_TUUP", "INTERNAL"}, {"VAARTUS", 2.0}});
  Add({{"MOOTMISE_ID", 999912}, {"TUUP", "BI"}, {"KONV_TUUP", "INTERNAL"}, {"VAARTUS", 1.0}});
  Add({{"MOOTMISE_ID", 999999}, {"TUUP", "BI"}, {"KONV_TUUP", "INTERNAL"}, {"VAARTUS", 0x0102}});
  Add({{"MOOTMISE_ID", 1000000}, {"TUUP", "BI"}, {"KONV_TUUP", "INTERNAL"}, {"VAARTUS", 2.0}});
  Load();
  if (previous_table) {
    // The authority comes from the previous table then.
    EXPECT_EQ(By_id(100).Ctrl_channel, 7);
    EXPECT_EQ(By_id(101).Ctrl_channel, 7);
    EXPECT_EQ(Calls_starting("Set_BI_status_object"), 0);
    return;
  }
  // 999911 stored on: group 1 goes to upper channel 1; 999999 stored on
  // (value 2 in the low octet): group 9 to channel 9. 999899 is no status
  // object, 1000000 lies outside the ids.
  EXPECT_EQ(By_id(100).Ctrl_channel, 1);
  EXPECT_EQ(By_id(101).Ctrl_channel, 9);
  // A stored 2 is requested as 1, and a stored 1 or null as 0. The on requests must come exactly
  // once; the off requests may be repeated.
  EXPECT_EQ(Calls_of("Set_BI_status_object 999911 1"), 1);
  EXPECT_EQ(Calls_of("Set_BI_status_object 999999 1"), 1);
  EXPECT_GE(Calls_of("Set_BI_status_object 999900 0"), 1);
  EXPECT_GE(Calls_of("Set_BI_status_object 999912 0"), 1);
  EXPECT_EQ(Calls_starting("Set_BI_status_object 999899"), 0);
  EXPECT_EQ(Calls_starting("Set_BI_status_object 1000000"), 0);
}

INSTANTIATE_TEST_SUITE_P(Object_table, Object_table_authority, ::testing::Bool(),
                         [](const auto& info) {
                           // These texts become part of the test names, where GoogleTest accepts
                           // letters and digits but no spaces.
                           return info.param ? "WithPreviousTable" : "WithoutPreviousTable";
                         });

// Some columns may be absent from the table. The first half loads a full table, where both "j" and
// "Y" switch INVERSIOON on and "N" leaves it off; the second half leaves four columns out.
TEST_F(Object_table_load, GuardedColumns) {
  Add({{"MOOTMISE_ID", 1}, {"TUUP", "AI"}, {"AT_OBJ", 5}, {"103_INF_NR", 2}, {"DSIGN_ID", 77},
       {"INVERSIOON", "j"}});
  Add({{"MOOTMISE_ID", 2}, {"TUUP", "BI"}, {"INVERSIOON", "Y"}});
  Add({{"MOOTMISE_ID", 3}, {"TUUP", "BI"}, {"INVERSIOON", "N"}});
  Load();
  EXPECT_EQ(DARSO_USE_present, 1);
  EXPECT_EQ(By_id(1).DSIGN_ID, 77);
  EXPECT_EQ(By_id(1).INVERSIOON, 1);
  EXPECT_EQ(By_id(2).INVERSIOON, 1);
  EXPECT_EQ(By_id(3).INVERSIOON, 0);
  Clear_DARSO_USE_present();
  EXPECT_EQ(DARSO_USE_present, 0);

  // An older table without them loads with those fields 0.
  Config_db()->Exec("DROP TABLE Objektid");
  Config_db()->Exec(Objektid_sql({"103_INF_NR", "INVERSIOON", "DSIGN_ID", "DARSO_USE"}));
  Add({{"MOOTMISE_ID", 1}, {"TUUP", "AI"}, {"AT_OBJ", 5}, {"NIMI", "P"}});
  Add({{"MOOTMISE_ID", 2}, {"TUUP", "BI"}, {"AT_OBJ", 6}});
  Load();
  ASSERT_EQ(Object_count, 2);
  EXPECT_EQ(DARSO_USE_present, 0);
  // Without 103_INF_NR nothing is added to the address, so the stored 5 stays.
  EXPECT_EQ(By_id(1).AT_OBJ, 5);
  EXPECT_EQ(By_id(1).DSIGN_ID, 0);
  EXPECT_EQ(By_id(1).INVERSIOON, 0);
  EXPECT_EQ(By_id(1).NIMI, "P");
}

// Unlike the guarded columns, NIMI is required. Its absence ends the load at the first row with no
// object counted, and the log names the column.
TEST_F(Object_table_load, TableWithoutARequiredColumnStopsTheLoad) {
  Config_db()->Exec("DROP TABLE Objektid");
  Config_db()->Exec(Objektid_sql({"NIMI"}));
  Add({{"MOOTMISE_ID", 1}, {"TUUP", "AI"}});
  Load();
  EXPECT_EQ(Object_count, 0);
  EXPECT_EQ(Object_table[1].MOOTMISE_ID, 0);  // the half-read record is not kept
  EXPECT_NE(Log().find("Table Objektid: column NIMI missing"), std::string::npos) << Log();
}

// Neither an absent table nor an absent database may break the row count or the load: both give 0
// objects and a line in the log.
TEST_F(Object_table_load, MissingTableOrDatabase) {
  Config_db()->Exec("DROP TABLE Objektid");
  EXPECT_EQ(Object_table_row_count(), 0);
  Load();
  EXPECT_EQ(Object_count, 0);
  EXPECT_EQ(DARSO_USE_present, 0);
  EXPECT_NE(Log().find("Table Objektid not loaded"), std::string::npos) << Log();

  Set_config_db(nullptr);
  EXPECT_EQ(Object_table_row_count(), 0);
  Load();
  EXPECT_EQ(Object_count, 0);
  // The longer text is needed here, because the shorter one is already in the log from the load
  // before.
  EXPECT_NE(Log().find("Table Objektid not loaded: no configuration database"), std::string::npos);
}

// The table size limits the load, not the row count: of five rows two are stored, and the rest are
// reported in the log.
TEST_F(Object_table_load, RowsBeyondTheBlockAreNotStored) {
  for (int id = 1; id <= 5; ++id) Add({{"MOOTMISE_ID", id}, {"TUUP", "AI"}});
  Allocate_object_table(3);  // room for two objects and the zero record
  Load_objects();
  EXPECT_EQ(Object_count, 2);
  // Positions 0 to 3: element 0, two objects, and the zero record at 3.
  ASSERT_EQ(Object_table.size(), 4u);
  EXPECT_EQ(Object_table[3].MOOTMISE_ID, 0);
  EXPECT_EQ(Object_table[3].Newest_slot, 0);
  EXPECT_EQ(Find_object_by_ID(3), 0);
  EXPECT_NE(Log().find("more rows than the object table holds"), std::string::npos);

  // Without any block the load still leaves one zero record.
  Object_table.clear();
  Load_objects();
  EXPECT_EQ(Object_count, 0);
  // Element 0 and one zero record at position 1.
  EXPECT_EQ(Object_table.size(), 2u);
}

// Covers orders that are awkward for a sort and checks that it is stable: equal keys keep the
// order of the rows. The index is checked along with it, since every id must lead to the position
// the sort gave its record.
TEST_F(Object_table_load, SortOrders) {
  struct Layout {
    const char* name;
    int (*at_obj)(int id);
  };
  const Layout layouts[] = {
      {"equal keys", [](int) { return 7; }},
      {"already sorted", [](int id) { return id; }},
      {"reverse", [](int id) { return 1000 - id; }},
      {"mixed", [](int id) { return (id * 37) % 11; }},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    Config_db()->Exec("DELETE FROM Objektid");
    for (int id = 1; id <= 40; ++id)
      Add({{"MOOTMISE_ID", id}, {"AT_OBJ", l.at_obj(id)}, {"AT_VALJ_TUUP", "S_P"}});
    Load();
    ASSERT_EQ(Object_count, 40);
    std::set<int32_t> ids;
    for (int p = 1; p <= Object_count; ++p) {
      const Object_record& o = Object_table[static_cast<size_t>(p)];
      ids.insert(o.MOOTMISE_ID);
      // Whole records move: the row number stays with its row.
      EXPECT_EQ(o.Seq_no, o.MOOTMISE_ID);
      // "S_P" adds 1 to the shifted address; address 7 gives 7 * 256 + 1 = 1793.
      EXPECT_EQ(o.Sort_key, static_cast<uint32_t>(o.AT_OBJ > 0 ? (o.AT_OBJ << 8) + 1 : 1));
      EXPECT_EQ(Find_object_by_ID(o.MOOTMISE_ID), p);
      if (p > 1) {
        const Object_record& prev = Object_table[static_cast<size_t>(p - 1)];
        EXPECT_LE(prev.Sort_key, o.Sort_key) << p;
        if (prev.Sort_key == o.Sort_key) {
          EXPECT_LT(prev.Seq_no, o.Seq_no) << p;
        }
      }
    }
    EXPECT_EQ(ids.size(), 40u);
  }
  // Bounds outside the table are kept inside it.
  Sort_objects(-5, 1000000);
  // A start after the end is an empty range; nothing is to be sorted and the call just has to
  // return.
  Sort_objects(3, 1);
  EXPECT_EQ(Object_count, 40);
}

// The first pass searches a table filled by hand; the rebuild at the end of the pass gives the
// second one an index. Both ways must agree, and for a repeated id return the first position: 7
// stands at 1 and 3, and 3 at 2 and 5.
TEST_F(Object_table_load, LookupsWithRepeatedIds) {
  Allocate_object_table(6);
  const int32_t ids[] = {0, 7, 3, 7, 9, 3};
  for (int p = 1; p <= 5; ++p) Object_table[static_cast<size_t>(p)].MOOTMISE_ID = ids[p];
  Object_count = 5;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "walk" : "index");
    EXPECT_EQ(Find_object_by_ID(7), 1);
    EXPECT_EQ(Find_object_by_ID(3), 2);
    EXPECT_EQ(Find_object_by_ID(9), 4);
    EXPECT_EQ(Find_object_by_ID(4), 0);
    EXPECT_EQ(Find_object_by_ID(0), 0);  // the zero record after the last
    Rebuild_object_index();
  }
  EXPECT_EQ(Object_at(0), nullptr);
  // Position 6 exists in the table but lies beyond Object_count, so it is not handed out.
  EXPECT_EQ(Object_at(6), nullptr);
  ASSERT_NE(Object_at(5), nullptr);
  EXPECT_EQ(Object_at(5)->MOOTMISE_ID, 3);
}

// The address index gives the objects of one controller and address in
// table order, from any position on; a table without it says so.
TEST_F(Object_table_load, AddressLookupsInTableOrder) {
  Allocate_object_table(7);
  // Both arrays are indexed by position, entry 0 unused. Controller 101 with address 10 stands at
  // positions 1 and 4. Address 70000 does not fit in 16 bits and controller -3 is negative, so the
  // index must keep both numbers whole.
  const int16_t kontr[] = {0, 101, 101, 102, 101, 101, -3};
  const int32_t addr[] = {0, 10, 11, 10, 10, 70000, 10};
  for (int p = 1; p <= 6; ++p) {
    Object_table[static_cast<size_t>(p)].AT_KONTR = kontr[p];
    Object_table[static_cast<size_t>(p)].AT_OBJ = addr[p];
  }
  Object_count = 6;
  // -1 says that there is no index and the caller has to walk the table; 0 says that the index
  // holds no further match.
  EXPECT_EQ(Next_object_at_address(101, 10, 0), -1);  // filled by hand: walk
  Rebuild_object_index();
  EXPECT_EQ(Next_object_at_address(101, 10, 0), 1);
  EXPECT_EQ(Next_object_at_address(101, 10, 1), 4);
  EXPECT_EQ(Next_object_at_address(101, 10, 4), 0);
  // The third argument need not be a match itself. The search begins after it, so from 2 the next
  // match is 4, and from 4 there is none.
  EXPECT_EQ(Next_object_at_address(101, 10, 2), 4);
  EXPECT_EQ(Next_object_at_address(102, 10, 0), 3);
  EXPECT_EQ(Next_object_at_address(101, 70000, 0), 5);
  EXPECT_EQ(Next_object_at_address(-3, 10, 0), 6);
  EXPECT_EQ(Next_object_at_address(101, 12, 0), 0);
  // A new table, or another count, has no index until it is built.
  Object_count = 5;
  // The index was built for six objects, and a different count makes it invalid even though the
  // records are unchanged.
  EXPECT_EQ(Next_object_at_address(101, 10, 0), -1);
  Allocate_object_table(7);
  EXPECT_EQ(Next_object_at_address(101, 10, 0), -1);
}

// A long load lets the main thread do its pending work between rows. The addresses run against the
// ids, so the row with number id ends at position 251 - id, which also tests sort and index on a
// larger table.
TEST_F(Object_table_load, LongLoadsHandOverToTheMainThread) {
  Counting_dispatcher loop;
  Set_main_loop(&loop);
  // One transaction around all 250 inserts, instead of one for each.
  Config_db()->Begin();
  for (int id = 1; id <= 250; ++id)
    Add({{"MOOTMISE_ID", id * 3}, {"TUUP", "AI"}, {"AT_OBJ", 251 - id}});
  Config_db()->Commit();
  Load();
  // Before rows 101 and 202.
  EXPECT_EQ(loop.loaded_at_call, (std::vector<int32_t>{100, 201}));
  ASSERT_EQ(Object_count, 250);
  for (int id = 1; id <= 250; ++id) EXPECT_EQ(Find_object_by_ID(id * 3), 251 - id) << id;
  // The ids are multiples of 3, so 4 falls between two existing ones.
  EXPECT_EQ(Find_object_by_ID(4), 0);
}

// Writes a slot and reads it back, with values that a narrower or signed field would spoil: 59999
// needs an unsigned 16-bit field, and the minute has its top bit set next to 59.
TEST(Object_table, RingSlotsReadAndWriteWhole) {
  Object_record o;
  Ring_slot v;
  v.value = -12.5;
  v.time.Milliseconds = 59999;
  v.time.Minute = 0x80 | 59;
  v.time.Year = 24;
  v.time.Source = Slot_source_own_clock;
  v.quality = 0x40;
  v.type_id = 36;
  v.cause = 3;
  o.Object_value_ring.Set(20, v);
  const Ring_slot r = o.Object_value_ring.Get(20);
  EXPECT_DOUBLE_EQ(r.value, -12.5);
  EXPECT_EQ(r.time.Milliseconds, 59999);
  EXPECT_EQ(r.time.Minute, 0x80 | 59);
  EXPECT_EQ(r.time.Source, Slot_source_own_clock);
  EXPECT_EQ(r.quality, 0x40);
  EXPECT_EQ(r.type_id, 36);
  EXPECT_EQ(r.cause, 3);
  // Slots outside 1..20 are neither written nor read.
  o.Object_value_ring.Set(0, v);
  o.Object_value_ring.Set(21, v);
  // Element 0 exists in the array but is no slot, so Set must leave it at 0. Get answers a number
  // outside the ring with a zero slot.
  EXPECT_DOUBLE_EQ(o.Object_value_ring.Value[0], 0);
  EXPECT_DOUBLE_EQ(o.Object_value_ring.Get(21).value, 0);
  EXPECT_DOUBLE_EQ(o.Object_value_ring.Get(-1).value, 0);
}

// Checks the unpacking by itself, without a table. Type octets 0x00 and 0x1E become 1, 0x04 and
// 0x1F become 3, and others such as 0x0A stay. Bits above the low 16 are ignored: 0x10102 gives
// the same result as 0x0102, and -1 gives 255 for both octets.
TEST(Object_table, UnpackState) {
  struct Case {
    int64_t stored;
    double value;
    uint8_t type_id;
  };
  const Case cases[] = {{258, 2, 1},     {0x1F01, 1, 3},  {0x0001, 1, 1}, {0x1E02, 2, 1},
                        {0x0402, 2, 3},  {0x0A01, 1, 10}, {-1, 255, 255}, {0x10102, 2, 1}};
  for (const Case& c : cases) {
    const Packed_state p = Unpack_state(c.stored);
    EXPECT_DOUBLE_EQ(p.value, c.value) << c.stored;
    EXPECT_EQ(p.type_id, c.type_id) << c.stored;
  }
}

}  // namespace
