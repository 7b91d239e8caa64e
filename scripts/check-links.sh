#!/usr/bin/env bash
# Fails when PROGRAM needs a network or database library: libsqlite3, libcurl, libngtcp2,
# libgnutls or libnl (as ldd lists what it loads), except those named after it (by the part after
# "lib": "curl" allows libcurl) and what an allowed library loads itself (libcurl may bring GnuTLS
# through its own dependencies). Used by ctest on the programs that must not link the agent's core.
set -euo pipefail
program="$1"
shift
allowed=("$@")
if ! listed=$(ldd "$program"); then
  echo "check-links: ldd cannot read $program"
  exit 2
fi
found=$(printf '%s\n' "$listed" | awk '{print $1}' | grep -E '^lib(sqlite3|curl|ngtcp2|gnutls|nl-)' | sort -u || true)
for name in "${allowed[@]}"; do
  path=$(printf '%s\n' "$listed" | awk -v n="lib${name}.so" 'index($1, n) == 1 {print $3; exit}')
  found=$(printf '%s\n' "$found" | grep -v -E "^lib${name}\.so" || true)
  [ -n "$path" ] || continue
  # One filter for all of its dependencies (a web view library has a hundred or more).
  found=$(printf '%s\n' "$found" | grep -v -x -F -f <(ldd "$path" | awk '{print $1}') || true)
done
if [ -n "$found" ]; then
  echo "check-links: $program needs:"
  printf '%s\n' "$found"
  exit 1
fi
echo "check-links: $program needs no network or database library${allowed:+ beyond ${allowed[*]}}"
