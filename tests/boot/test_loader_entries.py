"""Boot tests of the loader's image routes: it loads the probe image (a
stand-in for the boot image with the same header and entry offsets) and
enters head32 or head64; the probe reports the entry state, every range the
loader's page tables map, the whole block and the record chain.

Run: test_loader_entries.py --loader test_loader.elf --probe loader_probe_image.bin
     [--qemu PATH] [TestCase.test_name]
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
from harness import paths  # noqa: E402

BLOCK_ADDRESS = 0x10000
CMDLINE_ADDRESS = 0x11000
RECORDS_ADDRESS = 0x19000
MIB = 0x100000
CMDLINE = "root=/dev/vda  console=ttyS0,115200 x=y=z"


def fnv(data):
    return harness.fnv1a64(data)


def setUpModule():
    global work, probe, initrd_path, initrd_bytes
    work = tempfile.mkdtemp(prefix="boot-loader-entries-")
    with open(paths["probe"], "rb") as f:
        probe = f.read()
    initrd_bytes = random.Random(2).randbytes(70001)
    initrd_path = os.path.join(work, "initrd.img")
    with open(initrd_path, "wb") as f:
        f.write(initrd_bytes)


def tearDownModule():
    shutil.rmtree(work, ignore_errors=True)


def header_field(offset, fmt):
    return struct.unpack_from("<" + fmt, probe, offset)[0]


def patched_probe(name, patches=(), truncate=None):
    """A copy of the probe image with (offset, format, value) patches."""
    data = bytearray(probe if truncate is None else probe[:truncate])
    for offset, fmt, value in patches:
        if isinstance(value, bytes):
            data[offset:offset + len(value)] = value
        else:
            struct.pack_into("<" + fmt, data, offset, value)
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def image_layout(load):
    """(output, end of what the image uses) for a load address."""
    alignment = header_field(0x230, "I")
    footprint = header_field(0x260, "I")
    output = max((load + alignment - 1) // alignment * alignment, 16 * MIB)
    return output, output + footprint


def page_union(ranges):
    """Page-rounded, sorted, merged [(start, size)]."""
    spans = sorted(((s // 4096) * 4096, -(-(s + n) // 4096) * 4096) for s, n in ranges if n)
    merged = []
    for start, end in spans:
        if merged and start <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    return [(s, e - s) for s, e in merged]


def expected_block(result, dirty=False, cmdline=None, initrd=None):
    """The 4096 bytes the loader should have built."""
    block = bytearray(4096)
    if dirty:
        block[0:512] = probe[0:512]
    block[0x1f1:0x26c] = probe[0x1f1:0x26c]
    if cmdline is not None:
        struct.pack_into("<I", block, 0x228, CMDLINE_ADDRESS)
        struct.pack_into("<I", block, 0xc8, 0)
    if initrd is not None:
        address, size = initrd
        struct.pack_into("<I", block, 0x218, address & 0xffffffff)
        struct.pack_into("<I", block, 0xc0, address >> 32)
        struct.pack_into("<I", block, 0x21c, size & 0xffffffff)
        struct.pack_into("<I", block, 0xc4, size >> 32)
    entries = result.e820("loader")
    for i, (base, length, kind) in enumerate(entries):
        struct.pack_into("<QQI", block, 0x2d0 + 20 * i, base, length, kind)
    block[0x1e8] = len(entries)
    struct.pack_into("<Q", block, 0x250, result.number("record_chain", "loader"))
    return bytes(block)


class ImageRoutes(harness.BootAssertions, unittest.TestCase):

    def boot(self, image=None, **arguments):
        return harness.boot(paths["loader"], image=image or paths["probe"], **arguments)

    def assert_probe(self, result, key, expected):
        self.assert_fact(result, key, expected, section="probe")

    def assert_head32_state(self, result, load):
        self.assert_kernel_passed_probe(result)
        self.assert_probe(result, "entry", 32)
        self.assert_probe(result, "image_base", load)
        self.assert_probe(result, "esi", BLOCK_ADDRESS)
        for register in ("eax", "ebx", "ecx", "edx", "edi", "ebp"):
            self.assert_probe(result, register, 0)
        eflags = result.number("eflags", "probe")
        self.assertEqual(eflags & 0x600, 0, "IF and DF must be clear")
        self.assert_probe(result, "cs", 0x10)
        for segment in ("ds", "es", "fs", "gs", "ss"):
            self.assert_probe(result, segment, 0x18)
        self.assert_probe(result, "tr", 0x20)
        self.assertEqual(result.number("cr0", "probe") & 0x80000001, 1, "PE on, PG off")
        self.assertEqual(result.number("efer", "probe") & 0x500, 0, "not in long mode")
        self.assert_probe(result, "idt_limit", 0)
        # Flat 4 GiB code and data (the accessed bit may be set), a busy TSS.
        self.assertEqual(result.number("cs_desc_hi", "probe") & ~0x100, 0x00cf9a00)
        self.assert_probe(result, "cs_desc_lo", 0x0000ffff)
        self.assertEqual(result.number("ds_desc_hi", "probe") & ~0x100, 0x00cf9200)
        self.assert_probe(result, "ds_desc_lo", 0x0000ffff)
        self.assertEqual((result.number("tr_desc_hi", "probe") >> 8) & 0x9f, 0x8b)

    def assert_kernel_passed_probe(self, result):
        self.assert_status(result, harness.KERNEL_PASSED)
        if result.result != "ok" or not result.section("probe"):
            self.fail("the probe reported nothing\n" + result.describe())

    def assert_head64_state(self, result, load, levels=4):
        self.assert_kernel_passed_probe(result)
        self.assert_probe(result, "entry", 64)
        self.assert_probe(result, "image_base", load)
        self.assert_fact(result, "entry", load + 0x200, section="loader")
        self.assert_probe(result, "rsi", BLOCK_ADDRESS)
        for register in ("rax", "rbx", "rcx", "rdx", "rdi", "rbp", "r8", "r9", "r10",
                         "r11", "r12", "r13", "r14", "r15"):
            self.assert_probe(result, register, 0)
        self.assertEqual(result.number("rflags", "probe") & 0x600, 0, "IF and DF must be clear")
        self.assert_probe(result, "cs", 0x08)
        self.assertEqual(result.number("cr0", "probe") & 0x80000001, 0x80000001)
        self.assertEqual(result.number("efer", "probe") & 0x500, 0x500)
        cr4 = result.number("cr4", "probe")
        self.assertEqual(cr4 & 0x20, 0x20)
        self.assertEqual((cr4 >> 12) & 1, 1 if levels == 5 else 0)
        self.assert_probe(result, "paging_levels", levels)
        self.assert_probe(result, "cr3", result.number("cr3", "loader"))
        self.assert_probe(result, "idt_limit", 0)
        self.assert_probe(result, "map_identity", "yes")
        self.assertGreater(result.number("tsc_stamp", "probe"), 0)

    def probe_map(self, result):
        return [tuple(harness.parse_number(x) for x in result.section("probe")[f"map.{i}"].split(","))
                for i in range(result.number("map_count", "probe"))]

    def test_head32_entry_state(self):
        for load in (MIB, 16 * MIB, 0x2345000, 0x1234568, "top"):
            with self.subTest(load=load):
                result = self.boot(options=["entry=32", f"load={load:#x}" if load != "top" else "load=top"],
                                   initrd=initrd_path, cmdline=CMDLINE)
                address = result.number("load_addr", "loader") if load == "top" else load
                self.assert_head32_state(result, address)
                output, end = image_layout(address)
                self.assert_fact(result, "output_addr", output, section="loader")
                self.assert_fact(result, "image_end", end, section="loader")
                if load == "top":
                    # The highest aligned place whose footprint still fits.
                    ram_end = harness.qemu_pc_ram("1G")[-1][0] + harness.qemu_pc_ram("1G")[-1][1]
                    self.assertLessEqual(end, ram_end)
                    self.assertGreater(end + header_field(0x230, "I"), ram_end)

    def test_head64_entry_state_and_map(self):
        cases = (
            # load, cpu, options, command line
            (MIB, None, [], CMDLINE),
            (16 * MIB, None, ["map-lowmem"], CMDLINE),
            (0x2345000, "max", ["paging=5"], CMDLINE),
            (0x3001000, "max", ["paging=5", "map-lowmem"], None),
            (16 * MIB, None, [], "x" * 5000),   # a command line over two pages
        )
        for load, cpu, options, cmdline in cases:
            with self.subTest(load=load, cpu=cpu, options=options):
                result = self.boot(options=["entry=64", f"load={load:#x}"] + options, cpu=cpu,
                                   cmdline=cmdline)
                self.assert_head64_state(result, load, 5 if "paging=5" in options else 4)
                _, end = image_layout(load)
                wanted = [(load, end - load), (BLOCK_ADDRESS, 4096)]
                if cmdline is not None:
                    wanted.append((CMDLINE_ADDRESS, len(cmdline) + 1))
                if "map-lowmem" in options:
                    wanted.append((0, 0x9f000))
                self.assertEqual(self.probe_map(result), page_union(wanted), result.describe())

    def test_block_contents(self):
        cases = (
            # block option, command line, with initrd
            ("block=zero", CMDLINE, True),
            ("block=dirty", CMDLINE, True),
            ("block=dirty", None, False),
            ("block=zero", "", False),
        )
        for block_option, cmdline, with_initrd in cases:
            with self.subTest(block=block_option, cmdline=cmdline, initrd=with_initrd):
                result = self.boot(options=["entry=64", block_option], cmdline=cmdline,
                                   initrd=initrd_path if with_initrd else None)
                self.assert_head64_state(result, MIB)
                dirty = block_option == "block=dirty"
                initrd = None
                if with_initrd:
                    initrd = (result.number("initrd_addr", "loader"), len(initrd_bytes))
                    self.assert_probe(result, "initrd_fnv64", fnv(initrd_bytes))
                block = expected_block(result, dirty, cmdline, initrd)
                self.assert_probe(result, "dirty_marker", 0xff if dirty else 0)
                self.assert_probe(result, "header_fnv64", fnv(block[0x1f1:0x26c]))
                self.assert_probe(result, "block_fnv64", fnv(block))
                self.assert_probe(result, "cmdline", cmdline or "")
                self.assert_probe(result, "cmdline_addr", 0 if cmdline is None else CMDLINE_ADDRESS)
                self.assertEqual(result.e820("probe"), result.e820("loader"))

    def test_dirty_block_on_head32(self):
        result = self.boot(options=["entry=32", "block=dirty"])
        self.assert_head32_state(result, MIB)
        self.assert_probe(result, "dirty_marker", 0xff)

    def test_records(self):
        cases = (
            # options, expected records: (kind, payload bytes, details)
            ([], []),
            (["window=0x2000000+0x4000000", "window=0x10000000+0x800000"],
             [(10, 0x20, {"windows": 2, "window": [(0x2000000, 0x4000000), (0x10000000, 0x800000)]})]),
            (["window-table-bytes=0"], [(10, 0x20, {"windows": 0, "window": []})]),
            # A table size whose entry count is negative as a signed 32-bit number.
            (["window=0x2000000+0x1000000", "window-table-bytes=0x800000000"],
             [(10, 0x20, {"windows_bytes": 0x800000000})]),
            (["extdata=0x7:0x5000000+0x100000", "extdata=0x80000000:0x6000000+0x2000"],
             [(0x80000000, 24, {"extdata": (0x7, 0x5000000, 0x100000)}),
              (0x80000000, 24, {"extdata": (0x80000000, 0x6000000, 0x2000)})]),
            (["extdata=1:0x7000000+0x10", "window=0x3000000+0x200000"],
             [(10, 0x20, {"windows": 1, "window": [(0x3000000, 0x200000)]}),
              (0x80000000, 24, {"extdata": (1, 0x7000000, 0x10)})]),
        )
        for options, records in cases:
            with self.subTest(options=options):
                result = self.boot(options=["entry=64", "map-lowmem"] + options)
                self.assert_head64_state(result, MIB)
                facts = result.section("probe")
                self.assert_probe(result, "record_count", len(records))
                self.assert_probe(result, "record_chain", RECORDS_ADDRESS if records else 0)
                for i, (kind, payload_bytes, details) in enumerate(records):
                    self.assertEqual(facts[f"record.{i}"], f"{kind:#x},{payload_bytes:#x}")
                    if "windows" in details:
                        table, size = (harness.parse_number(x) for x in facts[f"windows.{i}"].split(","))
                        self.assertEqual(size, 16 * details["windows"])
                        got = [tuple(harness.parse_number(x) for x in facts[f"window.{i}.{w}"].split(","))
                               for w in range(details["windows"])]
                        self.assertEqual(got, details["window"])
                    if "windows_bytes" in details:
                        size = harness.parse_number(facts[f"windows.{i}"].split(",")[1])
                        self.assertEqual(size, details["windows_bytes"])
                    if "extdata" in details:
                        got = tuple(harness.parse_number(x) for x in facts[f"extdata.{i}"].split(","))
                        self.assertEqual(got, details["extdata"])

    def test_initrd_with_image(self):
        ceiling = 0x3000000 - 1
        capped = patched_probe("capped.bin", [(0x22c, "I", ceiling)])
        cases = (
            # image, option, check of the address
            (None, "initrd-at=inplace", None),
            (None, "initrd-at=0x5000000", lambda a: a == 0x5000000),
            (None, "initrd-at=high", lambda a: a + len(initrd_bytes) > 0x3ff00000),
            (capped, "initrd-at=high", lambda a: ceiling + 1 - 0x1000 < a + len(initrd_bytes) <= ceiling + 1),
        )
        for image, option, check in cases:
            with self.subTest(option=option, capped=image is not None):
                result = self.boot(image=image, options=["entry=64", option], initrd=initrd_path)
                self.assert_head64_state(result, MIB)
                address = result.number("initrd_addr", "probe")
                self.assert_fact(result, "initrd_addr", address, section="loader")
                if check is not None:
                    self.assertTrue(check(address), f"{address:#x}\n" + result.describe())
                self.assert_probe(result, "initrd_fnv64", fnv(initrd_bytes))

    def test_full_size_image(self):
        # The probe laid out with the boot image's sizes: 0x27 setup
        # sectors, 0x1222200 stored bytes, a footprint of 0x4af7000 and a
        # certificate table behind the image.
        setup = bytearray(0x5000)
        setup[0:0x400] = probe[0:0x400]
        struct.pack_into("<B", setup, 0x1f1, 0x27)
        struct.pack_into("<I", setup, 0x1f4, 0x122220)
        struct.pack_into("<I", setup, 0x260, 0x4af7000)
        stored = probe[0x400:]
        data = bytes(setup) + stored + bytes(0x1222200 - len(stored)) + b"\x5a" * 0x768
        path = os.path.join(work, "full-size.bin")
        with open(path, "wb") as f:
            f.write(data)
        cases = (
            # entry, load, output, end of the footprint
            (64, MIB, 16 * MIB, 16 * MIB + 0x4af7000),
            (64, 0x2100000, 0x2200000, 0x2200000 + 0x4af7000),
            (32, 16 * MIB, 16 * MIB, 16 * MIB + 0x4af7000),
            (32, "top", None, None),
        )
        for entry, load, output, end in cases:
            with self.subTest(entry=entry, load=load):
                load_option = "load=top" if load == "top" else f"load={load:#x}"
                result = self.boot(image=path, options=[f"entry={entry}", load_option],
                                   initrd=initrd_path, cmdline=CMDLINE)
                if load == "top":
                    load = result.number("load_addr", "loader")
                    output, end = load, load + 0x4af7000
                    self.assertEqual(load % 0x200000, 0)
                    self.assertLessEqual(end, 0x3ffe0000)
                    self.assertGreater(end + 0x200000, 0x3ffe0000)
                self.assert_fact(result, "output_addr", output, section="loader")
                self.assert_fact(result, "image_end", end, section="loader")
                if entry == 32:
                    self.assert_head32_state(result, load)
                else:
                    self.assert_head64_state(result, load)
                    wanted = [(load, end - load), (BLOCK_ADDRESS, 4096),
                              (CMDLINE_ADDRESS, len(CMDLINE) + 1)]
                    self.assertEqual(self.probe_map(result), page_union(wanted))
                    self.assert_probe(result, "initrd_fnv64", fnv(initrd_bytes))

    def test_modules_move_out_of_the_way(self):
        # Learn where QEMU puts the modules, then load the image right there:
        # the loader must move them before it copies.
        first = self.boot(options=["entry=64"], initrd=initrd_path)
        self.assert_head64_state(first, MIB)
        image_module = harness.parse_number(first.loader["module.0"].split(",")[0])
        initrd_module = harness.parse_number(first.loader["module.1"].split(",")[0])
        load = image_module & ~0xfff
        result = self.boot(options=["entry=64", f"load={load:#x}"], initrd=initrd_path)
        self.assert_head64_state(result, load)
        self.assertIn("moved=", result.loader["module.0"])
        self.assertIn("moved=", result.loader["module.1"])
        moved = harness.parse_number(result.loader["module.1"].split("moved=")[1])
        self.assertNotEqual(moved, initrd_module)
        self.assert_probe(result, "initrd_addr", moved)
        self.assert_probe(result, "initrd_fnv64", fnv(initrd_bytes))
        self.assert_probe(result, "header_fnv64",
                          fnv(expected_block(result, cmdline=None, initrd=(moved, len(initrd_bytes)))[0x1f1:0x26c]))


class ImageErrors(harness.BootAssertions, unittest.TestCase):

    def test_bad_images_and_places(self):
        cases = (
            # name, patches, truncate, options, reason
            ("nohdrs.bin", [(0x202, "4s", b"HdrX")], None, [], "no boot header"),
            ("nomagic.bin", [(0x1fe, "H", 0x1234)], None, [], "no boot header"),
            ("short.bin", [], len(probe) - 32, [], "shorter than its header says"),
            ("tiny.bin", [], 0x100, [], "too short for a boot header"),
            ("no64.bin", [(0x236, "H", 0x7e)], None, ["entry=64"], "no 64-bit entry"),
            ("align.bin", [(0x230, "I", 0x300000)], None, [], "not a power of two"),
            (None, [], None, ["load=0x80000"], "below 1 MiB"),
            (None, [], None, ["load=0x7f00000"], "does not fit in free memory"),
            (None, [], None, ["load=0x3ff00000"], "does not fit in free memory"),
            (None, [], None, ["entry=16"], "entry must be 32 or 64"),
        )
        for name, patches, truncate, options, reason in cases:
            with self.subTest(name=name, options=options):
                image = patched_probe(name, patches, truncate) if name else paths["probe"]
                result = harness.boot(paths["loader"], image=image, options=options)
                self.assert_loader_error(result, reason)
                self.assertFalse(result.section("probe"))


if __name__ == "__main__":
    harness.main(required=["loader", "probe"])
