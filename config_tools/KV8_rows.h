// The texts of one object record of the KV8 image as the Objects grid and
// the spreadsheet export show them, and the object type list by position.
//
// Use: Object_row_texts(image, w, row, j, d, g) gives the 17 texts of the
// record starting at word w, object j (0 = the status object) of device d,
// global index g, shown on grid row row + 1. It only reads the image (words
// past the end read 0 without growing it), so it may run on a snapshot or
// on the shown image alike. The Objects grid puts slots 0..8 in columns
// 0..8, slot 16 in column 9, slots 9..11 in columns 10..12, slot 12 in
// column 13 and slot 15 in column 14; the export writes slots 13, 1..8, 16,
// 9..11, 12, 15.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "config_tools/KV8_class.h"

// The object type list in its shown order. The position equals the type
// code except for DI_DOUBLE (code 6) and DI_SINGLE (code 9); DO_INVERT is
// code 3 with the inversion mark on a Modbus device.
inline constexpr std::array<std::string_view, 8> KV8_type_list = {
    "DI", "AI16", "AI32FLOAT", "DO", "CNT", "DI_DOUBLE", "DO_INVERT", "DI_SINGLE"};
inline constexpr int32_t KV8_position_DI_DOUBLE = 5;
inline constexpr int32_t KV8_position_DO_INVERT = 6;
inline constexpr int32_t KV8_position_DI_SINGLE = 7;
inline constexpr int32_t KV8_type_DO = 3;
inline constexpr int32_t KV8_type_DI_SINGLE = 9;
// The type text of every status object.
inline constexpr std::string_view KV8_status_type_text = "STATUS DI";

// The list position shown for a type code; a Modbus record with inversion
// mark 1 shows DO_INVERT. A position past the list shows the first text.
int32_t KV8_type_position(int32_t code, bool modbus, uint8_t inversion_mark);
std::string KV8_type_text(int32_t code, bool modbus, uint8_t inversion_mark);
// The type code a list position stores (DO_INVERT stores DO; its mark is
// the caller's); -1 for a position outside the list.
int32_t KV8_type_code(int32_t position);
// The position of a text in the list, letter case ignored; -1 when none.
int32_t KV8_type_list_find(std::string_view text);
// The two texts are the same, ASCII letter case ignored.
bool KV8_same_ignoring_case(std::string_view a, std::string_view b);
// A list position the object of a device can have: DO_INVERT is an inverted
// output of a Modbus device only.
bool KV8_type_fits(int32_t position, bool modbus);
// Why a text cannot be an object's name or another line of the copy file
// ("holds a line break", "holds a character that Windows-1257 lacks", "is
// longer than 1024 characters"): the copy would not read back as it was. ""
// when it can.
std::string KV8_text_trouble(const std::string& text);

// The 17 slots of one object's texts.
enum KV8_row_slot : int {
  Row_number = 0,
  Row_type = 1,
  Row_down_address = 2,
  Row_fn_code = 3,
  Row_info_nr = 4,
  Row_index = 5,
  Row_deadband = 6,
  Row_min = 7,
  Row_max = 8,
  Row_port_2 = 9,
  Row_port_3 = 10,
  Row_port_4 = 11,
  Row_up_address = 12,
  Row_device = 13,
  Row_number_again = 14,
  Row_name = 15,
  Row_port_1 = 16,
  Row_slots = 17,
};
using KV8_row_texts = std::array<std::string, Row_slots>;

// w: the record's first word; row: 0-based row index; j: object number
// within its device (0 = status object); d: device index; g: name index.
KV8_row_texts Object_row_texts(TKV8_class& image, int32_t w, int32_t row, int32_t j, int32_t d, int32_t g);
