#!/usr/bin/env bash
# Builds the benchmarks in Release, runs them all and prints the figures
# table: each figure, its value, the reference it is judged against (measured
# in the same run), the ratio, the target and whether it is met. Exit status
# 0 when every measured figure meets its target, 1 when one misses it.
#
# Usage: scripts/bench.sh [--paced-seconds=S] [Google Benchmark flags]
#   e.g. scripts/bench.sh --benchmark_filter=stream
# The build goes to build-bench/ in the source tree, or to $TQX_BENCH_BUILD_DIR.
# Benchmarks are not part of the test run or of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench

build="${TQX_BENCH_BUILD_DIR:-build-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTQX_BUILD_BENCH=ON -DTQX_BUILD_TESTS=OFF -DTQX_SANITIZE= >/dev/null
cmake --build "$build" -j "$(nproc)" --target tqx_bench tqx5903
status=0
"$build/tqx_bench" "$@" || status=$?
# The Python package's streaming figure, with the same library and program.
tool="$build/tqx5903"
for arg in "$@"; do case $arg in --tool=*) tool=${arg#--tool=} ;; esac; done
echo
/usr/bin/python3 bench/python_stream.py --library "$build/libTQX5903.so.1" --tool "$tool" || status=1
# The recording figures: HDF5, CSV and raw output of the tool, and replay.
echo
/usr/bin/python3 bench/recording_bench.py --library "$build/libTQX5903.so.1" --tool "$tool" || status=1
exit "$status"
