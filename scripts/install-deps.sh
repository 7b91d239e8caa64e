#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and only those that are missing.
set -euo pipefail
source "$(dirname "$0")/lib/stage.sh"
stage_begin install

packages=(
  build-essential g++ cmake ninja-build pkg-config lld
  libsqlite3-dev sqlite3 nlohmann-json3-dev libsodium-dev
  # libcurl in its GnuTLS flavour: GnuTLS is the programs' one TLS library (it replaces the OpenSSL
  # flavour's development package)
  libcurl4-gnutls-dev
  # the tests only: cpp-httplib's HTTPS server, their loopback sinks, is built on OpenSSL
  libssl-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  # the QUIC probe's test peer, /usr/sbin/gtlsserver
  ngtcp2-server
  zlib1g-dev libarchive-dev libbrotli-dev libtomlplusplus-dev libcli11-dev
  libspdlog-dev libfmt-dev libplist-dev libnl-genl-3-dev libglib2.0-dev
  # the desktop notices; the session bus their test answers on (dbus-run-session)
  libnotify-dev dbus-daemon
  # the status item's dialogs; their window tests type, look and photograph on a virtual display
  libgtk-3-dev xvfb xauth xdotool x11-apps
  # the status item (an Ayatana indicator); the XEmbed tray its window test shows the item in
  libayatana-appindicator3-dev trayer
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates iproute2 strace procps libxml2-utils
  # the footprint benchmark's yardstick (bench/footprint.sh): the same echo requests from fping
  fping
  # the updater's tests sign archives as the release process does
  minisign
  # the include-order check of scripts/test.sh
  python3
  # the fuzz build (scripts/fuzz.sh): clang with libc++, libFuzzer and the sanitizers
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev util-linux
  # the panel's window: GTK 3 and WebKitGTK 4.1, and the X server its tests run under (xvfb-run
  # needs xauth; xwd takes the screenshot the window test reads)
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth x11-apps
  # a window manager for the panel's window test: a move by the header as one does it
  openbox
  # the autostart entry's test runs it through systemd-xdg-autostart-generator, as GNOME and
  # Plasma sessions on systemd do
  systemd
  # a real resolver the DNS tests ask (the binary only; the dnsmasq package would start a service)
  dnsmasq-base
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js and npm for the assistant server's client-library test, and Node's own test runner for
# the panel page's functions (no packages); a machine that has both commands from elsewhere
# keeps them.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

# The client library of that test, exactly as its lock file pins it; nothing is fetched when the
# tests run. A copy of the lock file in node_modules says what is installed there.
sdk_client() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/probe/agent/tests/mcp/sdk-client"
  if cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json"; then
    echo "install-deps: the assistant client library is already installed"
    return
  fi
  echo "install-deps: npm ci in $dir"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.installed-lock.json)
}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: every package is already installed"
else
  # The package lists are refreshed only when something is to be installed (a refresh costs a
  # CI run about 20 s of network).
  if ! $SUDO apt-get update -qq; then
    echo "install-deps: apt-get update failed and ${missing[*]} still need installing" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
sdk_client
