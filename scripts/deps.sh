#!/usr/bin/env bash
# Makes sure the Debian packages the project needs are installed: installs the
# missing ones when run as root, otherwise says what to install and fails.
# Usage: scripts/deps.sh [build|test|demo|bench|fuzz]...
set -euo pipefail

declare -A need=(
  [build]="cmake ninja-build g++ pkg-config libsqlite3-dev libusb-1.0-0-dev libumockdev-dev libglib2.0-dev libhdf5-dev libcivetweb-dev nlohmann-json3-dev"
  [test]="cmake ninja-build g++ pkg-config libsqlite3-dev libgtest-dev libgmock-dev sqlite3 python3 gnuplot-nox python3-numpy python3-setuptools python3-pytest python3-venv python3-pip dpkg-dev libusb-1.0-0-dev umockdev libumockdev-dev libglib2.0-dev libhdf5-dev python3-h5py hdf5-tools libcivetweb-dev nlohmann-json3-dev chromium chromium-driver python3-selenium"
  [demo]="cmake ninja-build g++ pkg-config libsqlite3-dev libusb-1.0-0-dev libumockdev-dev libglib2.0-dev gnuplot-nox libhdf5-dev libcivetweb-dev nlohmann-json3-dev"
  [bench]="cmake ninja-build g++ pkg-config libsqlite3-dev libbenchmark-dev python3-numpy libusb-1.0-0-dev umockdev libumockdev-dev libglib2.0-dev libhdf5-dev python3-h5py libcivetweb-dev nlohmann-json3-dev chromium chromium-driver python3-selenium"
  [fuzz]="clang libclang-rt-dev"
  [windows]="cmake ninja-build g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix googletest wine wine64 wine32:i386"
)

wanted=()
for what in "${@:-build}"; do
  for p in ${need[$what]}; do wanted+=("$p"); done
done

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # 32-bit Wine comes from the i386 architecture, which must be known first.
  if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then dpkg --add-architecture i386; fi
  apt-get update -qq >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
else
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
