#!/usr/bin/env bash
# Runs every test of the build in build/ (or $TOLVARAN_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${TOLVARAN_BUILD_DIR:-build}"
jobs="${TOLVARAN_JOBS:-$(nproc)}"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" --timeout 300
