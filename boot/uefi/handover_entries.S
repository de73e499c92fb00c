/* The hand-over entries: a boot loader running under UEFI calls them with a
 * handoff_block it prepared. handover_entry_32 lies at
 * loader_header.fw_handover_entry, handover_entry_64 0x200 bytes further.
 *
 *   handover_entry_32   32-bit protected mode, the firmware's calling
 *                       convention: image handle, system table and block on
 *                       the stack above the return address. Without a
 *                       system table it returns EFI_INVALID_PARAMETER in the
 *                       32-bit encoding; otherwise it goes on in
 *                       mixed_mode_enter.
 *   handover_entry_64   64-bit: RDI = image handle, RSI = system table,
 *                       RDX = block. Goes on in handover_body_64, which
 *                       calls efi_boot_main(handle, system table, block)
 *                       and returns its status to the loader when it
 *                       refused the system table.
 *
 * Unlike the firmware's loader, a boot loader leaves image_bss as it found
 * it: whatever an earlier program wrote there. Both entries clear it before
 * any global is read.
 */

#include "boot/runtime/image_bss_clear.h"
#include "boot/uefi/system_table_check.h"

	.section .text.handover_entries, "ax", @progbits
	.code32
	.globl	handover_entry_32
	.hidden	handover_entry_32
	.type	handover_entry_32, @function
handover_entry_32:
	check_system_table_32 8, 2f		/* return address, handle, table */
	cld
	call	1f
1:	popl	%ebx
	clear_image_bss_32 1b, %ebx
	addl	$4, %esp			/* handle, system table, block remain */
	movl	8(%esp), %edx
	jmp	mixed_mode_enter
2:	movl	$EFI_INVALID_PARAMETER_32, %eax
	ret
	.size	handover_entry_32, . - handover_entry_32

	.org	0x200
	.code64
	.globl	handover_entry_64
	.hidden	handover_entry_64
	.type	handover_entry_64, @function
handover_entry_64:
	jmp	handover_body_64
	.size	handover_entry_64, . - handover_entry_64

	.section .text.handover_body_64, "ax", @progbits
	.globl	handover_body_64
	.hidden	handover_body_64
	.type	handover_body_64, @function
handover_body_64:
	cld
	movq	%rdi, %r8
	movq	%rdx, %r9
	clear_image_bss_64
	movq	%r8, %rdi
	movq	%r9, %rdx
	/* efi_boot_main comes back only after refusing the system table, with
	   the status for the loader in RAX and the callee-saved registers
	   kept; the loader's stack is restored for the return. */
	pushq	%rbp
	movq	%rsp, %rbp
	andq	$-16, %rsp
	call	efi_boot_main
	movq	%rbp, %rsp
	popq	%rbp
	ret
	.size	handover_body_64, . - handover_body_64

	.section .note.GNU-stack, "", @progbits
