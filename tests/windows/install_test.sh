#!/usr/bin/env bash
# The installed Windows tree as a user's CMake project uses it: the consumer
# project of tests/install, cross-built against the install's CMake package
# (whose target must name the import library of the decorated names, which
# 32-bit __stdcall calls link against), then run under Wine beside the
# installed DLL. The Wine prefix is the test run's own (WINEPREFIX).
# Usage: install_test.sh SOURCE_DIR BUILD_DIR TOOLCHAIN_FILE VERSION
set -euo pipefail
src=$1 build=$2 toolchain=$3 version=$4

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tqx5903-windows-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.out" 2>&1 || { cat "$tmp/install.out" >&2; fail "the install failed"; }
for f in bin/TQX5903.dll bin/tqx5903.exe lib/libTQX5903.dll.a include/TQX5903.h \
         lib/cmake/TQX5903/TQX5903Config.cmake lib/cmake/TQX5903/TQX5903Targets.cmake; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
if grep -q "libTQX5903.so" "$tmp/install.out"; then cat "$tmp/install.out" >&2; fail "the install gave Linux loader advice"; fi

# The toolchain finds packages in the MinGW tree only; the package's own
# directory is named instead.
cmake -S "$src/tests/install/consumer" -B "$tmp/consumer" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DTQX5903_DIR="$prefix/lib/cmake/TQX5903" >"$tmp/consumer.out" 2>&1 ||
  { cat "$tmp/consumer.out" >&2; fail "find_package(TQX5903) failed"; }
cmake --build "$tmp/consumer" >>"$tmp/consumer.out" 2>&1 || { cat "$tmp/consumer.out" >&2; fail "the consumer did not link"; }
cp "$tmp/consumer/consumer.exe" "$prefix/bin/"
# Run where its unload log may go.
out=$(cd "$tmp" && wine "$prefix/bin/consumer.exe" | tr -d '\r') || fail "the consumer did not run: $out"
[ "$out" = "package $version: No error message[TQX5903_ReleaseDevice]" ] || fail "the consumer printed: $out"
