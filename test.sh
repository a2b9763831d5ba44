#!/usr/bin/env bash
# Builds the test configurations and runs every test: the unit and integration
# tests under the address and undefined-behaviour sanitizers, the concurrency
# tests under the thread sanitizer, and each fuzz target for a bounded time.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
cd "$root"
. ./deps.sh
pxr_install_packages

jobs="$(nproc)"
fuzz_seconds="${PXR_FUZZ_SECONDS:-30}"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"

echo "== address and undefined-behaviour sanitizers"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPXR_SANITIZE=address -DPXR_BENCH=ON >/dev/null
ninja -C build/asan
(cd build/asan && ctest --output-on-failure -j "$jobs" -LE concurrency)
build/asan/tests/pxr_tests --gtest_shuffle

echo "== thread sanitizer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPXR_SANITIZE=thread -DPXR_GUI=OFF >/dev/null
ninja -C build/tsan pxr_concurrency_tests
(cd build/tsan && ctest --output-on-failure -j "$jobs" -L concurrency)

echo "== fuzz targets, ${fuzz_seconds} s each"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPXR_FUZZ=ON \
  -DPXR_GUI=OFF >/dev/null
ninja -C build/fuzz pxr_fuzz_targets
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/${name#fuzz_}"
  echo "-- $name"
  if [ -d "$seeds" ]; then
    "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" "$seeds" 2>&1 | tail -n 3
  else
    "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" 2>&1 | tail -n 3
  fi
done
echo "All tests passed."
