#!/usr/bin/env bash
# Builds the Debian packages of a build tree and installs them with dpkg into
# a throwaway root (tests/packaging/throwaway_root.sh: nothing reaches this
# machine), then checks what a user of the packages gets: the udev rule and
# its postinst (nothing where no udev runs, a reload where one does), the man
# pages as man renders them, the bash completion, the copyright files,
# `tqx5903 --help`, an acquisition from the installed tool, the permission
# message naming the installed rule, and the Python module from its package.
# Usage: deb_install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "${3:-}" != --inside ]; then
  . "$src/tests/packaging/throwaway_root.sh"
  # The packages go where the throwaway root sees them (its /tmp is its own).
  scratch=$(mktemp -d "$build/deb-install-XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack did not build the packages"; }
  in_throwaway_root bash "$(realpath "$0")" "$src" "$build" --inside "$scratch"
  exit
fi

# ---- Inside the throwaway root, as root ------------------------------------
debs=$4
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# A stand-in udevadm records what the tool package's scripts ask of udev.
cat >/usr/local/sbin/udevadm <<'FAKE'
#!/bin/sh
echo "udevadm $*" >>/tmp/udevadm.calls
FAKE
chmod +x /usr/local/sbin/udevadm

dpkg -i "$debs"/*.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg could not install the packages"; }
[ ! -e /tmp/udevadm.calls ] || fail "the postinst called udevadm where no udev runs: $(cat /tmp/udevadm.calls)"
# Where udev runs, the postinst reloads the rules and replays the cards' add events.
mkdir -p /run/udev
/var/lib/dpkg/info/tqx5903.postinst configure >/dev/null
grep -qx "udevadm control --reload-rules" /tmp/udevadm.calls || fail "no reload: $(cat /tmp/udevadm.calls)"
grep -q "^udevadm trigger --action=add --subsystem-match=usb" /tmp/udevadm.calls || fail "no trigger"
rm -rf /run/udev /usr/local/sbin/udevadm

# The rule, as the sources have it, where udev reads rules of packages.
cmp /usr/lib/udev/rules.d/70-tqx5903.rules "$src/packaging/udev/70-tqx5903.rules" || fail "the udev rule"

# Each package's copyright file and changelog.
for deb in "$debs"/*.deb; do
  package=$(dpkg-deb -f "$deb" Package)
  [ -s "/usr/share/doc/$package/copyright" ] || fail "$package has no copyright file"
  [ -s "/usr/share/doc/$package/changelog.gz" ] || fail "$package has no changelog"
done

# The man pages: found by name, rendered without a warning.
for page in "1 tqx5903" "1 tqx5903-sim" "3 libTQX5903"; do
  set -- $page
  where=$(man -w "$1" "$2") || fail "man finds no page $2($1)"
  [ "$where" = "/usr/share/man/man$1/$2.$1.gz" ] || fail "man found $2($1) at $where"
  MANWIDTH=80 man --warnings "$1" "$2" >/tmp/man.out 2>/tmp/man.err || fail "man $1 $2 failed: $(cat /tmp/man.err)"
  [ ! -s /tmp/man.err ] || fail "man $1 $2 warns: $(cat /tmp/man.err)"
  grep -q "^NAME" /tmp/man.out || fail "man $1 $2 has no NAME section"
done

# The bash completion, loaded as bash-completion loads it on demand.
complete_line() {  # complete_line WORDS... : what the completion offers for the last word
  bash -c '
    . /usr/share/bash-completion/bash_completion
    _completion_loader tqx5903
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _tqx5903 tqx5903 "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' completion "$@"
}
[ "$(complete_line tqx5903 ac)" = acquire ] || fail "completion of 'tqx5903 ac': $(complete_line tqx5903 ac)"
[ "$(complete_line tqx5903 doc)" = doctor ] || fail "completion of 'tqx5903 doc'"
[ "$(complete_line tqx5903 acquire --trigger r)" = rising ] || fail "completion of --trigger"
grep -qx -- --trigger-level <<<"$(complete_line tqx5903 acquire --trig)" || fail "completion of acquire's options"
[ "$(complete_line tqx5903 sim --card 5,no 2>/dev/null)" = 5,no-access ] || fail "completion of a virtual card's switches"

# The installed tool: its help, and an acquisition from a card of its own,
# run by a user in a directory of their own.
tqx5903 --help >/tmp/help.out || fail "tqx5903 --help failed"
grep -q "doctor" /tmp/help.out || fail "tqx5903 --help lists no doctor"
home=$(mktemp -d)
mkdir -m 700 "$home/run"
export HOME=$home XDG_RUNTIME_DIR=$home/run XDG_CONFIG_HOME=$home/.config
cd "$home"
tqx5903 acquire --simulate --channels 8-11 --samples 1000 --out scans.csv >acquire.log 2>&1 ||
  { cat acquire.log >&2; fail "the installed tool did not acquire"; }
[ "$(grep -c . scans.csv)" -ge 1000 ] || fail "the acquisition wrote too few scans"

# A USB card this user may not open: the message names the installed rule.
if tqx5903 sim --usb --help >/dev/null 2>&1; then
  tqx5903 sim --usb --card 0,no-access -- tqx5903 list >list.out 2>list.err && fail "list succeeded without access"
  grep -q "The udev rule /usr/lib/udev/rules.d/70-tqx5903.rules is installed" list.err ||
    { cat list.err >&2; fail "the permission message does not name the installed rule"; }
  tqx5903 sim --usb --card 0,no-access -- tqx5903 doctor >doctor.out 2>&1 && fail "doctor found a usable card"
  grep -q "ok       the udev rule /usr/lib/udev/rules.d/70-tqx5903.rules is installed" doctor.out ||
    { cat doctor.out >&2; fail "doctor does not find the installed rule"; }
fi

# The Python module from its package, with the system's Python.
cd /
/usr/bin/python3 - >"$home/python.out" 2>&1 <<'PY' || { cat "$home/python.out" >&2; fail "the packaged Python module"; }
import tqx5903
assert tqx5903.__file__.startswith("/usr/lib/python3/dist-packages/tqx5903/"), tqx5903.__file__
with tqx5903.simulate(cards=[0]):
    with tqx5903.open(logical=0) as card:
        reading = card.read(channels=range(8, 12), rate=20000, samples=2000)
assert reading.data.shape == (2000, 4), reading.data.shape
print("python ok", reading.data.shape)
PY
echo "installed and checked: $(cd "$debs" && ls ./*.deb | tr '\n' ' ')"
