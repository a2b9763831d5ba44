// The configuration tables as CSV files and back: the file's form, the cell
// conversions, the import as one transaction, the DARSO list, and Python's
// csv and sqlite3 modules as an independent reader and writer of the files.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/Channel_table.h"
#include "core/Config_store.h"
#include "core/Table_fields.h"
#include "core/Main_window.h"
#include "core/Windows.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "program/Shared_state.h"
#include "screens/DbToExcel.h"
#include "screens/IEC_set.h"
#include "screens/Field_text.h"
#include "tests/Config_fixture.h"
#include "tests/Python_peer.h"
#include "tests/Recording_dialogs.h"
#include "tests/Test_folder.h"
#include "tests/Ticking_clock.h"


namespace {

// Every row of a table as the texts of all its columns ("" for null).
std::vector<std::vector<std::string>> Dump(Config_database& db, const std::string& table) {
  std::vector<std::vector<std::string>> out;
  const std::vector<std::string> columns = db.Columns(table);
  auto rows = db.Read(table, Find_config_table(table)->key);
  while (rows->Next()) {
    std::vector<std::string> r;
    for (const std::string& c : columns) r.push_back(rows->Text(c).value_or("<null>"));
    out.push_back(r);
  }
  return out;
}

// Every row of a table as stored, bit for bit: each value with its storage
// class, a double in hexadecimal, ordered by the key.
std::vector<std::vector<std::string>> Exact_rows(Config_database& db, const std::string& table) {
  std::vector<std::vector<std::string>> out;
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT * FROM \"" + table + "\" ORDER BY \"" + Find_config_table(table)->key + "\"";
  if (sqlite3_prepare_v2(db.Handle(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return {{"cannot read " + table}};
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      char buf[64];
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL: row.push_back("null"); break;
        case SQLITE_INTEGER: row.push_back("i" + std::to_string(sqlite3_column_int64(st, i))); break;
        case SQLITE_FLOAT:
          std::snprintf(buf, sizeof buf, "r%a", sqlite3_column_double(st, i));
          row.push_back(buf);
          break;
        default: row.push_back("t" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))));
      }
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return out;
}

// Days since 1899-12-30 of 1 May 2024 10:20:30.
constexpr double May_2024 = 45413.0 + (10 * 3600 + 20 * 60 + 30) / 86400.0;

void Fill(Memory_config& m) {
  m.Add("Kanal", {{"KANAL", int64_t{1}}, {"PROTOKOLL", std::string("IEC_tcp_ip")}, {"PORT", int64_t{2}},
                  {"KIIRUS", int64_t{9600}}, {"TOOS_J_E", std::string("Y")},
                  {"KOMMENTAAR", std::string("Jaam Põhja")}, {"TELEFONI_NR", std::string("127.0.0.1")}});
  m.Add("Kanal", {{"KANAL", int64_t{7}}, {"PROTOKOLL", std::string("ModBus")}, {"PORT", int64_t{-3}}});
  m.Add("Kontr", {{"KONTR", int64_t{12}}, {"KANAL", int64_t{1}}, {"ASDU_AADR", int64_t{70000}},
                  {"TOOS_J_E", std::string("Y")}, {"KOMMENTAAR", std::string("Šahtikaev")}});
  m.Add("Ylem_kanal", {{"KANAL", int64_t{1}}, {"PROTOKOLL", std::string("IEC_tcp_ip")},
                       {"ASDU_AADR", int64_t{1}}, {"KOMMENTAAR", std::string("*127.0.0.1")}});
  m.Add("Objektid", {{"MOOTMISE_ID", int64_t{1001}}, {"TUUP", std::string("AI")}, {"AT_KONTR", int64_t{12}},
                     {"NIMI", std::string("Pinge Ü-1")}, {"MIN_MAST_V", -12.5}, {"MAX_MAST_V", 1e-7},
                     {"VAARTUS", 231.25}, {"MUUTUSE_AEG", May_2024}, {"MUUTUSI", int64_t{0}},
                     {"LOKS", 0.02}, {"DARSO_USE", std::string("y")}});
  m.Add("Objektid", {{"MOOTMISE_ID", int64_t{1002}}, {"TUUP", std::string("BI")}});
}

TEST(Csv_exchange, EachTableComesBackAsItWentOut) {
  for (const char* table : {"Kanal", "Kontr", "Ylem_kanal", "Objektid"}) {
    SCOPED_TRACE(table);
    Test_folder dir;
    std::vector<std::vector<std::string>> before;
    {
      Memory_config m;
      Fill(m);
      before = Dump(m.Db(), table);
      ASSERT_FALSE(before.empty());
      const Csv_result r = Export_table_file(m.Db(), table, {{"KANAL", "Kanal"}}, dir / "t.csv", '.');
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.records, before.size());
    }
    Memory_config fresh;
    // A row the import must replace.
    Fill(fresh);
    fresh.Db().Delete_all(table);
    Insert_row(fresh.Db(), table, {{Find_config_table(table)->key, int64_t{999}}});
    const Csv_result r = Import_table_file(fresh.Db(), table, dir / "t.csv");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(Dump(fresh.Db(), table), before);
  }
}

// An empty table's export is its header and its titles line: it reads back
// as the empty table it was. A second line that is not the grid's titles is
// a line without a record, and refused as such.
TEST(Csv_exchange, AnEmptyTablesExportImportsBackEmpty) {
  const Field_titles titles{{"KANAL", "Kanal"}, {"KONTR", "Kontr. nr"}, {"MOOTMISE_ID", "Objekt"}};
  for (const char* table : {"Kanal", "Kontr", "Ylem_kanal", "Objektid"}) {
    SCOPED_TRACE(table);
    Test_folder dir;
    {
      Memory_config m;
      Fill(m);
      m.Db().Delete_all(table);
      const Csv_result r = Export_table_file(m.Db(), table, titles, dir / "t.csv", '.');
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.records, 0u);
    }
    Memory_config fresh;
    Fill(fresh);
    ASSERT_FALSE(Dump(fresh.Db(), table).empty());
    const Csv_result other = Import_table_file(fresh.Db(), table, dir / "t.csv", {{"KANAL", "Channel"}});
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.error.rfind("No line of the file holds a record", 0), 0u) << other.error;
    EXPECT_FALSE(Dump(fresh.Db(), table).empty());
    const Csv_result r = Import_table_file(fresh.Db(), table, dir / "t.csv", titles);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.records, 0u);
    EXPECT_EQ(r.skipped, 0u);
    EXPECT_TRUE(Dump(fresh.Db(), table).empty());
  }
}

TEST(Csv_exchange, TheFileIsWindows1257WithNamesTitlesAndRecordLines) {
  Memory_config m;
  Fill(m);
  std::string bytes;
  ASSERT_TRUE(Table_csv_bytes(m.Db(), "Kontr", {{"KONTR", "Kontr."}, {"KOMMENTAAR", "Kommentaar"}}, ',', bytes).ok);
  const std::string expected =
      "KONTR;KANAL;PROT_VER;RETR_AADR;LINK_AADR;ASDU_AADR;LINK_AADR_PIKKUS;ASDU_AADR_PIKKUS;"
      "INF_OBJ_AADR_PIKKUS;TOOS_J_E;AJA_KORR_J_E;AJA_AADR;JUHTIM_KANAL;RALVO_AADR;OLEKU_TS;OLEKU_BI_IEC_S;"
      "KOMMENTAAR;RIKKE_TS;RIKKE_BI_IEC_S\r\n"
      "Kontr.;;;;;;;;;;;;;;;;Kommentaar;;\r\n"
      "12;1;;;;70000;;;;Y;;;;;;;\xD0" "ahtikaev;;\r\n";
  EXPECT_EQ(bytes, expected);
  // Floats with the locale's separator, date-times as the system writes them.
  ASSERT_TRUE(Table_csv_bytes(m.Db(), "Objektid", {}, ',', bytes).ok);
  EXPECT_NE(bytes.find("\r\n1001;AI;12;;;;;;Pinge \xDC-1;-12,5;1e-07;231,25;01.05.2024 10:20:30;0;"),
            std::string::npos)
      << bytes;
}

TEST(Csv_exchange, ACellTheFileCannotCarryStopsTheExportAndLeavesTheOldFile) {
  struct Case {
    const char* name;
    std::string nimi;
    const char* says;
  };
  const Case cases[] = {
      {"line feed", "A\nB", "Record 2, field NIMI holds a line break"},
      {"carriage return", "A\rB", "Record 2, field NIMI holds a line break"},
      {"outside Windows-1257", "Ω-mõõt", "Record 2, field NIMI holds a character that Windows-1257 lacks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Test_folder dir;
    dir.Write("t.csv", "old");
    Memory_config m;
    Fill(m);
    m.Db().Update("Objektid", "MOOTMISE_ID", int64_t{1002}, "NIMI", c.nimi);
    const Csv_result r = Export_table_file(m.Db(), "Objektid", {}, dir / "t.csv", '.');
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind(c.says, 0), 0u) << r.error;
    EXPECT_EQ(dir.Read("t.csv"), "old");
  }
}

// An OPC object's name is its OPC UA node id, which holds the separator; a
// name may begin with a quote. Both go out in quoted cells and come back
// as they were.
TEST(Csv_exchange, ANodeIdAndALeadingQuoteGoOutQuotedAndComeBackWhole) {
  Test_folder dir;
  Memory_config m;
  Fill(m);
  m.Db().Update("Objektid", "MOOTMISE_ID", int64_t{1001}, "NIMI", std::string("ns=2;s=Plant.U"));
  m.Db().Update("Objektid", "MOOTMISE_ID", int64_t{1002}, "NIMI", std::string("\"Q\" one"));
  const auto before = Dump(m.Db(), "Objektid");
  const Csv_result w = Export_table_file(m.Db(), "Objektid", {}, dir / "o.csv", '.');
  ASSERT_TRUE(w.ok) << w.error;
  const std::string bytes = dir.Read("o.csv");
  EXPECT_NE(bytes.find(";\"ns=2;s=Plant.U\";"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(";\"\"\"Q\"\" one\";"), std::string::npos) << bytes;
  const Csv_result r = Import_table_file(m.Db(), "Objektid", dir / "o.csv");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Dump(m.Db(), "Objektid"), before);
}

TEST(Csv_exchange, AFileThatCannotBeMadeOrOpenedIsReported) {
  Memory_config m;
  Fill(m);
  const Csv_result w = Export_table_file(m.Db(), "Kanal", {}, "/nonexistent-folder/t.csv", '.');
  EXPECT_FALSE(w.ok);
  EXPECT_NE(w.error.find("/nonexistent-folder/t.csv"), std::string::npos);
  const Csv_result r = Import_table_file(m.Db(), "Kanal", "/nonexistent-folder/t.csv");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(Dump(m.Db(), "Kanal").size(), 2u);
}

// An import of these lines into Objektid: what the rows hold afterwards, or
// that it was refused (then the table keeps its two rows).
struct Import_case {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::vector<std::string>> rows;  // MOOTMISE_ID, AT_KONTR, NIMI, MIN_MAST_V, MUUTUSE_AEG
  std::string error = "";                      // the start of the refusal
};

TEST(Csv_exchange, ImportConvertsCellsByTheirColumnAndRefusesWhatDoesNotFit) {
  const std::string header = Whole_header("Objektid", "MOOTMISE_ID;AT_KONTR;NIMI;MIN_MAST_V;MUUTUSE_AEG;");
  const auto whole = [](const char* first) { return Whole_header("Objektid", first); };
  const auto line = [&header](const std::string& cells) { return Whole_line(header, cells); };
  const std::string fields = std::to_string(Find_config_table("Objektid")->columns.size());
  std::string lower_nimi = whole("MOOTMISE_ID;DARSO;NIMI");
  lower_nimi.replace(lower_nimi.find(";NIMI"), 5, ";nimi");
  const Import_case cases[] = {
      {"header only empties the table", {header}, {}},
      {"a title line passed over", {header, line("ID;AT kontr.;Nimi;;"), line("5;1;a;;")},
       {{"5", "1", "a", "<null>", "<null>"}}},
      {"a later line whose key is no whole number refuses the file",
       {header, line("ID;AT kontr.;Nimi;;"), line("x1;1;a;;"), line("5;1;a;;")}, {},
       "Line 3, field MOOTMISE_ID: a whole number from -2147483648 to 2147483647 is expected, not \"x1\"; the table "
       "was left as it was"},
      {"blanks around a number and a zero fraction are no part of it",
       {header, line(" 5 ;12.0;a; 2,50 ;"), line("6,00;\t1,0;b;;"), line("7;+3;c;-0;")},
       {{"5", "12", "a", "2.5", "<null>"}, {"6", "1", "b", "<null>", "<null>"}, {"7", "3", "c", "0.0", "<null>"}}},
      {"a fraction that is not zero is no whole number", {header, line("5;1.5;;;"), line("6;1.;;;")}, {},
       "Line 2, field AT_KONTR: a whole number from -32768 to 32767 is expected, not \"1.5\"; Line 3, field AT_KONTR: a "
       "whole number from -32768 to 32767 is expected, not \"1.\"; the table was left as it was"},
      {"decimal comma and point", {header, line("1;;;2,5;"), line("2;;;-0.125;")},
       {{"1", "<null>", "<null>", "2.5", "<null>"}, {"2", "<null>", "<null>", "-0.125", "<null>"}}},
      {"abc in an integer or a number is refused, each cell named", {header, line("1;abc;x;1.2.3;")}, {},
       "Line 2, field AT_KONTR: a whole number from -32768 to 32767 is expected, not \"abc\"; Line 2, field "
       "MIN_MAST_V: a number is expected, not \"1.2.3\"; the table was left as it was"},
      {"a date-time in another form is refused", {header, line("1;;;;2024-05-01 10:20:30"), line("2;;;;01.05.2024 10:20:30")},
       {}, "Line 2, field MUUTUSE_AEG: a date and time (dd.mm.yyyy hh:nn:ss) is expected, not \"2024-05-01 10:20:30\"; the table"},
      {"a date-time as the system writes it", {header, line("2;;;;01.05.2024 10:20:30")},
       {{"2", "<null>", "<null>", "<null>", "45413.4309027778"}}},
      {"unknown names ignored, a name in another case is the field's", {lower_nimi, Whole_line(lower_nimi, "3;b;c")},
       {{"3", "<null>", "c", "<null>", "<null>"}}},
      // The loader finds its columns whatever their letters' case.
      {"a name in another case beside it", {whole("MOOTMISE_ID;Nimi;NIMI"), Whole_line(whole("MOOTMISE_ID;Nimi;NIMI"), "3;a;c")},
       {}, "Line 1 names the field NIMI twice (columns 2 and 3): which of them holds cannot be known"},
      // Too small for a double is refused as too large is: it is not 0.
      {"1e-400 and 1e400", {header, line("1;;;1e-400;"), line("2;;;1e400;"), line("3;;;-1E-400;")}, {},
       "Line 2, field MIN_MAST_V: a number is expected, not \"1e-400\"; Line 3, field MIN_MAST_V: a number is "
       "expected, not \"1e400\"; Line 4, field MIN_MAST_V: a number is expected, not \"-1E-400\"; the table"},
      {"a small number, and zeros", {header, line("1;;;2.5e-300;"), line("2;;;0e-400;"), line("3;;;0.000e5;")},
       {{"1", "<null>", "<null>", "2.5e-300", "<null>"}, {"2", "<null>", "<null>", "0.0", "<null>"},
        {"3", "<null>", "<null>", "0.0", "<null>"}}},
      {"a short line and a long line are no records", {whole("MOOTMISE_ID;NIMI"), "3", Whole_line(whole("MOOTMISE_ID;NIMI"), "4;x") + ";y"},
       {}, "2 lines skipped without the header's " + fields + " cells: line 2 (1 cell), line 3 (" +
           std::to_string(Find_config_table("Objektid")->columns.size() + 1) + " cells); the table was left as it was"},
      {"duplicate key on line 5 rolls everything back",
       {header, line("1;;;;"), line("2;;;;"), line("3;;;;"), line("2;;;;")}, {}, "Line 5: MOOTMISE_ID 2 is taken by an earlier line"},
      {"a smallint of 70000", {header, line("1;70000;;;")}, {}, "Line 2, field AT_KONTR: a whole number from -32768 to 32767"},
      {"an integer beyond 64 bits", {header, line("1;99999999999999999999;;;")}, {}, "Line 2, field AT_KONTR"},
      {"a text longer than its column", {header, line("1;;" + std::string(65, 'n') + ";;")}, {}, "Line 2, field NIMI: at most 64"},
      {"an empty key", {whole("AT_KONTR;MOOTMISE_ID"), Whole_line(whole("AT_KONTR;MOOTMISE_ID"), "5;")}, {},
       "Line 2, field MOOTMISE_ID: a record needs its key"},
      {"a file without the key column", {"AT_KONTR;NIMI", "5;x"}, {}, "Line 1 does not name the key field MOOTMISE_ID"},
      {"an empty file", {}, {}, "The file is empty"},
  };
  for (const Import_case& c : cases) {
    SCOPED_TRACE(c.name);
    Memory_config m;
    Fill(m);
    const Csv_result r = Import_table_lines(m.Db(), "Objektid", c.lines);
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
      EXPECT_EQ(Dump(m.Db(), "Objektid").size(), 2u);
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<std::vector<std::string>> got;
    auto rows = m.Db().Read("Objektid", "MOOTMISE_ID");
    while (rows->Next()) {
      std::vector<std::string> g;
      for (const char* f : {"MOOTMISE_ID", "AT_KONTR", "NIMI", "MIN_MAST_V", "MUUTUSE_AEG"}) {
        std::string t = rows->Text(f).value_or("<null>");
        if (t.size() > 16) t = t.substr(0, 16);
        g.push_back(t);
      }
      got.push_back(g);
    }
    EXPECT_EQ(got, c.rows);
  }
}

// The import of a file of these bytes, through the file path.
Csv_result Import_bytes(Config_database& db, const std::string& table, const std::string& bytes,
                        const Field_titles& titles) {
  Test_folder dir;
  dir.Write("t.csv", bytes);
  return Import_table_file(db, table, dir / "t.csv", titles);
}

// An import into Kontr (of Fill's one row) refused with a text that begins
// with `error`, the row kept; or, error nullptr, taken with these counts.
void Expect_kontr_import(Config_database& db, const Csv_result& r, const char* error, size_t records, size_t skipped) {
  if (error) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind(error, 0), 0u) << r.error;
    EXPECT_EQ(Dump(db, "Kontr").size(), 1u);
    return;
  }
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.records, records);
  EXPECT_EQ(r.skipped, skipped);
  EXPECT_EQ(Dump(db, "Kontr").size(), records);
}

// Files from other hands that would have emptied the table, read as
// success: refused now, the table as it was. What is read is counted.
TEST(Csv_exchange, AFileThatHoldsNoRecordOfTheTableIsRefusedAndASuccessIsCounted) {
  const auto whole = [](const char* first) { return Whole_header("Kontr", first); };
  const auto line = [&whole](const char* first, const std::string& cells) { return Whole_line(whole(first), cells); };
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    const char* error;  // nullptr: read
    size_t records = 0, skipped = 0;
  };
  const Case cases[] = {
      {"two lines of plain text", {"Lorem ipsum dolor", "sit amet"}, "Line 1 names no field of the table Kontr; the table was left as it was"},
      {"one empty line", {""}, "Line 1 names no field of the table Kontr"},
      {"a header without the key", {"KANAL;KOMMENTAAR", "1;a"}, "Line 1 does not name the key field KONTR"},
      {"data lines starting x5",
       {whole("KONTR;KANAL"), line("KONTR;KANAL", "Kontr.;Kanal"), line("KONTR;KANAL", "x5;1"),
        line("KONTR;KANAL", "x6;1")},
       "Line 3, field KONTR: a whole number from -2147483648 to 2147483647 is expected, not \"x5\"; Line 4, field "
       "KONTR: a whole number from -2147483648 to 2147483647 is expected, not \"x6\"; the table was left as it was"},
      {"the header and one line starting x5", {whole("KONTR;KANAL;KOMMENTAAR"), line("KONTR;KANAL;KOMMENTAAR", "x5;1;a")},
       "Line 2, field KONTR: a whole number from -2147483648 to 2147483647 is expected, not \"x5\""},
      {"short lines of no record", {whole("KONTR;KANAL"), "Kontr.;Kanal", "x5;1"},
       "2 lines skipped without the header's 19 cells: line 2 (2 cells), line 3 (2 cells); the table was left as it was"},
      {"the header and the titles", {whole("KONTR;KANAL"), line("KONTR;KANAL", "Kontr.;Kanal")},
       "No line of the file holds a record (a whole number in its KONTR cell): 1 line without one"},
      {"a key column of texts", {whole("KOMMENTAAR;KONTR"), line("KOMMENTAAR;KONTR", "a;x"), "", line("KOMMENTAAR;KONTR", "b;y")},
       "Line 4, field KONTR: a whole number from -2147483648 to 2147483647 is expected, not \"y\"; the table was left"},
      {"a quoted cell never closed", {whole("KONTR;KOMMENTAAR"), "5;\"abc"}, "Line 2: a quoted cell is not closed"},
      {"a quoted \";\"", {whole("KONTR;KOMMENTAAR"), line("KONTR;KOMMENTAAR", "\"5\";\"a;b\"")}, nullptr, 1, 0},
      {"the header alone empties the table", {whole("KONTR;KANAL")}, nullptr, 0, 0},
      {"the key in the second column",
       {whole("KOMMENTAAR;KONTR;KANAL"), line("KOMMENTAAR;KONTR;KANAL", "Pump;5;1"), "",
        line("KOMMENTAAR;KONTR;KANAL", "Fan;6;1")},
       nullptr, 2, 1},
      {"records counted, blank lines, lines of \";\" and a second line of no grid's titles skipped and counted",
       {whole("KONTR;KANAL"), line("KONTR;KANAL", "Kontr.;Kanal"), line("KONTR;KANAL", "5;1"), "", ";;", " ; ",
        line("KONTR;KANAL", "7;1")},
       nullptr, 2, 4},
      {"every cell quoted",
       {whole("\"KONTR\";\"KANAL\";\"KOMMENTAAR\""),
        line("\"KONTR\";\"KANAL\";\"KOMMENTAAR\"", "\"5\";\"1\";\"say \"\"hi\"\"\"\"\"")},
       nullptr, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Memory_config m;
    Fill(m);
    const Csv_result r = Import_table_lines(m.Db(), "Kontr", c.lines);
    Expect_kontr_import(m.Db(), r, c.error, c.records, c.skipped);
  }
  Memory_config m;
  ASSERT_TRUE(Import_table_lines(m.Db(), "Kontr",
                                 {whole("\"KONTR\";\"KOMMENTAAR\""), line("\"KONTR\";\"KOMMENTAAR\"", "\"5\";\"say \"\"hi\"\" ok\"")})
                  .ok);
  ASSERT_EQ(Dump(m.Db(), "Kontr").size(), 1u);
  EXPECT_EQ(Dump(m.Db(), "Kontr")[0][16], "say \"hi\" ok");
  Csv_result r;
  r.records = 1;
  r.skipped = 2;
  EXPECT_EQ(Import_summary("Kontr", r), "Kontr: 1 record read, 2 lines skipped");
}

// The import replaces every row: a file that does not name a field the
// table's export writes would empty that field in every row (the channels
// would lose their protocol and port). Such a file is refused naming what it
// lacks, and the table stays as it was.
TEST(Csv_exchange, AFileThatLeavesOutAFieldOfTheTableIsRefusedNamingIt) {
  std::string kontr_export, kanal_export;
  {
    Memory_config m;
    Fill(m);
    ASSERT_TRUE(Table_csv_bytes(m.Db(), "Kontr", {{"KONTR", "Kontr."}}, '.', kontr_export).ok);
    ASSERT_TRUE(Table_csv_bytes(m.Db(), "Kanal", {{"KANAL", "Kanal"}}, '.', kanal_export).ok);
  }
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // A file whose first name is not the key.
  const std::string comment_first =
      Whole_header("Kanal", "KOMMENTAAR;KANAL") + "\r\n" + Whole_line(Whole_header("Kanal", "KOMMENTAAR;KANAL"), "\xD5ue;1") + "\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"the controller table's export",
       kontr_export,
       "Line 1 does not name every field of the table Kanal, missing: PROTOKOLL, PORT, KIIRUS, PAARSUS, DUPLEX_D_P, "
       "KONTROLLEREID, VIIDE, TELEFONI_NR, KANALI_MAX_AEG, KANALI_K_INTERV, LOOMISE_TJ, OLEMASOLU_TS, "
       "LOOMISE_BO_IEC_S, OLEMASOLU_BI_IEC_S, ERR_DELAY, REMOVED_PERIOD; not fields of the table: KONTR, PROT_VER, "
       "RETR_AADR"},
      {"a misspelt name", replaced(kanal_export, ";PROTOKOLL;", ";PROTOKOL;"),
       "Line 1 does not name every field of the table Kanal, missing: PROTOKOLL; not fields of the table: "
       "PROTOKOL; the table was left as it was"},
      // A NUL byte of a name is shown, it does not end the text.
      {"a misspelt name with a NUL byte", replaced(kanal_export, ";PROTOKOLL;", std::string(";PROTO\0KOLL;", 12)),
       "Line 1 does not name every field of the table Kanal, missing: PROTOKOLL; not fields of the table: "
       "PROTO\\0KOLL; the table was left as it was"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Memory_config m;
    Fill(m);
    const auto before = Dump(m.Db(), "Kanal");
    const Csv_result r = Import_bytes(m.Db(), "Kanal", c.bytes, {{"KANAL", "Kanal"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
    EXPECT_EQ(Dump(m.Db(), "Kanal"), before);
  }
  // A first name that is not the key reads, and the table's own export as well.
  Test_folder dir;
  Memory_config m;
  Fill(m);
  dir.Write("k.csv", comment_first);
  Csv_result r = Import_table_file(m.Db(), "Kanal", dir / "k.csv");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(Dump(m.Db(), "Kanal").size(), 1u);
  dir.Write("k.csv", kanal_export);
  r = Import_table_file(m.Db(), "Kanal", dir / "k.csv", {{"KANAL", "Kanal"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.records, 2u);
  // A name in another case is the field's, as the loader reads it.
  dir.Write("k.csv", replaced(kanal_export, ";TELEFONI_NR;", ";Telefoni_nr;"));
  const auto exported = Exact_rows(m.Db(), "Kanal");
  r = Import_table_file(m.Db(), "Kanal", dir / "k.csv", {{"KANAL", "Kanal"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.ignored_columns.empty());
  EXPECT_EQ(Exact_rows(m.Db(), "Kanal"), exported);
}

// Only the header alone, or an empty table's export (its header and the
// grid's titles), empties the table. Every other line without a record, a
// spreadsheet's row of ";" and a blank line among them, is counted: alone
// they are refused, beside records they are told as skipped.
TEST(Csv_exchange, ABlankLineOrALineOfSeparatorsIsALineWithoutARecord) {
  const Field_titles titles{{"KONTR", "Kontr."}, {"KANAL", "Kanal"}};
  const std::string header = Whole_header("Kontr", "KONTR;KANAL") + "\r\n";
  const std::string titles_line = "Kontr.;Kanal" + std::string(17, ';') + "\r\n";  // a cell for each of 19 columns
  const auto record = [](const char* cells) { return Whole_line(Whole_header("Kontr", "KONTR;KANAL"), cells) + "\r\n"; };
  // A line far longer than any record's.
  const std::string separators(size_t{32} * 1024 * 1024 - header.size(), ';');
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // nullptr: read
    size_t records = 0, skipped = 0;
  };
  const Case cases[] = {
      {"a line of \";\"", header + ";\r\n", "No line of the file holds a record (a whole number in its KONTR cell): 1 line without one"},
      {"the file's whole room of \";\"", header + separators, "No line of the file holds a record (a whole number in its KONTR cell): 1 line without one"},
      {"a line of blanks and \";\"", header + " ; \r\n", "No line of the file holds a record (a whole number in its KONTR cell): 1 line without one"},
      {"an empty line", header + "\r\n", "No line of the file holds a record (a whole number in its KONTR cell): 1 line without one"},
      {"the titles and rows of \";\"", header + titles_line + ";;\r\n;\r\n", "No line of the file holds a record (a whole number in its KONTR cell): 2 lines without one"},
      {"the header alone", header, nullptr, 0, 0},
      {"the empty table's export", header + titles_line, nullptr, 0, 0},
      {"records beside them", header + titles_line + record("5;1") + ";;\r\n\r\n" + record("6;1"), nullptr, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Memory_config m;
    Fill(m);
    const Csv_result r = Import_bytes(m.Db(), "Kontr", c.text, titles);
    Expect_kontr_import(m.Db(), r, c.error, c.records, c.skipped);
  }
  // A grid that shows no titles: its empty table's export has a second line
  // of ";" between its 19 columns, no more.
  const std::pair<std::string, bool> no_titles[] = {
      {std::string(18, ';'), true}, {std::string(19, ';'), false}, {separators, false}};
  for (const auto& [line, empties] : no_titles) {
    SCOPED_TRACE(line.size());
    Memory_config m;
    Fill(m);
    const Csv_result r = Import_table_text(m.Db(), "Kontr", header + line);
    Expect_kontr_import(m.Db(), r, empties ? nullptr : "No line of the file holds a record", 0, 0);
  }
}

// A quoted cell may run over a line break (RFC 4180): the record goes on on
// the next line, and the lines after it keep their numbers. The table's texts
// are single lines, so such a cell in a text field is refused, saying why.
TEST(Csv_exchange, AQuotedCellOverALineBreakIsReadAndATextFieldSaysWhyItCannotHoldIt) {
  const auto whole = [](const char* first) { return Whole_header("Kontr", first); };
  const auto line = [&whole](const char* first, const std::string& cells) { return Whole_line(whole(first), cells); };
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // nullptr: read
    size_t records = 0;
  };
  const Case cases[] = {
      {"in a column of no field",
       whole("KONTR;Notes;KANAL") + "\r\n" + line("KONTR;Notes;KANAL", "5;\"two\r\nlines\";1") + "\r\n" +
           line("KONTR;Notes;KANAL", "6;x;2") + "\r\n",
       nullptr, 2},
      {"LF alone",
       whole("KONTR;Notes;KANAL") + "\n" + line("KONTR;Notes;KANAL", "5;\"two\nlines\";1") + "\n" +
           line("KONTR;Notes;KANAL", "6;x;2"),
       nullptr, 2},
      {"in the header", whole("\"KON\r\nTR\";KONTR;KANAL") + "\r\n" + line("\"KON\r\nTR\";KONTR;KANAL", "5;5;1") + "\r\n",
       nullptr, 1},
      {"in a text field", whole("KONTR;KANAL;KOMMENTAAR") + "\r\n" + line("KONTR;KANAL;KOMMENTAAR", "5;1;\"a\r\nb\"") + "\r\n",
       "Line 2, field KOMMENTAAR holds a line break, which a text of the table cannot hold"},
      {"the lines after it keep their numbers",
       whole("KONTR;Notes;KANAL") + "\r\n" + line("KONTR;Notes;KANAL", "5;\"a\r\n\r\nb\";1") + "\r\n6;x;\"open\r\n",
       "Line 5: a quoted cell is not closed"},
      {"and a key taken names its line",
       whole("KONTR;Notes") + "\r\n" + line("KONTR;Notes", "5;\"a\r\nb\"") + "\r\n" + line("KONTR;Notes", "5;c") + "\r\n",
       "Line 4: KONTR 5 is taken by an earlier line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Memory_config m;
    Fill(m);
    const Csv_result r = Import_table_text(m.Db(), "Kontr", c.text);
    if (c.error) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
      EXPECT_EQ(Dump(m.Db(), "Kontr").size(), 1u);
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.records, c.records);
    auto rows = m.Db().Read("Kontr", "KONTR");
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(rows->Int("KONTR"), 5);
    EXPECT_EQ(rows->Int("KANAL"), 1);
  }
}

// The reader keeps no more cells of a record than it is asked for, however
// many the line has, and holds no lines: a file of millions of empty lines
// or of ";" is read through, not gathered.
TEST(Csv_exchange, TheReaderKeepsAtMostItsBoundOfCellsAndReadsLinesOneByOne) {
  const std::string many_cells = "5;1" + std::string(1000000, ';') + "\r\n\"x\";y";
  Csv_reader reader(many_cells, 3);
  std::vector<std::string> cells;
  ASSERT_EQ(reader.Next(cells), Csv_reader::Result::record);
  EXPECT_EQ(cells, (std::vector<std::string>{"5", "1", ""}));
  EXPECT_EQ(reader.Cells(), 1000002u);
  EXPECT_TRUE(reader.Last_cell_empty());
  EXPECT_FALSE(reader.Blank());
  ASSERT_EQ(reader.Next(cells), Csv_reader::Result::record);
  EXPECT_EQ(reader.Line(), 2u);
  EXPECT_EQ(cells, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(reader.Next(cells), Csv_reader::Result::end);
  // Through the import: the header and a million empty lines are read
  // through, each counted, and refused; a record of a million cells is one
  // record.
  Memory_config m;
  Fill(m);
  const std::string header = Whole_header("Kontr", "KONTR;KANAL") + "\r\n";
  Csv_result r = Import_table_text(m.Db(), "Kontr", header + std::string(1000000, '\n'), {{"KONTR", "Kontr."}});
  EXPECT_EQ(r.error.rfind("No line of the file holds a record (a whole number in its KONTR cell): 1000000 lines", 0), 0u)
      << r.error;
  EXPECT_EQ(Dump(m.Db(), "Kontr").size(), 1u);
  // A record line of a million cells is read through and counted, and no
  // record: the header names 19 columns.
  r = Import_table_text(m.Db(), "Kontr", header + many_cells);
  EXPECT_EQ(r.error,
            "2 lines skipped without the header's 19 cells: line 2 (1000002 cells), line 3 (2 cells); the table was "
            "left as it was");
  EXPECT_EQ(Dump(m.Db(), "Kontr").size(), 1u);
  // A header of a million columns is refused, counted.
  r = Import_table_text(m.Db(), "Kontr", "KONTR" + std::string(1000000, ';') + "x\r\n5");
  EXPECT_EQ(r.error, "The file names 1000001 columns, more than 150");
}

// A spreadsheet's header may carry a column of its own, or name a field in
// another case: such a column is left out and named to the operator, not
// dropped unsaid.
TEST(Csv_exchange, AColumnThatNamesNoFieldIsLeftOutAndNamed) {
  Memory_config m;
  Fill(m);
  const Csv_result r =
      Import_table_lines(m.Db(), "Kontr", {Whole_header("Kontr", std::string("KONTR;Notes;KOMMENTAAR;Re\0mark", 30)),
                                           Whole_line(Whole_header("Kontr", "KONTR;Notes;KOMMENTAAR;x"), "5;x;say;3")});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(Dump(m.Db(), "Kontr").size(), 1u);
  EXPECT_EQ(Dump(m.Db(), "Kontr")[0][16], "say");
  // A NUL byte of a name is shown as \0: it would end the text in the box.
  EXPECT_EQ(r.ignored_columns, (std::vector<std::string>{"Notes", "Re\\0mark"}));
  EXPECT_EQ(Import_summary("Kontr", r),
            "Kontr: 1 record read, 0 lines skipped; not fields of the table, left out: Notes, Re\\0mark");
}

// A spreadsheet's default today is UTF-8: its letters come in as they are,
// the station's own Windows-1257 files as before.
TEST(Csv_exchange, AUtf8FileIsReadAsUtf8AndTheStationsOwnAsWindows1257) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* comment;  // nullptr: refused
    std::string error = "Line 2, field KOMMENTAAR holds a character that Windows-1257 lacks";
  };
  const std::string header = Whole_header("Kontr", "KONTR;KOMMENTAAR");
  const auto line = [&header](const std::string& cells) { return Whole_line(header, cells); };
  const std::string mixed =
      ": the file mixes two character codes; save it in one of them (UTF-8) and import it again; the table was left "
      "as it was";
  const Case cases[] = {
      // Read whole as Windows-1257, "P\xC3\xB5hja" would be stored garbled.
      {"UTF-8 lines and a Windows-1257 byte", header + "\r\n" + line("5;P\xC3\xB5hja \xC3\xA4") + "\r\n" + line("6;\xE4") + "\r\n",
       nullptr, "Line 3 holds the byte 0xE4, which is not UTF-8, while line 2 holds UTF-8 text" + mixed},
      {"a Windows-1257 byte before UTF-8 lines", header + "\n" + line("5;\xF5") + "\n" + line("6;\xC3\xB5") + "\n",
       nullptr, "Line 2 holds the byte 0xF5, which is not UTF-8, while line 3 holds UTF-8 text" + mixed},
      {"lines ended by CR alone", header + "\r" + line("5;\xC3\xB5") + "\r" + line("6;\xD5") + "\r", nullptr,
       "Line 3 holds the byte 0xD5, which is not UTF-8, while line 2 holds UTF-8 text" + mixed},
      {"a byte order mark before a Windows-1257 file", "\xEF\xBB\xBF" + header + "\r\n" + line("5;\xD5ue") + "\r\n", nullptr,
       "Line 2 holds the byte 0xD5, which is not UTF-8, while the file begins with the UTF-8 byte order mark" + mixed},
      {"a UTF-8 letter cut short by the file's end", header + "\r\n" + line("5;\xC3\xB5") + "\r\n" + line("6;\xC3"),
       nullptr, "Line 3 holds the byte 0xC3, which is not UTF-8, while line 2 holds UTF-8 text" + mixed},
      {"UTF-8 with its byte order mark", "\xEF\xBB\xBF" + header + "\r\n" + line("5;\xC3\x95\xC3\xB5\xC5\xA0") + "\r\n",
       "\xC3\x95\xC3\xB5\xC5\xA0"},
      {"UTF-8 without it", header + "\n" + line("5;\xC3\x95\xC3\xB5") + "\n", "\xC3\x95\xC3\xB5"},
      {"Windows-1257", header + "\r\n" + line("5;\xD5\xF5\xD0") + "\r\n", "\xC3\x95\xC3\xB5\xC5\xA0"},
      {"UTF-8 with a letter Windows-1257 lacks", header + "\r\n" + line("5;\xCE\xA9") + "\r\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Test_folder dir;
    dir.Write("k.csv", c.bytes);
    Memory_config m;
    Fill(m);
    const auto before = Exact_rows(m.Db(), "Kontr");
    const Csv_result r = Import_table_file(m.Db(), "Kontr", dir / "k.csv");
    if (!c.comment) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
      EXPECT_EQ(Exact_rows(m.Db(), "Kontr"), before);
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(Dump(m.Db(), "Kontr").size(), 1u);
    EXPECT_EQ(Dump(m.Db(), "Kontr")[0][16], c.comment);
  }
  // A file larger than the bound is not read (here a bound of 1 MiB, the
  // same rule as the real one's).
  Test_folder dir;
  const int64_t bound = 1 << 20;
  {
    std::ofstream big(dir / "big.csv", std::ios::binary);
    big << std::string(static_cast<size_t>(bound) + 1, '1');
  }
  Memory_config m;
  Fill(m);
  const Csv_result r = Import_table_file(m.Db(), "Kontr", dir / "big.csv", {}, Window_language::english, {}, bound);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("is larger than 1048576 bytes"), std::string::npos) << r.error;
  EXPECT_EQ(Dump(m.Db(), "Kontr").size(), 1u);
}

TEST(Csv_exchange, AHeaderOfMoreThan150ColumnsIsRefused) {
  Memory_config m;
  Fill(m);
  // The table's fields and columns of no field up to 150.
  std::string header = Whole_header("Objektid", "MOOTMISE_ID");
  for (size_t i = Find_config_table("Objektid")->columns.size() + 1; i <= 150; ++i) header += ";X" + std::to_string(i);
  EXPECT_TRUE(Import_table_lines(m.Db(), "Objektid", {header + ";", Whole_line(header + ";", "1")}).ok);  // 150 and a final ";"
  const Csv_result r = Import_table_lines(m.Db(), "Objektid", {header + ";X151", "2"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(Dump(m.Db(), "Objektid").size(), 1u);
}

TEST(Csv_exchange, TheDarsoListTakesTheMarkedObjectsInItsOwnLayout) {
  Memory_config m;
  m.Add("Objektid", {{"MOOTMISE_ID", int64_t{5}}, {"TUUP", std::string("BI")}, {"YT_OBJ", int64_t{2001}},
                     {"INVERSIOON", std::string("N")}, {"MIN_MAST_V", 0.5}, {"MAX_MAST_V", 100.0},
                     {"ALAJAAMA_ID", int64_t{12}}, {"GLOBAALNE_ID", int64_t{345}}, {"NIMI", std::string("Lüliti")},
                     {"DARSO_USE", std::string("Y")}});
  m.Add("Objektid", {{"MOOTMISE_ID", int64_t{6}}, {"DARSO_USE", std::string("N")}});
  m.Add("Objektid", {{"MOOTMISE_ID", int64_t{7}}, {"TUUP", std::string("AI")}, {"DARSO_USE", std::string("y")}});
  m.Add("Objektid", {{"MOOTMISE_ID", int64_t{8}}});
  std::string bytes;
  const Csv_result r = DARSO_csv_bytes(m.Db(), 3, ',', bytes);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.records, 2u);
  EXPECT_EQ(bytes,
            "OBJ_ID;DEVICE_ID;TYPE;IEC_ADDR_DOWN;INVERT;SCALE_MIN;SCALE_MAX;OBJECT_NAME;IN_USE;COMMENT\r\n"
            "5;3;BI;2001;N;0,5;100;AS12S345;Y;L\xFCliti\r\n"
            "7;3;AI;;;;;ASS;Y;\r\n");
}

TEST(Csv_exchange, WithoutTheDarsoColumnTheListHasItsHeaderOnly) {
  Memory_config m(false);
  Config_table t = *Find_config_table("Objektid");
  t.columns.pop_back();  // DARSO_USE
  m.Db().Exec(Config_table_sql(t));
  m.Add("Objektid", {{"MOOTMISE_ID", int64_t{5}}});
  std::string bytes;
  ASSERT_TRUE(DARSO_csv_bytes(m.Db(), 1, '.', bytes).ok);
  EXPECT_EQ(bytes, "OBJ_ID;DEVICE_ID;TYPE;IEC_ADDR_DOWN;INVERT;SCALE_MIN;SCALE_MAX;OBJECT_NAME;IN_USE;COMMENT\r\n");
  // The column in the file names no field of this table and is ignored.
  const std::string header = Whole_header("Objektid", "MOOTMISE_ID;DARSO_USE");
  const Csv_result r = Import_table_lines(m.Db(), "Objektid", {header, Whole_line(header, "9;Y")});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Dump(m.Db(), "Objektid").size(), 1u);
}

TEST(Csv_exchange, CellChecksOfTheGridsAndTheirTexts) {
  const Config_column small{"S", Column_kind::integer, 0, 16};
  const Config_column whole{"W", Column_kind::integer, 0};
  const Config_column name{"N", Column_kind::text, 4};
  const Config_column number{"R", Column_kind::real, 0};
  const Config_column when{"D", Column_kind::date_time, 0};
  struct Case {
    const Config_column* column;
    const char* text;
    bool fits;
  };
  const Case cases[] = {
      {&small, "32767", true},   {&small, "-32768", true}, {&small, "32768", false}, {&small, "70000", false},
      {&small, "abc", false},    {&small, "1.5", false},   {&small, " 1", false},    {&whole, "70000", true},
      {&whole, "2147483648", false}, {&name, "Õõäü", true}, {&name, "Õõäüx", false}, {&number, "1,5", true},
      {&number, "inf", false},   {&number, "1e400", false}, {&when, "29.02.2024 23:59:59", true},
      {&when, "29.02.2023 10:00:00", false}, {&when, "1.5.2024 1:2:3", true}, {&when, "01.05.2024", false},
      {&small, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column->name) + " " + c.text);
    const Checked_cell r = Check_cell(*c.column, c.text);
    EXPECT_EQ(r.error.empty(), c.fits) << r.error;
  }
  EXPECT_EQ(Field_text(number, 0.1, ','), "0,1");
  EXPECT_EQ(Field_text(number, 123456789012345.0, '.'), "123456789012345");
  // A 16th or 17th digit where 15 would read back as another double.
  const std::pair<double, const char*> shortest[] = {
      {0.1 + 0.2, "0.30000000000000004"}, {123456789.12345679, "123456789.12345679"}, {1e-7, "1e-07"},
      {100000.0, "100000"}, {1.0 / 3, "0.3333333333333333"}, {5e-324, "4.94065645841247e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"}, {-12.5, "-12.5"}};
  for (const auto& [value, text] : shortest) EXPECT_EQ(Field_text(number, value, '.'), text);
  EXPECT_EQ(Field_text(when, *Date_time_value("1.5.2024 1:2:3"), '.'), "01.05.2024 01:02:03");
  EXPECT_EQ(Field_text(whole, Db_value{}, '.'), "");
}

// Python 3 with the arguments; its exit code (127 when it cannot start).
int Python(const std::vector<std::string>& args) { return Run_python_peer("csv_peer.py", args); }

TEST(Csv_exchange, PythonsCsvAndSqliteReadEachExportAndWriteFilesTheImportTakes) {
  Test_folder dir;
  auto db = Config_database::Open_file(dir / "config.sqlite");
  ASSERT_NE(db, nullptr);
  db->Exec(Config_schema_sql());
  {
    Memory_config m;
    Fill(m);
    for (const char* table : {"Kanal", "Kontr", "Ylem_kanal", "Objektid"}) {
      std::string bytes;
      ASSERT_TRUE(Table_csv_bytes(m.Db(), table, {}, '.', bytes).ok);
      std::string error;
      ASSERT_TRUE(Replace_file(dir / "in.csv", bytes, error)) << error;
      ASSERT_TRUE(Import_table_file(*db, table, dir / "in.csv").ok);
    }
  }
  // A column another tool added is a field of the table for both.
  db->Exec("ALTER TABLE Kanal ADD COLUMN EXTRA_INFO TEXT");
  db->Update("Kanal", "KANAL", int64_t{7}, "EXTRA_INFO", std::string("kapp 3"));
  for (const char* table : {"Kanal", "Kontr", "Ylem_kanal", "Objektid"}) {
    SCOPED_TRACE(table);
    for (char sep : {'.', ','}) {
      ASSERT_TRUE(Export_table_file(*db, table, {{"KANAL", "Kanal"}}, dir / "out.csv", sep).ok);
      EXPECT_EQ(Python({"check", dir / "config.sqlite", table, dir / "out.csv"}), 0) << sep;
    }
    const std::vector<std::vector<std::string>> before = Dump(*db, table);
    // As the station writes them, and as a spreadsheet saves "CSV UTF-8".
    for (const char* mode : {"write", "quoted"}) {
      SCOPED_TRACE(mode);
      ASSERT_EQ(Python({mode, dir / "config.sqlite", table, dir / "peer.csv"}), 0);
      db->Delete_all(table);
      const Csv_result r = Import_table_file(*db, table, dir / "peer.csv");
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.records, before.size());
      EXPECT_EQ(Dump(*db, table), before);
    }
  }
}

// The channel editor's import on a copy of the demo station's tables, with a
// third channel as the issue's operators had it: what the box says and what
// the table holds afterwards.
class Csv_window_import : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    Register_screens();
    std::string sql;
    ASSERT_TRUE(Read_binary_file(std::string(PXR_TESTS_DIR) + "/../demo/config/Rlv_Gate.sql", sql));
    m.Db().Exec(sql);
    m.Add("Kanal", {{"KANAL", int64_t{7}}, {"PROTOKOLL", std::string("ModBus")}, {"PORT", int64_t{502}},
                    {"TOOS_J_E", std::string("J")}, {"KOMMENTAAR", std::string("Jaam Põhja")},
                    {"TELEFONI_NR", std::string("127.0.0.1")}});
    channels = dynamic_cast<TForm1*>(Create_window("TForm1"));
    ASSERT_NE(channels, nullptr);
    channels->Show();
  }
  void TearDown() override {
    Destroy_all_windows();
    for (auto& c : Channel_table) c = Channel_record{};
  }
  // The channel table's own export, through the editor's menu routine.
  std::string Exported() {
    dialogs.files = {dir / "export.csv"};
    dialogs.messages.clear();
    Export_table_to_CSV(channels->DBGrid1);
    EXPECT_TRUE(dialogs.messages.empty()) << dialogs.messages[0];
    std::string bytes;
    EXPECT_TRUE(Read_binary_file(dir / "export.csv", bytes));
    return bytes;
  }
  // What the operator is shown after importing a file of these bytes, and
  // whether it was news (a success) or a warning.
  std::string Imported(const std::string& bytes, bool* success = nullptr) {
    dir.Write("import.csv", bytes);
    dialogs.files = {dir / "import.csv"};
    dialogs.messages.clear();
    dialogs.informed.clear();
    Import_table_from_CSV(channels->DBGrid1);
    EXPECT_EQ(dialogs.messages.size(), 1u);
    if (success) *success = !dialogs.informed.empty();
    return dialogs.messages.empty() ? "" : dialogs.messages[0];
  }
  // A file refused with these words, as a warning, the table as it was.
  void Expect_refused(const std::string& bytes, const std::string& said) {
    const auto before = Dump(m.Db(), "Kanal");
    bool success = true;
    EXPECT_EQ(Imported(bytes, &success), said);
    EXPECT_FALSE(success) << "a refusal is a warning";
    EXPECT_EQ(Dump(m.Db(), "Kanal"), before);
  }
  // The export's line of a channel (without its line end), and the file
  // with that line replaced.
  static std::string Line_of(const std::string& file, const std::string& key) {
    const size_t at = file.find("\r\n" + key + ";") + 2;
    return file.substr(at, file.find("\r\n", at) - at);
  }
  static std::string Replaced(std::string file, const std::string& from, const std::string& to) {
    const size_t at = file.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? file : file.replace(at, from.size(), to);
  }

  Memory_config m{false};
  Recording_dialogs dialogs;
  Test_folder dir;
  TForm1* channels = nullptr;
};

// A line with a cell less or more than the header is no record: the table is
// replaced whole, so what the line lacks would be lost, and a ";" typed into
// a comment would move the channel's address into the next field.
TEST_F(Csv_window_import, ALineOfAnotherNumberOfCellsIsCountedNamedAndTheFileRefused) {
  const std::string file = Exported();
  const std::string seven = Line_of(file, "7");
  ASSERT_EQ(seven.rfind("7;ModBus;502;", 0), 0u) << seven;
  std::string many_short;
  for (int k = 10; k < 22; ++k) many_short += std::to_string(k) + "\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    const char* said;
  };
  const Case cases[] = {
      {"cut after 7;ModBus", file.substr(0, file.find(seven)) + "7;ModBus",
       "Vahele jäetud 1 rida, milles pole päise 22 lahtrit: rida 5 (2 lahtrit); tabel jäi endiseks"},
      {"a line of its key alone", Replaced(file, seven, "7"),
       "Vahele jäetud 1 rida, milles pole päise 22 lahtrit: rida 5 (1 lahter); tabel jäi endiseks"},
      {"a \";\" typed into a comment", Replaced(file, "Jaam P", "Jaam; P"),
       "Vahele jäetud 1 rida, milles pole päise 22 lahtrit: rida 5 (23 lahtrit); tabel jäi endiseks"},
      {"the first ten named, the rest counted", file + many_short + "22;ModBus\r\n",
       "Vahele jäetud 13 rida, milles pole päise 22 lahtrit: rida 6 (1 lahter), rida 7 (1 lahter), rida 8 (1 "
       "lahter), rida 9 (1 lahter), rida 10 (1 lahter), rida 11 (1 lahter), rida 12 (1 lahter), rida 13 (1 "
       "lahter), rida 14 (1 lahter), rida 15 (1 lahter) ja veel 3; tabel jäi endiseks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Expect_refused(c.bytes, c.said);
  }
  // The export itself reads back whole.
  EXPECT_EQ(Imported(file), "Kanal: loetud 3 kirjet, vahele jäetud 0 rida");
  ASSERT_EQ(Dump(m.Db(), "Kanal").size(), 3u);
  EXPECT_EQ(channels->DBGrid1.Row_count(), 3u) << "the editor reads the table again";
}

// A column another tool added to the stored table is a field of the table:
// the export carries it and the import gives it back, in every row.
TEST_F(Csv_window_import, AColumnAnotherToolAddedComesBackWithEveryRow) {
  m.Db().Exec("ALTER TABLE Kanal ADD COLUMN EXTRA_INFO TEXT");
  m.Db().Exec("ALTER TABLE Kanal ADD COLUMN EXTRA_LIMIT REAL");
  m.Db().Update("Kanal", "KANAL", int64_t{1}, "EXTRA_INFO", std::string("kapp 3, riiul 2"));
  m.Db().Update("Kanal", "KANAL", int64_t{7}, "EXTRA_INFO", std::string("Põhja; vana"));
  m.Db().Update("Kanal", "KANAL", int64_t{7}, "EXTRA_LIMIT", 2.5);
  const auto before = Dump(m.Db(), "Kanal");
  const std::string file = Exported();
  EXPECT_NE(file.find(";kapp 3, riiul 2;"), std::string::npos) << file;
  m.Db().Update("Kanal", "KANAL", int64_t{2}, "EXTRA_INFO", std::string("to be replaced"));
  EXPECT_EQ(Imported(file), "Kanal: loetud 3 kirjet, vahele jäetud 0 rida");
  EXPECT_EQ(Dump(m.Db(), "Kanal"), before);
  auto rows = m.Db().Read("Kanal", "KANAL");
  while (rows->Next()) {
    EXPECT_EQ(rows->Float("EXTRA_LIMIT"), rows->Int("KANAL") == 7 ? std::optional<double>(2.5) : std::nullopt);
  }
  // A file of the table before the column was added would empty it in
  // every row: refused, naming it.
  const std::string header = file.substr(0, file.find("\r\n"));
  std::string older = Replaced(file, header, header.substr(0, header.find(";EXTRA_INFO")));
  EXPECT_EQ(Imported(older).rfind("Rida 1 ei nimeta kõiki välju tabelist Kanal, puudu: EXTRA_INFO, EXTRA_LIMIT", 0), 0u)
      << dialogs.messages[0];
  EXPECT_EQ(Dump(m.Db(), "Kanal"), before);
  // Its texts are held whole, as the table's own.
  Expect_refused(Replaced(file, "kapp 3", std::string("kapp\0 3", 7)),
                 "Rida 3, väli EXTRA_INFO sisaldab NUL-baiti, mida tabeli tekst ei mahuta: \"kapp\\0 3, riiul 2\"; tabel "
                 "jäi endiseks");
}

// The table is replaced whole, so a line that gives no record would be a
// channel lost under a box that says the file was read: such a line refuses
// the file, naming the line and the cell. A number is read without the blanks
// around it, and a zero fraction (a spreadsheet that keeps numbers as reals)
// is that whole number, in the key as in every number cell. Line 2 is passed
// over when it holds the grid's titles, or other titles (counted and named).
TEST_F(Csv_window_import, ALineThatGivesNoRecordRefusesTheFileAndANumberReadsWithoutItsBlanks) {
  const std::string file = Exported();
  const std::string header = file.substr(0, file.find("\r\n") + 2);
  const std::string titles = file.substr(header.size(), file.find("\r\n", header.size()) + 2 - header.size());
  const std::string one = Line_of(file, "1"), two = Line_of(file, "2"), seven = Line_of(file, "7");
  const std::string rest = two + "\r\n" + seven + "\r\n";
  const auto first_key = [&](const std::string& key) { return header + key + one.substr(1) + "\r\n" + rest; };
  const std::string range = "oodatakse täisarvu vahemikus -2147483648 kuni 2147483647, mitte ";
  std::string twelve, twelve_said;
  for (int k = 0; k < 12; ++k) twelve += "x" + one.substr(1) + "\r\n";
  for (int k = 6; k < 16; ++k) twelve_said += "Rida " + std::to_string(k) + ", väli KANAL: " + range + "\"x\"; ";
  struct Case {
    const char* what;
    std::string bytes;
    std::string said;
    bool read;
  };
  const Case cases[] = {
      {"a blank before the key", first_key(" 1"), "Kanal: loetud 3 kirjet, vahele jäetud 0 rida", true},
      {"blanks around it", first_key(" 1\t "), "Kanal: loetud 3 kirjet, vahele jäetud 0 rida", true},
      {"1.0", first_key("1.0"), "Kanal: loetud 3 kirjet, vahele jäetud 0 rida", true},
      {"1,0 after the titles", header + titles + "1,00" + one.substr(1) + "\r\n" + rest,
       "Kanal: loetud 3 kirjet, vahele jäetud 0 rida", true},
      {"1a on line 2", first_key("1a"), "Rida 2, väli KANAL: " + range + "\"1a\"; tabel jäi endiseks", false},
      {"1O", first_key("1O"), "Rida 2, väli KANAL: " + range + "\"1O\"; tabel jäi endiseks", false},
      {"1e3", first_key("1e3"), "Rida 2, väli KANAL: " + range + "\"1e3\"; tabel jäi endiseks", false},
      {"1.5", first_key("1.5"), "Rida 2, väli KANAL: " + range + "\"1.5\"; tabel jäi endiseks", false},
      {"twenty digits", first_key("99999999999999999999"),
       "Rida 2, väli KANAL: " + range + "\"99999999999999999999\"; tabel jäi endiseks", false},
      {"an empty key", first_key(""), "Rida 2, väli KANAL: kirjel peab olema võti; tabel jäi endiseks", false},
      {"the same on line 3", header + two + "\r\n" + "1a" + one.substr(1) + "\r\n" + seven + "\r\n",
       "Rida 3, väli KANAL: " + range + "\"1a\"; tabel jäi endiseks", false},
      {"a mistyped key after the titles", header + titles + "1O" + one.substr(1) + "\r\n" + rest,
       "Rida 3, väli KANAL: " + range + "\"1O\"; tabel jäi endiseks", false},
      {"the export's titles are no record and not counted", file, "Kanal: loetud 3 kirjet, vahele jäetud 0 rida", true},
      {"nor are they with a column hidden when they were written", Replaced(file, "Kanal;Protokoll;", "Kanal;;"),
       "Kanal: loetud 3 kirjet, vahele jäetud 0 rida", true},
      {"another grid's titles are passed over, counted", Replaced(file, "Kanal;Protokoll;", "Channel;Protocol;"),
       "Kanal: loetud 3 kirjet, vahele jäetud 1 rida: 2", true},
      {"blank lines and lines of \";\" are passed over, counted", file + "\r\n;;;\r\n \r\n",
       "Kanal: loetud 3 kirjet, vahele jäetud 3 rida: 6, 7, 8", true},
      {"the first ten named, the rest counted", file + twelve, "" + twelve_said + "ja veel 2; tabel jäi endiseks", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.read) {
      Expect_refused(c.bytes, c.said);
      continue;
    }
    bool success = false;
    EXPECT_EQ(Imported(c.bytes, &success), c.said);
    EXPECT_TRUE(success);
    std::vector<int64_t> got;
    auto rows = m.Db().Read("Kanal", "KANAL");
    while (rows->Next()) got.push_back(*rows->Int("KANAL"));
    EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 7}));
  }
  // Every number cell reads so, its value as the export wrote it.
  const auto before = Dump(m.Db(), "Kanal");
  const std::string spaced = Replaced(file, "7;ModBus;502;", " 7,0 ;ModBus; 502.00\t;");
  EXPECT_EQ(Imported(spaced), "Kanal: loetud 3 kirjet, vahele jäetud 0 rida");
  EXPECT_EQ(Dump(m.Db(), "Kanal"), before);
  Expect_refused(Replaced(file, "7;ModBus;502;", "7;ModBus;5 02;"),
                 "Rida 5, väli PORT: oodatakse täisarvu vahemikus -32768 kuni 65535, mitte \"5 02\"; tabel jäi endiseks");
}

// A cell that is no value of its column (a port of "24x5") or a text the
// table cannot hold whole (a NUL byte would cut it) would be a value lost
// without a word: the file is refused naming each such cell, the table kept.
TEST_F(Csv_window_import, ACellThatDoesNotReadIsNamedAndTheFileRefused) {
  const std::string file = Exported();
  const std::string seven = Line_of(file, "7");
  std::string ports;
  for (int k = 10; k < 22; ++k) ports += std::to_string(k) + seven.substr(1) + "\r\n";
  ports = Replaced(ports, ";502;", ";x1;");
  for (size_t at; (at = ports.find(";502;")) != std::string::npos;) ports.replace(at, 5, ";x;");
  struct Case {
    const char* what;
    std::string bytes;
    const char* said;
  };
  const Case cases[] = {
      {"24x5 in PORT", Replaced(file, "7;ModBus;502;", "7;ModBus;24x5;"),
       "Rida 5, väli PORT: oodatakse täisarvu vahemikus -32768 kuni 65535, mitte \"24x5\"; tabel jäi endiseks"},
      {"2405.7 in PORT", Replaced(file, "7;ModBus;502;", "7;ModBus;2405.7;"),
       "Rida 5, väli PORT: oodatakse täisarvu vahemikus -32768 kuni 65535, mitte \"2405.7\"; tabel jäi endiseks"},
      {"a NUL byte in a comment", Replaced(file, "Jaam P", std::string("Jaam\0 P", 7)),
       "Rida 5, väli KOMMENTAAR sisaldab NUL-baiti, mida tabeli tekst ei mahuta: \"Jaam\\0 Põhja\"; tabel jäi endiseks"},
      {"the first ten named, the rest counted", file + ports,
       "Rida 6, väli PORT: oodatakse täisarvu vahemikus -32768 kuni 65535, mitte \"x1\"; Rida 7, väli PORT: oodatakse "
       "täisarvu vahemikus -32768 kuni 65535, mitte \"x\"; Rida 8, väli PORT: oodatakse täisarvu vahemikus -32768 "
       "kuni 65535, mitte \"x\"; Rida 9, väli PORT: oodatakse täisarvu vahemikus -32768 kuni 65535, mitte \"x\"; "
       "Rida 10, väli PORT: oodatakse täisarvu vahemikus -32768 kuni 65535, mitte \"x\"; Rida 11, väli PORT: "
       "oodatakse täisarvu vahemikus -32768 kuni 65535, mitte \"x\"; Rida 12, väli PORT: oodatakse täisarvu "
       "vahemikus -32768 kuni 65535, mitte \"x\"; Rida 13, väli PORT: oodatakse täisarvu vahemikus -32768 kuni "
       "65535, mitte \"x\"; Rida 14, väli PORT: oodatakse täisarvu vahemikus -32768 kuni 65535, mitte \"x\"; Rida "
       "15, väli PORT: oodatakse täisarvu vahemikus -32768 kuni 65535, mitte \"x\"; ja veel 2; tabel jäi endiseks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Expect_refused(c.bytes, c.said);
  }
}

// The station's loader refuses a channel number outside 0..255 and reads 150
// channels: a file it would not load whole is refused, the table kept byte
// for byte, and one at the bound loads whole.
TEST_F(Csv_window_import, WhatTheStationsLoaderWouldNotLoadIsRefusedNamingLineAndField) {
  const std::string file = Exported();
  const std::string seven = Line_of(file, "7");
  size_t records = 0;
  for (size_t at = 0; (at = file.find("\r\n", at)) != std::string::npos; at += 2) ++records;
  records -= 2;  // the header and the titles
  std::string up_to_bound;
  for (size_t k = records; k < 150; ++k) up_to_bound += std::to_string(100 + k) + seven.substr(1) + "\r\n";
  const std::string one_more = "250" + seven.substr(1) + "\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    std::string said;
  };
  const Case cases[] = {
      {"KANAL -5", Replaced(file, "7;ModBus;502;", "-5;ModBus;502;"),
       "Rida 5, väli KANAL: jaama laadija võtab täisarvu vahemikus 0 kuni 255, mitte -5; tabel jäi endiseks"},
      {"KANAL 2147483647", Replaced(file, "7;ModBus;502;", "2147483647;ModBus;502;"),
       "Rida 5, väli KANAL: jaama laadija võtab täisarvu vahemikus 0 kuni 255, mitte 2147483647; tabel jäi endiseks"},
      {"KANAL 256", Replaced(file, "7;ModBus;502;", "256;ModBus;502;"),
       "Rida 5, väli KANAL: jaama laadija võtab täisarvu vahemikus 0 kuni 255, mitte 256; tabel jäi endiseks"},
      {"151 channels", file + up_to_bound + one_more,
       "Failis on 151 kirjet, rohkem kui 150, mida jaama laadija loeb tabelist Kanal (esimene üleliigne real 153); "
       "tabel jäi endiseks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = Exact_rows(m.Db(), "Kanal");
    Expect_refused(c.bytes, c.said);
    EXPECT_EQ(Exact_rows(m.Db(), "Kanal"), before);
  }
  // 150 channels and 0 and 255 as numbers: the loader takes every row.
  bool success = false;
  const std::string bounds = Replaced(Replaced(file, "7;ModBus;502;", "255;ModBus;502;"), "\r\n1;", "\r\n0;");
  Imported(bounds + up_to_bound, &success);
  ASSERT_TRUE(success) << dialogs.messages[0];
  Reset_loader_refusals();
  Load_channels();
  EXPECT_EQ(Channel_rows_loaded, 150);
  EXPECT_EQ(Loader_refusals(), 0);
}

// The controllers of a channel beyond its 32 slots, an upper channel's
// number outside 0..255 and a 21st upper channel are refused as well.
TEST(Csv_exchange, RowsTheLoaderWouldLeaveOutOrRefuseAreRefusedInEveryTable) {
  const std::string kontr = Whole_header("Kontr", "KONTR;KANAL");
  const std::string upper = Whole_header("Ylem_kanal", "KANAL");
  std::vector<std::string> controllers = {kontr}, uppers = {upper};
  for (int k = 1; k <= 34; ++k) controllers.push_back(Whole_line(kontr, std::to_string(k) + ";" + (k == 20 ? "2" : "1")));
  for (int k = 1; k <= 21; ++k) uppers.push_back(Whole_line(upper, std::to_string(k)));
  struct Case {
    const char* what;
    const char* table;
    std::vector<std::string> lines;
    std::string error;  // "": imported
  };
  const Case cases[] = {
      {"33 controllers of channel 1", "Kontr", controllers,
       "Line 35, field KANAL 1: the station's loader takes at most 32 rows of one KANAL, this is one more; the table "
       "was left as it was"},
      {"32 of channel 1 and one of 2", "Kontr", {controllers.begin(), controllers.end() - 1}, ""},
      {"21 upper channels", "Ylem_kanal", uppers,
       "The file holds 21 records, more than the 20 the station's loader reads of the table Ylem_kanal (the first "
       "past them on line 22); the table was left as it was"},
      {"an upper channel 300", "Ylem_kanal", {upper, Whole_line(upper, "1"), Whole_line(upper, "300")},
       "Line 3, field KANAL: the station's loader takes a whole number from 0 to 255, not 300; the table was left as "
       "it was"},
      {"20 upper channels", "Ylem_kanal", {uppers.begin(), uppers.end() - 1}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Memory_config m;
    Fill(m);
    const auto before = Exact_rows(m.Db(), c.table);
    const Csv_result r = Import_table_lines(m.Db(), c.table, c.lines);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.records, c.lines.size() - 1);
      continue;
    }
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(Exact_rows(m.Db(), c.table), before);
  }
}

// The refusal of a file past the bound speaks the window's language whole.
TEST_F(Csv_window_import, AFileLargerThanTheImportReadsIsRefusedInTheWindowsLanguage) {
  const std::string path = dir / "import.csv";
  dir.Write("import.csv", "KANAL");
  std::filesystem::resize_file(path, static_cast<uintmax_t>(Csv_max_file_bytes) + 1);
  const auto before = Exact_rows(m.Db(), "Kanal");
  dialogs.files = {path};
  Import_table_from_CSV(channels->DBGrid1);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0], "Fail " + path + " on suurem kui 1073741824 baiti, mida import ei loe; tabel jäi endiseks");
  EXPECT_EQ(Exact_rows(m.Db(), "Kanal"), before);
}

// A column named twice in the header: which of its cells holds cannot be
// known, so the file is refused naming the column and both places.
TEST_F(Csv_window_import, AFieldNamedTwiceRefusesTheFileNamingBothColumns) {
  const std::string file = Exported();
  std::string twice;
  for (size_t from = 0; from < file.size();) {
    const size_t end = file.find("\r\n", from);
    const std::string line = file.substr(from, end - from);
    twice += line + (from == 0 ? ";PORT" : line.rfind("Kanal;", 0) == 0 ? ";" : ";9999") + "\r\n";
    from = end + 2;
  }
  Expect_refused(twice, "Rida 1 nimetab välja PORT kaks korda (veerud 3 ja 23): kumb kehtib, ei saa teada; tabel jäi endiseks");
  // The loader finds a column whatever its letters' case.
  Expect_refused(Replaced(twice, ";PORT\r\n", ";port\r\n"),
                 "Rida 1 nimetab välja PORT kaks korda (veerud 3 ja 23): kumb kehtib, ei saa teada; tabel jäi endiseks");
}

// What spreadsheets and hand editing make of the export: a first line naming
// the separator, lines ended by CR alone, a header and titles line ending in
// ";" read as the export; a cell that meant its quotes (`"IEC" 104`) would be
// stored without them, and is refused.
TEST_F(Csv_window_import, ASpreadsheetsSeparatorLineCrLineEndsAndAFinalSeparatorReadAndAStrayQuoteIsRefused) {
  const std::string file = Exported();
  const auto before = Dump(m.Db(), "Kanal");
  std::string cr = file, final_separator;
  for (size_t at; (at = cr.find("\r\n")) != std::string::npos;) cr.replace(at, 2, "\r");
  for (size_t from = 0; from < file.size();) {
    const size_t end = file.find("\r\n", from);
    final_separator += file.substr(from, end - from) + ";\r\n";
    from = end + 2;
  }
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"sep=;", "sep=;\r\n" + file}, {"CR alone", cr}, {"sep=; and CR alone", "sep=;\r" + cr}, {"a final \";\"", final_separator}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.Db().Update("Kanal", "KANAL", int64_t{7}, "PORT", int64_t{1});
    bool success = false;
    EXPECT_EQ(Imported(c.bytes, &success), "Kanal: loetud 3 kirjet, vahele jäetud 0 rida");
    EXPECT_TRUE(success);
    EXPECT_EQ(Dump(m.Db(), "Kanal"), before);
  }
  // The lines keep their numbers after the separator's line.
  Expect_refused("sep=;\r\n" + Replaced(file, "7;ModBus;502;", "7;ModBus;x;"),
                 "Rida 6, väli PORT: oodatakse täisarvu vahemikus -32768 kuni 65535, mitte \"x\"; tabel jäi endiseks");
  Expect_refused(Replaced(file, "Jaam P", "\"IEC\" 104 P"),
                 "Rida 5, väli KOMMENTAAR: jutumärkides lahtril on pärast lõpetavat jutumärki veel teksti: "
                 "\"\"IEC\" 104 Põhja\"; tabel jäi endiseks");
  Expect_refused(Replaced(file, "KOMMENTAAR", "\"KOMMENTAAR\"x"),
                 "Rida 1: jutumärkides lahtril on pärast lõpetavat jutumärki veel teksti: \"\"KOMMENTAAR\"x\"; tabel "
                 "jäi endiseks");
  // A quote inside a cell that does not begin with one is text, as the
  // export writes it.
  m.Db().Update("Kanal", "KANAL", int64_t{7}, "KOMMENTAAR", std::string("IEC \"104\""));
  const auto quoted = Dump(m.Db(), "Kanal");
  const std::string with_quotes = Exported();
  m.Db().Update("Kanal", "KANAL", int64_t{7}, "KOMMENTAAR", std::string("x"));
  EXPECT_EQ(Imported(with_quotes), "Kanal: loetud 3 kirjet, vahele jäetud 0 rida");
  EXPECT_EQ(Dump(m.Db(), "Kanal"), quoted);
}

// A REAL field goes out as the fewest digits that read back as the same
// double, with the locale's separator, so a table comes back bit for bit.
TEST_F(Csv_window_import, ARealFieldComesBackBitForBit) {
  m.Db().Exec("ALTER TABLE Kanal ADD COLUMN EXTRA_LIMIT REAL");
  const double values[] = {123456789.12345679, 0.1 + 0.2, 1.0 / 3, 5e-324, 1.7976931348623157e308, -2.5e-17};
  int64_t channel = 10;
  for (const double v : values) m.Add("Kanal", {{"KANAL", channel++}, {"EXTRA_LIMIT", v}});
  const auto before = Exact_rows(m.Db(), "Kanal");
  const std::string file = Exported();
  EXPECT_NE(file.find(";123456789.12345679\r\n"), std::string::npos) << file;
  EXPECT_NE(file.find(";0.30000000000000004\r\n"), std::string::npos);
  m.Db().Update("Kanal", "KANAL", int64_t{10}, "EXTRA_LIMIT", 1.0);
  EXPECT_EQ(Imported(file), "Kanal: loetud 9 kirjet, vahele jäetud 0 rida");
  EXPECT_EQ(Exact_rows(m.Db(), "Kanal"), before);
  // Every table with such values in each of its REAL fields, as the
  // export writes them with either separator.
  for (const char* table : {"Kanal", "Kontr", "Ylem_kanal", "Objektid"}) {
    for (const char sep : {'.', ','}) {
      SCOPED_TRACE(std::string(table) + " " + sep);
      Memory_config db;
      Fill(db);
      int64_t key = 100;
      for (const double v : values) {
        std::vector<std::pair<std::string, Db_value>> row{{Find_config_table(table)->key, key++}};
        for (const Config_column& c : Find_config_table(table)->columns)
          if (c.kind == Column_kind::real) row.push_back({c.name, v});
        db.Add(table, row);
      }
      const auto stored = Exact_rows(db.Db(), table);
      std::string bytes;
      ASSERT_TRUE(Table_csv_bytes(db.Db(), table, {}, sep, bytes).ok);
      db.Db().Delete_all(table);
      const Csv_result r = Import_table_text(db.Db(), table, Cp1257_to_utf8(bytes));
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(Exact_rows(db.Db(), table), stored);
    }
  }
}

// The program's own export of a table larger than the import once took (32
// MiB) comes back whole: 33 channels holding 1 MiB each in a text column
// another tool added.
TEST_F(Csv_window_import, AnExportLargerThanTheOldBoundComesBackWhole) {
  m.Db().Exec("ALTER TABLE Kanal ADD COLUMN EXTRA_INFO TEXT");
  for (int64_t k = 10; k < 43; ++k)
    m.Add("Kanal", {{"KANAL", k}, {"PROTOKOLL", std::string("ModBus")},
                    {"EXTRA_INFO", std::string(size_t{1} << 20, static_cast<char>('a' + k % 26))}});
  const auto before = Exact_rows(m.Db(), "Kanal");
  const std::string file = Exported();
  EXPECT_GT(file.size(), size_t{32} << 20);
  m.Db().Update("Kanal", "KANAL", int64_t{10}, "EXTRA_INFO", std::string("to be replaced"));
  EXPECT_EQ(Imported(file), "Kanal: loetud 36 kirjet, vahele jäetud 0 rida");
  EXPECT_EQ(Exact_rows(m.Db(), "Kanal"), before);
}

// The export and the import share one bound: a table whose file would be
// larger is refused by the export before a byte is written, and a file the
// export writes is one the import takes (here at a bound of a few lines).
TEST(Csv_exchange, TheExportRefusesAFileTheImportWouldNotTakeBack) {
  Test_folder dir;
  Memory_config m;
  Fill(m);
  std::string bytes;
  ASSERT_TRUE(Table_csv_bytes(m.Db(), "Kanal", {}, '.', bytes).ok);
  const int64_t size = static_cast<int64_t>(bytes.size());
  dir.Write("t.csv", "old");
  Csv_result r = Export_table_file(m.Db(), "Kanal", {}, dir / "t.csv", '.', Window_language::estonian, {}, size - 1);
  EXPECT_EQ(r.error, "Kirje 2: fail läheks suuremaks kui " + std::to_string(size - 1) +
                         " baiti, mida import tagasi ei loe: midagi ei kirjutatud");
  EXPECT_EQ(dir.Read("t.csv"), "old");
  r = Export_table_file(m.Db(), "Kanal", {}, dir / "t.csv", '.', Window_language::english, {}, size);
  ASSERT_TRUE(r.ok) << r.error;
  const auto before = Dump(m.Db(), "Kanal");
  r = Import_table_file(m.Db(), "Kanal", dir / "t.csv", {}, Window_language::english, {}, size);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Dump(m.Db(), "Kanal"), before);
  r = Import_table_file(m.Db(), "Kanal", dir / "t.csv", {}, Window_language::english, {}, size - 1);
  EXPECT_NE(r.error.find("is larger than " + std::to_string(size - 1) + " bytes"), std::string::npos) << r.error;
}

// An import or export that runs longer than a second shows in the main
// window what it does and how far it is, drawn at once (the work holds the
// main thread), and the bar goes when it ends; shorter work shows nothing.
TEST_F(Csv_window_import, ALongImportOrExportShowsItsProgressInTheMainWindow) {
  Main_window_base main("TForm2_main", "PXR");
  std::vector<Main_window_base::Work_progress> drawn;
  main.Draw_now = [&] { drawn.push_back(main.Work); };
  Ticking_clock clock;
  Imported(Exported());
  EXPECT_TRUE(drawn.empty()) << "a table of three channels is read at once";
  for (int64_t k = 10; k < 3000; ++k) m.Add("Kanal", {{"KANAL", k}, {"PROTOKOLL", std::string("ModBus")}});
  const auto before = Dump(m.Db(), "Kanal");
  const std::string file = Exported();
  ASSERT_GE(drawn.size(), 3u);
  EXPECT_EQ(drawn.front().text, "Kanal: kirjutan faili");
  EXPECT_EQ(drawn.back().percent, -1) << "the bar goes when the export ends";
  drawn.clear();
  // More channels than the station loads: read to its end, then refused.
  EXPECT_EQ(Imported(file).rfind("Rida 252, väli KANAL: jaama laadija võtab täisarvu vahemikus 0 kuni 255, mitte 256; ", 0),
            0u);
  EXPECT_EQ(Dump(m.Db(), "Kanal"), before);
  ASSERT_GE(drawn.size(), 3u);
  int last = 0;
  for (size_t i = 0; i + 1 < drawn.size(); ++i) {
    EXPECT_EQ(drawn[i].text, "Kanal: loen faili");
    EXPECT_GE(drawn[i].percent, last);
    EXPECT_LE(drawn[i].percent, 100);
    last = drawn[i].percent;
  }
  EXPECT_GT(last, 0);
  EXPECT_EQ(drawn.back().percent, -1) << "the bar goes before the box tells the result";
  EXPECT_EQ(main.Work.percent, -1);
}

}  // namespace
