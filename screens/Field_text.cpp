#include "screens/Field_text.h"

#include <algorithm>
#include <string_view>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/Files.h"
#include "platform/Time_record.h"

char Locale_decimal_separator() {
  const std::lconv* l = std::localeconv();
  return l && l->decimal_point && l->decimal_point[0] ? l->decimal_point[0] : '.';
}

namespace {
// The general form the files have always had (15 significant digits), with
// a 16th and a 17th digit only where 15 would read back as another double:
// a table comes back from its file bit for bit.
std::string Float_text(double d, char sep) {
  char buf[40];
  std::string s;
  for (int digits = 15; digits <= 17; ++digits) {
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, digits);
    s.assign(buf, r.ptr);
    double back = 0;
    const auto read = std::from_chars(s.data(), s.data() + s.size(), back);
    if (read.ec == std::errc() && back == d) break;
  }
  for (char& c : s)
    if (c == '.' || c == ',') c = sep;
  return s;
}

int64_t Int_min(const Config_column& c) { return c.bits == 16 ? -32768 : INT32_MIN; }
int64_t Int_max(const Config_column& c) { return c.bits == 16 ? (c.holds_word ? 65535 : 32767) : INT32_MAX; }

size_t Utf8_length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string Range_error(const Config_column& c, const Cell_texts& t = English_cell_texts) {
  return std::string(c.name) + t.whole_from + std::to_string(Int_min(c)) + t.whole_to +
         std::to_string(Int_max(c)) + t.whole_end;
}

std::string Length_error(const Config_column& c, const Cell_texts& t) {
  return std::string(c.name) + t.at_most + std::to_string(c.size) + t.characters;
}
}  // namespace

std::string Field_text(const Config_column& column, const Db_value& value, char sep) {
  if (std::holds_alternative<std::monostate>(value)) return "";
  switch (column.kind) {
    case Column_kind::text:
      if (const auto* s = std::get_if<std::string>(&value)) return *s;
      if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
      return Float_text(std::get<double>(value), '.');
    case Column_kind::integer:
      if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
      if (const auto* d = std::get_if<double>(&value)) return std::to_string(std::llround(*d));
      return std::get<std::string>(value);
    case Column_kind::real:
      if (const auto* d = std::get_if<double>(&value)) return Float_text(*d, sep);
      if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
      return std::get<std::string>(value);
    case Column_kind::date_time:
      if (const auto* d = std::get_if<double>(&value)) return Date_time_text(Date_time_to_time_record(*d));
      if (const auto* i = std::get_if<int64_t>(&value))
        return Date_time_text(Date_time_to_time_record(static_cast<double>(*i)));
      return "";
  }
  return "";
}

std::optional<int64_t> Whole_number(std::string_view t) {
  if (t.empty()) return std::nullopt;
  size_t i = t[0] == '+' || t[0] == '-' ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  for (size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  int64_t v = 0;
  const char* first = t.data() + (t[0] == '+' ? 1 : 0);
  const auto r = std::from_chars(first, t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> Number_value(std::string_view t) {
  if (t.empty() || t.size() > 64) return std::nullopt;
  std::string s(t);
  bool digit = false;
  for (char& c : s) {
    if (c == ',') c = '.';
    if (c >= '0' && c <= '9') digit = true;
    // Only plain decimal notation: no "inf", "nan" or hexadecimal floats.
    else if (c != '.' && c != '+' && c != '-' && c != 'e' && c != 'E')
      return std::nullopt;
  }
  if (!digit) return std::nullopt;
  // strtod follows the C locale's separator, which is "." here; the
  // program never changes LC_NUMERIC.
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(d)) return std::nullopt;
  // Too small for a double ("1e-400") is refused as too large is: it would
  // be stored as 0, which is not what was written.
  if (d == 0 && s.substr(0, s.find_first_of("eE")).find_first_of("123456789") != std::string::npos)
    return std::nullopt;
  return d;
}

std::string_view Trimmed_number(std::string_view t) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  return t;
}

std::optional<int64_t> Whole_number_cell(std::string_view t) {
  t = Trimmed_number(t);
  const size_t point = t.find_first_of(".,");
  if (point != std::string_view::npos && point + 1 < t.size() &&
      t.find_first_not_of('0', point + 1) == std::string_view::npos)
    t = t.substr(0, point);
  return Whole_number(t);
}

std::optional<double> Date_time_value(std::string_view t) {
  // d.m.yyyy h:n:s
  unsigned part[6] = {};
  const char seps[6] = {'.', '.', ' ', ':', ':', '\0'};
  size_t i = 0;
  for (int p = 0; p < 6; ++p) {
    const size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - start < 4) {
      part[p] = part[p] * 10 + static_cast<unsigned>(t[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || (p == 2 ? digits != 4 : digits > 2)) return std::nullopt;
    if (p < 5) {
      if (i >= t.size() || t[i] != seps[p]) return std::nullopt;
      ++i;
    }
  }
  if (i != t.size()) return std::nullopt;
  Time_record r;
  r.wDay = static_cast<uint16_t>(part[0]);
  r.wMonth = static_cast<uint16_t>(part[1]);
  r.wYear = static_cast<uint16_t>(part[2]);
  r.wHour = static_cast<uint16_t>(part[3]);
  r.wMinute = static_cast<uint16_t>(part[4]);
  r.wSecond = static_cast<uint16_t>(part[5]);
  if (r.wYear < 1 || r.wHour > 23 || r.wMinute > 59 || r.wSecond > 59 || !Time_record_valid(r))
    return std::nullopt;
  return Time_record_to_date_time(r);
}

Checked_cell Check_cell(const Config_column& c, const std::string& text, const Cell_texts& t) {
  Checked_cell r;
  if (text.empty()) return r;
  switch (c.kind) {
    case Column_kind::text:
      if (c.size > 0 && Utf8_length(text) > static_cast<size_t>(c.size))
        r.error = Length_error(c, t);
      else
        r.value = text;
      break;
    case Column_kind::integer: {
      const auto v = Whole_number(text);
      if (!v || *v < Int_min(c) || *v > Int_max(c))
        r.error = Range_error(c, t);
      else
        r.value = *v;
      break;
    }
    case Column_kind::real: {
      const auto v = Number_value(text);
      if (!v)
        r.error = std::string(c.name) + t.number;
      else
        r.value = *v;
      break;
    }
    case Column_kind::date_time: {
      const auto v = Date_time_value(text);
      if (!v)
        r.error = std::string(c.name) + t.date_time;
      else
        r.value = *v;
      break;
    }
  }
  return r;
}

Checked_cell Import_cell(const Config_column& c, const std::string& text, const Cell_texts& t) {
  // An empty cell is an empty field of any kind: the tables never told an
  // empty text from a missing one, and so a table comes back as it went out.
  if (text.empty()) return {};
  // The database takes a text up to its first NUL byte: the rest would be
  // cut off without a word.
  if (c.kind == Column_kind::text && text.find('\0') != std::string::npos) {
    Checked_cell r;
    r.error = std::string(c.name) + " " + t.nul_byte;
    return r;
  }
  // Another program's number: its blanks and a zero fraction of a whole
  // number are no part of the value.
  if (c.kind == Column_kind::integer || c.kind == Column_kind::real) {
    const std::string_view trimmed = Trimmed_number(text);
    if (trimmed.empty()) return {};
    if (c.kind == Column_kind::integer) {
      if (const auto v = Whole_number_cell(trimmed)) return Check_cell(c, std::to_string(*v), t);
    }
    // A cell that does not read as its column's kind is a value the import
    // would drop, so it is refused as the grids refuse it.
    return Check_cell(c, std::string(trimmed), t);
  }
  return Check_cell(c, text, t);
}

std::vector<std::string_view> Split_cells(std::string_view line) {
  std::vector<std::string_view> cells;
  size_t start = 0;
  for (;;) {
    const size_t semi = line.find(';', start);
    if (semi == std::string_view::npos) {
      cells.push_back(line.substr(start));
      return cells;
    }
    cells.push_back(line.substr(start, semi - start));
    start = semi + 1;
  }
}

bool Csv_reader::More() {
  if (!source_) return false;
  before_ += view_.size();
  view_ = {};
  at_ = 0;
  while (piece_.clear(), source_(piece_)) {
    if (piece_.empty()) continue;
    view_ = piece_;
    return true;
  }
  piece_.clear();
  source_ = nullptr;
  return false;
}

Csv_reader::Result Csv_reader::Next(std::vector<std::string>& cells) {
  cells.clear();
  if (Peek() < 0) return Result::end;
  line_ = next_line_;
  count_ = 0;
  blank_ = true;
  malformed_ = none;
  malformed_text_.clear();
  const auto stops = [](char c) { return c == ';' || c == '\n' || c == '\r'; };
  for (;;) {
    const bool keep = count_ < max_cells_;
    std::string cell;
    bool empty = true;
    if (Peek() == '"') {
      blank_ = false;
      Get();
      for (;;) {
        // The run of plain text up to the next quote or line break at once.
        size_t end = at_;
        while (end < view_.size() && view_[end] != '"' && view_[end] != '\n' && view_[end] != '\r') ++end;
        if (end > at_) {
          if (keep) cell.append(view_.substr(at_, end - at_));
          empty = false;
          at_ = end;
          continue;
        }
        const int c = Get();
        if (c < 0) return Result::unclosed;
        if (c == '"') {
          if (Peek() != '"') break;
          Get();
        } else if (c == '\n' || (c == '\r' && Peek() != '\n')) {
          ++next_line_;
        }
        if (keep) cell += static_cast<char>(c);
        empty = false;
      }
      // Text after the closing quote: the cell was not meant as quoted.
      std::string rest;
      for (int c; (c = Peek()) >= 0 && !stops(static_cast<char>(c));) rest += static_cast<char>(Get());
      if (!rest.empty()) {
        if (malformed_ == none) {
          malformed_ = count_;
          if (keep) {
            // As the file has it: the quoted part with its quotes doubled.
            malformed_text_ = "\"";
            for (char q : cell) malformed_text_ += q == '"' ? std::string("\"\"") : std::string(1, q);
            malformed_text_ += "\"" + rest;
          }
        }
        if (keep) cell += rest;
        empty = false;
      }
    } else {
      for (;;) {
        size_t end = at_;
        while (end < view_.size() && !stops(view_[end])) ++end;
        for (size_t k = at_; k < end && blank_; ++k)
          if (view_[k] != ' ' && view_[k] != '\t') blank_ = false;
        if (end > at_) {
          if (keep) cell.append(view_.substr(at_, end - at_));
          empty = false;
        }
        at_ = end;
        if (at_ < view_.size() || !More()) break;
      }
    }
    if (keep) cells.push_back(std::move(cell));
    ++count_;
    last_empty_ = empty;
    const int c = Get();
    if (c == ';') continue;
    if (c == '\r' && Peek() == '\n') Get();
    if (c >= 0) ++next_line_;
    return Result::record;
  }
}

void Append_csv_cell(std::string& line, const std::string& cell) {
  if (cell.find(';') == std::string::npos && (cell.empty() || cell[0] != '"')) {
    line += cell;
    return;
  }
  line += '"';
  for (char c : cell) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

std::string Csv_cell_trouble(const std::string& cell, const Cell_texts& t) {
  // The separator and a leading quote go into a quoted cell; a line break
  // would end the record when read back.
  if (cell.find_first_of("\r\n") != std::string::npos) return t.line_break;
  const bool non_ascii = std::any_of(cell.begin(), cell.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (non_ascii && Cp1257_to_utf8(Utf8_to_cp1257(cell)) != cell) return t.not_in_charset;
  return "";
}

std::vector<std::string> Unique_failure_columns(const std::string& error) {
  // SQLite names the columns of the index: "T.A, T.B".
  static const std::string unique = "UNIQUE constraint failed: ";
  std::vector<std::string> columns;
  const size_t at = error.find(unique);
  if (at == std::string::npos) return columns;
  size_t from = at + unique.size();
  while (from < error.size()) {
    size_t end = error.find(", ", from);
    if (end == std::string::npos) end = error.size();
    std::string column = error.substr(from, end - from);
    if (const size_t dot = column.rfind('.'); dot != std::string::npos) column.erase(0, dot + 1);
    columns.push_back(std::move(column));
    from = end + 2;
  }
  return columns;
}
