// A configuration database in memory for the loaders' tests, with rows given
// column by column.
#pragma once
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/Config_store.h"

using Row = std::vector<std::pair<std::string, Db_value>>;

inline void Insert_row(Config_database& db, const std::string& table, const Row& row) {
  std::vector<std::string> columns;
  std::vector<Db_value> values;
  for (const auto& [c, v] : row) {
    columns.push_back(c);
    values.push_back(v);
  }
  db.Insert(table, columns, values);
}

// A CSV file's first line: these names first, as written (in quotes, or
// naming no field, as a file from other hands may), then every other field
// of the table in its order, so that the file names the whole table as an
// import needs it. A final ";" of `first` stays at the end.
inline std::string Whole_header(const std::string& table, const std::string& first) {
  std::string named = first;
  const bool final_separator = !named.empty() && named.back() == ';';
  if (final_separator) named.pop_back();
  std::vector<std::string> names;
  for (size_t from = 0;;) {
    const size_t to = named.find(';', from);
    std::string name = named.substr(from, to == std::string::npos ? std::string::npos : to - from);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    names.push_back(name);
    if (to == std::string::npos) break;
    from = to + 1;
  }
  std::string header = named;
  for (const Config_column& c : Find_config_table(table)->columns) {
    bool is_named = false;
    for (const std::string& n : names) is_named = is_named || n == c.name;
    if (!is_named) header += std::string(header.empty() ? "" : ";") + c.name;
  }
  return header + (final_separator ? ";" : "");
}

// A record line for a header: these cells, then an empty one for each
// further column of the header, as a spreadsheet saves a row, so that the
// line has a cell for each column of the header (a final ";" of the header
// closes its last column, it opens none). The cells' ";" inside quotes are
// text.
inline std::string Whole_line(const std::string& header, const std::string& cells) {
  const auto count = [](const std::string& line) {
    size_t n = 1;
    bool quoted = false;
    for (char c : line) {
      if (c == '"') quoted = !quoted;
      if (c == ';' && !quoted) ++n;
    }
    return n;
  };
  const size_t wanted = count(header) - (!header.empty() && header.back() == ';' ? 1 : 0);
  std::string line = cells;
  for (size_t have = count(cells); have < wanted; ++have) line += ';';
  return line;
}

// Installs a fresh database as Database1's and gives access to it; the
// database is disconnected again at the end.
class Memory_config {
 public:
  explicit Memory_config(bool with_schema = true) {
    auto db = Config_database::Open_memory(with_schema);
    db_ = db.get();
    Set_config_db(std::move(db));
  }
  ~Memory_config() { Set_config_db(nullptr); }
  Memory_config(const Memory_config&) = delete;
  Memory_config& operator=(const Memory_config&) = delete;
  Config_database& Db() { return *db_; }
  void Add(const std::string& table, const Row& row) { Insert_row(*db_, table, row); }

 private:
  Config_database* db_;
};
