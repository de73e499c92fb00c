// The kernel's relocation list: which of its relocations must be redone when
// it moves, and the unpacked data the payload carries (the ELF file followed
// by the list the extraction applies).
#pragma once

#include <string>
#include <vector>

#include "boot/image/kernel_elf.h"

namespace boot::image {

// x86-64 relocation types: what each means for a kernel that may be moved
// by a multiple of 2 MiB in its virtual window, and for the image itself,
// which is linked at 0 and never relocated at run time.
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
  const char* name;  // null for a type the table does not know
  relocation_use use;
};

// The table's entry for a relocation type (unsupported when unknown).
relocation_type describe_relocation(u32 number);

// The type's name, or "type N" for one the table does not know.
std::string relocation_name(const relocation_type& t);

// Checks every relocation of the kernel's loaded sections and records the
// sites that move with the kernel in k.sites64 and k.sites32 (ascending).
void collect_relocations(const elf_file& elf, kernel_facts& k);

// The kernel's ELF file followed by its relocation list: what the payload
// packs.
std::vector<u8> unpacked_kernel(const elf_file& elf, const kernel_facts& k);

}  // namespace boot::image
