/* The test kernel's entry and its low-level pieces.
 *
 * The kernel is entered in 64-bit mode on an identity map, at an unknown
 * 2 MiB-aligned physical address, with RSI = the boot parameter block. The
 * entry code trusts none of that beyond "we are executing": it records the
 * state it was handed, finds where it was placed from its own RIP, learns the
 * virtual address it was relocated for from a word the relocation must have
 * fixed up, builds its own page tables (the kernel's virtual range over its
 * physical bytes, plus an identity map of the first 4 GiB and of its own
 * physical range, wherever that lies) at the paging depth in force, and
 * continues at virtual addresses on its own stack, GDT and IDT. Until the
 * jump everything is reached RIP-relative, so it runs wherever it was
 * placed. Whatever else the kernel reads later (the block, the command line,
 * the initial RAM disk, the records) it maps onto itself on demand through
 * map_identity, from a small pool of tables.
 */
#include "tests/kernel/entry_state.h"

#define PAGE_TABLE_LINK 0x003      /* present, writable */
#define PAGE_LARGE 0x083           /* present, writable, 2 MiB page */
#define PAGE_PRESENT 0x001
#define PAGE_SIZE_BIT 0x080
#define PAGE_ADDRESS_MASK 0x000ffffffffff000
#define TWO_MIB 0x200000
#define FOUR_GIB 0x100000000
/* Tables for the identity map: the first 4 GiB take 5 (6 with 5-level
   paging), every further GiB reached one more, and every further 512 GiB
   one more again. */
#define PT_POOL_PAGES 32
#define CR4_PGE 0x80
#define CR4_LA57_BIT 12
#define MSR_EFER 0xc0000080

#define COM1 0x3f8
#define EXIT_PORT 0xf4
#define EXIT_FAIL 0x11

	.section .init.text, "ax", @progbits
	.code64
	.globl kernel_entry
	.type kernel_entry, @function
kernel_entry:
	/* Record the hand-over before anything changes it. No stack yet: the
	   one we were given may be anywhere. The time-stamp counter first, for
	   the boot-cost figures (RDTSC changes only RAX and RDX). */
	rdtsc
	movl %eax, kernel_entry_state+ENTRY_TSC(%rip)
	movl %edx, kernel_entry_state+ENTRY_TSC+4(%rip)
	movq %rsi, kernel_entry_state+ENTRY_BLOCK(%rip)
	movq %rsp, kernel_entry_state+ENTRY_RSP(%rip)
	sidt kernel_entry_state+ENTRY_IDTR(%rip)
	sgdt kernel_entry_state+ENTRY_GDTR(%rip)
	movq %cr3, %rax
	movq %rax, kernel_entry_state+ENTRY_CR3(%rip)
	movq %cr4, %rax
	movq %rax, kernel_entry_state+ENTRY_CR4(%rip)
	leaq entry_scratch_stack_top(%rip), %rsp
	pushfq
	popq %rax
	movq %rax, kernel_entry_state+ENTRY_RFLAGS(%rip)
	cli
	cld
	/* Whether no-execute bits count in the tables we were handed. */
	movl $MSR_EFER, %ecx
	rdmsr
	movl %eax, kernel_entry_state+ENTRY_EFER(%rip)
	movl %edx, kernel_entry_state+ENTRY_EFER+4(%rip)

	/* Where we were placed: the physical address of our first byte. */
	leaq _text(%rip), %r12
	movq %r12, kernel_entry_state+ENTRY_PHYS_BASE(%rip)
	testl $(TWO_MIB - 1), %r12d
	jnz fail_phys_alignment

	/* Our stack and page tables live in the initialised data: the image
	   has written those bytes, so the map we were handed covers them. The
	   zero-initialised area need not be mapped yet; it is cleared once our
	   own tables are in force. */
	leaq boot_stack_top(%rip), %rsp

	/* The virtual address we run at: virt_probe holds the link address of
	   kernel_entry plus the relocation delta. */
	movq virt_probe(%rip), %rax
	leaq kernel_entry(%rip), %rbx
	subq %r12, %rbx
	subq %rbx, %rax
	movq %rax, %r13
	movq %rax, kernel_entry_state+ENTRY_VIRT_BASE(%rip)
	testl $(TWO_MIB - 1), %eax
	jnz fail_virt_alignment

	/* Run size, rounded up to whole 2 MiB pages. */
	leaq _end(%rip), %r14
	subq %r12, %r14
	addq $(TWO_MIB - 1), %r14
	andq $-TWO_MIB, %r14

	/* The whole virtual range must lie in the top 2 GiB, where the kernel
	   code model can address it and two page directories map it. */
	movabsq $KERNEL_VIRTUAL_MAP_BASE, %rcx
	cmpq %rcx, %r13
	jb fail_virt_range
	movq %r13, %rcx
	negq %rcx                    /* bytes from the base to the top of memory */
	cmpq %rcx, %r14
	ja fail_virt_range

	/* Page tables. With 4-level paging pt_top is the level-4 table and its
	   entry 511 leads to the kernel's mapping; with 5-level paging pt_top
	   is the level-5 table, its entry 511 leads to pt_level4 and that
	   one's entry 511 to the kernel's mapping. The lower half is the
	   identity map, built by map_identity from the pool. */
	leaq pt_top(%rip), %rdi
	movq kernel_entry_state+ENTRY_CR4(%rip), %rax
	btq $CR4_LA57_BIT, %rax
	jnc 1f
	leaq pt_level4+PAGE_TABLE_LINK(%rip), %rax
	movq %rax, 511*8(%rdi)
	leaq pt_level4(%rip), %rdi
1:	leaq pt_pdpt_high+PAGE_TABLE_LINK(%rip), %rax
	movq %rax, 511*8(%rdi)

	/* Identity map: the first 4 GiB, and our own physical range, which the
	   code below runs on through the switch of page tables. */
	xorl %edi, %edi
	movabsq $FOUR_GIB, %rsi
	call map_identity
	testq %rax, %rax
	jz fail_low_identity
	movq %r12, %rdi
	leaq (%r12,%r14), %rsi
	call map_identity
	testq %rax, %rax
	jz fail_phys_range

	/* Kernel mapping: level-3 entries 510 and 511 cover the top 2 GiB with
	   two consecutive page directories; fill the run size from the first
	   slot of our virtual base. */
	leaq pt_pdpt_high(%rip), %rdi
	leaq pt_pd_high+PAGE_TABLE_LINK(%rip), %rax
	movq %rax, 510*8(%rdi)
	addq $4096, %rax
	movq %rax, 511*8(%rdi)
	movq %r13, %rax
	movabsq $KERNEL_VIRTUAL_MAP_BASE, %rcx
	subq %rcx, %rax
	shrq $21, %rax
	leaq pt_pd_high(%rip), %rdi
	leaq (%rdi,%rax,8), %rdi
	leaq PAGE_LARGE(%r12), %rax
	movq %r14, %rcx
	shrq $21, %rcx
4:	movq %rax, (%rdi)
	addq $8, %rdi
	addq $TWO_MIB, %rax
	decq %rcx
	jnz 4b

	leaq pt_top(%rip), %rax
	movq %rax, %cr3
	/* Global translations survive a CR3 load: drop them too. */
	movq %cr4, %rax
	testq $CR4_PGE, %rax
	jz 5f
	movq %rax, %rcx
	andq $~CR4_PGE, %rcx
	movq %rcx, %cr4
	movq %rax, %cr4
5:
	/* Nobody clears the zero-initialised area for us. Our own identity map
	   covers it now. */
	leaq __bss_start(%rip), %rdi
	leaq __bss_end(%rip), %rcx
	subq %rdi, %rcx
	shrq $3, %rcx
	xorl %eax, %eax
	rep stosq

	/* Over to the virtual addresses: from here on a wrong relocation is
	   fatal (or caught by the checks). */
	movq %r13, %rbp
	subq %r12, %rbp              /* virtual minus physical */
	addq %rbp, %rsp
	leaq kernel_virtual_entry(%rip), %rax
	addq %rbp, %rax
	jmp *%rax
	.size kernel_entry, . - kernel_entry

fail_phys_alignment:
	leaq msg_phys_alignment(%rip), %rsi
	jmp early_fail
fail_virt_alignment:
	leaq msg_virt_alignment(%rip), %rsi
	jmp early_fail
fail_virt_range:
	leaq msg_virt_range(%rip), %rsi
	jmp early_fail
fail_phys_range:
	leaq msg_phys_range(%rip), %rsi
	jmp early_fail
fail_low_identity:
	leaq msg_low_identity(%rip), %rsi
	jmp early_fail

/* u64 map_identity(u64 start, u64 end): maps the 2 MiB pages that meet
   [start, end) onto themselves in our tables, taking tables from the pool as
   needed. Returns 1, or 0 when a part lies beyond reach (the processor's
   physical width, or the lower half of the linear space at the depth in
   force: an identity address must be a canonical one) or the pool ran out;
   pages mapped before the failure stay mapped. Runs before the switch (at
   physical addresses, on the map we were handed) and after it (at virtual
   ones): the tables are reached RIP-relative, and where they are reached
   differs from their physical address by where _text runs less phys_base.
   Keeps the registers the System V convention keeps, so the C++ part calls
   it too. */
	.globl map_identity
	.type map_identity, @function
map_identity:
	pushq %rbx
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movq %rdi, %r12              /* the next page */
	movq %rsi, %r13              /* the end */
	cmpq %r12, %r13
	jbe .Lmap_ok

	/* The reach: 2 to the physical width (36 bits without the leaf that
	   reports it), and at most 2^47 (2^56 with 5-level paging). */
	movl $0x80000000, %eax
	cpuid
	movl $36, %r8d
	cmpl $0x80000008, %eax
	jb 1f
	movl $0x80000008, %eax
	cpuid
	movzbl %al, %r8d
1:	movl $47, %r9d
	movq kernel_entry_state+ENTRY_CR4(%rip), %rax
	btq $CR4_LA57_BIT, %rax
	jnc 2f
	movl $56, %r9d
2:	cmpl %r9d, %r8d
	cmoval %r9d, %r8d
	movl %r8d, %ecx
	movl $1, %eax
	shlq %cl, %rax
	cmpq %rax, %r13
	ja .Lmap_fail

	leaq _text(%rip), %r14
	subq kernel_entry_state+ENTRY_PHYS_BASE(%rip), %r14  /* reached minus physical */
	andq $-TWO_MIB, %r12
	xorl %r15d, %r15d            /* whether an entry was added */
.Lmap_page:
	leaq pt_top(%rip), %rdi
	movl $39, %ecx               /* the top table's index shift */
	movq kernel_entry_state+ENTRY_CR4(%rip), %rax
	btq $CR4_LA57_BIT, %rax
	jnc .Lmap_level
	movl $48, %ecx
.Lmap_level:                     /* %rdi: the table as reached; %ecx: its shift */
	movq %r12, %rax
	shrq %cl, %rax
	andl $511, %eax
	leaq (%rdi,%rax,8), %rsi     /* the entry for this page */
	movq (%rsi), %rax
	cmpl $21, %ecx
	je .Lmap_leaf
	testq $PAGE_PRESENT, %rax
	jnz 3f
	movq pt_pool_used(%rip), %rax
	cmpq $PT_POOL_PAGES, %rax
	jae .Lmap_fail
	incq pt_pool_used(%rip)
	shlq $12, %rax
	leaq pt_pool(%rip), %rdx
	addq %rdx, %rax
	subq %r14, %rax              /* the new table's physical address */
	orq $PAGE_TABLE_LINK, %rax
	movq %rax, (%rsi)
	movl $1, %r15d
	jmp 4f
3:	testq $PAGE_SIZE_BIT, %rax    /* a large page above the leaves: not ours */
	jnz .Lmap_fail
4:	movabsq $PAGE_ADDRESS_MASK, %rdx
	andq %rdx, %rax
	leaq (%rax,%r14), %rdi
	subl $9, %ecx
	jmp .Lmap_level
.Lmap_leaf:
	testq $PAGE_PRESENT, %rax
	jz 5f
	/* Mapped already: only onto itself. */
	movabsq $(PAGE_ADDRESS_MASK | PAGE_SIZE_BIT), %rdx
	andq %rdx, %rax
	leaq PAGE_SIZE_BIT(%r12), %rdx
	cmpq %rdx, %rax
	jne .Lmap_fail
	jmp 6f
5:	leaq PAGE_LARGE(%r12), %rax
	movq %rax, (%rsi)
	movl $1, %r15d
6:	addq $TWO_MIB, %r12
	cmpq %r13, %r12
	jb .Lmap_page
	/* Entries went from absent to present, which needs no invalidation;
	   reloading CR3 costs little and leaves no doubt. */
	testl %r15d, %r15d
	jz .Lmap_ok
	movq %cr3, %rax
	movq %rax, %cr3
.Lmap_ok:
	movl $1, %eax
	jmp 7f
.Lmap_fail:
	xorl %eax, %eax
7:	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbx
	ret
	.size map_identity, . - map_identity

/* Print the line at %rsi on COM1 and stop QEMU with the failure status.
   Runs before the switch, on the identity map. */
early_fail:
	leaq entry_scratch_stack_top(%rip), %rsp
	call early_serial_init
	movq %rsi, %rdi
	call early_serial_puts
	movb $EXIT_FAIL, %al
	outb %al, $EXIT_PORT
6:	cli
	hlt
	jmp 6b

/* %rbx: the first probe_record whose field is wrong. */
relocation_mismatch:
	call early_serial_init
	leaq msg_reloc_site(%rip), %rdi
	call early_serial_puts
	movq PROBE_SITE(%rbx), %rdi
	call early_put_hex
	leaq msg_reloc_gives(%rip), %rdi
	call early_serial_puts
	movq PROBE_VALUE(%rbx), %rdi
	call early_put_hex
	leaq msg_reloc_expected(%rip), %rdi
	call early_serial_puts
	movq PROBE_EXPECTED(%rbx), %rdi
	call early_put_hex
	leaq msg_newline(%rip), %rdi
	call early_serial_puts
	movb $EXIT_FAIL, %al
	outb %al, $EXIT_PORT
11:	cli
	hlt
	jmp 11b

/* Print %rdi as 0x and 16 hex digits. Clobbers %rax, %rcx, %rdx, %rdi,
   %r8, %r9, %r10. */
early_put_hex:
	subq $32, %rsp
	movw $0x7830, (%rsp)         /* "0x" */
	leaq 2(%rsp), %r9
	movq %rdi, %r10
	movl $16, %ecx
	leaq hex_digits(%rip), %rdx
1:	rolq $4, %r10
	movl %r10d, %eax
	andl $0xf, %eax
	movb (%rdx,%rax), %al
	movb %al, (%r9)
	incq %r9
	decl %ecx
	jnz 1b
	movb $0, (%r9)
	movq %rsp, %rdi
	call early_serial_puts
	addq $32, %rsp
	ret

/* 115200 8N1, no interrupts, FIFOs on. Clobbers %rax, %rdx. */
early_serial_init:
	movw $(COM1 + 1), %dx
	xorl %eax, %eax
	outb %al, %dx
	movw $(COM1 + 3), %dx
	movb $0x80, %al
	outb %al, %dx
	movw $(COM1 + 0), %dx
	movb $1, %al
	outb %al, %dx
	movw $(COM1 + 1), %dx
	xorl %eax, %eax
	outb %al, %dx
	movw $(COM1 + 3), %dx
	movb $0x03, %al
	outb %al, %dx
	movw $(COM1 + 2), %dx
	movb $0xc7, %al
	outb %al, %dx
	movw $(COM1 + 4), %dx
	movb $0x03, %al
	outb %al, %dx
	ret

/* Write the NUL-terminated text at %rdi; a bounded wait for an empty
   transmitter per byte. Clobbers %rax, %rcx, %rdx, %rdi, %r8. */
early_serial_puts:
1:	movb (%rdi), %cl
	testb %cl, %cl
	jz 3f
	movl $0x100000, %r8d
	movw $(COM1 + 5), %dx
2:	inb %dx, %al
	testb $0x20, %al
	jnz 4f
	decl %r8d
	jnz 2b
4:	movw $COM1, %dx
	movb %cl, %al
	outb %al, %dx
	incq %rdi
	jmp 1b
3:	ret

/* First code at virtual addresses: our own descriptor tables, then C++. */
kernel_virtual_entry:
	leaq kernel_gdt(%rip), %rax
	subq $16, %rsp
	movw $(kernel_gdt_end - kernel_gdt - 1), (%rsp)
	movq %rax, 2(%rsp)
	lgdt (%rsp)
	addq $16, %rsp
	pushq $KERNEL_CS
	leaq 7f(%rip), %rax
	pushq %rax
	lretq
7:	movl $KERNEL_DS, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %ss
	xorl %eax, %eax
	movl %eax, %fs
	movl %eax, %gs

	/* Every vector leads to a stub that reports it. */
	leaq kernel_idt(%rip), %rdi
	leaq exception_stubs(%rip), %rsi
	movl $256, %ecx
8:	movq %rsi, %rax
	movw %ax, (%rdi)
	movw $KERNEL_CS, 2(%rdi)
	movw $0x8e00, 4(%rdi)        /* present 64-bit interrupt gate, IST 0 */
	shrq $16, %rax
	movw %ax, 6(%rdi)
	shrq $16, %rax
	movl %eax, 8(%rdi)
	movl $0, 12(%rdi)
	addq $16, %rdi
	addq $16, %rsi
	decl %ecx
	jnz 8b
	leaq kernel_idt(%rip), %rax
	subq $16, %rsp
	movw $(256 * 16 - 1), (%rsp)
	movq %rax, 2(%rsp)
	lidt (%rsp)
	addq $16, %rsp

	/* Check the relocation probes before any compiled code runs: that code
	   reaches its strings and globals through relocated fields, so with a
	   wrong relocation it could not even report. */
	subq $(PROBE_CAPACITY * PROBE_RECORD_SIZE), %rsp
	movq %rsp, %rdi
	xorl %esi, %esi
	call collect_reloc_probes
	movq %rax, %rcx
	movq %rsp, %rbx
10:	movq PROBE_VALUE(%rbx), %rax
	cmpq PROBE_EXPECTED(%rbx), %rax
	jne relocation_mismatch
	addq $PROBE_RECORD_SIZE, %rbx
	decq %rcx
	jnz 10b
	addq $(PROBE_CAPACITY * PROBE_RECORD_SIZE), %rsp

	xorl %ebp, %ebp
	call kernel_main
9:	cli
	hlt
	jmp 9b

/* ------------------------------------------------------------------------ */

	.text
/* 256 stubs of 16 bytes each: stub n pushes an error code of 0 unless the
   processor pushed one, then n, and joins exception_common. */
	.balign 16
exception_stubs:
	vector = 0
	.rept 256
	.balign 16
	.if !(vector == 8 || vector == 10 || vector == 11 || vector == 12 || vector == 13 || vector == 14 || vector == 17 || vector == 21 || vector == 29 || vector == 30)
	pushq $0
	.endif
	pushq $vector
	jmp exception_common
	vector = vector + 1
	.endr

/* Report the exception and stop. Everything here is reached RIP-relative,
   so it reports even when the relocation was wrong. */
exception_common:
	/* A fault while reporting a fault: stop at once. */
	btsl $0, in_exception(%rip)
	jc exception_stop
	movq (%rsp), %r12            /* vector */
	movq 8(%rsp), %r13           /* error code */
	movq 16(%rsp), %r14          /* interrupted RIP */
	movq %cr2, %r15
	andq $-16, %rsp
	call early_serial_init
	cmpb $0, kernel_at_line_start(%rip)
	jne 1f
	leaq msg_newline(%rip), %rdi
	call early_serial_puts
1:	leaq msg_exception(%rip), %rdi
	call early_serial_puts
	movq %r12, %rdi
	call early_put_hex
	leaq msg_exception_error(%rip), %rdi
	call early_serial_puts
	movq %r13, %rdi
	call early_put_hex
	leaq msg_exception_rip(%rip), %rdi
	call early_serial_puts
	movq %r14, %rdi
	call early_put_hex
	leaq msg_exception_cr2(%rip), %rdi
	call early_serial_puts
	movq %r15, %rdi
	call early_put_hex
	leaq msg_newline(%rip), %rdi
	call early_serial_puts
exception_stop:
	movb $EXIT_FAIL, %al
	outb %al, $EXIT_PORT
2:	cli
	hlt
	jmp 2b

/* The relocation probes. Each macro places one relocated field and emits the
   code that records it in the next probe_record at %r8: where the field
   lies, what it yields and what it must yield, reached RIP-relative (which
   needs no relocation). */
.macro PROBE_FINISH target, addend, kind
	leaq \target + \addend(%rip), %rax
	movq %rax, PROBE_EXPECTED(%r8)
	movq $\kind, PROBE_KIND(%r8)
	addq $PROBE_RECORD_SIZE, %r8
.endm

/* Opens the probe data section at an 8-byte boundary plus pad bytes, which
   leaves the field misaligned on purpose; the caller closes it. */
.macro PROBE_DATA_SITE pad
	.pushsection .data.reloc_probes, "aw"
	.balign 8
	.if \pad
	.skip \pad
	.endif
.endm

.macro PROBE_DATA64 target, addend=0, pad=0
	PROBE_DATA_SITE \pad
.Lsite\@:
	.quad \target + \addend
	.popsection
	leaq .Lsite\@(%rip), %rax
	movq %rax, PROBE_SITE(%r8)
	movq (%rax), %rax
	movq %rax, PROBE_VALUE(%r8)
	PROBE_FINISH \target, \addend, PROBE_KIND_DATA64
.endm

.macro PROBE_DATA32S target, addend=0, pad=0
	PROBE_DATA_SITE \pad
.Lsite\@:
	.reloc ., R_X86_64_32S, \target + \addend
	.long 0
	.popsection
	leaq .Lsite\@(%rip), %rax
	movq %rax, PROBE_SITE(%r8)
	movslq (%rax), %rax
	movq %rax, PROBE_VALUE(%r8)
	PROBE_FINISH \target, \addend, PROBE_KIND_DATA32S
.endm

.macro PROBE_CODE32S target, addend=0
	movq $(\target + \addend), %rax
.Lend\@:
	movq %rax, PROBE_VALUE(%r8)
	leaq .Lend\@-4(%rip), %rax
	movq %rax, PROBE_SITE(%r8)
	PROBE_FINISH \target, \addend, PROBE_KIND_CODE32S
.endm

.macro PROBE_CODE64 target, addend=0
	movabsq $(\target + \addend), %rax
.Lend\@:
	movq %rax, PROBE_VALUE(%r8)
	leaq .Lend\@-8(%rip), %rax
	movq %rax, PROBE_SITE(%r8)
	PROBE_FINISH \target, \addend, PROBE_KIND_CODE64
.endm

/* A load through a 32-bit displacement: with a wrong relocation it reads
   some other word (or faults). */
.macro PROBE_LOAD32S target
	xorl %ecx, %ecx
	movq \target(,%rcx,8), %rax
.Lend\@:
	movq %rax, PROBE_VALUE(%r8)
	leaq .Lend\@-4(%rip), %rax
	movq %rax, PROBE_SITE(%r8)
	movq \target(%rip), %rax
	movq %rax, PROBE_EXPECTED(%r8)
	movq $PROBE_KIND_LOAD32S, PROBE_KIND(%r8)
	addq $PROBE_RECORD_SIZE, %r8
.endm

/* u64 collect_reloc_probes(probe_record* out, u64 with_loads): fills one
   record per probe (at most PROBE_CAPACITY) and returns their number. The
   loads through relocated displacements are made only when with_loads is
   non-zero: with wrong relocations they may fault. */
	.globl collect_reloc_probes
	.type collect_reloc_probes, @function
collect_reloc_probes:
	movq %rdi, %r8
	/* Targets in every part of the kernel: main code, initialisation code,
	   read-only data, initialised data, zero-initialised data, its end. */
	PROBE_DATA64 collect_reloc_probes
	PROBE_DATA64 kernel_entry
	PROBE_DATA64 __rodata_start, 0x10
	PROBE_DATA64 kernel_entry_state
	PROBE_DATA64 kernel_idt
	PROBE_DATA64 _end
	PROBE_DATA64 probe_word, 0, 3
	PROBE_DATA32S collect_reloc_probes
	PROBE_DATA32S kernel_entry, 0x20
	PROBE_DATA32S __rodata_start
	PROBE_DATA32S kernel_entry_state
	PROBE_DATA32S kernel_idt, 0x800
	PROBE_DATA32S _end
	PROBE_DATA32S probe_word, 0, 1
	PROBE_DATA32S boot_stack_top, 0, 6
	PROBE_CODE32S kernel_entry
	PROBE_CODE32S __rodata_end, -8
	PROBE_CODE32S probe_word
	PROBE_CODE32S boot_stack_top
	PROBE_CODE64 kernel_virtual_entry
	PROBE_CODE64 kernel_gdt
	PROBE_CODE64 _end
	testq %rsi, %rsi
	jz 1f
	PROBE_LOAD32S probe_word
1:	movq %r8, %rax
	subq %rdi, %rax
	shrq $5, %rax
	ret
	.size collect_reloc_probes, . - collect_reloc_probes

/* ------------------------------------------------------------------------ */

	.section .rodata, "a"
msg_phys_alignment:
	.asciz "result=fail kernel not placed at a 2 MiB boundary\n"
msg_virt_alignment:
	.asciz "result=fail virtual base not 2 MiB aligned (relocation of the entry word)\n"
msg_virt_range:
	.asciz "result=fail virtual range outside the top 2 GiB\n"
msg_phys_range:
	.asciz "result=fail kernel placed beyond the reach of its page tables\n"
msg_low_identity:
	.asciz "result=fail no identity map of the first 4 GiB\n"
msg_reloc_site:
	.asciz "result=fail relocation at "
msg_reloc_gives:
	.asciz " gives "
msg_reloc_expected:
	.asciz ", expected "
msg_exception:
	.asciz "result=fail exception "
msg_exception_error:
	.asciz " error="
msg_exception_rip:
	.asciz " rip="
msg_exception_cr2:
	.asciz " cr2="
msg_newline:
	.asciz "\n"
hex_digits:
	.ascii "0123456789abcdef"

	.section .data.entry, "aw"
	.balign 16
	.globl kernel_entry_state
kernel_entry_state:
	.skip ENTRY_STATE_SIZE
	.balign 16
entry_scratch_stack:
	.skip 256
entry_scratch_stack_top:
	.balign 8
virt_probe:
	.quad kernel_entry
probe_word:
	.quad 0x5a656c6e6f4b7254
	/* Null, 64-bit code (0x08), data (0x10); accessed bits preset so the
	   processor never writes here. */
	.balign 16
kernel_gdt:
	.quad 0
	.quad 0x00af9b000000ffff
	.quad 0x00cf93000000ffff
kernel_gdt_end:
in_exception:
	.long 0
	.balign 8
pt_pool_used:                    /* pages of pt_pool handed out */
	.quad 0

	/* Stored zeros rather than zero-initialised space: see kernel_entry. */
	.section .data.page_tables, "aw", @progbits
	.balign 4096
pt_top:
	.skip 4096
pt_level4:
	.skip 4096
pt_pdpt_high:
	.skip 4096
pt_pool:
	.skip 4096 * PT_POOL_PAGES
pt_pd_high:
	.skip 4096 * 2
kernel_idt:
	.skip 4096

	.section .data.stack, "aw", @progbits
	.balign 16
	.globl boot_stack_top
boot_stack:
	.skip 16384
boot_stack_top:

/* The last words of the zero-initialised area (before its page padding),
   which the checks read and write. */
	.section .tail_zero, "aw", @nobits
	.balign 8
	.globl zero_area_tail
zero_area_tail:
	.skip 16

	.section .note.kernel, "a", @note
	.balign 4
	.long 6                      /* name size, "Zelno" and its NUL */
	.long 4                      /* descriptor size */
	.long 1                      /* type: test kernel */
	.asciz "Zelno"
	.balign 4
#if defined(TEST_KERNEL_LARGE)
	.ascii "LRGE"
#else
	.ascii "NORM"
#endif

	.section .note.GNU-stack, "", @progbits
