"""A small reader of the test kernel's ELF64 file, for the seal and the checks."""
import struct

PT_LOAD = 1
PT_NOTE = 4
SHT_SYMTAB = 2
SHT_RELA = 4
SHT_NOBITS = 8
SHF_ALLOC = 0x2
SHN_ABS = 0xfff1

R_X86_64_64 = 1
R_X86_64_PC32 = 2
R_X86_64_PLT32 = 4
R_X86_64_32 = 10
R_X86_64_32S = 11
R_X86_64_PC64 = 24
RELOCATION_NAMES = {
    0: "R_X86_64_NONE", 1: "R_X86_64_64", 2: "R_X86_64_PC32", 3: "R_X86_64_GOT32",
    4: "R_X86_64_PLT32", 9: "R_X86_64_GOTPCREL", 10: "R_X86_64_32", 11: "R_X86_64_32S",
    12: "R_X86_64_16", 13: "R_X86_64_PC16", 14: "R_X86_64_8", 15: "R_X86_64_PC8",
    24: "R_X86_64_PC64", 41: "R_X86_64_GOTPCRELX", 42: "R_X86_64_REX_GOTPCRELX",
}

FNV_OFFSET_BASIS = 0xcbf29ce484222325
FNV_PRIME = 0x100000001b3


def fnv1a64(data):
    h = FNV_OFFSET_BASIS
    for b in data:
        h = ((h ^ b) * FNV_PRIME) & 0xffffffffffffffff
    return h


class Segment:
    def __init__(self, raw):
        (self.type, self.flags, self.offset, self.vaddr, self.paddr, self.filesz,
         self.memsz, self.align) = struct.unpack("<IIQQQQQQ", raw)


class Section:
    def __init__(self, raw):
        (self.name_offset, self.type, self.flags, self.addr, self.offset, self.size,
         self.link, self.info, self.addralign, self.entsize) = struct.unpack("<IIQQQQIIQQ", raw)
        self.name = ""


class Symbol:
    def __init__(self, name, value, size, info, shndx):
        self.name, self.value, self.size, self.info, self.shndx = name, value, size, info, shndx


class Relocation:
    def __init__(self, section, target, offset, kind, symbol, addend):
        self.section, self.target, self.offset = section, target, offset
        self.kind, self.symbol, self.addend = kind, symbol, addend

    @property
    def kind_name(self):
        return RELOCATION_NAMES.get(self.kind, "type %d" % self.kind)


class ElfError(Exception):
    pass


class Elf:
    def __init__(self, data):
        self.data = data
        if data[:4] != b"\x7fELF":
            raise ElfError("not an ELF file")
        if data[4] != 2 or data[5] != 1:
            raise ElfError("not a little-endian ELF64 file")
        (self.type, self.machine, _, self.entry, self.phoff, self.shoff, _, _, self.phentsize,
         self.phnum, self.shentsize, self.shnum, self.shstrndx) = struct.unpack_from(
            "<HHIQQQIHHHHHH", data, 16)
        self.segments = [Segment(data[self.phoff + i * 56:self.phoff + (i + 1) * 56])
                         for i in range(self.phnum)]
        self.sections = [Section(data[self.shoff + i * 64:self.shoff + (i + 1) * 64])
                         for i in range(self.shnum)]
        names = self.sections[self.shstrndx]
        for s in self.sections:
            s.name = self._string(names.offset, s.name_offset)
        self.symbols = []
        for s in self.sections:
            if s.type != SHT_SYMTAB:
                continue
            strings = self.sections[s.link]
            for i in range(s.size // 24):
                name, info, _, shndx, value, size = struct.unpack_from(
                    "<IBBHQQ", data, s.offset + i * 24)
                self.symbols.append(Symbol(self._string(strings.offset, name), value, size,
                                           info, shndx))
        self._by_name = {}
        for sym in self.symbols:
            if sym.name:
                self._by_name.setdefault(sym.name, sym)

    def _string(self, table_offset, offset):
        start = table_offset + offset
        return self.data[start:self.data.index(b"\0", start)].decode()

    def symbol(self, name):
        sym = self._by_name.get(name)
        if sym is None:
            raise ElfError("no symbol %s" % name)
        return sym

    def section(self, name):
        for s in self.sections:
            if s.name == name:
                return s
        return None

    def loads(self):
        return [p for p in self.segments if p.type == PT_LOAD]

    def file_offset(self, vaddr, size=1):
        """File offset of size bytes at a link-time virtual address, or None
        when they are not all file bytes of one LOAD segment."""
        for p in self.loads():
            if p.vaddr <= vaddr and vaddr + size <= p.vaddr + p.filesz:
                return p.offset + (vaddr - p.vaddr)
        return None

    def bytes_at(self, vaddr, size):
        offset = self.file_offset(vaddr, size)
        if offset is None:
            raise ElfError("0x%x (+0x%x) is not stored in a LOAD segment" % (vaddr, size))
        return self.data[offset:offset + size]

    def relocations(self):
        """Every relocation kept for an allocated section."""
        symtab_symbols = self.symbols
        result = []
        for s in self.sections:
            if s.type != SHT_RELA:
                continue
            target = self.sections[s.info]
            for i in range(s.size // 24):
                offset, info, addend = struct.unpack_from("<QQq", self.data, s.offset + i * 24)
                sym = symtab_symbols[info >> 32] if (info >> 32) < len(symtab_symbols) else None
                result.append(Relocation(s, target, offset, info & 0xffffffff, sym, addend))
        return result


# The seal record the kernel compares with (kernel_seal in kernel_main.cpp).
SEAL_FORMAT = "<QQQQQ"
SEAL_BYTES = struct.calcsize(SEAL_FORMAT)
UNSEALED_MAGIC = 0x44454c4145534e55  # "UNSEALED"
SEALED_MAGIC = 0x44454c4145534b5a    # "ZKSEALED"


def sealed_ranges(elf):
    """(start, end) link-time virtual ranges the seal covers."""
    rodata = (elf.symbol("__rodata_start").value, elf.symbol("__rodata_end").value)
    blob = (elf.symbol("kernel_data_blob").value, elf.symbol("kernel_data_blob_end").value)
    return rodata, blob


def compute_seal(elf):
    (r0, r1), (b0, b1) = sealed_ranges(elf)
    return (SEALED_MAGIC, r1 - r0, fnv1a64(elf.bytes_at(r0, r1 - r0)),
            b1 - b0, fnv1a64(elf.bytes_at(b0, b1 - b0)))


def stored_seal(elf):
    return struct.unpack(SEAL_FORMAT, elf.bytes_at(elf.symbol("kernel_seal").value, SEAL_BYTES))
