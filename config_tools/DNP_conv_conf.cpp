#include "config_tools/DNP_conv_conf.h"

#include <algorithm>
#include <cctype>

#include "config_tools/Ralvo_module.h"
#include "core/Common.h"
#include "core/Hand_over.h"
#include "core/Settings_file.h"
#include "core/UI_terms.h"
#include "platform/Files.h"
#include "screens/Dialogs.h"
#include "screens/Table_editor.h"

namespace {
TForm17_IEC_converter_config* the_window = nullptr;

enum Converter_term : int {
  T_no_number = 275,
  T_sending = 276,
  T_asking = 277,
  T_read_failed = 279,
  T_write_failed = 280,
  T_timed_out = 281,
  T_backup_failed = 283,
  T_restore_failed = 284,
  T_cancelled = 286,
};
const char* const Window_name = "TForm17_IEC_converter_config";
// The window's own messages, in its language: Estonian as built, English
// once the terms file retitled it into another language.
struct Own_texts {
  const char* table_error;
  const char* device;   // after a device's number
  const char* missing;  // after that: objects its row asks for and the grid lacks
  const char* row;      // after an object row's number
  const char* refused;
  const char* link_lost;  // the link to the controller went while it read
  const char* owed_before;  // the wait of a write held back for an owed answer
  const char* owed_after;
};
constexpr Own_texts Estonian_texts{"Viga tabelite lugemisel!",
                                   ". seade",
                                   ": puuduvaid objekte ",
                                   ". rida",
                                   "Kontroller keeldus lugemisest!",
                                   "Ühendus kontrolleriga katkes!",
                                   "Ootan kontrolleri vastust eelmisele kirjutamisele (kuni ",
                                   " s)"};
constexpr Own_texts English_texts{"Error reading the tables!",
                                  " device",
                                  ": objects missing ",
                                  " row",
                                  "The controller refused the read!",
                                  "The connection to the controller was lost!",
                                  "Waiting for the controller to answer the previous write (up to ",
                                  " s)"};
const Own_texts& Own() { return Window_retitled_by_terms(Window_name) ? English_texts : Estonian_texts; }
std::string Own_owed_wait_text(int32_t seconds) {
  return Own().owed_before + std::to_string(seconds) + Own().owed_after;
}
const char* const Question = "Kas soovid konfiguratsiooni üle kirjutada ?";

const char* const Read_status = "Label_read_status";
const char* const Common_status = "Label_common_status";
const char* const Device_status = "Label_device_status";
const char* const Devices = "StringGrid1";
const char* const Objects = "StringGrid2";

using Texts = std::vector<std::string>;
const Texts Speed_list = {"0 (9600)", "1 (200)",  "2 (300)",  "3 (600)",   "4 (1200)",
                         "5 (2400)", "6 (4800)", "7 (9600)", "8 (19200)", "9 (38400)"};
const Texts Speed_texts = {"0 - 9600", "1 - 200",  "2 - 300",  "3 - 600",   "4 - 1200",
                          "5 - 2400", "6 - 4800", "7 - 9600", "8 - 19200", "9 - 38400"};
const Texts Lines_texts = {"0 - No", "1 - RTS/CTS", "2 - Offline RTS"};
const Texts Parity_texts = {"0 - No parity", "1 - Odd parity", "2 - Even parity"};
const Texts Control_texts = {"0 - Select & execute", "1 - Direct execute"};
// The lists the operator picks from.
const Texts Dnp_speed_list(Speed_list.begin(), Speed_list.begin() + 9);
const Texts Lines_list = {"0 - Online", "1 - Online RTS/CTS", "2 - Offline RTS"};
const Texts Dnp_lines_list = {"0 - Online", "1 - Online RTS/CTS"};
const Texts Parity_list = {"0 - No", "1 - Odd", "2 - Even", "16 - No; 2 SB", "17 - Odd; 2 SB", "18 - Even; 2 SB"};

const Texts* Picks_of(int word) {
  switch (word) {
    case 1: return &Speed_list;
    case 7: return &Lines_list;
    case 8: case 18: return &Parity_list;
    case 17: return &Dnp_speed_list;
    case 19: return &Dnp_lines_list;
    case 24: return &Control_texts;
    default: return nullptr;
  }
}

enum class Coding : uint8_t { Leading, Digits_minus_one, Digits, Version };
struct Common_control {
  int word;
  const char* component;
  // The caption before it, and the name the terms file addresses it by.
  const char* caption;
  const char* label;
  Coding coding;
  const Texts* read_back;  // nullptr: decimal digits
  int places;
};
// In the order of the copy file's lines 2, 3 and 8 to 22. The captions'
// names are those the terms file gives their texts by; "Ver.:" reads the
// same in every language and has no term.
const Common_control Controls[] = {
    {1, "ComboBox1", "Label1", "IEC kiirus:", Coding::Leading, &Speed_texts, 10},
    {2, "Edit1", "Label3", "IEC link aadr.:", Coding::Digits_minus_one, nullptr, 3},
    {7, "ComboBox2", "Label4", "IEC juhtliinid:", Coding::Leading, &Lines_texts, 16},
    {8, "ComboBox3", "Label5", "IEC paarsus:", Coding::Leading, &Parity_texts, 16},
    {9, "Label_version", "Label_w9", "Ver.:", Coding::Version, nullptr, 8},
    {10, "Edit2", "Label6", "Viide:", Coding::Digits, nullptr, 3},
    {17, "ComboBox4", "Label8", "DNP kiirus:", Coding::Leading, &Speed_texts, 10},
    {18, "ComboBox5", "Label7", "DNP paarsus:", Coding::Leading, &Parity_texts, 16},
    {19, "ComboBox6", "Label9", "DNP juhtliinid:", Coding::Leading, &Lines_texts, 16},
    {20, "Edit3", "Label22", "DNP link aadr.:", Coding::Digits, nullptr, 3},
    {21, "Edit4", "Label23", "Küsitluse periood [ms]:", Coding::Digits, nullptr, 3},
    {22, "Label_devices", "Label24", "Seadmete arv:", Coding::Digits, nullptr, 3},
    {23, "Label_objects", "Label10", "Objektide arv kokku:", Coding::Digits, nullptr, 4},
    {24, "ComboBox7", "Label11", "Juhtimiste tüüp:", Coding::Leading, &Control_texts, 20},
    {25, "Edit5", "Label12", "Juhtimise pulsse:", Coding::Digits, nullptr, 3},
    {26, "Edit6", "Label18", "Lühike pulss [ms]:", Coding::Digits, nullptr, 4},
    {27, "Edit7", "Label26", "Pikk pulss [ms]:", Coding::Digits, nullptr, 4},
};

// Device slots: AI 48 from word 9, CNT 8 from word 105, BI 6 from word 121.
struct Slot_kind {
  const char* type;
  int first_word;
  int slots;
  int count_word;  // the device word that counts them
};
constexpr Slot_kind Slot_kinds[] = {{"AI", 9, 48, 3}, {"CNT", 105, 8, 5}, {"BI", 121, 6, 4}};
static_assert(Converter_devices * (Slot_kinds[0].slots + Slot_kinds[1].slots + Slot_kinds[2].slots) ==
              Converter_copy_max_objects);
constexpr uint16_t Not_in_use = 0x8000;
constexpr uint16_t Empty_address = 0xFFFF;
// Rows of objects the window opens with room for.
constexpr int Object_rows_shown = 24;

std::string Trim_blanks(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

// An object row's type cell names this kind of slot ("AI", "CNT", "BI"),
// as typed: blanks and the letters' case aside.
bool Is_type(const std::string& cell, const char* type) {
  std::string t = Trim_blanks(cell);
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t == type;
}

Converter_row Split_row(const std::string& line) {
  Converter_row r{};
  size_t start = 0;
  for (size_t c = 0; c < 6; ++c) {
    const size_t comma = line.find(',', start);
    if (comma == std::string::npos) break;  // a piece after the last comma is dropped
    r[c] = Trim_blanks(line.substr(start, comma - start));
    start = comma + 1;
  }
  return r;
}

std::string Join_row(const Converter_row& r) {
  std::string s;
  for (const std::string& c : r) s += c + ", ";
  return s;
}

std::vector<std::string> Split_lines(const std::string& text) { return Split_text_lines(text); }

std::string Read_back(const Common_control& c, uint16_t word) {
  const auto v = static_cast<int16_t>(word);
  if (c.coding == Coding::Version) return Converter_version_text(word);
  // The word is the address less one, the whole word: 0xFFFF is 65536, as
  // the box takes it back.
  if (c.coding == Coding::Digits_minus_one) return std::to_string(int32_t{word} + 1);
  if (c.read_back && v >= 0 && static_cast<size_t>(v) < c.read_back->size()) return (*c.read_back)[v];
  return std::to_string(c.read_back ? v : static_cast<int32_t>(word));
}

// What a box of digits can hold: its word, the IEC link address one more
// (its word is the address less one).
Value_range Box_range(const Common_control& c) {
  return c.coding == Coding::Digits_minus_one ? Value_range{1, 0x10000, 0} : Value_range{0, 0xFFFF, 0};
}

// A box's number: its digits alone, an empty box 0; nothing for any other
// character or a number past the box's range. Dropping a sign or a letter
// would send a value the operator did not type.
std::optional<int64_t> Box_number(const Common_control& c, const std::string& text) {
  int64_t v = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
    if (v > 0x10000) return std::nullopt;
  }
  const Value_range r = Box_range(c);
  if (static_cast<double>(v) < r.least || static_cast<double>(v) > r.greatest) return std::nullopt;
  return v;
}

// A value of the window in a word; false when it does not fit.
bool Word_of(const Common_control& c, const std::string& text, uint16_t& word) {
  int64_t v = 0;
  switch (c.coding) {
    case Coding::Leading: v = Leading_value(text); break;
    case Coding::Digits_minus_one:
    case Coding::Digits: {
      const std::optional<int64_t> n = Box_number(c, text);
      if (!n) return false;
      v = c.coding == Coding::Digits_minus_one ? *n - 1 : *n;
      break;
    }
    case Coding::Version: {
      // Nothing read yet: the word goes as the image holds it.
      if (text.empty()) {
        word = Converter_common_words[c.word].Value;
        return true;
      }
      const std::optional<uint16_t> w = Converter_version_word(text);
      if (!w) return false;
      word = *w;
      return true;
    }
  }
  if (!Fits_word(v)) return false;
  word = static_cast<uint16_t>(v);
  return true;
}

// Where a copy of the window is saved to or loaded from.
File_question Copy_file_question() {
  File_question q;
  q.filter = "Text file|*.txt";
  q.default_extension = "txt";
  q.folder = Conf.data_path.empty() ? Working_folder : Conf.data_path;
  return q;
}

const char* const device_titles[] = {"Nr.", "Aadress", "Obj. kokku", "AI-de arv.", "BI-de arv.", "CNT-de arv"};
const char* const object_titles[] = {"Nr.", "Seade", "Tüüp", "Obj. aadr.", "Töös", "Abs. loks"};

// What the converter's word keeps of a grid column: the device words and an
// object's address whole (read back 0..65535), an object's deadband 15 bits
// beside its not-in-use bit. nullopt: the column is not a number of a word.
std::optional<Value_range> Column_range(bool devices, size_t column) {
  if (devices && column >= 1 && column <= 5) return Value_range{0, 0xFFFF, 0};
  if (!devices && column == 3) return Value_range{0, 0xFFFF, 0};
  if (!devices && column == 5) return Value_range{0, 0x7FFF, 0};
  return std::nullopt;
}

// The number of a cell as the download reads its digits, with the sign
// typed before them; nullopt without a digit.
std::optional<double> Typed_number(const std::string& cell) {
  double v = 0;
  bool digit = false;
  for (const char ch : cell)
    if (ch >= '0' && ch <= '9') {
      digit = true;
      if (v < 1e12) v = v * 10 + (ch - '0');
    }
  if (!digit) return std::nullopt;
  const std::string t = Trim_blanks(cell);
  return !t.empty() && t[0] == '-' && v != 0 ? -v : v;
}

// A cell's number for a device word; nothing when it does not fit.
std::optional<uint16_t> Cell_word(const std::string& cell) {
  const int64_t v = Digits_to_int(cell);
  if (!Fits_word(v)) return std::nullopt;
  return static_cast<uint16_t>(v);
}
}  // namespace

std::string Converter_version_text(uint16_t word) {
  const std::string high = Byte_to_hex2(static_cast<uint8_t>(word >> 8));
  return high.substr(0, 1) + "." + high.substr(1) + "." + Byte_to_hex2(static_cast<uint8_t>(word & 0xFF));
}

std::optional<uint16_t> Converter_version_word(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != '.') hex += c;
  if (hex.empty() || hex.size() > 4) return std::nullopt;
  uint32_t v = 0;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return static_cast<uint16_t>(v);
}

std::optional<Converter_copy> Parse_converter_copy(const std::string& text, std::string& why) {
  const std::vector<std::string> lines = Split_lines(text);
  const auto at_line = [](size_t index) { return " (line " + std::to_string(index + 1) + ")"; };
  const std::pair<size_t, const char*> headers[] = {{0, "[Common]"}, {33, "[DNP devices]"}, {40, "[Objects]"}};
  for (const auto& [index, header] : headers) {
    if (lines.size() <= index) {
      why = "the copy ends before \"" + std::string(header) + "\"" + at_line(index);
      return std::nullopt;
    }
    if (lines[index] != header) {
      why = "\"" + std::string(header) + "\" is missing" + at_line(index);
      return std::nullopt;
    }
  }
  // A last row without its line break and short of its six cells is where
  // the file was cut, not a row of the window.
  if (lines.size() > 41 && !text.empty() && text.back() != '\n' &&
      std::count(lines.back().begin(), lines.back().end(), ',') < 6) {
    why = "the copy ends inside an object row" + at_line(lines.size() - 1);
    return std::nullopt;
  }
  // No more rows than the converter has places for objects: the window
  // takes every row it is given. A last line break leaves no row of its
  // own; an empty line after it is one.
  if (lines.size() > 41 + size_t{Converter_copy_max_objects}) {
    why = "the copy holds more object rows than the converter's " + std::to_string(Converter_copy_max_objects) +
          at_line(41 + Converter_copy_max_objects);
    return std::nullopt;
  }
  Converter_copy c;
  c.common[1] = lines[1];
  c.common[2] = lines[2];
  for (size_t i = 2; i < std::size(Controls); ++i) c.common[Controls[i].word] = lines[7 + (i - 2)];
  for (int d = 0; d < 6; ++d) c.devices[d] = Split_row(lines[34 + d]);
  for (size_t i = 41; i < lines.size(); ++i) c.objects.push_back(Split_row(lines[i]));
  return c;
}

std::optional<Converter_copy> Parse_converter_copy(const std::string& text) {
  std::string why;
  return Parse_converter_copy(text, why);
}

std::string Converter_copy_text(const Converter_copy& copy) {
  std::vector<std::string> lines{"[Common]"};
  auto text = [&](int w) {
    const auto i = copy.common.find(w);
    return i == copy.common.end() ? std::string() : i->second;
  };
  lines.push_back(text(1));
  lines.push_back(text(2));
  for (int i = 0; i < 4; ++i) lines.push_back("0");
  for (size_t i = 2; i < std::size(Controls); ++i) lines.push_back(text(Controls[i].word));
  for (int i = 0; i < 11; ++i) lines.push_back("0");
  lines.push_back("[DNP devices]");
  for (const Converter_row& r : copy.devices) lines.push_back(Join_row(r));
  lines.push_back("[Objects]");
  for (const Converter_row& r : copy.objects) lines.push_back(Join_row(r));
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

TForm17_IEC_converter_config* Converter_window() { return the_window; }

TForm17_IEC_converter_config::TForm17_IEC_converter_config()
    : Screen_model(Window_name, "DNP - IEC konverteri konfigureerimine") {
  the_window = this;
  Comp("Label13").text = "Kontr. nr.:";
  Comp("MaskEdit1").text = "___";
  const std::pair<const char*, const char*> buttons[] = {
      {"Button1", "Loe kontrollerist"}, {"Button2", "Lae üldine konfig."}, {"Button3", "Lae kontr. konfig."},
      {"Button4", "Lae obj. konfig"},   {"Button5", "Katkesta"},           {"Button6", "Tee koopia"},
      {"Button7", "Loe koopiast"}};
  for (const auto& [name, text] : buttons) Comp(name).text = text;
  for (int q = 0; q < 3; ++q) {
    const std::string n = std::to_string(q + 1);
    Comp("Panel" + n + "_text").text = Question;
    Comp("Panel" + n).visible = false;
    Comp("Jah" + n).text = "Jah";
    Comp("Ei" + n).text = "Ei";
    Screen_layout content;
    content.labels = {"Panel" + n + "_text"};
    content.buttons = {"Jah" + n, "Ei" + n};
    layout_.panels.push_back({"Panel" + n, content, "#ffffc0"});
    // Under its button, which has no room below it: the placing puts it over
    // the grid above the button, so the row of buttons and the status lines
    // under it stay free.
    Screen_place place;
    place.anchor = q == 0 ? "Button2" : q == 1 ? "Button3" : "Button4";
    Set_place("Panel" + n, place);
  }
  for (const char* b : {"ProgressBar1", "ProgressBar2", "ProgressBar3"}) Comp(b).visible = false;
  layout_.progress_bars = {"ProgressBar1", "ProgressBar2", "ProgressBar3"};
  for (const char* s : {Read_status, Common_status, Device_status}) Comp(s).text = "";
  layout_.edits = {{"MaskEdit1", "Label13", 3, "999;_"}};
  for (const Common_control& c : Controls) {
    const std::string label = c.caption;
    Comp(label).text = c.label;
    if (c.component[0] == 'L') {
      Comp(c.component).text = "";
      layout_.label_rows.push_back({label, c.component});
    } else if (const Texts* picks = Picks_of(c.word)) {
      List(c.component).items = *picks;
      layout_.lists.push_back({c.component, label, c.component});
      Set_text(c.component, (*picks)[c.word == 1 || c.word == 17 ? 7 : 0]);
    } else {
      Comp(c.component).text = "";
      Screen_edit edit{c.component, label, c.places + 2};
      edit.on_change = std::string(c.component) + "Change";
      layout_.edits.push_back(edit);
    }
  }
  Ui_grid& d = Grid(Devices);
  d.row_count = 7;
  d.column_count = 6;
  for (int r = 1; r <= 6; ++r) d.Set_cell(0, static_cast<size_t>(r), std::to_string(r));
  Set_row_count(Devices, 6);
  Ui_grid& o = Grid(Objects);
  o.column_count = 6;
  Set_row_count(Objects, 0);
  layout_.grids = {{Devices, {30, 60, 70, 70, 70, 70}, true, ""}, {Objects, {40, 45, 40, 70, 40, 70}, true, ""}};
  layout_.buttons = {"Button1", "Button2", "Button3", "Button4", "Button5", "Button6", "Button7"};
  for (size_t c = 0; c < 6; ++c) {
    d.Set_header(c + 1, device_titles[c]);
    o.Set_header(c + 1, object_titles[c]);
  }
  layout_.grids[0].fixed_columns = 1;
  // The six devices always whole; the objects take the room left, a
  // screenful of them even before a read fills them in.
  layout_.grids[0].all_rows = true;
  layout_.grids[1].room_rows = Object_rows_shown;
  layout_.stack_grids = true;
  // The settings side by side, so that the grids get the window's height,
  // within the screen's width: the IEC side and its commands, the DNP side,
  // what the converter tells and its pulses.
  layout_.field_columns = {
      {"MaskEdit1", "ComboBox1", "Edit1", "ComboBox2", "ComboBox3", "ComboBox7"},
      {"ComboBox4", "ComboBox5", "ComboBox6", "Edit3", "Edit4", "Edit2"},
      {"Label_w9", "Label24", "Label10", "Edit5", "Edit6", "Edit7"}};
  layout_.notes = {Read_status, Common_status, Device_status};
  layout_.notes_in_row = true;
  Timer1.Set_handler([this] { Timer1Timer(); });
}

TForm17_IEC_converter_config::~TForm17_IEC_converter_config() {
  if (the_window == this) the_window = nullptr;
}

std::string TForm17_IEC_converter_config::Control_of(int word) {
  for (const Common_control& c : Controls)
    if (c.word == word) return c.component;
  return "";
}

void TForm17_IEC_converter_config::Say(const std::string& line, const std::string& text) {
  Comp(line).text = text;
  Changed_something();
}

Converter_row TForm17_IEC_converter_config::Device_row(int d) {
  Converter_row r{};
  const Ui_grid* g = &Grid(Devices);
  for (size_t c = 0; c < 6 && g; ++c) r[c] = g->Cell(c, static_cast<size_t>(d));
  return r;
}

void TForm17_IEC_converter_config::Set_device_row(int d, const Converter_row& cells) {
  Ui_grid& g = Grid(Devices);
  for (size_t c = 0; c < 6; ++c) g.Set_cell(c, static_cast<size_t>(d), cells[c]);
  Changed_something();
}

// Words 22 and 23 as the device rows give them, walked as the device
// download walks them: up to the first row without objects.
void TForm17_IEC_converter_config::Count_devices() {
  int devices = 0, objects = 0;
  for (int d = 1; d <= Converter_devices; ++d) {
    const int count = Digits_to_int(Device_row(d)[2]);
    if (count == 0) break;
    ++devices;
    objects += count;
  }
  Comp(Control_of(22)).text = std::to_string(devices);
  Comp(Control_of(23)).text = std::to_string(objects);
  Changed_something();
}

void TForm17_IEC_converter_config::Cell_before_edit(const std::string& grid, size_t column, size_t row) {
  editing_ = {grid, column, row, Grid(grid).Cell(column, row)};
}

void TForm17_IEC_converter_config::Cell_edited(const std::string& grid, size_t column, size_t row) {
  // A number its word cannot hold is refused where it is typed: the cell
  // gets back what it held, and nothing else is sent than what is shown.
  if (const std::optional<Value_range> range = Column_range(grid == Devices, column)) {
    Ui_grid& g = Grid(grid);
    const std::optional<double> v = Typed_number(g.Cell(column, row));
    // The column by the title the window shows (the terms file may give it).
    std::string title = g.Cell(column, 0);
    if (title.empty()) title = grid == Devices ? device_titles[column] : object_titles[column];
    if (v && !Check_range(*v, title, *range, Window_editor_texts(Window_name))) {
      const bool same = editing_.grid == grid && editing_.column == column && editing_.row == row;
      g.Set_cell(column, row, same ? editing_.text : "");
      Changed_something();
    }
  }
  // A read or a copy shows the counts it brought; the operator's rows
  // count again.
  if (grid == Devices) Count_devices();
}

std::vector<Converter_row> TForm17_IEC_converter_config::Object_rows() {
  std::vector<Converter_row> v;
  const Ui_grid* g = &Grid(Objects);
  for (size_t r = 1; r <= Row_count(Objects) && g; ++r) {
    Converter_row row{};
    for (size_t c = 0; c < 6; ++c) row[c] = g->Cell(c, r);
    v.push_back(row);
  }
  return v;
}

void TForm17_IEC_converter_config::Set_object_rows(const std::vector<Converter_row>& rows) {
  Ui_grid& g = Grid(Objects);
  g.cells.clear();
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < 6; ++c) g.Set_cell(c, r + 1, rows[r][c]);
  g.row_count = rows.size() + 1;
  Set_row_count(Objects, rows.size());
}

void TForm17_IEC_converter_config::Show() {
  if (!visible) {
    Timer1.Set_enabled(true);
    Converter_read_active = 0;
  }
  Screen_model::Show();
}

void TForm17_IEC_converter_config::Hide() {
  const bool pending = transfer_.Running() || transfer_.read_countdown > 0 ||
                       transfer_.write_countdown > 0 || question_[0] || question_[1] || question_[2];
  if (!pending) Timer1.Set_enabled(false);
  Screen_model::Hide();
}

int TForm17_IEC_converter_config::Bar(const std::string& name) const {
  const auto i = bars_.find(name);
  return i == bars_.end() ? -1 : i->second;
}

void TForm17_IEC_converter_config::Show_bar(const std::string& name) {
  bars_[name] = 0;
  Comp(name).visible = true;
}

void TForm17_IEC_converter_config::Hide_bar(const std::string& name) {
  bars_.erase(name);
  Comp(name).visible = false;
}

void TForm17_IEC_converter_config::Set_bar(Tool_bar bar, int position) {
  const char* name = bar == Tool_bar::Converter_common ? "ProgressBar2" : bar == Tool_bar::Converter_devices
                                                                              ? "ProgressBar3"
                                                                              : "ProgressBar1";
  bars_[name] = std::clamp(position, 0, 100);
  Comp(name).visible = true;
  Changed_something();
}

void TForm17_IEC_converter_config::Set_text(const std::string& control, const std::string& text) {
  Comp(control).text = text;
  accepted_[control] = text;
  // A list shows the entry of the same number (a read gives other texts).
  Screen_model::List_state& l = List(control);
  l.index = -1;
  for (size_t i = 0; i < l.items.size(); ++i)
    if (l.items[i] == text) l.index = static_cast<int>(i);
  if (l.index < 0 && !text.empty())
    for (size_t i = 0; i < l.items.size(); ++i)
      if (Leading_value(l.items[i]) == Leading_value(text)) l.index = static_cast<int>(i);
  Changed_something();
}

namespace {
// The common control of a box of digits; nullptr for any other component.
const Common_control* Box_of(const std::string& component) {
  for (const Common_control& c : Controls)
    if (c.component == component && (c.coding == Coding::Digits || c.coding == Coding::Digits_minus_one)) return &c;
  return nullptr;
}
}  // namespace

std::string TForm17_IEC_converter_config::Box_refusal(const std::string& component, const std::string& text) {
  const Common_control* c = Box_of(component);
  if (!c) return {};
  // The caption drawn before the box, as the window shows it (its terms
  // may have renamed it), its colon left to the refusal.
  std::string name = c->label;
  for (const Screen_edit& e : layout_.edits)
    if (e.name == component && !e.label.empty()) name = Comp(e.label).text;
  while (!name.empty() && (name.back() == ':' || name.back() == ' ')) name.pop_back();
  return Range_refusal(name + " \"" + text + "\"", Box_range(*c), Window_editor_texts(Window_name));
}

void TForm17_IEC_converter_config::Box_typed(const std::string& component) {
  const Common_control* c = Box_of(component);
  if (!c) return;
  std::string& text = Comp(component).text;
  // An emptied box is the operator starting again; the download refuses it
  // if its word needs a number there.
  if (text.empty() || Box_number(*c, text)) {
    accepted_[component] = text;
    return;
  }
  const std::string typed = text;
  text = accepted_[component];
  Changed_something();
  Dialogs().Message(Box_refusal(component, typed));
}

bool TForm17_IEC_converter_config::Handle(const std::string& h) {
  if (h.size() > 6 && h.compare(h.size() - 6, 6, "Change") == 0 && Box_of(h.substr(0, h.size() - 6))) {
    Box_typed(h.substr(0, h.size() - 6));
    return true;
  }
  if (h.rfind("ComboBox", 0) == 0) {
    const Screen_model::List_state& l = List(h);
    if (l.index >= 0 && static_cast<size_t>(l.index) < l.items.size()) Comp(h).text = l.items[static_cast<size_t>(l.index)];
    Changed_something();
    return true;
  }
  if (h == "Button1") Read_click();
  else if (h == "Button2") Ask(0, Common_status);
  else if (h == "Button3") Ask(1, Device_status);
  else if (h == "Button4") Ask(2, Device_status);
  else if (h == "Button5") Cancel();
  else if (h == "Button6") Save_copy();
  else if (h == "Button7") Load_copy();
  else if (h.size() == 4 && h.rfind("Jah", 0) == 0 && h[3] >= '1' && h[3] <= '3') Answered(h[3] - '1', true);
  else if (h.size() == 3 && h.rfind("Ei", 0) == 0 && h[2] >= '1' && h[2] <= '3') Answered(h[2] - '1', false);
  else return false;
  Changed_something();
  return true;
}

bool TForm17_IEC_converter_config::Start(bool write, const std::string& status) {
  transfer_.window = caption;
  const Conf_request_result r = transfer_.Start(Comp("MaskEdit1").text, write, [&] {
    if (write) {
      Converter_common_write = sent_common_ ? 1 : 0;
      Converter_devices_write = sent_devices_ ? 1 : 0;
      if (sent_common_)
        for (auto& w : Converter_common_words) w.Confirmed = 0;
      if (sent_devices_)
        for (auto& d : Converter_device_words)
          for (auto& w : d) w.Confirmed = 0;
    } else {
      for (auto& w : Converter_common_words) w.Confirmed = 0;
      for (auto& d : Converter_device_words)
        for (auto& w : d) w.Confirmed = 0;
      Tool_words_expected = 960;
      Converter_read_active = 1;
    }
  });
  if (r == Conf_request_result::No_controller) return false;
  if (r != Conf_request_result::Requested) {
    Say(status, r == Conf_request_result::No_number ? UI_text(T_no_number) : Conf_request_text(r));
    return false;
  }
  Show_bar(write ? (sent_common_ ? "ProgressBar2" : "ProgressBar3") : "ProgressBar1");
  Say(status, UI_text(write ? T_sending : T_asking));
  return true;
}

void TForm17_IEC_converter_config::Cancel() {
  Tool_transfer& t = transfer_;
  if (!t.Running() && t.read_countdown == 0 && t.write_countdown == 0) return;
  const bool reading = t.read_active || t.read_countdown > 0;
  for (const char* b : {"ProgressBar1", "ProgressBar2", "ProgressBar3"}) Hide_bar(b);
  Say(reading ? Read_status : sent_common_ ? Common_status : Device_status, UI_text(T_cancelled));
  t.read_active = false;
  t.read_countdown = 0;
  sent_common_ = sent_devices_ = false;
  Clear_converter_request();
}

void TForm17_IEC_converter_config::Read_click() {
  if (transfer_.Running()) return;
  Say(Read_status, "");
  if (!Typed_controller_number(Comp("MaskEdit1").text)) return Say(Read_status, UI_text(T_no_number));
  sent_common_ = sent_devices_ = false;
  Start(false, Read_status);
}

void TForm17_IEC_converter_config::Ask(int q, const std::string& status) {
  if (transfer_.Running()) return;
  if (!Typed_controller_number(Comp("MaskEdit1").text)) return Say(status, UI_text(T_no_number));
  question_[q] = true;
  answer_[q] = -1;
  const std::string n = std::to_string(q + 1);
  Comp("Panel" + n).visible = true;
  Timer1.Set_enabled(true);
}

void TForm17_IEC_converter_config::Answered(int q, bool yes) {
  if (question_[q]) answer_[q] = yes ? 1 : 0;
}

void TForm17_IEC_converter_config::Download_common() {
  if (transfer_.Running()) return;
  uint16_t words[Converter_common_count + 1] = {};
  for (const Common_control& c : Controls) {
    if (!Word_of(c, Comp(c.component).text, words[c.word])) {
      const std::string range = Box_refusal(c.component, Comp(c.component).text);
      return Say(Common_status, range.empty() ? Comp(c.caption).text + " \"" + Comp(c.component).text + "\"" : range);
    }
  }
  for (const Common_control& c : Controls) Converter_common_words[c.word].Value = words[c.word];
  sent_common_ = true;
  sent_devices_ = false;
  if (!Start(true, Common_status)) sent_common_ = false;
}

void TForm17_IEC_converter_config::Download_devices(bool from_objects) {
  if (transfer_.Running()) return;
  // Packed aside: a row that is wrong stops the download before a word changes.
  std::array<std::array<uint16_t, Converter_device_count + 1>, Converter_devices + 1> image{};
  for (int d = 1; d <= Converter_devices; ++d)
    for (int w = 1; w <= Converter_device_count; ++w) image[d][w] = Converter_device_words[d][w].Value;
  if (!from_objects) {
    Count_devices();
    Set_object_rows({});
    for (int d = 1; d <= Converter_devices; ++d) {
      const Converter_row r = Device_row(d);
      if (Digits_to_int(r[2]) == 0) break;
      for (int w = 1; w <= 5; ++w) {
        const std::optional<uint16_t> v = Cell_word(r[static_cast<size_t>(w)]);
        if (!v) return Say(Device_status, std::string(Own().table_error) + " " + std::to_string(d) + Own().device);
        image[d][w] = *v;
      }
    }
  } else {
    const std::vector<Converter_row> objects = Object_rows();
    const auto refused = [&](size_t row) {
      Say(Device_status, std::string(Own().table_error) + " " + std::to_string(row + 1) + Own().row);
    };
    size_t next = 0;
    for (int d = 1; d <= Converter_devices; ++d) {
      const Converter_row dev = Device_row(d);
      if (Digits_to_int(dev[2]) == 0) break;
      const auto count_of = [&](const Slot_kind& k) {
        return std::min(Digits_to_int(dev[static_cast<size_t>(k.count_word)]), k.slots);
      };
      int wanted = 0, filled = 0;
      for (const Slot_kind& k : Slot_kinds) wanted += count_of(k);
      for (const Slot_kind& k : Slot_kinds) {
        const int count = count_of(k);
        for (int s = 0; s < count; ++s, ++next, ++filled) {
          // Rows too few for the slots the device row asks for: sent, the
          // slots left would keep the words of an earlier read.
          if (next >= objects.size())
            return Say(Device_status, std::string(Own().table_error) + " " + std::to_string(d) + Own().device +
                                          Own().missing + std::to_string(wanted - filled));
          const Converter_row& o = objects[next];
          // A row of another device or of another kind than the slot it
          // would fill is a grid that does not match its device rows: sent,
          // the converter would serve an object under the wrong type.
          if (Digits_to_int(o[1]) != d || !Is_type(o[2], k.type)) return refused(next);
          const std::optional<uint16_t> address = Cell_word(o[3]), band = Cell_word(o[5]);
          if (!address || !band || *band > 0x7FFF) return refused(next);
          const bool in_use = o[4] == "Y" || o[4] == "y" || o[4] == "J" || o[4] == "j";
          image[d][k.first_word + 2 * s] = *address;
          image[d][k.first_word + 2 * s + 1] = static_cast<uint16_t>(*band | (in_use ? 0 : Not_in_use));
        }
      }
    }
    // A row the device rows leave without a slot would be dropped unsaid;
    // only an empty row holds nothing to drop.
    for (size_t r = next; r < objects.size(); ++r)
      if (std::any_of(objects[r].begin(), objects[r].end(), [](const std::string& c) { return !Trim_blanks(c).empty(); }))
        return refused(r);
  }
  for (int d = 1; d <= Converter_devices; ++d)
    for (int w = 1; w <= Converter_device_count; ++w) Converter_device_words[d][w].Value = image[d][w];
  sent_common_ = false;
  sent_devices_ = true;
  if (!Start(true, Device_status)) sent_devices_ = false;
}

bool TForm17_IEC_converter_config::Write_confirmed() const {
  if (sent_common_)
    for (int w = 1; w <= Converter_common_written; ++w)
      if (!Converter_common_words[w].Confirmed) return false;
  if (sent_devices_)
    for (int d = 1; d <= Converter_devices; ++d)
      for (int w = 1; w <= Converter_device_count; ++w)
        if (!Converter_device_words[d][w].Confirmed) return false;
  return true;
}

bool TForm17_IEC_converter_config::Unpack_read() {
  bool complete = true;
  for (const Common_control& c : Controls) {
    const Tool_word& w = Converter_common_words[c.word];
    if (w.Confirmed) Set_text(c.component, Read_back(c, w.Value));
    else complete = false;
  }
  std::vector<Converter_row> objects;
  for (int d = 1; d <= Converter_devices; ++d) {
    Converter_row row = Device_row(d);
    row[0] = std::to_string(d);
    for (int w = 1; w <= 5; ++w) {
      const Tool_word& t = Converter_device_words[d][w];
      if (t.Confirmed) row[static_cast<size_t>(w)] = std::to_string(t.Value);
      else complete = false;
    }
    Set_device_row(d, row);
    for (const Slot_kind& k : Slot_kinds) {
      const Tool_word& count_word = Converter_device_words[d][k.count_word];
      const int count = count_word.Confirmed ? std::min<int>(count_word.Value, k.slots) : 0;
      for (int s = 0; s < count; ++s) {
        const Tool_word& a = Converter_device_words[d][k.first_word + 2 * s];
        const Tool_word& f = Converter_device_words[d][k.first_word + 2 * s + 1];
        if (!a.Confirmed || !f.Confirmed) {
          complete = false;
          continue;
        }
        if (a.Value == Empty_address) continue;
        const bool bi = std::string(k.type) == "BI";
        objects.push_back({std::to_string(objects.size() + 1), std::to_string(d), k.type, std::to_string(a.Value),
                           (f.Value & Not_in_use) ? "N" : "Y", bi ? "" : std::to_string(f.Value & 0x7FFF)});
      }
    }
  }
  Set_object_rows(objects);
  return complete;
}

void TForm17_IEC_converter_config::Clear_converter_request() {
  transfer_.Clear();
  Converter_common_write = 0;
  Converter_devices_write = 0;
  Converter_read_active = 0;
}

Tool_window_side TForm17_IEC_converter_config::Side() {
  Tool_window_side w;
  w.say = [this](const std::string& line, const std::string& text) { Say(line, text); };
  w.hide_bar = [this](const char* bar) { Hide_bar(bar); };
  w.clear = [this] { Clear_converter_request(); };
  w.read_status = Read_status;
  w.read_bar = "ProgressBar1";
  w.refused = Own().refused;
  w.link_lost = Own().link_lost;
  w.sending = UI_text(T_sending);
  w.owed_wait = Own_owed_wait_text;
  return w;
}

void TForm17_IEC_converter_config::Timer1Timer() {
  Tool_transfer& t = transfer_;
  // A transfer that stands still is over long before the channel's time.
  t.End_when_stalled();
  if (t.read_countdown > 0) {
    if (t.Read_ended_early(Side())) {
      // Refused, or the link lost: said there.
    } else if (t.read_active && t.Acknowledged()) {
      t.read_active = false;
      t.read_countdown = 0;
      Hide_bar("ProgressBar1");
      Converter_read_active = 0;
      Say(Read_status, Unpack_read() ? "OK" : UI_text(T_read_failed));
      Clear_converter_request();
    } else if (--t.read_countdown <= 0) {
      t.read_countdown = 0;
      Hide_bar("ProgressBar1");
      if (t.read_active) Say(Read_status, UI_text(T_timed_out));
      t.read_active = false;
      Clear_converter_request();
    }
  }
  if (t.write_countdown > 0) {
    const std::string line = sent_common_ ? Common_status : Device_status;
    // The master ends a write early at a frame refused or never confirmed:
    // nothing after it went out, and nothing is left to wait for.
    const bool failed = t.Write_failed();
    if (t.write_active && (t.Acknowledged() || failed)) {
      t.write_active = false;
      t.write_countdown = 0;
      Hide_bar("ProgressBar2");
      Hide_bar("ProgressBar3");
      // The master names the words it gave up at, as the other tools say.
      const std::string why = failed ? Parameter_write_failure() : std::string();
      Say(line, !failed && Write_confirmed() ? "OK" : why.empty() ? UI_text(T_write_failed) : why);
      sent_common_ = sent_devices_ = false;
      Clear_converter_request();
    } else if (--t.write_countdown <= 0) {
      Hide_bar("ProgressBar2");
      Hide_bar("ProgressBar3");
      Say(line, t.write_active ? UI_text(T_timed_out) : "OK");
      sent_common_ = sent_devices_ = false;
      Clear_converter_request();
    } else {
      t.Show_owed_wait(Side(), line);
    }
  }
  for (int q = 0; q < 3; ++q) {
    if (answer_[q] < 0) continue;
    const bool yes = answer_[q] == 1;
    question_[q] = false;
    answer_[q] = -1;
    const std::string n = std::to_string(q + 1);
    Comp("Panel" + n).visible = false;
    const std::string line = q == 0 ? Common_status : Device_status;
    if (!yes) Say(line, " ");
    else if (q == 0) Download_common();
    else Download_devices(q == 2);
  }
  if (!visible && !t.read_active && !t.write_active && t.read_countdown == 0 && t.write_countdown == 0 &&
      !question_[0] && !question_[1] && !question_[2])
    Timer1.Set_enabled(false);
  Changed_something();
}

Converter_copy TForm17_IEC_converter_config::Contents() {
  Converter_copy c;
  for (const Common_control& k : Controls) c.common[k.word] = Comp(k.component).text;
  for (int d = 1; d <= 6; ++d) c.devices[static_cast<size_t>(d - 1)] = Device_row(d);
  c.objects = Object_rows();
  return c;
}

void TForm17_IEC_converter_config::Apply(const Converter_copy& copy) {
  for (const Common_control& k : Controls) {
    const auto i = copy.common.find(k.word);
    if (i != copy.common.end()) Set_text(k.component, i->second);
  }
  for (int d = 1; d <= 6; ++d) Set_device_row(d, copy.devices[static_cast<size_t>(d - 1)]);
  Set_object_rows(copy.objects);
}

void TForm17_IEC_converter_config::Save_copy() {
  const std::optional<std::string> path = Dialogs().Save_file_name(Copy_file_question());
  std::string error;
  if (!path || !Replace_file(*path, Utf8_to_cp1257(Converter_copy_text(Contents())), error))
    return Say(Read_status, UI_text(T_backup_failed));
  Say(Read_status, "OK");
}

// The window changes only once the whole file has been read and checked.
void TForm17_IEC_converter_config::Load_copy() {
  const std::optional<std::string> path = Dialogs().Open_file_name(Copy_file_question());
  if (!path) return Say(Read_status, UI_text(T_restore_failed));
  std::string bytes, why;
  if (!Read_binary_file(*path, bytes, Converter_copy_max_bytes, why))
    return Say(Read_status, UI_text(T_restore_failed) + ": " + why);
  const std::optional<Converter_copy> copy = Parse_converter_copy(Cp1257_to_utf8(bytes), why);
  if (!copy) return Say(Read_status, UI_text(T_restore_failed) + ": " + why);
  // A box takes from a copy only what it takes from the keyboard.
  for (const auto& [word, text] : copy->common) {
    const std::string box = Control_of(word);
    if (const Common_control* c = Box_of(box); c && !text.empty() && !Box_number(*c, text))
      return Say(Read_status, UI_text(T_restore_failed) + ": " + Box_refusal(box, text));
  }
  Apply(*copy);
  Say(Read_status, "OK");
}
