// Range and search operations over bit maps of 64-bit words (bit i is bit
// i mod 64 of word i / 64).
#pragma once

#include "boot/runtime/base.h"

namespace boot {

void bits_set_range(u64* map, u32 first, u32 count);
void bits_clear_range(u64* map, u32 first, u32 count);
u64 bits_next_set(const u64* map, u64 size, u64 from);
u64 bits_next_clear(const u64* map, u64 size, u64 from);

}  // namespace boot
