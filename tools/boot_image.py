#!/usr/bin/env python3
"""The main job: boot the image in QEMU once and print what the test kernel
reports it was handed.

Routes (--route, default uefi):
  uefi         x64 OVMF starts the image as EFI/BOOT/BOOTX64.EFI from a FAT
               drive, as most PCs would (no command line of ours reaches it)
  ovmf-kernel  x64 OVMF starts the image given with -kernel, the command line
               as -append
  handover64   our x64 EFI loader enters handover_entry_64 (x64 OVMF)
  handover32   our ia32 EFI loader enters handover_entry_32 (ia32 OVMF)
  compat32     our ia32 EFI loader enters the .compat entry (ia32 OVMF)
  direct32     the Multiboot test loader enters the 32-bit entry (SeaBIOS)
  direct64     the Multiboot test loader enters head64_entry (SeaBIOS)
  uefi-secure  x64 OVMF enforcing Secure Boot with one's own key: a fresh
               variable store in setup mode, --enrol-cert CERT (with its
               key, --enrol-key, default --sign-key) enrolled as PK, KEK and
               db by efi_enrol.efi inside the firmware, then the image as
               the boot file: --image, else the build's zelno-signed.img,
               or --kernel FILE packed and signed with --sign-key and
               --sign-cert (tools/secure_boot.py)

Run: boot_image.py [--build build] [--route NAME] [--cpu MODEL] [kernel command line...]
The files default to their places in the build folder; --image, --loader
(the Multiboot loader) and --efi-loader-x64 / --efi-loader-ia32 /
--efi-loader-compat32 name others.

Exit status: 0 the test kernel's checks passed; 1 the boot failed; 2 bad
options; 3 (uefi-secure) the firmware refused the image under Secure Boot.
"""
import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "boot"))
import harness  # noqa: E402
import secure_boot  # noqa: E402

# route name: (harness route, loader option holding the loader or None,
#              Multiboot loader options)
ROUTES = {
    "uefi": (harness.OVMF_X64, None, ()),
    "ovmf-kernel": (harness.OVMF_X64_KERNEL, None, ()),
    "handover64": (harness.OVMF_X64, "efi_loader_x64", ()),
    "handover32": (harness.OVMF_IA32, "efi_loader_ia32", ()),
    "compat32": (harness.OVMF_IA32, "efi_loader_compat32", ()),
    "direct32": (harness.MULTIBOOT, "loader", ("entry=32",)),
    # The 64-bit entry may change the paging depth: the loader then maps
    # conventional memory as well.
    "direct64": (harness.MULTIBOOT, "loader", ("entry=64", "map-lowmem")),
    "uefi-secure": (harness.OVMF_X64_SECURE, None, ()),
}
# Exit status when the firmware refused the image under Secure Boot.
REFUSED = 3
DEFAULT_ROUTE = "uefi"
# OVMF's own start takes most of a UEFI boot under software emulation.
TIMEOUT = 300


def print_boot(result):
    """The QEMU command and the whole COM1 log of a boot."""
    print(" ".join(result.command))
    print(result.log, end="" if result.log.endswith("\n") else "\n")


def main():
    parser = argparse.ArgumentParser(description="Boots the image once in QEMU on one route.")
    parser.add_argument("--route", default=DEFAULT_ROUTE, choices=tuple(ROUTES))
    parser.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    parser.add_argument("--image")
    parser.add_argument("--loader")
    parser.add_argument("--efi-loader-x64")
    parser.add_argument("--efi-loader-ia32")
    parser.add_argument("--efi-loader-compat32")
    parser.add_argument("--cpu", help="-cpu (default: max on the direct routes, QEMU's own under OVMF)")
    secure = parser.add_argument_group("uefi-secure")
    secure.add_argument("--enrol-cert", help="PEM certificate enrolled as PK, KEK and db")
    secure.add_argument("--enrol-key", help="its PEM private key, which signs the enrolment (default: --sign-key)")
    secure.add_argument("--kernel", help="an ELF kernel to pack and sign with --sign-key/--sign-cert")
    secure.add_argument("--sign-key", help="PEM key that signs the image packed from --kernel")
    secure.add_argument("--sign-cert", help="PEM certificate of --sign-key")
    parser.add_argument("cmdline", nargs="*", default=["earlyprintk=serial"])
    args = parser.parse_args()
    if args.route == "uefi-secure":
        return boot_secure(parser, args)
    if args.enrol_cert or args.kernel or args.sign_key or args.sign_cert or args.enrol_key:
        parser.error("--enrol-cert, --enrol-key, --kernel, --sign-key and --sign-cert belong to --route uefi-secure")
    defaults = {
        "image": "zelno.img",
        "loader": "tests/loader/test_loader.elf",
        "efi_loader_x64": "tests/efi_loader/efi_loader_x64.efi",
        "efi_loader_ia32": "tests/efi_loader/efi_loader_ia32.efi",
        "efi_loader_compat32": "tests/efi_loader/efi_loader_compat32.efi",
    }
    files = {name: getattr(args, name) or os.path.join(args.build, path) for name, path in defaults.items()}
    route, loader_name, options = ROUTES[args.route]
    cmdline = " ".join(args.cmdline)
    # Under OVMF the boots run on QEMU's default processor, as the UEFI route
    # tests do.
    cpu = args.cpu or ("max" if route == harness.MULTIBOOT else None)
    if args.route == "uefi":
        # The firmware's boot manager starts the image itself as the boot file.
        result = harness.boot(files["image"], route=route, cpu=cpu, timeout=TIMEOUT)
    elif args.route == "ovmf-kernel":
        result = harness.boot(None, route=route, image=files["image"], cmdline=cmdline, cpu=cpu,
                              timeout=TIMEOUT)
    else:
        result = harness.boot(files[loader_name], route=route, image=files["image"], options=options,
                              cmdline=cmdline, cpu=cpu, timeout=TIMEOUT)
    print_boot(result)
    ok = result.status == harness.KERNEL_PASSED and result.result == "ok"
    print(f"route {args.route}: QEMU exit status {result.status} after {result.seconds:.1f} s: " +
          ("the image booted the test kernel, which checked its hand-off" if ok else "BOOT FAILED"))
    if args.route == "uefi" and args.cmdline != parser.get_default("cmdline"):
        print("(the uefi route passes no command line; use --route ovmf-kernel or handover64 for one)")
    return 0 if ok else 1


def boot_secure(parser, args):
    """The uefi-secure route: enrol, then boot under enforcement."""
    if not args.enrol_cert:
        parser.error("--route uefi-secure needs --enrol-cert CERT")
    enrol_key = args.enrol_key or args.sign_key
    if not enrol_key:
        parser.error("--route uefi-secure needs the certificate's key to sign the enrolment: --enrol-key KEY")
    if args.kernel and args.image:
        parser.error("give --image or --kernel, not both")
    if args.kernel and not (args.sign_key and args.sign_cert):
        parser.error("--kernel needs --sign-key and --sign-cert to sign the image it packs")
    try:
        if args.kernel:
            root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
            image = secure_boot.image_for_kernel(root, args.build, args.kernel, args.sign_key, args.sign_cert)
        else:
            image = args.image or os.path.join(args.build, "zelno-signed.img")
            if not os.path.isfile(image):
                parser.error(f"{image}: no such image (build with -DBOOT_SIGN_KEY= and -DBOOT_SIGN_CERT=, "
                             "or give --image or --kernel)")
        with tempfile.TemporaryDirectory(prefix="uefi-secure-") as work:
            store, _ = secure_boot.enrolled_store(args.enrol_cert, enrol_key,
                                                  os.path.join(args.build, secure_boot.ENROL_PROGRAM), work)
            print(f"route uefi-secure: {args.enrol_cert} enrolled as PK, KEK and db")
            result, refused = secure_boot.boot_enforced(image, store, work, cpu=args.cpu, timeout=TIMEOUT)
    except secure_boot.SecureBootError as e:
        print(f"route uefi-secure: {e}")
        return 1
    print_boot(result)
    if refused:
        print(f"route uefi-secure: the firmware refused {image} under Secure Boot ({refused})")
        return REFUSED
    if any(line.startswith("BdsDxe: starting") for line in result.lines):
        print(f"route uefi-secure: the firmware accepted and started {image} under Secure Boot")
    ok = result.status == harness.KERNEL_PASSED and result.result == "ok"
    print(f"route uefi-secure: QEMU exit status {result.status} after {result.seconds:.1f} s: " +
          ("the image booted the test kernel, which checked its hand-off" if ok else "BOOT FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
