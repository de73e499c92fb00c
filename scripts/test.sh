#!/usr/bin/env bash
# Builds everything and runs every test (host tests under the sanitizers,
# the checks on the image build, the boots in QEMU).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
for arg in "$@"; do
  case "$arg" in
    -h|--help)
      cat <<'TEXT'
usage: scripts/test.sh [ctest options...]

Builds everything (in build/, or $BUILD_DIR), then runs the tests with CTest
(all of them by default). The options go to ctest, for example:
  scripts/test.sh -L host         only the host tests (labels: host, image, boot)
  scripts/test.sh -R uefi_routes  only the tests whose names match
The tests always use the bundled test kernel; images of one's own kernels
(scripts/pack.sh) change nothing here.
TEXT
      exit 0 ;;
  esac
done
"$root/scripts/build.sh"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
