#!/usr/bin/env bash
# Builds everything and runs the main job: a sample kernel payload packed,
# then unpacked, placed and relocated by the runtime's extraction.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
"$build/tools/sample_extract" "$@"
