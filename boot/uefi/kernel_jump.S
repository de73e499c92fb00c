/* The jump into the unpacked kernel on the UEFI routes: no return address,
   the handoff_block in RSI, the stack as it is.

   efi_enter_kernel(entry = RDI, block = RSI) */
	.section .text.efi_enter_kernel, "ax", @progbits
	.code64
	.globl	efi_enter_kernel
	.hidden	efi_enter_kernel
	.type	efi_enter_kernel, @function
efi_enter_kernel:
	jmp	*%rdi
	.size	efi_enter_kernel, . - efi_enter_kernel

	.section .note.GNU-stack, "", @progbits
