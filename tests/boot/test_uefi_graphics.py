"""Boot tests: the framebuffer that the UEFI front end describes to the
kernel, on real firmware. OVMF drives QEMU's standard VGA with a graphics
output of its own (linear framebuffer in the adapter's first BAR, BGR
pixels); the front end picks that device, changes its mode when a
video=efifb: option asks for it, can list the modes and wait for a key, and
fills handoff_block.display.

The test kernel draws a pattern into the framebuffer it was handed, every
pixel its own colour, and with test-hold-display on its command line holds
it until a key reaches the keyboard controller. The harness meanwhile takes
a screenshot through QEMU's monitor (screendump, PPM), reads the adapter's
BARs (info pci), then sends the key; the test compares the picture with the
pattern at the reported geometry, and the reported base with the BAR.

OVMF's virtio GPU driver offers a graphics output whose only mode is
PixelBltOnly, without a framebuffer: the front end must leave the display
zero on it, and pick the standard VGA beside it.

Run: test_uefi_graphics.py --loader_compat32 efi_loader_compat32.efi --image zelno.img
     [--qemu PATH] [TestCase.test_name]
"""

import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import kernel_report  # noqa: E402
import uefi_e820  # noqa: E402  (on the path through harness)
from harness import paths  # noqa: E402

TIMEOUT = 120
CONSOLE = "console=ttyS0,115200"
# The kernel's word for holding the pattern, the line it prints then, and
# the key that ends the hold (the harness's last monitor command).
HOLD_WORD = "test-hold-display"
HOLD_LINE = "display_hold=on"
END_HOLD = "sendkey ret"
# QEMU's standard VGA and its virtio GPU, as `info pci` names them.
STD_VGA_ID = "1234:1111"
VIRTIO_GPU_ID = "1af4:1050"
STD_VGA = ("-vga", "std")
# The same adapters as devices with ids, for naming one in screendump.
VGA_DEVICE_ID = "gfxvga"
VGA_DEVICE = ("-device", f"VGA,id={VGA_DEVICE_ID}")
VIRTIO_GPU = ("-device", "virtio-gpu-pci,id=gfxgpu")
BOCHS_DISPLAY = ("-device", "bochs-display")
VIRTIO_VGA = ("-device", "virtio-vga")
RAMFB = ("-device", "ramfb")
# OVMF's driver for the standard VGA offers blue-green-red pixels only; the
# block describes them as 8-bit channels, blue lowest.
BGR_CHANNELS = {"red": (8, 16), "green": (8, 8), "blue": (8, 0), "rsvd": (8, 24)}
# The mode list and what follows it.
LIST_HEADER = re.compile(r"^Available graphics modes are 0-(\d+)$")
LIST_LEGEND = ("  * = current mode", "  - = unusable mode")
MODE_LINE = re.compile(r"^Mode ([ \d]{2}\d) ([* ])([- ]): Resolution (\d+)x(\d+)-(rgb|bgr|blt|xxx|)(\d*)$")
LIST_PROMPT = "Press any key to continue (or wait 10 seconds)"
LIST_WAIT_SECONDS = 10
INVALID_MODE_LINE = "EFI stub: ERROR: Requested mode is invalid"
# The shell's dumps of the graphics outputs and of the EDID protocols, and
# what they print.
SHELL_DUMPS = ("dh -p GraphicsOutput -v", "dh -p EdidActive", "dh -p EdidDiscovered")
SHELL_PIXEL_FORMAT = "Pixel Format........:"
SHELL_FRAMEBUFFER_BASE = "Frame Buffer Base.....:"
SHELL_EDID_PROTOCOLS = ("EDIDActive", "EDIDDiscovered")
SHELL_PROMPT = r"^(Shell|FS\d+:\\)> "
EDID_BYTES = 128


def setUpModule():
    global work
    work = tempfile.mkdtemp(prefix="boot-uefi-graphics-")


def tearDownModule():
    shutil.rmtree(work, ignore_errors=True)


boot_many = harness.boot_many


def read_ppm(path):
    """A binary PPM (P6, 8 bits per channel) as (width, height, RGB bytes)."""
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1  # the single blank after the maximum value
    magic, width, height, maximum = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic != b"P6" or maximum != 255 or len(data) - at != width * height * 3:
        raise ValueError(f"not an 8-bit P6 picture: {fields!r}, {len(data) - at} bytes of pixels")
    return width, height, data[at:]


def pattern_colour(x, y):
    """The kernel's colour at (x, y): (red, green, blue)."""
    return x & 0xFF, y & 0xFF, ((x >> 8) & 0xF) | (((y >> 8) & 0xF) << 4)


def pattern_rows(width, height):
    """The pattern's rows as RGB bytes, each built from pattern_colour's rule
    a column at a time (the rows differ only in green and blue's high half)."""
    red = bytes(x & 0xFF for x in range(width))
    blue_low = [(x >> 8) & 0xF for x in range(width)]
    blue = {}
    rows = []
    for y in range(height):
        high = (y >> 8) & 0xF
        if high not in blue:
            blue[high] = bytes(b | (high << 4) for b in blue_low)
        row = bytearray(width * 3)
        row[0::3] = red
        row[1::3] = bytes([y & 0xFF]) * width
        row[2::3] = blue[high]
        rows.append(bytes(row))
    return rows


def pci_devices(text):
    """`info pci` as [{"id": "vvvv:dddd", "class": text, "bars": {n: (start, last)}}]."""
    devices = []
    for line in text.split("\n"):
        found = re.match(r"\s*(.+): PCI device ([0-9a-f]{4}:[0-9a-f]{4})$", line)
        if found:
            devices.append({"class": found.group(1), "id": found.group(2), "bars": {}})
            continue
        found = re.match(r"\s*BAR(\d): .*memory at (0x[0-9a-f]+) \[(0x[0-9a-f]+)\]", line)
        if found and devices:
            devices[-1]["bars"][int(found.group(1))] = (int(found.group(2), 16), int(found.group(3), 16))
    return devices


def mode_list(result):
    """The mode list the front end printed: (highest mode number, legend
    lines, [(number, current, unusable, width, height, format, depth)], the
    index of the prompt line); None without a list."""
    lines = result.lines
    start = next((i for i, line in enumerate(lines) if LIST_HEADER.match(line)), None)
    if start is None:
        return None
    highest = int(LIST_HEADER.match(lines[start]).group(1))
    legend = tuple(lines[start + 1:start + 3])
    modes = []
    at = start + 3
    while at < len(lines) and MODE_LINE.match(lines[at]):
        m = MODE_LINE.match(lines[at])
        modes.append((int(m.group(1)), m.group(2) == "*", m.group(3) == "-", int(m.group(4)),
                      int(m.group(5)), m.group(6), m.group(7)))
        at += 1
    prompt = next((i for i in range(at, len(lines)) if lines[i] == LIST_PROMPT), None)
    return highest, legend, modes, prompt


class GraphicsCase(kernel_report.KernelReportAssertions, harness.BootAssertions, unittest.TestCase):
    # The road into the image: x64 OVMF starting it with -kernel and
    # -append, unless a class says otherwise.
    route = harness.OVMF_X64_KERNEL
    loader_name = None

    def loader(self):
        return paths[self.loader_name] if self.loader_name else None

    def shot_path(self, name):
        return os.path.join(work, f"{self.id().rsplit('.', 1)[-1]}-{name}.ppm")

    def boot_image(self, cmdline, *, shell_lines=(), **options):
        """Boots the image on this class's road with `cmdline`; on the shell
        road `shell_lines` run before the image's line."""
        if self.route == harness.OVMF_X64_SHELL:
            startup = list(shell_lines) + [f"{harness.EFI_SHELL_IMAGE_NAME} {cmdline}"]
            return harness.boot(None, route=self.route, image=paths["image"], timeout=TIMEOUT,
                                startup=startup, **options)
        return harness.boot(self.loader(), route=self.route, image=paths["image"], cmdline=cmdline,
                            timeout=TIMEOUT, **options)

    def boot_with_picture(self, words, name, *, extra_args=STD_VGA, device=None, **options):
        """Boots with the hold word and `words` on the command line; once the
        kernel holds its pattern the harness reads the PCI devices, takes a
        screenshot (of `device`, an id, or the first console) and sends the
        key. Returns the result and the picture's path."""
        shot = self.shot_path(name)
        target = f" {device}" if device else ""
        cmdline = " ".join((CONSOLE, HOLD_WORD) + tuple(words))
        result = self.boot_image(cmdline, extra_args=extra_args, until=HOLD_LINE, keep_running=True,
                                 monitor=["info pci", f"screendump {shot}{target}", END_HOLD], **options)
        return result, shot

    def display(self, result):
        return kernel_report.display(result)

    def check_framebuffer(self, result, shot, *, adapter=STD_VGA_ID, resolution=None):
        """The kernel's report and the picture agree with the adapter: a
        linear BGR framebuffer of the picture's resolution, at the adapter's
        first BAR and within it (`adapter` None: no PCI adapter), and the
        picture is the pattern (so the line length and the base the kernel
        drew by are the adapter's). None of OVMF's adapters has an EDID
        protocol: the block's EDID stays zero."""
        self.assert_kernel_passed(result)
        self.assert_uefi_framebuffer(result)
        self.assert_fact(result, "display_pattern", "drawn")
        self.assert_fact(result, "display_hold_end", "key")
        self.assert_no_edid(result)
        d = self.display(result)
        if resolution is not None:
            self.assertEqual((d["x_resolution"], d["y_resolution"]), resolution, result.describe())
        self.assertEqual(d["bits_per_pixel"], 32, result.describe())
        self.assertEqual(d["fb_flags"], 1, result.describe())
        for channel, (size, position) in BGR_CHANNELS.items():
            self.assert_fact(result, f"display_{channel}_mask_size", size)
            self.assert_fact(result, f"display_{channel}_field_pos", position)
        if adapter is not None:
            devices = [dev for dev in pci_devices(result.monitor[0]) if dev["id"] == adapter]
            self.assertEqual(len(devices), 1, result.describe())
            bar_start, bar_last = devices[0]["bars"][0]
            self.assertEqual(d["phys_base"], bar_start, result.describe())
            self.assertLessEqual(d["phys_base"] + d["fb_memory"] - 1, bar_last, result.describe())
        self.check_picture(result, shot, d)

    def check_picture(self, result, shot, d):
        width, height, pixels = read_ppm(shot)
        self.assertEqual((width, height), (d["x_resolution"], d["y_resolution"]),
                         f"screenshot {width}x{height}\n" + result.describe())
        line = width * 3
        for y, expected in enumerate(pattern_rows(width, height)):
            got = pixels[y * line:(y + 1) * line]
            if got != expected:
                x = next(i for i in range(0, line, 3) if got[i:i + 3] != expected[i:i + 3]) // 3
                self.fail(f"screenshot pixel ({x},{y}) is {tuple(got[3 * x:3 * x + 3])}, "
                          f"the pattern has {pattern_colour(x, y)}\n" + result.describe())

    def assert_no_edid(self, result):
        self.assert_fact(result, "display_edid", "00" * EDID_BYTES)

    def assert_no_display(self, result):
        """The kernel got no framebuffer: the display and the EDID all zero."""
        self.assert_kernel_passed(result)
        for key, value in self.display(result).items():
            self.assertEqual(value, 0, f"{key}\n" + result.describe())
        self.assert_fact(result, "display_pattern", "no-framebuffer")
        self.assert_no_edid(result)


class ModeChoice(GraphicsCase):
    """The checks of the mode choice on the standard VGA, for each road."""

    def check_resolution_requests(self, requests):
        """requests: {efifb value: the resolution it must give, or None for
        one that matches no mode and keeps the current one, silently}."""
        results = boot_many(lambda request: self.boot_with_picture([f"video=efifb:{request}"],
                                                                   request.replace("x", "_")),
                            list(requests))
        kept = None
        for (request, resolution), (result, shot) in zip(requests.items(), results):
            with self.subTest(request=request):
                self.check_framebuffer(result, shot, resolution=resolution)
                self.assertFalse(result.has_line("EFI stub: ERROR"), result.describe())
                d = self.display(result)
                if resolution is None:
                    got = (d["x_resolution"], d["y_resolution"])
                    self.assertEqual(got, kept or got, result.describe())
                    kept = got
                else:
                    self.assertEqual(d["bytes_per_scan_line"], 4 * resolution[0], result.describe())
        return kept

    def boot_list(self, **options):
        return self.boot_image(f"{CONSOLE} video=efifb:list", extra_args=STD_VGA, until=LIST_PROMPT,
                               keep_running=True, **options)

    def check_list(self, result):
        """The list as printed: the header with the highest mode number, the
        legend, a line per mode in order, the current one marked and the one
        the kernel got, the prompt; the kernel's report after it. Returns
        the modes."""
        self.assert_kernel_passed(result)
        listed = mode_list(result)
        self.assertIsNotNone(listed, result.describe())
        highest, legend, modes, prompt = listed
        self.assertEqual(legend, LIST_LEGEND, result.describe())
        self.assertEqual([m[0] for m in modes], list(range(highest + 1)), result.describe())
        current = [m for m in modes if m[1]]
        self.assertEqual(len(current), 1, result.describe())
        d = self.display(result)
        self.assertEqual(current[0][3:5], (d["x_resolution"], d["y_resolution"]), result.describe())
        # Every mode of this driver is usable BGR: no mark, no depth.
        for m in modes:
            self.assertEqual(m[2:3] + m[5:], (False, "bgr", ""), result.describe())
        self.assertIsNotNone(prompt, result.describe())
        self.assertLess(prompt, result.lines.index("kernel-facts-begin"), result.describe())
        return modes

    def check_list_then_a_key_then_modes_by_number(self):
        # A key ends the wait at once; the current mode stays.
        result = self.boot_list(monitor=[END_HOLD])
        modes = self.check_list(result)
        self.assertLess(result.seconds - result.until_seconds, LIST_WAIT_SECONDS / 2, result.describe())

        # The listed numbers are the firmware's: a mode chosen by number
        # (in hexadecimal, in octal) gets that mode's resolution; a number
        # past the last mode is refused and the current mode kept; auto
        # takes the largest area (among equal ones the lowest number, all
        # being of depth 32).
        current = next(m for m in modes if m[1])
        others = [m for m in modes if not m[1]]
        by_hex, by_octal = others[len(others) // 2], others[-1]
        largest = max(modes, key=lambda m: (m[3] * m[4], -m[0]))
        # Of two video options the later wins.
        past_the_last = f"video=efifb:mode={len(modes)}"
        requests = {f"video=efifb:mode=0x{by_hex[0]:x}": by_hex, f"video=efifb:mode=0{by_octal[0]:o}": by_octal,
                    past_the_last: current, "video=efifb:auto": largest,
                    f"video=efifb:auto video=efifb:mode={by_hex[0]}": by_hex}
        results = boot_many(lambda request: self.boot_with_picture(request.split(), re.sub(r"\W", "_", request)),
                            list(requests))
        for (request, mode), (result, shot) in zip(requests.items(), results):
            with self.subTest(request=request):
                self.check_framebuffer(result, shot, resolution=mode[3:5])
                self.assertEqual(result.has_line(INVALID_MODE_LINE), request == past_the_last,
                                 result.describe())

    def check_list_waits_ten_seconds_without_a_key(self):
        result = self.boot_list()
        self.check_list(result)
        waited = result.seconds - result.until_seconds
        self.assertGreaterEqual(waited, LIST_WAIT_SECONDS - 0.5, result.describe())
        self.assertLess(waited, LIST_WAIT_SECONDS + 8, result.describe())


class StdVga(ModeChoice):
    """x64 OVMF starting the image with -kernel and -append on a machine
    with QEMU's standard VGA."""

    def test_framebuffer_of_the_current_mode(self):
        result, shot = self.boot_with_picture((), "default")
        self.check_framebuffer(result, shot)
        self.assertFalse(result.has_line("EFI stub: ERROR"), result.describe())

    def test_efifb_resolution_sets_a_matching_mode(self):
        # The mode of the resolution in any format, in BGR, and with the
        # depth of the 8-bit-per-channel formats; no RGB mode and no mode of
        # depth 24 exists, so those keep the current mode, without a word.
        kept = self.check_resolution_requests({
            "1024x768": (1024, 768), "800x600-bgr": (800, 600), "1152x864-32": (1152, 864),
            "1024x768-rgb": None, "1024x768-24": None, "1234x567": None})
        self.assertNotIn(kept, (None, (1024, 768)))

    def test_efifb_list_then_a_key(self):
        self.check_list_then_a_key_then_modes_by_number()

    def test_efifb_list_waits_ten_seconds_without_a_key(self):
        self.check_list_waits_ten_seconds_without_a_key()


class Ia32StdVga(ModeChoice):
    """ia32 OVMF (q35) starting the image through its .compat entry: the
    graphics output's 32-bit layouts and calls (the key wait's 64-bit timer
    argument among them)."""
    route = harness.OVMF_IA32
    loader_name = "loader_compat32"

    def test_efifb_resolution_sets_the_mode(self):
        self.check_resolution_requests({"1024x768": (1024, 768), "1024x768-rgb": None})

    def test_efifb_list_then_a_key(self):
        self.check_list_then_a_key_then_modes_by_number()

    def test_efifb_list_waits_ten_seconds_without_a_key(self):
        self.check_list_waits_ten_seconds_without_a_key()


class OtherAdapters(GraphicsCase):
    """The other adapters OVMF gives a framebuffer: the bochs display (a
    framebuffer BAR without the VGA's legacy parts), the virtio VGA, and
    ramfb (a framebuffer in RAM that the firmware sets aside)."""

    def test_bochs_display(self):
        result, shot = self.boot_with_picture(["video=efifb:800x600"], "bochs", extra_args=BOCHS_DISPLAY)
        self.check_framebuffer(result, shot, resolution=(800, 600))
        self.assertEqual([dev["class"] for dev in pci_devices(result.monitor[0]) if dev["id"] == STD_VGA_ID],
                         ["Display controller"], result.describe())

    def test_virtio_vga(self):
        # The virtio GPU with the VGA's parts: OVMF drives those, with a
        # framebuffer in the first BAR.
        result, shot = self.boot_with_picture(["video=efifb:1024x768"], "virtio_vga", extra_args=VIRTIO_VGA)
        self.check_framebuffer(result, shot, adapter=VIRTIO_GPU_ID, resolution=(1024, 768))
        self.assertEqual([dev["class"] for dev in pci_devices(result.monitor[0]) if dev["id"] == VIRTIO_GPU_ID],
                         ["VGA controller"], result.describe())

    def test_ramfb_in_reserved_memory(self):
        result, shot = self.boot_with_picture(["video=efifb:1024x768"], "ramfb", extra_args=RAMFB)
        self.check_framebuffer(result, shot, adapter=None, resolution=(1024, 768))
        self.assertFalse([dev for dev in pci_devices(result.monitor[0])
                          if dev["class"] in ("VGA controller", "Display controller")], result.describe())
        # The memory map the kernel got keeps the framebuffer out of usable RAM.
        d = self.display(result)
        start, end = d["phys_base"], d["phys_base"] + d["fb_memory"]
        holding = [(b, n, t) for b, n, t in result.e820() if b <= start and end <= b + n]
        self.assertEqual([t for _, _, t in holding], [uefi_e820.E820_RESERVED], result.describe())
        self.assertFalse([e for e in result.e820() if e[2] == uefi_e820.E820_RAM and e[0] < end and start < e[0] + e[1]],
                         result.describe())


class VirtioGpu(GraphicsCase):
    """QEMU's virtio GPU: OVMF drives it with a graphics output of
    PixelBltOnly modes and no framebuffer."""

    def test_blt_only_output_gives_no_display(self):
        # Asked for the mode list: with no usable device there is nothing
        # to list and no wait.
        result, shot = self.boot_with_picture(["video=efifb:list"], "virtio", extra_args=VIRTIO_GPU)
        self.assert_fact(result, "display_hold_end", "key")
        self.assertEqual([dev["class"] for dev in pci_devices(result.monitor[0]) if dev["id"] == VIRTIO_GPU_ID],
                         ["Display controller"], result.describe())
        self.assertIsNone(mode_list(result), result.describe())
        self.assertFalse(result.has_line(LIST_PROMPT), result.describe())
        self.assert_no_display(result)


class ShellBesideVirtioGpu(GraphicsCase):
    """The virtio GPU first on the bus and a standard VGA after it, the
    image started from OVMF's shell, which first shows what the firmware
    offers: the front end passes over the BltOnly output for the VGA's."""
    route = harness.OVMF_X64_SHELL

    def test_std_vga_is_chosen(self):
        result, shot = self.boot_with_picture(["video=efifb:1024x768"], "beside", extra_args=VIRTIO_GPU + VGA_DEVICE,
                                              device=VGA_DEVICE_ID, shell_lines=SHELL_DUMPS)
        self.check_framebuffer(result, shot, resolution=(1024, 768))
        self.assertEqual(len([dev for dev in pci_devices(result.monitor[0]) if dev["id"] == VIRTIO_GPU_ID]), 1,
                         result.describe())
        # The shell's dumps, before the image ran: a BltOnly output without
        # a framebuffer (the GPU's, a console output device too, listed first),
        # one in BGR at the VGA's BAR, and no handle with either EDID
        # protocol (the next prompt follows each header at once).
        shell = result.lines[:result.lines.index("kernel-facts-begin")]
        formats = [line.split(":", 1)[1].strip() for line in shell if SHELL_PIXEL_FORMAT in line]
        bases = [harness.parse_number(line.split(":", 1)[1]) for line in shell if SHELL_FRAMEBUFFER_BASE in line]
        self.assertIn(("PixelBltOnly", 0), list(zip(formats, bases)), result.describe())
        self.assertIn(("PixelBlueGreenRedReserved8BitPerColor", self.display(result)["phys_base"]),
                      list(zip(formats, bases)), result.describe())
        for protocol in SHELL_EDID_PROTOCOLS:
            header = next(i for i, line in enumerate(shell) if line == f"Handle dump by protocol '{protocol}'")
            self.assertRegex(shell[header + 1], SHELL_PROMPT, result.describe())


if __name__ == "__main__":
    harness.main(["loader_compat32", "image"])
