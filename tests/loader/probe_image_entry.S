// The probe image's entries: a stand-in for the boot image that reports
// how the loader entered it. Linked at 0 and position-independent, so an
// absolute symbol value below is an offset from the image's first byte,
// added to the run-time base in EBP.
//
// head32 (offset 0): prints the 32-bit entry state itself and ends QEMU.
// head64 (offset 0x200): saves the registers and calls probe64_main.

// Where head32 keeps the registers it found, in the block's reserved tail
// (it owns no memory it could address before it knows its own position).
#define SAVE_AREA 0xf00

        .section .head, "ax"
        .code32
        .globl probe_head32
probe_head32:
        movl    %eax, SAVE_AREA + 0x00(%esi)
        movl    %ebx, SAVE_AREA + 0x04(%esi)
        movl    %ecx, SAVE_AREA + 0x08(%esi)
        movl    %edx, SAVE_AREA + 0x0c(%esi)
        movl    %edi, SAVE_AREA + 0x10(%esi)
        movl    %ebp, SAVE_AREA + 0x14(%esi)
        movl    %esp, SAVE_AREA + 0x18(%esi)
        // A momentary stack in the block's scratch word, as the real entry.
        leal    0x1e8(%esi), %esp
        pushfl
        popl    %eax
        movl    %eax, SAVE_AREA + 0x1c(%esi)
        call    1f
1:      popl    %ebp
        subl    $(1b - probe_head32), %ebp
        leal    probe_stack_top(%ebp), %esp
        movl    %esi, %ebx
        jmp     probe32_body

        .org    0x200
        .code64
        .globl probe_head64
probe_head64:
        movq    %rax, probe_saved64 + 0x00(%rip)
        movq    %rbx, probe_saved64 + 0x08(%rip)
        movq    %rcx, probe_saved64 + 0x10(%rip)
        movq    %rdx, probe_saved64 + 0x18(%rip)
        movq    %rdi, probe_saved64 + 0x20(%rip)
        movq    %rbp, probe_saved64 + 0x28(%rip)
        movq    %rsp, probe_saved64 + 0x30(%rip)
        movq    %r8, probe_saved64 + 0x38(%rip)
        movq    %r9, probe_saved64 + 0x40(%rip)
        movq    %r10, probe_saved64 + 0x48(%rip)
        movq    %r11, probe_saved64 + 0x50(%rip)
        movq    %r12, probe_saved64 + 0x58(%rip)
        movq    %r13, probe_saved64 + 0x60(%rip)
        movq    %r14, probe_saved64 + 0x68(%rip)
        movq    %r15, probe_saved64 + 0x70(%rip)
        leaq    probe_stack_top(%rip), %rsp
        pushfq
        popq    %rax
        movq    %rax, probe_saved64 + 0x78(%rip)
        // The loader copies only the stored bytes: clear the rest, as the
        // boot image does after its move.
        leaq    probe_bss_start(%rip), %rdi
        leaq    probe_image_end(%rip), %rcx
        subq    %rdi, %rcx
        xorl    %eax, %eax
        cld
        rep stosb
        movq    %rsi, %rdi
        leaq    probe_head32(%rip), %rsi
        call    probe64_main
2:      hlt
        jmp     2b

// ---- 32-bit reporting ---------------------------------------------------------
        .text
        .code32

// AL to COM1.
p32_put_char:
        pushl   %edx
        pushl   %eax
        movw    $0x3fd, %dx
1:      inb     %dx, %al
        testb   $0x20, %al
        jz      1b
        popl    %eax
        movw    $0x3f8, %dx
        outb    %al, %dx
        popl    %edx
        ret

// The NUL-terminated text at ESI.
p32_put_string:
1:      lodsb
        testb   %al, %al
        jz      2f
        call    p32_put_char
        jmp     1b
2:      ret

// EAX as 0x-hexadecimal without leading zeros.
p32_put_hex:
        pushl   %ecx
        pushl   %edx
        movl    %eax, %edx
        movb    $'0', %al
        call    p32_put_char
        movb    $'x', %al
        call    p32_put_char
        movl    $28, %ecx
1:      testl   %ecx, %ecx
        jz      2f
        movl    %edx, %eax
        shrl    %cl, %eax
        andl    $0xf, %eax
        jnz     2f
        subl    $4, %ecx
        jmp     1b
2:      movl    %edx, %eax
        shrl    %cl, %eax
        andl    $0xf, %eax
        movb    probe_hex_digits(%ebp, %eax, 1), %al
        call    p32_put_char
        subl    $4, %ecx
        jns     2b
        popl    %edx
        popl    %ecx
        ret

// "NAME=<EAX>\n"
.macro FACT name:req
        .pushsection .rodata
9:      .asciz  "\name="
        .popsection
        pushl   %eax
        leal    9b(%ebp), %esi
        call    p32_put_string
        popl    %eax
        call    p32_put_hex
        movb    $'\n', %al
        call    p32_put_char
.endm

.macro SEGMENT_FACT name:req, reg:req
        xorl    %eax, %eax
        movw    \reg, %ax
        FACT    \name
.endm

// The 8-byte descriptor that selector AX names in the table at EDI.
.macro DESCRIPTOR_FACTS name:req
        andl    $0xfff8, %eax
        pushl   %eax
        movl    4(%edi, %eax), %eax
        FACT    \name\()_hi
        popl    %eax
        movl    (%edi, %eax), %eax
        FACT    \name\()_lo
.endm

        // EBP = image base, EBX = block, ESP = own stack.
probe32_body:
        leal    probe_begin_text(%ebp), %esi
        call    p32_put_string
        movl    $32, %eax
        FACT    entry
        movl    %ebp, %eax
        FACT    image_base
        movl    %ebx, %eax
        FACT    esi
        movl    SAVE_AREA + 0x00(%ebx), %eax
        FACT    eax
        movl    SAVE_AREA + 0x04(%ebx), %eax
        FACT    ebx
        movl    SAVE_AREA + 0x08(%ebx), %eax
        FACT    ecx
        movl    SAVE_AREA + 0x0c(%ebx), %eax
        FACT    edx
        movl    SAVE_AREA + 0x10(%ebx), %eax
        FACT    edi
        movl    SAVE_AREA + 0x14(%ebx), %eax
        FACT    ebp
        movl    SAVE_AREA + 0x18(%ebx), %eax
        FACT    esp
        movl    SAVE_AREA + 0x1c(%ebx), %eax
        FACT    eflags
        SEGMENT_FACT cs, %cs
        SEGMENT_FACT ds, %ds
        SEGMENT_FACT es, %es
        SEGMENT_FACT fs, %fs
        SEGMENT_FACT gs, %gs
        SEGMENT_FACT ss, %ss
        xorl    %eax, %eax
        str     %ax
        FACT    tr
        movl    %cr0, %eax
        FACT    cr0
        movl    %cr4, %eax
        FACT    cr4
        movl    $0xc0000080, %ecx
        rdmsr
        FACT    efer
        subl    $8, %esp
        sidt    (%esp)
        movzwl  (%esp), %eax
        FACT    idt_limit
        movl    2(%esp), %eax
        FACT    idt_base
        sgdt    (%esp)
        movzwl  (%esp), %eax
        FACT    gdt_limit
        movl    2(%esp), %edi
        movl    %edi, %eax
        FACT    gdt_base
        addl    $8, %esp
        xorl    %eax, %eax
        movw    %cs, %ax
        DESCRIPTOR_FACTS cs_desc
        xorl    %eax, %eax
        movw    %ds, %ax
        DESCRIPTOR_FACTS ds_desc
        xorl    %eax, %eax
        str     %ax
        DESCRIPTOR_FACTS tr_desc
        movzbl  0x1ef(%ebx), %eax
        FACT    dirty_marker
        leal    probe_end_text(%ebp), %esi
        call    p32_put_string
        movb    $0x31, %al
        outb    %al, $0xf4
3:      hlt
        jmp     3b

        .section .rodata
probe_hex_digits:
        .ascii  "0123456789abcdef"
probe_begin_text:
        .asciz  "probe-facts-begin\n"
probe_end_text:
        .asciz  "probe-facts-end\nresult=ok\n"

        // In the stored data: written before the zero-initialised area is
        // cleared.
        .data
        .balign 16
        .globl probe_saved64
probe_saved64:
        .fill   16, 8, 0

        .section .bss
        .balign 16
        .skip   0x4000
        .globl probe_stack_top
probe_stack_top:

        .section .note.GNU-stack, "", @progbits
