"""Boot tests: the initial RAM disk from "initrd=" files on a FAT drive, on
x64 OVMF. Its built-in shell runs startup.nsh lines such as
`\\zelno.efi console=ttyS0,115200 initrd=\\a.img initrd=\\b.img`, which start
the image with that line as its load options; the front end finds no
boot loader's RAM disk, reads the named files from a volume and joins them.
The test kernel reports the RAM disk the block hands it (address, size, a
hash of its bytes) and the configuration table that says where it lies.

Checked: files joined in order, read in 1 MiB pieces or in one piece each
(efi=nochunk), the preferred ceiling of the RAM disk; names with either
slash and in subdirectories; a name given as a device-path text, which
picks the volume; a missing file or a path that names no file fails the
boot, and the image returns to the shell, which runs the next line;
noinitrd loads nothing.

Run: test_uefi_shell_initrd.py --image zelno.img [--qemu PATH] [TestCase.test_name]
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import kernel_report  # noqa: E402
from harness import paths  # noqa: E402

MIB = 1 << 20
PAGE = 4096
TIMEOUT = 120
IMAGE = "\\" + harness.EFI_SHELL_IMAGE_NAME
CONSOLE = "console=ttyS0,115200"
# A block the front end creates asks for the RAM disk below 2 GiB when
# there is room there.
PREFERRED_CEILING = 0x80000000
LOADED_FROM_FILES = "EFI stub: Loaded initrd from command line option"
LOADED_FROM_DEVICE_PATH = "EFI stub: Loaded initrd from ZELNO_EFI_INITRD_MEDIA_GUID device path"
LOAD_FAILED = "EFI stub: ERROR: Failed to load initrd: "
STUB_FAILED = "EFI stub: ERROR: efi_stub_entry() failed!"
# The shell's lines after a failed image: the marker echoes the status the
# image returned, as the shell keeps it (without the error bit).
RETURNED = "returned-to-shell"
RETURNED_LINE = f"echo {RETURNED} lasterror=%lasterror%"
POWER_OFF = "reset -s"
POWERED_OFF = "Reset with"
EFI_NOT_FOUND = 0x800000000000000E
EFI_LOAD_ERROR = 0x8000000000000001
# The shell's mapping table, printed when it starts: the first file
# system's name line, then its device path.
FS0_MAPPING = re.compile(r"^\s*FS0: Alias")


def pattern(size, seed):
    """size bytes, distinct for each seed, with no period of a page."""
    return bytes(((i * (2 * seed + 1)) ^ (i >> 9) ^ seed) & 0xFF for i in range(size))


# Odd sizes and distinct contents. b is larger than two read pieces, so a
# chunked read takes three calls for it; c fits in the slack of b's last
# page; the empty file adds nothing.
FILE_A = pattern(12345, 1)
FILE_B = pattern(2 * MIB + MIB // 2 + 77, 2)
FILE_C = pattern(1001, 3)
FILES = {"a.img": FILE_A, "b.img": FILE_B, "empty.img": b"", "boot/sub/c.img": FILE_C}
assert len(FILE_A + FILE_B) % PAGE + len(FILE_C) < PAGE


def shell_boot(startup, *, files=FILES, until=None, **options):
    return harness.boot(None, route=harness.OVMF_X64_SHELL, image=paths["image"], startup=startup,
                        files=files, timeout=TIMEOUT, until=until, **options)


boot_many = harness.boot_many


def image_line(*words):
    return " ".join((IMAGE, CONSOLE) + words)


def failing_startup(*words):
    """Startup lines for an image expected to return: the shell then echoes
    the marker with the returned status and powers the machine off."""
    return [image_line(*words), RETURNED_LINE, POWER_OFF]


class ShellInitrd(kernel_report.KernelReportAssertions, harness.BootAssertions, unittest.TestCase):

    def check_ram_disk(self, result, data, line):
        """The kernel got exactly `data` as its RAM disk, from the files, and
        the location table says the same as the block."""
        self.assert_kernel_passed(result)
        # The shell hands the image its whole line as the load options.
        self.assert_pe_cmdline(result, line)
        self.assertEqual(result.number("initrd_size"), len(data), result.describe())
        self.assertEqual(result.number("initrd_fnv64"), harness.fnv1a64(data), result.describe())
        address = result.number("initrd_addr")
        self.assertNotEqual(address, 0, result.describe())
        self.assertEqual(address % PAGE, 0, result.describe())
        self.assertEqual([harness.parse_number(v) for v in result.facts["initrd_location"].split(",")],
                         [address, len(data)], result.describe())
        self.assertFalse(result.has_line(LOADED_FROM_DEVICE_PATH), result.describe())
        return address

    def assert_lines_in_order(self, result, texts):
        """Each of `texts` is in a log line of its own, in this order; returns
        the lines found."""
        at = 0
        found_lines = []
        for text in texts:
            found = next((i for i in range(at, len(result.lines)) if text in result.lines[i]), None)
            if found is None:
                self.fail(f"no line with {text!r} after line {at}\n" + result.describe())
            found_lines.append(result.lines[found])
            at = found + 1
        return found_lines

    def check_returned(self, result, messages, status):
        """The image printed `messages`, then the boot's failure lines, and
        returned `status` to the shell, which went on with its next lines
        and powered off (QEMU then ends with status 0)."""
        self.assertFalse(result.timed_out, result.describe())
        self.assertEqual(result.status, 0, result.describe())
        self.assertEqual(result.facts, {}, result.describe())
        lines = self.assert_lines_in_order(
            result, list(messages) + [LOAD_FAILED, STUB_FAILED, RETURNED_LINE, f"{RETURNED} lasterror=",
                                      POWERED_OFF])
        # The messages are whole lines after the console's prefix.
        for message, line in zip(messages, lines):
            self.assertEqual(line.strip(), message, result.describe())
        self.assertEqual(lines[len(messages)].strip(), f"{LOAD_FAILED}{status:#x}", result.describe())
        shown = lines[len(messages) + 3].split("lasterror=", 1)[1].strip()
        self.assertEqual(harness.parse_number(shown), status & ~(1 << 63), result.describe())

    def test_files_are_joined_in_order_with_and_without_nochunk(self):
        names = ("initrd=\\a.img", "initrd=\\b.img", "initrd=\\empty.img", "initrd=\\boot\\sub\\c.img")
        chunked = image_line("efi=debug", *names)
        whole = image_line("efi=debug,nochunk", *names)
        # The same files the other way round, with more memory than the
        # preferred ceiling: the RAM disk still lies below it.
        reversed_line = image_line(*reversed(names))
        results = boot_many(lambda args: shell_boot([args[0]], memory=args[1]),
                            [(chunked, harness.DEFAULT_MEMORY), (whole, harness.DEFAULT_MEMORY),
                             (reversed_line, "3G")])
        joined = FILE_A + FILE_B + FILE_C
        for line, result in zip((chunked, whole), results[:2]):
            self.check_ram_disk(result, joined, line)
            self.assertTrue(result.has_line(LOADED_FROM_FILES), result.describe())
        reversed_result = results[2]
        address = self.check_ram_disk(reversed_result, FILE_C + FILE_B + FILE_A, reversed_line)
        self.assertLessEqual(address + len(joined), PREFERRED_CEILING, reversed_result.describe())
        self.assertGreater(max(base + length for base, length in kernel_report.usable_ram(reversed_result)),
                           PREFERRED_CEILING, reversed_result.describe())

    def test_names_with_either_slash_and_in_subdirectories(self):
        # Leading separators of either kind are dropped, a '/' inside the name
        # stands for '\', and the prefix counts inside a longer word too.
        first = image_line("initrd=//\\\\boot/sub\\c.img", "initrd=a.img", "quiet")
        second = image_line("xinitrd=boot/sub/c.img", "root=x", "initrd=/\\b.img")
        results = boot_many(lambda line: shell_boot([line]), [first, second])
        self.check_ram_disk(results[0], FILE_C + FILE_A, first)
        self.check_ram_disk(results[1], FILE_C + FILE_B, second)

    def test_missing_file_returns_to_the_shell(self):
        # Missing as the first file, and after one already read: the name in
        # the message is the one opened, with '\' for '/'.
        alone = failing_startup("initrd=\\missing.img")
        after = failing_startup("initrd=\\a.img", "initrd=/boot/none/b.img")
        results = boot_many(shell_boot, [alone, after])
        self.check_returned(results[0], ["EFI stub: ERROR: Failed to open file: missing.img"], EFI_NOT_FOUND)
        self.check_returned(results[1], ["EFI stub: ERROR: Failed to open file: boot\\none\\b.img"],
                            EFI_NOT_FOUND)

    def test_noinitrd_loads_nothing(self):
        result = shell_boot([image_line("noinitrd", "efi=debug", "initrd=\\a.img", "initrd=\\b.img")])
        self.assert_kernel_passed(result)
        self.assertEqual(result.number("initrd_size"), 0, result.describe())
        self.assertEqual(result.facts["initrd_location"], "absent", result.describe())
        self.assertFalse(result.has_line(LOADED_FROM_FILES), result.describe())

    def test_device_path_text_picks_the_volume(self):
        # The drive's device path as the shell's mapping table shows it.
        probe = shell_boot([POWER_OFF])
        self.assertEqual(probe.status, 0, probe.describe())
        at = next((i for i, line in enumerate(probe.lines) if FS0_MAPPING.match(line)), None)
        self.assertIsNotNone(at, probe.describe())
        volume = probe.lines[at + 1].strip()
        self.assertTrue(volume.startswith("PciRoot(") and "/HD(" in volume, probe.describe())
        # A full path: its file node names the file on that volume (left as
        # it is, the whole text would name no file). A plain name after it
        # still comes from the image's volume. A path that ends at the
        # volume names no file and fails the boot.
        named = image_line(f"initrd={volume}/\\boot\\sub\\c.img", "initrd=a.img")
        results = boot_many(shell_boot, [[named], failing_startup(f"initrd={volume}")])
        self.check_ram_disk(results[0], FILE_C + FILE_A, named)
        self.check_returned(results[1], ["EFI stub: WARNING: Unexpected device path node type: (7f, ff)"],
                            EFI_LOAD_ERROR)


if __name__ == "__main__":
    harness.main(["image"])
