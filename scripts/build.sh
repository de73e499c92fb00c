#!/usr/bin/env bash
# Configures and builds everything in build/ (or $BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" ${BOOT_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)"
