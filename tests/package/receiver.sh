# Sourced by the package tests: the local receiver they upload to.

# start_receiver CONF [OUT]: starts the receiver (binary $receiver) on an
# ephemeral port with the keys of CONF and $tmp/tls's certificate, and sets
# $port; its output goes to OUT (by default $tmp/receiver.out), its pid
# into pids.
start_receiver() {
  local out="${2:-$tmp/receiver.out}"
  "$receiver" --port 0 --conf "$1" --cert "$tmp/tls/server.crt" --key "$tmp/tls/server.key" \
    >"$out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q 'listening on ' "$out" && break; sleep 0.1; done
  port="$(sed -n 's/.*listening on .*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out" | head -n 1)"
  [ -n "$port" ] || { cat "$out"; fail "the receiver did not start"; }
}

# await_upload PID: waits until
# the local receiver on $port, trusted through $tmp/tls/ca.crt, has accepted
# an upload and holds records of $instance; fails (with the agent's output
# from $tmp/agent.out) otherwise, or when PID ends first. The first upload
# follows the next minute's collection, up to 60 s after the start; under
# qemu on a machine busy with the other lanes the collection, the TLS
# handshake and the signing may take tens of seconds more, so the wait
# covers a whole second minute.
upload_wait=150
fetch() { fetch_from "$port" "$1"; }
fetch_from() { curl -fsS --cacert "$tmp/tls/ca.crt" "https://127.0.0.1:$1$2"; }
await_upload() {
  local pid="$1" accepted=""
  local started=$SECONDS
  while [ $((SECONDS - started)) -lt "$upload_wait" ]; do
    if fetch /uploads 2>/dev/null | grep -q '"status":201'; then accepted=yes; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  if [ -z "$accepted" ]; then
    cat "$tmp/agent.out"; fetch /uploads || true
    echo "--- the receiver's output:"; cat "$tmp/receiver.out" || true
    fail "no upload was accepted within $upload_wait s (waited $((SECONDS - started)) s)"
  fi
  say "first upload accepted $((SECONDS - started)) s after the agent started"
  fetch /records | grep -q "\"$instance\"" || fail "the accepted records do not carry the configured instance"
}
