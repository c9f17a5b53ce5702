#!/usr/bin/env bash
# Builds the project and runs every test, three times: a plain build,
# AddressSanitizer with UndefinedBehaviorSanitizer, and ThreadSanitizer;
# then runs every fuzz target for a short while (scripts/fuzz.sh), builds
# the Debian package, checks it with lintian and tries it on this machine
# (skipped, saying why, without root or dpkg), cross-builds the unit tests
# and the package for arm64 and runs them under qemu-user, and runs
# clang-tidy (.clang-tidy) over every file the plain and fuzz builds
# compile, failing on any finding (scripts/tidy.py).
#   bash scripts/test.sh                 all of them
#   bash scripts/test.sh plain           one flavour (plain | asan | tsan | fuzz | package | arm64 | tidy)
# FUZZ_SECONDS sets how long each fuzz target runs (default 15).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

flavours=("$@")
[ "${#flavours[@]}" -eq 0 ] && flavours=(plain asan tsan fuzz package arm64 tidy)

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

# clang-tidy over every file the plain and fuzz builds compile. Warnings are
# errors (.clang-tidy), so any finding fails it. Only the compile commands
# are needed: a configure is enough when those flavours have not run.
runTidy() {
  mkdir -p build
  [ -f build/compile_commands.json ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DAGENT_SANITIZER=none -DAGENT_BUILD_BENCH=ON "${launcher[@]}" >/dev/null
  [ -f build-fuzz/compile_commands.json ] || cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DAGENT_FUZZ=ON -DAGENT_SANITIZER=none -DAGENT_BUILD_TESTS=OFF \
    -DAGENT_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
  # scripts/tidy.py skips a file whose clean result it remembers for the
  # very same input (preprocessed text, flags, checks, clang-tidy version).
  local rc=0
  python3 scripts/tidy.py -j2 -p build-fuzz '/fuzz/' || rc=1
  python3 scripts/tidy.py -j2 -p build || rc=1
  return "$rc"
}

# arm64: the unit tests cross-built with Debian's toolchain and run under
# qemu-user (named on every test's command line: binfmt_misc is not
# assumed), and the arm64 package's test (tests/package/arm64_test.sh).
# The package test spends most of its time waiting for the minute, so it
# runs beside the unit tests' build. The end-to-end tests start the agent
# as a child process, which qemu-user cannot follow without binfmt_misc;
# the package test runs the real arm64 agent instead.
runArm64() {
  mkdir -p build-arm64
  bash tests/package/arm64_test.sh >build-arm64/package-test.log 2>&1 &
  local pkgPid=$! rc=0
  local gnu=aarch64-linux-gnu emulator=()
  [ "$(uname -m)" = aarch64 ] || emulator=(-DCMAKE_CROSSCOMPILING_EMULATOR="qemu-aarch64;-L;/")
  cmake -S . -B build-arm64 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_SANITIZER=none \
    -DAGENT_BUILD_BENCH=OFF -DAGENT_BUILD_RECEIVER=OFF -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
    -DCMAKE_CXX_COMPILER="$gnu-g++" -DPKG_CONFIG_EXECUTABLE="/usr/bin/$gnu-pkg-config" "${emulator[@]}" \
    "${launcher[@]}" >/dev/null || rc=1
  [ "$rc" -ne 0 ] || ninja -C build-arm64 unit_tests || rc=1
  # Left out under emulation: two cases count the statfs pool's threads,
  # which stays exact only while each call takes less than the pool's
  # 250 ms mark for a slow worker (past it the pool adds a worker by design,
  # and under emulation on a busy machine a call sometimes does take that
  # long); two read the secret pages' flags from /proc/self/smaps, which
  # under qemu-user are those of the emulator's own mapping, where
  # MADV_DONTDUMP is not passed on. All four run in the native flavours.
  local skip=DiskCollectorTest.MountThatNeverAnswersIsLeftOutWithinTheBudget
  skip+=:FsStatBudget.HungMountsPastTheCapLeaveTheHealthyOnesMeasured
  skip+=:SecretText.WholePagesLockedAndLeftOutOfDumps
  skip+=:ReadSecretFile.ReadsTheWholeFileIntoSecretPagesUnderTheReadersRules
  [ "$rc" -ne 0 ] || GTEST_FILTER="-$skip" \
    ctest --test-dir build-arm64 -L unit --output-on-failure -j4 --timeout 900 || rc=1
  if wait "$pkgPid"; then
    grep '^arm64 test:' build-arm64/package-test.log
  else
    cat build-arm64/package-test.log
    echo "arm64: the package test FAILED (build-arm64/package-test.log)" >&2
    rc=1
  fi
  return "$rc"
}

# The tests mostly wait (for the minute, for the peer), leaving the cores
# idle; so when both run, clang-tidy starts at low priority right after the
# plain build and the tidy step only collects its result.
wantTidy=0
for f in "${flavours[@]}"; do [ "$f" = tidy ] && wantTidy=1; done
tidyPid=""
# Its own process group, so that an early exit stops all of it.
trap '[ -z "$tidyPid" ] || kill -TERM -- "-$tidyPid" 2>/dev/null || true' EXIT

for f in "${flavours[@]}"; do
  if [ "$f" = fuzz ]; then
    echo "=== fuzz build and runs (build-fuzz) ==="
    start=$(date +%s)
    bash scripts/fuzz.sh "${FUZZ_SECONDS:-15}"
    echo "=== fuzz done in $(( $(date +%s) - start )) s ==="
    continue
  fi
  if [ "$f" = tidy ]; then
    echo "=== clang-tidy (build/ and build-fuzz/ compile commands) ==="
    start=$(date +%s)
    if [ -n "$tidyPid" ]; then
      echo "tidy: waiting for the run started after the plain build"
      tidyOk=1
      wait "$tidyPid" || tidyOk=0
      tidyPid=""
    else
      tidyOk=1
      runTidy >build/tidy.log 2>&1 || tidyOk=0
    fi
    if [ "$tidyOk" -eq 0 ]; then
      grep -v '^clang-tidy ' build/tidy.log >&2 || true
      echo "tidy: FAILED (all of it in build/tidy.log)" >&2
      exit 1
    fi
    grep '^tidy:' build/tidy.log
    echo "=== tidy done in $(( $(date +%s) - start )) s ==="
    continue
  fi
  if [ "$f" = package ]; then
    echo "=== package (build-package) ==="
    start=$(date +%s)
    bash tests/package/install_test.sh
    echo "=== package done in $(( $(date +%s) - start )) s ==="
    continue
  fi
  if [ "$f" = arm64 ]; then
    echo "=== arm64 (build-arm64 under qemu-user; the arm64 package) ==="
    start=$(date +%s)
    runArm64
    echo "=== arm64 done in $(( $(date +%s) - start )) s ==="
    continue
  fi
  case "$f" in
    plain) dir=build; san=none; bench=ON ;;
    asan) dir=build-asan; san=address; bench=OFF ;;
    tsan) dir=build-tsan; san=thread; bench=OFF ;;
    *) echo "unknown flavour: $f (plain | asan | tsan | fuzz | package | arm64 | tidy)" >&2; exit 2 ;;
  esac
  echo "=== $f build ($dir) ==="
  start=$(date +%s)
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DAGENT_SANITIZER="$san" -DAGENT_BUILD_BENCH="$bench" "${launcher[@]}" >/dev/null
  ninja -C "$dir"
  if [ "$f" = plain ] && [ "$wantTidy" -eq 1 ] && [ -z "$tidyPid" ]; then
    set -m
    (renice -n 10 -p "$BASHPID" >/dev/null; runTidy) >build/tidy.log 2>&1 &
    tidyPid=$!
    set +m
    echo "=== clang-tidy started in the background (build/tidy.log) ==="
  fi
  run=()
  [ "$f" = tsan ] && run=("${norandom[@]}")
  # The spool's outages wait several real minutes; they run in the plain
  # flavour only (the code they drive runs under the sanitizers in the
  # unit tests).
  only=()
  [ "$f" = plain ] || only=(-LE minutes)
  "${run[@]}" ctest --test-dir "$dir" --output-on-failure -j4 --timeout 900 "${only[@]}"
  echo "=== $f done in $(( $(date +%s) - start )) s ==="
done
