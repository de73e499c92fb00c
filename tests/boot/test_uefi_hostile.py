"""Boot tests: the UEFI roads under hostile input, on x64 and ia32 OVMF.

Malformed kernels: copies of the boot image whose payload is a sound zstd
frame (re-packed with the zstd tool) around a broken kernel. On every UEFI
road the front end must print its lines through the firmware's console and
return EFI_LOAD_ERROR to the firmware, whose boot manager goes on to its next
option. The small test kernel leaves no room beyond its unpacked data, so
those go the whole-frame road; the large one's zero-initialised tail sends
its copies down the straight road (each block decoded at its final place):
one with a broken relocation list, met after the segments are placed, and
one whose frame fails its checksum in the last block.

Hostile hand-over values: our EFI test loaders, told by hostile.txt to hand
over a command line or a record chain the running code cannot reach or that
lies where no memory is, or no system table at all. The front end must warn
and boot without them, or return EFI_INVALID_PARAMETER to the loader: never
a reset, a silent hang or a write where no memory is.

Run: test_uefi_hostile.py --loader_x64 efi_loader_x64.efi --loader_ia32 efi_loader_ia32.efi
     --loader_compat32 efi_loader_compat32.efi --image zelno.img --image_large zelno-large.img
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
from harness import paths  # noqa: E402

TIMEOUT = 120
KERNEL_LINK_ADDRESS = 0x1000000
# The firmware's boot manager goes on to its shell once the image returned.
NEXT_BOOT_OPTION = "EFI Internal Shell"
FAILURE_TAIL = ("EFI stub: ERROR: Failed to decompress kernel",
                "EFI stub: ERROR: efi_stub_entry() failed!")
CMDLINE = "console=ttyS0,115200 efi=debug hugepages=1"
BLOCKER_LINE = "EFI stub: hugepages= detected on the kernel command line - disabling physical KASLR"
NO_TAIL_LINE = "EFI stub: WARNING: Boot record chain has no tail that can be written; record not handed over"


def cmdline_out_of_reach(address):
    return f"EFI stub: WARNING: Command line at {address:#x} is out of reach; booting without it"


def record_out_of_reach(address):
    return f"EFI stub: WARNING: Boot record at {address:#x} is out of reach; the chain ends before it"


# ---- Malformed kernels in a sound frame -------------------------------------------

def bad_magic(kernel):
    kernel[0] = 0x7E


def program_headers_out_of_range(kernel):
    struct.pack_into("<Q", kernel, 32, 0xFFFFFFFFFFFFFFF0)


def entry_outside_the_code(kernel):
    struct.pack_into("<Q", kernel, 24, KERNEL_LINK_ADDRESS - 0x10)


def relocation_outside_the_kernel(kernel):
    # The list ends the unpacked data, its 32-bit group read first from the
    # end: a positive entry names a site far beyond the kernel.
    struct.pack_into("<I", kernel, len(kernel) - 4, 1)


MALFORMED = {
    "bad_magic": (bad_magic, "Kernel is not a valid ELF file"),
    "phdrs": (program_headers_out_of_range, "Kernel is not a valid ELF file"),
    "entry": (entry_outside_the_code, "Kernel entry point is outside its code"),
    "relocation": (relocation_outside_the_kernel, "32-bit relocation outside of kernel!"),
}
# Copies of the large image, which the straight road unpacks.
STRAIGHT_ROAD = {
    "relocation_large": "32-bit relocation outside of kernel!",
    "checksum_large": "ZSTD-compressed data is corrupt",
}


def frame_span(data):
    """The zstd frame's start in the image file and the bytes it may take
    (the payload less its size trailer)."""
    setup_sectors = data[0x1F1]
    payload_start, payload_bytes = struct.unpack_from("<II", data, 0x248)
    return (setup_sectors + 1) * 512 + payload_start, payload_bytes - 4


def repack(image, patch):
    """A copy of the image whose zstd frame holds the patched kernel, re-packed
    and no longer than the frame it replaces (the rest of its place zeroed,
    the size trailer kept)."""
    data = bytearray(image)
    start, room = frame_span(data)
    unpacked = subprocess.run(["zstd", "-d", "-c"], input=bytes(data[start:start + room]),
                              capture_output=True, check=True).stdout
    kernel = bytearray(unpacked)
    patch(kernel)
    frames = [subprocess.run(["zstd", "-c", "-q", "--check"] + level, input=bytes(kernel),
                             capture_output=True, check=True).stdout
              for level in (["-19"], ["-19", "--zstd=wlog=27"], ["--ultra", "-22"])]
    frame = min(frames, key=len)
    if len(frame) > room:
        raise RuntimeError(f"the re-packed frame takes {len(frame)} bytes, the image has room for {room}")
    data[start:start + room] = frame + bytes(room - len(frame))
    return bytes(data)


def setUpModule():
    global work, malformed
    work = tempfile.mkdtemp(prefix="boot-uefi-hostile-")
    with open(paths["image"], "rb") as f:
        image = f.read()
    malformed = {}
    for name, (patch, _message) in MALFORMED.items():
        malformed[name] = os.path.join(work, name + ".img")
        with open(malformed[name], "wb") as f:
            f.write(repack(image, patch))


def make_straight_road_copies():
    """The large image's copies, made only by the test that boots them (the
    re-packing takes seconds)."""
    with open(paths["image_large"], "rb") as f:
        large = f.read()
    checksum_broken = bytearray(large)
    start, room = frame_span(checksum_broken)
    checksum_broken[start + room - 1] ^= 0x55  # the frame's last byte: its checksum
    for name, data in (("relocation_large", repack(large, relocation_outside_the_kernel)),
                       ("checksum_large", bytes(checksum_broken))):
        malformed[name] = os.path.join(work, name + ".img")
        with open(malformed[name], "wb") as f:
            f.write(data)


def tearDownModule():
    shutil.rmtree(work, ignore_errors=True)


class Hostile(harness.BootAssertions, unittest.TestCase):
    def check_malformed(self, result, name, until=NEXT_BOOT_OPTION):
        """The warning with the extraction's message, the two lines of the
        failure and (`until`) the boot manager's next option: the image
        returned."""
        message = MALFORMED[name][1] if name in MALFORMED else STRAIGHT_ROAD[name]
        if name.startswith("relocation") and result.status == harness.KERNEL_PASSED:
            # A virtual base at the link address applies no relocation: the
            # kernel is sound then.
            self.assert_kernel_passed(result)
            return
        self.assertTrue(result.stopped, result.describe())
        self.assertEqual(result.facts, {}, result.describe())
        self.assert_lines_in_order(result, ("EFI stub: WARNING: Decompression failed: " + message,)
                                   + FAILURE_TAIL + ((until,) if until not in FAILURE_TAIL else ()))

    def boot_malformed(self, route, loader, names, until=NEXT_BOOT_OPTION):
        def one(name):
            return harness.boot(paths[loader] if loader else None, route=route, image=malformed[name],
                                cmdline=CMDLINE if loader else None, timeout=TIMEOUT, until=until)
        for name, result in zip(names, harness.boot_many(one, names)):
            with self.subTest(kernel=name):
                self.check_malformed(result, name, until)

    def boot_hostile(self, loader, route, hostile, **options):
        return harness.boot(paths[loader], route=route, image=paths["image"], cmdline=CMDLINE,
                            timeout=TIMEOUT, files={"hostile.txt": hostile.encode() + b"\n"}, **options)

    def check_boots_with_warning(self, result, warning):
        self.assertTrue(result.has_line("efi-loader: hand-over values from hostile.txt"), result.describe())
        self.assertTrue(result.has_line(warning), result.describe())
        self.assertFalse(result.has_line("efi_stub_entry() failed"), result.describe())
        self.assert_kernel_passed(result)

    def check_returned(self, result, line):
        self.assert_status(result, harness.EFI_ENTRY_RETURNED)
        self.assertTrue(result.has_line(line), result.describe())
        self.assertFalse(any(l.startswith("EFI stub") for l in result.lines), result.describe())


class MalformedKernels(Hostile):
    """Each UEFI road refuses a broken kernel before the boot services end."""

    def test_pe_entry_as_the_boot_file(self):
        def one(name):
            return harness.boot(malformed[name], route=harness.OVMF_X64, image=None, cmdline=None,
                                timeout=TIMEOUT, until=NEXT_BOOT_OPTION)
        names = list(MALFORMED)
        for name, result in zip(names, harness.boot_many(one, names)):
            with self.subTest(kernel=name):
                self.check_malformed(result, name)

    def test_pe_entry_with_kernel_option(self):
        self.boot_malformed(harness.OVMF_X64_KERNEL, None, ["entry"])

    def test_handover_entry_64(self):
        self.boot_malformed(harness.OVMF_X64, "loader_x64", ["phdrs", "relocation"])

    def test_handover_entry_32(self):
        self.boot_malformed(harness.OVMF_IA32, "loader_ia32", ["bad_magic", "entry"])

    def test_straight_road_on_the_boot_file_and_handover_entry_32(self):
        make_straight_road_copies()
        names = list(STRAIGHT_ROAD)
        cases = [(harness.OVMF_X64, None, name) for name in names] + \
                [(harness.OVMF_IA32, "loader_ia32", name) for name in names]

        def one(case):
            route, loader, name = case
            return harness.boot(paths[loader] if loader else malformed[name], route=route,
                                image=malformed[name] if loader else None,
                                cmdline=CMDLINE if loader else None, timeout=TIMEOUT,
                                until=NEXT_BOOT_OPTION)
        for (route, loader, name), result in zip(cases, harness.boot_many(one, cases)):
            with self.subTest(route=route, kernel=name):
                self.check_malformed(result, name)

    def test_compat_entry_32(self):
        # The compat loader calls the entry itself with a handle it made,
        # not one the firmware started: the firmware's Exit refuses that
        # handle, and the image halts once its lines are out.
        self.boot_malformed(harness.OVMF_IA32, "loader_compat32", ["phdrs"], until=FAILURE_TAIL[-1])


class HostileHandOverX64(Hostile):
    """x64 OVMF: our loader enters handover_entry_64 with hostile values."""

    def test_command_line_beyond_the_address_width(self):
        address = 0xFFFFFFFFFFFFF000
        result = self.boot_hostile("loader_x64", harness.OVMF_X64, f"cmdline-at={address:#x}")
        self.check_boots_with_warning(result, cmdline_out_of_reach(address))
        self.assertFalse(result.has_line(BLOCKER_LINE), result.describe())

    def test_chain_head_at_1_and_where_no_memory_is(self):
        # A standard VGA's option ROM gives the front end a record to append.
        heads = [0x1, 0x40000000]
        results = harness.boot_many(
            lambda head: self.boot_hostile("loader_x64", harness.OVMF_X64, f"chain-head={head:#x}",
                                           extra_args=("-vga", "std")), heads)
        for head, result in zip(heads, results):
            with self.subTest(head=head):
                self.check_boots_with_warning(result, NO_TAIL_LINE)

    def test_record_link_beyond_the_address_width(self):
        address = 1 << 47
        result = self.boot_hostile("loader_x64", harness.OVMF_X64, f"chain-link={address:#x}")
        self.check_boots_with_warning(result, record_out_of_reach(address))

    def test_no_system_table_and_a_zeroed_one(self):
        results = harness.boot_many(
            lambda table: self.boot_hostile("loader_x64", harness.OVMF_X64, f"system-table={table}"),
            ["null", "zeroed"])
        for result in results:
            self.check_returned(result, "efi-loader: the hand-over entry returned 0x8000000000000002")


class HostileHandOverIa32(Hostile):
    """ia32 OVMF (mixed mode, 4 GiB mapped): our loaders with hostile values."""

    def test_command_line_at_4_gib(self):
        address = 1 << 32
        result = self.boot_hostile("loader_ia32", harness.OVMF_IA32, f"cmdline-at={address:#x}")
        self.check_boots_with_warning(result, cmdline_out_of_reach(address))
        self.assertFalse(result.has_line(BLOCKER_LINE), result.describe())

    def test_record_link_at_4_gib(self):
        address = 1 << 32
        result = self.boot_hostile("loader_ia32", harness.OVMF_IA32, f"chain-link={address:#x}")
        self.check_boots_with_warning(result, record_out_of_reach(address))

    def test_chain_head_where_no_memory_is(self):
        result = self.boot_hostile("loader_ia32", harness.OVMF_IA32, "chain-head=0x40000000",
                                   extra_args=("-vga", "std"))
        self.check_boots_with_warning(result, NO_TAIL_LINE)

    def test_no_system_table_and_a_zeroed_one(self):
        cases = [("loader_ia32", "null", "efi-loader: the hand-over entry returned 0x80000002"),
                 ("loader_ia32", "zeroed", "efi-loader: the hand-over entry returned 0x80000002"),
                 ("loader_compat32", "zeroed", "efi-loader: compat_pe_entry_32 returned 0x80000002")]
        results = harness.boot_many(
            lambda c: self.boot_hostile(c[0], harness.OVMF_IA32, f"system-table={c[1]}"), cases)
        for (loader, table, line), result in zip(cases, results):
            with self.subTest(loader=loader, table=table):
                self.check_returned(result, line)


if __name__ == "__main__":
    harness.main(["loader_x64", "loader_ia32", "loader_compat32", "image", "image_large"])
