#!/usr/bin/env python3
"""Check the properties of the test kernels that the image build and the
boot tests rely on: the layout of the LOAD segments, the physical entry
point, the kept relocations and the seal."""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import elf_tools  # noqa: E402
import kernel_seal  # noqa: E402
from elf_tools import PF_R, PF_W, PF_X, SHF_EXECINSTR  # noqa: E402

LINK_ADDRESS = 0x1000000
VIRTUAL_MAP_BASE = 0xffffffff80000000
TWO_MIB = 0x200000
PAGE = 0x1000
ET_EXEC = 2
EM_X86_64 = 62
MIB = 1 << 20

# Kinds the image build turns into list entries, and kinds it skips.
ABSOLUTE_KINDS = {elf_tools.R_X86_64_64: 8, elf_tools.R_X86_64_32S: 4}
PC_RELATIVE_KINDS = {elf_tools.R_X86_64_PC32, elf_tools.R_X86_64_PLT32, elf_tools.R_X86_64_PC64}
# Sites the kernel's probes place, at the least, by kind and place.
MINIMUM_SITES = {
    (elf_tools.R_X86_64_64, "code"): 3, (elf_tools.R_X86_64_64, "data"): 8,
    (elf_tools.R_X86_64_32S, "code"): 20, (elf_tools.R_X86_64_32S, "data"): 8,
}


class Checker:
    def __init__(self, label):
        self.label = label
        self.failures = []
        self.passed = 0

    def expect(self, condition, message):
        if condition:
            self.passed += 1
        else:
            self.failures.append(message)
        return condition


def sign_extend_32(value):
    return value - (1 << 32) if value & 0x80000000 else value


def check_segments(elf, c):
    loads = elf.loads()
    notes = [p for p in elf.segments if p.type == elf_tools.PT_NOTE]
    others = [p for p in elf.segments if p.type not in (elf_tools.PT_LOAD, elf_tools.PT_NOTE)]
    c.expect(len(loads) == 2, "expected 2 LOAD segments, found %d" % len(loads))
    c.expect(len(notes) == 1, "expected 1 NOTE segment, found %d" % len(notes))
    c.expect(not others, "unexpected program headers of types %s" % [p.type for p in others])
    if len(loads) != 2:
        return
    c.expect(loads[0].paddr == LINK_ADDRESS,
             "first LOAD segment at physical 0x%x, not 0x%x" % (loads[0].paddr, LINK_ADDRESS))
    c.expect(loads[0].flags == PF_R | PF_X, "first LOAD segment is not R+X")
    c.expect(loads[1].flags == PF_R | PF_W, "second LOAD segment is not R+W")
    for i, p in enumerate(loads):
        name = "LOAD %d" % i
        c.expect(p.align != 0 and p.align % TWO_MIB == 0, "%s p_align 0x%x" % (name, p.align))
        c.expect(p.paddr % TWO_MIB == 0, "%s p_paddr 0x%x not 2 MiB aligned" % (name, p.paddr))
        c.expect(p.vaddr % TWO_MIB == 0, "%s p_vaddr 0x%x not 2 MiB aligned" % (name, p.vaddr))
        c.expect(p.vaddr == (p.paddr + VIRTUAL_MAP_BASE) & 0xffffffffffffffff,
                 "%s p_vaddr 0x%x is not p_paddr 0x%x + 0x%x" % (name, p.vaddr, p.paddr,
                                                              VIRTUAL_MAP_BASE))
        c.expect(p.filesz <= p.memsz, "%s file bytes exceed memory bytes" % name)
        # The image moves each segment from output + p_offset to output +
        # p_paddr - 0x1000000, which must be at or below its source.
        c.expect(p.offset >= p.paddr - LINK_ADDRESS,
                 "%s would move upwards (offset 0x%x, destination 0x%x)"
                 % (name, p.offset, p.paddr - LINK_ADDRESS))
        c.expect(p.offset + p.filesz <= len(elf.data), "%s extends past the file" % name)
    c.expect(loads[0].paddr + loads[0].memsz <= loads[1].paddr, "LOAD segments overlap")
    if notes:
        n = notes[0]
        inside = loads[0].offset <= n.offset and n.offset + n.filesz <= loads[0].offset + loads[0].filesz
        c.expect(inside, "NOTE is not inside the first LOAD segment")
        namesz, descsz, _ = struct.unpack_from("<III", elf.data, n.offset)
        c.expect(elf.data[n.offset + 12:n.offset + 12 + namesz] == b"Zelno\0", "note name")


def check_regions(elf, c):
    loads = elf.loads()
    sym = {name: elf.symbol(name).value for name in (
        "_text", "_etext", "_sinittext", "_einittext", "_end", "kernel_entry")}
    c.expect(sym["_text"] == loads[0].vaddr, "_text is not the first byte of the kernel")
    c.expect(sym["_text"] < sym["_etext"] <= sym["_sinittext"] < sym["_einittext"],
             "code regions out of order")
    for name in ("_etext", "_sinittext", "_einittext", "_end"):
        c.expect(sym[name] % PAGE == 0, "%s not page aligned" % name)
    c.expect(sym["_end"] == loads[-1].vaddr + loads[-1].memsz,
             "_end 0x%x is not the end of the last segment" % sym["_end"])
    # e_entry: the entry point's physical link address, inside the
    # initialisation code, in executable file bytes.
    c.expect(elf.entry == sym["kernel_entry"] - VIRTUAL_MAP_BASE,
             "e_entry 0x%x is not the physical address of kernel_entry" % elf.entry)
    c.expect(sym["_sinittext"] <= sym["kernel_entry"] < sym["_einittext"],
             "kernel_entry is not in the initialisation code")
    in_code = any(p.flags & PF_X and p.paddr <= elf.entry < p.paddr + p.filesz for p in loads)
    c.expect(in_code, "e_entry 0x%x is not in an executable segment" % elf.entry)
    c.expect(elf.entry - LINK_ADDRESS > 0, "entry offset is 0: nothing tests the offset")
    return sym


def check_relocations(elf, sym, c):
    relocs = elf.all_relocations()
    sealed = kernel_seal.sealed_ranges(elf)
    for s in elf.sections:
        c.expect(not s.name.startswith(".debug"), "debug section %s" % s.name)
    rela_targets = {r.target.name for r in relocs}
    for name in (".text", ".init.text", ".data"):
        c.expect(name in rela_targets, "no relocations kept for %s" % name)
    for r in relocs:
        c.expect(r.target.flags & elf_tools.SHF_ALLOC,
                 "relocations of non-allocated %s" % r.target.name)
    counts = {elf_tools.R_X86_64_64: {"code": 0, "data": 0},
              elf_tools.R_X86_64_32S: {"code": 0, "data": 0}}
    for r in relocs:
        where = "%s at 0x%x (%s)" % (r.kind_name, r.offset, r.section.name)
        if r.kind in PC_RELATIVE_KINDS:
            continue
        if not c.expect(r.kind in ABSOLUTE_KINDS, "unexpected relocation %s" % where):
            continue
        size = ABSOLUTE_KINDS[r.kind]
        is_code = bool(r.target.flags & SHF_EXECINSTR)
        counts[r.kind]["code" if is_code else "data"] += 1
        c.expect(r.symbol is None or r.symbol.shndx != elf_tools.SHN_ABS,
                 "%s is against an absolute symbol" % where)
        c.expect(sym["_text"] <= r.offset and r.offset + size <= elf.symbol("_edata").value,
                 "%s lies outside the kernel's stored bytes" % where)
        stored = elf.file_offset(r.offset, size)
        if not c.expect(stored is not None, "%s is not in a segment's file bytes" % where):
            continue
        for start, end in sealed:
            c.expect(r.offset + size <= start or r.offset >= end, "%s lies in sealed bytes" % where)
        if r.kind == elf_tools.R_X86_64_64:
            value = struct.unpack_from("<Q", elf.data, stored)[0]
        else:
            value = sign_extend_32(struct.unpack_from("<I", elf.data, stored)[0]) & 0xffffffffffffffff
        c.expect(sym["_text"] <= value <= sym["_end"],
                 "%s holds 0x%x, outside the kernel" % (where, value))
    for kind, places in counts.items():
        for place, n in places.items():
            least = MINIMUM_SITES[kind, place]
            c.expect(n >= least, "%d %s sites in %s, want at least %d"
                     % (n, elf_tools.RELOCATION_NAMES[kind], place, least))


def check_seal(elf, c):
    stored = kernel_seal.stored_seal(elf)
    computed = kernel_seal.compute_seal(elf)
    c.expect(stored[0] == kernel_seal.SEALED_MAGIC, "kernel not sealed")
    c.expect(stored == computed, "seal %s does not match the bytes %s"
             % (["0x%x" % v for v in stored], ["0x%x" % v for v in computed]))
    return computed


def check_kernel(path, large):
    c = Checker(os.path.basename(path))
    with open(path, "rb") as f:
        elf = elf_tools.Elf(f.read())
    c.expect(elf.type == ET_EXEC, "not an executable")
    c.expect(elf.machine == EM_X86_64, "not x86-64")
    check_segments(elf, c)
    if len(elf.loads()) == 2:
        sym = check_regions(elf, c)
        check_relocations(elf, sym, c)
        seal = check_seal(elf, c)
        run_size = sym["_end"] - sym["_text"]
        bss = elf.symbol("__bss_end").value - elf.symbol("__bss_start").value
        if large:
            c.expect(seal[1] >= 20 * MIB, "read-only data of 0x%x bytes, want >= 20 MiB" % seal[1])
            c.expect(bss >= 48 * MIB, "zero-initialised area of 0x%x bytes, want >= 48 MiB" % bss)
        else:
            c.expect(run_size <= 8 * MIB, "small kernel runs in 0x%x bytes" % run_size)
        print("%s: run size 0x%x, entry offset 0x%x, text span 0x%x, init text 0x%x+0x%x"
              % (c.label, run_size, elf.entry - LINK_ADDRESS, sym["_etext"] - sym["_text"],
                 sym["_sinittext"] - sym["_text"], sym["_einittext"] - sym["_sinittext"]))
    for failure in c.failures:
        print("%s: FAIL: %s" % (c.label, failure))
    print("%s: %d checks passed, %d failed" % (c.label, c.passed, len(c.failures)))
    return not c.failures


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--large-kernel", required=True)
    args = parser.parse_args()
    ok = check_kernel(args.kernel, large=False)
    ok = check_kernel(args.large_kernel, large=True) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
