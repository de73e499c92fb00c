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
#include "boot/runtime/trap_frame.h"
#include "boot/runtime/x86_arch.h"

namespace boot {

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
