/* For the assembly that enters long mode from 32-bit code (the direct
 * road's 32-bit entry, the UEFI road's mixed mode, the 4/5-level switch):
 * the control-register, EFER and page-size values it uses, and the steps
 * that turn long mode on. A C++ file that includes this header checks the
 * values against x86_arch.h (decompressor_main.cpp does, through
 * head_defs.h).
 */
#pragma once

#define CR0_PG			0x80000000
#define CR0_PG_BIT		31
#define CR4_PAE			0x20
#define CR4_LA57		0x1000
#define MSR_EFER		0xc0000080
#define EFER_LME_BIT		8
#define PAGE_BYTES		0x1000		/* a page table, a 4 KiB page */
#define LARGE_PAGE_BYTES	0x200000	/* a 2 MiB page */

#if defined(__ASSEMBLER__)

/* CR4.PAE on. Clobbers EAX. */
.macro enable_pae_32
	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4
.endm

/* EFER.LME on: turning paging on then enters long mode. With
   only_when_clear=1 the MSR is written only when the bit was clear.
   Clobbers EAX, ECX and EDX. */
.macro enable_efer_lme_32 only_when_clear=0
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	.if	\only_when_clear
	jc	.Llme_already_set\@
	.endif
	wrmsr
.Llme_already_set\@:
.endm

#else
#include "boot/runtime/x86_arch.h"

namespace boot {
static_assert(CR0_PG == x86::cr0::pg && (u64{1} << CR0_PG_BIT) == x86::cr0::pg);
static_assert(CR4_PAE == x86::cr4::pae && CR4_LA57 == x86::cr4::la57);
static_assert(MSR_EFER == x86::msr::efer && (u64{1} << EFER_LME_BIT) == x86::efer::lme);
static_assert(PAGE_BYTES == x86::paging::page_4k_bytes && LARGE_PAGE_BYTES == x86::paging::page_2m_bytes);
}  // namespace boot
#endif
