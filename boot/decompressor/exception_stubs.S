/* Entry stubs of the boot exception table (exceptions.h).

   Each stub builds a boot_trap_frame on the interrupted stack (no stack
   switch), calls its C++ handler with (frame, error code), restores every
   general register from the frame (the #VC handlers change some of them and
   rip), drops the error code and returns with IRETQ. The frame, lowest
   address first: r15 r14 r13 r12 rbp rbx r11 r10 r9 r8 rax rcx rdx rsi rdi,
   error code, then the processor's rip cs rflags rsp ss.

   The handlers are C++ functions of namespace boot, named here by their
   mangled names:
     void handle_boot_page_fault(boot_trap_frame*, u64)
     void count_spurious_nmi(boot_trap_frame*, u64)
     void handle_vc_early(boot_trap_frame*, u64)
     void handle_vc_ghcb(boot_trap_frame*, u64)

   The code is position-independent: the calls are PC-relative and the
   gates that point here are written at run time. */

#define FRAME_ERROR_CODE 0x78

#define HANDLE_BOOT_PAGE_FAULT	_ZN4boot22handle_boot_page_faultEPNS_15boot_trap_frameEm
#define COUNT_SPURIOUS_NMI	_ZN4boot18count_spurious_nmiEPNS_15boot_trap_frameEm
#define HANDLE_VC_EARLY		_ZN4boot15handle_vc_earlyEPNS_15boot_trap_frameEm
#define HANDLE_VC_GHCB		_ZN4boot14handle_vc_ghcbEPNS_15boot_trap_frameEm

	.hidden	HANDLE_BOOT_PAGE_FAULT
	.hidden	COUNT_SPURIOUS_NMI
	.hidden	HANDLE_VC_EARLY
	.hidden	HANDLE_VC_GHCB

	.text
	.code64

/* push_error_code: 1 for a vector on which the processor pushes none. */
.macro	boot_exception_stub name, handler, push_error_code
	.globl	\name
	.hidden	\name
	.type	\name, @function
	.balign	16
\name:
	.if	\push_error_code
	pushq	$0
	.endif
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15

	movq	%rsp, %rdi			/* the boot_trap_frame */
	movq	FRAME_ERROR_CODE(%rsp), %rsi	/* its error code */
	/* The handler expects the calling convention's 16-byte stack
	   alignment and a clear direction flag; IRETQ restores the
	   interrupted flags. RBX is preserved by the handler and its saved
	   value is in the frame. */
	movq	%rsp, %rbx
	andq	$-16, %rsp
	cld
	call	\handler
	movq	%rbx, %rsp

	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	addq	$8, %rsp			/* the error code */
	iretq
	.size	\name, . - \name
.endm

	boot_exception_stub pf_entry_stub, HANDLE_BOOT_PAGE_FAULT, 0
	boot_exception_stub nmi_entry_stub, COUNT_SPURIOUS_NMI, 1
	boot_exception_stub vc_entry_stub_early, HANDLE_VC_EARLY, 0
	boot_exception_stub vc_entry_stub, HANDLE_VC_GHCB, 0

	.section .note.GNU-stack, "", @progbits
