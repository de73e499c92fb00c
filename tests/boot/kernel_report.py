"""What the test kernel reports about the hand-over, read from a BootResult,
with the models of what each route must hand over and assertions on both.

The kernel's lines this module reads (besides the older ones harness.py
covers):

  cmdline_hex=<bytes in hex>          the command line as bytes (up to 2047)
  cmdline_bytes=<n>|unterminated      where its NUL lies (within 2048 bytes)
  e820_ext_count=<n>, e820_ext.<i>=   entries of memory-map overflow records
  records=<n>, records_end=<address>  the record chain walked, where it stopped
  uefi_system_table_signature=<hex>|absent|unreachable
  uefi_system_table_revision=<hex>
  uefi_descriptor_version=<hex>
  uefi_map_count=<n>|absent|unreachable
  uefi_map.<i>=<type>,<start>,<pages>,<attribute>
  efer=<hex>                          at entry
  inherited_code_range=<start>,<bytes>
  inherited_code_map=ok|<problem> level <l> at <address>
  inherited_code_pages=<4 KiB>,<2 MiB>,<1 GiB>
  inherited_code_writable=<bytes>
  uefi_sb_state=<n>                   handoff_block.uefi_sb_state
  display_kind=<hex>, display_<field>=<hex>   handoff_block.display

The checks that only a UEFI boot can satisfy are for the UEFI boot tests;
the others also serve the direct routes.
"""

import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import uefi_e820  # noqa: E402

MIB = 1 << 20
GIB = 1 << 30
KERNEL_MAP_BASE = 0xFFFFFFFF80000000
MIN_PHYSICAL = 16 * MIB          # the lowest slot the front end allocates
SLOT = 2 * MIB                   # placement slot size and alignment
FOUR_GIB = 1 << 32
BLOCK_BYTES = 4096
DEFAULT_VIRTUAL = 16 * MIB       # the virtual offset without randomisation
VIRTUAL_WINDOW = GIB             # the randomised virtual image ends below it
CMDLINE_LIMIT = 2047

EFI_SYSTEM_TABLE_SIGNATURE = int.from_bytes(b"IBI SYST", "little")
EFI_DESCRIPTOR_MIN_SIZE = 40
EFI_CONVENTIONAL_MEMORY = 7

# loader_header.boot_state_flags and capability_flags bits.
PLACEMENT_RANDOMISED = 1 << 1
MEM_ENCRYPT_REQ = 1 << 7

FIRMWARE_TAGS = {"EL64": 64, "EL32": 32}

# handoff_block.uefi_sb_state.
SECURE_BOOT_DISABLED = 2
SECURE_BOOT_ENABLED = 3
# handoff_block.display.display_kind for a UEFI framebuffer.
DISPLAY_KIND_UEFI_GOP = 0x70
DISPLAY_FIELDS = ("x_resolution", "y_resolution", "bits_per_pixel", "bytes_per_scan_line",
                  "phys_base", "fb_memory", "fb_flags")


def _number(text):
    text = text.strip()
    return int(text, 16) if text.lower().startswith("0x") else int(text, 10)


# -- reading the report --------------------------------------------------

def firmware_bits(result):
    """64 or 32 for a block built on 64-bit or 32-bit UEFI firmware, None
    for any other loader tag."""
    return FIRMWARE_TAGS.get(result.facts.get("uefi_tag"))


def display(result):
    """handoff_block.display as the kernel read it: kind and the fields of
    DISPLAY_FIELDS, by name."""
    fields = {"display_kind": result.number("display_kind")}
    for name in DISPLAY_FIELDS:
        fields[name] = result.number("display_" + name)
    return fields


def cmdline_bytes(result):
    """The command line as the kernel read it, as bytes."""
    return bytes.fromhex(result.facts["cmdline_hex"])


def cmdline_length(result):
    """Where the NUL lies, or None when none lies within 2048 bytes."""
    value = result.facts["cmdline_bytes"]
    return None if value == "unterminated" else _number(value)


def e820_extension(result):
    """The entries of the memory-map overflow records as [(base, length, type)]."""
    facts = result.facts
    entries = []
    for i in range(_number(facts.get("e820_ext_count", "0"))):
        base, length, kind = facts[f"e820_ext.{i}"].split(",")
        entries.append((_number(base), _number(length), _number(kind)))
    return entries


def uefi_descriptors(result):
    """The final UEFI memory map as [(type, start, pages, attribute)], or
    None when the kernel found none ("absent"); ValueError when the map lay
    where the kernel could not read it."""
    facts = result.facts
    count = facts.get("uefi_map_count")
    if count is None or count == "absent":
        return None
    if count == "unreachable":
        raise ValueError("the UEFI memory map lies beyond the kernel's reach")
    descriptors = []
    for i in range(_number(count)):
        fields = facts[f"uefi_map.{i}"].split(",")
        descriptors.append(tuple(_number(f) for f in fields))
    return descriptors


def inherited_code(result):
    """The walk of the kernel's code range in the tables it was entered on."""
    facts = result.facts
    start, size = facts["inherited_code_range"].split(",")
    pages = tuple(_number(n) for n in facts["inherited_code_pages"].split(","))
    return {"start": _number(start), "bytes": _number(size), "map": facts["inherited_code_map"],
            "pages": pages, "writable": _number(facts["inherited_code_writable"])}


def virtual_offset(result):
    """The kernel's virtual load address less the kernel mapping's base."""
    return result.number("virt_base") - KERNEL_MAP_BASE


def usable_ram(result):
    """The usable (type 1) ranges of the E820 map the kernel reports, its
    overflow record's entries included, as [(base, length)]."""
    return [(base, length) for base, length, kind in result.e820() + e820_extension(result)
            if kind == 1]


def handed_over_ranges(result):
    """What the kernel was handed and a placement must keep clear of, from
    its own report: [(name, start, bytes)] for the block (4 KiB), the command
    line with its NUL (when there is one) and the initial RAM disk (when it
    has bytes)."""
    ranges = [("block", result.number("block"), BLOCK_BYTES)]
    cmdline = result.number("cmdline_addr")
    if cmdline:
        length = cmdline_length(result)
        ranges.append(("command line", cmdline,
                       (CMDLINE_LIMIT if length is None else length) + 1))
    if result.number("initrd_size"):
        ranges.append(("initial RAM disk", result.number("initrd_addr"),
                       result.number("initrd_size")))
    return ranges


def slot_bounds(ram, area, boundary=FOUR_GIB, minimum=MIN_PHYSICAL):
    """(below, above): the most 2 MiB slots for a kernel area of `area`
    bytes that the usable ranges `ram` hold wholly below `boundary` and at or
    above it, counting no avoided range (a range that straddles the boundary
    is cut there)."""
    counts = [0, 0]
    for base, length in ram:
        for side, (start, end) in enumerate(((base, min(base + length, boundary)),
                                             (max(base, boundary), base + length))):
            start = max(start, minimum)
            start = (start + SLOT - 1) // SLOT * SLOT
            if end - start >= area:
                counts[side] += (end - start - area) // SLOT + 1
    return counts[0], counts[1]


def share_above(ram, area, boundary=FOUR_GIB, avoided_above=0):
    """A lower bound of the share of slots at or above `boundary`: the slots
    above less `avoided_above` that the avoided ranges there may cost, over
    all the slots below (an upper bound) and those above."""
    below, above = slot_bounds(ram, area, boundary)
    above = max(above - avoided_above, 0)
    return above / (below + above) if below + above else 0.0


def slots_taken_above(result, area, boundary=FOUR_GIB):
    """An upper bound of the 2 MiB slots at or above `boundary` that what
    the final UEFI memory map holds there, other than free memory, keeps a
    kernel area of `area` bytes out of: each such descriptor of n bytes
    overlaps at most (n + area) / 2 MiB + 1 slots."""
    taken = 0
    for kind, start, pages, _ in uefi_descriptors(result) or ():
        end = start + pages * 4096
        if kind != EFI_CONVENTIONAL_MEMORY and end > boundary:
            taken += (end - max(start, boundary) + area) // SLOT + 1
    return taken


def boots_for_one_above(share, risk):
    """How many independent uniform draws it takes so that, with a chance of
    at least `share` each of landing above the boundary, none does with a
    chance below `risk`."""
    if share <= 0:
        raise ValueError("no slot above the boundary")
    if share >= 1:
        return 1
    return math.ceil(math.log(risk) / math.log(1 - share))


# -- models of what a route hands over ------------------------------------

_BLANKS = (0x09, 0x0B, 0x0C, 0x0D, 0x20)


def pe_cmdline(text):
    """The command line the UEFI front end builds from UTF-16 load options
    holding `text` (a str; lone surrogates allowed), as bytes: up to a NUL
    or a line feed, in UTF-8 (U+FFFD for an unpaired surrogate, which is
    dropped when it is the last unit), and when longer than 2047 bytes cut
    before the last blank outside double quotes within the limit (empty
    when there is none)."""
    raw = text.encode("utf-16-le", "surrogatepass")
    units = [int.from_bytes(raw[i:i + 2], "little") for i in range(0, len(raw), 2)]
    out = bytearray()
    cut = 0
    quoted = False
    i = 0
    while True:
        if i == len(units):
            cut = len(out)
            break
        u = units[i]
        i += 1
        if u in (0, 0x0A):
            cut = len(out)
            break
        if u < 0x80:
            if u == 0x22:
                quoted = not quoted
            elif not quoted and u in _BLANKS:
                cut = len(out)
            out.append(u)
        elif 0xD800 <= u <= 0xDBFF and i == len(units):
            cut = len(out)              # an unpaired last high surrogate: dropped
            break
        elif 0xD800 <= u <= 0xDBFF and 0xDC00 <= units[i] <= 0xDFFF:
            code = 0x10000 + ((u - 0xD800) << 10) + (units[i] - 0xDC00)
            out += chr(code).encode("utf-8")
            i += 1
        elif 0xD800 <= u <= 0xDFFF:
            out += "\ufffd".encode("utf-8")
        else:
            out += chr(u).encode("utf-8")
        if len(out) > CMDLINE_LIMIT:
            break
    return bytes(out[:cut])


def expected_paging_levels(firmware, la57, no5lvl):
    """The depth the kernel is entered with on the UEFI routes: 5 levels on
    64-bit firmware when the processor has LA57 and no5lvl was not given,
    else 4; always 4 on 32-bit firmware."""
    return 5 if firmware == 64 and la57 and not no5lvl else 4


def expected_flags(header_boot_state, header_capabilities, *, randomised, mem_encrypt=False):
    """(boot_state_flags, capability_flags) of the block the kernel gets:
    the header's values with the placement bit and the encryption-request
    bit set as the boot decided. A block the PE routes build starts from
    0 and 0; the direct and hand-over routes from the loader's copy of the
    image header."""
    state = (header_boot_state & ~PLACEMENT_RANDOMISED) | (PLACEMENT_RANDOMISED if randomised else 0)
    capabilities = (header_capabilities & ~MEM_ENCRYPT_REQ) | (MEM_ENCRYPT_REQ if mem_encrypt else 0)
    return state, capabilities


# -- assertions -----------------------------------------------------------

class KernelReportAssertions:
    """Assertion helpers for unittest.TestCase subclasses that also mix in
    harness.BootAssertions (for assert_fact)."""

    def _report_fail(self, result, message):
        self.fail(f"{message}\n" + result.describe())

    def assert_cmdline(self, result, expected):
        """The kernel got exactly `expected` (bytes, or str as UTF-8) as its
        command line, NUL-terminated right after it."""
        if isinstance(expected, str):
            expected = expected.encode("utf-8")
        got = cmdline_bytes(result)
        if got != expected:
            self._report_fail(result, f"command line: got {got!r}, expected {expected!r}")
        if cmdline_length(result) != len(expected):
            self._report_fail(result, f"command line: NUL at {result.facts['cmdline_bytes']}, "
                                      f"expected at {len(expected)}")
        if expected.isascii() and b"\n" not in expected and b"\r" not in expected:
            self.assert_fact(result, "cmdline", expected.decode("ascii"))

    def assert_pe_cmdline(self, result, load_options):
        """The command line the PE routes build from `load_options` (a str)."""
        self.assert_cmdline(result, pe_cmdline(load_options))

    def assert_no_uefi_handoff(self, result):
        """A block that no UEFI front end built: no firmware tag, and the
        kernel followed neither the system table nor a memory map."""
        if firmware_bits(result) is not None:
            self._report_fail(result, f"unexpected UEFI tag {result.facts['uefi_tag']}")
        self.assert_fact(result, "uefi_system_table_signature", "absent")
        self.assert_fact(result, "uefi_map_count", "absent")

    def assert_uefi_handoff(self, result, firmware):
        """The front end's record of the firmware: the tag of `firmware`
        (64 or 32), a system table with its signature, and a final memory
        map of whole descriptors; on 32-bit firmware both below 4 GiB."""
        got = firmware_bits(result)
        if got != firmware:
            self._report_fail(result, f"UEFI tag {result.facts.get('uefi_tag')!r}, "
                                      f"expected EL{firmware}")
        table = result.number("uefi_system_table")
        if table == 0:
            self._report_fail(result, "no system table address")
        self.assert_fact(result, "uefi_system_table_signature", EFI_SYSTEM_TABLE_SIGNATURE)
        address, size, descriptor_size = (_number(v) for v in
                                          result.facts["uefi_memory_map"].split(","))
        if address == 0 or descriptor_size < EFI_DESCRIPTOR_MIN_SIZE or size < descriptor_size:
            self._report_fail(result, "no usable UEFI memory map")
        if firmware == 32 and (table >= 1 << 32 or address + size > 1 << 32):
            self._report_fail(result, "32-bit firmware tables above 4 GiB")
        try:
            descriptors = uefi_descriptors(result)
        except ValueError as error:
            self._report_fail(result, str(error))
        if not descriptors or len(descriptors) != size // descriptor_size:
            self._report_fail(result, f"UEFI memory map of {size:#x} bytes reported as "
                                      f"{result.facts.get('uefi_map_count')} descriptors")

    def assert_e820_from_uefi(self, result, honour_specific_purpose=True):
        """The E820 map (the block's entries, then any overflow record's)
        is what the final UEFI memory map converts to."""
        descriptors = uefi_descriptors(result)
        if descriptors is None:
            self._report_fail(result, "no UEFI memory map reported")
        expected = uefi_e820.e820_from_uefi(descriptors, honour_specific_purpose)
        block, extension = uefi_e820.split_for_block(expected)
        got_block, got_extension = result.e820(), e820_extension(result)
        if (got_block, got_extension) != (block, extension):
            def show(entries):
                return "\n".join(f"  {b:#x},{n:#x},{t}" for b, n, t in entries)
            self._report_fail(result, f"E820 map:\n{show(got_block)}\noverflow:\n"
                                      f"{show(got_extension)}\nexpected from the UEFI map:\n"
                                      f"{show(block)}\noverflow:\n{show(extension)}")

    def assert_inherited_code_executable(self, result):
        """In the page tables the kernel was entered on, its code range at
        its physical address is present and executable at every level and
        maps onto itself."""
        walk = inherited_code(result)
        if walk["map"] != "ok":
            self._report_fail(result, f"kernel code in the inherited tables: {walk['map']}")
        if walk["start"] != result.number("phys_base") or walk["bytes"] == 0 or not any(walk["pages"]):
            self._report_fail(result, f"inherited-table walk of {walk}")

    def assert_placement(self, result, *, firmware=64, area=0, run_size=0):
        """The kernel's physical address: 2 MiB aligned, at or above 16 MiB,
        its `area` below 4 GiB on 32-bit firmware; its virtual offset: 2 MiB
        aligned, at or above 16 MiB, `run_size` bytes from it below 1 GiB."""
        phys = result.number("phys_base")
        offset = virtual_offset(result)
        problems = []
        if phys % (2 * MIB) or phys < MIN_PHYSICAL:
            problems.append(f"physical address {phys:#x}")
        if firmware == 32 and phys + area > 1 << 32:
            problems.append(f"physical address {phys:#x} + {area:#x} above 4 GiB")
        if offset % (2 * MIB) or offset < DEFAULT_VIRTUAL or offset + run_size > VIRTUAL_WINDOW:
            problems.append(f"virtual offset {offset:#x}")
        if problems:
            self._report_fail(result, "placement: " + "; ".join(problems))

    def assert_placement_clear(self, result, area, avoid=()):
        """The kernel's physical area [phys_base, phys_base + area): 2 MiB
        aligned, inside one usable entry of the E820 map the kernel reports
        (overflow record included), and clear of the block, the command
        line and the initial RAM disk it was handed, and of every
        (name, start, bytes) in `avoid` (for example the image)."""
        phys = result.number("phys_base")
        problems = []
        if phys % SLOT:
            problems.append(f"physical address {phys:#x} not 2 MiB aligned")
        if not any(base <= phys and phys + area <= base + length
                   for base, length in usable_ram(result)):
            problems.append(f"[{phys:#x}, {phys + area:#x}) not inside one usable E820 entry")
        for name, start, size in handed_over_ranges(result) + list(avoid):
            if phys < start + size and start < phys + area:
                problems.append(f"[{phys:#x}, {phys + area:#x}) overlaps the {name} at "
                                f"[{start:#x}, {start + size:#x})")
        if problems:
            self._report_fail(result, "placement: " + "; ".join(problems))

    def assert_some_above(self, results, boundary=FOUR_GIB):
        """At least one of the boots placed the kernel at or above
        `boundary`."""
        placed = [r.number("phys_base") for r in results]
        if not any(p >= boundary for p in placed):
            self._report_fail(results[-1], f"none of {len(placed)} placements at or above "
                                           f"{boundary:#x}: {[hex(p) for p in placed]}")

    def assert_placements(self, results, *, nokaslr, min_distinct=2):
        """Over several boots: with nokaslr one physical address and the
        virtual offset 16 MiB every time; without it at least `min_distinct`
        physical addresses and as many virtual offsets."""
        physical = {r.number("phys_base") for r in results}
        offsets = {virtual_offset(r) for r in results}
        log = results[-1]
        if nokaslr:
            if len(physical) != 1 or offsets != {DEFAULT_VIRTUAL}:
                self._report_fail(log, f"nokaslr: physical {sorted(map(hex, physical))}, "
                                       f"virtual offsets {sorted(map(hex, offsets))}")
        elif len(physical) < min_distinct or len(offsets) < min_distinct:
            self._report_fail(log, f"randomised: physical {sorted(map(hex, physical))}, "
                                   f"virtual offsets {sorted(map(hex, offsets))}")

    def assert_paging_depth(self, result, *, firmware, la57, no5lvl):
        self.assert_fact(result, "paging_levels", expected_paging_levels(firmware, la57, no5lvl))

    def assert_uefi_framebuffer(self, result):
        """A UEFI framebuffer of plausible geometry: each line at least as
        long as the pixels in it, the size one line per row."""
        d = display(result)
        if d["display_kind"] != DISPLAY_KIND_UEFI_GOP:
            self._report_fail(result, f"display kind {d['display_kind']:#x}, not {DISPLAY_KIND_UEFI_GOP:#x}")
        if not (320 <= d["x_resolution"] <= 8192 and 200 <= d["y_resolution"] <= 8192):
            self._report_fail(result, f"resolution {d['x_resolution']}x{d['y_resolution']}")
        if d["bits_per_pixel"] not in (8, 15, 16, 24, 32):
            self._report_fail(result, f"{d['bits_per_pixel']} bits per pixel")
        if d["bytes_per_scan_line"] < d["x_resolution"] * d["bits_per_pixel"] // 8:
            self._report_fail(result, f"line of {d['bytes_per_scan_line']} bytes for "
                              f"{d['x_resolution']} pixels of {d['bits_per_pixel']} bits")
        if d["phys_base"] == 0:
            self._report_fail(result, "framebuffer base 0")
        if d["fb_memory"] != d["y_resolution"] * d["bytes_per_scan_line"]:
            self._report_fail(result, f"framebuffer size {d['fb_memory']:#x} for "
                              f"{d['y_resolution']} lines of {d['bytes_per_scan_line']} bytes")

    def assert_flags(self, result, boot_state_flags, capability_flags):
        self.assert_fact(result, "boot_state_flags", boot_state_flags)
        self.assert_fact(result, "capability_flags", capability_flags)
