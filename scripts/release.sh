#!/usr/bin/env bash
# Makes the release a provider ships to its sink: the app folder built with the release key's
# public half, the update archive of that folder, its minisign signature, and the files the sink
# hands out for it (the feed document, the archive named by its digest, the version answer).
#
#   scripts/release.sh --key-dir DIR --sink-url https://HOST[/PATH] [options]
#
#   --key-dir DIR        the folder of the release key pair (release.pub, release.sec). Made with
#                        minisign when it holds none. It must lie outside this repository and any
#                        other git work tree: the secret half never goes into a repository.
#   --sink-url URL       the sink's address as the agents are enrolled with it (https).
#   --out DIR            where the release is written (default build/release).
#   --app PATH           an app folder already built (NAME.app) instead of building one; its
#                        updater must carry this key's public half (checked, below).
#   --version V          the version the release must be; refused when the app says another.
#   --build-dir DIR      the build folder for the release build (default build-release).
#   --jobs N             parallel jobs of the release build (default 3).
#   --password-file F    a file (mode 0600 or stricter) whose first line is the secret key's
#                        password, for runs without a terminal. On a terminal minisign asks.
#   --no-password        make a key pair without a password (test keys only).
#
# The secret key's password never goes on a command line or into a log: minisign reads it from
# the terminal, or this script hands it on minisign's standard input.
#
# What it checks before it names the release ready: the folder holds the three programs and
# Info.plist, no link or special file; the agent's own version equals Info.plist's; and the
# folder's own updater (tolvaran-updater --verify-archive ... --bundle) accepts the signed archive
# with the key built into it, so the installed app can take the next update too.
set -euo pipefail
umask 077

repo="$(cd "$(dirname "$0")/.." && pwd -P)"
say() { printf '%s\n' "$*"; }
fail() { printf 'release: %s\n' "$*" >&2; exit 1; }

key_dir=""
sink_url=""
out_dir="$repo/build/release"
app=""
want_version=""
build_dir="$repo/build-release"
jobs=3
password_file=""
no_password=0
while [ $# -gt 0 ]; do
  case "$1" in
    --key-dir) key_dir="${2:?--key-dir needs a folder}"; shift 2 ;;
    --sink-url) sink_url="${2:?--sink-url needs an address}"; shift 2 ;;
    --out) out_dir="${2:?--out needs a folder}"; shift 2 ;;
    --app) app="${2:?--app needs an app folder}"; shift 2 ;;
    --version) want_version="${2:?--version needs a version}"; shift 2 ;;
    --build-dir) build_dir="${2:?--build-dir needs a folder}"; shift 2 ;;
    --jobs) jobs="${2:?--jobs needs a number}"; shift 2 ;;
    --password-file) password_file="${2:?--password-file needs a file}"; shift 2 ;;
    --no-password) no_password=1; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) fail "unknown argument \"$1\" (see --help)" ;;
  esac
done
[ -n "$key_dir" ] || fail "name the key folder with --key-dir (outside this repository)"
[ -n "$sink_url" ] || fail "give the sink's address with --sink-url"
case "$jobs" in '' | *[!0-9]*) fail "--jobs must be a whole number, not \"$jobs\"" ;; esac

minisign=/usr/bin/minisign
[ -x "$minisign" ] || fail "minisign is not installed (scripts/install-deps.sh installs it)"

# ---- the sink's address: https, a host, no credentials, query or fragment ----
if [[ ! "$sink_url" =~ ^https://([^/?#@]+)(/[^?#]*)?$ ]]; then
  fail "the sink's address must be https://HOST[/PATH] without user, query or fragment, not \"$sink_url\""
fi
sink_base="$sink_url"
while [ "${sink_base%/}" != "$sink_base" ]; do sink_base="${sink_base%/}"; done

# ---- the key folder: outside every repository ----
abs_path() { realpath -m -- "$1"; }
key_dir="$(abs_path "$key_dir")"
case "$key_dir/" in
  "$repo"/*) fail "the key folder $key_dir lies inside this repository; keep the release key outside it" ;;
esac
probe="$key_dir"
while [ ! -d "$probe" ]; do probe="$(dirname "$probe")"; done
if git -C "$probe" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  fail "the key folder $key_dir lies inside the git work tree $(git -C "$probe" rev-parse --show-toplevel);" \
    "keep the release key outside any repository"
fi
pub="$key_dir/release.pub"
sec="$key_dir/release.sec"

password=""
if [ -n "$password_file" ]; then
  [ -f "$password_file" ] || fail "the password file $password_file is not a file"
  case "$(stat -c %a -- "$password_file")" in
    ?00) ;;
    *) fail "the password file $password_file may be read by others; make it mode 0600" ;;
  esac
  IFS= read -r password <"$password_file" || true
  [ -n "$password" ] || fail "the password file $password_file holds no password on its first line"
fi

if [ ! -e "$pub" ] && [ ! -e "$sec" ]; then
  if [ ! -d "$key_dir" ]; then
    mkdir -p -- "$key_dir"
    chmod 0700 -- "$key_dir"
  fi
  if [ "$no_password" -eq 1 ]; then
    "$minisign" -G -W -p "$pub" -s "$sec" >/dev/null
  elif [ -n "$password" ]; then
    # minisign writes its prompts to standard error, shown only when it fails.
  if ! err="$(printf '%s\n%s\n' "$password" "$password" | "$minisign" -G -p "$pub" -s "$sec" 2>&1 >/dev/null)"; then
    fail "minisign could not make the key pair: $err"
  fi
  elif [ -t 0 ]; then
    say "Making the release key pair; minisign asks for its password."
    "$minisign" -G -p "$pub" -s "$sec"
  else
    fail "no terminal to ask the new key's password on: give --password-file, or --no-password for a test key"
  fi
  chmod 0600 -- "$sec"
  chmod 0644 -- "$pub"
  say "key pair made: $pub (public), $sec (secret: keep it off this computer when not releasing)"
elif [ ! -f "$pub" ] || [ ! -f "$sec" ]; then
  fail "the key folder $key_dir holds only half of a key pair (release.pub and release.sec)"
fi
case "$(stat -c %a -- "$sec")" in
  ?00) ;;
  *) fail "the secret key $sec may be read by others; make it mode 0600" ;;
esac
# A minisign public key file: an untrusted comment, then the key line ("Ed", the key id and the
# key: 42 bytes, 56 Base64 characters). The comment's length varies with the key id, which minisign
# writes without leading zeros, so the file's length is no test.
pub_lines="$(wc -l <"$pub")"
pub_comment="$(sed -n 1p -- "$pub")"
pub_key="$(sed -n 2p -- "$pub")"
if [ "$pub_lines" -ne 2 ] || [[ "$pub_comment" != "untrusted comment: "* ]] ||
  ! [[ "$pub_key" =~ ^RW[A-Za-z0-9+/]{54}$ ]]; then
  fail "$pub is not a minisign public key file"
fi
key_text="$(base64 -w0 -- "$pub")"

# ---- the app folder ----
if [ -z "$app" ]; then
  say "Building the app folder with the release key in $build_dir ..."
  cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVARAN_DEBUG_INFO=none \
    -DTOLVARAN_BUILD_TESTS=OFF -DTOLVARAN_BUILD_BENCH=OFF "-DTOLVARAN_UPDATE_KEY=$key_text"
  cmake --build "$build_dir" --parallel "$jobs" --target app-folder
  # The build names the folder it laid out (its name follows the brand).
  app="$(head -n 1 -- "$build_dir/app-folder.txt" 2>/dev/null || true)"
  if [ -z "$app" ] || [ ! -d "$app" ]; then fail "the build made no app folder in $build_dir"; fi
fi
app="$(abs_path "$app")"
[ -d "$app" ] || fail "$app is not a folder"
app_name="$(basename -- "$app")"
[[ "$app_name" == ?*.app ]] || fail "$app is not an app folder (NAME.app)"
for f in Contents/Info.plist Contents/MacOS/tolvaran-agent Contents/MacOS/tolvaran-panel \
  Contents/MacOS/tolvaran-updater; do
  [ -f "$app/$f" ] || fail "$app has no $f"
done
for f in tolvaran-agent tolvaran-panel tolvaran-updater; do
  [ -x "$app/Contents/MacOS/$f" ] || fail "$app/Contents/MacOS/$f is not executable"
done
odd="$(find "$app" ! -type f ! -type d -print -quit)"
[ -z "$odd" ] || fail "$odd is a link or special file; an update archive holds files and folders only"

# One key's text from Info.plist (the string after <key>KEY</key>).
plist_value() {
  sed -n "/<key>$1<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;q}" "$2"
}
version="$(plist_value CFBundleShortVersionString "$app/Contents/Info.plist")"
identifier="$(plist_value CFBundleIdentifier "$app/Contents/Info.plist")"
[[ "$version" =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$ ]] ||
  fail "$app says version \"$version\": a release needs a stable version (three numbers)"
brand="${identifier##*.}"
[[ "$brand" =~ ^[a-z0-9][a-z0-9-]{0,63}$ ]] || fail "$app has the bundle identifier \"$identifier\", without a brand"
scratch="$(mktemp -d)"
agent_plist="$scratch/Info.plist"
# What is removed when the script ends: its scratch folder, and the release files written so far
# unless the release was completed.
partial=()
trap 'rm -rf -- "$scratch"; rm -f -- "${partial[@]}"' EXIT
# The agent prepares a state folder even for this: a scratch one, not the person's own.
"$app/Contents/MacOS/tolvaran-agent" --state-dir "$scratch/state" bundle --info-plist >"$agent_plist" 2>/dev/null ||
  fail "$app/Contents/MacOS/tolvaran-agent did not run"
agent_version="$(plist_value CFBundleShortVersionString "$agent_plist")"
[ "$agent_version" = "$version" ] ||
  fail "$app's Info.plist says $version, its agent is $agent_version"
if [ -n "$want_version" ] && [ "$want_version" != "$version" ]; then
  fail "$app is version $version, not $want_version (the version is set in cmake/BuildConstants.cmake)"
fi
case "$(od -An -tu2 -j18 -N2 -- "$app/Contents/MacOS/tolvaran-agent" | tr -d ' ')" in
  62) arch=x86_64 ;;
  183) arch=aarch64 ;;
  *) fail "$app/Contents/MacOS/tolvaran-agent is built for a processor the updater does not know" ;;
esac

# ---- the archive and its signature ----
# What is published is readable by the sink's server.
umask 022
mkdir -p -- "$out_dir"
out_dir="$(abs_path "$out_dir")"
stem="$out_dir/${app_name%.app}-$version-linux-$arch"
archive="$stem.tar.gz"
partial=("$archive" "$archive.minisig" "$stem.signature")
# Files and folders only, each file once (the build's folder holds hard links to its outputs).
tar --format=gnu --hard-dereference --sort=name --owner=0 --group=0 --numeric-owner \
  -C "$(dirname -- "$app")" -cf - -- "$app_name" | gzip -n >"$archive"
rm -f -- "$archive.minisig"
trusted="$app_name $version linux $arch"
# The secret key's second line, decoded, names its key-derivation after the algorithm: "Sc" when a
# password protects it, zero bytes when not.
kdf="$(sed -n 2p -- "$sec" | base64 -d 2>/dev/null | od -An -tx1 -j2 -N2 | tr -d ' \n')"
sign=("$minisign" -S -s "$sec" -m "$archive" -x "$archive.minisig" -t "$trusted")
if [ "$kdf" = "0000" ]; then
  "${sign[@]}" </dev/null >/dev/null
elif [ -n "$password" ]; then
  if ! err="$(printf '%s\n' "$password" | "${sign[@]}" 2>&1 >/dev/null)"; then
    fail "minisign could not sign $archive (is the password right?): $err"
  fi
elif [ -t 0 ]; then
  say "Signing $archive; minisign asks for the secret key's password."
  "${sign[@]}"
else
  fail "the secret key $sec is protected by a password and there is no terminal to ask it on: give --password-file"
fi
password=""
"$minisign" -V -q -p "$pub" -m "$archive" -x "$archive.minisig" || fail "the signature of $archive does not verify"
signature="$(base64 -w0 -- "$archive.minisig")"
digest="$(sha256sum -- "$archive" | cut -d' ' -f1)"

# The app's own updater checks the archive as an installed updater will: the key built into it,
# the archive's form, the bundle's identity and version, the processor.
printf '%s' "$signature" >"$stem.signature"
updater="$app/Contents/MacOS/tolvaran-updater"
if ! err="$("$updater" --verify-archive "$archive" "$stem.signature" --bundle "$app" 2>&1)"; then
  rm -f -- "$stem.signature"
  fail "$app's own updater refuses this release (${err:-no answer});" \
    "was the app built with this key (TOLVARAN_UPDATE_KEY)?"
fi
rm -f -- "$stem.signature"

# ---- what the sink hands out ----
sink_dir="$out_dir/sink"
feed_rel="updates/$brand/linux/$arch/latest.json"
asset_rel="updates/assets/$digest"
archive_url="$sink_base/$asset_rel"
mkdir -p -- "$sink_dir/$(dirname -- "$feed_rel")" "$sink_dir/updates/assets"
partial+=("$sink_dir/$asset_rel" "$sink_dir/$feed_rel" "$sink_dir/version.json")
cp -- "$archive" "$sink_dir/$asset_rel"
printf '{"version":"%s","url":"%s","signature":"%s"}\n' "$version" "$archive_url" "$signature" \
  >"$sink_dir/$feed_rel"
printf '{"latest":"%s","download_url":"%s","sha256":"%s"}\n' "$version" "$archive_url" "$digest" \
  >"$sink_dir/version.json"

partial=()
say "Release $version of $app_name for linux $arch:"
say "  app folder:       $app"
say "  update archive:   $archive"
say "  signature:        $archive.minisig"
say "  sink files ($sink_dir), each served at the same path under $sink_base:"
say "    $feed_rel"
say "    $asset_rel"
say "  version answer:   $sink_dir/version.json"
say "    (the body of GET /v1/version?platform=linux&arch=$arch&brand=$brand&updater=1)"
say "  public key:       $pub (built into the app's updater)"
