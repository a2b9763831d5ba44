// The configuration database behind the alias db_name: the tables Kanal,
// Kontr, Objektid, Ylem_kanal (and Objektid_p) in one SQLite file of the
// configuration folder. Loaders read through Table_rows, so they are tested on
// databases in memory. Table and column names come only from the program;
// every value is bound, never written into SQL text.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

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
  // Opens (creating when missing) a database file.
  static std::unique_ptr<Config_database> Open_file(const std::string& path);

  const std::string& Path() const { return path_; }
  bool Has_table(const std::string& table);
  std::vector<std::string> Columns(const std::string& table);
  int64_t Row_count(const std::string& table);
  // Rows ordered by the key column (the table's primary key).
  std::unique_ptr<Table_rows> Read(const std::string& table, const std::string& key_column);
  // Sets one column of the row whose key column holds the key.
  void Update(const std::string& table, const std::string& key_column, const Db_value& key,
              const std::string& column, const Db_value& value);
  // Runs SQL written by the program (schema, tests); never with outside data.
  void Exec(const std::string& sql);
  // Inserts one row: columns and values side by side, values bound.
  void Insert(const std::string& table, const std::vector<std::string>& columns,
              const std::vector<Db_value>& values);
  void Begin();
  void Commit();
  void Rollback();
  sqlite3* Handle() { return db_; }

 private:
  sqlite3* db_;
  std::string path_;
};

// An identifier made safe for SQL text: double-quoted, inner quotes doubled.
std::string Sql_name(const std::string& name);

// The CREATE TABLE statements of the configuration tables.
std::string Config_schema_sql();

// The database that Database1 is connected to; nullptr when none is.
Config_database* Config_db();
// Connects Database1: opens the database of the alias in the configuration
// folder. False (and a log line) when it cannot be opened.
bool Connect_database(const std::string& alias);
void Close_database();
// Puts a database in place of Database1's (tests); nullptr disconnects.
void Set_config_db(std::unique_ptr<Config_database> db);

// The configuration folder: Working_folder + "config/".
std::string Config_folder();
