#!/usr/bin/env bash
# Builds the project and runs every test, three times: a plain build,
# AddressSanitizer with UndefinedBehaviorSanitizer, and ThreadSanitizer;
# then runs every fuzz target for a short while (scripts/fuzz.sh), builds
# the Debian package and tries it on this machine (skipped, saying why,
# without root or dpkg).
#   bash scripts/test.sh                 all of them
#   bash scripts/test.sh plain           one flavour (plain | asan | tsan | fuzz | package)
# FUZZ_SECONDS sets how long each fuzz target runs (default 15).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

flavours=("$@")
[ "${#flavours[@]}" -eq 0 ] && flavours=(plain asan tsan fuzz package)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Thread leaks are not data races: the agent ends with _exit, and a
# collection run's finished thread waits for its join at the next firing,
# so an exit shortly after a run would be reported as a leak.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0"

# ThreadSanitizer cannot map its shadow memory under the large address
# randomisation of recent kernels; run its tests without randomisation.
norandom=()
if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom=(setarch "$(uname -m)" -R)
fi

# A compiler cache makes rebuilds of unchanged sources (the same files in
# three flavours, or a fresh clone on a machine that built before) cheap.
# Paths are taken relative to the checkout, so clones elsewhere share it.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD"
  # Debug builds would otherwise key on the checkout's directory; only
  # the debugger's notion of the compile directory is affected.
  export CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

for f in "${flavours[@]}"; do
  if [ "$f" = fuzz ]; then
    echo "=== fuzz build and runs (build-fuzz) ==="
    start=$(date +%s)
    bash scripts/fuzz.sh "${FUZZ_SECONDS:-15}"
    echo "=== fuzz done in $(( $(date +%s) - start )) s ==="
    continue
  fi
  if [ "$f" = package ]; then
    echo "=== package (build-package) ==="
    start=$(date +%s)
    bash tests/package/install_test.sh
    echo "=== package done in $(( $(date +%s) - start )) s ==="
    continue
  fi
  case "$f" in
    plain) dir=build; san=none; bench=ON ;;
    asan) dir=build-asan; san=address; bench=OFF ;;
    tsan) dir=build-tsan; san=thread; bench=OFF ;;
    *) echo "unknown flavour: $f (plain | asan | tsan | fuzz | package)" >&2; exit 2 ;;
  esac
  echo "=== $f build ($dir) ==="
  start=$(date +%s)
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DAGENT_SANITIZER="$san" -DAGENT_BUILD_BENCH="$bench" "${launcher[@]}" >/dev/null
  ninja -C "$dir"
  run=()
  [ "$f" = tsan ] && run=("${norandom[@]}")
  "${run[@]}" ctest --test-dir "$dir" --output-on-failure -j4 --timeout 900
  echo "=== $f done in $(( $(date +%s) - start )) s ==="
done
