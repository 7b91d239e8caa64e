#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and only those that are missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libsqlite3-dev sqlite3 nlohmann-json3-dev libsodium-dev libssl-dev libcurl4-openssl-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  # the QUIC probe's test peer, /usr/sbin/gtlsserver
  ngtcp2-server
  zlib1g-dev libarchive-dev libbrotli-dev libtomlplusplus-dev libcli11-dev
  libspdlog-dev libfmt-dev libplist-dev libnl-genl-3-dev libglib2.0-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates iproute2 strace procps libxml2-utils
  # the include-order check of scripts/test.sh
  python3
  # the fuzz build (scripts/fuzz.sh): clang with libc++, libFuzzer and the sanitizers
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev util-linux
  # a real resolver the DNS tests ask (the binary only; the dnsmasq package would start a service)
  dnsmasq-base
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# The package lists are refreshed first; when everything is already installed, a failed refresh
# (no network) does not stop the build.
if ! $SUDO apt-get update -qq; then
  if [ "${#missing[@]}" -ne 0 ]; then
    echo "install-deps: apt-get update failed and ${missing[*]} still need installing" >&2
    exit 1
  fi
  echo "install-deps: apt-get update failed; every package is installed already" >&2
fi

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: every package is already installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
