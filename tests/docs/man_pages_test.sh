#!/usr/bin/env bash
# The man pages as built: groff finds nothing to warn about (-ww, every
# warning), and man renders each without a warning.
# Usage: man_pages_test.sh PAGE...
set -euo pipefail
status=0
for page in "$@"; do
  warnings=$(groff -ww -z -man "$page" 2>&1) || true
  if [ -n "$warnings" ]; then echo "FAIL: groff warns on $page:"; echo "$warnings"; status=1; fi
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || true
  if [ -n "$warnings" ]; then echo "FAIL: man warns on $page:"; echo "$warnings"; status=1; fi
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q '^NAME' || { echo "FAIL: $page renders no NAME"; status=1; }
done
exit $status
