// Slots for the randomised physical placement of the kernel: free memory
// ranges are clipped to the allowed window, cut around everything that must
// survive the unpacking, restricted to immovable memory and recorded as
// areas of 2 MiB-aligned load addresses.
#pragma once

#include "boot/decompressor/mem_range.h"
#include "boot/runtime/build_constants.h"
#include "boot/runtime/x86_arch.h"

namespace boot {

inline constexpr u64 slot_alignment = kernel_alignment;
// The processor's 1 GiB pages, which "hugepagesz=1G" asks to keep.
inline constexpr u64 huge_page_bytes = x86::paging::page_1g_bytes;

// The slots address, address + 2 MiB, ..., address + (count - 1) x 2 MiB.
struct slot_area {
  u64 address;
  u64 count;
};
static_assert(sizeof(slot_area) == 16);
static_assert(offsetof(slot_area, address) == 0);
static_assert(offsetof(slot_area, count) == 8);

inline constexpr int placement_avoid_count = 8;
inline constexpr int slot_area_capacity = 100;

// Ranges no slot may touch: 0 the image span, 1 the initial RAM disk, 2 the
// command line with its NUL, 3 the block, 4 to 7 the "memmap" regions. An
// unused entry is {0, 0}.
extern mem_range placement_avoid[placement_avoid_count];
// No slot area reaches past this address.
extern u64 placement_limit;

extern slot_area slot_areas[slot_area_capacity];
extern u32 slot_area_count;
extern u64 slot_total;

// Whole 1 GiB pages still to be held back from the slots.
extern u64 huge_pages_to_keep;

// Valid entries of immovable_regions; 0 lets every range be used.
extern int immovable_region_count;

// Offers one range of free memory; true once the slot table is full, and the
// caller then stops offering.
bool add_placement_region(mem_range region, u64 minimum, u64 image_size);

// Clips [start, start + size) to [minimum, placement_limit), cuts it around
// the avoided ranges and records the pieces that hold the image.
void carve_placement_region(u64 start, u64 size, u64 minimum, u64 image_size);

// Records one piece as at most two slot areas, holding whole 1 GiB pages back
// while huge_pages_to_keep asks for them.
void store_region_slots(mem_range region, u64 image_size);

// Address of slot `index` counted over all areas in table order, or 0 when
// the index lies beyond slot_total.
u64 slot_address(u64 index);

}  // namespace boot
