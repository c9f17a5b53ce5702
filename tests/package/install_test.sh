#!/usr/bin/env bash
# The Debian package on this machine: builds it, checks its contents and
# modes, runs lintian on it (no errors, no warnings), checks the unit with
# systemd-analyze, installs it, runs the
# installed agent the way the unit runs it against the local receiver until
# a signed upload is accepted (and asks it -status: ok, then not running
# once stopped), reinstalls it over an edited configuration,
# then purges it and checks that nothing of it is left.
#
#   bash tests/package/install_test.sh
#   PACKAGE_DEB=path/to/hostagent_..._amd64.deb bash tests/package/install_test.sh
#
# Needs root and dpkg; says why and passes when it cannot run. Whatever
# happens, the package is purged again on the way out.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
name=hostagent
unit_path=/lib/systemd/system/$name.service

say() { echo "package test: $*"; }
fail() { echo "package test: FAIL: $*" >&2; exit 1; }
# shellcheck source=tests/package/receiver.sh
. "$root/tests/package/receiver.sh"
skip() { say "skipped: $*"; exit 0; }

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root (running as uid $(id -u))"
command -v dpkg >/dev/null 2>&1 || skip "dpkg is not present: not a Debian system"
for tool in dpkg-deb dpkg-buildpackage lintian setpriv systemd-analyze curl openssl flock; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/setup.sh installs it)"
done

# One run at a time on a machine: the package is installed system-wide.
exec 9>/run/lock/agent-package-test.lock
flock -w 900 9 || fail "another package test holds /run/lock/agent-package-test.lock"

tmp="$(mktemp -d /tmp/agent-package-test.XXXXXX)"
chmod 0755 "$tmp"  # the service user reads the test CA from here
pids=()
purge() { dpkg-query -W "$name" >/dev/null 2>&1 && dpkg --purge "$name" >/dev/null 2>&1 || true; }
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  purge
  rm -rf "$tmp"
}
trap cleanup EXIT
purge  # left over from an interrupted run

# What the system looks like without the package: purge must come back to
# it. Entries named after it or owned by no known user or group, where a
# package's files, state, logs and links go; and the user and group files.
snapshot() {
  local d
  for d in /etc /var /run /opt /srv /home /usr/lib/systemd /usr/local "/usr/lib/$name"; do
    if [ -d "$d" ] && [ ! -L "$d" ]; then
      find "$d" -xdev \( -name "*$name*" -o -nouser -o -nogroup \) -print 2>/dev/null || true
    fi
  done | sort
  cat /etc/passwd /etc/group /etc/shadow /etc/gshadow
}
snapshot >"$tmp/before"

# --- build ---------------------------------------------------------------
# PACKAGE_DEB names a package built already from this checkout (the test
# command builds it beside other work); otherwise it is built here.
start=$(date +%s)
if [ -n "${PACKAGE_DEB:-}" ]; then
  deb="$PACKAGE_DEB"
  [ -f "$deb" ] || fail "PACKAGE_DEB names no file: $deb"
  say "testing $(basename "$deb"), built before"
else
  deb="$(bash "$root/scripts/package.sh" "$tmp/out" | tail -n 1)"
  [ -f "$deb" ] || fail "scripts/package.sh did not end with the package's path (got \"$deb\")"
  say "built $(basename "$deb") in $(( $(date +%s) - start )) s"
fi

# --- contents and modes ----------------------------------------------------
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { l = $1 " " $2; for (i = 6; i <= NF; i++) l = l " " $i; print l }' \
  | sort >"$tmp/contents"
sort >"$tmp/want" <<WANT
-rw-r----- root/root ./etc/$name/conf_jov.json
-rw-r--r-- root/root ./etc/$name/conf_wub.json
-rw-r--r-- root/root ./etc/$name/logs_config.xml
-rw-r----- root/root ./etc/$name/conf.json
-rw-r--r-- root/root ./lib/systemd/system/$name.service
-rwxr-xr-x root/root ./usr/lib/$name/$name
lrwxrwxrwx root/root ./usr/lib/$name/.tmp -> /var/lib/$name
-rw-r--r-- root/root ./usr/share/doc/$name/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/$name/README.md
-rw-r--r-- root/root ./usr/share/doc/$name/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/$name
WANT
diff -u "$tmp/want" "$tmp/contents" || fail "package contents or modes differ (want -, have +)"
if dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($2 != "root/root" || $1 != "drwxr-xr-x")' | grep .; then
  fail "a directory in the package is not root-owned drwxr-xr-x"
fi
printf '/etc/%s/%s\n' "$name" conf.json "$name" conf_jov.json "$name" conf_wub.json "$name" logs_config.xml \
  | sort >"$tmp/want-conffiles"
dpkg-deb -I "$deb" conffiles | sort | diff -u "$tmp/want-conffiles" - || fail "conffiles differ"
[ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q 'libcurl4' || fail "Depends lacks the shared libraries: $(dpkg-deb -f "$deb" Depends)"
say "contents, modes and conffiles as intended"

# Debian's package checks: no error and no warning. The few overrides carry
# their reasons in debian/*.lintian-overrides.
lintian --fail-on error,warning "$deb" >"$tmp/lintian" 2>&1 || { cat "$tmp/lintian"; fail "lintian"; }
say "lintian: no errors, no warnings"

# --- the unit, offline -------------------------------------------------------
dpkg-deb -x "$deb" "$tmp/tree"
grep -q '"Spool": {}' "$tmp/tree/etc/$name/conf_jov.json" || fail "the shipped conf_jov.json does not turn the spool on"
grep -q '"UploadOffset": "auto"' "$tmp/tree/etc/$name/conf_jov.json" || fail "the shipped conf_jov.json does not spread the uploads over the minute"
systemd-analyze security --offline=true --no-pager "$tmp/tree$unit_path" >"$tmp/security" 2>&1 || true
exposure="$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p' "$tmp/security")"
[ -n "$exposure" ] || { cat "$tmp/security"; fail "systemd-analyze security gave no exposure level"; }
grep '✗' "$tmp/security" | sed 's/  */ /g; s/^/  open: /' || true
awk -v e="$exposure" 'BEGIN { exit !(e <= 1.2) }' || fail "exposure $exposure is above 1.2"
say "systemd-analyze security: exposure $exposure"

# --- install ---------------------------------------------------------------
dpkg -i "$deb" </dev/null >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "dpkg -i"; }
dpkg --verify "$name" || fail "dpkg --verify: installed files differ from the package"
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd "$name") || fail "no user $name"
[ "$uid" -lt 1000 ] || fail "user $name is not a system user (uid $uid)"
[ "$(getent group "$name" | cut -d: -f3)" = "$gid" ] || fail "user $name's primary group is not $name"
[ "$shell" = /usr/sbin/nologin ] || fail "user $name has a login shell ($shell)"
[ "$home" = "/var/lib/$name" ] || fail "user $name's home is $home"
check_stat() {  # path  "owner:group mode"
  local have
  have="$(stat -L -c '%U:%G %a' "$1")"
  [ "$have" = "$2" ] || fail "$1 is $have, want $2"
}
check_stat "/etc/$name/conf.json" "root:$name 640"
check_stat "/etc/$name/conf_jov.json" "root:$name 640"
check_stat "/var/lib/$name" "$name:$name 700"
check_stat "/usr/lib/$name/.tmp" "$name:$name 700"
[ "$(readlink -f "/usr/lib/$name/.tmp")" = "/var/lib/$name" ] || fail ".tmp does not lead to /var/lib/$name"

if systemd-analyze verify "$unit_path" >"$tmp/verify" 2>&1 && [ ! -s "$tmp/verify" ]; then
  say "systemd-analyze verify: nothing to report"
else
  cat "$tmp/verify"
  fail "systemd-analyze verify reported the above"
fi
# Enabled as the README says; purge must take the link away again.
systemctl enable "$name.service" >/dev/null 2>&1 || fail "systemctl enable"
[ -L "/etc/systemd/system/multi-user.target.wants/$name.service" ] || fail "enable made no link"
say "installed: user $name ($uid), state directory, conf.json and conf_jov.json for root and the service's group"

# --- configure as an operator would ------------------------------------------
bash "$root/scripts/make-cert.sh" "$tmp/tls" >/dev/null
chmod 0755 "$tmp/tls"
instance="package-test-$$"
cat >"/etc/$name/conf.json" <<CONF
{
  "InstanceId": "$instance",
  "ProjectId": "package-test-project",
  "AccessKey": "PACKAGETESTACCESSKEY",
  "SecretKey": "package-test-secret-$RANDOM$RANDOM",
  "RegionId": "package-test-region"
}
CONF
cp "/etc/$name/conf.json" "$tmp/conf.json.edited"

receiver="$root/build/receiver"
if [ ! -x "$receiver" ]; then
  [ -f "$root/build/build.ninja" ] || cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$root/build" receiver >/dev/null
fi
start_receiver "/etc/$name/conf.json"
printf '{\n  "Endpoint": "https://127.0.0.1:%s",\n  "Spool": {}\n}\n' "$port" >"/etc/$name/conf_jov.json"
cp "/etc/$name/conf_jov.json" "$tmp/conf_jov.json.edited"

# --- run it as the unit does -----------------------------------------------
unit_value() { sed -n "s/^$1=//p" "$unit_path" | tail -n 1; }
user="$(unit_value User)"; group="$(unit_value Group)"; workdir="$(unit_value WorkingDirectory)"
execstart="$(unit_value ExecStart)"; unit_umask="$(unit_value UMask)"; killsig="$(unit_value KillSignal)"
mapfile -t unit_env < <(sed -n 's/^Environment=//p' "$unit_path")
[ -n "$user" ] && [ -n "$group" ] && [ -n "$workdir" ] && [ -n "$execstart" ] && [ -n "$unit_umask" ] ||
  fail "the unit lacks User, Group, WorkingDirectory, ExecStart or UMask"
# The service manager's environment for a service with User=, plus the
# test CA (an operator would add a drop-in for a private CA the same way).
(
  cd "$workdir"
  umask "$unit_umask"
  exec setpriv --reuid="$user" --regid="$group" --clear-groups --no-new-privs --bounding-set=-all \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME="$home" USER="$user" LOGNAME="$user" SHELL="$shell" "${unit_env[@]}" \
    SSL_CERT_FILE="$tmp/tls/ca.crt" $execstart
) >"$tmp/agent.out" 2>&1 &
agent=$!
pids+=("$agent")
sleep 1
[ "$(ps -o user= -p "$agent" | tr -d ' ')" = "$user" ] || { cat "$tmp/agent.out"; fail "the agent does not run as $user"; }

# Uploads start at second 0 of the next minute.
say "agent (pid $agent) runs as $user in $workdir; waiting for the minute's upload"
await_upload "$agent"
# -status as the README tells an operator to run it: by the installed path,
# as root, with no network and nothing written.
status_out=""; status_rc=0
for _ in $(seq 20); do
  status_rc=0; status_out="$("/usr/lib/$name/$name" -status)" || status_rc=$?
  [ "$(head -n 1 <<<"$status_out")" = "state: ok" ] && break
  sleep 1
done
[ "$(head -n 1 <<<"$status_out")" = "state: ok" ] && [ "$status_rc" -eq 0 ] ||
  fail "-status said (exit $status_rc): $status_out"
check_stat "/var/lib/$name/status.json" "$name:$name 640"
secret="$(sed -n 's/.*"SecretKey": "\([^"]*\)".*/\1/p' "/etc/$name/conf.json")"
[ -n "$secret" ] || fail "no SecretKey found in the test's conf.json"
! grep -qF "$secret" "/var/lib/$name/status.json" - <<<"$status_out" || fail "the state record or -status shows the secret key"
say "-status: $(head -n 1 <<<"$status_out") (exit $status_rc)"
kill "-${killsig#SIG}" "$agent"
for _ in $(seq 30); do kill -0 "$agent" 2>/dev/null || break; sleep 1; done
kill -0 "$agent" 2>/dev/null && fail "the agent did not end within 30 s of $killsig"
status=0; wait "$agent" || status=$?
[ "$status" -eq 0 ] || fail "the agent ended with status $status"
out="$(cat "$tmp/agent.out")"
grep -q 'Send metric success' <<<"$out" || fail "no 'Send metric success' in the agent's output"
grep -q 'Shutdown agent at: .*, signal is interrupt' <<<"$out" || fail "no shutdown line for $killsig"
[ "$(grep -c 'This is agent main' <<<"$out")" -eq 1 ] || fail "log lines are written more than once"
grep -q "Spool on: /usr/lib/$name/.tmp/spool keeps at most 16 MB" <<<"$out" || fail "no spool in the service's .tmp"
# The samples still queued at the signal (the rest of the minute's run)
# are spooled before the exit, so the spool may hold some.
grep -Eq 'Samples in the last [0-9]+ min: .*; the spool holds [0-9]+ samples, [0-9]+ bytes' <<<"$out" ||
  fail "no tally at shutdown"
[ ! -e "/var/log/$name" ] || fail "something wrote /var/log/$name: logs go to the journal"
if find "/etc/$name" "/var/lib/$name" "/usr/lib/$name" -xdev ! -type l -perm -o+w | grep .; then
  fail "world-writable entries above"
fi
status_rc=0; status_out="$("/usr/lib/$name/$name" -status)" || status_rc=$?
[ "$(head -n 1 <<<"$status_out")" = "state: not running" ] && [ "$status_rc" -eq 3 ] ||
  fail "-status after the stop said (exit $status_rc): $status_out"
say "signed upload accepted; $killsig stopped it with status 0; logs only on standard output; -status: not running"

# --- second install of the same package keeps the edited configuration -----
dpkg -i "$deb" </dev/null >"$tmp/upgrade.log" 2>&1 || { cat "$tmp/upgrade.log"; fail "second dpkg -i"; }
cmp -s "/etc/$name/conf.json" "$tmp/conf.json.edited" || fail "the upgrade changed the edited conf.json"
cmp -s "/etc/$name/conf_jov.json" "$tmp/conf_jov.json.edited" || fail "the upgrade changed the edited conf_jov.json"
check_stat "/etc/$name/conf.json" "root:$name 640"
check_stat "/etc/$name/conf_jov.json" "root:$name 640"
[ "$(id -u "$name")" = "$uid" ] || fail "the upgrade changed the user"
say "upgrade kept the edited configuration and its modes"

# --- purge ---------------------------------------------------------------
dpkg --purge "$name" </dev/null >"$tmp/purge.log" 2>&1 || { cat "$tmp/purge.log"; fail "dpkg --purge"; }
! dpkg-query -W "$name" >/dev/null 2>&1 || fail "dpkg still knows $name"
for p in "/etc/$name" "/usr/lib/$name" "/var/lib/$name" "/var/log/$name" "$unit_path" \
  "/etc/systemd/system/multi-user.target.wants/$name.service"; do
  [ ! -e "$p" ] && [ ! -L "$p" ] || fail "$p is left after purge"
done
! getent passwd "$name" >/dev/null || fail "user $name is left after purge"
! getent group "$name" >/dev/null || fail "group $name is left after purge"
snapshot >"$tmp/after"
diff -u "$tmp/before" "$tmp/after" || fail "purge did not bring the system back (before -, after +)"
say "purged: no files, user, group or links left; nothing else changed"
say "passed in $(( $(date +%s) - start )) s"
