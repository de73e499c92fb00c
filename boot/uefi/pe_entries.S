/* The two entries that UEFI firmware itself calls, named by the PE view:
 *
 *   pe_image_entry      the PE32+ entry point, 64-bit firmware: RCX = image
 *                       handle, RDX = system table (the firmware's calling
 *                       convention); calls efi_boot_main(handle, system
 *                       table, no block), and returns its status to the
 *                       firmware when it refused the system table.
 *   compat_pe_entry_32  the entry of the .compat table, 32-bit firmware:
 *                       image handle and system table on the stack above the
 *                       return address. Without long mode it returns
 *                       EFI_UNSUPPORTED in the 32-bit encoding, without a
 *                       system table EFI_INVALID_PARAMETER; otherwise it
 *                       goes on in mixed_mode_enter with no block.
 *
 * Neither clears anything: the firmware's loader fills the data section
 * beyond its stored bytes, image_bss included, with zeros.
 */

#include "boot/uefi/system_table_check.h"

#define EFI_UNSUPPORTED_32	0x80000003
#define CPUID_EXT_MAX		0x80000000
#define CPUID_EXT_FEATURES	0x80000001
#define CPUID_LONG_MODE_BIT	29		/* EDX of 0x80000001 */

	.section .text.pe_entries, "ax", @progbits

	.code64
	.globl	pe_image_entry
	.hidden	pe_image_entry
	.type	pe_image_entry, @function
pe_image_entry:
	/* efi_boot_main comes back only after refusing the system table, with
	   the status for the firmware in RAX: the firmware's callee-saved
	   RDI and RSI, and its stack, are restored for the return. */
	pushq	%rbp
	movq	%rsp, %rbp
	pushq	%rdi
	pushq	%rsi
	andq	$-16, %rsp
	movq	%rcx, %rdi
	movq	%rdx, %rsi
	xorl	%edx, %edx
	call	efi_boot_main
	leaq	-16(%rbp), %rsp
	popq	%rsi
	popq	%rdi
	popq	%rbp
	ret
	.size	pe_image_entry, . - pe_image_entry

	.code32
	.globl	compat_pe_entry_32
	.hidden	compat_pe_entry_32
	.type	compat_pe_entry_32, @function
compat_pe_entry_32:
	pushl	%ebx				/* CPUID writes it; the caller keeps it */
	movl	$CPUID_EXT_MAX, %eax
	cpuid
	cmpl	$CPUID_EXT_FEATURES, %eax
	jb	2f
	movl	$CPUID_EXT_FEATURES, %eax
	cpuid
	btl	$CPUID_LONG_MODE_BIT, %edx
	jc	3f
2:	popl	%ebx
	movl	$EFI_UNSUPPORTED_32, %eax
	ret
3:	check_system_table_32 12, 4f		/* EBX, return address, handle, table */
	addl	$8, %esp			/* the saved EBX and the return address */
	xorl	%edx, %edx			/* no block */
	jmp	mixed_mode_enter
4:	popl	%ebx
	movl	$EFI_INVALID_PARAMETER_32, %eax
	ret
	.size	compat_pe_entry_32, . - compat_pe_entry_32
	.code64

	.section .note.GNU-stack, "", @progbits
