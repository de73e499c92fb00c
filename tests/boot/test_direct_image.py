"""Boot tests: the test loader boots the real boot image through its 32-bit
and 64-bit entries, the image unpacks the test kernel and enters it, and the
harness checks what the kernel reports against the loader's account and the
image build's facts.

Run: test_direct_image.py --loader test_loader.elf --image zelno.img
     --facts image.facts --image-large zelno-large.img
     --facts-large image.facts [--qemu PATH] [TestCase.test_name]
"""

import concurrent.futures
import os
import random
import re
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import kernel_report  # noqa: E402
from harness import paths  # noqa: E402

MIB = 1 << 20
GIB = 1 << 30
KERNEL_LINK = 0x1000000
KERNEL_MAP_BASE = 0xFFFFFFFF80000000
KERNEL_MAPPING = GIB              # the kernel's virtual window
MIN_OUTPUT = 0x1000000
BLOCK_ADDRESS = 0x10000
GDT_LIMIT = 6 * 8 - 1             # the entry code's six slots

NOKASLR = "earlyprintk=serial nokaslr"
NOKASLR_NOTICE = "KASLR disabled: 'nokaslr' on cmdline."


def number(facts, key):
    return harness.parse_number(facts[key])


def align_up(value, alignment):
    return (value + alignment - 1) & ~(alignment - 1)


def overlaps(a_start, a_size, b_start, b_size):
    return a_start < b_start + b_size and b_start < a_start + a_size


def setUpModule():
    global work, initrd_path, initrd_bytes, corrupt_image, header_flags
    work = tempfile.mkdtemp(prefix="boot-direct-image-")
    initrd_bytes = random.Random(4).randbytes(200003)
    initrd_path = os.path.join(work, "initrd.img")
    with open(initrd_path, "wb") as f:
        f.write(initrd_bytes)
    # A copy of the image with one byte of the zstd frame's content checksum
    # flipped: the data unpacks, the check at its end fails.
    with open(paths["image"], "rb") as f:
        data = bytearray(f.read())
    # The image header's two flag fields, which the loader copies into the
    # block: loader_header.boot_state_flags and capability_flags.
    header_flags = (data[0x211], struct.unpack_from("<H", data, 0x236)[0])
    setup_sectors = data[0x1F1]
    payload_start, payload_bytes = struct.unpack_from("<II", data, 0x248)
    frame_end = (setup_sectors + 1) * 512 + payload_start + payload_bytes - 4
    data[frame_end - 1] ^= 0x55
    corrupt_image = os.path.join(work, "corrupt.img")
    with open(corrupt_image, "wb") as f:
        f.write(data)


def tearDownModule():
    shutil.rmtree(work, ignore_errors=True)


class ImageLayout:
    """What the image build fixed for one image file."""

    def __init__(self, facts_path):
        facts = harness.read_facts(facts_path)
        self.span = number(facts, "image_span")
        self.page_tables = number(facts, "head_page_tables")
        self.footprint = number(facts, "boot_footprint")
        self.entry_offset = number(facts, "kernel_entry_offset")
        self.area = align_up(max(number(facts, "unpacked_kernel_size"),
                                 number(facts, "kernel_run_size")), 2 * MIB)

    def output(self, load, alignment=2 * MIB):
        return max(align_up(load, alignment), MIN_OUTPUT)

    def target(self, output):
        return output + self.footprint - self.span


class DirectImageBoot(kernel_report.KernelReportAssertions, harness.BootAssertions,
                      unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.layout = ImageLayout(paths["facts"])
        cls.layout_large = ImageLayout(paths["facts_large"])

    def boot(self, image=None, **arguments):
        arguments.setdefault("timeout", 90)
        return harness.boot(paths["loader"], image=image or paths["image"], **arguments)

    def boot_many(self, argument_list):
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            return list(pool.map(lambda a: self.boot(**a), argument_list))

    def assert_handoff(self, result, levels=4, layout=None):
        """The kernel ran, found the block, command line, initial RAM disk
        and memory map the loader built, and was entered on the moved
        image's tables with an empty IDT and the entry code's GDT."""
        layout = layout or self.layout
        self.assert_kernel_passed(result)
        self.assert_fact(result, "relocations", "ok")
        self.assert_fact(result, "segment_checksum", "ok")
        self.assert_fact(result, "paging_levels", levels)
        self.assert_fact(result, "block", BLOCK_ADDRESS)
        self.assert_fact(result, "idt_limit", 0)
        self.assert_fact(result, "gdt_limit", GDT_LIMIT)
        self.assert_fact(result, "cmdline_addr", result.number("cmdline_addr", "loader"))
        self.assert_fact(result, "initrd_addr", result.number("initrd_addr", "loader"))
        self.assert_fact(result, "initrd_size", result.number("initrd_size", "loader"))
        self.assert_map(result, result.e820("loader"))
        # No UEFI tag: the kernel follows no firmware table. The moved
        # image's identity map is the map the kernel inherits.
        self.assert_no_uefi_handoff(result)
        self.assert_inherited_code_executable(result)
        # Placement is never reported as randomised by the direct road
        # unless it was: the loader's header had the bit clear anyway.
        output = result.number("output_addr", "loader")
        tables = layout.target(output) + layout.page_tables
        cr3 = result.number("cr3") & ~0xFFF
        self.assertTrue(tables <= cr3 < layout.target(output) + layout.span,
                        f"cr3 {cr3:#x} outside the page-table area at {tables:#x}\n"
                        + result.describe())

    def assert_fixed_placement(self, result, layout=None):
        """nokaslr: the kernel lies at the computed output address and runs
        at its link address."""
        self.assert_fact(result, "phys_base", result.number("output_addr", "loader"))
        self.assert_fact(result, "virt_base", KERNEL_MAP_BASE + KERNEL_LINK)
        self.assertIn(NOKASLR_NOTICE, result.log)
        self.assert_flags(result, *kernel_report.expected_flags(*header_flags, randomised=False))

    # -- the 32-bit entry -------------------------------------------------

    def test_entry32_load_addresses(self):
        cases = [("0x100000", 0x1000000), ("0x1000000", 0x1000000),
                 ("0x2100000", 0x2200000), ("top", None)]
        results = self.boot_many([dict(options=[f"load={load}"], cmdline=NOKASLR,
                                       initrd=initrd_path) for load, _ in cases])
        for (load, output), result in zip(cases, results):
            with self.subTest(load=load):
                self.assert_handoff(result)
                self.assert_fixed_placement(result)
                if output is not None:
                    self.assert_fact(result, "output_addr", output, section="loader")
                    self.assert_fact(result, "phys_base", output)
                self.assert_fact(result, "initrd_fnv64", harness.fnv1a64(initrd_bytes))
                self.assert_fact(result, "cmdline", NOKASLR)
                self.assert_cmdline(result, NOKASLR)
        top = results[-1]
        self.assertGreater(top.number("load_addr", "loader"), 512 * MIB, top.describe())

    def test_entry32_large_kernel(self):
        result = self.boot(image=paths["image_large"], cmdline=NOKASLR)
        self.assert_handoff(result, layout=self.layout_large)
        self.assert_fixed_placement(result)

    def test_entry64_large_kernel(self):
        # The kernel's 48 MiB zero-initialised area lies beyond what the
        # image writes: only the kernel's own tables map it.
        result = self.boot(image=paths["image_large"], options=["entry=64", "map-lowmem"],
                           cmdline=NOKASLR, cpu="max")
        self.assert_handoff(result, levels=5, layout=self.layout_large)
        self.assert_fixed_placement(result)

    def test_unpacking_with_and_without_bmi2(self):
        # zstd's BMI2 code paths run exactly on a processor with BMI2, BMI1
        # and LZCNT. QEMU logs each translated block's instructions: the
        # large kernel unpacks on each model, and BMI2 or LZCNT instructions
        # appear only on the one that has all three (without LZCNT, its
        # encoding would silently run as BSR).
        cases = [("qemu64", False), ("qemu64,+bmi1,+bmi2", False), ("Haswell", True)]
        logs = [os.path.join(work, f"in_asm_{n}.log") for n in range(len(cases))]
        results = self.boot_many([dict(image=paths["image_large"], cmdline=NOKASLR, cpu=cpu,
                                       extra_args=["-d", "in_asm", "-D", log])
                                  for (cpu, _), log in zip(cases, logs)])
        for (cpu, bmi2), result, log in zip(cases, results, logs):
            with self.subTest(cpu=cpu):
                self.assert_handoff(result, layout=self.layout_large)
                self.assert_fixed_placement(result)
                with open(log, errors="replace") as f:
                    translated = f.read()
                os.remove(log)
                found = re.findall(r"\b(?:shrx|shlx|sarx|bzhi|lzcnt)[lqw]?\b", translated)
                if bmi2:
                    self.assertGreater(len(found), 50)
                else:
                    self.assertEqual(found, [])

    def test_dirty_block_is_scrubbed(self):
        result = self.boot(options=["block=dirty"], cmdline=NOKASLR, initrd=initrd_path)
        self.assert_handoff(result)
        self.assert_fact(result, "dirty_marker", 0xFF, section="loader")
        self.assert_fact(result, "dirty_marker", 0)
        self.assert_fact(result, "initrd_fnv64", harness.fnv1a64(initrd_bytes))
        self.assert_fact(result, "cmdline", NOKASLR)

    # -- the 64-bit entry and the paging depth ----------------------------

    def test_entry64_keeps_the_loaders_depth(self):
        cases = [("qemu64", "paging=4", 4), ("max", "paging=5", 5)]
        results = self.boot_many([dict(cpu=cpu, options=["entry=64", paging, "load=0x2100000"],
                                       cmdline=NOKASLR + " no5lvl" if levels == 4 else NOKASLR)
                                  for cpu, paging, levels in cases])
        for (cpu, paging, levels), result in zip(cases, results):
            with self.subTest(cpu=cpu, paging=paging):
                self.assert_handoff(result, levels=levels)
                self.assert_fixed_placement(result)
                self.assert_fact(result, "paging_levels", levels, section="loader")

    def test_paging_depth_changes(self):
        cases = [
            # cpu, loader options, extra command line, expected depth
            ("max", ["entry=64", "paging=4", "map-lowmem"], "", 5),
            ("qemu64,+la57", ["entry=64", "paging=4", "map-lowmem"], "", 5),
            ("max", ["entry=64", "paging=5", "map-lowmem"], " no5lvl", 4),
            ("max", ["entry=32"], "", 5),
            ("max", ["entry=32"], " no5lvl", 4),
        ]
        results = self.boot_many([dict(cpu=cpu, options=options, cmdline=NOKASLR + extra)
                                  for cpu, options, extra, _ in cases])
        for (cpu, options, extra, levels), result in zip(cases, results):
            with self.subTest(cpu=cpu, options=options, cmdline=extra):
                self.assert_handoff(result, levels=levels)
                self.assert_fixed_placement(result)

    # -- randomised placement ---------------------------------------------

    def check_random_placement(self, result, levels, layout=None):
        layout = layout or self.layout
        self.assert_handoff(result, levels=levels)
        self.assert_flags(result, *kernel_report.expected_flags(*header_flags, randomised=True))
        phys = result.number("phys_base")
        virt = result.number("virt_base")
        offset = virt - KERNEL_MAP_BASE
        self.assertEqual(phys % (2 * MIB), 0, result.describe())
        self.assertEqual(offset % (2 * MIB), 0, result.describe())
        self.assertTrue(KERNEL_LINK <= offset and offset + layout.area <= KERNEL_MAPPING,
                        f"virtual offset {offset:#x}\n" + result.describe())
        ram = [(b, n) for b, n, t in result.e820("loader") if t == 1]
        self.assertTrue(any(b <= phys and phys + layout.area <= b + n for b, n in ram),
                        f"{phys:#x} not inside usable RAM\n" + result.describe())
        output = result.number("output_addr", "loader")
        avoid = [("moved image", layout.target(output), layout.span),
                 ("block", BLOCK_ADDRESS, 0x1000),
                 ("command line", result.number("cmdline_addr", "loader"),
                  len(result.facts["cmdline"]) + 1)]
        if result.number("initrd_size", "loader"):
            avoid.append(("initial RAM disk", result.number("initrd_addr", "loader"),
                          result.number("initrd_size", "loader")))
        for name, start, size in avoid:
            self.assertFalse(overlaps(phys, layout.area, start, size),
                             f"kernel at {phys:#x} overlaps the {name}\n" + result.describe())
        return phys, offset

    def test_randomised_placement(self):
        boots = [dict(cpu=cpu, initrd=initrd_path, cmdline="earlyprintk=serial")
                 for cpu in ("qemu64", "max") for _ in range(6)]
        results = self.boot_many(boots)
        placements = [self.check_random_placement(r, 5 if b["cpu"] == "max" else 4)
                      for b, r in zip(boots, results)]
        physical = {p for p, _ in placements}
        virtual = {v for _, v in placements}
        self.assertGreaterEqual(len(physical), 8, placements)
        self.assertGreaterEqual(len(virtual), 8, placements)
        for result in results:
            self.assertNotIn(NOKASLR_NOTICE, result.log)

    def test_placement_limits(self):
        cases = [
            # command line, (start, size) the kernel must lie inside, or outside
            ("mem=512M", ("inside", 0, 512 * MIB)),
            ("memmap=640M$0x10000000", ("outside", 0x10000000, 640 * MIB)),
            ("memmap=0x30000000!0x8000000", ("outside", 0x8000000, 0x30000000)),
            ("hugepagesz=1G hugepages=1", ("outside", GIB, GIB)),
        ]
        boots = []
        for cmdline, _ in cases:
            for _ in range(3):
                boots.append(dict(cmdline="earlyprintk=serial " + cmdline,
                                  memory="3G" if "hugepages" in cmdline else "1G",
                                  cpu="max"))
        results = self.boot_many(boots)
        for i, result in enumerate(results):
            cmdline, (kind, start, size) = cases[i // 3]
            with self.subTest(cmdline=cmdline, boot=i % 3):
                phys, _ = self.check_random_placement(result, 5)
                if kind == "inside":
                    self.assertTrue(start <= phys and phys + self.layout.area <= start + size,
                                    f"{phys:#x}\n" + result.describe())
                else:
                    self.assertFalse(overlaps(phys, self.layout.area, start, size),
                                     f"{phys:#x}\n" + result.describe())

    def test_record_beyond_the_physical_width_is_not_followed(self):
        # A 40-bit processor whose loader links a record at 8 TiB: the chain
        # ends before it for every reader, and the boot goes on as with a
        # chain that ends there (without the check it hung, silent).
        link = "record-link=0x80000000000"
        extdata = "extdata=1:0x30000000+0x100000"
        cases = [("behind a record", [extdata, link], NOKASLR),
                 ("at the head", [link], NOKASLR),
                 ("randomised", [extdata, link], "earlyprintk=serial")]
        results = self.boot_many([dict(cpu="qemu64,phys-bits=40", options=options,
                                       cmdline=cmdline, timeout=30)
                                  for _, options, cmdline in cases])
        for (name, _, cmdline), result in zip(cases, results):
            with self.subTest(case=name):
                self.assert_fact(result, "record_chain",
                                 0x80000000000 if name == "at the head" else 0x19000,
                                 section="loader")
                if cmdline == NOKASLR:
                    self.assert_handoff(result)
                    self.assert_fixed_placement(result)
                else:
                    self.check_random_placement(result, 4)

    # -- the header's flag bits in the block ------------------------------

    def test_flag_bits(self):
        # The image sets the encryption-request bit when "mem_encrypt=on" is
        # given and no "mem_encrypt=off" comes after it, and the placement
        # bit when it randomised; every other bit keeps the header's value.
        cases = [("nokaslr mem_encrypt=on", False, True),
                 ("mem_encrypt=on mem_encrypt=off nokaslr", False, False),
                 ("mem_encrypt=off mem_encrypt=on", True, True)]
        results = self.boot_many([dict(cmdline=cmdline) for cmdline, _, _ in cases])
        for (cmdline, randomised, encrypt), result in zip(cases, results):
            with self.subTest(cmdline=cmdline):
                self.assert_handoff(result)
                self.assert_cmdline(result, cmdline)
                self.assert_flags(result, *kernel_report.expected_flags(
                    *header_flags, randomised=randomised, mem_encrypt=encrypt))

    # -- console and failures ---------------------------------------------

    def test_serial_console_options(self):
        cases = [("earlyprintk=serial,0x3f8,115200 nokaslr", True),
                 ("earlyprintk=ttyS0 nokaslr", True),
                 ("console=uart8250,io,0x3f8,115200n8 nokaslr", True),
                 ("nokaslr", False)]
        results = self.boot_many([dict(cmdline=c) for c, _ in cases])
        for (cmdline, printed), result in zip(cases, results):
            with self.subTest(cmdline=cmdline):
                self.assert_handoff(result)
                self.assertEqual(NOKASLR_NOTICE in result.log, printed, result.describe())

    def test_processor_without_long_mode_halts(self):
        result = self.boot(cpu="qemu32", cmdline=NOKASLR, timeout=5)
        # The loader reached its jump; the image then stops without a word
        # and without a reset (a reset would end QEMU under -no-reboot).
        self.assertTrue(result.timed_out, result.describe())
        self.assertIn("loader-facts-end", result.log, result.describe())
        tail = result.log.split("loader-facts-end", 1)[1]
        self.assertEqual(tail.strip(), "", result.describe())

    def test_corrupt_payload_halts_with_a_message(self):
        result = self.boot(image=corrupt_image, cmdline=NOKASLR, timeout=6)
        self.assertTrue(result.timed_out, result.describe())
        self.assertIn("ZSTD-compressed data is corrupt", result.log, result.describe())
        self.assertIn(" -- System halted", result.log, result.describe())
        self.assertNotIn("kernel-facts-begin", result.log, result.describe())


if __name__ == "__main__":
    harness.main(["loader", "image", "facts", "image_large", "facts_large"])
