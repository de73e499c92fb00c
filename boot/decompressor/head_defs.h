/* What both entries of the direct-boot road (head32.S, head64.S) read or
 * build on, as definitions the assembler can take: where the loader header's
 * fields lie in the handoff_block, the lowest output address, and the
 * 64-bit code selector of the entry GDT. A C++ file that includes this
 * header (decompressor_main.cpp) checks each against its C++ home.
 */
#pragma once

#define HDR_LOAD_ALIGNMENT	0x230	/* loader_header.load_alignment */
#define HDR_BOOT_FOOTPRINT	0x260	/* loader_header.boot_footprint */

#define MIN_OUTPUT		0x1000000	/* the output never lies below the kernel's link address */

#define SEL_CODE64		0x10

#if !defined(__ASSEMBLER__)
#include "boot/decompressor/exceptions.h"
#include "boot/runtime/build_constants.h"
#include "boot/runtime/handoff.h"

namespace boot {
static_assert(loader_header_offset + offsetof(loader_header, load_alignment) == HDR_LOAD_ALIGNMENT);
static_assert(loader_header_offset + offsetof(loader_header, boot_footprint) == HDR_BOOT_FOOTPRINT);
static_assert(MIN_OUTPUT == kernel_link_address);
static_assert(SEL_CODE64 == boot_gate_selector);
}  // namespace boot
#endif
