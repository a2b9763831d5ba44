#include "screens/DbToExcel.h"

#include <algorithm>
#include <cctype>

#include "core/Settings_file.h"
#include "platform/Files.h"
#include "screens/Dialogs.h"
#include "screens/Field_text.h"
#include "screens/Table_editor.h"

namespace {

struct Source_column {
  std::string name;
  const Config_column* def;  // nullptr: a column this program does not know
};

std::vector<Source_column> Source_columns(Config_database& db, const std::string& table,
                                          const Config_table& t) {
  std::vector<Source_column> v;
  for (const std::string& name : db.Columns(table)) {
    const Config_column* def = nullptr;
    for (const Config_column& c : t.columns)
      if (Same_name(c.name, name)) def = &c;
    v.push_back({name, def});
  }
  return v;
}

Db_value Read_value(const Table_rows& rows, const Source_column& c) {
  if (!c.def) return {};
  switch (c.def->kind) {
    case Column_kind::text:
      if (auto v = rows.Text(c.name)) return *v;
      return {};
    case Column_kind::integer:
      if (auto v = rows.Int(c.name)) return *v;
      return {};
    default:
      if (auto v = rows.Float(c.name)) return *v;
      return {};
  }
}

std::string Count_of(size_t n, const char* thing) {
  return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// A line of nothing but blanks and ";".
bool Blank_line(const std::string& line) { return line.find_first_not_of(" ;\t") == std::string::npos; }

struct Line_builder {
  std::string bytes;
  std::string line;
  // A cell that holds the separator or would open a quoted cell goes in
  // quotes, as the CSV convention has it (an OPC UA node id holds ";");
  // every other cell is written as it stands, as the station has always
  // written them.
  void Cell(const std::string& utf8, bool last) {
    if (utf8.find(';') != std::string::npos || (!utf8.empty() && utf8[0] == '"')) {
      line += '"';
      for (char c : utf8) {
        if (c == '"') line += '"';
        line += c;
      }
      line += '"';
    } else {
      line += utf8;
    }
    if (!last) line += ';';
  }
  void End() {
    bytes += Utf8_to_cp1257(line);
    bytes += "\r\n";
    line.clear();
  }
};

Csv_result Failed(std::string text) {
  Csv_result r;
  r.ok = false;
  r.error = std::move(text);
  return r;
}

Csv_result Write_file(const Csv_result& made, const std::string& bytes, const std::string& path) {
  if (!made.ok) return made;
  std::string error;
  if (!Replace_file(path, bytes, error)) return Failed("The file " + path + " cannot be written: " + error);
  return made;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

Csv_result Table_csv_bytes(Config_database& db, const std::string& table, const Field_titles& titles,
                           char sep, std::string& bytes) {
  const Config_table* t = Find_config_table(table);
  if (!t || !db.Has_table(table)) return Failed("The database has no table " + table);
  try {
    const std::vector<Source_column> columns = Source_columns(db, table, *t);
    Line_builder out;
    for (size_t i = 0; i < columns.size(); ++i) out.Cell(columns[i].name, i + 1 == columns.size());
    out.End();
    for (size_t i = 0; i < columns.size(); ++i) {
      std::string title;
      for (const auto& [field, text] : titles)
        if (Same_name(field, columns[i].name)) title = text;
      if (!Csv_cell_trouble(title).empty()) title.clear();
      out.Cell(title, i + 1 == columns.size());
    }
    out.End();
    Csv_result r;
    auto rows = db.Read(table, t->key);
    while (rows->Next()) {
      ++r.records;
      for (size_t i = 0; i < columns.size(); ++i) {
        const Source_column& c = columns[i];
        const std::string cell = c.def ? Field_text(*c.def, Read_value(*rows, c), sep) : "";
        const std::string trouble = Csv_cell_trouble(cell);
        if (!trouble.empty())
          return Failed("Record " + std::to_string(r.records) + ", field " + c.name + " " + trouble +
                        ": nothing was written");
        out.Cell(cell, i + 1 == columns.size());
      }
      out.End();
    }
    bytes = std::move(out.bytes);
    return r;
  } catch (const std::exception& e) {
    return Failed(e.what());
  }
}

Csv_result DARSO_csv_bytes(Config_database& db, int32_t device_id, char sep, std::string& bytes) {
  const Config_table* t = Find_config_table("Objektid");
  if (!db.Has_table("Objektid")) return Failed("The database has no table Objektid");
  try {
    Line_builder out;
    out.line = "OBJ_ID;DEVICE_ID;TYPE;IEC_ADDR_DOWN;INVERT;SCALE_MIN;SCALE_MAX;OBJECT_NAME;IN_USE;COMMENT";
    out.End();
    Csv_result r;
    const std::vector<Source_column> columns = Source_columns(db, "Objektid", *t);
    auto has = [&](const char* n) {
      return std::any_of(columns.begin(), columns.end(), [&](const Source_column& c) { return Same_name(c.name, n); });
    };
    if (!has("DARSO_USE")) {
      bytes = std::move(out.bytes);
      return r;
    }
    auto column = [&](const char* n) {
      for (const Source_column& c : columns)
        if (Same_name(c.name, n)) return c;
      return Source_column{n, nullptr};
    };
    const Source_column use = column("DARSO_USE");
    const char* fields[] = {"MOOTMISE_ID", "TUUP", "YT_OBJ", "INVERSIOON", "MIN_MAST_V", "MAX_MAST_V",
                            "ALAJAAMA_ID", "GLOBAALNE_ID", "NIMI"};
    std::vector<Source_column> src;
    for (const char* f : fields) src.push_back(column(f));
    auto rows = db.Read("Objektid", t->key);
    size_t record = 0;
    while (rows->Next()) {
      ++record;
      const Db_value u = Read_value(*rows, use);
      const auto* s = std::get_if<std::string>(&u);
      if (!s || Lower(*s) != "y") continue;
      std::vector<std::string> text;
      for (const Source_column& c : src) text.push_back(c.def ? Field_text(*c.def, Read_value(*rows, c), sep) : "");
      const std::string cells[] = {text[0], std::to_string(device_id), text[1], text[2], text[3], text[4],
                                   text[5], "AS" + text[6] + "S" + text[7], "Y", text[8]};
      const char* names[] = {"MOOTMISE_ID", "", "TUUP", "YT_OBJ", "INVERSIOON", "MIN_MAST_V", "MAX_MAST_V",
                             "ALAJAAMA_ID", "", "NIMI"};
      for (size_t i = 0; i < 10; ++i) {
        const std::string trouble = Csv_cell_trouble(cells[i]);
        if (!trouble.empty())
          return Failed("Record " + std::to_string(record) + ", field " + names[i] + " " + trouble +
                        ": nothing was written");
        out.Cell(cells[i], i == 9);
      }
      out.End();
      ++r.records;
    }
    bytes = std::move(out.bytes);
    return r;
  } catch (const std::exception& e) {
    return Failed(e.what());
  }
}

Csv_result Export_table_file(Config_database& db, const std::string& table, const Field_titles& titles,
                             const std::string& path, char sep) {
  std::string bytes;
  const Csv_result r = Table_csv_bytes(db, table, titles, sep, bytes);
  return Write_file(r, bytes, path);
}

Csv_result Export_DARSO_file(Config_database& db, int32_t device_id, const std::string& path, char sep) {
  std::string bytes;
  const Csv_result r = DARSO_csv_bytes(db, device_id, sep, bytes);
  return Write_file(r, bytes, path);
}

Csv_result Import_table_lines(Config_database& db, const std::string& table,
                              const std::vector<std::string>& lines) {
  const Config_table* t = Find_config_table(table);
  if (!t || !db.Has_table(table)) return Failed("The database has no table " + table);
  if (lines.empty()) return Failed("The file is empty");
  const std::string kept = "; the table was left as it was";
  std::vector<std::string> header;
  if (!Split_csv_cells(lines[0], header)) return Failed("Line 1: a quoted cell is not closed" + kept);
  if (header.size() > 1 && header.back().empty()) header.pop_back();
  if (header.size() > Csv_max_columns)
    return Failed("The file names " + std::to_string(header.size()) + " columns, more than " +
                  std::to_string(Csv_max_columns));
  try {
    const std::vector<Source_column> columns = Source_columns(db, table, *t);
    // File column -> index into the inserted columns, or none.
    std::vector<int> map(header.size(), -1);
    std::vector<const Config_column*> defs;
    std::vector<std::string> names;
    int key = -1;
    // A column that names no field (or one named already) is left out and
    // told of after the import.
    std::vector<std::string> ignored;
    for (size_t k = 0; k < header.size(); ++k) {
      for (const Source_column& c : columns) {
        if (!c.def || c.name != header[k]) continue;
        if (std::find(names.begin(), names.end(), c.name) != names.end()) break;  // named twice: the first
        map[k] = static_cast<int>(names.size());
        if (Same_name(c.name, t->key)) key = map[k];
        names.push_back(c.name);
        defs.push_back(c.def);
      }
      if (map[k] < 0 && !header[k].empty()) ignored.push_back(header[k]);
    }
    // A first line that is no header of this table would empty it.
    if (names.empty()) return Failed("Line 1 names no field of the table " + table + kept);
    if (key < 0) return Failed("Line 1 does not name the key field " + std::string(t->key) + kept);
    Csv_result r;
    r.ignored_columns = std::move(ignored);
    db.Begin();
    try {
      db.Delete_all(table);
      Row_insert insert(db, table, names);
      std::vector<Db_value> values(names.size());
      std::vector<std::string> cells;
      for (size_t n = 1; n < lines.size(); ++n) {
        if (Blank_line(lines[n])) continue;
        const std::string line = "Line " + std::to_string(n + 1);
        if (!Split_csv_cells(lines[n], cells)) throw Database_error(line + ": a quoted cell is not closed");
        if (!Whole_number(cells[0])) {
          // The export's second line holds the columns' titles.
          if (n > 1) ++r.skipped;
          continue;
        }
        std::fill(values.begin(), values.end(), Db_value{});
        for (size_t k = 0; k < cells.size() && k < map.size(); ++k) {
          if (map[k] < 0) continue;
          const size_t i = static_cast<size_t>(map[k]);
          if (defs[i]->kind == Column_kind::text)
            if (const std::string trouble = Csv_cell_trouble(cells[k]); !trouble.empty())
              throw Database_error(line + ", field " + names[i] + " " + trouble);
          const Checked_cell c = Import_cell(*defs[i], cells[k]);
          if (!c.error.empty()) throw Database_error(line + ", field " + c.error);
          values[i] = c.value;
        }
        if (std::holds_alternative<std::monostate>(values[static_cast<size_t>(key)]))
          throw Database_error(line + ", field " + std::string(t->key) + ": a record needs its key");
        try {
          insert.Run(values);
        } catch (const std::exception& e) {
          // A key an earlier line took is named by its field and value.
          std::string taken;
          for (const std::string& column : Unique_failure_columns(e.what()))
            for (size_t i = 0; i < names.size(); ++i)
              if (Same_name(names[i], column))
                taken += (taken.empty() ? "" : ", ") + names[i] + " " + Field_text(*defs[i], values[i], '.');
          if (!taken.empty()) throw Database_error(line + ": " + taken + " is taken by an earlier line");
          throw Database_error(line + ": " + e.what());
        }
        ++r.records;
      }
      if (r.records == 0 && r.skipped > 0)
        throw Database_error("No line of the file holds a record (a whole number " + std::string(t->key) +
                             " first): " + Count_of(r.skipped, "line") + " skipped");
      db.Commit();
    } catch (...) {
      db.Rollback();
      throw;
    }
    return r;
  } catch (const std::exception& e) {
    return Failed(std::string(e.what()) + kept);
  }
}

Csv_result Import_table_file(Config_database& db, const std::string& table, const std::string& path) {
  std::vector<std::string> lines;
  std::string error;
  // Other programs write UTF-8 today; the station's own files are Windows-1257.
  if (!Read_text_lines(path, lines, Csv_max_file_bytes, error, Text_code::utf8_or_cp1257))
    return Failed("The file " + path + " cannot be read: " + error);
  return Import_table_lines(db, table, lines);
}

std::string Import_summary(const std::string& table, const Csv_result& r) {
  std::string text = table + ": " + Count_of(r.records, "record") + " read, " + Count_of(r.skipped, "line") + " skipped";
  if (!r.ignored_columns.empty()) {
    text += "; not fields of the table, left out: ";
    for (size_t i = 0; i < r.ignored_columns.size(); ++i) text += (i ? ", " : "") + r.ignored_columns[i];
  }
  return text;
}

namespace {
Field_titles Titles_of(const Table_editor& grid) {
  Field_titles titles;
  for (const Editor_column& c : grid.Columns())
    if (c.visible) titles[c.field] = c.title;
  return titles;
}

template <typename Work>
void Run_on(Table_editor& grid, bool save, Work work) {
  File_question q;
  const std::optional<std::string> path = save ? Dialogs().Save_file_name(q) : Dialogs().Open_file_name(q);
  if (!path) return;
  const bool was_open = grid.Is_open();
  if (was_open && !grid.Post()) return;
  Config_database* db = Config_db();
  if (!db) {
    Dialogs().Message("No configuration database is connected");
    return;
  }
  const Csv_result r = work(*db, *path);
  if (!r.ok) Dialogs().Message(r.error);
  if (was_open) grid.Open();
}
}  // namespace

void Export_table_to_CSV(Table_editor& grid) {
  Run_on(grid, true, [&](Config_database& db, const std::string& path) {
    return Export_table_file(db, grid.Table(), Titles_of(grid), path, Locale_decimal_separator());
  });
}

void Export_DARSO_list(Table_editor& grid) {
  Run_on(grid, true, [&](Config_database& db, const std::string& path) {
    return Export_DARSO_file(db, Conf.darso_device_id, path, Locale_decimal_separator());
  });
}

void Import_table_from_CSV(Table_editor& grid) {
  Run_on(grid, false, [&](Config_database& db, const std::string& path) {
    const Csv_result r = Import_table_file(db, grid.Table(), path);
    if (r.ok) Dialogs().Inform(Import_summary(grid.Table(), r));
    return r;
  });
}
