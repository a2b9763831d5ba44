#include "core/Config_store.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdlib>

#include "core/Settings_file.h"
#include "core/Stand_in.h"

namespace {

std::unique_ptr<Config_database> current_db;

[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
  throw Database_error(what + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}

struct Statement {
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) Fail(db, "prepare");
  }
  ~Statement() { sqlite3_finalize(s); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  void Bind(int i, const Db_value& v) {
    int rc;
    if (std::holds_alternative<std::monostate>(v))
      rc = sqlite3_bind_null(s, i);
    else if (auto* n = std::get_if<int64_t>(&v))
      rc = sqlite3_bind_int64(s, i, *n);
    else if (auto* d = std::get_if<double>(&v))
      rc = sqlite3_bind_double(s, i, *d);
    else
      rc = sqlite3_bind_text(s, i, std::get<std::string>(v).c_str(), -1, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) Fail(db_, "bind");
  }
  bool Step() {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail(db_, "step");
  }
  sqlite3* db_;
  sqlite3_stmt* s = nullptr;
};

class Sqlite_rows : public Table_rows {
 public:
  Sqlite_rows(sqlite3* db, const std::string& sql) : st_(db, sql) {
    const int n = sqlite3_column_count(st_.s);
    for (int i = 0; i < n; ++i) names_.push_back(Upper(sqlite3_column_name(st_.s, i)));
  }
  bool Next() override { return has_row_ = st_.Step(); }
  bool Has_column(const std::string& column) const override { return Index(column) >= 0; }
  std::optional<int64_t> Int(const std::string& column) const override {
    const int i = Need(column);
    switch (sqlite3_column_type(st_.s, i)) {
      case SQLITE_NULL:
        return std::nullopt;
      case SQLITE_INTEGER:
        return sqlite3_column_int64(st_.s, i);
      case SQLITE_FLOAT: {
        const double d = sqlite3_column_double(st_.s, i);
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
        return static_cast<int64_t>(std::llround(d));
      }
      default: {
        const std::string t = Column_text(i);
        char* end = nullptr;
        const long long v = std::strtoll(t.c_str(), &end, 10);
        if (t.empty() || *end != '\0') return std::nullopt;
        return static_cast<int64_t>(v);
      }
    }
  }
  std::optional<double> Float(const std::string& column) const override {
    const int i = Need(column);
    switch (sqlite3_column_type(st_.s, i)) {
      case SQLITE_NULL:
        return std::nullopt;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT:
        return sqlite3_column_double(st_.s, i);
      default: {
        const std::string t = Column_text(i);
        char* end = nullptr;
        const double v = std::strtod(t.c_str(), &end);
        if (t.empty() || *end != '\0') return std::nullopt;
        return v;
      }
    }
  }
  std::optional<std::string> Text(const std::string& column) const override {
    const int i = Need(column);
    if (sqlite3_column_type(st_.s, i) == SQLITE_NULL) return std::nullopt;
    return Column_text(i);
  }

 private:
  static std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  int Index(const std::string& column) const {
    const std::string u = Upper(column);
    for (size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == u) return static_cast<int>(i);
    return -1;
  }
  int Need(const std::string& column) const {
    const int i = Index(column);
    if (i < 0) throw Column_missing(column);
    if (!has_row_) throw Database_error("no current row");
    return i;
  }
  std::string Column_text(int i) const {
    const unsigned char* t = sqlite3_column_text(st_.s, i);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<size_t>(sqlite3_column_bytes(st_.s, i)))
             : std::string();
  }
  mutable Statement st_;
  std::vector<std::string> names_;
  bool has_row_ = false;
};

}  // namespace

std::string Sql_name(const std::string& name) {
  std::string s = "\"";
  for (char c : name) {
    if (c == '"') s += '"';
    s += c;
  }
  return s + "\"";
}

Config_database::Config_database(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

Config_database::~Config_database() { sqlite3_close(db_); }

std::unique_ptr<Config_database> Config_database::Open_memory(bool with_schema) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw Database_error("cannot open a database in memory");
  }
  auto d = std::make_unique<Config_database>(db, ":memory:");
  if (with_schema) d->Exec(Config_schema_sql());
  return d;
}

std::unique_ptr<Config_database> Config_database::Open_file(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    const std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw Database_error("cannot open " + path + ": " + msg);
  }
  sqlite3_busy_timeout(db, 2000);
  return std::make_unique<Config_database>(db, path);
}

bool Config_database::Has_table(const std::string& table) {
  Statement st(db_, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=? COLLATE NOCASE");
  st.Bind(1, table);
  return st.Step();
}

std::vector<std::string> Config_database::Columns(const std::string& table) {
  if (!Has_table(table)) throw Table_missing(table);
  Statement st(db_, "SELECT * FROM " + Sql_name(table) + " LIMIT 0");
  std::vector<std::string> v;
  for (int i = 0; i < sqlite3_column_count(st.s); ++i) v.push_back(sqlite3_column_name(st.s, i));
  return v;
}

int64_t Config_database::Row_count(const std::string& table) {
  if (!Has_table(table)) throw Table_missing(table);
  Statement st(db_, "SELECT COUNT(*) FROM " + Sql_name(table));
  st.Step();
  return sqlite3_column_int64(st.s, 0);
}

std::unique_ptr<Table_rows> Config_database::Read(const std::string& table,
                                                  const std::string& key_column) {
  if (!Has_table(table)) throw Table_missing(table);
  return std::make_unique<Sqlite_rows>(
      db_, "SELECT * FROM " + Sql_name(table) + " ORDER BY " + Sql_name(key_column));
}

void Config_database::Update(const std::string& table, const std::string& key_column,
                             const Db_value& key, const std::string& column, const Db_value& value) {
  Statement st(db_, "UPDATE " + Sql_name(table) + " SET " + Sql_name(column) + "=? WHERE " +
                        Sql_name(key_column) + "=?");
  st.Bind(1, value);
  st.Bind(2, key);
  st.Step();
}

void Config_database::Exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string msg = err ? err : "error";
    sqlite3_free(err);
    throw Database_error(msg);
  }
}

void Config_database::Insert(const std::string& table, const std::vector<std::string>& columns,
                             const std::vector<Db_value>& values) {
  if (columns.size() != values.size()) throw Database_error("insert: columns and values differ");
  std::string sql = "INSERT INTO " + Sql_name(table) + " (";
  std::string marks;
  for (size_t i = 0; i < columns.size(); ++i) {
    sql += (i ? "," : "") + Sql_name(columns[i]);
    marks += i ? ",?" : "?";
  }
  sql += ") VALUES (" + marks + ")";
  Statement st(db_, sql);
  for (size_t i = 0; i < values.size(); ++i) st.Bind(static_cast<int>(i + 1), values[i]);
  st.Step();
}

void Config_database::Begin() { Exec("BEGIN IMMEDIATE"); }
void Config_database::Commit() { Exec("COMMIT"); }
void Config_database::Rollback() { Exec("ROLLBACK"); }

Config_database* Config_db() { return current_db.get(); }

void Set_config_db(std::unique_ptr<Config_database> db) { current_db = std::move(db); }

std::string Config_folder() { return Working_folder + "config/"; }

bool Connect_database(const std::string& alias) {
  // Filled by the store's own issue: file placement, import of Paradox tables.
  (void)alias;
  Stand_in_called("Connect_database");
  return true;
}

void Close_database() {
  Stand_in_called("Close_database");
  current_db.reset();
}

std::string Config_schema_sql() { return ""; }
