#!/usr/bin/env bash
# Fuzzes the strict readers (fuzz/) with libFuzzer, under ASan and UBSan.
#
#   scripts/fuzz.sh [TARGET] [SECONDS]   every target (or the one named) for SECONDS each
#                                        (default 60), starting from its committed seeds
#   scripts/fuzz.sh --short              the deterministic pass scripts/test.sh runs: each
#                                        target a fixed number of inputs with a fixed seed on
#                                        the committed corpus
#   scripts/fuzz.sh --build              only the build (scripts/test.sh starts it beside the
#                                        tests; TOLVARAN_FUZZ_BUILT=1 then tells the pass that
#                                        the build is done)
#
# The targets run side by side, TOLVARAN_JOBS at a time (default: the number of cores); each
# is one process of its own with its own folders, so what it runs does not depend on the others.
#
# Installs what is missing, builds the fuzz tree in build-fuzz/ (or $TOLVARAN_FUZZ_BUILD_DIR)
# with clang-16 and libc++, and prints per target the inputs run, the inputs a second and the
# findings. A finding (crash, sanitizer report, broken oracle, hang) is kept as
# build-fuzz/findings/TARGET/crash-… and makes the script fail; turn it into a plain regression
# test in the ordinary suite. Inputs that reached new code in a timed run are kept in
# build-fuzz/corpus/TARGET (the committed corpus is only ever read).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/stage.sh

short=false
build_only=false
target=""
seconds=60
if [ "${1:-}" = "--short" ]; then
  short=true
elif [ "${1:-}" = "--build" ]; then
  build_only=true
else
  target="${1:-}"
  seconds="${2:-60}"
fi
case "$seconds" in
  '' | *[!0-9]*) echo "fuzz: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

build_dir="${TOLVARAN_FUZZ_BUILD_DIR:-build-fuzz}"
jobs="${TOLVARAN_JOBS:-$(nproc)}"

if ! command -v clang++-16 >/dev/null || [ ! -e /usr/lib/llvm-16/include/c++/v1/expected ] ||
   ! ls /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1; then
  scripts/install-deps.sh
fi

if [ "${TOLVARAN_FUZZ_BUILT:-}" != "1" ]; then
  stage_begin fuzz-build
  mkdir -p "$build_dir"
  # One build at a time, also when several runs start together.
  (
    flock 9
    if [ ! -f "$build_dir/build.ninja" ]; then
      cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DTOLVARAN_FUZZ=ON >/dev/null
    fi
    cmake --build "$build_dir" --parallel "$jobs" >"$build_dir/fuzz-build.log" 2>&1 ||
      { cat "$build_dir/fuzz-build.log" >&2; echo "fuzz: the fuzz build failed" >&2; exit 1; }
  ) 9>"$build_dir/.build-lock"
  stage_end
fi
if $build_only; then exit 0; fi

# The dictionary: JSON tokens, then every record key and word as the records declare them.
dict="$build_dir/fuzz/tolvaran.dict"
{ cat fuzz/json.dict; "$build_dir/fuzz/fuzz_dictionary"; } >"$dict.$$"
mv "$dict.$$" "$dict"

stage_begin fuzz-pass
targets_file="$build_dir/fuzz/targets"
if [ -n "$target" ] && ! grep -q "^$target " "$targets_file"; then
  echo "fuzz: no target '$target'; the targets are: $(cut -d' ' -f1 "$targets_file" | tr '\n' ' ')" >&2
  exit 2
fi

# ASan keeps freed memory in a quarantine, 256 MiB by default: a target then walks through that
# much fresh memory, paying a page fault and the malloc fill on every new page, and holds about
# 500 MiB. 16 MiB still holds every block freed over thousands of inputs of at most 8 KiB, so a
# use after free within an input (or many inputs later) is still caught, at about half the CPU
# time and a quarter of the memory. An ASAN_OPTIONS of the caller's own comes after, so it wins.
export ASAN_OPTIONS="quarantine_size_mb=16${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

# One target's run: its log in findings/NAME.log, its table row (with the number of its
# findings, one also when it failed without keeping an input) in findings/NAME.row and its exit
# status in findings/NAME.status.
run_target() {
  local name="$1" runs="$2"
  local findings="$build_dir/findings/$name"
  mkdir -p "$findings"
  local log="$build_dir/findings/$name.log"
  local work limits runner=()
  if $short; then
    # A fresh, empty folder takes what the pass finds, so every pass starts from the committed
    # corpus alone; with the folder never reloaded and the addresses not randomised (pointers
    # feed the coverage feedback), the same inputs run every time, also when the targets run
    # side by side.
    work="$build_dir/short/$name"
    rm -rf "$work"
    mkdir -p "$work"
    limits=(-seed=1 -runs="$runs" -reload=0)
    if setarch -R true 2>/dev/null; then runner=(setarch -R); fi
  else
    work="$build_dir/corpus/$name"
    mkdir -p "$work"
    limits=(-max_total_time="$seconds")
  fi
  local before after started=$SECONDS status=0
  before=$(find "$findings" -type f | wc -l)
  ${runner[@]+"${runner[@]}"} "$build_dir/fuzz/fuzz_$name" "${limits[@]}" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -dict="$dict" -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" "fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  after=$(find "$findings" -type f | wc -l)
  local executed rate found
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  found=$((after - before))
  if [ "$status" -ne 0 ] && [ "$found" -eq 0 ]; then found=1; fi
  printf '%-16s %10s %10s %8s  %s\n' "$name" "${executed:-?}" "${rate:-?}" "$((SECONDS - started))" "$found" \
    >"$build_dir/findings/$name.row"
  echo "$status" >"$build_dir/findings/$name.status"
}

# The targets run side by side, as many at once as there are jobs; the table lists them in the
# order of the list whatever order they end in.
names=()
running=0
while read -r name runs; do
  [ -n "$target" ] && [ "$name" != "$target" ] && continue
  names+=("$name")
  rm -f "$build_dir/findings/$name.row" "$build_dir/findings/$name.status"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$name" "$runs" </dev/null &
  running=$((running + 1))
done <"$targets_file"
wait || true

failed=()
printf '%-16s %10s %10s %8s  %s\n' target inputs "inputs/s" seconds findings
for name in "${names[@]}"; do
  cat "$build_dir/findings/$name.row" 2>/dev/null || printf '%-16s %10s %10s %8s  %s\n' "$name" "?" "?" "?" 1
  status=$(cat "$build_dir/findings/$name.status" 2>/dev/null || echo 1)
  if [ "$status" -ne 0 ]; then
    failed+=("$name")
    log="$build_dir/findings/$name.log"
    { grep -A1 '^oracle:' "$log"; grep -E 'ERROR: |runtime error:|^SUMMARY:' "$log"; } | head -8 >&2 || true
    echo "fuzz: $name failed; its log is $log, its input in $build_dir/findings/$name/" >&2
  fi
done
stage_end "$((${#failed[@]} == 0 ? 0 : 1))"

if [ "${#failed[@]}" -ne 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
