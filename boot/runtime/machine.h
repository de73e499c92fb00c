// The seam: every privileged operation of the image goes through these
// functions. In the image they are inline assembly (machine_x86.h); in the
// host build they are a programmable fake (tests/fake/fake_machine.cpp) that
// tests set up and inspect. Everything above this file is ordinary C++.
#pragma once

#include "boot/runtime/base.h"

namespace boot::hw {

struct cpuid_regs {
  u32 eax, ebx, ecx, edx;
};

// Operand of LGDT, LIDT, SGDT and SIDT.
struct __attribute__((packed)) descriptor_pointer {
  u16 limit;
  u64 base;
};
static_assert(sizeof(descriptor_pointer) == 10);

// The registers that TDCALL takes and returns besides RAX (the leaf in, the
// completion status out), in this order.
struct tdcall_regs {
  u64 rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
static_assert(sizeof(tdcall_regs) == 0x68);

// The registers of an SVSM call, in this order: RAX carries the call
// identifier in and the result out.
struct svsm_regs {
  u64 rax, rcx, rdx, r8, r9;
};
static_assert(sizeof(svsm_regs) == 0x28);

// Result of PVALIDATE: EAX, and the carry flag (set when the page already
// had the requested validation state).
struct pvalidate_result {
  u32 status;
  bool unchanged;
};

// A call of 32-bit firmware from the 64-bit front end (mixed mode): drops to
// 32-bit protected mode with paging off, calls `function` with the eight
// slots on the stack (slot1 on top, as the IA-32 UEFI convention wants),
// returns to long mode and hands back the firmware's 32-bit status. Slots
// 1-5 travel in registers, 6-8 on the stack, which must lie below 4 GiB. In
// the image it is the assembly thunk; on the host the fake machine passes
// it to the simulated firmware.
extern "C" u32 call_firmware_32(u32 function, u32 slot1, u32 slot2, u32 slot3, u32 slot4, u32 slot5,
                                u32 slot6, u32 slot7, u32 slot8);

}  // namespace boot::hw

#if defined(BOOT_TARGET)
#include "boot/runtime/x86_arch.h"
#include "boot/runtime/machine_x86.h"
#else
namespace boot::hw {

u8 port_in8(u16 port);
u16 port_in16(u16 port);
u32 port_in32(u16 port);
void port_out8(u16 port, u8 value);
void port_out16(u16 port, u16 value);
void port_out32(u16 port, u32 value);

cpuid_regs cpuid(u32 leaf, u32 subleaf);
u64 read_msr(u32 msr);
void write_msr(u32 msr, u64 value);
// VMGEXIT: hands control to the hypervisor of an SEV-ES guest (GHCB
// requests and the GHCB MSR protocol).
void vmgexit();
// XGETBV: the extended control register named by index (0 = XCR0).
u64 xgetbv(u32 index);
// TDCALL with RAX = leaf and all registers of *regs loaded; all of them are
// stored back afterwards and cleared. Returns RAX.
u64 tdcall(u64 leaf, tdcall_regs* regs);
// An SVSM call: loads RAX, RCX, RDX, R8 and R9 from *regs, sets the calling
// area's pending byte to 1, VMGEXIT, exchanges the pending byte with
// exchange_with in one atomic exchange and stores the five registers back.
// Returns the pending byte's old value.
u8 svsm_vmgexit(svsm_regs* regs, u8* pending_byte, u8 exchange_with);
// PVALIDATE of the page at address (page_size 0 = 4 KiB, 1 = 2 MiB);
// validate 1 makes it validated, 0 invalid.
pvalidate_result pvalidate(u64 address, u32 page_size, u32 validate);
// RMPADJUST of the page at address with the attributes (target VMPL and
// permissions); returns EAX.
u32 rmpadjust(u64 address, u32 page_size, u64 attributes);

u64 read_cr0();
void write_cr0(u64 value);
u64 read_cr2();
u64 read_cr3();
void write_cr3(u64 value);
u64 read_cr4();
void write_cr4(u64 value);

// FNINIT, then FNSTSW and FNSTCW into the two words (which the caller presets).
void x87_init_and_store(u16* status, u16* control);

// RDRAND of 64 bits: false when the processor reported no value (carry clear).
bool rdrand64(u64* value);
u64 rdtsc();

void pause();
void halt();
void interrupts_off();
void interrupts_on();
// RFLAGS.IF.
bool interrupts_enabled();
// HLT in an endless loop, the interrupt flag left as it is. On the host the
// fake records the halt and unwinds to the test.
[[noreturn]] void halt_forever();
// The same with the stack pointer first set to stack_pointer, so that an
// exception taken while halted finds no usable stack.
[[noreturn]] void halt_forever_on_stack(u64 stack_pointer);

void load_gdt(const descriptor_pointer& pointer);
void load_idt(const descriptor_pointer& pointer);
descriptor_pointer store_gdt();
descriptor_pointer store_idt();

void cache_flush_line(const volatile void* address);
void memory_fence();
void write_back_invalidate_caches();

}  // namespace boot::hw
#endif
