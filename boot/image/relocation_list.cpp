// The relocation checks and the relocation list the payload carries.
#include "boot/image/relocation_list.h"

#include <algorithm>

namespace boot::image {
namespace {

// The use column decides what collect_relocations does with a type: skip it, record its site or
// reject the kernel. A type missing here gets the unsupported use from describe_relocation, so
// leaving one out makes the build fail rather than lose a site. PLT32 counts as PC-relative
// because the reference and its target move together.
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

// The lower bound is tested first so that the subtraction cannot wrap. The upper bound is
// inclusive: the address just past run_size bytes still counts as the kernel, as a symbol marking
// its end would have.
bool in_kernel_image(u64 virtual_address, const kernel_facts& k) {
  return virtual_address >= kernel_virtual_link_address &&
         virtual_address - kernel_virtual_link_address <= k.run_size;
}

// The list the extraction reads backwards from the last word of the
// unpacked data: a zero word, the 64-bit entries, a zero word, the 32-bit
// entries. Each entry is the low half of a site's link-time virtual address.
std::vector<u8> relocation_list(const kernel_facts& k) {
  // With one 64-bit site A and 32-bit sites B < C the words are 0, A, 0, B, C. Read backwards that
  // gives C, B, 0 (end of the 32-bit group), A, 0 (end of the list). Both zero words are written
  // even when a group is empty, so the shortest list is 8 bytes.
  std::vector<u8> list;
  // Appends the value little-endian whatever the host's byte order: 0x81000200 becomes 00 02 00
  // 81.
  auto word = [&](u32 value) {
    for (int i = 0; i < 4; ++i) list.push_back(static_cast<u8>(value >> (8 * i)));
  };
  word(0);
  for (u64 site : k.sites64) word(static_cast<u32>(site));
  word(0);
  for (u64 site : k.sites32) word(static_cast<u32>(site));
  return list;
}

}  // namespace

// A linear search by number, so the order of the table does not matter. An unknown number comes
// back with a null name, which relocation_name turns into "type N" for messages.
relocation_type describe_relocation(u32 number) {
  for (const relocation_type& t : relocation_types)
    if (t.number == number) return t;
  return {number, nullptr, relocation_use::unsupported};
}

std::string relocation_name(const relocation_type& t) {
  return t.name != nullptr ? t.name : "type " + std::to_string(t.number);
}

void collect_relocations(const elf_file& elf, kernel_facts& k) {
  const std::string& path = elf.path();
  const std::vector<section>& sections = elf.sections();
  if (sections.empty())
    fail(path + ": no section headers: link the kernel with --emit-relocs and keep its sections");
  // strip drops the symbol table and, with it, every relocation section.
  const bool has_symbols = std::any_of(sections.begin(), sections.end(), [](const section& s) {
    return s.header.sh_type == elf_section_symtab;
  });
  if (!has_symbols)
    fail(path + ": the kernel is stripped (it has no symbol table, so no relocations either): "
                "pack the unstripped file, linked with --emit-relocs");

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

// Call it after collect_relocations, which fills and sorts the site lists. The list follows the
// ELF bytes without padding, so its last word is also the last word of the data, where the
// backward reading starts.
std::vector<u8> unpacked_kernel(const elf_file& elf, const kernel_facts& k) {
  std::vector<u8> data = elf.bytes();
  std::vector<u8> list = relocation_list(k);
  data.insert(data.end(), list.begin(), list.end());
  // The limit covers file and list together; a total of exactly 0xffffffff bytes still passes.
  if (data.size() > 0xffffffffu)
    fail(elf.path() + ": the kernel and its relocation list take " + hex(data.size()) +
         " bytes; at most 4 GiB - 1 fit the payload");
  return data;
}

}  // namespace boot::image
