/*
 * Gives the windows and messages of the user interface their texts from terms.txt, where the
 * position of a line, not a key in it, is the number of the term. A map built once ties each used
 * number to its targets: menu items, window captions, components, grid columns or message texts.
 * Load_terms_file puts the built-in grid headers in place, then counts and checks the lines and
 * passes each usable one to Apply_terms, which writes into the window models. Message texts live
 * in arrays parallel to the default table and are read through UI_text. A window must exist before
 * the load, since targets in a missing window are skipped.
 */
#include "core/UI_terms.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "core/Logs.h"
#include "core/Settings_file.h"
#include "platform/Files.h"
#include "core/Form_model.h"
#include "core/Main_menu.h"
#include "core/Windows.h"

namespace {

struct UI_text_default {
  int term;
  const char* text;
};

// The position of a row here is also its index in the value and flag arrays below, so term 190,
// the fifth row, lives at index 4. UI_text_count must equal the number of rows: a row left over
// would hold a null text, which cannot be copied into a string.
constexpr std::array<UI_text_default, UI_text_count> UI_text_defaults{{
    {184, "Puudulikud andmed!"},
    {185, "Vale Reseti kood!"},
    {186, "Pole IEC kontroller!"},
    {187, "Puudub selline kontrolleri nr."},
    {190, "Seisab"},
    {191, "TS "},
    {192, "TJ "},
    {193, "sisse"},
    {194, "välja"},
    {195, "Toite taastumine"},
    {196, "Toite katkemine"},
    {197, "Reset"},
    {224, "Sisendid"},
    {225, "Valemid"},
    {275, "Puudub kontrolleri nr.!"},
    {276, "Oota kuni andmeid saadetakse"},
    {277, "Oota kuni andmeid küsitakse"},
    {278, "Vale mooduli tüüp!"},
    {279, "Lugemine läks aia taha!"},
    {280, "Kirjutamine läks aia taha!"},
    {281, "Ei jõudnud ära oodata!"},
    {282, "Tundmatu moodul!"},
    {283, "Viga reservkoopia tegemisel"},
    {284, "Viga reservkoopia lugemisel"},
    {285, "Oota 5 sek."},
    {286, "Katkestatud"},
    {287, "Juhtimised"},
    {288, "Analoogsis."},
    {289, "Diskr. sis."},
}};

// Built on the first call, so it may be used before main starts. Callers get the live array and
// change it in place.
std::array<std::string, UI_text_count>& UI_text_values() {
  static std::array<std::string, UI_text_count> values = [] {
    std::array<std::string, UI_text_count> v;
    for (size_t i = 0; i < v.size(); ++i) v[i] = UI_text_defaults[i].text;
    return v;
  }();
  return values;
}

// One flag per row of the default table, set by Apply_terms and cleared by Reset_UI_texts.
std::array<bool, UI_text_count>& UI_text_set_by_file() {
  static std::array<bool, UI_text_count> set{};
  return set;
}

// A linear search that gives the row of the term, or -1 for a number that carries no message text.
// Callers must test for -1 before they index.
int UI_text_index(int term) {
  for (size_t i = 0; i < UI_text_defaults.size(); ++i)
    if (UI_text_defaults[i].term == term) return static_cast<int>(i);
  return -1;
}

// One thing a term sets.
struct Target {
  // The kind decides which of the other fields count: Menu uses menu_path, Component uses name,
  // Title and Header use name as the grid together with column, and Text uses only term.
  enum Kind { Menu, Caption, Component, Title, Header, Text } kind;
  const char* window = "";
  const char* name = "";  // component or grid
  std::vector<int> menu_path;
  int column = 0;  // from 1
  int term = 0;    // Text
};

using Target_map = std::map<int, std::vector<Target>>;

// Which term sets what. Numbers not in the map set nothing.
const Target_map& Targets() {
  // Several targets may share one number, hence a vector for each. The targets keep bare pointers
  // to their names, so these must be string literals or otherwise outlive the map.
  static const Target_map map = [] {
    Target_map m;
    // A path counts from 1 at each level: {1, 12, 3} is the third entry under item 12 of the first
    // menu.
    auto menu = [&](int n, std::vector<int> path) {
      m[n].push_back({Target::Menu, "TForm2_main", "", std::move(path), 0, 0});
    };
    // A run of components from term `first` on; "" stands for the window's
    // caption.
    auto comps = [&](int first, const char* window, std::initializer_list<const char*> names) {
      // The numbers follow the order of the list, so a name inserted in the middle shifts the
      // terms of all names after it. In the run from 22 for TForm1, 22 is the caption, 23 Label1,
      // 24 Panel1 and 25 Panel12.
      for (const char* name : names) {
        if (*name == '\0')
          m[first].push_back({Target::Caption, window, "", {}, 0, 0});
        else
          m[first].push_back({Target::Component, window, name, {}, 0, 0});
        ++first;
      }
    };
    auto cells = [&](Target::Kind kind, int first, int last, const char* window, const char* grid,
                     int first_column) {
      // Both ends are included and the column runs along with the number: for terms 32 to 38 from
      // column 7, term 34 sets column 9.
      for (int n = first; n <= last; ++n)
        m[n].push_back({kind, window, grid, {}, first_column + (n - first), 0});
    };
    auto titles = [&](int first, int last, const char* window, const char* grid, int first_column) {
      cells(Target::Title, first, last, window, grid, first_column);
    };
    auto headers = [&](int first, int last, const char* window, const char* grid,
                       int first_column) {
      cells(Target::Header, first, last, window, grid, first_column);
    };

    menu(1, {1});
    menu(12, {2});
    menu(15, {3});
    menu(19, {4});
    {
      // The items that terms 2 to 7 name are not consecutive, so their positions are listed: term
      // 4 sets item 7 and term 7 sets item 12, whose own entries take terms 8 to 11.
      const int first_menu_items[] = {1, 2, 7, 9, 11, 12};
      for (int i = 0; i < 6; ++i) menu(2 + i, {1, first_menu_items[i]});
    }
    for (int i = 1; i <= 4; ++i) menu(7 + i, {1, 12, i});
    menu(13, {2, 1});
    menu(14, {2, 2});
    for (int i = 1; i <= 3; ++i) menu(15 + i, {3, i});
    comps(20, "TForm2_main", {"Label3", "Button8"});

    const char* f1 = "TForm1";
    comps(22, f1, {"", "Label1", "Panel1", "Panel12"});
    titles(26, 30, f1, "DBGrid1", 1);
    // Column 6 has no term: the run before ends at column 5 with term 30, and number 31 sets
    // nothing.
    titles(32, 38, f1, "DBGrid1", 7);
    comps(41, f1, {"Label2", "Panel4", "Panel6", "Panel7", "Panel8", "Panel10", "Panel11"});
    titles(48, 64, f1, "DBGrid2", 1);
    comps(67, f1, {"Label4", "Panel16", "Panel14", "Panel17", "Panel2"});
    titles(72, 92, f1, "DBGrid4", 1);
    comps(93, f1, {"Button1"});
    // One term labels three buttons alike. The helper for components cannot do this, as it moves
    // to the next number after each name.
    for (const char* b : {"Button2", "Button3", "Button4"})
      m[94].push_back({Target::Component, f1, b, {}, 0, 0});

    const char* f7 = "TForm7_object_config";
    comps(96, f7, {"", "Label1"});
    titles(98, 119, f7, "DBGrid1", 1);
    comps(120, f7, {"Button1", "Button2", "Button3"});

    const char* f4 = "TForm4_downdevice_state";
    comps(124, f4, {"", "Button1"});
    headers(126, 132, f4, "StringGrid1", 1);
    headers(133, 133, f4, "StringGrid2", 1);
    comps(134, f4, {"Label1", "Button2"});

    const char* f8 = "TForm8_upper_channels";
    comps(138, f8, {""});
    headers(139, 142, f8, "StringGrid1", 1);

    const char* f5 = "TForm5_ralvo_objects";
    comps(146, f5, {""});
    headers(147, 152, f5, "StringGrid1", 1);

    const char* f3 = "TForm3_IEC_objects";
    comps(155, f3, {""});
    headers(156, 167, f3, "StringGrid1", 1);
    headers(168, 168, f3, "StringGrid2", 1);
    comps(169, f3, {"Label3", "Button1", "Button2"});

    const char* f6 = "TForm6_ralvo_events";
    comps(173, f6, {""});
    // Starts at column 2, so terms 174 to 178 reach columns 2 to 6. Columns 1 and 7 keep the
    // headers from Set_default_grid_titles.
    headers(174, 178, f6, "StringGrid1", 2);

    comps(180, "TForm9_reset_controller", {"", "Label1", "Label2", "Button1"});
    comps(199, "TForm10_about", {""});
    comps(201, "TForm16_juhtimine", {"", "Label1", "Label3", "Label5", "Label6"});

    const char* f15 = "TForm15_ralvo_config_old";
    comps(207, f15,
          {"", "Label7", "Label1", "Label25", "Label2", "Label10", "Label12", "Label3", "Label6",
           "Label11", "Label21", "Label13", "Label20", "Label17", "Button3", "Button10"});
    comps(226, f15, {"Button7", "Panel1", "Panel2"});
    titles(229, 238, f15, "DBGrid2", 1);
    titles(241, 250, f15, "DBGrid1", 1);
    titles(253, 259, f15, "DBGrid3", 1);
    titles(260, 261, f15, "DBGrid4", 1);
    comps(263, f15, {"Label24", "Label14", "Button2", "Button8", "Button1", "Button9", "Button11"});

    const char* f17 = "TForm17_IEC_converter_config";
    // Terms 270 to 272 serve two windows: this call and the next add to the same numbers, and one
    // line of the file sets a component in both.
    comps(270, f15, {"Label18", "Button5", "Button6"});
    comps(270, f17, {"Label13", "Button6", "Button7"});
    comps(293, f17,
          {"",        "Label1",  "Button1", "Button2", "Button3", "Label3",  "Label4",  "Label5",
           "Label6",  "Label8",  "Label7",  "Label9",  "Label22", "Label23", "Label24", "Label10",
           "Label11", "Label12", "Button4", "Button5", "Label18", "Label26"});
    headers(316, 321, f17, "StringGrid1", 1);
    headers(322, 327, f17, "StringGrid2", 1);

    // Puts the message texts into the same map, so that Apply_terms treats their numbers like any
    // other.
    for (const auto& d : UI_text_defaults)
      m[d.term].push_back({Target::Text, "", "", {}, 0, d.term});
    return m;
  }();
  return map;
}

// The first `count` characters of a UTF-8 text (the file's characters are
// single bytes before conversion, so this is the file's own limit).
std::string Utf8_prefix(const std::string& s, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    // The cut falls on the first byte of the character after the last one kept, so a multi-byte
    // character is never split. With count 2, "välja" gives "vä", which is three bytes.
    if (!continuation && chars++ == count) return s.substr(0, i);
  }
  return s;
}

// Counted in characters and including the semicolon, so a text can have at most 254 characters.
constexpr size_t Term_line_limit = 255;

// The windows whose caption the terms file changed.
std::set<std::string>& Retitled_windows() {
  static std::set<std::string> windows;
  return windows;
}

// Also removes the mark, so a later term that brings back the built-in text undoes an earlier
// change.
void Mark_retitled(const std::string& window, bool retitled) {
  if (retitled)
    Retitled_windows().insert(window);
  else
    Retitled_windows().erase(window);
}

// Builds the menu in a throwaway model, because the caption in the live window may already come
// from a term. The result is empty when the menu has no entries.
const std::string& Built_in_first_menu() {
  static const std::string caption = [] {
    Form_model scratch("TForm2_main");
    Build_main_menu(scratch);
    return scratch.menu.empty() ? std::string() : scratch.menu[0].caption;
  }();
  return caption;
}

}  // namespace

bool Is_UI_text_term(int term) { return UI_text_index(term) >= 0; }

// Hands out the stored string itself, so assigning to the result changes the text. An unknown term
// gets one shared string that is emptied on each such call: a write to it does not last and harms
// no real text.
std::string& UI_text(int term) {
  const int i = UI_text_index(term);
  if (i >= 0) return UI_text_values()[static_cast<size_t>(i)];
  static std::string scratch;
  scratch.clear();
  return scratch;
}

// Tells that the term was applied, not that its text differs: it is true even when the file
// repeats the built-in text.
bool UI_text_from_file(int term) {
  const int i = UI_text_index(term);
  return i >= 0 && UI_text_set_by_file()[static_cast<size_t>(i)];
}

// Restores the message texts and clears both records of what the file changed. Captions, menus and
// grid headers already written into the windows stay as they are.
void Reset_UI_texts() {
  auto& v = UI_text_values();
  for (size_t i = 0; i < v.size(); ++i) v[i] = UI_text_defaults[i].text;
  UI_text_set_by_file().fill(false);
  Retitled_windows().clear();
}

bool Window_retitled_by_terms(const std::string& window) { return Retitled_windows().count(window) > 0; }

// The numbers come in ascending order, each once even when it has several targets in the window,
// as 94 has in TForm1. Menu targets are left out, so TForm2_main yields just 20 and 21.
std::vector<int> Window_terms(const std::string& window) {
  std::vector<int> terms;
  for (const auto& [n, targets] : Targets())
    for (const Target& t : targets)
      if (t.kind != Target::Text && t.kind != Target::Menu && window == t.window) {
        terms.push_back(n);
        break;
      }
  return terms;
}

// Lists each window once, in the order of its lowest term. Menu targets count here, which puts
// TForm2_main first through term 1.
std::vector<std::string> Term_windows() {
  std::vector<std::string> windows;
  for (const auto& entry : Targets())
    for (const Target& t : entry.second)
      if (t.kind != Target::Text && std::find(windows.begin(), windows.end(), t.window) == windows.end())
        windows.push_back(t.window);
  return windows;
}

// The text is what stands before the first semicolon; the rest of the line is dropped. A line
// without one within the limit yields an empty text and would blank its targets, which is why
// Load_terms_file checks each line before calling this.
void Apply_terms(int16_t n, const std::string& line) {
  const auto it = Targets().find(n);
  if (it == Targets().end()) return;

  const std::string counted = Utf8_prefix(line, Term_line_limit);
  const size_t semicolon = counted.find(';');
  const std::string text =
      semicolon == std::string::npos ? std::string() : counted.substr(0, semicolon);

  for (const Target& t : it->second) {
    // Message texts belong to no window, so they are handled before the window lookup.
    if (t.kind == Target::Text) {
      UI_text(t.term) = text;
      if (const int i = UI_text_index(t.term); i >= 0) UI_text_set_by_file()[static_cast<size_t>(i)] = true;
      continue;
    }
    Form_model* w = Window(t.window);
    // Only this target is skipped; the others of the same term, perhaps in another window, are
    // still set.
    if (!w) continue;
    switch (t.kind) {
      case Target::Menu:
        // The main window's caption is no term: its first menu tells the
        // language its texts are read in.
        if (t.menu_path == std::vector<int>{1}) Mark_retitled(t.window, text != Built_in_first_menu());
        if (Ui_menu_item* item = Main_menu_at(*w, t.menu_path)) item->caption = text;
        break;
      case Target::Caption:
        // Compares with the built-in caption and not the current one, so applying the same term
        // again gives the same mark.
        Mark_retitled(t.window, text != w->Built_in_caption());
        w->caption = text;
        break;
      case Target::Component:
        w->Comp(t.name).text = text;
        break;
      case Target::Title:
        w->Grid(t.name).Set_title(static_cast<size_t>(t.column), text);
        break;
      case Target::Header:
        w->Grid(t.name).Set_header(static_cast<size_t>(t.column), text);
        break;
      // Never reached, as Text targets leave the loop round above; it keeps the switch complete
      // over all kinds.
      case Target::Text:
        break;
    }
  }
}

// Covers the StringGrid headers only; the DBGrid titles get no default here. It overwrites
// whatever headers are there, so it has to run before the terms are applied, and a column without
// a usable term then shows its default.
void Set_default_grid_titles() {
  struct Defaults {
    const char* window;
    const char* grid;
    std::vector<const char*> cells;
  };
  static const Defaults all[] = {
      {"TForm4_downdevice_state",
       "StringGrid1",
       {"Kanal", "Kontr.", "Port", "Link aadr.", "Kommentaar", "Vigu", "Seisund"}},
      {"TForm4_downdevice_state", "StringGrid2", {"Vigade nullimine"}},
      {"TForm8_upper_channels", "StringGrid1", {"Kanal", "Port", "Kommentaar", "Seisund"}},
      {"TForm5_ralvo_objects",
       "StringGrid1",
       {"Kontr.", "Kontr. aadr.", "Retr. aadr.", "Tüüp", "Sisend", "Väärtus"}},
      {"TForm3_IEC_objects",
       "StringGrid1",
       {"ID", "Tüüp", "AT k.", "AT obj.", "ÜT k.", "ÜT obj.", "Nimi", "IEC tüüp", "Väärtus",
        "Staat.", "Aeg", "Muutusi"}},
      {"TForm3_IEC_objects", "StringGrid2", {"Muutuste nullimine"}},
      {"TForm6_ralvo_events",
       "StringGrid1",
       {"Kontr.", "Link.a.", "Jrk.nr.", "Kuupäev", "Kellaaeg", "Sündmus", "Objekt"}},
      {"TForm17_IEC_converter_config",
       "StringGrid1",
       {"Nr.", "Aadress", "Obj. kokku", "AI-de arv.", "BI-de arv.", "CNT-de arv"}},
      {"TForm17_IEC_converter_config",
       "StringGrid2",
       {"Nr.", "Seade", "Tüüp", "Obj. aadr.", "Töös", "Abs. loks"}},
  };
  for (const Defaults& d : all) {
    Form_model* w = Window(d.window);
    if (!w) continue;
    Ui_grid& g = w->Grid(d.grid);
    // The list counts from 0 and the grid columns from 1: "Kontr.", at index 1 of the first list,
    // goes to column 2.
    for (size_t c = 0; c < d.cells.size(); ++c) g.Set_header(c + 1, d.cells[c]);
  }
}

namespace {
// Why a term line of the file cannot be used; empty when it can. A line
// the program cannot use keeps the built-in text: an empty caption would
// take a whole menu off the screen.
std::string Unusable_term_line(const std::string& raw, const std::string& line) {
  // Looks at the line as it was before conversion. This test comes first, so such a line is
  // refused even when it has a semicolon in place.
  if (raw.find('\0') != std::string::npos || raw.find('\xFF') != std::string::npos)
    return "it holds a NUL or 0xFF octet";
  // Uses the same prefix as Apply_terms, so a line accepted here has its semicolon where that
  // looks for it. A semicolon as character 255 passes; as character 256 it leads to the last
  // reason below.
  if (Utf8_prefix(line, Term_line_limit).find(';') != std::string::npos) return "";
  if (line.find(';') == std::string::npos) return "no \";\" ends its text";
  return "no \";\" in its first " + std::to_string(Term_line_limit) + " characters";
}

// A file far larger than its terms can be is not one.
constexpr int64_t Terms_file_max_bytes = int64_t{1} << 20;
}  // namespace

// Message texts and captions set by an earlier load are not reset here, so a term that the file no
// longer gives keeps its earlier value unless Reset_UI_texts or the owner of the window restores
// it.
void Load_terms_file() {
  Set_default_grid_titles();
  Retitled_windows().clear();

  const std::string path = Working_folder + "terms.txt";
  std::string bytes, error;
  // A missing file is no error and logs nothing; a file that is there but cannot be read is
  // logged. Either way the function goes on to the menus at its end.
  if (File_exists(path) && !Read_binary_file(path, bytes, Terms_file_max_bytes, error)) {
    Write_cs_log("terms.txt not read, the built-in texts kept: " + error);
  } else if (File_exists(path)) {
    // Read as the configuration files from other programs are: UTF-8 when
    // it is valid UTF-8 (a byte order mark or not), else Windows-1257. The
    // raw lines tell the octets no text holds.
    bool utf8 = false;
    const std::vector<std::string> lines = Split_text_lines(Text_to_utf8(bytes, utf8));
    const std::vector<std::string> raw = Split_text_lines(bytes);
    std::vector<std::string> ignored;
    size_t more_ignored = 0;
    int n = 0;
    // The same index must mean the same line in both lists, so the loop stops at the end of the
    // shorter one.
    for (size_t k = 0; k < lines.size() && k < raw.size(); ++k) {
      const std::string& line = lines[k];
      // Blank lines and lines starting with a semicolon take no number. With the lines "; note",
      // "Fail;", an empty one, "*" and "Vaade;", the first text is term 1, the star uses up 2 and
      // the last text is term 3.
      if (line.empty() || line[0] == ';') continue;
      // Counted before the checks below, so a starred or unusable line still uses up its number
      // and the terms after it do not shift.
      ++n;
      // Every number beyond the 16-bit range sets nothing anyway; stop
      // rather than let the count wrap into numbers that do.
      if (n > std::numeric_limits<int16_t>::max()) break;
      if (line[0] == '*') continue;
      const std::string why = Unusable_term_line(raw[k], line);
      if (why.empty()) {
        Apply_terms(static_cast<int16_t>(n), line);
      } else if (ignored.size() < 10) {
        // Gives the line's place in the file as well as its term number, since the two drift apart
        // with every uncounted line. Ten lines are described and the rest merely counted, which
        // keeps the log entry short.
        ignored.push_back(std::to_string(k + 1) + " (term " + std::to_string(n) + ": " + why + ")");
      } else {
        ++more_ignored;
      }
    }
    if (n == 0) Write_cs_log("terms.txt holds no term: the built-in texts kept");
    if (!ignored.empty()) {
      std::string text = "terms.txt lines ignored, their built-in texts kept: ";
      for (size_t i = 0; i < ignored.size(); ++i) text += (i ? ", " : "") + ignored[i];
      if (more_ignored) text += " and " + std::to_string(more_ignored) + " more";
      Write_cs_log(text);
    }
  }

  // Runs whatever became of the file, so the first four menus, whose captions are terms 1, 12, 15
  // and 19, are shown even without one.
  if (Form_model* main = Window("TForm2_main")) {
    for (size_t i = 0; i < main->menu.size() && i < 4; ++i) main->menu[i].visible = true;
  }
}
