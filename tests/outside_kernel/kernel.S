/* A kernel written only to the README's rules, as a user's would be: it
   knows nothing of the test kernel's report or of its exit values. What it
   does once entered is chosen when it is built:
     OUTSIDE_LOOP    says hello on COM1, then keeps running (never ends QEMU)
     OUTSIDE_EXIT    says hello on COM1, then writes 0x10 to the debug-exit
                     port (QEMU ends with status 33)
     OUTSIDE_TRIPLE  loads an empty interrupt table and raises an exception
                     at once: a triple fault (QEMU ends under -no-reboot)
   It is entered in long mode with its entry identity-mapped, so it uses
   RIP-relative addresses only; the quad in .data gives it the relocation
   that every kernel built with --emit-relocs carries. */

#define COM1 0x3f8
#define DEBUG_EXIT 0xf4

    .section .text, "ax"
    .code64
/* Writes the zero-terminated text at %rsi to COM1. */
serial_write:
    movw $COM1, %dx
1:  lodsb
    testb %al, %al
    jz 2f
    outb %al, %dx
    jmp 1b
2:  ret

    .section .init.text, "ax"
    .globl entry
entry:
    cli
#ifdef OUTSIDE_TRIPLE
    lidt empty_idt(%rip)
    int3
#else
    leaq stack_top(%rip), %rsp
    leaq hello(%rip), %rsi
    call serial_write
#ifdef OUTSIDE_EXIT
    movw $DEBUG_EXIT, %dx
    movb $0x10, %al
    outb %al, %dx
#endif
3:  pause
    jmp 3b
#endif

    .section .rodata, "a"
hello:
    .asciz "outside kernel: entered\n"
    .balign 8
empty_idt:
    .word 0
    .quad 0

    .section .data, "aw"
    .balign 8
self_pointer:
    .quad entry

    .section .bss, "aw", @nobits
    .balign 16
    .skip 4096
stack_top:
