#!/usr/bin/env bash
# Packs one's own kernel into an image of its own, without booting it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

usage() {
  cat <<'TEXT'
usage: scripts/pack.sh --kernel FILE [--name NAME | --out-dir DIR]

Builds what packing needs (make_image and the image's objects, in build/ or
$BUILD_DIR), then packs the ELF64 kernel FILE (built to the README's rules)
into build/kernels/NAME/zelno.img (NAME: FILE's name without its extension)
with the build's settings, and prints the image's path as its last line.
build/zelno.img and the tests stay as they are. Boot the image with
tools/boot_image.py --image PATH, or pack and boot in one step with
scripts/run.sh --kernel FILE.
Exit status: 0 packed; 1 make_image refused the kernel (its message says
why); 2 a wrong option or a missing kernel file.
TEXT
}

for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
  esac
done
python3 "$root/tools/pack_kernel.py" --build "$build" --check-options "$@"
"$root/scripts/build.sh" make_image boot_image_parts boot_runtime_image zstd_image
python3 "$root/tools/pack_kernel.py" --build "$build" "$@"
