/*
 * Carries guest port I/O over TDCALL and wraps the module call in three register-passing forms.
 * Once detect_tdx_port_io finds the signature, it replaces the three port_access slots. Each
 * access then builds a request record, which tdx_hypercall sends and which the reply overwrites. A
 * failed TDCALL ends in a halt, while an error status from the VMM goes back to the caller.
 */
#include "boot/confidential/tdx.h"

#include "boot/runtime/console.h"
#include "boot/runtime/cpu_features.h"
#include "boot/runtime/string_lib.h"

namespace boot {

u8 tdx_hypercall_failing = 0;

namespace {

// Only the six argument registers of the short forms reach the module.
tdx_call_args short_form(const tdx_call_args& args) {
  tdx_call_args regs{};
  regs.rcx = args.rcx;
  regs.rdx = args.rdx;
  regs.r8 = args.r8;
  regs.r9 = args.r9;
  regs.r10 = args.r10;
  regs.r11 = args.r11;
  return regs;
}

// R10 stays 0, which marks a standard TDVMCALL. Writing byte 0x41 to port 0x3f8 gives R11 = 30,
// R12 = 1, R13 = 1, R14 = 0x3f8, R15 = 0x41.
tdx_call_args io_request(u64 size, u64 direction, u16 port, u64 value) {
  tdx_call_args args{};
  args.r11 = tdx_vmcall_instruction_io;
  args.r12 = size;
  args.r13 = direction;
  args.r14 = port;
  args.r15 = value;
  return args;
}

}  // namespace

u64 tdx_module_call(u64 leaf, tdx_call_args* args) {
  tdx_call_args regs = short_form(*args);
  return hw::tdcall(leaf, &regs);
}

u64 tdx_module_call_out(u64 leaf, tdx_call_args* args) {
  tdx_call_args regs = short_form(*args);
  const u64 status = hw::tdcall(leaf, &regs);
  args->rcx = regs.rcx;
  args->rdx = regs.rdx;
  args->r8 = regs.r8;
  args->r9 = regs.r9;
  args->r10 = regs.r10;
  args->r11 = regs.r11;
  return status;
}

u64 tdx_module_call_full(u64 leaf, tdx_call_args* args) { return hw::tdcall(leaf, args); }

void tdx_hypercall_failed() {
  // The message below is printed through these same hypercalls; if printing
  // it fails again, stop here instead of reporting the failure forever.
  if (tdx_hypercall_failing != 0) hw::halt_forever();
  // Must be set before printing, since a failing port write re-enters this function.
  tdx_hypercall_failing = 1;
  halt_with_message("TDVMCALL failed. TDX module bug?");
}

u64 tdx_hypercall(tdx_call_args* args) {
  args->rcx = tdx_vmcall_register_mask;
  // RAX reports whether TDCALL itself worked; R10 holds the VMM's own answer.
  if (tdx_module_call_full(tdx_leaf_vp_vmcall, args) != 0) tdx_hypercall_failed();
  return args->r10;
}

u8 tdx_port_read8(u16 port) {
  tdx_call_args args = io_request(1, tdx_io_read, port, 0);
  if (tdx_hypercall(&args) != 0) return 0xff;
  return static_cast<u8>(args.r11);
}

void tdx_port_write8(u8 value, u16 port) {
  tdx_call_args args = io_request(1, tdx_io_write, port, value);
  tdx_hypercall(&args);
}

void tdx_port_write16(u16 value, u16 port) {
  tdx_call_args args = io_request(2, tdx_io_write, port, value);
  tdx_hypercall(&args);
}

bool tdx_signature_present() {
  u32 eax, sig[3];
  // The signature text runs EBX, EDX, ECX, so EDX goes to sig[1] and ECX to sig[2].
  cpuid_query(x86::cpuid::tdx_guest, 0, &eax, &sig[0], &sig[2], &sig[1]);  // EBX, ECX, EDX
  static_assert(sizeof sig == x86::cpuid_21::tdx_signature_bytes);
  return memcmp(sig, x86::cpuid_21::tdx_signature, x86::cpuid_21::tdx_signature_bytes) == 0;
}

void detect_tdx_port_io() {
  if (!tdx_signature_present()) return;
  port_access.read8 = tdx_port_read8;
  port_access.write8 = tdx_port_write8;
  port_access.write16 = tdx_port_write16;
}

}  // namespace boot
