// A CSV file the operator imports is outside input: its records, read into
// cells, go through the header map, the cell conversions and the one
// transaction into a table of a database in memory. Any bytes may end with
// a refusal, never with a crash, a half-replaced table or a row whose cells
// do not fit their columns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/Config_store.h"
#include "platform/Files.h"
#include "screens/DbToExcel.h"
#include "screens/Field_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the table; the rest is the file as it is on disk.
  const char* tables[] = {"Kanal", "Kontr", "Ylem_kanal", "Objektid"};
  const std::string table = tables[data[0] % 4];
  // As the import reads a file: UTF-8 when it is that, else Windows-1257.
  bool utf8 = false;
  const std::string text = Text_to_utf8(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), utf8);
  static std::unique_ptr<Config_database> db = Config_database::Open_memory(true);
  db->Delete_all(table);
  const Config_table& t = *Find_config_table(table);
  db->Insert(table, {t.key}, {int64_t{1}});
  const Csv_result r = Import_table_text(*db, table, text);
  const int64_t rows = db->Row_count(table);
  // Refused: the table as it was; taken: as many rows as were counted.
  if (!r.ok && rows != 1) std::abort();
  if (r.ok && rows != static_cast<int64_t>(r.records)) std::abort();
  // Every stored cell fits its column as the grid would check it.
  auto read = db->Read(table, t.key);
  while (read->Next())
    for (const Config_column& c : t.columns) {
      if (c.kind == Column_kind::integer) {
        const auto v = read->Int(c.name);
        const int64_t lo = c.bits == 16 ? -32768 : INT32_MIN, hi = c.bits == 16 ? 32767 : INT32_MAX;
        if (v && (*v < lo || *v > hi)) std::abort();
      }
      if (c.kind == Column_kind::text) {
        const auto v = read->Text(c.name);
        if (v && !Check_cell(c, *v).error.empty()) std::abort();
        // and the export can write it back.
        if (v && !Csv_cell_trouble(*v).empty()) std::abort();
      }
    }
  // The single conversions on every cell of the first data record.
  Csv_reader reader(text, Csv_max_columns);
  std::vector<std::string> cells;
  if (reader.Next(cells) == Csv_reader::Result::record && reader.Next(cells) == Csv_reader::Result::record)
    for (const std::string& s : cells) {
      if (const auto d = Date_time_value(s)) Field_text({"D", Column_kind::date_time, 0}, *d, '.');
      if (const auto n = Number_value(s)) Field_text({"R", Column_kind::real, 0}, *n, ',');
      Whole_number(s);
    }
  return 0;
}
