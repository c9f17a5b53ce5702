#!/usr/bin/env bash
# The EL9 RPM under a real service manager: a Debian 12 root with Debian's
# rpm in it (scripts/debian-root.sh, kept in build/debian-root, the .deb's
# systemd test's root too, and rebuilt when missing), booted with systemd as PID 1 in systemd-nspawn.
# Inside, rpm installs the package (its %pre making the user with
# systemd-sysusers, its %post presetting the unit), then the unit as
# shipped, with its whole sandbox, starts under that systemd and uploads
# to a local receiver on the host's loopback (the container shares the
# host's network):
#   install   rpm -i in the container; the user, the modes, the helper calls
#   start     conf.json with keys, conf_jov.json at the receiver;
#             `systemctl start`, then STATUS ok once the first minute's
#             uploads, signed with those keys, are accepted
#   upgrade   rpm -U of the same package: the unit is marked and restarted
#             at the transaction's end; the edited configuration kept
#   erase     rpm -e: the unit stopped and disabled, its files gone
# What this proves: the payload and the scriptlets, under systemd. Not
# EL9's libraries, EL9's systemd or SELinux: the agent runs on Debian's
# glibc, libcurl and OpenSSL, under Debian's systemd 252 (as current EL9),
# with no SELinux policy.
#
# EL9's scriptlets call /usr/lib/systemd/systemd-update-helper, which
# Debian's systemd does not ship. A stand-in of this test's, doing what
# the EL9 one does with systemctl, is put in the container (and records
# each call); the calls EL9's systemd makes itself from its file triggers
# at a transaction's end (system-reload, system-reload-restart) the test
# makes after rpm, as that trigger would.
#
#   bash tests/package/rpm_systemd_test.sh PATH.rpm     (this machine's architecture)
#   RPM_DEBIAN_ROOT=dir  the container's root (default build/debian-root)
#
# Needs root, systemd-nspawn and mount namespaces; says why and passes when
# it cannot run.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
name=hostagent

t0=$(date +%s)
say() { echo "rpm test: systemd: $*"; }
step() { echo "rpm test: systemd: [$1] $2 (at $(($(date +%s) - t0)) s)"; }
fail() { echo "rpm test: systemd: FAIL: $*" >&2; exit 1; }
skip() { say "skipped: $*"; exit 0; }
# shellcheck source=tests/package/receiver.sh
. "$root/tests/package/receiver.sh"
# shellcheck source=tests/package/nspawn.sh
. "$root/tests/package/nspawn.sh"

[ $# -eq 1 ] && [ -f "$1" ] || fail "usage: $0 PATH.rpm (got \"$*\")"
pkg="$1"
container_preflight mmdebstrap nsenter pgrep curl openssl flock rpm
arch="$(rpm -qp --qf '%{ARCH}' "$pkg")"
[ "$arch" = "$(uname -m)" ] || skip "$(basename "$pkg") is for $arch; the container runs this machine's $(uname -m)"

tmp="$(mktemp -d /tmp/agent-rpm-systemd-test.XXXXXX)"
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
# Stopped by the caller: the container goes too.
trap 'exit 143' TERM INT

# --- the container's root, the package, the receiver ---------------------------
droot="${RPM_DEBIAN_ROOT:-$root/build/debian-root}"
bash "$root/scripts/debian-root.sh" "$droot" >"$tmp/root.log" 2>&1 || { cat "$tmp/root.log"; fail "building the root"; }
say "$(grep '^debian-root:' "$tmp/root.log" | tail -n 1)"
mkdir -p "$tmp/share"
cp "$pkg" "$tmp/share/$name.rpm"

receiver="$root/build/receiver"
if [ ! -x "$receiver" ]; then
  [ -f "$root/build/build.ninja" ] || cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$root/build" receiver >/dev/null
fi
bash "$root/scripts/make-cert.sh" "$tmp/tls" >/dev/null
cp "$tmp/tls/ca.crt" "$tmp/share/test-ca.crt"

instance="rpm-systemd-test-$$"
access_key="RPMSYSTEMDTEST$RANDOM$RANDOM"
secret_key="rpm-systemd-test-secret-$RANDOM$RANDOM$RANDOM"
cat >"$tmp/conf.json" <<CONF
{
  "InstanceId": "$instance",
  "ProjectId": "rpm-systemd-test-project",
  "AccessKey": "$access_key",
  "SecretKey": "$secret_key",
  "RegionId": "rpm-systemd-test-region"
}
CONF
start_receiver "$tmp/conf.json"
count_uploads() {  # accepted uploads signed with the access key
  fetch /uploads 2>/dev/null | grep '"status":201' | grep -c "\"access_key\":\"$access_key\"" || true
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
  echo "--- the helper's calls:"; helper_calls || true
  echo "--- the receiver:"; tail -n 5 "$tmp/receiver.out" || true
}
show() { container_run systemctl show -p "$1" --value "$name"; }
helper_calls() { container_run cat /run/update-helper.calls 2>/dev/null || true; }

# --- boot --------------------------------------------------------------------------
step boot "booting $droot with systemd as PID 1"
container_boot "$droot" "agent-rpm-$$" "$tmp/console.log" --bind-ro="$tmp/share:/mnt/test"
say "boot: $(container_run systemctl is-system-running || true), $(container_run sh -c 'systemd --version | head -n 1'), $(container_run rpm --version)"
container_run test -x /usr/bin/systemd-sysusers || fail "the container has no systemd-sysusers for %pre"
! container_run test -e /usr/lib/systemd/systemd-update-helper ||
  fail "the container's systemd has a systemd-update-helper: the stand-in below would replace it"

# The stand-in for EL9's systemd-update-helper (Debian's systemd has
# none): the same systemctl calls, each call recorded. /usr/lib is on the
# container's throw-away layer.
container_run sh -c 'cat >/usr/lib/systemd/systemd-update-helper && chmod 0755 /usr/lib/systemd/systemd-update-helper' <<'HELPER'
#!/bin/sh
# Stand-in for EL9's systemd-update-helper: what it does for system units.
echo "$*" >>/run/update-helper.calls
command="$1"
shift
case "$command" in
  install-system-units) systemctl --no-reload preset "$@" ;;
  remove-system-units) systemctl --no-reload disable --now "$@" ;;
  mark-restart-system-units) for unit in "$@"; do systemctl set-property "$unit" Markers=+needs-restart; done ;;
  system-reload) systemctl daemon-reload ;;
  system-reload-restart) systemctl daemon-reload && systemctl reload-or-restart --marked ;;
  *) echo "systemd-update-helper stand-in: unknown command $command" >&2; exit 1 ;;
esac
HELPER
# Debian's rpm refuses to install anything without this.
debian=()
case "$(container_run rpm --help 2>&1)" in *--force-debian*) debian=(--force-debian) ;; esac

# --- install -------------------------------------------------------------------------
# --nodeps: the container's rpm database records none of the Debian
# packages that hold systemd, glibc, libcurl and OpenSSL there.
container_run rpm -i --nodeps "${debian[@]}" /mnt/test/$name.rpm >"$tmp/install.log" 2>&1 </dev/null ||
  { cat "$tmp/install.log"; fail "rpm -i"; }
# systemd-sysusers says what it made, systemctl preset what it enabled;
# rpm says nothing else (a missing user or group would be "... does not
# exist - using root").
! grep -v -e "^Creating \(user\|group\) '$name'" -e "^Created symlink .*/$name.service" "$tmp/install.log" ||
  fail "rpm -i said the above"
container_run rpm -V --nodeps "$name" || fail "rpm -V: the installed files differ from the package"
[ "$(helper_calls)" = "install-system-units $name.service" ] ||
  fail "%post called the helper as \"$(helper_calls)\", want install-system-units $name.service"
# EL9's systemd reloads itself at the transaction's end (its file trigger
# on the unit directory).
container_run /usr/lib/systemd/systemd-update-helper system-reload
[ "$(show LoadState)" = loaded ] || fail "systemd does not know the installed unit"
[ "$(show UnitFileState)" = enabled ] ||
  fail "the unit is \"$(show UnitFileState)\" after %post's preset, want enabled (Debian's presets enable all)"
IFS=: read -r _ _ uid _ _ home shell < <(container_run getent passwd "$name") || fail "%pre made no user $name"
[ "$uid" -lt 1000 ] && [ "$home" = "/var/lib/$name" ] && [ "$shell" = /usr/sbin/nologin ] ||
  fail "user $name: uid $uid, home $home, shell $shell"
container_run cp /mnt/test/test-ca.crt /usr/local/share/ca-certificates/agent-test-ca.crt
container_run update-ca-certificates >/dev/null 2>&1 || fail "update-ca-certificates"
step install "rpm -i: user $name ($uid) by systemd-sysusers, %post preset the unit, systemd loaded it"

# --- start ---------------------------------------------------------------------------
# Configured as the README says: conf.json's keys, conf_jov.json's
# endpoint; the files keep the package's owner and mode.
container_run sh -c "cat >/etc/$name/conf.json" <"$tmp/conf.json"
printf '{\n  "Endpoint": "https://127.0.0.1:%s",\n  "Spool": {}\n}\n' "$port" | container_run sh -c "cat >/etc/$name/conf_jov.json"
[ "$(container_run stat -c '%U:%G %a' "/etc/$name/conf.json")" = "root:$name 640" ] || fail "conf.json is not root:$name 640"
started=$SECONDS
container_run systemctl start "$name" || { diagnose; fail "systemctl start"; }
[ "$(show ActiveState)" = active ] || { diagnose; fail "not active after start"; }
status_text="$(show StatusText)"
case "$status_text" in starting:* | ok:*) ;; *) diagnose; fail "STATUS after READY: \"$status_text\"" ;; esac
step start "READY after $((SECONDS - started)) s; STATUS \"$status_text\""
status_ok() { status_text="$(show StatusText)"; [ "${status_text%%:*}" = ok ] && [ "$(count_uploads)" -ge 1 ]; }
await 150 "a STATUS line saying the first minute's uploads were taken" status_ok
fetch /records | grep -q "\"$instance\"" || fail "the accepted records do not carry the configured instance"
main="$(show MainPID)"
[ "$(container_run stat -c %U "/proc/$main")" = "$name" ] || fail "the agent (pid $main) does not run as $name"
step start "STATUS \"$status_text\"; $(count_uploads) uploads signed with conf.json's keys accepted, from $name"

# --- upgrade -----------------------------------------------------------------------------
container_run cat "/etc/$name/conf.json" "/etc/$name/conf_jov.json" >"$tmp/conf.before"
container_run rpm -U --replacepkgs --nodeps "${debian[@]}" /mnt/test/$name.rpm >"$tmp/upgrade.log" 2>&1 </dev/null ||
  { cat "$tmp/upgrade.log"; fail "rpm -U"; }
helper_calls | grep -qxF "mark-restart-system-units $name.service" ||
  fail "%postun did not mark the unit for a restart (calls: $(helper_calls | tr '\n' ';'))"
# EL9's systemd, at the end of the transaction: reload, restart the marked.
container_run /usr/lib/systemd/systemd-update-helper system-reload-restart || { diagnose; fail "system-reload-restart"; }
upgraded() { [ "$(show ActiveState)" = active ] && [ "$(show MainPID)" != "$main" ] && [ "$(show MainPID)" != 0 ]; }
await 60 "restarted after the upgrade" upgraded
container_run cat "/etc/$name/conf.json" "/etc/$name/conf_jov.json" | cmp -s - "$tmp/conf.before" || fail "the upgrade changed the configuration"
step upgrade "rpm -U: the unit marked and restarted (pid $main -> $(show MainPID)), the configuration kept"

# --- stop and erase ------------------------------------------------------------------------
container_run systemctl stop "$name" || { diagnose; fail "systemctl stop"; }
container_run journalctl -u "$name" --no-pager -o cat | grep -q '"status":"stopped"' || { diagnose; fail "no heartbeat record in the journal"; }
container_run systemctl start "$name" || { diagnose; fail "systemctl start before the erase"; }
container_run rpm -e "${debian[@]}" "$name" >"$tmp/erase.log" 2>&1 </dev/null || { cat "$tmp/erase.log"; fail "rpm -e"; }
helper_calls | grep -qxF "remove-system-units $name.service" ||
  fail "%preun did not stop and disable the unit (calls: $(helper_calls | tr '\n' ';'))"
container_run /usr/lib/systemd/systemd-update-helper system-reload
[ "$(show ActiveState)" = inactive ] || fail "the unit is \"$(show ActiveState)\" after rpm -e"
[ "$(show LoadState)" = not-found ] || fail "systemd still knows the unit after rpm -e"
for p in "/usr/lib/$name/$name" "/usr/lib/systemd/system/$name.service" "/etc/systemd/system/multi-user.target.wants/$name.service"; do
  ! container_run test -e "$p" || fail "$p is left after rpm -e"
done
container_run test -f "/etc/$name/conf.json.rpmsave" || fail "the edited conf.json was not kept as conf.json.rpmsave"
step erase "stop: heartbeat in the journal; rpm -e of the running unit: stopped, disabled, unknown to systemd, conf.json.rpmsave kept"
say "passed in $(($(date +%s) - t0)) s; this proved the payload and the scriptlets under systemd, not EL9's libraries"
