#!/usr/bin/env bash
# Fuzzes the strict readers (fuzz/) with libFuzzer, under ASan and UBSan.
#
#   scripts/fuzz.sh [TARGET] [SECONDS]   every target (or the one named) for SECONDS each
#                                        (default 60), starting from its committed seeds
#   scripts/fuzz.sh --short              the deterministic pass scripts/test.sh runs: each
#                                        target a fixed number of inputs with a fixed seed on
#                                        the committed corpus, about 15 s each
#
# Installs what is missing, builds the fuzz tree in build-fuzz/ (or $TOLVARAN_FUZZ_BUILD_DIR)
# with clang-16 and libc++, and prints per target the inputs run, the inputs a second and the
# findings. A finding (crash, sanitizer report, broken oracle, hang) is kept as
# build-fuzz/findings/TARGET/crash-… and makes the script fail; turn it into a plain regression
# test in the ordinary suite. Inputs that reached new code in a timed run are kept in
# build-fuzz/corpus/TARGET (the committed corpus is only ever read).
set -euo pipefail
cd "$(dirname "$0")/.."

short=false
target=""
seconds=60
if [ "${1:-}" = "--short" ]; then
  short=true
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

# The dictionary: JSON tokens, then every record key and word as the records declare them.
dict="$build_dir/fuzz/tolvaran.dict"
{ cat fuzz/json.dict; "$build_dir/fuzz/fuzz_dictionary"; } >"$dict.$$"
mv "$dict.$$" "$dict"

targets_file="$build_dir/fuzz/targets"
if [ -n "$target" ] && ! grep -q "^$target " "$targets_file"; then
  echo "fuzz: no target '$target'; the targets are: $(cut -d' ' -f1 "$targets_file" | tr '\n' ' ')" >&2
  exit 2
fi

failed=()
printf '%-16s %10s %10s %8s  %s\n' target inputs "inputs/s" seconds findings
while read -r name runs; do
  [ -n "$target" ] && [ "$name" != "$target" ] && continue
  findings="$build_dir/findings/$name"
  mkdir -p "$findings"
  log="$build_dir/findings/$name.log"
  if $short; then
    # A fresh, empty folder takes what the pass finds, so every pass starts from the committed
    # corpus alone; with the folder never reloaded and the addresses not randomised (pointers
    # feed the coverage feedback), the same inputs run every time.
    work="$build_dir/short/$name"
    rm -rf "$work"
    mkdir -p "$work"
    limits=(-seed=1 -runs="$runs" -reload=0)
    runner=()
    if setarch -R true 2>/dev/null; then runner=(setarch -R); fi
  else
    work="$build_dir/corpus/$name"
    mkdir -p "$work"
    limits=(-max_total_time="$seconds")
    runner=()
  fi
  before=$(find "$findings" -type f | wc -l)
  started=$SECONDS
  status=0
  ${runner[@]+"${runner[@]}"} "$build_dir/fuzz/fuzz_$name" "${limits[@]}" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -dict="$dict" -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" "fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  after=$(find "$findings" -type f | wc -l)
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  found=$((after - before))
  if [ "$status" -ne 0 ] && [ "$found" -eq 0 ]; then found=1; fi
  printf '%-16s %10s %10s %8s  %s\n' "$name" "${executed:-?}" "${rate:-?}" "$((SECONDS - started))" "$found"
  if [ "$status" -ne 0 ]; then
    failed+=("$name")
    { grep -A1 '^oracle:' "$log"; grep -E 'ERROR: |runtime error:|^SUMMARY:' "$log"; } | head -8 >&2 || true
    echo "fuzz: $name failed; its log is $log, its input in $findings/" >&2
  fi
done <"$targets_file"

if [ "${#failed[@]}" -ne 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
