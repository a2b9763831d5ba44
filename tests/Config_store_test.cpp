#include "core/Config_store.h"
#include "core/Paradox_import.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

extern "C" {
#include <paradox.h>
}

#include "core/Code_tables.h"
#include "core/Settings_file.h"
#include "program/Shared_state.h"
#include "platform/Time_record.h"
#include "tests/Config_fixture.h"
#include "tests/Test_folder.h"

namespace {

// ---------------------------------------------------------------------------
// Helpers

struct Column_info {
  std::string name;
  std::string type;
  bool not_null;
  // Place of the column in the primary key, counted from 1; 0 for a column outside the key.
  int pk;
  // Lets whole layouts be compared as vectors with one EXPECT_EQ, column order included.
  bool operator==(const Column_info&) const = default;
};

// Layout of a table as SQLite itself reports it, in column order. An unknown table gives an empty
// list, not an error, so callers compare the size or the whole list.
std::vector<Column_info> Table_info(Config_database& db, const std::string& table) {
  std::vector<Column_info> v;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.Handle(), "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?)",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW)
    v.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                 reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                 sqlite3_column_int(st, 2) != 0, sqlite3_column_int(st, 3)});
  sqlite3_finalize(st);
  return v;
}

// Index name -> its columns, of the indexes made by CREATE INDEX.
std::map<std::string, std::vector<std::string>> Indexes(Config_database& db,
                                                        const std::string& table) {
  std::map<std::string, std::vector<std::string>> m;
  sqlite3_stmt* st = nullptr;
  // Origin 'c' leaves out the indexes SQLite makes on its own for UNIQUE and PRIMARY KEY. The
  // order by seqno matters: the loop appends columns as they come, so a two-column index would
  // otherwise be listed in an arbitrary order.
  sqlite3_prepare_v2(db.Handle(),
                     "SELECT l.name, i.name FROM pragma_index_list(?) l, pragma_index_info(l.name) i "
                     "WHERE l.origin = 'c' ORDER BY l.name, i.seqno",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW)
    m[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))].push_back(
        reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  sqlite3_finalize(st);
  return m;
}

// Key values in the order Read delivers them, which is what the order tests compare. A null key
// becomes -1, so it shows up as a wrong value and is not dropped from the list.
std::vector<int64_t> Keys(Config_database& db, const std::string& table, const std::string& key) {
  std::vector<int64_t> v;
  auto rows = db.Read(table, key);
  while (rows->Next()) v.push_back(rows->Int(key).value_or(-1));
  return v;
}

// Names of files and folders directly in the folder, without their path. A set makes the
// comparison independent of the directory's order, and an exact match also reveals leftovers such
// as a journal or a half-made database.
std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> s;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    s.insert(e.path().filename().string());
  return s;
}

// Whole file as bytes, without any newline translation. A file that cannot be opened gives an
// empty string, so a caller for whom that matters has to check.
std::string Read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// bytes are in the file before the next call reads it.
void Write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A Paradox table written with pxlib, as the station's tools write them.
struct Px_def {
  const char* name;
  char type;
  // Bytes the field takes in the record, which also places the field after it.
  int length;
};
// Null, whole number (short, long, logical, date as days), double (number,
// timestamp as milliseconds) or text (bytes as stored, Windows-1257).
using Px_value = Db_value;

// Each row needs one value per field, of the variant type that the field's type calls for;
// std::get throws on another one. Rows are written in the order given, and key_fields counts the
// leading fields that form the key, 0 meaning a table without one. A failed ASSERT leaves only
// this function: the calling test goes on.
void Write_paradox(const std::string& path, const std::vector<Px_def>& defs,
                   const std::vector<std::vector<Px_value>>& rows, int key_fields = 0) {
  pxdoc_t* doc = PX_new();
  ASSERT_NE(doc, nullptr);
  // The array and the names in it come from the document's allocator, because they are handed to
  // pxlib with PX_create_file and are not freed here.
  auto* fields = static_cast<pxfield_t*>(doc->malloc(doc, defs.size() * sizeof(pxfield_t), "fields"));
  for (size_t i = 0; i < defs.size(); ++i) {
    fields[i].px_fname = PX_strdup(doc, defs[i].name);
    fields[i].px_ftype = defs[i].type;
    fields[i].px_flen = defs[i].length;
    fields[i].px_fdc = 0;
  }
  ASSERT_EQ(PX_create_file(doc, fields, static_cast<int>(defs.size()), path.c_str(),
                           key_fields ? pxfFileTypIndexDB : pxfFileTypNonIndexDB),
            0);
  // PX_set_value takes its numbers as float, hence the cast.
  if (key_fields) PX_set_value(doc, "numprimkeys", static_cast<float>(key_fields));
  std::vector<char> record(static_cast<size_t>(PX_get_recordsize(doc)));
  for (const auto& row : rows) {
    // The buffer is shared by all rows and null fields are skipped below, so without this a null
    // would repeat the previous row's bytes. A stored 0 stays apart from null, since pxlib's
    // encoding of zero is not all zero bytes.
    std::fill(record.begin(), record.end(), 0);
    size_t at = 0;
    for (size_t i = 0; i < defs.size(); ++i) {
      char* p = record.data() + at;
      // Moves on before the null check, so that a skipped field still takes its room. For
      // Kanal_fields the fields start at 0, 4, 14 and 16 in a record of 36 bytes.
      at += static_cast<size_t>(defs[i].length);
      const Px_value& v = row[i];
      if (std::holds_alternative<std::monostate>(v)) continue;  // null: all zero bytes
      switch (defs[i].type) {
        case pxfAlpha: {
          // A copy, because pxlib takes the text through a non-const pointer. The bytes go in as
          // they are, so a test has to supply them already in the table's code page.
          std::string s = std::get<std::string>(v);
          PX_put_data_alpha(doc, p, defs[i].length, s.data());
          break;
        }
        case pxfShort:
          PX_put_data_short(doc, p, 2, static_cast<short>(std::get<int64_t>(v)));
          break;
        case pxfLogical:
          PX_put_data_byte(doc, p, 1, static_cast<char>(std::get<int64_t>(v)));
          break;
        case pxfLong:
        case pxfDate:
          PX_put_data_long(doc, p, 4, static_cast<int>(std::get<int64_t>(v)));
          break;
        // Number and timestamp fields end here, and so would any type without a case of its own;
        // they need a double and a length of 8.
        default:
          PX_put_data_double(doc, p, 8, std::get<double>(v));
      }
    }
    ASSERT_GE(PX_put_record(doc, record.data()), 0);
  }
  PX_close(doc);
  PX_delete(doc);
}

// Paradox date value of a civil date, and timestamp value of a date and time,
// by pxlib's own calendar.
int64_t Px_date(int y, int m, int d) { return PX_GregorianToSdn(y, m, d) - 1721425; }
// The time of day is added in seconds before the change to milliseconds: 6:30:00 adds 6 * 3600 +
// 30 * 60 = 23400 s, or 23400000 ms, to the value of midnight. A double holds whole milliseconds
// of present-day dates exactly.
double Px_timestamp(int y, int m, int d, int hh, int mm, int ss) {
  return (static_cast<double>(Px_date(y, m, d)) * 86400.0 + hh * 3600 + mm * 60 + ss) * 1000.0;
}

// Besides Write_kanal, the damage cases depend on this layout: their byte offsets assume four
// fields with a long one first.
const std::vector<Px_def> Kanal_fields = {
    {"KANAL", pxfLong, 4}, {"PROTOKOLL", pxfAlpha, 10}, {"PORT", pxfShort, 2},
    {"KOMMENTAAR", pxfAlpha, 20}};

// The keys stand in the file as 3, then 1, so an import that only kept the file's order would be
// noticed. Row 1 is null in every field but its key, which gives the null checks their data.
void Write_kanal(const std::string& path) {
  Write_paradox(path, Kanal_fields,
                {{int64_t{3}, std::string("iec_tcp_ip"), int64_t{2404}, std::string("Valga")},
                 {int64_t{1}, Px_value{}, Px_value{}, Px_value{}}});
}

class Config_store_folder : public ::testing::Test {
 protected:
  // The reset comes first so that it cannot undo the paths set after it. The config folder is made
  // here because the tests write their databases and Paradox files straight into it.
  void SetUp() override {
    Reset_shared_state();
    Conf.data_path = dir.Path();
    Working_folder = dir.Path();
    mkdir(Config_dir().c_str(), 0755);
  }
  // Runs before the fixture's members are destroyed, so the global connection is let go while its
  // folder still exists.
  void TearDown() override { Set_config_db(nullptr); }
  std::string Config_dir() const { return dir.Path() + "config/"; }
  // Reads the file anew at each call and returns everything logged so far. A message from an
  // earlier step still counts as found unless the file is removed in between.
  std::string Log() const { return dir.Read("cs_log.txt"); }
  Test_folder dir;
};

// ---------------------------------------------------------------------------
// Schema

TEST(Config_store, SchemaHoldsTheTablesWithTheirColumnsInOrderAndTheirKeys) {
  auto db = Config_database::Open_memory(true);
  for (const Config_table& t : Config_tables()) {
    SCOPED_TRACE(t.name);
    // The previous object table is not part of a fresh schema; it comes into being only when
    // Objektid is renamed or imported as such. Creating it from its own SQL lets the same column
    // checks, and the index check further down, cover it.
    if (std::string(t.name) == "Objektid_p") {
      EXPECT_FALSE(db->Has_table(t.name));
      db->Exec(Config_table_sql(t.name));
    }
    const auto info = Table_info(*db, t.name);
    ASSERT_EQ(info.size(), t.columns.size());
    for (size_t i = 0; i < info.size(); ++i) {
      EXPECT_EQ(info[i].name, t.columns[i].name);
      EXPECT_EQ(info[i].type, t.columns[i].kind == Column_kind::integer ? "INTEGER"
                              : t.columns[i].kind == Column_kind::text  ? "TEXT"
                                                                        : "REAL");
      const bool key = info[i].name == t.key;
      // The key is one column: it alone has place 1 and NOT NULL, all others have place 0 and
      // allow null.
      EXPECT_EQ(info[i].pk, key ? 1 : 0) << info[i].name;
      EXPECT_EQ(info[i].not_null, key) << info[i].name;
    }
  }
  // What the loaders and the persistence rely on, by position and name.
  struct Place {
    const char* table;
    size_t index;
    const char* column;
  };
  // Positions count from 0, so 53 is the last of Objektid's 54 columns. A column inserted in the
  // middle shifts those behind it and fails here.
  const Place places[] = {
      {"Kanal", 0, "KANAL"},         {"Kanal", 21, "REMOVED_PERIOD"},
      {"Kontr", 0, "KONTR"},         {"Kontr", 16, "KOMMENTAAR"},
      {"Kontr", 17, "RIKKE_TS"},     {"Kontr", 18, "RIKKE_BI_IEC_S"},
      {"Objektid", 0, "MOOTMISE_ID"}, {"Objektid", 12, "MUUTUSE_AEG"},
      {"Objektid", 17, "TUNNUSED"},  {"Objektid", 50, "103_INF_NR"},
      {"Objektid", 53, "DARSO_USE"}, {"Ylem_kanal", 0, "KANAL"},
      {"Ylem_kanal", 20, "ASDU_AADR"},
  };
  for (const Place& p : places) {
    const auto cols = db->Columns(p.table);
    // Has to stop the test, not just note a failure, as the next line indexes the vector at this
    // position.
    ASSERT_GT(cols.size(), p.index) << p.table;
    EXPECT_EQ(cols[p.index], p.column) << p.table << " " << p.index;
  }
  EXPECT_EQ(db->Columns("Objektid").size(), 54u);
  // Table names are looked up without regard to case. An unknown name gives a null pointer, or
  // empty SQL from Config_table_sql, and no exception.
  EXPECT_EQ(Find_config_table("OBJEKTID_P")->columns.size(), 54u);
  EXPECT_EQ(Find_config_table("objektid")->key, std::string("MOOTMISE_ID"));
  EXPECT_EQ(Find_config_table("Objektid")->columns[12].kind, Column_kind::date_time);
  EXPECT_EQ(Find_config_table("Ana_conf"), nullptr);
  EXPECT_TRUE(Config_table_sql("Ana_conf").empty());

  using Ix = std::map<std::string, std::vector<std::string>>;
  // Index names share one namespace across a SQLite database, so each carries its table's name;
  // otherwise Objektid and Objektid_p could not both have an index on ALAJAAMA_ID.
  EXPECT_EQ(Indexes(*db, "Objektid"), (Ix{{"Objektid_ALAJAAMA_ID", {"ALAJAAMA_ID"}},
                                          {"Objektid_GLOBAALNE_ID", {"GLOBAALNE_ID"}}}));
  EXPECT_EQ(Indexes(*db, "Objektid_p"), (Ix{{"Objektid_p_ALAJAAMA_ID", {"ALAJAAMA_ID"}},
                                            {"Objektid_p_GLOBAALNE_ID", {"GLOBAALNE_ID"}}}));
  EXPECT_TRUE(Indexes(*db, "Kanal").empty());
}

// A smallint ends at 32767, so 999999 would be cut or refused by a 16-bit column or reader. The
// value has to come back whole from the object's key and from the columns that refer to objects.
TEST(Config_store, ObjectIdColumnsHoldSixDigitIdsWhereTheyWereSmallint) {
  Memory_config cfg;
  cfg.Add("Objektid", {{"MOOTMISE_ID", int64_t{999999}},
                       {"AT_KONTR", int64_t{999999}},
                       {"YT_KONTR_1", int64_t{999999}},
                       {"YT_KONTR_5", int64_t{999999}}});
  cfg.Add("Kontr", {{"KONTR", int64_t{1}}, {"OLEKU_BI_IEC_S", int64_t{999999}}});
  auto o = cfg.Db().Read("Objektid", "MOOTMISE_ID");
  ASSERT_TRUE(o->Next());
  for (const char* c : {"MOOTMISE_ID", "AT_KONTR", "YT_KONTR_1", "YT_KONTR_5"})
    EXPECT_EQ(o->Int(c), 999999) << c;
  auto k = cfg.Db().Read("Kontr", "KONTR");
  ASSERT_TRUE(k->Next());
  EXPECT_EQ(k->Int("OLEKU_BI_IEC_S"), 999999);
}

TEST(Config_store, RowsComeInKeyOrderWhateverTheInsertOrder) {
  Memory_config cfg;
  for (int64_t k : {100, 9, 10, 1, 55}) cfg.Add("Kanal", {{"KANAL", k}});
  for (int64_t k : {999999, 5, 70000}) cfg.Add("Objektid", {{"MOOTMISE_ID", k}});
  // Order by number, not by text, which would give 1, 10, 100, 55, 9.
  EXPECT_EQ(Keys(cfg.Db(), "Kanal", "KANAL"), (std::vector<int64_t>{1, 9, 10, 55, 100}));
  EXPECT_EQ(Keys(cfg.Db(), "Objektid", "MOOTMISE_ID"), (std::vector<int64_t>{5, 70000, 999999}));
}

TEST(Config_store, ValuesAreBoundNeverWrittenIntoTheStatement) {
  Memory_config cfg;
  // Pasted into a statement, this text would end the literal and drop the table. Bound as a value
  // it is merely stored, so the checks expect it back unchanged.
  const std::string sql = "x'); DROP TABLE Kanal;--";
  const std::string quote = "O\"Brien's \"";
  cfg.Add("Kanal", {{"KANAL", int64_t{1}}, {"KOMMENTAAR", sql}, {"TELEFONI_NR", quote}});
  cfg.Db().Update("Kanal", "KANAL", int64_t{1}, "PROTOKOLL", sql);
  // A key given as such text matches no row and harms nothing.
  cfg.Db().Update("Kanal", "KANAL", sql, "KOMMENTAAR", std::string("changed"));
  ASSERT_TRUE(cfg.Db().Has_table("Kanal"));
  auto rows = cfg.Db().Read("Kanal", "KANAL");
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Text("KOMMENTAAR"), sql);
  EXPECT_EQ(rows->Text("PROTOKOLL"), sql);
  EXPECT_EQ(rows->Text("TELEFONI_NR"), quote);
  EXPECT_FALSE(rows->Next());

  // Names are quoted: a table and column with quotes in them still work.
  const std::string odd = "we\"ird";
  // Exec takes finished SQL, so the caller quotes names through Sql_name. Insert and Read get the
  // raw name and have to quote it themselves.
  cfg.Db().Exec("CREATE TABLE " + Sql_name(odd) + " (" + Sql_name("k\"ey") + " INTEGER)");
  cfg.Db().Insert(odd, {"k\"ey"}, {int64_t{7}});
  EXPECT_EQ(Keys(cfg.Db(), odd, "k\"ey"), (std::vector<int64_t>{7}));
}

TEST(Config_store, DropAndRenameTableKeepOneStepEach) {
  Memory_config cfg;
  Config_database& db = cfg.Db();
  db.Insert("Objektid", {"MOOTMISE_ID", "VAARTUS"}, {int64_t{1}, 2.5});
  // An older previous table, without indexes.
  db.Exec("CREATE TABLE Objektid_p (MOOTMISE_ID INTEGER PRIMARY KEY)");
  // Key 77 marks the old previous table, so the checks below can tell whether it was kept or
  // replaced by Objektid with its key 1.
  db.Insert("Objektid_p", {"MOOTMISE_ID"}, {int64_t{77}});

  // A step that fails half-way leaves both tables as they were: the index name
  // the renamed table needs is taken.
  db.Exec("CREATE TABLE Other (x INTEGER); CREATE INDEX \"Objektid_p_ALAJAAMA_ID\" ON Other (x)");
  // The rename has to remove the old Objektid_p, rename the table and remake its indexes as one
  // unit. If the clash over the index name undid only part of that, key 77 or Objektid itself
  // would be lost.
  EXPECT_THROW(db.Rename_table("Objektid", "Objektid_p"), Database_error);
  EXPECT_EQ(Keys(db, "Objektid", "MOOTMISE_ID"), (std::vector<int64_t>{1}));
  EXPECT_EQ(Keys(db, "Objektid_p", "MOOTMISE_ID"), (std::vector<int64_t>{77}));
  // Dropping the table takes its index along and frees the name for the second attempt.
  db.Drop_table("Other");

  // The previous table is replaced, the indexes follow the new name and a
  // new Objektid can be created beside it.
  db.Rename_table("Objektid", "Objektid_p");
  EXPECT_FALSE(db.Has_table("Objektid"));
  EXPECT_EQ(Keys(db, "Objektid_p", "MOOTMISE_ID"), (std::vector<int64_t>{1}));
  EXPECT_EQ(Indexes(db, "Objektid_p").size(), 2u);
  // Creates Objektid's indexes under their usual names, which fails if the renamed table still
  // holds them.
  EXPECT_NO_THROW(db.Exec(Config_table_sql("Objektid")));
  EXPECT_TRUE(Has_objektid_p());

  // The values the new configuration takes over are read from the old table.
  auto prev = db.Read("Objektid_p", "MOOTMISE_ID");
  ASSERT_TRUE(prev->Next());
  EXPECT_EQ(prev->Float("VAARTUS"), 2.5);
  // Ends the read before tables change: SQLite refuses to drop a table while a statement is still
  // reading in the database.
  prev.reset();

  // A missing source must not cost the target: Objektid_p is still there after the exception.
  EXPECT_THROW(db.Rename_table("Missing", "Objektid_p"), Table_missing);
  EXPECT_TRUE(db.Has_table("Objektid_p"));

  // A drop inside the caller's transaction goes back with it.
  db.Begin();
  // SQLite has no nested BEGIN, so Drop_table must work inside a transaction that is already open
  // and leave the commit or rollback to the caller.
  db.Drop_table("Objektid_p");
  EXPECT_FALSE(Has_objektid_p());
  db.Rollback();
  EXPECT_TRUE(Has_objektid_p());
  db.Drop_table("Objektid_p");
  EXPECT_FALSE(Has_objektid_p());
  EXPECT_TRUE(Indexes(db, "Objektid_p").empty());
  // Dropping a table that does not exist is no error, so callers need not ask first.
  EXPECT_NO_THROW(db.Drop_table("Objektid_p"));
}

TEST(Config_store, HasObjektidPWithoutDatabaseIsFalse) {
  // Clears the global connection explicitly, so the result does not depend on which test ran
  // before.
  Set_config_db(nullptr);
  EXPECT_FALSE(Has_objektid_p());
}

// ---------------------------------------------------------------------------
// Files

TEST(Config_store, DatabaseFileIsFoundWhateverTheCaseOfItsName) {
  struct Case {
    std::vector<std::string> files;
    std::string alias;
    std::string expected;
  };
  // An exact name wins over other spellings. Without one, the match that sorts first by bytes is
  // taken: "RLV_GATE" comes before "Rlv_gate", as 'L' is less than 'l'. With no match the alias's
  // own spelling plus ".sqlite" names the file to be made, and a ".db" file does not count. The
  // cases with two spellings need a file system that tells upper and lower case apart.
  const Case cases[] = {
      {{"Rlv_Gate.sqlite"}, "rlv_gate", "Rlv_Gate.sqlite"},
      {{"RLV_GATE.SQLITE"}, "Rlv_Gate", "RLV_GATE.SQLITE"},
      {{}, "rlv_gate", "rlv_gate.sqlite"},
      {{"Rlv_Gate.db"}, "rlv_gate", "rlv_gate.sqlite"},
      {{"RLV_GATE.sqlite", "rlv_gate.sqlite"}, "rlv_gate", "rlv_gate.sqlite"},
      {{"Rlv_gate.sqlite", "RLV_GATE.sqlite"}, "rlv_GATE", "RLV_GATE.sqlite"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that files of the case before cannot match.
    Test_folder dir;
    for (const auto& f : c.files) dir.Write(f, "");
    EXPECT_EQ(Database_file(dir.Path(), c.alias), dir.Path() + c.expected) << c.alias;
  }
  Test_folder dir;
  mkdir((dir.Path() + "rlv_gate.sqlite").c_str(), 0755);  // a folder is no database
  dir.Write("KANAL.DB", "");
  EXPECT_EQ(Find_file_nocase(dir.Path(), "Rlv_Gate.sqlite"), "");
  // Test_folder's path ends in a slash; without it the search still returns a properly joined
  // path.
  const std::string no_slash = dir.Path().substr(0, dir.Path().size() - 1);
  EXPECT_EQ(Find_file_nocase(no_slash, "Kanal.db"), dir.Path() + "KANAL.DB");
  EXPECT_EQ(Find_file_nocase(dir.Path() + "missing/", "Kanal.db"), "");
}

TEST_F(Config_store_folder, ConnectOpensTheAliasDatabaseFoundWithoutRegardToCase) {
  {
    // The inner block ends this connection before Connect_database opens the same file.
    auto db = Config_database::Open_file(Config_dir() + "Rlv_Gate.sqlite");
    db->Exec(Config_schema_sql());
    // Write_kanal has the keys 1 and 3, so finding 4 alone shows that the rows come from the
    // existing database and not from an import.
    db->Insert("Kanal", {"KANAL"}, {int64_t{4}});
  }
  Write_kanal(Config_dir() + "Kanal.db");  // an existing database wins
  ASSERT_TRUE(Connect_database("rlv_gate"));
  ASSERT_NE(Config_db(), nullptr);
  EXPECT_EQ(Config_db()->Path(), Config_dir() + "Rlv_Gate.sqlite");
  EXPECT_EQ(Keys(*Config_db(), "Kanal", "KANAL"), (std::vector<int64_t>{4}));
  EXPECT_EQ(Entries(Config_dir()), (std::set<std::string>{"Rlv_Gate.sqlite", "Kanal.db"}));
  EXPECT_EQ(Log().find("Paradox"), std::string::npos);
  Close_database();
  EXPECT_EQ(Config_db(), nullptr);
}

TEST_F(Config_store_folder, MissingDatabaseIsLoggedAndLeavesNoDatabase) {
  Set_config_db(Config_database::Open_memory());  // a previous connection goes
  EXPECT_FALSE(Connect_database("Rlv_Gate"));
  EXPECT_EQ(Config_db(), nullptr);
  EXPECT_NE(Log().find("Configuration database not found: " + Config_dir() + "Rlv_Gate.sqlite"),
            std::string::npos);
  // SQLite can create a file just by opening it. A failed connection must not do so, or the next
  // start would find an empty database and skip the import.
  EXPECT_TRUE(Entries(Config_dir()).empty());
}

TEST_F(Config_store_folder, FileThatIsNoDatabaseIsLoggedAndKept) {
  const std::string junk(4096, '\x5a');
  Write_file(Config_dir() + "Rlv_Gate.sqlite", junk);
  // SQLite opens a file without looking at its contents and reports a foreign format only at the
  // first access, so connecting has to read something before it may succeed.
  EXPECT_FALSE(Connect_database("Rlv_Gate"));
  EXPECT_EQ(Config_db(), nullptr);
  EXPECT_NE(Log().find("Configuration database cannot be opened: " + Config_dir() +
                       "Rlv_Gate.sqlite"),
            std::string::npos);
  EXPECT_EQ(Read_file(Config_dir() + "Rlv_Gate.sqlite"), junk);
}

TEST_F(Config_store_folder, AliasThatLeavesTheFolderIsRefused) {
  for (const std::string alias : {"../Rlv_Gate", "a/b", "a\\b", "", ".."}) {
    EXPECT_FALSE(Connect_database(alias)) << alias;
    EXPECT_NE(Log().find("Configuration database alias not usable: " + alias), std::string::npos);
  }
  EXPECT_TRUE(Entries(Config_dir()).empty());
  // "../Rlv_Gate" taken as a path would land here, one level above the config folder, hence the
  // check of both folders.
  EXPECT_EQ(Entries(dir.Path()), (std::set<std::string>{"config", "cs_log.txt"}));
}

// ---------------------------------------------------------------------------
// Paradox import

TEST_F(Config_store_folder, ParadoxTablesAreImportedOnceIntoANewDatabase) {
  // File names in any case, as the station's tools wrote them.
  Write_kanal(Config_dir() + "KANAL.DB");
  // Windows-1257: "Šiaulių Õie" (Š 0xD0, ų 0xF8, Õ 0xD5; Latin-1 would read Ð, ø).
  const std::string baltic = "\xD0iauli\xF8 \xD5ie";
  // The first row holds real zeros, in VAARTUS and KONTROLLITUD, where the second row has null or
  // 1. Together they show that the import keeps zero and null apart in both directions. The larger
  // key comes first, so the key order is tested as well.
  Write_paradox(Config_dir() + "Objektid.db",
                {{"MOOTMISE_ID", pxfLong, 4},
                 {"NIMI", pxfAlpha, 64},
                 {"VAARTUS", pxfNumber, 8},
                 {"MUUTUSE_AEG", pxfDate, 4},
                 {"NULLIMISE_AEG", pxfTimestamp, 8},
                 {"KOHTI", pxfShort, 2},
                 {"LISAVALI", pxfAlpha, 12},
                 {"KONTROLLITUD", pxfLogical, 1}},
                {{int64_t{999999}, baltic, 0.0, Px_date(2024, 3, 5),
                  Px_timestamp(2024, 3, 5, 6, 30, 0), int64_t{-2}, std::string("lisa"), int64_t{0}},
                 {int64_t{12}, Px_value{}, Px_value{}, Px_value{}, Px_value{}, Px_value{},
                  Px_value{}, int64_t{1}}});
  ASSERT_TRUE(Connect_database("Rlv_Gate"));
  Config_database& db = *Config_db();
  const std::string path = Config_dir() + "Rlv_Gate.sqlite";
  EXPECT_EQ(db.Path(), path);
  EXPECT_NE(Log().find("Paradox tables imported into " + path + ": Kanal 2, Objektid 2"),
            std::string::npos);
  // Besides the untouched source files only the finished database may remain, with no temporary or
  // journal file.
  EXPECT_EQ(Entries(Config_dir()),
            (std::set<std::string>{"KANAL.DB", "Objektid.db", "Rlv_Gate.sqlite"}));

  // Kanal: key order, text and nulls.
  auto k = db.Read("Kanal", "KANAL");
  ASSERT_TRUE(k->Next());
  EXPECT_EQ(k->Int("KANAL"), 1);
  EXPECT_EQ(k->Text("PROTOKOLL"), std::nullopt);
  EXPECT_EQ(k->Int("PORT"), std::nullopt);
  ASSERT_TRUE(k->Next());
  EXPECT_EQ(k->Int("KANAL"), 3);
  EXPECT_EQ(k->Text("PROTOKOLL"), "iec_tcp_ip");
  EXPECT_EQ(k->Int("PORT"), 2404);
  EXPECT_EQ(k->Text("KOMMENTAAR"), "Valga");
  // A column the Paradox table lacks stays missing: an older table stays an
  // older table for the loaders' checks of newer columns.
  EXPECT_FALSE(k->Has_column("ERR_DELAY"));
  EXPECT_FALSE(k->Next());
  k.reset();

  // Objektid: the file's columns that the schema knows, in the schema's
  // order, then the file's own; indexes only on columns it has.
  EXPECT_EQ(db.Columns("Objektid"),
            (std::vector<std::string>{"MOOTMISE_ID", "NIMI", "VAARTUS", "MUUTUSE_AEG",
                                      "NULLIMISE_AEG", "KOHTI", "LISAVALI", "KONTROLLITUD"}));
  EXPECT_EQ(Indexes(db, "Objektid").size(), 0u);
  auto o = db.Read("Objektid", "MOOTMISE_ID");
  ASSERT_TRUE(o->Next());
  EXPECT_EQ(o->Int("MOOTMISE_ID"), 12);
  EXPECT_EQ(o->Text("NIMI"), std::nullopt);
  EXPECT_EQ(o->Float("VAARTUS"), std::nullopt);  // null, not 0
  EXPECT_EQ(o->Float("MUUTUSE_AEG"), std::nullopt);
  EXPECT_EQ(o->Float("NULLIMISE_AEG"), std::nullopt);
  EXPECT_EQ(o->Int("KONTROLLITUD"), 1);
  ASSERT_TRUE(o->Next());
  EXPECT_EQ(o->Int("MOOTMISE_ID"), 999999);
  EXPECT_EQ(o->Text("NIMI"), "Šiaulių Õie");
  EXPECT_EQ(o->Float("VAARTUS"), 0.0);  // a stored zero stays a value
  // In Time_record the day of the month is the fourth value; the third stays 0 here. A date
  // without a time is compared exactly, while the timestamp below went through milliseconds and
  // gets a small tolerance for rounding.
  EXPECT_EQ(o->Float("MUUTUSE_AEG"),
            Time_record_to_date_time(Time_record{2024, 3, 0, 5, 0, 0, 0, 0}));
  EXPECT_NEAR(*o->Float("NULLIMISE_AEG"),
              Time_record_to_date_time(Time_record{2024, 3, 0, 5, 6, 30, 0, 0}), 1e-9);
  EXPECT_EQ(o->Int("KOHTI"), -2);
  EXPECT_EQ(o->Text("LISAVALI"), "lisa");
  EXPECT_EQ(o->Int("KONTROLLITUD"), 0);
  EXPECT_FALSE(o->Has_column("TUUP"));
  o.reset();
  // A table without a Paradox file is not created, not even empty.
  EXPECT_FALSE(db.Has_table("Kontr"));
  EXPECT_FALSE(Has_objektid_p());

  // Once: the next connection opens the database and reads no Paradox file,
  // even one that changed since.
  Close_database();
  // The file now has no rows, so a second import would bring the count to 0 where the check
  // expects 2.
  Write_paradox(Config_dir() + "KANAL.DB", Kanal_fields, {});
  ASSERT_TRUE(Connect_database("rlv_gate"));
  EXPECT_EQ(Config_db()->Row_count("Kanal"), 2);
  const std::string log = Log();
  // First and last occurrence are the same, so the message stands in the log once; that it is
  // there at all was checked after the first connection.
  EXPECT_EQ(log.find("Paradox tables imported"), log.rfind("Paradox tables imported"));
}

TEST_F(Config_store_folder, PreviousObjectTableIsImportedAsSuch) {
  Write_paradox(Config_dir() + "objektid_p.DB", {{"MOOTMISE_ID", pxfLong, 4}, {"MUUTUSI", pxfLong, 4}},
                {{int64_t{5}, int64_t{8}}});
  ASSERT_TRUE(Connect_database("Rlv_Gate"));
  EXPECT_TRUE(Has_objektid_p());
  // The two columns of the file are all the table gets: the schema's other columns are not filled
  // in, as for Objektid above.
  EXPECT_EQ(Config_db()->Columns("Objektid_p"), (std::vector<std::string>{"MOOTMISE_ID", "MUUTUSI"}));
  EXPECT_NE(Log().find(": Objektid_p 1"), std::string::npos);
}

TEST_F(Config_store_folder, OtherTablesTakeTheFieldsAndKeyOfTheirFile) {
  Test_folder other;
  Write_paradox(other.Path() + "Ana_conf.db",
                {{"SEQ_NO", pxfLong, 4}, {"NIMI", pxfAlpha, 8}, {"TEGUR", pxfNumber, 8},
                 {"AEG", pxfTimestamp, 8}},
                {{int64_t{2}, std::string("b"), 1.5, Px_value{}},
                 {int64_t{1}, std::string("a"), Px_value{}, Px_value{}}},
                1);
  std::string error;
  std::vector<Imported_table> done;
  const std::string target = other.Path() + "Rlv_c_cfg.sqlite";
  // A name without a file, here "Missing", is passed over and does not fail the import; `done`
  // lists just the tables that were read.
  ASSERT_TRUE(Import_paradox_folder(other.Path(), target, error, &done, {"Ana_conf", "Missing"}))
      << error;
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].name, "Ana_conf");
  EXPECT_EQ(done[0].rows, 2);
  auto db = Config_database::Open_file(target, false);
  // The key comes from the file's one key field, since the schema does not know this table. Unlike
  // the schema's keys it is not declared NOT NULL.
  EXPECT_EQ(Table_info(*db, "Ana_conf"),
            (std::vector<Column_info>{{"SEQ_NO", "INTEGER", false, 1},
                                      {"NIMI", "TEXT", false, 0},
                                      {"TEGUR", "REAL", false, 0},
                                      {"AEG", "REAL", false, 0}}));
  EXPECT_EQ(Keys(*db, "Ana_conf", "SEQ_NO"), (std::vector<int64_t>{1, 2}));
}

// Damage done to a good Kanal.db after pxlib wrote it.
struct Damage {
  const char* what;
  // Changes the file's bytes in place and may also shorten them.
  void (*apply)(std::string& bytes);
};

// The header's length, stored low byte first at offset 2: the bytes 00 08 give 2048. The data
// blocks start right after it. The casts to unsigned char keep a byte from 0x80 up from turning
// negative and setting the high bits.
uint16_t Header_size(const std::string& b) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[2]) |
                               (static_cast<unsigned char>(b[3]) << 8));
}

// The offsets belong to the file Write_kanal makes. At 0x78 begins a pair of bytes per field, type
// then length, so 0x78 and 0x79 describe KANAL, whose real length is 4. The record count at offset
// 6 goes from 2 to 5.
const Damage damages[] = {
    {"garbage",
     [](std::string& b) {
       // A fixed pattern, 7, 138, 13 and so on, so that a failure can be repeated.
       for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131 + 7) & 0xFF);
     }},
    {"empty file", [](std::string& b) { b.clear(); }},
    {"cut inside its data block", [](std::string& b) { b.resize(Header_size(b) + 100); }},
    {"block chain in a circle",
     [](std::string& b) {
       // The first block names itself as the next one.
       b[Header_size(b)] = 1;
       // The number is stored low byte first, so the two bytes read as 1, the first block's own
       // number.
       b[Header_size(b) + 1] = 0;
     }},
    {"field longer than its type", [](std::string& b) { b[0x79] = 8; }},
    {"unknown field type", [](std::string& b) { b[0x78] = 0x30; }},
    {"record count beyond its blocks", [](std::string& b) { b[6] = 5; }},
    {"field names not terminated",
     [](std::string& b) {
       // Starts at 120 + 8 + 4 + 16 + 261 = 409, where each factor of 4 before a product is
       // Kanal's field count, and fills every zero byte up to the end of the header. A search for
       // the end of a name then has to stop at the header's limit by itself.
       for (size_t i = 0x78 + 4 * 2 + 4 + 4 * 4 + 261; i < Header_size(b); ++i)
         if (b[i] == 0) b[i] = 'x';
     }},
};

TEST_F(Config_store_folder, UnreadableParadoxTableIsNamedAndLeavesNothingBehind) {
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    // Files and log of the previous damage have to go, or its message about the same Kanal.db
    // would satisfy the log check of this one.
    for (const auto& e : Entries(Config_dir())) std::remove((Config_dir() + e).c_str());
    std::remove((dir.Path() + "cs_log.txt").c_str());
    // A good table beside the damaged one is not imported on its own.
    Write_paradox(Config_dir() + "Ylem_kanal.db", {{"KANAL", pxfLong, 4}}, {{int64_t{1}}});
    const std::string bad = Config_dir() + "Kanal.db";
    Write_kanal(bad);
    std::string bytes = Read_file(bad);
    // Makes sure that data follows the header, as some of the edits write directly behind it or
    // cut the file there.
    ASSERT_GT(bytes.size(), 2048u);
    d.apply(bytes);
    Write_file(bad, bytes);

    EXPECT_FALSE(Connect_database("Rlv_Gate"));
    EXPECT_EQ(Config_db(), nullptr);
    EXPECT_NE(Log().find("Paradox tables not imported: " + bad + ": "), std::string::npos)
        << Log();
    // The good table was readable, yet no database remains: the import is all or nothing, so a
    // later start can try again once the file is repaired.
    EXPECT_EQ(Entries(Config_dir()), (std::set<std::string>{"Kanal.db", "Ylem_kanal.db"}));
    EXPECT_EQ(Read_file(bad), bytes);
  }
}

TEST_F(Config_store_folder, RowsThatBreakTheKeyStopTheImport) {
  struct Case {
    const char* what;
    std::vector<Px_def> fields;
    std::vector<std::vector<Px_value>> rows;
    const char* reason;
  };
  // A blank key has to be caught by the import itself, as SQLite gives a null in an INTEGER
  // PRIMARY KEY a number of its own. Records are counted from 1 in the message. The doubled key is
  // left to SQLite, whose constraint message contains "UNIQUE".
  const Case cases[] = {
      {"blank key", Kanal_fields, {{Px_value{}, std::string("iec"), int64_t{1}, Px_value{}}},
       "record 1 has no KANAL"},
      {"no key field", {{"PORT", pxfShort, 2}}, {{int64_t{1}}}, "no field KANAL"},
      {"same key twice",
       Kanal_fields,
       {{int64_t{2}, Px_value{}, Px_value{}, Px_value{}},
        {int64_t{2}, Px_value{}, Px_value{}, Px_value{}}},
       "UNIQUE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bad = Config_dir() + "Kanal.db";
    Write_paradox(bad, c.fields, c.rows);
    std::string error;
    EXPECT_FALSE(Import_paradox_folder(Config_dir(), Config_dir() + "x.sqlite", error));
    // Position 0: the message begins with the path of the file at fault, followed by the reason.
    EXPECT_EQ(error.find(bad + ": "), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(Entries(Config_dir()), (std::set<std::string>{"Kanal.db"}));
  }
}

TEST_F(Config_store_folder, ImportNeverOverwritesADatabase) {
  Write_kanal(Config_dir() + "Kanal.db");
  const std::string target = Config_dir() + "Rlv_Gate.sqlite";
  // Not even a valid database: the mere existence of the target has to stop the import, whatever
  // it contains.
  Write_file(target, "precious");
  std::string error;
  EXPECT_FALSE(Import_paradox_folder(Config_dir(), target, error));
  EXPECT_NE(error.find(target), std::string::npos);
  EXPECT_EQ(Read_file(target), "precious");
  EXPECT_EQ(Entries(Config_dir()), (std::set<std::string>{"Kanal.db", "Rlv_Gate.sqlite"}));

  // Without tables there is nothing to import.
  Test_folder empty;
  EXPECT_FALSE(Import_paradox_folder(empty.Path(), empty.Path() + "a.sqlite", error));
  EXPECT_NE(error.find("no Paradox tables"), std::string::npos);
  EXPECT_TRUE(Entries(empty.Path()).empty());
}

// ---------------------------------------------------------------------------
// The demo station

std::string Demo_sql_path() { return std::string(PXR_DEMO_DIR) + "/config/Rlv_Gate.sql"; }

TEST(Config_store, DemoDatabaseHasTheProgramsLayoutAndConsistentRows) {
  const std::string sql = Read_file(Demo_sql_path());
  // Read_file returns an empty string for a missing file, so this also catches a wrong demo
  // folder.
  ASSERT_FALSE(sql.empty()) << Demo_sql_path();
  // Opened without the schema, because the demo's SQL creates its own tables and the comparison
  // would mean nothing if they were already there.
  auto demo = Config_database::Open_memory(false);
  demo->Exec(sql);
  auto schema = Config_database::Open_memory(true);
  for (const char* t : {"Kanal", "Kontr", "Objektid", "Ylem_kanal"}) {
    EXPECT_EQ(Table_info(*demo, t), Table_info(*schema, t)) << t;
    EXPECT_EQ(Indexes(*demo, t), Indexes(*schema, t)) << t;
  }
  EXPECT_FALSE(demo->Has_table("Objektid_p"));

  std::set<int64_t> channels, controllers, uppers;
  // The key sets are gathered first, since the rows of Kontr and Objektid are checked against
  // them.
  for (auto r = demo->Read("Kanal", "KANAL"); r->Next();) channels.insert(*r->Int("KANAL"));
  for (auto r = demo->Read("Ylem_kanal", "KANAL"); r->Next();) uppers.insert(*r->Int("KANAL"));
  for (auto r = demo->Read("Kontr", "KONTR"); r->Next();) {
    controllers.insert(*r->Int("KONTR"));
    EXPECT_TRUE(channels.count(*r->Int("KANAL"))) << *r->Int("KONTR");
  }
  std::set<uint8_t> types;
  for (auto r = demo->Read("Objektid", "MOOTMISE_ID"); r->Next();) {
    const int64_t id = *r->Int("MOOTMISE_ID");
    // AT_KONTR has to name a row of Kontr and YT_KONTR_1 a row of Ylem_kanal. A null reference
    // becomes -1 and fails unless that is a key.
    EXPECT_TRUE(controllers.count(r->Int("AT_KONTR").value_or(-1))) << id;
    EXPECT_TRUE(uppers.count(r->Int("YT_KONTR_1").value_or(-1))) << id;
    // 0 here and 255 for the conversion mode are the results that count as no known code; a null
    // text is looked up as an empty one.
    const uint8_t type = Object_type_code(r->Text("TUUP").value_or(""));
    EXPECT_NE(type, 0) << id;
    EXPECT_NE(Conversion_mode_code(r->Text("KONV_TUUP").value_or("")), 255) << id;
    types.insert(type);
  }
  // Analog and digital inputs, a double indication, a counter and a command.
  EXPECT_TRUE(types.count(Type_AI) && types.count(Type_BI_SGL) && types.count(Type_BI_DBL) &&
              types.count(Type_II) && types.count(Type_BO_D_SE));
}

}  // namespace
