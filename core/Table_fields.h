// Reading one column of a configuration row into a record field: a null
// column gives the field's default (a text in a number column too, logged), a number too wide for the field keeps its
// low bits (as the table's own column type would) and is logged with the
// table, key and column, so that a bad row is found without stopping the load.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/Config_store.h"

struct Row_context {
  const char* table;
  int64_t key;
};

// A loader refused a row or stopped its load: logged, and counted, so that a
// new configuration can be checked by the loaders themselves before it goes
// into service.
void Log_loader_refusal(const std::string& line, int32_t first = 0, int32_t second = 0);
int Loader_refusals();
void Reset_loader_refusals();

// What the configuration loaders take of a table: a file imported into it
// is checked against these, so that it holds no row the loader would refuse
// or leave unread.
struct Whole_range {
  int64_t least, most;
  bool Holds(int64_t v) const { return v >= least && v <= most; }
};
// A channel's KANAL (Kanal and Ylem_kanal): the records keep it in 8 bits,
// and a row outside is refused.
inline constexpr Whole_range Channel_number_range{0, 255};
struct Table_load_rules {
  const char* table;
  int32_t most_rows;  // rows read, in key order; 0: every row
  // A row whose whole number in this column lies outside range is refused
  // (nullptr: none).
  const char* range_column;
  Whole_range range;
  // Of the rows with one value in this column, the first most_per_group
  // alone are taken (nullptr: none).
  const char* group_column;
  int32_t most_per_group;
};
// The rules of a configuration table (case-blind), nullptr for another.
const Table_load_rules* Load_rules_of(const std::string& table);

// Logs a value that did not fit its field.
void Log_field_out_of_range(const Row_context& where, const std::string& column, int64_t value);
// Logs a text where a number belongs; the field then reads as null.
void Log_field_not_a_number(const Row_context& where, const std::string& column, const std::string& text);

template <class T>
T Int_field(const Table_rows& row, const std::string& column, const Row_context& where,
            T null_value = T{}) {
  const std::optional<int64_t> v = row.Int(column);
  if (!v) {
    const std::optional<std::string> text = row.Text(column);
    if (text && !text->empty()) Log_field_not_a_number(where, column, *text);
    return null_value;
  }
  if (*v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      *v > static_cast<int64_t>(std::numeric_limits<T>::max()))
    Log_field_out_of_range(where, column, *v);
  return static_cast<T>(static_cast<uint64_t>(*v));
}

// The same for a column that older tables lack: a missing column reads as
// null.
template <class T>
T Guarded_int_field(const Table_rows& row, const std::string& column, const Row_context& where,
                    T null_value = T{}) {
  if (!row.Has_column(column)) return null_value;
  return Int_field<T>(row, column, where, null_value);
}

// The column as text; empty for null.
std::string Text_field(const Table_rows& row, const std::string& column);
// The column's text cut to at most max_chars characters (UTF-8 safe).
std::string Text_field(const Table_rows& row, const std::string& column, size_t max_chars);
// A yes/no column: true for "J", "j", "Y" or "y".
uint8_t Yes_field(const Table_rows& row, const std::string& column);
// Lower-cased and trimmed of blanks and control characters (keywords).
std::string Lower_trim(const std::string& s);
// Cuts a UTF-8 text to at most max_chars characters.
std::string Cut_chars(const std::string& s, size_t max_chars);
