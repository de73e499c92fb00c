// The two lookups in the firmware's ACPI tables on the direct-boot road: the
// Root System Description Pointer for the kernel, and the memory that the
// SRAT does not mark hot-pluggable, for the random placement.
#pragma once

#include "boot/decompressor/firmware_tables.h"
#include "boot/decompressor/mem_range.h"

namespace boot {

// Where the first MiB of physical memory (the BIOS data and read-only
// areas) is read. In the image that is physical address 0 itself, through
// the identity map; host tests point it at a buffer standing in for it.
#if defined(BOOT_TARGET)
inline constexpr u64 low_memory_base = 0;
#else
extern u64 low_memory_base;
#endif

// The RSDP's physical address: the block's when it has one, else from the
// firmware's configuration tables, else from the BIOS areas; 0 when none.
u64 locate_rsdp();

// Fills immovable_regions from the SRAT with the memory that is not
// hot-pluggable; the number of regions, 0 when the placement is free.
int collect_immovable_regions();

}  // namespace boot
