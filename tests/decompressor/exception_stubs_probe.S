/* The boot exception stubs, assembled once more for the host test and run
   there in user mode (IRETQ to the same privilege level is allowed).

   The stubs are renamed (the host library has stand-ins under their own
   names) and all four call the test's recording handler instead of the
   image's handlers. */

#define pf_entry_stub		probe_pf_entry_stub
#define nmi_entry_stub		probe_nmi_entry_stub
#define vc_entry_stub_early	probe_vc_entry_stub_early
#define vc_entry_stub		probe_vc_entry_stub
#define _ZN4boot22handle_boot_page_faultEPNS_15boot_trap_frameEm	probe_stub_handler
#define _ZN4boot18count_spurious_nmiEPNS_15boot_trap_frameEm		probe_stub_handler
#define _ZN4boot15handle_vc_earlyEPNS_15boot_trap_frameEm		probe_stub_handler
#define _ZN4boot14handle_vc_ghcbEPNS_15boot_trap_frameEm		probe_stub_handler

#include "boot/decompressor/exception_stubs.S"

/* probe_enter_stub(in, out, stub, push_error_code, error_code)
     rdi: 15 register values in boot_trap_frame order (r15 ... rdi), loaded
          into the registers before the stub is entered
     rsi: 17 words stored after the stub's IRETQ: the 15 registers in the
          same order, then RSP minus the RSP before the simulated exception
          (0 when the stub dropped exactly what was pushed), then RFLAGS
     rdx: the stub
     rcx: 1 to push error_code (r8) as the processor does for #PF and #VC
   The simulated exception frame carries RFLAGS with the direction flag
   set, so the test can see that the stub clears it for the handler and
   that IRETQ restores it. The handler may redirect rip to
   probe_alternate_return, which records that it was taken. */
	.text
	.globl	probe_enter_stub
	.type	probe_enter_stub, @function
probe_enter_stub:
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	pushq	%rsi			/* out, found again after IRETQ */
	movq	%rsp, probe_saved_rsp(%rip)
	movq	%rdx, probe_target(%rip)

	movq	%rsp, %rax
	movq	%ss, %r9
	pushq	%r9			/* ss */
	pushq	%rax			/* rsp */
	pushfq
	orq	$0x400, (%rsp)		/* rflags with DF set */
	movq	%cs, %r9
	pushq	%r9			/* cs */
	leaq	1f(%rip), %r9
	pushq	%r9			/* rip */
	testq	%rcx, %rcx
	jz	2f
	pushq	%r8			/* error code */
2:
	movq	0x00(%rdi), %r15
	movq	0x08(%rdi), %r14
	movq	0x10(%rdi), %r13
	movq	0x18(%rdi), %r12
	movq	0x20(%rdi), %rbp
	movq	0x28(%rdi), %rbx
	movq	0x30(%rdi), %r11
	movq	0x38(%rdi), %r10
	movq	0x40(%rdi), %r9
	movq	0x48(%rdi), %r8
	movq	0x50(%rdi), %rax
	movq	0x58(%rdi), %rcx
	movq	0x60(%rdi), %rdx
	movq	0x68(%rdi), %rsi
	movq	0x70(%rdi), %rdi
	jmp	*probe_target(%rip)

1:	/* back from IRETQ: every register as the stub restored it */
	pushfq
	pushq	%rdi
	movq	16(%rsp), %rdi		/* out */
	movq	%r15, 0x00(%rdi)
	movq	%r14, 0x08(%rdi)
	movq	%r13, 0x10(%rdi)
	movq	%r12, 0x18(%rdi)
	movq	%rbp, 0x20(%rdi)
	movq	%rbx, 0x28(%rdi)
	movq	%r11, 0x30(%rdi)
	movq	%r10, 0x38(%rdi)
	movq	%r9, 0x40(%rdi)
	movq	%r8, 0x48(%rdi)
	movq	%rax, 0x50(%rdi)
	movq	%rcx, 0x58(%rdi)
	movq	%rdx, 0x60(%rdi)
	movq	%rsi, 0x68(%rdi)
	popq	%rax
	movq	%rax, 0x70(%rdi)	/* rdi */
	popq	%rax
	movq	%rax, 0x80(%rdi)	/* rflags */
	cld
	movq	%rsp, %rax
	subq	probe_saved_rsp(%rip), %rax
	movq	%rax, 0x78(%rdi)	/* rsp difference */
	movq	probe_saved_rsp(%rip), %rsp
	popq	%rsi
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	ret
	.size	probe_enter_stub, . - probe_enter_stub

	.globl	probe_alternate_return
	.type	probe_alternate_return, @function
probe_alternate_return:
	movq	$1, probe_alternate_taken(%rip)
	jmp	1b
	.size	probe_alternate_return, . - probe_alternate_return

	.data
	.balign	8
probe_saved_rsp:	.quad 0
probe_target:		.quad 0
	.globl	probe_alternate_taken
probe_alternate_taken:	.quad 0

	.section .note.GNU-stack, "", @progbits
