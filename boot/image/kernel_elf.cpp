// Reading the kernel's ELF file and checking its segments and code regions;
// the relocation checks live in relocation_list.cpp.
#include "boot/image/kernel_elf.h"

#include <algorithm>
#include <sstream>

#include "boot/image/relocation_list.h"

namespace boot::image {
namespace {

constexpr size_t max_program_headers = 64;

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
    if (p.p_align == 0 || (p.p_align & (kernel_alignment - 1)) != 0)
      fail(where + "p_align " + hex(p.p_align) + " is not a multiple of 2 MiB");
    if ((p.p_paddr & (kernel_alignment - 1)) != 0)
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

}  // namespace

kernel_facts analyse_kernel(const elf_file& elf) {
  kernel_facts k;
  check_segments(elf, k);
  find_code_regions(elf, k);
  collect_relocations(elf, k);
  return k;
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

}  // namespace boot::image
