#!/usr/bin/env bash
# Fails when PROGRAM needs a network or database library: libsqlite3, libcurl, libngtcp2,
# libgnutls or libnl (as ldd lists what it loads). Used by ctest on the program that links only
# the base library and the model.
set -euo pipefail
program="$1"
if ! listed=$(ldd "$program"); then
  echo "check-links: ldd cannot read $program"
  exit 2
fi
found=$(printf '%s\n' "$listed" | awk '{print $1}' | grep -E '^lib(sqlite3|curl|ngtcp2|gnutls|nl-)' | sort -u || true)
if [ -n "$found" ]; then
  echo "check-links: $program needs:"
  printf '%s\n' "$found"
  exit 1
fi
echo "check-links: $program needs no network or database library"
