#!/usr/bin/env bash
# Builds and runs every test: a plain build, a Release build (what a packager
# builds), an AddressSanitizer + UndefinedBehaviorSanitizer build, and the
# concurrency tests under ThreadSanitizer; a clang build of the library with
# its lock annotations checked; the Windows DLL's tests under Wine; then the
# bounded fuzzing runs. Warnings are errors in these builds only, never in a
# user's own build.
# Usage: scripts/test.sh [--quick]   (--quick: the plain build only)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test fuzz

jobs=$(nproc)
run() {  # run <build-dir> <ctest args...> -- <cmake args...>
  local dir=$1; shift
  local ctest_args=() cmake_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  cmake_args=("$@")
  echo "=== $dir ===" >&2
  cmake -S . -B "$dir" -G Ninja -DTQX_BUILD_TESTS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    "${cmake_args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
}

run build --
[ "${1:-}" = "--quick" ] && exit 0
run build-release -- -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
# The lock annotations, checked by clang as the library's and the virtual
# card's objects compile (nothing is linked or run).
CC=clang CXX=clang++ cmake -S . -B build-thread-safety -G Ninja -DTQX_BUILD_TESTS=OFF \
  -DTQX_THREAD_SAFETY_ANALYSIS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build-thread-safety -j "$jobs" --target tqx_layers tqx_sim
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run build-asan -- -DTQX_SANITIZE=address,undefined
TSAN_OPTIONS=halt_on_error=1 \
  run build-tsan -L concurrency -- -DTQX_SANITIZE=thread
# TQX5903.dll for x86-64 and i686, its tests under Wine.
scripts/test-windows.sh
# Bounded fuzzing runs: about a minute per target, two at a time.
fuzz/run.sh 50
