#!/usr/bin/env bash
# Runs the agent of the built app folder (`run`: with its status item where there is a display, headless otherwise;
# further arguments such as --headless go to `run`) with its state in the folder given (default
# ./agent-state) for TOLVARAN_RUN_SECONDS seconds (default 150: long enough for its first minute
# rows; 0 runs it until it is stopped), then stops it as a terminate signal does and prints its
# status.
# Ctrl-C stops it earlier the same way.
set -euo pipefail
cd "$(dirname "$0")/.."
state_dir="${1:-agent-state}"
shift || true
build_dir="${TOLVARAN_BUILD_DIR:-build}"
seconds="${TOLVARAN_RUN_SECONDS:-150}"
# The agent of the app folder the build lays out (build/<Name>.app), so that the panel and the
# updater lie beside it: with a display its menu offers "Show details".
app=""
if [ -f "$build_dir/app-folder.txt" ]; then app="$(head -n 1 "$build_dir/app-folder.txt")"; fi
agent="$app/Contents/MacOS/tolvaran-agent"
if [ -z "$app" ] || [ ! -x "$agent" ]; then
  echo "run-agent: the app folder is not built yet (no $build_dir/<Name>.app); run scripts/build.sh first." >&2
  exit 1
fi
case "$seconds" in
  '' | *[!0-9]*) echo "run-agent: TOLVARAN_RUN_SECONDS must be a whole number of seconds, not \"$seconds\"" >&2; exit 2 ;;
esac
mkdir -p "$state_dir"

# In the foreground process group, so that Ctrl-C reaches the agent itself; the agent ends with
# status 0 on a terminate, interrupt or hang-up signal.
set +e
timeout --foreground --preserve-status --signal=TERM "${seconds}s" \
  "$agent" run --state-dir "$state_dir" "$@"
status=$?
set -e
if [ "$status" -eq 0 ]; then
  "$agent" status --state-dir "$state_dir"
fi
exit "$status"
