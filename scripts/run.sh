#!/usr/bin/env bash
# Builds everything and runs the main job: the boot image (build/zelno.img,
# the test kernel inside) booted once in QEMU, by default as most PCs would
# start it: x64 OVMF running it as EFI/BOOT/BOOTX64.EFI from a FAT drive; the
# test kernel reports what it was handed.
#   scripts/run.sh [--route NAME] [--cpu MODEL] [kernel command line...]
# Routes: uefi (default), ovmf-kernel, handover64, handover32, compat32,
# direct32, direct64 (see tools/boot_image.py). The command line (default:
# earlyprintk=serial) reaches the kernel on every route but uefi, where the
# firmware's boot manager passes none.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
python3 "$root/tools/boot_image.py" --build "$build" "$@"
