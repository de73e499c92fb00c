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
                    compat32, direct32, direct64, uefi-secure
  --timeout SECONDS stop QEMU after this long (default 300)
  --interactive     COM1 on this terminal (Ctrl-A x ends QEMU)
  --cpu MODEL, --memory SIZE, --image FILE: see tools/boot_image.py --help

Secure Boot with one's own key (--route uefi-secure, x64 OVMF): a fresh
variable store in setup mode, CERT enrolled as PK, KEK and db inside the
firmware, then the image booted with Secure Boot enforced.
  --enrol-cert CERT the PEM certificate to enrol (make_image keygen makes one)
  --enrol-key KEY   its PEM private key, which signs the enrolment
                    (default: --sign-key)
  --image FILE      the signed image to boot (default build/zelno-signed.img,
                    built with BOOT_CMAKE_ARGS="-DBOOT_SIGN_KEY=KEY
                    -DBOOT_SIGN_CERT=CERT")
  --kernel FILE --sign-key KEY --sign-cert CERT
                    pack FILE into build/kernels/NAME/ and sign it there
                    (zelno-signed.img, make_image sign: sbsign, sbverify)
  scripts/run.sh --route uefi-secure --enrol-cert keys/signing.crt \
      --kernel my.elf --sign-key keys/signing.key --sign-cert keys/signing.crt

The kernel command line (default earlyprintk=serial) reaches the kernel on
every route but uefi and uefi-secure. Put "--" before kernel words that
begin with "-":
  scripts/run.sh --route ovmf-kernel -- -v console=ttyS0

The last lines: how QEMU ended, the outcome ("route R: the kernel was
entered", "the test kernel's checks passed", "the image stopped before
the kernel" with its last message, or on uefi-secure "the firmware refused
the image" with the firmware's line), then the image's path.
Exit status (tools/boot_image.py's): 0 the kernel was entered (the test
kernel: its checks passed); 1 the image stopped before the kernel; 2 a
wrong option or a missing file; 3 the test kernel was entered and a check
failed; 4 QEMU could not be run, or a step before the boot failed
(packing, signing, the enrolment); 5 the firmware refused the image.
Packing errors are scripts/pack.sh's (1 make_image refused the kernel).

build/boot/image/make_image --help lists the image tool's commands: keygen
(a test key and certificate), sign, inspect, and measure:
  make_image measure --load-options TEXT [--initrd FILE]...
prints PCR 9 after the image's own events (TEXT: the load options exactly
as the firmware passes them). Routes where PCR 9 holds nothing but those:
uefi (no load options, no RAM disk: PCR 9 stays zero), ovmf-kernel (OVMF
passes the -append text followed by " initrd=initrd" when it is given an
-initrd) and OVMF's shell (the whole shell line, the image's path first).
TEXT
}

kernel=""
name=()
image=""
route=uefi
boot_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --kernel|--name|--image|--route)
      if [ $# -lt 2 ]; then echo "run.sh: $1 needs a value (scripts/run.sh --help)" >&2; exit 2; fi
      case "$1" in
        --kernel) kernel=$2 ;;
        --name) name=(--name "$2") ;;
        --image) image=$2; boot_args+=("$1" "$2") ;;
        --route) route=$2; boot_args+=("$1" "$2") ;;
      esac
      shift 2 ;;
    --route=*) route=${1#--route=}; boot_args+=("$1"); shift ;;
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
# uefi-secure packs and signs the kernel itself (tools/boot_image.py
# --kernel), in the folder pack_kernel.py names.
secure_kernel=()
if [ "$route" = uefi-secure ] && [ -n "$kernel" ]; then
  if [ ${#name[@]} -gt 0 ]; then
    echo "run.sh: --name does not apply to --route uefi-secure" >&2; exit 2
  fi
  secure_kernel=(--kernel "$kernel")
fi
# Every option is checked before the build starts.
python3 "$root/tools/boot_image.py" --check-options "${secure_kernel[@]}" "${boot_args[@]}"

"$root/scripts/build.sh"
if [ ${#secure_kernel[@]} -gt 0 ]; then
  boot_args=("${secure_kernel[@]}" "${boot_args[@]}")
  image=$build/kernels/$(python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import pack_kernel; print(pack_kernel.default_name(sys.argv[2]))' "$root/tools" "$kernel")/zelno-signed.img
elif [ -n "$kernel" ]; then
  image=$(python3 "$root/tools/pack_kernel.py" --build "$build" --kernel "$kernel" "${name[@]}")
  boot_args=(--image "$image" "${boot_args[@]}")
elif [ -z "$image" ] && [ "$route" = uefi-secure ]; then
  image=$build/zelno-signed.img
elif [ -z "$image" ]; then
  image=$build/zelno.img
fi
status=0
python3 "$root/tools/boot_image.py" --build "$build" "${boot_args[@]}" || status=$?
echo "image: $image"
exit $status
