#!/usr/bin/env bash
# Builds the benchmarks in Release, runs them all several times and prints
# each run's figures table: each figure, its value, the reference it is
# judged against (measured in the same run), the ratio, the target and
# whether it is met. Then writes the results page, docs/benchmark-results.md,
# from those runs (per figure the ratio's min/median/max and how many runs
# met the target). Exit status 0 when every figure met its target in at
# least 4 of 5 runs (or in every run, with fewer than 5), 1 otherwise.
#
# Usage: scripts/bench.sh [--runs=N] [--no-page] [--paced-seconds=S] [Google Benchmark flags]
#   e.g. scripts/bench.sh --runs=1 --no-page --benchmark_filter=stream
# The build goes to build-bench/ in the source tree, or to $TQX_BENCH_BUILD_DIR.
# Benchmarks are not part of the test run or of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench

runs=5
page=docs/benchmark-results.md
args=()
for arg in "$@"; do
  case $arg in
    --runs=*) runs=${arg#--runs=} ;;
    --no-page) page= ;;
    *) args+=("$arg") ;;
  esac
done

build="${TQX_BENCH_BUILD_DIR:-build-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTQX_BUILD_BENCH=ON -DTQX_BUILD_TESTS=OFF -DTQX_SANITIZE= >/dev/null
cmake --build "$build" -j "$(nproc)" --target tqx_bench tqx5903
tool="$build/tqx5903"
for arg in "${args[@]+"${args[@]}"}"; do case $arg in --tool=*) tool=${arg#--tool=} ;; esac; done

outputs=$(mktemp -d)
trap 'rm -rf "$outputs"' EXIT
loads=()
for run in $(seq "$runs"); do
  echo "=== run $run of $runs ==="
  out="$outputs/run$run.txt"
  "$build/tqx_bench" "${args[@]+"${args[@]}"}" | tee "$out" || true
  echo
  # The Python package's streaming figure, with the same library and program.
  /usr/bin/python3 bench/python_stream.py --library "$build/libTQX5903.so.1" --tool "$tool" | tee -a "$out" || true
  # The recording figures: HDF5, CSV and raw output of the tool, and replay.
  echo
  /usr/bin/python3 bench/recording_bench.py --library "$build/libTQX5903.so.1" --tool "$tool" | tee -a "$out" || true
  # tqx5903 scope with one page in headless Chromium, against acquire.
  echo
  /usr/bin/python3 bench/scope_bench.py --tool "$tool" | tee -a "$out" || true
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
done
if [ -n "$page" ]; then
  /usr/bin/python3 scripts/bench_page.py --out "$page" --load "${loads[*]}" "$outputs"/run*.txt
  echo "Wrote $page"
fi
# A figure passes when it met its target in 4 of 5 runs (all runs, with fewer).
need=$(( runs >= 5 ? runs - 1 : runs ))
/usr/bin/python3 - "$need" "$outputs"/run*.txt <<'PY'
import sys
need, paths = int(sys.argv[1]), sys.argv[2:]
met, judged = {}, {}
for path in paths:
    for line in open(path, encoding="utf-8", errors="replace"):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("| ") and len(cells) == 6 and cells[5].startswith(("yes", "NO")):
            judged[cells[0]] = judged.get(cells[0], 0) + 1
            met[cells[0]] = met.get(cells[0], 0) + cells[5].startswith("yes")
missed = [f for f in judged if met[f] < min(need, judged[f])]
for f in missed:
    print(f"missed: {f} (met in {met[f]} of {judged[f]} runs)")
sys.exit(1 if missed else 0)
PY
