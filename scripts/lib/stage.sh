# Wall time of the stages of a run, for .ci/run's closing table. Sourced by the scripts.
#
#   stage_begin NAME   starts the clock of NAME
#   stage_end          stops it: appends "NAME SECONDS STATUS" to $TOLVARAN_STAGE_LOG when set
#
# A stage left without stage_end (the script stopped on an error) is written by the EXIT trap
# with the script's status, so a failed run still shows where its time went.

stage_name=""
stage_started=0

stage_now_ms() {
  local t="${EPOCHREALTIME/[.,]/}"
  echo $((t / 1000))
}

stage_begin() {
  stage_name="$1"
  stage_started=$(stage_now_ms)
}

stage_end() {
  local status="${1:-0}"
  if [ -n "$stage_name" ] && [ -n "${TOLVARAN_STAGE_LOG:-}" ]; then
    local ms=$(($(stage_now_ms) - stage_started))
    printf '%s %d.%03d %s\n' "$stage_name" $((ms / 1000)) $((ms % 1000)) "$status" >>"$TOLVARAN_STAGE_LOG"
  fi
  stage_name=""
}

trap 'stage_status=$?; if [ -n "$stage_name" ]; then stage_end "$stage_status"; fi' EXIT
