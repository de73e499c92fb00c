// The two lookups in the firmware's ACPI tables on the direct-boot road: the
// Root System Description Pointer for the kernel, and the memory that the
// SRAT does not mark hot-pluggable, for the random placement.
#pragma once

#include "boot/firmware/firmware_tables.h"
#include "boot/decompressor/mem_range.h"

namespace boot {

// The RSDP's physical address: the block's when it has one, else from the
// firmware's configuration tables, else from the BIOS areas; 0 when none.
u64 locate_rsdp();

// Fills immovable_regions from the SRAT with the memory that is not
// hot-pluggable; the number of regions, 0 when the placement is free.
int collect_immovable_regions();

}  // namespace boot
