"""Unit tests of kernel_report.py on made-up kernel logs: the parsing, the
models of the UEFI routes and the assertions (no QEMU)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import kernel_report  # noqa: E402
from kernel_report import pe_cmdline  # noqa: E402

SIGNATURE = "0x5453595320494249"


def boot_result(kernel_lines):
    """A BootResult as harness.boot() returns it for a passing kernel that
    printed `kernel_lines`."""
    log = "kernel-facts-begin\n" + "".join(line + "\n" for line in kernel_lines) + \
          "kernel-facts-end\nresult=ok\n"
    lines, sections, result, loader_error = harness.parse_log(log)
    return harness.BootResult(command=["qemu"], status=harness.KERNEL_PASSED, timed_out=False,
                              seconds=0.0, log=log, lines=lines, sections=sections,
                              result=result, loader_error=loader_error)


def uefi_lines(descriptors, e820, extension=(), tag="EL64", table=0x7F9EE018,
               descriptor_size=48):
    lines = [f"uefi_tag={tag}", f"uefi_system_table={table:#x}",
             f"uefi_memory_map=0x7e000000,{len(descriptors) * descriptor_size:#x},"
             f"{descriptor_size:#x}",
             f"uefi_system_table_signature={SIGNATURE}", "uefi_system_table_revision=0x20046",
             "uefi_descriptor_version=0x1", f"uefi_map_count={len(descriptors)}"]
    lines += [f"uefi_map.{i}={t},{s:#x},{p:#x},{a:#x}" for i, (t, s, p, a) in enumerate(descriptors)]
    lines.append(f"e820_count={len(e820)}")
    lines += [f"e820.{i}={b:#x},{n:#x},{t}" for i, (b, n, t) in enumerate(e820)]
    lines.append(f"e820_ext_count={len(extension)}")
    lines += [f"e820_ext.{i}={b:#x},{n:#x},{t}" for i, (b, n, t) in enumerate(extension)]
    return lines


class Checks(kernel_report.KernelReportAssertions, harness.BootAssertions, unittest.TestCase):

    def assert_rejects(self, check, *arguments, **keywords):
        with self.assertRaises(AssertionError):
            check(*arguments, **keywords)


class CommandLine(Checks):

    def test_pe_cmdline_model(self):
        long_word = "x" * 3000
        cases = [
            ("", b""),
            ("root=/dev/sda1 quiet", b"root=/dev/sda1 quiet"),
            ('a  "b   c"  d ', b'a  "b   c"  d '),
            ("one\ntwo", b"one"),
            ("one\0two", b"one"),
            (long_word, b""),
            ("a" * 2047, b"a" * 2047),
            ("a" * 2000 + " " + "b" * 46, b"a" * 2000 + b" " + b"b" * 46),
            ("a" * 2000 + " " + "b" * 47, b"a" * 2000),
            ("a" * 2048, b""),
            # A quoted argument with blanks across the limit: cut before it.
            ("a" * 2000 + ' x="' + "b " * 30 + '" c', b"a" * 2000),
            ("caf\u00e9 \u20ac", "caf\u00e9 \u20ac".encode()),
            ("\U0001F600", "\U0001F600".encode()),
            ("ab\ud800", b"ab"),                      # last unit a high surrogate
            ("\ud800A", b"\xef\xbf\xbdA"),
            ("\udc00", b"\xef\xbf\xbd"),
            # Two-byte characters crossing the limit, cut at the last blank.
            ("\u00e9" * 1000 + " " + "\u00e9" * 30, "\u00e9".encode() * 1000),
        ]
        for text, expected in cases:
            with self.subTest(text=text[:40], length=len(text)):
                self.assertEqual(pe_cmdline(text), expected)
                self.assertLessEqual(len(pe_cmdline(text)), 2047)

    def test_hex_line_carries_the_bytes(self):
        text = 'console=ttyS0  opt="a b"  '
        result = boot_result([f"cmdline={text}", "cmdline_hex=" + text.encode().hex(),
                              f"cmdline_bytes={len(text)}"])
        self.assertEqual(kernel_report.cmdline_bytes(result), text.encode())
        self.assert_cmdline(result, text)
        self.assert_rejects(self.assert_cmdline, result, text.rstrip())
        self.assert_rejects(self.assert_cmdline, result, text.replace("  ", " "))

    def test_unterminated_or_misplaced_nul(self):
        text = "a" * 2047
        result = boot_result([f"cmdline={text}", "cmdline_hex=" + text.encode().hex(),
                              "cmdline_bytes=unterminated"])
        self.assertIsNone(kernel_report.cmdline_length(result))
        self.assert_rejects(self.assert_cmdline, result, text)

    def test_bytes_beyond_ascii(self):
        data = "caf\u00e9".encode()
        result = boot_result(["cmdline=caf\u00e9", "cmdline_hex=" + data.hex(), "cmdline_bytes=5"])
        self.assert_pe_cmdline(result, "caf\u00e9")


class UefiHandoff(Checks):

    DESCRIPTORS = [(7, 0x0, 0xA0, 0xF), (4, 0xA0000, 0x60, 0xF), (7, 0x100000, 0x700, 0xF),
                   (10, 0x800000, 8, 0xF), (1, 0x1000000, 0x4A00, 0xF), (0x70000000, 0, 1, 0),
                   (11, 0xFFC00000, 0x400, 0x8000000000000001)]
    E820 = [(0x0, 0x800000, 1), (0x800000, 0x8000, 4), (0x1000000, 0x4A00000, 1),
            (0xFFC00000, 0x400000, 2)]

    def test_a_consistent_report_passes(self):
        result = boot_result(uefi_lines(self.DESCRIPTORS, self.E820))
        self.assertEqual(kernel_report.firmware_bits(result), 64)
        self.assert_uefi_handoff(result, 64)
        self.assert_e820_from_uefi(result)
        self.assert_rejects(self.assert_uefi_handoff, result, 32)
        self.assert_rejects(self.assert_no_uefi_handoff, result)

    def test_a_wrong_e820_map_fails(self):
        for e820 in (self.E820[:-1], self.E820[:1] + [(0x800000, 0x8000, 2)] + self.E820[2:],
                     [(0x0, 0x800000, 1), (0x800000, 0x8000, 4), (0x1000000, 0x4A00000, 1),
                      (0xFFC00000, 0x400000, 2), (0xFFC00000, 0x400000, 2)]):
            with self.subTest(e820=e820):
                self.assert_rejects(self.assert_e820_from_uefi,
                                    boot_result(uefi_lines(self.DESCRIPTORS, e820)))

    def test_overflow_entries_are_compared(self):
        descriptors = [(7 if i % 2 == 0 else 0, i * 0x1000, 1, 0) for i in range(130)]
        e820 = [(i * 0x1000, 0x1000, 1 if i % 2 == 0 else 2) for i in range(130)]
        self.assert_e820_from_uefi(boot_result(uefi_lines(descriptors, e820[:128], e820[128:])))
        self.assert_rejects(self.assert_e820_from_uefi,
                            boot_result(uefi_lines(descriptors, e820[:128])))
        self.assert_rejects(self.assert_e820_from_uefi, boot_result(uefi_lines(descriptors, e820)))

    def test_nosoftreserve(self):
        descriptors = [(7, 0, 16, 0), (7, 0x10000, 16, 0x40000)]
        merged = boot_result(uefi_lines(descriptors, [(0, 0x20000, 1)]))
        self.assert_e820_from_uefi(merged, honour_specific_purpose=False)
        self.assert_rejects(self.assert_e820_from_uefi, merged)

    def test_32bit_firmware(self):
        result = boot_result(uefi_lines(self.DESCRIPTORS, self.E820, tag="EL32"))
        self.assert_uefi_handoff(result, 32)
        high = boot_result(uefi_lines(self.DESCRIPTORS, self.E820, tag="EL32", table=1 << 32))
        self.assert_rejects(self.assert_uefi_handoff, high, 32)

    def test_a_bad_signature_or_map_fails(self):
        lines = uefi_lines(self.DESCRIPTORS, self.E820)
        cases = [
            [line.replace(SIGNATURE, "0x0") for line in lines],
            [line for line in lines if not line.startswith("uefi_map.")],
            [line if not line.startswith("uefi_map_count") else "uefi_map_count=unreachable"
             for line in lines],
            [line if not line.startswith("uefi_memory_map=") else "uefi_memory_map=0x0,0x0,0x0"
             for line in lines],
        ]
        for case in cases:
            with self.subTest(case=case[:8]):
                self.assertRaises((AssertionError, KeyError), self.assert_uefi_handoff,
                                  boot_result(case), 64)

    def test_a_direct_boot_report(self):
        result = boot_result(["uefi_tag=0x00000000", "uefi_system_table=0x0",
                              "uefi_memory_map=0x0,0x0,0x0", "uefi_system_table_signature=absent",
                              "uefi_descriptor_version=0x0", "uefi_map_count=absent"])
        self.assert_no_uefi_handoff(result)
        self.assertIsNone(kernel_report.uefi_descriptors(result))
        self.assert_rejects(self.assert_uefi_handoff, result, 64)


class PlacementAndPaging(Checks):

    @staticmethod
    def placed(phys, offset):
        return boot_result([f"phys_base={phys:#x}",
                            f"virt_base={kernel_report.KERNEL_MAP_BASE + offset:#x}"])

    def test_single_placement(self):
        self.assert_placement(self.placed(0x1000000, 0x1000000), run_size=0x4030000)
        self.assert_placement(self.placed(0xFB600000, 0x3AC00000), firmware=32, area=0x4A00000,
                              run_size=0x4030000)
        for phys, offset, firmware in ((0x1100000, 0x1000000, 64), (0xE00000, 0x1000000, 64),
                                       (0x1000000, 0x1100000, 64), (0x1000000, 0xE00000, 64),
                                       (0x1000000, 0x3C000000, 64),
                                       (0xFB800000, 0x1000000, 32)):
            with self.subTest(phys=hex(phys), offset=hex(offset), firmware=firmware):
                self.assert_rejects(self.assert_placement, self.placed(phys, offset),
                                    firmware=firmware, area=0x4A00000, run_size=0x4030000)

    def test_placements_over_boots(self):
        fixed = [self.placed(0x1000000, 0x1000000) for _ in range(3)]
        varied = [self.placed(0x1000000 + i * 0x200000, 0x1000000 + i * 0x400000)
                  for i in range(3)]
        self.assert_placements(fixed, nokaslr=True)
        self.assert_placements(varied, nokaslr=False, min_distinct=3)
        self.assert_rejects(self.assert_placements, fixed, nokaslr=False)
        self.assert_rejects(self.assert_placements, varied, nokaslr=True)
        self.assert_rejects(self.assert_placements,
                            [self.placed(0x1000000, 0x2000000) for _ in range(2)], nokaslr=True)

    def test_placement_clear_of_the_handover(self):
        e820 = ["e820_count=3", "e820.0=0x0,0x9fc00,1", "e820.1=0x100000,0xbfee0000,1",
                "e820.2=0x100000000,0x80000000,1", "e820_ext_count=1",
                "e820_ext.0=0x200000000,0x40000000,1"]
        handed = ["block=0x10000", "cmdline_addr=0x11000", "cmdline_bytes=18",
                  "initrd_addr=0xbfe00000", "initrd_size=0x30d43"]

        def placed(phys):
            return boot_result([f"phys_base={phys:#x}"] + e820 + handed)
        image = [("moved image", 0x1200000, 0x400000)]
        for phys in (0x1800000, 0x100000000, 0x17fa00000, 0x200000000):
            with self.subTest(phys=hex(phys)):
                self.assert_placement_clear(placed(phys), 0x600000, image)
        for phys in (0x1900000,        # not 2 MiB aligned
                     0xbfc00000,       # over the end of the entry below 4 GiB
                     0x17fc00000,      # over the end of the entry above 4 GiB
                     0x1000000,        # over the image
                     0xbfa00000,       # over the initial RAM disk
                     0x0):             # too big for conventional memory, over the block
            with self.subTest(phys=hex(phys)):
                self.assert_rejects(self.assert_placement_clear, placed(phys), 0x600000, image)
        self.assert_some_above([placed(0x1800000), placed(0x100000000)])
        self.assert_rejects(self.assert_some_above, [placed(0x1800000), placed(0xff000000)])

    def test_slot_share_model(self):
        ram = [(0, 0x9FC00), (0x100000, 0xBFEE0000), (1 << 32, 1 << 31)]
        below, above = kernel_report.slot_bounds(ram, 0x600000)
        self.assertEqual(above, (0x80000000 - 0x600000) // 0x200000 + 1)
        self.assertEqual(below, (0xBFFE0000 - 0x1000000 - 0x600000) // 0x200000 + 1)
        # A range across 4 GiB counts on each side for what lies there.
        self.assertEqual(kernel_report.slot_bounds([(0xFFC00000, 0x800000)], 0x200000), (2, 2))
        share = kernel_report.share_above(ram, 0x600000)
        self.assertAlmostEqual(share, above / (above + below))
        self.assertEqual(kernel_report.boots_for_one_above(0.5, 1e-6), 20)
        self.assertEqual(kernel_report.boots_for_one_above(1.0, 1e-6), 1)
        with self.assertRaises(ValueError):
            kernel_report.boots_for_one_above(0.0, 1e-6)

    def test_slots_taken_above(self):
        # Free memory and what lies wholly below 4 GiB cost nothing; a
        # descriptor across 4 GiB counts for its part above.
        descriptors = [(7, 0x100000000, 0x80000, 0xF), (2, 0x7E000000, 0x10, 0xF),
                       (1, 0x140000000, 0x1, 0xF), (4, 0xFFFFF000, 0x2, 0xF)]
        result = boot_result(uefi_lines(descriptors, []))
        self.assertEqual(kernel_report.slots_taken_above(result, 0x600000),
                         (0x1000 + 0x600000) // 0x200000 + 1 + (0x1000 + 0x600000) // 0x200000 + 1)

    def test_paging_depth_model(self):
        cases = [((64, True, False), 5), ((64, True, True), 4), ((64, False, False), 4),
                 ((32, True, False), 4), ((32, True, True), 4)]
        for arguments, levels in cases:
            with self.subTest(arguments=arguments):
                self.assertEqual(kernel_report.expected_paging_levels(*arguments), levels)
        result = boot_result(["paging_levels=5"])
        self.assert_paging_depth(result, firmware=64, la57=True, no5lvl=False)
        self.assert_rejects(self.assert_paging_depth, result, firmware=32, la57=True,
                            no5lvl=False)

    def test_flag_model(self):
        self.assertEqual(kernel_report.expected_flags(0, 0, randomised=True), (0x02, 0))
        self.assertEqual(kernel_report.expected_flags(0, 0, randomised=False, mem_encrypt=True),
                         (0, 0x80))
        self.assertEqual(kernel_report.expected_flags(0x03, 0x7F, randomised=False), (0x01, 0x7F))
        self.assertEqual(kernel_report.expected_flags(0x01, 0xFF, randomised=True,
                                                      mem_encrypt=False), (0x03, 0x7F))


class InheritedCode(Checks):

    def walk(self, state="ok", start=0x1000000, pages="0,1,0"):
        return boot_result([f"phys_base={0x1000000:#x}", f"inherited_code_range={start:#x},0x4000",
                            f"inherited_code_map={state}", f"inherited_code_pages={pages}",
                            "inherited_code_writable=0x4000"])

    def test_walk_report(self):
        self.assert_inherited_code_executable(self.walk())
        self.assertEqual(kernel_report.inherited_code(self.walk())["pages"], (0, 1, 0))
        for result in (self.walk("no-execute level 2 at 0x1000000"),
                       self.walk("not present level 1 at 0x1003000"),
                       self.walk(start=0x1200000), self.walk(pages="0,0,0")):
            with self.subTest(result=result.facts):
                self.assert_rejects(self.assert_inherited_code_executable, result)


if __name__ == "__main__":
    unittest.main(verbosity=2)
