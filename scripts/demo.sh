#!/usr/bin/env bash
# Builds everything, then runs the agent with the example configuration
# against the local receiver over HTTPS (a throw-away test CA, trusted by
# the agent through SSL_CERT_FILE only). Signed uploads show up below once
# a minute, at second 0. Ctrl-C stops both.
#
#   scripts/demo.sh            (DEMO_PORT=18443 to pick another port)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
port="${DEMO_PORT:-18443}"
run="$root/run/demo"

bash "$root/scripts/setup.sh"
# The release configuration, in a directory of its own so that a
# developer's build keeps its settings.
build="$root/build-release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" -j2 agent receiver

mkdir -p "$run"
cp "$root/conf/conf.json" "$root/conf/conf_wub.json" "$root/conf/logs_config.xml" "$run/"
printf '{\n  "Endpoint": "https://127.0.0.1:%s"\n}\n' "$port" >"$run/conf_jov.json"
[ -f "$run/tls/ca.crt" ] || bash "$root/scripts/make-cert.sh" "$run/tls"

pids=()
stop() {
  trap - INT TERM EXIT
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  echo "demo: stopped (agent log: $run/logs/agent.log, records: $run/records.jsonl)"
  exit 0
}
trap stop INT TERM EXIT

"$build/receiver" --port "$port" --conf "$run/conf.json" \
  --cert "$run/tls/server.crt" --key "$run/tls/server.key" --records "$run/records.jsonl" &
pids+=($!)
sleep 0.5
(cd "$run" && SSL_CERT_FILE="$run/tls/ca.crt" exec "$build/agent" >"$run/agent.out" 2>&1) &
pids+=($!)

echo "demo: agent (pid ${pids[1]}) uploads to https://127.0.0.1:$port; its output: $run/agent.out"
echo "demo: one line per record below, every minute at second 0. Ctrl-C stops both."
wait
