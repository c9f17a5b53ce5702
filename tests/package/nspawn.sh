# shellcheck shell=bash
# Sourced: a Debian root made by scripts/debian-root.sh, booted with
# systemd as PID 1 under systemd-nspawn, and commands run inside it.
#
#   container_boot ROOT NAME LOG [NSPAWN-OPTION...]
#       boots ROOT as machine NAME, its console into LOG, and waits until
#       its system is up (running or degraded). The root itself is never
#       changed: writes go to a tmpfs over it (--volatile=overlay) and are
#       gone with the container. No private network: 127.0.0.1 inside is
#       the host's. Sets container_pid (systemd-nspawn's) and
#       container_init (its systemd's, as this host numbers it).
#   container_run COMMAND...
#       runs COMMAND inside (every namespace of its init), as root, with a
#       clean environment; standard input, output and status pass through.
#   container_stop
#       powers it off (killed after 30 s).
#   container_preflight TOOL...
#       skips the test (the caller's skip()) where no container can boot
#       here: not root, no systemd-nspawn, no mount namespaces; fails when
#       one of the TOOLs the test needs is missing.
#
# Needs root. The caller defines fail(), say() and skip().

container_pid=""
container_init=""

container_preflight() {
  local tool
  [ "$(id -u)" -eq 0 ] || skip "booting a container needs root (running as uid $(id -u))"
  command -v systemd-nspawn >/dev/null 2>&1 || skip "systemd-nspawn is not present (Debian's systemd-container; scripts/setup.sh installs it)"
  unshare -m true 2>/dev/null || skip "no mount namespaces here (an unprivileged container?)"
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/setup.sh installs it)"
  done
}

container_boot() {
  local root="$1" name="$2" log="$3"
  shift 3
  systemd-nspawn -D "$root" -b -M "$name" --register=no --keep-unit --volatile=overlay --console=passive \
    --link-journal=no --resolv-conf=off --timezone=off "$@" </dev/null >"$log" 2>&1 &
  container_pid=$!
  for _ in $(seq 100); do
    container_init="$(pgrep -P "$container_pid" -x systemd || true)"
    [ -n "$container_init" ] && break
    kill -0 "$container_pid" 2>/dev/null || { cat "$log"; fail "systemd-nspawn ended while booting $root"; }
    sleep 0.2
  done
  [ -n "$container_init" ] || { cat "$log"; fail "no systemd came up in the container"; }
  local state=""
  for _ in $(seq 120); do
    state="$(container_run systemctl is-system-running 2>/dev/null || true)"
    case "$state" in running | degraded) break ;; esac
    sleep 0.5
  done
  case "$state" in
    running | degraded) ;;
    *) cat "$log"; fail "the container's system did not come up (state \"$state\")" ;;
  esac
}

container_run() {
  nsenter -t "$container_init" -a -- /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}

container_stop() {
  [ -n "$container_pid" ] || return 0
  kill -TERM "$container_pid" 2>/dev/null || true
  for _ in $(seq 60); do
    kill -0 "$container_pid" 2>/dev/null || break
    sleep 0.5
  done
  kill -KILL "$container_pid" 2>/dev/null || true
  wait "$container_pid" 2>/dev/null || true
  container_pid=""
  container_init=""
}
