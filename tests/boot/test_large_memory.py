"""Boot tests with more than 4 GiB of RAM: the test loader boots the real
boot image through its 32-bit and 64-bit entries on machines of 5 and 8 GiB,
with and without RDRAND, and the image places the kernel at random, about
as often above 4 GiB as that part's share of the slots. Every placement is
checked as on a small machine (2 MiB aligned, inside one usable E820 entry,
clear of the image, block, command line and initial RAM disk, and the whole
hand-over as the direct-image tests check it), and each case goes on booting
until a placement lands above 4 GiB.

How many boots that may take: the RAM above 4 GiB holds at least a share p
of the slots (slots above over slots below, counted from the E820 map the
kernel reports; the loader puts everything it hands over below 4 GiB, so
nothing is avoided above). A case stops at the first placement above 4 GiB
and fails only after n boots with none, n the least with (1 - p)^n below
1e-7 (32 boots at 5 GiB, where p is about 0.4; 17 at 8 GiB, where it is
about 0.63): with the twelve cases below a false failure of the run is
below 1e-6 (12 x 1e-7). The draws count as independent and uniform, with
RDRAND and without it (the time-stamp counter), as the image intends them.

Run: test_large_memory.py --loader test_loader.elf --image zelno.img
     --facts image.facts --image_large zelno-large.img
     --facts_large image.facts [--qemu PATH] [TestCase.test_name]
"""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import kernel_report  # noqa: E402
import test_direct_image as direct  # noqa: E402
from harness import paths  # noqa: E402

FIRST_BOOTS = 8          # the boots every case makes
MORE_BOOTS = 6           # then, while none lies above 4 GiB, this many at a time
RISK_PER_CASE = 1e-7     # the chance that a case fails although it works
CMDLINE = "earlyprintk=serial"
QEMU64 = "qemu64"
QEMU64_RDRAND = "qemu64,+rdrand"


def setUpModule():
    # The direct-image tests' initial RAM disk and header flags.
    direct.setUpModule()


def tearDownModule():
    direct.tearDownModule()


class LargeMemoryBoot(kernel_report.KernelReportAssertions, harness.BootAssertions,
                      unittest.TestCase):

    # The direct-image tests' boots and checks, without their cases.
    setUpClass = direct.DirectImageBoot.__dict__["setUpClass"]
    boot = direct.DirectImageBoot.boot
    boot_many = direct.DirectImageBoot.boot_many
    assert_handoff = direct.DirectImageBoot.assert_handoff
    check_random_placement = direct.DirectImageBoot.check_random_placement

    def check(self, result, levels, large):
        """One randomised boot, checked as on a small machine; the kernel's
        report of its own block, command line, RAM disk and memory map is
        what the placement is checked against too."""
        layout = self.layout_large if large else self.layout
        if large:
            self.assert_handoff(result, levels=levels, layout=layout)
            self.assert_flags(result, *kernel_report.expected_flags(*direct.header_flags,
                                                                    randomised=True))
        else:
            self.check_random_placement(result, levels)
            self.assert_fact(result, "initrd_fnv64", harness.fnv1a64(direct.initrd_bytes))
        self.assert_placement(result, area=layout.area, run_size=layout.area)
        output = result.number("output_addr", "loader")
        self.assert_placement_clear(result, layout.area,
                                    [("moved image", layout.target(output), layout.span)])
        self.assertNotIn(direct.NOKASLR_NOTICE, result.log)

    def run_case(self, *, entry, memory, cpu, levels=4, options=(), large=False):
        """Boots FIRST_BOOTS times, then MORE_BOOTS at a time until a
        placement lies above 4 GiB or as many boots were made as make a
        false failure less likely than RISK_PER_CASE; checks every boot."""
        layout = self.layout_large if large else self.layout
        arguments = dict(options=[f"entry={entry}", *options], memory=memory, cpu=cpu,
                         cmdline=CMDLINE)
        if large:
            arguments["image"] = paths["image_large"]
        else:
            arguments["initrd"] = direct.initrd_path
        results = []
        limit = FIRST_BOOTS
        while True:
            batch = self.boot_many([arguments] * min(MORE_BOOTS if results else FIRST_BOOTS,
                                                     limit - len(results)))
            for result in batch:
                self.check(result, levels, large)
            results += batch
            if any(r.number("phys_base") >= kernel_report.FOUR_GIB for r in results):
                break
            if len(results) == FIRST_BOOTS:
                share = kernel_report.share_above(kernel_report.usable_ram(results[0]),
                                                  layout.area)
                limit = max(limit, kernel_report.boots_for_one_above(share, RISK_PER_CASE))
            if len(results) >= limit:
                break
        self.assert_some_above(results)
        above = sum(r.number("phys_base") >= kernel_report.FOUR_GIB for r in results)
        print(f"entry={entry} -m {memory} -cpu {cpu}{' (large kernel)' if large else ''}: "
              f"{above} of {len(results)} placements above 4 GiB: "
              f"{sorted(hex(r.number('phys_base')) for r in results)}", file=sys.stderr)

    # -- the 32-bit entry -------------------------------------------------

    def test_entry32_5g(self):
        self.run_case(entry=32, memory="5G", cpu=QEMU64)

    def test_entry32_5g_rdrand(self):
        self.run_case(entry=32, memory="5G", cpu=QEMU64_RDRAND)

    def test_entry32_8g(self):
        self.run_case(entry=32, memory="8G", cpu=QEMU64)

    def test_entry32_8g_rdrand(self):
        self.run_case(entry=32, memory="8G", cpu=QEMU64_RDRAND)

    # -- the 64-bit entry: the loader maps only the image, the block and
    # the command line; the image reaches the placement on its own -------

    def test_entry64_5g(self):
        self.run_case(entry=64, memory="5G", cpu=QEMU64)

    def test_entry64_5g_rdrand(self):
        self.run_case(entry=64, memory="5G", cpu=QEMU64_RDRAND)

    def test_entry64_8g(self):
        self.run_case(entry=64, memory="8G", cpu=QEMU64)

    def test_entry64_8g_rdrand(self):
        self.run_case(entry=64, memory="8G", cpu=QEMU64_RDRAND)

    def test_entry64_8g_loaded_high(self):
        # The image and the initial RAM disk as high below 4 GiB as the
        # loader puts them (the RAM below 4 GiB ends at 3 GiB): the loader
        # maps them there, nothing above 4 GiB.
        self.run_case(entry=64, memory="8G", cpu=QEMU64_RDRAND,
                      options=["load=top", "initrd-at=high"])

    def test_records_and_window_above_4g(self):
        # The whole record chain's far end and the only placement window lie
        # at 7 GiB: the loader's window record and external-data record (its
        # data at 7 GiB + 8 MiB) link to a memory-map overflow record that
        # QEMU places at 7 GiB. Both the image and the kernel must follow
        # the chain up there, and the kernel may only land in the window's
        # slots clear of the record and of the data.
        base = 7 * kernel_report.GIB
        window = (base, 32 * kernel_report.MIB)
        data = (base + 8 * kernel_report.MIB, 8 * kernel_report.MIB)
        entries = [(0x240000000, 0x1000, 2), (0x240002000, 0x3000, 2)]
        record = struct.pack("<QII", 0, 1, 20 * len(entries)) + \
            b"".join(struct.pack("<QQI", *entry) for entry in entries)
        path = os.path.join(direct.work, "records-above-4g.bin")
        with open(path, "wb") as f:
            f.write(record)
        options = [f"window={window[0]:#x}+{window[1]:#x}", f"extdata=1:{data[0]:#x}+{data[1]:#x}",
                   f"record-link={base:#x}"]
        extra = ["-device", f"loader,file={path},addr={base:#x},force-raw=on"]
        boots = [dict(options=[f"entry={entry}", *options], memory="8G", cpu=QEMU64_RDRAND,
                      cmdline=CMDLINE, initrd=direct.initrd_path, extra_args=extra)
                 for entry in (32, 64) for _ in range(3)]
        results = self.boot_many(boots)
        for boot, result in zip(boots, results):
            with self.subTest(options=boot["options"]):
                self.check(result, 4, large=False)
                self.assertEqual(kernel_report.e820_extension(result), entries, result.describe())
                self.assert_fact(result, "records", 3)
                self.assert_fact(result, "records_end", 0)
                phys = result.number("phys_base")
                self.assertTrue(window[0] <= phys and phys + self.layout.area <= sum(window),
                                f"{phys:#x} outside the window\n" + result.describe())
                self.assert_placement_clear(result, self.layout.area,
                                            [("overflow record", base, len(record)),
                                             ("external data", *data)])
        print("records and window at 7 GiB: placements "
              f"{sorted(hex(r.number('phys_base')) for r in results)}", file=sys.stderr)

    def test_placement_limits_above_4g(self):
        # The command line's limits where they cut the RAM above 4 GiB on a
        # machine of 8 GiB (RAM [4 GiB, 9 GiB)): a memory limit, an
        # avoided region, and two 1 GiB huge pages, which the image holds
        # back from the ranges in their order: [1 GiB, 2 GiB) below 4 GiB,
        # then [4 GiB, 5 GiB).
        gib = kernel_report.GIB
        cases = [("mem=5G", [("above the limit", 5 * gib, 1 << 50)]),
                 ("memmap=2G$0x100000000", [("avoided region", 4 * gib, 2 * gib)]),
                 ("hugepagesz=1G hugepages=2", [("huge page", gib, gib),
                                                ("huge page", 4 * gib, gib)])]
        boots = [dict(options=[f"entry={entry}"], memory="8G", cpu=QEMU64_RDRAND,
                      cmdline=f"{CMDLINE} {cmdline}", initrd=direct.initrd_path)
                 for cmdline, _ in cases for entry in (32, 64) for _ in range(3)]
        results = self.boot_many(boots)
        for i, (boot, result) in enumerate(zip(boots, results)):
            cmdline, avoid = cases[i // 6]
            with self.subTest(cmdline=cmdline, options=boot["options"]):
                self.check(result, 4, large=False)
                self.assert_placement_clear(result, self.layout.area, avoid)
        print("placement limits at 8 GiB: "
              + "; ".join(f"{cmdline}: {sorted(hex(r.number('phys_base')) for r in results[i * 6:i * 6 + 6])}"
                          for i, (cmdline, _) in enumerate(cases)), file=sys.stderr)

    # -- 5-level paging and the large kernel ------------------------------

    def test_entry64_8g_depth_change(self):
        # Entered on 4 levels with LA57 present: the image changes to 5
        # levels before it places the kernel.
        self.run_case(entry=64, memory="8G", cpu="max", levels=5,
                      options=["paging=4", "map-lowmem"])

    def test_entry64_8g_five_levels(self):
        self.run_case(entry=64, memory="8G", cpu="max", levels=5, options=["paging=5"])

    def test_entry64_8g_large_kernel(self):
        # A run area of over 70 MiB: above 4 GiB it may cross a 1 GiB
        # boundary, which takes the kernel two page directories.
        self.run_case(entry=64, memory="8G", cpu=QEMU64_RDRAND, large=True)


if __name__ == "__main__":
    harness.main(["loader", "image", "facts", "image_large", "facts_large"])
