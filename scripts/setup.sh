#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the local demo need
# (dpkg-dev, adduser and systemd for building the agent's package, installing
# it and checking its unit with systemd-analyze; gdb for its gcore, with which
# a test looks for the secret key in a core of the running agent).
# Only what is missing is installed, so a second run is quick and offline.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build pkg-config g++ clang libclang-rt-14-dev clang-tidy-14
  libspdlog-dev libfmt-dev libcurl4-openssl-dev libssl-dev openssl
  nlohmann-json3-dev libpugixml-dev libexpected-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates curl procps ccache gdb
  dpkg-dev adduser systemd
)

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
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
