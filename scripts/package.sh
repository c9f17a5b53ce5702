#!/usr/bin/env bash
# Builds the Debian package of the agent from a release build:
#   bash scripts/package.sh [OUTDIR]      (default: build-package/)
# The last line printed is the package's path.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bdir="$root/build-package"
out="$(mkdir -p "${1:-$bdir}" && cd "${1:-$bdir}" && pwd)"
name=hostagent
pkgdir="$root/packaging"

bash "$root/scripts/setup.sh" >&2

arch="$(dpkg --print-architecture)"

# Debian's own release flags: -O2 with the hardening options (stack
# protector, fortified calls, full RELRO, PIE); no debug information, the
# binary is stripped anyway.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# The file-prefix map names this checkout's directory; without it the
# compiler cache serves any checkout (the binary has no debug paths anyway).
cxxflags="$(dpkg-buildflags --get CXXFLAGS | sed -e 's/\(^\| \)-g\( \|$\)/ /' -e 's/-ffile-prefix-map=[^ ]*//g') $(dpkg-buildflags --get CPPFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
ninja -C "$bdir" agent >&2
# The version the build compiled into the agent.
version="$(sed -n 's/.*kAgentVersion = "\([^"]*\)";.*/\1/p' "$bdir/generated/platform/version.h")"
[ -n "$version" ] || { echo "package: no version in $bdir/generated/platform/version.h" >&2; exit 1; }

# The tree as it lands on the server. Owners are all root here; the
# service's group is given to conf.json by postinst, once the group exists.
stage="$bdir/stage"
rm -rf "$stage"
umask 022
install -d "$stage/DEBIAN" "$stage/usr/lib/$name" "$stage/etc/$name" \
  "$stage/lib/systemd/system"
install -m 0755 -s "$bdir/agent" "$stage/usr/lib/$name/$name"
# The agent keeps .tmp beside its executable. /usr stays read-only, so the
# entry is a link to the service's state directory, which only the service
# user may write.
ln -s "/var/lib/$name" "$stage/usr/lib/$name/.tmp"
install -m 0640 "$root/conf/conf.json" "$stage/etc/$name/conf.json"
install -m 0644 "$root/conf/conf_jov.json" "$root/conf/conf_wub.json" "$stage/etc/$name/"
install -m 0644 "$pkgdir/logs_config.xml" "$stage/etc/$name/logs_config.xml"
install -m 0644 "$pkgdir/$name.service" "$stage/lib/systemd/system/$name.service"

for f in postinst prerm postrm; do install -m 0755 "$pkgdir/$f" "$stage/DEBIAN/$f"; done
(cd "$stage" && find etc -type f | sed 's|^|/|' | sort) >"$stage/DEBIAN/conffiles"
chmod 0644 "$stage/DEBIAN/conffiles"

# Shared-library dependencies as Debian computes them for any package.
shlibs="$(cd "$bdir" && rm -rf shlibs && mkdir -p shlibs/debian && cd shlibs &&
  printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >debian/control &&
  dpkg-shlibdeps -O "$stage/usr/lib/$name/$name" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
[ -n "$shlibs" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

size="$(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
  -e "s/@SHLIBS@/$shlibs/" "$pkgdir/control.in" >"$stage/DEBIAN/control"
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

deb="$out/${name}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >&2
echo "$deb"
