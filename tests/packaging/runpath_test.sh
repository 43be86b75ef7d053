#!/usr/bin/env bash
# Every ELF file under the given directories: its run path (RUNPATH or
# RPATH) has no empty entry (the loader reads one as the current directory)
# and no relative one; $ORIGIN-based and absolute entries are the only kinds.
# Usage: runpath_test.sh DIR...
set -euo pipefail
checked=0 bad=0
while IFS= read -r -d '' file; do
  [ "$(head -c4 "$file" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  checked=$((checked + 1))
  path=$(readelf -d "$file" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  [ -n "$path" ] || continue
  # The appended colon keeps a trailing empty entry (read drops the last).
  IFS=: read -r -a entries <<<"$path:"
  for entry in "${entries[@]}"; do
    case $entry in
      '$ORIGIN'*|'${ORIGIN}'*|/*) ;;
      *) echo "FAIL: $file has the run path [$path], with the entry '$entry'" >&2; bad=$((bad + 1)); break ;;
    esac
  done
done < <(find "$@" -type f -print0)
[ "$checked" -gt 0 ] || { echo "FAIL: no ELF file under $*" >&2; exit 1; }
echo "$checked ELF files checked"
[ "$bad" -eq 0 ]
