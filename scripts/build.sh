#!/usr/bin/env bash
# Configures and builds everything into build/ (or $TOLVARAN_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/stage.sh
stage_begin build
build_dir="${TOLVARAN_BUILD_DIR:-build}"
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
jobs="${TOLVARAN_JOBS:-$(nproc)}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVARAN_WERROR="$werror" >/dev/null
cmake --build "$build_dir" --parallel "$jobs"
stage_end
