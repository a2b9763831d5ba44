// The configuration tables as this program defines them: their columns, key
// and indexes, and the SQL that creates them.
#pragma once
#include <string>
#include <vector>

// What a column holds. Date-time columns hold the date-time value (days since
// 1899-12-30, time of day as the fraction) as REAL.
enum class Column_kind { integer, text, real, date_time };

// Characters of a channel's KOMMENTAAR: an OPC channel keeps its server's
// endpoint URL there ("opc.tcp://host:port/path"). Stations' tables made with
// the 20 characters of old read unchanged: SQLite keeps TEXT of any length.
constexpr int Channel_comment_chars = 255;

struct Config_column {
  const char* name;
  Column_kind kind;
  int size;  // characters of a text column; 0 otherwise
  // Bits of an integer column: 16 for the tables' smallints, 32 otherwise.
  // SQLite keeps any whole number in either, so the editors check it.
  int bits = 32;
  // A 16-bit column that also keeps 32768 to 65535 as typed: a channel's
  // PORT, which a TCP channel fills with its port. The program holds it in
  // 16 bits and reads it back as unsigned where it is a TCP port.
  bool holds_word = false;
};

// One configuration table: its columns in order, its key column (the primary
// key, also the order rows are read in) and the columns with an index.
struct Config_table {
  const char* name;
  const char* key;
  std::vector<Config_column> columns;
  std::vector<const char*> indexes;
};

// Kanal, Kontr, Objektid, Ylem_kanal and Objektid_p (the previous object
// table, laid out as Objektid).
const std::vector<Config_table>& Config_tables();
// The table of that name, compared without regard to case; nullptr for a
// table that is not one of the configuration tables.
const Config_table* Find_config_table(const std::string& name);
// The names of Config_tables(), in their order.
std::vector<std::string> Config_table_names();

// The CREATE TABLE and CREATE INDEX statements of Kanal, Kontr, Objektid and
// Ylem_kanal. Objektid_p is not among them: it exists only after a reload.
std::string Config_schema_sql();
// The statements that create one configuration table; empty for a table that
// is not one of them.
std::string Config_table_sql(const std::string& table);
// The statements that create the table as given (a configuration table
// with only some of its columns and indexes).
std::string Config_table_sql(const Config_table& table);
