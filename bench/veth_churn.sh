#!/bin/bash
# Measures the network rates of a private network namespace while a veth
# pair carrying traffic is deleted and created again and again under the
# collector, so that interfaces come and go between its two readings.
# Every figure must stay physically possible (the soak driver checks and
# exits 1 otherwise). Frames are raw Ethernet frames sent into the pair
# inside the namespace: nothing is addressed and nothing leaves the host.
#
# Needs root (network namespaces), iproute2 and python3.
#   bench/veth_churn.sh [soak-binary] [runs]
# Defaults: build/bench/live_collect_soak, 20 runs (about 20 seconds).
set -euo pipefail

soak=${1:-build/bench/live_collect_soak}
runs=${2:-20}
ns=agentfig-$$

[ -x "$soak" ] || { echo "no soak driver at $soak" >&2; exit 2; }

python=$(command -v /usr/bin/python3 || command -v python3)
work=$(mktemp -d)
churn_pid=
cleanup() {
  if [ -n "$churn_pid" ]; then
    kill "$churn_pid" 2>/dev/null || true
    wait "$churn_pid" 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
ip -n "$ns" link set lo up

# Floods broadcast frames out of va (they arrive on vb) until the link goes;
# leaves a mark once the first frame is out.
flood='
import socket, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("va", 0))
frame = b"\xff" * 6 + b"\x02\x00\x00\x00\x00\x01" + b"\x88\xb5" + bytes(1000)
s.send(frame)
open(sys.argv[1], "w").close()
end = time.time() + 5
try:
    while time.time() < end:
        s.send(frame)
except OSError:
    pass
'

churn() {
  while true; do
    ip -n "$ns" link add va type veth peer name vb
    ip -n "$ns" link set va up
    ip -n "$ns" link set vb up
    rm -f "$work/sending"
    ip netns exec "$ns" "$python" -c "$flood" "$work/sending" &
    local sender=$!
    while [ ! -e "$work/sending" ] && kill -0 "$sender" 2>/dev/null; do sleep 0.05; done
    sleep "$((RANDOM % 3)).$((RANDOM % 10))"
    ip -n "$ns" link del va   # takes vb with it, frames still flowing
    wait "$sender" || true
    sleep "0.$((RANDOM % 5))"
  done
}
churn >/dev/null 2>&1 &
churn_pid=$!

status=0
ip netns exec "$ns" "$soak" "$runs" net || status=$?
exit "$status"
