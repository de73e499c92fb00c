/* Stand-ins for the two entries that the PE view names: the PE32+ entry
 * point (64-bit firmware) and the entry of the .compat table (32-bit
 * firmware). The front end behind them does not exist yet, so each one only
 * stops the processor: firmware that starts the file halts here instead of
 * running into bytes that are not code. They go when the real entries and
 * the mixed-mode code take their names.
 *
 * No hand-over entry is stubbed: loader_header.fw_handover_entry stays 0
 * while none exists, so a loader under UEFI does not take that road.
 */

	.section .text.pe_entry_stubs, "ax", @progbits

	.code64
	.globl	pe_image_entry
	.hidden	pe_image_entry
	.type	pe_image_entry, @function
pe_image_entry:
	cli
1:	hlt
	jmp	1b
	.size	pe_image_entry, . - pe_image_entry

	.code32
	.globl	compat_pe_entry_32
	.hidden	compat_pe_entry_32
	.type	compat_pe_entry_32, @function
compat_pe_entry_32:
	cli
1:	hlt
	jmp	1b
	.size	compat_pe_entry_32, . - compat_pe_entry_32
	.code64

	.section .note.GNU-stack, "", @progbits
