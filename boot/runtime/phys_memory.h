// Where the physical memory lies that the boot code reaches by a fixed or
// self-given address rather than through a boot record: the first MiB (the
// BIOS data areas and conventional memory), the running image itself, its
// page-table area and the extraction's heap area.
//
// In the image these come from physical address 0 through the identity map
// and from the image's own symbols (phys_memory_target.cpp). The host build
// has no such memory: tests say where each lies (tests/fake/fake_phys_memory.*).
#pragma once

#include "boot/runtime/base.h"

namespace boot {

// The byte at physical `address` of the first MiB: the BIOS data area, the
// extended BIOS data area, the BIOS read-only area or conventional memory
// (pc_platform.h names their fixed places).
u8* low_memory(u64 address);

// Physical address of the image's first byte (head32_entry) where it runs
// now: the loaded image before the move, its copy after.
u64 image_run_address();

// Physical address of the running image's page-table area
// (head_page_tables): page_table_area_bytes (identity_map.h), 4 KiB aligned,
// followed by the spare top-level page.
u64 page_table_area_address();

// Physical address of the extraction's heap area (bump_heap_area,
// extract.h), which the last check before the unpack bounds.
u64 heap_area_address();

}  // namespace boot
