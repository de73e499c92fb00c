"""Unit tests of uefi_e820.py, the boot tests' own E820-from-UEFI derivation."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uefi_e820 import (  # noqa: E402
    E820_ACPI, E820_NVS, E820_PMEM, E820_RAM, E820_RESERVED, E820_SOFT_RESERVED,
    E820_UNUSABLE, EFI_CONVENTIONAL, EFI_LOADER_CODE, EFI_MEMORY_SP, EFI_UNACCEPTED,
    e820_from_uefi, e820_type, split_for_block)

MIB = 1 << 20
PAGES_PER_MIB = MIB // 4096


class TypeTable(unittest.TestCase):

    def test_every_uefi_type(self):
        expected = {0: E820_RESERVED, 1: E820_RAM, 2: E820_RAM, 3: E820_RAM, 4: E820_RAM,
                    5: E820_RESERVED, 6: E820_RESERVED, 7: E820_RAM, 8: E820_UNUSABLE,
                    9: E820_ACPI, 10: E820_NVS, 11: E820_RESERVED, 12: E820_RESERVED,
                    13: E820_RESERVED, 14: E820_PMEM, 15: E820_RAM}
        for efi_type, kind in expected.items():
            with self.subTest(efi_type=efi_type):
                self.assertEqual(e820_type(efi_type, 0), kind)
        for efi_type in (16, 0x70000000, 0xFFFFFFFF):
            with self.subTest(efi_type=efi_type):
                self.assertIsNone(e820_type(efi_type, 0))

    def test_specific_purpose(self):
        cases = [
            # type, honour specific purpose, expected
            (EFI_CONVENTIONAL, True, E820_SOFT_RESERVED),
            (EFI_CONVENTIONAL, False, E820_RAM),
            (EFI_LOADER_CODE, True, E820_SOFT_RESERVED),
            (4, True, E820_SOFT_RESERVED),
            (EFI_UNACCEPTED, True, E820_RAM),     # always usable memory
            (9, True, E820_ACPI),                 # the attribute only concerns RAM
            (0, True, E820_RESERVED),
        ]
        for efi_type, honour, kind in cases:
            with self.subTest(efi_type=efi_type, honour=honour):
                self.assertEqual(e820_type(efi_type, EFI_MEMORY_SP | 0xF, honour), kind)


class Conversion(unittest.TestCase):

    def test_merging(self):
        cases = [
            ("same E820 type, different UEFI types, touching",
             [(EFI_CONVENTIONAL, 0, 16, 0xF), (EFI_LOADER_CODE, 0x10000, 4, 0xF)],
             [(0, 0x14000, E820_RAM)]),
            ("a one-page gap",
             [(EFI_CONVENTIONAL, 0, 16, 0), (EFI_LOADER_CODE, 0x11000, 4, 0)],
             [(0, 0x10000, E820_RAM), (0x11000, 0x4000, E820_RAM)]),
            ("an unknown type between two touching ones",
             [(EFI_CONVENTIONAL, 0, 16, 0), (0x80000000, 0x10000, 1, 0),
              (4, 0x10000, 16, 0)],
             [(0, 0x20000, E820_RAM)]),
            ("different E820 types",
             [(EFI_CONVENTIONAL, 0, 16, 0), (9, 0x10000, 1, 0), (10, 0x11000, 1, 0),
              (10, 0x12000, 2, 0)],
             [(0, 0x10000, E820_RAM), (0x10000, 0x1000, E820_ACPI),
              (0x11000, 0x3000, E820_NVS)]),
            ("soft-reserved next to RAM",
             [(EFI_CONVENTIONAL, 0, 16, 0), (EFI_CONVENTIONAL, 0x10000, 16, EFI_MEMORY_SP)],
             [(0, 0x10000, E820_RAM), (0x10000, 0x10000, E820_SOFT_RESERVED)]),
            ("only with the previous entry, not an older one",
             [(EFI_CONVENTIONAL, 0, 1, 0), (0, 0x1000, 1, 0), (EFI_CONVENTIONAL, 0x1000, 1, 0)],
             [(0, 0x1000, E820_RAM), (0x1000, 0x1000, E820_RESERVED),
              (0x1000, 0x1000, E820_RAM)]),
            ("descending addresses do not merge",
             [(EFI_CONVENTIONAL, 0x10000, 16, 0), (EFI_CONVENTIONAL, 0, 16, 0)],
             [(0x10000, 0x10000, E820_RAM), (0, 0x10000, E820_RAM)]),
            ("an empty map", [], []),
        ]
        for name, descriptors, expected in cases:
            with self.subTest(case=name):
                self.assertEqual(e820_from_uefi(descriptors), expected)

    def test_nosoftreserve(self):
        descriptors = [(EFI_CONVENTIONAL, 0, 16, 0), (EFI_CONVENTIONAL, 0x10000, 16, EFI_MEMORY_SP)]
        self.assertEqual(e820_from_uefi(descriptors, honour_specific_purpose=False),
                         [(0, 0x20000, E820_RAM)])

    def test_unaccepted_memory_is_ram(self):
        descriptors = [(EFI_CONVENTIONAL, 0, 2 * PAGES_PER_MIB, 0),
                       (EFI_UNACCEPTED, 2 * MIB, 4 * PAGES_PER_MIB, EFI_MEMORY_SP)]
        self.assertEqual(e820_from_uefi(descriptors), [(0, 6 * MIB, E820_RAM)])

    def test_overflow_beyond_the_block(self):
        # 130 entries that cannot merge: 128 in the block, 2 in the record.
        descriptors = [(EFI_CONVENTIONAL if i % 2 == 0 else 0, i * 0x1000, 1, 0)
                       for i in range(130)]
        entries = e820_from_uefi(descriptors)
        self.assertEqual(len(entries), 130)
        block, record = split_for_block(entries)
        self.assertEqual(len(block), 128)
        self.assertEqual(record, [(128 * 0x1000, 0x1000, E820_RAM),
                                  (129 * 0x1000, 0x1000, E820_RESERVED)])
        self.assertEqual(split_for_block(entries[:128]), (entries[:128], []))

    def test_a_map_like_the_firmware_gives(self):
        # A typical firmware map: low RAM, boot-services data, the kernel's
        # own code pages, runtime data, ACPI tables, NVS, RAM, the flash.
        descriptors = [
            (3, 0x0, 1, 0xF),
            (7, 0x1000, 0x9F, 0xF),
            (7, 0x100000, 0x700, 0xF),
            (10, 0x800000, 8, 0xF),
            (7, 0x808000, 0x3, 0xF),
            (10, 0x80B000, 1, 0xF),
            (4, 0x80C000, 0x7F4, 0xF),
            (1, 0x1000000, 0x4A00, 0xF),
            (2, 0x5A00000, 0x100, 0xF),
            (6, 0x5B00000, 0x20, 0x800000000000000F),
            (9, 0x5B20000, 0x10, 0xF),
            (7, 0x5B30000, 0x1A4D0, 0xF),
            (11, 0xFFC00000, 0x400, 0x8000000000000001),
        ]
        self.assertEqual(e820_from_uefi(descriptors), [
            (0x0, 0xA0000, E820_RAM),
            (0x100000, 0x700000, E820_RAM),
            (0x800000, 0x8000, E820_NVS),
            (0x808000, 0x3000, E820_RAM),
            (0x80B000, 0x1000, E820_NVS),
            (0x80C000, 0x5B00000 - 0x80C000, E820_RAM),
            (0x5B00000, 0x20000, E820_RESERVED),
            (0x5B20000, 0x10000, E820_ACPI),
            (0x5B30000, 0x1A4D0000, E820_RAM),
            (0xFFC00000, 0x400000, E820_RESERVED),
        ])


if __name__ == "__main__":
    unittest.main(verbosity=2)
