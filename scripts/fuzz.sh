#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for a while.
#   bash scripts/fuzz.sh                 every target, 15 s each
#   bash scripts/fuzz.sh 600             every target, 10 minutes each
#   bash scripts/fuzz.sh 60 cron proc    only these targets
#   bash scripts/fuzz.sh build           build every target, run none
# Inputs in fuzz/regressions/ that once failed are replayed first.
# Seeds are read from fuzz/corpus/<target>/ and never written; inputs the
# fuzzer finds interesting go to build-fuzz/corpus/<target>/, and an input
# that crashes or breaks a property is saved as build-fuzz/findings/<target>-*.
# Two targets run at a time. Fails when any target fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

seconds="${1:-15}"
shift || true
buildOnly=0
if [ "$seconds" = build ]; then
  buildOnly=1
  seconds=0
fi
targets=("$@")
[ "${#targets[@]}" -eq 0 ] && targets=(config_json enable_key logs_config proc blockdevs cron url_signer upload_record spool http_date
  credential_key)

dir=build-fuzz
start=$(date +%s)
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
  -DAGENT_FUZZ=ON -DAGENT_SANITIZER=none -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_BENCH=OFF >/dev/null
ninja -C "$dir" $(printf '%s_fuzz ' "${targets[@]}")
echo "fuzz: built in $(( $(date +%s) - start )) s"
[ "$buildOnly" -eq 0 ] || exit 0

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

dictFor() {
  case "$1" in
    config_json | enable_key) echo fuzz/dict/json.dict ;;
    upload_record | credential_key) ;;
    *) echo "fuzz/dict/$1.dict" ;;
  esac
}

# Inputs that once failed, replayed before fuzzing; the JSON targets share
# theirs.
regressionsFor() {
  case "$1" in
    config_json | enable_key) echo fuzz/regressions/json ;;
    *) echo "fuzz/regressions/$1" ;;
  esac
}

mkdir -p "$dir/findings" "$dir/logs"
run() {
  local t=$1 dict reg
  dict=$(dictFor "$t")
  reg=$(regressionsFor "$t")
  mkdir -p "$dir/corpus/$t"
  : >"$dir/logs/$t.log"
  if [ -d "$reg" ] && [ -n "$(ls -A "$reg")" ]; then
    "$dir/fuzz/${t}_fuzz" "$reg"/* >>"$dir/logs/$t.log" 2>&1 || return 1
  fi
  "$dir/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    ${dict:+-dict="$dict"} -artifact_prefix="$dir/findings/$t-" \
    "$dir/corpus/$t" "fuzz/corpus/$t" >>"$dir/logs/$t.log" 2>&1
}

report() {
  local t=$1 log="$dir/logs/$1.log"
  # The last status line carries coverage ("cov:") and speed ("exec/s").
  echo "fuzz: $t: $(grep -E '^#[0-9]+' "$log" | tail -1 | tr -s ' ')"
  echo "fuzz: $t: $(grep -E '^stat::number_of_executed_units' "$log" || echo 'no final stats')"
}

passed=0
failed=()
# Two at a time: one per core.
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  pair=("${targets[@]:i:2}")
  pids=()
  for t in "${pair[@]}"; do
    run "$t" &
    pids+=($!)
  done
  for k in "${!pair[@]}"; do
    t=${pair[$k]}
    if wait "${pids[$k]}"; then
      passed=$((passed + 1))
      report "$t"
    else
      failed+=("$t")
      echo "fuzz: $t FAILED; the end of $dir/logs/$t.log:"
      tail -n 60 "$dir/logs/$t.log"
    fi
  done
done

echo "fuzz: whole run $(( $(date +%s) - start )) s"
[ "${#failed[@]}" -eq 0 ] || echo "fuzz: failed: ${failed[*]} (inputs in $dir/findings/)"
echo "fuzz: $passed passed, ${#failed[@]} failed"
[ "${#failed[@]}" -eq 0 ]
