#!/usr/bin/env bash
# Runs the agent against the local receiver over HTTPS (test CA) and
# reports its footprint once a minute: peak and current resident memory
# (VmHWM, VmRSS), private memory (RssAnon), proportional set (Pss), the
# thread count, and the CPU time used in that minute in nanoseconds, read
# from the process CPU clock (all threads, finished ones included).
#
#   scripts/footprint.sh            10 minutes
#   DURATION=180 scripts/footprint.sh
#   SPOOL=1 scripts/footprint.sh    with a spool (in the run's directory)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
duration="${DURATION:-600}"
build="${BUILD_DIR:-$root/build}"
[ -x "$build/agent" ] && [ -x "$build/receiver" ] || ninja -C "$build" -j2 agent receiver

work="$(mktemp -d /tmp/footprint.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bash "$root/scripts/make-cert.sh" "$work/tls" >/dev/null
cp "$root/conf/conf.json" "$root/conf/conf_wub.json" "$root/conf/logs_config.xml" "$work/"
"$build/receiver" --port 0 --conf "$work/conf.json" --cert "$work/tls/server.crt" --key "$work/tls/server.key" \
  >"$work/receiver.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q "listening on" "$work/receiver.out" && break; sleep 0.1; done
port="$(sed -n 's/.*listening on https:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/receiver.out")"
[ -n "$port" ] || { echo "footprint: receiver did not start" >&2; cat "$work/receiver.out" >&2; exit 1; }
spool=""
[ -z "${SPOOL:-}" ] || spool=',
  "Spool": {"Dir": "spool"}'
printf '{\n  "Endpoint": "https://127.0.0.1:%s"%s\n}\n' "$port" "$spool" >"$work/conf_jov.json"

(cd "$work" && SSL_CERT_FILE="$work/tls/ca.crt" exec "$build/agent" >"$work/agent.out" 2>&1) &
agent=$!
pids+=("$agent")
sleep 1

# The CPU clock of another process: clock id (~pid << 3) | 2 (scheduler
# time of the whole thread group), read with clock_gettime.
cpu_ns() { python3 -c "import time,sys; print(time.clock_gettime_ns(((~int(sys.argv[1])) << 3) | 2))" "$1"; }
field() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$agent/status"; }
pss() { awk '$1 == "Pss:" { print $2 }' "/proc/$agent/smaps_rollup"; }

printf '%-7s %9s %9s %9s %9s %8s %14s %9s\n' minute VmHWM_kB VmRSS_kB RssAnon_kB Pss_kB threads cpu_ns/min uploads
start_cpu="$(cpu_ns "$agent")"
prev="$start_cpu"
minutes=$(( (duration + 59) / 60 ))
for m in $(seq 1 "$minutes"); do
  sleep 60
  kill -0 "$agent" 2>/dev/null || { echo "footprint: agent ended early" >&2; tail -20 "$work/agent.out" >&2; exit 1; }
  now="$(cpu_ns "$agent")"
  uploads="$(grep -c "Send metric success" "$work/agent.out" || true)"
  printf '%-7s %9s %9s %9s %9s %8s %14s %9s\n' "$m" "$(field VmHWM)" "$(field VmRSS)" "$(field RssAnon)" "$(pss)" \
    "$(field Threads)" "$((now - prev))" "$uploads"
  prev="$now"
done
total=$((prev - start_cpu))
echo "footprint: ${minutes} min, CPU ${total} ns in total, $((total / minutes)) ns per minute on average;" \
  "$(grep -c "Send metric success" "$work/agent.out" || true) uploads accepted," \
  "$(grep -c "request error\|Failed to send" "$work/agent.out" || true) failed"
