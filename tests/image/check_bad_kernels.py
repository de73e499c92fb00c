#!/usr/bin/env python3
"""make_image refuses kernels it cannot carry: a table of broken copies of a
good kernel, each with the message make_image must give (and a non-zero
exit). The good kernel itself must pass."""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import elf_tools  # noqa: E402

MAP_BASE = 0xFFFFFFFF80000000


def put(data, offset, form, value):
    struct.pack_into(form, data, offset, value)


def phdr(elf, segment, field):
    """File offset of a program-header field."""
    fields = {"flags": 4, "offset": 8, "vaddr": 16, "paddr": 24, "filesz": 32, "memsz": 40, "align": 48}
    return elf.phoff + segment.index * 56 + fields[field]


def first_relocation(elf, types, against_kernel=True):
    """(file offset of the RELA entry, r_offset, section) of the first relocation of one of `types`."""
    for rela, target in elf.relocation_sections():
        for i, (offset, rtype, sym_index, _addend) in enumerate(elf.relocations(rela)):
            if rtype not in types or sym_index == 0:
                continue
            sym = elf.symbol_at_index(rela.link, sym_index)
            if against_kernel == (sym.shndx not in (elf_tools.SHN_UNDEF, elf_tools.SHN_ABS)):
                return rela.offset + i * 24, offset, target
    return None


def set_relocation_type(elf, data, types, new_type):
    found = first_relocation(elf, types)
    assert found, "no relocation to change"
    at = found[0]
    info = struct.unpack_from("<Q", data, at + 8)[0]
    put(data, at + 8, "<Q", (info & ~0xFFFFFFFF) | new_type)


# ---- the broken kernels -------------------------------------------------------

def bad_magic(elf, data):
    data[0:4] = b"\x7fELG"


def elf32(elf, data):
    data[4] = 1


def big_endian(elf, data):
    data[5] = 2


def other_machine(elf, data):
    put(data, 18, "<H", 3)


def shared_object(elf, data):
    put(data, 16, "<H", 3)


def too_many_program_headers(elf, data):
    put(data, 56, "<H", 65)


def load_aligned_4k(elf, data):
    put(data, phdr(elf, elf.loads()[0], "align"), "<Q", 0x1000)


def load_misaligned(elf, data):
    seg = elf.loads()[0]
    put(data, phdr(elf, seg, "paddr"), "<Q", seg.paddr + 0x1000)
    put(data, phdr(elf, seg, "vaddr"), "<Q", seg.vaddr + 0x1000)


def load_below_16mib(elf, data):
    seg = elf.loads()[0]
    put(data, phdr(elf, seg, "paddr"), "<Q", 0x800000)
    put(data, phdr(elf, seg, "vaddr"), "<Q", 0x800000 + MAP_BASE)


def virtual_mismatch(elf, data):
    seg = elf.loads()[0]
    put(data, phdr(elf, seg, "vaddr"), "<Q", seg.vaddr + 0x200000)


def stored_below_destination(elf, data):
    seg = max(elf.loads(), key=lambda s: s.paddr)
    destination = seg.paddr - 0x1000000
    assert destination >= 0x1000, "the highest LOAD segment lies at the load address"
    put(data, phdr(elf, seg, "offset"), "<Q", destination - 0x1000)


def entry_virtual(elf, data):
    put(data, 24, "<Q", elf.entry + MAP_BASE)


def entry_in_data(elf, data):
    seg = [s for s in elf.loads() if not s.flags & elf_tools.PF_X][0]
    put(data, 24, "<Q", seg.paddr)


def zero_extended_relocation(elf, data):
    set_relocation_type(elf, data, (elf_tools.R_X86_64_64, elf_tools.R_X86_64_32S), 10)


def tls_relocation(elf, data):
    set_relocation_type(elf, data, (elf_tools.R_X86_64_64, elf_tools.R_X86_64_32S), 23)


def got_relocation(elf, data):
    set_relocation_type(elf, data, (elf_tools.R_X86_64_32S, elf_tools.R_X86_64_64), 42)


def unknown_relocation(elf, data):
    set_relocation_type(elf, data, (elf_tools.R_X86_64_64, elf_tools.R_X86_64_32S), 200)


def site_in_zero_initialised_data(elf, data):
    found = first_relocation(elf, (elf_tools.R_X86_64_64, elf_tools.R_X86_64_32S))
    at = found[0]
    segment = [s for s in elf.loads() if s.memsz > s.filesz + 16][0]
    put(data, at, "<Q", segment.vaddr + segment.filesz + 8)


def pc_relative_to_fixed_value(elf, data):
    found = first_relocation(elf, (elf_tools.R_X86_64_PC32, elf_tools.R_X86_64_PLT32))
    assert found, "no PC-relative relocation"
    # Symbol indexes count within the symbol table the relocation section names.
    table = [r for r, _t in elf.relocation_sections()][0].link
    count = elf.sections[table].size // 24
    index = next((i for i in range(1, count) if elf.symbol_at_index(table, i).shndx == elf_tools.SHN_ABS
                  and elf.symbol_at_index(table, i).info & 0xF != 4), None)  # not a file symbol
    assert index is not None, "no absolute symbol in the kernel"
    info = struct.unpack_from("<Q", data, found[0] + 8)[0]
    put(data, found[0] + 8, "<Q", (index << 32) | (info & 0xFFFFFFFF))


def no_relocations(elf, data):
    for rela, _target in elf.relocation_sections():
        put(data, elf.shoff + rela.index * 64 + 4, "<I", 0)  # SHT_NULL


def truncated(elf, data):
    del data[100:]


def stripped(elf, data):
    """The kernel through binutils' strip, as a user might ship it."""
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "kernel.elf")
        with open(path, "wb") as f:
            f.write(data)
        subprocess.run(["strip", path], check=True)
        with open(path, "rb") as f:
            data[:] = f.read()


CASES = [
    (bad_magic, "not an ELF file (bad magic)"),
    (elf32, "not a 64-bit ELF file"),
    (big_endian, "not a little-endian ELF file"),
    (other_machine, "not an x86-64 ELF file (e_machine 3)"),
    (shared_object, "not an executable (e_type 3)"),
    (too_many_program_headers, "65 program headers; at most 64 fit the extraction's copy"),
    (load_aligned_4k, "p_align 0x1000 is not a multiple of 2 MiB"),
    (load_misaligned, "p_paddr 0x1001000 is not 2 MiB aligned"),
    (load_below_16mib, "p_paddr 0x800000 lies below the kernel's link address 0x1000000"),
    (virtual_mismatch, "is not p_paddr + 0xffffffff80000000"),
    (stored_below_destination, "lies above its bytes in the file"),
    (entry_virtual, "is a virtual address; e_entry must be the entry's physical link address"),
    (entry_in_data, "does not lie in the bytes of an executable LOAD segment"),
    (zero_extended_relocation, "(R_X86_64_32) against"),
    (tls_relocation, "unsupported relocation R_X86_64_TPOFF32"),
    (got_relocation, "the kernel must not use a GOT"),
    (unknown_relocation, "unsupported relocation type 200"),
    (site_in_zero_initialised_data, "the site lies outside"),
    (pc_relative_to_fixed_value, "a PC-relative reference to a fixed value breaks when the kernel moves"),
    (no_relocations, "no relocations for its loaded sections: link the kernel with --emit-relocs"),
    (truncated, "truncated"),
    (stripped, "the kernel is stripped (it has no symbol table, so no relocations either)"),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--make-image", required=True)
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    with open(args.kernel, "rb") as f:
        good = f.read()
    elf = elf_tools.Elf(good)

    passed, failed = 0, []
    result = subprocess.run([args.make_image, "check", "--kernel", args.kernel], capture_output=True, text=True)
    if result.returncode == 0:
        passed += 1
        print("ok   good kernel accepted")
    else:
        failed.append("good kernel")
        print(f"FAIL good kernel refused: {result.stderr.strip()}")

    for mutate, message in CASES:
        data = bytearray(good)
        try:
            mutate(elf, data)
        except AssertionError as e:
            failed.append(mutate.__name__)
            print(f"FAIL {mutate.__name__}: cannot build the case: {e}")
            continue
        path = os.path.join(args.work, mutate.__name__ + ".elf")
        with open(path, "wb") as f:
            f.write(data)
        for command in (["check", "--kernel", path],) if mutate is not bad_magic else (
                ["check", "--kernel", path],
                ["pack", "--kernel", path, "--asm", path + ".S", "--payload", path + ".zst"]):
            result = subprocess.run([args.make_image] + command, capture_output=True, text=True)
            ok = (result.returncode == 1 and result.stderr.startswith("make_image: error: ")
                  and message in result.stderr and not os.path.exists(path + ".S"))
            name = f"{mutate.__name__} ({command[0]})"
            if ok:
                passed += 1
                print(f"ok   {name}: {result.stderr.strip()}")
            else:
                failed.append(name)
                print(f"FAIL {name}: exit {result.returncode}, stderr {result.stderr.strip()!r}, "
                      f"expected {message!r}")
    # A kernel file that is not there, or a folder: said so, on every command
    # that reads a kernel.
    for missing, message in ((os.path.join(args.work, "no_such_kernel.elf"), "no such file"),
                             (args.work, "a folder, not a file")):
        for command in (["check", "--kernel", missing],
                        ["pack", "--kernel", missing, "--asm", missing + ".S", "--payload", missing + ".zst"]):
            result = subprocess.run([args.make_image] + command, capture_output=True, text=True)
            name = f"{message} ({command[0]})"
            if result.returncode == 1 and f"{missing}: {message}" in result.stderr:
                passed += 1
                print(f"ok   {name}: {result.stderr.strip()}")
            else:
                failed.append(name)
                print(f"FAIL {name}: exit {result.returncode}, stderr {result.stderr.strip()!r}")
    # A kernel given where the linked image belongs: refused with a word,
    # not a wild allocation sized by the kernel's virtual addresses.
    result = subprocess.run([args.make_image, "write", "--kernel", args.kernel, "--elf", args.kernel,
                             "--out", os.path.join(args.work, "kernel_as_image.img")],
                            capture_output=True, text=True)
    if (result.returncode == 1 and result.stderr.startswith("make_image: error: ")
            and "not a boot image linked at address 0" in result.stderr):
        passed += 1
        print(f"ok   kernel as the linked image (write): {result.stderr.strip()}")
    else:
        failed.append("kernel as the linked image")
        print(f"FAIL kernel as the linked image (write): exit {result.returncode}, "
              f"stderr {result.stderr.strip()!r}")
    print(f"{passed} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
