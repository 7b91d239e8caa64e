#!/usr/bin/env bash
# Installs the app the build laid out (build/<Name>.app) on this desktop.
#
#   scripts/install.sh            for you: ~/Applications/<Name>.app, the app-menu entry in
#                                 ${XDG_DATA_HOME:-~/.local/share}/applications and the icon in
#                                 that folder's icons/hicolor theme; then the agent is started once
#                                 from there, which writes its autostart entry, so that it starts at
#                                 every login from then on. Both entries run the start script in
#                                 ~/.local/lib/<Name>/, outside the state folder, so that deleting
#                                 the state folder leaves them working.
#   scripts/install.sh --system   for every user (as root): /opt/<Name>.app, the entry in
#                                 /usr/share/applications, the icon in /usr/share/icons/hicolor.
#                                 Each person's agent starts when they first open the app from the
#                                 menu and then writes their own autostart entry.
#   scripts/install.sh --system --remove   takes a system install away again. A person's own
#                                 install goes with `~/Applications/<Name>.app/Contents/MacOS/
#                                 tolvaran-agent uninstall`.
#
# Run again, it replaces the installed app; for you, the agent running from it is stopped first
# and started again after. Every file and folder it writes is named in its output.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: scripts/install.sh [--system [--remove]]"; }
system=false
remove=false
for arg in "$@"; do
  case "$arg" in
    --system) system=true ;;
    --remove) remove=true ;;
    -h | --help) usage; exit 0 ;;
    *) echo "install: unknown option \"$arg\"" >&2; usage >&2; exit 2 ;;
  esac
done
if $remove && ! $system; then
  echo "install: --remove is for a system install; your own install goes with \`tolvaran-agent uninstall\`" >&2
  exit 2
fi

build_dir="${TOLVARAN_BUILD_DIR:-build}"
built=""
if [ -f "$build_dir/app-folder.txt" ]; then built="$(head -n 1 "$build_dir/app-folder.txt")"; fi
if [ -z "$built" ] || [ ! -x "$built/Contents/MacOS/tolvaran-agent" ]; then
  echo "install: the app folder is not built yet (no $build_dir/<Name>.app); run scripts/build.sh first." >&2
  exit 1
fi
app_name="$(basename "$built")"  # <Name>.app
brand_name="${app_name%.app}"

if $system; then
  if [ "$(id -u)" != 0 ]; then
    echo "install: --system writes to /opt and /usr/share: run it as root (sudo scripts/install.sh --system)" >&2
    exit 1
  fi
  applications=/opt
  data=/usr/share
else
  if [ "$(id -u)" = 0 ]; then
    echo "install: run this as the person the app is for, not as root (or pass --system to install it for every user)" >&2
    exit 1
  fi
  home="${HOME:-}"
  if [ -z "$home" ]; then home="$(getent passwd "$(id -u)" | cut -d: -f6)"; fi
  if [ -z "$home" ] || [ "${home#/}" = "$home" ]; then
    echo "install: no home folder is known for this user" >&2
    exit 1
  fi
  applications="$home/Applications"
  # As the agent reads them: an XDG folder counts only when it is an absolute path.
  data="$home/.local/share"
  case "${XDG_DATA_HOME:-}" in /*) data="$XDG_DATA_HOME" ;; esac
  config="$home/.config"
  case "${XDG_CONFIG_HOME:-}" in /*) config="$XDG_CONFIG_HOME" ;; esac
fi
dest="$applications/$app_name"
agent="$dest/Contents/MacOS/tolvaran-agent"

# A state folder of its own for the agent's packaging commands, which prepare one: the person's
# own is made by the agent when it first runs.
scratch="$(mktemp -d "${TMPDIR:-/tmp}/tolvaran-install.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# The agent of this user that runs from `dest`: the pid in its agent.lock when /proc says that
# process runs the installed program (a pid reused by another program is left alone).
running_agent() {
  local lock="$data/$brand_name/agent.lock" pid exe
  [ -f "$lock" ] || return 1
  pid="$(tr -dc '0-9' <"$lock" | head -c 10)"
  [ -n "$pid" ] || return 1
  exe="$(readlink "/proc/$pid/exe" 2>/dev/null)" || return 1
  # A replaced program shows as "<path> (deleted)".
  case "$exe" in "$agent" | "$agent (deleted)") echo "$pid" ;; *) return 1 ;; esac
}

# Whether the desktop entry `$1` is switched off, as the desktop reads it: in its [Desktop Entry]
# group, Hidden is true or X-GNOME-Autostart-enabled is false (a boolean of the desktop's key
# files: "true" or "1", "false" or "0"; blanks around "=" and at the end ignored).
switched_off() {
  awk '
    /^[ \t]*\[/ { group = $0; sub(/^[ \t]+/, "", group); sub(/[ \t\r]+$/, "", group); next }
    group != "[Desktop Entry]" || /^[ \t]*#/ || !/=/ { next }
    {
      key = $0; sub(/[ \t]*=.*$/, "", key); sub(/^[ \t]+/, "", key)
      value = $0; sub(/^[^=]*=[ \t]*/, "", value); sub(/[ \t\r]+$/, "", value)
      if (key == "Hidden") hidden = value
      if (key == "X-GNOME-Autostart-enabled") enabled = value
    }
    END { exit !(hidden == "true" || hidden == "1" || enabled == "false" || enabled == "0") }
  ' "$1"
}

# Whether the process `$1` still runs: one that has ended but that its parent has not collected yet
# (a zombie, as under a parent that never collects the children it adopts) does not.
still_runs() {
  local state
  state="$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null)" || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

stop_agent() {
  local pid="$1" i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 100); do
    still_runs "$pid" || { echo "stopped the agent (pid $pid)"; return 0; }
    sleep 0.1
  done
  echo "install: the agent (pid $pid) did not stop within 10 seconds; quit it from its menu and run this again" >&2
  exit 1
}

if $remove; then
  if [ -d "$dest" ]; then
    "$agent" --state-dir "$scratch/state" bundle --remove-desktop-files "$data"
  fi
  rm -rf "$dest"
  echo "Deleted $dest"
  exit 0
fi

was_running=""
if ! $system; then
  if pid="$(running_agent)"; then
    stop_agent "$pid"
    was_running="$pid"
  fi
fi

# The new copy is made beside the old one and takes its place by renames, so that a copy cut
# short never stands where the app is looked for.
mkdir -p "$applications"
new="$(mktemp -d "$applications/.$app_name.new.XXXXXX")"
cp -R "$built/." "$new/"
chmod 755 "$new"
if [ -e "$dest" ]; then
  old="$(mktemp -d "$applications/.$app_name.old.XXXXXX")"
  mv "$dest" "$old/"
  mv "$new" "$dest"
  rm -rf "$old"
  echo "replaced $dest"
else
  mv "$new" "$dest"
  echo "installed $dest"
fi

# The app-menu entry and the icons, written by the installed agent itself: the entry starts that
# very program as its autostart entry does.
"$agent" --state-dir "$scratch/state" bundle --desktop-files "$data" | sed 's/^/wrote /'
if $system; then
  # The desktop finds a new icon of the system theme through its cache, and a new entry through
  # the menu's database, where the system keeps them.
  if command -v gtk-update-icon-cache >/dev/null && [ -f "$data/icons/hicolor/index.theme" ]; then
    gtk-update-icon-cache -q -f "$data/icons/hicolor" && echo "updated $data/icons/hicolor/icon-theme.cache"
  fi
  if command -v update-desktop-database >/dev/null; then
    update-desktop-database -q "$data/applications" && echo "updated the desktop database of $data/applications"
  fi
  echo "Each person opens $brand_name from the app menu; from then on it starts at their login."
  exit 0
fi

# Started once with no command, the agent runs in the background (with its menu where there is a
# display) and, run from an Applications folder, writes its autostart entry.
identifier="$(sed -n '/<key>CFBundleIdentifier<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;q}' "$dest/Contents/Info.plist")"
autostart="$config/autostart/$identifier.desktop"
setsid -f "$agent" </dev/null >/dev/null 2>&1
for _ in $(seq 1 100); do
  [ -f "$autostart" ] && break
  sleep 0.1
done
if [ -n "$was_running" ]; then echo "started the agent again"; else echo "started the agent"; fi
if [ -f "$autostart" ] && switched_off "$autostart"; then
  echo "autostart entry $autostart (written by the agent): switched off, so $brand_name does not start at login;" \
    "switch it on among your desktop's startup applications"
elif [ -f "$autostart" ]; then
  echo "autostart entry $autostart (written by the agent): it starts at every login"
else
  echo "the agent wrote no autostart entry (one removed by hand stays removed): start $brand_name from the app menu"
fi
state_home="$home/.local/state"
case "${XDG_STATE_HOME:-}" in /*) state_home="$XDG_STATE_HOME" ;; esac
echo "the agent keeps its state in $data/$brand_name and its log in $state_home/$brand_name"
