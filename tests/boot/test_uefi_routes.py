"""Boot tests: UEFI firmware (OVMF, x64 and ia32) starts the boot image on
each of its UEFI roads, the front end unpacks the test kernel into memory it
allocates from the firmware, leaves the boot services and enters it; the
harness checks what the kernel reports against what the road must hand over.

Roads: x64 OVMF starting the image as EFI/BOOT/BOOTX64.EFI from a FAT drive
(pe_image_entry); x64 OVMF with -kernel and -append (pe_image_entry, the
command line from the load options); our x64 loader through
handover_entry_64; our ia32 loader through handover_entry_32 and our ia32
.compat loader through compat_pe_entry_32, both on ia32 OVMF (mixed mode).

Run: test_uefi_routes.py --loader_x64 efi_loader_x64.efi --loader_ia32 efi_loader_ia32.efi
     --loader_compat32 efi_loader_compat32.efi --image zelno.img --facts image.facts
     [--qemu PATH] [TestCase.test_name]
"""

import concurrent.futures
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import kernel_report  # noqa: E402
from harness import paths  # noqa: E402

MIB = 1 << 20
TIMEOUT = 120
# A blocking option makes the front end say so at the informational level,
# which "efi=debug" lets through: the line shows the front end parsed the
# options (physical randomisation is off, the virtual one stays).
DEBUG_OPTIONS = "efi=debug hugepages=1"
BLOCKER_LINE = "EFI stub: hugepages= detected on the kernel command line - disabling physical KASLR"
CMDLINE = "console=ttyS0,115200 uefi-route-test=1 " + DEBUG_OPTIONS


def setUpModule():
    global header, kernel_area, run_size
    with open(paths["image"], "rb") as f:
        data = f.read()
    header = {
        "boot_state_flags": data[0x211],
        "capability_flags": struct.unpack_from("<H", data, 0x236)[0],
        "fw_handover_entry": struct.unpack_from("<I", data, 0x264)[0],
    }
    facts = harness.read_facts(paths["facts"])
    run_size = harness.parse_number(facts["kernel_run_size"])
    larger = max(harness.parse_number(facts["unpacked_kernel_size"]), run_size)
    kernel_area = (larger + 2 * MIB - 1) & ~(2 * MIB - 1)


class UefiRoute(kernel_report.KernelReportAssertions, harness.BootAssertions, unittest.TestCase):
    firmware = 64

    def check_kernel(self, result, *, flags, randomised=True):
        """What every UEFI road hands the kernel."""
        self.assert_kernel_passed(result)
        self.assert_uefi_handoff(result, self.firmware)
        self.assert_e820_from_uefi(result)
        self.assert_placement(result, firmware=self.firmware, area=kernel_area, run_size=run_size)
        # The test machine's processor (qemu64) has no LA57.
        self.assert_paging_depth(result, firmware=self.firmware, la57=False, no5lvl=False)
        self.assert_inherited_code_executable(result)
        self.assert_flags(result, *kernel_report.expected_flags(*flags, randomised=randomised))

    def check_front_end_lines(self, result):
        self.assertTrue(result.has_line(BLOCKER_LINE), result.describe())
        self.assertFalse(result.has_line("efi_stub_entry() failed"), result.describe())


class OvmfX64BootFile(UefiRoute):
    """The image as the removable medium's boot file: the firmware's boot
    manager starts it with no command line of ours."""

    def test_boots_the_kernel(self):
        result = harness.boot(paths["image"], route=harness.OVMF_X64, image=None, cmdline=None,
                              timeout=TIMEOUT)
        # A block the front end creates starts from zero flags.
        self.check_kernel(result, flags=(0, 0))


class OvmfX64Kernel(UefiRoute):
    """x64 OVMF starting the image itself: -append becomes the image's load
    options, which the front end turns into the command line."""

    def boot(self, cmdline):
        return harness.boot(None, route=harness.OVMF_X64_KERNEL, image=paths["image"], cmdline=cmdline,
                            timeout=TIMEOUT)

    def test_boots_the_kernel_with_the_appended_command_line(self):
        result = self.boot(CMDLINE)
        self.check_kernel(result, flags=(0, 0))
        self.assert_pe_cmdline(result, CMDLINE)
        self.check_front_end_lines(result)

    def test_nokaslr_and_mem_encrypt(self):
        cmdline = "console=ttyS0,115200 nokaslr mem_encrypt=on"
        result = self.boot(cmdline)
        self.assert_kernel_passed(result)
        self.assert_pe_cmdline(result, cmdline)
        self.assert_flags(result, *kernel_report.expected_flags(0, 0, randomised=False, mem_encrypt=True))
        self.assertEqual(kernel_report.virtual_offset(result), kernel_report.DEFAULT_VIRTUAL,
                         result.describe())
        self.assert_placement(result, firmware=64, area=kernel_area, run_size=run_size)


    def boot_many(self, cmdlines):
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            return list(pool.map(self.boot, cmdlines))

    def test_placement_randomised_unless_nokaslr(self):
        randomised = self.boot_many(["console=ttyS0,115200"] * 4)
        for result in randomised:
            self.assert_kernel_passed(result)
            self.assert_placement(result, firmware=64, area=kernel_area, run_size=run_size)
        self.assert_placements(randomised, nokaslr=False)
        fixed = self.boot_many(["console=ttyS0,115200 nokaslr"] * 2)
        for result in fixed:
            self.assert_kernel_passed(result)
        self.assert_placements(fixed, nokaslr=True)


class LoaderRoute(UefiRoute):
    """One of our EFI test loaders starts the image on its road."""
    route = None
    loader_name = None
    entry_name = None

    def boot(self):
        return harness.boot(paths[self.loader_name], route=self.route, image=paths["image"],
                            cmdline=CMDLINE, timeout=TIMEOUT)

    def check_road(self, result, flags):
        self.assertTrue(result.has_line(f"efi-loader: entering {self.entry_name} at"), result.describe())
        self.check_kernel(result, flags=flags)
        self.check_front_end_lines(result)


class HandOverRoute(LoaderRoute):
    entry_shift = 0

    def check_handover_boot(self):
        if header["fw_handover_entry"] == 0:
            self.skipTest("the image has no hand-over entry")
        result = self.boot()
        self.assertEqual(harness.parse_number(result.efi_loader["entry"]),
                         harness.parse_number(result.efi_loader["load_addr"]) + header["fw_handover_entry"]
                         + self.entry_shift, result.describe())
        # The loader's block: its copy of the image header's flags, and its
        # command line as it is.
        self.check_road(result, (header["boot_state_flags"], header["capability_flags"]))
        self.assert_cmdline(result, CMDLINE)


class OvmfX64HandOver(HandOverRoute):
    route = harness.OVMF_X64
    loader_name = "loader_x64"
    entry_name = "handover_entry_64"
    entry_shift = 0x200
    firmware = 64

    def test_boots_the_kernel(self):
        self.check_handover_boot()


class OvmfIa32HandOver(HandOverRoute):
    route = harness.OVMF_IA32
    loader_name = "loader_ia32"
    entry_name = "handover_entry_32"
    firmware = 32

    def test_boots_the_kernel(self):
        self.check_handover_boot()


class OvmfIa32Compat(LoaderRoute):
    """The .compat entry on ia32 OVMF: a PE road in mixed mode, the command
    line from the load options the loader gave the image."""
    route = harness.OVMF_IA32
    loader_name = "loader_compat32"
    entry_name = "compat_pe_entry_32"
    firmware = 32

    def test_boots_the_kernel(self):
        result = self.boot()
        self.check_road(result, (0, 0))
        self.assert_pe_cmdline(result, CMDLINE)


if __name__ == "__main__":
    harness.main(["loader_x64", "loader_ia32", "loader_compat32", "image", "facts"])
