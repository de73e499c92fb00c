// The direct-boot decompressor's own exception table, head_idt, with its
// three live vectors: page fault (14), which extends the identity map on
// demand 2 MiB at a time; NMI (2), which is only counted; and #VC (29), which
// SEV-ES guests need for CPUID and port I/O. The table is installed twice:
// once in the loaded image before the move (only #VC, for the CPUID
// instructions of the confidential-guest preparation) and once in the moved
// copy (all three). It is dropped again just before the kernel is entered.
#pragma once

#include "boot/runtime/base.h"
#include "boot/runtime/machine.h"
#include "boot/runtime/x86_arch.h"

namespace boot {

// The register record each entry stub of exception_stubs.S builds on the
// current stack, lowest address first, and hands to its handler. The #VC
// handlers read and change the saved registers and rip through it; the stub
// restores the registers from it before IRETQ.
struct boot_trap_frame {
  u64 r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8;
  u64 rax, rcx, rdx, rsi, rdi;
  // Pushed by the processor for #PF and #VC (the exit code for #VC); the
  // stub pushes 0 for NMI.
  u64 error_code;
  // The processor's interrupt frame.
  u64 rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(boot_trap_frame) == 168);
static_assert(offsetof(boot_trap_frame, r15) == 0x00);
static_assert(offsetof(boot_trap_frame, r14) == 0x08);
static_assert(offsetof(boot_trap_frame, r13) == 0x10);
static_assert(offsetof(boot_trap_frame, r12) == 0x18);
static_assert(offsetof(boot_trap_frame, rbp) == 0x20);
static_assert(offsetof(boot_trap_frame, rbx) == 0x28);
static_assert(offsetof(boot_trap_frame, r11) == 0x30);
static_assert(offsetof(boot_trap_frame, r10) == 0x38);
static_assert(offsetof(boot_trap_frame, r9) == 0x40);
static_assert(offsetof(boot_trap_frame, r8) == 0x48);
static_assert(offsetof(boot_trap_frame, rax) == 0x50);
static_assert(offsetof(boot_trap_frame, rcx) == 0x58);
static_assert(offsetof(boot_trap_frame, rdx) == 0x60);
static_assert(offsetof(boot_trap_frame, rsi) == 0x68);
static_assert(offsetof(boot_trap_frame, rdi) == 0x70);
static_assert(offsetof(boot_trap_frame, error_code) == 0x78);
static_assert(offsetof(boot_trap_frame, rip) == 0x80);
static_assert(offsetof(boot_trap_frame, cs) == 0x88);
static_assert(offsetof(boot_trap_frame, rflags) == 0x90);
static_assert(offsetof(boot_trap_frame, rsp) == 0x98);
static_assert(offsetof(boot_trap_frame, ss) == 0xa0);

// A 64-bit IDT gate as the processor reads it.
struct idt_gate {
  u16 offset_low;   // handler address bits 0-15
  u16 selector;     // code segment
  u8 ist;           // bits 0-2: interrupt stack table slot (0: no switch)
  u8 type;          // present, privilege level, gate type
  u16 offset_mid;   // handler address bits 16-31
  u32 offset_high;  // handler address bits 32-63
  u32 reserved;
};
static_assert(sizeof(idt_gate) == 16);
static_assert(offsetof(idt_gate, offset_low) == 0);
static_assert(offsetof(idt_gate, selector) == 2);
static_assert(offsetof(idt_gate, ist) == 4);
static_assert(offsetof(idt_gate, type) == 5);
static_assert(offsetof(idt_gate, offset_mid) == 6);
static_assert(offsetof(idt_gate, offset_high) == 8);
static_assert(offsetof(idt_gate, reserved) == 12);

// The table covers the processor's exception vectors only.
inline constexpr int boot_idt_vectors = x86::vector::exception_count;
inline constexpr u16 boot_idt_limit = boot_idt_vectors * sizeof(idt_gate) - 1;
static_assert(boot_idt_limit == 0x1ff);
// The 64-bit code segment of the entry code's descriptor table (its third
// slot).
inline constexpr u16 boot_gate_selector = x86::segment::selector(2);
// Present, privilege level 0, 64-bit trap gate.
inline constexpr u8 boot_gate_type = x86::gate::present | x86::gate::dpl(0) | x86::gate::type_trap;

// The table and its LIDT operand live in the initialised data: the stage-1
// gate written before the move travels with the copy (and is replaced there).
extern idt_gate head_idt[boot_idt_vectors];
extern hw::descriptor_pointer head_idt_pointer;
// NMIs taken while the full table was installed. Starts at 0 in the moved
// copy, whose zero-initialised area is cleared before the table goes in.
extern u64 early_nmi_count;

// The gate for `handler`: selector 0x10, IST 0, type 0x8f.
idt_gate make_boot_idt_gate(u64 handler);

// Stage 1, in the loaded image: only #VC, served by the early handler.
void install_early_idt();
// Stage 2, in the moved copy: page fault, NMI and (under SEV-ES) #VC.
void install_boot_idt();
// Tears the GHCB down, then loads an empty table: from here on every
// exception resets the machine until the kernel loads its own table.
void drop_boot_idt();

void handle_boot_page_fault(boot_trap_frame* frame, u64 error_code);
void count_spurious_nmi(boot_trap_frame* frame, u64 error_code);
// Prints the cause, the error code, the address and rip relative to the
// image's first byte, then halts.
[[noreturn]] void report_boot_fault(const char* cause, u64 error_code, u64 address, u64 rip);

// The gate targets (exception_stubs.S). Each builds a boot_trap_frame, calls
// its handler with the frame and the error code, restores the registers
// from the frame, drops the error code and returns with IRETQ.
extern "C" {
void pf_entry_stub();        // -> handle_boot_page_fault
void nmi_entry_stub();       // pushes a 0 error code -> count_spurious_nmi
void vc_entry_stub_early();  // -> handle_vc_early
void vc_entry_stub();        // -> handle_vc_ghcb
}

}  // namespace boot
