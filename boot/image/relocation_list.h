// The kernel's relocation list: which of its relocations must be redone when
// it moves, and the unpacked data the payload carries (the ELF file followed
// by the list the extraction applies).
#pragma once

#include <vector>

#include "boot/image/kernel_elf.h"

namespace boot::image {

// Checks every relocation of the kernel's loaded sections and records the
// sites that move with the kernel in k.sites64 and k.sites32 (ascending).
void collect_relocations(const elf_file& elf, kernel_facts& k);

// The kernel's ELF file followed by its relocation list: what the payload
// packs.
std::vector<u8> unpacked_kernel(const elf_file& elf, const kernel_facts& k);

}  // namespace boot::image
