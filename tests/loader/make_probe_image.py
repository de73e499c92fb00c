#!/usr/bin/env python3
"""Wraps the probe's protected-mode part (a flat binary) into a boot image
file: a boot sector whose bytes 0x1c0 to 0x1f0 are 0xff, the loader_header
at 0x1f1 with the image's fixed values, one setup sector, then the
protected-mode part from file offset (1 + 1) * 512."""

import argparse
import struct

SETUP_SECTORS = 1
PM_OFFSET = (SETUP_SECTORS + 1) * 512
BOOT_FOOTPRINT = 0x400000   # bytes from the output address; the probe needs little


def header(image_bytes):
    h = bytearray(0x7b)

    def put(offset, fmt, value):
        struct.pack_into("<" + fmt, h, offset - 0x1f1, value)

    put(0x1f1, "B", SETUP_SECTORS)
    put(0x1f2, "H", 1)                            # root_readonly
    put(0x1f4, "I", (image_bytes + 15) // 16)     # image_paragraphs
    put(0x1fa, "H", 0xffff)                       # video_mode_request
    put(0x1fe, "H", 0xaa55)                       # boot_sector_magic
    h[0x200 - 0x1f1:0x202 - 0x1f1] = b"\xeb\x6a"  # entry_jump
    h[0x202 - 0x1f1:0x206 - 0x1f1] = b"HdrS"
    put(0x206, "H", 0x020f)                       # protocol_version
    put(0x20c, "H", 0x1000)                       # legacy_load_segment
    put(0x211, "B", 0x01)                         # boot_state_flags
    put(0x212, "H", 0x8000)                       # setup_span_bytes
    put(0x214, "I", 0x100000)                     # pm_entry_address
    put(0x224, "H", 0x5c20)                       # setup_heap_limit
    put(0x22c, "I", 0x7fffffff)                   # initrd_ceiling
    put(0x230, "I", 0x200000)                     # load_alignment
    put(0x234, "B", 1)                            # can_relocate
    put(0x235, "B", 0x15)                         # min_align_shift
    put(0x236, "H", 0x007f)                       # capability_flags
    put(0x238, "I", 0x7ff)                        # cmdline_limit
    put(0x258, "Q", 0x1000000)                    # preferred_base
    put(0x260, "I", BOOT_FOOTPRINT)               # boot_footprint
    return bytes(h)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("protected_mode_binary")
    parser.add_argument("output")
    args = parser.parse_args()
    with open(args.protected_mode_binary, "rb") as f:
        pm = f.read()
    pm += bytes(-len(pm) % 16)
    image = bytearray(PM_OFFSET)
    image[0x1c0:0x1f1] = b"\xff" * (0x1f1 - 0x1c0)
    image[0x1f1:0x26c] = header(len(pm))
    image += pm
    with open(args.output, "wb") as f:
        f.write(image)


if __name__ == "__main__":
    main()
