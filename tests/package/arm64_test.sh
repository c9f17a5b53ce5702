#!/usr/bin/env bash
# The arm64 package, cross-built on this machine: its agent must be an
# AArch64 executable, lintian must find no error or warning, and under
# qemu-user the agent must answer -version, upload a signed sample that the
# local receiver accepts within a real minute, and stop on SIGINT with a
# heartbeat record that says "os_arch":"arm64".
#
#   bash tests/package/arm64_test.sh
#   PACKAGE_DEB=path/to/hostagent_..._arm64.deb bash tests/package/arm64_test.sh
#
# Needs no root: the package is unpacked, not installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
name=hostagent

say() { echo "arm64 test: $*"; }
fail() { echo "arm64 test: FAIL: $*" >&2; exit 1; }
# shellcheck source=tests/package/receiver.sh
. "$root/tests/package/receiver.sh"

for tool in dpkg-deb dpkg-buildpackage lintian readelf curl openssl; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/setup.sh installs it)"
done
# arm64 programs run as they are on an arm64 machine, under qemu-user
# elsewhere; binfmt_misc is not assumed, so qemu is named. Its -L / takes the
# loader and libraries from this machine's multiarch arm64 packages.
run=()
if [ "$(uname -m)" != aarch64 ]; then
  command -v qemu-aarch64 >/dev/null 2>&1 || fail "qemu-aarch64 is missing (scripts/setup.sh installs qemu-user)"
  run=(qemu-aarch64 -L /)
fi

tmp="$(mktemp -d /tmp/agent-arm64-test.XXXXXX)"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- build -------------------------------------------------------------------
# PACKAGE_DEB names an arm64 package built already from this checkout (the
# test command builds it beside other work); otherwise it is built here.
start=$(date +%s)
if [ -n "${PACKAGE_DEB:-}" ]; then
  deb="$PACKAGE_DEB"
  [ -f "$deb" ] || fail "PACKAGE_DEB names no file: $deb"
else
  deb="$(bash "$root/scripts/package.sh" arm64 "$tmp/out" | tail -n 1)"
  [ -f "$deb" ] || fail "scripts/package.sh arm64 did not end with the package's path (got \"$deb\")"
fi
case "$(basename "$deb")" in
  "${name}_"*"_arm64.deb") ;;
  *) fail "the package is named $(basename "$deb"), want ${name}_<version>_arm64.deb" ;;
esac
[ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "Architecture is $(dpkg-deb -f "$deb" Architecture)"
if [ -n "${PACKAGE_DEB:-}" ]; then
  say "testing $(basename "$deb"), built before"
else
  say "built $(basename "$deb") in $(( $(date +%s) - start )) s"
fi

lintian --fail-on error,warning "$deb" >"$tmp/lintian" 2>&1 || { cat "$tmp/lintian"; fail "lintian"; }
say "lintian: no errors, no warnings"

dpkg-deb -x "$deb" "$tmp/tree"
agent="$tmp/tree/usr/lib/$name/$name"
machine="$(readelf -h "$agent" | sed -n 's/^ *Machine: *//p')"
[ "$machine" = AArch64 ] || fail "the agent is built for \"$machine\", want AArch64"
say "the agent is an AArch64 ELF executable"

# --- -version, then one real minute against the local receiver --------------
receiver="$root/build/receiver"
if [ ! -x "$receiver" ]; then
  [ -f "$root/build/build.ninja" ] || cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$root/build" receiver >/dev/null
fi
bash "$root/scripts/make-cert.sh" "$tmp/tls" >/dev/null
work="$tmp/work"
mkdir -p "$work" "$tmp/home"
# Its home is the directory of its executable (.tmp goes there).
cp "$agent" "$tmp/home/$name"
cp "$tmp/tree/etc/$name/conf_wub.json" "$tmp/tree/etc/$name/logs_config.xml" "$work/"

# -version answers after the start-up steps, the first of which loads
# logs_config.xml and says so.
version="$(dpkg-deb -f "$deb" Version)"
status=0
have="$(cd "$work" && "${run[@]}" "$tmp/home/$name" -version 2>"$tmp/version.err")" || status=$?
[ "$status" -eq 0 ] || fail "-version ended with status $status"
[ "$have" = "$(printf 'Load logs_config.xml success.\n%s' "$version")" ] ||
  fail "-version printed \"$have\", want the loading line and \"$version\""
[ ! -s "$tmp/version.err" ] || { cat "$tmp/version.err"; fail "-version wrote to standard error"; }
say "-version under ${run[*]:-the host}: ${have##*$'\n'}"

instance="arm64-test-$$"
cat >"$work/conf.json" <<CONF
{
  "InstanceId": "$instance",
  "ProjectId": "arm64-test-project",
  "AccessKey": "ARM64TESTACCESSKEY",
  "SecretKey": "arm64-test-secret-$RANDOM$RANDOM",
  "RegionId": "arm64-test-region"
}
CONF
start_receiver "$work/conf.json"
printf '{\n  "Endpoint": "https://127.0.0.1:%s"\n}\n' "$port" >"$work/conf_jov.json"

(cd "$work" && SSL_CERT_FILE="$tmp/tls/ca.crt" exec "${run[@]}" "$tmp/home/$name") >"$tmp/agent.out" 2>&1 &
pid=$!
pids+=("$pid")
say "agent (pid $pid) started; waiting for the minute's upload"
await_upload "$pid"

kill -INT "$pid"
for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 1; done
kill -0 "$pid" 2>/dev/null && fail "the agent did not end within 30 s of SIGINT"
status=0; wait "$pid" || status=$?
[ "$status" -eq 0 ] || { cat "$tmp/agent.out"; fail "the agent ended with status $status"; }
out="$(cat "$tmp/agent.out")"
grep -q 'Send metric success' <<<"$out" || fail "no 'Send metric success' in the agent's output"
grep -q 'Shutdown agent at: .*, signal is interrupt' <<<"$out" || fail "no shutdown line for SIGINT"
grep -q "\"instance_id\":\"$instance\",\"status\":\"stopped\"" <<<"$out" || { echo "$out"; fail "no heartbeat record"; }
grep -q '"os_arch":"arm64"' <<<"$out" || { grep instance_id <<<"$out"; fail "the heartbeat record does not say os_arch arm64"; }
say "signed upload accepted; SIGINT stopped it with status 0; heartbeat says os_arch arm64"
say "passed in $(( $(date +%s) - start )) s"
