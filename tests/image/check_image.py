#!/usr/bin/env python3
"""Checks a built boot image file against its linked protected-mode image,
its link map and the kernel it carries.

Layout of the linked image (entries, payload, code, read-only data, SBAT
page with its record, initialised data, image_bss with the boot stack first and the
mixed-mode tables last, the page-table area, image_span), no dynamic or
absolute relocation, the whole loader_header, the boot-sector fill behind the PE
headers, the setup stop, the version text in both places, the image-information block,
the build constants recomputed from the kernel, the payload's frame and its
unpacked contents (the kernel file and a relocation list derived here from
the kernel's own relocations), and the rule that keeps the moved code above
the kernel.
"""
import argparse
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import elf_tools  # noqa: E402

PM_OFFSET = 0x5000
LINK = 0x1000000
MAP_BASE = 0xFFFFFFFF80000000
VIRT_LINK = MAP_BASE + LINK
TWO_MIB = 0x200000
PAGE = 0x1000
PC_RELATIVE = {"R_X86_64_PC32", "R_X86_64_PLT32", "R_X86_64_PC64", "R_X86_64_PC16", "R_X86_64_PC8",
               "R_X86_64_NONE"}

# loader_header: offset -> (name, struct format)
HEADER_FIELDS = [
    (0x1f1, "setup_sector_count", "<B"), (0x1f2, "root_readonly", "<H"),
    (0x1f4, "image_paragraphs", "<I"), (0x1f8, "legacy_ram_word", "<H"),
    (0x1fa, "video_mode_request", "<H"), (0x1fc, "root_device_id", "<H"),
    (0x1fe, "boot_sector_magic", "<H"), (0x200, "entry_jump", "2s"),
    (0x202, "header_magic", "4s"), (0x206, "protocol_version", "<H"),
    (0x208, "pre_pm_hook", "<I"), (0x20c, "legacy_load_segment", "<H"),
    (0x20e, "version_text_ptr", "<H"), (0x210, "loader_kind", "<B"),
    (0x211, "boot_state_flags", "<B"), (0x212, "setup_span_bytes", "<H"),
    (0x214, "pm_entry_address", "<I"), (0x218, "initrd_addr_lo", "<I"),
    (0x21c, "initrd_bytes_lo", "<I"), (0x220, "obsolete_hook", "<I"),
    (0x224, "setup_heap_limit", "<H"), (0x226, "loader_rev_extra", "<B"),
    (0x227, "loader_kind_extra", "<B"), (0x228, "cmdline_addr_lo", "<I"),
    (0x22c, "initrd_ceiling", "<I"), (0x230, "load_alignment", "<I"),
    (0x234, "can_relocate", "<B"), (0x235, "min_align_shift", "<B"),
    (0x236, "capability_flags", "<H"), (0x238, "cmdline_limit", "<I"),
    (0x23c, "platform_kind", "<I"), (0x240, "platform_data", "<Q"),
    (0x248, "payload_start", "<I"), (0x24c, "payload_bytes", "<I"),
    (0x250, "record_chain", "<Q"), (0x258, "preferred_base", "<Q"),
    (0x260, "boot_footprint", "<I"), (0x264, "fw_handover_entry", "<I"),
    (0x268, "info_block_offset", "<I"),
]

FIXED_HEADER = {
    "setup_sector_count": 0x27, "root_readonly": 1, "legacy_ram_word": 0,
    "video_mode_request": 0xFFFF, "root_device_id": 0, "boot_sector_magic": 0xAA55,
    "entry_jump": b"\xeb\x6a", "header_magic": b"HdrS", "protocol_version": 0x020F,
    "pre_pm_hook": 0, "legacy_load_segment": 0x1000, "version_text_ptr": 0x4300,
    "loader_kind": 0, "boot_state_flags": 0x01, "setup_span_bytes": 0x8000,
    "pm_entry_address": 0x100000, "initrd_addr_lo": 0, "initrd_bytes_lo": 0, "obsolete_hook": 0,
    "setup_heap_limit": 0x5C20, "loader_rev_extra": 0, "loader_kind_extra": 0,
    "cmdline_addr_lo": 0, "initrd_ceiling": 0x7FFFFFFF, "load_alignment": 0x200000,
    "can_relocate": 1, "min_align_shift": 0x15, "capability_flags": 0x007F,
    "cmdline_limit": 0x7FF, "platform_kind": 0, "platform_data": 0, "record_chain": 0,
    "preferred_base": 0x1000000,
}


def align_up(value, unit):
    return (value + unit - 1) // unit * unit


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw).stdout


class Checker:
    def __init__(self):
        self.passed = 0
        self.failed = []

    def check(self, name, fn):
        try:
            fn()
            self.passed += 1
            print(f"ok   {name}")
        except (AssertionError, KeyError, ValueError, IndexError, subprocess.CalledProcessError) as e:
            self.failed.append(name)
            print(f"FAIL {name}: {type(e).__name__}: {e}")

    def run(self, named_checks):
        """Runs every (name, function) and reports; the exit status."""
        for name, fn in named_checks:
            self.check(name, fn)
        return self.finish()

    def finish(self):
        print(f"{self.passed} passed, {len(self.failed)} failed")
        return 1 if self.failed else 0


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def eq(actual, expected, what):
    expect(actual == expected, f"{what}: {fmt(actual)} != expected {fmt(expected)}")


def fmt(v):
    return hex(v) if isinstance(v, int) else repr(v)


def parse_map(path):
    """Input sections of the link map: list of (name, address, size, file)."""
    with open(path) as f:
        text = f.read()
    text = text[text.index("Linker script and memory map"):]
    found = []
    for m in re.finditer(r"^ (\.[^\s*]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)$", text, re.M):
        found.append((m.group(1), int(m.group(2), 16), int(m.group(3), 16), m.group(4)))
    return found


class Subject:
    def __init__(self, args):
        self.elf = elf_tools.read(args.elf)
        with open(args.image, "rb") as f:
            self.file = f.read()
        with open(args.kernel, "rb") as f:
            self.kernel_bytes = f.read()
        self.kernel = elf_tools.Elf(self.kernel_bytes)
        self.inputs = parse_map(args.map)
        self.header = {name: struct.unpack_from(form, self.file, offset)[0]
                       for offset, name, form in HEADER_FIELDS}
        self.sym = lambda name: self.elf.symbol(name).value
        paragraphs = self.header["image_paragraphs"]
        self.pm = self.file[PM_OFFSET:PM_OFFSET + paragraphs * 16]
        start = self.header["payload_start"]
        self.payload = self.pm[start:start + self.header["payload_bytes"]]
        self._unpacked = None

    def u32(self, offset):
        return struct.unpack_from("<I", self.pm, offset)[0]

    def u64(self, offset):
        return struct.unpack_from("<Q", self.pm, offset)[0]

    def stored_end(self):
        return max(s.end for s in self.elf.sections
                   if s.flags & elf_tools.SHF_ALLOC and s.type != elf_tools.SHT_NOBITS and s.size)

    def unpacked(self):
        if self._unpacked is None:
            self._unpacked = run("zstd", "-dc", "--no-progress", input=self.payload[:-4])
        return self._unpacked


# ---- the kernel, read independently of make_image ---------------------------

def kernel_constants(kernel, payload, unpacked_size):
    loads = kernel.loads()
    run_size = max(s.paddr + s.memsz for s in loads) - LINK
    entry_virtual = kernel.entry + MAP_BASE
    code = [s for s in kernel.sections
            if s.flags & elf_tools.SHF_ALLOC and s.flags & elf_tools.SHF_EXECINSTR
            and s.type == elf_tools.SHT_PROGBITS and s.size]
    text = [s for s in code if s.addr == VIRT_LINK]
    init = [s for s in code if s.addr <= entry_virtual < s.end]
    moved_end = max(s.paddr + s.filesz for s in loads if s.filesz) - LINK
    return {
        "packed_kernel_size": len(payload),
        "unpacked_kernel_size": unpacked_size,
        "kernel_run_size": run_size,
        "kernel_text_span": text[0].size,
        "kernel_init_text_offset": init[0].addr - VIRT_LINK,
        "kernel_init_text_span": init[0].size,
        "kernel_relocation_bound": moved_end - 4,
    }


def kernel_sites(kernel):
    """Sites of R_X86_64_64 and R_X86_64_32S relocations against places in the kernel."""
    sites64, sites32 = [], []
    for rela, _target in kernel.relocation_sections():
        for offset, rtype, sym_index, _addend in kernel.relocations(rela):
            if rtype not in (elf_tools.R_X86_64_64, elf_tools.R_X86_64_32S) or sym_index == 0:
                continue
            sym = kernel.symbol_at_index(rela.link, sym_index)
            if sym.shndx in (elf_tools.SHN_UNDEF, elf_tools.SHN_ABS):
                continue
            (sites64 if rtype == elf_tools.R_X86_64_64 else sites32).append(offset)
    return sorted(sites64), sorted(sites32)


def walk_frame(payload):
    """Frame header descriptor, window size, block count and the frame's length."""
    expect(payload[:4] == b"\x28\xb5\x2f\xfd", "payload does not start with the zstd magic")
    fhd = payload[4]
    at = 5
    single_segment = fhd & 0x20
    window = None
    if not single_segment:
        wd = payload[at]
        at += 1
        exponent, mantissa = wd >> 3, wd & 7
        base = 1 << (10 + exponent)
        window = base + base // 8 * mantissa
    at += [0, 1, 2, 4][fhd & 3]                                    # dictionary ID
    fcs = fhd >> 6
    at += [1 if single_segment else 0, 2, 4, 8][fcs]                # content size
    blocks = 0
    while True:
        header = payload[at] | payload[at + 1] << 8 | payload[at + 2] << 16
        at += 3
        last, kind, size = header & 1, (header >> 1) & 3, header >> 3
        expect(kind != 3, "reserved block type")
        at += 1 if kind == 1 else size
        blocks += 1
        if last:
            break
    if fhd & 4:
        at += 4
    return fhd, window, blocks, at


# ---- checks -----------------------------------------------------------------

def checks(s):
    e, sym, h = s.elf, s.sym, s.header
    payload_start = h["payload_start"]

    def entries():
        eq(sym("head32_entry"), 0, "head32_entry")
        eq(e.section(".head32").addr, 0, ".head32 address")
        eq(e.section(".head32").size, 0x200, ".head32 size")
        eq(sym("head64_entry"), 0x200, "head64_entry")
        eq(e.section(".head64").addr, 0x200, ".head64 address")

    def payload_follows_head64():
        eq(sym("packed_kernel"), e.section(".head64").end, "packed_kernel")
        eq(payload_start, sym("packed_kernel"), "loader_header.payload_start")
        eq(e.section(".payload").size, h["payload_bytes"], "payload size")
        eq(s.u32(sym("packed_kernel_size")), h["payload_bytes"], "packed_kernel_size")

    def code_follows_payload():
        text = e.section(".text")
        eq(text.addr, sym("head64_after_copy"), "start of the code")
        payload_end = payload_start + h["payload_bytes"]
        expect(payload_end <= text.addr < payload_end + 64,
               f"code at {text.addr:#x}, payload ends {payload_end:#x}")

    def read_only_data():
        text, rodata, sbat = e.section(".text"), e.section(".rodata"), e.section(".sbat")
        expect(text.end <= rodata.addr, "read-only data overlaps the code")
        expect(rodata.end <= sbat.addr, "read-only data overlaps the SBAT page")
        for name in ("image_info_block_in_image", "kernel_version_text", "packed_kernel_size",
                     "unpacked_kernel_size", "kernel_run_size", "kernel_text_span",
                     "kernel_init_text_offset", "kernel_init_text_span", "kernel_relocation_bound"):
            expect(rodata.addr <= sym(name) < rodata.end, f"{name} outside the read-only data")

    def sbat_page():
        rodata, sbat = e.section(".rodata"), e.section(".sbat")
        eq(sbat.addr, align_up(rodata.end, PAGE), ".sbat address")
        eq(sbat.size, 0x1000, ".sbat size")
        eq(sbat.type, elf_tools.SHT_PROGBITS, ".sbat type (stored)")
        eq(sym("sbat_record"), sbat.addr, "sbat_record at the start of the SBAT page")
        page = s.pm[sbat.addr:sbat.end]
        text = page[:page.index(b"\0")]
        expect(page[len(text):] == bytes(0x1000 - len(text)), "non-zero bytes behind the SBAT record")
        lines = text.split(b"\n")
        eq(lines[-1], b"", "SBAT record ends with a line end")
        eq(len(lines[:-1]), 2, "SBAT record lines")
        for line in lines[:-1]:
            eq(len(line.split(b",")), 6, f"fields of the SBAT line {line!r}")
        expect(lines[0].startswith(b"sbat,1,SBAT Version,sbat,1,"), "first SBAT line is the format's record")

    def initialised_data():
        data = e.section(".data")
        eq(data.addr, e.section(".sbat").end, ".data address")
        expect(data.size <= 0x1200, f".data is {data.size:#x} bytes")
        eq(data.size % 0x200, 0, ".data padding to 512 bytes")
        boot_data = [i for i in s.inputs if i[0].startswith(".data.boot") and i[2]]
        for name, address, size, obj in boot_data:
            expect(data.addr <= address and address + size <= data.end, f"{name} of {obj} outside .data")

    def stored_image():
        stored = s.stored_end()
        eq(stored, e.section(".data").end, "end of the stored image")
        eq(h["image_paragraphs"], align_up(stored, 16) // 16, "loader_header.image_paragraphs")
        eq(len(s.file), PM_OFFSET + h["image_paragraphs"] * 16, "file size")
        expected = bytearray(stored)
        for sec in e.sections:
            if sec.flags & elf_tools.SHF_ALLOC and sec.type != elf_tools.SHT_NOBITS and sec.size:
                expected[sec.addr:sec.end] = e.contents(sec)
        expect(s.pm[:stored] == bytes(expected), "the file's protected-mode image differs from the link")

    def boot_stack():
        bss = e.section(".bss")
        eq(sym("image_bss"), align_up(s.stored_end(), PAGE), "image_bss")
        eq(bss.addr, sym("image_bss"), ".bss address")
        eq(bss.type, elf_tools.SHT_NOBITS, ".bss type")
        eq(sym("head_stack_top"), sym("image_bss") + 0x4000, "head_stack_top")
        for name, address, size, obj in s.inputs:
            if name == ".bss.head_stack" and size:
                expect(sym("image_bss") <= address and address + size <= sym("head_stack_top"),
                       f".bss.head_stack of {obj} outside the stack")

    def words_above_stack():
        words = sorted((a, z, o) for n, a, z, o in s.inputs if n == ".bss.head_words" and z)
        expect(words, "no .bss.head_words in the link")
        eq(words[0][0], sym("head_stack_top"), "first word above the stack")
        for (a0, z0, _), (a1, _, o1) in zip(words, words[1:]):
            expect(a1 - (a0 + z0) < 8, f"gap before the head word of {o1}")

    def mixed_mode_tables():
        tables = e.section(".bss.mixed_mode_tables")
        eq(tables.size, 0x6000, "mixed-mode tables size")
        eq(tables.addr % PAGE, 0, "mixed-mode tables alignment")
        eq(sym("mixed_mode_page_tables"), tables.addr, "mixed_mode_page_tables")
        eq(tables.end, sym("head_page_tables"), "end of image_bss")

    def page_tables():
        area = e.section(".page_tables")
        eq(area.addr, sym("head_page_tables"), ".page_tables address")
        eq(area.size, 0x21000, "page-table area (33 pages)")
        eq(area.type, elf_tools.SHT_NOBITS, ".page_tables type")
        eq(sym("image_span"), sym("head_page_tables") + 0x21000, "image_span")
        for sec in e.sections:
            if sec.flags & elf_tools.SHF_ALLOC:
                expect(sec.end <= sym("image_span"), f"{sec.name} beyond image_span")

    def no_dynamic_linking():
        for seg in e.segments:
            expect(seg.type not in (2, 3), f"program header of type {seg.type} (dynamic/interpreter)")
        for name in (".dynamic", ".interp", ".dynsym", ".rela.dyn", ".got", ".got.plt", ".plt"):
            if e.has_section(name):
                eq(e.section(name).size, 0, f"{name} size")
        expect(b"no dynamic section" in run("readelf", "-dW", s_args.elf), "readelf finds a dynamic section")

    def only_pc_relative_relocations():
        kinds, current, alloc_target, seen = {}, None, False, 0
        alloc = {sec.name for sec in e.sections if sec.flags & elf_tools.SHF_ALLOC}
        for line in run("readelf", "-rW", s_args.elf, text=True).splitlines():
            m = re.match(r"Relocation section '\.rela(\S+)'", line)
            if m:
                current, alloc_target = m.group(1), m.group(1) in alloc
                continue
            fields = line.split()
            if alloc_target and len(fields) > 2 and fields[2].startswith("R_X86_64"):
                seen += 1
                kinds.setdefault(fields[2], 0)
                kinds[fields[2]] += 1
        expect(seen > 0, "the linked image kept no relocations (--emit-relocs)")
        bad = {k: v for k, v in kinds.items() if k not in PC_RELATIVE}
        expect(not bad, f"absolute relocations resolved in the image: {bad}")

    def boot_sector_fill():
        # The PE headers (checked by check_pe_view.py) end at 0x1c0.
        eq(s.file[:2], b"MZ", "start of the boot-sector area")
        eq(s.file[0x1c0:0x1f1], b"\xff" * 0x31, "boot-sector area behind the PE headers")
        eq(s.file[0x1ef], 0xFF, "what a copied first sector puts at dirty_marker")

    def header_fixed_fields():
        for name, value in FIXED_HEADER.items():
            eq(h[name], value, f"loader_header.{name}")

    def header_computed_fields():
        eq(h["info_block_offset"], sym("image_info_block_in_image"), "loader_header.info_block_offset")
        handover = sym("handover_entry_32") if e.has_symbol("handover_entry_32") else 0
        eq(h["fw_handover_entry"], handover, "loader_header.fw_handover_entry")
        eq(h["boot_footprint"] % PAGE, 0, "boot_footprint granularity")
        # The setup area ends where the protected-mode image begins.
        eq((h["setup_sector_count"] + 1) * 512, PM_OFFSET, "protected-mode image offset")

    def setup_area():
        eq(s.file[0x26c:0x270], b"\xfa\xf4\xeb\xfd", "16-bit stop at setup_entry_16")
        eq(0x200 + 2 + s.file[0x201], 0x26c, "entry_jump target")
        # The .compat table (checked by check_pe_view.py) is one record and
        # the zero record that ends it, at 0x4000.
        eq(s.file[0x270:0x4000], bytes(0x4000 - 0x270), "setup area before the .compat table")
        eq(s.file[0x4000], 1, ".compat record type")
        eq(s.file[0x4008:0x4500], bytes(0x4500 - 0x4008), "setup area from the .compat end record to the version text")

    def version_text():
        at = h["version_text_ptr"] + 0x200
        end = s.file.index(b"\0", at)
        text = s.file[at:end]
        expect(len(text) > 0, "empty version text")
        eq(s.file[end:PM_OFFSET], bytes(PM_OFFSET - end), "bytes after the version text")
        rodata_at = sym("kernel_version_text")
        eq(s.pm[rodata_at:rodata_at + len(text) + 1], text + b"\0", "kernel_version_text in the rodata")

    def image_info_block():
        at = h["info_block_offset"]
        eq(s.pm[at:at + 16], b"VkNe" + struct.pack("<III", 0x10, 0x10, 0x8000000A), "image_info_block")

    def build_constants():
        expected = kernel_constants(s.kernel, s.payload, len(s.unpacked()))
        for name, value in expected.items():
            width = 4 if name in ("packed_kernel_size", "unpacked_kernel_size") else 8
            got = s.u32(sym(name)) if width == 4 else s.u64(sym(name))
            eq(got, value, name)

    def payload_frame():
        fhd, window, blocks, frame_end = walk_frame(s.payload)
        eq(fhd, 0x04, "frame header descriptor (checksum, no content size, no dictionary)")
        expect(window is not None and window <= 1 << 27, f"window {window}")
        eq(frame_end, len(s.payload) - 4, "one frame followed by the size trailer")
        eq(struct.unpack_from("<I", s.payload, len(s.payload) - 4)[0], len(s.unpacked()),
           "unpacked_size_trailer")
        print(f"     frame: {blocks} blocks, window {window:#x}")

    def unpacked_contents():
        data = s.unpacked()
        eq(data[:len(s.kernel_bytes)] == s.kernel_bytes, True, "unpacked data begins with the kernel file")
        words = struct.unpack_from(f"<{(len(data) - len(s.kernel_bytes)) // 4}I", data, len(s.kernel_bytes))
        eq(len(words) * 4, len(data) - len(s.kernel_bytes), "relocation list of whole words")
        eq(words[0], 0, "the list's first zero word")
        split = words.index(0, 1)
        sites64, sites32 = kernel_sites(s.kernel)
        eq(list(words[1:split]), [a & 0xFFFFFFFF for a in sites64], "64-bit entries")
        eq(list(words[split + 1:]), [a & 0xFFFFFFFF for a in sites32], "32-bit entries")
        expect(sites64 or sites32, "the kernel has no relocations to apply")
        print(f"     relocation list: {len(sites64)} 64-bit, {len(sites32)} 32-bit entries")

    def moved_code_above_kernel():
        c = kernel_constants(s.kernel, s.payload, len(s.unpacked()))
        needed = align_up(max(c["unpacked_kernel_size"], c["kernel_run_size"]), TWO_MIB)
        target = h["boot_footprint"] - sym("image_span")
        expect(target >= 0, "relocation target below the output")
        code = target + e.section(".text").addr
        expect(code >= needed, f"moved code at output + {code:#x} below the kernel's {needed:#x}")
        print(f"     needed {needed:#x}, footprint {h['boot_footprint']:#x}, image_span "
              f"{sym('image_span'):#x}, moved code at output + {code:#x}")

    return [(f.__name__, f) for f in (
        entries, payload_follows_head64, code_follows_payload, read_only_data, sbat_page,
        initialised_data, stored_image, boot_stack, words_above_stack, mixed_mode_tables,
        page_tables, no_dynamic_linking, only_pc_relative_relocations, boot_sector_fill,
        header_fixed_fields, header_computed_fields, setup_area, version_text, image_info_block,
        build_constants, payload_frame, unpacked_contents, moved_code_above_kernel)]


s_args = None


def main():
    global s_args
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--map", required=True)
    parser.add_argument("--kernel", required=True)
    s_args = parser.parse_args()
    subject = Subject(s_args)
    return Checker().run(checks(subject))


if __name__ == "__main__":
    sys.exit(main())
