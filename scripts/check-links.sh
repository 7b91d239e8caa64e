#!/usr/bin/env bash
# check-links.sh PROGRAM [ALLOWED...]
#   Fails when PROGRAM needs a network or database library: libsqlite3, libcurl, libngtcp2,
#   libgnutls or libnl (as ldd lists what it loads), except those named after it (by the part
#   after "lib": "curl" allows libcurl, in either of Debian's flavours, libcurl.so and
#   libcurl-gnutls.so) and what an allowed library loads itself (libcurl brings GnuTLS through its
#   own dependencies). Used by ctest on the programs that must not link the agent's core.
# check-links.sh --one-tls PROGRAM
#   Fails when PROGRAM loads a second TLS library beside GnuTLS: OpenSSL's libssl at all, or its
#   libcrypto needed by anything but libssh2. Debian builds libssh2 on libcrypto, and its libcurl
#   (either flavour) needs libssh2 for SCP and SFTP, which no request of ours uses: that one is
#   libcurl's, so it is named, not refused.
set -euo pipefail

one_tls() {
  local program="$1" listed file needers=() refused=""
  if ! listed=$(ldd "$program"); then
    echo "check-links: ldd cannot read $program"
    exit 2
  fi
  if printf '%s\n' "$listed" | awk '{print $1}' | grep -q -E '^libssl\.so'; then
    refused="libssl"
  fi
  # Who needs libcrypto by name: the program itself or a library it loads (one readelf for all;
  # it heads each file's table with "File: PATH").
  local files=("$program")
  mapfile -t -O 1 files < <(printf '%s\n' "$listed" | awk '$2 == "=>" && $3 ~ /^\// {print $3}')
  mapfile -t needers < <(readelf -d "${files[@]}" 2>/dev/null |
    awk '/^File: / {file = $2} /\(NEEDED\)/ && /\[libcrypto\.so/ {n = split(file, p, "/"); print p[n]}' | sort -u)
  local others=()
  for file in "${needers[@]}"; do
    [[ "$file" == libssh2.so* ]] || others+=("$file")
  done
  if [ "${#others[@]}" -gt 0 ]; then
    refused="${refused:+$refused, }libcrypto (needed by ${others[*]})"
  fi
  if [ -n "$refused" ]; then
    echo "check-links: $program loads OpenSSL: $refused"
    exit 1
  fi
  if [ "${#needers[@]}" -gt 0 ]; then
    echo "check-links: $program loads no TLS library but GnuTLS (libcrypto only for ${needers[*]}, libcurl's SSH support)"
  else
    echo "check-links: $program loads no TLS library but GnuTLS"
  fi
}

if [ "${1:-}" = "--one-tls" ]; then
  one_tls "$2"
  exit 0
fi

program="$1"
shift
allowed=("$@")
if ! listed=$(ldd "$program"); then
  echo "check-links: ldd cannot read $program"
  exit 2
fi
found=$(printf '%s\n' "$listed" | awk '{print $1}' | grep -E '^lib(sqlite3|curl|ngtcp2|gnutls|nl-)' | sort -u || true)
for name in "${allowed[@]}"; do
  # The library by that name, or a flavour of it ("curl": libcurl.so.4, libcurl-gnutls.so.4).
  pattern="^lib${name}(-[a-z0-9]+)?\\.so"
  path=$(printf '%s\n' "$listed" | P="$pattern" awk '$1 ~ ENVIRON["P"] {print $3; exit}')
  found=$(printf '%s\n' "$found" | grep -v -E "$pattern" || true)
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
