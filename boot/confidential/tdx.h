// Intel TDX guests: calls into the TDX module and port I/O through it.
//
// A TDX guest reaches the TDX module with TDCALL (RAX = the leaf in, the
// completion status out). Leaf 0, TDG.VP.VMCALL, forwards a request to the
// host VMM; in a TDX guest IN and OUT reach no device, so the console, UART
// and timer port accesses go through that hypercall once detect_tdx_port_io
// has found the guest signature. On any other machine nothing here is used:
// the port operations stay the processor's own and no TDCALL is issued.
#pragma once

#include "boot/runtime/base.h"
#include "boot/runtime/machine.h"

namespace boot {

// The TDCALL register record (the leaf goes into RAX separately). Callers
// clear the whole record before filling the registers they use.
using tdx_call_args = hw::tdcall_regs;
static_assert(offsetof(tdx_call_args, rcx) == 0x00);
static_assert(offsetof(tdx_call_args, rdx) == 0x08);
static_assert(offsetof(tdx_call_args, r8) == 0x10);
static_assert(offsetof(tdx_call_args, r9) == 0x18);
static_assert(offsetof(tdx_call_args, r10) == 0x20);
static_assert(offsetof(tdx_call_args, r11) == 0x28);
static_assert(offsetof(tdx_call_args, r12) == 0x30);
static_assert(offsetof(tdx_call_args, r13) == 0x38);
static_assert(offsetof(tdx_call_args, r14) == 0x40);
static_assert(offsetof(tdx_call_args, r15) == 0x48);
static_assert(offsetof(tdx_call_args, rbx) == 0x50);
static_assert(offsetof(tdx_call_args, rdi) == 0x58);
static_assert(offsetof(tdx_call_args, rsi) == 0x60);
static_assert(sizeof(tdx_call_args) == 0x68);

// TDX module leaves.
inline constexpr u64 tdx_leaf_vp_vmcall = 0;
inline constexpr u64 tdx_leaf_mem_page_accept = 6;

// TDG.VP.VMCALL: the registers handed to the VMM (bit n = register n in the
// processor's numbering: RDX, RBX, RSI, RDI and R8 to R15), and the
// Instruction.IO sub-function with its directions.
inline constexpr u64 tdx_vmcall_register_mask = 0xffcc;
inline constexpr u64 tdx_vmcall_instruction_io = 30;
inline constexpr u64 tdx_io_read = 0;
inline constexpr u64 tdx_io_write = 1;

// Loads RCX, RDX and R8 to R11 from the record; writes nothing back.
// Returns the completion status (RAX).
u64 tdx_module_call(u64 leaf, tdx_call_args* args);
// As tdx_module_call, and stores RCX, RDX and R8 to R11 back into the record.
u64 tdx_module_call_out(u64 leaf, tdx_call_args* args);
// Loads all 13 registers and stores all 13 back; no value the VMM set stays
// in a register afterwards.
u64 tdx_module_call_full(u64 leaf, tdx_call_args* args);

// TDG.VP.VMCALL with the register mask in RCX: returns the hypercall's
// status (R10, 0 = success); never returns when TDCALL itself fails.
u64 tdx_hypercall(tdx_call_args* args);
// "TDVMCALL failed. TDX module bug?" and halt. The message goes out through
// the port operations, which are hypercalls themselves: when one of those
// fails too, the boot halts at once without a message.
[[noreturn]] void tdx_hypercall_failed();

// Port operations through Instruction.IO, with the signatures of the
// port_access slots. A read the VMM answers with an error reads as 0xff; the
// writes ignore the hypercall's status.
u8 tdx_port_read8(u16 port);
void tdx_port_write8(u8 value, u16 port);
void tdx_port_write16(u16 value, u16 port);

// True when CPUID leaf 0x21 (sub-leaf 0) spells "IntelTDX    " in EBX, EDX,
// ECX.
bool tdx_signature_present();

// Called right after port_access was filled with the processor's own port
// operations, before the console is used: in a TDX guest it swaps all three
// for the hypercall variants, on any other machine it changes nothing.
void detect_tdx_port_io();

// 1 while tdx_hypercall_failed is printing its message; a second failure then
// halts at once.
extern u8 tdx_hypercall_failing;

}  // namespace boot
