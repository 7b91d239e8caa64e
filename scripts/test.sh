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

# The fuzz build (a second compile of the readers with clang and the sanitizers) runs beside the
# tests at idle priority: most tests wait on clocks, sockets and child programs, and the compile
# takes only the processor time they leave (a test that wakes gets its core back at once).
fuzz_build=""
if [ "${TOLVARAN_SKIP_FUZZ:-}" != "1" ]; then
  idle=(nice -n 19)
  if chrt --idle 0 true 2>/dev/null; then idle=(chrt --idle 0); fi
  # In a process group of its own, so that it ends whole (compiler processes included).
  setsid "${idle[@]}" scripts/fuzz.sh --build </dev/null &
  fuzz_build=$!
fi
# A failing test or an interrupt ends the run: the fuzz build beside it ends with it.
stop_fuzz_build() {
  if [ -n "$fuzz_build" ]; then
    kill -- "-$fuzz_build" 2>/dev/null || true
    wait "$fuzz_build" 2>/dev/null || true
  fi
}
trap 'stop_fuzz_build; exit 130' INT TERM

stage_begin tests
# Includes run only downward between the layers of the code.
scripts/check-includes.py || { stop_fuzz_build; exit 1; }
# Each namespace belongs to one library.
scripts/check-namespaces.py || { stop_fuzz_build; exit 1; }
# One slot more than the jobs: the costliest tests start first (cmake/test_schedule.cmake) and
# mostly wait on the clock, so the others keep every core busy beside them.
ctest --test-dir "$build_dir" --output-on-failure --parallel "$((jobs + 1))" --timeout 300 ||
  { stop_fuzz_build; exit 1; }
stage_end
if [ -z "$fuzz_build" ]; then
  echo "test: fuzz pass left out (TOLVARAN_SKIP_FUZZ=1)"
else
  wait "$fuzz_build" || exit 1
  TOLVARAN_FUZZ_BUILT=1 scripts/fuzz.sh --short
fi
