// The configuration database behind the alias db_name: the tables Kanal,
// Kontr, Objektid, Ylem_kanal (and Objektid_p) in one SQLite file of the
// configuration folder. Loaders read through Table_rows, so they are tested on
// databases in memory. Table and column names come only from the program;
// every value is bound, never written into SQL text.
// The tables' definitions are in Config_schema.h; the import of a folder's
// Paradox tables into a new database is in Paradox_import.h.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/Config_schema.h"

struct sqlite3;
struct sqlite3_stmt;

// A table the database does not hold.
struct Table_missing : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A column the table does not have (an older table version).
struct Column_missing : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Any other failure of the database.
struct Database_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A column value: null, whole number, float or text.
using Db_value = std::variant<std::monostate, int64_t, double, std::string>;

// The rows of one table, in the order of its primary key.
class Table_rows {
 public:
  virtual ~Table_rows() = default;
  // Moves to the next row (the first call to the first); false at the end.
  virtual bool Next() = 0;
  virtual bool Has_column(const std::string& column) const = 0;
  // The current row's value; nullopt for null. Throws Column_missing when the
  // table has no such column. Int of a float rounds to the nearest; Int or
  // Float of a text that is not a number is null; Text of a number is its
  // decimal text.
  virtual std::optional<int64_t> Int(const std::string& column) const = 0;
  virtual std::optional<double> Float(const std::string& column) const = 0;
  virtual std::optional<std::string> Text(const std::string& column) const = 0;
  // The value as it is stored (a float as its double, not as text).
  virtual Db_value Stored(const std::string& column) const = 0;
};

class Config_database {
 public:
  explicit Config_database(sqlite3* db, std::string path);
  ~Config_database();
  Config_database(const Config_database&) = delete;
  Config_database& operator=(const Config_database&) = delete;

  // An empty database in memory (tests); with the schema of the tables when
  // asked.
  static std::unique_ptr<Config_database> Open_memory(bool with_schema = true);
  // Opens a database file, creating it when missing unless create is false.
  static std::unique_ptr<Config_database> Open_file(const std::string& path, bool create = true);

  const std::string& Path() const { return path_; }
  bool Has_table(const std::string& table);
  std::vector<std::string> Columns(const std::string& table);
  int64_t Row_count(const std::string& table);
  // Rows ordered by the key column (the table's primary key).
  std::unique_ptr<Table_rows> Read(const std::string& table, const std::string& key_column);
  // Sets one column of the row whose key column holds the key.
  void Update(const std::string& table, const std::string& key_column, const Db_value& key,
              const std::string& column, const Db_value& value);
  // Deletes the row whose key column holds the key (none there: nothing).
  void Delete(const std::string& table, const std::string& key_column, const Db_value& key);
  // Deletes every row of the table.
  void Delete_all(const std::string& table);
  // Runs SQL written by the program (schema, tests); never with outside data.
  void Exec(const std::string& sql);
  // Inserts one row: columns and values side by side, values bound.
  void Insert(const std::string& table, const std::vector<std::string>& columns,
              const std::vector<Db_value>& values);
  void Begin();
  void Commit();
  void Rollback();
  // Drops the table with its indexes, in one transaction; nothing when the
  // table is missing.
  void Drop_table(const std::string& table);
  // Renames a table in one transaction, replacing a table of the new name;
  // its indexes are renamed after it. Table_missing when from is missing.
  void Rename_table(const std::string& from, const std::string& to);
  sqlite3* Handle() { return db_; }

 private:
  sqlite3* db_;
  std::string path_;
};

// An identifier made safe for SQL text: double-quoted, inner quotes doubled.
std::string Sql_name(const std::string& name);
// Two table or column names alike without regard to the case of their
// letters, as SQLite compares them.
bool Same_name(const std::string& a, const std::string& b);

// One INSERT prepared for many rows of a table: the columns are named once,
// each row's values are bound in their order.
class Row_insert {
 public:
  Row_insert(Config_database& db, const std::string& table,
             const std::vector<std::string>& columns);
  ~Row_insert();
  Row_insert(const Row_insert&) = delete;
  Row_insert& operator=(const Row_insert&) = delete;
  void Run(const std::vector<Db_value>& values);

 private:
  struct Prepared;
  std::unique_ptr<Prepared> st_;
};

// The database that Database1 is connected to; nullptr when none is.
Config_database* Config_db();
// Connects Database1: opens the database of the alias in the configuration
// folder; without one, imports the folder's Paradox tables into it first.
// False (and a log line) when there is no database or it cannot be opened;
// the program then runs without that part of the configuration.
bool Connect_database(const std::string& alias);
void Close_database();
// Puts a database in place of Database1's (tests); nullptr disconnects.
void Set_config_db(std::unique_ptr<Config_database> db);

// The configuration folder: Working_folder + "config/".
std::string Config_folder();

// The database file of an alias in a folder: an existing file named alias +
// ".sqlite" whatever the case of its letters (the settings reader lowers the
// alias), else folder + alias + ".sqlite" as given.
std::string Database_file(const std::string& folder, const std::string& alias);
// The file of that name in the folder whatever the case of its letters (an
// exact match first); empty when there is none.
std::string Find_file_nocase(const std::string& folder, const std::string& name);

// Database1 holds the previous object table (a reload replaced the
// configuration and its values are still to be taken over).
bool Has_objektid_p();
