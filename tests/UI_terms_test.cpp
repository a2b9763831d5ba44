/*
 * Checks how numbered lines of terms.txt replace the built-in texts of windows, menus, grids and
 * loose UI texts. All of these are global state, so the fixture gives each test its own folder,
 * newly created windows and a newly built main menu. Some tests write a file and call
 * Load_terms_file, which skips comments, numbers the lines, decodes them and ignores unusable
 * ones. Others hand one number and line straight to Apply_terms, which sets an empty text even for
 * a line without ";". Two sweeps over 1 to 327 judge the result from one Snapshot text, so the
 * tables below must cover what the terms reach.
 */
#include "program/Shared_state.h"
#include "core/UI_terms.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/Settings_file.h"
#include "core/Form_model.h"
#include "core/Main_menu.h"
#include "core/Windows.h"

namespace {

// SetUp creates these windows and Snapshot walks them. A term that sets a caption or component in
// a window left out of this list would not alter the Snapshot, and the sweep that expects a change
// would fail for it.
const char* const Term_windows[] = {
    "TForm2_main",
    "TForm1",
    "TForm3_IEC_objects",
    "TForm4_downdevice_state",
    "TForm5_ralvo_objects",
    "TForm6_ralvo_events",
    "TForm7_object_config",
    "TForm8_upper_channels",
    "TForm9_reset_controller",
    "TForm10_about",
    "TForm15_ralvo_config_old",
    "TForm16_juhtimine",
    "TForm17_IEC_converter_config",
};

// Every grid that a term or a default header reaches.
const std::pair<const char*, const char*> Term_grids[] = {
    {"TForm1", "DBGrid1"},
    {"TForm1", "DBGrid2"},
    {"TForm1", "DBGrid4"},
    {"TForm7_object_config", "DBGrid1"},
    {"TForm4_downdevice_state", "StringGrid1"},
    {"TForm4_downdevice_state", "StringGrid2"},
    {"TForm8_upper_channels", "StringGrid1"},
    {"TForm5_ralvo_objects", "StringGrid1"},
    {"TForm3_IEC_objects", "StringGrid1"},
    {"TForm3_IEC_objects", "StringGrid2"},
    {"TForm6_ralvo_events", "StringGrid1"},
    {"TForm15_ralvo_config_old", "DBGrid1"},
    {"TForm15_ralvo_config_old", "DBGrid2"},
    {"TForm15_ralvo_config_old", "DBGrid3"},
    {"TForm15_ralvo_config_old", "DBGrid4"},
    {"TForm17_IEC_converter_config", "StringGrid1"},
    {"TForm17_IEC_converter_config", "StringGrid2"},
};

// The numbers below 328 that stand for nothing.
const std::set<int> Nothing_terms = {31,  39,  40,  65,  66,  95,  123, 136, 137, 143, 144,
                                     145, 153, 154, 172, 179, 188, 189, 198, 200, 206, 223,
                                     239, 240, 251, 252, 262, 273, 274, 290, 291, 292, 315};

// Terms whose text is stored by number and read with UI_text instead of being put on a window. 188
// and 189 lie inside the run but stand in Nothing_terms, hence the jump from 187 to 190.
const int UI_text_terms[] = {184, 185, 186, 187, 190, 191, 192, 193, 194, 195,
                             196, 197, 224, 225, 275, 276, 277, 278, 279, 280,
                             281, 282, 283, 284, 285, 286, 287, 288, 289};

// Walks the tree parent first, with the depth in front of each entry, so a caption that lands on
// another level or entry changes the dump. A shown and enabled top entry reads
// "0|Seadmine1|Seadmine|11". The "|" after the caption is also what the search in
// Each_settable_number_sets_its_own_target takes as the end of a text.
void Dump_menu(std::ostream& o, const std::vector<Ui_menu_item>& items, int depth) {
  for (const auto& i : items) {
    o << depth << '|' << i.name << '|' << i.caption << '|' << i.visible << i.enabled << '\n';
    Dump_menu(o, i.items, depth + 1);
  }
}

// Everything a term can change, as one text, to compare before and after.
std::string Snapshot() {
  std::ostringstream o;
  for (const char* name : Term_windows) {
    Form_model* w = Window(name);
    // An absent window gets a line of its own, so it cannot be confused with a window whose
    // caption is empty, and nothing is read through the null pointer.
    if (!w) {
      o << name << " absent\n";
      continue;
    }
    o << name << " caption=" << w->caption << '\n';
    // The text runs to the end of the line with nothing after it; the search for leftover marks
    // depends on that.
    for (const auto& [c, comp] : w->Components()) o << c << '=' << comp.text << '\n';
    Dump_menu(o, w->menu, 0);
  }
  for (const auto& [window, grid] : Term_grids) {
    Form_model* w = Window(window);
    if (!w) continue;
    const Ui_grid& g = w->Grid(grid);
    o << window << '.' << grid << " header:";
    // Each cell is closed by "|", even an empty one, so the same text in column 2 instead of
    // column 1 gives a different line, and a header of one empty cell differs from a header of
    // none.
    for (const auto& s : g.header) o << s << '|';
    o << " titles:";
    for (const auto& s : g.column_titles) o << s << '|';
    o << '\n';
  }
  for (int t : UI_text_terms) o << t << '=' << UI_text(t) << '\n';
  return o.str();
}

std::string Header(const char* window, const char* grid, size_t column) {
  const auto& h = Window(window)->Grid(grid).header;
  return column >= 1 && column <= h.size() ? h[column - 1] : "<none>";
}

// Reads column_titles, which the DBGrid terms set, where Header reads the header cells of the
// StringGrids. The column rule is the same.
std::string Title(const char* window, const char* grid, size_t column) {
  const auto& t = Window(window)->Grid(grid).column_titles;
  return column >= 1 && column <= t.size() ? t[column - 1] : "<none>";
}

// Holds the folder of one test and the setting to put back after it. Tests may destroy windows or
// rebuild the menu freely, because the next SetUp destroys what is left and creates everything
// again.
class UI_terms : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    // Saved before the assertion below: if the folder cannot be made, the test body is skipped but
    // TearDown still runs and needs the value to restore.
    saved_folder_ = Working_folder;
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/pxr_ui_terms_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    // The slash belongs to the value, since file names are appended directly, as in Working_folder
    // + "terms.txt". folder_ stays without it and is what TearDown removes.
    Working_folder = folder_ + "/";
    Reset_UI_texts();
    Destroy_all_windows();
    for (const char* name : Term_windows) Create_window(name);
    // Main() is dereferenced here, so this has to follow the loop that creates TForm2_main.
    Build_main_menu(*Main());
  }

  // The error_code form of remove_all reports a failed removal through ec instead of throwing out
  // of TearDown.
  void TearDown() override {
    Destroy_all_windows();
    Reset_UI_texts();
    Working_folder = saved_folder_;
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  // Null once the main window has been destroyed, so a test that leaves it out must not go through
  // Menu_caption, which dereferences it.
  static Form_model* Main() { return Window("TForm2_main"); }

  // Writes "terms.txt" byte for byte (the file is Windows-1257).
  void Write_terms(const std::string& bytes) {
    // Binary mode and a string of known length let CR LF, high bytes and NUL reach the file
    // unchanged. The stream closes when the method returns, so the bytes are on file before
    // Load_terms_file is called.
    std::ofstream f(Working_folder + "terms.txt", std::ios::binary);
    f << bytes;
  }

  // A file whose line n is term n: the given terms, "*" lines between them.
  void Write_term_lines(const std::map<int, std::string>& terms) {
    std::string s;
    // The map is sorted, so its last key is the highest term whatever order the caller wrote.
    // Terms 15 and 13 give twelve "*" lines, term 13, one "*" and term 15; an empty map gives an
    // empty file.
    const int last = terms.empty() ? 0 : terms.rbegin()->first;
    for (int n = 1; n <= last; ++n) {
      auto it = terms.find(n);
      s += (it != terms.end() ? it->second : "*") + "\r\n";
    }
    Write_terms(s);
  }

  std::string Menu_caption(const std::vector<int>& path) {
    Ui_menu_item* i = Main_menu_at(*Main(), path);
    return i ? i->caption : "<none>";
  }

  std::string saved_folder_;
  std::string folder_;
};

TEST_F(UI_terms, Menu_layout_keeps_the_positions_terms_address) {
  struct Case {
    std::vector<int> path;
    const char* name;
    const char* caption;
  };
  const Case cases[] = {
      {{1}, "Seadmine1", "Seadmine"},
      {{2}, "Seisund1", "Seisund"},
      {{3}, "Jlgimine1", "Jälgimine"},
      {{4}, "Programmist1", "Programmist"},
      {{5}, "CSV_log_1", "CSV log"},
      {{1, 1}, "Kanalidkontrollerid1", "Kanalid ja kontrollerid"},
      {{1, 2}, "Objektid1", "IEC objektid"},
      {{1, 7}, "Muutusteaktiveerimine1", "Muutused käiku !"},
      {{1, 9}, "Mnemokilp1", "Mnemo kilp"},
      {{1, 11}, "KontrolleriReset1", "Kontrolleri Reset"},
      {{1, 12}, "Kontrolleriparameetrid1", "Kontrolleri parameetrid"},
      {{1, 12, 1}, "Analoog_sis_kontr1", "Analoog sis. kontr."},
      {{1, 12, 4}, "Kombineeritud_kontr1", "Kombineeritud kontr."},
      {{2, 1}, "Alajaamadeseadmed1", "Alajaamade seadmed"},
      {{2, 2}, "lemisedkanalid1", "Ülemised kanalid"},
      {{3, 1}, "Ralvo_kontr1", "Ralvo mõõtmised"},
      {{3, 2}, "IEC_objektid1", "IEC objektid"},
      {{3, 3}, "Sundmused1", "Ralvo sündmused"},
  };
  for (const Case& c : cases) {
    Ui_menu_item* i = Main_menu_at(*Main(), c.path);
    // Has to be an ASSERT: the next two lines go through the pointer.
    ASSERT_NE(i, nullptr) << c.name;
    EXPECT_EQ(i->name, c.name);
    EXPECT_EQ(i->caption, c.caption);
  }
  // With exactly twelve entries, {1, 13} is the first position past the end. The paths after it
  // probe a zero position, an empty path and a child of a menu that has none; each must give null.
  EXPECT_EQ(Main()->menu[0].items.size(), 12u);
  EXPECT_EQ(Main_menu_at(*Main(), {1, 13}), nullptr);
  EXPECT_EQ(Main_menu_at(*Main(), {0}), nullptr);
  EXPECT_EQ(Main_menu_at(*Main(), {}), nullptr);
  EXPECT_EQ(Main_menu_at(*Main(), {4, 1}), nullptr);

  // The vector counts from 0, so these are the menus at paths {1} to {4}. They stay hidden until
  // Load_terms_file has run, while the fifth is shown from the start.
  for (int top = 0; top < 4; ++top) EXPECT_FALSE(Main()->menu[top].visible) << top;
  EXPECT_TRUE(Main()->menu[4].visible);
  Ui_menu_item* params = Main()->Menu_item("Kontrolleriparameetrid1");
  EXPECT_FALSE(params->visible);
  EXPECT_FALSE(params->enabled);
  EXPECT_FALSE(Main()->Menu_item("StopGPRSlog1")->enabled);
  EXPECT_FALSE(Main()->Menu_item("Stop_csv_1")->enabled);
  EXPECT_TRUE(Main()->Menu_item("StartGPRSlog1")->enabled);
  EXPECT_TRUE(Main()->Menu_item("Start_csv_1")->enabled);
  for (const char* n :
       {"Eksport_to_CSV", "Import_from_CSV", "GenInt1", "Kilbikviteerim1", "Testilopetamine1",
        "Test1", "Test2", "NumericBoard1", "EraseGPRSlog1", "DNP_IEC_conv1", "KV81"})
    EXPECT_NE(Main()->Menu_item(n), nullptr) << n;
}

TEST_F(UI_terms, Comment_and_empty_lines_before_the_first_term_do_not_count) {
  // The comment and the empty line take no number, so "Devices" is term 1 and "Channels" term 2.
  // Path {1, 2} belongs to term 3, which the file does not reach.
  Write_terms("; terms of the operator screens\r\n\r\nDevices;the first menu\r\nChannels;\r\n");
  Load_terms_file();
  EXPECT_EQ(Menu_caption({1}), "Devices");
  EXPECT_EQ(Menu_caption({1, 1}), "Channels");
  EXPECT_EQ(Menu_caption({1, 2}), "IEC objektid");
}

TEST_F(UI_terms, Star_line_counts_as_a_term_without_changing_it) {
  // The "*" line uses up number 2 whatever follows the star, but the ";" line uses none even
  // between terms, so "Apply!" is term 3. The lines end in a bare LF here, which must work as well
  // as CR LF.
  Write_terms("Devices;\n*Kanalid;whatever\n;comment between\nApply!;\n");
  Load_terms_file();
  EXPECT_EQ(Menu_caption({1}), "Devices");
  EXPECT_EQ(Menu_caption({1, 1}), "Kanalid ja kontrollerid");
  EXPECT_EQ(Menu_caption({1, 2}), "Apply!");  // term 3
  EXPECT_EQ(Menu_caption({1, 7}), "Muutused käiku !");
}

TEST_F(UI_terms, Text_is_the_part_before_the_first_semicolon) {
  struct Case {
    std::string line;
    std::string text;
  };
  const Case cases[] = {
      {"Devices", ""},  // no ";": the text is empty
      {"Devices;a;b", "Devices"},
      {";", ""},
      {"  Devices ;", "  Devices "},
      {std::string(254, 'a') + ";", std::string(254, 'a')},
      // Only the first 255 characters count: the ";" at 256 is not seen.
      {std::string(255, 'a') + ";", ""},
  };
  for (const Case& c : cases) {
    // Apply_terms takes the line as it is and sets an empty caption when it finds no ";".
    // Load_terms_file is stricter and keeps the built-in text for such a line, as the log test
    // below expects.
    Apply_terms(1, c.line);
    EXPECT_EQ(Menu_caption({1}), c.text) << c.line;
  }
  // Characters, not bytes: 254 two-byte letters and the ";" still fit.
  std::string wide;
  // 254 letters take 508 bytes, yet with the ";" they make 255 characters, just within the limit.
  // Two more letters move the ";" to character 257, where it is no longer seen.
  for (int i = 0; i < 254; ++i) wide += "ä";
  Apply_terms(1, wide + ";");
  EXPECT_EQ(Menu_caption({1}), wide);
  Apply_terms(1, wide + "ää;");
  EXPECT_EQ(Menu_caption({1}), "");
}

// A term line the program cannot use keeps the built-in text (an empty
// caption would take the whole menu off the screen), and one line of the
// general log names every line so ignored and why; a file of no term says
// so there too.
TEST_F(UI_terms, A_line_the_program_cannot_use_keeps_the_built_in_text_and_is_logged_once) {
  // The log is expected in the test's own folder, so the data path is pointed there. TearDown
  // restores Working_folder but not this path, so the end of the body puts it back.
  const std::string saved_data_path = Conf.data_path;
  Conf.data_path = Working_folder;
  // If no log was written, this returns an empty string, so the line count becomes 0 and the
  // expectation fails with a message.
  const auto log = [this] {
    std::ifstream f(Working_folder + "cs_log.txt", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  const auto lines_of = [](const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  // What an earlier test of the folder logged is no line of this load's.
  std::filesystem::remove(Working_folder + "cs_log.txt");
  Write_terms("; comment\r\nSetup\r\n" + std::string(300, 'a') + "\r\n" + std::string(256, 'b') +
              ";\r\nAppl" + std::string(1, '\0') + "y;\r\nMne\xFFmo;\r\nStart;\r\n" + std::string(200, 'c') +
              ";" + std::string(100, 'd') + "\r\n");
  Load_terms_file();
  EXPECT_EQ(Menu_caption({1}), "Seadmine");
  EXPECT_EQ(Menu_caption({1, 1}), "Kanalid ja kontrollerid");
  EXPECT_EQ(Menu_caption({1, 2}), "IEC objektid");
  EXPECT_EQ(Menu_caption({1, 7}), "Muutused käiku !");
  EXPECT_EQ(Menu_caption({1, 9}), "Mnemo kilp");
  EXPECT_EQ(Menu_caption({1, 11}), "Start") << "the lines after the ignored ones keep their numbers";
  EXPECT_EQ(Menu_caption({1, 12}), std::string(200, 'c')) << "a long comment after the text is no fault";
  EXPECT_TRUE(Main()->menu[0].visible);
  const std::string said = log();
  EXPECT_EQ(lines_of(said), 1u) << said;
  EXPECT_NE(said.find("terms.txt lines ignored, their built-in texts kept: 2 (term 1: no \";\" ends its text), "
                      "3 (term 2: no \";\" ends its text), 4 (term 3: no \";\" in its first 255 characters), "
                      "5 (term 4: it holds a NUL or 0xFF octet), 6 (term 5: it holds a NUL or 0xFF octet)\r\n"),
            std::string::npos)
      << said;

  for (const std::string& empty : {std::string(), std::string("\r\n; only a comment\r\n")}) {
    // Removed in each round so that the count of one line speaks of this load alone.
    std::filesystem::remove(Working_folder + "cs_log.txt");
    Build_main_menu(*Main());
    Write_terms(empty);
    Load_terms_file();
    EXPECT_EQ(Menu_caption({1}), "Seadmine");
    EXPECT_TRUE(Main()->menu[0].visible);
    const std::string told = log();
    EXPECT_EQ(lines_of(told), 1u) << told;
    EXPECT_NE(told.find("terms.txt holds no term: the built-in texts kept"), std::string::npos) << told;
  }
  Conf.data_path = saved_data_path;
}

// The file is read as the configuration files other programs write are:
// UTF-8 when it is valid UTF-8, a byte order mark or not, else Windows-1257.
TEST_F(UI_terms, The_file_is_UTF_8_when_it_is_valid_UTF_8_else_Windows_1257) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* first;
  };
  // The literals are split before "dmine" because d is a hex digit and would be taken into the \x
  // escape in front of it.
  const Case cases[] = {
      {"UTF-8", "S\xC3\xA4\xC3\xA4" "dmine;\r\n\xC3\x9Clevaade;\r\n", "Säädmine"},
      {"UTF-8 with its byte order mark", "\xEF\xBB\xBFSetup;\r\n\xC3\x9Clevaade;\r\n", "Setup"},
      {"a byte order mark before a comment", "\xEF\xBB\xBF; terms\r\nSetup;\r\n\xC3\x9Clevaade;\r\n", "Setup"},
      {"Windows-1257", "S\xE4\xE4" "dmine;\r\n\xDClevaade;\r\n", "Säädmine"},
  };
  for (const Case& c : cases) {
    // The second caption is "Ülevaade" in every case, and "Setup" is expected twice running.
    // Without a newly built menu, a load that did nothing could pass on what the round before
    // left.
    Build_main_menu(*Main());
    Write_terms(c.bytes);
    Load_terms_file();
    EXPECT_EQ(Menu_caption({1}), c.first) << c.what;
    EXPECT_EQ(Menu_caption({1, 1}), "Ülevaade") << c.what;
  }
}

TEST_F(UI_terms, Windows_1257_file_arrives_as_UTF_8) {
  // The term's text equals the built-in caption, so the caption is spoiled first; otherwise a load
  // that changed nothing would pass.
  Main_menu_at(*Main(), {3})->caption = "x";
  Write_term_lines({{15, "J\xE4lgimine;"}, {13, "\xDClevaade \xF5\xF6\xFC \xD0;"}});
  Load_terms_file();
  EXPECT_EQ(Menu_caption({3}), "Jälgimine");
  EXPECT_EQ(Menu_caption({2, 1}), "Ülevaade õöü Š");
}

TEST_F(UI_terms, Term_94_sets_three_buttons_and_270_to_272_two_windows) {
  Write_term_lines(
      {{93, "Save;"}, {94, "Cancel;"}, {270, "Module;"}, {271, "Read;"}, {272, "Write;"}});
  Load_terms_file();
  Form_model* f1 = Window("TForm1");
  EXPECT_EQ(f1->Comp("Button1").text, "Save");
  for (const char* b : {"Button2", "Button3", "Button4"})
    EXPECT_EQ(f1->Comp(b).text, "Cancel") << b;

  Form_model* f15 = Window("TForm15_ralvo_config_old");
  Form_model* f17 = Window("TForm17_IEC_converter_config");
  EXPECT_EQ(f15->Comp("Label18").text, "Module");
  EXPECT_EQ(f17->Comp("Label13").text, "Module");
  EXPECT_EQ(f15->Comp("Button5").text, "Read");
  EXPECT_EQ(f17->Comp("Button6").text, "Read");
  EXPECT_EQ(f15->Comp("Button6").text, "Write");
  EXPECT_EQ(f17->Comp("Button7").text, "Write");
}

TEST_F(UI_terms, First_four_menus_become_visible_with_or_without_the_file) {
  for (bool with_file : {false, true}) {
    // A newly built menu has its first four entries hidden, so the round with a file does not find
    // them already shown by the round without one.
    Build_main_menu(*Main());
    if (with_file) Write_terms("Devices;\n");
    Load_terms_file();
    for (int top = 0; top < 4; ++top) EXPECT_TRUE(Main()->menu[top].visible) << with_file << top;
    EXPECT_TRUE(Main()->menu[4].visible);
    // The hidden configuration submenu is not among them.
    EXPECT_FALSE(Main()->Menu_item("Kontrolleriparameetrid1")->visible);
    EXPECT_FALSE(Main()->Menu_item("Kontrolleriparameetrid1")->enabled);
  }
}

TEST_F(UI_terms, Term_for_a_window_not_created_is_skipped) {
  Destroy_all_windows();
  for (const char* name : Term_windows)
    if (std::string(name) != "TForm16_juhtimine" && std::string(name) != "TForm2_main")
      Create_window(name);
  // Term 1 belongs to the main menu, which has no window now. Term 207 comes later in the file, so
  // its caption shows that the load goes on past targets that are absent.
  Write_term_lines({{1, "Devices;"}, {201, "Control;"}, {202, "Object;"}, {207, "Modules;"}});
  Load_terms_file();  // no main window either: nothing to show
  EXPECT_EQ(Window("TForm16_juhtimine"), nullptr);
  EXPECT_EQ(Window("TForm2_main"), nullptr);
  EXPECT_EQ(Window("TForm15_ralvo_config_old")->caption, "Modules");
}

TEST_F(UI_terms, UI_texts_replaced_by_terms) {
  EXPECT_EQ(UI_text(184), "Puudulikud andmed!");
  EXPECT_EQ(UI_text(194), "välja");
  EXPECT_EQ(UI_text(289), "Diskr. sis.");
  Write_term_lines({{184, "Missing data!;"}, {194, "off;"}, {289, "Digital in.;"}, {191, "BI ;"}});
  Load_terms_file();
  EXPECT_EQ(UI_text(184), "Missing data!");
  EXPECT_EQ(UI_text(194), "off");
  EXPECT_EQ(UI_text(289), "Digital in.");
  EXPECT_EQ(UI_text(191), "BI ");  // blanks before ";" are part of the text
  EXPECT_EQ(UI_text(185), "Vale Reseti kood!");

  // Not a UI text: nothing stored, nothing left over for the next reader.
  EXPECT_FALSE(Is_UI_text_term(188));
  // For a number that is no UI text, UI_text still gives something that can be assigned to, but
  // the next call must return an empty string and not what was written.
  UI_text(188) = "junk";
  EXPECT_EQ(UI_text(188), "");

  Reset_UI_texts();
  EXPECT_EQ(UI_text(184), "Puudulikud andmed!");
  int count = 0;
  // The range reaches below 1 and past 327, so a number wrongly accepted outside the terms would
  // also upset the count.
  for (int t = -5; t < 400; ++t) count += Is_UI_text_term(t);
  EXPECT_EQ(count, UI_text_count);
}

TEST_F(UI_terms, Default_header_cells_then_terms_over_them) {
  // There is no terms.txt yet: the headers checked next are the defaults that the load fills in
  // even without a file.
  Load_terms_file();
  const std::vector<std::string> state = {"Kanal",      "Kontr.", "Port",   "Link aadr.",
                                          "Kommentaar", "Vigu",   "Seisund"};
  EXPECT_EQ(Window("TForm4_downdevice_state")->Grid("StringGrid1").header, state);
  EXPECT_EQ(Header("TForm4_downdevice_state", "StringGrid2", 1), "Vigade nullimine");
  EXPECT_EQ(Window("TForm8_upper_channels")->Grid("StringGrid1").header,
            (std::vector<std::string>{"Kanal", "Port", "Kommentaar", "Seisund"}));
  EXPECT_EQ(Header("TForm5_ralvo_objects", "StringGrid1", 6), "Väärtus");
  EXPECT_EQ(Window("TForm3_IEC_objects")->Grid("StringGrid1").header.size(), 12u);
  EXPECT_EQ(Header("TForm3_IEC_objects", "StringGrid1", 5), "ÜT k.");
  EXPECT_EQ(Header("TForm3_IEC_objects", "StringGrid1", 12), "Muutusi");
  EXPECT_EQ(Header("TForm3_IEC_objects", "StringGrid2", 1), "Muutuste nullimine");
  EXPECT_EQ(Window("TForm6_ralvo_events")->Grid("StringGrid1").header,
            (std::vector<std::string>{"Kontr.", "Link.a.", "Jrk.nr.", "Kuupäev", "Kellaaeg",
                                      "Sündmus", "Objekt"}));
  EXPECT_EQ(Header("TForm17_IEC_converter_config", "StringGrid1", 6), "CNT-de arv");
  EXPECT_EQ(Header("TForm17_IEC_converter_config", "StringGrid2", 6), "Abs. loks");

  // The terms come after the defaults; the event grid's terms start at column 2.
  Write_term_lines({{126, "Channel;"}, {174, "Link;"}, {178, "Event;"}});
  Load_terms_file();
  EXPECT_EQ(Header("TForm4_downdevice_state", "StringGrid1", 1), "Channel");
  EXPECT_EQ(Header("TForm4_downdevice_state", "StringGrid1", 2), "Kontr.");
  EXPECT_EQ(Header("TForm6_ralvo_events", "StringGrid1", 1), "Kontr.");
  EXPECT_EQ(Header("TForm6_ralvo_events", "StringGrid1", 2), "Link");
  EXPECT_EQ(Header("TForm6_ralvo_events", "StringGrid1", 6), "Event");
  EXPECT_EQ(Header("TForm6_ralvo_events", "StringGrid1", 7), "Objekt");
}

// The first and last number of each run, where an off-by-one would show.
TEST_F(UI_terms, Run_ends_reach_their_targets) {
  enum Kind { K_caption, K_comp, K_title, K_header, K_menu };
  // The kind decides which fields count: column, from 1, for titles and headers, the path for
  // menus, and the component or grid name in name. Fields a kind does not use are left empty or 0.
  struct Case {
    int term;
    Kind kind;
    const char* window;
    const char* name;
    int column;
    std::vector<int> menu;
  };
  // Within a grid the column follows from the term: for DBGrid1 of TForm1 it is the term less 25,
  // so 26 is column 1 and 38 is column 13. Term 31 would be column 6 but sets nothing, so 30 and
  // 32 are both checked to show that the gap does not shift the columns after it.
  const Case cases[] = {
      {2, K_menu, "", "", 0, {1, 1}},
      {7, K_menu, "", "", 0, {1, 12}},
      {8, K_menu, "", "", 0, {1, 12, 1}},
      {11, K_menu, "", "", 0, {1, 12, 4}},
      {14, K_menu, "", "", 0, {2, 2}},
      {16, K_menu, "", "", 0, {3, 1}},
      {18, K_menu, "", "", 0, {3, 3}},
      {19, K_menu, "", "", 0, {4}},
      {20, K_comp, "TForm2_main", "Label3", 0, {}},
      {21, K_comp, "TForm2_main", "Button8", 0, {}},
      {25, K_comp, "TForm1", "Panel12", 0, {}},
      {26, K_title, "TForm1", "DBGrid1", 1, {}},
      {30, K_title, "TForm1", "DBGrid1", 5, {}},
      {32, K_title, "TForm1", "DBGrid1", 7, {}},
      {38, K_title, "TForm1", "DBGrid1", 13, {}},
      {47, K_comp, "TForm1", "Panel11", 0, {}},
      {48, K_title, "TForm1", "DBGrid2", 1, {}},
      {64, K_title, "TForm1", "DBGrid2", 17, {}},
      {71, K_comp, "TForm1", "Panel2", 0, {}},
      {72, K_title, "TForm1", "DBGrid4", 1, {}},
      {92, K_title, "TForm1", "DBGrid4", 21, {}},
      {96, K_caption, "TForm7_object_config", "", 0, {}},
      {119, K_title, "TForm7_object_config", "DBGrid1", 22, {}},
      {122, K_comp, "TForm7_object_config", "Button3", 0, {}},
      {124, K_caption, "TForm4_downdevice_state", "", 0, {}},
      {132, K_header, "TForm4_downdevice_state", "StringGrid1", 7, {}},
      {133, K_header, "TForm4_downdevice_state", "StringGrid2", 1, {}},
      {135, K_comp, "TForm4_downdevice_state", "Button2", 0, {}},
      {142, K_header, "TForm8_upper_channels", "StringGrid1", 4, {}},
      {152, K_header, "TForm5_ralvo_objects", "StringGrid1", 6, {}},
      {167, K_header, "TForm3_IEC_objects", "StringGrid1", 12, {}},
      {168, K_header, "TForm3_IEC_objects", "StringGrid2", 1, {}},
      {171, K_comp, "TForm3_IEC_objects", "Button2", 0, {}},
      {173, K_caption, "TForm6_ralvo_events", "", 0, {}},
      {183, K_comp, "TForm9_reset_controller", "Button1", 0, {}},
      {199, K_caption, "TForm10_about", "", 0, {}},
      {205, K_comp, "TForm16_juhtimine", "Label6", 0, {}},
      {222, K_comp, "TForm15_ralvo_config_old", "Button10", 0, {}},
      {228, K_comp, "TForm15_ralvo_config_old", "Panel2", 0, {}},
      {229, K_title, "TForm15_ralvo_config_old", "DBGrid2", 1, {}},
      {250, K_title, "TForm15_ralvo_config_old", "DBGrid1", 10, {}},
      {259, K_title, "TForm15_ralvo_config_old", "DBGrid3", 7, {}},
      {261, K_title, "TForm15_ralvo_config_old", "DBGrid4", 2, {}},
      {269, K_comp, "TForm15_ralvo_config_old", "Button11", 0, {}},
      {293, K_caption, "TForm17_IEC_converter_config", "", 0, {}},
      {314, K_comp, "TForm17_IEC_converter_config", "Label26", 0, {}},
      {316, K_header, "TForm17_IEC_converter_config", "StringGrid1", 1, {}},
      {327, K_header, "TForm17_IEC_converter_config", "StringGrid2", 6, {}},
  };
  for (const Case& c : cases) {
    // The text carries the term's own number, so a text left by a neighbouring term cannot pass
    // for this one.
    const std::string text = "T" + std::to_string(c.term);
    Apply_terms(static_cast<int16_t>(c.term), text + ";");
    std::string got;
    switch (c.kind) {
      case K_caption:
        got = Window(c.window)->caption;
        break;
      case K_comp:
        got = Window(c.window)->Comp(c.name).text;
        break;
      case K_title:
        got = Title(c.window, c.name, static_cast<size_t>(c.column));
        break;
      case K_header:
        got = Header(c.window, c.name, static_cast<size_t>(c.column));
        break;
      case K_menu:
        got = Menu_caption(c.menu);
        break;
    }
    EXPECT_EQ(got, text) << "term " << c.term;
  }
}

TEST_F(UI_terms, Numbers_listed_as_setting_nothing_set_nothing_and_all_others_something) {
  Set_default_grid_titles();
  // Zero, negatives, the first number past the last term and both ends of the int16_t range must
  // be turned away without touching anything.
  for (int n : {0, -1, -32768, 328, 1000, 32767}) {
    const std::string before = Snapshot();
    Apply_terms(static_cast<int16_t>(n), "Q;");
    EXPECT_EQ(Snapshot(), before) << "term " << n;
  }
  for (int n = 1; n <= 327; ++n) {
    // Taken anew for each number, as the terms applied before have already changed the texts. The
    // number in the text makes it differ from all earlier ones, so a term that reaches any target
    // is sure to alter the Snapshot.
    const std::string before = Snapshot();
    Apply_terms(static_cast<int16_t>(n), "Q" + std::to_string(n) + ";");
    // Both directions are checked, so Nothing_terms has to be exact: a number listed by mistake
    // fails just as one left out does.
    if (Nothing_terms.count(n))
      EXPECT_EQ(Snapshot(), before) << "term " << n;
    else
      EXPECT_NE(Snapshot(), before) << "term " << n;
  }
}

TEST_F(UI_terms, Each_settable_number_sets_its_own_target) {
  // Applying every term with its own text, no text may be left over from an
  // earlier number: two numbers landing on one target would show here as a
  // missing text.
  for (int n = 1; n <= 327; ++n)
    Apply_terms(static_cast<int16_t>(n), "Q" + std::to_string(n) + ";");
  const std::string all = Snapshot();
  for (int n = 1; n <= 327; ++n) {
    if (Nothing_terms.count(n)) continue;
    const std::string mark = "Q" + std::to_string(n);
    bool found = false;
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
      // Texts end at "|" in grids and menus and at the line's end elsewhere.
      for (size_t p = line.find(mark); p != std::string::npos; p = line.find(mark, p + 1)) {
        const size_t end = p + mark.size();
        // The character after the mark decides: "Q9" is also found at the start of "Q94", but the
        // 4 behind it rules that out and the search goes on from the next position.
        if (end == line.size() || line[end] == '|') found = true;
      }
    }
    EXPECT_TRUE(found) << "term " << n;
  }
}

TEST_F(UI_terms, Missing_file_leaves_defaults_and_odd_bytes_do_no_harm) {
  Load_terms_file();
  EXPECT_EQ(Menu_caption({1}), "Seadmine");
  EXPECT_EQ(UI_text(197), "Reset");

  std::string junk = "\x98\xFF;\r\n";          // a byte Windows-1257 lacks
  // The length is given because a string made from the bare literal would end at the NUL.
  junk += std::string("a\0b;", 4) + "\r\n";    // NUL inside the text
  junk += std::string(100000, 'x') + ";\r\n";  // ";" far beyond 255
  // Taking off the line end leaves one CR, so the line is not empty: it counts as term 4 and is
  // ignored for want of a ";".
  junk += "\r\r\n";                            // a lone CR is a term line
  junk += ";\n";
  Write_terms(junk);
  // The four odd lines are terms 1 to 4, which belong to the first four captions below. The last
  // line starts with ";" and is a comment, so term 5, the "Mnemo kilp" entry, is not reached at
  // all.
  Load_terms_file();
  // None of them is a text: each keeps the built-in one.
  EXPECT_EQ(Menu_caption({1}), "Seadmine");
  EXPECT_EQ(Menu_caption({1, 1}), "Kanalid ja kontrollerid");
  EXPECT_EQ(Menu_caption({1, 2}), "IEC objektid");
  EXPECT_EQ(Menu_caption({1, 7}), "Muutused käiku !");
  EXPECT_EQ(Menu_caption({1, 9}), "Mnemo kilp");
  EXPECT_TRUE(Main()->menu[0].visible);
}

}  // namespace
