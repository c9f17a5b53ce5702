# Sourced by the package tests. await_upload PID: waits (80 s at most) until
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
