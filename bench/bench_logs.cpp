// Every thread writes the general log directly, and the event log takes one
// line per stored event at the IEC master's rate: what a line costs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "core/Logs.h"
#include "core/Settings_file.h"

namespace {
std::string Bench_folder() {
  static std::string f = [] {
    char tmpl[] = "/tmp/pxr_bench_XXXXXX";
    return std::string(mkdtemp(tmpl)) + "/";
  }();
  return f;
}

void BM_Write_cs_log(benchmark::State& state) {
  Conf.data_path = Bench_folder();
  Conf.Log_size_limit = 65500;
  for (auto _ : state) Write_cs_log("Lower level channel failure, channel & port :", 12, 3);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Write_cs_log)->Threads(1)->Threads(4);

void BM_Write_event_log(benchmark::State& state) {
  Conf.data_path = Bench_folder();
  Conf.log_level = 1;
  Event_log_item item;
  item.AT_OBJ = 1001;
  item.NIMI = "Q1 breaker";
  item.value = 1;
  item.cause = 3;
  item.time = Slot_time{12345, 5, 9, 7, 3, 24, 2};
  for (auto _ : state) Write_event_log(&item);
  Close_event_log();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Write_event_log);
}  // namespace
