// The image file: where its parts lie, the linked protected-mode image it
// carries (its sections, symbols and stored bytes), the checks of the linked
// layout that the header and the entry code rely on, the boot footprint, and
// writing the file with its facts.
#pragma once

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot/image/kernel_elf.h"

namespace boot::image {

// Where the parts of the file lie.
inline constexpr u32 setup_sectors = 0x27;
inline constexpr u64 pm_image_file_offset = (setup_sectors + 1) * 512;  // 0x5000
static_assert(pm_image_file_offset == 0x5000);
inline constexpr u64 boot_sector_fill_end = 0x1f1;   // 0xff from the end of the PE headers
inline constexpr u64 setup_entry_16 = 0x26c;         // where entry_jump lands
inline constexpr u16 version_text_ptr = 0x4300;
inline constexpr u64 version_text_file_offset = version_text_ptr + 0x200;  // 0x4500
inline constexpr u64 version_text_limit = pm_image_file_offset - version_text_file_offset;  // with NUL
inline constexpr u64 sbat_page_bytes = 0x1000;  // the SBAT record, zero-filled behind it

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

// The linked layout that the header and the entry code rely on, as checked.
struct layout {
  u64 payload_start, payload_bytes, code_start, rodata_start, rodata_end, sbat_start, data_start,
      data_bytes, stored_bytes, image_bss, head_stack_top, head_page_tables, image_span, info_block;
};

// ---------------------------------------------------------------------------
// The version text the setup area carries.

// The kernel's file name followed by "(zelno boot image)".
std::string default_version_text(const std::string& kernel_path);

// Fails for a text that holds a NUL or does not fit the setup area.
void check_version_text(const std::string& text);

// ---------------------------------------------------------------------------
// The file.

// Checks the linked image at elf_path against the kernel it must carry,
// writes the image file to out_path (and the facts to facts_path) and
// reports the figures on stdout.
void write_image_file(const std::string& kernel_path, const std::string& elf_path,
                      const std::string& out_path, const std::optional<std::string>& facts_path);

}  // namespace boot::image
