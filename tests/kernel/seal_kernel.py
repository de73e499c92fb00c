#!/usr/bin/env python3
"""Seal the linked test kernel: store the FNV-1a 64 of its read-only data and
of its data blob (with the sizes of both ranges) in kernel_seal, which the
kernel compares at run time. Idempotent."""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import elf_tools  # noqa: E402
import kernel_seal  # noqa: E402


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: seal_kernel.py KERNEL_ELF")
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = bytearray(f.read())
    elf = elf_tools.Elf(bytes(data))
    seal = kernel_seal.compute_seal(elf)
    at = elf.file_offset(elf.symbol("kernel_seal").value, kernel_seal.SEAL_BYTES)
    if at is None:
        sys.exit("seal_kernel.py: kernel_seal is not stored in the file")
    magic = struct.unpack_from("<Q", data, at)[0]
    if magic not in (kernel_seal.UNSEALED_MAGIC, kernel_seal.SEALED_MAGIC):
        sys.exit("seal_kernel.py: kernel_seal does not hold a seal record")
    struct.pack_into(kernel_seal.SEAL_FORMAT, data, at, *seal)
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(data[at:at + kernel_seal.SEAL_BYTES])


if __name__ == "__main__":
    main()
