#!/usr/bin/env bash
# Runs the agent headless with its state in the folder given (default ./agent-state).
set -euo pipefail
cd "$(dirname "$0")/.."
state_dir="${1:-agent-state}"
build_dir="${TOLVARAN_BUILD_DIR:-build}"
agent="$build_dir/probe/agent/tolvaran-agent"
if [ ! -x "$agent" ]; then
  echo "run-agent: the agent is not built yet (no $agent); the libraries and their tests are."
  exit 0
fi
mkdir -p "$state_dir"

# An agent built without its measurement daemon says so on standard error and ends with status 1.
# Its standard error is passed through unchanged and watched for that line, so that case ends
# this script cleanly while any other failure keeps its status.
not_built="run: this build does not have the measurement daemon yet"
seen=no
watch_errors() {
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line" >&2
    if [ "$line" = "$not_built" ]; then seen=yes; fi
  done
  [ "$seen" = yes ]
}
exec 3>&1
set +e
"$agent" run --state-dir "$state_dir" 2>&1 >&3 3>&- | watch_errors
statuses=("${PIPESTATUS[@]}")
set -e
if [ "${statuses[0]}" -eq 1 ] && [ "${statuses[1]}" -eq 0 ]; then
  echo "run-agent: this build of the agent has no measurement daemon yet, so there is nothing to run; the libraries, the command line and their tests are built."
  exit 0
fi
exit "${statuses[0]}"
