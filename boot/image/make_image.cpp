// make_image: builds the boot image file around an ELF64 kernel.
//
//   make_image check --kernel KERNEL.elf
//       Checks that the kernel can be carried (the placement rules the
//       extraction relies on, its relocations) and prints its constants.
//   make_image pack --kernel KERNEL.elf --asm OUT.S --payload OUT.zst
//                   [--level N] [--window-log N] [--version-text TEXT]
//       Builds the relocation list, packs ELF file + list as one zstd frame
//       with the size trailer, and writes the assembly that carries the
//       payload, the build constants and the version text into the image.
//   make_image write --kernel KERNEL.elf --elf IMAGE.elf --out IMAGE.img
//                    [--facts OUT.facts]
//       Takes the linked protected-mode image, computes the boot footprint
//       from the real frame, and writes the file: boot-sector area, loader
//       header, setup area with the version text, protected-mode image.
//
// Errors go to stderr as "make_image: error: ..." with exit status 1.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/image/payload_pack.h"
#include "boot/runtime/build_constants.h"
#include "boot/runtime/elf64.h"
#include "boot/runtime/extract.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"

namespace boot {
namespace {

// ---------------------------------------------------------------------------
// Fixed numbers of the image file.

constexpr u64 two_mib = 0x200000;
constexpr u64 page_bytes = 0x1000;
constexpr u64 kernel_virtual_link_address = kernel_virtual_map_base + kernel_link_address;
// A randomised kernel keeps its whole virtual image below 1 GiB of the map.
constexpr u64 kernel_virtual_window = 0x3f000000;

constexpr u32 setup_sectors = 0x27;
constexpr u64 pm_image_file_offset = (setup_sectors + 1) * 512;  // 0x5000
static_assert(pm_image_file_offset == 0x5000);
constexpr u64 boot_sector_fill_end = 0x1f1;   // 0xff from 0 (no PE headers yet)
constexpr u64 setup_entry_16 = 0x26c;         // where entry_jump lands
constexpr u8 setup_stop[4] = {0xfa, 0xf4, 0xeb, 0xfd};  // cli; hlt; jmp back to hlt
constexpr u16 version_text_ptr = 0x4300;
constexpr u64 version_text_file_offset = version_text_ptr + 0x200;  // 0x4500
constexpr u64 version_text_limit = pm_image_file_offset - version_text_file_offset;  // with NUL

constexpr u64 head64_entry_offset = 0x200;
constexpr u64 boot_stack_bytes = 0x4000;
constexpr u64 page_table_area_bytes = 0x21000;  // 32 pool pages + the spare top-level page
constexpr u64 sbat_page_bytes = 0x1000;
constexpr u64 initialised_data_limit = 0x1200;
constexpr u64 footprint_unit = page_bytes;
constexpr size_t max_program_headers = 64;

constexpr u64 round_up(u64 value, u64 unit) { return (value + unit - 1) / unit * unit; }

// ---------------------------------------------------------------------------
// Errors and small helpers.

struct build_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string hex(u64 value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

[[noreturn]] void fail(const std::string& message) { throw build_error(message); }

std::vector<u8> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path + ": cannot open");
  std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail(path + ": cannot read");
  return bytes;
}

void write_file(const std::string& path, const void* data, size_t size) {
  // Written under a temporary name and renamed, so that a failed build never
  // leaves a half-written output that looks up to date.
  std::string temporary = path + ".partial";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) fail(temporary + ": cannot create");
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) fail(temporary + ": cannot write");
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) fail(path + ": cannot rename " + temporary);
}

void write_text(const std::string& path, const std::string& text) {
  write_file(path, text.data(), text.size());
}

// ---------------------------------------------------------------------------
// ELF64 reading (little-endian x86-64 files only).

struct section {
  std::string name;
  elf64_section_header header;
};

class elf_file {
 public:
  elf_file(std::string path, std::vector<u8> bytes) : path_(std::move(path)), bytes_(std::move(bytes)) {
    check_identity();
    header_ = at<elf64_header>(0, "the ELF header");
  }

  const std::string& path() const { return path_; }
  const std::vector<u8>& bytes() const { return bytes_; }
  const elf64_header& header() const { return header_; }

  template <typename T>
  T at(u64 offset, const std::string& what) const {
    if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T))
      fail(path_ + ": truncated: " + what + " lies beyond the end of the file");
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof value);
    return value;
  }

  std::vector<elf64_program_header> program_headers() const {
    if (header_.e_phnum == 0) fail(path_ + ": no program headers");
    if (header_.e_phentsize != sizeof(elf64_program_header))
      fail(path_ + ": program headers of " + std::to_string(header_.e_phentsize) +
           " bytes (expected 56)");
    std::vector<elf64_program_header> table;
    for (u16 i = 0; i < header_.e_phnum; ++i)
      table.push_back(at<elf64_program_header>(header_.e_phoff + u64{i} * sizeof(elf64_program_header),
                                               "program header " + std::to_string(i)));
    return table;
  }

  const std::vector<section>& sections() const {
    if (!sections_loaded_) load_sections();
    return sections_;
  }

  // The bytes of a section that has them in the file.
  const u8* contents(const section& s) const {
    if (s.header.sh_offset > bytes_.size() || bytes_.size() - s.header.sh_offset < s.header.sh_size)
      fail(path_ + ": section " + s.name + " lies beyond the end of the file");
    return bytes_.data() + s.header.sh_offset;
  }

  std::string string_at(const section& table, u32 offset) const {
    if (offset >= table.header.sh_size)
      fail(path_ + ": name offset " + hex(offset) + " outside " + table.name);
    const char* start = reinterpret_cast<const char*>(contents(table)) + offset;
    size_t limit = table.header.sh_size - offset;
    return std::string(start, strnlen(start, limit));
  }

 private:
  void check_identity() const {
    if (bytes_.size() < 4 || std::memcmp(bytes_.data(), elf_magic, 4) != 0)
      fail(path_ + ": not an ELF file (bad magic)");
    if (bytes_.size() < sizeof(elf64_header)) fail(path_ + ": truncated ELF header");
    if (bytes_[elf_ident_class] != elf_class_64)
      fail(path_ + ": not a 64-bit ELF file (class " + std::to_string(bytes_[elf_ident_class]) + ")");
    if (bytes_[elf_ident_data] != elf_data_little_endian) fail(path_ + ": not a little-endian ELF file");
    u16 machine;
    std::memcpy(&machine, bytes_.data() + offsetof(elf64_header, e_machine), 2);
    if (machine != elf_machine_x86_64)
      fail(path_ + ": not an x86-64 ELF file (e_machine " + std::to_string(machine) + ")");
  }

  void load_sections() const {
    sections_loaded_ = true;
    if (header_.e_shnum == 0) return;
    if (header_.e_shentsize != sizeof(elf64_section_header))
      fail(path_ + ": section headers of " + std::to_string(header_.e_shentsize) +
           " bytes (expected 64)");
    std::vector<elf64_section_header> raw;
    for (u16 i = 0; i < header_.e_shnum; ++i)
      raw.push_back(at<elf64_section_header>(header_.e_shoff + u64{i} * sizeof(elf64_section_header),
                                             "section header " + std::to_string(i)));
    if (header_.e_shstrndx >= raw.size()) fail(path_ + ": no section-name table");
    section names{".shstrtab", raw[header_.e_shstrndx]};
    for (const elf64_section_header& h : raw) sections_.push_back({string_at(names, h.sh_name), h});
  }

  std::string path_;
  std::vector<u8> bytes_;
  elf64_header header_{};
  mutable bool sections_loaded_ = false;
  mutable std::vector<section> sections_;
};

// ---------------------------------------------------------------------------
// x86-64 relocation types: what each means for a kernel that may be moved
// by a multiple of 2 MiB in its virtual window.

enum class relocation_use {
  ignore,        // nothing to record (R_X86_64_NONE, symbol sizes)
  pc_relative,   // unchanged when the kernel moves as a whole
  absolute64,    // the 64-bit group of the list
  absolute32s,   // the 32-bit group of the list
  absolute_zx,   // zero-extended 32/16/8-bit address: cannot name the kernel
  got,           // needs a GOT, which the image does not relocate
  unsupported,
};

struct relocation_type {
  u32 number;
  const char* name;
  relocation_use use;
};

constexpr relocation_type relocation_types[] = {
    {r_x86_64_none, "R_X86_64_NONE", relocation_use::ignore},
    {r_x86_64_64, "R_X86_64_64", relocation_use::absolute64},
    {r_x86_64_pc32, "R_X86_64_PC32", relocation_use::pc_relative},
    {r_x86_64_got32, "R_X86_64_GOT32", relocation_use::got},
    {r_x86_64_plt32, "R_X86_64_PLT32", relocation_use::pc_relative},
    {r_x86_64_copy, "R_X86_64_COPY", relocation_use::unsupported},
    {r_x86_64_glob_dat, "R_X86_64_GLOB_DAT", relocation_use::unsupported},
    {r_x86_64_jump_slot, "R_X86_64_JUMP_SLOT", relocation_use::unsupported},
    {r_x86_64_relative, "R_X86_64_RELATIVE", relocation_use::unsupported},
    {r_x86_64_gotpcrel, "R_X86_64_GOTPCREL", relocation_use::got},
    {r_x86_64_32, "R_X86_64_32", relocation_use::absolute_zx},
    {r_x86_64_32s, "R_X86_64_32S", relocation_use::absolute32s},
    {r_x86_64_16, "R_X86_64_16", relocation_use::absolute_zx},
    {r_x86_64_pc16, "R_X86_64_PC16", relocation_use::pc_relative},
    {r_x86_64_8, "R_X86_64_8", relocation_use::absolute_zx},
    {r_x86_64_pc8, "R_X86_64_PC8", relocation_use::pc_relative},
    {r_x86_64_dtpmod64, "R_X86_64_DTPMOD64", relocation_use::unsupported},
    {r_x86_64_dtpoff64, "R_X86_64_DTPOFF64", relocation_use::unsupported},
    {r_x86_64_tpoff64, "R_X86_64_TPOFF64", relocation_use::unsupported},
    {r_x86_64_tlsgd, "R_X86_64_TLSGD", relocation_use::unsupported},
    {r_x86_64_tlsld, "R_X86_64_TLSLD", relocation_use::unsupported},
    {r_x86_64_dtpoff32, "R_X86_64_DTPOFF32", relocation_use::unsupported},
    {r_x86_64_gottpoff, "R_X86_64_GOTTPOFF", relocation_use::unsupported},
    {r_x86_64_tpoff32, "R_X86_64_TPOFF32", relocation_use::unsupported},
    {r_x86_64_pc64, "R_X86_64_PC64", relocation_use::pc_relative},
    {r_x86_64_gotoff64, "R_X86_64_GOTOFF64", relocation_use::got},
    {r_x86_64_gotpc32, "R_X86_64_GOTPC32", relocation_use::got},
    {r_x86_64_got64, "R_X86_64_GOT64", relocation_use::got},
    {r_x86_64_gotpcrel64, "R_X86_64_GOTPCREL64", relocation_use::got},
    {r_x86_64_gotpc64, "R_X86_64_GOTPC64", relocation_use::got},
    {r_x86_64_gotplt64, "R_X86_64_GOTPLT64", relocation_use::got},
    {r_x86_64_pltoff64, "R_X86_64_PLTOFF64", relocation_use::got},
    {r_x86_64_size32, "R_X86_64_SIZE32", relocation_use::ignore},
    {r_x86_64_size64, "R_X86_64_SIZE64", relocation_use::ignore},
    {r_x86_64_gotpc32_tlsdesc, "R_X86_64_GOTPC32_TLSDESC", relocation_use::unsupported},
    {r_x86_64_tlsdesc_call, "R_X86_64_TLSDESC_CALL", relocation_use::unsupported},
    {r_x86_64_tlsdesc, "R_X86_64_TLSDESC", relocation_use::unsupported},
    {r_x86_64_irelative, "R_X86_64_IRELATIVE", relocation_use::unsupported},
    {r_x86_64_relative64, "R_X86_64_RELATIVE64", relocation_use::unsupported},
    {r_x86_64_gotpcrelx, "R_X86_64_GOTPCRELX", relocation_use::got},
    {r_x86_64_rex_gotpcrelx, "R_X86_64_REX_GOTPCRELX", relocation_use::got},
};

relocation_type describe_relocation(u32 number) {
  for (const relocation_type& t : relocation_types)
    if (t.number == number) return t;
  return {number, nullptr, relocation_use::unsupported};
}

std::string relocation_name(const relocation_type& t) {
  return t.name != nullptr ? t.name : "type " + std::to_string(t.number);
}

// ---------------------------------------------------------------------------
// The kernel: checks and the constants derived from it.

struct load_segment {
  int index;  // in the program-header table
  elf64_program_header p;
  u64 destination() const { return p.p_paddr - kernel_link_address; }
};

struct kernel_facts {
  std::vector<load_segment> loads;
  std::vector<u64> sites64;  // link-time virtual addresses, ascending
  std::vector<u64> sites32;
  u64 run_size = 0;          // kernel_run_size
  u64 text_span = 0;         // kernel_text_span
  u64 init_text_offset = 0;  // kernel_init_text_offset
  u64 init_text_span = 0;    // kernel_init_text_span
  std::string init_text_section;
  u64 relocation_bound = 0;  // kernel_relocation_bound
  u64 entry_offset = 0;
  size_t relocation_sections = 0;
  size_t relocations_seen = 0;
};

std::string segment_name(const load_segment& s) { return "LOAD segment " + std::to_string(s.index); }

void check_segments(const elf_file& elf, kernel_facts& k) {
  const std::string& path = elf.path();
  const elf64_header& h = elf.header();
  if (h.e_type != elf_type_executable)
    fail(path + ": not an executable (e_type " + std::to_string(h.e_type) +
         "): link the kernel as a static executable");

  std::vector<elf64_program_header> table = elf.program_headers();
  // The extraction copies the table onto its boot heap, which is sized for
  // at most this many entries.
  if (table.size() > max_program_headers)
    fail(path + ": " + std::to_string(table.size()) + " program headers; at most " +
         std::to_string(max_program_headers) + " fit the extraction's copy");
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].p_type == elf_segment_load) k.loads.push_back({static_cast<int>(i), table[i]});
  if (k.loads.empty()) fail(path + ": no LOAD segment");

  const u64 file_bytes = elf.bytes().size();
  for (const load_segment& s : k.loads) {
    const elf64_program_header& p = s.p;
    const std::string where = path + ": " + segment_name(s) + ": ";
    if (p.p_align == 0 || (p.p_align & (two_mib - 1)) != 0)
      fail(where + "p_align " + hex(p.p_align) + " is not a multiple of 2 MiB");
    if ((p.p_paddr & (two_mib - 1)) != 0)
      fail(where + "p_paddr " + hex(p.p_paddr) + " is not 2 MiB aligned");
    if (p.p_paddr < kernel_link_address)
      fail(where + "p_paddr " + hex(p.p_paddr) + " lies below the kernel's link address " +
           hex(kernel_link_address));
    if (p.p_vaddr != p.p_paddr + kernel_virtual_map_base)
      fail(where + "p_vaddr " + hex(p.p_vaddr) + " is not p_paddr + " + hex(kernel_virtual_map_base) +
           ": the kernel must be linked at virtual " + hex(kernel_virtual_link_address) +
           " for physical " + hex(kernel_link_address));
    if (p.p_memsz < p.p_filesz) fail(where + "p_memsz below p_filesz");
    if (p.p_memsz > kernel_virtual_window || p.p_paddr - kernel_link_address > kernel_virtual_window)
      fail(where + "lies beyond the kernel's 1 GiB virtual window");
    if (p.p_filesz == 0) continue;
    if (p.p_offset > file_bytes || file_bytes - p.p_offset < p.p_filesz)
      fail(where + "its bytes lie beyond the end of the file");
    // The extraction moves each segment from its place in the unpacked file
    // to its destination with an overlap-safe move, never upwards.
    if (s.destination() > p.p_offset)
      fail(where + "its destination (offset " + hex(s.destination()) +
           " from the load address) lies above its bytes in the file (offset " + hex(p.p_offset) +
           "): every segment must be stored at or above its destination");
  }

  for (size_t i = 0; i < k.loads.size(); ++i) {
    const load_segment& a = k.loads[i];
    for (size_t j = i + 1; j < k.loads.size(); ++j) {
      const load_segment& b = k.loads[j];
      // In memory no two segments may overlap.
      if (a.p.p_paddr < b.p.p_paddr + b.p.p_memsz && b.p.p_paddr < a.p.p_paddr + a.p.p_memsz)
        fail(path + ": " + segment_name(a) + " and " + segment_name(b) + " overlap in memory");
      // The segments move in table order: an earlier move must not
      // overwrite the bytes of a segment that is moved later.
      if (a.p.p_filesz != 0 && b.p.p_filesz != 0 &&
          a.destination() < b.p.p_offset + b.p.p_filesz &&
          b.p.p_offset < a.destination() + a.p.p_filesz)
        fail(path + ": " + segment_name(a) + " is moved onto the bytes of " + segment_name(b) +
             ", which is moved after it");
    }
  }

  u64 end = 0;
  for (const load_segment& s : k.loads) end = std::max(end, s.destination() + s.p.p_memsz);
  k.run_size = end;
  if (k.run_size > kernel_virtual_window)
    fail(path + ": the kernel occupies " + hex(k.run_size) + " bytes while it runs; at most " +
         hex(kernel_virtual_window) + " fit its virtual window");

  // The entry point: e_entry is a physical link address inside the code.
  const u64 entry = h.e_entry;
  bool in_code = false;
  for (const load_segment& s : k.loads)
    if ((s.p.p_flags & elf_segment_flag_execute) != 0 && entry >= s.p.p_paddr &&
        entry - s.p.p_paddr < s.p.p_filesz)
      in_code = true;
  if (!in_code) {
    if (entry >= kernel_virtual_map_base)
      fail(path + ": the entry point " + hex(entry) +
           " is a virtual address; e_entry must be the entry's physical link address (e.g. "
           "ENTRY(symbol - " + hex(kernel_virtual_map_base) + ") in the linker script)");
    fail(path + ": the entry point " + hex(entry) +
         " does not lie in the bytes of an executable LOAD segment");
  }
  k.entry_offset = entry - kernel_link_address;

  // The main code region begins at the load address.
  bool code_at_load_address = false;
  for (const load_segment& s : k.loads)
    if (s.p.p_paddr == kernel_link_address && (s.p.p_flags & elf_segment_flag_execute) != 0)
      code_at_load_address = true;
  if (!code_at_load_address)
    fail(path + ": no executable LOAD segment at physical " + hex(kernel_link_address) +
         ": the kernel's code must begin at its load address");

  // The moved bytes end here; a relocated field of at least 4 bytes starts
  // at or below the end minus 4.
  u64 moved_end = 0;
  for (const load_segment& s : k.loads)
    if (s.p.p_filesz != 0) moved_end = std::max(moved_end, s.destination() + s.p.p_filesz);
  k.relocation_bound = moved_end >= 4 ? moved_end - 4 : 0;
}

bool is_code_section(const elf64_section_header& h) {
  return (h.sh_flags & (elf_section_flag_alloc | elf_section_flag_execute)) ==
             (elf_section_flag_alloc | elf_section_flag_execute) &&
         h.sh_type == elf_section_progbits && h.sh_size != 0;
}

// The code regions the UEFI front end makes executable: the main code is the
// code section that begins at the load address; the initialisation code is
// the code section that holds the entry point (the same one when the entry
// lies in the main code).
void find_code_regions(const elf_file& elf, kernel_facts& k) {
  const section* main_code = nullptr;
  const section* init_code = nullptr;
  const u64 entry_virtual = kernel_virtual_link_address + k.entry_offset;
  for (const section& s : elf.sections()) {
    const elf64_section_header& h = s.header;
    if (!is_code_section(h)) continue;
    if (h.sh_addr == kernel_virtual_link_address) main_code = &s;
    if (entry_virtual >= h.sh_addr && entry_virtual - h.sh_addr < h.sh_size) init_code = &s;
  }
  if (main_code == nullptr)
    fail(elf.path() + ": no code section begins at the load address (virtual " +
         hex(kernel_virtual_link_address) + ")");
  if (init_code == nullptr)
    fail(elf.path() + ": no code section holds the entry point " + hex(entry_virtual));
  k.text_span = main_code->header.sh_size;
  k.init_text_offset = init_code->header.sh_addr - kernel_virtual_link_address;
  k.init_text_span = init_code->header.sh_size;
  k.init_text_section = init_code->name;
}

bool in_kernel_image(u64 virtual_address, const kernel_facts& k) {
  return virtual_address >= kernel_virtual_link_address &&
         virtual_address - kernel_virtual_link_address <= k.run_size;
}

void collect_relocations(const elf_file& elf, kernel_facts& k) {
  const std::string& path = elf.path();
  const std::vector<section>& sections = elf.sections();
  if (sections.empty())
    fail(path + ": no section headers: link the kernel with --emit-relocs and keep its sections");

  struct site {
    u64 address;
    u64 width;
    std::string origin;
  };
  std::vector<site> sites;

  for (const section& r : sections) {
    const elf64_section_header& rh = r.header;
    if (rh.sh_type != elf_section_rela && rh.sh_type != elf_section_rel) continue;
    if (rh.sh_info == 0 || rh.sh_info >= sections.size()) continue;
    const section& target = sections[rh.sh_info];
    if ((target.header.sh_flags & elf_section_flag_alloc) == 0) continue;  // debug information
    if (rh.sh_type == elf_section_rel)
      fail(path + ": " + r.name + ": relocations without addends (SHT_REL) are not supported");
    if (rh.sh_link >= sections.size() || sections[rh.sh_link].header.sh_type != elf_section_symtab)
      fail(path + ": " + r.name + ": no symbol table for its relocations");
    const section& symtab = sections[rh.sh_link];
    if (symtab.header.sh_link >= sections.size()) fail(path + ": symbol table without names");
    const section& strtab = sections[symtab.header.sh_link];
    const u64 symbols = symtab.header.sh_size / sizeof(elf64_symbol);
    ++k.relocation_sections;

    const u64 count = rh.sh_size / sizeof(elf64_rela);
    for (u64 i = 0; i < count; ++i) {
      const elf64_rela rel = elf.at<elf64_rela>(rh.sh_offset + i * sizeof(elf64_rela),
                                                r.name + " entry " + std::to_string(i));
      ++k.relocations_seen;
      const relocation_type type = describe_relocation(elf64_r_type(rel.r_info));
      const u64 symbol_index = elf64_r_sym(rel.r_info);
      if (symbol_index >= symbols && symbol_index != 0)
        fail(path + ": " + r.name + ": relocation at " + hex(rel.r_offset) + " names symbol " +
             std::to_string(symbol_index) + ", which does not exist");
      elf64_symbol sym{};
      std::string sym_name = "no symbol";
      if (symbol_index != 0) {
        sym = elf.at<elf64_symbol>(symtab.header.sh_offset + symbol_index * sizeof(elf64_symbol),
                                   "symbol " + std::to_string(symbol_index));
        sym_name = elf.string_at(strtab, sym.st_name);
        if (sym_name.empty() && sym.st_shndx != elf_section_index_undefined &&
            sym.st_shndx < sections.size())
          sym_name = sections[sym.st_shndx].name;  // a section symbol
      }
      const std::string where = path + ": " + r.name + ": relocation at " + hex(rel.r_offset) +
                                " (" + relocation_name(type) + ") against " + sym_name + ": ";

      // Does the symbol stand for a place in the kernel (and so move with
      // it), or for a fixed value?
      bool moves_with_kernel = false;
      if (symbol_index != 0 && sym.st_shndx != elf_section_index_undefined &&
          sym.st_shndx != elf_section_index_absolute) {
        if (sym.st_shndx == elf_section_index_extended ||
            sym.st_shndx >= elf_section_index_reserved || sym.st_shndx >= sections.size())
          fail(where + "symbol in an unsupported special section index " + hex(sym.st_shndx));
        if ((sections[sym.st_shndx].header.sh_flags & elf_section_flag_alloc) == 0)
          fail(where + "the symbol lies in " + sections[sym.st_shndx].name +
               ", which is not loaded");
        moves_with_kernel = true;
      }
      const u64 value = sym.st_value + static_cast<u64>(rel.r_addend);

      switch (type.use) {
        case relocation_use::ignore:
          continue;
        case relocation_use::pc_relative:
          // Both ends move together unless the target is a fixed value.
          if (!moves_with_kernel)
            fail(where + "a PC-relative reference to a fixed value breaks when the kernel moves");
          continue;
        case relocation_use::got:
          fail(where + "the kernel must not use a GOT (build it without -fpic/-fpie)");
        case relocation_use::unsupported:
          fail(where + "unsupported relocation " + relocation_name(type));
        case relocation_use::absolute_zx:
          if (moves_with_kernel)
            fail(where + "a zero-extended address cannot refer to the kernel, which is linked at " +
                 hex(kernel_virtual_link_address) + " (build with -mcmodel=kernel)");
          if (in_kernel_image(value, k))
            fail(where + "the fixed value " + hex(value) + " lies inside the kernel");
          continue;
        case relocation_use::absolute64:
        case relocation_use::absolute32s:
          if (!moves_with_kernel) {
            // A fixed value stays as it is; one that points into the kernel
            // cannot be told apart from an address that must move.
            if (in_kernel_image(value, k))
              fail(where + "the fixed value " + hex(value) +
                   " lies inside the kernel: it cannot be told whether it must move");
            continue;
          }
          break;
      }

      const u64 width = type.use == relocation_use::absolute64 ? 8 : 4;
      const elf64_section_header& th = target.header;
      if (rel.r_offset < th.sh_addr || rel.r_offset - th.sh_addr > th.sh_size ||
          th.sh_size - (rel.r_offset - th.sh_addr) < width)
        fail(where + "the site lies outside " + target.name);
      bool moved = false;
      for (const load_segment& s : k.loads)
        if (rel.r_offset >= s.p.p_vaddr && rel.r_offset - s.p.p_vaddr <= s.p.p_filesz &&
            s.p.p_filesz - (rel.r_offset - s.p.p_vaddr) >= width)
          moved = true;
      if (!moved) fail(where + "the site lies outside the bytes of the kernel's LOAD segments");
      sites.push_back({rel.r_offset, width, where});
      (width == 8 ? k.sites64 : k.sites32).push_back(rel.r_offset);
    }
  }
  if (k.relocation_sections == 0)
    fail(path + ": no relocations for its loaded sections: link the kernel with --emit-relocs");

  std::sort(sites.begin(), sites.end(), [](const site& a, const site& b) { return a.address < b.address; });
  for (size_t i = 1; i < sites.size(); ++i)
    if (sites[i].address < sites[i - 1].address + sites[i - 1].width)
      fail(sites[i].origin + "the site overlaps the one at " + hex(sites[i - 1].address));
  std::sort(k.sites64.begin(), k.sites64.end());
  std::sort(k.sites32.begin(), k.sites32.end());
}

kernel_facts analyse_kernel(const elf_file& elf) {
  kernel_facts k;
  check_segments(elf, k);
  find_code_regions(elf, k);
  collect_relocations(elf, k);
  return k;
}

// The list the extraction reads backwards from the last word of the
// unpacked data: a zero word, the 64-bit entries, a zero word, the 32-bit
// entries. Each entry is the low half of a site's link-time virtual address.
std::vector<u8> relocation_list(const kernel_facts& k) {
  std::vector<u8> list;
  auto word = [&](u32 value) {
    for (int i = 0; i < 4; ++i) list.push_back(static_cast<u8>(value >> (8 * i)));
  };
  word(0);
  for (u64 site : k.sites64) word(static_cast<u32>(site));
  word(0);
  for (u64 site : k.sites32) word(static_cast<u32>(site));
  return list;
}

std::vector<u8> unpacked_kernel(const elf_file& elf, const kernel_facts& k) {
  std::vector<u8> data = elf.bytes();
  std::vector<u8> list = relocation_list(k);
  data.insert(data.end(), list.begin(), list.end());
  if (data.size() > 0xffffffffu)
    fail(elf.path() + ": the kernel and its relocation list take " + hex(data.size()) +
         " bytes; at most 4 GiB - 1 fit the payload");
  return data;
}

// ---------------------------------------------------------------------------
// The generated assembly.

std::string asm_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string asm_bytes(const std::string& text) {
  std::ostringstream out;
  const size_t per_line = 16;
  for (size_t i = 0; i <= text.size(); i += per_line) {
    out << "\t.byte ";
    for (size_t j = i; j < std::min(text.size() + 1, i + per_line); ++j) {
      unsigned value = j < text.size() ? static_cast<u8>(text[j]) : 0;
      out << (j > i ? ", " : "") << value;
    }
    out << "\n";
  }
  return out.str();
}

std::string default_version_text(const std::string& kernel_path) {
  std::string name = kernel_path.substr(kernel_path.find_last_of('/') + 1);
  return name + " (zelno boot image)";
}

void check_version_text(const std::string& text) {
  if (text.find('\0') != std::string::npos) fail("the version text holds a NUL byte");
  if (text.size() + 1 > version_text_limit)
    fail("the version text is " + std::to_string(text.size()) + " bytes long; at most " +
         std::to_string(version_text_limit - 1) + " fit the setup area");
}

std::string payload_assembly(const std::string& payload_path, u64 packed_size, u64 unpacked_size,
                             const kernel_facts& k, const std::string& version_text) {
  std::ostringstream s;
  s << "/* Generated by make_image: the packed kernel and the build constants\n"
       "   derived from it. */\n"
       "\t.section .payload, \"a\", @progbits\n"
       "\t.globl packed_kernel\n"
       "\t.hidden packed_kernel\n"
       "\t.type packed_kernel, @object\n"
       "\t.size packed_kernel, "
    << packed_size << "\n"
    << "packed_kernel:\n"
       "\t.incbin "
    << asm_string(payload_path) << "\n\n";

  struct constant {
    const char* name;
    const char* directive;
    u64 value;
  };
  const constant constants[] = {
      {"packed_kernel_size", ".long", packed_size},
      {"unpacked_kernel_size", ".long", unpacked_size},
      {"kernel_run_size", ".quad", k.run_size},
      {"kernel_text_span", ".quad", k.text_span},
      {"kernel_init_text_offset", ".quad", k.init_text_offset},
      {"kernel_init_text_span", ".quad", k.init_text_span},
      {"kernel_relocation_bound", ".quad", k.relocation_bound},
  };
  s << "\t.section .rodata.build_constants, \"a\", @progbits\n"
       "\t.balign 8\n";
  for (const constant& c : constants) {
    const u64 bytes = std::strcmp(c.directive, ".long") == 0 ? 4 : 8;
    s << "\t.globl " << c.name << "\n\t.hidden " << c.name << "\n\t.type " << c.name
      << ", @object\n\t.size " << c.name << ", " << bytes << "\n"
      << c.name << ":\n\t" << c.directive << " " << hex(c.value) << "\n";
  }
  s << "\n\t.section .rodata.kernel_version_text, \"a\", @progbits\n"
       "\t.globl kernel_version_text\n"
       "\t.hidden kernel_version_text\n"
       "\t.type kernel_version_text, @object\n"
       "\t.size kernel_version_text, "
    << version_text.size() + 1 << "\n"
    << "kernel_version_text:\n"
    << asm_bytes(version_text)
    << "\n\t.section .note.GNU-stack, \"\", @progbits\n";
  return s.str();
}

// ---------------------------------------------------------------------------
// The linked protected-mode image.

struct linked_image {
  const elf_file& elf;
  std::map<std::string, u64> symbols;
  std::vector<u8> stored;  // offsets 0 .. stored end

  u64 symbol(const std::string& name) const {
    auto it = symbols.find(name);
    if (it == symbols.end()) fail(elf.path() + ": no symbol " + name);
    return it->second;
  }
  std::optional<u64> find_symbol(const std::string& name) const {
    auto it = symbols.find(name);
    if (it == symbols.end()) return std::nullopt;
    return it->second;
  }
  const section& named(const std::string& name) const {
    for (const section& s : elf.sections())
      if (s.name == name) return s;
    fail(elf.path() + ": no section " + name);
  }
  template <typename T>
  T value_at(u64 offset, const std::string& what) const {
    if (offset > stored.size() || stored.size() - offset < sizeof(T))
      fail(elf.path() + ": " + what + " lies outside the stored image");
    T v;
    std::memcpy(&v, stored.data() + offset, sizeof v);
    return v;
  }
};

linked_image read_linked_image(const elf_file& elf) {
  linked_image image{elf, {}, {}};
  const std::vector<section>& sections = elf.sections();
  for (const section& s : sections) {
    if (s.header.sh_type != elf_section_symtab) continue;
    const section& strtab = sections.at(s.header.sh_link);
    for (u64 i = 1; i < s.header.sh_size / sizeof(elf64_symbol); ++i) {
      elf64_symbol sym = elf.at<elf64_symbol>(s.header.sh_offset + i * sizeof(elf64_symbol), "symbol");
      std::string name = elf.string_at(strtab, sym.st_name);
      const bool global = elf64_st_bind(sym.st_info) != elf_symbol_bind_local;
      if (name.empty() || elf64_st_type(sym.st_info) == elf_symbol_type_file) continue;
      // A global definition wins over a local one of the same name.
      if (global || image.symbols.count(name) == 0) image.symbols[name] = sym.st_value;
    }
  }

  // The stored image: every section with bytes, at its address; zero
  // between them. Nothing with bytes may follow the zero-initialised area.
  u64 stored_end = 0;
  u64 first_nobits = ~0ull;
  for (const section& s : sections) {
    if ((s.header.sh_flags & elf_section_flag_alloc) == 0 || s.header.sh_size == 0) continue;
    if (s.header.sh_type == elf_section_nobits)
      first_nobits = std::min(first_nobits, s.header.sh_addr);
    else
      stored_end = std::max(stored_end, s.header.sh_addr + s.header.sh_size);
  }
  if (first_nobits < stored_end)
    fail(elf.path() + ": a zero-initialised section lies inside the stored image");
  image.stored.assign(stored_end, 0);
  for (const section& s : sections) {
    if ((s.header.sh_flags & elf_section_flag_alloc) == 0 || s.header.sh_type == elf_section_nobits)
      continue;
    std::memcpy(image.stored.data() + s.header.sh_addr, elf.contents(s), s.header.sh_size);
  }
  return image;
}

// ---------------------------------------------------------------------------
// The image file.

struct footprint_figures {
  u64 needed = 0;        // max(unpacked, run size) rounded up to 2 MiB
  u64 frame_bytes = 0;   // the zstd frame without the trailer
  u64 margin = 0;        // zstd's in-place decompression margin for the frame
  u64 rule2 = 0;         // least footprint that keeps the moved code above the kernel
  u64 rule3 = 0;         // least footprint that keeps the input ahead of the output
  u64 footprint = 0;
};

// The moved image ends at output + footprint (its first byte, the
// relocation target, at output + footprint - image_span). The footprint
// must keep the code, data and page tables of the moved image above
// everything the kernel will occupy, and the unread zstd input ahead of
// the output while the payload is unpacked in place.
footprint_figures compute_footprint(u64 image_span, u64 code_start, u64 payload_start,
                                    const u8* packed, u64 packed_size, u64 unpacked_size,
                                    u64 run_size) {
  footprint_figures f;
  f.needed = round_up(std::max(unpacked_size, run_size), two_mib);
  if (packed_size < 4) fail("no payload in the image");
  const size_t frame = ZSTD_findFrameCompressedSize(packed, packed_size - 4);
  if (ZSTD_isError(frame) || frame != packed_size - 4)
    fail("the payload is not one zstd frame followed by its size trailer");
  f.frame_bytes = frame;
  const size_t margin = ZSTD_decompressionMargin(packed, frame);
  if (ZSTD_isError(margin)) fail(std::string("zstd: decompression margin: ") + ZSTD_getErrorName(margin));
  f.margin = margin;

  // Rule 2: target + code_start >= output + needed.
  const s64 rule2 = static_cast<s64>(f.needed + image_span) - static_cast<s64>(code_start);
  // Rule 3: target + payload_start + frame >= output + unpacked + margin.
  const s64 rule3 = static_cast<s64>(unpacked_size + f.margin + image_span) -
                    static_cast<s64>(payload_start + f.frame_bytes);
  f.rule2 = static_cast<u64>(std::max<s64>(rule2, 0));
  f.rule3 = static_cast<u64>(std::max<s64>(rule3, 0));
  f.footprint = round_up(std::max({f.rule2, f.rule3, image_span}), footprint_unit);
  if (f.footprint > 0xffffffffu)
    fail("the boot footprint " + hex(f.footprint) + " does not fit loader_header.boot_footprint (32 bits)");
  return f;
}

struct header_inputs {
  u32 image_paragraphs;
  u32 payload_start;
  u32 payload_bytes;
  u32 boot_footprint;
  u32 fw_handover_entry;
  u32 info_block_offset;
};

loader_header make_loader_header(const header_inputs& in) {
  loader_header h{};
  h.setup_sector_count = setup_sectors;
  h.root_readonly = 1;
  h.image_paragraphs = in.image_paragraphs;
  h.legacy_ram_word = 0;
  h.video_mode_request = 0xffff;
  h.root_device_id = 0;
  h.boot_sector_magic = header_boot_sector_magic;
  h.entry_jump[0] = 0xeb;
  h.entry_jump[1] = static_cast<u8>(setup_entry_16 - (loader_header_offset +
                                                      offsetof(loader_header, entry_jump) + 2));
  std::memcpy(h.header_magic, "HdrS", 4);
  h.protocol_version = header_protocol_version;
  h.pre_pm_hook = 0;
  h.legacy_load_segment = header_legacy_load_segment;
  h.version_text_ptr = version_text_ptr;
  h.loader_kind = 0;
  h.boot_state_flags = header_boot_state_flags;
  h.setup_span_bytes = header_setup_span_bytes;
  h.pm_entry_address = header_pm_entry_address;
  h.initrd_addr_lo = 0;
  h.initrd_bytes_lo = 0;
  h.obsolete_hook = 0;
  h.setup_heap_limit = header_setup_heap_limit;
  h.loader_rev_extra = 0;
  h.loader_kind_extra = 0;
  h.cmdline_addr_lo = 0;
  h.initrd_ceiling = header_initrd_ceiling;
  h.load_alignment = header_load_alignment;
  h.can_relocate = 1;
  h.min_align_shift = header_min_align_shift;
  h.capability_flags = header_capability_flags;
  h.cmdline_limit = header_cmdline_limit;
  h.platform_kind = 0;
  h.platform_data = 0;
  h.payload_start = in.payload_start;
  h.payload_bytes = in.payload_bytes;
  h.record_chain = 0;
  h.preferred_base = header_preferred_base;
  h.boot_footprint = in.boot_footprint;
  h.fw_handover_entry = in.fw_handover_entry;
  h.info_block_offset = in.info_block_offset;
  return h;
}

// Checks the linked layout that the header and the entry code rely on.
struct layout {
  u64 payload_start, payload_bytes, code_start, rodata_start, rodata_end, sbat_start, data_start,
      data_bytes, stored_bytes, image_bss, head_stack_top, head_page_tables, image_span, info_block;
};

layout check_layout(const linked_image& image) {
  const std::string& path = image.elf.path();
  layout l{};
  if (image.symbol("head32_entry") != 0) fail(path + ": head32_entry is not at offset 0");
  if (image.symbol("head64_entry") != head64_entry_offset)
    fail(path + ": head64_entry is not at offset 0x200");
  const section& head64 = image.named(".head64");
  l.payload_start = image.symbol("packed_kernel");
  if (l.payload_start != head64.header.sh_addr + head64.header.sh_size)
    fail(path + ": packed_kernel does not follow the 64-bit entry");
  l.payload_bytes = image.value_at<u32>(image.symbol("packed_kernel_size"), "packed_kernel_size");
  if (l.payload_bytes < 4) fail(path + ": no payload");
  const section& payload = image.named(".payload");
  if (payload.header.sh_addr != l.payload_start || payload.header.sh_size != l.payload_bytes)
    fail(path + ": the .payload section is not exactly the packed kernel");
  l.code_start = image.symbol("head64_after_copy");
  const section& text = image.named(".text");
  if (text.header.sh_addr != l.code_start) fail(path + ": the code does not begin with head64_after_copy");
  if (l.code_start < l.payload_start + l.payload_bytes) fail(path + ": the code overlaps the payload");
  const section& rodata = image.named(".rodata");
  l.rodata_start = rodata.header.sh_addr;
  l.rodata_end = rodata.header.sh_addr + rodata.header.sh_size;
  const section& sbat = image.named(".sbat");
  l.sbat_start = sbat.header.sh_addr;
  if (sbat.header.sh_size != sbat_page_bytes || l.sbat_start % page_bytes != 0 ||
      sbat.header.sh_type == elf_section_nobits)
    fail(path + ": the SBAT page is not one stored, page-aligned page");
  const section& data = image.named(".data");
  l.data_start = data.header.sh_addr;
  l.data_bytes = data.header.sh_size;
  if (l.data_bytes > initialised_data_limit)
    fail(path + ": the initialised data takes " + hex(l.data_bytes) + " bytes; at most " +
         hex(initialised_data_limit) + " are allowed");
  l.stored_bytes = image.stored.size();
  l.image_bss = image.symbol("image_bss");
  l.head_stack_top = image.symbol("head_stack_top");
  l.head_page_tables = image.symbol("head_page_tables");
  l.image_span = image.symbol("image_span");
  if (l.image_bss % page_bytes != 0 || l.image_bss < l.stored_bytes)
    fail(path + ": image_bss is not page aligned behind the stored image");
  if (l.head_stack_top != l.image_bss + boot_stack_bytes)
    fail(path + ": the boot stack is not the first 16 KiB of image_bss");
  if (l.image_span != l.head_page_tables + page_table_area_bytes || l.head_page_tables % page_bytes != 0)
    fail(path + ": the page-table area is not 0x21000 bytes ending the image");
  l.info_block = image.symbol("image_info_block_in_image");
  if (l.info_block < l.rodata_start || l.info_block + sizeof(image_info_block) > l.rodata_end)
    fail(path + ": the image-information block is not in the read-only data");
  const image_info_block info = image.value_at<image_info_block>(l.info_block, "image_info_block");
  if (std::memcmp(&info, &image_info_block_value, sizeof info) != 0)
    fail(path + ": the image-information block does not hold its value");
  return l;
}

std::string read_version_text(const linked_image& image) {
  const u64 at = image.symbol("kernel_version_text");
  if (at >= image.stored.size()) fail(image.elf.path() + ": kernel_version_text outside the stored image");
  const char* start = reinterpret_cast<const char*>(image.stored.data() + at);
  const size_t length = strnlen(start, image.stored.size() - at);
  if (length == image.stored.size() - at) fail(image.elf.path() + ": kernel_version_text has no NUL");
  return std::string(start, length);
}

// ---------------------------------------------------------------------------
// Commands.

struct options {
  std::string command;
  std::map<std::string, std::string> values;

  std::string get(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) fail("missing --" + name);
    return it->second;
  }
  std::optional<std::string> find(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  int number(const std::string& name, int otherwise) const {
    auto v = find(name);
    if (!v) return otherwise;
    try {
      size_t used = 0;
      int n = std::stoi(*v, &used);
      if (used != v->size()) throw std::invalid_argument("");
      return n;
    } catch (const std::exception&) {
      fail("--" + name + " takes a number, not '" + *v + "'");
    }
  }
};

options parse_options(int argc, char** argv) {
  if (argc < 2) fail("usage: make_image check|pack|write --option value ...");
  options o;
  o.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc) fail("unexpected argument '" + arg + "'");
    o.values[arg.substr(2)] = argv[++i];
  }
  return o;
}

elf_file load_kernel(const std::string& path) { return elf_file(path, read_file(path)); }

std::string describe(const kernel_facts& k, u64 unpacked_size) {
  std::ostringstream s;
  s << "unpacked_kernel_size = " << hex(unpacked_size) << "\n"
    << "kernel_run_size = " << hex(k.run_size) << "\n"
    << "kernel_text_span = " << hex(k.text_span) << "\n"
    << "kernel_init_text_offset = " << hex(k.init_text_offset) << "\n"
    << "kernel_init_text_span = " << hex(k.init_text_span) << "\n"
    << "kernel_init_text_section = " << k.init_text_section << "\n"
    << "kernel_relocation_bound = " << hex(k.relocation_bound) << "\n"
    << "kernel_entry_offset = " << hex(k.entry_offset) << "\n"
    << "relocations_64 = " << k.sites64.size() << "\n"
    << "relocations_32 = " << k.sites32.size() << "\n";
  return s.str();
}

int run_check(const options& o) {
  elf_file kernel = load_kernel(o.get("kernel"));
  kernel_facts k = analyse_kernel(kernel);
  const u64 unpacked = kernel.bytes().size() + 4 * (k.sites64.size() + k.sites32.size() + 2);
  std::fputs(describe(k, unpacked).c_str(), stdout);
  return 0;
}

int run_pack(const options& o) {
  const std::string kernel_path = o.get("kernel");
  const std::string asm_path = o.get("asm");
  const std::string payload_path = o.get("payload");
  const int level = o.number("level", 19);
  const int window_log = o.number("window-log", 27);
  if (level < 1 || level > ZSTD_maxCLevel())
    fail("--level must lie in 1.." + std::to_string(ZSTD_maxCLevel()));
  std::string version_text = o.find("version-text").value_or("");
  if (version_text.empty()) version_text = default_version_text(kernel_path);
  check_version_text(version_text);

  elf_file kernel = load_kernel(kernel_path);
  kernel_facts k = analyse_kernel(kernel);
  std::vector<u8> unpacked = unpacked_kernel(kernel, k);
  std::vector<u8> packed = image::pack_payload(unpacked, level, window_log);
  write_file(payload_path, packed.data(), packed.size());
  write_text(asm_path, payload_assembly(payload_path, packed.size(), unpacked.size(), k, version_text));
  return 0;
}

int run_write(const options& o) {
  const std::string kernel_path = o.get("kernel");
  const std::string out_path = o.get("out");
  elf_file image_elf(o.get("elf"), read_file(o.get("elf")));
  if (image_elf.header().e_type != elf_type_executable) fail(image_elf.path() + ": not an executable");
  linked_image image = read_linked_image(image_elf);
  const layout l = check_layout(image);

  // The constants the code will read, as linked.
  const u32 unpacked_size = image.value_at<u32>(image.symbol("unpacked_kernel_size"), "unpacked_kernel_size");
  const u64 run_size = image.value_at<u64>(image.symbol("kernel_run_size"), "kernel_run_size");
  const u8* packed = image.stored.data() + l.payload_start;
  u32 trailer;
  std::memcpy(&trailer, packed + l.payload_bytes - 4, 4);
  if (trailer != unpacked_size) fail(image_elf.path() + ": the payload's size trailer disagrees with unpacked_kernel_size");

  // They must belong to this kernel (a stale payload would boot another).
  elf_file kernel = load_kernel(kernel_path);
  kernel_facts k = analyse_kernel(kernel);
  const u64 expected_unpacked = kernel.bytes().size() + 4 * (k.sites64.size() + k.sites32.size() + 2);
  struct pair {
    const char* name;
    u64 linked, derived;
  };
  const pair pairs[] = {
      {"unpacked_kernel_size", unpacked_size, expected_unpacked},
      {"kernel_run_size", run_size, k.run_size},
      {"kernel_text_span", image.value_at<u64>(image.symbol("kernel_text_span"), "kernel_text_span"), k.text_span},
      {"kernel_init_text_offset",
       image.value_at<u64>(image.symbol("kernel_init_text_offset"), "kernel_init_text_offset"), k.init_text_offset},
      {"kernel_init_text_span",
       image.value_at<u64>(image.symbol("kernel_init_text_span"), "kernel_init_text_span"), k.init_text_span},
      {"kernel_relocation_bound",
       image.value_at<u64>(image.symbol("kernel_relocation_bound"), "kernel_relocation_bound"), k.relocation_bound},
  };
  for (const pair& p : pairs)
    if (p.linked != p.derived)
      fail(image_elf.path() + ": " + p.name + " " + hex(p.linked) + " does not belong to " + kernel_path +
           " (" + hex(p.derived) + ")");

  const std::string version_text = read_version_text(image);
  check_version_text(version_text);

  const footprint_figures f = compute_footprint(l.image_span, l.code_start, l.payload_start, packed,
                                                l.payload_bytes, unpacked_size, run_size);

  // No hand-over entry is linked in yet: the field stays 0 until one is.
  u64 handover = image.find_symbol("handover_entry_32").value_or(0);
  if (handover > 0xffffffffu) fail(image_elf.path() + ": handover_entry_32 beyond 4 GiB");

  header_inputs in{};
  in.image_paragraphs = static_cast<u32>(round_up(l.stored_bytes, 16) / 16);
  in.payload_start = static_cast<u32>(l.payload_start);
  in.payload_bytes = static_cast<u32>(l.payload_bytes);
  in.boot_footprint = static_cast<u32>(f.footprint);
  in.fw_handover_entry = static_cast<u32>(handover);
  in.info_block_offset = static_cast<u32>(l.info_block);
  const loader_header header = make_loader_header(in);

  std::vector<u8> file(pm_image_file_offset + u64{in.image_paragraphs} * 16, 0);
  std::memset(file.data(), 0xff, boot_sector_fill_end);
  std::memcpy(file.data() + loader_header_offset, &header, sizeof header);
  std::memcpy(file.data() + setup_entry_16, setup_stop, sizeof setup_stop);
  std::memcpy(file.data() + version_text_file_offset, version_text.c_str(), version_text.size() + 1);
  std::memcpy(file.data() + pm_image_file_offset, image.stored.data(), image.stored.size());
  write_file(out_path, file.data(), file.size());

  std::ostringstream facts;
  facts << "kernel = " << kernel_path << "\n"
        << "image_elf = " << image_elf.path() << "\n"
        << "image_file = " << out_path << "\n"
        << "payload_start = " << hex(l.payload_start) << "\n"
        << "packed_kernel_size = " << hex(l.payload_bytes) << "\n"
        << describe(k, unpacked_size) << "code_start = " << hex(l.code_start) << "\n"
        << "rodata_start = " << hex(l.rodata_start) << "\n"
        << "sbat_start = " << hex(l.sbat_start) << "\n"
        << "data_start = " << hex(l.data_start) << "\n"
        << "data_bytes = " << hex(l.data_bytes) << "\n"
        << "stored_bytes = " << hex(l.stored_bytes) << "\n"
        << "image_bss = " << hex(l.image_bss) << "\n"
        << "head_stack_top = " << hex(l.head_stack_top) << "\n"
        << "head_page_tables = " << hex(l.head_page_tables) << "\n"
        << "image_span = " << hex(l.image_span) << "\n"
        << "info_block_offset = " << hex(l.info_block) << "\n"
        << "needed_size = " << hex(f.needed) << "\n"
        << "frame_bytes = " << hex(f.frame_bytes) << "\n"
        << "in_place_margin = " << hex(f.margin) << "\n"
        << "footprint_rule2 = " << hex(f.rule2) << "\n"
        << "footprint_rule3 = " << hex(f.rule3) << "\n"
        << "boot_footprint = " << hex(f.footprint) << "\n";
  for (const char* name : {"packed_kernel_size", "unpacked_kernel_size", "kernel_run_size", "kernel_text_span",
                           "kernel_init_text_offset", "kernel_init_text_span", "kernel_relocation_bound",
                           "kernel_version_text"})
    facts << "symbol." << name << " = " << hex(image.symbol(name)) << "\n";
  if (auto facts_path = o.find("facts")) write_text(*facts_path, facts.str());

  std::printf("%s: payload %s bytes at %s, image_span %s, in-place margin %s, boot_footprint %s\n",
              out_path.c_str(), hex(l.payload_bytes).c_str(), hex(l.payload_start).c_str(),
              hex(l.image_span).c_str(), hex(f.margin).c_str(), hex(f.footprint).c_str());
  return 0;
}

int run(int argc, char** argv) {
  options o = parse_options(argc, argv);
  if (o.command == "check") return run_check(o);
  if (o.command == "pack") return run_pack(o);
  if (o.command == "write") return run_write(o);
  fail("unknown command '" + o.command + "' (check, pack or write)");
}

}  // namespace
}  // namespace boot

int main(int argc, char** argv) {
  try {
    return boot::run(argc, argv);
  } catch (const boot::build_error& e) {
    std::fprintf(stderr, "make_image: error: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_image: error: %s\n", e.what());
  }
  return 1;
}
