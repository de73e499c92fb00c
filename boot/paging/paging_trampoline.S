/* The switch between 4- and 5-level paging.

   CR4.LA57 can only change while paging is off, and paging can only be
   turned off outside 64-bit mode. This code is therefore never run where it
   lies: it is copied into a page below 4 GiB that the current tables
   identity-map, and called there by a near call in 64-bit mode with
   RDI = the new top-level table (below 4 GiB, as CR3 is loaded in 32-bit
   code). The GDT in force must have 32-bit code at selector 0x08 and 64-bit
   code at 0x10. Interrupts must be off.

   It drops to 32-bit compatibility mode, turns paging off (which leaves long
   mode), loads CR3 from EDI, makes sure EFER.LME is set, toggles CR4.LA57,
   turns paging back on (back in long mode) and far-jumps to the 64-bit
   return part. Callee-saved registers are preserved; RAX, RCX and RDX are
   not. Neither memory nor the stack is touched in 32-bit code, so the data
   segment registers do not matter there; the stack may lie above 4 GiB,
   as the upper half of RSP is kept in EBX across the 32-bit part.

   Only the far jump's 32-bit target is absolute: the code stores the return
   part's offset from its start, and whoever copies it adds the copy's
   address to the 32-bit word trampoline_fixup_offset bytes into the copy.
   The 16-bit trampoline_fixup_offset follows the code directly, and zeros
   follow it up to 0xa0 bytes from the start, which the copier takes in one
   piece. */

#include "boot/runtime/long_mode_32.h"

	.section .text.paging_switch_trampoline, "ax", @progbits
	.balign	16
	.code64
	.globl	paging_switch_trampoline
	.hidden	paging_switch_trampoline
	.type	paging_switch_trampoline, @function
paging_switch_trampoline:
	pushq	%r15
	pushq	%r14
	pushq	%r13
	pushq	%r12
	pushq	%rbp
	pushq	%rbx
	/* 32-bit code sees only the low half of RSP. */
	movq	%rsp, %rbx
	shrq	$32, %rbx
	leaq	.Lswitch32(%rip), %rax
	pushq	$0x08
	pushq	%rax
	lretq

	/* Back in 64-bit mode with the new depth. */
.Lreturn64:
	movl	%esp, %esp
	shlq	$32, %rbx
	orq	%rbx, %rsp
	popq	%rbx
	popq	%rbp
	popq	%r12
	popq	%r13
	popq	%r14
	popq	%r15
	retq

	.code32
.Lswitch32:
	/* Paging off: the processor leaves long mode. EBP keeps CR0. */
	movl	%cr0, %ebp
	btrl	$CR0_PG_BIT, %ebp
	movl	%ebp, %cr0

	movl	%edi, %cr3

	/* EFER.LME, written only when it is not yet set. */
	enable_efer_lme_32 only_when_clear=1

	movl	%cr4, %eax
	xorl	$CR4_LA57, %eax
	movl	%eax, %cr4

	/* Paging on: long mode again, still in 32-bit code. */
	btsl	$CR0_PG_BIT, %ebp
	movl	%ebp, %cr0

	ljmpl	$0x10, $(.Lreturn64 - paging_switch_trampoline)
.Ljump_target = . - 6
	.size	paging_switch_trampoline, . - paging_switch_trampoline

	.globl	trampoline_fixup_offset
	.hidden	trampoline_fixup_offset
	.type	trampoline_fixup_offset, @object
trampoline_fixup_offset:
	.word	.Ljump_target - paging_switch_trampoline
	.size	trampoline_fixup_offset, 2

	/* The rest of what is copied. */
	.fill	0xa0 - (. - paging_switch_trampoline), 1, 0

	/* The layout that copiers rely on. The offsets behind the short jump
	   are fixed only at the end of assembly; the host tests check them. */
	.if	(.Lreturn64 - paging_switch_trampoline) != 0x1d
	.error	"the 64-bit return part must start 0x1d bytes into the code"
	.endif

	.section .note.GNU-stack, "", @progbits
