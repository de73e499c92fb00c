/* SEV support of the 32-bit entry: a 32-bit exception table whose only gate
   answers CPUID under SEV-ES, the encryption-bit position, and the check
   that memory written with paging off reads back unchanged through the
   entry's new page tables.

   Calling convention (head32_entry is the only caller of the three entry
   symbols): flat 32-bit protected mode, CS 0x08 and data segments 0x18 of
   head_gdt (base 0, limit 4 GiB), paging off, interrupts off, direction
   flag clear, a usable stack. No arguments; the result, if any, in EAX.
   EBX, ESI, EDI and EBP are preserved; EAX, ECX, EDX and the flags are not.
   Every routine finds its data by its own run-time position, so the image
   may be loaded anywhere below 4 GiB.

     install_idt_32     -> nothing. Writes the #VC gate (vector 29) and
                           loads head_idt32. Call it before the first CPUID.
     sev_cbit_position  -> EAX = encryption-bit position (32..51), or 0 when
                           SEV is not active. A position the 32-bit entry
                           cannot set in an entry's high word (below 32) or
                           that no page-table entry has (above 51) never
                           returns: HLT forever, without a message.
     verify_cbit_32     -> nothing, or HLT forever with paging left on. Call
                           it with CR3, CR4.PAE and EFER.LME already set for
                           the new tables and paging still off; it does
                           nothing when the low half of sev_status_word is 0.

   The two helpers below take their arguments in registers; only the code in
   this file calls them. */

#include "boot/confidential/sev_head32_defs.h"

/* VMGEXIT (f3 0f 01 d9), spelled out for assemblers that lack the name. */
#define VMGEXIT	.byte 0xf3, 0x0f, 0x01, 0xd9

	.section .text.sev_head32, "ax", @progbits
	.code32

/* install_idt_32: vector 29 of head_idt32 := gate to vc_handler_32; the
   table's run-time address into head_idt32_pointer; LIDT. */
	.globl	install_idt_32
	.hidden	install_idt_32
	.type	install_idt_32, @function
install_idt_32:
	pushl	%ebx
	call	1f
1:	popl	%ebx
	leal	(vc_handler_32 - 1b)(%ebx), %eax
	movl	$VC_VECTOR, %edx
	leal	(head_idt32 - 1b)(%ebx), %ecx
	call	write_idt_gate_32
	leal	(head_idt32 - 1b)(%ebx), %eax
	movl	%eax, (head_idt32_pointer + 2 - 1b)(%ebx)
	lidt	(head_idt32_pointer - 1b)(%ebx)
	popl	%ebx
	ret
	.size	install_idt_32, . - install_idt_32

/* write_idt_gate_32: EAX = handler address, EDX = vector, ECX = table base.
   Writes a 32-bit interrupt gate: low word (handler & 0xffff) | 0x08 << 16,
   high word (handler & 0xffff0000) | 0x8e00 (present, DPL 0, type 0xe).
   Clobbers EAX and ECX. */
	.type	write_idt_gate_32, @function
write_idt_gate_32:
	pushl	%ebx
	leal	(%ecx,%edx,8), %ecx
	movl	%eax, %ebx
	andl	$0x0000ffff, %ebx
	orl	$(0x08 << 16), %ebx
	movl	%ebx, (%ecx)
	andl	$0xffff0000, %eax
	orl	$0x8e00, %eax
	movl	%eax, 4(%ecx)
	popl	%ebx
	ret
	.size	write_idt_gate_32, . - write_idt_gate_32

/* sev_cbit_position: CPUID 0x80000000 must reach leaf 0x8000001f, whose EAX
   bit 1 must report SEV, and SEV_STATUS bit 0 must say SEV is active; then
   EBX bits 5:0 of leaf 0x8000001f are the position. Under SEV-ES both CPUID
   instructions trap to vc_handler_32. */
	.globl	sev_cbit_position
	.hidden	sev_cbit_position
	.type	sev_cbit_position, @function
sev_cbit_position:
	pushl	%ebx
	movl	$0x80000000, %eax
	xorl	%ecx, %ecx
	cpuid
	cmpl	$0x8000001f, %eax
	jb	.Lno_sev
	movl	$0x8000001f, %eax
	xorl	%ecx, %ecx
	cpuid
	testl	$0x2, %eax
	jz	.Lno_sev
	andl	$0x3f, %ebx
	movl	$MSR_SEV_STATUS, %ecx
	rdmsr
	testl	$0x1, %eax
	jz	.Lno_sev
	/* The entry adds 1 << (position - 32) to each entry's high word: a
	   position below 32 would be a negative shift, one above 51 no
	   physical-address bit. */
	cmpl	$32, %ebx
	jb	.Lbad_position
	cmpl	$51, %ebx
	ja	.Lbad_position
	movl	%ebx, %eax
	popl	%ebx
	ret
.Lno_sev:
	xorl	%eax, %eax
	popl	%ebx
	ret
.Lbad_position:
	hlt
	jmp	.Lbad_position
	.size	sev_cbit_position, . - sev_cbit_position

/* ghcb_msr_cpuid_32: EAX = register index (0 EAX, 1 EBX, 2 ECX, 3 EDX),
   EDX = CPUID leaf. One CPUID Request through the GHCB MSR protocol.
   Returns EAX = 0 and EDX = the register's value when the reply's low half
   has bits 29:12 clear and code 0x005, else EAX = -1. Clobbers ECX. */
	.type	ghcb_msr_cpuid_32, @function
ghcb_msr_cpuid_32:
	shll	$30, %eax
	orl	$GHCB_CPUID_REQUEST, %eax
	movl	$MSR_GHCB, %ecx
	wrmsr
	VMGEXIT
	rdmsr
	testl	$0x3ffff000, %eax
	jnz	1f
	andl	$0xfff, %eax
	cmpl	$GHCB_CPUID_RESPONSE, %eax
	jne	1f
	xorl	%eax, %eax
	ret
1:	movl	$-1, %eax
	ret
	.size	ghcb_msr_cpuid_32, . - ghcb_msr_cpuid_32

/* vc_handler_32: the #VC gate of head_idt32. The processor pushed EFLAGS,
   CS, EIP and the error code (the exit code); only CPUID (exit code 0x72)
   is served, each register asked for through the GHCB MSR protocol (which
   carries no sub-leaf). Anything else ends the guest. */
	.type	vc_handler_32, @function
vc_handler_32:
	pushl	%eax
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	pushl	%esi
	/* 0 ESI, 4 EDX, 8 ECX, 12 EBX, 16 EAX, 20 error code, 24 EIP, 28 CS,
	   32 EFLAGS. The interrupted CPUID's leaf is the saved EAX. */
	cmpl	$EXIT_CODE_CPUID, 20(%esp)
	jne	.Lvc_fail
	movl	16(%esp), %esi

	xorl	%eax, %eax
	movl	%esi, %edx
	call	ghcb_msr_cpuid_32
	testl	%eax, %eax
	jnz	.Lvc_fail
	movl	%edx, 16(%esp)

	movl	$1, %eax
	movl	%esi, %edx
	call	ghcb_msr_cpuid_32
	testl	%eax, %eax
	jnz	.Lvc_fail
	movl	%edx, 12(%esp)

	movl	$2, %eax
	movl	%esi, %edx
	call	ghcb_msr_cpuid_32
	testl	%eax, %eax
	jnz	.Lvc_fail
	movl	%edx, 8(%esp)

	movl	$3, %eax
	movl	%esi, %edx
	call	ghcb_msr_cpuid_32
	testl	%eax, %eax
	jnz	.Lvc_fail
	movl	%edx, 4(%esp)

	/* The entry relies on these two answers: a hypervisor that denies
	   what SEV-ES implies is not believed. */
	cmpl	$0x80000000, %esi
	jne	1f
	cmpl	$0x8000001f, 16(%esp)
	jb	.Lvc_fail
1:	cmpl	$0x8000001f, %esi
	jne	2f
	testl	$0x2, 16(%esp)
	jz	.Lvc_fail
2:	popl	%esi
	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	addl	$4, %esp		/* the error code */
	addl	$2, (%esp)		/* past CPUID (0f a2) */
	iret

.Lvc_fail:
	movl	$MSR_GHCB, %ecx
	movl	$GHCB_TERMINATE_GENERAL, %eax
	xorl	%edx, %edx
	wrmsr
	VMGEXIT
	hlt
	jmp	.Lvc_fail
	.size	vc_handler_32, . - vc_handler_32

/* verify_cbit_32: two random words into cbit_probe_slot with paging off,
   then paging on (CR0 = PG | PE) with the caller's tables and the words
   read back through them. Equal: paging off again, return. */
	.globl	verify_cbit_32
	.hidden	verify_cbit_32
	.type	verify_cbit_32, @function
verify_cbit_32:
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	call	1f
1:	popl	%ebx
	cmpl	$0, (sev_status_word - 1b)(%ebx)
	je	.Lcbit_done
2:	rdrand	%esi
	jnc	2b
3:	rdrand	%edi
	jnc	3b
	movl	%esi, (cbit_probe_slot - 1b)(%ebx)
	movl	%edi, (cbit_probe_slot + 4 - 1b)(%ebx)
	movl	%cr0, %edx
	movl	$0x80000001, %eax
	movl	%eax, %cr0
	cmpl	(cbit_probe_slot - 1b)(%ebx), %esi
	jne	.Lcbit_fail
	cmpl	(cbit_probe_slot + 4 - 1b)(%ebx), %edi
	jne	.Lcbit_fail
	movl	%edx, %cr0
.Lcbit_done:
	popl	%edi
	popl	%esi
	popl	%ebx
	ret
.Lcbit_fail:
	hlt
	jmp	.Lcbit_fail
	.size	verify_cbit_32, . - verify_cbit_32

/* The 32-bit exception table: 32 gates, all not present in the image, and
   the LIDT operand {limit 0xff, base}. Stored data, since the loaded image's
   zero-initialised area is not cleared before the 32-bit entry runs. */
	.section .data.head_idt32, "aw", @progbits
	.balign	8
	.type	head_idt32, @object
head_idt32:
	.fill	32 * 8, 1, 0
	.size	head_idt32, . - head_idt32

	.balign	2
	.type	head_idt32_pointer, @object
head_idt32_pointer:
	.word	32 * 8 - 1
	.long	0
	.size	head_idt32_pointer, . - head_idt32_pointer

	.section .note.GNU-stack, "", @progbits
