/* The image's entry points, not yet written: each one is a stop. A loader
   that enters the image at one of them finds interrupts disabled and the
   processor halted for good; nothing here prepares or boots anything.
   They exist so that the image links with its entries at their fixed
   places (the 32-bit entry at offset 0, the 64-bit entry at 0x200) and
   the continuation of the moved image at the start of the code. */

	.section .head32, "ax", @progbits
	.code32
	.globl	head32_entry
	.hidden	head32_entry
	.type	head32_entry, @function
head32_entry:
	cli
1:	hlt
	jmp	1b
	.size	head32_entry, . - head32_entry

	.section .head64, "ax", @progbits
	.code64
	.globl	head64_entry
	.hidden	head64_entry
	.type	head64_entry, @function
head64_entry:
	cli
1:	hlt
	jmp	1b
	.size	head64_entry, . - head64_entry

	.section .text.head64_after_copy, "ax", @progbits
	.globl	head64_after_copy
	.hidden	head64_after_copy
	.type	head64_after_copy, @function
head64_after_copy:
	cli
1:	hlt
	jmp	1b
	.size	head64_after_copy, . - head64_after_copy

	.section .note.GNU-stack, "", @progbits
