"""Just enough ELF64 (little-endian) reading for the image checks: headers,
program headers, sections by name, symbols and RELA entries."""
import struct

PT_LOAD = 1
PF_X = 1
SHT_PROGBITS = 1
SHT_SYMTAB = 2
SHT_RELA = 4
SHT_NOBITS = 8
SHF_ALLOC = 2
SHF_EXECINSTR = 4
SHN_UNDEF = 0
SHN_ABS = 0xFFF1

R_X86_64_64 = 1
R_X86_64_32S = 11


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


class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            raise ValueError("not a little-endian ELF64 file")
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

    def symbol_at_index(self, table_index, index):
        table = self.sections[table_index]
        name, info, _other, shndx, value, size = struct.unpack_from(
            "<IBBHQQ", self.data, table.offset + index * 24)
        return Symbol(self._string(self.sections[table.link], name), value, size, info, shndx)


def read(path):
    with open(path, "rb") as f:
        return Elf(f.read())
