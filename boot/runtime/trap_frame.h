// The register record of a boot exception: built by the entry stubs of the
// direct road's exception table, read and changed by its handlers, the #VC
// handlers of the confidential-guest code among them.
#pragma once

#include "boot/runtime/base.h"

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

}  // namespace boot
