/*
 * Turns the packed words of one KV8 object record into display texts and converts object types
 * between stored code, list position and text. Object_row_texts reads seven words of the record,
 * then cuts them into bytes and bit fields whose meaning depends on the device's protocol. The
 * type functions share KV8_type_list, so its order and the position constants must change
 * together. The text check is separate from both and serves the names and lines of a copy.
 */
#include "config_tools/KV8_rows.h"

#include <algorithm>
#include <cctype>

#include "platform/Files.h"

namespace {
uint8_t Low(uint16_t w) { return static_cast<uint8_t>(w & 0xFF); }
uint8_t High(uint16_t w) { return static_cast<uint8_t>(w >> 8); }
constexpr int Port_flags_shift = 8;
}  // namespace

// The mark is tested before the code, so on a Modbus device mark 1 wins whatever the code is. Code
// 9 becomes position 7; an unlisted code passes through unchanged, so callers must check the
// range.
int32_t KV8_type_position(int32_t code, bool modbus, uint8_t inversion_mark) {
  if (modbus && inversion_mark == 1) return KV8_position_DO_INVERT;
  if (code == KV8_type_DI_DOUBLE) return KV8_position_DI_DOUBLE;
  if (code == KV8_type_DI_SINGLE) return KV8_position_DI_SINGLE;
  return code;
}

std::string KV8_type_text(int32_t code, bool modbus, uint8_t inversion_mark) {
  const int32_t k = KV8_type_position(code, modbus, inversion_mark);
  return std::string(k >= 0 && k < static_cast<int32_t>(KV8_type_list.size()) ? KV8_type_list[static_cast<size_t>(k)]
                                                                              : KV8_type_list[0]);
}

// Positions 3 and 6 both give code 3, so going back from the code to a position needs the
// inversion mark as well.
int32_t KV8_type_code(int32_t position) {
  switch (position) {
    case KV8_position_DI_DOUBLE: return KV8_type_DI_DOUBLE;
    case KV8_position_DO_INVERT: return KV8_type_DO;
    case KV8_position_DI_SINGLE: return KV8_type_DI_SINGLE;
    default: return position >= 0 && position < static_cast<int32_t>(KV8_type_list.size()) ? position : -1;
  }
}

bool KV8_same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // std::toupper is undefined for negative values, hence the casts: bytes above 0x7F may be
  // negative as plain char.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

int32_t KV8_type_list_find(std::string_view text) {
  for (size_t k = 0; k < KV8_type_list.size(); ++k)
    if (KV8_same_ignoring_case(KV8_type_list[k], text)) return static_cast<int32_t>(k);
  return -1;
}

bool KV8_type_fits(int32_t position, bool modbus) {
  return position >= 0 && position < static_cast<int32_t>(KV8_type_list.size()) &&
         (modbus || position != KV8_position_DO_INVERT);
}

// Length is counted in characters by skipping UTF-8 continuation bytes, so a two-byte letter
// counts once.
std::string KV8_text_trouble(const std::string& text) {
  // A line break would cut a record in two, a character the code page lacks
  // would come back as another one.
  if (text.find_first_of("\r\n") != std::string::npos) return "holds a line break";
  if (Cp1257_to_utf8(Utf8_to_cp1257(text)) != text) return "holds a character that Windows-1257 lacks";
  // Longer, the copy of a full image would be larger than a copy is read.
  if (std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }) >
      KV8_text_most_chars)
    return "is longer than " + std::to_string(KV8_text_most_chars) + " characters";
  return {};
}

KV8_row_texts Object_row_texts(TKV8_class& image, int32_t w, int32_t row, int32_t j, int32_t d, int32_t g) {
  const uint16_t w1 = image.Cell(w + 1).value, w2 = image.Cell(w + 2).value, w3 = image.Cell(w + 3).value;
  const uint16_t w4 = image.Cell(w + 4).value, w5 = image.Cell(w + 5).value, w6 = image.Cell(w + 6).value;
  const uint16_t w7 = image.Cell(w + 7).value;
  const bool status = j == 0;
  const bool modbus = image.Is_modbus_device(d);
  const bool iec103 = image.Is_103_device(d);
  // The flags are bits 8 to 14 of the first word: 0x8301 gives flags 0x03 and type code 1.
  const auto flags = static_cast<uint8_t>((w1 >> Port_flags_shift) & 0x7F);

  KV8_row_texts t;
  t[Row_number] = t[Row_number_again] = std::to_string(row + 1);
  t[Row_type] = status ? std::string(KV8_status_type_text) : KV8_type_text(Low(w1), modbus, High(w3));
  // On a Modbus device the high byte of w3 is the inversion mark, so the address is w4 alone.
  // Elsewhere that byte is the address's top part: 1 and 2 give 65538.
  if (!status && !iec103)
    t[Row_down_address] = std::to_string(modbus ? uint32_t{w4} : uint32_t{High(w3)} << 16 | w4);
  // The same bytes hold three separate fields here, and the down address stays empty.
  if (!status && iec103) {
    t[Row_fn_code] = std::to_string(Low(w4));
    t[Row_info_nr] = std::to_string(High(w4));
    t[Row_index] = std::to_string(High(w3));
  }
  // These words are signed: 0xFFFF as a minimum shows -1.
  t[Row_deadband] = Deadband_text(static_cast<int16_t>(w5));
  t[Row_min] = std::to_string(static_cast<int16_t>(w7));
  t[Row_max] = std::to_string(static_cast<int16_t>(w6));
  t[Row_port_2] = Port_flag_text(flags, 1);
  t[Row_port_3] = Port_flag_text(flags, 2);
  t[Row_port_4] = Port_flag_text(flags, 3);
  t[Row_port_1] = Port_flag_text(flags, 4);
  t[Row_up_address] = std::to_string(uint32_t{Low(w3)} << 16 | w2);
  t[Row_device] = std::to_string(d + 1);
  t[Row_name] = g >= 0 && static_cast<size_t>(g) < image.Name_count() ? image.Get_obj_name(g) : std::string();
  return t;
}
