/*
 * Keeps a table of computed formula objects in step with three places: the window's grid, the
 * objects_ vector and the configuration image. Grid edits go through Formula_cell_edited, which
 * checks the cell, stores it in the vector and marks the change at the host; the grid is refilled
 * from the vector. Writing puts the object records into the image first, compiles the texts,
 * decides which fit, and then writes their items; reading takes the same layout apart again.
 * Image_objects supplies the compiler with the device objects, and both directions find their
 * place with Formula_area_start, so the device part of the image must be complete before either
 * runs.
 */
#include "config_tools/KV8_formulas.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "screens/Table_editor.h"

namespace kv8_formulas {

namespace {

// Object types of the image whose values are digital.
bool Digital_type(uint8_t type) { return type == 0 || type == 3 || type == 6 || type == 9; }

// Type codes of formula objects in the image, by type index.
constexpr std::array<uint8_t, 4> Type_codes = {0, 6, 1, 2};
// Port-off bits of the high byte of word +1: ports 1 to 4.
constexpr std::array<uint8_t, 4> Port_off_bits = {0x08, 0x01, 0x02, 0x04};

constexpr Ui_colour Silver{192, 192, 192};
constexpr Ui_colour Light_red{255, 170, 170};

constexpr int32_t Word_formula_count = 9;
constexpr int32_t Word_item_count = 10;
constexpr uint16_t Formula_input_bit = 0x8000;

// Changes ASCII letters only and works on its own copy, so the caller's text stays as typed.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Strips spaces only, not tabs. A text of nothing but spaces must return early, because substr at
// npos would throw.
std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// A decimal integer, blanks around it allowed.
std::optional<int64_t> Integer(const std::string& text) {
  const std::string t = Trim(text);
  int64_t v = 0;
  const char* end = t.data() + t.size();
  const auto r = std::from_chars(t.data(), end, v);
  // The whole text has to be used up: "12x" stops before the end and "+5" is not accepted by
  // from_chars at all. A number beyond 64 bits comes back as an error code, so it gives nullopt
  // instead of a wrapped value.
  if (t.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return v;
}

// A real with "." or "," as its separator.
std::optional<double> Real(const std::string& text) {
  // from_chars knows only the point, whatever the locale, so commas are turned first. "1,5" gives
  // 1.5, while "1,234.5" becomes "1.234.5" and is refused because the second point is left over.
  std::string t = Trim(text);
  for (char& c : t)
    if (c == ',') c = '.';
  double v = 0;
  const char* end = t.data() + t.size();
  const auto r = std::from_chars(t.data(), end, v);
  // from_chars also reads words such as "inf" and "nan"; the isfinite test keeps them out of the
  // rounding done on the result.
  if (t.empty() || r.ec != std::errc() || r.ptr != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The mask names the bits to replace, so two calls can fill the two bytes of one word separately.
// The byte results a and b are not needed by the callers here and are dropped.
void Set_word(TKV8_class& image, int32_t index, uint16_t value, uint16_t mask) {
  uint8_t a = 0, b = 0;
  image.Set_conf_word(index, value, a, b, mask);
}

}  // namespace

// The first word of each device record is its object count, and the object records of all devices
// follow the device records. Two devices with 3 and 5 objects give 80 + 8 * 2 + 8 * 8 = 160. The
// result moves whenever a device or object is added, so it is worked out anew for each use.
int32_t Formula_area_start(TKV8_class& image) {
  const int32_t n = image.Device_count();
  int32_t total = 0;
  for (int32_t d = 0; d < n; ++d) total += image.Get_conf_word(KV8_device_area + KV8_record_words * d);
  return KV8_device_area + KV8_record_words * n + KV8_record_words * total;
}

// Walks the object records once; j restarts for each device while g runs on, because the records
// of all devices lie in one row. With 2 devices, the record for g = 3 starts at 80 + 16 + 24 =
// 120.
Image_objects::Image_objects(TKV8_class& image) {
  const int32_t n = image.Device_count();
  int32_t g = 0;
  for (int32_t d = 0; d < n; ++d) {
    const int32_t count = image.Get_conf_word(KV8_device_area + KV8_record_words * d);
    // An index has 11 bits for the object; an image read from a gateway may
    // claim more than the image can hold.
    for (int32_t j = 0; j < count && j < 2048 && g < KV8_max_objects; ++j, ++g) {
      const int32_t w = KV8_device_area + KV8_record_words * n + KV8_record_words * g;
      // The up address has 24 bits: the low 16 in word +2, the high 8 in the low byte of word +3.
      // Words 0x0001 and 0x0002 give 0x020001. The high byte of word +3 is masked off, as it is no
      // part of the address.
      const uint32_t up = image.Get_conf_word(w + 2) | static_cast<uint32_t>(image.Get_conf_word(w + 3) & 0xFF) << 16;
      const bool digital = Digital_type(static_cast<uint8_t>(image.Get_conf_word(w + 1) & 0xFF));
      // Object 5 of device 1 gets 1 << 11 | 5 = 2053. Formula items name their objects by this
      // index.
      const uint16_t index = static_cast<uint16_t>(d << 11 | j);
      records_.push_back({index, w, up, digital});
      by_up_.emplace(up, index);  // the first object with the address stays
      // The position is stored, not a pointer, since records_ may move its contents as it grows.
      by_index_.emplace(index, records_.size() - 1);
    }
  }
}

std::optional<uint16_t> Image_objects::Find_object_by_up_addr(uint32_t up_address) const {
  const auto it = by_up_.find(up_address);
  if (it == by_up_.end()) return std::nullopt;
  return it->second;
}

// Gives nullopt for an index with no record in the image, so a stale index does not reach
// records_.
std::optional<Formula_objects::Up_address> Image_objects::Up_addr_of_object(uint16_t index) const {
  const auto it = by_index_.find(index);
  if (it == by_index_.end()) return std::nullopt;
  const Record& r = records_[it->second];
  return Up_address{r.up, r.digital};
}

// The form and the host are kept as references and must outlive this object. The image is not
// kept: image_ is called afresh by each method that needs it, so a replaced configuration is
// picked up at the next call.
formula_class::formula_class(Form_model& form, Formula_host& host, Image_source image)
    : form_(form), host_(host), image_(std::move(image)) {}

// A smaller count drops formulas from the end of the table, a larger one adds default entries
// there. Only growth needs the rows filled again; after shrinking, the remaining rows are still
// right and the sizing removes the rest.
void formula_class::Set_formula_count(int n) {
  n = std::clamp(n, 0, Max_formulas);
  const bool grew = n > Formula_count();
  objects_.resize(static_cast<size_t>(n));
  if (grew) Fill_formula_grid();
  Size_formula_grid();
}

void formula_class::Show_count() { form_.Comp("EditFormulaCount").text = std::to_string(Formula_count()); }

// r is the zero-based formula after which the new one goes, and -1 puts it at the front. With 3
// formulas r may be -1 to 2; in an empty table any r is taken as -1. A full table is left as it
// is.
void formula_class::Insert_formula(int r) {
  if (Formula_count() >= Max_formulas) return;
  if (objects_.empty()) r = -1;
  if (r > Formula_count() || r < -1) return;
  if (r + 1 > Formula_count()) return;
  objects_.insert(objects_.begin() + (r + 1), formula_object{});
  Fill_formula_grid();
  Show_count();
}

// The formulas behind r move up and so get new numbers, which is why the whole grid is filled
// again. An r outside the table does nothing.
void formula_class::Delete_formula(int r) {
  if (r < 0 || r >= Formula_count()) return;
  objects_.erase(objects_.begin() + r);
  Fill_formula_grid();
  Show_count();
}

void formula_class::Size_formula_grid() {
  Ui_grid& g = Grid();
  // One row is for the headings, and an empty table still keeps one blank row, so the count never
  // falls below 2.
  g.row_count = objects_.empty() ? 2 : objects_.size() + 1;
  if (objects_.empty())
    for (size_t c = 1; c < Formula_columns; ++c) g.Set_cell(c, 1, "");
  // Rows past the table are gone from the grid.
  for (auto it = g.cells.begin(); it != g.cells.end();)
    it = it->first.first >= g.row_count ? g.cells.erase(it) : std::next(it);
}

// row is a grid row from 1 up and belongs to formula row - 1. The formula's type must be a valid
// index into Formula_type_texts, which Fill_formula_grid checks before calling.
void formula_class::Fill_row(size_t row) {
  const formula_object& f = objects_[row - 1];
  Ui_grid& g = Grid();
  g.Set_cell(Col_number, row, std::to_string(row));
  g.Set_cell(Col_type, row, Formula_type_texts[static_cast<size_t>(f.type)]);
  g.Set_cell(Col_deadband, row, Deadband_text(static_cast<int16_t>(f.deadband)));
  g.Set_cell(Col_min, row, std::to_string(f.min));
  g.Set_cell(Col_max, row, std::to_string(f.max));
  for (int p = 0; p < 4; ++p) g.Set_cell(Col_port1 + p, row, f.ports[static_cast<size_t>(p)] ? "Y" : "N");
  g.Set_cell(Col_up_address, row, std::to_string(f.up_address));
  g.Set_cell(Col_DO, row, std::to_string(f.DO));
  g.Set_cell(Col_alarm, row, std::to_string(f.alarm));
  g.Set_cell(Col_name, row, f.object_name);
  g.Set_cell(Col_formula, row, f.formula);
}

void formula_class::Fill_formula_grid() {
  Size_formula_grid();
  Ui_grid& g = Grid();
  // A downlink port (odd protocol kind) is shown silver.
  const auto image = image_();
  // Without an image the four port columns are white. The ports are numbered from 1 in the image,
  // the columns from Col_port1.
  for (int p = 0; p < 4; ++p)
    g.Set_column_colour(Col_port1 + p, image && image->Port_kind(p + 1) % 2 != 0 ? Silver : Ui_white);
  for (size_t row = 1; row <= objects_.size(); ++row) {
    const int32_t t = objects_[row - 1].type;
    // Fill_row would index past the type texts with such a type, so filling stops at this row.
    if (t < 0 || t >= static_cast<int32_t>(Formula_type_texts.size())) break;
    Fill_row(row);
  }
}

void formula_class::Set_up_formula_grid() {
  static constexpr std::array<const char*, Formula_columns> headings = {
      "", "Type", "Deadband", "Min", "Max", "", "", "", "", "obj. addr. u.", "DO", "Alarm", "object name", "formula"};
  // The port columns as wide as a quarter of their caption "Ports 1, 2, 3, 4".
  static constexpr std::array<int, Formula_columns> widths = {21, 70, 60, 35, 35, 30, 30, 30, 30, 60, 40, 40, 90, 180};
  Ui_grid& g = Grid();
  g.column_count = Formula_columns;
  g.column_widths.assign(widths.begin(), widths.end());
  // Row 0 is more than decoration: Formula_cell_edited passes these headings to Check_range as the
  // name of the value. The port columns have none, since the text of Panel7 stands for all four.
  for (size_t c = 0; c < Formula_columns; ++c) g.Set_cell(c, 0, headings[c]);
  form_.Comp("Panel7").text = "Ports 1, 2, 3, 4";
  form_.Comp("Label12").text = "Total of formulas too big.";
  form_.Comp("Label12").visible = false;
  Size_formula_grid();
}

// The null test must come before objects_shown is read. Both the cell edits and the type button
// depend on this one answer.
bool formula_class::Editable(const std::shared_ptr<TKV8_class>& image) const {
  return host_.Kv8_idle() && image && image->objects_shown == 1;
}

// Hides the button and the list first, so that leaving the type column, or losing the right to
// edit, takes them away. button_cell_ changes only when the button is shown and otherwise keeps
// its last cell.
void formula_class::Place_type_button(size_t column, size_t row) {
  form_.Comp("BitBtn4").visible = false;
  form_.Comp("ComboFormula").visible = combo_.visible = combo_.dropped = false;
  if (objects_.empty() || !Editable(image_()) || column != Col_type || row == 0) return;
  form_.Comp("BitBtn4").visible = true;
  button_cell_ = {column, row};
}

void formula_class::Hide_type_combo() { form_.Comp("ComboFormula").visible = combo_.visible = combo_.dropped = false; }

void formula_class::Type_combo_closed() {
  Ui_grid& g = Grid();
  if (g.current_row == 0) return;
  // With nothing selected (-1) or a selection past the list, the first type, DI, is taken. The
  // list order is that of Formula_type, so the selection can be stored as the type directly.
  if (combo_.selected < 0 || combo_.selected >= static_cast<int>(Formula_type_texts.size())) combo_.selected = 0;
  if (g.current_column == Col_type && g.current_row <= objects_.size()) {
    g.Set_cell(Col_type, g.current_row, Formula_type_texts[static_cast<size_t>(combo_.selected)]);
    formula_object& f = objects_[g.current_row - 1];
    if (f.type != combo_.selected) {
      f.type = combo_.selected;
      Mark_formulas_changed();
    }
  }
  Hide_type_combo();
}

// Needs a configuration image and a row from 1 to the formula count; Formula_cell_edited has made
// sure of both. The edited text gives the message and the cell colour, but all formulas are
// compiled again, because the item total and the room in memory depend on the whole table.
void formula_class::Validate_all(size_t row, const std::string& text) {
  const auto image = image_();
  Image_objects objects(*image);
  Formula_compiler compiler(objects);
  form_.Comp("Label24").text = "Validation (" + std::to_string(row) + "):";
  const Compile_result own = compiler.Compile_formula(text);
  form_.Comp("Label_formula_result").text = own.message;
  objects_[row - 1].item_count = own.item_count;
  form_.Comp("Label26").text = "";
  int total = 0;
  std::vector<int32_t> sizes;
  for (size_t k = 0; k < objects_.size(); ++k) {
    formula_object& f = objects_[k];
    f.item_count = compiler.Compile_formula(f.formula).item_count;
    total += f.item_count;
    sizes.push_back(f.item_count);
    // Each later formula without items overwrites the label, so it ends up naming the last one.
    if (f.item_count == 0) form_.Comp("Label26").text = "Incorrect formula #" + std::to_string(k + 1) + " !";
  }
  // Too big also when the gateway's memory cannot take them all.
  const std::vector<bool> fit = Formulas_that_fit(*image, sizes);
  const bool all_fit = std::all_of(fit.begin(), fit.end(), [](bool b) { return b; });
  form_.Comp("Label12").visible = total > Formula_items_warning || !all_fit;
  Grid().Set_cell_colour(Col_formula, row, own.error_flag ? Light_red : Ui_white);
}

// Takes over the text of one edited cell. A valid value is stored and marked as changed; in most
// columns an invalid one is replaced in the grid by the stored value, so that grid and table agree
// again.
void formula_class::Formula_cell_edited(size_t column, size_t row) {
  Ui_grid& g = Grid();
  // An empty table still shows one empty row.
  if (row > std::max<size_t>(objects_.size(), 1)) return;
  // With no formulas there is nothing to store into, so text typed in the blank row is cleared.
  // This needs no image and comes before the index into objects_ below.
  if (objects_.empty()) {
    if (!g.Cell(column, row).empty()) g.Set_cell(column, row, "");
    return;
  }
  const auto image = image_();
  if (!Editable(image) || row == 0) return;
  formula_object& f = objects_[row - 1];
  const std::string cell = g.Cell(column, row);
  // Tells whether the value differed, so the host is marked only for real changes and callers know
  // when to rewrite the cell in its normal form.
  auto change = [&](auto& field, auto value) {
    if (field == value) return false;
    field = value;
    Mark_formulas_changed();
    return true;
  };
  switch (column) {
    case Col_type: {
      // While the list is open it decides the type, and Type_combo_closed stores it.
      if (combo_.dropped) break;
      int found = -1;
      for (size_t t = 0; t < Formula_type_texts.size(); ++t)
        if (Upper(cell) == Formula_type_texts[t]) found = static_cast<int>(t);
      if (found >= 0)
        change(f.type, found);
      else
        g.Set_cell(column, row, Formula_type_texts[static_cast<size_t>(f.type)]);
      break;
    }
    case Col_port1:
    case Col_port1 + 1:
    case Col_port1 + 2:
    case Col_port1 + 3: {
      uint8_t& port = f.ports[column - Col_port1];
      const std::string u = Upper(Trim(cell));
      if (u == "N")
        change(port, uint8_t{0});
      else if (u == "Y")
        change(port, uint8_t{1});
      else
        g.Set_cell(column, row, port ? "Y" : "N");
      break;
    }
    case Col_deadband: {
      const auto v = Real(cell);
      // The gateway keeps hundredths in a signed word.
      if (v && !Check_range(std::nearbyint(*v * 100) / 100, g.Cell(column, 0), {-327.68, 327.67, 2},
                            English_editor_texts)) {
        g.Set_cell(column, row, Deadband_text(static_cast<int16_t>(f.deadband)));
        break;
      }
      // Goes through the 16-bit form the gateway uses: -1.5 becomes -150, then 65386 as an
      // unsigned word, and the cast to int16_t turns it back into -150.
      const int32_t stored = static_cast<uint16_t>(static_cast<int64_t>(std::nearbyint(v ? *v * 100 : 0)) & 0xFFFF);
      if (change(f.deadband, static_cast<int32_t>(static_cast<int16_t>(stored))))
        g.Set_cell(column, row, Deadband_text(static_cast<int16_t>(f.deadband)));
      break;
    }
    case Col_min:
    case Col_max: {
      uint16_t& field = column == Col_min ? f.min : f.max;
      const auto v = Integer(cell);
      if (!v || !Check_range(static_cast<double>(*v), g.Cell(column, 0), {0, 0xFFFF, 0}, English_editor_texts)) {
        g.Set_cell(column, row, std::to_string(field));
        break;
      }
      if (change(field, static_cast<uint16_t>(*v & 0xFFFF))) g.Set_cell(column, row, std::to_string(field));
      break;
    }
    case Col_up_address: {
      std::optional<int64_t> v;
      bool rewrite = false;
      // A lone "+" means the address of the formula above plus one: 1200 above gives 1201. The
      // first row has none above it, so there the sign goes to Integer and is refused. After
      // 0xFFFFFF the sum fails the range check and the old address returns.
      if (Trim(cell) == "+" && row > 1) {
        v = static_cast<int64_t>(objects_[row - 2].up_address) + 1;
        rewrite = true;
      } else {
        v = Integer(cell);
      }
      if (!v || !Check_range(static_cast<double>(*v), g.Cell(column, 0), {0, 0xFFFFFF, 0}, English_editor_texts)) {
        g.Set_cell(column, row, std::to_string(f.up_address));
        break;
      }
      const int32_t cut = static_cast<int32_t>(*v & 0xFFFFFF);
      rewrite = rewrite || cut != *v;
      // The rewrite flag matters when the address stays the same: the cell would otherwise go on
      // showing "+" instead of the number.
      if (change(f.up_address, cut) || rewrite) g.Set_cell(column, row, std::to_string(f.up_address));
      break;
    }
    case Col_DO:
    case Col_alarm: {
      uint16_t& field = column == Col_DO ? f.DO : f.alarm;
      const auto v = Integer(cell);
      // Each goes into a byte of the object's word +4.
      if (!v || !Check_range(static_cast<double>(*v), g.Cell(column, 0), {0, 0xFF, 0}, English_editor_texts)) {
        g.Set_cell(column, row, std::to_string(field));
        break;
      }
      if ((*v & 0xFF) != (field & 0xFF)) {
        field = static_cast<uint16_t>(*v & 0xFFFF);
        Mark_formulas_changed();
        g.Set_cell(column, row, std::to_string(field));
      }
      break;
    }
    case Col_name:
      change(f.object_name, cell);
      break;
    case Col_formula:
      change(f.formula, cell);
      // Must follow the store, since Validate_all compiles the texts in objects_ as well as the
      // one passed in. It runs even for an unchanged text, because the objects it names may have
      // changed.
      Validate_all(row, cell);
      break;
    default:
      break;
  }
}

// Needs a configuration image; there is no null test. The records come first, then all texts are
// compiled, and only then are items written, because the choice of what fits needs every item
// count.
int32_t formula_class::Write_formulas_to_image() {
  const auto image = image_();
  TKV8_class& im = *image;
  const int32_t f0 = Formula_area_start(im);
  const int32_t count = Formula_count();
  Set_word(im, Word_formula_count, static_cast<uint16_t>(count), 0xFFFF);
  for (int32_t k = 0; k < count; ++k) {
    const formula_object& f = objects_[static_cast<size_t>(k)];
    const int32_t w = f0 + KV8_record_words * k;
    if (w + KV8_record_words > KV8_image_words) break;  // left out whole, named below
    const size_t t = static_cast<size_t>(std::clamp(f.type, 0, 3));
    uint8_t off = 0;
    // The bits mean "off", so a port that is on adds nothing. With ports 1 and 3 off the byte is
    // 0x08 | 0x02 = 0x0A, which goes into the high byte of word +1.
    for (size_t p = 0; p < 4; ++p)
      if (!f.ports[p]) off |= Port_off_bits[p];
    // The image's code differs from the type index: AI16 has index 2 but code 1. The mask keeps
    // this write to the low byte, and the next one fills the high byte.
    Set_word(im, w + 1, Type_codes[t], 0x00FF);
    Set_word(im, w + 1, static_cast<uint16_t>(off << 8), 0xFF00);
    Set_word(im, w + 2, static_cast<uint16_t>(f.up_address & 0xFFFF), 0xFFFF);
    Set_word(im, w + 3, static_cast<uint16_t>((f.up_address >> 16) & 0xFF), 0x00FF);
    Set_word(im, w + 4, static_cast<uint16_t>(f.DO & 0xFF), 0x00FF);
    Set_word(im, w + 4, static_cast<uint16_t>((f.alarm & 0xFF) << 8), 0xFF00);
    Set_word(im, w + 6, f.max, 0xFFFF);
    Set_word(im, w + 7, f.min, 0xFFFF);
  }
  Image_objects objects(im);
  Formula_compiler compiler(objects);
  std::vector<std::vector<finalFormulaItem>> items(static_cast<size_t>(count));
  std::vector<int32_t> sizes(static_cast<size_t>(count), 0);
  for (int32_t k = 0; k < count; ++k) {
    formula_object& f = objects_[static_cast<size_t>(k)];
    const Compile_result r = compiler.Compile_formula(f.formula);
    f.item_count = r.item_count;
    // A formula with an error keeps size 0, so it takes no item room and adds no items, while its
    // record stays in its place in the table.
    if (r.error_flag) continue;
    // The compiler is used for every formula in turn, so its items are copied out before the next
    // text is compiled.
    items[static_cast<size_t>(k)] = compiler.Items();
    sizes[static_cast<size_t>(k)] = static_cast<int32_t>(compiler.Items().size());
  }
  // Decided before a word is written, so that no formula is cut.
  const std::vector<bool> fit = Formulas_that_fit(im, sizes);
  left_out_ = Not_fitting_text(fit, sizes);
  // Items start behind the records of all formulas. With f0 = 160 and 2 formulas that is word 176,
  // and 4 items of 3 words end before word 188.
  int32_t x = f0 + KV8_record_words * count;
  int32_t written = 0;
  std::set<int32_t> inputs;
  for (int32_t k = 0; k < count; ++k) {
    if (!fit[static_cast<size_t>(k)]) continue;
    for (const finalFormulaItem& item : items[static_cast<size_t>(k)]) {
      // Every item carries its formula's number, counted from 1. Read_formulas_from_image relies
      // on it to sort the items back to their formulas.
      const Item_words words = Encode_item(item, k + 1);
      uint8_t a = 0, b = 0;
      for (int i = 0; i < 3; ++i) im.Set_conf_word(x + i, words.w[i], a, b, 0xFFFF);
      x += 3;
      ++written;
      if (item.kind == Item_object) inputs.insert(item.operand);
    }
  }
  Set_word(im, Word_item_count, static_cast<uint16_t>(written), 0xFFFF);
  // Each device object is visited, so marks from an earlier write are cleared as well as new ones
  // set. The lookup goes by address: if objects 3 and 2053 share one, both find object 3 and both
  // get the mark when a formula reads it.
  for (const Image_objects::Record& r : objects.Records()) {
    const auto first = objects.Find_object_by_up_addr(r.up);
    const bool input = first && inputs.count(*first) != 0;
    Set_word(im, r.word + 1, input ? Formula_input_bit : 0, Formula_input_bit);
  }
  return x;
}

// Needs a configuration image. Records are read first, then the items are gathered by formula
// number and turned back into text, and the grid is filled last so that it shows the new texts.
void formula_class::Read_formulas_from_image() {
  const auto image = image_();
  TKV8_class& im = *image;
  const int32_t present_words = static_cast<int32_t>(im.Word_cell_count());
  Set_formula_count(im.Get_conf_word(Word_formula_count));
  // A formula the gateway holds no items for must not keep a text of the
  // configuration shown before: the next download would write it here.
  for (formula_object& f : objects_) {
    f.formula.clear();
    f.item_count = 0;
  }
  const int32_t f0 = Formula_area_start(im);
  const int32_t count = Formula_count();
  for (int32_t k = 0; k < count; ++k) {
    formula_object& f = objects_[static_cast<size_t>(k)];
    const int32_t w = f0 + KV8_record_words * k;
    const uint16_t w1 = im.Get_conf_word(w + 1);
    // The reverse of Type_codes. An unknown code leaves the type the entry already had.
    switch (w1 & 0xFF) {
      case 0: f.type = Formula_DI; break;
      case 1: f.type = Formula_AI16; break;
      case 2: f.type = Formula_AI32FLOAT; break;
      case 6: f.type = Formula_DI_DOUBLE; break;
      default: break;
    }
    for (size_t p = 0; p < 4; ++p) f.ports[p] = (w1 >> 8) & Port_off_bits[p] ? 0 : 1;
    f.up_address = static_cast<int32_t>(im.Get_conf_word(w + 2) | (im.Get_conf_word(w + 3) & 0xFF) << 16);
    const uint16_t w4 = im.Get_conf_word(w + 4);
    f.DO = w4 & 0xFF;
    f.alarm = w4 >> 8;
    f.max = im.Get_conf_word(w + 6);
    f.min = im.Get_conf_word(w + 7);
  }
  // Only the words the image holds are items, whatever word 10 says.
  const int32_t first_item = f0 + KV8_record_words * count;
  // The division drops an incomplete last item, and the max covers an image that ends before the
  // items begin. With 200 words present and items from word 176, at most 8 items are read, even if
  // word 10 says 12.
  const int32_t present = std::max<int32_t>(0, (present_words - first_item) / 3);
  const int32_t items = std::min<int32_t>(im.Get_conf_word(Word_item_count), present);
  Image_objects objects(im);
  Formula_compiler compiler(objects);
  std::vector<finalFormulaItem> group;
  int group_number = -1;
  std::string skipped;
  // Ends a run of items with the same number. A number from 1 to count gives that formula its
  // text; any other is collected for the message. The empty test covers the first item, before
  // which no run exists.
  auto close_group = [&] {
    if (group.empty()) return;
    if (group_number >= 1 && group_number <= count) {
      formula_object& f = objects_[static_cast<size_t>(group_number - 1)];
      f.formula = compiler.Final_items_to_text(group.data(), static_cast<int>(group.size()));
      f.item_count = static_cast<int32_t>(group.size());
    } else {
      skipped += (skipped.empty() ? "" : ", ") + std::to_string(group_number);
    }
    group.clear();
  };
  for (int32_t i = 0; i < items; ++i) {
    Item_words words;
    for (int j = 0; j < 3; ++j) words.w[j] = im.Get_conf_word(first_item + 3 * i + j);
    int number = 0;
    const finalFormulaItem item = Decode_item(words, &number);
    // The old run must be closed before group_number changes and the new item is added, or the
    // item would land in the wrong formula. Numbers 1, 1, 2 close formula 1 at the third item.
    if (number != group_number) close_group();
    group_number = number;
    group.push_back(item);
  }
  // No further item follows the last run to close it, so it is closed here.
  close_group();
  if (!skipped.empty()) form_.Comp("Label26").text = "Formula items of no formula skipped: #" + skipped;
  Fill_formula_grid();
  Show_count();
}

// Room for all records is set aside first, then items are placed greedily in table order. If 30
// words remain and the counts are 6, 5 and 4, the first takes 18, the second would need 33 and is
// passed over, and the third ends exactly at 30 and fits. 64-bit sums keep large counts from
// overflowing.
std::vector<bool> Formulas_that_fit(TKV8_class& image, const std::vector<int32_t>& item_counts) {
  const int64_t f0 = Formula_area_start(image);
  const auto count = static_cast<int64_t>(item_counts.size());
  int64_t x = f0 + int64_t{KV8_record_words} * count;
  std::vector<bool> fit(item_counts.size(), false);
  for (int64_t k = 0; k < count; ++k) {
    const int64_t record_end = f0 + int64_t{KV8_record_words} * (k + 1);
    const int64_t items_end = x + 3 * int64_t{item_counts[static_cast<size_t>(k)]};
    // x is not moved for a formula that does not fit, so the next one is tried at the same place.
    if (record_end > KV8_image_words || items_end > KV8_image_words) continue;
    fit[static_cast<size_t>(k)] = true;
    x = items_end;
  }
  return fit;
}

// item_counts must be at least as long as fit, as both are read with the same index. The number
// left out is counted along the way and later picks singular or plural, as in "Formula #3 (1 item)
// does not fit".
std::string Not_fitting_text(const std::vector<bool>& fit, const std::vector<int32_t>& item_counts) {
  std::string list;
  size_t left = 0;
  for (size_t k = 0; k < fit.size(); ++k) {
    if (fit[k]) continue;
    if (left++) list += ", ";
    list += "#" + std::to_string(k + 1) + " (" + std::to_string(item_counts[k]) +
            (item_counts[k] == 1 ? " item)" : " items)");
  }
  if (left == 0) return {};
  return (left == 1 ? "Formula " : "Formulas ") + list + (left == 1 ? " does" : " do") + " not fit in the gateway's memory";
}

}  // namespace kv8_formulas
