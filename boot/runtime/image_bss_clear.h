/* For the entries' assembly only: zeroes the image's zero-initialised area
 * [image_bss, image_bss_end) of the copy the code runs in (the loaded image
 * before the move, the moved one after it). The linker script aligns both
 * bounds to 8 bytes. The direction flag must be clear.
 */
#pragma once

/* 64-bit code: the bounds addressed RIP-relative. Clobbers RAX, RCX and
   RDI. */
.macro clear_image_bss_64
	leaq	image_bss(%rip), %rdi
	leaq	image_bss_end(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq
.endm

/* 32-bit code, which has no RIP-relative addressing: the bounds addressed
   from `base`, a register holding the run-time address of the label
   `anchor`. Clobbers EAX, ECX and EDI. */
.macro clear_image_bss_32 anchor, base
	leal	(image_bss - \anchor)(\base), %edi
	leal	(image_bss_end - \anchor)(\base), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	xorl	%eax, %eax
	rep stosl
.endm
