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
exec "$agent" run --state-dir "$state_dir"
