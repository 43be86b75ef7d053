#!/usr/bin/env bash
# The demo acquisition: builds the library and the tqx5903 tool if needed,
# then acquires the four test sines of a private virtual card (channels 8-11,
# 100 to 400 Hz) for one second at 20 kHz per channel, and writes a CSV file
# and a plot into build/demo/, printing the summary.
# Usage: scripts/demo.sh   (needs no card and no set-up; as root it installs
# the Debian packages it needs, otherwise it says which are missing)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build demo

build=build
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The build's output is shown only when it fails (compilers print their
# errors on standard output under ninja).
quietly() {
  "$@" >"$log" 2>&1 || { cat "$log" >&2; echo "demo: the build failed (above)" >&2; exit 1; }
}
# A build/ configured before, with whatever generator, is used as it is.
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "=== configuring $build/ ===" >&2
  quietly cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQX_BUILD_TESTS=OFF
fi
quietly cmake --build "$build" --target tqx5903 -j "$(nproc)"

out="$build/demo"
mkdir -p "$out"
# Run from the output directory, so the library's error log (TQX5903Err.log,
# written when the program ends) lands beside the data.
cd "$out"
../tqx5903 acquire --simulate --channels 8-11 --rate 20000 --seconds 1 \
  --out sines.csv --plot sines.png
echo
echo "files: $out/sines.csv (one row per scan: time and four channels in volts)"
echo "       $out/sines.png (the first 500 scans, 25 ms, of the four sines)"
