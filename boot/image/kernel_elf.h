// The kernel as make_image reads it: the ELF64 file, the checks that it can
// be carried (the placement rules the extraction relies on, its code
// regions, its relocations) and the constants derived from it.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "boot/image/build_support.h"
#include "boot/runtime/build_constants.h"
#include "boot/runtime/elf64.h"

namespace boot::image {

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

// Reads the kernel file (an elf_file checks its identity).
elf_file load_kernel(const std::string& path);

// Checks the kernel and derives its constants; fails on anything the image
// cannot carry.
kernel_facts analyse_kernel(const elf_file& elf);

// The derived constants as "name = value" lines, as check prints them and
// the facts file repeats them.
std::string describe(const kernel_facts& k, u64 unpacked_size);

}  // namespace boot::image
