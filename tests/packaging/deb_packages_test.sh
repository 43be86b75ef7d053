#!/usr/bin/env bash
# Builds the Debian packages of a build tree, checks their names, contents and
# dependencies and runs lintian on them (errors fail, warnings are shown),
# then extracts them into a scratch directory where the extracted tool runs a
# simulated acquisition and a small C program compiles and links against the
# extracted library through its pkg-config file.
# Usage: deb_packages_test.sh BUILD_DIR VERSION MAJOR LIBDIR
set -euo pipefail
build=$1 version=$2 major=$3 libdir=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack did not build the packages"; }
arch=$(dpkg --print-architecture)
runtime="$scratch/out/libtqx5903-${major}_${version}_${arch}.deb"
dev="$scratch/out/libtqx5903-dev_${version}_${arch}.deb"
tool="$scratch/out/tqx5903_${version}_${arch}.deb"
python="$scratch/out/python3-tqx5903_${version}_all.deb"
usbsim="$scratch/out/tqx5903-usb-sim_${version}_${arch}.deb"
for deb in "$runtime" "$dev" "$tool" "$python"; do [ -f "$deb" ] || fail "missing $(basename "$deb")"; done

# Contents: each file in the package it belongs to.
contains() {  # contains DEB PATH...
  local deb=$1; shift
  local listing; listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for path in "$@"; do
    grep -qx "./$path" <<<"$listing" || fail "$(basename "$deb") lacks $path"
  done
}
contains "$runtime" "usr/$libdir/libTQX5903.so.$major" "usr/$libdir/libTQX5903.so.$version"
contains "$dev" usr/include/TQX5903.h "usr/$libdir/libTQX5903.so" "usr/$libdir/pkgconfig/tqx5903.pc" \
  "usr/$libdir/cmake/TQX5903/TQX5903Config.cmake" "usr/$libdir/cmake/TQX5903/TQX5903ConfigVersion.cmake"
contains "$tool" usr/bin/tqx5903 usr/lib/udev/rules.d/70-tqx5903.rules usr/share/man/man1/tqx5903.1.gz \
  usr/share/man/man1/tqx5903-sim.1.gz usr/share/bash-completion/completions/tqx5903
contains "$dev" usr/share/man/man3/libTQX5903.3.gz usr/share/doc/libtqx5903-dev/html/index.html \
  usr/share/doc/libtqx5903-dev/html/errors.html
contains "$python" usr/lib/python3/dist-packages/tqx5903/__init__.py usr/lib/python3/dist-packages/tqx5903/core.py \
  usr/share/doc/python3-tqx5903/tqx5903.html
for deb in "$runtime" "$dev" "$tool" "$python"; do
  package=$(dpkg-deb -f "$deb" Package)
  contains "$deb" "usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog.gz"
done
[ "$(dpkg-deb -f "$python" Architecture)" = all ] || fail "python3-tqx5903 is not Architecture: all"
grep -q "python3-numpy" <<<"$(dpkg-deb -f "$python" Depends)" || fail "python3-tqx5903 Depends lacks numpy"
grep -q "libtqx5903-$major" <<<"$(dpkg-deb -f "$python" Depends)" || fail "python3-tqx5903 Depends lacks the library"
dpkg-deb -c "$runtime" | awk '{print $6}' | grep -q 'include/' && fail "the runtime package carries headers"

# Dependencies: the development files and the tool need exactly this runtime;
# the runtime package tells dependants its SONAME and runs ldconfig.
[ "$(dpkg-deb -f "$runtime" Package)" = "libtqx5903-$major" ] || fail "runtime package name"
grep -q "libtqx5903-$major (= $version)" <<<"$(dpkg-deb -f "$dev" Depends)" || fail "dev Depends"
grep -q "libtqx5903-$major (= $version)" <<<"$(dpkg-deb -f "$tool" Depends)" || fail "tool Depends"
grep -q "libhdf5" <<<"$(dpkg-deb -f "$tool" Depends)" || fail "tool Depends lacks HDF5 (its .h5 recordings)"
grep -q "libsqlite3-0" <<<"$(dpkg-deb -f "$runtime" Depends)" || fail "runtime Depends lacks SQLite"
mkdir "$scratch/control"
dpkg-deb -e "$runtime" "$scratch/control"
grep -qx "libTQX5903 $major libtqx5903-$major (>= $version)" "$scratch/control/shlibs" || fail "shlibs"
grep -qx "activate-noawait ldconfig" "$scratch/control/triggers" || fail "no ldconfig trigger"
mkdir "$scratch/tool-control"
dpkg-deb -e "$tool" "$scratch/tool-control"
grep -q "udevadm control --reload" "$scratch/tool-control/postinst" || fail "the tool's postinst does not reload udev"

# Lintian: no errors; the warnings are shown.
if command -v lintian >/dev/null; then
  lintian --fail-on error \
    "$runtime" "$dev" "$tool" "$python" $( [ -f "$usbsim" ] && echo "$usbsim") >"$scratch/lintian.log" 2>&1 ||
    { cat "$scratch/lintian.log" >&2; fail "lintian found errors"; }
  grep -v "running with root privileges" "$scratch/lintian.log" | sed "s/^/lintian: /" || true
else
  fail "lintian is not installed (scripts/deps.sh docs)"
fi

# The tool does not need the USB emulator, nor umockdev; the emulator's own
# package carries it.
grep -q umockdev <<<"$(dpkg-deb -f "$tool" Depends)" && fail "the tool depends on umockdev"
if [ -f "$usbsim" ]; then
  contains "$usbsim" usr/libexec/tqx5903/tqx5903-usb-sim
  grep -q libumockdev0 <<<"$(dpkg-deb -f "$usbsim" Depends)" || fail "usb-sim Depends lacks libumockdev0"
fi

# The extracted tree works: the tool acquires from a card of its own...
root="$scratch/root"
for deb in "$runtime" "$dev" "$tool" "$python" "$usbsim"; do if [ -f "$deb" ]; then dpkg-deb -x "$deb" "$root"; fi; done
# ...with no empty or relative run path entry in any file of the packages...
bash "$(dirname "$0")/runpath_test.sh" "$root" >/dev/null || fail "a packaged file has a bad run path"
mkdir -m 700 "$scratch/home" "$scratch/run"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/home/.config"
(cd "$scratch" && "$root/usr/bin/tqx5903" acquire --simulate --channels 8-11 --samples 1000 \
  --out "$scratch/scans.csv" >"$scratch/acquire.log" 2>&1) ||
  { cat "$scratch/acquire.log" >&2; fail "the extracted tool did not acquire"; }
[ "$(grep -c . "$scratch/scans.csv")" -ge 1000 ] || fail "the acquisition wrote too few scans"

# ...and a program builds against the extracted development files.
cat >"$scratch/count.c" <<'C'
#include <stdio.h>
#include "TQX5903.h"
int main(void) {
    char message[256];
    long handle = (long)TQX5903_CreateDevice(0);
    printf("%ld %d\n", handle, TQX5903_GetLastErrorEx("TQX5903_CreateDevice", message));
    return 0;
}
C
export PKG_CONFIG_PATH="$root/usr/$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -o "$scratch/count" "$scratch/count.c" $(pkg-config --cflags --libs tqx5903) \
  -Wl,-rpath,"$root/usr/$libdir" || fail "cannot build against the extracted files"
[ "$(cd "$scratch" && ./count)" = "-1 1" ] || fail "the program did not run against the extracted library"
echo "packages: $(basename "$runtime") $(basename "$dev") $(basename "$tool") $(basename "$python")"
