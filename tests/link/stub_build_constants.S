/* Stand-ins for the build constants the image build emits, so that the
   runtime links on its own. */
	.section .rodata
	.balign 8
	.globl packed_kernel, packed_kernel_size, unpacked_kernel_size
	.globl kernel_run_size, kernel_text_span, kernel_init_text_offset
	.globl kernel_init_text_span, kernel_relocation_bound
	.hidden packed_kernel, packed_kernel_size, unpacked_kernel_size
	.hidden kernel_run_size, kernel_text_span, kernel_init_text_offset
	.hidden kernel_init_text_span, kernel_relocation_bound
packed_kernel:		.zero 16
packed_kernel_size:	.long 16
unpacked_kernel_size:	.long 0
kernel_run_size:	.quad 0
kernel_text_span:	.quad 0
kernel_init_text_offset: .quad 0
kernel_init_text_span:	.quad 0
kernel_relocation_bound: .quad 0
	.globl kernel_version_text
	.hidden kernel_version_text
kernel_version_text:	.asciz "stub"
	.section .note.GNU-stack,"",@progbits
