// ELF64 records and numbers for little-endian x86-64 files: what the
// extraction reads from the unpacked kernel, what the image build reads from
// the kernel and from the linked image, and what the test support writes.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

// ---- File header -------------------------------------------------------------

struct elf64_header {
  // These bytes come first and are single bytes, so a reader can check magic, class and byte order
  // before it relies on any wider field.
  u8 e_ident[16];
  u16 e_type;
  u16 e_machine;
  u32 e_version;
  u64 e_entry;
  // Both table offsets count from the start of the file. Program header i lies at e_phoff + i *
  // e_phentsize, and section headers follow the same pattern with e_shoff and e_shentsize.
  u64 e_phoff;
  u64 e_shoff;
  u32 e_flags;
  u16 e_ehsize;
  u16 e_phentsize;
  u16 e_phnum;
  u16 e_shentsize;
  // Holds 0 when the file has 0xff00 or more sections; the real count is then in sh_size of
  // section header 0.
  u16 e_shnum;
  // Index of the section that holds the section names; 0xffff means the real index is in sh_link
  // of section header 0.
  u16 e_shstrndx;
};
// Every field falls on its natural alignment, so no padding appears: 16 + 2 + 2 + 4 + 3 * 8 + 4 +
// 6 * 2 = 64. Inserting or reordering a field breaks the match with the file format, and these
// checks stop the build.
static_assert(sizeof(elf64_header) == 64);
static_assert(offsetof(elf64_header, e_ident) == 0x00);
static_assert(offsetof(elf64_header, e_type) == 0x10);
static_assert(offsetof(elf64_header, e_machine) == 0x12);
static_assert(offsetof(elf64_header, e_version) == 0x14);
static_assert(offsetof(elf64_header, e_entry) == 0x18);
static_assert(offsetof(elf64_header, e_phoff) == 0x20);
static_assert(offsetof(elf64_header, e_shoff) == 0x28);
static_assert(offsetof(elf64_header, e_flags) == 0x30);
static_assert(offsetof(elf64_header, e_ehsize) == 0x34);
static_assert(offsetof(elf64_header, e_phentsize) == 0x36);
static_assert(offsetof(elf64_header, e_phnum) == 0x38);
static_assert(offsetof(elf64_header, e_shentsize) == 0x3a);
static_assert(offsetof(elf64_header, e_shnum) == 0x3c);
static_assert(offsetof(elf64_header, e_shstrndx) == 0x3e);

// e_ident: the magic, then the class, data encoding and version bytes. The
// magic has internal linkage: a file that compares against it keeps its own
// four bytes in its read-only data.
constexpr u8 elf_magic[4] = {0x7f, 'E', 'L', 'F'};
// These three are positions within e_ident; the three constants after them are the values expected
// there.
inline constexpr unsigned elf_ident_class = 4;
inline constexpr unsigned elf_ident_data = 5;
inline constexpr unsigned elf_ident_version = 6;
inline constexpr u8 elf_class_64 = 2;
inline constexpr u8 elf_data_little_endian = 1;
inline constexpr u8 elf_version_current = 1;

inline constexpr u16 elf_type_executable = 2;  // e_type ET_EXEC
inline constexpr u16 elf_machine_x86_64 = 62;  // e_machine EM_X86_64

// ---- Program header ----------------------------------------------------------

struct elf64_program_header {
  u32 p_type;
  // In the 64-bit class the flags sit second, which keeps the 64-bit fields after them on 8-byte
  // offsets; the 32-bit class has them near the end.
  u32 p_flags;
  u64 p_offset;
  u64 p_vaddr;
  u64 p_paddr;
  // For a loadable segment p_filesz is at most p_memsz, and the difference is memory that must
  // read as zero. With p_filesz 0x1000 and p_memsz 0x3000, the last 0x2000 bytes have no
  // counterpart in the file.
  u64 p_filesz;
  u64 p_memsz;
  // 0 and 1 ask for no alignment; otherwise a power of two, with p_vaddr and p_offset equal modulo
  // it.
  u64 p_align;
};
static_assert(sizeof(elf64_program_header) == 56);
static_assert(offsetof(elf64_program_header, p_type) == 0x00);
static_assert(offsetof(elf64_program_header, p_flags) == 0x04);
static_assert(offsetof(elf64_program_header, p_offset) == 0x08);
static_assert(offsetof(elf64_program_header, p_vaddr) == 0x10);
static_assert(offsetof(elf64_program_header, p_paddr) == 0x18);
static_assert(offsetof(elf64_program_header, p_filesz) == 0x20);
static_assert(offsetof(elf64_program_header, p_memsz) == 0x28);
static_assert(offsetof(elf64_program_header, p_align) == 0x30);

// p_type
inline constexpr u32 elf_segment_load = 1;  // PT_LOAD
inline constexpr u32 elf_segment_note = 4;  // PT_NOTE

// p_flags
inline constexpr u32 elf_segment_flag_execute = 1;
// The flags combine, so read plus execute is 5. The bits differ from the section flags, where
// write is 1 and execute is 4; the two sets must not be mixed.
inline constexpr u32 elf_segment_flag_write = 2;
inline constexpr u32 elf_segment_flag_read = 4;

// ---- Section header ----------------------------------------------------------

struct elf64_section_header {
  // A byte offset into the section-name string table, not an index.
  u32 sh_name;
  u32 sh_type;
  u64 sh_flags;
  u64 sh_addr;
  u64 sh_offset;
  u64 sh_size;
  // The meaning of sh_link and sh_info depends on sh_type. A symbol table links to its string
  // table and gives the index of its first non-local symbol; a relocation section links to its
  // symbol table and may name the section it patches.
  u32 sh_link;
  u32 sh_info;
  u64 sh_addralign;
  // Size of one record in a table section, so sh_size / sh_entsize is the record count; 0 where
  // there are no fixed-size records, so test it before dividing.
  u64 sh_entsize;
};
static_assert(sizeof(elf64_section_header) == 64);
static_assert(offsetof(elf64_section_header, sh_name) == 0x00);
static_assert(offsetof(elf64_section_header, sh_type) == 0x04);
static_assert(offsetof(elf64_section_header, sh_flags) == 0x08);
static_assert(offsetof(elf64_section_header, sh_addr) == 0x10);
static_assert(offsetof(elf64_section_header, sh_offset) == 0x18);
static_assert(offsetof(elf64_section_header, sh_size) == 0x20);
static_assert(offsetof(elf64_section_header, sh_link) == 0x28);
static_assert(offsetof(elf64_section_header, sh_info) == 0x2c);
static_assert(offsetof(elf64_section_header, sh_addralign) == 0x30);
static_assert(offsetof(elf64_section_header, sh_entsize) == 0x38);

// sh_type
inline constexpr u32 elf_section_progbits = 1;
inline constexpr u32 elf_section_symtab = 2;
inline constexpr u32 elf_section_strtab = 3;
inline constexpr u32 elf_section_rela = 4;
inline constexpr u32 elf_section_note = 7;
// Such a section takes no bytes in the file even though sh_size is non-zero, so its sh_offset and
// sh_size do not describe readable file contents.
inline constexpr u32 elf_section_nobits = 8;
inline constexpr u32 elf_section_rel = 9;

// sh_flags
inline constexpr u64 elf_section_flag_write = 1;
inline constexpr u64 elf_section_flag_alloc = 2;
inline constexpr u64 elf_section_flag_execute = 4;

// Special section indexes (in st_shndx).
inline constexpr u16 elf_section_index_undefined = 0;
// From here up a value is a marker, not a position in the section header table, and must be sorted
// out before it is used as an index.
inline constexpr u16 elf_section_index_reserved = 0xff00;  // first reserved index
inline constexpr u16 elf_section_index_absolute = 0xfff1;
inline constexpr u16 elf_section_index_extended = 0xffff;  // the real index lies elsewhere

// ---- Symbol --------------------------------------------------------------------

struct elf64_symbol {
  u32 st_name;
  u8 st_info;
  u8 st_other;
  u16 st_shndx;
  // An address in a linked file, but an offset within the section st_shndx in a relocatable
  // object.
  u64 st_value;
  u64 st_size;
};
static_assert(sizeof(elf64_symbol) == 24);
static_assert(offsetof(elf64_symbol, st_name) == 0x00);
static_assert(offsetof(elf64_symbol, st_info) == 0x04);
static_assert(offsetof(elf64_symbol, st_other) == 0x05);
static_assert(offsetof(elf64_symbol, st_shndx) == 0x06);
static_assert(offsetof(elf64_symbol, st_value) == 0x08);
static_assert(offsetof(elf64_symbol, st_size) == 0x10);

// st_info: the binding in the high nibble, the type in the low one.
constexpr u8 elf64_st_bind(u8 info) { return static_cast<u8>(info >> 4); }
// For example, info 0x12 gives binding 1 and type 2.
constexpr u8 elf64_st_type(u8 info) { return static_cast<u8>(info & 0xf); }
inline constexpr u8 elf_symbol_bind_local = 0;
inline constexpr u8 elf_symbol_type_file = 4;

// ---- Relocation with addend ----------------------------------------------------

struct elf64_rela {
  u64 r_offset;
  u64 r_info;
  // Signed because a PC-relative field often carries a small negative addend, such as -4 for the
  // distance from the field to the next instruction.
  s64 r_addend;
};
static_assert(sizeof(elf64_rela) == 24);
static_assert(offsetof(elf64_rela, r_offset) == 0x00);
static_assert(offsetof(elf64_rela, r_info) == 0x08);
static_assert(offsetof(elf64_rela, r_addend) == 0x10);

// r_info: the symbol index in the high half, the type in the low one.
constexpr u32 elf64_r_sym(u64 info) { return static_cast<u32>(info >> 32); }
// The cast drops the symbol half: info 0x0000000500000002 gives symbol 5 and type 2.
constexpr u32 elf64_r_type(u64 info) { return static_cast<u32>(info); }

// x86-64 relocation types.
inline constexpr u32 r_x86_64_none = 0;
inline constexpr u32 r_x86_64_64 = 1;
inline constexpr u32 r_x86_64_pc32 = 2;
inline constexpr u32 r_x86_64_got32 = 3;
inline constexpr u32 r_x86_64_plt32 = 4;
inline constexpr u32 r_x86_64_copy = 5;
inline constexpr u32 r_x86_64_glob_dat = 6;
inline constexpr u32 r_x86_64_jump_slot = 7;
// Needs no symbol: the stored value is the load base plus the addend.
inline constexpr u32 r_x86_64_relative = 8;
inline constexpr u32 r_x86_64_gotpcrel = 9;
inline constexpr u32 r_x86_64_32 = 10;
// The 64-bit value must come back by sign extension, where r_x86_64_32 needs zero extension.
// Address 0xffffffff81000000 therefore fits this type but not the other.
inline constexpr u32 r_x86_64_32s = 11;
inline constexpr u32 r_x86_64_16 = 12;
inline constexpr u32 r_x86_64_pc16 = 13;
inline constexpr u32 r_x86_64_8 = 14;
inline constexpr u32 r_x86_64_pc8 = 15;
inline constexpr u32 r_x86_64_dtpmod64 = 16;
inline constexpr u32 r_x86_64_dtpoff64 = 17;
inline constexpr u32 r_x86_64_tpoff64 = 18;
inline constexpr u32 r_x86_64_tlsgd = 19;
inline constexpr u32 r_x86_64_tlsld = 20;
inline constexpr u32 r_x86_64_dtpoff32 = 21;
inline constexpr u32 r_x86_64_gottpoff = 22;
inline constexpr u32 r_x86_64_tpoff32 = 23;
inline constexpr u32 r_x86_64_pc64 = 24;
inline constexpr u32 r_x86_64_gotoff64 = 25;
inline constexpr u32 r_x86_64_gotpc32 = 26;
inline constexpr u32 r_x86_64_got64 = 27;
inline constexpr u32 r_x86_64_gotpcrel64 = 28;
inline constexpr u32 r_x86_64_gotpc64 = 29;
inline constexpr u32 r_x86_64_gotplt64 = 30;
inline constexpr u32 r_x86_64_pltoff64 = 31;
inline constexpr u32 r_x86_64_size32 = 32;
inline constexpr u32 r_x86_64_size64 = 33;
inline constexpr u32 r_x86_64_gotpc32_tlsdesc = 34;
inline constexpr u32 r_x86_64_tlsdesc_call = 35;
inline constexpr u32 r_x86_64_tlsdesc = 36;
inline constexpr u32 r_x86_64_irelative = 37;
inline constexpr u32 r_x86_64_relative64 = 38;
inline constexpr u32 r_x86_64_gotpcrelx = 41;
inline constexpr u32 r_x86_64_rex_gotpcrelx = 42;

}  // namespace boot
