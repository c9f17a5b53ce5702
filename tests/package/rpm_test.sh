#!/usr/bin/env bash
# The EL9 RPMs, checked on this Debian machine with Debian's rpm tooling.
#
# What this proves: the payload (files, modes, owners, %config flags), the
# dependencies and provides rpm records, the ABI floor of the packaged
# binary (scripts/abi_floor.py), rpmlint's verdict, and the scriptlets:
# valid shell, and run by rpm itself on install, upgrade and erase into a
# scratch root, where the installed agent then uploads to the local
# receiver as the unit's user. Then the package of this machine's
# architecture is installed by rpm in a Debian 12 container booted with
# systemd (tests/package/rpm_systemd_test.sh), where the unit as shipped
# starts under systemd and uploads, and upgrade and erase drive it.
# What it does not prove: that EL9's own libraries run the agent, or that
# EL9's own systemd runs the unit. The scratch root is this machine's
# userland (an overlay of /) and the container a Debian one, so the agent
# runs on Debian's glibc, libcurl and OpenSSL, under Debian's systemd
# (252, as EL9's), with a stand-in for EL9's systemd-update-helper. Only
# an EL9 host shows those.
#
#   bash tests/package/rpm_test.sh                      builds and checks both architectures
#   bash tests/package/rpm_test.sh PATH.rpm...          checks RPMs built before
#
# RPM_ROOT=DIR installs into DIR instead of a scratch overlay of / (say, a
# systemd container's root; it needs a shell, systemd-sysusers and
# setpriv); RPM_RUN (default "chroot DIR") is the command that runs a
# program inside it. Then the systemd helper calls are not checked (the
# root's own systemd-update-helper gets them) and the package is erased
# again at the end; the agent there must reach this machine's 127.0.0.1
# (a container without a network of its own). Needs root: rpm --root and
# the mounts.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
name=hostagent

say() { echo "rpm test: $*"; }
fail() { echo "rpm test: FAIL: $*" >&2; exit 1; }
skip() { say "skipped: $*"; exit 0; }
# shellcheck source=tests/package/receiver.sh
. "$root/tests/package/receiver.sh"

say "this proves the payload and the scriptlets, not EL9's libraries: the installed agent runs here on Debian's glibc, libcurl and OpenSSL"
[ "$(id -u)" -eq 0 ] || skip "rpm --root and the scratch root's mounts need root (running as uid $(id -u))"
for tool in rpm rpmbuild rpmlint rpm2cpio cpio readelf python3 setpriv curl openssl dash bash; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/setup.sh installs it)"
done

# Debian's rpm asks for this before it installs anything, into any root.
debian=()
case "$(rpm --help 2>&1)" in *--force-debian*) debian=(--force-debian) ;; esac

tmp="$(mktemp -d /tmp/agent-rpm-test.XXXXXX)"
chmod 0755 "$tmp"
pids=()
mounts=()
cleanup() {
  local p i
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[$i]}" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

rpms=("$@")
if [ "${#rpms[@]}" -eq 0 ]; then
  for arch in x86_64 aarch64; do
    start=$(date +%s)
    rpms+=("$(bash "$root/scripts/package.sh" rpm "$arch" "$tmp/out" | tail -n 1)")
    say "built $(basename "${rpms[-1]}") in $(($(date +%s) - start)) s"
  done
fi

receiver="$root/build/receiver"
if [ ! -x "$receiver" ]; then
  [ -f "$root/build/build.ninja" ] || cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$root/build" receiver >/dev/null
fi
bash "$root/scripts/make-cert.sh" "$tmp/tls" >/dev/null
chmod 0755 "$tmp/tls"

version="$(sed -n 's/^Version: *//p' "$root/rpm/$name.spec")"
evr="$version-1.el9"

# --- the package file ----------------------------------------------------------
checkPackage() {  # checkPackage RPM ARCH
  local pkg=$1 arch=$2 want have
  [ "$(basename "$pkg")" = "$name-$evr.$arch.rpm" ] || fail "the package is named $(basename "$pkg"), want $name-$evr.$arch.rpm"
  [ "$(rpm -qp --qf '%{ARCH}' "$pkg")" = "$arch" ] || fail "its architecture is $(rpm -qp --qf '%{ARCH}' "$pkg")"

  # rpmlint: no errors and no warnings; the few filtered carry their
  # reasons in rpm/hostagent.rpmlintrc.
  rpmlint -r "$root/rpm/$name.rpmlintrc" "$pkg" >"$tmp/rpmlint" 2>&1 || true
  grep -q ' 0 errors, 0 warnings' "$tmp/rpmlint" || { cat "$tmp/rpmlint"; fail "rpmlint"; }
  say "$arch: rpmlint: $(grep -o '[0-9]* packages and [0-9]* specfiles checked; 0 errors, 0 warnings.*' "$tmp/rpmlint")"

  # Files, modes, owners and flags (c: %config, n: noreplace, d: %doc,
  # l: %license).
  rpm -qp --qf '[%{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} (%{FILEFLAGS:fflags}) %{FILENAMES} %{FILELINKTOS}\n]' "$pkg" |
    sed 's/ *$//' | sort >"$tmp/files"
  sort >"$tmp/want-files" <<WANT
-rw-r----- root:$name (cn) /etc/$name/conf.json
-rw-r----- root:$name (cn) /etc/$name/conf_jov.json
-rw-r--r-- root:root (cn) /etc/$name/conf_wub.json
-rw-r--r-- root:root (cn) /etc/$name/logs_config.xml
-rw-r--r-- root:root () /usr/lib/systemd/system/$name.service
-rw-r--r-- root:root () /usr/lib/sysusers.d/$name.conf
-rwxr-xr-x root:root () /usr/lib/$name/$name
lrwxrwxrwx root:root () /usr/lib/$name/.tmp ../../../var/lib/$name
-rw-r--r-- root:root (d) /usr/share/doc/$name/README.md
-rw-r--r-- root:root (l) /usr/share/licenses/$name/copyright
drwxr-xr-x root:root () /etc/$name
drwxr-xr-x root:root () /usr/lib/$name
drwxr-xr-x root:root () /usr/share/doc/$name
drwxr-xr-x root:root () /usr/share/licenses/$name
drwx------ $name:$name () /var/lib/$name
WANT
  diff -u "$tmp/want-files" "$tmp/files" || fail "$arch: files, modes or flags differ (want -, have +)"
  cmp -s <(rpm2cpio "$pkg" | cpio -i --to-stdout --quiet ./usr/lib/systemd/system/$name.service) \
    "$root/debian/$name.service" || fail "$arch: the unit differs from debian/$name.service"
  say "$arch: files, modes, owners and %config(noreplace) as intended; the unit is the .deb's"

  # Provides: the package alone. Requires: what the scriptlets and the
  # agent need and EL9 has; no C++ runtime, spdlog, fmt, pugixml or
  # symbol version of libcurl's.
  # Both are 64-bit: rpm marks their library requirements "(64bit)".
  local isa64="(64bit)" isa
  case "$arch" in x86_64) isa="x86-64" ;; aarch64) isa="aarch-64" ;; esac
  printf '%s\n' "config($name) = $evr" "$name = $evr" "$name($isa) = $evr" >"$tmp/want-provides"
  rpm -qp --provides "$pkg" | sort | diff -u <(sort "$tmp/want-provides") - || fail "$arch: provides differ (want -, have +)"
  rpm -qp --requires "$pkg" | sort -u >"$tmp/requires"
  for want in /bin/sh /usr/bin/systemd-sysusers ca-certificates systemd "libcurl.so.4()$isa64" \
    "libssl.so.3()$isa64" "libcrypto.so.3()$isa64" "libc.so.6()$isa64" "libc.so.6(GLIBC_2.34)$isa64"; do
    grep -qxF -- "$want" "$tmp/requires" || { cat "$tmp/requires"; fail "$arch: requires lack $want"; }
  done
  local glibc='libc\.so\.6\(GLIBC_2\.([0-9]|[12][0-9]|3[0-4])(\.[0-9]+)?\)'
  local allowed="^(/bin/sh|/usr/bin/systemd-sysusers|ca-certificates|systemd|rtld\(GNU_HASH\)|rpmlib\(.*\) <= .*"
  allowed+="|config\($name\) = ${evr//./\\.}"
  allowed+="|(libc|libm)\.so\.6\(\)\(64bit\)|$glibc\(64bit\)|libm\.so\.6\(GLIBC_2\.([0-9]|[12][0-9]|3[0-4])(\.[0-9]+)?\)\(64bit\)"
  allowed+="|libcurl\.so\.4\(\)\(64bit\)|lib(ssl|crypto)\.so\.3(\(\)|\(OPENSSL_3\.0\.0\))\(64bit\)"
  allowed+="|libgcc_s\.so\.1(\(\)|\(GCC_[0-9.]+\))\(64bit\)|ld-linux-(x86-64|aarch64)\.so\.[12](\(\)|\(GLIBC_2\.[0-9.]+\))\(64bit\))$"
  if grep -Ev -- "$allowed" "$tmp/requires"; then
    fail "$arch: the requirements above are not what EL9's base provides"
  fi
  say "$arch: provides $name, $name($isa) and config($name); requires $(wc -l <"$tmp/requires") capabilities, all EL9's (glibc up to $(grep -oE 'GLIBC_2\.[0-9]+' "$tmp/requires" | sort -t. -k2 -n | tail -n 1))"

  # The scriptlets: each valid shell for dash and bash (EL9's /bin/sh),
  # each run by /bin/sh.
  local tag prog
  for tag in PREIN POSTIN PREUN POSTUN; do
    prog="$(rpm -qp --qf "%{${tag}PROG}" "$pkg")"
    [ "$prog" = /bin/sh ] || fail "$arch: the $tag scriptlet runs with \"$prog\", want /bin/sh"
    rpm -qp --qf "%{$tag}" "$pkg" >"$tmp/$tag.sh"
    [ -s "$tmp/$tag.sh" ] || fail "$arch: no $tag scriptlet"
    dash -n "$tmp/$tag.sh" || fail "$arch: the $tag scriptlet is not valid shell (dash)"
    bash -n "$tmp/$tag.sh" || fail "$arch: the $tag scriptlet is not valid shell (bash)"
  done
  grep -q "^systemd-sysusers --replace=/usr/lib/sysusers.d/$name.conf -" "$tmp/PREIN.sh" ||
    fail "$arch: %pre does not make the user with systemd-sysusers"
  say "$arch: the %pre, %post, %preun and %postun scriptlets are valid shell (dash -n, bash -n)"

  # The binary as packaged: its machine and the ABI floor.
  mkdir -p "$tmp/payload-$arch"
  (cd "$tmp/payload-$arch" && rpm2cpio "$pkg" | cpio -idm --quiet)
  local agent="$tmp/payload-$arch/usr/lib/$name/$name" machine
  machine="$(readelf -h "$agent" | sed -n 's/^ *Machine: *//p')"
  case "$arch:$machine" in
    x86_64:"Advanced Micro Devices X86-64" | aarch64:AArch64) ;;
    *) fail "$arch: the agent is built for \"$machine\"" ;;
  esac
  python3 "$root/scripts/abi_floor.py" "$agent" | sed "s/^/rpm test: $arch: /" ||
    fail "$arch: the packaged agent is above the ABI floor"
  [ "${PIPESTATUS[0]}" -eq 0 ] || fail "$arch: the packaged agent is above the ABI floor"
}

# --- installed into a root -------------------------------------------------------
# A scratch root: this machine's userland as an overlay of /, with its own
# rpm database, so that nothing here changes. The systemd helper that
# EL9's scriptlets call is a recorder there (this machine's systemd has
# none), so the calls the scriptlets make can be checked.
scratchRoot() {  # scratchRoot DIR: sets sysroot
  local d=$1
  mkdir -p "$d/upper" "$d/work" "$d/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$d/upper,workdir=$d/work" "$d/root" ||
    fail "cannot mount an overlay of / as the scratch root"
  mounts+=("$d/root")
  mount -t proc proc "$d/root/proc" && mounts+=("$d/root/proc")
  mount --bind /dev "$d/root/dev" && mounts+=("$d/root/dev")
  mount -t tmpfs tmpfs "$d/root/run" && mounts+=("$d/root/run")
  sysroot="$d/root"
  rm -rf "$sysroot/var/lib/rpm"
  rpm --root "$sysroot" --initdb
  ! chroot "$sysroot" getent passwd "$name" >/dev/null || fail "the scratch root already has a user $name"
  mkdir -p "$sysroot/usr/lib/systemd"
  cat >"$sysroot/usr/lib/systemd/systemd-update-helper" <<'HELPER'
#!/bin/sh
echo "$*" >>/run/update-helper.calls
HELPER
  chmod 0755 "$sysroot/usr/lib/systemd/systemd-update-helper"
}

helperCalls() { cat "$sysroot/run/update-helper.calls" 2>/dev/null || true; }

installAndRun() {  # installAndRun RPM ARCH
  local pkg=$1 arch=$2 fake=yes run
  if [ -n "${RPM_ROOT:-}" ]; then
    sysroot="$RPM_ROOT" fake=""
    read -r -a run <<<"${RPM_RUN:-chroot $RPM_ROOT}"
  else
    scratchRoot "$tmp/root-$arch"
    run=(chroot "$sysroot")
  fi
  local ignore=()
  [ "$arch" = "$(uname -m)" ] || ignore=(--ignorearch)
  # --nodeps: the root's rpm database records none of the Debian packages
  # that hold glibc, libcurl and OpenSSL here.
  rpm --root "$sysroot" -i --nodeps "${debian[@]}" "${ignore[@]}" "$pkg" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; fail "$arch: rpm -i"; }
  # systemd-sysusers says what it made; rpm says nothing (a missing user or
  # group would be "... does not exist - using root").
  ! grep -v "^Creating \(user\|group\) '$name'" "$tmp/install.log" || fail "$arch: rpm -i said the above"
  rpm --root "$sysroot" -V --nodeps "$name" || fail "$arch: rpm -V: the installed files differ from the package"
  [ -z "$fake" ] || [ "$(helperCalls)" = "install-system-units $name.service" ] ||
    fail "$arch: %post called the systemd helper as \"$(helperCalls)\", want install-system-units $name.service"

  local uid home shell
  IFS=: read -r _ _ uid _ _ home shell < <("${run[@]}" getent passwd "$name") || fail "$arch: %pre made no user $name"
  [ "$uid" -lt 1000 ] || fail "$arch: user $name is not a system user (uid $uid)"
  [ "$home" = "/var/lib/$name" ] && [ "$shell" = /usr/sbin/nologin ] || fail "$arch: user $name has home $home, shell $shell"
  "${run[@]}" getent group "$name" >/dev/null || fail "$arch: %pre made no group $name"
  local p wantStat have
  for p in "/etc/$name/conf.json:root:$name 640" "/etc/$name/conf_jov.json:root:$name 640" \
    "/var/lib/$name:$name:$name 700" "/usr/lib/$name/.tmp:$name:$name 700"; do
    wantStat="${p#*:}"
    have="$("${run[@]}" stat -L -c '%U:%G %a' "${p%%:*}")"
    [ "$have" = "$wantStat" ] || fail "$arch: ${p%%:*} is $have, want $wantStat"
  done
  say "$arch: installed with rpm -i --root: user $name ($uid), conf.json and conf_jov.json for root and its group; %post presets the unit"

  # Configured as the README says, then run as the unit runs it.
  instance="rpm-test-$arch-$$"
  cat >"$sysroot/etc/$name/conf.json" <<CONF
{
  "InstanceId": "$instance",
  "ProjectId": "rpm-test-project",
  "AccessKey": "RPMTESTACCESSKEY",
  "SecretKey": "rpm-test-secret-$RANDOM$RANDOM",
  "RegionId": "rpm-test-region"
}
CONF
  start_receiver "$sysroot/etc/$name/conf.json"
  printf '{\n  "Endpoint": "https://127.0.0.1:%s",\n  "Spool": {}\n}\n' "$port" >"$sysroot/etc/$name/conf_jov.json"
  cp "$sysroot/etc/$name/conf.json" "$tmp/conf.json.edited"
  cp "$tmp/tls/ca.crt" "$sysroot/etc/$name/test-ca.crt"

  local unit="$sysroot/usr/lib/systemd/system/$name.service"
  unitValue() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
  local user group workdir execstart umask_ killsig emulator=()
  user="$(unitValue User)" group="$(unitValue Group)" workdir="$(unitValue WorkingDirectory)"
  execstart="$(unitValue ExecStart)" umask_="$(unitValue UMask)" killsig="$(unitValue KillSignal)"
  if [ "$arch" = aarch64 ] && [ "$(uname -m)" != aarch64 ]; then
    emulator=(qemu-aarch64 -L /)
  fi
  "${run[@]}" sh -c "cd '$workdir' && umask $umask_ && exec setpriv --reuid='$user' --regid='$group' --clear-groups \
    --no-new-privs --bounding-set=-all env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME='$home' USER='$user' \
    SSL_CERT_FILE=/etc/$name/test-ca.crt ${emulator[*]} $execstart" >"$tmp/agent.out" 2>&1 &
  local agent=$!
  pids+=("$agent")
  say "$arch: agent started in the root as $user ${emulator[*]:+under ${emulator[*]} }; waiting for the minute's upload"
  await_upload "$agent"
  # chroot, sh, setpriv, env (and qemu) each exec the next: the pid is the agent's.
  kill -"${killsig#SIG}" "$agent"
  local status=0
  for _ in $(seq 30); do kill -0 "$agent" 2>/dev/null || break; sleep 1; done
  kill -0 "$agent" 2>/dev/null && fail "$arch: the agent did not end within 30 s of $killsig"
  wait "$agent" || status=$?
  [ "$status" -eq 0 ] || { cat "$tmp/agent.out"; fail "$arch: the agent ended with status $status"; }
  grep -q 'Send metric success' "$tmp/agent.out" || fail "$arch: no 'Send metric success' in the agent's output"
  grep -q "Spool on: /usr/lib/$name/.tmp/spool" "$tmp/agent.out" || fail "$arch: no spool in the service's .tmp"
  say "$arch: the installed agent uploaded as $user and stopped on $killsig with status 0"

  # Upgrade (the same package again): the edited configuration stays, the
  # unit is marked for a restart.
  rpm --root "$sysroot" -U --replacepkgs --nodeps "${debian[@]}" "${ignore[@]}" "$pkg" >"$tmp/upgrade.log" 2>&1 ||
    { cat "$tmp/upgrade.log"; fail "$arch: rpm -U"; }
  cmp -s "$sysroot/etc/$name/conf.json" "$tmp/conf.json.edited" || fail "$arch: the upgrade changed the edited conf.json"
  [ ! -e "$sysroot/etc/$name/conf.json.rpmnew" ] || fail "$arch: the upgrade left conf.json.rpmnew for an unchanged default"
  [ "$("${run[@]}" stat -c '%U:%G %a' "/etc/$name/conf.json")" = "root:$name 640" ] || fail "$arch: the upgrade changed conf.json's mode"
  [ -z "$fake" ] || grep -qxF "mark-restart-system-units $name.service" <(helperCalls) ||
    fail "$arch: the upgrade did not mark the unit for a restart (helper calls: $(helperCalls | tr '\n' ';'))"
  say "$arch: upgrade kept the edited conf.json and its mode; %postun marked the unit for a restart"

  # Erase: the unit stopped and disabled first, the package's files gone,
  # the edited configuration kept as .rpmsave.
  rpm --root "$sysroot" -e "${debian[@]}" "$name" >"$tmp/erase.log" 2>&1 || { cat "$tmp/erase.log"; fail "$arch: rpm -e"; }
  [ -z "$fake" ] || grep -qxF "remove-system-units $name.service" <(helperCalls) ||
    fail "$arch: %preun did not stop and disable the unit (helper calls: $(helperCalls | tr '\n' ';'))"
  for p in "/usr/lib/$name/$name" "/usr/lib/$name/.tmp" "/usr/lib/systemd/system/$name.service" "/etc/$name/conf_wub.json"; do
    [ ! -e "$sysroot$p" ] && [ ! -L "$sysroot$p" ] || fail "$arch: $p is left after rpm -e"
  done
  [ -f "$sysroot/etc/$name/conf.json.rpmsave" ] || fail "$arch: the edited conf.json was not kept as conf.json.rpmsave"
  say "$arch: erased: %preun stopped and disabled the unit, the files are gone, the edited conf.json kept as .rpmsave"
}

# The floor check can fail: the ordinary build's agent (libstdc++, spdlog
# and pugixml shared) is above it.
if [ -x "$root/build/agent" ]; then
  if python3 "$root/scripts/abi_floor.py" "$root/build/agent" >"$tmp/dynamic-floor"; then
    cat "$tmp/dynamic-floor"
    fail "abi_floor.py passed build/agent, which links libstdc++ dynamically"
  fi
  for want in 'needs libstdc++.so.6' 'needs GLIBCXX_'; do
    grep -qF "$want" "$tmp/dynamic-floor" || { cat "$tmp/dynamic-floor"; fail "abi_floor.py on build/agent did not say \"$want\""; }
  done
  say "abi_floor.py rejects the ordinary build/agent, as it must: $(grep -c ': FAIL: ' "$tmp/dynamic-floor") findings, $(sed -n 's/.*highest versions needed: //p' "$tmp/dynamic-floor")"
else
  say "no build/agent (the plain build's) to show abi_floor.py failing on"
fi

# Under systemd: the package this machine runs (a container runs no
# other). Beside the checks below, as both mostly wait for a minute's
# uploads.
containerPid=""
for pkg in "${rpms[@]}"; do
  [ -f "$pkg" ] && [ "$(rpm -qp --qf '%{ARCH}' "$pkg")" = "$(uname -m)" ] || continue
  bash "$root/tests/package/rpm_systemd_test.sh" "$pkg" >"$tmp/container.log" 2>&1 &
  containerPid=$!
  pids+=("$containerPid")
  break
done

for pkg in "${rpms[@]}"; do
  [ -f "$pkg" ] || fail "no such package: $pkg"
  arch="$(rpm -qp --qf '%{ARCH}' "$pkg")"
  start=$(date +%s)
  checkPackage "$pkg" "$arch"
  installAndRun "$pkg" "$arch"
  say "$arch: passed in $(($(date +%s) - start)) s"
done
if [ -n "$containerPid" ]; then
  containerStatus=0
  wait "$containerPid" || containerStatus=$?
  cat "$tmp/container.log"
  [ "$containerStatus" -eq 0 ] || fail "$(uname -m): under systemd in the container"
  say "$(uname -m): passed under systemd in the container (beside the checks above)"
else
  say "no package for this machine's $(uname -m) to run under systemd in a container"
fi
say "passed: ${#rpms[@]} packages; this proved the payload and the scriptlets, not EL9's libraries"
