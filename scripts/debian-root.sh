#!/usr/bin/env bash
# Builds a Debian 12 root file system that boots with systemd as PID 1 under
# systemd-nspawn, from Debian's packages with mmdebstrap:
#   bash scripts/debian-root.sh DIR [PACKAGE...]
# DIR is made (or kept, when it was built before with the same packages);
# the PACKAGEs are added to the minimal base, systemd and what the agent's
# package needs. The apt sources are the host's own for the suite. The
# last line printed is DIR.
#
# Kept between runs: a root is rebuilt only when it is missing, half
# built, or was built with another package list. Build a root of your own
# (another DIR) for other packages rather than changing a shared one.
#
# Boot it, and run commands in it, with tests/package/nspawn.sh.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 DIR [PACKAGE...]" >&2; exit 2; }
dir="$1"
shift
[ "$(id -u)" -eq 0 ] || { echo "debian-root: mmdebstrap needs root here" >&2; exit 1; }
command -v mmdebstrap >/dev/null 2>&1 || { echo "debian-root: mmdebstrap is missing (scripts/setup.sh installs it)" >&2; exit 1; }

# systemd as init and its bus; the agent's package's run-time needs (its
# shared libraries, adduser for its user, the CA bundle). Not procps: the
# unit must not rely on anything a minimal system lacks.
# Debian's rpm too: the RPM's test boots the same root (one root, made
# once, serves both package tests; the .deb's test never calls rpm).
base=(systemd systemd-sysv dbus adduser ca-certificates libcurl4 libssl3 libspdlog1.10 libfmt9 libpugixml1v5 rpm)
packages=("${base[@]}" "$@")
want="bookworm minbase $(printf '%s\n' "${packages[@]}" | sort -u | tr '\n' ' ')"

mkdir -p "$(dirname "$dir")"
dir="$(cd "$(dirname "$dir")" && pwd)/$(basename "$dir")"
# One builder at a time for a DIR: two test lanes may ask at once.
exec 8>"$dir.lock"
flock -w 900 8 || { echo "debian-root: another build of $dir holds $dir.lock" >&2; exit 1; }

if [ -f "$dir/.debian-root" ] && [ "$(cat "$dir/.debian-root")" = "$want" ]; then
  echo "debian-root: $dir is built already" >&2
  echo "$dir"
  exit 0
fi

start=$(date +%s)
tmp="$dir.new"
rm -rf "$tmp" "$dir"
include="$(IFS=,; echo "${packages[*]}")"
# The machine id is left empty: each boot gets one of its own. Without a
# root password and with the console getty masked, nothing waits for a
# login on the console. The network services are masked: the container
# shares the host's network, which is the host's to configure.
# (The hooks' "$1" is mmdebstrap's, the root being built.)
# shellcheck disable=SC2016
mmdebstrap --variant=minbase --include="$include" \
  --customize-hook='echo debian-root >"$1/etc/hostname"' \
  --customize-hook=': >"$1/etc/machine-id"' \
  --customize-hook='chroot "$1" systemctl mask console-getty.service getty@.service systemd-networkd.service systemd-resolved.service >/dev/null 2>&1 || true' \
  bookworm "$tmp" >&2
echo "$want" >"$tmp/.debian-root"
mv "$tmp" "$dir"
echo "debian-root: built $dir in $(( $(date +%s) - start )) s" >&2
echo "$dir"
