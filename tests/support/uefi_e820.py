"""The E820 map that a UEFI boot must hand the kernel, re-derived in Python
from the final UEFI memory map, independently of the image's own
conversion: the boot tests compare the two.

Descriptors are (type, physical_start, number_of_pages, attribute) tuples,
in map order; E820 entries are (base, length, type) tuples.
"""

PAGE = 4096

# E820 range types.
E820_RAM = 1
E820_RESERVED = 2
E820_ACPI = 3
E820_NVS = 4
E820_UNUSABLE = 5
E820_PMEM = 7
E820_SOFT_RESERVED = 0xEFFFFFFF

# UEFI memory types.
EFI_RESERVED = 0
EFI_LOADER_CODE = 1
EFI_LOADER_DATA = 2
EFI_BOOT_SERVICES_CODE = 3
EFI_BOOT_SERVICES_DATA = 4
EFI_RUNTIME_SERVICES_CODE = 5
EFI_RUNTIME_SERVICES_DATA = 6
EFI_CONVENTIONAL = 7
EFI_UNUSABLE = 8
EFI_ACPI_RECLAIM = 9
EFI_ACPI_NVS = 10
EFI_MMIO = 11
EFI_MMIO_PORT_SPACE = 12
EFI_PAL_CODE = 13
EFI_PERSISTENT = 14
EFI_UNACCEPTED = 15

EFI_MEMORY_SP = 0x40000

# How many entries the block holds; the rest go to an overflow record.
BLOCK_CAPACITY = 128

_FIXED_TYPES = {
    EFI_RESERVED: E820_RESERVED,
    EFI_RUNTIME_SERVICES_CODE: E820_RESERVED,
    EFI_RUNTIME_SERVICES_DATA: E820_RESERVED,
    EFI_UNUSABLE: E820_UNUSABLE,
    EFI_ACPI_RECLAIM: E820_ACPI,
    EFI_ACPI_NVS: E820_NVS,
    EFI_MMIO: E820_RESERVED,
    EFI_MMIO_PORT_SPACE: E820_RESERVED,
    EFI_PAL_CODE: E820_RESERVED,
    EFI_PERSISTENT: E820_PMEM,
    # Unaccepted memory is usable once accepted; the kernel learns which
    # parts still need it from the bitmap table, not from the type.
    EFI_UNACCEPTED: E820_RAM,
}

# Memory the kernel may use once the firmware is gone, unless marked
# specific-purpose.
_USABLE_TYPES = (EFI_LOADER_CODE, EFI_LOADER_DATA, EFI_BOOT_SERVICES_CODE,
                 EFI_BOOT_SERVICES_DATA, EFI_CONVENTIONAL)


def e820_type(efi_type, attribute, honour_specific_purpose=True):
    """The E820 type of one descriptor, or None when it gets no entry (a
    type above 15). honour_specific_purpose is False with the `efi` option
    element nosoftreserve."""
    if efi_type in _USABLE_TYPES:
        if honour_specific_purpose and attribute & EFI_MEMORY_SP:
            return E820_SOFT_RESERVED
        return E820_RAM
    return _FIXED_TYPES.get(efi_type)


def e820_from_uefi(descriptors, honour_specific_purpose=True):
    """The whole E820 map, block entries and overflow entries together, in
    the order produced. A descriptor extends the last entry written when the
    types agree and the ranges touch; descriptors without an entry (and
    those of no pages) are passed over and do not stop such merging."""
    entries = []
    for efi_type, start, pages, attribute in descriptors:
        kind = e820_type(efi_type, attribute, honour_specific_purpose)
        if kind is None or pages == 0:
            continue
        length = pages * PAGE
        if entries:
            base, previous_length, previous_kind = entries[-1]
            if previous_kind == kind and base + previous_length == start:
                entries[-1] = (base, previous_length + length, kind)
                continue
        entries.append((start, length, kind))
    return entries


def split_for_block(entries):
    """(the block's entries, the overflow record's entries): the first 128
    in the block, the rest in the record."""
    return list(entries[:BLOCK_CAPACITY]), list(entries[BLOCK_CAPACITY:])
