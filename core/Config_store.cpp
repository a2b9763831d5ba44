#include "core/Config_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/Logs.h"
#include "core/Paradox_import.h"
#include "core/Settings_file.h"
#include "platform/Files.h"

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
  // Ready for the next run with new values.
  void Reset() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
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
  Db_value Stored(const std::string& column) const override {
    const int i = Need(column);
    switch (sqlite3_column_type(st_.s, i)) {
      case SQLITE_NULL: return {};
      case SQLITE_INTEGER: return sqlite3_column_int64(st_.s, i);
      case SQLITE_FLOAT: return sqlite3_column_double(st_.s, i);
      default: return Column_text(i);
    }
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

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Several statements as one transaction step: a savepoint, so that it nests
// inside a transaction the caller holds and rolls back alone.
class Savepoint {
 public:
  explicit Savepoint(Config_database& db) : db_(db) { db_.Exec("SAVEPOINT pxr_step"); }
  ~Savepoint() {
    if (open_) {
      try {
        db_.Exec("ROLLBACK TO pxr_step; RELEASE pxr_step");
      } catch (const Database_error&) {
      }
    }
  }
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  void Release() {
    db_.Exec("RELEASE pxr_step");
    open_ = false;
  }

 private:
  Config_database& db_;
  bool open_ = true;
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

std::unique_ptr<Config_database> Config_database::Open_file(const std::string& path,
                                                            bool create) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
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

void Config_database::Delete(const std::string& table, const std::string& key_column,
                             const Db_value& key) {
  Statement st(db_, "DELETE FROM " + Sql_name(table) + " WHERE " + Sql_name(key_column) + "=?");
  st.Bind(1, key);
  st.Step();
}

void Config_database::Delete_all(const std::string& table) { Exec("DELETE FROM " + Sql_name(table)); }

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
  Row_insert(*this, table, columns).Run(values);
}

void Config_database::Begin() { Exec("BEGIN IMMEDIATE"); }
void Config_database::Commit() { Exec("COMMIT"); }
void Config_database::Rollback() { Exec("ROLLBACK"); }

Config_database* Config_db() { return current_db.get(); }

void Set_config_db(std::unique_ptr<Config_database> db) { current_db = std::move(db); }

std::string Config_folder() { return Working_folder + "config/"; }

bool Same_name(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

struct Row_insert::Prepared : Statement {
  using Statement::Statement;
};

Row_insert::Row_insert(Config_database& db, const std::string& table,
                       const std::vector<std::string>& columns) {
  std::string sql = "INSERT INTO " + Sql_name(table) + " (";
  std::string marks;
  for (size_t i = 0; i < columns.size(); ++i) {
    sql += (i ? "," : "") + Sql_name(columns[i]);
    marks += i ? ",?" : "?";
  }
  st_ = std::make_unique<Prepared>(db.Handle(), sql + ") VALUES (" + marks + ")");
}

Row_insert::~Row_insert() = default;

void Row_insert::Run(const std::vector<Db_value>& values) {
  for (size_t i = 0; i < values.size(); ++i) st_->Bind(static_cast<int>(i + 1), values[i]);
  st_->Step();
  st_->Reset();
}

void Config_database::Drop_table(const std::string& table) {
  Savepoint sp(*this);
  Exec("DROP TABLE IF EXISTS " + Sql_name(table));
  sp.Release();
}

void Config_database::Rename_table(const std::string& from, const std::string& to) {
  if (!Has_table(from)) throw Table_missing(from);
  if (Same_name(from, to)) return;
  struct Index {
    std::string name;
    bool unique;
    std::vector<std::string> columns;
  };
  std::vector<Index> indexes;
  {
    // Indexes made by CREATE INDEX; those of the key constraints follow the
    // table by themselves.
    Statement st(db_, "SELECT name, \"unique\" FROM pragma_index_list(?) WHERE origin = 'c'");
    st.Bind(1, from);
    while (st.Step())
      indexes.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0)),
                         sqlite3_column_int(st.s, 1) != 0,
                         {}});
  }
  for (auto& ix : indexes) {
    Statement st(db_, "SELECT name FROM pragma_index_info(?) ORDER BY seqno");
    st.Bind(1, ix.name);
    while (st.Step()) {
      const unsigned char* c = sqlite3_column_text(st.s, 0);
      if (!c) throw Database_error("index " + ix.name + " is on an expression");
      ix.columns.push_back(reinterpret_cast<const char*>(c));
    }
  }
  Savepoint sp(*this);
  Exec("DROP TABLE IF EXISTS " + Sql_name(to));
  Exec("ALTER TABLE " + Sql_name(from) + " RENAME TO " + Sql_name(to));
  // Index names are global; left as they were, they would block the indexes
  // of a new table under the old name.
  for (const auto& ix : indexes) {
    const std::string prefix = Lower(from) + "_";
    const std::string new_name = Lower(ix.name).compare(0, prefix.size(), prefix) == 0
                                     ? to + ix.name.substr(from.size())
                                     : to + "_" + ix.name;
    std::string cols;
    for (const auto& c : ix.columns) cols += (cols.empty() ? "" : ", ") + Sql_name(c);
    Exec("DROP INDEX " + Sql_name(ix.name));
    Exec(std::string(ix.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + Sql_name(new_name) +
         " ON " + Sql_name(to) + " (" + cols + ")");
  }
  sp.Release();
}

// ---------------------------------------------------------------------------
// Files

std::string Find_file_nocase(const std::string& folder_path, const std::string& name) {
  std::string folder = folder_path;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  const std::string wanted = Lower(name);
  std::vector<std::string> found;
  for (const Folder_entry& e : List_folder(folder.empty() ? "." : folder)) {
    if (e.folder) continue;
    if (e.name == name) return folder + e.name;
    if (Lower(e.name) == wanted) found.push_back(e.name);
  }
  if (found.empty()) return std::string();
  // Two spellings of one name in one folder: take one the same way each time.
  std::sort(found.begin(), found.end());
  return folder + found.front();
}

std::string Database_file(const std::string& folder, const std::string& alias) {
  const std::string found = Find_file_nocase(folder, alias + ".sqlite");
  if (!found.empty()) return found;
  return folder + (folder.empty() || folder.back() == '/' ? "" : "/") + alias + ".sqlite";
}

bool Has_objektid_p() {
  Config_database* db = Config_db();
  if (!db) return false;
  try {
    return db->Has_table("Objektid_p");
  } catch (const Database_error&) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Database1

namespace {

// The alias names a file of the configuration folder, nothing outside it.
bool Alias_usable(const std::string& alias) {
  if (alias.empty() || alias == "." || alias == "..") return false;
  for (unsigned char c : alias)
    if (c < 0x20 || c == '/' || c == '\\') return false;
  return true;
}

}  // namespace

bool Connect_database(const std::string& alias) {
  current_db.reset();
  if (!Alias_usable(alias)) {
    Write_cs_log("Configuration database alias not usable: " + alias);
    return false;
  }
  const std::string folder = Config_folder();
  const std::string path = Database_file(folder, alias);
  if (!File_exists(path)) {
    if (Find_paradox_tables(folder).empty()) {
      Write_cs_log("Configuration database not found: " + path);
      return false;
    }
    std::string error;
    std::vector<Imported_table> done;
    if (!Import_paradox_folder(folder, path, error, &done)) {
      Write_cs_log("Paradox tables not imported: " + error);
      return false;
    }
    std::string list;
    for (const auto& t : done)
      list += (list.empty() ? "" : ", ") + t.name + " " + std::to_string(t.rows);
    Write_cs_log("Paradox tables imported into " + path + ": " + list);
  }
  try {
    auto db = Config_database::Open_file(path, false);
    // Opening reads nothing; a file that is not a database shows here.
    db->Exec("SELECT count(*) FROM sqlite_master");
    current_db = std::move(db);
    return true;
  } catch (const std::exception& e) {
    Write_cs_log("Configuration database cannot be opened: " + path + ": " + e.what());
    return false;
  }
}

void Close_database() {
  current_db.reset();
}
