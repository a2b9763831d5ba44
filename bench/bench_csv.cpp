// The CSV exchange of a large object table (20,000 objects): the import
// beside a plain Row_insert of the same rows in one transaction (the floor:
// what the database itself costs), and the export. The memory an import of
// a file as large as the largest export (40 MiB) takes when its bytes are
// empty lines or ";". And each table's own export at 100,000 rows with every
// text field full, imported back: its time, its memory and that the rows come
// back bit for bit. And a 50 MB objects file imported through the menu's
// routine while the window's loop runs: its longest gap, and the memory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

#include "core/Config_store.h"
#include "core/Table_fields.h"
#include "core/Main_window.h"
#include "platform/Files.h"
#include "platform/Main_loop.h"
#include "screens/DbToExcel.h"
#include "screens/Dialogs.h"
#include "screens/Field_text.h"
#include "screens/Obj_set.h"

namespace {

constexpr int Objects = 20000;

const std::vector<std::string> Columns = {"MOOTMISE_ID", "TUUP",   "AT_KONTR",    "AT_OBJ", "KONV_TUUP",
                                          "YT_KONTR_1",  "YT_OBJ", "NIMI",        "VAARTUS", "MIN_MAST_V",
                                          "MAX_MAST_V",  "MUUTUSE_AEG", "DARSO_USE"};

std::vector<Db_value> Row(int o) {
  static const char* types[] = {"AI", "BI", "BI_DBL", "II"};
  return {int64_t{o},     std::string(types[o % 4]), int64_t{1 + o % 4000}, int64_t{o},
          std::string("IEC->IEC"), int64_t{1 + o % 4}, int64_t{1000 + o}, std::string("Objekt ") + std::to_string(o),
          double(o % 7) + 0.25, 0.0, 100.0, 45413.5, std::string(o % 2 ? "Y" : "N")};
}

// The file's lines as the import reads them: the header names every field
// of the table, as an import needs, the rows fill the columns above and
// have a cell for each of the others.
std::vector<std::string> Lines() {
  std::vector<std::string> lines;
  const Config_table& t = *Find_config_table("Objektid");
  std::string header;
  for (const std::string& c : Columns) header += c + ";";
  for (const Config_column& c : t.columns)
    if (std::find(Columns.begin(), Columns.end(), c.name) == Columns.end()) header += std::string(c.name) + ";";
  lines.push_back(header);
  lines.push_back(header);  // titles: skipped
  for (int o = 1; o <= Objects; ++o) {
    const std::vector<Db_value> v = Row(o);
    std::string line;
    for (size_t i = 0; i < Columns.size(); ++i) {
      const Config_column* def = nullptr;
      for (const Config_column& c : t.columns)
        if (Columns[i] == c.name) def = &c;
      line += Field_text(*def, v[i], ',') + ";";
    }
    // An empty cell for each further field, as the header names them all.
    line += std::string(t.columns.size() - Columns.size(), ';');
    lines.push_back(line);
  }
  return lines;
}

void BM_Row_insert_objects(benchmark::State& state) {
  auto db = Config_database::Open_memory(true);
  std::vector<std::vector<Db_value>> rows;
  for (int o = 1; o <= Objects; ++o) rows.push_back(Row(o));
  for (auto _ : state) {
    db->Begin();
    db->Delete_all("Objektid");
    Row_insert insert(*db, "Objektid", Columns);
    for (const auto& r : rows) insert.Run(r);
    db->Commit();
  }
  state.counters["rows_per_s"] = benchmark::Counter(double(Objects) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Row_insert_objects)->Unit(benchmark::kMillisecond);

void BM_Import_objects_csv(benchmark::State& state) {
  auto db = Config_database::Open_memory(true);
  const std::vector<std::string> lines = Lines();
  for (auto _ : state) {
    const Csv_result r = Import_table_lines(*db, "Objektid", lines);
    if (!r.ok || r.records != Objects) state.SkipWithError(r.error.c_str());
  }
  state.counters["rows_per_s"] = benchmark::Counter(double(Objects) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Import_objects_csv)->Unit(benchmark::kMillisecond);

void BM_Export_objects_csv(benchmark::State& state) {
  auto db = Config_database::Open_memory(true);
  if (!Import_table_lines(*db, "Objektid", Lines()).ok) state.SkipWithError("no table");
  std::string bytes;
  for (auto _ : state) {
    const Csv_result r = Table_csv_bytes(*db, "Objektid", {{"MOOTMISE_ID", "ID"}}, '.', bytes);
    if (!r.ok) state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["rows_per_s"] = benchmark::Counter(double(Objects) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = double(bytes.size());
}
BENCHMARK(BM_Export_objects_csv)->Unit(benchmark::kMillisecond);

// The process's resident and peak resident memory in KiB (from
// /proc/self/status); writing 5 to /proc/self/clear_refs starts the peak
// afresh.
long Status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

// A file of 40 MiB, the size of the largest table's export (once the size
// bound): the header and then empty lines (0) or one line of ";" cells (1).
// The import reads it through, keeps of it what a record needs and refuses
// it (no line holds a record); peak_growth_MiB is the most the process grew
// by during the import.
void BM_Import_csv_at_the_bound_memory(benchmark::State& state) {
  char tmpl[] = "/tmp/pxr_bench_csv_XXXXXX";
  const std::string path = std::string(mkdtemp(tmpl)) + "/big.csv";
  {
    std::string header;
    for (const Config_column& c : Find_config_table("Kontr")->columns) header += std::string(c.name) + ";";
    header += "\r\n";
    std::string bytes = header;
    bytes.append(size_t{40} * 1024 * 1024 - header.size(), state.range(0) == 0 ? '\n' : ';');
    std::ofstream(path, std::ios::binary) << bytes;
  }
  auto db = Config_database::Open_memory(true);
  double growth = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = Status_kib("VmRSS:");
    const Csv_result r = Import_table_file(*db, "Kontr", path);
    if (r.ok || r.error.rfind("No line of the file holds a record", 0) != 0) state.SkipWithError("read otherwise");
    growth = std::max(growth, double(Status_kib("VmHWM:") - before) / 1024.0);
  }
  std::remove(path.c_str());
  state.counters["peak_growth_MiB"] = growth;
}
BENCHMARK(BM_Import_csv_at_the_bound_memory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// Every row of a table as stored, bit for bit (a double by its bytes).
std::vector<std::string> Stored_rows(Config_database& db, const std::string& table) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT * FROM \"" + table + "\" ORDER BY \"" + Find_config_table(table)->key + "\"";
  if (sqlite3_prepare_v2(db.Handle(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return {};
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const int type = sqlite3_column_type(st, i);
      row += static_cast<char>('0' + type);
      if (type == SQLITE_INTEGER) row += std::to_string(sqlite3_column_int64(st, i));
      if (type == SQLITE_FLOAT) {
        const double d = sqlite3_column_double(st, i);
        char b[sizeof d];
        std::memcpy(b, &d, sizeof d);
        row.append(b, sizeof d);
      }
      if (type == SQLITE_TEXT) row += reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      row += '\x1F';
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return out;
}

// A table of n rows with every field filled: each text to its full size
// (Estonian letters among the characters), whole numbers across their range,
// floats of 17 significant digits, date-times to the second.
void Fill_full(Config_database& db, const std::string& table, int n) {
  const Config_table& t = *Find_config_table(table);
  std::vector<std::string> names;
  for (const Config_column& c : t.columns) names.push_back(c.name);
  db.Begin();
  db.Delete_all(table);
  Row_insert insert(db, table, names);
  static const char* letters[] = {"a", "õ", "Ä", "z", "5", "ž", " ", "š", "Ü", "-"};
  std::vector<Db_value> v(names.size());
  for (int o = 1; o <= n; ++o) {
    for (size_t i = 0; i < t.columns.size(); ++i) {
      const Config_column& c = t.columns[i];
      switch (c.kind) {
        case Column_kind::text: {
          std::string text;
          for (int k = 0; k < (c.size > 0 ? c.size : 40); ++k) text += letters[(o + k * 7 + static_cast<int>(i)) % 10];
          v[i] = text;
          break;
        }
        case Column_kind::integer:
          v[i] = Same_name(c.name, t.key) ? int64_t{o} : int64_t{(o * 7919 + static_cast<int>(i)) % (c.bits == 16 ? 32768 : 2000000000)};
          break;
        case Column_kind::real: v[i] = (o + 0.1 * static_cast<double>(i)) / 3.0 * 1.0000000000000002; break;
        case Column_kind::date_time: {
          // As the program stores a time: to the second (the file's form).
          const int second = o % 86400;
          char text[24];
          std::snprintf(text, sizeof text, "01.05.2024 %02d:%02d:%02d", second / 3600, second / 60 % 60, second % 60);
          v[i] = *Date_time_value(text);
          break;
        }
      }
    }
    insert.Run(v);
  }
  db.Commit();
}

// Each table (0 Kanal, 1 Kontr, 2 Ylem_kanal, 3 Objektid) at 100,000 rows,
// or at the most rows the station's loader reads of it (150 channels, 20
// upper channels):
// the export's bytes, written to a file and imported into another database.
// export_ms and import_ms are the two halves, file_MB the file's size,
// import_peak_growth_MiB the most the process grew by while importing (the
// receiving database's rows in memory among it).
void BM_Table_csv_round_trip(benchmark::State& state) {
  static const char* tables[] = {"Kanal", "Kontr", "Ylem_kanal", "Objektid"};
  const std::string table = tables[state.range(0)];
  const Table_load_rules* rules = Load_rules_of(table);
  const int rows = rules && rules->most_rows > 0 ? rules->most_rows : 100000;
  auto source = Config_database::Open_memory(true);
  Fill_full(*source, table, rows);
  const std::vector<std::string> before = Stored_rows(*source, table);
  char tmpl[] = "/tmp/pxr_bench_csv_XXXXXX";
  const std::string path = std::string(mkdtemp(tmpl)) + "/round.csv";
  double export_ms = 0, import_ms = 0, growth = 0, size = 0;
  for (auto _ : state) {
    auto target = Config_database::Open_memory(true);
    const auto t0 = std::chrono::steady_clock::now();
    std::string bytes;
    const Csv_result w = Table_csv_bytes(*source, table, {}, ',', bytes);
    if (!w.ok) state.SkipWithError(w.error.c_str());
    std::ofstream(path, std::ios::binary) << bytes;
    size = double(bytes.size()) / 1e6;
    bytes = std::string();
    const auto t1 = std::chrono::steady_clock::now();
    std::ofstream("/proc/self/clear_refs") << "5";
    const long rss = Status_kib("VmRSS:");
    const Csv_result r = Import_table_file(*target, table, path);
    const auto t2 = std::chrono::steady_clock::now();
    growth = double(Status_kib("VmHWM:") - rss) / 1024.0;
    if (!r.ok) {
      state.SkipWithError(r.error.c_str());
      break;
    }
    if (r.records != static_cast<size_t>(rows) || Stored_rows(*target, table) != before)
      state.SkipWithError("rows differ");
    export_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    import_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  std::remove(path.c_str());
  state.counters["export_ms"] = export_ms;
  state.counters["import_ms"] = import_ms;
  state.counters["file_MB"] = size;
  state.counters["import_peak_growth_MiB"] = growth;
}
BENCHMARK(BM_Table_csv_round_trip)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(1);

// The operator's answers: the file asked for, and what the import said.
class Answering_dialogs : public Dialog_service {
 public:
  explicit Answering_dialogs(std::string file) : file_(std::move(file)) {}
  std::optional<std::string> Save_file_name(const File_question&) override { return file_; }
  std::optional<std::string> Open_file_name(const File_question&) override { return file_; }
  bool Confirm(const std::string&) override { return true; }
  void Message(const std::string& text) override { said = text; }
  std::optional<size_t> Pick(const std::string&, const std::vector<std::string>&, size_t,
                             const std::string&) override {
    return std::nullopt;
  }
  std::string said;

 private:
  std::string file_;
};

// A file of about 50 MB: 77,000 objects with every field full, imported
// into the object table of a database file as the operator imports it,
// while a 10 ms timer of the window's loop notes how long the loop went
// without turning. /0: the import on the window's thread (as before it ran
// off it), /1: through the menu's routine (Import_table_from_CSV), /2: the
// same with the object editor open, which reads the table again after the
// import, on the window's thread. longest_gap_ms is the loop's longest time between two turns during the
// import, peak_growth_MiB the most the process grew by.
void BM_Import_objects_window_answering(benchmark::State& state) {
  const bool through_menu = state.range(0) >= 1;
  char tmpl[] = "/tmp/pxr_bench_csv_XXXXXX";
  const std::string folder = mkdtemp(tmpl);
  const std::string file = folder + "/objects.csv", db_file = folder + "/config.sqlite";
  double size = 0;
  {
    auto source = Config_database::Open_memory(true);
    Fill_full(*source, "Objektid", 77000);
    std::string bytes;
    const Csv_result w = Table_csv_bytes(*source, "Objektid", {}, ',', bytes);
    if (!w.ok) state.SkipWithError(w.error.c_str());
    std::ofstream(file, std::ios::binary) << bytes;
    size = double(bytes.size()) / 1e6;
    auto target = Config_database::Open_file(db_file);
    target->Exec(Config_schema_sql());
  }
  Set_config_db(Config_database::Open_file(db_file, false));
  Main_window_base main("TForm2_main", "PXR");
  Answering_dialogs dialogs(file);
  Set_dialogs(&dialogs);
  double longest_gap = 0, growth = 0, import_ms = 0;
  {
    TForm7_object_config window;
    if (state.range(0) == 2) window.Show();
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    auto last = std::chrono::steady_clock::now();
    bool timing = false;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const auto now = std::chrono::steady_clock::now();
      if (timing) longest_gap = std::max(longest_gap, std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
    });
    tick.start(10);
    for (auto _ : state) {
      std::ofstream("/proc/self/clear_refs") << "5";
      const long rss = Status_kib("VmRSS:");
      // The loop turns once before, so the first gap is the import's own.
      Dispatch_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(30), [] { return false; });
      timing = true;
      last = std::chrono::steady_clock::now();
      const auto t0 = last;
      Csv_result r;
      if (through_menu) {
        Import_table_from_CSV(window.DBGrid1);
        r.ok = dialogs.said.find("77000") != std::string::npos;
        r.error = dialogs.said;
      } else {
        r = Import_table_file(*Config_db(), "Objektid", file);
      }
      const auto t1 = std::chrono::steady_clock::now();
      // The gap that ends with the import: the loop's next turn.
      Dispatch_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(30), [] { return false; });
      timing = false;
      growth = double(Status_kib("VmHWM:") - rss) / 1024.0;
      import_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
      if (!r.ok) {
        state.SkipWithError(r.error.c_str());
        break;
      }
    }
    window.Hide();
  }
  Set_dialogs(nullptr);
  Set_config_db(nullptr);
  std::remove(file.c_str());
  std::remove(db_file.c_str());
  std::remove(folder.c_str());
  state.counters["file_MB"] = size;
  state.counters["import_ms"] = import_ms;
  state.counters["longest_gap_ms"] = longest_gap;
  state.counters["peak_growth_MiB"] = growth;
}
BENCHMARK(BM_Import_objects_window_answering)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
