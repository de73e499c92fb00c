// Choice of the physical address the kernel is unpacked at and of the
// virtual address it is relocated for, both at random unless the command
// line says "nokaslr".
#pragma once

#include "boot/paging/paging_levels.h"
#include "boot/runtime/base.h"
#include "boot/runtime/build_constants.h"

namespace boot {

// Option state of the placement pass over the command line.
extern bool hugepagesz_is_1g;    // the last "hugepagesz" value was exactly 1 GiB
extern u32 memmap_region_count;  // "memmap" regions stored in placement_avoid[4..7]
extern bool memmap_overflow;     // a "memmap" list went on after the fourth region

// Placement memory ceilings of 4- and 5-level paging.
inline constexpr u64 placement_limit_4level = u64{1} << 46;
inline constexpr u64 placement_limit_5level = u64{1} << 52;
// The physical minimum is the proposed output, but never above this.
inline constexpr u64 placement_minimum_cap = 0x20000000;
// The virtual window: from the kernel's link address up to 1 GiB.
inline constexpr u64 virtual_window_base = kernel_link_address;
inline constexpr u64 virtual_window_room = kernel_virtual_window;
// Command-line bytes parsed and avoided, without the NUL.
inline constexpr u64 placement_cmdline_cap = 0x7ff;

// input: run-time address of the packed payload; the image span from there
// to *output + loader_header.boot_footprint is avoided. *output: in, the
// proposed output address (at least 16 MiB); out, the chosen one (unchanged
// when no slot is found or with "nokaslr"). output_size: the kernel area, a
// multiple of 2 MiB, at most 0x3f000000. *virtual_address: the chosen
// virtual load address, left alone with "nokaslr".
void pick_load_addresses(u64 input, u64* output, u64 output_size, u64* virtual_address);

}  // namespace boot
