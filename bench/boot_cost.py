#!/usr/bin/env python3
"""Boot cost of the image, in instructions (a benchmark, not a test).

Under QEMU's -icount the guest's time-stamp counter advances with the
instructions executed. A loader stores the counter just before it jumps into
the image; the test kernel reads it again at its first instruction. Their
difference is what the image spent on the way.

Direct routes: the Multiboot test loader stores the counter at 0x500 and
enters the 32- or 64-bit entry; the kernel reports it as loader_tsc. The
image's part is entry, move, page tables, placement, decompression and
relocation. The decompression share is estimated by booting a second time
with the large kernel: no other part of the road depends on the payload's
size, so the difference between the small and the large image is mostly
zstd.

x64 hand-over route (--efi-loader-x64): our x64 EFI loader under x64 OVMF
stores the counter at its stamp page right after its last line and enters
handover_entry_64; the kernel reports that page's counter as efi_loader_tsc,
taken only when the loader says its stamp went to that page. The image's
part also holds the firmware calls of the UEFI front end (memory map,
allocations, ExitBootServices), which run in the firmware.

Run: boot_cost.py --loader build/tests/loader/test_loader.elf
                  --image build/zelno.img --image-large build/zelno-large.img
                  [--efi-loader-x64 build/tests/efi_loader/efi_loader_x64.efi]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "boot"))
import harness  # noqa: E402

ICOUNT = ["-icount", "shift=0,align=off"]


def checked(result):
    if result.status != harness.KERNEL_PASSED or not result.facts:
        raise SystemExit(f"boot failed:\n{result.describe()}")
    return result


def abi_stamp_address():
    """The stamp page's address as the loaders' header defines it."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "efi_loader",
                        "efi_loader_abi.h")
    with open(path) as f:
        for line in f:
            words = line.split()
            if words[:2] == ["#define", "EFI_LOADER_TSC_STAMP_ADDRESS"]:
                return harness.parse_number(words[2])
    raise SystemExit(f"EFI_LOADER_TSC_STAMP_ADDRESS not found in {path}")


def direct_cost(loader, image, entry, memory):
    # The 64-bit entry may change the paging depth: the loader must then map
    # conventional memory as well.
    options = [f"entry={entry}"] + (["map-lowmem"] if entry == 64 else [])
    result = checked(harness.boot(loader, image=image, options=options,
                                  cmdline="nokaslr", memory=memory, cpu="max",
                                  extra_args=ICOUNT, timeout=600))
    facts = result.facts
    return harness.parse_number(facts["entry_tsc"]) - harness.parse_number(facts["loader_tsc"])


def handover64_cost(efi_loader, image, memory):
    result = checked(harness.boot(efi_loader, route=harness.OVMF_X64, image=image,
                                  cmdline="nokaslr", memory=memory, cpu="max",
                                  extra_args=ICOUNT, timeout=900))
    stamp_at = harness.parse_number(result.efi_loader["tsc_stamp_addr"])
    if stamp_at != abi_stamp_address():
        raise SystemExit(f"the loader's stamp went to {stamp_at:#x}, not to the page the kernel reads "
                         f"({abi_stamp_address():#x})\n{result.describe()}")
    stamp = harness.parse_number(result.facts["efi_loader_tsc"])
    if stamp == 0:
        raise SystemExit(f"no stamp at {stamp_at:#x}\n{result.describe()}")
    return harness.parse_number(result.facts["entry_tsc"]) - stamp


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--loader", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--image-large", required=True)
    parser.add_argument("--efi-loader-x64", help="also measure the x64 hand-over route under OVMF")
    args = parser.parse_args()
    print("instructions spent in the image per boot (QEMU -icount, -cpu max, nokaslr, 1 GiB):")
    columns = ["entry 32", "entry 64"] + (["handover64"] if args.efi_loader_x64 else [])
    print(f"  {'':33}" + "".join(f"{c:>16}" for c in columns))
    for name, image in (("test kernel", args.image), ("large kernel", args.image_large)):
        size = os.path.getsize(image)
        figures = [direct_cost(args.loader, image, entry, "1G") for entry in (32, 64)]
        if args.efi_loader_x64:
            figures.append(handover64_cost(args.efi_loader_x64, image, "1G"))
        print(f"  {name:12} ({size / 2**20:5.1f} MiB image):  " + "".join(f"{n:>16,}" for n in figures))


if __name__ == "__main__":
    main()
