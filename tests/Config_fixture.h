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
