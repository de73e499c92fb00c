/* The two entries that UEFI firmware itself calls, named by the PE view:
 *
 *   pe_image_entry      the PE32+ entry point, 64-bit firmware: RCX = image
 *                       handle, RDX = system table (the firmware's calling
 *                       convention); calls efi_boot_main(handle, system
 *                       table, no block).
 *   compat_pe_entry_32  the entry of the .compat table, 32-bit firmware:
 *                       image handle and system table on the stack above the
 *                       return address. Without long mode it returns
 *                       EFI_UNSUPPORTED in the 32-bit encoding; otherwise it
 *                       goes on in mixed_mode_enter with no block.
 *
 * Neither clears anything: the firmware's loader fills the data section
 * beyond its stored bytes, image_bss included, with zeros.
 */

#define EFI_UNSUPPORTED_32	0x80000003
#define CPUID_EXT_MAX		0x80000000
#define CPUID_EXT_FEATURES	0x80000001
#define CPUID_LONG_MODE_BIT	29		/* EDX of 0x80000001 */

	.section .text.efi_entries, "ax", @progbits

	.code64
	.globl	pe_image_entry
	.hidden	pe_image_entry
	.type	pe_image_entry, @function
pe_image_entry:
	andq	$-16, %rsp
	movq	%rcx, %rdi
	movq	%rdx, %rsi
	xorl	%edx, %edx
	call	efi_boot_main
1:	hlt
	jmp	1b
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
3:	addl	$8, %esp			/* the saved EBX and the return address */
	xorl	%edx, %edx			/* no block */
	jmp	mixed_mode_enter
	.size	compat_pe_entry_32, . - compat_pe_entry_32
	.code64

	.section .note.GNU-stack, "", @progbits
