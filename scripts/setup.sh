#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the local demo need
# (dpkg-dev, debhelper and lintian to build and check the agent's package,
# adduser and systemd to install it and check its unit with
# systemd-analyze; the arm64 cross toolchain, arm64 libraries and qemu-user
# for the arm64 package and its tests; tinyproxy-bin, the proxy binary alone
# without a service of its own, for the proxy tests; gdb for its gcore, with
# which a test looks for the secret key in a core of the running agent;
# mmdebstrap and systemd-container for the package's test under systemd).
# Only what is missing is installed, so a second run is quick and offline.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build pkg-config g++ clang libclang-rt-14-dev clang-tidy-14 python3
  libspdlog-dev libfmt-dev libcurl4-openssl-dev libssl-dev openssl
  nlohmann-json3-dev libpugixml-dev libexpected-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates curl procps ccache gdb
  dpkg-dev debhelper lintian adduser systemd
  tinyproxy-bin
)
# The EL9 RPM (scripts/package.sh rpm, tests/package/rpm_test.sh): Debian's
# rpm tooling, rpm2cpio and cpio to unpack the payload, rpmlint to check it.
pkgs+=(rpm rpm2cpio cpio rpmlint)
# The systemd test: a Debian root from Debian's packages (mmdebstrap),
# booted with systemd as PID 1 (systemd-nspawn, in systemd-container).
pkgs+=(mmdebstrap systemd-container)
# The container image and its test: mmdebstrap makes the image's root from
# Debian's packages, podman imports and runs it with runc; python3-yaml
# reads the Kubernetes manifests for their offline check; e2fsprogs makes
# the test's loop-mounted file system.
pkgs+=(podman runc uidmap python3-yaml e2fsprogs)
# The layout check's clang-format, of the same major version as clang-tidy.
pkgs+=(clang-format-14 clang-format)

# arm64 on another machine: Debian's cross toolchain, and the arm64 builds of
# the libraries as multiarch packages beside this machine's own (pkgconf
# gives the arm64 pkg-config). apt keeps both at the same version, and
# dpkg-buildpackage -a arm64 and dpkg-shlibdeps find them the standard way;
# qemu-user runs the results, loading the arm64 libraries from the same
# places.
foreign=()
if [ "$(dpkg --print-architecture)" != arm64 ]; then
  pkgs+=(crossbuild-essential-arm64 qemu-user)
  for p in pkgconf libspdlog-dev libcurl4-openssl-dev libssl-dev libpugixml-dev \
    libcpp-httplib-dev libgtest-dev libgmock-dev; do
    pkgs+=("$p:arm64")
  done
  dpkg --print-foreign-architectures | grep -qx arm64 || foreign=(arm64)
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
for a in "${foreign[@]}"; do
  echo "setup: adding the $a architecture"
  $SUDO dpkg --add-architecture "$a"
done
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
