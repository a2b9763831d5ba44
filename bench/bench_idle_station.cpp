// The idle demo station: the program itself (the release build's pxr) on a
// copy of the bundled demo station, headless, with nothing to talk to, and
// beside it its floor (idle_floor.cpp), each a process of its own, measured
// from outside over the same stretch: the processor time of the process per
// second of wall time, and its sleeps (voluntary context switches) per
// second, after it has settled.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/Bench_runs.h"

extern char** environ;

namespace {

constexpr auto Settle = std::chrono::seconds(10);
constexpr auto Measured = std::chrono::seconds(60);

// Nanoseconds on a processor, summed over the process's threads.
int64_t Run_ns(pid_t pid) {
  int64_t all = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream f(t.path() / "schedstat");
    int64_t ns = 0;
    if (f >> ns) all += ns;
  }
  return all;
}

int64_t Sleeps(pid_t pid) {
  int64_t all = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream f(t.path() / "status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) all += std::stoll(line.substr(24));
  }
  return all;
}

pid_t Spawn(const std::string& program, const std::string& folder) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  const std::string log = folder + "/out.txt";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A fresh copy of the demo station's files, as ./run.sh makes one.
std::string Demo_folder() {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/pxr_bench_idle_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return {};
  const fs::path to(dir);
  for (const auto& e : fs::recursive_directory_iterator(PXR_DEMO_DIR)) {
    const fs::path rel = fs::relative(e.path(), PXR_DEMO_DIR);
    if (e.is_directory()) fs::create_directories(to / rel);
    else if (e.path().extension() != ".cpp") fs::copy_file(e.path(), to / rel, fs::copy_options::overwrite_existing);
  }
  fs::copy_file(PXR_DEMO_DB, to / "config" / "Rlv_Gate.sqlite", fs::copy_options::overwrite_existing);
  return to.string();
}

void Measure(benchmark::State& state, const std::string& program, const std::string& folder) {
  const pid_t pid = Spawn(program, folder);
  if (pid < 0) {
    state.SkipWithError("the program did not start");
    return;
  }
  for (auto _ : state) {
    std::this_thread::sleep_for(Settle);
    const double load0 = Load_average_1min();
    const int64_t run0 = Run_ns(pid), sleeps0 = Sleeps(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(Measured);
    const int64_t run = Run_ns(pid) - run0, sleeps = Sleeps(pid) - sleeps0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["percent_of_one_core"] = static_cast<double>(run) / 1e9 / wall * 100;
    state.counters["sleeps_per_s"] = static_cast<double>(sleeps) / wall;
    state.counters["load_average_start"] = load0;
    state.counters["load_average_end"] = Load_average_1min();
  }
  kill(pid, SIGTERM);
  for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (kill(pid, 0) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

void BM_Idle_demo_station(benchmark::State& state) {
  const std::string folder = Demo_folder();
  Measure(state, PXR_PROGRAM, folder);
  std::filesystem::remove_all(folder);
}

void BM_Idle_floor(benchmark::State& state) {
  char tmpl[] = "/tmp/pxr_bench_idle_floor_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  const std::string folder = dir ? dir : "/tmp";
  Measure(state, PXR_IDLE_FLOOR, folder);
  std::filesystem::remove_all(folder);
}

BENCHMARK(BM_Idle_demo_station)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Idle_floor)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
