#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (the library instrumented with
# coverage, ASan and UBSan) and gives each a bounded run from its seed corpus.
# Usage: fuzz/run.sh [seconds per target, default 60] [target...]   (default: every target)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build fuzz
seconds=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
only=("$@")
dir=${TQX_FUZZ_BUILD_DIR:-build-fuzz}  # the build directory (relative to the repository or absolute)
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DTQX_BUILD_FUZZ=ON -DTQX_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined" \
  "-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target fuzzers
dir=$(cd "$dir" && pwd)
repo=$(pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A failing input is kept beside the build: $dir/artifacts/<target>-crash-...
artifacts="$dir/artifacts"
mkdir -p "$artifacts"
pids=()
names=()
for target in "$dir"/fuzz/fuzz_*; do
  name=${target##*/fuzz_}
  if [ ${#only[@]} -gt 0 ] && [[ " ${only[*]} " != *" $name "* ]]; then continue; fi
  mkdir -p "$work/$name"
  # New inputs go to a scratch corpus; the seeds in the repository stay as they are.
  (cd "$work" && "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$work/$name" "$repo/fuzz/corpus/$name" >"$work/$name.log" 2>&1) &
  pids+=($!)
  names+=("$name")
  # Two targets at a time: CI machines have two cores.
  if [ ${#pids[@]} -ge 2 ]; then
    wait "${pids[0]}" || { echo "fuzz target ${names[0]} failed:" >&2; tail -n 40 "$work/${names[0]}.log" >&2; exit 1; }
    echo "fuzz ${names[0]}: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/${names[0]}.log") ok" >&2
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { echo "fuzz target ${names[$i]} failed:" >&2; tail -n 40 "$work/${names[$i]}.log" >&2; exit 1; }
  echo "fuzz ${names[$i]}: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/${names[$i]}.log") ok" >&2
done
