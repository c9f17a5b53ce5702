#!/usr/bin/env bash
# Builds the agent's container image from Debian's packages alone:
#   bash scripts/image.sh [DEB]
# DEB is the agent's package; without it, scripts/package.sh builds one.
# mmdebstrap makes a minimal Debian root (the essential set) and installs
# the package and its dependencies into it from Debian's mirror; podman
# imports that root as an OCI image. No image is pulled from any registry.
#
# The image runs the agent as the non-root user hostagent (uid and gid
# 10001, fixed so that Kubernetes can check runAsNonRoot and a hostPath
# can be given to it) in /etc/hostagent, where the operator mounts the
# configuration directory; the agent's .tmp (state record and spool) is
# /var/lib/hostagent, to be mounted writable.
#
# Environment: IMAGE (default localhost/hostagent:<version>), SUITE
# (default bookworm), MIRROR (default http://deb.debian.org/debian),
# IMAGE_ARCHIVE (a path: also save the image there as an OCI archive, for
# loading into a cluster's runtime). The last line printed is the image's
# name.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

bash "$root/scripts/setup.sh" >&2

deb="${1:-}"
if [ -z "$deb" ]; then
  deb="$(bash "$root/scripts/package.sh" "$root/build-image" | tail -n 1)"
fi
deb="$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
version="$(dpkg-deb -f "$deb" Version)"
arch="$(dpkg-deb -f "$deb" Architecture)"
image="${IMAGE:-localhost/hostagent:$version}"
suite="${SUITE:-bookworm}"
mirror="${MIRROR:-http://deb.debian.org/debian}"
uid=10001

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The hook below makes the package visible inside the new root under the
# same path; in unshare mode that path must be readable by everyone.
chmod 0755 "$work"
cp "$deb" "$work/"
chmod 0644 "$work/$(basename "$deb")"

# usr-is-merged rather than usrmerge, which would bring perl in. Manuals,
# documentation (but each package's copyright) and translations are left
# out: nobody reads them in a container.
# The user is made before the package is installed, so that its postinst
# finds it and keeps the fixed numbers.
mmdebstrap --variant=essential --architectures="$arch" \
  --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
  --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
  --include=usr-is-merged,ca-certificates,"$work/$(basename "$deb")" \
  --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/info/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-exclude=/usr/share/doc/*' \
  --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --essential-hook="echo 'hostagent:x:$uid:' >>\"\$1/etc/group\"" \
  --essential-hook="echo 'hostagent:x:$uid:$uid:host monitoring agent:/var/lib/hostagent:/usr/sbin/nologin' >>\"\$1/etc/passwd\"" \
  --customize-hook='rm -rf "$1"/var/lib/apt/lists/* "$1"/var/cache/apt/* "$1"/var/cache/debconf/*-old "$1"/var/log/*' \
  --customize-hook='test "$(stat -c %u "$1/var/lib/hostagent")" = '"$uid" \
  "$suite" "$work/root.tar" "$mirror" >&2

podman rmi --force "$image" >/dev/null 2>&1 || true
podman import \
  --change "USER=$uid:$uid" \
  --change 'WORKDIR=/etc/hostagent' \
  --change 'ENTRYPOINT=["/usr/lib/hostagent/hostagent"]' \
  --change "LABEL=org.opencontainers.image.version=$version" \
  --change 'LABEL=org.opencontainers.image.title=hostagent' \
  --message "hostagent $version from Debian $suite packages" \
  "$work/root.tar" "$image" >&2

if [ -n "${IMAGE_ARCHIVE:-}" ]; then
  rm -f "$IMAGE_ARCHIVE"
  podman save --format oci-archive -o "$IMAGE_ARCHIVE" "$image" >&2
fi
echo "$image"
