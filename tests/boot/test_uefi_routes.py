"""Boot tests: UEFI firmware (OVMF, x64 and ia32) starts the boot image on
each of its UEFI roads, the front end unpacks the test kernel into memory it
allocates from the firmware, leaves the boot services and enters it; the
harness checks what the kernel reports against what the road must hand over.

Roads: x64 OVMF starting the image as EFI/BOOT/BOOTX64.EFI from a FAT drive
(pe_image_entry); x64 OVMF with -kernel and -append (pe_image_entry, the
command line from the load options); our x64 loader through
handover_entry_64; our ia32 loader through handover_entry_32 and our ia32
.compat loader through compat_pe_entry_32, both on ia32 OVMF (mixed mode);
x64 OVMF enforcing Secure Boot starting the image, signed with the key its
variables enrol, as the boot file (and refusing it unsigned).

Run: test_uefi_routes.py --loader_x64 efi_loader_x64.efi --loader_ia32 efi_loader_ia32.efi
     --loader_compat32 efi_loader_compat32.efi --image zelno.img --facts image.facts
     [--qemu PATH] [TestCase.test_name]
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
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
# Below ~1e-7 per case, the chance that random placements fail a test that
# needs one of them above 4 GiB.
FALSE_FAILURE_RISK = 1e-7
# What the front end prints when unpacking fails, in order, and the
# firmware's boot manager's line for the status it got back.
UNPACK_FAILURE_LINES = ("EFI stub: WARNING: Decompression failed: ZSTD-compressed data is corrupt",
                        "EFI stub: ERROR: Failed to decompress kernel",
                        "EFI stub: ERROR: efi_stub_entry() failed!")
LOAD_ERROR_LINE = ": Load Error"
# Once the firmware's boot manager goes on to its shell the image has
# returned.
NEXT_BOOT_OPTION = "EFI Internal Shell"
# The test key that harness.OVMF_X64_SECURE_VARS enrols, and what the boot
# manager says of an image whose signature it does not accept.
SIGNING_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SIGNING_KEY_PASSPHRASE = "snakeoil"
SIGNING_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
REFUSED_LINE = ": Access Denied"


def setUpModule():
    global header, kernel_area, run_size, work, corrupt_image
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
    # A copy with one byte of the zstd frame's content checksum flipped:
    # the data unpacks, the check at its end fails.
    corrupt = bytearray(data)
    setup_sectors = corrupt[0x1F1]
    payload_start, payload_bytes = struct.unpack_from("<II", corrupt, 0x248)
    frame_end = (setup_sectors + 1) * 512 + payload_start + payload_bytes - 4
    corrupt[frame_end - 1] ^= 0x55
    work = tempfile.mkdtemp(prefix="boot-uefi-routes-")
    corrupt_image = os.path.join(work, "corrupt.img")
    with open(corrupt_image, "wb") as f:
        f.write(corrupt)


def tearDownModule():
    shutil.rmtree(work, ignore_errors=True)


boot_many = harness.boot_many


class UefiRoute(kernel_report.KernelReportAssertions, harness.BootAssertions, unittest.TestCase):
    firmware = 64

    def check_kernel(self, result, *, flags, randomised=True, la57=False, no5lvl=False):
        """What every UEFI road hands the kernel (`la57`: the processor has
        it; QEMU's default qemu64 has not)."""
        self.assert_kernel_passed(result)
        self.assert_uefi_handoff(result, self.firmware)
        self.assert_e820_from_uefi(result)
        self.assert_placement(result, firmware=self.firmware, area=kernel_area, run_size=run_size)
        self.assert_paging_depth(result, firmware=self.firmware, la57=la57, no5lvl=no5lvl)
        self.assert_inherited_code_executable(result)
        self.assert_flags(result, *kernel_report.expected_flags(*flags, randomised=randomised))

    def check_front_end_lines(self, result):
        self.assertTrue(result.has_line(BLOCKER_LINE), result.describe())
        self.assertFalse(result.has_line("efi_stub_entry() failed"), result.describe())

    def check_unpack_failure(self, result):
        """The front end's lines for a payload that does not unpack, and the
        image back at the firmware, which went on to its next option."""
        self.assertTrue(result.stopped, result.describe())
        self.assertEqual(result.facts, {}, result.describe())
        self.assert_lines_in_order(result, UNPACK_FAILURE_LINES + (NEXT_BOOT_OPTION,))

    def check_placements_below_4_gib(self, results):
        for result in results:
            self.assert_kernel_passed(result)
            self.assert_placement(result, firmware=self.firmware, area=kernel_area, run_size=run_size)
            self.assert_placement_clear(result, kernel_area)


class OvmfX64BootFile(UefiRoute):
    """The image as the removable medium's boot file: the firmware's boot
    manager starts it with no command line of ours."""

    def test_boots_the_kernel(self):
        result = harness.boot(paths["image"], route=harness.OVMF_X64, image=None, cmdline=None,
                              timeout=TIMEOUT)
        # A block the front end creates starts from zero flags.
        self.check_kernel(result, flags=(0, 0))

    def test_secure_boot_off_and_the_framebuffer(self):
        # The harness boots with no display adapter (-nodefaults); a standard
        # VGA gives OVMF a graphics output to describe.
        result = harness.boot(paths["image"], route=harness.OVMF_X64, image=None, cmdline=None,
                              timeout=TIMEOUT, extra_args=("-vga", "std"))
        self.check_kernel(result, flags=(0, 0))
        self.assertEqual(result.number("uefi_sb_state"), kernel_report.SECURE_BOOT_DISABLED,
                         result.describe())
        self.assert_uefi_framebuffer(result)

    def test_placement_differs_across_boots(self):
        results = boot_many(lambda _: harness.boot(paths["image"], route=harness.OVMF_X64, image=None,
                                                   cmdline=None, timeout=TIMEOUT), range(4))
        for result in results:
            self.assert_kernel_passed(result)
            self.assert_placement(result, firmware=64, area=kernel_area, run_size=run_size)
            self.assert_placement_clear(result, kernel_area)
        self.assert_placements(results, nokaslr=False)

    def test_unpack_failure_returns_load_error_to_the_firmware(self):
        result = harness.boot(corrupt_image, route=harness.OVMF_X64, image=None, cmdline=None,
                              timeout=TIMEOUT, until=NEXT_BOOT_OPTION)
        self.check_unpack_failure(result)
        # The boot manager names the status the image returned.
        at = self.assert_lines_in_order(result, UNPACK_FAILURE_LINES)
        self.assertIn(LOAD_ERROR_LINE, result.lines[at], result.describe())
        self.assertIn("failed to start Boot", result.lines[at], result.describe())


class OvmfX64Kernel(UefiRoute):
    """x64 OVMF starting the image itself: -append becomes the image's load
    options, which the front end turns into the command line."""

    def boot(self, cmdline, image=None, **options):
        return harness.boot(None, route=harness.OVMF_X64_KERNEL, image=image or paths["image"],
                            cmdline=cmdline, timeout=TIMEOUT, **options)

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
        return boot_many(self.boot, cmdlines)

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


    def test_initrd_through_the_firmware_load_file2(self):
        # OVMF offers -initrd through the LoadFile2 media device path of the
        # initial RAM disk: the kernel finds the very bytes in the block.
        # An odd size, so that nothing rounds it for the kernel.
        data = bytes((i * 131 + 7) & 0xff for i in range(300001))
        initrd = os.path.join(work, "initrd.bin")
        with open(initrd, "wb") as f:
            f.write(data)
        result = self.boot(CMDLINE, initrd=initrd)
        self.check_kernel(result, flags=(0, 0))
        self.assertTrue(result.has_line("EFI stub: Loaded initrd from ZELNO_EFI_INITRD_MEDIA_GUID device path"),
                        result.describe())
        self.assertEqual(harness.parse_number(result.facts["initrd_size"]), len(data), result.describe())
        self.assertEqual(harness.parse_number(result.facts["initrd_fnv64"]), harness.fnv1a64(data),
                         result.describe())
        # The front end also publishes where it put it, as a configuration table.
        self.assertEqual([harness.parse_number(v) for v in result.facts["initrd_location"].split(",")],
                         [harness.parse_number(result.facts["initrd_addr"]), len(data)], result.describe())
        # noinitrd: the offered RAM disk is not loaded.
        result = self.boot("console=ttyS0,115200 noinitrd", initrd=initrd)
        self.assert_kernel_passed(result)
        self.assertEqual(harness.parse_number(result.facts["initrd_size"]), 0, result.describe())
        self.assertEqual(result.facts["initrd_location"], "absent", result.describe())

    def test_command_line_keeps_quotes_and_blank_runs(self):
        cmdline = 'console=ttyS0,115200   quoted="two  blanks"  "a b"   tail=1  '
        result = self.boot(cmdline)
        self.assert_kernel_passed(result)
        self.assert_cmdline(result, cmdline)

    def test_long_command_line_is_cut_at_a_blank(self):
        head = "console=ttyS0,115200 " + " ".join(f"word{i:04d}" for i in range(220))
        # Unquoted: cut at the last blank within 2047 bytes. Quoted across
        # the limit: cut before the quote's word.
        plain = head + " " + " ".join(f"more{i:04d}" for i in range(60))
        quoted = head + ' q="' + " ".join(f"in{i:03d}" for i in range(80)) + '" end=1'
        results = self.boot_many([plain, quoted])
        for cmdline, result in zip((plain, quoted), results):
            self.assertGreater(len(cmdline), kernel_report.CMDLINE_LIMIT)
            self.assert_kernel_passed(result)
            self.assert_pe_cmdline(result, cmdline)
        # Independently of the model: the plain line ends at the last blank
        # that leaves a word of 8 bytes no room, the quoted one at the quote.
        got = kernel_report.cmdline_bytes(results[0])
        self.assertTrue(plain.encode().startswith(got) and plain[len(got)] == " ", results[0].describe())
        self.assertGreater(len(got), kernel_report.CMDLINE_LIMIT - 9)
        self.assertEqual(kernel_report.cmdline_bytes(results[1]), head.encode())

    def test_unpack_failure_messages_follow_the_options(self):
        default, debug, quiet = boot_many(
            lambda cmdline: self.boot(cmdline, image=corrupt_image, until=NEXT_BOOT_OPTION),
            ["console=ttyS0,115200 hugepages=1", "console=ttyS0,115200 " + DEBUG_OPTIONS,
             "console=ttyS0,115200 quiet hugepages=1"])
        self.check_unpack_failure(default)
        self.assertFalse(default.has_line(BLOCKER_LINE), default.describe())
        self.check_unpack_failure(debug)
        self.assert_lines_in_order(debug, (BLOCKER_LINE,) + UNPACK_FAILURE_LINES)
        # quiet silences every levelled line once the options are in force,
        # the ERROR ones included.
        self.assertTrue(quiet.stopped, quiet.describe())
        self.assertTrue(quiet.has_line(NEXT_BOOT_OPTION), quiet.describe())
        self.assertFalse(quiet.has_line("EFI stub: "), quiet.describe())

    def test_five_paging_levels_with_la57_unless_no5lvl(self):
        la57, no5lvl = boot_many(lambda cmdline: self.boot(cmdline, cpu="max"),
                                 [CMDLINE, CMDLINE + " no5lvl"])
        self.check_kernel(la57, flags=(0, 0), la57=True)
        self.check_kernel(no5lvl, flags=(0, 0), la57=True, no5lvl=True)

    def test_placements_above_4_gib_with_8_gib(self):
        def boot(_):
            return self.boot("console=ttyS0,115200", memory="8G")
        first = boot(0)
        self.assert_kernel_passed(first)
        share = kernel_report.share_above(kernel_report.usable_ram(first), kernel_area,
                                          avoided_above=kernel_report.slots_taken_above(first, kernel_area))
        count = kernel_report.boots_for_one_above(share, FALSE_FAILURE_RISK)
        results = [first] + boot_many(boot, range(count - 1))
        for result in results:
            self.check_kernel(result, flags=(0, 0))
            self.assert_placement_clear(result, kernel_area)
        self.assert_some_above(results)


class LoaderRoute(UefiRoute):
    """One of our EFI test loaders starts the image on its road."""
    route = None
    loader_name = None
    entry_name = None

    def boot(self, **options):
        return harness.boot(paths[self.loader_name], route=self.route, image=paths["image"],
                            cmdline=CMDLINE, timeout=TIMEOUT, **options)

    def check_road(self, result, flags, la57=False):
        self.assertTrue(result.has_line(f"efi-loader: entering {self.entry_name} at"), result.describe())
        self.check_kernel(result, flags=flags, la57=la57)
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

    def test_placements_below_4_gib_with_5_gib(self):
        results = boot_many(lambda _: self.boot(memory="5G"), range(4))
        self.check_placements_below_4_gib(results)
        self.assertTrue(any(base + length > kernel_report.FOUR_GIB
                            for base, length in kernel_report.usable_ram(results[0])),
                        results[0].describe())

    def test_four_paging_levels_with_la57(self):
        # 32-bit firmware: four levels whatever the processor offers.
        result = self.boot(cpu="max")
        self.check_road(result, (0, 0), la57=True)


class OvmfX64SecureBoot(UefiRoute):
    """x64 OVMF enforcing Secure Boot starts the image as the boot file: once
    signed with the enrolled key, and unsigned, when it must refuse it."""

    @classmethod
    def setUpClass(cls):
        key = os.path.join(work, "signing-key.pem")
        cls.signed_image = os.path.join(work, "signed.img")
        subprocess.run(["openssl", "rsa", "-in", SIGNING_KEY, "-passin", f"pass:{SIGNING_KEY_PASSPHRASE}",
                        "-out", key], check=True, capture_output=True)
        subprocess.run(["sbsign", "--key", key, "--cert", SIGNING_CERT, "--output", cls.signed_image,
                        paths["image"]], check=True, capture_output=True)

    def test_signed_image_boots_with_secure_boot_on(self):
        result = harness.boot(self.signed_image, route=harness.OVMF_X64_SECURE, image=None, cmdline=None,
                              timeout=TIMEOUT)
        self.check_kernel(result, flags=(0, 0))
        self.assertEqual(result.number("uefi_sb_state"), kernel_report.SECURE_BOOT_ENABLED,
                         result.describe())

    def test_unsigned_image_is_refused(self):
        result = harness.boot(paths["image"], route=harness.OVMF_X64_SECURE, image=None, cmdline=None,
                              timeout=TIMEOUT, until=REFUSED_LINE)
        self.assertTrue(result.stopped, result.describe())
        self.assertEqual(result.facts, {}, result.describe())
        self.assertFalse(any(line.startswith("EFI stub") for line in result.lines), result.describe())


if __name__ == "__main__":
    harness.main(["loader_x64", "loader_ia32", "loader_compat32", "image", "facts"])
