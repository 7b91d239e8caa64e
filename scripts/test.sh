#!/usr/bin/env bash
# Checks that includes run only downward, runs every test of the build in build/ (or
# $TOLVARAN_BUILD_DIR), then the short, deterministic
# fuzz pass over every strict reader (scripts/fuzz.sh --short; TOLVARAN_SKIP_FUZZ=1 leaves it
# out while working on something else).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/stage.sh
build_dir="${TOLVARAN_BUILD_DIR:-build}"
jobs="${TOLVARAN_JOBS:-$(nproc)}"
stage_begin tests
# Includes run only downward between the layers of the code.
scripts/check-includes.py
# One slot more than the jobs: the costliest tests start first (cmake/test_schedule.cmake) and
# mostly wait on the clock, so the others keep every core busy beside them.
ctest --test-dir "$build_dir" --output-on-failure --parallel "$((jobs + 1))" --timeout 300
stage_end
if [ "${TOLVARAN_SKIP_FUZZ:-}" = "1" ]; then
  echo "test: fuzz pass left out (TOLVARAN_SKIP_FUZZ=1)"
else
  scripts/fuzz.sh --short
fi
