/* The 32-bit entry of the direct-boot road and the processor check.
 *
 * head32_entry is the protected-mode image's first byte. A loader enters it
 * in flat 32-bit protected mode, paging off, with ESI = the handoff_block.
 * It learns where it runs, checks the processor, works out the output
 * address and the relocation target, builds a 4 GiB identity map (2 MiB
 * pages) in the relocation target's page-table area and enters long mode at
 * head64_entry of the same, unmoved image.
 *
 * The image is linked at 0 and runs wherever it was loaded, so every image
 * address is formed as (symbol - head32_entry) + the run-time image start:
 * the assembler turns that difference into a PC-relative relocation, which
 * the link resolves to the symbol's offset.
 */

#include "boot/decompressor/head_defs.h"
#include "boot/runtime/image_bss_clear.h"

#define IMAGE(sym, base)	((sym) - head32_entry)(base)

	.section .head32, "ax", @progbits
	.code32
	.globl	head32_entry
	.hidden	head32_entry
	.type	head32_entry, @function
head32_entry:
	cld
	cli

	/* The block's scratch word is a four-byte stack: the call's return
	   address tells us where we run. */
	leal	BLOCK_ENTRY_SCRATCH_END(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - head32_entry), %ebp		/* EBP = image start */

	/* Our own descriptor table; its null slot holds its pseudo-descriptor. */
	leal	IMAGE(head_gdt, %ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	$SEL_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	IMAGE(head_stack_top, %ebp), %esp

	/* The zero-initialised area of the loaded image may hold anything the
	   loader left there, and code that runs before the move (the console
	   included) reads globals in it. Clear it while the stack is empty. */
	clear_image_bss_32 head32_entry, %ebp

	pushl	$SEL_CODE32
	leal	IMAGE(2f, %ebp), %eax
	pushl	%eax
	lret
2:
	call	install_idt_32

	call	cpu_baseline_check
	testl	%eax, %eax
	jnz	head32_halt

	/* Output address: the image start rounded up to the load alignment,
	   at least 16 MiB; relocation target: output + boot footprint -
	   image span. The alignment, the footprint and the sum come from the
	   loader, so a value that cannot be right stops the boot here rather
	   than build tables at a wrapped address. */
	movl	HDR_LOAD_ALIGNMENT(%esi), %ecx
	testl	%ecx, %ecx
	jz	head32_halt
	leal	-1(%ecx), %edx
	testl	%edx, %ecx
	jnz	head32_halt				/* not a power of two */
	movl	%ebp, %ebx
	addl	%edx, %ebx
	jc	head32_halt
	notl	%edx
	andl	%edx, %ebx
	cmpl	$MIN_OUTPUT, %ebx
	jae	3f
	movl	$MIN_OUTPUT, %ebx
3:						/* EBX = output address */
	leal	IMAGE(image_span, %ebp), %ecx
	subl	%ebp, %ecx				/* ECX = image span */
	movl	HDR_BOOT_FOOTPRINT(%esi), %edi
	cmpl	%ecx, %edi
	jb	head32_halt
	movl	%ebx, %eax
	addl	%edi, %eax				/* output + footprint */
	jnc	4f
	testl	%eax, %eax				/* ending at 4 GiB exactly is fine */
	jnz	head32_halt
4:	subl	%ecx, %edi
	addl	%ebx, %edi				/* EDI = relocation target */

	enable_pae_32

	/* The encryption bit of an SEV guest goes into every entry's high
	   word. */
	call	sev_cbit_position
	xorl	%edx, %edx
	testl	%eax, %eax
	jz	5f
	leal	-32(%eax), %ecx
	movl	$1, %edx
	shll	%cl, %edx
	movl	$1, IMAGE(sev_status_word, %ebp)
5:
	/* The six table pages at the relocation target's page-table area. */
	leal	IMAGE(head_page_tables, %edi), %ebx
	pushl	%edi
	pushl	%edx
	movl	%ebx, %edi
	movl	$(HEAD_TABLE_BYTES / 4), %ecx
	xorl	%eax, %eax
	rep stosl
	popl	%edx
	popl	%edi

	leal	(PAGE_BYTES + TABLE_LINK)(%ebx), %eax	/* level 4 -> level 3 */
	movl	%eax, 0(%ebx)
	movl	%edx, 4(%ebx)

	leal	(2 * PAGE_BYTES + TABLE_LINK)(%ebx), %eax	/* level 3 -> four level 2 */
	xorl	%ecx, %ecx
6:	movl	%eax, PAGE_BYTES(%ebx, %ecx, 8)
	movl	%edx, (PAGE_BYTES + 4)(%ebx, %ecx, 8)
	addl	$PAGE_BYTES, %eax
	incl	%ecx
	cmpl	$4, %ecx
	jb	6b

	movl	$LARGE_PAGE, %eax			/* 2048 pages of 2 MiB */
	xorl	%ecx, %ecx
7:	movl	%eax, (2 * PAGE_BYTES)(%ebx, %ecx, 8)
	movl	%edx, (2 * PAGE_BYTES + 4)(%ebx, %ecx, 8)
	addl	$LARGE_PAGE_BYTES, %eax
	incl	%ecx
	cmpl	$2048, %ecx
	jb	7b

	movl	%ebx, %cr3

	enable_efer_lme_32

	xorl	%eax, %eax
	lldt	%ax
	movl	$SEL_TSS, %eax
	ltr	%ax

	call	verify_cbit_32

	pushl	$SEL_CODE64
	leal	IMAGE(head64_entry, %ebp), %eax
	pushl	%eax
	movl	$CR0_LONG_MODE_ON, %eax
	movl	%eax, %cr0
	lret

	/* A processor or a loader we cannot run on: no console exists yet, so
	   stop without a word. */
head32_halt:
	cli
8:	hlt
	jmp	8b
	.size	head32_entry, . - head32_entry

/* cpu_baseline_check() -> EAX 0 when the processor can run the image, 1 when
 * it cannot: the FPU, MSR, PAE, CX8, CMOV, FXSR, SSE and SSE2 features and
 * long mode. On Intel processors that may have it, a set XD-disable bit is
 * cleared first, since it hides the NX feature the kernel relies on.
 * 32-bit code; preserves EBX, ESI, EDI, EBP and the caller's EFLAGS. */
	.section .text.cpu_baseline_check, "ax", @progbits
	.code32
	.globl	cpu_baseline_check
	.hidden	cpu_baseline_check
	.type	cpu_baseline_check, @function
cpu_baseline_check:
	pushfl
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	pushl	$0
	popfl

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lcpu_fail

	cmpl	$0x756e6547, %ebx			/* "Genu" */
	jne	.Lcpu_features
	cmpl	$0x49656e69, %edx			/* "ineI" */
	jne	.Lcpu_features
	cmpl	$0x6c65746e, %ecx			/* "ntel" */
	jne	.Lcpu_features

	movl	$1, %eax
	cpuid
	movl	%eax, %esi
	andl	$0x0ff00f00, %esi
	shrl	$8, %esi				/* ESI = family */
	cmpl	$6, %esi
	ja	.Lcpu_xd
	jb	.Lcpu_features
	andl	$0x000f00f0, %eax
	shrl	$4, %eax				/* EAX = model */
	cmpl	$0xd, %eax
	jb	.Lcpu_features
.Lcpu_xd:
	movl	$MSR_MISC_ENABLE, %ecx
	rdmsr
	testl	$MISC_XD_DISABLE_HIGH, %edx
	jz	.Lcpu_features
	andl	$~MISC_XD_DISABLE_HIGH, %edx
	wrmsr

.Lcpu_features:
	movl	$1, %eax
	cpuid
	andl	$BASELINE_EDX, %edx
	cmpl	$BASELINE_EDX, %edx
	jne	.Lcpu_fail

	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lcpu_fail

	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx				/* long mode */
	jnc	.Lcpu_fail

	xorl	%eax, %eax
	jmp	.Lcpu_out
.Lcpu_fail:
	movl	$1, %eax
.Lcpu_out:
	popl	%edi
	popl	%esi
	popl	%ebx
	popfl
	ret
	.size	cpu_baseline_check, . - cpu_baseline_check

/* The entry code's descriptor table and the pseudo-descriptor that the 64-bit
 * entry loads. Both live in the initialised data: head32_entry writes the
 * table's run-time address into its null slot, and the move copies them. */
	.section .data.head_gdt, "aw", @progbits
	.balign	16
	.globl	head_gdt_pointer64
	.hidden	head_gdt_pointer64
	.type	head_gdt_pointer64, @object
head_gdt_pointer64:
	.word	head_gdt_end - head_gdt - 1
	.quad	head_gdt - head_gdt_pointer64		/* made absolute at run time */
	.size	head_gdt_pointer64, . - head_gdt_pointer64

	.balign	16
	.globl	head_gdt
	.hidden	head_gdt
	.type	head_gdt, @object
head_gdt:
	.word	head_gdt_end - head_gdt - 1		/* null slot: {limit, base} */
	.long	0
	.word	0
	.quad	0x00cf9a000000ffff			/* 0x08 32-bit code */
	.quad	0x00af9a000000ffff			/* 0x10 64-bit code */
	.quad	0x00cf92000000ffff			/* 0x18 data */
	.quad	0x0080890000000000			/* 0x20 TSS, 16 bytes */
	.quad	0
head_gdt_end:
	.size	head_gdt, . - head_gdt

	.section .note.GNU-stack, "", @progbits
