/* For the 32-bit entries' assembly only: whether the word at OFFSET(%esp)
 * names a system table, that is, a non-zero address whose first eight bytes
 * are the signature "IBI SYST". Jumps to FAIL when it does not. An entry
 * that finds no table can call nothing in the firmware: it returns
 * EFI_INVALID_PARAMETER (EFI_INVALID_PARAMETER_32) to its caller.
 * Clobbers EAX.
 */
#pragma once

#define SYSTEM_TABLE_SIGNATURE_LO	0x20494249	/* "IBI " */
#define SYSTEM_TABLE_SIGNATURE_HI	0x54535953	/* "SYST" */
#define EFI_INVALID_PARAMETER_32	0x80000002

.macro check_system_table_32 offset, fail
	movl	\offset(%esp), %eax
	testl	%eax, %eax
	jz	\fail
	cmpl	$SYSTEM_TABLE_SIGNATURE_LO, (%eax)
	jne	\fail
	cmpl	$SYSTEM_TABLE_SIGNATURE_HI, 4(%eax)
	jne	\fail
.endm
