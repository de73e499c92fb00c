// Physical ranges of the placement code, and the immovable regions that the
// SRAT lookup collects for it.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

// [start, start + size), plain 64-bit unsigned arithmetic.
struct mem_range {
  u64 start;
  u64 size;
};
static_assert(sizeof(mem_range) == 16);
static_assert(offsetof(mem_range, start) == 0);
static_assert(offsetof(mem_range, size) == 8);

inline constexpr int immovable_region_capacity = 2048;
// Filled by collect_immovable_regions (acpi.cpp).
extern mem_range immovable_regions[immovable_region_capacity];

}  // namespace boot
