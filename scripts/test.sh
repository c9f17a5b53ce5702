#!/usr/bin/env bash
# Builds the project and runs every test, three times: a plain build,
# AddressSanitizer with UndefinedBehaviorSanitizer, and ThreadSanitizer;
# then runs every fuzz target for a short while (scripts/fuzz.sh), builds
# the Debian package, checks it with lintian and tries it on this machine
# (skipped, saying why, without root or dpkg) and under systemd in a Debian
# 12 container (skipped without root or systemd-nspawn), cross-builds the
# unit tests and the package for arm64 and runs them under qemu-user, builds
# the EL9 RPMs for x86_64 and aarch64 and checks them (their ABI floor,
# rpmlint, an install into a scratch root that uploads, and one into a
# Debian 12 container where the unit starts under systemd), builds the
# container image from the amd64 package and runs it beside an agent on
# the host (tests/container/; skipped, saying why, where podman cannot run
# a container), and runs
# clang-tidy (.clang-tidy) over every file the plain and fuzz builds
# compile, failing on any finding (scripts/tidy.py), and checks the layout
# of every source against .clang-format.
#   bash scripts/test.sh                 all of them
#   bash scripts/test.sh plain           one flavour (plain | asan | tsan | fuzz | package | arm64 | rpm | tidy)
# FUZZ_SECONDS sets how long each fuzz target runs (default 15).
#
# The tests mostly wait (for the minute, for a peer) and leave the cores
# idle, so the work runs in lanes: the tests, flavour after flavour, in the
# foreground; the builds they need next in the background at a lower
# priority; the package tests beside them once their packages are built;
# clang-tidy at the lowest priority, taking whatever is left. Each lane's
# output goes to build-logs/; a lane's failure is reported at the end
# with its log, and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

all=(plain asan tsan fuzz package arm64 rpm tidy)
flavours=("$@")
[ "${#flavours[@]}" -eq 0 ] && flavours=("${all[@]}")
want() {
  local f
  for f in "${flavours[@]}"; do [ "$f" = "$1" ] && return 0; done
  return 1
}
for f in "${flavours[@]}"; do
  case " ${all[*]} " in
    *" $f "*) ;;
    *) echo "unknown flavour: $f (plain | asan | tsan | fuzz | package | arm64 | rpm | tidy)" >&2; exit 2 ;;
  esac
done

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

logs="$PWD/build-logs"
rm -rf "$logs"
mkdir -p "$logs"

# ---- Steps ------------------------------------------------------------------

configure() {  # configure DIR SANITIZER BENCH [more cmake arguments]
  local dir=$1 san=$2 bench=$3
  shift 3
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_SANITIZER="$san" \
    -DAGENT_BUILD_BENCH="$bench" "${launcher[@]}" "$@" >/dev/null
}

dirOf() {
  case "$1" in plain) echo build ;; asan) echo build-asan ;; tsan) echo build-tsan ;; esac
}

gnu=aarch64-linux-gnu
# Left out under emulation: three cases count the statfs pool's threads,
# which stays exact only while each call takes less than the pool's
# 250 ms mark for a slow worker (past it the pool adds a worker by design,
# and under emulation on a busy machine a call sometimes does take that
# long); three read the secret pages' flags from /proc/self/smaps, which
# under qemu-user are those of the emulator's own mapping, where
# MADV_DONTDUMP is not passed on; and the exit test starts the test binary
# afresh for its child, which qemu-user cannot do without binfmt_misc. All
# seven run in the native flavours.
arm64Skip=DiskCollectorTest.MountThatNeverAnswersIsLeftOutWithinTheBudget
arm64Skip+=:FsStatBudget.HungMountsPastTheCapLeaveTheHealthyOnesMeasured
arm64Skip+=:FsStatBudget.StuckMountIsSkippedUntilItAnswersAndLoggedOnceEachWay
arm64Skip+=:SecretText.WholePagesLockedAndLeftOutOfDumps
arm64Skip+=:ReadSecretFile.ReadsTheWholeFileIntoSecretPagesUnderTheReadersRules
arm64Skip+=:SecretTextDeathTest.PagesGivenBackAreWipedAndServeTheNextTextStillGuarded
arm64Skip+=:ExitProcess.FlushesPendingLinesThenExits

# build FLAVOUR: everything its tests need.
build() {
  case "$1" in
    plain) configure build none ON && ninja -C build ;;
    asan) configure build-asan address OFF && ninja -C build-asan ;;
    tsan) configure build-tsan thread OFF && ninja -C build-tsan ;;
    fuzz) bash scripts/fuzz.sh build ;;
    # The unit tests cross-built with Debian's toolchain, run under
    # qemu-user (named on every test's command line: binfmt_misc is not
    # assumed). The end-to-end tests start the agent as a child process,
    # which qemu-user cannot follow without binfmt_misc; the arm64 package
    # test runs the real arm64 agent instead. No debugger runs them: no
    # debug information.
    arm64)
      local emulator=()
      [ "$(uname -m)" = aarch64 ] || emulator=(-DCMAKE_CROSSCOMPILING_EMULATOR="qemu-aarch64;-L;/")
      configure build-arm64 none OFF -DAGENT_BUILD_RECEIVER=OFF -DCMAKE_SYSTEM_NAME=Linux \
        -DCMAKE_SYSTEM_PROCESSOR=aarch64 -DCMAKE_CXX_COMPILER="$gnu-g++" \
        -DPKG_CONFIG_EXECUTABLE="/usr/bin/$gnu-pkg-config" -DAGENT_TEST_SKIP="$arm64Skip" "${emulator[@]}" \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" &&
        ninja -C build-arm64 unit_tests
      ;;
    deb-amd64) bash scripts/package.sh "$logs/deb-amd64" >"$logs/deb-amd64.path" ;;
    deb-arm64) bash scripts/package.sh arm64 "$logs/deb-arm64" >"$logs/deb-arm64.path" ;;
    # The EL9 RPMs: the agent alone, built again with the C++ runtime,
    # spdlog, fmt and pugixml linked in (the aarch64 one cross-built).
    rpm-x86_64 | rpm-aarch64)
      bash scripts/package.sh rpm "${1#rpm-}" "$logs/$1" >"$logs/$1.path"
      ;;
  esac
}

# check FLAVOUR: its tests, on what build FLAVOUR made.
check() {
  case "$1" in
    plain | asan | tsan)
      local run=() only=()
      [ "$1" = tsan ] && run=("${norandom[@]}")
      # The spool's outages and the forty agents of the upload offset wait
      # several real minutes; they run in the plain flavour only (the code
      # they drive runs under the sanitizers in the unit tests).
      [ "$1" = plain ] || only=(-LE minutes)
      "${run[@]}" ctest --test-dir "$(dirOf "$1")" --output-on-failure -j4 --timeout 900 "${only[@]}"
      ;;
    fuzz) bash scripts/fuzz.sh "${FUZZ_SECONDS:-15}" ;;
    arm64) ctest --test-dir build-arm64 -L unit --output-on-failure -j4 --timeout 900 ;;
    package) PACKAGE_DEB="$(tail -n 1 "$logs/deb-amd64.path")" bash tests/package/install_test.sh ;;
    systemd) PACKAGE_DEB="$(tail -n 1 "$logs/deb-amd64.path")" bash tests/package/systemd_test.sh ;;
    container) PACKAGE_DEB="$(tail -n 1 "$logs/deb-amd64.path")" bash tests/container/container_test.sh ;;
    arm64-package) PACKAGE_DEB="$(tail -n 1 "$logs/deb-arm64.path")" bash tests/package/arm64_test.sh ;;
    rpm) bash tests/package/rpm_test.sh "$(tail -n 1 "$logs/rpm-x86_64.path")" "$(tail -n 1 "$logs/rpm-aarch64.path")" ;;
  esac
}

# clang-tidy over every file the plain and fuzz builds compile, from
# configurations of their own (compile commands only, nothing is built),
# so that it never waits for a build or races one; and the layout check.
# Warnings are errors (.clang-tidy), so any finding fails it.
tidy() {
  local rc=0
  # Each file on its own (no unity batches), without precompiled headers
  # (clang cannot read the compiler's).
  configure build-tidy none ON -DAGENT_UNITY=OFF -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON || return 1
  cmake -S . -B build-tidy/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DAGENT_FUZZ=ON -DAGENT_SANITIZER=none -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_BENCH=OFF -DAGENT_UNITY=OFF \
    >/dev/null || return 1
  # The tools this lane runs come from packages scripts/setup.sh names, not
  # from whatever another package happens to pull in.
  for tool in clang-format clang-tidy-14; do
    grep -Eq "(^|[ (])$tool([ )]|$)" scripts/setup.sh || { echo "tidy: scripts/setup.sh does not install $tool"; rc=1; }
  done
  # Every tracked C++ source, as .clang-format lays it out.
  git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror || rc=1
  [ "$rc" -eq 0 ] && echo "tidy: every source as .clang-format lays it out"
  # scripts/tidy.py skips a file whose clean result it remembers for the
  # very same input (preprocessed text, flags, checks, clang-tidy version),
  # and analyses the rest in batches of files that share a compile command,
  # so the standard library and third-party headers are matched once per
  # batch rather than once per file; a finding is always re-checked alone.
  python3 scripts/tidy.py -j2 -p build-tidy/fuzz '^fuzz/' || rc=1
  python3 scripts/tidy.py -j2 -p build-tidy || rc=1
  return "$rc"
}

# ---- Lanes ------------------------------------------------------------------

# step NAME COMMAND...: runs one step with its output in build-logs/NAME.log,
# records its status and time, and says how it went.
# The processor time its children used (user + system, in whole seconds)
# is kept beside it in build-logs/NAME.cpu. `times` runs in this shell
# (a command substitution would be a new process, with no children yet).
childCpu() {  # sets cpu
  local f="$logs/.times.$BASHPID" self u s
  times >"$f"
  { read -r self; read -r u s; } <"$f"
  rm -f "$f"
  cpu=$(awk -v u="$u" -v s="$s" 'BEGIN { split(u, a, /[ms]/); split(s, b, /[ms]/); printf "%.0f", a[1] * 60 + a[2] + b[1] * 60 + b[2] }')
}
# It runs in a subshell of its own: a lane that ends meanwhile is reaped by
# this shell, and its time would be counted here otherwise.
step() {
  local name=$1
  shift
  (
    start=$(date +%s) rc=0
    childCpu
    before=$cpu
    "$@" >"$logs/$name.log" 2>&1 || rc=$?
    childCpu
    echo "$(( cpu - before ))" >"$logs/$name.cpu"
    echo "$rc $(( $(date +%s) - start ))" >"$logs/$name.status"
    exit "$rc"
  )
}

# awaitStep NAME PID: waits until step NAME has ended (or its lane PID has);
# true when it succeeded.
awaitStep() {
  while [ ! -f "$logs/$1.status" ]; do
    kill -0 "$2" 2>/dev/null || break
    sleep 2
  done
  [ -f "$logs/$1.status" ] && [ "$(cut -d' ' -f1 "$logs/$1.status")" = 0 ]
}

say() { echo "=== $* ==="; }
failed=()
lanePids=()
# Each background lane is a process group of its own, so that an early
# exit stops all of it.
trap 'for p in "${lanePids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done' EXIT
set -m

if want tidy; then
  (renice -n 15 -p "$BASHPID" >/dev/null; step tidy tidy) &
  lanePids+=($!)
  tidyPid=$!
  say "clang-tidy and the layout check started at the lowest priority (build-logs/tidy.log)"
fi

# The plain build comes first and at full speed: the plain tests, the
# package tests' receiver and the later lanes wait for it.
if want plain; then
  say "plain build (build)"
  if ! step build-plain build plain; then
    cat "$logs/build-plain.log"
    echo "plain: the build FAILED" >&2
    exit 1
  fi
  say "plain built in $(cut -d' ' -f2 "$logs/build-plain.status") s ($(cat "$logs/build-plain.cpu") s of processor time)"
fi

# The builds the later tests need, in the order the tests come.
builds=()
for f in asan tsan fuzz; do want "$f" && builds+=("$f"); done
want package && builds+=(deb-amd64)
want arm64 && builds+=(arm64 deb-arm64)
want rpm && builds+=(rpm-x86_64 rpm-aarch64)
builderPid=""
if [ "${#builds[@]}" -gt 0 ]; then
  (
    renice -n 5 -p "$BASHPID" >/dev/null
    for b in "${builds[@]}"; do step "build-$b" build "$b" || true; done
  ) &
  builderPid=$!
  lanePids+=("$builderPid")
  say "building ${builds[*]} in the background (build-logs/build-*.log)"
fi

# The package tests run the agent for a real minute each; they start as
# soon as their package is built.
packages=()
# The container test builds its image from the amd64 package and runs it
# beside an agent on the host, after the package test.
want package && packages+=(package systemd container)
want arm64 && packages+=(arm64-package)
want rpm && packages+=(rpm)
buildsOf() {  # buildsOf TEST: the build steps of the packages it tests
  case "$1" in
    package | systemd | container) echo build-deb-amd64 ;;
    arm64-package) echo build-deb-arm64 ;;
    rpm) echo build-rpm-x86_64 build-rpm-aarch64 ;;
  esac
}
packagePid=""
if [ "${#packages[@]}" -gt 0 ]; then
  (
    # The container root of the systemd tests, the .deb's and the RPM's (a
    # few minutes of downloads the first time, kept in build/ afterwards),
    # is made while the packages build; the tests only check it is there.
    if { want package || want rpm; } && [ "$(id -u)" -eq 0 ] && command -v mmdebstrap >/dev/null 2>&1; then
      step debian-root bash scripts/debian-root.sh build/debian-root &
    fi
    for p in "${packages[@]}"; do
      built=yes
      for b in $(buildsOf "$p"); do awaitStep "$b" "$builderPid" || built=""; done
      if [ -n "$built" ]; then
        step "check-$p" check "$p" || true
      fi
    done
  ) &
  packagePid=$!
  lanePids+=("$packagePid")
fi

reportStep() {  # reportStep NAME LABEL: prints the end of a step
  local status
  if [ ! -f "$logs/$1.status" ]; then
    failed+=("$2")
    echo "$2: did not run (its build failed or was stopped)" >&2
    return
  fi
  status=$(cat "$logs/$1.status")
  if [ "${status%% *}" = 0 ]; then
    say "$2 done in ${status##* } s ($(cat "$logs/$1.cpu") s of processor time)"
  else
    failed+=("$2")
    tail -n 200 "$logs/$1.log"
    echo "$2: FAILED (all of it in build-logs/$1.log)" >&2
  fi
}

# The tests, flavour after flavour, at full priority.
for f in plain asan tsan fuzz arm64; do
  want "$f" || continue
  if [ "$f" != plain ]; then
    if ! awaitStep "build-$f" "$builderPid"; then
      [ -f "$logs/build-$f.log" ] && tail -n 100 "$logs/build-$f.log"
      failed+=("$f build")
      echo "$f: the build FAILED (build-logs/build-$f.log)" >&2
      continue
    fi
    say "$f built in $(cut -d' ' -f2 "$logs/build-$f.status") s ($(cat "$logs/build-$f.cpu") s of processor time)"
  fi
  say "$f tests"
  if step "check-$f" check "$f"; then
    grep -E 'tests passed|^fuzz: .*(passed|whole run)' "$logs/check-$f.log" || true
  fi
  reportStep "check-$f" "$f tests"
done

if [ -n "$packagePid" ]; then
  wait "$packagePid" || true
  reported=""
  for p in "${packages[@]}"; do
    for b in $(buildsOf "$p"); do
      case " $reported " in *" $b "*) ;; *) reportStep "$b" "${b#build-} package build" ;; esac
      reported+=" $b"
    done
    grep -E '^(package|arm64|systemd|container|rpm) test:' "$logs/check-$p.log" 2>/dev/null || true
    reportStep "check-$p" "$p test"
  done
fi
[ -z "$builderPid" ] || wait "$builderPid" || true

if want tidy; then
  say "clang-tidy and layout: waiting for the background run"
  wait "$tidyPid" || true
  grep '^tidy:' "$logs/tidy.log" || true
  if [ "$(cut -d' ' -f1 "$logs/tidy.status" 2>/dev/null)" = 0 ]; then
    say "tidy done in $(cut -d' ' -f2 "$logs/tidy.status") s ($(cat "$logs/tidy.cpu") s of processor time)"
  else
    grep -v '^clang-tidy ' "$logs/tidy.log" >&2 || true
    failed+=(tidy)
    echo "tidy: FAILED (all of it in build-logs/tidy.log)" >&2
  fi
fi

if [ "${#failed[@]}" -gt 0 ]; then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
say "all passed: ${flavours[*]}"
