/*
 * Runs the registered benchmarks on the thread marked as main, after creating Qt's application
 * object and registering the upper links.
 */
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "platform/Main_loop.h"
#include "upper/Upper_links.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Mark_main_thread();
  Register_upper_links();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
