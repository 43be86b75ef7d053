#!/usr/bin/env bash
# The package's test run as a user makes it: it leaves nothing in $TMPDIR,
# and without --library, where no library can be found, it skips the tests
# that need one with a single reason instead of failing each of them.
# Usage: pytest_run_test.sh PYTHON SOURCE_DIR LIBRARY TOOL
set -euo pipefail
python=$1 source=$2 library=$3 tool=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir "$scratch/tmp"
export PYTHONDONTWRITEBYTECODE=1

TMPDIR="$scratch/tmp" "$python" -m pytest -q -p no:cacheprovider "$source/python/tests/test_card.py" \
  "$source/python/tests/test_interrupt.py" --library "$library" --tool "$tool" \
  >"$scratch/run.log" 2>&1 || { cat "$scratch/run.log" >&2; fail "pytest failed"; }
left=$(ls -A "$scratch/tmp")
[ -z "$left" ] || fail "the run left in TMPDIR: $left"

# A copy of the package away from any build tree, with no library to find.
cp -r "$source/python" "$scratch/python"
(cd "$scratch" && TMPDIR="$scratch/tmp" LD_LIBRARY_PATH="" "$python" -m pytest -rs -p no:cacheprovider \
  python/tests/test_card.py >"$scratch/skip.log" 2>&1) || { cat "$scratch/skip.log" >&2; fail "pytest without a library failed"; }
grep -q "skipped" "$scratch/skip.log" || { cat "$scratch/skip.log" >&2; fail "nothing was skipped"; }
reasons=$(grep -c "library was not found" "$scratch/skip.log")
[ "$reasons" -eq 1 ] || { cat "$scratch/skip.log" >&2; fail "the reason is given $reasons times"; }
left=$(ls -A "$scratch/tmp")
[ -z "$left" ] || fail "the run without a library left in TMPDIR: $left"
echo "pytest runs leave nothing behind"
