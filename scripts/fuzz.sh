#!/usr/bin/env bash
# Builds everything and runs every fuzz target (tests/fuzz/) for SECONDS
# each (default 600), at most FUZZ_PARALLEL (default 6) at once. Each keeps
# what it finds in build/fuzz-runs/<target>/corpus, seeded from the committed
# corpus, and a crashing input beside it; FUZZ_RUNS (default unlimited)
# caps each target's executions; FUZZ_TARGETS names a subset;
# FUZZ_KEEP_GOING=1 runs each target in libFuzzer's fork mode, which goes
# on after a fault (each crashing input is kept). Prints each target's
# executions, speed, coverage and faults found, and fails when a target
# found one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
seconds=${1:-600}
parallel=${FUZZ_PARALLEL:-6}
# FUZZ_NO_BUILD=1: the targets in $BUILD_DIR/fuzz are used as they are.
[ "${FUZZ_NO_BUILD:-0}" = 1 ] || "$root/scripts/build.sh"
runs=()
[ -n "${FUZZ_RUNS:-}" ] && runs=(-runs="$FUZZ_RUNS")
[ "${FUZZ_KEEP_GOING:-0}" = 1 ] && runs+=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
targets=${FUZZ_TARGETS:-$(cd "$root/tests/fuzz" && ls *_fuzz.cpp | sed 's/\.cpp$//')}
out=$build/fuzz-runs
mkdir -p "$out"

run_one() {
  local t=$1
  local seed
  seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
  if "$root/tests/fuzz/run_target.sh" "$build/fuzz/$t" "$root/tests/fuzz/corpus/$t" "$seconds" "$out/$t" \
       -seed="$seed" "${runs[@]}" >"$out/$t.log" 2>&1; then
    echo "ok" >"$out/$t.result"
  else
    echo "FAILED" >"$out/$t.result"
  fi
}

active=0
for t in $targets; do
  run_one "$t" &
  active=$((active + 1))
  if [ "$active" -ge "$parallel" ]; then
    wait -n
    active=$((active - 1))
  fi
done
wait

failed=0
printf '%-22s %12s %9s %7s %7s %7s %s\n' target executions exec/s cov ft faults result
for t in $targets; do
  log=$out/$t.log
  # The closing statistics, or in fork mode the last progress line.
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$execs" ] || execs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  [ -n "$speed" ] || speed=$(grep -o 'exec/s[:]* [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  faults=$(find "$out/$t" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' -o -maxdepth 1 -name 'timeout-*' \
           -o -maxdepth 1 -name 'oom-*' | wc -l)
  result=$(cat "$out/$t.result")
  [ "$faults" -eq 0 ] || result=FAILED
  [ "$result" = ok ] || failed=1
  printf '%-22s %12s %9s %7s %7s %7s %s\n' "$t" "${execs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" "$faults" "$result"
done
[ "$failed" -eq 0 ] || { echo "a target found a fault: see $out/<target>.log and the inputs kept there" >&2; exit 1; }
