"""Just enough ELF64 (little-endian) reading for the test scripts: headers,
program headers, sections by name, symbols and RELA entries, and the bytes
behind a link-time address. Also the 64-bit FNV-1a hash that the test kernel
computes over its own bytes and over what it was given.

The scripts that use it put this folder on sys.path themselves."""
import struct

PT_LOAD = 1
PT_NOTE = 4
PF_X, PF_W, PF_R = 1, 2, 4
SHT_PROGBITS = 1
SHT_SYMTAB = 2
SHT_RELA = 4
SHT_NOBITS = 8
SHF_ALLOC = 2
SHF_EXECINSTR = 4
SHN_UNDEF = 0
SHN_ABS = 0xFFF1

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

FNV_OFFSET_BASIS = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3


def fnv1a64(data):
    """64-bit FNV-1a of a bytes-like object."""
    h = FNV_OFFSET_BASIS
    for byte in data:
        h = ((h ^ byte) * FNV_PRIME) & 0xFFFFFFFFFFFFFFFF
    return h


class ElfError(ValueError):
    pass


class Segment:
    def __init__(self, index, fields):
        (self.index, self.type, self.flags, self.offset, self.vaddr, self.paddr, self.filesz,
         self.memsz, self.align) = (index,) + fields


class Section:
    def __init__(self, index, fields):
        (self.index, self.name_offset, self.type, self.flags, self.addr, self.offset, self.size,
         self.link, self.info, self.addralign, self.entsize) = (index,) + fields
        self.name = ""

    @property
    def end(self):
        return self.addr + self.size


class Symbol:
    def __init__(self, name, value, size, info, shndx):
        self.name, self.value, self.size, self.info, self.shndx = name, value, size, info, shndx


class Relocation:
    """One RELA entry with the sections it belongs to and its symbol."""

    def __init__(self, section, target, offset, kind, symbol, addend):
        self.section, self.target, self.offset = section, target, offset
        self.kind, self.symbol, self.addend = kind, symbol, addend

    @property
    def kind_name(self):
        return RELOCATION_NAMES.get(self.kind, "type %d" % self.kind)


class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF":
            raise ElfError("not an ELF file")
        if data[4] != 2 or data[5] != 1:
            raise ElfError("not a little-endian ELF64 file")
        self.data = data
        (self.type, self.machine, _version, self.entry, self.phoff, self.shoff, _flags, _ehsize,
         self.phentsize, self.phnum, self.shentsize, self.shnum,
         self.shstrndx) = struct.unpack_from("<HHIQQQIHHHHHH", data, 16)
        self.segments = [Segment(i, struct.unpack_from("<IIQQQQQQ", data, self.phoff + i * 56))
                         for i in range(self.phnum)]
        self.sections = [Section(i, struct.unpack_from("<IIQQQQIIQQ", data, self.shoff + i * 64))
                         for i in range(self.shnum)]
        if self.sections:
            names = self.sections[self.shstrndx]
            for s in self.sections:
                s.name = self._string(names, s.name_offset)
        self._symbols = None

    def _string(self, table, offset):
        start = table.offset + offset
        return self.data[start:self.data.index(b"\0", start)].decode()

    def loads(self):
        return [s for s in self.segments if s.type == PT_LOAD]

    def section(self, name):
        found = [s for s in self.sections if s.name == name]
        if len(found) != 1:
            raise KeyError(f"section {name}: {len(found)} found")
        return found[0]

    def has_section(self, name):
        return any(s.name == name for s in self.sections)

    def contents(self, section):
        return self.data[section.offset:section.offset + section.size]

    def symbols(self):
        """The entries of every symbol table, in file order."""
        if self._symbols is None:
            self._symbols = []
            for table in self.sections:
                if table.type != SHT_SYMTAB:
                    continue
                strings = self.sections[table.link]
                for i in range(table.size // 24):
                    name, info, _other, shndx, value, size = struct.unpack_from(
                        "<IBBHQQ", self.data, table.offset + i * 24)
                    self._symbols.append(Symbol(self._string(strings, name), value, size, info, shndx))
        return self._symbols

    def symbol(self, name):
        found = [s for s in self.symbols() if s.name == name]
        if len(found) != 1:
            raise KeyError(f"symbol {name}: {len(found)} found")
        return found[0]

    def has_symbol(self, name):
        return any(s.name == name for s in self.symbols())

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

    def relocation_sections(self):
        """(relocation section, target section) for relocations of loaded sections."""
        for r in self.sections:
            if r.type == SHT_RELA and 0 < r.info < len(self.sections):
                target = self.sections[r.info]
                if target.flags & SHF_ALLOC:
                    yield r, target

    def relocations(self, section):
        """(r_offset, type, symbol index, addend) of a RELA section."""
        for i in range(section.size // 24):
            offset, info, addend = struct.unpack_from("<QQq", self.data, section.offset + i * 24)
            yield offset, info & 0xFFFFFFFF, info >> 32, addend

    def all_relocations(self):
        """Every RELA entry of the file as a Relocation, whatever its target
        section; the symbol index counts in symbols() (None past its end)."""
        symbols = self.symbols()
        result = []
        for s in self.sections:
            if s.type != SHT_RELA:
                continue
            target = self.sections[s.info]
            for offset, kind, index, addend in self.relocations(s):
                sym = symbols[index] if index < len(symbols) else None
                result.append(Relocation(s, target, offset, kind, sym, addend))
        return result

    def symbol_at_index(self, table_index, index):
        table = self.sections[table_index]
        name, info, _other, shndx, value, size = struct.unpack_from(
            "<IBBHQQ", self.data, table.offset + index * 24)
        return Symbol(self._string(self.sections[table.link], name), value, size, info, shndx)


def read(path):
    with open(path, "rb") as f:
        return Elf(f.read())
