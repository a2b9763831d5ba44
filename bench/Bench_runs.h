// What the benchmarks of rates on a shared machine report of their runs: a
// single run swings with the other work on the machine, so each figure
// comes with the median, the lowest and the best of the runs, and every run
// with the machine's load as it started.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

// The load average over the last minute (/proc/loadavg); 0 when unknown.
inline double Load_average_1min() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

// Google Benchmark gives the median with repetitions; the lowest and the
// best beside it, of every counter (the load among them). For Apply.
inline void Run_extremes(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("lowest",
                       [](const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics("best",
                       [](const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); });
}

// Runs of the relay's and the station's rates: five, each figure's median,
// lowest and best after them.
constexpr int Rate_runs = 5;
