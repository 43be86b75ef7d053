#!/usr/bin/env bash
# Follows the "Into a directory the loader does not search" block of docs/install.md
# word for word, in a temporary home directory (so its prefix,
# $HOME/opt/tqx5903, is temporary too), with a virtual card served for the
# programs it runs; then checks what the install left: the files, the
# versions, the pkg-config file, and the CMake package through a small
# consumer project.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR VERSION
set -euo pipefail
src=$1 build=$2 version=$3

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tqx5903-install-XXXXXX")
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The block, exactly as docs/install.md shows it.
block=$(awk '/^#+ Into a directory the loader does not search/ {section = 1; next}
             section && /^```sh/ {inside = 1; next}
             inside && /^```/ {exit}
             inside {print}' "$src/docs/install.md")
[ -n "$block" ] || fail "docs/install.md has no install block for a prefix of one's own"
echo "--- the block of docs/install.md:"; echo "$block"

# The user's environment: a home of their own, and a virtual card.
mkdir -p "$tmp/home" "$tmp/work" "$tmp/config"
mkdir -m 700 "$tmp/run"
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run XDG_CONFIG_HOME=$tmp/config TMPDIR=$tmp
unset PKG_CONFIG_PATH LD_LIBRARY_PATH
# The guide speaks of a Debian system, whose python3 (with python3-numpy)
# comes before any other interpreter on this machine's PATH.
export PATH=/usr/bin:$PATH
# A checkout with its build: the block names build/ and examples/.
ln -s "$build" "$tmp/work/build"
ln -s "$src/examples" "$tmp/work/examples"
# Tolerate an example written on the project's Python package.
export PYTHONPATH=$src/python${PYTHONPATH:+:$PYTHONPATH}

"$build/tqx5903" sim --card 0 >"$tmp/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 200); do grep -q '^ready$' "$tmp/sim.out" && break; sleep 0.1; done
grep -q '^ready$' "$tmp/sim.out" || fail "the virtual card did not start: $(cat "$tmp/sim.out")"

if ! (cd "$tmp/work" && bash -euo pipefail -c "$block") >"$tmp/block.out" 2>&1; then
  cat "$tmp/block.out" >&2
  fail "the block of docs/install.md did not run through"
fi
echo "--- what it printed:"; cat "$tmp/block.out"

prefix=$HOME/opt/tqx5903
out=$(cat "$tmp/block.out")
grep -q "is not a directory the loader searches" <<<"$out" || fail "the install did not say the loader does not search $prefix/lib"
grep -q "card 0: 40000 words from channels 8-11" <<<"$out" || fail "the C example did not acquire"
grep -q "^ch11 " <<<"$out" || fail "the Python example printed no summary"
grep -q "overrun: no" <<<"$out" || fail "the installed tqx5903 did not acquire"

# A library the loader cannot find is a message, not a traceback.
if (cd "$tmp/work" && python3 examples/acquire.py --library "$tmp/none/libTQX5903.so.1") >"$tmp/py.out" 2>&1; then
  fail "the Python example ran without its library"
fi
if grep -q Traceback "$tmp/py.out"; then cat "$tmp/py.out" >&2; fail "the Python example ended with a traceback"; fi

# The installed files and their versions: one number throughout.
for f in include/TQX5903.h "lib/libTQX5903.so.$version" lib/libTQX5903.so.1 lib/libTQX5903.so \
         lib/pkgconfig/tqx5903.pc lib/cmake/TQX5903/TQX5903Config.cmake \
         lib/cmake/TQX5903/TQX5903ConfigVersion.cmake lib/cmake/TQX5903/TQX5903Targets.cmake bin/tqx5903 \
         lib/udev/rules.d/70-tqx5903.rules; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
# The man pages and the completion, where this build made its documents.
if [ -e "$build/docs/man/tqx5903.1.gz" ]; then
  for f in share/man/man1/tqx5903.1.gz share/man/man1/tqx5903-sim.1.gz share/man/man3/libTQX5903.3.gz \
           share/bash-completion/completions/tqx5903 share/doc/libtqx5903-dev/html/index.html; do
    [ -e "$prefix/$f" ] || fail "$f was not installed"
  done
  MANWIDTH=80 man -l "$prefix/share/man/man1/tqx5903.1.gz" | grep -q "^NAME" || fail "the installed tqx5903(1) does not render"
fi
soname=$(readelf -d "$prefix/lib/libTQX5903.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libTQX5903.so.${version%%.*}" ] || fail "SONAME $soname"
[ "$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --modversion tqx5903)" = "$version" ] || fail ".pc version"
[ "$("$prefix/bin/tqx5903" --version)" = "tqx5903 $version (libTQX5903.so.${version%%.*})" ] || fail "tqx5903 --version"

# The CMake package, from a project outside the tree.
cmake -S "$src/tests/install/consumer" -B "$tmp/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  >"$tmp/consumer.out" 2>&1 || { cat "$tmp/consumer.out" >&2; fail "find_package(TQX5903) failed"; }
cmake --build "$tmp/consumer" >>"$tmp/consumer.out" 2>&1 || { cat "$tmp/consumer.out" >&2; fail "the consumer did not build"; }
consumer=$("$tmp/consumer/consumer") || fail "the consumer did not run: $consumer"
[ "$consumer" = "package $version: No error message[TQX5903_ReleaseDevice]" ] || fail "consumer printed: $consumer"
# A later major version is not this one.
mkdir -p "$tmp/future"
sed 's/TQX5903 1.0 CONFIG/TQX5903 2.0 CONFIG/' "$src/tests/install/consumer/CMakeLists.txt" >"$tmp/future/CMakeLists.txt"
cp "$src/tests/install/consumer/consumer.c" "$tmp/future/"
if cmake -S "$tmp/future" -B "$tmp/future/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
  fail "find_package(TQX5903 2.0) accepted version $version"
fi
# Into a directory that the loader's configuration names (a stand-in
# ldconfig says which), as root: the install refreshes the cache itself;
# staged for a package (DESTDIR), it leaves that to the package.
mkdir -p "$tmp/fakebin" "$tmp/system/lib"
cat >"$tmp/fakebin/ldconfig" <<FAKE
#!/bin/sh
if [ "\$1" = "-N" ]; then echo "$tmp/system/lib: (from /etc/ld.so.conf.d/test.conf:1)"; exit 0; fi
echo "ldconfig \$*" >>"$tmp/ldconfig.calls"
FAKE
chmod +x "$tmp/fakebin/ldconfig"
if [ "$(id -u)" = 0 ]; then
  PATH=$tmp/fakebin:$PATH cmake --install "$build" --prefix "$tmp/system" >"$tmp/system.out" 2>&1
  grep -q "Updating the loader's cache: ldconfig" "$tmp/system.out" || fail "no ldconfig: $(cat "$tmp/system.out")"
  [ "$(cat "$tmp/ldconfig.calls")" = "ldconfig " ] || fail "ldconfig was not run once, plainly"
  rm -f "$tmp/ldconfig.calls"
  DESTDIR=$tmp/stage PATH=$tmp/fakebin:$PATH cmake --install "$build" --prefix "$tmp/system" >/dev/null 2>&1
  [ ! -e "$tmp/ldconfig.calls" ] || fail "a staged install ran ldconfig"
else
  PATH=$tmp/fakebin:$PATH cmake --install "$build" --prefix "$tmp/system" >"$tmp/system.out" 2>&1
  grep -q "Run 'sudo ldconfig'" "$tmp/system.out" || fail "no advice to run ldconfig: $(cat "$tmp/system.out")"
fi
# The plain configure of docs/install.md on a machine set up by `scripts/deps.sh build`
# alone, which has no GoogleTest: it works, and says the tests are left out.
cmake -S "$src" -B "$tmp/plain" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$tmp/plain.out" 2>&1 ||
  { cat "$tmp/plain.out" >&2; fail "the plain configure failed without GoogleTest"; }
grep -q "GoogleTest was not found: the tests are left out" "$tmp/plain.out" || fail "no note about the tests"
echo "PASS"
