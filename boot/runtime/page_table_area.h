// The size of the image's page-table area: the image layout reserves it,
// the host tool sizes the image by it, the identity map takes its pages.
#pragma once

#include "boot/runtime/base.h"
#include "boot/runtime/x86_arch.h"

namespace boot {

// The image's page-table area: 32 pages, the first six of which hold the
// tables of head32_entry when that entry was used, then one spare top-level
// page that belongs to no pool.
inline constexpr u64 page_table_area_pages = 32;
inline constexpr u64 page_table_area_bytes = page_table_area_pages * x86::paging::page_4k_bytes;
inline constexpr u64 head32_table_pages = 6;

}  // namespace boot
