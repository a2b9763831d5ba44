/*
 * Gives the configuration loaders their column readers and tells them which rows of a table to
 * take. Yes_field and the length-limited Text_field both read through the plain Text_field, so a
 * null column and an empty text look the same to their callers. Refusals are logged and added to
 * one process-wide count, so a caller that wants the figure for a single load resets it before and
 * reads it after.
 */
#include "core/Table_fields.h"

#include <atomic>

#include "core/Channel_table.h"
#include "core/Logs.h"
#include "core/Upper_channel_table.h"

namespace {
std::atomic<int> refusals{0};
}  // namespace

void Log_loader_refusal(const std::string& line, int32_t first, int32_t second) {
  ++refusals;
  Write_cs_log(line, first, second);
}
int Loader_refusals() { return refusals; }
void Reset_loader_refusals() { refusals = 0; }

const Table_load_rules* Load_rules_of(const std::string& table) {
  // The object table's block is as large as the table: no row bound.
  static const Table_load_rules rules[] = {
      {"Kanal", Channel_count, "KANAL", Channel_number_range, nullptr, 0},
      {"Ylem_kanal", Upper_channel_count, "KANAL", Channel_number_range, nullptr, 0},
      {"Kontr", 0, nullptr, {0, 0}, "KANAL", Controller_slots},
      {"Objektid", 0, nullptr, {0, 0}, nullptr, 0},
  };
  // Both names pass through Lower_trim, so " KANAL " finds the row for "Kanal". The returned
  // pointer stays valid because the rows are static.
  for (const Table_load_rules& r : rules)
    if (Lower_trim(r.table) == Lower_trim(table)) return &r;
  return nullptr;
}

void Log_field_out_of_range(const Row_context& where, const std::string& column, int64_t value) {
  Write_cs_log(std::string(where.table) + " " + std::to_string(where.key) + ": " + column + " " +
               std::to_string(value) + " out of range");
}

void Log_field_not_a_number(const Row_context& where, const std::string& column, const std::string& text) {
  Write_cs_log(std::string(where.table) + " " + std::to_string(where.key) + ": " + column + " \"" +
               Cut_chars(text, 40) + "\" not a number");
}

std::string Lower_trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  std::string t = s.substr(b, e - b);
  // Bytes outside A to Z stay as they are, so UTF-8 characters are not broken.
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t;
}

std::string Cut_chars(const std::string& s, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls where one character too many would start: in "aéb" with max_chars 2, é takes
      // bytes 1 and 2, b at byte 3 stops the loop, and "aé" is returned.
      if (chars == max_chars) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

std::string Text_field(const Table_rows& row, const std::string& column) {
  return row.Text(column).value_or(std::string());
}

std::string Text_field(const Table_rows& row, const std::string& column, size_t max_chars) {
  return Cut_chars(Text_field(row, column), max_chars);
}

uint8_t Yes_field(const Table_rows& row, const std::string& column) {
  const std::string t = Text_field(row, column);
  if (t.empty()) return 0;
  const char c = t[0];
  return c == 'J' || c == 'j' || c == 'Y' || c == 'y';
}
