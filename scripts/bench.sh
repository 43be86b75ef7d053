#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/), runs them all and prints
# the figures table: each figure, its value, the reference it is judged
# against (measured in the same run), the ratio, the target and whether it
# is met. Exit status 0 when every measured figure meets its target.
# Usage: scripts/bench.sh [Google Benchmark flags, e.g. --benchmark_filter=stream]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTQX_BUILD_BENCH=ON -DTQX_BUILD_TESTS=OFF -DTQX_SANITIZE= >/dev/null
cmake --build build-bench -j "$(nproc)" --target tqx_bench
exec build-bench/tqx_bench --benchmark_color=false "$@"
