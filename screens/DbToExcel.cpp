#include "screens/DbToExcel.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include "core/Main_window.h"
#include "core/Settings_file.h"
#include "core/Table_fields.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "screens/Dialogs.h"
#include "screens/Field_text.h"
#include "screens/Table_editor.h"
#include "screens/Window_work.h"

namespace {

// The words of the import and the export in the window's language.
struct Words {
  Window_language language;
  std::string operator()(const char* english, const char* estonian) const {
    return language == Window_language::english ? english : estonian;
  }
  std::string Line(size_t n) const { return (*this)("Line ", "Rida ") + std::to_string(n); }
  std::string Field(const std::string& name) const { return (*this)(", field ", ", väli ") + name; }
  std::string Lines(size_t n) const {
    return std::to_string(n) + (*this)(n == 1 ? " line" : " lines", " rida");
  }
  std::string Records(size_t n) const {
    return std::to_string(n) + (*this)(n == 1 ? " record" : " records", n == 1 ? " kirje" : " kirjet");
  }
  // "5 lines skipped", "Vahele jäetud 5 rida": the count as a sentence begins.
  std::string Lines_capital(size_t n) const {
    return language == Window_language::english ? Lines(n) : "Vahele jäetud " + Lines(n);
  }
  std::string Cells_count(size_t n) const {
    return std::to_string(n) + (*this)(n == 1 ? " cell" : " cells", n == 1 ? " lahter" : " lahtrit");
  }
  std::string Kept() const { return (*this)("; the table was left as it was", "; tabel jäi endiseks"); }
  const Cell_texts& Cells() const {
    return language == Window_language::english ? English_cell_texts : Estonian_cell_texts;
  }
};

// A column of the stored table. One this program does not know (another
// tool's or a later version's) is still a field of the table: it goes out
// and comes back as its stored text, and the column's own type takes it
// back as it was.
struct Source_column {
  std::string name;
  const Config_column* def;  // nullptr: a column this program does not know
  bool stored = true;        // false: a field the program knows but the table lacks
  Config_column other{"", Column_kind::text, 0};
  const Config_column& Def() const { return def ? *def : other; }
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
  if (!c.stored) return {};
  // A column this program does not know goes out as stored: a float as
  // its double, whose text then reads back as the same double.
  if (!c.def) return rows.Stored(c.name);
  switch (c.Def().kind) {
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

struct Line_builder {
  std::string bytes;
  std::string line;
  // A cell that holds the separator or would open a quoted cell goes in
  // quotes, as the CSV convention has it (an OPC UA node id holds ";");
  // every other cell is written as it stands, as the station has always
  // written them.
  void Cell(const std::string& utf8, bool last) {
    Append_csv_cell(line, utf8);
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

Csv_result Write_file(const Csv_result& made, const std::string& bytes, const std::string& path,
                      const Words& say) {
  if (!made.ok) return made;
  std::string error;
  if (!Replace_file(path, bytes, error))
    return Failed(say("The file ", "Faili ") + path + say(" cannot be written: ", " ei saa kirjutada: ") + error);
  return made;
}

// A cell the file cannot carry: nothing of the file is written.
Csv_result Not_written(const Words& say, size_t record, const std::string& field, const std::string& trouble) {
  return Failed(say("Record ", "Kirje ") + std::to_string(record) + say.Field(field) + " " + trouble +
                say(": nothing was written", ": midagi ei kirjutatud"));
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

Csv_result Table_csv_bytes(Config_database& db, const std::string& table, const Field_titles& titles,
                           char sep, std::string& bytes, Window_language language, const Csv_progress& progress,
                           int64_t max_bytes) {
  const Words say{language};
  const Config_table* t = Find_config_table(table);
  if (!t || !db.Has_table(table)) return Failed(say("The database has no table ", "Andmebaasis pole tabelit ") + table);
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
    const uint64_t total = progress ? static_cast<uint64_t>(std::max<int64_t>(db.Row_count(table), 0)) : 0;
    auto rows = db.Read(table, t->key);
    while (rows->Next()) {
      ++r.records;
      if (progress && r.records % 256 == 0) progress(r.records, total);
      for (size_t i = 0; i < columns.size(); ++i) {
        const Source_column& c = columns[i];
        const std::string cell = Field_text(c.Def(), Read_value(*rows, c), sep);
        const std::string trouble = Csv_cell_trouble(cell, say.Cells());
        if (!trouble.empty()) return Not_written(say, r.records, c.name, trouble);
        out.Cell(cell, i + 1 == columns.size());
      }
      out.End();
      // A file the import would refuse is not written: the program's own
      // export always comes back.
      if (static_cast<int64_t>(out.bytes.size()) > max_bytes)
        return Failed(say("Record ", "Kirje ") + std::to_string(r.records) +
                      say(": the file would be larger than ", ": fail läheks suuremaks kui ") +
                      std::to_string(max_bytes) +
                      say(" bytes, which the import does not read back: nothing was written",
                          " baiti, mida import tagasi ei loe: midagi ei kirjutatud"));
    }
    bytes = std::move(out.bytes);
    return r;
  } catch (const std::exception& e) {
    return Failed(e.what());
  }
}

Csv_result DARSO_csv_bytes(Config_database& db, int32_t device_id, char sep, std::string& bytes,
                           Window_language language) {
  const Words say{language};
  const Config_table* t = Find_config_table("Objektid");
  if (!db.Has_table("Objektid")) return Failed(say("The database has no table ", "Andmebaasis pole tabelit ") + "Objektid");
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
      return Source_column{n, nullptr, false};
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
      for (const Source_column& c : src) text.push_back(Field_text(c.Def(), Read_value(*rows, c), sep));
      const std::string cells[] = {text[0], std::to_string(device_id), text[1], text[2], text[3], text[4],
                                   text[5], "AS" + text[6] + "S" + text[7], "Y", text[8]};
      const char* names[] = {"MOOTMISE_ID", "", "TUUP", "YT_OBJ", "INVERSIOON", "MIN_MAST_V", "MAX_MAST_V",
                             "ALAJAAMA_ID", "", "NIMI"};
      for (size_t i = 0; i < 10; ++i) {
        const std::string trouble = Csv_cell_trouble(cells[i], say.Cells());
        if (!trouble.empty()) return Not_written(say, record, names[i], trouble);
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
                             const std::string& path, char sep, Window_language language,
                             const Csv_progress& progress, int64_t max_bytes) {
  std::string bytes;
  const Csv_result r = Table_csv_bytes(db, table, titles, sep, bytes, language, progress, max_bytes);
  return Write_file(r, bytes, path, Words{language});
}

Csv_result Export_DARSO_file(Config_database& db, int32_t device_id, const std::string& path, char sep,
                             Window_language language) {
  std::string bytes;
  const Csv_result r = DARSO_csv_bytes(db, device_id, sep, bytes, language);
  return Write_file(r, bytes, path, Words{language});
}

namespace {
// Whether a line's cells are those the export writes as its second line:
// each column that maps to a field holds that field's title (an empty cell
// where the grid shows no title). A grid shows some columns only at times
// (the DARSO column follows the table), so a titles line written while one
// was hidden holds an empty cell for it: empty cells beside titles that
// match are the same grid's titles too.
bool Is_titles_line(const std::vector<std::string>& cells, const std::vector<int>& map,
                    const std::vector<std::string>& names, const Field_titles& titles) {
  bool exact = true, some_title = false;
  for (size_t k = 0; k < map.size(); ++k) {
    if (map[k] < 0) continue;
    std::string title;
    for (const auto& [field, text] : titles)
      if (Same_name(field, names[static_cast<size_t>(map[k])])) title = text;
    if (!Csv_cell_trouble(title).empty()) title.clear();
    const std::string cell = k < cells.size() ? cells[k] : std::string();
    if (cell == title) {
      some_title = some_title || !cell.empty();
      continue;
    }
    if (!cell.empty()) return false;
    exact = false;
  }
  return exact || some_title;
}

// Whether a line could be nothing but titles: its key does not begin as a
// number does, and no cell of a column of numbers or date-times reads as
// one.
bool Titles_like(const std::vector<std::string>& cells, const std::vector<int>& map,
                 const std::vector<const Config_column*>& defs, size_t key_cell) {
  if (key_cell < cells.size()) {
    std::string_view key = Trimmed_number(cells[key_cell]);
    if (!key.empty() && (key[0] == '+' || key[0] == '-')) key.remove_prefix(1);
    if (!key.empty() && key[0] >= '0' && key[0] <= '9') return false;
  }
  for (size_t k = 0; k < cells.size() && k < map.size(); ++k) {
    if (map[k] < 0) continue;
    const Config_column& c = *defs[static_cast<size_t>(map[k])];
    if (c.kind == Column_kind::text || cells[k].empty()) continue;
    const Checked_cell read = Import_cell(c, cells[k]);
    if (read.error.empty() && !std::holds_alternative<std::monostate>(read.value)) return false;
  }
  return true;
}
}  // namespace

namespace {

std::string Joined(const std::vector<std::string>& v, const char* between = ", ") {
  std::string text;
  for (size_t i = 0; i < v.size(); ++i) text += (i ? between : "") + v[i];
  return text;
}

// The first few of what an import found, and how many it found: the
// operator is shown the first ten and told of the rest by their number.
struct Found {
  static constexpr size_t shown = 10;
  std::vector<std::string> first;
  size_t count = 0;
  void Add(std::string what) {
    if (count++ < shown) first.push_back(std::move(what));
  }
  bool Any() const { return count > 0; }
  std::string Text(const Words& say, const char* between = ", ") const {
    std::string text = Joined(first, between);
    if (count > first.size())
      text += std::string(between[0] == ';' ? ";" : "") + say(" and ", " ja veel ") +
              std::to_string(count - first.size()) + say(" more", "");
    return text;
  }
};

// A text of the file as the operator is shown it: a NUL byte, which would
// end the text in the box too, as \0.
std::string Shown_text(const std::string& text) {
  std::string shown;
  for (char c : text) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return shown;
}
std::string Shown_cell(const std::string& cell) { return "\"" + Shown_text(cell) + "\""; }

}  // namespace

namespace {
// Replaces the table's rows by the records the reader gives (see
// Import_table_text); step is called every few hundred lines, so that a
// long import shows how far it is.
Csv_result Import_records(Config_database& db, const std::string& table, Csv_reader& reader,
                          const Field_titles& titles, Window_language language, const std::function<void()>& step,
                          const std::function<std::string()>& unread = {}) {
  const Words say{language};
  const Config_table* t = Find_config_table(table);
  if (!t || !db.Has_table(table)) return Failed(say("The database has no table ", "Andmebaasis pole tabelit ") + table);
  const std::string kept = say.Kept();
  const std::string unclosed = say(": a quoted cell is not closed", ": jutumärkides lahter jäi sulgemata");
  const auto malformed = [&say](const std::string& text) {
    return say(": a quoted cell goes on after its closing quote: ",
               ": jutumärkides lahtril on pärast lõpetavat jutumärki veel teksti: ") +
           Shown_cell(text);
  };
  // The header's cells up to one past the most the map takes, so a line of
  // millions of ";" is counted, not kept.
  std::vector<std::string> header;
  Csv_reader::Result got = reader.Next(header);
  // A spreadsheet names its separator on a line of its own before the
  // header.
  if (got == Csv_reader::Result::record && reader.Line() == 1 && reader.Cells() == 2 && header.size() == 2 &&
      Lower(header[0]) == "sep=" && header[1].empty() && reader.Malformed_cell() == Csv_reader::none)
    got = reader.Next(header);
  const size_t header_line = reader.Line();
  switch (got) {
    case Csv_reader::Result::end: return Failed(say("The file is empty", "Fail on tühi"));
    case Csv_reader::Result::unclosed: return Failed(say.Line(header_line) + unclosed + kept);
    case Csv_reader::Result::record: break;
  }
  if (reader.Malformed_cell() != Csv_reader::none)
    return Failed(say.Line(header_line) + malformed(reader.Malformed_text()) + kept);
  size_t named = reader.Cells();
  if (named > 1 && reader.Last_cell_empty()) {
    --named;
    if (header.size() > named) header.pop_back();
  }
  if (named > Csv_max_columns)
    return Failed(say("The file names ", "Fail nimetab ") + std::to_string(named) +
                  say(" columns, more than ", " veergu, rohkem kui ") + std::to_string(Csv_max_columns));
  try {
    const std::vector<Source_column> columns = Source_columns(db, table, *t);
    // File column -> index into the inserted columns, or none.
    std::vector<int> map(header.size(), -1);
    std::vector<const Config_column*> defs;
    std::vector<std::string> names;
    int key = -1;
    size_t key_cell = 0;
    // A column that names no field is left out and told of after the
    // import.
    std::vector<std::string> ignored;
    // A field named twice: which of its cells holds cannot be known.
    std::vector<std::string> twice;
    for (size_t k = 0; k < header.size(); ++k) {
      for (const Source_column& c : columns) {
        // The loaders find a column whatever its letters' case: "port"
        // beside "PORT" names one field twice.
        if (!Same_name(c.name, header[k])) continue;
        const auto first = std::find(names.begin(), names.end(), c.name);
        if (first != names.end()) {
          const auto at = std::find(map.begin(), map.end(), static_cast<int>(first - names.begin()));
          twice.push_back(c.name + say(" twice (columns ", " kaks korda (veerud ") +
                          std::to_string(at - map.begin() + 1) + say(" and ", " ja ") + std::to_string(k + 1) + ")");
          break;
        }
        map[k] = static_cast<int>(names.size());
        if (Same_name(c.name, t->key)) key = map[k], key_cell = k;
        names.push_back(c.name);
        defs.push_back(&c.Def());
      }
      if (map[k] < 0 && !header[k].empty() &&
          std::find(names.begin(), names.end(), header[k]) == names.end())
        ignored.push_back(Shown_text(header[k]));
    }
    if (!twice.empty())
      return Failed(say.Line(header_line) + say(" names the field ", " nimetab välja ") + Joined(twice) +
                    say(": which of them holds cannot be known", ": kumb kehtib, ei saa teada") + kept);
    // A first line that is no header of this table would empty it.
    if (names.empty())
      return Failed(say.Line(header_line) + say(" names no field of the table ", " ei nimeta ühtki välja tabelist ") +
                    table + kept);
    if (key < 0)
      return Failed(say.Line(header_line) + say(" does not name the key field ", " ei nimeta võtmevälja ") + t->key +
                    kept);
    // The rows are replaced whole: a field of the table that the file does
    // not name (another table's file, a misspelt name, a byte order mark
    // before the first) would be emptied in every row. The fields are those
    // the table's export writes, so an export always reads back.
    std::vector<std::string> missing;
    for (const Source_column& c : columns)
      if (std::find(names.begin(), names.end(), c.name) == names.end()) missing.push_back(c.name);
    if (!missing.empty())
      return Failed(say.Line(header_line) +
                    say(" does not name every field of the table ", " ei nimeta kõiki välju tabelist ") + table +
                    say(", missing: ", ", puudu: ") + Joined(missing) +
                    (ignored.empty() ? "" : say("; not fields of the table: ", "; pole tabeli väljad: ") + Joined(ignored)) +
                    kept);
    Csv_result r;
    r.ignored_columns = std::move(ignored);
    // A line of a record holds a cell for each of the header's columns: a
    // cell less or more (a ";" typed into a comment) shifts or drops what
    // the replaced table would hold. A header that ends in ";" takes lines
    // that end in ";" too.
    const bool header_final_separator = reader.Cells() > named;
    Found misfit_lines, bad_cells;
    // What the station's loader would refuse or leave unread is refused
    // here: an import it cannot load is no configuration.
    const Table_load_rules* rules = Load_rules_of(table);
    const auto column_of = [&names](const char* name) {
      for (size_t i = 0; name && i < names.size(); ++i)
        if (Same_name(names[i], name)) return static_cast<int>(i);
      return -1;
    };
    const int range_column = rules ? column_of(rules->range_column) : -1;
    const int group_column = rules ? column_of(rules->group_column) : -1;
    std::map<int64_t, int32_t> group_rows;
    size_t record_lines = 0, first_unread_line = 0;
    db.Begin();
    try {
      db.Delete_all(table);
      Row_insert insert(db, table, names);
      std::vector<Db_value> values(names.size());
      std::vector<std::string> cells;
      // Cells past the header's columns are not kept, only counted.
      reader.Set_max_cells(header.size());
      size_t without_record = 0;
      for (size_t lines = 0;; ++lines) {
        if (step && lines % 256 == 255) step();
        got = reader.Next(cells);
        if (got == Csv_reader::Result::end) break;
        const auto line = [&reader, &say] { return say.Line(reader.Line()); };
        if (got == Csv_reader::Result::unclosed) throw Database_error(line() + unclosed);
        const bool whole_line =
            reader.Cells() == named ||
            (header_final_separator && reader.Cells() == named + 1 && reader.Last_cell_empty());
        const bool titles_place = reader.Line() == header_line + 1 && whole_line;
        if (titles_place && Is_titles_line(cells, map, names, titles)) continue;
        // A blank line and one of ";" alone are what a spreadsheet writes for
        // an empty row: passed over, counted and named; a file of them alone
        // is no empty table.
        if (reader.Blank()) {
          ++without_record;
          ++r.skipped;
          if (r.skipped_lines.size() < Found::shown) r.skipped_lines.push_back(reader.Line());
          continue;
        }
        // The export's second line holds the columns' titles; only that
        // line, as the export writes it (a cell for each of the header's
        // columns), leaves an empty table's export importable. A line there
        // of other titles (another grid's, another program's) is passed over
        // too, counted and named, when it holds no value of a column of
        // numbers or times and its key does not begin as a number does: a
        // record with a mistyped key ("1O") still has its numbers.
        if (titles_place && Titles_like(cells, map, defs, key_cell)) {
          ++without_record;
          ++r.skipped;
          r.skipped_lines.push_back(reader.Line());
          continue;
        }
        // Every other line is a record: the replaced table would lose one
        // that is passed over, so a line that gives none refuses the file.
        if (!whole_line) {
          ++r.skipped;
          misfit_lines.Add(say("line ", "rida ") + std::to_string(reader.Line()) + " (" +
                           say.Cells_count(reader.Cells()) + ")");
          continue;
        }
        // The loader reads the first rows by key; a file of more records
        // than it reads leaves some out, whichever they are.
        if (rules && rules->most_rows > 0 && ++record_lines == static_cast<size_t>(rules->most_rows) + 1)
          first_unread_line = reader.Line();
        std::fill(values.begin(), values.end(), Db_value{});
        bool whole_record = true;
        bool key_refused = false;
        for (size_t k = 0; k < cells.size() && k < map.size(); ++k) {
          if (map[k] < 0) continue;
          const size_t i = static_cast<size_t>(map[k]);
          std::string trouble;
          if (k == reader.Malformed_cell()) {
            trouble = say.Field(names[i]) + malformed(reader.Malformed_text());
          } else if (defs[i]->kind == Column_kind::text) {
            // A quoted cell may carry a line break; the table's texts
            // (names, comments, addresses) are single lines.
            trouble = Csv_cell_trouble(cells[k], say.Cells());
            if (cells[k].find_first_of("\r\n") != std::string::npos)
              trouble = say("holds a line break, which a text of the table cannot hold",
                            "sisaldab reavahetust, mida tabeli tekst ei mahuta");
            if (!trouble.empty()) trouble = say.Field(names[i]) + " " + trouble;
          }
          if (trouble.empty()) {
            const Checked_cell c = Import_cell(*defs[i], cells[k], say.Cells());
            if (c.error.empty()) {
              values[i] = c.value;
              continue;
            }
            // The errors begin with the column's name; a column this
            // program does not know has its stored one.
            trouble = say.Field(*defs[i]->name ? c.error : names[i] + c.error);
            // The text that did not read, so that the operator finds it.
            if (defs[i]->kind != Column_kind::text)
              trouble += say(", not ", ", mitte ") + Shown_cell(cells[k]);
            else if (cells[k].find('\0') != std::string::npos)
              trouble += ": " + Shown_cell(cells[k]);
          }
          bad_cells.Add(line() + trouble);
          whole_record = false;
          key_refused = key_refused || k == key_cell;
        }
        if (!key_refused && std::holds_alternative<std::monostate>(values[static_cast<size_t>(key)])) {
          bad_cells.Add(line() + say.Field(t->key) + say(": a record needs its key", ": kirjel peab olema võti"));
          whole_record = false;
        }
        const auto whole = [&values](int i) -> const int64_t* {
          return i < 0 ? nullptr : std::get_if<int64_t>(&values[static_cast<size_t>(i)]);
        };
        if (const int64_t* v = whole(range_column); v && !rules->range.Holds(*v)) {
          bad_cells.Add(line() + say.Field(names[static_cast<size_t>(range_column)]) +
                        say(": the station's loader takes a whole number from ",
                            ": jaama laadija võtab täisarvu vahemikus ") +
                        std::to_string(rules->range.least) + say(" to ", " kuni ") + std::to_string(rules->range.most) +
                        say(", not ", ", mitte ") + std::to_string(*v));
          whole_record = false;
        }
        if (const int64_t* v = whole(group_column); v && ++group_rows[*v] == rules->most_per_group + 1) {
          bad_cells.Add(line() + say.Field(names[static_cast<size_t>(group_column)]) + " " + std::to_string(*v) +
                        say(": the station's loader takes at most ", ": jaama laadija võtab kõige rohkem ") +
                        std::to_string(rules->most_per_group) +
                        say(" rows of one ", " rida ühe väärtusega ") + names[static_cast<size_t>(group_column)] +
                        say(", this is one more", ", see on üks rohkem"));
          whole_record = false;
        }
        // The table is kept once a line is refused: what follows is only
        // read for what else the operator must mend.
        if (!whole_record || misfit_lines.Any() || bad_cells.Any()) continue;
        try {
          insert.Run(values);
        } catch (const std::exception& e) {
          // A key an earlier line took is named by its field and value.
          std::string taken;
          for (const std::string& column : Unique_failure_columns(e.what()))
            for (size_t i = 0; i < names.size(); ++i)
              if (Same_name(names[i], column))
                taken += (taken.empty() ? "" : ", ") + names[i] + " " + Field_text(*defs[i], values[i], '.');
          if (!taken.empty())
            throw Database_error(line() + ": " + taken +
                                 say(" is taken by an earlier line", " on juba varasemal real"));
          throw Database_error(line() + ": " + e.what());
        }
        ++r.records;
      }
      // A file that could not be read to its end is not what it holds.
      if (unread)
        if (const std::string why = unread(); !why.empty()) throw Database_error(why);
      std::vector<std::string> refusals;
      if (misfit_lines.Any())
        refusals.push_back(say.Lines_capital(misfit_lines.count) +
                           say(" skipped without the header's ", ", milles pole päise ") + std::to_string(named) +
                           say(" cells: ", " lahtrit: ") + misfit_lines.Text(say));
      if (bad_cells.Any()) refusals.push_back(bad_cells.Text(say, "; "));
      if (first_unread_line)
        refusals.push_back(say("The file holds ", "Failis on ") + say.Records(record_lines) +
                           say(", more than the ", ", rohkem kui ") + std::to_string(rules->most_rows) +
                           say(" the station's loader reads of the table ", ", mida jaama laadija loeb tabelist ") +
                           table + say(" (the first past them on line ", " (esimene üleliigne real ") +
                           std::to_string(first_unread_line) + ")");
      if (!refusals.empty()) throw Database_error(Joined(refusals, "; "));
      // Only a file of the header line alone empties the table: blank lines
      // alone are no empty table.
      if (r.records == 0 && without_record > 0)
        throw Database_error(
            say("No line of the file holds a record (a whole number in its ",
                "Üheski faili reas pole kirjet (täisarvu lahtris ") +
            t->key + say(" cell): ", "): ") + say.Lines(without_record) +
            say(" without one; a file of the header line alone empties the table",
                " ilma selleta; tabeli tühjendab ainult fail, milles on päiserida üksi"));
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
}  // namespace

Csv_result Import_table_text(Config_database& db, const std::string& table, std::string_view text,
                             const Field_titles& titles, Window_language language, const Csv_progress& progress) {
  Csv_reader reader(text, Csv_max_columns + 1);
  std::function<void()> step;
  if (progress) step = [&] { progress(reader.Read_bytes(), text.size()); };
  return Import_records(db, table, reader, titles, language, step);
}

Csv_result Import_table_lines(Config_database& db, const std::string& table,
                              const std::vector<std::string>& lines, const Field_titles& titles,
                              Window_language language) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return Import_table_text(db, table, text, titles, language);
}

Csv_result Import_table_file(Config_database& db, const std::string& table, const std::string& path,
                             const Field_titles& titles, Window_language language, const Csv_progress& progress,
                             int64_t max_bytes) {
  // Read in pieces: the file's bytes and their text are never held whole.
  Text_file_pieces file;
  std::string error;
  const Words say{language};
  if (!file.Open(path, max_bytes, error)) {
    // The whole text in the window's language.
    if (file.Too_large())
      return Failed(say("The file ", "Fail ") + path + say(" is larger than ", " on suurem kui ") +
                    std::to_string(max_bytes) + say(" bytes, which the import does not read", " baiti, mida import ei loe") +
                    say.Kept());
    return Failed(say("The file ", "Faili ") + path + say(" cannot be read: ", " ei saa lugeda: ") + error);
  }
  // Read whole as Windows-1257, a file of UTF-8 letters and bytes of another
  // code would store its UTF-8 letters garbled, with nothing to see.
  if (file.Utf8_line() && file.Non_utf8_line()) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02X", file.Non_utf8_byte());
    return Failed(say.Line(static_cast<size_t>(file.Non_utf8_line())) + say(" holds the byte ", " sisaldab baiti ") +
                  byte + say(", which is not UTF-8, while ", ", mis pole UTF-8, kuigi ") +
                  (file.Bom()
                       ? say("the file begins with the UTF-8 byte order mark", "fail algab UTF-8 baitide järjestuse märgiga")
                       : say("line ", "rida ") + std::to_string(file.Utf8_line()) +
                             say(" holds UTF-8 text", " sisaldab UTF-8 teksti")) +
                  say(": the file mixes two character codes; save it in one of them (UTF-8) and import it again",
                      ": failis on segamini kaks märgikoodi; salvesta see ühes neist (UTF-8) ja impordi uuesti") +
                  say.Kept());
  }
  Csv_reader reader([&file](std::string& piece) { return file.Next(piece); }, Csv_max_columns + 1);
  std::function<void()> step;
  if (progress)
    step = [&] {
      // The bytes of the file read, from the text read of what it gave.
      const uint64_t text = file.Text_given();
      progress(text ? reader.Read_bytes() * static_cast<uint64_t>(file.Given()) / text : 0,
               static_cast<uint64_t>(file.Size()));
    };
  return Import_records(db, table, reader, titles, language, step, [&]() -> std::string {
    if (!file.Failed()) return "";
    return Words{language}("The file ", "Faili ") + path +
           Words{language}(" could not be read to its end", " ei saanud lõpuni lugeda");
  });
}

std::string Import_summary(const std::string& table, const Csv_result& r, Window_language language) {
  const Words say{language};
  std::string text = table + ": " +
                     (language == Window_language::english
                          ? say.Records(r.records) + " read, " + say.Lines(r.skipped) + " skipped"
                          : "loetud " + say.Records(r.records) + ", vahele jäetud " + say.Lines(r.skipped));
  // The lines by number, so that the operator sees which records the
  // replaced table no longer holds.
  if (!r.skipped_lines.empty()) {
    Found lines;
    lines.count = r.skipped;
    for (size_t n : r.skipped_lines) lines.first.push_back(std::to_string(n));
    text += ": " + lines.Text(say);
  }
  if (!r.ignored_columns.empty())
    text += say("; not fields of the table, left out: ", "; pole tabeli väljad, jäeti välja: ") +
            Joined(r.ignored_columns);
  return text;
}

namespace {
Field_titles Titles_of(const Table_editor& grid) {
  Field_titles titles;
  for (const Editor_column& c : grid.Columns())
    if (c.visible) titles[c.field] = c.title;
  return titles;
}

// The menu's routine around the work, which runs off the window's thread
// (Run_off_the_window) on the database's file through a connection of its
// own: the window meanwhile reads the table as it was, and the import's
// transaction is the work's alone. A database in memory (tests) has no
// second connection; the work shares it.
template <typename Work>
void Run_on(Table_editor& grid, bool save, Work work, Window_language language = Window_language::english) {
  const Words say{language};
  if (Window_work_running()) {
    Dialogs().Message(Window_work_running_text(language == Window_language::english));
    return;
  }
  File_question q;
  const std::optional<std::string> path = save ? Dialogs().Save_file_name(q) : Dialogs().Open_file_name(q);
  if (!path) return;
  const bool was_open = grid.Is_open();
  if (was_open && !grid.Post()) return;
  Config_database* db = Config_db();
  if (!db) {
    Dialogs().Message(say("No configuration database is connected", "Konfiguratsiooni andmebaas pole ühendatud"));
    return;
  }
  const std::string file = db->Path() == ":memory:" ? std::string() : db->Path();
  Csv_result r;
  const Work_end end = Run_off_the_window(
      grid.Table() + (save ? say(": writing the file", ": kirjutan faili") : say(": reading the file", ": loen faili")),
      say("Cancel", "Katkesta"), [&](const Work_step& step) {
        try {
          std::unique_ptr<Config_database> own = file.empty() ? nullptr : Config_database::Open_file(file, false);
          r = work(own ? *own : *db, *path, step);
        } catch (const Work_cancelled&) {
          throw;
        } catch (const std::exception& e) {
          r = Failed(e.what());
        }
      });
  if (end == Work_end::cancelled)
    Dialogs().Message(save ? say("Export cancelled: no file was written", "Eksport katkestati: faili ei kirjutatud")
                           : say("Import cancelled: the table was left as it was",
                                 "Import katkestati: tabel jäi endiseks"));
  else if (!r.ok)
    Dialogs().Message(r.error);
  else if (!save)
    Dialogs().Inform(Import_summary(grid.Table(), r, language));
  if (was_open) grid.Open();
}
}  // namespace

// What the work needs of the grid is taken before it starts: the grid stays
// the window's while the work runs.
void Export_table_to_CSV(Table_editor& grid) {
  const Window_language language = grid.Texts().language;
  const std::string table = grid.Table();
  const Field_titles titles = Titles_of(grid);
  const char separator = Locale_decimal_separator();
  Run_on(
      grid, true,
      [&](Config_database& db, const std::string& path, const Csv_progress& progress) {
        return Export_table_file(db, table, titles, path, separator, language, progress);
      },
      language);
}

void Export_DARSO_list(Table_editor& grid) {
  const Window_language language = grid.Texts().language;
  const int32_t device = Conf.darso_device_id;
  const char separator = Locale_decimal_separator();
  Run_on(
      grid, true,
      [&](Config_database& db, const std::string& path, const Csv_progress&) {
        return Export_DARSO_file(db, device, path, separator, language);
      },
      language);
}

void Import_table_from_CSV(Table_editor& grid) {
  const Window_language language = grid.Texts().language;
  const std::string table = grid.Table();
  const Field_titles titles = Titles_of(grid);
  Run_on(
      grid, false,
      [&](Config_database& db, const std::string& path, const Csv_progress& progress) {
        return Import_table_file(db, table, path, titles, language, progress);
      },
      language);
}
