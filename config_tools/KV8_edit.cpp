// The KV8 window's grid editing: every typed cell and every list closing
// is checked and written into the configuration image at once, and the
// cell then shows what the image holds. Nothing reaches the gateway until
// a write command.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "config_tools/KV8_class.h"
#include "config_tools/KV8_conf.h"
#include "screens/Dialogs.h"
#include "screens/Table_editor.h"

namespace {

// In word +3 of an object record this byte holds bits 16 to 23 of the down address; the low byte
// belongs to the up address.
uint8_t High(uint16_t w) { return static_cast<uint8_t>(w >> 8); }

// The whole text must be the number: "+12" gives 12, while "", "12a", " 12" and a number too long
// for 64 bits give nothing, so callers can tell a refusal from a typed 0.
std::optional<int64_t> Whole(const std::string& text) {
  int64_t n = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  // std::from_chars does not accept a leading plus, so it is stepped over here.
  if (b != e && *b == '+') ++b;
  const auto r = std::from_chars(b, e, n);
  if (b == e || r.ec != std::errc() || r.ptr != e) return std::nullopt;
  return n;
}

// A decimal number with a point or a comma.
std::optional<double> Decimal(std::string text) {
  std::replace(text.begin(), text.end(), ',', '.');
  // The set of characters keeps out what strtod would otherwise take: leading spaces, hexadecimal
  // numbers, "inf" and "nan". A number such as 1e999 still passes here and is refused below as not
  // finite.
  if (text.empty() || text.find_first_not_of("+-.0123456789eE") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string Upper(std::string s) {
  // std::toupper is undefined for a negative char, hence the step through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The match is exact, case included; -1 means not found, and of equal items the first one counts.
int Position(const std::vector<std::string>& items, const std::string& text) {
  const auto it = std::find(items.begin(), items.end(), text);
  return it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

// The Objects grid's column of each slot of an object's texts.
KV8_row_slot Slot_of_column(size_t c) {
  // Only columns 9 to 14 are mapped by name. The others are cast, so the slots for columns 0 to 8
  // must keep the values of their column numbers.
  switch (c) {
    case 9: return Row_port_1;
    case 10: return Row_port_2;
    case 11: return Row_port_3;
    case 12: return Row_port_4;
    case 13: return Row_up_address;
    case 14: return Row_name;
    default: return static_cast<KV8_row_slot>(c);
  }
}

// Enter on a port switch turns it over; other texts stay for the check.
void Toggle_yes_no(Ui_grid& g, size_t column, size_t row) {
  // The text is read once, before either test. Reading the cell again for the second test would
  // turn a fresh "N" straight back to "Y".
  const std::string t = g.Cell(column, row);
  if (t == "Y") g.Set_cell(column, row, "N");
  if (t == "N") g.Set_cell(column, row, "Y");
}

// A number the word, byte or bits it goes into cannot hold is refused with
// the range: cut to fit, the gateway would get another number than the
// one typed.
bool Fits(int64_t v, int64_t least, int64_t greatest, const std::string& name) {
  // Beyond 2^53 a double may round the typed number, but it stays far outside the ranges used
  // here, so the answer is the same.
  return Check_range(static_cast<double>(v), name,
                     {static_cast<double>(least), static_cast<double>(greatest), 0}, English_editor_texts);
}

// Hundredths held by a signed word, the deadbands: -327.68 to 327.67.
bool Deadband_fits(int64_t hundredths, const std::string& name) {
  // Dividing whole hundredths by 100.0 gives the same double as the literal, so the end values
  // 32767 (327.67) and -32768 (-327.68) compare as equal to the limits.
  return Check_range(static_cast<double>(hundredths) / 100.0, name, {-327.68, 327.67, 2}, English_editor_texts);
}

// The bit of word +1 of each port column (9 is port 1).
int Port_bit(size_t c) { return c == 9 ? 11 : static_cast<int>(c) - 2; }

}  // namespace

// Each cell that shares a word with others passes a mask of its own bits. The area flag names the
// part of the configuration that was touched, and Changed_since_reset goes along with every such
// write.
bool TKV8_form::Set_word(int32_t index, uint16_t value, uint16_t mask, uint8_t& area) {
  return Image()->Set_conf_word(index, value, area, Changed_since_reset, mask);
}

// ---- grid events -----------------------------------------------------------------

void TKV8_form::Cell_before_edit(const std::string& grid, size_t column, size_t row) {
  if (grid == KV8_port_grid) {
    // With the window not idle, the buttons stay as they are, and the two calls at the end are
    // skipped as well.
    if (!Kv8_idle()) return;
    for (const char* l : {"ComboBox8", "ComboBox7", "ComboBox2", "ComboBox3", "ComboBox10", "ComboBox11"}) Hide_list(l);
    // Rows 2 to 5 are the ones Port_cell_edited stores from a list, so only they get the button.
    Comp("BitBtn1").visible = column >= 1 && column <= 4 && row >= 2 && row <= 5;
  } else if (grid == KV8_device_grid) {
    if (!Kv8_idle()) return;
    Hide_list("ComboBox5");
    Comp("BitBtn2").visible = column == 6 && row >= 1 && row <= static_cast<size_t>(Image()->Device_count());
  } else if (grid == KV8_object_grid) {
    Object_before_edit(column, row);
  } else if (grid == KV8_formula_grid) {
    formulas_.Place_type_button(column, row);
  }
  Sync_small_buttons();
  Changed_something();
}

// The last argument of Port_cell_edited is false because the cell's text, not a list's index, is
// what counts here; for the Objects grid true asks for the addresses to be recoloured too.
void TKV8_form::Cell_edited(const std::string& grid, size_t column, size_t row) {
  if (grid == KV8_port_grid) {
    Port_cell_edited(column, row, false);
  } else if (grid == KV8_device_grid) {
    Device_cell_edited(column, row);
  } else if (grid == KV8_object_grid) {
    Object_cell_edited(column, row, true);
  } else if (grid == KV8_formula_grid) {
    formulas_.Formula_cell_edited(column, row);
  }
  Sync_small_buttons();
  Changed_something();
}

// Enter does what the small button of the cell does, or turns a port switch over and sends it
// through the same check and store as a typed text.
void TKV8_form::Cell_enter(const std::string& grid, size_t column, size_t row) {
  if (grid == KV8_port_grid) {
    if (row >= 2 && row <= 5) Handle("BitBtn1");
  } else if (grid == KV8_device_grid) {
    if (column == 6) Handle("BitBtn2");
  } else if (grid == KV8_object_grid) {
    const Object_place at = Object_position(row);
    // The first object of a device has a fixed type, so no list opens for it.
    if (column == 1 && at.word >= 0 && !at.first) {
      Handle("BitBtn3");
    } else if (column >= 9 && column <= 12) {
      // The cell must be turned over first, since Object_cell_edited reads its new value from the
      // grid.
      Toggle_yes_no(Grid(grid), column, row);
      Object_cell_edited(column, row, true);
    }
  } else if (grid == KV8_formula_grid) {
    if (column == 1) {
      Handle("BitBtn4");
    } else if (column >= 5 && column <= 8) {
      Toggle_yes_no(Grid(grid), column, row);
      formulas_.Formula_cell_edited(column, row);
    }
  }
  Sync_small_buttons();
  Changed_something();
}

void TKV8_form::Grid_entered(const std::string& grid) {
  if (grid == KV8_port_grid) {
    // A list still dropped is left alone, so that its choice can be finished; its closing handler
    // hides it.
    for (const char* l : {"ComboBox8", "ComboBox7", "ComboBox2", "ComboBox3", "ComboBox10", "ComboBox11"})
      if (!List(l).dropped) Hide_list(l);
  } else if (grid == KV8_device_grid) {
    if (!List("ComboBox5").dropped) Hide_list("ComboBox5");
  } else if (grid == KV8_object_grid) {
    if (!List("ComboObjectType").dropped) Hide_list("ComboObjectType");
  } else if (grid == KV8_formula_grid) {
    if (!List("ComboFormula").dropped) {
      // The formulas keep a combo state of their own beside the window's list, so both are hidden
      // together.
      formulas_.Hide_type_combo();
      Hide_list("ComboFormula");
    }
  }
}

// ---- the Ports grid ------------------------------------------------------------------

void TKV8_form::Port_cell_edited(size_t column, size_t row, bool from_list) {
  // Columns 1 to 4 are the ports. An accepted value goes into the image and a refused one does
  // not, but in both cases restore() then shows the image's value, so the grid cannot drift away
  // from it.
  if (column < 1 || column > 4 || row < 2 || row > 11) return;
  const int p = static_cast<int>(column);
  // Each port has a block of 16 words: port 1 starts at word 16, port 2 at word 32.
  const int32_t w = 16 * p;
  Ui_grid& g = Grid(KV8_port_grid);
  const std::string text = g.Cell(column, row);
  auto restore = [&] { g.Set_cell(column, row, Port_cell_text(p, row)); };
  // A question open leaves the window usable for the Ports grid; a
  // transfer does not: a read would drop the edit, a write send a mix.
  if (Transfer_running()) {
    restore();
    Refuse_during_transfer();
    return;
  }
  const std::shared_ptr<TKV8_class> image = Image();
  const std::string list = Port_list_of(row, p);
  if (!list.empty()) {
    // While the list is open the choice is not made yet. Port_list_closed calls again with
    // from_list set, and that call stores it.
    if (!from_list && List(list).dropped) return;
    // A closed list gives its index directly; a typed text must equal one of the items, or k is -1
    // and the old text comes back.
    const int k = from_list ? List(list).index : Position(List(list).items, text);
    if (k < 0 || k >= static_cast<int>(List(list).items.size())) {
      restore();
      return;
    }
    switch (row) {
      case 2:
        // The protocol takes only the low byte of word +8. The tables are then loaded again from
        // the words, before the grids below are refilled.
        Set_word(w + 8, static_cast<uint16_t>(KV8_protocol_code(k)), 0x00FF, General_changed);
        image->Load_tables_from_words();
        break;
      case 3: Set_word(w, static_cast<uint16_t>(k), 0xFFFF, General_changed); break;
      case 4: Set_word(w + 1, static_cast<uint16_t>(k), 0xFFFF, General_changed); break;
      // The fourth item is stored as 0x8000, the others as their index.
      case 5: Set_word(w + 2, k == 3 ? uint16_t{0x8000} : static_cast<uint16_t>(k), 0xFFFF, General_changed); break;
      default: break;
    }
    restore();
    if (row == 2) {
      Colour_polling_delay_row();
      Fill_devices_grid();
      Colour_port_grid();
    }
    return;
  }
  if (row == 11) {
    // The comment is free text held outside the configuration words, so there is no number to
    // check.
    image->port_comments[static_cast<size_t>(p - 1)] = text;
    return;
  }
  const std::optional<int64_t> n = Whole(text);
  // Rows 7 to 10 store the number minus 1: 0 would come back as 65536. The
  // lengths are what IEC 60870-5-101 and -104 allow: an ASDU address of 1
  // or 2 octets, an object address of 1 to 3.
  const int64_t greatest = row == 6 ? 0xFFFF : row == 9 ? 2 : row == 10 ? 3 : 0x10000;
  if (!n || !Fits(*n, row == 6 ? 0 : 1, greatest, g.Cell(0, row))) {
    restore();
    return;
  }
  // The words do not follow the order of the rows. Row 9 of port 2, for example, lies at 32 + 7 =
  // word 39.
  static const int32_t offsets[] = {5, 3, 4, 7, 6};  // rows 6 to 10
  const int32_t at = w + offsets[row - 6];
  // Row 7 accepts 65536, which is stored as 65535 and so still fits the word; row 6 is stored as
  // typed.
  const auto value = static_cast<uint16_t>(row == 6 ? *n : *n - 1);
  // Typing the value already held writes nothing, so it does not mark the configuration as
  // changed.
  if (value != image->Get_conf_word(at)) Set_word(at, value, 0xFFFF, General_changed);
  restore();
}

void TKV8_form::Port_list_closed(const std::string& list) {
  const Ui_grid& g = Grid(KV8_port_grid);
  const size_t row = g.current_row;
  const int p = static_cast<int>(g.current_column);
  // A list closed without a choice counts as its first item.
  if (List(list).index < 0) List(list).index = 0;
  // The current cell may no longer be one this list serves; then nothing is stored and the list is
  // only hidden.
  if (Port_list_of(row, p) == list) {
    Grid(KV8_port_grid).Set_cell(g.current_column, row, List(list).items[static_cast<size_t>(List(list).index)]);
    Port_cell_edited(g.current_column, row, true);
  }
  Hide_list(list);
  if (list == "ComboBox8") {
    Colour_polling_delay_row();
    Fill_devices_grid();
    Colour_port_grid();
  }
}

// ---- the Devices grid ----------------------------------------------------------------

void TKV8_form::Device_cell_edited(size_t column, size_t row) {
  const std::shared_ptr<TKV8_class> image = Image();
  const int32_t n = image->Device_count();
  if (row < 1 || row > static_cast<size_t>(n) || column < 1 || column > 10) return;
  const auto d = static_cast<int32_t>(row) - 1;
  const int32_t w = KV8_device_area + KV8_record_words * d;
  Ui_grid& g = Grid(KV8_device_grid);
  const std::string text = g.Cell(column, row);
  auto restore = [&] { g.Set_cell(column, row, Device_cell_text(d, column)); };
  // An open question refuses the edit quietly, as the question itself is on the screen; a transfer
  // gives a message. Either way the stored text returns.
  if (!Kv8_idle() || Transfer_running()) {
    restore();
    if (Kv8_idle()) Refuse_during_transfer();
    return;
  }
  if (column == 6) {
    if (List("ComboBox5").dropped) return;
    const int k = Position(List("ComboBox5").items, text);
    // The index becomes bit 15: item 0 clears it, item 1 sets it. The mask keeps bits 0 to 14,
    // which hold the link address of column 2.
    if (k >= 0) Set_word(w + 1, static_cast<uint16_t>(k << 15), 0x8000, Devices_changed);
    restore();
    Fill_devices_grid();
    return;
  }
  if (column == 10) {
    image->Set_device_comment(d, text);
    return;
  }
  const std::optional<int64_t> parsed = Whole(text);
  // Column 9 is for display only: whatever is typed there is put back.
  if (!parsed || column == 9) {
    restore();
    return;
  }
  int64_t v = *parsed;
  switch (column) {
    case 1: {
      if (v < 0) v = 0;
      // The stored count is one more than the cell shows, because of the first object with its
      // fixed type: a cell of 5 means 6 stored.
      const int32_t stored = image->Device(d).objects;
      if (Kv8_pending_count != -1) break;
      if (v == stored - 1) break;
      // The device's old share is taken out before the new one is added. With 100 objects in all,
      // 6 of them here, a typed 10 gives 100 - 6 + 11 = 105.
      if (image->Objects_total() - stored + v + 1 > KV8_max_objects) {
        Dialogs().Message("Not changed: more than " + std::to_string(KV8_max_objects) + " objects.");
        break;
      }
      // Nothing is resized yet. The number and the row wait here for Object_count_confirmed, which
      // does the work once the question is answered.
      Kv8_pending_count = static_cast<int32_t>(v);
      Kv8_pending_row = row;
      g.Set_cell(column, row, std::to_string(v));
      Screen_place at;
      at.anchor = KV8_device_grid;
      at.cell = true;
      at.column = column;
      at.row = row;
      at.beside = true;
      Ask_over("Change the count of objects? (new count=" + std::to_string(v) + ")", 13, false, at);
      return;  // the cell shows the number asked about
    }
    case 2:
      // Bits 0 to 14 hold the link address minus 1.
      if (Fits(v, 1, 0x8000, g.Cell(column, 0)))
        Set_word(w + 1, static_cast<uint16_t>(v - 1), 0x7FFF, Devices_changed);
      break;
    // Columns 3, 4 and 5 go to words +2, +3 and +4, each as the number minus 1.
    case 3:
    case 4:
    case 5:
      // The lengths of the addresses as the ports': 1 or 2 octets, 1 to 3.
      if (Fits(v, 1, column == 3 ? 0x10000 : column == 4 ? 2 : 3, g.Cell(column, 0)))
        Set_word(w + static_cast<int32_t>(column) - 1, static_cast<uint16_t>(v - 1), 0xFFFF, Devices_changed);
      break;
    case 7:
      // This value is stored as typed, not minus 1, and only one device may hold it. If another
      // device has it, nothing is written and the old port comes back.
      if (v == KV8_port_DO_DI) {
        bool taken = false;
        for (int32_t e = 0; e < n; ++e)
          taken = taken || (e != d && image->Get_conf_word(KV8_device_area + KV8_record_words * e + 5) == KV8_port_DO_DI);
        if (!taken) Set_word(w + 5, KV8_port_DO_DI, 0xFFFF, Devices_changed);
      } else {
        // Port numbers are pulled into range rather than refused: 9 becomes 4 and is stored as 3.
        v = std::clamp<int64_t>(v, 1, 4);
        Set_word(w + 5, static_cast<uint16_t>(v - 1), 0xFFFF, Devices_changed);
      }
      image->Load_tables_from_words();
      Fill_devices_grid();
      break;
    case 8:
      if (Fits(v, 0, 0xFF, g.Cell(column, 0))) Set_word(w + 6, static_cast<uint16_t>(v), 0x00FF, Devices_changed);
      break;
    default: break;
  }
  restore();
}

// The answer to the question asked by Device_cell_edited. On a no, a transfer or too many objects,
// only the last line has an effect: the cell goes back to the stored count.
void TKV8_form::Object_count_confirmed(bool yes) {
  const size_t row = Kv8_pending_row;
  const int32_t pending = Kv8_pending_count;
  const std::shared_ptr<TKV8_class> image = Image();
  if (pending < 0 || row < 1 || row > static_cast<size_t>(image->Device_count())) return;
  const auto d = static_cast<int32_t>(row) - 1;
  // The transfer is looked at only after a yes, so a no brings up no refusal message.
  if (yes && !Refuse_during_transfer()) {
    const int32_t old = image->Device(d).objects;
    // The limit is checked again, against the counts as they are at the time of the answer.
    if (image->Objects_total() - old + pending + 1 <= KV8_max_objects) {
      image->Resize_device_objects(d, pending + 1, -1);
      image->Set_conf_word(KV8_device_area + KV8_record_words * d, static_cast<uint16_t>(pending + 1), Devices_changed,
                           Changed_since_reset, 0xFFFF);
      // A new count alters the object records as well as the count word, so both areas are marked;
      // a count equal to the old one marks nothing here.
      if (old != pending + 1) Devices_changed = Changed_since_reset = Objects_changed = 1;
      // The rows shown stand for the records as they are now.
      Fill_objects_grid(image->Current_device(), -1);
    }
  }
  Grid(KV8_device_grid).Set_cell(1, row, Device_cell_text(d, 1));
}

void TKV8_form::In_use_list_closed() {
  Ui_grid& g = Grid(KV8_device_grid);
  List_state& l = List("ComboBox5");
  if (l.index < 0) l.index = 0;
  const size_t row = g.current_row;
  if (g.current_column == 6 && row >= 1 && row <= static_cast<size_t>(Image()->Device_count())) {
    // Device_cell_edited finds the choice by its text, so the item must be in the cell before the
    // call. The list must also no longer count as dropped, or that method returns without storing.
    g.Set_cell(6, row, l.items[static_cast<size_t>(l.index)]);
    Device_cell_edited(6, row);
  }
  Hide_list("ComboBox5");
  Fill_devices_grid();
}

// ---- the Objects grid ----------------------------------------------------------------

void TKV8_form::Object_before_edit(size_t column, size_t row) {
  // Hiding comes before the early returns, so that no list or button of the former cell is left on
  // a row without an object.
  Hide_list("ComboObjectType");
  Comp("BitBtn3").visible = false;
  const std::shared_ptr<TKV8_class> image = Image();
  if (!Kv8_idle() || !image->objects_shown) return;
  const Object_place at = Object_position(row);
  if (column == 1 && at.word >= 0 && !at.first) Comp("BitBtn3").visible = true;
  const int32_t d = at.word >= 0 ? Device_of_row(row) : -1;
  if (d < 0) {
    Comp("Label_index").text = "?";
    Comp("Label_comment").text = "?";
    return;
  }
  // Device and object are both counted from 0 inside and shown from 1.
  Comp("Label_index").text = std::to_string(d + 1) + " : " + std::to_string(Object_number_of_row(row) + 1) +
                             " (prot: " + Device_protocol_text(d) + ")";
  Comp("Label_comment").text = image->Device(d).comment;
}

// The texts of the whole row are built anew from the image and one is taken out, so a restored
// cell reads just as a freshly filled one.
void TKV8_form::Restore_object_cell(size_t column, size_t row) {
  const Object_place at = Object_position(row);
  const int32_t e = Device_of_row(row);
  if (at.word < 0 || e < 0 || column > 14) return;
  const KV8_row_texts t = Object_row_texts(*Image(), at.word, static_cast<int32_t>(row) - 1,
                                           Object_number_of_row(row) + 1, e, at.global);
  Grid(KV8_object_grid).Set_cell(column, row, t[Slot_of_column(column)]);
}

void TKV8_form::Store_object_type(size_t row, int32_t k, const Object_place& at, int32_t e) {
  const std::shared_ptr<TKV8_class> image = Image();
  const bool modbus = image->Is_modbus_device(e);
  const int32_t w = at.word;
  // A type that does not suit the device's protocol is not stored, and the last line brings back
  // the old type.
  if (KV8_type_fits(k, modbus)) {
    const int32_t code = KV8_type_code(k);
    Set_word(w + 1, static_cast<uint16_t>(code), 0x00FF, Objects_changed);
    // A Modbus down address is 16 bits long, so the high byte of word +3 is free to mark the
    // inverted type: 0x01 for it, 0 for the others.
    if (modbus) Set_word(w + 3, k == KV8_position_DO_INVERT ? 0x0100 : 0x0000, 0xFF00, Objects_changed);
    // The words are read after the writes above, as the high byte of word +3 may just have
    // changed. With 0x02 there and 5 in word +4 the address is 0x020005, or 131077.
    const uint16_t w3 = image->Get_conf_word(w + 3), w4 = image->Get_conf_word(w + 4);
    image->Update_down_address(e, Object_number_of_row(row) + 1, code, (uint32_t{High(w3)} << 16) | w4);
  }
  Restore_object_cell(1, row);
}

// Finds the object of the row, turns the text into a number v where the column holds one, checks
// its range, writes the words and shows the stored value again. Types, port switches and names are
// finished before the number part.
void TKV8_form::Object_cell_edited(size_t column, size_t row, bool from_grid) {
  const std::shared_ptr<TKV8_class> image = Image();
  const Object_place at = Object_position(row);
  const int32_t e = at.word >= 0 ? Device_of_row(row) : -1;
  if (at.word < 0 || e < 0 || column < 1 || column > 14) return;
  Ui_grid& g = Grid(KV8_object_grid);
  const std::string text = g.Cell(column, row);
  if (!Kv8_idle() || Transfer_running()) {
    Restore_object_cell(column, row);
    if (Kv8_idle()) Refuse_during_transfer();
    return;
  }
  const int32_t w = at.word;
  const int32_t j = Object_number_of_row(row) + 1;
  const bool modbus = image->Is_modbus_device(e);
  const bool iec103 = image->Is_103_device(e);
  // Takes the address from the words, not from the typed number, so it must be called after they
  // are written.
  auto down_update = [&] {
    const uint16_t w1 = image->Get_conf_word(w + 1), w3 = image->Get_conf_word(w + 3), w4 = image->Get_conf_word(w + 4);
    image->Update_down_address(e, j, w1 & 0xFF, (uint32_t{High(w3)} << 16) | w4);
    if (from_grid) Colour_down_addresses();
  };
  if (column == 1) {
    if (at.first) {
      g.Set_cell(1, row, std::string(KV8_status_type_text));
      return;
    }
    if (List("ComboObjectType").dropped) return;
    Store_object_type(row, KV8_type_list_find(text), at, e);
    if (from_grid) Colour_down_addresses();
    return;
  }
  if (column >= 9 && column <= 12) {
    const std::string t = Upper(text);
    const uint16_t w1 = image->Get_conf_word(w + 1);
    // Column 9 gives bit 11, or 0x0800; columns 10 to 12 give bits 8 to 10.
    const uint16_t bit = static_cast<uint16_t>(1u << Port_bit(column));
    // The bits work in reverse: a set bit means "N", a clear one "Y". The mask 0x7F00 leaves the
    // type in the low byte and bit 15 alone. Any other text changes nothing and is put back below.
    if (t == "N" && !(w1 & bit)) Set_word(w + 1, static_cast<uint16_t>((w1 | bit) & 0x7F00), 0x7F00, Objects_changed);
    if (t == "Y" && (w1 & bit)) Set_word(w + 1, static_cast<uint16_t>((w1 & ~bit) & 0x7F00), 0x7F00, Objects_changed);
    Restore_object_cell(column, row);
    return;
  }
  if (column == 14) {
    image->Set_obj_name(at.global, text, Objects_changed, Changed_since_reset);
    return;
  }
  // Columns 2 to 8 and 13: the number v.
  std::optional<int64_t> v;
  if (column == 6) {
    // A text that is no number counts as 0 here, not as a refusal. "1,25" becomes 125 hundredths,
    // and the clamp keeps a huge number within what the cast to int64_t can take; the range check
    // then refuses it.
    const std::optional<double> x = Decimal(text);
    // Ties go to the even hundredth, as the rounding of the platform does.
    v = x ? static_cast<int64_t>(std::nearbyint(std::clamp(*x * 100.0, -1e15, 1e15))) : 0;
  } else if (at.first && column <= 5) {
    // The first object has no down address, so columns 2 to 5 stay blank for it.
    g.Set_cell(column, row, "");
    return;
  } else if ((column == 2 && !iec103) || column == 13) {
    // A lone "+" takes the number above plus 1: under 41 it gives 42. Row 0 holds the headings, so
    // the first row has nothing to count on from; if there is no number above, v stays empty and
    // the old text returns.
    if (text == "+" && row > 1) {
      const std::optional<int64_t> above = Whole(g.Cell(column, row - 1));
      if (above) v = *above + 1;
    } else {
      v = Whole(text);
    }
  } else if (column >= 3 && column <= 5) {
    // The three parts exist only for IEC 60870-5-103 devices; for others the cells stay blank.
    if (!iec103) {
      g.Set_cell(column, row, "");
      return;
    }
    v = Whole(text);
  } else if (column == 2) {
    // The down address of an IEC 60870-5-103 device lies in its three parts.
    g.Set_cell(column, row, "");
    return;
  } else {
    v = Whole(text);
  }
  if (!v) {
    Restore_object_cell(column, row);
    return;
  }
  const std::string& name = g.Cell(column, 0);
  const bool fits = column == 6 ? Deadband_fits(*v, name)
                    : column == 7 || column == 8 ? Fits(*v, -0x8000, 0x7FFF, name)  // read back signed
                    : column == 2 && modbus      ? Fits(*v, 0, 0xFFFF, name)
                    : column == 2 || column == 13 ? Fits(*v, 0, 0xFFFFFF, name)
                                                  : Fits(*v, 0, 0xFF, name);  // the parts of a 103 address
  if (!fits) {
    Restore_object_cell(column, row);
    return;
  }
  // Going through unsigned gives negative numbers their 16-bit pattern: a deadband of -1.50 is
  // -150 and is stored as 0xFF6A.
  const uint64_t u = static_cast<uint64_t>(*v);
  switch (column) {
    // The 24 bits are split over word +2 and the low byte of word +3. 70000 is 0x011170, so 0x1170
    // goes into the first and 0x01 into the second; the high byte of +3 is masked off, as it is
    // not part of this address.
    case 13: {
      const uint32_t up = static_cast<uint32_t>(u & 0xFFFFFF);
      Set_word(w + 2, static_cast<uint16_t>(up & 0xFFFF), 0xFFFF, Objects_changed);
      Set_word(w + 3, static_cast<uint16_t>(up >> 16), 0x00FF, Objects_changed);
      image->Update_up_address(e, j, up);
      if (from_grid) Colour_up_addresses();
      break;
    }
    case 2: {
      const uint32_t down = static_cast<uint32_t>(u & (modbus ? 0xFFFF : 0xFFFFFF));
      Set_word(w + 4, static_cast<uint16_t>(down & 0xFFFF), 0xFFFF, Objects_changed);
      // For Modbus the high byte of word +3 is the inverted type's mark, which a new address must
      // not wipe out.
      if (!modbus) Set_word(w + 3, static_cast<uint16_t>((down >> 16) << 8), 0xFF00, Objects_changed);
      down_update();
      break;
    }
    // The parts of a 103 address fill the low byte of word +4, its high byte and the high byte of
    // word +3, each written without touching its neighbour.
    case 3: Set_word(w + 4, static_cast<uint16_t>(u & 0xFF), 0x00FF, Objects_changed); break;
    case 4: Set_word(w + 4, static_cast<uint16_t>((u & 0xFF) << 8), 0xFF00, Objects_changed); break;
    case 5: Set_word(w + 3, static_cast<uint16_t>((u & 0xFF) << 8), 0xFF00, Objects_changed); break;
    case 6: Set_word(w + 5, static_cast<uint16_t>(u & 0xFFFF), 0xFFFF, Objects_changed); break;
    // Mind the order: column 7 goes to word +7 and column 8 to word +6.
    case 7: Set_word(w + 7, static_cast<uint16_t>(u & 0xFFFF), 0xFFFF, Objects_changed); break;
    case 8: Set_word(w + 6, static_cast<uint16_t>(u & 0xFFFF), 0xFFFF, Objects_changed); break;
    default: break;
  }
  Restore_object_cell(column, row);
}

void TKV8_form::Object_type_list_closed() {
  Ui_grid& g = Grid(KV8_object_grid);
  const size_t row = g.current_row;
  List_state& l = List("ComboObjectType");
  // The index is taken before the list is hidden; no choice counts as the first item.
  const int k = l.index < 0 ? 0 : l.index;
  Hide_list("ComboObjectType");
  const Object_place at = Object_position(row);
  const int32_t e = at.word >= 0 ? Device_of_row(row) : -1;
  if (at.word < 0 || e < 0 || at.first || g.current_column != 1) return;
  // The list may have been opened before a transfer or a question began, so the state is checked
  // again at its closing.
  if (!Kv8_idle() || Transfer_running()) {
    Restore_object_cell(1, row);
    if (Kv8_idle()) Refuse_during_transfer();
    return;
  }
  Store_object_type(row, k, at, e);
  Colour_down_addresses();
}

void TKV8_form::Formula_list_closed() {
  kv8_formulas::Type_list& t = formulas_.Type_combo();
  // The window's list is what the user worked with; its result is copied into the formulas' own
  // combo first, because their closing handler works from that state.
  t.selected = List("ComboFormula").index;
  t.dropped = false;
  formulas_.Type_combo_closed();
  Hide_list("ComboFormula");
}

void TKV8_form::Add_object() {
  const std::shared_ptr<TKV8_class> image = Image();
  const size_t row = Grid(KV8_object_grid).current_row;
  const Object_place at = Object_position(row);
  const int32_t e = at.word >= 0 ? Device_of_row(row) : -1;
  if (at.word < 0 || e < 0) return;
  // One object is about to be added, so a total equal to the limit is already too many.
  if (image->Objects_total() >= KV8_max_objects) {
    Dialogs().Message("Not added: the gateway holds at most " + std::to_string(KV8_max_objects) + " objects.");
    return;
  }
  image->Resize_device_objects(e, image->Device(e).objects + 1, static_cast<int32_t>(row));
  // The count word and the records changed: both want writing.
  Objects_changed = Devices_changed = Changed_since_reset = 1;
  Fill_objects_grid(image->Current_device(), static_cast<int32_t>(row));
  Refresh_all_grids(1);
}

void TKV8_form::Delete_object() {
  const std::shared_ptr<TKV8_class> image = Image();
  const size_t row = Grid(KV8_object_grid).current_row;
  const Object_place at = Object_position(row);
  const int32_t e = at.word >= 0 ? Device_of_row(row) : -1;
  // The first object cannot be deleted, so at least one object is left to the device after any
  // deletion here.
  if (at.word < 0 || e < 0 || at.first) return;
  image->Resize_device_objects(e, image->Device(e).objects - 1, static_cast<int32_t>(row));
  Objects_changed = Devices_changed = Changed_since_reset = 1;
  // The deleted row is gone, so the row above it is passed on, where Add_object passes the current
  // row.
  Fill_objects_grid(image->Current_device(), static_cast<int32_t>(row) - 1);
  Refresh_all_grids(1);
}
