// The configuration editors' models without a display: the editing grid's
// states, checked cells, posts that write only what changed, the channel and
// object windows, the copy of a record, the OPC name browse, the DARSO
// column, and the menu's CSV routines on the editors' tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Channel_table.h"
#include "core/Config_schema.h"
#include "core/Config_store.h"
#include "core/Hand_over.h"
#include "core/Main_menu.h"
#include "core/Object_persistence.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Reload.h"
#include "core/Ticks.h"
#include "core/UI_terms.h"
#include "core/Windows.h"
#include "program/Opc_browser.h"
#include "program/Shared_state.h"
#include "screens/DbToExcel.h"
#include "screens/IEC_set.h"
#include "screens/Obj_set.h"
#include "tests/Config_fixture.h"
#include "tests/Recording_dialogs.h"
#include "tests/Test_folder.h"
#include "tests/Ua_test_server.h"

namespace {

// The fixture drives the editor windows as plain models. A test fetches a window, shows it so that
// its grids read the database, types through Set_cell, Navigate, Post or Handle, and then compares
// the grid with what the table really holds. Memory_config stands in for the station's database
// and Recording_dialogs for the operator, giving the prepared answers and keeping the messages.
// Windows, the channel table and the item browser outlive a single test, so SetUp and TearDown
// must put them back.
class Config_editors : public ::testing::Test {
 protected:
  // The fixture's members are constructed before SetUp runs, so the rows added here already go to
  // the database the editors will read. Many expectations count these rows: two channels, one
  // controller, one upper channel and two objects.
  void SetUp() override {
    Reset_shared_state();
    Register_screens();
    // Registered after Register_screens so that this factory answers for the main form: a bare
    // Form_model with the menu built on it. The DARSO test needs that menu to see its item enabled
    // and disabled.
    Register_window_factory("TForm2_main", [] {
      auto w = std::make_unique<Form_model>("TForm2_main");
      Build_main_menu(*w);
      return w;
    });
    Create_window("TForm2_main");
    m.Add("Kanal", {{"KANAL", int64_t{1}}, {"PROTOKOLL", std::string("IEC")}, {"KONTROLLEREID", int64_t{2}}});
    m.Add("Kanal", {{"KANAL", int64_t{2}}, {"PROTOKOLL", std::string("ModBus")}});
    m.Add("Kontr", {{"KONTR", int64_t{10}}, {"KANAL", int64_t{1}}});
    m.Add("Ylem_kanal", {{"KANAL", int64_t{1}}, {"PROTOKOLL", std::string("IEC_tcp_ip")}});
    // Object 100 is the model for most tests. Its zeros (MIN_MAST_V, MUUTUSI) and its filled
    // GRUPI_ID and DARSO_USE matter to the similar-record test, and AT_KONTR 10 ties it to the
    // controller the OPC tests look for. Object 200 leaves nearly everything NULL.
    m.Add("Objektid", {{"MOOTMISE_ID", int64_t{100}}, {"TUUP", std::string("AI")}, {"AT_KONTR", int64_t{10}},
                       {"NIMI", std::string("Pinge")}, {"MIN_MAST_V", 0.0}, {"MAX_MAST_V", 400.0},
                       {"MUUTUSI", int64_t{0}}, {"ALAJAAMA_ID", int64_t{3}}, {"GRUPI_ID", int64_t{8}},
                       {"LOKS", 2.0}, {"VAARTUS", 1.0}, {"DARSO_USE", std::string("Y")}});
    m.Add("Objektid", {{"MOOTMISE_ID", int64_t{200}}, {"TUUP", std::string("BI")}});
  }
  // TearDown runs before the fixture's members are destroyed, so the windows go while the database
  // and the dialogs still exist. The browser callback may capture a test's local variables by
  // reference and must not stay registered after them, even when an ASSERT left the test early.
  void TearDown() override {
    Destroy_all_windows();
    Set_opc_item_browser(nullptr);
    for (auto& c : Channel_table) c = Channel_record{};
  }
  // Reads the table itself, past the editor, so an edit that is not yet posted does not show here.
  // There are three outcomes: the text of the column, nullopt for a NULL column, and "<no row>"
  // when no record has the key. Comparing with nullopt therefore also proves that the record
  // exists. Real numbers come back with a decimal part, as in "2.0".
  std::optional<std::string> Stored(const std::string& table, const char* key, int64_t id, const char* column) {
    auto rows = m.Db().Read(table, key);
    while (rows->Next())
      if (rows->Int(key) == id) return rows->Text(column);
    return "<no row>";
  }
  size_t Rows(const std::string& table) { return static_cast<size_t>(m.Db().Row_count(table)); }
  // The tests count on Create_window giving back the window that already exists under the name:
  // the closing test shows a window through one call and edits its grid through another. A window
  // of another type would make the cast null and the dereference invalid.
  TForm1& Channels() { return *dynamic_cast<TForm1*>(Create_window("TForm1")); }
  TForm7_object_config& Objects() { return *dynamic_cast<TForm7_object_config*>(Create_window("TForm7_object_config")); }
  // The column of the editor's visible columns that shows the field.
  static size_t Column(const Table_editor& e, const std::string& field) {
    // Set_cell and Cell count the visible columns only, while Columns() lists hidden ones too, so
    // the positions of the two lists can differ. The title links them and the field name picks the
    // wanted one. An unknown field fails the test but still returns 0, so the test runs on with
    // the first column.
    for (size_t c = 0; c < e.Column_count(); ++c)
      for (const Editor_column& k : e.Columns())
        if (k.field == field && k.title == e.Title(c) && k.visible) return c;
    ADD_FAILURE() << field;
    return 0;
  }

  Memory_config m;
  Recording_dialogs dialogs;
};

TEST_F(Config_editors, GridCellsAreCheckedAgainstTheirColumn) {
  TForm7_object_config& w = Objects();
  w.Show();
  Table_editor& e = w.DBGrid1;
  ASSERT_EQ(e.Row_count(), 2u);
  // A null message means the cell must be taken; otherwise the text must be refused with exactly
  // this one message.
  struct Case {
    const char* field;
    std::string text;
    const char* message;  // nullptr: taken
  };
  // The limits are tried just past their ends or well beyond: 65 characters where 64 fit, and
  // 70000, which is too much for the 16-bit AT_KONTR but fits the 32-bit AT_OBJ. The bytes CE A9
  // are the Greek omega in UTF-8, which Windows-1257 lacks, while C3 95 is the letter Õ, which it
  // has.
  const Case cases[] = {
      // In the window's language, Estonian.
      {"AT_KONTR", "70000", "AT_KONTR: oodatakse täisarvu vahemikus -32768 kuni 32767"},
      {"AT_OBJ", "abc", "AT_OBJ: oodatakse täisarvu vahemikus -2147483648 kuni 2147483647"},
      {"AT_OBJ", "70000", nullptr},
      {"NIMI", std::string(65, 'x'), "NIMI: kõige rohkem 64 märki"},
      {"LOKS", "0,5", nullptr},
      {"LOKS", "half", "LOKS: oodatakse arvu"},
      // What the table's CSV file could not carry, in the export's words.
      {"NIMI", "A\nB", "Kirje 1, väli NIMI sisaldab reavahetust"},
      // The file carries these in a quoted cell: an OPC UA node id names
      // an OPC object.
      {"NIMI", "ns=2;s=Plant.U", nullptr},
      {"NIMI", "\"A\"", nullptr},
      {"NIMI", "\xCE\xA9", "Kirje 1, väli NIMI sisaldab märki, mida Windows-1257 ei tunne"},
      {"NIMI", "A \"B\" \xC3\x95", nullptr},
  };
  // All cases go to the same row without a post in between, so a refused text must leave the value
  // that was there before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.text);
    dialogs.messages.clear();
    const bool taken = e.Set_cell(0, Column(e, c.field), c.text);
    EXPECT_EQ(taken, c.message == nullptr);
    if (c.message) {
      ASSERT_EQ(dialogs.messages.size(), 1u);
      EXPECT_EQ(dialogs.messages[0], c.message);
    }
  }
  // One post writes what the accepted cases left behind. AT_KONTR is still 10 because 70000 was
  // refused, and LOKS typed with a decimal comma as "0,5" is stored as the number 0.5, the later
  // "half" having changed nothing.
  ASSERT_TRUE(e.Post());
  EXPECT_EQ(Stored("Objektid", "MOOTMISE_ID", 100, "AT_KONTR"), "10");
  EXPECT_EQ(Stored("Objektid", "MOOTMISE_ID", 100, "AT_OBJ"), "70000");
  EXPECT_EQ(Stored("Objektid", "MOOTMISE_ID", 100, "LOKS"), "0.5");
}

TEST_F(Config_editors, APostWritesOnlyTheChangedCellsSoTheObjectSaveStays) {
  TForm7_object_config& w = Objects();
  w.Show();
  Table_editor& e = w.DBGrid1;
  ASSERT_TRUE(e.Set_cell(0, Column(e, "NIMI"), "Pinge L1"));
  EXPECT_EQ(e.State(), Edit_state::edit);
  // The mark shows the state of the row: "I" while it is edited, "*" for a new one and ">" for the
  // current row at rest.
  EXPECT_EQ(e.Row_mark(0), "I");
  // Meanwhile the hourly save writes the running values of the same row.
  m.Db().Update("Objektid", "MOOTMISE_ID", int64_t{100}, "GRUPI_ID", int64_t{9});
  // The editor still holds GRUPI_ID 8 and VAARTUS 1.0 as it read them. A post that wrote the whole
  // row would put these back over 9 and 230.0; writing just the changed NIMI keeps both.
  m.Db().Update("Objektid", "MOOTMISE_ID", int64_t{100}, "VAARTUS", 230.0);
  ASSERT_TRUE(e.Post());
  EXPECT_EQ(e.Row_mark(0), ">");
  EXPECT_EQ(Stored("Objektid", "MOOTMISE_ID", 100, "NIMI"), "Pinge L1");
  EXPECT_EQ(Stored("Objektid", "MOOTMISE_ID", 100, "GRUPI_ID"), "9");
  EXPECT_EQ(Stored("Objektid", "MOOTMISE_ID", 100, "VAARTUS"), "230.0");
}

TEST_F(Config_editors, ANewRowNeedsItsKeyAndAnUntouchedOneIsDroppedOnLeaving) {
  TForm1& w = Channels();
  w.Show();
  Table_editor& e = w.DBGrid1;
  ASSERT_EQ(e.Row_count(), 2u);
  ASSERT_TRUE(e.Navigate("last"));
  ASSERT_TRUE(e.Navigate("insert"));
  EXPECT_EQ(e.Row_count(), 3u);
  // The new row takes the place of the current one and pushes it down: with two rows and the last
  // one current, the insert lands at index 1.
  EXPECT_EQ(e.Row_mark(1), "*");
  // Leaving an untouched new row drops it.
  ASSERT_TRUE(e.Navigate("first"));
  EXPECT_EQ(e.Row_count(), 2u);
  EXPECT_EQ(e.State(), Edit_state::browse);
  // A row without its key is refused: SQLite would number it itself.
  ASSERT_TRUE(e.Navigate("insert"));
  ASSERT_TRUE(e.Set_cell(0, Column(e, "PROTOKOLL"), "Ralvo"));
  // Moving off a touched new row tries to post it first. The post fails, so the move fails too,
  // and the row stays in the insert state to be mended.
  EXPECT_FALSE(e.Navigate("next"));
  EXPECT_EQ(dialogs.messages.back(), "KANAL: kirjel peab olema võti");
  EXPECT_EQ(Rows("Kanal"), 2u);
  EXPECT_EQ(e.State(), Edit_state::insert);
  // A duplicate key is refused by its title and value; the row stays.
  ASSERT_TRUE(e.Set_cell(0, Column(e, "KANAL"), "2"));
  EXPECT_FALSE(e.Navigate("post"));
  EXPECT_EQ(dialogs.messages.back(), "Kanal 2 on juba olemas");
  EXPECT_EQ(e.State(), Edit_state::insert);
  ASSERT_TRUE(e.Set_cell(0, Column(e, "KANAL"), "5"));
  // Leaving the row posts it.
  ASSERT_TRUE(e.Navigate("last"));
  EXPECT_EQ(Rows("Kanal"), 3u);
  EXPECT_EQ(Stored("Kanal", "KANAL", 5, "PROTOKOLL"), "Ralvo");
  // A cell nobody filled in is stored as NULL, not as an empty text or a zero.
  EXPECT_EQ(Stored("Kanal", "KANAL", 5, "KONTROLLEREID"), std::nullopt);
}

// The operator closing an editor window whose current row cannot be saved
// (its key emptied) keeps the window open on that row with all its edits,
// the reason shown, for each editor window; mended, the close saves it.
TEST_F(Config_editors, ClosingOnARowThatCannotBeSavedKeepsTheWindowOpenOnTheRow) {
  // The id is both the stored key used to look the record up and the text that is typed back to
  // mend the row. The lookup works while the key cell is empty because nothing has been saved yet.
  struct Case {
    const char* window;
    const char* table;
    const char* key;
    int64_t id;
    const char* field;
    const char* refusal;
  };
  const Case cases[] = {
      {"TForm1", "Kanal", "KANAL", 1, "KOMMENTAAR", "KANAL: kirjel peab olema võti"},
      {"TForm7_object_config", "Objektid", "MOOTMISE_ID", 100, "NIMI", "MOOTMISE_ID: kirjel peab olema võti"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    Screen_model& w = *dynamic_cast<Screen_model*>(Create_window(c.window));
    w.Show();
    // The editor belongs to the window shown above, since asking for the window again gives the
    // same one.
    Table_editor& e = c.table == std::string("Kanal") ? Channels().DBGrid1 : Objects().DBGrid1;
    ASSERT_TRUE(e.Navigate("first"));
    ASSERT_TRUE(e.Set_cell(0, Column(e, c.field), "kept edit"));
    // An emptied key is accepted as a cell; it is the post that refuses it. This lets the operator
    // clear the cell before typing another number.
    ASSERT_TRUE(e.Set_cell(0, Column(e, c.key), ""));
    dialogs.messages.clear();
    // Closed is the operator's way out and may be refused, unlike Hide further down, which always
    // takes the window away here.
    w.Closed();
    EXPECT_TRUE(w.visible) << "the window stays open";
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{c.refusal});
    ASSERT_TRUE(e.Is_open());
    EXPECT_EQ(e.State(), Edit_state::edit);
    EXPECT_EQ(e.Current_row(), 0u);
    EXPECT_EQ(e.Cell(0, Column(e, c.field)), "kept edit");
    // The table must still hold what SetUp put there: no comment for channel 1, which reads as
    // NULL, and "Pinge" for object 100.
    EXPECT_EQ(Stored(c.table, c.key, c.id, c.field), c.table == std::string("Kanal") ? std::nullopt
                                                                                    : std::optional<std::string>("Pinge"));
    // The key given back, the close saves the row and the window goes.
    ASSERT_TRUE(e.Set_cell(0, Column(e, c.key), std::to_string(c.id)));
    w.Closed();
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(e.Is_open());
    EXPECT_EQ(Stored(c.table, c.key, c.id, c.field), "kept edit");
  }
  // Cancelling the row lets the window go without it.
  TForm1& w = Channels();
  w.Show();
  // The second grid of the same window is used here, so the refusal does not depend on the first
  // grid being the one with the bad row.
  ASSERT_TRUE(w.DBGrid2.Set_cell(0, Column(w.DBGrid2, "KONTR"), ""));
  w.Closed();
  ASSERT_TRUE(w.visible);
  ASSERT_TRUE(w.DBGrid2.Navigate("cancel"));
  w.Closed();
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(Rows("Kontr"), 1u);
  // The program's own hide (idle, reload, end) does not wait for the
  // operator: the row is given up and the stored table stays.
  w.Show();
  ASSERT_TRUE(w.DBGrid2.Set_cell(0, Column(w.DBGrid2, "KONTR"), ""));
  // Hide tries no dialogue with the operator, so a row that cannot be posted is lost and
  // controller 10 keeps its channel 1 in the table.
  w.Hide();
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(Stored("Kontr", "KONTR", 10, "KANAL"), "1");
}

// The key another record holds, named as the window shows its column, in
// the window's language: a new row and a changed key alike.
TEST_F(Config_editors, ATakenKeyIsNamedByItsTitleAndValue) {
  TForm1& w = Channels();
  w.Show();
  Table_editor& e = w.DBGrid2;
  ASSERT_TRUE(e.Navigate("insert"));
  ASSERT_TRUE(e.Set_cell(0, Column(e, "KONTR"), "11"));
  ASSERT_TRUE(e.Post());
  // Record 11 is posted first and then renamed to 10, which SetUp's record holds. This takes the
  // path of an update, where the insert further down takes the other one.
  ASSERT_TRUE(e.Set_cell(e.Current_row(), Column(e, "KONTR"), "10"));
  EXPECT_FALSE(e.Post());
  EXPECT_EQ(dialogs.messages.back(), "Kontr. 10 on juba olemas");
  EXPECT_EQ(Stored("Kontr", "KONTR", 11, "KANAL"), std::nullopt) << "the row is there, unchanged";
  e.Cancel();
  w.Hide();
  // Titles that "terms.txt" replaced name the key.
  w.Grid("DBGrid2").Set_title(1, "Contr.");
  w.Show();
  ASSERT_TRUE(e.Navigate("insert"));
  ASSERT_TRUE(e.Set_cell(0, Column(e, "KONTR"), "11"));
  EXPECT_FALSE(e.Post());
  EXPECT_EQ(dialogs.messages.back(), "Contr. 11 on juba olemas");
  w.Hide();
  // A window that speaks English gives its editors English texts.
  Table_editor english("Kontr", {{"KONTR", "Contr. nr.", 30}, {"KANAL", "Channel", 30}});
  english.Set_texts(English_editor_texts);
  english.Open();
  ASSERT_TRUE(english.Navigate("insert"));
  ASSERT_TRUE(english.Set_cell(0, 0, "10"));
  EXPECT_FALSE(english.Post());
  EXPECT_EQ(dialogs.messages.back(), "Contr. nr. 10 is taken already");
  // And refuses a cell and a keyless record in English.
  english.Cancel();
  ASSERT_TRUE(english.Navigate("insert"));
  EXPECT_FALSE(english.Set_cell(0, 0, "abc"));
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the message and leaves the exact range open.
  EXPECT_EQ(dialogs.messages.back().rfind("KONTR: a whole number from -", 0), 0u) << dialogs.messages.back();
  // Filling KANAL makes the new row a touched one. An untouched row would not show the refusal of
  // a missing key.
  ASSERT_TRUE(english.Set_cell(0, 1, "2"));
  EXPECT_FALSE(english.Post());
  EXPECT_EQ(dialogs.messages.back(), "KONTR: a record needs its key");
  english.Cancel();
  EXPECT_EQ(Rows("Kontr"), 2u) << "10 and 11";
}

TEST_F(Config_editors, ReadOnlyColumnsAndPickLists) {
  TForm1& w = Channels();
  w.Show();
  Table_editor& e = w.DBGrid1;
  const size_t k = Column(e, "KONTROLLEREID");
  EXPECT_TRUE(e.Read_only(k));
  // The refusal must come before the row enters the edit state; otherwise a click into a read-only
  // cell would leave a pending edit with nothing in it.
  EXPECT_FALSE(e.Set_cell(0, k, "7"));
  EXPECT_EQ(e.State(), Edit_state::browse);
  EXPECT_EQ(e.Pick_list(Column(e, "KIIRUS")).front(), "200");
  EXPECT_EQ(e.Pick_list(Column(e, "TOOS_J_E")), (std::vector<std::string>{"Y", "N"}));
  EXPECT_EQ(w.DBGrid4.Pick_list(Column(w.DBGrid4, "PROTOKOLL")),
            (std::vector<std::string>{"IEC", "IEC_tcp_ip", "Ralvo"}));
}

TEST_F(Config_editors, ADeleteWaitsForTheConfirmation) {
  TForm1& w = Channels();
  w.Show();
  Table_editor& e = w.DBGrid2;
  // The refused confirmation comes first, so the record is still there for the second try. Two
  // recorded confirmations show that the question was asked both times and that no answer was
  // remembered.
  dialogs.confirm_answer = false;
  EXPECT_FALSE(e.Navigate("delete"));
  EXPECT_EQ(Rows("Kontr"), 1u);
  dialogs.confirm_answer = true;
  EXPECT_TRUE(e.Navigate("delete"));
  EXPECT_EQ(dialogs.confirmations.size(), 2u);
  EXPECT_EQ(Rows("Kontr"), 0u);
  EXPECT_EQ(e.Row_count(), 0u);
}

TEST_F(Config_editors, HidingTheWindowPostsAHalfEditedRow) {
  // The name of the way is also the text typed, so the second pass changes "Hide" into
  // "Hide_forms" and cannot pass on what the first one stored.
  for (const char* how : {"Hide", "Hide_forms"}) {
    SCOPED_TRACE(how);
    TForm1& w = Channels();
    w.Show();
    ASSERT_TRUE(w.DBGrid4.Set_cell(0, Column(w.DBGrid4, "KOMMENTAAR"), how));
    if (std::string(how) == "Hide")
      w.Hide();
    else
      Hide_forms();
    EXPECT_FALSE(w.visible);
    EXPECT_EQ(Stored("Ylem_kanal", "KANAL", 1, "KOMMENTAAR"), how);
  }
}

TEST_F(Config_editors, TheEditorReadsTheTablesAfreshWhenShown) {
  TForm1& w = Channels();
  w.Show();
  EXPECT_EQ(w.DBGrid1.Row_count(), 2u);
  w.Hide();
  // A reload put another database in place.
  Memory_config other;
  other.Add("Kanal", {{"KANAL", int64_t{9}}});
  w.Show();
  ASSERT_EQ(w.DBGrid1.Row_count(), 1u);
  EXPECT_EQ(w.DBGrid1.Cell(0, 0), "9");
}

TEST_F(Config_editors, ASimilarRecordCopiesTheModelWithZerosEmptyAndStaysUnposted) {
  TForm7_object_config& w = Objects();
  w.Show();
  Table_editor& e = w.DBGrid1;
  // The copy is inserted at the current row, the first, and the model moves down, which makes
  // three rows in the grid while the table still has two.
  w.Handle("Similarrec1");  // F9
  ASSERT_EQ(e.State(), Edit_state::insert);
  ASSERT_EQ(e.Row_count(), 3u);
  const size_t row = e.Current_row();
  // The key is copied too, so the row cannot be saved until the operator gives it another number;
  // here 100 becomes 101.
  EXPECT_EQ(e.Cell(row, Column(e, "MOOTMISE_ID")), "100");
  EXPECT_EQ(e.Cell(row, Column(e, "NIMI")), "Pinge");
  EXPECT_EQ(e.Cell(row, Column(e, "MAX_MAST_V")), "400");
  EXPECT_EQ(e.Cell(row, Column(e, "MIN_MAST_V")), "");  // 0 stays empty
  EXPECT_EQ(e.Cell(row, Column(e, "GRUPI_ID")), "");    // not copied
  // F6 posts an edited record only: the copy stays inserting.
  w.Handle("Post1");
  EXPECT_EQ(e.State(), Edit_state::insert);
  EXPECT_EQ(Rows("Objektid"), 2u);
  ASSERT_TRUE(e.Set_cell(row, Column(e, "MOOTMISE_ID"), "101"));
  ASSERT_TRUE(e.Navigate("post"));
  // The model's MUUTUSI was 0 and was left empty in the copy, so it is stored as NULL. ALAJAAMA_ID
  // 3 and LOKS 2.0 are not zero and come through, while the model's DARSO_USE "Y" is not taken
  // along.
  EXPECT_EQ(Stored("Objektid", "MOOTMISE_ID", 101, "MUUTUSI"), std::nullopt);
  EXPECT_EQ(Stored("Objektid", "MOOTMISE_ID", 101, "ALAJAAMA_ID"), "3");
  EXPECT_EQ(Stored("Objektid", "MOOTMISE_ID", 101, "LOKS"), "2.0");
  EXPECT_EQ(Stored("Objektid", "MOOTMISE_ID", 101, "DARSO_USE"), std::nullopt);
  // F6 on an edited record posts it.
  ASSERT_TRUE(e.Set_cell(e.Current_row(), Column(e, "NIMI"), "Vool"));
  // The same command that left the inserted row alone now posts, because record 101 exists and the
  // change of its name put the row in the edit state.
  w.Handle("Post1");
  EXPECT_EQ(e.State(), Edit_state::browse);
  EXPECT_EQ(Stored("Objektid", "MOOTMISE_ID", 101, "NIMI"), "Vool");
}

TEST_F(Config_editors, ASimilarRecordOfAnOlderTableTakesTheFieldsItHas) {
  // With false the database starts without its tables, so the test can create Objektid in a shape
  // of its own.
  Memory_config old(false);
  Config_table t = *Find_config_table("Objektid");
  // Two columns are taken out of the schema before the table is made. Copying or inserting by the
  // full schema would name columns that this table does not have, and SQLite refuses such a
  // statement.
  std::erase_if(t.columns, [](const Config_column& c) {
    return std::string(c.name) == "103_INF_NR" || std::string(c.name) == "YT_KONTR_5";
  });
  old.Db().Exec(Config_table_sql(t));
  old.Add("Objektid", {{"MOOTMISE_ID", int64_t{7}}, {"NIMI", std::string("Vana")}});
  TForm7_object_config& w = Objects();
  w.Show();
  w.Handle("Similarrec1");
  ASSERT_EQ(w.DBGrid1.State(), Edit_state::insert);
  ASSERT_TRUE(w.DBGrid1.Set_cell(0, Column(w.DBGrid1, "MOOTMISE_ID"), "8"));
  ASSERT_TRUE(w.DBGrid1.Post()) << (dialogs.messages.empty() ? "" : dialogs.messages.back());
  EXPECT_EQ(old.Db().Row_count("Objektid"), 2);
}

// An OPC channel's KOMMENTAAR is its server's endpoint URL: the editor and
// the CSV import take a whole one, on a station's database made when the
// column held 20 characters, and the channel loader reads it whole.
TEST_F(Config_editors, AnOpcChannelsCommentTakesAWholeEndpointUrlOnAnOldDatabase) {
  Memory_config old(false);
  // The tables are made from today's schema with the one size turned back to 20, so the database
  // declares a shorter column than the program now allows. SQLite does not enforce a declared text
  // length, so the limit that counts is the one the editor and the import apply.
  for (const Config_table& table : Config_tables()) {
    if (std::string(table.name) == "Objektid_p") continue;
    Config_table t = table;
    for (Config_column& c : t.columns)
      if (std::string(c.name) == "KOMMENTAAR") c.size = 20;
    old.Db().Exec(Config_table_sql(t));
  }
  old.Add("Kanal", {{"KANAL", int64_t{1}}, {"PROTOKOLL", std::string("OPC")}, {"TOOS_J_E", std::string("J")},
                    {"KOMMENTAAR", std::string("Matrikon.OPC.Simul")}});
  // Reads the first record only, which is enough because the table holds a single channel
  // throughout, after each import as well.
  auto Comment = [&]() -> std::optional<std::string> {
    auto rows = old.Db().Read("Kanal", "KANAL");
    return rows->Next() ? rows->Text("KOMMENTAAR") : "<no row>";
  };
  Load_channels();
  EXPECT_EQ(Channel_table[1].KOMMENTAAR, "Matrikon.OPC.Simul") << "the old station reads as before";

  TForm1& w = Channels();
  w.Show();
  Table_editor& e = w.DBGrid1;
  ASSERT_EQ(e.Row_count(), 1u);
  const std::string plain = "opc.tcp://127.0.0.1:4840";
  std::string longest = "opc.tcp://127.0.0.1:4840/";
  // The prefix has 25 characters, so 230 letters fill it up to the limit of 255. The plain URL has
  // 24, already more than the old column's 20.
  longest += std::string(Channel_comment_chars - longest.size(), 'p');
  ASSERT_EQ(longest.size(), 255u);
  for (const std::string& endpoint : {plain, longest}) {
    SCOPED_TRACE(endpoint.size());
    ASSERT_TRUE(e.Set_cell(0, Column(e, "KOMMENTAAR"), endpoint))
        << (dialogs.messages.empty() ? "" : dialogs.messages.back());
    ASSERT_TRUE(e.Post());
    EXPECT_EQ(Comment(), endpoint);
  }
  EXPECT_TRUE(dialogs.messages.empty());
  // One character more, 256, is the first length to be refused, and the refusal must leave the
  // stored URL alone.
  EXPECT_FALSE(e.Set_cell(0, Column(e, "KOMMENTAAR"), longest + "p"));
  // In the words of the channel editor, which speaks Estonian.
  EXPECT_EQ(dialogs.messages, std::vector<std::string>{"KOMMENTAAR: kõige rohkem 255 märki"});
  e.Cancel();
  w.Hide();
  Load_channels();
  EXPECT_EQ(Channel_table[1].KOMMENTAAR, longest) << "the channel connects to the whole URL";

  // The CSV import: the old file's comment, then a file with an endpoint.
  const std::string header = Whole_header("Kanal", "KANAL;PROTOKOLL;KOMMENTAAR");
  const Csv_result before = Import_table_lines(old.Db(), "Kanal", {header, Whole_line(header, "1;OPC;Vana")});
  ASSERT_TRUE(before.ok) << before.error;
  EXPECT_EQ(Comment(), "Vana");
  const Csv_result r = Import_table_lines(old.Db(), "Kanal", {header, Whole_line(header, "1;OPC;" + plain)});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Comment(), plain);
}

// A TCP channel's PORT is its TCP port: up to 65535, as the socket takes
// it; a serial channel's keeps its range. Stored, loaded and through the
// table's own CSV export, 50000 stays 50000.
TEST_F(Config_editors, ATcpChannelsPortTakesEveryTcpPortAndASerialOneKeepsItsRange) {
  TForm1& w = Channels();
  w.Show();
  Table_editor& e = w.DBGrid1;
  ASSERT_EQ(e.Row_count(), 2u);
  struct Case {
    const char* protocol;
    const char* port;
    const char* message;  // nullptr: taken
  };
  const char* const tcp = "PORT: oodatakse täisarvu vahemikus 0 kuni 65535";
  const char* const serial = "PORT: oodatakse täisarvu vahemikus -32768 kuni 32767";
  // The pairs try both sides of each limit: 65535 is taken and 65536 refused for a TCP protocol,
  // while 32768 is taken for ModBus_tcp and refused for ModBus.
  const Case cases[] = {
      {"IEC_tcp_ip", "50000", nullptr}, {"IEC_tcp_ip", "65535", nullptr}, {"IEC_tcp_ip", "65536", tcp},
      {"IEC_tcp_ip", "-1", tcp},        {"IEC_B_tcp", "40000", nullptr},  {"ModBus_tcp", "32768", nullptr},
      {"ModBus_nw", "65535", nullptr},  {"ModBus_tcp", "70000", tcp},     {"IEC", "40000", serial},
      {"ModBus", "32768", serial},      {"IEC", "3", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " " + c.port);
    dialogs.messages.clear();
    // The protocol goes in first because the range of PORT follows the protocol the row shows at
    // that moment, posted or not. With the two cells swapped, each port would be judged by the
    // previous case's protocol.
    ASSERT_TRUE(e.Set_cell(0, Column(e, "PROTOKOLL"), c.protocol));
    EXPECT_EQ(e.Set_cell(0, Column(e, "PORT"), c.port), c.message == nullptr);
    EXPECT_EQ(dialogs.messages, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    // The post must succeed after a refused port as well: the cell then still holds the last port
    // that was taken, and that one does not block the row.
    ASSERT_TRUE(e.Post());
  }
  ASSERT_TRUE(e.Set_cell(0, Column(e, "PROTOKOLL"), "ModBus_tcp"));
  ASSERT_TRUE(e.Set_cell(0, Column(e, "PORT"), "50000"));
  ASSERT_TRUE(e.Post());
  EXPECT_EQ(Stored("Kanal", "KANAL", 1, "PORT"), "50000");
  w.Hide();
  Load_channels();
  // The cast reads the loaded port as 16 unsigned bits. In a signed 16-bit field 50000 is held as
  // -15536, and the cast gives 50000 back.
  EXPECT_EQ(static_cast<uint16_t>(Channel_table[1].Port), 50000);
  // The table's own export comes back.
  std::string bytes;
  const Csv_result out = Table_csv_bytes(m.Db(), "Kanal", {}, '.', bytes);
  ASSERT_TRUE(out.ok) << out.error;
  // Every port is overwritten between the export and the import, so the 50000 checked below can
  // only have come from the exported bytes.
  m.Db().Exec("UPDATE Kanal SET PORT = 1");
  const Csv_result in = Import_table_text(m.Db(), "Kanal", bytes);
  ASSERT_TRUE(in.ok) << in.error;
  EXPECT_EQ(Stored("Kanal", "KANAL", 1, "PORT"), "50000");
}

// A terms file that gives the editors another language than their own
// Estonian makes their own refusals English too; one that keeps the
// window's caption keeps them Estonian.
TEST_F(Config_editors, TheEditorsRefusalsFollowTheLanguageTheTermsFileGivesTheirWindow) {
  struct Case {
    const char* channels_caption;  // term 22
    const char* objects_caption;   // term 96
    const char* port_refusal;
    const char* key_refusal;
  };
  const Case cases[] = {
      {"Channels and controllers", "IEC objects", "PORT: a whole number from -32768 to 32767 is expected",
       "MOOTMISE_ID: a record needs its key"},
      {"Kanalite ja kontrollerite seaded", "IEC objektide seaded",
       "PORT: oodatakse täisarvu vahemikus -32768 kuni 32767", "MOOTMISE_ID: kirjel peab olema võti"},
  };
  Test_folder dir;
  // Load_terms_file finds "terms.txt" through Working_folder, so the folder must be set before the
  // file is loaded.
  Working_folder = dir.Path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels_caption);
    TForm1& w = Channels();
    TForm7_object_config& o = Objects();
    std::string terms;
    for (int n = 1; n <= 96; ++n)
      terms += n == 22 ? std::string(c.channels_caption) + ";\r\n" : n == 96 ? std::string(c.objects_caption) + ";\r\n" : "*\r\n";
    dir.Write("terms.txt", terms);
    Load_terms_file();
    w.Show();
    dialogs.messages.clear();
    // Channel 1 uses the serial protocol IEC, so 40000 lies outside its range and brings out the
    // refusal in the window's language.
    EXPECT_FALSE(w.DBGrid1.Set_cell(0, Column(w.DBGrid1, "PORT"), "40000"));
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{c.port_refusal});
    // The row is cancelled before the window is hidden so that no pending edit from one language
    // reaches the next pass.
    w.DBGrid1.Cancel();
    w.Hide();
    o.Show();
    ASSERT_TRUE(o.DBGrid1.Navigate("insert"));
    ASSERT_TRUE(o.DBGrid1.Set_cell(0, Column(o.DBGrid1, "NIMI"), "Vool"));
    EXPECT_FALSE(o.DBGrid1.Post());
    ASSERT_FALSE(dialogs.messages.empty());
    EXPECT_EQ(dialogs.messages.back(), c.key_refusal);
    o.DBGrid1.Cancel();
    o.Hide();
  }
}

TEST_F(Config_editors, BrowsingOpcItemsNeedsAnOpcControllerOfTheObject) {
  TForm7_object_config& w = Objects();
  w.Show();
  std::vector<std::string> asked;
  bool cut = false;
  Set_opc_item_browser([&](const std::string& server) -> std::optional<Opc_items> {
    asked.push_back(server);
    return Opc_items{{"Plant.Tag1", "Plant.Tag2"}, cut};
  });
  // Controller 10 is on an IEC channel only: nothing happens.
  Channel_table[2].Protocol_code = Protocol_iec;
  // The object's AT_KONTR is 10, and the browse looks for that number among the controllers in the
  // channels' slots. Found on an IEC channel alone, it brings neither a question to a server nor a
  // message.
  Channel_table[2].Slot[1].Kontr = 10;
  w.Handle("BrowseOPCItems1");
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_TRUE(dialogs.picks.empty());
  // On an OPC channel the channel's comment names the server.
  Channel_table[4].Protocol_code = Protocol_opc;
  Channel_table[4].KOMMENTAAR = "Matrikon.OPC.Simulation";
  Channel_table[4].Slot[3].Kontr = 10;
  // The answer is an index into the offered list, so 1 picks the second item, Plant.Tag2.
  dialogs.pick_answer = 1;
  w.Handle("BrowseOPCItems1");
  EXPECT_EQ(asked, (std::vector<std::string>{"Matrikon.OPC.Simulation"}));
  EXPECT_EQ(w.DBGrid1.Cell(0, Column(w.DBGrid1, "NIMI")), "Plant.Tag2");
  // The list opened on the first item, the object's name being none of them;
  // the next time on the object's item as it is now.
  EXPECT_EQ(dialogs.pick_currents, std::vector<size_t>{0});
  dialogs.pick_answer = std::nullopt;
  w.Handle("BrowseOPCItems1");
  EXPECT_EQ(dialogs.pick_currents, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(w.DBGrid1.Cell(0, Column(w.DBGrid1, "NIMI")), "Plant.Tag2") << "a cancelled pick changes nothing";
  // A picked name is an ordinary edit of the cell: the row waits for a post and can still be
  // cancelled.
  EXPECT_EQ(w.DBGrid1.State(), Edit_state::edit);
  // A whole list is offered as it is; a list the browse cut short says so.
  EXPECT_EQ(dialogs.pick_notes, (std::vector<std::string>{"", ""}));
  cut = true;
  w.Handle("BrowseOPCItems1");
  ASSERT_EQ(dialogs.pick_notes.size(), 3u);
  EXPECT_EQ(dialogs.pick_notes[2], "The list stops at 2 items: the server has more than were browsed.");
  cut = false;
  // Without a client that can browse, the operator is told.
  Set_opc_item_browser(nullptr);
  w.Handle("BrowseOPCItems1");
  EXPECT_EQ(dialogs.messages, (std::vector<std::string>{"Unable to connect OPC server"}));
}

TEST_F(Config_editors, F12BrowsesTheOpcUaServerAtTheChannelsEndpoint) {
  // The whole path runs over a real connection here: the command finds the channel, the registered
  // browser asks the server at its endpoint, and the sorted list comes back to the pick dialog.
  ua_test::Server server;
  server.Add_reference("i=85", "ns=2;s=Plant", 1);
  server.Add_reference("ns=2;s=Plant", "ns=2;s=Plant.U", 2, 47);
  server.Add_reference("ns=2;s=Plant", "ns=2;s=Plant.I", 2, 47);
  // With one reference to an answer, the two nodes under Plant cannot arrive together. Both turn
  // up in the list only if the client asks the server for the rest.
  server.max_references = 1;
  Register_opc_item_browser();
  TForm7_object_config& w = Objects();
  w.Show();
  Channel_table[4].Protocol_code = Protocol_opc;
  // The server's port is known only at run time, so the endpoint is built from it.
  Channel_table[4].KOMMENTAAR = "opc.tcp://127.0.0.1:" + std::to_string(server.Port());
  Channel_table[4].Slot[3].Kontr = 10;
  dialogs.pick_answer = 1;
  w.Handle("BrowseOPCItems1");
  ASSERT_EQ(dialogs.picks.size(), 1u);
  // Plant.U was added first but is offered second, so the list is sorted by name. Plant itself is
  // missing from it, since it only holds the other two. Answer 1 therefore picks Plant.U.
  EXPECT_EQ(dialogs.picks[0], (std::vector<std::string>{"ns=2;s=Plant.I", "ns=2;s=Plant.U"}));
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(w.DBGrid1.Cell(0, Column(w.DBGrid1, "NIMI")), "ns=2;s=Plant.U");
  ASSERT_TRUE(w.DBGrid1.Post());
  EXPECT_EQ(Stored("Objektid", "MOOTMISE_ID", 100, "NIMI"), "ns=2;s=Plant.U");
  // The server gone, the operator is told and the name stays.
  server.Stop();
  // A failed browse must open no list, so the number of picks stays at one and the saved name is
  // not touched.
  w.Handle("BrowseOPCItems1");
  EXPECT_EQ(dialogs.messages, (std::vector<std::string>{"Unable to connect OPC server"}));
  EXPECT_EQ(dialogs.picks.size(), 1u);
  EXPECT_EQ(w.DBGrid1.Cell(0, Column(w.DBGrid1, "NIMI")), "ns=2;s=Plant.U");
}

TEST_F(Config_editors, TheOpcBoxSwapsTheGrids) {
  TForm7_object_config& w = Objects();
  w.Show();
  EXPECT_FALSE(w.Checked("CheckBox_OPC"));
  EXPECT_FALSE(w.Comp("DBGrid_OPC").visible);
  // The edit is left unposted on purpose: both grids show the same table, and the second would
  // read the old name if the swap did not post the first grid before opening the other.
  ASSERT_TRUE(w.DBGrid1.Set_cell(1, Column(w.DBGrid1, "NIMI"), "Lüliti"));
  w.Handle("CheckBox_OPC");
  EXPECT_TRUE(w.Checked("CheckBox_OPC"));
  EXPECT_TRUE(w.Comp("DBGrid_OPC").visible);
  EXPECT_FALSE(w.Comp("DBGrid1").visible);
  EXPECT_EQ(&w.Current_editor(), &w.DBGrid_OPC);
  // The edit of the other grid was posted and is read back.
  ASSERT_EQ(w.DBGrid_OPC.Row_count(), 2u);
  EXPECT_EQ(w.DBGrid_OPC.Cell(1, Column(w.DBGrid_OPC, "NIMI")), "Lüliti");
  EXPECT_EQ(w.DBGrid_OPC.Column_count(), 10u);
}

TEST_F(Config_editors, TheDarsoColumnAndMenuItemFollowTheTable) {
  Form_model& main = *Window("TForm2_main");
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present);
    // The flag has to be set before Show, which is when the grid's columns and the menu item take
    // it over. Without the column the grid has 23 columns and ends with "Group ID"; with it there
    // are 24.
    DARSO_USE_present = present ? 1 : 0;
    TForm7_object_config& w = Objects();
    w.Show();
    EXPECT_EQ(w.DBGrid1.Column_count(), present ? 24u : 23u);
    EXPECT_EQ(w.DBGrid1.Title(w.DBGrid1.Column_count() - 1), present ? "To DARSO" : "Group ID");
    EXPECT_EQ(main.Menu_item("Objects_to_DARSO_CSV1")->enabled, present);
    w.Hide();
  }
}

TEST_F(Config_editors, TheTitlesOfTermsReplaceTheBuiltInOnes) {
  TForm1& w = Channels();
  EXPECT_EQ(w.Grid("DBGrid2").column_titles.size(), 19u);
  // Only the first of the 19 titles is replaced, and the second is checked below to see that its
  // neighbour keeps the built-in one.
  w.Grid("DBGrid2").Set_title(1, "Contr.");
  w.Show();
  EXPECT_EQ(w.DBGrid2.Title(0), "Contr.");
  EXPECT_EQ(w.DBGrid2.Title(1), "Kanal");
  // Line 2 of an export holds the titles the grid shows now.
  Test_folder dir;
  dialogs.files = {dir / "k.csv"};
  Export_table_to_CSV(w.DBGrid2);
  const std::string file = dir.Read("k.csv");
  const size_t line2 = file.find("\r\n") + 2;
  EXPECT_EQ(file.substr(line2, 31), "Contr.;Kanal;Prot. ver.;Retr. a");
}

TEST_F(Config_editors, ARoutinePostsThePendingEditFirstAndTheEditorReadsTheResult) {
  Test_folder dir;
  TForm7_object_config& w = Objects();
  w.Show();
  ASSERT_TRUE(w.DBGrid1.Set_cell(1, Column(w.DBGrid1, "NIMI"), "Lüliti"));
  dialogs.files = {dir / "o.csv"};
  Export_table_to_CSV(w.DBGrid1);
  EXPECT_TRUE(dialogs.messages.empty());
  // The name was typed but not posted, so finding it in the file proves that the export posted it
  // first. The file is in Windows-1257, where ü is the single byte FC, unlike the two bytes it has
  // in UTF-8.
  EXPECT_NE(dir.Read("o.csv").find("200;BI;;;;;;;L\xFCliti;"), std::string::npos);
  // An import changes the table under the open editor, which reads it again.
  const std::string header = Whole_header("Objektid", "MOOTMISE_ID;NIMI");
  // Four lines: the field names, a line of titles that are not this grid's, the record 300 and a
  // row of empty cells. The import replaces the whole table, so objects 100 and 200 are gone
  // afterwards and one row is left.
  dir.Write("i.csv", header + "\r\n" + Whole_line(header, "Object;Name") + "\r\n" + Whole_line(header, "300;Uus") +
                        "\r\n;;\r\n");
  dialogs.files = {dir / "i.csv"};
  Import_table_from_CSV(w.DBGrid1);
  // Line 2 is no titles line of this grid and line 4 a spreadsheet's empty
  // row: they are skipped and named.
  EXPECT_EQ(dialogs.messages, std::vector<std::string>{"Objektid: loetud 1 kirje, vahele jäetud 2 rida: 2, 4"});
  EXPECT_EQ(dialogs.informed, dialogs.messages) << "a success is news, not a warning";
  dialogs.messages.clear();
  dialogs.informed.clear();
  ASSERT_EQ(w.DBGrid1.Row_count(), 1u);
  EXPECT_EQ(w.DBGrid1.Cell(0, 0), "300");
  // Cancelled dialogs do nothing; failures are shown.
  Import_table_from_CSV(w.DBGrid1);
  EXPECT_EQ(Rows("Objektid"), 1u);
  dialogs.files = {dir / "missing.csv"};
  Import_table_from_CSV(w.DBGrid1);
  EXPECT_EQ(dialogs.messages.size(), 1u);
  EXPECT_TRUE(dialogs.informed.empty()) << "a failure is a warning";
  EXPECT_EQ(Rows("Objektid"), 1u);
  // The four questions are the export, the import, the cancelled import and the missing file.
  ASSERT_EQ(dialogs.file_questions.size(), 4u);
  EXPECT_EQ(dialogs.file_questions[0].filter, "CSV file|*.csv");
  EXPECT_EQ(dialogs.file_questions[0].default_extension, "csv");
}

// The import tells what it read, and why it refused a file, in the one
// language of the window it runs from: Estonian in the configuration
// editors, English in a window of English texts.
TEST_F(Config_editors, TheImportSpeaksTheLanguageOfItsWindow) {
  const std::string header = Whole_header("Objektid", "MOOTMISE_ID;AT_KONTR;NIMI");
  const auto line = [&header](const std::string& cells) { return Whole_line(header, cells) + "\r\n"; };
  // Whole_header names each field once, so a NIMI added at the end stands one column past the
  // number of fields. The first NIMI is the third column of the header above.
  const std::string last_column = std::to_string(Find_config_table("Objektid")->columns.size() + 1);
  // These two texts must live as long as the cases, which keep only pointers to their characters.
  const std::string twice_et =
      "Rida 1 nimetab välja NIMI kaks korda (veerud 3 ja " + last_column + "): kumb kehtib, ei saa teada; tabel jäi endiseks";
  const std::string twice_en = "Line 1 names the field NIMI twice (columns 3 and " + last_column +
                               "): which of them holds cannot be known; the table was left as it was";
  struct Case {
    const char* what;
    std::string file;
    const char* estonian;
    const char* english;
  };
  // The expected texts may be just the beginning of the message: in the case of a field left out,
  // the list of missing fields goes on after AT_KONTR. The text "3O1" has the letter O in the
  // middle; such a key on a record's line refuses the whole file, where a row of empty cells is
  // merely skipped.
  const Case cases[] = {
      {"records read, a line skipped, a column left out",
       Whole_header("Objektid", "MOOTMISE_ID;Märkus") + "\r\n" +
           Whole_line(Whole_header("Objektid", "MOOTMISE_ID;Märkus"), "300;x") + "\r\n;\r\n",
       "Objektid: loetud 1 kirje, vahele jäetud 1 rida: 3; pole tabeli väljad, jäeti välja: Märkus",
       "Objektid: 1 record read, 1 line skipped: 3; not fields of the table, left out: Märkus"},
      {"two records", header + "\r\n" + line("300;1;a") + line("301;1;b"), "Objektid: loetud 2 kirjet, vahele jäetud 0 rida",
       "Objektid: 2 records read, 0 lines skipped"},
      {"a field left out", "MOOTMISE_ID;NIMI;TUUP\r\n300;a;AI\r\n",
       "Rida 1 ei nimeta kõiki välju tabelist Objektid, puudu: AT_KONTR, ",
       "Line 1 does not name every field of the table Objektid, missing: AT_KONTR, "},
      {"no key", "NIMI\r\na\r\n", "Rida 1 ei nimeta võtmevälja MOOTMISE_ID; tabel jäi endiseks",
       "Line 1 does not name the key field MOOTMISE_ID; the table was left as it was"},
      {"no field", "Märkus\r\na\r\n", "Rida 1 ei nimeta ühtki välja tabelist Objektid; tabel jäi endiseks",
       "Line 1 names no field of the table Objektid; the table was left as it was"},
      {"a line of separators", header + "\r\n;;\r\n",
       "Üheski faili reas pole kirjet (täisarvu lahtris MOOTMISE_ID): 1 rida ilma selleta; tabeli tühjendab "
       "ainult fail, milles on päiserida üksi; tabel jäi endiseks",
       "No line of the file holds a record (a whole number in its MOOTMISE_ID cell): 1 line without one; a file "
       "of the header line alone empties the table; the table was left as it was"},
      {"a number past its field", header + "\r\n" + line("300;70000;a"),
       "Rida 2, väli AT_KONTR: oodatakse täisarvu vahemikus -32768 kuni 32767, mitte \"70000\"; tabel jäi endiseks",
       "Line 2, field AT_KONTR: a whole number from -32768 to 32767 is expected, not \"70000\"; the table was left as "
       "it was"},
      {"a text past its field", header + "\r\n" + line("300;1;" + std::string(65, 'n')),
       "Rida 2, väli NIMI: kõige rohkem 64 märki; tabel jäi endiseks",
       "Line 2, field NIMI: at most 64 characters; the table was left as it was"},
      {"a line break in a text", header + "\r\n" + line("300;1;\"a\r\nb\""),
       "Rida 2, väli NIMI sisaldab reavahetust, mida tabeli tekst ei mahuta; tabel jäi endiseks",
       "Line 2, field NIMI holds a line break, which a text of the table cannot hold; the table was left as it was"},
      {"a letter Windows-1257 lacks", header + "\r\n" + line("300;1;\xCE\xA9"),
       "Rida 2, väli NIMI sisaldab märki, mida Windows-1257 ei tunne; tabel jäi endiseks",
       "Line 2, field NIMI holds a character that Windows-1257 lacks; the table was left as it was"},
      {"a key taken", header + "\r\n" + line("300;1;a") + line("300;1;b"),
       "Rida 3: MOOTMISE_ID 300 on juba varasemal real; tabel jäi endiseks",
       "Line 3: MOOTMISE_ID 300 is taken by an earlier line; the table was left as it was"},
      {"a quoted cell not closed", header + "\r\n300;1;\"a\r\n",
       "Rida 2: jutumärkides lahter jäi sulgemata; tabel jäi endiseks",
       "Line 2: a quoted cell is not closed; the table was left as it was"},
      {"an empty file", "", "Fail on tühi", "The file is empty"},
      {"a key that is no whole number", header + "\r\n" + line("300;1;a") + line("3O1;1;b"),
       "Rida 3, väli MOOTMISE_ID: oodatakse täisarvu vahemikus -2147483648 kuni 2147483647, mitte \"3O1\"; tabel jäi "
       "endiseks",
       "Line 3, field MOOTMISE_ID: a whole number from -2147483648 to 2147483647 is expected, not \"3O1\"; the table "
       "was left as it was"},
      {"a field named twice", header + ";NIMI\r\n" + line("300;1;a"),
       twice_et.c_str(), twice_en.c_str()},
      {"a quoted cell that goes on", header + "\r\n" + line("300;1;\"IEC\" 104"),
       "Rida 2, väli NIMI: jutumärkides lahtril on pärast lõpetavat jutumärki veel teksti: \"\"IEC\" 104\"; tabel jäi "
       "endiseks",
       "Line 2, field NIMI: a quoted cell goes on after its closing quote: \"\"IEC\" 104\"; the table was left as it "
       "was"},
  };
  Test_folder dir;
  TForm7_object_config& w = Objects();
  for (const Window_language language : {Window_language::estonian, Window_language::english}) {
    // A default Editor_texts is the Estonian set, so the same window can be tried in both
    // languages without a terms file.
    w.DBGrid1.Set_texts(language == Window_language::english ? English_editor_texts : Editor_texts{});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (language == Window_language::english ? " (English)" : " (Estonian)"));
      dir.Write("i.csv", c.file);
      dialogs.files = {dir / "i.csv"};
      dialogs.messages.clear();
      Import_table_from_CSV(w.DBGrid1);
      ASSERT_EQ(dialogs.messages.size(), 1u);
      const std::string said = language == Window_language::english ? c.english : c.estonian;
      // Only as much of the message as the case gives is compared, so a case can stop before a
      // part that depends on the schema.
      EXPECT_EQ(dialogs.messages[0].substr(0, said.size()), said);
    }
    dialogs.files = {dir / "missing.csv"};
    dialogs.messages.clear();
    Import_table_from_CSV(w.DBGrid1);
    // The rest of this message holds the path, which differs from run to run, so only its first
    // word or two are checked.
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].rfind(language == Window_language::english ? "The file " : "Faili ", 0), 0u)
        << dialogs.messages[0];
  }
  w.DBGrid1.Set_texts({});
}

// The export's refusals too: a text the file cannot carry, a file that
// cannot be written, each the DARSO list's as well.
TEST_F(Config_editors, TheExportSpeaksTheLanguageOfItsWindow) {
  Test_folder dir;
  const std::string omega = "\xCE\xA9";
  struct Case {
    const char* what;
    std::string name;  // of the first record
    // The routine itself is part of the case, so the table's export and the DARSO list go through
    // the same checks and must refuse in the same words.
    void (*run)(Table_editor&);
    std::string path;
    const char* estonian;
    const char* english;
  };
  const Case cases[] = {
      {"a letter Windows-1257 lacks", omega, Export_table_to_CSV, dir / "o.csv",
       "Kirje 1, väli NIMI sisaldab märki, mida Windows-1257 ei tunne: midagi ei kirjutatud",
       "Record 1, field NIMI holds a character that Windows-1257 lacks: nothing was written"},
      {"the same in the DARSO list", omega, Export_DARSO_list, dir / "d.csv",
       "Kirje 1, väli NIMI sisaldab märki, mida Windows-1257 ei tunne: midagi ei kirjutatud",
       "Record 1, field NIMI holds a character that Windows-1257 lacks: nothing was written"},
      {"a folder that is not there", "Pinge", Export_table_to_CSV, dir / "no/o.csv", "Faili ", "The file "},
  };
  TForm7_object_config& w = Objects();
  for (const Window_language language : {Window_language::estonian, Window_language::english}) {
    w.DBGrid1.Set_texts(language == Window_language::english ? English_editor_texts : Editor_texts{});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (language == Window_language::english ? " (English)" : " (Estonian)"));
      // The name is written straight to the database because the editor's own cell check would
      // refuse the omega. The export has to make the check again for such a record.
      m.Db().Update("Objektid", "MOOTMISE_ID", int64_t{100}, "NIMI", c.name);
      dialogs.files = {c.path};
      dialogs.messages.clear();
      c.run(w.DBGrid1);
      ASSERT_EQ(dialogs.messages.size(), 1u);
      const std::string said = language == Window_language::english ? c.english : c.estonian;
      EXPECT_EQ(dialogs.messages[0].substr(0, said.size()), said);
    }
  }
  w.DBGrid1.Set_texts({});
}

TEST_F(Config_editors, AnEditedDeadBandSurvivesTheSaveBeforeTheReload) {
  // The running objects are loaded before the edit, so they keep the old dead band, 2.0 in the
  // table, while the editor stores 5. A save that wrote the dead band of every object would undo
  // the edit; one that writes it only where the running value has changed since the load leaves
  // the 5 alone.
  Allocate_object_table(Object_table_row_count() + 1);
  Load_objects();
  ASSERT_EQ(Object_count, 2);
  TForm7_object_config& w = Objects();
  w.Show();
  ASSERT_TRUE(w.DBGrid1.Set_cell(0, Column(w.DBGrid1, "LOKS"), "5"));
  // "Muutused käiku !" hides the editor, which posts, and saves the running
  // values before the reload.
  w.Handle("Button1");
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(Restart_threads_request, 1);
  Reset_reload_state();
  EXPECT_EQ(Stored("Objektid", "MOOTMISE_ID", 100, "LOKS"), "5.0");
  // A dead band the running concentrator changed is still written.
  Object_at(Find_object_by_ID(100))->LOKS = 0.07f;
  ASSERT_EQ(upd_obj_table(false), Save_result::saved);
  EXPECT_EQ(Stored("Objektid", "MOOTMISE_ID", 100, "LOKS"), "7.0");
}

}  // namespace
