// The KV8 window's grids and header drawn from the configuration image:
// the refresh, the Ports, Devices and Objects grids with their colours, the
// choice of device on the Objects tab, and the lists and small buttons laid
// over cells.
#include <algorithm>

#include "config_tools/KV8_class.h"
#include "config_tools/KV8_conf.h"
#include "screens/Dialogs.h"

namespace {

// Light_grey marks a device not in use, Grey a field that the port's or device's protocol or a
// status object leaves out, Sky_blue the type cell of a status object, and Yellow an up address
// held twice.
constexpr Ui_colour White{255, 255, 255};
constexpr Ui_colour Grey{192, 192, 192};
constexpr Ui_colour Light_grey{217, 217, 217};
constexpr Ui_colour Sky_blue{166, 202, 240};
constexpr Ui_colour Yellow{255, 255, 0};

Ui_colour Ui(KV8_colour c) { return Ui_colour{c.r, c.g, c.b}; }

uint8_t Low(uint16_t w) { return static_cast<uint8_t>(w & 0xFF); }

}  // namespace

// The Protocol list's position of a kind: 9 and 11 sit at 8 and 9; -1
// outside the list.
int32_t KV8_protocol_position(int32_t kind) {
  if (kind == 9) return 8;
  if (kind == 11) return 9;
  return kind >= 0 && kind <= 8 ? kind : -1;
}

// Turns a position back into the kind stored in the image. Positions 0 to 7 are their own code,
// and -1 passes through unchanged, so a caller with no selection must test for it before storing.
int32_t KV8_protocol_code(int32_t position) {
  if (position == 8) return 9;
  if (position == 9) return 11;
  return position;
}

// Writes the fixed titles and row names; the values come later from Refresh_all_grids. Cells are
// addressed column first, then row, with row 0 and column 0 holding the titles. The image must
// already be there, since its device count sizes the device grid.
void TKV8_form::Set_up_grids() {
  Ui_grid& ports = Grid(KV8_port_grid);
  for (int p = 1; p <= 4; ++p) {
    ports.Set_cell(static_cast<size_t>(p), 0, "Port " + std::to_string(p));
    // A placeholder until Colour_port_grid writes the direction; Fill_port_column starts at row 2
    // and leaves this cell alone.
    ports.Set_cell(static_cast<size_t>(p), 1, "-");
  }
  static const char* const port_rows[] = {"Protocol", "Baud rate", "Parity", "Communication mode", "Polling delay",
                                          "Link address", "IEC ASDU address", "Length of ASDU address",
                                          "IEC object length in bytes (up)", "Comment"};
  // The names start at row 2, under the port title and the direction, so index 0 (Protocol) lands
  // in row 2 and index 9 (Comment) in row 11. Port_list_of and Port_cell_text switch on these row
  // numbers, so reordering the names means changing both.
  for (size_t r = 0; r < std::size(port_rows); ++r) ports.Set_cell(0, r + 2, port_rows[r]);
  Set_row_count(KV8_port_grid, 11);

  Ui_grid& devices = Grid(KV8_device_grid);
  static const char* const device_titles[] = {"",     "Object count", "Link addr. (down)", "ASDU addr. (down)",
                                              "ASDU addr. length", "Object addr. length", "In use", "Port",
                                              "Prot. ver.", "Protocol", "Comment"};
  for (size_t c = 0; c < std::size(device_titles); ++c) devices.Set_cell(c, 0, device_titles[c]);
  const int32_t n = Image()->Device_count();
  for (int32_t d = 0; d < n; ++d) devices.Set_cell(0, static_cast<size_t>(d) + 1, std::to_string(d + 1));
  Set_row_count(KV8_device_grid, static_cast<size_t>(n));

  Ui_grid& objects = Grid(KV8_object_grid);
  static const char* const object_titles[] = {"",    "Type", "obj. addr. d.", "Fn. code", "Info nr.", "Index",
                                              "Deadband", "Min", "Max", "", "", "", "", "obj. addr. u.",
                                              "object name"};
  for (size_t c = 0; c < std::size(object_titles); ++c) objects.Set_cell(c, 0, object_titles[c]);
  Set_row_count(KV8_object_grid, 1);
}

// Names the drop-down list that serves a port cell; an empty name means the cell has no list.
// Ports 2 and 4 have their own lists of communication modes, while ports 1 and 3 share one.
std::string TKV8_form::Port_list_of(size_t row, int p) const {
  if (p < 1 || p > 4) return "";
  switch (row) {
    case 2: return "ComboBox8";
    case 3: return "ComboBox7";
    case 4: return "ComboBox2";
    case 5: return p == 2 ? "ComboBox10" : p == 4 ? "ComboBox11" : "ComboBox3";
    default: return "";
  }
}

std::string TKV8_form::Port_cell_text(int p, size_t row) {
  const std::shared_ptr<TKV8_class> image = Image();
  // Each port has a block of 16 words, and port 1 starts at word 16, so port 3 reads from word 48.
  // Words 0 to 15 are left to the header.
  const int32_t w = 16 * p;
  // A code outside the list is reported and shown as the list's first entry, so the list must not
  // be empty. This also covers the -1 that KV8_protocol_position returns for an unknown kind.
  auto listed = [this](const std::string& list, int32_t at, const char* error) {
    const std::vector<std::string>& items = List(list).items;
    if (at < 0 || at >= static_cast<int32_t>(items.size())) {
      // A refresh gathers its errors; an edit's restore shows its own.
      if (refresh_errors_) *refresh_errors_ += (refresh_errors_->empty() ? "" : " ") + std::string(error);
      else Message(error);
      return items.front();
    }
    return items[static_cast<size_t>(at)];
  };
  // These words are stored one below the value shown. The sum is made in 32 bits, so a stored
  // 65535 shows as 65536 instead of wrapping to 0.
  auto plus_one = [&](int32_t word) { return std::to_string(int32_t{image->Get_conf_word(word)} + 1); };
  switch (row) {
    case 2: return listed("ComboBox8", KV8_protocol_position(Low(image->Get_conf_word(w + 8))), "ERROR 2_1");
    case 3: return listed("ComboBox7", image->Get_conf_word(w), "ERROR 003");
    case 4: return listed("ComboBox2", image->Get_conf_word(w + 1), "ERROR 003");
    case 5: {
      const uint16_t mode = image->Get_conf_word(w + 2);
      // Mode 0x8000 is a flag value, not a position, so it is mapped to the fourth entry; other
      // modes are positions already.
      return listed(Port_list_of(5, p), mode == 0x8000 ? 3 : mode, "ERROR 003");
    }
    case 6: return std::to_string(image->Get_conf_word(w + 5));
    case 7: return plus_one(w + 3);
    case 8: return plus_one(w + 4);
    case 9: return plus_one(w + 7);
    case 10: return plus_one(w + 6);
    case 11: return image->port_comments[static_cast<size_t>(p - 1)];
    // Rows without a stored value give back what the grid shows, so restoring such a cell changes
    // nothing.
    default: return Grid(KV8_port_grid).Cell(static_cast<size_t>(p), row);
  }
}

void TKV8_form::Fill_port_column(int p) {
  Ui_grid& g = Grid(KV8_port_grid);
  for (size_t row = 2; row <= 11; ++row) g.Set_cell(static_cast<size_t>(p), row, Port_cell_text(p, row));
}

// Gives the text of one device cell from the device's record in the image. Columns 9 and 10 also
// read the device table, so that table must have been loaded from the words before they are asked
// for.
std::string TKV8_form::Device_cell_text(int32_t d, size_t column) {
  const std::shared_ptr<TKV8_class> image = Image();
  const int32_t w = KV8_device_area + KV8_record_words * d;
  switch (column) {
    // The stored count includes the device's status object, which the user does not count: a
    // stored 5 shows as 4.
    case 1: return std::to_string(int32_t{image->Get_conf_word(w)} - 1);
    // The top bit of this word is the in-use flag that column 6 shows, so it is masked off before
    // the address is raised by one. A word of 0x8004 gives address 5 here and YES in column 6.
    case 2: return std::to_string((image->Get_conf_word(w + 1) & 0x7FFF) + 1);
    case 3: return std::to_string(int32_t{image->Get_conf_word(w + 2)} + 1);
    case 4: return std::to_string(int32_t{image->Get_conf_word(w + 3)} + 1);
    case 5: return std::to_string(int32_t{image->Get_conf_word(w + 4)} + 1);
    case 6: return image->Get_conf_word(w + 1) & 0x8000 ? "YES" : "NO";
    case 7: {
      const uint16_t port = image->Get_conf_word(w + 5);
      // The DO/DI code stands for no serial port and has its own text; the other codes count from
      // 0 and show from 1.
      return port == KV8_port_DO_DI ? "500" : std::to_string(int32_t{port} + 1);
    }
    case 8: return std::to_string(Low(image->Get_conf_word(w + 6)));
    case 9: return Device_protocol_text(d);
    case 10: return image->Device(d).comment;
    default: return "";
  }
}

void TKV8_form::Fill_device_row(int32_t d) {
  Ui_grid& g = Grid(KV8_device_grid);
  for (size_t c = 1; c <= 10; ++c) g.Set_cell(c, static_cast<size_t>(d) + 1, Device_cell_text(d, c));
  Set_row_count(KV8_device_grid, static_cast<size_t>(Image()->Device_count()));
}

// Finds the protocol by way of the device's port, since a device stores none of its own. The
// result therefore goes stale when a port's protocol changes, until Fill_devices_grid writes the
// column again. A device, port or kind out of range gives "-" and reports no error.
std::string TKV8_form::Device_protocol_text(int32_t d) {
  const std::shared_ptr<TKV8_class> image = Image();
  if (d < 0 || d >= image->Device_count()) return "-";
  const int32_t port = image->Device(d).port;
  if (port == KV8_port_DO_DI) return "DO/DI";
  if (port < 0 || port > 3) return "-";
  // The device table counts ports from 0, but Port_kind expects 1 to 4.
  const int32_t at = KV8_protocol_position(image->Port_kind(port + 1));
  const std::vector<std::string>& items = List("ComboBox8").items;
  return at < 0 || at >= static_cast<int32_t>(items.size()) ? "-" : items[static_cast<size_t>(at)];
}

// Recolours the rows and renews their protocol texts; the other texts are Fill_device_row's work.
// The Modbus grey is set after the in-use colour, so it wins in columns 3 to 5, the ASDU and
// object address fields.
void TKV8_form::Fill_devices_grid() {
  const std::shared_ptr<TKV8_class> image = Image();
  Ui_grid& g = Grid(KV8_device_grid);
  for (int32_t d = 0; d < image->Device_count(); ++d) {
    const size_t r = static_cast<size_t>(d) + 1;
    const bool in_use = image->Get_conf_word(KV8_device_area + KV8_record_words * d + 1) & 0x8000;
    for (size_t c = 1; c <= 9; ++c) g.Set_cell_colour(c, r, in_use ? White : Light_grey);
    if (image->Is_modbus_device(d))
      for (size_t c = 3; c <= 5; ++c) g.Set_cell_colour(c, r, Grey);
    g.Set_cell(9, r, Device_protocol_text(d));
  }
  Changed_something();
}

void TKV8_form::Colour_polling_delay_row() {
  Ui_grid& g = Grid(KV8_port_grid);
  for (int p = 1; p <= 4; ++p) {
    const int32_t kind = Image()->Port_kind(p);
    g.Set_cell_colour(static_cast<size_t>(p), 6, kind == 4 || kind == 5 ? White : Grey);
  }
}

void TKV8_form::Colour_port_grid() {
  Ui_grid& g = Grid(KV8_port_grid);
  for (int p = 1; p <= 4; ++p) {
    const auto c = static_cast<size_t>(p);
    const int32_t kind = Image()->Port_kind(p);
    // The lowest bit of the kind gives the direction: odd kinds are downlinks and even ones
    // uplinks. Kind 11 is therefore a downlink, and its link address in row 7 turns grey.
    const bool down = kind % 2 != 0;
    g.Set_cell(c, 1, down ? "Downlink" : "Uplink");
    g.Set_cell_colour(c, 6, down ? White : Grey);
    g.Set_cell_colour(c, 7, down ? Grey : White);
    // The three IEC address rows are white for uplink kinds 0 and 2 alone; other uplinks get grey
    // there.
    const bool iec_up = kind == 0 || kind == 2;
    for (size_t r = 8; r <= 10; ++r) g.Set_cell_colour(c, r, iec_up ? White : Grey);
  }
  Changed_something();
}

// Splits word 1 into the version in its low byte and feature flags in the high byte. For example,
// 0x8316 shows version 22, "Modbus, Ralvo" on the first line and "20 devices" on the second.
void TKV8_form::Show_header() {
  const std::shared_ptr<TKV8_class> image = Image();
  const uint16_t w1 = image->Get_conf_word(1);
  const int version = Low(w1);
  Comp("Label_hw_value").text = std::to_string(image->Get_conf_word(0));
  Comp("Label_pv_value").text = std::to_string(version);
  std::string first;
  auto add = [](std::string& line, const char* sep, const char* text) {
    if (!line.empty()) line += sep;
    line += text;
  };
  if (w1 & 0x100) add(first, ", ", "Modbus");
  if (w1 & 0x200) add(first, ", ", "Ralvo");
  if (w1 & 0x400) add(first, ", ", "EVS-EN 62056-21:2003");
  std::string second;
  // The two top bits are read as features from version 22 on; for older versions the second line
  // stays empty.
  if (version >= 22) {
    second = w1 & 0x8000 ? "20 devices" : "10 devices";
    if (w1 & 0x4000) add(second, "; ", " Modbus with no sepam1000");
  }
  Comp("Label_features1").text = first;
  Comp("Label_features2").text = second;
  Comp("Edit31").text = std::to_string(image->Get_conf_word(3));
}

// Tests that the object records the devices claim fit both the tool's limit and the image, before
// anything walks them. It sums the raw count words, because the device table is loaded only after
// this test has passed. The text in why is set only on failure.
bool TKV8_form::Check_layout(std::string& why) {
  const std::shared_ptr<TKV8_class> image = Image();
  const int32_t n = image->Device_count();
  int64_t total = 0;
  for (int32_t d = 0; d < n; ++d) total += image->Cell(KV8_device_area + KV8_record_words * d).value;
  if (total > KV8_max_objects) {
    why = "the devices count " + std::to_string(total) + " objects, more than " + std::to_string(KV8_max_objects);
    return false;
  }
  // Computed in 64 bits and compared with the number of cells. An area ending exactly at the
  // image's last word still fits.
  const int64_t end = image->Object_area() + int64_t{KV8_record_words} * total;
  if (end > static_cast<int64_t>(image->Word_cell_count())) {
    why = "the object area ends at word " + std::to_string(end) + ", past the image's " +
          std::to_string(image->Word_cell_count()) + " words";
    return false;
  }
  return true;
}

// Runs inside Refresh_all_grids only: it appends to the string refresh_errors_ points to, and that
// pointer is null outside a refresh. The device table must already match the words, as the
// expected layout is worked out from it.
void TKV8_form::Mismatch_texts() {
  // What the gateway's area words say against the layout the tool keeps.
  // An image made or built here has none of its own: the tool never writes
  // the area words nor the records' addresses, so they say nothing there.
  const std::shared_ptr<TKV8_class> image = Image();
  if (!image->Words_from_outside()) return;
  const int32_t n = image->Device_count();
  const int32_t area = image->Object_area();
  const int32_t total = image->Objects_total();
  std::string text;
  auto add = [&text](const std::string& t) { text += (text.empty() ? "" : " ") + t; };
  // Word 4 should hold the start of the object area, word 5 its end and word 6 the end of the
  // formula area that follows.
  const uint16_t w4 = image->Cell(4).value, w5 = image->Cell(5).value, w6 = image->Cell(6).value;
  if (w4 != area) add("Wrong GLOBAL_XXX! GLOBAL_XXX=" + std::to_string(w4) + "<>" + std::to_string(area));
  // Records made in the tool carry 0 there: the first wrong one is named,
  // the others counted, so the label stays readable.
  int32_t wrong = 0;
  for (int32_t d = 0, g = 0; d < n; ++d)
    for (int32_t j = 0; j < image->Device(d).objects && g < KV8_max_objects; ++j, ++g) {
      const uint16_t w0 = image->Cell(area + KV8_record_words * g).value;
      // A record's first word is its device times 4096 plus its number in the device, both from 0.
      // Device 2, object 5 must hold 8197; a 4099 there is reported as device 1, object 3. The
      // counter stands last in the test, so it rises for mismatches alone.
      if (w0 != d * 4096 + j && wrong++ == 0)
        add("Wrong obj address! deviceNR=" + std::to_string(w0 / 4096) + ", " + " objNR=" + std::to_string(w0 % 4096) +
            ": must be " + std::to_string(d) + "," + std::to_string(j));
    }
  if (wrong > 1) add("(" + std::to_string(wrong - 1) + " more wrong obj addresses)");
  const int32_t after = area + KV8_record_words * total;
  if (w5 != after) add("Wrong GLOBAL_XXXX! GLOBAL_XXXX=" + std::to_string(w5) + "<>" + std::to_string(after));
  if (w6 != after + KV8_formula_words)
    add("Wrong GLOBAL_XXXXX! GLOBAL_XXXXX=" + std::to_string(w6) + "<>" + std::to_string(after + KV8_formula_words));
  if (!text.empty()) *refresh_errors_ += (refresh_errors_->empty() ? "" : " ") + text;
}

// Checks the layout, then fills the grids in an order that matters: the tables are loaded from the
// words before the device rows and duplicate marks that depend on them, and colours follow. The
// objects and formula grids are refilled only when the image was replaced; otherwise their rows
// stay as they are.
void TKV8_form::Refresh_all_grids(int mode) {
  const std::shared_ptr<TKV8_class> image = Image();
  // Either the flag or a different image object counts as a replacement. Both are noted at once,
  // so the next refresh compares with this image.
  const bool replaced = replaced_ || image != refreshed_image_;
  replaced_ = false;
  refreshed_image_ = image;
  std::string why;
  image->Fill_empty_devices();
  if (!Check_layout(why)) {
    // The grids keep what they showed; the image is left as it came.
    Message("ERROR 002: " + why);
    // The master waits in its synchronised call for a mode 0 refresh: a box
    // would stop the channel's polling.
    if (mode != 0) Dialogs().Message("Error 002: " + why);
    Changed_something();
    return;
  }
  Show_header();
  // The list errors first, then what the area words say; the label keeps
  // the last error until another refresh finds one.
  std::string errors;
  // The cell texts now collect their errors here instead of showing each one. The pointer is to a
  // local string, so it must be cleared again before this method returns.
  refresh_errors_ = &errors;
  for (int p = 1; p <= 4; ++p) Fill_port_column(p);
  image->Load_tables_from_words();
  Colour_polling_delay_row();
  for (int32_t d = 0; d < image->Device_count(); ++d) Fill_device_row(d);
  image->Rebuild_duplicate_tables();
  image->Set_status_objects();
  Fill_devices_grid();
  Colour_port_grid();
  if (mode == 0) formulas_.Read_formulas_from_image();
  Mismatch_texts();
  refresh_errors_ = nullptr;
  if (!errors.empty()) Message(errors);
  // Rows typed into must stand for the records of this image.
  if (replaced) {
    // The device shown may not exist in the new image; -1 falls back to showing the objects of all
    // devices.
    if (shown_device >= image->Device_count()) shown_device = -1;
    Fill_objects_grid(shown_device, -1);
    formulas_.Fill_formula_grid();
    // The floor of 2 keeps the unsigned subtraction from wrapping and leaves at least one row.
    Set_row_count(KV8_formula_grid, std::max<size_t>(Grid(KV8_formula_grid).row_count, 2) - 1);
  }
  Changed_something();
}

// ---- the Objects grid ----------------------------------------------------------

TKV8_form::Object_place TKV8_form::Object_position(size_t row) {
  // Turns a grid row into the object's global number and the word where its record starts, as the
  // current view orders them. This default result is returned for the title row, for a row past
  // the objects and while no objects are shown; callers recognise it by a negative word.
  Object_place at;
  const std::shared_ptr<TKV8_class> image = Image();
  if (row == 0 || !image->objects_shown) return at;
  const int32_t d = image->Current_device();
  const int32_t n = image->Device_count();
  // Cut to the limit before narrowing, so a huge row number cannot turn negative and pass the
  // tests below.
  const int32_t r = static_cast<int32_t>(std::min<size_t>(row, KV8_max_objects + 1));
  if (d == -1) {
    const int32_t g = r - 1;
    if (g >= std::min(image->Objects_total(), KV8_max_objects)) return at;
    at.global = g;
    at.word = image->Object_area() + KV8_record_words * g;
    // s runs over the global number at which each device starts. With counts 3 and 4 the starts
    // are 0 and 3, so row 4 (g = 3) is the first of the second device. The step adds the count of
    // e before e moves on.
    for (int32_t e = 0, s = 0; e < n; s += image->Device(e).objects, ++e)
      if (s == g) at.first = true;
    return at;
  }
  if (d < 0 || d >= n || r > image->Device(d).objects) return at;
  at.global = image->Objects_before(d) + r - 1;
  if (at.global >= KV8_max_objects) return Object_place{};
  at.word = image->Object_area() + KV8_record_words * at.global;
  at.first = r == 1;
  return at;
}

// With one device shown, its number is returned without looking at the row. Otherwise the counts
// are summed until they reach the row: with counts 3 and 4, row 3 belongs to device 0 and row 4 to
// device 1. A row past the last object gives -1.
int32_t TKV8_form::Device_of_row(size_t row) {
  const std::shared_ptr<TKV8_class> image = Image();
  const int32_t d = image->Current_device();
  if (d != -1) return d;
  int64_t s = 0;
  for (int32_t e = 0; e < image->Device_count(); ++e) {
    s += image->Device(e).objects;
    if (s >= static_cast<int64_t>(row)) return e;
  }
  return -1;
}

// Numbers a device's objects so that its status object is -1 and the next one 0; callers add 1 to
// get the index the duplicate tables use. With counts 3 and 4 in the view of all devices, row 4
// gives 4 - 1 - 3 - 1 = -1. A row without a device also gives -1, so test Device_of_row first.
int32_t TKV8_form::Object_number_of_row(size_t row) {
  const std::shared_ptr<TKV8_class> image = Image();
  if (image->Current_device() != -1) return static_cast<int32_t>(row) - 2;
  const int32_t e = Device_of_row(row);
  if (e < 0) return -1;
  return static_cast<int32_t>(row) - 1 - image->Objects_before(e) - 1;
}

// Colours one row in layers where a later setting replaces an earlier one, so the order of the
// steps matters. Columns 6 to 8 keep the colour of the first step; columns 2 to 5 are settled
// further down.
void TKV8_form::Colour_object_row(size_t row) {
  const std::shared_ptr<TKV8_class> image = Image();
  Ui_grid& g = Grid(KV8_object_grid);
  const Object_place at = Object_position(row);
  const int32_t e = Device_of_row(row);
  if (at.word < 0 || e < 0) return;
  const int32_t j = Object_number_of_row(row) + 1;
  if (at.first) {
    g.Set_cell_colour(1, row, Sky_blue);
    for (size_t c = 2; c <= 8; ++c) g.Set_cell_colour(c, row, Grey);
  } else {
    g.Set_cell_colour(1, row, White);
    for (size_t c = 3; c <= 8; ++c) g.Set_cell_colour(c, row, White);
  }
  const bool iec103 = image->Is_103_device(e);
  g.Set_cell_colour(2, row, iec103 ? Grey : White);
  for (size_t c = 3; c <= 5; ++c) g.Set_cell_colour(c, row, iec103 ? White : Grey);
  g.Set_cell_colour(13, row, image->Is_up_duplicate(e, j) ? Yellow : White);
  g.Set_cell_colour(2, row, Ui(image->Down_address_colour(e, j)));
  // Last, because the protocol and duplicate colours above have just painted over the grey of the
  // status object.
  if (at.first)
    for (size_t c = 2; c <= 5; ++c) g.Set_cell_colour(c, row, Grey);
}

// Repaints column 2 alone, after a change that can move duplicate marks between rows. It must
// agree with Colour_object_row: grey for a status object, otherwise the image's colour.
void TKV8_form::Colour_down_addresses() {
  const std::shared_ptr<TKV8_class> image = Image();
  Ui_grid& g = Grid(KV8_object_grid);
  const size_t rows = Row_count(KV8_object_grid);
  if (!image->objects_shown) return;
  for (size_t row = 1; row <= rows; ++row) {
    const Object_place at = Object_position(row);
    const int32_t e = Device_of_row(row);
    if (at.word < 0 || e < 0) continue;
    g.Set_cell_colour(2, row, at.first ? Grey : Ui(image->Down_address_colour(e, Object_number_of_row(row) + 1)));
  }
  Changed_something();
}

void TKV8_form::Colour_up_addresses() {
  const std::shared_ptr<TKV8_class> image = Image();
  Ui_grid& g = Grid(KV8_object_grid);
  if (!image->objects_shown) return;
  // The rows in device order, without looking each one up from the start.
  const int32_t d = image->Current_device();
  const int32_t n = image->Device_count();
  size_t row = 1;
  // Covers all devices for -1 and just one otherwise, with row running on across devices as
  // Fill_objects_grid laid them out. The row count stops it at the grid's end.
  for (int32_t e = d == -1 ? 0 : d; e < (d == -1 ? n : d + 1); ++e)
    for (int32_t j = 0; j < image->Device(e).objects && row <= Row_count(KV8_object_grid); ++j, ++row)
      g.Set_cell_colour(13, row, image->Is_up_duplicate(e, j) ? Yellow : White);
  Changed_something();
}

// Rebuilds the Objects grid for one device, or for all with -1 or a number out of range, and
// returns the number of objects listed. The duplicate tables are rebuilt first because the row
// colours read them.
int TKV8_form::Fill_objects_grid(int32_t d, int32_t select_row) {
  const std::shared_ptr<TKV8_class> image = Image();
  const int32_t n = image->Device_count();
  if (d < -1 || d >= n) d = -1;
  image->Rebuild_duplicate_tables();
  if (d == -1) {
    // No one device is shown: its button goes, rather than stand empty.
    Comp("Button7").text = "";
    Comp("Button7").enabled = false;
    Comp("Button7").visible = false;
    Comp("Label_device").text = "";
  } else {
    Comp("Button7").enabled = true;
    Comp("Button7").visible = true;
    Comp("Button7").text = "Write device nr. " + std::to_string(d + 1) + " conf.";
    const bool in_use = image->Get_conf_word(KV8_device_area + KV8_record_words * d + 1) & 0x8000;
    Comp("Label_device").text = in_use ? "Device is in use" : "Device is not in use";
    Set_colour("Label_device", in_use ? "#008000" : "#800080");
  }
  Hide_list("ComboObjectType");
  Comp("BitBtn3").visible = false;
  // Set before any row is coloured, since Object_position and Device_of_row interpret row numbers
  // by the current device.
  image->Set_current_device(d);
  Ui_grid& g = Grid(KV8_object_grid);
  g.cells.clear();
  g.cell_colours.clear();
  // The records shown, in device order; at most the image's bound.
  int rows = 0;
  const int32_t area = image->Object_area();
  for (int32_t e = d == -1 ? 0 : d; e < (d == -1 ? n : d + 1); ++e) {
    const int32_t before = image->Objects_before(e);
    for (int32_t j = 0; j < image->Device(e).objects && before + j < KV8_max_objects; ++j) {
      const int32_t gi = before + j;
      // rows is still the count from 0 here; the next line raises it to the grid row, which starts
      // at 1 under the titles.
      const KV8_row_texts t = Object_row_texts(*image, area + KV8_record_words * gi, rows, j, e, gi);
      const auto r = static_cast<size_t>(++rows);
      for (size_t c = 0; c <= 8; ++c) g.Set_cell(c, r, t[c]);
      g.Set_cell(9, r, t[Row_port_1]);
      g.Set_cell(10, r, t[Row_port_2]);
      g.Set_cell(11, r, t[Row_port_3]);
      g.Set_cell(12, r, t[Row_port_4]);
      g.Set_cell(13, r, t[Row_up_address]);
      g.Set_cell(14, r, t[Row_name]);
    }
  }
  if (rows > 0) {
    // Must come before the colouring: while this is 0, Object_position finds no record and the
    // rows would stay uncoloured.
    image->objects_shown = 1;
    Set_row_count(KV8_object_grid, static_cast<size_t>(rows));
    for (size_t r = 1; r <= static_cast<size_t>(rows); ++r) Colour_object_row(r);
  } else {
    image->objects_shown = 0;
    Set_row_count(KV8_object_grid, 1);
    g.Set_cell(1, 1, "zero objects!");
  }
  // Columns 9 to 12 stand for ports 1 to 4. An even kind is an uplink and leaves its column white;
  // a downlink's column is grey.
  for (int p = 1; p <= 4; ++p)
    g.Set_column_colour(static_cast<size_t>(8 + p), image->Port_kind(p) % 2 == 0 ? White : Grey);
  // A selection outside the rows falls back to row 1: with 3 rows, both -1 and 5 select row 1. The
  // same holds for the single row of an empty grid.
  const int32_t at = select_row < 1 || select_row > std::max(rows, 1) ? 1 : select_row;
  g.current_column = 1;
  g.current_row = static_cast<size_t>(at);
  Changed_something();
  return rows;
}

// Switches the Objects tab to another device, or does nothing while the window is busy. The
// pending edit must be applied before the grid is refilled, because its row number refers to the
// view still on screen.
void TKV8_form::Select_device_view(int32_t d) {
  if (!Kv8_idle()) return;
  shown_device = d;
  Ui_grid& g = Grid(KV8_object_grid);
  // The pending edit of the cell is applied first, without recolouring.
  if (g.current_row >= 1 && g.current_column >= 1 && !Transfer_running())
    Object_cell_edited(g.current_column, g.current_row, false);
  Fill_objects_grid(d, -1);
  Cell_before_edit(KV8_object_grid, 1, 1);
}

void TKV8_form::Place_ports_caption() { Place_caption("Panel_ports", KV8_object_grid, 9); }

void TKV8_form::Place_formula_ports_caption() {
  Comp("Label_formula_ports").text = Comp("Panel7").text;
  Place_caption("Panel7", KV8_formula_grid, 5);
}

void TKV8_form::Place_caption(const char* panel, const char* grid, size_t first_port_column) {
  // Over the four port columns' empty titles.
  Screen_place p;
  p.anchor = grid;
  p.cell = true;
  p.column = first_port_column;
  p.row = 0;
  p.span_columns = 4;
  Set_place(panel, p);
  Comp(panel).visible = true;
}

void TKV8_form::Place_help_buttons() {
  auto place = [this](const char* panel, size_t column) {
    Screen_place p;
    p.anchor = KV8_device_grid;
    p.cell = true;
    p.column = column;
    p.row = 0;
    // At the title's right end, where the centred title leaves room.
    p.square = true;
    Set_place(panel, p);
    Comp(panel).visible = true;
  };
  place("Panel_help_port", 7);
  place("Panel_help", 9);
}

// ---- lists and small buttons over cells ----------------------------------------

void TKV8_form::Show_combo_in_cell(const std::string& list, const std::string& grid, size_t column, size_t row) {
  // The in-use list is wider than its narrow cell.
  Drop_list_over_cell(list, grid, column, row, list == "ComboBox5" ? 11 : 0);
  // The formula table keeps its own state for this list, so the cell and the selection are copied
  // to it once the list has been placed.
  if (list == "ComboFormula") {
    kv8_formulas::Type_list& t = formulas_.Type_combo();
    t.visible = t.dropped = true;
    t.column = column;
    t.row = row;
    t.selected = List(list).index;
  }
}

// Makes each button's panel follow the button: hidden with it, or laid over the current cell of
// its grid. It has to run again after the current cell or a button's visibility changes, as the
// place is worked out here and not kept up to date by the grid.
void TKV8_form::Sync_small_buttons() {
  static const std::pair<const char*, const char*> buttons[] = {
      {"BitBtn1", KV8_port_grid}, {"BitBtn2", KV8_device_grid}, {"BitBtn3", KV8_object_grid}, {"BitBtn4", KV8_formula_grid}};
  for (const auto& [button, grid] : buttons) {
    const std::string panel = std::string("Panel_") + button;
    const bool shown = Comp(button).visible;
    if (shown) {
      const Ui_grid& g = Grid(grid);
      Screen_place p;
      p.anchor = grid;
      p.cell = true;
      p.column = g.current_column;
      p.row = g.current_row;
      p.square = true;
      // Compared as strings, since comparing the two character pointers would not compare the
      // text. This button sits at the cell the formula table names, which need not be the grid's
      // current one.
      if (std::string(button) == "BitBtn4") {
        p.column = formulas_.Type_button_cell().first;
        p.row = formulas_.Type_button_cell().second;
      }
      Set_place(panel, p);
    }
    Comp(panel).visible = shown;
  }
  // The formula table hides its list through its own component.
  if (!Comp("ComboFormula").visible && List("ComboFormula").dropped) List("ComboFormula").dropped = false;
}
