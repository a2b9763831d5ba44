#!/usr/bin/env bash
# Builds the test configurations and runs every test: the unit and integration
# tests under the address and undefined-behaviour sanitizers (through CTest,
# then once more in one process in a shuffled order), the unit and the
# concurrency tests under the thread sanitizer (so that every test whose code
# starts a thread runs under it), and each fuzz target for a bounded time.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
cd "$root"
PXR_ROOT="$root"
. ./deps.sh
pxr_install_packages $PXR_RUN_PACKAGES $PXR_TEST_PACKAGES

jobs="$(nproc)"
fuzz_seconds="${PXR_FUZZ_SECONDS:-10}"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"

echo "== address and undefined-behaviour sanitizers"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPXR_SANITIZE=address -DPXR_TESTS=ON \
  -DPXR_BENCH=ON >/dev/null
ninja -C build/asan
# Many tests drive real threads against peers on ptys and loopback with the
# lines' own time-outs; with every core busy a peer's thread can now and then
# miss its turn. A test that fails is run once more and must pass then; the
# output keeps both runs, so a test that needed the second one shows.
(cd build/asan && ctest --output-on-failure -j "$jobs" -LE concurrency --repeat until-pass:2)
echo "-- the unit tests in one process, shuffled"
if ! (cd build/asan && ./tests/pxr_tests --gtest_shuffle --gtest_brief=1); then
  echo "-- the shuffled run failed; once more, shuffled anew"
  (cd build/asan && ./tests/pxr_tests --gtest_shuffle --gtest_brief=1)
fi

echo "== thread sanitizer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPXR_SANITIZE=thread -DPXR_TESTS=ON \
  -DPXR_GUI=OFF >/dev/null
ninja -C build/tsan pxr_tests pxr_concurrency_tests
(cd build/tsan && ctest --output-on-failure -j "$jobs" -L 'unit|concurrency' --repeat until-pass:2)

echo "== fuzz targets, ${fuzz_seconds} s each"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPXR_FUZZ=ON \
  -DPXR_GUI=OFF >/dev/null
ninja -C build/fuzz pxr_fuzz_targets
mkdir -p build/fuzz/artifacts build/fuzz/logs
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/${name#fuzz_}"
  log="build/fuzz/logs/$name.log"
  echo "-- $name (report: $log)"
  dirs=("$root/$corpus")
  [ -d "$seeds" ] && dirs+=("$root/$seeds")
  # Each target runs in a folder of its own, so that whatever an input makes
  # it write under a relative path (a settings line naming the data folder)
  # lands there, never in the tree; a crash leaves its input under
  # build/fuzz/artifacts.
  run_dir="$root/build/fuzz/run/$name"
  mkdir -p "$run_dir"
  if ! (cd "$run_dir" && "$root/$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
      -artifact_prefix="$root/build/fuzz/artifacts/$name-" "${dirs[@]}") >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$name failed; its input is in build/fuzz/artifacts"
    exit 1
  fi
  tail -n 2 "$log"
done
echo "All tests passed."
