// The test loader's machine-level parts: the Multiboot header, the start
// (stack, descriptor table, cleared zero-initialised area), and the two ways
// out: into a 32-bit entry with paging off, or through a copied switch page
// into long mode.
#include "loader_abi.h"

#define MULTIBOOT_MAGIC 0x1badb002
// Bit 0: modules on page boundaries; bit 1: memory information (the map).
#define MULTIBOOT_FLAGS 0x00000003

        .section .multiboot, "a"
        .balign 4
        .long MULTIBOOT_MAGIC
        .long MULTIBOOT_FLAGS
        .long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

        .section .text.start, "ax"
        .code32
        .globl loader_start
loader_start:
        // EAX = Multiboot magic, EBX = information structure; flat 32-bit
        // protected mode, but with no descriptor table or stack we may rely on.
        cli
        cld
        movl    %eax, %ebp
        lgdt    loader_gdt_pointer
        ljmp    $LOADER_CODE32, $1f
1:      movl    $LOADER_DATA, %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %fs
        movl    %eax, %gs
        movl    %eax, %ss
        // The file carries no zero-initialised bytes; clear them (the stack
        // lives there too, and nothing is on it yet).
        movl    $__bss_start, %edi
        movl    $__bss_end, %ecx
        subl    %edi, %ecx
        xorl    %eax, %eax
        rep stosb
        movl    $loader_stack_top, %esp
        pushl   %ebx
        pushl   %ebp
        call    loader_main
2:      hlt
        jmp     2b

// enter_entry32(entry, block): the state of a boot from the real-mode setup:
// flat segments (code 0x10, data 0x18), task register 0x20, a null interrupt
// table, interrupts off, paging off, ESI = block, other registers zero.
        .text
        .globl enter_entry32
enter_entry32:
        cli
        cld
        movl    4(%esp), %eax
        movl    8(%esp), %esi
        lidt    null_idt_pointer
        movl    $LOADER_TSS, %ecx
        ltr     %cx
        movl    $LOADER_DATA, %ecx
        movl    %ecx, %ds
        movl    %ecx, %es
        movl    %ecx, %fs
        movl    %ecx, %gs
        movl    %ecx, %ss
        pushl   %eax
        xorl    %eax, %eax
        xorl    %ebx, %ebx
        xorl    %ecx, %ecx
        xorl    %edx, %edx
        xorl    %edi, %edi
        xorl    %ebp, %ebp
        ret

// enter_long_mode(page): runs the switch code copied to `page`, whose
// parameters the caller has filled. The entry then finds RSI = block, RSP =
// the end of the switch page, the other registers zero, a null interrupt
// table and the switch page's descriptor table.
        .globl enter_long_mode
enter_long_mode:
        cli
        cld
        movl    4(%esp), %ebp
        lidt    null_idt_pointer
        jmp     *%ebp

// The switch code, copied to a page that the new tables map (the
// instructions after the write to CR0 already run translated), so it finds
// everything relative to EBP / RIP.
        .globl long_mode_stub_start, long_mode_stub_end
long_mode_stub_start:
        movl    STUB_CR4(%ebp), %eax
        movl    %eax, %cr4                  // PAE, and LA57 for five levels
        movl    STUB_CR3(%ebp), %eax
        movl    %eax, %cr3
        movl    $0xc0000080, %ecx           // EFER.LME
        rdmsr
        orl     $0x100, %eax
        wrmsr
        lgdt    STUB_GDT_POINTER(%ebp)
        movl    %cr0, %eax
        orl     $0x80000000, %eax
        movl    %eax, %cr0                  // compatibility mode from here
        leal    0x1000(%ebp), %esp
        leal    (stub_64 - long_mode_stub_start)(%ebp), %eax
        pushl   $STUB_CODE64
        pushl   %eax
        lret
        .code64
stub_64:
        leaq    long_mode_stub_start(%rip), %rbp
        movl    $LOADER_DATA, %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %fs
        movl    %eax, %gs
        movl    %eax, %ss
        movq    STUB_BLOCK(%rbp), %rsi
        leaq    0x1000(%rbp), %rsp
        pushq   STUB_ENTRY(%rbp)
        xorl    %eax, %eax
        xorl    %ebx, %ebx
        xorl    %ecx, %ecx
        xorl    %edx, %edx
        xorl    %edi, %edi
        xorl    %ebp, %ebp
        xorl    %r8d, %r8d
        xorl    %r9d, %r9d
        xorl    %r10d, %r10d
        xorl    %r11d, %r11d
        xorl    %r12d, %r12d
        xorl    %r13d, %r13d
        xorl    %r14d, %r14d
        xorl    %r15d, %r15d
        ret
long_mode_stub_end:
        .code32

        .data
        .balign 8
        .globl loader_gdt
loader_gdt:
        .quad   0                           // null
        .quad   0                           // unused
        .quad   0x00cf9a000000ffff          // 0x10: 32-bit code, base 0, 4 GiB
        .quad   0x00cf92000000ffff          // 0x18: data, base 0, 4 GiB
        .quad   0                           // 0x20: TSS, filled before use
        .quad   0
loader_gdt_end:
        .balign 4
        .word   0
loader_gdt_pointer:
        .word   loader_gdt_end - loader_gdt - 1
        .long   loader_gdt
        .balign 4
        .word   0
null_idt_pointer:
        .word   0
        .long   0

        .section .bss.stack, "aw", @nobits
        .balign 16
loader_stack:
        .skip   0x4000
        .globl loader_stack_top
loader_stack_top:

        .section .note.GNU-stack, "", @progbits
