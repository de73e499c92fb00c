#!/usr/bin/env python3
"""Boot cost of the direct road, in instructions (a benchmark, not a test).

Under QEMU's -icount the guest's time-stamp counter advances with the
instructions executed. The test loader stores the counter at 0x500 just
before it jumps into the image; the test kernel reads it again at its first
instruction. Their difference is what the image spent: entry, move, page
tables, placement, decompression and relocation.

The decompression share is estimated by booting a second time with the same
kernel: no other part of the road depends on the payload's size, so the
difference between the small and the large image is mostly zstd.

Run: boot_cost.py --loader build/tests/loader/test_loader.elf
                  --image build/zelno.img --image-large build/zelno-large.img
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "boot"))
import harness  # noqa: E402


def cost(loader, image, entry, memory):
    # The 64-bit entry may change the paging depth: the loader must then map
    # conventional memory as well.
    options = [f"entry={entry}"] + (["map-lowmem"] if entry == 64 else [])
    result = harness.boot(loader, image=image, options=options,
                          cmdline="nokaslr", memory=memory, cpu="max",
                          extra_args=["-icount", "shift=0,align=off"], timeout=600)
    facts = result.facts
    if result.status != 99 or not facts:
        raise SystemExit(f"boot failed:\n{result.describe()}")
    return harness.parse_number(facts["entry_tsc"]) - harness.parse_number(facts["loader_tsc"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--loader", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--image-large", required=True)
    args = parser.parse_args()
    print("instructions spent in the image per boot (QEMU -icount, -cpu max, nokaslr):")
    for name, image, memory in (("test kernel", args.image, "1G"),
                                ("large kernel", args.image_large, "1G")):
        size = os.path.getsize(image)
        for entry in (32, 64):
            n = cost(args.loader, image, entry, memory)
            print(f"  {name:12} ({size / 2**20:5.1f} MiB image), entry {entry}: {n:>14,}")


if __name__ == "__main__":
    main()
