#!/usr/bin/env bash
# Runs the README's commands as they are written, in a throwaway root
# (tests/packaging/throwaway_root.sh: an overlay of this machine in a mount
# namespace of its own, so the build, the packages and `sudo apt install`
# reach nothing of the real system): the quick start's scripts/demo.sh, the
# install block, then the commands that need a card with a virtual card
# served as the text says, and the C and Python examples against it.
# scripts/test.sh, the quick start's second command, is the command that
# runs this test.
# Usage: readme_test.sh SOURCE_DIR
set -euo pipefail
src=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "${2:-}" != --inside ]; then
  . "$src/tests/packaging/throwaway_root.sh"
  in_throwaway_root bash "$(realpath "$0")" "$src" --inside
  exit
fi

# ---- Inside the throwaway root, as root ------------------------------------
# The shared machine's share of processors, for the builds the README runs.
export CMAKE_BUILD_PARALLEL_LEVEL=6
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# This machine has no sudo; the README's reader has. As root it only runs
# the command.
if ! command -v sudo >/dev/null; then
  printf '#!/bin/sh\nexec "$@"\n' >/usr/local/bin/sudo
  chmod +x /usr/local/bin/sudo
fi
# A user's own runtime directory, as a desktop session has.
run=$(mktemp -d)
export XDG_RUNTIME_DIR=$run HOME=$run/home XDG_CONFIG_HOME=$run/home/.config
mkdir -p "$HOME"

# The code blocks of one section of the README: block N (from 1) of language
# LANG under the heading "## TITLE".
block() {  # block TITLE LANG N
  awk -v title="## $1" -v lang="$2" -v n="$3" '
    $0 == title {section = 1; next}
    section && /^## / {exit}
    section && $0 == "```" lang {count++; inside = (count == n); next}
    inside && /^```/ {exit}
    inside {print}' "$src/README.md"
}
run_block() {  # run_block NAME TEXT: runs TEXT with bash in the source tree
  echo "--- $1:"; echo "$2"
  [ -n "$2" ] || fail "the README has no $1"
  (cd "$src" && bash -euo pipefail -c "$2") >"$run/$1.out" 2>&1 || { cat "$run/$1.out" >&2; fail "the README's $1 failed"; }
}

cd "$src"
# Builds of this checkout stay out of the README's way: the commands make
# their own (in the throwaway root only).
rm -rf build build-deb

# Quick start: the demo builds what it needs and leaves its files.
quick=$(block "Quick start" sh 1)
run_block quick-start "$(grep -v '^scripts/test.sh$' <<<"$quick")"
grep -qx 'scripts/test.sh' <<<"$quick" || fail "the quick start no longer names scripts/test.sh"
[ "$(grep -c . build/demo/sines.csv)" -ge 20000 ] || fail "the demo wrote too few rows"
[ -s build/demo/sines.png ] || fail "the demo made no plot"

# Install: the packages built and installed as the three lines say.
run_block install "$(block Install sh 1)"
dpkg -s tqx5903 python3-tqx5903 libtqx5903-dev >/dev/null || fail "the packages are not installed"

# With a virtual card served "in another terminal", the commands that need a card.
tqx5903 sim --card 0 >"$run/sim.out" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q '^ready$' "$run/sim.out" && break; sleep 0.1; done
grep -q '^ready$' "$run/sim.out" || fail "tqx5903 sim did not start: $(cat "$run/sim.out")"
work=$(mktemp -d)
card_commands=$(block Install sh 2)
echo "--- the commands with a card:"; echo "$card_commands"
(cd "$work" && bash -euo pipefail -c "$card_commands") >"$run/cards.out" 2>&1 ||
  { cat "$run/cards.out" >&2; fail "the README's commands with a card failed"; }
grep -q "1 card can be used" "$run/cards.out" || fail "doctor found no usable card"
[ "$(grep -c . "$work/sines.csv")" -ge 19000 ] || fail "the acquisition wrote too few rows"

# The C example, built as the text below it says, against the installed library.
block "From C" c 1 >"$work/first.c"
build_line=$(grep -o '`cc first.c [^`]*`' "$src/README.md" | tr -d '`')
[ -n "$build_line" ] || fail "the README does not say how to build first.c"
(cd "$work" && bash -c "$build_line -o first") || fail "the C example does not build: $build_line"
out=$(cd "$work" && ./first) || fail "the C example failed"
grep -q "^4096 words, the first from channel 8: code " <<<"$out" || fail "the C example printed: $out"

# The Python example, with the packaged module.
block "From Python" python 1 >"$work/first.py"
out=$(cd "$work" && /usr/bin/python3 first.py) || fail "the Python example failed"
grep -qx "(20000, 4) 20000.0 False" <<<"$out" || fail "the Python example printed: $out"
echo "the README's commands ran as written"
