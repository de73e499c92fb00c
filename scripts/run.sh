#!/usr/bin/env bash
# The main job: builds everything, then boots an image once in QEMU and
# ends by printing the image's path. See usage() below.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

usage() {
  cat <<'TEXT'
usage: scripts/run.sh [--kernel FILE] [--route NAME] [boot options] [--] [kernel command line...]

Builds everything (in build/, or $BUILD_DIR), then boots the image once in
QEMU and shows COM1 as it comes. Without --kernel the image is build/zelno.img
with the bundled test kernel; with --kernel FILE, FILE is packed first into an
image of its own, build/kernels/NAME/zelno.img (NAME: FILE's name without its
extension), and that is booted; build/zelno.img and the tests stay as they are.

  --kernel FILE     pack and boot this ELF64 kernel (built to the README's rules)
  --name NAME       the folder under build/kernels/ for it
  --route NAME      uefi (default), ovmf-kernel, handover64, handover32,
                    compat32, direct32, direct64
  --timeout SECONDS stop QEMU after this long (default 300)
  --interactive     COM1 on this terminal (Ctrl-A x ends QEMU)
  --cpu MODEL, --memory SIZE, --image FILE: see tools/boot_image.py --help

The kernel command line (default earlyprintk=serial) reaches the kernel on
every route but uefi. Put "--" before kernel words that begin with "-":
  scripts/run.sh --route ovmf-kernel -- -v console=ttyS0

The last lines: how QEMU ended, the outcome ("route R: the kernel was
entered", "the test kernel's checks passed" or "the image stopped before
the kernel" with its last message), then the image's path.
Exit status: tools/boot_image.py's (0 the kernel was entered, 1 the image
stopped before it, 2 a wrong option or missing file, 3 the test kernel's
checks failed, 4 QEMU could not be run); packing errors as scripts/pack.sh's.
TEXT
}

kernel=""
name=()
image=""
boot_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --kernel|--name|--image)
      if [ $# -lt 2 ]; then echo "run.sh: $1 needs a value (scripts/run.sh --help)" >&2; exit 2; fi
      case "$1" in
        --kernel) kernel=$2 ;;
        --name) name=(--name "$2") ;;
        --image) image=$2; boot_args+=("$1" "$2") ;;
      esac
      shift 2 ;;
    --) boot_args+=("$@"); break ;;
    *) boot_args+=("$1"); shift ;;
  esac
done
if [ -n "$kernel" ] && [ -n "$image" ]; then
  echo "run.sh: give --kernel or --image, not both" >&2; exit 2
fi
if [ -n "$kernel" ] && [ ! -f "$kernel" ]; then
  echo "run.sh: no kernel file $kernel" >&2; exit 2
fi
# Every option is checked before the build starts.
python3 "$root/tools/boot_image.py" --check-options "${boot_args[@]}"

"$root/scripts/build.sh"
if [ -n "$kernel" ]; then
  image=$(python3 "$root/tools/pack_kernel.py" --build "$build" --kernel "$kernel" "${name[@]}")
  boot_args=(--image "$image" "${boot_args[@]}")
elif [ -z "$image" ]; then
  image=$build/zelno.img
fi
status=0
python3 "$root/tools/boot_image.py" --build "$build" "${boot_args[@]}" || status=$?
echo "image: $image"
exit $status
