#!/usr/bin/env bash
# The agent's footprint beside fping's, read in one run (by hand, as root; not a test).
#
#   bench/footprint.sh [SECONDS] [MODE]   (SECONDS: default 300, at least 30; MODE: headless, the
#                                          default, or run: `run` without --headless and without a
#                                          display, as a new user on a machine with none starts it)
#
# Two network namespaces of the script's own: the agent's, whose only link leads to a router one
# hop away, and the router's, which also holds the internet target (20 ms further where the
# kernel has the netem discipline; nothing there is forwarded, no packet leaves the machine). A
# sink on the agent's loopback enrols the agent with a fixed plan (the router probed every
# 500 ms, one ICMP instrument against the target every 500 ms, no speed check; the target is
# also the anchor, so the paired probe sends the router and the target one request each every
# 500 ms too) and takes its uploads. `tolvaran-agent run --headless` (or `run`) runs for SECONDS
# after a warm-up; fping sends as many echo requests (both addresses, every 250 ms) over the same
# window. Printed: each one's CPU share of one core (utime + stime from /proc/PID/stat over the
# window), its peak resident set (VmHWM), its thread count, and the ratio.
#
# The floor, printed beside them: a program built here that links exactly the libraries the agent
# names (its DT_NEEDED list, --no-as-needed) and does nothing but wait, run beside the agent for
# the same window. Its VmHWM is what the loader and those libraries' start cost any program; the
# agent's margin over it is the agent's own code, heap and what its work touches in the libraries.
#
# Below the table: the agent's CPU by thread over the window, its resident set split into anonymous
# memory (heap, stacks) and file pages (the program and its libraries), and the echo requests the
# namespace sent a second (the agent's and fping's together, from its ICMP counters).
#
# TOLVARAN_BUILD_DIR picks the build (default build/). TOLVARAN_FOOTPRINT_WRAP puts a command in
# front of the agent (a profiler, e.g. "perf record -g -o /tmp/agent.data"); the figures then
# include the wrapper's cost, so leave it unset when reading them. TOLVARAN_FOOTPRINT_KEEP=DIR
# keeps the agent's memory map (smaps), its status and its log there.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
mode="${2:-headless}"
case "$seconds" in
  '' | *[!0-9]*) echo "footprint: SECONDS must be a whole number, not \"$seconds\"" >&2; exit 2 ;;
esac
case "$mode" in
  headless) run_args=(run --headless) ;;
  run) run_args=(run) ;;
  *) echo "footprint: MODE must be headless or run, not \"$mode\"" >&2; exit 2 ;;
esac
if [ "$seconds" -lt 30 ]; then echo "footprint: give at least 30 seconds" >&2; exit 2; fi
if [ "$(id -u)" -ne 0 ]; then echo "footprint: run as root (it makes network namespaces)" >&2; exit 2; fi
build_dir="$(realpath "${TOLVARAN_BUILD_DIR:-build}")"
agent="$build_dir/probe/agent/tolvaran-agent"
[ -x "$agent" ] || { echo "footprint: no $agent; build it first" >&2; exit 1; }
fping_bin="$(command -v fping || true)"
[ -n "$fping_bin" ] || { echo "footprint: fping is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
cc_bin="$(command -v cc || command -v gcc || true)"
[ -n "$cc_bin" ] || { echo "footprint: no C compiler to build the floor program" >&2; exit 1; }

warmup=20
router=192.0.2.1
near=192.0.2.2
target=198.51.100.7
port=18080
ns_agent="tvfoot-agent-$$"
ns_router="tvfoot-router-$$"
work="$(mktemp -d /tmp/tolvaran-footprint.XXXXXX)"
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$ns_agent" 2>/dev/null || true
  ip netns del "$ns_router" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
in_agent() { ip netns exec "$ns_agent" "$@"; }

# The two namespaces and the line between them.
ip netns add "$ns_agent"
ip netns add "$ns_router"
ip link add fp0 netns "$ns_agent" type veth peer name fp1 netns "$ns_router"
in_agent ip link set lo up
in_agent ip link set fp0 up
in_agent ip addr add "$near/24" dev fp0
in_agent ip route add default via "$router" dev fp0
ip netns exec "$ns_router" ip link set lo up
ip netns exec "$ns_router" ip link set fp1 up
ip netns exec "$ns_router" ip addr add "$router/24" dev fp1
ip netns exec "$ns_router" ip addr add "$target/32" dev lo
# Echo sockets for every group, as on a desktop; the agent needs no raw socket.
in_agent sh -c 'echo "0 2147483647" > /proc/sys/net/ipv4/ping_group_range'
# The target 20 ms beyond the router: the replies to it wait 20 ms where netem exists.
delay="none (no netem here)"
if ip netns exec "$ns_router" tc qdisc add dev fp1 root handle 1: prio 2>/dev/null &&
  ip netns exec "$ns_router" tc qdisc add dev fp1 parent 1:3 handle 30: netem delay 20ms 2>/dev/null &&
  ip netns exec "$ns_router" tc filter add dev fp1 parent 1: protocol ip u32 match ip src "$target/32" flowid 1:3 2>/dev/null; then
  delay="20 ms"
fi

# The sink on the agent's loopback: enrolment with the fixed plan, uploads counted.
plan='{"version":1,"probe_interval_ms":500,"gateway":{"icmp":true},"edge":[],
"internet":[{"key":"icmp-target","kind":"icmp","target":"'"$target"'"}],
"content_check":{"enabled":false},"upload_interval_s":60}'
cat > "$work/sink.py" <<EOF
import http.server, json, sys
plan = json.loads('''$plan''')
uploads = 0
class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_POST(self):
        global uploads
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/v1/enrol":
            answer = {"protocol_version": 1, "device_id": "dev_footprint", "tenant": {"name": "Footprint"},
                      "probe_config": plan}
        elif self.path == "/v1/ingest":
            uploads += 1
            with open("$work/uploads", "w") as f: f.write(str(uploads))
            answer = {"protocol_version": 1, "accepted": 1}
        else:
            self.send_error(404); return
        body = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
http.server.ThreadingHTTPServer(("127.0.0.1", $port), Sink).serve_forever()
EOF
# Started as `ip netns exec` itself, which becomes the program: its pid is the program's.
ip netns exec "$ns_agent" python3 "$work/sink.py" &
pids+=($!)
for _ in $(seq 50); do
  in_agent sh -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null && break
  sleep 0.1
done

state="$work/state"
mkdir -p "$state" "$work/home"
echo "anchor = \"$target\"" > "$state/config.toml"
agent_env=(env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_STATE_HOME="$work/home/state" XDG_DATA_HOME="$work/home/data")
in_agent "${agent_env[@]}" "$agent" enrol --code ACDEFHJK --sink "http://127.0.0.1:$port" --state-dir "$state" \
  > "$work/enrol.out" 2>&1 || { cat "$work/enrol.out" >&2; echo "footprint: the enrolment failed" >&2; exit 1; }

# The floor: the agent's own list of libraries, each linked by its file name, and a main that
# only waits for its end.
mapfile -t needed < <(readelf -d "$agent" | sed -n 's/.*(NEEDED).*Shared library: \[\(.*\)\]/\1/p')
[ "${#needed[@]}" -gt 0 ] || { echo "footprint: readelf found no libraries in $agent" >&2; exit 1; }
floor_libs=()
for lib in "${needed[@]}"; do floor_libs+=("-l:$lib"); done
printf '#include <unistd.h>\nint main(void) { for (;;) pause(); }\n' > "$work/floor.c"
"$cc_bin" -O2 -o "$work/floor" "$work/floor.c" -Wl,--no-as-needed "${floor_libs[@]}" 2> "$work/floor.err" ||
  { cat "$work/floor.err" >&2; echo "footprint: the floor program could not be built" >&2; exit 1; }

# The agent sees no display: its environment is only what is set here.
# shellcheck disable=SC2086
ip netns exec "$ns_agent" "${agent_env[@]}" ${TOLVARAN_FOOTPRINT_WRAP:-} "$agent" "${run_args[@]}" --state-dir "$state" \
  > "$work/agent.out" 2>&1 &
pids+=($!)
ip netns exec "$ns_agent" "${agent_env[@]}" "$work/floor" &
pids+=($!)
floor_pid=$!
ip netns exec "$ns_agent" "$fping_bin" -q -l -p 250 "$router" "$target" > /dev/null 2>&1 &
pids+=($!)
fping_pid=$!

# The agent's own process (under `ip netns exec` and any wrapper).
agent_pid=""
for _ in $(seq 100); do
  agent_pid="$(pgrep -n -f -x "$agent ${run_args[*]} --state-dir $state" || true)"
  [ -n "$agent_pid" ] && break
  sleep 0.1
done
[ -n "$agent_pid" ] || { cat "$work/agent.out" >&2; echo "footprint: the agent did not start" >&2; exit 1; }
pids=("$agent_pid" "${pids[@]}")

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# "name ticks" for each thread of the process (the name is what follows the pid, in brackets).
thread_ticks() {
  for stat in /proc/"$1"/task/*/stat; do
    sed -E 's/^[0-9]+ \((.*)\) (.*)$/\1\t\2/' "$stat" | awk -F'\t' '{ split($2, f, " "); print $1 "\t" f[12] + f[13] }'
  done 2>/dev/null | sort
}
echos_out() { in_agent awk '$1 == "Icmp:" && !h { for (i = 1; i <= NF; i++) n[i] = $i; h = 1; next }
  $1 == "Icmp:" { for (i = 1; i <= NF; i++) if (n[i] == "OutEchos") print $i }' /proc/net/snmp; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
threads() { awk '$1 == "Threads:" { print $2 }' "/proc/$1/status"; }

sleep "$warmup"
a0="$(ticks "$agent_pid")"; f0="$(ticks "$fping_pid")"; l0="$(ticks "$floor_pid")"; t0="$(date +%s.%N)"
thread_ticks "$agent_pid" > "$work/threads0"; e0="$(echos_out)"
max_agent_threads=0; max_fping_threads=0
end=$(( $(date +%s) + seconds ))
while [ "$(date +%s)" -lt "$end" ]; do
  kill -0 "$agent_pid" 2>/dev/null || { cat "$work/agent.out" >&2; echo "footprint: the agent ended early" >&2; exit 1; }
  n="$(threads "$agent_pid")"; [ "$n" -gt "$max_agent_threads" ] && max_agent_threads="$n"
  n="$(threads "$fping_pid")"; [ "$n" -gt "$max_fping_threads" ] && max_fping_threads="$n"
  sleep 1
done
a1="$(ticks "$agent_pid")"; f1="$(ticks "$fping_pid")"; t1="$(date +%s.%N)"
thread_ticks "$agent_pid" > "$work/threads1"; e1="$(echos_out)"
anon_kb="$(status_kb "$agent_pid" RssAnon)"; file_kb="$(status_kb "$agent_pid" RssFile)"
if [ -n "${TOLVARAN_FOOTPRINT_KEEP:-}" ]; then
  mkdir -p "$TOLVARAN_FOOTPRINT_KEEP"
  cp "/proc/$agent_pid/smaps" "$TOLVARAN_FOOTPRINT_KEEP/agent.smaps"
  cp "/proc/$agent_pid/status" "$TOLVARAN_FOOTPRINT_KEEP/agent.status"
  cp "$work/agent.out" "$TOLVARAN_FOOTPRINT_KEEP/agent.out"
  find "$work/home" -name 'agent.log*' -exec cp {} "$TOLVARAN_FOOTPRINT_KEEP/" \;
fi
agent_hwm="$(status_kb "$agent_pid" VmHWM)"; fping_hwm="$(status_kb "$fping_pid" VmHWM)"
floor_hwm="$(status_kb "$floor_pid" VmHWM)"; floor_ticks="$(( $(ticks "$floor_pid") - l0 ))"
hz="$(getconf CLK_TCK)"
uploads="$(cat "$work/uploads" 2>/dev/null || echo 0)"

awk -v a="$((a1 - a0))" -v f="$((f1 - f0))" -v hz="$hz" -v t0="$t0" -v t1="$t1" \
  -v ah="$agent_hwm" -v fh="$fping_hwm" -v at="$max_agent_threads" -v ft="$max_fping_threads" \
  -v up="$uploads" -v delay="$delay" -v warm="$warmup" -v mode="$mode" -v flh="$floor_hwm" -v flt="$floor_ticks" 'BEGIN {
  span = t1 - t0
  ac = 100 * a / hz / span; fc = 100 * f / hz / span
  printf "footprint over %.0f s (after %d s of warm-up), agent mode %s; router and target each every 250 ms; target delay %s; %d uploads taken\n", span, warm, mode, delay, up
  printf "%-16s %12s %12s %9s %8s\n", "process", "CPU % core", "CPU s", "VmHWM MiB", "threads"
  printf "%-16s %12.3f %12.2f %9.1f %8d\n", "tolvaran-agent", ac, a / hz, ah / 1024, at
  printf "%-16s %12.3f %12.2f %9.1f %8d\n", "fping", fc, f / hz, fh / 1024, ft
  printf "%-16s %12.3f %12.2f %9.1f %8d\n", "floor", 100 * flt / hz / span, flt / hz, flh / 1024, 1
  if (f > 0) printf "agent / fping CPU: %.1f\n", a / f; else printf "agent / fping CPU: fping used less than one tick\n"
  printf "agent over the floor (same libraries, doing nothing): %.1f MiB VmHWM\n", (ah - flh) / 1024
}'
awk -v hz="$hz" -v t0="$t0" -v t1="$t1" -F'\t' 'NR == FNR { before[$1] += $2; next } { after[$1] += $2 }
  END { span = t1 - t0; printf "agent threads, CPU %% of one core:"
    for (n in after) if (after[n] - before[n] > 0) printf "  %s %.3f", n, 100 * (after[n] - before[n]) / hz / span
    printf "\n" }' "$work/threads0" "$work/threads1"
awk -v a="$anon_kb" -v f="$file_kb" -v e="$((e1 - e0))" -v t0="$t0" -v t1="$t1" 'BEGIN {
  printf "agent resident at the end: %.1f MiB anonymous (heap, stacks), %.1f MiB file pages (program, libraries)\n", a / 1024, f / 1024
  printf "echo requests sent in the namespace: %.2f a second (fping alone: 8)\n", e / (t1 - t0) }'
