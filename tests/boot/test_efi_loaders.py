"""Boot tests of the EFI test loaders (tests/efi_loader) under OVMF: each
loader starts from a FAT directory, reads the boot image from its own volume,
reports what it found and where it placed it, and starts the image's entry
for its route (hand-over 64, hand-over 32, or the .compat entry).

Every road ends in the test kernel, whose status ends QEMU (an image built
without hand-over entries, loader_header.fw_handover_entry 0, sends the
hand-over loaders home with EFI_NO_HANDOVER instead). A copy of the image
whose header names a halt loop of the test's own shows that the hand-over
loaders place the image, build the block and jump with the hand-over
arguments (read back through the QEMU monitor at the halt). What the kernel
is handed on each road is checked by test_uefi_routes.py.

Run: test_efi_loaders.py --loader_x64 efi_loader_x64.efi --loader_ia32 efi_loader_ia32.efi
     --loader_compat32 efi_loader_compat32.efi --image zelno.img
     [--qemu PATH] [TestCase.test_name]
"""

import os
import re
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import paths  # noqa: E402

CMDLINE = "console=ttyS0,115200 efi-loader-test=1 x=y=z"
# Where the test's halt loop goes in the protected-mode image of the patched
# copy (an offset from its first byte), and the loop itself: cli; hlt; jmp
# back to the hlt (the same bytes in 32- and 64-bit mode).
HALT_OFFSET = 0x1000
HALT_LOOP = bytes([0xfa, 0xf4, 0xeb, 0xfd])
# The boot waits for the firmware (x64 about 3-4 s, ia32 about 4-6 s).
TIMEOUT = 120


def setUpModule():
    global work, image, header
    work = tempfile.mkdtemp(prefix="boot-efi-loaders-")
    with open(paths["image"], "rb") as f:
        image = f.read()
    header = {
        "setup_sector_count": image[0x1f1],
        "image_paragraphs": struct.unpack_from("<I", image, 0x1f4)[0],
        "protocol_version": struct.unpack_from("<H", image, 0x206)[0],
        "load_alignment": struct.unpack_from("<I", image, 0x230)[0],
        "capability_flags": struct.unpack_from("<H", image, 0x236)[0],
        "boot_footprint": struct.unpack_from("<I", image, 0x260)[0],
        "fw_handover_entry": struct.unpack_from("<I", image, 0x264)[0],
    }


def tearDownModule():
    shutil.rmtree(work, ignore_errors=True)


def pm_offset():
    return (header["setup_sector_count"] + 1) * 512


def image_with_halt(name, handover_entry):
    """A copy of the image whose fw_handover_entry is handover_entry and whose
    protected-mode image holds the test's halt loop at HALT_OFFSET."""
    data = bytearray(image)
    struct.pack_into("<I", data, 0x264, handover_entry)
    at = pm_offset() + HALT_OFFSET
    data[at:at + len(HALT_LOOP)] = HALT_LOOP
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def pe_sections(data):
    """{name: (virtual size, virtual address, raw size, raw offset)} and the
    optional header's offset of a PE file."""
    pe_at = struct.unpack_from("<I", data, 0x3c)[0]
    count = struct.unpack_from("<H", data, pe_at + 6)[0]
    optional_bytes = struct.unpack_from("<H", data, pe_at + 0x14)[0]
    table = pe_at + 0x18 + optional_bytes
    sections = {}
    for i in range(count):
        s = table + 40 * i
        name = data[s:s + 8].rstrip(b"\0").decode()
        sections[name] = struct.unpack_from("<IIII", data, s + 8)
    return sections, pe_at + 0x18


def compat_entry_of(data):
    """The entry of the .compat table's record for the 32-bit machine."""
    sections, _ = pe_sections(data)
    _, _, size, raw = sections[".compat"]
    at = raw
    while at + 8 <= raw + size and data[at] != 0:
        kind, length, machine, entry = struct.unpack_from("<BBHI", data, at)
        if kind == 1 and machine == 0x014c:
            return entry
        at += length
    raise AssertionError("no 32-bit entry in .compat")


def registers(result):
    """The general registers from the first monitor reply ("info registers")."""
    values = {}
    for name, value in re.findall(r"\b([RE]?[A-Z0-9]{2,3})=([0-9a-f]{8,16})\b", result.monitor[0]):
        values.setdefault(name, int(value, 16))
    return values


def stack_words(result, reply=1):
    """The 32-bit words of an "x /Nwx $esp" reply."""
    words = []
    for line in result.monitor[reply].splitlines():
        _, sep, rest = line.partition(":")
        if sep:
            words += [int(w, 16) for w in rest.split()]
    return words


class EfiLoaderCase(unittest.TestCase, harness.BootAssertions):
    route = None
    loader_name = None
    firmware_bits = None
    handover_route = None

    def boot(self, image_path="", **kwargs):
        """Boots the loader with image_path ("" the build's image, None no
        image on the volume)."""
        kwargs.setdefault("cmdline", CMDLINE)
        return harness.boot(paths[self.loader_name], route=self.route,
                            image=paths["image"] if image_path == "" else image_path,
                            timeout=TIMEOUT, **kwargs)

    def fact(self, result, key):
        facts = result.efi_loader
        if key not in facts:
            self.fail(f"efi-loader fact {key} missing\n" + result.describe())
        return harness.parse_number(facts[key])

    def assert_header_facts(self, result):
        self.assert_fact(result, "firmware_bits", self.firmware_bits, section="efi-loader")
        self.assert_fact(result, "image_file_bytes", len(image), section="efi-loader")
        for key in ("setup_sector_count", "protocol_version", "capability_flags",
                    "load_alignment", "boot_footprint", "fw_handover_entry"):
            self.assert_fact(result, key, header[key], section="efi-loader")


class HandOverCase(EfiLoaderCase):
    """The checks of both hand-over loaders; each subclass names them as its
    own test cases."""
    entry_name = None
    entry_shift = None  # 0x200 for the 64-bit entry

    def check_handover_entry(self):
        result = self.boot()
        self.assert_header_facts(result)
        self.assert_fact(result, "route", self.handover_route, section="efi-loader")
        self.assert_fact(result, "pm_offset", pm_offset(), section="efi-loader")
        self.assert_fact(result, "pm_bytes", header["image_paragraphs"] * 16, section="efi-loader")
        if header["fw_handover_entry"] == 0:
            self.assert_status(result, harness.EFI_NO_HANDOVER)
            self.assertTrue(result.has_line("efi-loader: image has no hand-over entry"), result.describe())
            self.assertNotIn("entry", result.efi_loader)
            return
        # The loader enters the image at the header's entry (the 64-bit one
        # 0x200 further) and the boot goes on into the kernel.
        self.assert_kernel_passed(result)
        self.assertEqual(self.fact(result, "entry"),
                         self.fact(result, "load_addr") + header["fw_handover_entry"] + self.entry_shift,
                         result.describe())
        self.assert_fact(result, "uefi_tag", f"EL{self.firmware_bits}")

    def check_placement_and_jump(self):
        path = image_with_halt(f"halt-{self.handover_route}.img", HALT_OFFSET - self.entry_shift)
        result = self.boot(path, until=f"efi-loader: entering {self.entry_name} at",
                           monitor=["info registers", "x /4wx $esp"])
        self.assert_stopped_after(result, f"efi-loader: entering {self.entry_name} at")
        load = self.fact(result, "load_addr")
        block = self.fact(result, "block")
        cmdline_addr = self.fact(result, "cmdline_addr")
        entry = self.fact(result, "entry")
        self.assertEqual(load % header["load_alignment"], 0, result.describe())
        self.assertEqual(entry, load + HALT_OFFSET, result.describe())
        self.assertEqual(block % 4096, 0, result.describe())
        self.assertLess(block, 1 << 32)
        self.assertNotEqual(cmdline_addr, 0)
        self.assertLess(cmdline_addr, 1 << 32)
        self.assertEqual(self.fact(result, "cmdline_bytes"), len(CMDLINE))
        self.assertGreaterEqual(self.fact(result, "footprint"), header["boot_footprint"])
        self.assertNotEqual(self.fact(result, "tsc_stamp_addr"), 0)
        regs = registers(result)
        ip = regs.get("RIP", regs.get("EIP"))
        self.assertIsNotNone(ip, result.describe())
        # Halted in the loop: at the hlt or the jump after it.
        self.assertTrue(entry <= ip < entry + len(HALT_LOOP), f"ip {ip:#x}\n" + result.describe())
        self.check_arguments(result, regs, block)


class OvmfX64HandOver(HandOverCase):
    route = harness.OVMF_X64
    loader_name = "loader_x64"
    firmware_bits = 64
    handover_route = "handover64"
    entry_name = "handover_entry_64"
    entry_shift = 0x200


    def test_enters_handover_entry_or_reports_its_absence(self):
        self.check_handover_entry()

    def test_places_image_and_enters_handover_entry(self):
        self.check_placement_and_jump()

    def check_arguments(self, result, regs, block):
        # RDI image handle, RSI system table, RDX block.
        self.assertEqual(regs["RDI"], self.fact(result, "image_handle"), result.describe())
        self.assertEqual(regs["RSI"], self.fact(result, "system_table"), result.describe())
        self.assertEqual(regs["RDX"], block, result.describe())

    def test_missing_image_file(self):
        result = self.boot(None)
        self.assert_efi_loader_error(result, "cannot open the image file")


class OvmfIa32HandOver(HandOverCase):
    route = harness.OVMF_IA32
    loader_name = "loader_ia32"
    firmware_bits = 32
    handover_route = "handover32"
    entry_name = "handover_entry_32"
    entry_shift = 0


    def test_enters_handover_entry_or_reports_its_absence(self):
        self.check_handover_entry()

    def test_places_image_and_enters_handover_entry(self):
        self.check_placement_and_jump()

    def check_arguments(self, result, regs, block):
        # The stack from the entry's view: return address, image handle,
        # system table, block.
        words = stack_words(result)
        self.assertEqual(words[1:4], [self.fact(result, "image_handle"), self.fact(result, "system_table"),
                                      block], result.describe())


class OvmfIa32Compat(EfiLoaderCase):
    """The compat loader finds compat_pe_entry_32 through the .compat table,
    loads the PE view and calls the entry with a handle of its own. The entry
    switches the 32-bit firmware's processor to long mode (mixed_mode_enter)
    and the boot flow goes on into the kernel, which reports the 32-bit
    firmware's tag."""
    route = harness.OVMF_IA32
    loader_name = "loader_compat32"
    firmware_bits = 32

    def test_starts_compat_entry_with_own_handle(self):
        result = self.boot()
        self.assert_kernel_passed(result)
        self.assertTrue(result.has_line("efi-loader: entering compat_pe_entry_32 at"), result.describe())
        self.assert_header_facts(result)
        self.assert_fact(result, "route", "compat32", section="efi-loader")
        sections, optional = pe_sections(image)
        self.assert_fact(result, "compat_table", sections[".compat"][3], section="efi-loader")
        offset = compat_entry_of(image)
        self.assert_fact(result, "compat_entry", offset, section="efi-loader")
        self.assert_fact(result, "size_of_image", struct.unpack_from("<I", image, optional + 0x38)[0],
                         section="efi-loader")
        base = self.fact(result, "pe_base")
        entry = self.fact(result, "entry")
        child = self.fact(result, "child_handle")
        self.assertEqual(base % 0x1000, 0)
        self.assertEqual(entry, base + offset)
        self.assertNotEqual(child, self.fact(result, "image_handle"))
        self.assertEqual(self.fact(result, "cmdline_bytes"), len(CMDLINE))
        # The front end ran in long mode on the 32-bit firmware and recorded it.
        self.assert_fact(result, "uefi_tag", "EL32")
        self.assert_fact(result, "cmdline", CMDLINE)


class OvmfX64Kernel(unittest.TestCase, harness.BootAssertions):
    """x64 OVMF starting the image itself (-kernel, -append): the firmware
    loads the PE view and calls pe_image_entry, the boot flow behind it boots
    the test kernel, which ends QEMU with its status and reports the 64-bit
    firmware's tag and the appended command line."""

    def test_firmware_enters_pe_entry(self):
        result = harness.boot(None, route=harness.OVMF_X64_KERNEL, image=paths["image"],
                              cmdline=CMDLINE, timeout=TIMEOUT)
        self.assert_kernel_passed(result)
        self.assert_fact(result, "uefi_tag", "EL64")
        self.assert_fact(result, "cmdline", CMDLINE)


class EfiLoaderFiles(unittest.TestCase):
    """The three programs are PE applications for their machine, which the
    firmware may load anywhere."""

    def check(self, name, machine, needs_relocations):
        with open(paths[name], "rb") as f:
            data = f.read()
        self.assertEqual(data[:2], b"MZ")
        pe_at = struct.unpack_from("<I", data, 0x3c)[0]
        self.assertEqual(data[pe_at:pe_at + 4], b"PE\0\0")
        self.assertEqual(struct.unpack_from("<H", data, pe_at + 4)[0], machine)
        characteristics = struct.unpack_from("<H", data, pe_at + 0x16)[0]
        self.assertEqual(characteristics & 0x1, 0, "relocations stripped")
        optional = pe_at + 0x18
        magic = struct.unpack_from("<H", data, optional)[0]
        self.assertEqual(magic, 0x20b if machine == 0x8664 else 0x10b)
        self.assertEqual(struct.unpack_from("<H", data, optional + 0x44)[0], 10)  # EFI application
        directories = optional + (0x70 if magic == 0x20b else 0x60)
        reloc_size = struct.unpack_from("<I", data, directories + 5 * 8 + 4)[0]
        if needs_relocations:
            self.assertGreater(reloc_size, 0)

    def test_x64_loader(self):
        self.check("loader_x64", 0x8664, False)

    def test_ia32_loaders(self):
        self.check("loader_ia32", 0x014c, True)
        self.check("loader_compat32", 0x014c, True)


if __name__ == "__main__":
    harness.main(["loader_x64", "loader_ia32", "loader_compat32", "image"])
