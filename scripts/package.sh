#!/usr/bin/env bash
# Builds the Debian package of the agent from debian/ with dpkg-buildpackage:
#   bash scripts/package.sh [ARCH] [OUTDIR]
# ARCH is a Debian architecture, by default this machine's; any other is
# cross-compiled (dpkg-buildpackage -a ARCH) with Debian's cross toolchain
# and the architecture's multiarch -dev packages (scripts/setup.sh installs
# them for arm64). OUTDIR defaults to build-package/.
#
# Or the RPM for EL9 from rpm/hostagent.spec with rpmbuild:
#   bash scripts/package.sh rpm [x86_64|aarch64] [OUTDIR]
# by default for this machine's architecture; the other is cross-compiled
# with the same Debian toolchain and libraries as the .deb.
# The last line printed is the package's path.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [ "${1:-}" = rpm ]; then
  shift
  arch="$(uname -m)"
  case "${1:-}" in
    x86_64 | aarch64) arch="$1"; shift ;;
  esac
  bdir="$root/build-package"
  out="$(mkdir -p "${1:-$bdir}" && cd "${1:-$bdir}" && pwd)"
  bash "$root/scripts/setup.sh" >&2
  name=hostagent
  version="$(sed -n 's/^Version: *//p' "$root/rpm/$name.spec")"
  # rpmbuild's tree of its own per architecture: two build at once.
  top="$bdir/rpm-$arch"
  rm -rf "$top"
  mkdir -p "$top"/{SOURCES,SPECS,BUILD,BUILDROOT,RPMS,SRPMS}
  tar -C "$root" --exclude-vcs --exclude='./build*' --exclude='./obj-*' --exclude='./run' \
    --exclude='./logs' --exclude='.tmp' --transform "s,^\.,$name-$version," -czf "$top/SOURCES/$name-$version.tar.gz" .
  cp "$root/rpm/$name.sysusers" "$top/SOURCES/"
  cp "$root/rpm/$name.spec" "$top/SPECS/"
  defines=(--define "_topdir $top" --define "_smp_mflags -j2")
  if [ "$arch" != "$(uname -m)" ]; then
    case "$arch" in
      aarch64) defines+=(--define "agent_cross aarch64-linux-gnu") ;;
      x86_64) defines+=(--define "agent_cross x86_64-linux-gnu") ;;
    esac
  fi
  # The compiler cache's directory is named: rpmbuild may run with a
  # HOME of its own.
  if command -v ccache >/dev/null 2>&1; then
    CCACHE_DIR="$(ccache -k cache_dir)"
    export CCACHE_DIR
  fi
  rpmbuild -bb --target "$arch" "${defines[@]}" "$top/SPECS/$name.spec" >&2
  rpm="$(find "$top/RPMS" -name "$name-$version-*.$arch.rpm" | head -n 1)"
  [ -n "$rpm" ] || { echo "package: rpmbuild made no $name-$version-*.$arch.rpm" >&2; exit 1; }
  if [ "$out" != "$top/RPMS/$arch" ]; then
    cp "$rpm" "$out/"
    rpm="$out/$(basename "$rpm")"
  fi
  echo "$rpm"
  exit 0
fi

host="$(dpkg --print-architecture)"
arch="$host"
if [ $# -gt 0 ] && grep -qxF -- "$1" <<<"$(dpkg-architecture -L)"; then
  arch="$1"
  shift
fi
bdir="$root/build-package"
out="$(mkdir -p "${1:-$bdir}" && cd "${1:-$bdir}" && pwd)"

bash "$root/scripts/setup.sh" >&2

# dpkg-buildpackage builds in the source tree and leaves its results beside
# it: a copy per architecture keeps the checkout clean and lets two
# architectures build at once.
work="$bdir/$arch"
src="$work/hostagent"
rm -rf "$work"
mkdir -p "$src"
tar -C "$root" --exclude-vcs --exclude='./build*' --exclude='./obj-*' --exclude='./run' \
  --exclude='./logs' --exclude='.tmp' -cf - . | tar -C "$src" -xf -

cross=()
if [ "$arch" != "$host" ]; then
  # Debian's cross build: the cross profile, no tests (they cannot run
  # here; scripts/test.sh runs the arm64 ones under qemu-user), and the
  # architecture's compilers named for dpkg-architecture's check.
  gnu="$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)"
  cross=(-a "$arch" "-Pcross,nocheck")
  export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }nocheck" CC="$gnu-gcc" CXX="$gnu-g++"
fi
(
  cd "$src"
  # The compiler cache, through Debian's compiler links (native and cross);
  # paths are taken relative to the copy, so every checkout shares it. Its
  # directory is named: debhelper runs the build with a HOME of its own.
  if [ -d /usr/lib/ccache ] && command -v ccache >/dev/null 2>&1; then
    CCACHE_DIR="$(ccache -k cache_dir)"
    export PATH="/usr/lib/ccache:$PATH" CCACHE_DIR CCACHE_BASEDIR="$src" CCACHE_NOHASHDIR=1
  fi
  dpkg-buildpackage -b -us -uc -Jauto "${cross[@]}"
) >&2

version="$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)"
deb="$work/hostagent_${version}_${arch}.deb"
[ -f "$deb" ] || { echo "package: dpkg-buildpackage made no $deb" >&2; exit 1; }
if [ "$out" != "$work" ]; then
  cp "$deb" "$out/"
  deb="$out/$(basename "$deb")"
fi
echo "$deb"
