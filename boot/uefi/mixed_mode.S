/* Mixed mode: the front end's own long-mode environment on 32-bit UEFI
 * firmware, and the thunk through which its 64-bit code calls the firmware.
 *
 * mixed_mode_enter (32-bit, entered by jump from compat_pe_entry_32 or
 * handover_entry_32): the stack holds the image handle, then the system
 * table (the caller's return address already dropped), EDX holds the
 * handoff_block or 0. It appends a 64-bit code descriptor to a copy of the
 * firmware's descriptor table on the firmware's stack, marks the firmware as
 * 32-bit, builds a 4 GiB identity map in mixed_mode_page_tables, enters long
 * mode and calls efi_boot_main(handle, system table, block) with all three
 * zero-extended. It never returns.
 *
 * call_firmware_32 (64-bit, C linkage):
 *   u32 call_firmware_32(u32 function, u32 slot1, ..., u32 slot8)
 * calls the 32-bit firmware function with the eight 32-bit argument slots on
 * the stack, slot 1 on top, in 32-bit protected mode with paging off and the
 * firmware's own descriptor table loaded, and
 * returns its 32-bit status. The stack must lie below 4 GiB (it does on the
 * firmware's stack). All callee-saved registers survive, although the
 * processor keeps neither the upper halves of the registers nor R8-R15
 * through legacy mode: they are saved on the stack.
 *
 * Everything finds its data by its own run-time position: the image runs
 * wherever the firmware or the loader put it, below 4 GiB.
 */

#include "boot/runtime/long_mode_32.h"

#define CODE64_LOW		0x0000ffff	/* 0x00af9b000000ffff: 64-bit code, */
#define CODE64_HIGH		0x00af9b00	/* present, DPL 0, base 0, 4 GiB */

/* The appended descriptor's selector is the size of the copied part: it
   must leave room for the descriptor below a 64 KiB table, and the null
   slot is always part of the copy. */
#define GDT_COPY_MIN		8
#define GDT_COPY_MAX		0xfff8

#define LARGE_PAGE		0x83		/* present, writable, 2 MiB */
#define TABLE_LINK		0x3		/* present, writable */
#define TABLE_L3		(4 * PAGE_BYTES)	/* offsets in mixed_mode_page_tables: */
#define TABLE_L4		(5 * PAGE_BYTES)	/* four level-2 tables first */

	.section .text.mixed_mode, "ax", @progbits
	.code32

	.globl	mixed_mode_enter
	.hidden	mixed_mode_enter
	.type	mixed_mode_enter, @function
mixed_mode_enter:
	cld
	pushl	%edx
	movl	%esp, %ebp			/* EBP: block, handle, system table */
	call	1f
1:	popl	%ebx				/* EBX: anchor for our own data */

	/* The firmware's table: base and size = (limit + 1) rounded down to
	   whole descriptors. */
	subl	$8, %esp
	sgdt	(%esp)
	movl	(%esp), %eax			/* kept for the thunk */
	movl	%eax, (thunk32_gdtrs - 1b)(%ebx)
	movw	4(%esp), %ax
	movw	%ax, (thunk32_gdtrs + 4 - 1b)(%ebx)
	movzwl	(%esp), %ecx
	movl	2(%esp), %esi
	addl	$8, %esp
	incl	%ecx
	andl	$~7, %ecx
	cmpl	$GDT_COPY_MIN, %ecx
	jae	2f
	movl	$GDT_COPY_MIN, %ecx
2:	cmpl	$GDT_COPY_MAX, %ecx
	jbe	3f
	movl	$GDT_COPY_MAX, %ecx
3:
	/* Room for the copy and the appended descriptor, 16-byte aligned, below
	   the stacked arguments. */
	movl	%esp, %edi
	subl	%ecx, %edi
	subl	$8, %edi
	andl	$~15, %edi
	movl	%edi, %esp
	movl	$CODE64_LOW, (%edi, %ecx)
	movl	$CODE64_HIGH, 4(%edi, %ecx)
	movl	%ecx, %edx			/* EDX: the new selector */
	rep movsb

	subl	$8, %esp
	leal	7(%edx), %eax
	movw	%ax, (%esp)
	movl	%edi, %eax
	subl	%edx, %eax			/* EDI ran to the descriptor */
	movl	%eax, 2(%esp)
	lgdt	(%esp)
	movl	(%esp), %eax			/* kept for the thunk */
	movl	%eax, (thunk32_gdtrs + 8 - 1b)(%ebx)
	movw	4(%esp), %ax
	movw	%ax, (thunk32_gdtrs + 12 - 1b)(%ebx)
	addl	$8, %esp
	movl	%edx, %esi			/* ESI: the new selector */

	/* From now on every firmware call goes through the thunk, which enters
	   the firmware with the firmware's own code segment. */
	movb	$0, (firmware_is_64bit - 1b)(%ebx)
	leal	(thunk32_far_ptr - 1b)(%ebx), %eax
	addl	%eax, (%eax)
	movw	%cs, 4(%eax)

	movl	%cr0, %eax
	andl	$~CR0_PG, %eax
	movl	%eax, %cr0

	/* 0-4 GiB in 2 MiB pages: the level-2 tables, then the level-3 table,
	   then the level-4 table. Only the low halves are written: the area
	   starts zeroed. */
	leal	(mixed_mode_page_tables - 1b)(%ebx), %edi
	movl	$LARGE_PAGE, %eax
	xorl	%ecx, %ecx
4:	movl	%eax, (%edi, %ecx, 8)
	addl	$LARGE_PAGE_BYTES, %eax
	incl	%ecx
	cmpl	$2048, %ecx
	jb	4b
	leal	TABLE_LINK(%edi), %eax
	xorl	%ecx, %ecx
5:	movl	%eax, TABLE_L3(%edi, %ecx, 8)
	addl	$PAGE_BYTES, %eax
	incl	%ecx
	cmpl	$4, %ecx
	jb	5b
	leal	(TABLE_L3 + TABLE_LINK)(%edi), %eax
	movl	%eax, TABLE_L4(%edi)
	leal	TABLE_L4(%edi), %eax
	movl	%eax, %cr3

	call	enter_long_mode_32

	pushl	%esi
	leal	(mixed_mode_long_entry - 1b)(%ebx), %eax
	pushl	%eax
	movl	4(%ebp), %edi			/* image handle */
	movl	8(%ebp), %esi			/* system table */
	movl	0(%ebp), %edx			/* block */
	lret
	.size	mixed_mode_enter, . - mixed_mode_enter

/* enter_long_mode_32: interrupts off, CR4.PAE, EFER.LME, CR0.PG. CR3 must
   already name a long-mode level-4 table; the code runs on in compatibility
   mode. Changes EAX, ECX and EDX. */
	.globl	enter_long_mode_32
	.hidden	enter_long_mode_32
	.type	enter_long_mode_32, @function
enter_long_mode_32:
	cli
	enable_pae_32
	enable_efer_lme_32
	movl	%cr0, %eax
	orl	$CR0_PG, %eax
	movl	%eax, %cr0
	ret
	.size	enter_long_mode_32, . - enter_long_mode_32

/* thunk32_body: entered in compatibility mode by the far call of
 * call_firmware_32 with EAX = the function, ESI, EDX, ECX, EBX, EDI = slots
 * 1 to 5 and EBP = where slots 6, 7 and 8 lie (eight bytes apart). Leaves
 * long mode for the call and comes back to it; far-returns with the status
 * in EAX. */
	.globl	thunk32_body
	.hidden	thunk32_body
	.type	thunk32_body, @function
thunk32_body:
	pushl	16(%ebp)
	pushl	8(%ebp)
	pushl	0(%ebp)
	pushl	%edi
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	pushl	%esi
	movl	%eax, %edi			/* EDI: the function */

	movl	%cr0, %eax
	andl	$~CR0_PG, %eax
	movl	%eax, %cr0
	movl	$MSR_EFER, %ecx
	rdmsr
	btrl	$EFER_LME_BIT, %eax
	wrmsr

	/* The firmware runs on its own descriptor table: its Exit does not
	   come back here, and the copy on the stack would not outlive the
	   stack it lies on. The selectors are the same in both. */
	call	7f
7:	popl	%ebx				/* EBX: anchor; the firmware keeps it */
	lgdt	(thunk32_gdtrs - 7b)(%ebx)
	call	*%edi
	movl	%eax, %esi			/* ESI: the status */
	lgdt	(thunk32_gdtrs + 8 - 7b)(%ebx)

	call	enter_long_mode_32
	addl	$32, %esp
	movl	%esi, %eax
	lret
	.size	thunk32_body, . - thunk32_body

	.code64

/* The first 64-bit instructions of mixed mode, reached by the far jump of
   mixed_mode_enter: the processor leaves the upper halves of the registers
   undefined on the way in. */
	.type	mixed_mode_long_entry, @function
mixed_mode_long_entry:
	movl	%esp, %esp
	movl	%edi, %edi
	movl	%esi, %esi
	movl	%edx, %edx
	xorl	%ebp, %ebp
	andq	$-16, %rsp
	call	efi_boot_main
	/* It comes back only after refusing the system table, which the 32-bit
	   entries have already checked: there is no table to print through and
	   no way back to the firmware from here. */
6:	hlt
	jmp	6b
	.size	mixed_mode_long_entry, . - mixed_mode_long_entry

	.globl	call_firmware_32
	.hidden	call_firmware_32
	.type	call_firmware_32, @function
call_firmware_32:
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	leaq	56(%rsp), %rbp			/* slot 6; 7 and 8 follow */
	movl	%edi, %eax
	movl	%r8d, %ebx
	movl	%r9d, %edi
	/* RSP is 8 off a multiple of 16 here: after the far call's 8 bytes and
	   the eight slots the firmware is called with ESP 16-byte aligned. */
	lcall	*thunk32_far_ptr(%rip)
	movl	%esp, %esp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
	.size	call_firmware_32, . - call_firmware_32

/* The far pointer of the thunk: {offset, selector}. The image holds the
   distance from the pointer to thunk32_body; mixed_mode_enter adds the
   pointer's run-time address and stores the firmware's code selector. */
	.section .data.thunk32_far_ptr, "aw", @progbits
	.balign	8
	.globl	thunk32_far_ptr
	.hidden	thunk32_far_ptr
	.type	thunk32_far_ptr, @object
thunk32_far_ptr:
	.long	thunk32_body - thunk32_far_ptr
	.word	0
	.size	thunk32_far_ptr, . - thunk32_far_ptr

/* The two descriptor-table registers the thunk switches between, each a
   16-bit limit and a 32-bit base in 8 bytes: the firmware's, then the one
   mixed_mode_enter built. */
	.balign	8
	.globl	thunk32_gdtrs
	.hidden	thunk32_gdtrs
	.type	thunk32_gdtrs, @object
thunk32_gdtrs:
	.quad	0
	.quad	0
	.size	thunk32_gdtrs, . - thunk32_gdtrs

	.section .note.GNU-stack, "", @progbits
