"""Boot tests: the machine's PCI devices through the UEFI front end under
x64 OVMF (the image started with -kernel, -append as its command line) and
ia32 OVMF (our ia32 loader starting its .compat entry, in mixed mode).

- Option ROMs: each device with a ROM BAR reaches the kernel as a pci_rom
  record with its IDs, its location and the ROM's bytes: those of the file
  QEMU put behind the BAR (with the IDs QEMU patches in), up to the end of
  the last ROM image, which is what the firmware reads and describes; a
  device whose ROM BAR is off has no record.
- Early DMA shutdown: with "efi=disable_early_pci_dma" the front end clears
  bus mastering on every PCI-to-PCI bridge before the boot services end, so
  the kernel finds the bit clear; without it (or with the opposite element
  after it) the bridges keep the bit the firmware set.

Where a device sits: QEMU's own view of the stopped machine ("info qtree":
the slot and function of each device and the bridge it hangs off), with the
bus numbers the firmware gave the bridges from the kernel's scan of the
configuration space ("pci.B.D.F" facts).

Run: test_uefi_pci.py --image zelno.img [--loader_compat32 efi_loader_compat32.efi] [--qemu PATH] [TestCase.test_name]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import paths  # noqa: E402

TIMEOUT = 120
# The firmware's report of a processor exception in its own code (x64 and
# ia32 alike): the boot goes no further.
FIRMWARE_FAULT = "Exception Type - "
CMDLINE = "console=ttyS0,115200"
# The fixed fields of a pci_rom record's payload, before the image; the
# bus-master bit of the command register and the class words.
ROM_FIXED_BYTES = 0x30
BUS_MASTER = 0x4
CLASS_BRIDGE = 0x0604
CLASS_VGA = 0x0300
STD_VGA_IDS = (0x1234, 0x1111)
# How many ROM bytes the kernel prints in hex.
ROM_HEAD_BYTES = 32

# The pc machine with the standard VGA: its ROM on the root bus.
PC_VGA = ("-vga", "std")
# Bridges on two levels: a root port with a PCIe-to-PCI bridge behind it
# and a virtio disk behind that (the firmware reads it through DMA, so it
# turns bus mastering on along the way), and a second root port with the
# display (and its ROM) behind it. On q35: the x64 firmware needs the
# machine named, the ia32 route names it itself.
Q35 = ("-machine", "q35")


def bridges(disk_file):
    return ("-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1,slot=1",
            "-device", "pcie-pci-bridge,id=pb1,bus=rp1",
            "-drive", f"if=none,id=disk0,format=raw,readonly=on,file={disk_file}",
            "-device", "virtio-blk-pci,bus=pb1,addr=3,drive=disk0",
            "-device", "pcie-root-port,id=rp2,bus=pcie.0,chassis=2,slot=2",
            "-device", "VGA,bus=rp2")


# Four controllers behind root ports of their own, whose firmware drivers
# all run (the AHCI one with a CD-ROM drive on it).
def controllers(disk_file):
    return ("-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1,slot=1",
            "-device", "ich9-ahci,bus=rp1,id=ahci1",
            "-drive", f"if=none,id=cd0,format=raw,readonly=on,file={disk_file}",
            "-device", "ide-cd,bus=ahci1.0,drive=cd0",
            "-device", "pcie-root-port,id=rp2,bus=pcie.0,chassis=2,slot=2",
            "-device", "qemu-xhci,bus=rp2",
            "-device", "pcie-root-port,id=rp3,bus=pcie.0,chassis=3,slot=3",
            "-drive", f"if=none,id=nvme0,format=raw,readonly=on,file={disk_file}",
            "-device", "nvme,bus=rp3,drive=nvme0,serial=zelno1",
            "-device", "pcie-root-port,id=rp4,bus=pcie.0,chassis=4,slot=4",
            "-device", "virtio-scsi-pci,bus=rp4")


# Without the option, with it, and with its opposite after it in the list.
DMA_CMDLINES = (CMDLINE,
                CMDLINE + " efi=disable_early_pci_dma",
                CMDLINE + " efi=disable_early_pci_dma,no_disable_early_pci_dma")


def setUpModule():
    global work, disk
    work = tempfile.mkdtemp(prefix="boot-uefi-pci-")
    disk = os.path.join(work, "disk.img")
    with open(disk, "wb") as f:
        f.truncate(1 << 20)


def tearDownModule():
    shutil.rmtree(work, ignore_errors=True)


boot_many = harness.boot_many


def boot(cmdline, machine):
    return harness.boot(None, route=harness.OVMF_X64_KERNEL, image=paths["image"], cmdline=cmdline,
                        timeout=TIMEOUT, extra_args=machine, until=FIRMWARE_FAULT)


def qemu_program():
    return paths.get("qemu", harness.DEFAULT_QEMU)


# --- QEMU's view of the machine ---------------------------------------------

_DEV = re.compile(r'dev: ([^,]+), id "([^"]*)"')
_ROMFILE = re.compile(r'romfile = "([^"]*)"')
_ROMBAR = re.compile(r"rombar = (\d+) ")
_CLASS = re.compile(r"class [^,]*, addr [0-9a-f]{2}:([0-9a-f]{2})\.([0-7]), pci id ([0-9a-f]{4}):([0-9a-f]{4})")


def qemu_pci_devices(machine):
    """The PCI devices of a stopped machine as QEMU builds it: for each a
    dict with type, romfile ("" when the ROM BAR is off), vendor, device, and
    path, the (slot, function) of every bridge from the root bus down to it
    and its own last."""
    command = [qemu_program(), "-accel", "tcg", "-nodefaults", "-display", "none", "-S",
               "-monitor", "stdio", *machine]
    output = subprocess.run(command, input=b"info qtree\nquit\n", capture_output=True, timeout=60,
                            check=True).stdout.decode("utf-8", errors="replace")
    stack = []   # (indent, node) of the devices enclosing the current line
    devices = []
    for line in harness.strip_ansi(output).split("\n"):
        indent = len(line) - len(line.lstrip(" "))
        text = line.strip()
        match = _DEV.match(text)
        if match:
            while stack and stack[-1][0] >= indent:
                stack.pop()
            parent = next((node for _, node in reversed(stack) if "slot" in node), None)
            node = {"type": match.group(1), "id": match.group(2), "romfile": "", "rombar": 1,
                    "parent": parent}
            stack.append((indent, node))
            continue
        while stack and stack[-1][0] >= indent:
            stack.pop()
        if not stack:
            continue
        node = stack[-1][1]
        match = _ROMFILE.fullmatch(text)
        if match:
            node["romfile"] = match.group(1)
            continue
        match = _ROMBAR.match(text)
        if match:
            node["rombar"] = int(match.group(1))
            continue
        match = _CLASS.match(text)
        if match:
            node["slot"], node["function"] = int(match.group(1), 16), int(match.group(2))
            node["vendor"], node["device"] = int(match.group(3), 16), int(match.group(4), 16)
            devices.append(node)
    for node in devices:
        if node["rombar"] == 0:
            node["romfile"] = ""
        path, at = [], node
        while at is not None:
            path.insert(0, (at["slot"], at["function"]))
            at = at["parent"]
        node["path"] = path
    return devices


def qemu_rom_path(romfile):
    """The file QEMU loads for a device's romfile property: a path as it is,
    a bare name from QEMU's data directories."""
    if os.path.isabs(romfile):
        return romfile
    listing = subprocess.run([qemu_program(), "-L", "help"], capture_output=True, timeout=30,
                             check=True).stdout.decode()
    for directory in listing.split():
        candidate = os.path.join(directory, romfile)
        if os.path.isfile(candidate):
            return os.path.realpath(candidate)
    raise FileNotFoundError(f"QEMU's ROM file {romfile} in none of {listing.split()}")


def rom_images_length(rom):
    """The bytes of a PCI option ROM up to the end of the image that carries
    the last-image indicator: each image starts with 55 aa, the word at 0x18
    points at its "PCIR" data structure, which holds the image length in
    512-byte units at 0x10 and the indicator (bit 7) at 0x15."""
    at = 0
    while True:
        if rom[at:at + 2] != b"\x55\xaa":
            raise ValueError(f"no ROM image signature at {at:#x}")
        data = at + int.from_bytes(rom[at + 0x18:at + 0x1a], "little")
        if rom[data:data + 4] != b"PCIR":
            raise ValueError(f"no PCI data structure at {data:#x}")
        length = int.from_bytes(rom[data + 0x10:data + 0x12], "little") * 512
        if length == 0:
            raise ValueError(f"empty ROM image at {at:#x}")
        at += length
        if rom[data + 0x15] & 0x80:
            return at


def rom_in_bar(rom, vendor, device):
    """The ROM file's bytes as QEMU puts them behind the device's ROM BAR:
    when the first image's PCI data structure names other IDs than the
    device's, QEMU writes the device's there and changes byte 6 (the
    checksum byte of network boot ROMs) so that the byte sum stays."""
    rom = bytearray(rom)
    data = int.from_bytes(rom[0x18:0x1a], "little")
    for offset, value in ((4, vendor), (6, device)):
        old = int.from_bytes(rom[data + offset:data + offset + 2], "little")
        if old != value:
            rom[data + offset:data + offset + 2] = value.to_bytes(2, "little")
            rom[6] = (rom[6] + (old & 0xff) + (old >> 8) - (value & 0xff) - (value >> 8)) & 0xff
    return bytes(rom)


def power_of_two_at_least(n):
    size = 1
    while size < n:
        size <<= 1
    return size


# --- The kernel's report ------------------------------------------------------

def kernel_pci_functions(result):
    """{(bus, device, function): {vendor, device, class, command, header,
    secondary}} from the kernel's scan of the configuration space."""
    functions = {}
    for key, value in result.facts.items():
        match = re.fullmatch(r"pci\.(\d+)\.(\d+)\.(\d+)", key)
        if match:
            fields = [harness.parse_number(v) for v in value.split(",")]
            functions[tuple(int(g) for g in match.groups())] = dict(
                zip(("vendor", "device", "class", "command", "header", "secondary"), fields))
    return functions


def kernel_rom_records(result):
    """The pci_rom records in chain order: dicts of the record's fields
    (fnv64: FNV-1a 64 of the rom_bytes bytes, head: the first bytes), or the
    word the kernel printed instead ("unreachable", "short")."""
    records = []
    index = 0
    while f"pci_rom.{index}" in result.facts:
        value = result.facts[f"pci_rom.{index}"]
        if "," not in value:
            records.append(value)
        else:
            fields = [harness.parse_number(v) for v in value.split(",")]
            record = dict(zip(("vendor", "devid", "segment", "bus", "device", "function", "rom_bytes",
                               "payload_bytes", "fnv64"), fields))
            record["head"] = bytes.fromhex(result.facts.get(f"pci_rom.{index}.head", ""))
            records.append(record)
        index += 1
    return records


class PciCheck(harness.BootAssertions, unittest.TestCase):

    def locate(self, result, devices):
        """Each QEMU device's (bus, device, function) as the firmware numbered
        the buses: the root bus is 0, a bridge's secondary bus from the
        kernel's scan. Checks that the kernel found every device there."""
        functions = kernel_pci_functions(result)
        self.assertTrue(functions, result.describe())
        where = {}
        for node in devices:
            bus = 0
            for slot, function in node["path"][:-1]:
                bridge = functions.get((bus, slot, function))
                self.assertIsNotNone(bridge, f"no bridge at {bus}.{slot}.{function}\n" + result.describe())
                bus = bridge["secondary"]
            slot, function = node["path"][-1]
            found = functions.get((bus, slot, function))
            self.assertIsNotNone(found, f"{node['type']} not at {bus}.{slot}.{function}\n" + result.describe())
            self.assertEqual((found["vendor"], found["device"]), (node["vendor"], node["device"]),
                             result.describe())
            where[id(node)] = (bus, slot, function)
        return where

    def check_rom_records(self, result, devices):
        """One record for each device with a ROM file, at the device's
        location with its IDs, holding the ROM's images as the firmware read
        them from the BAR; none for any other device. Returns the records."""
        where = self.locate(result, devices)
        records = kernel_rom_records(result)
        for record in records:
            self.assertIsInstance(record, dict, f"a pci_rom record read {record!r}\n" + result.describe())
        with_rom = [node for node in devices if node["romfile"]]
        self.assertEqual(len(records), len(with_rom), result.describe())
        for node in with_rom:
            bus, slot, function = where[id(node)]
            record = next((r for r in records if (r["bus"], r["device"], r["function"]) == (bus, slot, function)),
                          None)
            self.assertIsNotNone(record, f"no ROM record for {node['type']} at {bus}.{slot}.{function}\n"
                                 + result.describe())
            self.assertEqual((record["vendor"], record["devid"], record["segment"]),
                             (node["vendor"], node["device"], 0), result.describe())
            with open(qemu_rom_path(node["romfile"]), "rb") as f:
                rom = rom_in_bar(f.read(), node["vendor"], node["device"])
            # QEMU sizes the ROM BAR to a power of two and pads the file's
            # bytes; the firmware reads the images from the BAR up to the
            # last-image indicator, and that is what its RomSize and RomImage
            # describe: the record's bytes are the file's up to there.
            images = rom_images_length(rom)
            self.assertLessEqual(images, len(rom))
            self.assertLessEqual(record["rom_bytes"], power_of_two_at_least(len(rom)), result.describe())
            self.assertEqual(record["rom_bytes"], images, result.describe())
            self.assertEqual(record["payload_bytes"], record["rom_bytes"] + ROM_FIXED_BYTES, result.describe())
            self.assertEqual(record["fnv64"], harness.fnv1a64(rom[:images]), result.describe())
            self.assertEqual(record["head"], rom[:ROM_HEAD_BYTES], result.describe())
        return records


class OptionRoms(PciCheck):

    def check_machines(self, machines):
        """Boots each machine (in parallel) and checks its ROM records; returns
        the results."""
        results = boot_many(lambda machine: boot(CMDLINE, machine), machines)
        for machine, result in zip(machines, results):
            self.assert_kernel_passed(result)
            self.check_rom_records(result, qemu_pci_devices(machine))
        return results

    def test_display_adapter_rom_reaches_the_kernel(self):
        # QEMU's own ROM file for the standard VGA, and the same ROM with
        # bytes after its last image, which a copy of the BAR or of the file
        # would carry and the firmware's image does not.
        vga = [node for node in qemu_pci_devices(PC_VGA) if (node["vendor"], node["device"]) == STD_VGA_IDS]
        self.assertEqual(len(vga), 1)
        with open(qemu_rom_path(vga[0]["romfile"]), "rb") as f:
            rom = f.read()
        self.assertEqual(rom_images_length(rom), len(rom))
        trailing = os.path.join(work, "vga-trailing.rom")
        with open(trailing, "wb") as f:
            f.write(rom + bytes((i * 7 + 3) & 0xff for i in range(0x1000)))
        results = self.check_machines((PC_VGA, ("-device", f"VGA,romfile={trailing}")))
        for result in results:
            records = kernel_rom_records(result)
            self.assertEqual([(r["vendor"], r["devid"]) for r in records], [STD_VGA_IDS], result.describe())
            self.assertEqual(records[0]["rom_bytes"], len(rom), result.describe())
            # On the pc machine the adapter sits on the root bus.
            at = (records[0]["bus"], records[0]["device"], records[0]["function"])
            self.assertEqual(at[0], 0, result.describe())
            self.assertEqual(kernel_pci_functions(result)[at]["class"], CLASS_VGA, result.describe())

    def test_a_record_for_each_rom_and_none_without_a_rom_bar(self):
        # A network adapter's boot ROM beside the display's: two images (one
        # for the BIOS, one for UEFI), IDs that QEMU patches to the device's.
        # Then the display with its ROM BAR switched off: no record.
        both, without = self.check_machines((PC_VGA + ("-device", "virtio-net-pci"),
                                             ("-device", "VGA,rombar=0")))
        records = kernel_rom_records(both)
        self.assertEqual(len(records), 2, both.describe())
        self.assertIn(STD_VGA_IDS, [(r["vendor"], r["devid"]) for r in records], both.describe())
        self.assertEqual(kernel_rom_records(without), [], without.describe())
        self.assertEqual(without.facts["records"], "0", without.describe())


class EarlyPciDma(PciCheck):
    """x64 firmware starting the image itself."""

    def boot(self, cmdline, machine):
        return boot(cmdline, Q35 + machine)

    def check_bus_mastering(self, machine, cmdlines=DMA_CMDLINES, display=True):
        """Boots the q35 machine with `machine`'s devices once per command
        line: without the option, with it, and (when there is a third) with
        its opposite after it."""
        devices = qemu_pci_devices(Q35 + machine)
        results = boot_many(lambda cmdline: self.boot(cmdline, machine), cmdlines)
        for result in results:
            self.assert_kernel_passed(result)
            self.assertFalse(any("EFI stub: ERROR" in line for line in result.lines), result.describe())
            records = self.check_rom_records(result, devices)
            if display:
                # The display behind a root port: its ROM reaches the kernel
                # at the bus the firmware gave that port.
                self.assertEqual([(r["vendor"], r["devid"]) for r in records], [STD_VGA_IDS], result.describe())
                self.assertNotEqual(records[0]["bus"], 0, result.describe())

        default, disabled = results[:2]
        where = self.locate(default, devices)
        bridge_at = [where[id(node)] for node in devices if node["type"] in ("pcie-root-port", "pcie-pci-bridge")]
        before = kernel_pci_functions(default)
        after = kernel_pci_functions(disabled)
        self.assertEqual(sorted(at for at, f in before.items() if f["class"] == CLASS_BRIDGE), sorted(bridge_at),
                         default.describe())
        for at in bridge_at:
            # The firmware leaves bus mastering on where it did DMA behind a
            # bridge; the option takes exactly that bit away.
            self.assertTrue(before[at]["command"] & BUS_MASTER, f"bridge {at}\n" + default.describe())
            self.assertEqual(after[at]["command"], before[at]["command"] & ~BUS_MASTER,
                             f"bridge {at}\n" + disabled.describe())
            for again in results[2:]:
                self.assertEqual(kernel_pci_functions(again)[at]["command"], before[at]["command"],
                                 f"bridge {at}\n" + again.describe())
        # The front end writes only bridges' command registers: the other
        # functions' read as the firmware left them.
        for at, function in before.items():
            if function["class"] != CLASS_BRIDGE:
                self.assertEqual(after[at]["command"], function["command"], f"{at}\n" + disabled.describe())
        return bridge_at

    def test_bridges_lose_bus_mastering_only_with_the_option(self):
        bridge_at = self.check_bus_mastering(bridges(disk))
        self.assertEqual(len(bridge_at), 3)
        # One bridge off the root bus: the front end clears bridges on every bus.
        self.assertTrue(any(bus != 0 for bus, _, _ in bridge_at), bridge_at)

    def test_many_controllers_behind_root_ports(self):
        # With these four controllers disconnected, OVMF faulted in a later
        # handle lookup (of the SATA controller on bus 0) unless every
        # interface had been taken before the first disconnection.
        bridge_at = self.check_bus_mastering(controllers(disk), cmdlines=DMA_CMDLINES[:2], display=False)
        self.assertEqual(len(bridge_at), 4)


class EarlyPciDmaIa32(EarlyPciDma):
    """ia32 firmware (mixed mode) starting our ia32 loader, which starts the
    image through its .compat entry with the command line as load options:
    the PCI I/O calls and GetLocation's 32-bit outputs through the thunk."""

    def boot(self, cmdline, machine):
        return harness.boot(paths["loader_compat32"], route=harness.OVMF_IA32, image=paths["image"],
                            cmdline=cmdline, timeout=TIMEOUT, extra_args=machine, until=FIRMWARE_FAULT)

    def test_bridges_lose_bus_mastering_only_with_the_option(self):
        if "loader_compat32" not in paths:
            self.skipTest("no ia32 .compat loader in this build")
        self.check_bus_mastering(bridges(disk))

    def test_many_controllers_behind_root_ports(self):
        if "loader_compat32" not in paths:
            self.skipTest("no ia32 .compat loader in this build")
        self.assertEqual(len(self.check_bus_mastering(controllers(disk), cmdlines=DMA_CMDLINES[:2],
                                                      display=False)), 4)


if __name__ == "__main__":
    harness.main(["image"], ["loader_compat32"])
