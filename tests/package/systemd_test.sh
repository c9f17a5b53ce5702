#!/usr/bin/env bash
# The Debian package under a real service manager: a Debian 12 root (built
# by scripts/debian-root.sh from Debian's packages, kept under build/ and
# rebuilt when missing) booted with systemd as PID 1 in systemd-nspawn. The
# package is installed there and its unit driven, with its whole sandbox,
# against local receivers on the host's loopback (the container shares the
# host's network):
#   credentials  conf.json without keys; the access key by LoadCredential=,
#                the secret key by LoadCredentialEncrypted= (encrypted in
#                the container with systemd-creds); -check names them
#   start        READY (systemctl start returns), then a STATUS line once
#                the first minute's uploads, signed with those keys, are in
#   reload       conf_jov.json changed (another receiver, an upload offset);
#                `systemctl reload` works on a system without procps
#   stop         heartbeat in the journal, the waiting samples spooled
#   start again  the spooled samples replayed, to the new receiver
#   watchdog     kill -STOP on the main process: restarted (NRestarts grows)
#   upgrade      the same package again: configuration and drop-ins kept
#   purge        nothing of the package left
# and no key in the journal, the state record, -status or -check.
# For a short run a test drop-in shortens WatchdogSec to 10 s (and
# TimeoutAbortSec to 5 s); the rest of the unit is as shipped.
#
#   bash tests/package/systemd_test.sh
#   PACKAGE_DEB=path/to/hostagent_..._amd64.deb bash tests/package/systemd_test.sh
#   DEBIAN_ROOT=dir  the container's root (default build/debian-root)
#
# Needs root, systemd-nspawn and mount namespaces; says why and passes when
# it cannot run.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
name=hostagent

t0=$(date +%s)
say() { echo "systemd test: $*"; }
step() { echo "systemd test: [$1] $2 (at $(( $(date +%s) - t0 )) s)"; }
fail() { echo "systemd test: FAIL: $*" >&2; exit 1; }
skip() { say "skipped: $*"; exit 0; }
# shellcheck source=tests/package/receiver.sh
. "$root/tests/package/receiver.sh"
# shellcheck source=tests/package/nspawn.sh
. "$root/tests/package/nspawn.sh"

container_preflight mmdebstrap nsenter pgrep curl openssl flock

tmp="$(mktemp -d /tmp/agent-systemd-test.XXXXXX)"
chmod 0755 "$tmp"
pids=()
cleanup() {
  local p
  container_stop
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- the container's root and the package -----------------------------------
droot="${DEBIAN_ROOT:-$root/build/debian-root}"
bash "$root/scripts/debian-root.sh" "$droot" >"$tmp/root.log" 2>&1 || { cat "$tmp/root.log"; fail "building the root"; }
say "$(grep '^debian-root:' "$tmp/root.log" | tail -n 1)"
if [ -n "${PACKAGE_DEB:-}" ]; then
  deb="$PACKAGE_DEB"
  [ -f "$deb" ] || fail "PACKAGE_DEB names no file: $deb"
else
  deb="$(bash "$root/scripts/package.sh" "$tmp/out" | tail -n 1)"
  [ -f "$deb" ] || fail "scripts/package.sh did not end with the package's path (got \"$deb\")"
fi
mkdir -p "$tmp/share"
cp "$deb" "$tmp/share/$name.deb"

receiver="$root/build/receiver"
if [ ! -x "$receiver" ]; then
  [ -f "$root/build/build.ninja" ] || cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$root/build" receiver >/dev/null
fi
bash "$root/scripts/make-cert.sh" "$tmp/tls" >/dev/null
cp "$tmp/tls/ca.crt" "$tmp/share/test-ca.crt"

# The keys: only the receivers and the credentials know them.
access_key="SYSTEMDTEST$RANDOM$RANDOM"
secret_key="systemd-test-secret-$RANDOM$RANDOM$RANDOM"
printf '{"ProjectId": "systemd-test-project", "RegionId": "systemd-test-region", "AccessKey": "%s", "SecretKey": "%s"}\n' \
  "$access_key" "$secret_key" >"$tmp/keys.json"
start_receiver "$tmp/keys.json" "$tmp/receiver1.out"
port1=$port
start_receiver "$tmp/keys.json" "$tmp/receiver2.out"
port2=$port
count_uploads() {  # count_uploads PORT: accepted uploads signed with the access key
  fetch_from "$1" /uploads 2>/dev/null | grep '"status":201' | grep -c "\"access_key\":\"$access_key\"" || true
}
await() {  # await SECONDS WHAT COMMAND...: until COMMAND succeeds
  local limit=$1 what=$2 started=$SECONDS
  shift 2
  until "$@"; do
    [ $((SECONDS - started)) -lt "$limit" ] || { diagnose; fail "$what: not within $limit s"; }
    sleep 1
  done
}
diagnose() {
  echo "--- the unit:"; container_run systemctl status --no-pager -l "$name" 2>&1 | tail -n 20 || true
  echo "--- its journal:"; container_run journalctl -u "$name" --no-pager -o short-precise 2>&1 | tail -n 60 || true
  echo "--- receiver 1:"; tail -n 5 "$tmp/receiver1.out" || true
  echo "--- receiver 2:"; tail -n 5 "$tmp/receiver2.out" || true
}
show() { container_run systemctl show -p "$1" --value "$name"; }
journal() { container_run journalctl -u "$name" --no-pager -o cat; }

# --- boot ------------------------------------------------------------------
step boot "booting $droot with systemd as PID 1"
container_boot "$droot" "agent-systemd-$$" "$tmp/console.log" --bind-ro="$tmp/share:/mnt/test"
say "boot: $(container_run systemctl is-system-running || true), $(container_run sh -c 'systemd --version | head -n 1')"
! container_run test -e /bin/kill || fail "the container has /bin/kill: it is meant to be minimal"

# --- install ---------------------------------------------------------------
# What the system looks like without the package: purge must come back to
# it. Entries named after it or owned by no known user or group, and the
# user and group files.
snapshot() {
  container_run sh -c "find /etc /var /usr/lib /usr/share/doc -xdev \\( -name '*$name*' -o -nouser -o -nogroup \\) -print 2>/dev/null | sort; cat /etc/passwd /etc/group /etc/shadow /etc/gshadow"
}
snapshot >"$tmp/before"
container_run dpkg -i /mnt/test/$name.deb >"$tmp/install.log" 2>&1 </dev/null || { cat "$tmp/install.log"; fail "dpkg -i"; }
# A private CA, as an operator adds one.
container_run cp /mnt/test/test-ca.crt /usr/local/share/ca-certificates/agent-test-ca.crt
container_run update-ca-certificates >/dev/null 2>&1 || fail "update-ca-certificates"
step install "package installed; /bin/kill absent"

# --- credentials -------------------------------------------------------------
# conf.json without keys; the access key as a root-only file, the secret
# key encrypted with the container's host key, each given to the unit by
# a drop-in, as the README tells.
instance="systemd-test-$$"
container_run sh -c "cat >/etc/$name/conf.json" <<CONF
{
  "InstanceId": "$instance",
  "ProjectId": "systemd-test-project",
  "RegionId": "systemd-test-region"
}
CONF
jov() {  # jov PORT [OFFSET]: conf_jov.json for that receiver
  local offset=""
  [ -n "${2:-}" ] && offset=",
  \"UploadOffset\": $2"
  container_run sh -c "cat >/etc/$name/conf_jov.json" <<JOV
{
  "Endpoint": "https://127.0.0.1:$1",
  "Spool": {}$offset
}
JOV
}
jov "$port1"
container_run install -d -m 0700 /etc/credstore /etc/credstore.encrypted
printf '%s\n' "$access_key" | container_run sh -c "umask 077; cat >/etc/credstore/$name.access-key"
printf '%s' "$secret_key" | container_run systemd-creds encrypt --name=secret-key - \
  "/etc/credstore.encrypted/$name.secret-key" 2>"$tmp/creds.err" || { cat "$tmp/creds.err"; fail "systemd-creds encrypt"; }
! container_run grep -qF "$secret_key" "/etc/credstore.encrypted/$name.secret-key" || fail "the encrypted credential holds the secret in clear"
container_run mkdir -p "/etc/systemd/system/$name.service.d"
container_run sh -c "cat >/etc/systemd/system/$name.service.d/credentials.conf" <<DROPIN
[Service]
LoadCredential=access-key:/etc/credstore/$name.access-key
LoadCredentialEncrypted=secret-key:/etc/credstore.encrypted/$name.secret-key
DROPIN
# The test's own: a short watchdog, so that its restart comes quickly.
container_run sh -c "cat >/etc/systemd/system/$name.service.d/zz-test.conf" <<DROPIN
[Service]
WatchdogSec=10s
TimeoutAbortSec=5s
DROPIN
container_run systemctl daemon-reload
step credentials "conf.json without keys; access-key by LoadCredential=, secret-key by LoadCredentialEncrypted="

# --- start -------------------------------------------------------------------
container_run systemctl enable "$name" >/dev/null 2>&1 || fail "systemctl enable"
started=$SECONDS
container_run systemctl start "$name" || { diagnose; fail "systemctl start"; }
[ "$(show ActiveState)" = active ] || { diagnose; fail "not active after start"; }
status_text="$(show StatusText)"
case "$status_text" in starting:* | ok:*) ;; *) diagnose; fail "STATUS after READY: \"$status_text\"" ;; esac
step start "READY after $((SECONDS - started)) s; STATUS \"$status_text\""
status_ok() { status_text="$(show StatusText)"; [ "${status_text%%:*}" = ok ] && [ "$(count_uploads "$port1")" -ge 1 ]; }
await 150 "a STATUS line saying the first minute's uploads were taken" status_ok
step start "STATUS \"$status_text\"; $(count_uploads "$port1") uploads signed with the credentials' keys accepted"
pid1="$(show MainPID)"

# -check, as root, with the running unit's credentials.
# Its exit status is not judged here: only what it says of the keys.
check_out="$(container_run sh -c "cd /etc/$name && CREDENTIALS_DIRECTORY=/run/credentials/$name.service /usr/lib/$name/$name -check" 2>&1)" || true
grep -qx "Access key: from the credential file /run/credentials/$name.service/access-key" <<<"$check_out" ||
  { echo "$check_out"; fail "-check does not say the access key is the credential's"; }
grep -qx "Secret key: from the credential file /run/credentials/$name.service/secret-key" <<<"$check_out" ||
  { echo "$check_out"; fail "-check does not say the secret key is the credential's"; }
step credentials "-check names both credential files"

# --- reload ------------------------------------------------------------------
# Another receiver, and the minute's samples held until second 30: the
# next collection's samples then wait in the queue for the stop below.
jov "$port2" 30
before1="$(count_uploads "$port1")"
reloaded_at=$(date +%s)
container_run systemctl reload "$name" || { diagnose; fail "systemctl reload"; }
reloaded() { journal | grep -q 'Reloaded conf_jov.json; it applies from the next upload'; }
await 20 "the reload in the journal" reloaded
! journal | grep -q 'Failed at step EXEC' || { diagnose; fail "ExecReload could not run"; }
[ "$(show MainPID)" = "$pid1" ] || fail "the reload restarted the agent"
step reload "systemctl reload: conf_jov.json reloaded, same process"

# --- stop: the waiting samples are spooled -------------------------------------
# Into the next minute, past its collection (second 0) and before the
# offset's second 30.
# A reload within 10 s of a minute's end may come after its collection:
# the minute after it is held then.
now=$(date +%s)
held=$(( ((reloaded_at + 10) / 60 + 1) * 60 ))  # that minute's collection
# held_uploads: the held minute's uploads the new receiver accepted.
held_uploads() {
  fetch_from "$port2" /uploads 2>/dev/null | grep '"status":201' | grep -o '"collect_time":[0-9]*' | cut -d: -f2 |
    awk -v lo=$((held * 1000)) -v hi=$(((held + 60) * 1000)) '$1 >= lo && $1 < hi' | wc -l
}
next=$((held + 8))
[ "$now" -lt "$next" ] && sleep $((next - now))
[ "$(count_uploads "$port1")" = "$before1" ] || fail "uploads still went to the old receiver after the reload"
[ "$(held_uploads)" = 0 ] || fail "the held minute's uploads went before the offset's second"
container_run systemctl stop "$name" || { diagnose; fail "systemctl stop"; }
journal >"$tmp/journal-stop"
grep -q '"status":"stopped"' "$tmp/journal-stop" || { diagnose; fail "no heartbeat record in the journal"; }
spooled="$(sed -n 's/.*] \([0-9]*\) pending samples spooled before the exit$/\1/p' "$tmp/journal-stop" | tail -n 1)"
if [ -z "$spooled" ] || [ "$spooled" -lt 1 ]; then diagnose; fail "no waiting samples were spooled at the stop"; fi
step stop "heartbeat in the journal; $spooled waiting samples spooled"

# --- start again: the spool is replayed, to the reloaded receiver ---------------
jov "$port2"
container_run systemctl start "$name" || { diagnose; fail "systemctl start (again)"; }
# The minute held back at the stop, by its collection time.
replayed() { [ "$(held_uploads)" -ge "$spooled" ]; }
await 90 "the $spooled spooled samples replayed" replayed
step start "again: the $spooled spooled samples replayed to the new receiver"

# --- watchdog --------------------------------------------------------------------
pid2="$(show MainPID)"
restarts="$(show NRestarts)"
container_run sh -c "kill -STOP $pid2"
restarted() { [ "$(show NRestarts)" -gt "$restarts" ] && [ "$(show ActiveState)" = active ] && [ "$(show MainPID)" != "$pid2" ] && [ "$(show MainPID)" != 0 ]; }
await 90 "a restart by the watchdog" restarted
journal | grep -qi 'watchdog timeout' || container_run journalctl --no-pager -o cat | grep -qi "$name.service: Watchdog timeout" ||
  { diagnose; fail "no watchdog timeout in the journal"; }
step watchdog "kill -STOP $pid2: the watchdog restarted it (NRestarts $restarts -> $(show NRestarts))"

# --- no key anywhere -----------------------------------------------------------------
status_out="$(container_run /usr/lib/$name/$name -status 2>&1 || true)"
for what in journal status; do
  case "$what" in
    journal) text="$(container_run journalctl --no-pager -o cat)" ;;
    status) text="$status_out
$(container_run cat /var/lib/$name/status.json)
$check_out" ;;
  esac
  ! grep -qF "$secret_key" <<<"$text" || fail "the secret key shows in the $what"
  ! grep -qF "$access_key" <<<"$text" || fail "the access key shows in the $what"
done
step keys "neither key in the journal, the state record, -status or -check"

# --- upgrade ---------------------------------------------------------------------------
pid3="$(show MainPID)"
container_run cat "/etc/$name/conf.json" "/etc/$name/conf_jov.json" >"$tmp/conf.before"
container_run dpkg -i /mnt/test/$name.deb >"$tmp/upgrade.log" 2>&1 </dev/null || { cat "$tmp/upgrade.log"; fail "dpkg -i (upgrade)"; }
container_run cat "/etc/$name/conf.json" "/etc/$name/conf_jov.json" | cmp -s - "$tmp/conf.before" || fail "the upgrade changed the configuration"
container_run test -f "/etc/systemd/system/$name.service.d/credentials.conf" || fail "the upgrade lost the drop-in"
upgraded() { [ "$(show ActiveState)" = active ] && [ "$(show MainPID)" != "$pid3" ] && [ "$(show MainPID)" != 0 ]; }
await 60 "restarted by the upgrade" upgraded
step upgrade "configuration, credentials and drop-ins kept; the service restarted"

# --- purge -------------------------------------------------------------------------------
# What the operator added goes first; then the package.
container_run rm -rf "/etc/systemd/system/$name.service.d" "/etc/credstore/$name.access-key" \
  "/etc/credstore.encrypted/$name.secret-key" /usr/local/share/ca-certificates/agent-test-ca.crt
container_run dpkg --purge "$name" >"$tmp/purge.log" 2>&1 </dev/null || { cat "$tmp/purge.log"; fail "dpkg --purge"; }
snapshot >"$tmp/after"
diff -u "$tmp/before" "$tmp/after" || fail "purge did not bring the system back (before -, after +)"
[ "$(container_run systemctl show -p LoadState --value "$name")" = not-found ] || fail "systemd still knows the unit"
step purge "nothing of the package left"
say "passed in $(( $(date +%s) - t0 )) s"
