// The CSV exchange of a large object table (20,000 objects): the import
// beside a plain Row_insert of the same rows in one transaction (the floor:
// what the database itself costs), and the export. And the memory an import
// of a file at the size bound takes when its bytes are empty lines or ";".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/Config_store.h"
#include "platform/Files.h"
#include "screens/DbToExcel.h"
#include "screens/Field_text.h"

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

// A file at the size bound: the header and then empty lines (0) or one line
// of ";" cells (1). The import reads it whole, keeps of it what a record
// needs and refuses it (no line holds a record); peak_growth_MiB is the most
// the process grew by during the import.
void BM_Import_csv_at_the_bound_memory(benchmark::State& state) {
  char tmpl[] = "/tmp/pxr_bench_csv_XXXXXX";
  const std::string path = std::string(mkdtemp(tmpl)) + "/big.csv";
  {
    std::string header;
    for (const Config_column& c : Find_config_table("Kontr")->columns) header += std::string(c.name) + ";";
    header += "\r\n";
    std::string bytes = header;
    bytes.append(static_cast<size_t>(Csv_max_file_bytes) - header.size(), state.range(0) == 0 ? '\n' : ';');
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

}  // namespace
