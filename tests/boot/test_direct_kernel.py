"""Boot tests: the test loader boots the test kernel directly (kernel mode),
at its link address, and the harness checks every fact the kernel reports
against what the loader built.

Run: test_direct_kernel.py --loader test_loader.elf --kernel test_kernel.elf
     [--kernel-large test_kernel_large.elf] [--qemu PATH] [TestCase.test_name]
"""

import os
import random
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import kernel_report  # noqa: E402
from harness import paths  # noqa: E402

KERNEL_PHYS_BASE = 0x1000000
KERNEL_VIRT_BASE = 0xFFFFFFFF81000000
# Where the loader builds the block and the command line (loader_abi.h).
BLOCK_ADDRESS = 0x10000
CMDLINE_ADDRESS = 0x11000

# A command line with runs of spaces, '=' inside values, a comma and quotes.
CMDLINE = 'console=ttyS0,115200 root=/dev/vda1  ro opt="a b" key=value=more  last=1'


def setUpModule():
    global work, initrd_path, initrd_bytes
    work = tempfile.mkdtemp(prefix="boot-direct-kernel-")
    # An odd size, so that the kernel's checksum covers a partial page.
    initrd_bytes = random.Random(1).randbytes(300001)
    initrd_path = os.path.join(work, "initrd.img")
    with open(initrd_path, "wb") as f:
        f.write(initrd_bytes)


def tearDownModule():
    shutil.rmtree(work, ignore_errors=True)


class DirectKernelBoot(kernel_report.KernelReportAssertions, harness.BootAssertions,
                       unittest.TestCase):

    def boot(self, kernel=None, **arguments):
        return harness.boot(paths["loader"], kernel=kernel or paths["kernel"], **arguments)

    def assert_kernel_state(self, result, levels=4):
        """Everything the kernel reports about how it was entered, checked
        against the loader's own account."""
        self.assert_kernel_passed(result)
        self.assert_fact(result, "phys_base", KERNEL_PHYS_BASE)
        self.assert_fact(result, "virt_base", KERNEL_VIRT_BASE)
        self.assert_fact(result, "paging_levels", levels)
        self.assert_fact(result, "paging_levels", levels, section="loader")
        self.assert_fact(result, "cr3", result.number("cr3", "loader"))
        self.assert_fact(result, "block", BLOCK_ADDRESS)
        self.assert_fact(result, "block", BLOCK_ADDRESS, section="loader")
        # The loader enters with a null interrupt table and the switch
        # page's four descriptors.
        self.assert_fact(result, "idt_limit", 0)
        self.assert_fact(result, "gdt_limit", 4 * 8 - 1)
        self.assert_fact(result, "relocations", "ok")
        self.assert_fact(result, "segment_checksum", "ok")
        # Kernel mode has no image file: the header copy stays zero, and no
        # firmware information is handed over.
        self.assert_fact(result, "boot_state_flags", 0)
        self.assert_fact(result, "capability_flags", 0)
        self.assert_fact(result, "dirty_marker", 0)
        self.assert_fact(result, "rsdp_phys", 0)
        self.assert_fact(result, "uefi_tag", "0x00000000")
        self.assert_fact(result, "uefi_system_table", 0)
        self.assert_fact(result, "uefi_memory_map", "0x0,0x0,0x0")
        # The memory map passes through unchanged.
        self.assert_map(result, result.e820("loader"))
        # No UEFI tag: the kernel follows no firmware table; no records.
        self.assert_no_uefi_handoff(result)
        self.assert_fact(result, "records", 0)
        self.assert_fact(result, "records_end", 0)
        self.assert_fact(result, "e820_ext_count", 0)
        # The loader's identity map is the map the kernel inherits.
        self.assert_inherited_code_executable(result)

    def assert_initrd(self, result, address=None):
        self.assert_fact(result, "initrd_size", len(initrd_bytes))
        self.assert_fact(result, "initrd_size", len(initrd_bytes), section="loader")
        self.assert_fact(result, "initrd_addr", result.number("initrd_addr", "loader"))
        if address is not None:
            self.assert_fact(result, "initrd_addr", address)
        self.assert_fact(result, "initrd_fnv64", harness.fnv1a64(initrd_bytes))

    def test_cmdline_and_initrd(self):
        result = self.boot(initrd=initrd_path, cmdline=CMDLINE)
        self.assert_kernel_state(result)
        self.assert_fact(result, "cmdline", CMDLINE)
        self.assert_cmdline(result, CMDLINE)
        self.assert_fact(result, "cmdline_addr", CMDLINE_ADDRESS)
        self.assert_fact(result, "cmdline_addr", CMDLINE_ADDRESS, section="loader")
        self.assert_initrd(result)
        self.assertEqual([e for e in result.e820() if e[2] == 1], harness.qemu_pc_ram("1G"))
        self.assert_fact(result, "e820_count", len(result.e820("loader")))

    def test_five_level_paging(self):
        for cpu in ("max", "qemu64,+la57"):
            with self.subTest(cpu=cpu):
                result = self.boot(cpu=cpu, options=["paging=5"], initrd=initrd_path,
                                   cmdline=CMDLINE)
                self.assert_kernel_state(result, levels=5)
                self.assert_fact(result, "cmdline", CMDLINE)
                self.assert_cmdline(result, CMDLINE)
                self.assert_initrd(result)

    def test_paging_auto(self):
        for cpu, levels in (("qemu64", 4), ("qemu64,+la57", 5)):
            with self.subTest(cpu=cpu):
                result = self.boot(cpu=cpu, options=["paging=auto"])
                self.assert_kernel_state(result, levels=levels)

    def test_initrd_placements(self):
        cases = (
            # option, expected address (None: the loader's choice)
            ("initrd-at=inplace", None),
            ("initrd-at=high", None),
            ("initrd-at=0x5000000", 0x5000000),
            ("initrd-at=0x6000123", 0x6000123),  # unaligned
        )
        for option, address in cases:
            with self.subTest(option=option):
                result = self.boot(initrd=initrd_path, options=[option])
                self.assert_kernel_state(result)
                self.assert_initrd(result, address)
                if option == "initrd-at=high":
                    # Highest place below the header's default ceiling and
                    # the end of RAM: within the last 4 KiB-aligned slot.
                    end = result.number("initrd_addr") + len(initrd_bytes)
                    top = min(0x80000000, harness.qemu_pc_ram("1G")[-1][0]
                              + harness.qemu_pc_ram("1G")[-1][1])
                    self.assertLessEqual(end, top)
                    self.assertGreater(end, top - 0x1000)

    def test_command_line_absent_or_empty(self):
        result = self.boot()
        self.assert_kernel_state(result)
        self.assert_fact(result, "cmdline_addr", 0)
        self.assert_fact(result, "cmdline", "")
        self.assert_cmdline(result, b"")
        result = self.boot(cmdline="")
        self.assert_kernel_state(result)
        self.assert_fact(result, "cmdline_addr", CMDLINE_ADDRESS)
        self.assert_fact(result, "cmdline", "")
        self.assert_cmdline(result, b"")

    def test_no_initrd(self):
        result = self.boot(cmdline="quiet")
        self.assert_kernel_state(result)
        self.assert_fact(result, "initrd_addr", 0)
        self.assert_fact(result, "initrd_size", 0)
        self.assert_fact(result, "initrd_fnv64", 0)

    def test_memory_sizes(self):
        for memory in ("256M", "3G", "5G"):
            with self.subTest(memory=memory):
                result = self.boot(memory=memory, initrd=initrd_path, options=["initrd-at=high"])
                self.assert_kernel_state(result)
                self.assert_initrd(result)
                self.assertEqual([e for e in result.e820() if e[2] == 1],
                                 harness.qemu_pc_ram(memory))

    def test_large_kernel(self):
        if "kernel-large" not in paths:
            self.skipTest("no --kernel-large given")
        result = self.boot(kernel=paths["kernel-large"], initrd=initrd_path, cmdline=CMDLINE)
        self.assert_kernel_state(result)
        self.assert_fact(result, "cmdline", CMDLINE)
        self.assert_initrd(result)


    def test_record_chain(self):
        # Records that QEMU places in memory, linked in through the loader's
        # record-link: an external-data record, then a memory-map overflow
        # record whose entries the kernel reports; a record linked to
        # itself, which the kernel follows only so far; the same chain
        # above 4 GiB on a machine of 5 GiB, beyond the loader's identity
        # map (the kernel maps it itself); a link beyond the processor's
        # physical width, where the kernel's walk stops.
        base = 0x30000000
        high = 0x140000000
        entries = [(0x100000000, 0x1000, 1), (0x100002000, 0x3000, 7)]

        def chain_at(address):
            chain = struct.pack("<QII", address + 0x100, 0x80000000, 16) + bytes(16)
            chain += bytes(0x100 - len(chain))
            chain += struct.pack("<QII", 0, 1, 20 * len(entries))
            return chain + b"".join(struct.pack("<QQI", *entry) for entry in entries)
        looped = struct.pack("<QII", base, 0x80000000, 0)
        cases = [("overflow entries", chain_at(base), base, entries, 2, 0),
                 ("a loop", looped, base, [], 64, base),
                 ("above 4 GiB", chain_at(high), high, entries, 2, 0),
                 ("beyond the physical width", None, 0x80000000000, [], 0, 0x80000000000)]
        for name, data, link, expected, records, end in cases:
            with self.subTest(case=name):
                extra = []
                if data is not None:
                    path = os.path.join(work, f"records-{link:x}-{len(data)}.bin")
                    with open(path, "wb") as f:
                        f.write(data)
                    extra = ["-device", f"loader,file={path},addr={link:#x},force-raw=on"]
                result = self.boot(options=[f"record-link={link:#x}"], extra_args=extra,
                                   memory="5G" if link == high else harness.DEFAULT_MEMORY)
                self.assert_kernel_passed(result)
                self.assertEqual(kernel_report.e820_extension(result), expected, result.describe())
                self.assert_fact(result, "records", records)
                self.assert_fact(result, "records_end", end)


class LoaderErrors(harness.BootAssertions, unittest.TestCase):

    def test_missing_module(self):
        # initrd=1 names a module that was not given.
        result = harness.boot(paths["loader"], kernel=paths["kernel"], options=["initrd=1"])
        self.assert_loader_error(result, "module missing")
        self.assertFalse(result.facts)

    def test_bad_options(self):
        cases = (
            # options, words of the reason
            (["kernel=0", "frobnicate"], "unknown option frobnicate"),
            (["kernel=0", "paging=6"], "paging must be"),
            (["kernel=0", "initrd-at=0x12q"], "bad number"),
            (["kernel=0", "block=dirty"], "dirty block needs an image"),
            ([], "nothing to boot"),
            (["kernel=0", "kernel=0"], "more than one thing to boot"),
        )
        for options, reason in cases:
            with self.subTest(options=options):
                result = harness.boot(paths["loader"], modules=[paths["kernel"]], options=options)
                self.assert_loader_error(result, reason)

    def test_five_levels_without_la57(self):
        result = harness.boot(paths["loader"], kernel=paths["kernel"], cpu="qemu64",
                              options=["paging=5"])
        self.assert_loader_error(result, "no LA57")

    def test_not_a_kernel(self):
        result = harness.boot(paths["loader"], kernel=initrd_path)
        self.assert_loader_error(result, "not an x86-64 ELF64 file")


if __name__ == "__main__":
    harness.main(required=["loader", "kernel"], optional=["kernel-large"])
