#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# every test. The CTest summary ends the output.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
bash tools/setup.sh
cmake --preset asan -DNORVANE_WERROR=ON >/dev/null
cmake --build build/asan
# The player's real-time tests once more under ThreadSanitizer, which cannot share a build with
# AddressSanitizer: a small build of its own that compiles only what they link.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" -DNORVANE_TSAN=ON \
  -DNORVANE_BENCH=OFF -DNORVANE_WERROR=ON >/dev/null
cmake --build build/tsan -j 3 --target player_realtime_tests
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1}" ctest --test-dir build/tsan --output-on-failure --timeout 600
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
# onnxruntime's own process-wide allocations are not ours to free; everything else is still checked.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/tools/lsan-suppressions.txt:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd build/asan
exec ctest --output-on-failure -j "$(nproc)" --timeout 900
