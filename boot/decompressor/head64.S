/* The 64-bit entry of the direct-boot road and the continuation in the
 * moved image.
 *
 * head64_entry (image start + 0x200) is entered in long mode with RSI = the
 * handoff_block, on page tables that identity-map the image through output +
 * boot footprint, the block and the command line. It moves to the boot stack
 * of the relocation target, installs the first exception table, prepares a
 * confidential guest, settles the paging depth and copies the image to the
 * relocation target, highest address first, so that the kernel can be
 * unpacked below it. head64_after_copy, the first byte of the code, goes on
 * in the moved copy: it clears the copy's zero-initialised area, installs the
 * full exception table and the identity map, runs decompressor_main and
 * jumps to the kernel.
 *
 * Registers kept across the calls (all callee-saved):
 *   R15 = block, R14 = output address, R13 = relocation target,
 *   R12 = run-time start of the image being executed.
 */

#include "boot/decompressor/head_defs.h"
#include "boot/runtime/image_bss_clear.h"


	.section .head64, "ax", @progbits
	.code64
	.globl	head64_entry
	.hidden	head64_entry
	.type	head64_entry, @function
head64_entry:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	movq	%rsi, %r15
	leaq	head32_entry(%rip), %r12

	/* Output address and relocation target, as head32_entry computes them,
	   in 64 bits. An alignment that is not a power of two or a footprint
	   smaller than the image leaves no sound place to move to: stop. */
	movl	HDR_LOAD_ALIGNMENT(%r15), %ecx
	testl	%ecx, %ecx
	jz	head64_halt
	leaq	-1(%rcx), %rdx
	testq	%rdx, %rcx
	jnz	head64_halt
	leaq	(%r12, %rdx), %r14
	notq	%rdx
	andq	%rdx, %r14
	movl	$MIN_OUTPUT, %eax
	cmpq	%rax, %r14
	cmovbq	%rax, %r14				/* R14 = output address */

	leaq	image_span(%rip), %rcx
	subq	%r12, %rcx				/* RCX = image span */
	movl	HDR_BOOT_FOOTPRINT(%r15), %eax
	cmpq	%rcx, %rax
	jb	head64_halt
	subl	%ecx, %eax
	leaq	(%r14, %rax), %r13			/* R13 = relocation target */

	/* The loaded image's zero-initialised area holds whatever the loader
	   left there; code that runs before the move reads globals in it. */
	clear_image_bss_64

	/* The boot stack of the moved copy: it lies outside the copied span. */
	leaq	head_stack_top(%rip), %rsp
	subq	%r12, %rsp
	addq	%r13, %rsp

	leaq	head_gdt_pointer64(%rip), %rax
	leaq	head_gdt(%rip), %rdx
	movq	%rdx, 2(%rax)
	lgdt	(%rax)
	pushq	$SEL_CODE64
	leaq	1f(%rip), %rax
	pushq	%rax
	lretq
1:
	call	head64_install_ports
	call	head64_install_early_idt
	movq	%r15, %rdi
	call	head64_prepare_guest

	movq	%cr4, %rax
	andl	$CR4_KEPT, %eax
	movq	%rax, %cr4

	/* The spare top-level page: the last page of the target's page-table
	   area. */
	movq	%r15, %rdi
	leaq	image_span(%rip), %rsi
	subq	%r12, %rsi
	leaq	-PAGE_BYTES(%r13, %rsi), %rsi
	call	select_paging_levels

	pushq	$0
	popfq

	/* Copy the stored image and the gap behind it, 8 bytes at a time from
	   the top down: the target lies above the source and may overlap it. */
	leaq	image_bss(%rip), %rcx
	subq	%r12, %rcx
	leaq	-8(%r12, %rcx), %rsi
	leaq	-8(%r13, %rcx), %rdi
	shrq	$3, %rcx
	std
	rep movsq
	cld

	/* The moved copy's descriptor table, then on into the copy. */
	leaq	head_gdt_pointer64(%rip), %rax
	subq	%r12, %rax
	addq	%r13, %rax
	leaq	head_gdt(%rip), %rdx
	subq	%r12, %rdx
	addq	%r13, %rdx
	movq	%rdx, 2(%rax)
	lgdt	(%rax)

	leaq	head64_after_copy(%rip), %rax
	subq	%r12, %rax
	addq	%r13, %rax
	jmp	*%rax

head64_halt:
	cli
2:	hlt
	jmp	2b
	.size	head64_entry, . - head64_entry

	.section .text.head64_after_copy, "ax", @progbits
	.code64
	.globl	head64_after_copy
	.hidden	head64_after_copy
	.type	head64_after_copy, @function
head64_after_copy:
	/* Everything in image_bss starts at zero, the boot stack in use
	   included: nothing on it is live yet. */
	clear_image_bss_64

	call	head64_install_ports
	call	head64_install_boot_idt
	movq	%r15, %rdi
	call	head64_prepare_identity_map

	movq	%r15, %rdi
	movq	%r14, %rsi
	call	head64_decompressor_main

	movq	%r15, %rsi
	jmp	*%rax
	.size	head64_after_copy, . - head64_after_copy

	.section .note.GNU-stack, "", @progbits
