"""The seal record of the test kernel (kernel_seal in kernel_main.cpp): the
FNV-1a 64 of its read-only data and of its data blob, with the sizes of both
ranges, which the kernel compares at run time."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from elf_tools import fnv1a64  # noqa: E402

SEAL_FORMAT = "<QQQQQ"
SEAL_BYTES = struct.calcsize(SEAL_FORMAT)
UNSEALED_MAGIC = 0x44454c4145534e55  # "UNSEALED"
SEALED_MAGIC = 0x44454c4145534b5a    # "ZKSEALED"


def sealed_ranges(elf):
    """(start, end) link-time virtual ranges the seal covers."""
    rodata = (elf.symbol("__rodata_start").value, elf.symbol("__rodata_end").value)
    blob = (elf.symbol("kernel_data_blob").value, elf.symbol("kernel_data_blob_end").value)
    return rodata, blob


def compute_seal(elf):
    (r0, r1), (b0, b1) = sealed_ranges(elf)
    return (SEALED_MAGIC, r1 - r0, fnv1a64(elf.bytes_at(r0, r1 - r0)),
            b1 - b0, fnv1a64(elf.bytes_at(b0, b1 - b0)))


def stored_seal(elf):
    return struct.unpack(SEAL_FORMAT, elf.bytes_at(elf.symbol("kernel_seal").value, SEAL_BYTES))
