/* call_firmware_32: the call of 32-bit firmware from the 64-bit front end
   (see boot/runtime/machine.h for its contract).

   Only the 32-bit firmware entry, which also switches firmware_is_64bit to
   0, makes the firmware-call layer take this road. Until that entry and the
   thunk's 32-bit half are part of the image nothing can reach it, so what
   stands here is a stop: should it ever be reached it halts with interrupts
   off rather than return a status the firmware never gave. */

	.text
	.code64
	.balign	16
	.globl	call_firmware_32
	.hidden	call_firmware_32
	.type	call_firmware_32, @function
call_firmware_32:
	cli
1:	hlt
	jmp	1b
	.size	call_firmware_32, . - call_firmware_32

	.section .note.GNU-stack, "", @progbits
