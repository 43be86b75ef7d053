#!/usr/bin/env bash
# The Windows part of the test command: cross-builds TQX5903.dll and the tests
# for x86-64 and i686 with MinGW-w64 and runs them under Wine, each
# architecture in a private Wine prefix inside its build directory, with one
# persistent wineserver per prefix that is stopped at the end (also when a
# step fails).
# Usage: scripts/test-windows.sh [x86_64|i686]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh windows

jobs=$(nproc)
export WINEDEBUG=-all
# No Wine desktop integration, menus or Mono/Gecko prompts in a fresh prefix.
# No explorer.exe either: without a display it never brings up the desktop,
# and each process's first message box (MessageBoxA, which fails here with
# 1400 either way) would wait 10 s for it.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;explorer.exe=d"

servers=()
stop_servers() {
  for prefix in "${servers[@]}"; do
    WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  done
}
trap stop_servers EXIT

archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(x86_64 i686)
for arch in "${archs[@]}"; do
  dir=build-win-$arch
  echo "=== $dir ===" >&2
  cmake -S . -B "$dir" -G Ninja -DTQX_BUILD_TESTS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/packaging/toolchain-$arch-w64-mingw32.cmake" >/dev/null
  cmake --build "$dir" -j "$jobs"

  export WINEPREFIX=$PWD/$dir/wineprefix
  servers+=("$WINEPREFIX")
  # Started before the prefix boots, so every test process meets a running
  # server instead of starting one of its own.
  mkdir -p "$WINEPREFIX"
  wineserver -p
  wine wineboot -i </dev/null >/dev/null 2>&1
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  WINEPREFIX="$WINEPREFIX" wineserver -k || true
  unset 'servers[-1]'
done
