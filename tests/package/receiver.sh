# Sourced by the package tests: the local receiver they upload to.

# start_receiver CONF: starts the receiver (binary $receiver) on an
# ephemeral port with the keys of CONF and $tmp/tls's certificate, and sets
# $port; its output goes to $tmp/receiver.out, its pid into pids.
start_receiver() {
  "$receiver" --port 0 --conf "$1" --cert "$tmp/tls/server.crt" --key "$tmp/tls/server.key" \
    >"$tmp/receiver.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q 'listening on ' "$tmp/receiver.out" && break; sleep 0.1; done
  port="$(sed -n 's/.*listening on .*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/receiver.out" | head -n 1)"
  [ -n "$port" ] || { cat "$tmp/receiver.out"; fail "the receiver did not start"; }
}

# await_upload PID: waits (80 s at most) until
# the local receiver on $port, trusted through $tmp/tls/ca.crt, has accepted
# an upload and holds records of $instance; fails (with the agent's output
# from $tmp/agent.out) otherwise, or when PID ends first.
fetch() { curl -fsS --cacert "$tmp/tls/ca.crt" "https://127.0.0.1:$port$1"; }
await_upload() {
  local pid="$1" accepted=""
  for _ in $(seq 80); do
    if fetch /uploads 2>/dev/null | grep -q '"status":201'; then accepted=yes; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  if [ -z "$accepted" ]; then
    cat "$tmp/agent.out"; fetch /uploads || true
    fail "no upload was accepted within 80 s"
  fi
  fetch /records | grep -q "\"$instance\"" || fail "the accepted records do not carry the configured instance"
}
