/* For the 64-bit entries' assembly only: zeroes the image's zero-initialised
 * area [image_bss, image_bss_end), addressed RIP-relative, so the copy the
 * code runs in is the one cleared (the loaded image before the move, the
 * moved one after it). The linker script aligns both bounds to 8 bytes.
 * Clobbers RAX, RCX and RDI; the direction flag must be clear.
 */
#pragma once

.macro clear_image_bss_64
	leaq	image_bss(%rip), %rdi
	leaq	image_bss_end(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq
.endm
