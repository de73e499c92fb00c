#!/usr/bin/env bash
# Builds everything and runs every fuzz target (tests/fuzz/) for SECONDS
# each (default 600), at most FUZZ_PARALLEL (default 6) at once. Each keeps
# what it finds in build/fuzz-runs/<target>/corpus, seeded from the committed
# corpus, and a crashing input beside it; FUZZ_RUNS (default unlimited)
# caps each target's executions; FUZZ_TARGETS names a subset. Prints each
# target's executions, speed and coverage, and fails when a target found a
# fault.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
seconds=${1:-600}
parallel=${FUZZ_PARALLEL:-6}
"$root/scripts/build.sh"
runs=()
[ -n "${FUZZ_RUNS:-}" ] && runs=(-runs="$FUZZ_RUNS")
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
printf '%-22s %12s %9s %7s %7s %s\n' target executions exec/s cov ft result
for t in $targets; do
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/$t.log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$out/$t.log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$out/$t.log" | tail -1 | cut -d' ' -f2)
  result=$(cat "$out/$t.result")
  [ "$result" = ok ] || failed=1
  printf '%-22s %12s %9s %7s %7s %s\n' "$t" "${execs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
[ "$failed" -eq 0 ] || { echo "a target found a fault: see $out/<target>.log and the crash-* inputs there" >&2; exit 1; }
