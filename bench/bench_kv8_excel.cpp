// The KV8 spreadsheet exchange at the gateway's largest (20 devices, 999
// named objects): our export and import of the workbook beside Debian's
// openpyxl writing and reading the same sheet (its own time, measured in
// the Python process without the interpreter's start). The time of one
// call is ours; openpyxl_ms and ratio (openpyxl / ours, at least 1) stand
// beside it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "config_tools/KV8ToExcel.h"
#include "tests/Python_peer.h"

namespace {

// Both calls return true at once, so progress reporting adds next to nothing to the measured time.
class No_progress : public Excel_progress {
 public:
  bool Set_maximum(int32_t) override { return true; }
  bool Step() override { return true; }
};

std::shared_ptr<TKV8_class> Full_image() {
  auto image = std::make_shared<TKV8_class>(20);
  uint8_t a = 0, b = 0;
  // The image starts with one object on each of its 20 devices, so 979 more make 999. They go
  // round the devices in turn: g = 25 lands on device 5.
  for (int g = 0; g < KV8_max_objects - 20; ++g) {
    int32_t name = 0;
    // The call returns the new object's first word, from which the offsets below count, and puts
    // its name's index in name.
    const int32_t w = image->Resize_device_objects(g % 20, image->Device(g % 20).objects + 1, -1, &name);
    image->Set_conf_word(w + 1, 1, a, b, 0xFFFF);
    image->Set_conf_word(w + 2, static_cast<uint16_t>(4000 + g), a, b, 0xFFFF);
    image->Set_conf_word(w + 4, static_cast<uint16_t>(1000 + g), a, b, 0xFFFF);
    image->Set_conf_word(w + 5, 150, a, b, 0xFFFF);
    image->Set_conf_word(w + 6, 100, a, b, 0xFFFF);
    // The cast keeps the two's complement bits: -100 is stored as 65436.
    image->Set_conf_word(w + 7, static_cast<uint16_t>(-100), a, b, 0xFFFF);
    image->Set_obj_name(name, "Object " + std::to_string(g), a, b);
  }
  image->Set_status_objects();
  return image;
}

std::string Folder() {
  char tmpl[] = "/tmp/pxr_bench_xlsx_XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the template must be a writable array, not a
  // pointer to a literal.
  const char* d = mkdtemp(tmpl);
  return d ? std::string(d) + "/" : "/tmp/";
}

// Returns -1 when the peer exits with an error or its result file cannot be opened, as the failed
// read then leaves s untouched.
double Peer_seconds(const std::vector<std::string>& args, const std::string& out) {
  if (Run_python_peer("xlsx_peer.py", args) != 0) return -1;
  double s = -1;
  std::ifstream(out) >> s;
  return s;
}

// Both times are sums over the same runs, so the ratio needs no division: 5 s against 0.5 s in 10
// runs gives 500 ms and a ratio of 10.
void Report(benchmark::State& state, double ours_s, double peer_s, int runs) {
  if (peer_s < 0) {
    state.SkipWithError("openpyxl did not run");
    return;
  }
  state.counters["openpyxl_ms"] = peer_s / runs * 1000;
  state.counters["ratio"] = ours_s > 0 ? peer_s / ours_s : 0;
}

void BM_KV8_excel_export_999(benchmark::State& state) {
  auto image = Full_image();
  const std::vector<KV8_row_texts> rows = Excel_rows_of(*image);
  const std::string dir = Folder();
  double ours = 0, peer = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ExcelDB db;
    No_progress p;
    std::string failure;
    if (db.Excel_export(dir + "ours.xlsx", rows, p, failure) != Excel_outcome::Done) state.SkipWithError(failure.c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Only this time counts under UseManualTime, so the peer's run below stays out of the result.
    state.SetIterationTime(s);
    ours += s;
    const double ps = Peer_seconds({"time-write", std::to_string(KV8_max_objects), dir + "peer.xlsx", dir + "s"}, dir + "s");
    // One failed peer run holds the sum at -1 from then on, and Report then gives an error instead
    // of a ratio from partial sums.
    peer = ps < 0 || peer < 0 ? -1 : peer + ps;
    ++runs;
  }
  Report(state, ours, peer, runs);
}
BENCHMARK(BM_KV8_excel_export_999)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_KV8_excel_import_999(benchmark::State& state) {
  auto image = Full_image();
  const std::string dir = Folder();
  {
    // The workbook is written once, outside the timed loop, and both readers open this same file.
    ExcelDB db;
    No_progress p;
    std::string failure;
    db.Excel_export(dir + "book.xlsx", Excel_rows_of(*image), p, failure);
  }
  const Excel_devices devices = Excel_devices_of(*image);
  double ours = 0, peer = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ExcelDB db;
    No_progress p;
    Excel_import_result r;
    std::string failure;
    // Done alone is not enough: a read that returned fewer than all 999 rows would look too fast.
    if (db.Excel_import(dir + "book.xlsx", devices, p, r, failure) != Excel_outcome::Done ||
        r.rows_read != KV8_max_objects)
      state.SkipWithError("the import failed");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    ours += s;
    const double ps = Peer_seconds({"time-read", dir + "book.xlsx", dir + "s"}, dir + "s");
    peer = ps < 0 || peer < 0 ? -1 : peer + ps;
    ++runs;
  }
  Report(state, ours, peer, runs);
}
BENCHMARK(BM_KV8_excel_import_999)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
