/* What the entries of the direct-boot road (head32.S, head64.S) take from
 * the C++ side, as definitions the assembler can read: where they find
 * fields of the handoff_block and its loader header, the lowest output
 * address, the entry GDT's selectors, and the processor's registers, bits
 * and page-table entries they use. A C++ file that includes this header
 * (decompressor_main.cpp) checks each against its C++ home (handoff.h,
 * build_constants.h, exceptions.h, identity_map.h, x86_arch.h).
 */
#pragma once

/* The control-register, EFER and page-size values shared with the other
   32-bit assembly, checked in their own header. */
#include "boot/runtime/long_mode_32.h"

#define HDR_LOAD_ALIGNMENT	0x230	/* loader_header.load_alignment */
#define HDR_BOOT_FOOTPRINT	0x260	/* loader_header.boot_footprint */

#define MIN_OUTPUT		0x1000000	/* the output never lies below the kernel's link address */

#define BLOCK_ENTRY_SCRATCH_END	0x1e8	/* handoff_block.entry_scratch + 4 */

#define SEL_CODE32		0x08
#define SEL_CODE64		0x10
#define SEL_DATA		0x18
#define SEL_TSS			0x20

#define CR4_KEPT		0x1060		/* PAE, MCE, LA57 */
#define CR0_LONG_MODE_ON	0x80050033	/* PG AM WP NE ET MP PE */
#define MSR_MISC_ENABLE		0x1a0
#define MISC_XD_DISABLE_HIGH	0x4		/* bit 34: bit 2 of the high half */
/* FPU, MSR, PAE, CX8, CMOV, FXSR, SSE, SSE2 in CPUID leaf 1's EDX. */
#define BASELINE_EDX		0x07008161

#define TABLE_LINK		0x007		/* present, writable, user */
#define LARGE_PAGE		0x183		/* present, writable, 2 MiB, global */
#define HEAD_TABLE_BYTES	0x6000		/* the six tables of the 4 GiB map */

#if !defined(__ASSEMBLER__)
#include "boot/decompressor/exceptions.h"
#include "boot/runtime/page_table_area.h"
#include "boot/runtime/build_constants.h"
#include "boot/runtime/handoff.h"

namespace boot {
static_assert(loader_header_offset + offsetof(loader_header, load_alignment) == HDR_LOAD_ALIGNMENT);
static_assert(loader_header_offset + offsetof(loader_header, boot_footprint) == HDR_BOOT_FOOTPRINT);
static_assert(MIN_OUTPUT == kernel_link_address);
static_assert(offsetof(handoff_block, entry_scratch) + sizeof(u32) == BLOCK_ENTRY_SCRATCH_END);
static_assert(SEL_CODE32 == x86::segment::selector(1) && SEL_CODE64 == x86::segment::selector(2) &&
              SEL_DATA == x86::segment::selector(3) && SEL_TSS == x86::segment::selector(4));
static_assert(SEL_CODE64 == boot_gate_selector);

static_assert(CR4_KEPT == (x86::cr4::pae | x86::cr4::mce | x86::cr4::la57));
static_assert(CR0_LONG_MODE_ON == (x86::cr0::pg | x86::cr0::am | x86::cr0::wp | x86::cr0::ne |
                                   x86::cr0::et | x86::cr0::mp | x86::cr0::pe));
static_assert(MSR_MISC_ENABLE == x86::msr::misc_enable &&
              (u64{MISC_XD_DISABLE_HIGH} << 32) == x86::misc_enable::xd_disable);
static_assert(BASELINE_EDX == (x86::cpuid_1::edx_fpu | x86::cpuid_1::edx_msr | x86::cpuid_1::edx_pae |
                               x86::cpuid_1::edx_cx8 | x86::cpuid_1::edx_cmov | x86::cpuid_1::edx_fxsr |
                               x86::cpuid_1::edx_sse | x86::cpuid_1::edx_sse2));

static_assert(TABLE_LINK == (x86::pte::present | x86::pte::writable | x86::pte::user));
static_assert(LARGE_PAGE == (x86::pte::present | x86::pte::writable | x86::pte::page_size | x86::pte::global));
static_assert(HEAD_TABLE_BYTES == head32_table_pages * x86::paging::page_4k_bytes);
}  // namespace boot
#endif
