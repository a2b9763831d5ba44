/*
 * Drives three operations against real SQLite databases and checks what lands in the rows and what
 * comes back: upd_obj_table writes the in-memory Object_table into Objektid, Save_object_counters
 * writes resets typed into the object view, and Read_prev_object_values takes state over from
 * Objektid_p. A typical test inserts rows, loads them, changes the objects in memory, saves, and
 * then reads the row by SQL or loads again. Object table, channels, clock, main loop and
 * configuration database are process-wide, so the fixture installs its own and detaches them
 * afterwards. Failures are produced inside SQLite by triggers, by functions registered on the
 * connection, and by a second connection that holds the write lock.
 */
#include "core/Object_persistence.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Config_store.h"
#include "core/Control_authority.h"
#include "core/Logs.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "field/Field_store.h"
#include "core/Ralvo_images.h"
#include "program/Shared_state.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "core/Windows.h"
#include "tests/Config_fixture.h"
#include "tests/Status_objects.h"
#include "tests/Test_folder.h"

namespace {

// Runs a hook of the test each time the save hands the main thread its
// pending work.
class Hook_dispatcher : public Main_dispatcher {
 public:
  // Runs the posted work at once in the caller, so a test has no queue to drain.
  void Post(std::function<void()> fn) override { fn(); }
  // The hook runs in the middle of a save, on the same call stack. That lets a test start another
  // save, reload the objects or edit a grid at the moment the save has yielded, without threads.
  void Process_pending() override {
    ++calls;
    if (on_pending) on_pending();
  }
  int calls = 0;
  std::function<void()> on_pending;
};

// A column of one row of Objektid as a number; nullopt for null or no row.
std::optional<double> Stored(sqlite3* db, int32_t id, const std::string& column) {
  // Takes a raw handle so that a test can read through a second connection as well as the
  // configured one. The column name is quoted into the text because SQL parameters can stand for
  // values but not for identifiers; the id is bound.
  sqlite3_stmt* s = nullptr;
  const std::string sql =
      "SELECT " + Sql_name(column) + " FROM \"Objektid\" WHERE \"MOOTMISE_ID\"=?";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
    return std::nullopt;
  }
  sqlite3_bind_int64(s, 1, id);
  std::optional<double> v;
  // SQLite converts on request, so a number held in a text column is read as a number too; the
  // layout test with a text TUNNUSED needs this.
  if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL)
    v = sqlite3_column_double(s, 0);
  sqlite3_finalize(s);
  return v;
}

std::optional<double> Stored(int32_t id, const std::string& column) {
  return Stored(Config_db()->Handle(), id, column);
}

class Object_persistence : public ::testing::Test {
 protected:
  // Puts the process-wide state back to a known start before any test acts. The data path is the
  // test's own folder, where Log() later finds cs_log.txt. Delays are recorded instead of waited
  // for, and an object table of size 1 holds no objects because place 0 is not used for one.
  void SetUp() override {
    Reset_shared_state();
    Conf.data_path = dir.Path();
    Set_sys_clock(&clock);
    Set_main_loop(&loop);
    Set_delay_function([this](int ms) { delays.push_back(ms); });
    Clear_status_object_requests();
    for (auto& ch : Channel_table) ch = Channel_record{};
    Object_save_request = 0;
    Allocate_object_table(1);
  }
  // The clock, the main loop and the delay function point into this fixture, which is destroyed
  // right after TearDown, so each must be detached here. The clock goes last, after the logs have
  // been closed.
  void TearDown() override {
    Set_config_db(nullptr);
    Allocate_object_table(1);
    Destroy_all_windows();
    for (auto& ch : Channel_table) ch = Channel_record{};
    Object_save_request = 0;
    Set_delay_function({});
    Set_main_loop(nullptr);
    Set_measurement_source(nullptr);
    Close_all_logs();
    Set_sys_clock(nullptr);
  }

  // A database file of the test folder as Database1's.
  std::string Use_file_database(const std::string& name = "config.sqlite") {
    // The path is returned because several tests open the same file again, either as a restarted
    // process would or as a second connection beside the configured one.
    const std::string path = dir / name;
    auto db = Config_database::Open_file(path);
    db->Exec(Config_schema_sql());
    Set_config_db(std::move(db));
    return path;
  }
  static void Use_memory_database() { Set_config_db(Config_database::Open_memory()); }
  static void Add(const std::string& table, const Row& row) {
    Insert_row(*Config_db(), table, row);
  }
  // Sizes the table before filling it: one place more than there are rows, since place 0 means
  // "not found" in Find_object_by_ID. Three rows need a table of 4. Tests call it a second time to
  // see what the database really holds.
  static void Load() {
    Allocate_object_table(Object_table_row_count() + 1);
    Load_objects();
  }
  // An object's place depends on the sort order, not on its id, so tests look it up. The check is
  // not fatal: for an unknown id the test is marked failed and goes on with the record in place 0.
  // Fetch the reference again after Load, which allocates the table anew.
  static Object_record& By_id(int32_t id) {
    const int32_t p = Find_object_by_ID(id);
    EXPECT_NE(p, 0) << "object " << id;
    return Object_table[static_cast<size_t>(p)];
  }
  // Gives the object a new newest value in the next ring slot.
  static void New_value(Object_record& o, double value, uint8_t type_id = 13) {
    // Slots run from 1 to Ring_slots, so the remainder is taken before adding 1: the last slot
    // wraps to 1 and slot 0 is skipped. The old slot is copied first, which carries its other
    // fields over, and Newest_slot moves only after the new slot is filled.
    const int next = o.Newest_slot % Ring_slots + 1;
    Ring_slot s = o.Object_value_ring.Get(o.Newest_slot);
    s.value = value;
    s.type_id = type_id;
    o.Object_value_ring.Set(next, s);
    o.Newest_slot = static_cast<uint8_t>(next);
  }
  // Objects 1..n of type AI, VAARTUS 1 and MUUTUSI 1 in the table; each gets
  // VAARTUS 2 and MUUTUSI 9 in memory.
  static void Objects_with_new_values(int n) {
    // AT_OBJ rises with the id, so the sorted table has object 5 in place 5. Tests that stop at
    // the fourth row or count objects up to a pause depend on that order. Row and memory differ in
    // both columns (1 against 2, 1 against 9), so a reader can tell an old row from a saved one.
    for (int id = 1; id <= n; ++id)
      Add("Objektid", {{"MOOTMISE_ID", int64_t{id}},
                       {"TUUP", std::string("AI")},
                       {"KONV_TUUP", std::string("IEC->IEC")},
                       {"AT_OBJ", int64_t{id}},
                       {"VAARTUS", 1.0},
                       {"MUUTUSI", int64_t{1}}});
    Load();
    for (int id = 1; id <= n; ++id) {
      New_value(By_id(id), 2.0);
      By_id(id).MUUTUSI = 9;
    }
  }
  static int Count_of(const std::string& text, const std::string& part) {
    int n = 0;
    // The search resumes one character after the last hit, not after the whole match, so
    // overlapping matches would count separately.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  std::string Log() const { return dir.Read("cs_log.txt"); }
  // Counter resets are taken from this window only while it exists and is visible, so both must be
  // arranged before Save_object_counters has anything to do.
  Form_model& Object_view() {
    Form_model* w = Create_window("TForm3_IEC_objects");
    w->visible = true;
    return *w;
  }

  Test_folder dir;
  // The third number is the day of the week and the fourth the day: Thursday 7 March 2024,
  // 09:05:00. The view tests expect exactly "07.03.2024 09:05:00" from it.
  Fake_clock clock{Time_record{2024, 3, 4, 7, 9, 5, 0, 0}};
  Hook_dispatcher loop;
  // Milliseconds of every delay asked for, in order. An empty list shows that the code did not
  // wait at all.
  std::vector<int> delays;
};

// ---------------------------------------------------------------------------
// What goes into the row

TEST(Object_persistence_packing, PackedStatesReadBackAsTheyWereStored) {
  struct Case {
    double value;
    uint8_t type;
    int64_t packed;
  };
  // The packed form is type * 256 + low byte of the value: value 2 with type 3 gives 3 * 256 + 2 =
  // 770. A value of 258 keeps only its low byte, 2, so it cannot spill into the type and gives 258
  // with type 1. NaN packs as value 0.
  const Case cases[] = {{2, 3, 770},           {1, 1, 257},       {0, 31, 31 * 256},
                        {3, 30, 30 * 256 + 3}, {256 + 2, 1, 258}, {NAN, 1, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packed);
    EXPECT_EQ(Pack_state(c.value, c.type), c.packed);
    const Packed_state back = Unpack_state(c.packed);
    EXPECT_EQ(back.value, c.packed & 0xFF);
  }
  // The type is compared for 3 alone, because the type need not survive unpacking: a state saved
  // with type 31 loads with type 3.
  EXPECT_EQ(Unpack_state(Pack_state(2, 3)).type_id, 3);
}

TEST_F(Object_persistence, EachKindOfObjectWritesItsColumns) {
  struct Case {
    const char* name;
    const char* tuup;
    std::function<void(Object_record&)> set;
    const char* column;
    double expected;
  };
  // Expected numbers are compared exactly. LOKS is a fraction in memory and percent in the row, so
  // 0.02f must arrive as 2 and not 1.99999996. A float limit must arrive as its short decimal,
  // 12.3, not as the nearest float widened to double. The last two cases change fields that the
  // kind does not own and expect the row's 5 and 1 back.
  const Case cases[] = {
      {"digital state packed from the newest slot", "BI",
       [](Object_record& o) { New_value(o, 2, 3); }, "VAARTUS", 770},
      {"kept state packed with its own type", "BI_SGL_R",
       [](Object_record& o) { New_value(o, 1, 30); }, "VAARTUS", 30 * 256 + 1},
      {"analog value", "AI", [](Object_record& o) { New_value(o, 17.25); }, "VAARTUS", 17.25},
      {"dead band in percent", "AI", [](Object_record& o) { o.LOKS = 0.02f; }, "LOKS", 2},
      {"alarm limit as its decimal", "AI", [](Object_record& o) { o.ALARMI_MAX = 12.3f; },
       "ALARMI_MAX", 12.3},
      {"critical limit", "AI", [](Object_record& o) { o.KRIITIL_ALARMI_MIN = -4.5f; },
       "KRIITIL_ALARMI_MIN", -4.5},
      {"change counter", "AI", [](Object_record& o) { o.MUUTUSI = 41; }, "MUUTUSI", 41},
      {"reset time", "BI", [](Object_record& o) { o.NULLIMISE_AEG = 45000.5; }, "NULLIMISE_AEG",
       45000.5},
      {"command keeps its controlling channel", "BO_D_SE",
       [](Object_record& o) {
         // For a command TUNNUSED holds the controlling channel. The quality word and the
         // subscription are set as decoys: if either leaked in, the column would not be 4.
         o.Ctrl_channel = 4;
         o.Quality_word = 9;
         o.Server_subscribed = 1;
       },
       "TUNNUSED", 4},
      {"quality word with the subscription", "AI",
       [](Object_record& o) {
         // Subscription is bit 0x1000 on top of the quality word, so 0x0004 becomes 0x1004. The
         // next case covers the sign: 0x8000 is -32768 in the 16-bit field, but the row must hold
         // 32768.
         o.Quality_word = 0x0004;
         o.Server_subscribed = 1;
       },
       "TUNNUSED", 0x1004},
      {"quality word as unsigned", "AI",
       [](Object_record& o) { o.Quality_word = static_cast<int16_t>(0x8000); }, "TUNNUSED", 0x8000},
      {"limits of other kinds stay as configured", "BI",
       [](Object_record& o) { o.ALARMI_MAX = 99; }, "ALARMI_MAX", 5},
      {"dead band of other kinds stays as configured", "AI_D",
       [](Object_record& o) { o.LOKS = 0.5f; }, "LOKS", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case keeps the value written by one case from satisfying the next.
    Use_memory_database();
    Add("Objektid", {{"MOOTMISE_ID", int64_t{100}},
                     {"TUUP", std::string(c.tuup)},
                     {"KONV_TUUP", std::string("IEC->IEC")},
                     {"ALARMI_MAX", 5.0},
                     {"LOKS", 1.0},
                     {"VAARTUS", 0.0}});
    Load();
    c.set(By_id(100));
    EXPECT_EQ(upd_obj_table(), Save_result::saved);
    EXPECT_EQ(Stored(100, c.column), c.expected);
  }
}

TEST_F(Object_persistence, TheSubscriptionBitNeedsTheIntegerTunnusedAsField17) {
  const Config_table* objektid = Find_config_table("Objektid");
  ASSERT_NE(objektid, nullptr);
  // The same columns, with TUNNUSED given as text, or moved to the end.
  auto layout = [&](bool text, bool moved) {
    // Builds the CREATE TABLE text from the known column list, so the layouts differ from the
    // configured one only in TUNNUSED. Its definition is either given type TEXT in place, or held
    // back in tail and appended last, which moves the columns after it up by one.
    std::string sql = "CREATE TABLE \"Objektid\" (";
    std::string tail;
    for (const Config_column& c : objektid->columns) {
      const std::string name = c.name;
      std::string type = c.kind == Column_kind::integer ? "INTEGER"
                         : c.kind == Column_kind::text  ? "TEXT"
                                                        : "REAL";
      if (name == "TUNNUSED" && text) type = "TEXT";
      if (name == "MOOTMISE_ID") type += " NOT NULL PRIMARY KEY";
      const std::string def = Sql_name(name) + " " + type;
      if (name == "TUNNUSED" && moved)
        tail = def;
      else
        sql += (sql.back() == '(' ? "" : ", ") + def;
    }
    if (!tail.empty()) sql += ", " + tail;
    return sql + ")";
  };
  struct Case {
    const char* name;
    std::string sql;
    double expected;
  };
  // With quality 0x0004 and a subscription, only the integer column in field 17 receives 0x1004.
  // The other two layouts must still be saved, with the plain quality word 0x0004.
  const Case cases[] = {{"integer field 17", layout(false, false), 0x1004},
                        {"text field 17", layout(true, false), 0x0004},
                        {"not field 17", layout(false, true), 0x0004}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The argument false gives a database without the configuration tables, which leaves the name
    // Objektid free for the statement of the case.
    Set_config_db(Config_database::Open_memory(false));
    Config_db()->Exec(c.sql);
    Add("Objektid", {{"MOOTMISE_ID", int64_t{7}}, {"TUUP", std::string("AI")}});
    Load();
    By_id(7).Quality_word = 0x0004;
    By_id(7).Server_subscribed = 1;
    EXPECT_EQ(upd_obj_table(), Save_result::saved);
    EXPECT_EQ(Stored(7, "TUNNUSED"), c.expected);
  }
}

TEST_F(Object_persistence, ASavedTableLoadsTheSameObjectsAgain) {
  Use_memory_database();
  Add("Objektid", {{"MOOTMISE_ID", int64_t{1}},
                   {"TUUP", std::string("BI_NGI")},
                   {"KONV_TUUP", std::string("IEC->IEC")},
                   {"AT_OBJ", int64_t{1}}});
  Add("Objektid", {{"MOOTMISE_ID", int64_t{2}},
                   {"TUUP", std::string("BI_DBL")},
                   {"KONV_TUUP", std::string("IEC->IEC")},
                   {"AT_OBJ", int64_t{2}}});
  Add("Objektid", {{"MOOTMISE_ID", int64_t{3}},
                   {"TUUP", std::string("AI")},
                   {"KONV_TUUP", std::string("IEC->IEC")},
                   {"AT_OBJ", int64_t{3}}});
  Load();
  // Type 31 is chosen because it does not survive the round trip, while type 3 of the second
  // object does.
  New_value(By_id(1), 2, 31);
  New_value(By_id(2), 1, 3);
  Object_record& ai = By_id(3);
  New_value(ai, -3.75);
  ai.MUUTUSI = 12345;
  ai.Quality_word = 0x0025;
  // Quality word and subscription share one column: 0x0025 is stored as 0x1025, and loading must
  // split it into the two fields again.
  ai.Server_subscribed = 1;
  ai.NULLIMISE_AEG = 45123.25;
  // These floats have no exact binary form. The comparisons below are exact, so writing them as
  // decimals and narrowing them again must give the same float; LOKS also passes through percent,
  // 0.035 to 3.5 and back.
  ai.ALARMI_MIN = 0.1f;
  ai.ALARMI_MAX = 99.9f;
  ai.KRIITIL_ALARMI_MIN = -7.7f;
  ai.KRIITIL_ALARMI_MAX = 1e6f;
  ai.LOKS = 0.035f;
  ASSERT_EQ(upd_obj_table(), Save_result::saved);

  // Loading puts the stored value into slot 1, whatever slot was newest before the save, which is
  // why the checks below index slot 1.
  Load();
  const Object_record& s = By_id(1);
  EXPECT_EQ(s.Object_value_ring.Value[1], 2);
  EXPECT_EQ(s.Object_value_ring.Type_id[1], 3);  // 31 reads back as 3
  const Object_record& d = By_id(2);
  EXPECT_EQ(d.Object_value_ring.Value[1], 1);
  EXPECT_EQ(d.Cur_type_id, 3);
  const Object_record& a = By_id(3);
  EXPECT_EQ(a.Object_value_ring.Value[1], -3.75);
  EXPECT_EQ(a.MUUTUSI, 12345);
  EXPECT_EQ(a.Quality_word, 0x0025);
  EXPECT_EQ(a.Server_subscribed, 1);
  EXPECT_EQ(a.NULLIMISE_AEG, 45123.25);
  EXPECT_EQ(a.ALARMI_MIN, 0.1f);
  EXPECT_EQ(a.ALARMI_MAX, 99.9f);
  EXPECT_EQ(a.KRIITIL_ALARMI_MIN, -7.7f);
  EXPECT_EQ(a.KRIITIL_ALARMI_MAX, 1e6f);
  EXPECT_EQ(a.LOKS, 0.035f);
}

// One analog object measured 37.5 (coding 0.25, type 11, a device's time),
// saved.
void Save_one_measured_value() {
  // The function returns void because a fatal ASSERT needs that. Such a failure ends only this
  // function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  Insert_row(*Config_db(), "Objektid",
             {{"MOOTMISE_ID", int64_t{1}},
              {"TUUP", std::string("AI")},
              {"KONV_TUUP", std::string("MOD->IEC")},
              {"AT_OBJ", int64_t{1}}});
  Allocate_object_table(Object_table_row_count() + 1);
  Load_objects();
  Ring_slot s;
  s.value = 0.25;
  s.type_id = 11;
  // Milliseconds within the minute come first, then minute, hour, day, month and two-digit year:
  // 02:01:00.100 on 3 April 2024. The third argument of Set below is the engineering value, kept
  // apart from the coding 0.25 so that a test can tell which one came back.
  s.time = {100, 1, 2, 3, 4, 24, Slot_source_device};
  Object_table[1].Object_value_ring.Set(2, s, 37.5);
  Object_table[1].Newest_slot = 2;
  ASSERT_EQ(upd_obj_table(), Save_result::saved);
}

// The newest slot of each kind as its acquisition stored it: the protocol's
// coding, the engineering value, the IEC type and the time with its source.
struct Measured_case {
  const char* name;
  const char* tuup;
  double coding;
  double engineering;
  uint8_t type_id;
  Slot_time time;
};
// The times sit on their limits on purpose: 59999 ms in minute 59 of hour 23 on 31 December 99,
// and 1 ms after midnight on 1 January 00. The analog and counter cases have a coding that differs
// from the engineering value, so mixing up the two would show.
const Measured_case measured_cases[] = {
    {"normalised analog", "AI", 0.5000153, 50.0015, 9, {4700, 12, 3, 4, 3, 24, Slot_source_own_clock}},
    {"scaled analog", "AI", 1234, 12.34, 11, {59999, 59, 23, 31, 12, 99, Slot_source_device}},
    {"float with time", "AI", 567.8, 5678, 36, {1, 0, 0, 1, 1, 0, Slot_source_device}},
    {"counter", "II", 123456, 1234.56, 15, {30000, 30, 12, 15, 6, 25, Slot_source_own_clock}},
    {"single point", "BI", 2, 2, 1, {100, 1, 2, 3, 4, 24, Slot_source_device}},
};

TEST_F(Object_persistence, MeasuredValuesComeBackWithTheirEngineeringValueTypeAndTime) {
  Use_file_database();
  int64_t id = 0;
  for (const Measured_case& c : measured_cases)
    Add("Objektid", {{"MOOTMISE_ID", ++id},
                     {"TUUP", std::string(c.tuup)},
                     {"KONV_TUUP", std::string("MOD->IEC")},
                     {"AT_OBJ", id}});
  Load();
  // Ids were handed out from 1 in the order of the cases, so counting again from 0 pairs each case
  // with its object, here and in the check after reopening.
  id = 0;
  for (const Measured_case& c : measured_cases) {
    Object_record& o = By_id(static_cast<int32_t>(++id));
    Ring_slot s;
    s.value = c.coding;
    s.type_id = c.type_id;
    s.time = c.time;
    const int next = o.Newest_slot % Ring_slots + 1;
    o.Object_value_ring.Set(next, s, c.engineering);
    o.Newest_slot = static_cast<uint8_t>(next);
  }
  ASSERT_EQ(upd_obj_table(), Save_result::saved);

  // A new process on the same file.
  const std::string path = Config_db()->Path();
  Set_config_db(nullptr);
  Allocate_object_table(1);
  Set_config_db(Config_database::Open_file(path, false));
  Load();
  id = 0;
  for (const Measured_case& c : measured_cases) {
    SCOPED_TRACE(c.name);
    const Object_record& o = By_id(static_cast<int32_t>(++id));
    const int n = o.Newest_slot;
    EXPECT_EQ(o.Object_value_ring.Value[n], c.coding);
    EXPECT_EQ(o.Object_value_ring.Engineering_of(n), c.engineering);
    EXPECT_EQ(o.Object_value_ring.Type_id[n], c.type_id);
    EXPECT_EQ(o.Cur_type_id, c.type_id);
    const Slot_time t = o.Object_value_ring.Time[n];
    // The time is copied out of the ring first and then compared as a whole, so a difference in
    // the source fails the test as well as one in the date.
    EXPECT_EQ(std::memcmp(&t, &c.time, sizeof t), 0);
    EXPECT_EQ(o.Object_value_ring.Quality[n], 0x40);  // not topical until the device answers
  }
}

// The Ralvo slaves answer from the station images, which a new process
// starts empty: the objects toward a Ralvo station put back what their
// acquisition had written there.
TEST_F(Object_persistence, TheRalvoStationImagesComeBackAfterARestart) {
  Use_file_database();
  Add("Objektid", {{"MOOTMISE_ID", int64_t{1}}, {"TUUP", std::string("AI")}, {"KONV_TUUP", std::string("MOD->RLV")},
                   {"AT_OBJ", int64_t{1}}, {"YT_KONTR_1", int64_t{3}}, {"YT_OBJ", int64_t{5}}});
  Add("Objektid", {{"MOOTMISE_ID", int64_t{2}}, {"TUUP", std::string("BI")}, {"KONV_TUUP", std::string("MOD->RLV")},
                   {"AT_OBJ", int64_t{2}}, {"YT_KONTR_1", int64_t{3}}, {"YT_OBJ", int64_t{9}}});
  Add("Objektid", {{"MOOTMISE_ID", int64_t{3}}, {"TUUP", std::string("AI")}, {"KONV_TUUP", std::string("MOD->IEC")},
                   {"AT_OBJ", int64_t{3}}, {"YT_KONTR_1", int64_t{3}}, {"YT_OBJ", int64_t{6}}});
  // The images are process-wide, so whatever earlier tests wrote must go before the values to be
  // restored are put in.
  Reset_station_images();
  Load();
  New_value(By_id(1), 0.5, 9);
  // The station image is filled by hand next to the ring value, in the place of an acquisition.
  // Object number 5 lands at index 4 of the analog image, so the checks after the restart look at
  // [3][4], and at [3][5] for number 6 of the object toward IEC.
  Write_ralvo_analog(3, 5, 0x0ABC);
  New_value(By_id(2), 2, 1);
  Write_ralvo_status(3, 9, 2);
  New_value(By_id(3), 0.25, 9);
  // Keeps a copy, because the reset before the second load wipes the image itself. The check on
  // byte 1 makes sure that the status write shows there, so the final comparison has something to
  // prove.
  uint8_t status[RLV_status_byte_count];
  for (int b = 0; b < RLV_status_byte_count; ++b) status[b] = RLV_status_bytes[3][b];
  ASSERT_NE(status[1], 0xFF);
  ASSERT_EQ(upd_obj_table(), Save_result::saved);

  const std::string path = Config_db()->Path();
  Set_config_db(nullptr);
  Allocate_object_table(1);
  Reset_station_images();
  Set_config_db(Config_database::Open_file(path, false));
  Load();
  EXPECT_EQ(RLV_analog_image[3][4], 0x0ABC);
  EXPECT_EQ(RLV_analog_image[3][5], 0) << "an object toward IEC leaves the image alone";
  for (int b = 0; b < RLV_status_byte_count; ++b) EXPECT_EQ(RLV_status_bytes[3][b], status[b]) << "byte " << b;
  // TearDown does not touch the station images, so the test empties them itself.
  Reset_station_images();
}

// Where nothing says what was measured, the stored coding comes back as
// before, and its time says that it is not known: a database of an older
// program, a VAARTUS edited or imported since the save, a row of the table
// beside it that cannot be read. A value kept without a time (never
// measured) keeps its value and type.
TEST_F(Object_persistence, AValueWithoutItsMeasurementComesBackWithATimeMarkedInvalid) {
  struct Case {
    const char* name;
    std::function<void()> after_save;
    double value;
    double engineering;
    uint8_t type_id;
  };
  // The side table Objektid_v is used only if its row fits the one in Objektid. Changing VAARTUS
  // to 0.75 breaks that match, so the engineering value falls back to the coding, 0.75, and the
  // type to 9. A type of 267 is 256 + 11: cut to an octet it would pass for the true type 11, so
  // the row must be dropped instead. With AEG 0 only the time is lost, and 37.5 and 11 remain.
  const Case cases[] = {
      {"older database", [] { Config_db()->Exec("DROP TABLE \"Objektid_v\""); }, 0.25, 0.25, 9},
      {"edited row", [] { Config_db()->Exec("UPDATE \"Objektid\" SET \"VAARTUS\"=0.75"); }, 0.75, 0.75, 9},
      {"unreadable row", [] { Config_db()->Exec("UPDATE \"Objektid_v\" SET \"INS_VAARTUS\"=NULL"); }, 0.25,
       0.25, 9},
      {"never measured", [] { Config_db()->Exec("UPDATE \"Objektid_v\" SET \"AEG\"=0"); }, 0.25, 37.5, 11},
      {"engineering value of text", [] { Config_db()->Exec("UPDATE \"Objektid_v\" SET \"INS_VAARTUS\"='x'"); },
       0.25, 0.25, 9},
      {"engineering value not a number",
       [] { Config_db()->Exec("UPDATE \"Objektid_v\" SET \"INS_VAARTUS\"='nan'"); }, 0.25, 0.25, 9},
      {"type beyond an octet", [] { Config_db()->Exec("UPDATE \"Objektid_v\" SET \"IEC_TUUP\"=267"); }, 0.25,
       0.25, 9},
      {"short row of an older shape",
       [] {
         Config_db()->Exec("DROP TABLE \"Objektid_v\"");
         Config_db()->Exec(
             "CREATE TABLE \"Objektid_v\" AS SELECT 1 AS \"MOOTMISE_ID\", 0.25 AS \"VAARTUS\", 37.5 AS "
             "\"INS_VAARTUS\"");
       },
       0.25, 0.25, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Use_memory_database();
    ASSERT_NO_FATAL_FAILURE(Save_one_measured_value());
    c.after_save();
    Load();
    const Object_record& o = By_id(1);
    EXPECT_EQ(o.Object_value_ring.Value[1], c.value);
    EXPECT_EQ(o.Object_value_ring.Engineering_of(1), c.engineering);
    EXPECT_EQ(o.Object_value_ring.Type_id[1], c.type_id);
    const Slot_time t = o.Object_value_ring.Time[1];
    // The top bit of the minute octet is the invalid flag of IEC 60870-5 time tags. The source
    // says the same in the program's own terms, and both must agree.
    EXPECT_EQ(t.Minute & 0x80, 0x80);
    EXPECT_EQ(t.Source, Slot_source_invalid);
  }
}

// A table beside Objektid of another shape (an older program's, or edited)
// does not stop the values being kept: the next save replaces it.
TEST_F(Object_persistence, ASaveReplacesATableOfMeasuredValuesOfAnotherShape) {
  // The first shape lacks columns. The second has the needed ones plus a NOT NULL column without a
  // default, so inserting into it would be refused. Checking that the known columns exist is
  // therefore not enough; the table has to be replaced.
  const char* shapes[] = {
      "CREATE TABLE \"Objektid_v\" (\"MOOTMISE_ID\" INTEGER PRIMARY KEY, \"VAARTUS\" REAL)",
      "CREATE TABLE \"Objektid_v\" (\"MOOTMISE_ID\" INTEGER PRIMARY KEY, \"VAARTUS\" REAL, \"INS_VAARTUS\" "
      "REAL, \"IEC_TUUP\" INTEGER, \"AEG\" INTEGER, \"RLV_SONA\" INTEGER, \"MARK\" TEXT NOT NULL)",
  };
  for (const char* shape : shapes) {
    SCOPED_TRACE(shape);
    Use_memory_database();
    Config_db()->Exec(shape);
    ASSERT_NO_FATAL_FAILURE(Save_one_measured_value());
    Load();
    const Object_record& o = By_id(1);
    EXPECT_EQ(o.Object_value_ring.Engineering_of(1), 37.5);
    EXPECT_EQ(o.Object_value_ring.Type_id[1], 11);
    EXPECT_EQ(o.Object_value_ring.Time[1].load().Source, Slot_source_device);
  }
}

TEST_F(Object_persistence, ObjectsWithoutARowAndTablesWithoutSomeColumnsAreNoError) {
  // An older table without the limit columns, and an object of its own that
  // has no row.
  Set_config_db(Config_database::Open_memory(false));
  Config_db()->Exec(
      "CREATE TABLE \"Objektid\" (\"MOOTMISE_ID\" INTEGER NOT NULL PRIMARY KEY, \"TUUP\" TEXT, "
      "\"VAARTUS\" REAL, \"MUUTUSI\" INTEGER)");
  Add("Objektid", {{"MOOTMISE_ID", int64_t{1}}, {"TUUP", std::string("AI")}});
  // The table is filled by hand because object 2 has no row to load from: place 0 unused, then two
  // objects. Without Load, the count and the id index must be set here too, or the save and the
  // lookups would not find them.
  Allocate_object_table(3);
  Object_table[1].MOOTMISE_ID = 1;
  Object_table[1].TUUP = Type_AI;
  Object_table[1].Newest_slot = 1;
  Object_table[1].Object_value_ring.Value[1] = 8.5;
  Object_table[1].MUUTUSI = 3;
  Object_table[2].MOOTMISE_ID = 2;  // no such row
  Object_table[2].TUUP = Type_AI;
  Object_count = 2;
  Rebuild_object_index();
  EXPECT_EQ(upd_obj_table(), Save_result::saved);
  EXPECT_EQ(Stored(1, "VAARTUS"), 8.5);
  EXPECT_EQ(Stored(1, "MUUTUSI"), 3);
  // No line naming the save may appear at all: absent columns and rows are an expected state, not
  // an error to report.
  EXPECT_EQ(Log().find("upd_obj_table"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(Object_persistence, ARowTheDatabaseRefusesIsLoggedAndTheOthersAreSaved) {
  // The refusal before the row changes, and one after it (which a statement
  // alone would leave changed): either way the row stays wholly old.
  const char* triggers[] = {
      "CREATE TRIGGER refuse BEFORE UPDATE ON Objektid WHEN OLD.MOOTMISE_ID = 2 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END",
      "CREATE TRIGGER refuse AFTER UPDATE ON Objektid WHEN OLD.MOOTMISE_ID = 2 "
      "BEGIN SELECT RAISE(FAIL, 'refused'); END",
  };
  for (const char* trigger : triggers) {
    SCOPED_TRACE(trigger);
    Use_memory_database();
    Objects_with_new_values(3);
    Config_db()->Exec(trigger);
    // One refused row does not make the save fail. The result is still saved, the neighbours carry
    // their new values, and no further save is requested.
    EXPECT_EQ(upd_obj_table(), Save_result::saved);
    for (int id : {1, 3}) {
      EXPECT_EQ(Stored(id, "VAARTUS"), 2.0);
      EXPECT_EQ(Stored(id, "MUUTUSI"), 9);
    }
    EXPECT_EQ(Stored(2, "VAARTUS"), 1.0);
    EXPECT_EQ(Stored(2, "MUUTUSI"), 1);
    // The first log line names the object's place in the table, hence the lookup, while the second
    // names its id.
    EXPECT_NE(Log().find("upd_obj_table try-except   4 - " + std::to_string(Find_object_by_ID(2))),
              std::string::npos);
    EXPECT_NE(Log().find("upd_obj_table: object 2 not written: refused"), std::string::npos);
    EXPECT_EQ(Object_save_request, 0);
    // Removes the log so that the second trigger's lines are not found among those of the first.
    std::remove((dir / "cs_log.txt").c_str());
  }
}

TEST_F(Object_persistence, AFailureThatEndsTheTransactionSavesNothingAndAsksAgain) {
  Use_memory_database();
  Objects_with_new_values(3);
  // RAISE(ROLLBACK) ends the whole transaction, unlike a refusal of one row. Row 1, already
  // written, falls back to 1.0, and a save that simply went on would write row 3 outside any
  // transaction. The expected outcome is therefore no row changed and a new save requested.
  Config_db()->Exec(
      "CREATE TRIGGER stop BEFORE UPDATE ON Objektid WHEN OLD.MOOTMISE_ID = 2 "
      "BEGIN SELECT RAISE(ROLLBACK, 'gone'); END");
  EXPECT_EQ(upd_obj_table(), Save_result::failed);
  for (int id = 1; id <= 3; ++id) EXPECT_EQ(Stored(id, "VAARTUS"), 1.0);
  EXPECT_EQ(Object_save_request, 1);
  EXPECT_NE(Log().find("upd_obj_table: object values not saved: gone"), std::string::npos);

  Config_db()->Exec("DROP TRIGGER stop");
  // Cleared by hand, so the 0 checked at the end shows that a successful save raises no request of
  // its own.
  Object_save_request = 0;
  EXPECT_EQ(upd_obj_table(), Save_result::saved);
  for (int id = 1; id <= 3; ++id) EXPECT_EQ(Stored(id, "VAARTUS"), 2.0);
  EXPECT_EQ(Object_save_request, 0);
}

TEST_F(Object_persistence, ASaveKilledHalfWayLeavesEveryRowAsItWas) {
  const std::string path = Use_file_database();
  Objects_with_new_values(5);
  // The process dies while the fourth row is being written.
  Config_db()->Exec(
      "CREATE TRIGGER die AFTER UPDATE ON Objektid WHEN OLD.MOOTMISE_ID = 4 "
      "BEGIN SELECT pxr_die(); END");
  // In the fast style the child is forked at this point and goes on with the database and the
  // objects prepared above.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Everything in the braces runs in the child. The function ends the process with _exit, which
  // skips destructors and so any orderly rollback. Reaching _exit(0) would mean that the trigger
  // did not fire, and the expected code 7 would then fail the test.
  EXPECT_EXIT(
      {
        sqlite3_create_function(
            Config_db()->Handle(), "pxr_die", 0, SQLITE_UTF8, nullptr,
            [](sqlite3_context*, int, sqlite3_value**) { _exit(7); }, nullptr, nullptr);
        upd_obj_table();
        _exit(0);
      },
      ::testing::ExitedWithCode(7), "");
  // A connection opened afterwards finds what the dead save left behind.
  Set_config_db(nullptr);
  auto after = Config_database::Open_file(path, false);
  for (int id = 1; id <= 5; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Stored(after->Handle(), id, "VAARTUS"), 1.0);
    EXPECT_EQ(Stored(after->Handle(), id, "MUUTUSI"), 1);
  }
}

TEST_F(Object_persistence, AnotherConnectionSeesAllOldRowsUntilTheSaveIsDone) {
  struct Look {
    std::string path;
    std::vector<std::optional<double>> seen;
  } look{Use_file_database(), {}};
  Objects_with_new_values(4);
  // While the last row is written, a second connection reads every row.
  sqlite3_create_function(
      Config_db()->Handle(), "pxr_look", 0, SQLITE_UTF8, &look,
      [](sqlite3_context* ctx, int, sqlite3_value**) {
        // SQLite takes a plain function pointer, so the lambda cannot capture. The path and the
        // list of results reach it through the user data pointer given at registration.
        auto* l = static_cast<Look*>(sqlite3_user_data(ctx));
        sqlite3* other = nullptr;
        sqlite3_open_v2(l->path.c_str(), &other, SQLITE_OPEN_READONLY, nullptr);
        for (int id = 1; id <= 4; ++id) l->seen.push_back(Stored(other, id, "VAARTUS"));
        sqlite3_close(other);
      },
      nullptr, nullptr);
  Config_db()->Exec(
      "CREATE TRIGGER look AFTER UPDATE ON Objektid WHEN OLD.MOOTMISE_ID = 4 "
      "BEGIN SELECT pxr_look(); END");
  EXPECT_EQ(upd_obj_table(), Save_result::saved);
  // At that moment rows 1 to 4 have been updated inside the open transaction, yet the second
  // connection must read 1.0 four times. A save that committed row by row would show 2.0 for the
  // first ones.
  EXPECT_EQ(look.seen, (std::vector<std::optional<double>>{1.0, 1.0, 1.0, 1.0}));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(look.path.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (int id = 1; id <= 4; ++id) EXPECT_EQ(Stored(other, id, "VAARTUS"), 2.0);
  sqlite3_close(other);
}

TEST_F(Object_persistence, ADatabaseHeldElsewhereIsLeftForTheNextOccasion) {
  const std::string path = Use_file_database();
  Objects_with_new_values(3);
  sqlite3_busy_timeout(Config_db()->Handle(), 0);  // no waiting in the test
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock without changing anything. Other connections can still
  // read, so the rows can be checked while the save is locked out.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  EXPECT_EQ(upd_obj_table(), Save_result::busy);
  // The second attempt fails the same way but must not add a log line. The new value stays in
  // memory, so a later attempt still has it to write.
  EXPECT_EQ(upd_obj_table(), Save_result::busy);
  EXPECT_EQ(Object_save_request, 1);
  EXPECT_EQ(Count_of(Log(), "upd_obj_table: database busy, object values saved later"), 1);
  for (int id = 1; id <= 3; ++id) EXPECT_EQ(Stored(id, "VAARTUS"), 1.0);
  EXPECT_EQ(By_id(2).Object_value_ring.Value[By_id(2).Newest_slot], 2.0);  // nothing lost

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  Object_save_request = 0;
  EXPECT_EQ(upd_obj_table(), Save_result::saved);
  for (int id = 1; id <= 3; ++id) EXPECT_EQ(Stored(id, "VAARTUS"), 2.0);

  // After a save that went through, a new spell of trouble is logged again.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(upd_obj_table(), Save_result::busy);
  EXPECT_EQ(Count_of(Log(), "upd_obj_table: database busy, object values saved later"), 2);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

TEST_F(Object_persistence, WithoutADatabaseOrTableNothingIsSavedAndThatIsLoggedOnce) {
  struct Case {
    const char* name;
    bool database;
    const char* line;
  };
  const Case cases[] = {{"no database", false, "upd_obj_table: no configuration database"},
                        {"no table", true, "upd_obj_table: no table Objektid"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Null stands for no database at all, and Open_memory(false) for one without the table
    // Objektid.
    Set_config_db(c.database ? Config_database::Open_memory(false) : nullptr);
    Allocate_object_table(2);
    Object_table[1].MOOTMISE_ID = 1;
    Object_count = 1;
    EXPECT_EQ(upd_obj_table(), Save_result::no_database);
    // Called twice to prove that the line is logged once for a lasting condition. No save succeeds
    // between the two cases, so the second reason must be logged even though the first is still
    // unresolved. Unlike a busy database, neither raises a request for another save.
    EXPECT_EQ(upd_obj_table(), Save_result::no_database);
    EXPECT_EQ(Count_of(Log(), c.line), 1);
    EXPECT_EQ(Object_save_request, 0);
  }
}

// ---------------------------------------------------------------------------
// Pacing

TEST_F(Object_persistence, TheMainThreadsWorkRunsBeforeEvery11thObject) {
  struct Case {
    int objects;
    bool paced;
    int pauses;
  };
  // The number of pauses is objects / 11 rounded down: 25 objects pause before the 11th and the
  // 22nd, giving 2, while 10 objects give none. Without pacing there is no pause at any size.
  const Case cases[] = {{10, true, 0}, {11, true, 1}, {25, true, 2}, {33, true, 3}, {25, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.objects) + (c.paced ? " paced" : " unpaced"));
    Use_memory_database();
    Objects_with_new_values(c.objects);
    loop.calls = 0;
    EXPECT_EQ(upd_obj_table(c.paced), Save_result::saved);
    EXPECT_EQ(loop.calls, c.pauses);
    // Checks the last object, which comes after every pause, so a save that stopped at one would
    // be noticed.
    EXPECT_EQ(Stored(c.objects, "VAARTUS"), 2.0);
  }
}

TEST_F(Object_persistence, ASaveAskedForInAPauseRunsAtOnceAndThePausedOneStops) {
  Use_memory_database();
  Objects_with_new_values(12);
  std::optional<Save_result> inner;
  loop.on_pending = [&] {
    // Keeps the hook from starting another save if it is called again after the inner one has
    // returned.
    if (inner) return;
    New_value(By_id(3), 3.5);  // changed after the paused save read it
    inner = upd_obj_table();
  };
  // The single pause falls before object 11 of 12. The inner save writes all objects as they are
  // now, including the 3.5. If the outer one resumed, it would put its older 2.0 back into row 3,
  // so it gives up and reports superseded. Object 12, which it had not reached, is in the row
  // through the inner save.
  EXPECT_EQ(upd_obj_table(), Save_result::superseded);
  EXPECT_EQ(inner, Save_result::saved);
  EXPECT_EQ(loop.calls, 1);  // the inner save does not pause
  EXPECT_EQ(Stored(3, "VAARTUS"), 3.5);
  EXPECT_EQ(Stored(12, "VAARTUS"), 2.0);
}

TEST_F(Object_persistence, ObjectsLoadedAgainInAPauseAreNotWrittenHalfOldHalfNew) {
  Use_memory_database();
  Objects_with_new_values(12);
  // The reload replaces the objects whose first ten the save has already taken. Going on would mix
  // two states in one transaction, so the save must fail, leave the rows as they were and ask for
  // another.
  loop.on_pending = [] { Load(); };
  EXPECT_EQ(upd_obj_table(), Save_result::failed);
  EXPECT_EQ(Object_save_request, 1);
  for (int id = 1; id <= 12; ++id) EXPECT_EQ(Stored(id, "VAARTUS"), 1.0);
}

TEST_F(Object_persistence, CounterResetsWaitWhileASaveRuns) {
  Use_memory_database();
  Objects_with_new_values(11);
  Form_model& view = Object_view();
  view.Grid("StringGrid2").Set_cell(0, 5, "0");
  // With 11 objects the save pauses once, and the reset is tried in that pause. It must do nothing
  // and leave the typed 0 in the grid, so that the same call after the save still finds it and
  // clears the counter.
  loop.on_pending = [] { Save_object_counters(); };
  EXPECT_EQ(upd_obj_table(), Save_result::saved);
  EXPECT_EQ(view.Grid("StringGrid2").Cell(0, 5), "0");
  EXPECT_EQ(Object_at(5)->MUUTUSI, 9);
  loop.on_pending = nullptr;
  Save_object_counters();
  EXPECT_EQ(Object_at(5)->MUUTUSI, 0);
}

// ---------------------------------------------------------------------------
// Counter resets from the live object view

TEST_F(Object_persistence, AZeroInRow7ResetsTheObjectDrawnInRow7) {
  Use_memory_database();
  // AT_OBJ falls as the id rises: 101 gets 99 and 108 gets 92. Sorting by it therefore turns the
  // order round, and a grid row differs from the place in the table.
  for (int id = 101; id <= 108; ++id)
    Add("Objektid", {{"MOOTMISE_ID", int64_t{id}},
                     {"TUUP", std::string("AI")},
                     {"AT_OBJ", int64_t{200 - id}},
                     {"MUUTUSI", int64_t{5}},
                     {"NULLIMISE_AEG", 100.0}});
  Load();
  // The view draws an object in the row of its load order, whatever its
  // place in the sorted table.
  auto in_row = [](int32_t row) {
    for (int32_t p = 1; p <= Object_count; ++p)
      if (Object_at(p)->Seq_no == row) return Object_at(p);
    // The cast gives both returns the same type, which the lambda needs for its return type to be
    // deduced.
    return static_cast<Object_record*>(nullptr);
  };
  Object_record* row7 = in_row(7);
  Object_record* row6 = in_row(6);
  ASSERT_TRUE(row7 && row6);
  // If row 7 and place 7 held the same object, the test could not tell a right lookup from a wrong
  // one.
  ASSERT_NE(row7, Object_at(7));  // sorted by AT_OBJ, the other way round
  const int32_t id7 = row7->MOOTMISE_ID;
  const int32_t id6 = row6->MOOTMISE_ID;
  Form_model& view = Object_view();
  // Column 0 of this grid shows the reset time, and a 0 typed there asks for a reset. Row 6 holds
  // an ordinary time and must be left alone. Column 11 of the other grid shows the counter.
  view.Grid("StringGrid2").Set_cell(0, 7, "0");
  view.Grid("StringGrid2").Set_cell(0, 6, "01.01.2024 00:00:00");
  view.Grid("StringGrid1").Set_cell(11, 7, "5");

  Save_object_counters();
  // The fake clock stands still, so the time used by the reset can be compared exactly in memory
  // and in the row.
  const Date_time now = Time_record_to_date_time(clock.Local_now());
  EXPECT_EQ(row7->MUUTUSI, 0);
  EXPECT_EQ(row7->NULLIMISE_AEG, now);
  EXPECT_EQ(Stored(id7, "MUUTUSI"), 0);
  EXPECT_EQ(Stored(id7, "NULLIMISE_AEG"), now);
  EXPECT_EQ(view.Grid("StringGrid2").Cell(0, 7), "07.03.2024 09:05:00");
  EXPECT_EQ(view.Grid("StringGrid1").Cell(11, 7), "0");
  // Every other row is left alone.
  EXPECT_EQ(row6->MUUTUSI, 5);
  EXPECT_EQ(Stored(id6, "MUUTUSI"), 5);
  EXPECT_EQ(view.Grid("StringGrid2").Cell(0, 6), "01.01.2024 00:00:00");
  EXPECT_EQ(Object_save_request, 0);
}

TEST_F(Object_persistence, NoCounterIsResetWhileTheViewIsHiddenOrMissing) {
  // The missing window has to be tried first: once created, it stays until TearDown destroys all
  // windows.
  for (bool created : {false, true}) {
    SCOPED_TRACE(created ? "hidden" : "missing");
    Use_memory_database();
    Add("Objektid",
        {{"MOOTMISE_ID", int64_t{1}}, {"TUUP", std::string("AI")}, {"MUUTUSI", int64_t{5}}});
    Load();
    if (created) {
      Form_model& view = Object_view();
      view.Grid("StringGrid2").Set_cell(0, 1, "0");
      view.visible = false;
    }
    Save_object_counters();
    EXPECT_EQ(Object_at(1)->MUUTUSI, 5);
    EXPECT_EQ(Stored(1, "MUUTUSI"), 5);
  }
}

TEST_F(Object_persistence, AResetTheDatabaseCannotTakeStaysInMemoryUntilTheNextSave) {
  Use_memory_database();
  Add("Objektid", {{"MOOTMISE_ID", int64_t{1}},
                   {"TUUP", std::string("AI")},
                   {"AT_OBJ", int64_t{1}},
                   {"MUUTUSI", int64_t{5}}});
  Add("Objektid", {{"MOOTMISE_ID", int64_t{2}},
                   {"TUUP", std::string("AI")},
                   {"AT_OBJ", int64_t{2}},
                   {"MUUTUSI", int64_t{5}}});
  Load();
  Config_db()->Exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON Objektid WHEN OLD.MOOTMISE_ID = 1 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Form_model& view = Object_view();
  view.Grid("StringGrid2").Set_cell(0, 1, "0");
  view.Grid("StringGrid2").Set_cell(0, 2, "0");
  Save_object_counters();
  // Memory and view are reset although the row was refused, so the two differ from the database
  // for a while. The request checked below closes that gap: the next full save writes the 0.
  EXPECT_EQ(Object_at(1)->MUUTUSI, 0);
  EXPECT_EQ(view.Grid("StringGrid2").Cell(0, 1), "07.03.2024 09:05:00");
  EXPECT_EQ(Stored(1, "MUUTUSI"), 5);
  EXPECT_EQ(Stored(2, "MUUTUSI"), 0);  // the other row is written
  EXPECT_NE(Log().find("Save_object_counters: object 1 not written: refused"), std::string::npos);
  EXPECT_EQ(Object_save_request, 1);

  Config_db()->Exec("DROP TRIGGER refuse");
  EXPECT_EQ(upd_obj_table(), Save_result::saved);
  EXPECT_EQ(Stored(1, "MUUTUSI"), 0);
}

// ---------------------------------------------------------------------------
// Values of the previous object table

class Object_persistence_restore : public Object_persistence {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Object_persistence::SetUp();
    Use_memory_database();
    // Creates the previous table empty and with the configured columns. Tests that need another
    // layout drop it or start with another database.
    Config_db()->Exec(Config_table_sql("Objektid_p"));
  }
  // Builds a row from the columns that every restore test needs and appends the extra ones. AT_OBJ
  // equals the id, so objects sort by id.
  static Row Object(int64_t id, const std::string& tuup, const std::string& mode, Row more = {}) {
    Row r = {{"MOOTMISE_ID", id}, {"TUUP", tuup}, {"KONV_TUUP", mode}, {"AT_OBJ", id}};
    r.insert(r.end(), more.begin(), more.end());
    return r;
  }
  // The order matters: the previous values overwrite what Load took from the rows. Status requests
  // made while loading are dropped in between, so a test sees those of the restore alone.
  void Load_and_restore() {
    Load();
    Clear_status_object_requests();
    Read_prev_object_values();
  }
};

TEST_F(Object_persistence_restore, WithoutAPreviousTableNothingChanges) {
  Config_db()->Exec("DROP TABLE \"Objektid_p\"");
  Add("Objektid", Object(1, "AI", "IEC->IEC", {{"VAARTUS", 4.0}, {"MUUTUSI", int64_t{3}}}));
  Load_and_restore();
  EXPECT_EQ(By_id(1).Object_value_ring.Value[1], 4.0);
  EXPECT_EQ(By_id(1).MUUTUSI, 3);
  EXPECT_TRUE(delays.empty());
}

TEST_F(Object_persistence_restore, AnObjectInBothTablesKeepsItsPreviousStateAndANewOneItsRow) {
  Add("Objektid", Object(201, "AI", "IEC->IEC",
                         {{"VAARTUS", 1.5}, {"MUUTUSI", int64_t{3}}, {"NULLIMISE_AEG", 100.0}}));
  Add("Objektid", Object(202, "AI", "IEC->IEC",
                         {{"VAARTUS", 7.0}, {"MUUTUSI", int64_t{8}}, {"NULLIMISE_AEG", 300.0}}));
  Add("Objektid_p", {{"MOOTMISE_ID", int64_t{201}},
                     {"VAARTUS", 9.5},
                     {"MUUTUSI", int64_t{30}},
                     {"TUNNUSED", int64_t{0x1004}},
                     {"NULLIMISE_AEG", 200.0}});
  Add("Objektid_p", {{"MOOTMISE_ID", int64_t{999}}, {"VAARTUS", 1.0}});  // no longer loaded
  Load_and_restore();

  const Object_record& kept = By_id(201);
  EXPECT_EQ(kept.Object_value_ring.Value[1], 9.5);
  EXPECT_EQ(kept.Object_value_ring.Quality[1], 0x40);
  EXPECT_EQ(kept.MUUTUSI, 30);
  EXPECT_EQ(kept.Quality_word, 4);
  EXPECT_EQ(kept.Saved_quality_word, 4);
  EXPECT_EQ(kept.Server_subscribed, 1);
  EXPECT_EQ(kept.NULLIMISE_AEG, 200.0);
  const Object_record& fresh = By_id(202);
  EXPECT_EQ(fresh.Object_value_ring.Value[1], 7.0);
  EXPECT_EQ(fresh.MUUTUSI, 8);
  EXPECT_EQ(fresh.NULLIMISE_AEG, 300.0);
  // The previous row 999 has no loaded object and must not create one.
  EXPECT_EQ(Object_count, 2);
  // Consumed: a second load finds nothing to take over.
  EXPECT_FALSE(Has_objektid_p());
  EXPECT_EQ(delays, std::vector<int>{300});
}

TEST_F(Object_persistence_restore, EachKindTakesItsPreviousValue) {
  struct Case {
    const char* name;
    const char* tuup;
    const char* mode;
    Db_value previous;
    double value;
    uint8_t type_id;
    int16_t quality;
    uint8_t changed;
  };
  // Digital values are packed: 0x0102 is type 1 with state 2, and 0x1F01 is type 31 with state 1,
  // which reads back as type 3. A kept state and an internal analog come back current (quality 0)
  // and marked as changed; measured ones carry 0x40 until fresh data arrives. An empty previous
  // value leaves the row's 0x0101, state 1 of type 1.
  const Case cases[] = {
      {"kept state current at once", "BI_NGI", "IEC->IEC", int64_t{0x0102}, 2, 1, 0, 1},
      {"digital state not topical", "BI", "IEC->IEC", int64_t{0x1F01}, 1, 3, 0x40, 0},
      {"single state", "BI_SGL", "IEC->IEC", int64_t{0x0202}, 2, 1, 0x40, 0},
      {"analog not topical", "AI", "IEC->IEC", 12.5, 12.5, 9, 0x40, 0},
      {"internal analog current", "AI", "INTERNAL", 12.5, 12.5, 9, 0, 1},
      {"own state keeps its quality", "B_PS", "IEC->IEC", 3.0, 3, 0, 0, 0},
      {"no previous value keeps the row's", "BI", "IEC->IEC", Db_value{}, 1, 1, 0x40, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Use_memory_database();
    Config_db()->Exec(Config_table_sql("Objektid_p"));
    Add("Objektid", Object(5, c.tuup, c.mode, {{"VAARTUS", int64_t{0x0101}}}));
    Add("Objektid_p", {{"MOOTMISE_ID", int64_t{5}}, {"VAARTUS", c.previous}});
    Load();
    // Clears the flag between load and restore, so its final value comes from the restore. That is
    // why this test does not use Load_and_restore.
    Object_table[1].Changed = 0;
    Read_prev_object_values();
    const Object_record& o = By_id(5);
    EXPECT_EQ(o.Object_value_ring.Value[1], c.value);
    EXPECT_EQ(o.Object_value_ring.Type_id[1], c.type_id);
    EXPECT_EQ(o.Cur_type_id, c.type_id);
    EXPECT_EQ(o.Object_value_ring.Quality[1], c.quality);
    EXPECT_EQ(o.Saved_quality, c.quality);
    EXPECT_EQ(o.Changed, c.changed);
  }
}

// After a reload the previous table's measured values come with it.
TEST_F(Object_persistence_restore, ThePreviousTablesMeasuredValuesComeWithIt) {
  Add("Objektid", Object(7, "AI", "MOD->IEC", {{"VAARTUS", 0.5}}));
  Add("Objektid", Object(8, "AI", "MOD->IEC", {{"VAARTUS", 0.5}}));
  // The side table of the previous values holds object 7 alone, so object 8 shows the fallback:
  // its engineering value equals its coding, 0.2, and its time is marked invalid.
  Config_db()->Exec(
      "CREATE TABLE \"Objektid_p_v\" AS SELECT 7 AS \"MOOTMISE_ID\", 0.1 AS \"VAARTUS\", "
      "-40.0 AS \"INS_VAARTUS\", 13 AS \"IEC_TUUP\", 0 AS \"AEG\"");
  // 12:34:56.789 on 2024-03-04, by the own clock.
  Config_db()->Exec("UPDATE \"Objektid_p_v\" SET \"AEG\"=" +
                    std::to_string((int64_t{2} << 56) | (int64_t{24} << 48) | (int64_t{3} << 40) |
                                   (int64_t{4} << 32) | (int64_t{12} << 24) | (int64_t{34} << 16) | 56789));
  // The value must equal the 0.1 kept beside the measurement, or the measurement would not be
  // taken as belonging to it.
  Add("Objektid_p", {{"MOOTMISE_ID", int64_t{7}}, {"VAARTUS", 0.1}});
  Add("Objektid_p", {{"MOOTMISE_ID", int64_t{8}}, {"VAARTUS", 0.2}});
  Load_and_restore();
  const Object_record& kept = By_id(7);
  EXPECT_EQ(kept.Object_value_ring.Value[1], 0.1);
  EXPECT_EQ(kept.Object_value_ring.Engineering_of(1), -40.0);
  EXPECT_EQ(kept.Object_value_ring.Type_id[1], 13);
  const Slot_time t = kept.Object_value_ring.Time[1];
  // The stored time packs the source in bits 56 and up, then year, month, day, hour and minute at
  // 48, 40, 32, 24 and 16, with the milliseconds of the minute lowest: 56 s and 789 ms give 56789.
  const Slot_time expected{56789, 34, 12, 4, 3, 24, Slot_source_own_clock};
  EXPECT_EQ(std::memcmp(&t, &expected, sizeof t), 0);
  const Object_record& unknown = By_id(8);
  EXPECT_EQ(unknown.Object_value_ring.Engineering_of(1), 0.2);
  EXPECT_EQ(unknown.Object_value_ring.Time[1].load().Source, Slot_source_invalid);
  // Consumed with the previous table.
  EXPECT_FALSE(Config_db()->Has_table("Objektid_p_v"));
}

TEST_F(Object_persistence_restore, AMissingResetTimeOrColumnGivesTheTimeOfTheRestore) {
  Add("Objektid", Object(1, "AI", "IEC->IEC", {{"NULLIMISE_AEG", 100.0}, {"MUUTUSI", int64_t{4}}}));
  Add("Objektid_p", {{"MOOTMISE_ID", int64_t{1}}, {"VAARTUS", 2.0}});
  // Moves the clock on before the restore, so the expected time cannot be mistaken for the
  // fixture's starting time or the row's 100.0.
  clock.Set_local_time(Time_record{2024, 5, 1, 2, 13, 30, 0, 0});
  Load_and_restore();
  EXPECT_EQ(By_id(1).NULLIMISE_AEG, Time_record_to_date_time(clock.Local_now()));
  // An empty counter in the previous row counts as 0 and replaces the 4 of the new row. That
  // differs from an empty VAARTUS, which leaves the row's value standing.
  EXPECT_EQ(By_id(1).MUUTUSI, 0);

  // A previous table of an older layout: what it lacks reads as empty.
  Use_memory_database();
  Config_db()->Exec(
      "CREATE TABLE \"Objektid_p\" (\"MOOTMISE_ID\" INTEGER NOT NULL PRIMARY KEY, "
      "\"VAARTUS\" REAL)");
  Add("Objektid",
      Object(1, "AI", "IEC->IEC", {{"TUNNUSED", int64_t{0x25}}, {"NULLIMISE_AEG", 100.0}}));
  Add("Objektid_p", {{"MOOTMISE_ID", int64_t{1}}, {"VAARTUS", 6.0}});
  Load_and_restore();
  EXPECT_EQ(By_id(1).Object_value_ring.Value[1], 6.0);
  EXPECT_EQ(By_id(1).Quality_word, 0);
  EXPECT_EQ(By_id(1).NULLIMISE_AEG, Time_record_to_date_time(clock.Local_now()));
  EXPECT_FALSE(Has_objektid_p());
}

// A function of the test database that fails on row 2 once reading begins.
bool Fail_reading_row_2 = false;
// Serves as the expression of a generated column, so it runs while SQLite reads a row. An error
// here makes the step fail at row 2, after row 1 has been delivered. The flag holds it back while
// the rows are being inserted.
void Row_check(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (Fail_reading_row_2 && sqlite3_value_int64(argv[0]) == 2) {
    sqlite3_result_error(ctx, "row unreadable", -1);
    return;
  }
  sqlite3_result_int(ctx, 1);
}

TEST_F(Object_persistence_restore, AReadCutShortKeepsThePreviousTable) {
  // The second row fails while it is read: the rows not reached must stay
  // for the next load.
  Fail_reading_row_2 = false;
  // Must be registered before the table is created, and as deterministic, since SQLite accepts no
  // other functions in generated columns.
  sqlite3_create_function(Config_db()->Handle(), "row_check", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                          nullptr, Row_check, nullptr, nullptr);
  Config_db()->Exec("DROP TABLE \"Objektid_p\"");
  Config_db()->Exec(
      "CREATE TABLE \"Objektid_p\" (\"MOOTMISE_ID\" INTEGER NOT NULL PRIMARY KEY, "
      "\"VAARTUS\" REAL, \"CHECKED\" GENERATED ALWAYS AS (row_check(\"MOOTMISE_ID\")) VIRTUAL)");
  Add("Objektid", Object(1, "AI", "IEC->IEC", {{"VAARTUS", 4.0}}));
  Add("Objektid", Object(2, "AI", "IEC->IEC", {{"VAARTUS", 5.0}}));
  Add("Objektid_p", {{"MOOTMISE_ID", int64_t{1}}, {"VAARTUS", 8.0}});
  Add("Objektid_p", {{"MOOTMISE_ID", int64_t{2}}, {"VAARTUS", 9.0}});
  Fail_reading_row_2 = true;
  Load_and_restore();
  Fail_reading_row_2 = false;
  EXPECT_EQ(By_id(1).Object_value_ring.Value[1], 8.0);
  // Object 1 was reached and has its previous value, while object 2 keeps the 5.0 of its own row.
  // The previous table must stay, because dropping it would lose the 9.0 for good.
  EXPECT_EQ(By_id(2).Object_value_ring.Value[1], 5.0);
  EXPECT_NE(Log().find("Objektid_p: previous object values not read: "), std::string::npos);
  EXPECT_TRUE(Has_objektid_p());
}

TEST_F(Object_persistence_restore, StoredAuthorityAndControllerStatesComeBack) {
  // A command object of group 1 toward upper channel 2, the group's status
  // objects, and a controller whose state object was on.
  Add("Objektid",
      Object(
          300, "BO_D_SE", "IEC->IEC",
          {{"GRUPI_ID", int64_t{1}}, {"YT_KONTR_1", int64_t{2}}, {"YT_JUHT_KANAL", int64_t{7}}}));
  Add("Objektid", Object(5000, "BI", "INTERNAL"));
  for (int64_t id : {999911, 999912, 999913})
    Add("Objektid", Object(id, "BI", "INTERNAL", {{"VAARTUS", int64_t{1}}}));
  // State 2 is on and 1 is off. The authority object 999912 was on, so command 300 must come back
  // under its upper channel 2, although its own row says 7, and the changed channel asks for a
  // save.
  Add("Objektid_p", {{"MOOTMISE_ID", int64_t{999912}}, {"VAARTUS", int64_t{2}}});
  Add("Objektid_p", {{"MOOTMISE_ID", int64_t{999913}}, {"VAARTUS", int64_t{1}}});
  Add("Objektid_p", {{"MOOTMISE_ID", int64_t{5000}}, {"VAARTUS", int64_t{2}}});
  Channel_table[3].In_use = 1;
  Channel_table[3].Slot[4].In_use = 1;
  Channel_table[3].Slot[4].Oleku_BI_IEC_S = 5000;
  Channel_table[3].Slot[4].Contr_state = State_working;
  // The state object 6000 of this second controller has no row in either table, so nothing can be
  // restored for it and it must stay working. The first one finds 5000 on and becomes failed.
  Channel_table[3].Slot[5].In_use = 1;
  Channel_table[3].Slot[5].Oleku_BI_IEC_S = 6000;
  Channel_table[3].Slot[5].Contr_state = State_working;

  Load_and_restore();
  EXPECT_EQ(By_id(300).Ctrl_channel, 2);
  EXPECT_EQ(Object_save_request, 1);
  const std::map<int32_t, int> status = Status_objects_set();
  EXPECT_EQ(status.at(999912), 1);
  EXPECT_EQ(status.at(999913), 0);
  EXPECT_EQ(status.at(999911), 0);
  EXPECT_EQ(Channel_table[3].Slot[4].Contr_state, State_failed);
  EXPECT_EQ(Channel_table[3].Slot[5].Contr_state, State_working);
}

}  // namespace
