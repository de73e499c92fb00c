#!/usr/bin/env bash
# Builds everything and runs the main job: the boot image (build/zelno.img,
# the test kernel inside) booted once in QEMU through the test loader; the
# test kernel reports what it was handed. Arguments are the kernel command
# line (default: earlyprintk=serial).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
python3 "$root/tools/boot_image.py" --loader "$build/tests/loader/test_loader.elf" \
  --image "$build/zelno.img" "$@"
