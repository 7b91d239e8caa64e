#!/usr/bin/env bash
# Runs every test of the build in build/ (or $TOLVARAN_BUILD_DIR), then the short, deterministic
# fuzz pass over every strict reader (scripts/fuzz.sh --short; TOLVARAN_SKIP_FUZZ=1 leaves it
# out while working on something else).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/stage.sh
build_dir="${TOLVARAN_BUILD_DIR:-build}"
jobs="${TOLVARAN_JOBS:-$(nproc)}"
stage_begin tests
ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" --timeout 300
stage_end
if [ "${TOLVARAN_SKIP_FUZZ:-}" = "1" ]; then
  echo "test: fuzz pass left out (TOLVARAN_SKIP_FUZZ=1)"
else
  scripts/fuzz.sh --short
fi
