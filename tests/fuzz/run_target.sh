#!/usr/bin/env bash
# Runs one fuzz target for a while from its committed seed corpus:
#   run_target.sh TARGET SEED_CORPUS SECONDS WORK_DIR [libFuzzer options...]
# New inputs go to WORK_DIR/corpus (the committed seeds stay as they are),
# a crashing input to WORK_DIR/. The seed is fixed unless the options name
# one; with FUZZ_FRESH=1 (as CTest runs it) WORK_DIR starts empty, so that
# each run starts from the committed seeds alone. Fails when the target
# finds a fault.
set -euo pipefail
target=$1 seeds=$2 seconds=$3 work=$4
shift 4
[ "${FUZZ_FRESH:-0}" = 1 ] && rm -rf "$work"
mkdir -p "$work/corpus"
[ -d "$seeds" ] || { echo "no seed corpus at $seeds" >&2; exit 1; }
seed=(-seed=1)
for option in "$@"; do
  case $option in -seed=*) seed=() ;; esac
done
exec "$target" "${seed[@]}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$work/" "$@" "$work/corpus" "$seeds"
