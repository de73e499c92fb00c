// Host stand-in for where physical memory lies (boot/runtime/phys_memory.h).
// The host build has no first MiB, no image and no image areas of its own:
// tests point each at host memory they own, or at an address the code under
// test only compares or reports.
#pragma once

#include "boot/runtime/phys_memory.h"

namespace boot::fake {

// low_memory(a) is the host byte at base + a: a buffer of the first MiB
// (plus whatever slack a test wants behind it) standing in for physical 0.
void set_low_memory_base(u64 base);

// What image_run_address() and page_table_area_address() answer (the area:
// page_table_area_bytes of 4 KiB-aligned host memory and the spare page).
void set_image_address(u64 address);
void set_page_table_area_address(u64 address);

// What heap_area_address() answers; 0: the address of bump_heap_area itself,
// which on a host lies above the limit the main routine checks.
void set_heap_area_address(u64 address);

// All four back to 0.
void reset_phys_memory();

}  // namespace boot::fake
