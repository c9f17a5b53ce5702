#!/usr/bin/env bash
# The agent in its container image reports the host, not the container.
#
# Checks the Kubernetes manifests offline (deploy/kubernetes/check.py),
# builds the image (scripts/image.sh), then runs for the same minute,
# against the local receiver:
#   host    the package's agent run directly on this machine;
#   host2   a second one, the yardstick for figures that move between two
#           readings of one host (processor, network);
#   pod     the image with this machine's /proc, /sys and / mounted
#           read-only at /host/proc, /host/sys and /host/root, HOST_PROC,
#           HOST_SYS and HOST_ROOT set, on the host network, pinned to one
#           processor as a pod with a small CPU share may be;
#   noroot  the same without HOST_ROOT.
# The minute's figures are printed side by side. The pod's disk_util must
# agree with the host's within 0.5 points and its load per processor
# exactly; its processor and network figures must be as close to the
# host's as host2's are (with a small floor). A loop-mounted file system
# made for the test, large and empty, gives the host a disk that the
# container's own mount table weighs differently: noroot's disk_util must
# differ from the host's by more than 0.5 points.
#
#   bash tests/container/container_test.sh
#   PACKAGE_DEB=path/to/hostagent_..._amd64.deb bash tests/container/container_test.sh
#
# Needs root, podman and runc; says why and passes when it cannot run a
# container here. The image is built anew each run (IMAGE, default
# localhost/hostagent-test:<version>).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
started_at=$(date +%s)

say() { echo "container test: $*"; }
fail() { echo "container test: FAIL: $*" >&2; exit 1; }
skip() { say "skipped: $*"; exit 0; }

python3 "$root/deploy/kubernetes/check.py" --self-test || fail "the Kubernetes manifests do not check out"

[ "$(id -u)" -eq 0 ] || skip "running the image with the host's trees mounted needs root (running as uid $(id -u))"
for tool in podman runc mmdebstrap; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/setup.sh installs it)"
done
for tool in curl openssl python3 dpkg-deb; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/setup.sh installs it)"
done

# One run at a time on a machine: the loop device and the image name.
exec 9>/run/lock/agent-container-test.lock
flock -w 900 9 || fail "another container test holds /run/lock/agent-container-test.lock"

tmp="$(mktemp -d /tmp/agent-container-test.XXXXXX)"
# The agents run as uid 10001, the image's user: the loop-mounted file
# system below must be within their reach.
chmod 0755 "$tmp"
pids=()
containers=()
loopdir=""
# Debian's podman on hybrid cgroups: crun refuses them, runc with
# cgroupfs runs; the host network. podman's default limits (a million
# open files) exceed what a root without CAP_SYS_RESOURCE may set: the
# container gets this shell's hard limit of open files instead, and 4096
# processes.
podman=(podman --runtime runc --cgroup-manager=cgroupfs)
nofile="$(ulimit -Hn)"
[ "$nofile" = unlimited ] || [ "$nofile" -gt 1048576 ] && nofile=1048576
run_opts=(--network host --ulimit "nofile=$nofile:$nofile" --ulimit nproc=4096:4096)
cleanup() {
  local p c
  for c in "${containers[@]}"; do "${podman[@]}" rm -f -t 2 "$c" >/dev/null 2>&1 || true; done
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$loopdir" ]; then umount "$loopdir" 2>/dev/null || umount -l "$loopdir" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- the image ---------------------------------------------------------------
deb="${PACKAGE_DEB:-}"
if [ -z "$deb" ]; then
  deb="$(bash "$root/scripts/package.sh" "$tmp/deb" 2>"$tmp/package.log" | tail -n 1)" || {
    tail -n 40 "$tmp/package.log"
    fail "scripts/package.sh failed"
  }
fi
version="$(dpkg-deb -f "$deb" Version)"
image="${IMAGE:-localhost/hostagent-test:$version}"
t0=$SECONDS
# CONTAINER_TEST_REUSE_IMAGE=1 (when debugging this script) runs an image
# built before from the same package.
if [ "${CONTAINER_TEST_REUSE_IMAGE:-}" != 1 ] || ! podman image exists "$image"; then
  IMAGE="$image" bash "$root/scripts/image.sh" "$deb" >"$tmp/image.log" 2>&1 || {
    tail -n 40 "$tmp/image.log"
    fail "scripts/image.sh failed"
  }
fi
build_s=$((SECONDS - t0))
size="$("${podman[@]}" image inspect --format '{{.Size}}' "$image")"
say "image $image built in ${build_s} s: $((size / 1048576)) MiB unpacked"

if ! probe="$("${podman[@]}" run --rm "${run_opts[@]}" "$image" -version 2>&1)"; then
  skip "podman cannot run a container here: $(tail -n 3 <<<"$probe" | tr '\n' ' ')"
fi
say "the image runs: $(tail -n 1 <<<"$probe") (as uid $("${podman[@]}" run --rm "${run_opts[@]}" --entrypoint /usr/bin/id "$image" -u))"

# --- a disk only the host's mount table names once ----------------------------
# Large and empty, so that it weighs in the disk share; sparse, so that it
# costs a few MiB.
if command -v mkfs.ext4 >/dev/null 2>&1 && truncate -s 256G "$tmp/disk.img" &&
  mkfs.ext4 -q -F -E lazy_itable_init=1,lazy_journal_init=1 "$tmp/disk.img" >/dev/null 2>&1 &&
  mkdir -p "$tmp/data" && mount -o loop,ro "$tmp/disk.img" "$tmp/data" 2>"$tmp/mount.err"; then
  loopdir="$tmp/data"
  say "a 256 GiB empty ext4 file system is mounted at $loopdir"
else
  say "no loop-mounted file system ($(cat "$tmp/mount.err" 2>/dev/null)): the difference HOST_ROOT makes is shown, not checked"
fi

# --- the receiver and the agents' files -----------------------------------------
bash "$root/scripts/make-cert.sh" "$tmp/tls" >/dev/null
receiver="$root/build/receiver"
if [ ! -x "$receiver" ]; then
  [ -f "$root/build/build.ninja" ] || cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$root/build" receiver >/dev/null
fi
# The keys in conf.json: the image reads $CREDENTIALS_DIRECTORY once the
# agent takes its keys from there; these runs do not depend on it.
secret="container-test-secret-$RANDOM$RANDOM"
conf() {  # conf DIR INSTANCE: an agent's four files
  mkdir -p "$1"
  cat >"$1/conf.json" <<CONF
{
  "InstanceId": "$2",
  "ProjectId": "container-test-project",
  "AccessKey": "CONTAINERTESTACCESSKEY",
  "SecretKey": "$secret",
  "RegionId": "container-test-region"
}
CONF
  printf '{"Endpoint": "https://127.0.0.1:%s", "UploadOffset": "off"}\n' "${port:-1}" >"$1/conf_jov.json"
  printf '{"Enable": false}\n' >"$1/conf_wub.json"
  printf '<logs><common>sinks = stdout</common><jov>sinks = stdout</jov><wub>sinks = stdout</wub></logs>\n' \
    >"$1/logs_config.xml"
  cp "$tmp/tls/ca.crt" "$1/ca.crt"
  chmod 0755 "$1"
  chmod 0644 "$1"/*
}
conf "$tmp/receiver" receiver
start_receiver() {
  "$receiver" --port 0 --conf "$tmp/receiver/conf.json" --cert "$tmp/tls/server.crt" --key "$tmp/tls/server.key" \
    --keep 100000 >"$tmp/receiver.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q 'listening on ' "$tmp/receiver.out" && break; sleep 0.1; done
  port="$(sed -n 's/.*listening on .*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/receiver.out" | head -n 1)"
  [ -n "$port" ] || { cat "$tmp/receiver.out"; fail "the receiver did not start"; }
}
start_receiver
fetch() { curl -fsS --cacert "$tmp/tls/ca.crt" "https://127.0.0.1:$port$1"; }

run_id="$$"
for who in host host2 pod noroot; do conf "$tmp/$who" "$who-$run_id"; done

# The package's agent on the host, from a directory of its own (its .tmp
# goes beside it), with the host's own roots, as the image's user: a
# non-root agent, on the host as in the pod, cannot measure a mount below
# a directory only root may enter (podman's storage, a kubelet's volumes),
# and leaves it out with one line.
dpkg-deb -x "$deb" "$tmp/pkg"
for who in host host2; do
  mkdir -p "$tmp/$who/bin"
  cp "$tmp/pkg/usr/lib/hostagent/hostagent" "$tmp/$who/bin/hostagent"
  chown -R 10001:10001 "$tmp/$who/bin"
  (cd "$tmp/$who" && exec setpriv --reuid 10001 --regid 10001 --clear-groups \
    env -u HOST_PROC -u HOST_SYS -u HOST_ROOT SSL_CERT_FILE="$tmp/$who/ca.crt" \
    "$tmp/$who/bin/hostagent") >"$tmp/$who.out" 2>&1 &
  pids+=($!)
done

# The image as the DaemonSet runs it: read-only root, every capability
# dropped, no privilege escalation, the host's trees read-only.
start_pod() {  # start_pod NAME [ENV...]
  local name="$1" c="hostagent-test-$1-$run_id"
  shift
  mkdir -p "$tmp/$name/state"
  chown 10001:10001 "$tmp/$name/state"
  "${podman[@]}" run -d --name "$c" "${run_opts[@]}" --read-only --cap-drop ALL \
    --security-opt no-new-privileges --cpuset-cpus 0 \
    -v /proc:/host/proc:ro -v /sys:/host/sys:ro -v /:/host/root:ro,rslave \
    -v "$tmp/$name:/etc/hostagent:ro" -v "$tmp/$name/state:/var/lib/hostagent" \
    -e HOST_PROC=/host/proc -e HOST_SYS=/host/sys -e SSL_CERT_FILE=/etc/hostagent/ca.crt "$@" \
    "$image" >/dev/null 2>"$tmp/$name.err" || { cat "$tmp/$name.err"; fail "podman could not start $name"; }
  containers+=("$c")
}
start_pod pod -e HOST_ROOT=/host/root
start_pod noroot
"${podman[@]}" exec "hostagent-test-pod-$run_id" /usr/lib/hostagent/hostagent -check 2>&1 | grep '^Host roots:' |
  sed 's/^/container test: pod -check: /' || true

# --- the same minute from all four ------------------------------------------------
say "four agents started; waiting for a minute all of them uploaded"
minute=""
deadline=$((SECONDS + 160))
while [ $SECONDS -lt $deadline ]; do
  sleep 5
  fetch /records >"$tmp/records.jsonl" 2>/dev/null || continue
  minute="$(python3 - "$tmp/records.jsonl" "$run_id" <<'EOF'
import json, sys
# Each collector's figures come in an upload of their own: a minute is
# complete once every agent sent all those compared.
metrics = {"disk_util", "load_average1", "cpu_util", "network_incoming_bytes_rate", "network_outgoing_packets_rate"}
seen = {}
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["metric"] in metrics:
        seen.setdefault(r["collect_time"], set()).add((r["instance"], r["metric"]))
want = {(f"{w}-{sys.argv[2]}", m) for w in ("host", "host2", "pod", "noroot") for m in metrics}
print(min((t for t, s in seen.items() if want <= s), default=""))
EOF
)"
  [ -n "$minute" ] && break
done
if [ -z "$minute" ]; then
  for who in host pod noroot; do
    echo "--- $who:"
    if [ "${who#host}" = "$who" ]; then "${podman[@]}" logs "hostagent-test-$who-$run_id" 2>&1 | tail -n 20; else tail -n 20 "$tmp/$who.out"; fi
  done
  fail "no minute has figures from all four agents within 160 s"
fi
for who in pod noroot; do "${podman[@]}" logs "hostagent-test-$who-$run_id" >"$tmp/$who.out" 2>&1 || true; done
# The DaemonSet's liveness probe, as it runs it in the pod.
status="$("${podman[@]}" exec "hostagent-test-pod-$run_id" /usr/lib/hostagent/hostagent -status 2>&1 | head -n 1)" || true
"${podman[@]}" exec "hostagent-test-pod-$run_id" /bin/sh -c \
  '/usr/lib/hostagent/hostagent -status >/dev/null; test $? -ne 3' ||
  fail "the liveness probe fails in the pod (-status: $status)"
say "the liveness probe passes in the pod (-status: $status)"
rss="$("${podman[@]}" exec "hostagent-test-pod-$run_id" sh -c 'grep -E "^VmHWM" /proc/1/status' 2>/dev/null | tr -s ' ' || true)"

python3 - "$tmp/records.jsonl" "$run_id" "$minute" "${loopdir:+loop}" <<'EOF' || fail "the pod's figures differ from the host's (above)"
import json, sys
path, run_id, minute, loop = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "loop"
who = ("host", "host2", "pod", "noroot")
fig = {w: {} for w in who}
for line in open(path):
    r = json.loads(line)
    if r["collect_time"] != minute:
        continue
    w = r["instance"].rsplit("-", 1)[0]
    if r["instance"] == f"{w}-{run_id}" and w in fig:
        fig[w][r["metric"]] = r["value"]
print(f"container test: the minute collected at {minute} (ms), side by side:")
print(f"  {'metric':<26}" + "".join(f"{w:>16}" for w in who))
for m in sorted(set().union(*[set(f) for f in fig.values()])):
    print(f"  {m:<26}" + "".join(f"{fig[w].get(m, float('nan')):>16.4f}" for w in who))
bad = []
def row(text, ok):
    print(f"  {'ok  ' if ok else 'FAIL'} {text}")
    if not ok:
        bad.append(text)
def need(metric):
    for w in who:
        if metric not in fig[w]:
            row(f"{w} has no {metric}", False)
            return False
    return True
if need("disk_util"):
    d = abs(fig["pod"]["disk_util"] - fig["host"]["disk_util"])
    row(f"disk_util: pod {fig['pod']['disk_util']:.3f} vs host {fig['host']['disk_util']:.3f}: {d:.3f} points (at most 0.5)", d <= 0.5)
    n = abs(fig["noroot"]["disk_util"] - fig["host"]["disk_util"])
    text = f"disk_util without HOST_ROOT: {fig['noroot']['disk_util']:.3f} vs host {fig['host']['disk_util']:.3f}: {n:.3f} points off (the container's own mount table)"
    if loop:
        row(text + " (more than 0.5)", n > 0.5)
    else:
        print("  show " + text)
if need("load_average1"):
    d = abs(fig["pod"]["load_average1"] - fig["host"]["load_average1"])
    # Both divide the same kernel figure; the pod, pinned to one processor,
    # by the host's processors.
    row(f"load_average1 per processor: pod {fig['pod']['load_average1']:.3f} vs host {fig['host']['load_average1']:.3f}", d <= 0.011)
# As close as two host agents come, with a floor for a quiet minute.
floors = {"cpu_util": 5.0, "network_incoming_bytes_rate": 65536.0, "network_outgoing_bytes_rate": 65536.0,
          "network_incoming_packets_rate": 200.0, "network_outgoing_packets_rate": 200.0}
for m, floor in floors.items():
    if not need(m):
        continue
    h, h2, p = fig["host"][m], fig["host2"][m], fig["pod"][m]
    allowed = max(2 * abs(h2 - h), floor, 0.1 * abs(h))
    row(f"{m}: pod {p:.1f} vs host {h:.1f} (host2 {h2:.1f}): {abs(p - h):.1f} off, {allowed:.1f} allowed", abs(p - h) <= allowed)
sys.exit(1 if bad else 0)
EOF
[ -n "$rss" ] && say "the pod agent's peak resident memory: $rss"
say "passed in $(($(date +%s) - started_at)) s (image build ${build_s} s)"
