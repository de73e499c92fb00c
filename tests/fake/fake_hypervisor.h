// A simulated SEV-ES/SEV-SNP hypervisor behind the fake machine's VMGEXIT.
//
// install_hypervisor() resets it and makes it answer every VMGEXIT: a GHCB
// MSR value with a non-zero request code is an MSR-protocol request, a
// page-aligned non-zero value the address of a GHCB whose SW_EXITCODE names
// the exit. Answers follow the GHCB protocol: MSR replies are written back to
// the MSR, GHCB answers into the GHCB with their VALID_BITMAP bits. Every
// request is recorded in `log`, which tests assert on.
//
// Extending it: add a kind to hv_op, handle it in fake_hypervisor.cpp; the
// override hooks let a test answer (or break) any single request first.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "boot/runtime/machine.h"

namespace boot {
struct boot_trap_frame;
}

namespace boot::fake {

enum class hv_op {
  // GHCB MSR protocol.
  sev_info,      // a0 = request
  cpuid,         // a0 = leaf, a1 = register index (0 EAX .. 3 EDX)
  register_gpa,  // a0 = page number
  page_state,    // a0 = page number, a1 = operation (1 private, 2 shared)
  run_vmpl,      // a0 = VMPL
  hv_features,   // no arguments
  terminate,     // a0 = reason set, a1 = reason code
  unknown_msr,   // a0 = the MSR value
  // GHCB exits.
  exit_cpuid,      // a0 = leaf, a1 = subleaf, a2 = XCR0 (0 when not valid)
  exit_ioio,       // a0 = information word, a1 = value written (out) or answered (in)
  exit_rdtsc,      // no arguments
  exit_rdtscp,     // no arguments
  exit_terminate,  // a0 = reason set, a1 = reason code, a2 = SW_EXITINFO2
  exit_unknown,    // a0 = exit code (also a malformed request the hypervisor refuses)
  // The platform's RMP instructions.
  pvalidate,  // a0 = address, a1 = validate, a2 = status | unchanged << 32
  rmpadjust,  // a0 = address, a1 = attributes, a2 = status
  // The SVSM (behind a Run VMPL request while svsm_present).
  svsm_call,       // a0 = RAX in (call identifier), a1 = RCX in, a2 = RAX out
  svsm_pvalidate,  // a0 = the request entry, a2 = status | unchanged << 32
};

struct hv_event {
  hv_op op;
  u64 a0 = 0, a1 = 0, a2 = 0;
  bool operator==(const hv_event&) const = default;
};

// Offsets and exit codes of the GHCB as the hypervisor sees it.
namespace ghcb_field {
inline constexpr u32 rax = 0x1f8, rcx = 0x308, rdx = 0x310, rbx = 0x318;
inline constexpr u32 exit_code = 0x390, exit_info1 = 0x398, exit_info2 = 0x3a0;
inline constexpr u32 scratch = 0x3a8, xcr0 = 0x3e8, valid_bitmap = 0x3f0;
inline constexpr u32 shared_buffer = 0x800, shared_buffer_size = 0x7f0;
inline constexpr u32 protocol_version = 0xffa, usage = 0xffc;
}  // namespace ghcb_field

struct hypervisor {
  // SEV Information: the versions offered and the encryption-bit position.
  u16 max_version = 2, min_version = 1;
  u8 cbit_position = 51;
  // Hypervisor Feature Support: bit 0 SEV-SNP, bit 5 multiple VMPLs.
  u64 features = 0x21;
  // CPUID answers by (leaf, subleaf); absent leaves read 0. The MSR
  // protocol always asks sub-leaf 0.
  std::map<std::pair<u32, u32>, hw::cpuid_regs> cpuid;
  // The registered GHCB page number (0 = none); Register GHCB GPA replies
  // echo the request unless register_gpa_reply is set.
  u64 registered_gpa = 0;
  std::optional<u64> register_gpa_reply;
  // Page states by page number (1 private, 2 shared) and the error code the
  // page-state and Run VMPL requests answer with.
  std::map<u64, u64> page_states;
  u32 page_state_error = 0, run_vmpl_error = 0;
  // The reverse map by page number: a page changed to private by a
  // page-state request is assigned to the guest and not yet validated; a
  // shared page is neither. PVALIDATE fails with 1 (FAIL_INPUT) on a page
  // that is not assigned, 6 (FAIL_SIZEMISMATCH) for a 2 MiB request (the
  // simulated RMP has 4 KiB pages only), and answers 0 with the carry flag
  // set (unchanged) when the page already has the requested state.
  struct rmp_entry {
    bool assigned = false, validated = false;
    bool operator==(const rmp_entry&) const = default;
  };
  std::map<u64, rmp_entry> rmp;
  // Answers PVALIDATE instead of the RMP when set (nullopt: the RMP answers).
  std::function<std::optional<hw::pvalidate_result>(u64 address, u32 size, u32 validate)>
      pvalidate_override;
  // Answer of every RMPADJUST.
  u32 rmpadjust_status = 0;

  // The SVSM: while svsm_present, a Run VMPL request runs the SVSM call in
  // the fake machine's svsm_registers. svsm_answers are given first (RAX
  // out, one per call, without doing the work: the retry answers); then
  // call 1 (PVALIDATE) validates the request's entries in the RMP, 0 on
  // success, 0x80001000 | status on a failure, 0x80001010 for an unchanged
  // page without its ignore-CF bit. The SVSM clears the pending byte of its
  // calling area (svsm_caa, or MSR 0xc001f000 when 0) unless
  // svsm_leave_pending is set.
  bool svsm_present = false;
  u64 svsm_caa = 0;
  std::deque<u64> svsm_answers;
  bool svsm_leave_pending = false;
  // SVSM calls made while the guest had interrupts enabled.
  int svsm_calls_with_interrupts = 0;

  // Port I/O: port reads answer from port_values (0xff when absent); every
  // access is also in the log. With devices_on_machine (trap mode) the
  // accesses go to the fake machine's ports instead, and CPUID leaves absent
  // from `cpuid` are the fake machine's own answers.
  std::map<u16, u32> port_values;
  bool devices_on_machine = false;
  // RDTSC/RDTSCP answers.
  u64 tsc = 0x123456789a, tsc_aux = 7;

  // Set by a termination request (MSR or GHCB).
  bool terminated = false;
  u32 reason_set = 0, reason_code = 0;

  // Hooks: msr_override answers an MSR request instead of the simulation
  // (return nullopt to let the simulation answer); before_exit sees a GHCB
  // request as the guest made it; after_exit may change a GHCB after the
  // simulation answered it.
  std::function<std::optional<u64>(u64 request)> msr_override;
  std::function<void(u8* ghcb)> before_exit;
  std::function<void(u8* ghcb)> after_exit;

  std::vector<hv_event> log;
  int msr_requests = 0, ghcb_exits = 0;
};

extern hypervisor hv;

// Resets hv and connects it to the fake machine's VMGEXIT; under trap mode
// the new hypervisor keeps carrying requests out on the fake devices.
void install_hypervisor();

// Trap mode: the code under test runs as an SEV-ES guest. Every CPUID, RDTSC
// and port access it makes raises a #VC that `handler` (the image's #VC
// handler) serves through this hypervisor, which carries the accesses out on
// the fake machine's devices. See machine_state::vc_handler.
void enter_trap_mode(std::function<void(boot_trap_frame* frame, u64 exit_code)> handler);
void leave_trap_mode();

// Raw GHCB access for tests (no VALID_BITMAP change on read).
u64 ghcb_read(const u8* ghcb, u32 offset);
void ghcb_write_valid(u8* ghcb, u32 offset, u64 value);  // also marks it valid
bool ghcb_is_valid(const u8* ghcb, u32 offset);
void ghcb_clear_valid(u8* ghcb, u32 offset);

}  // namespace boot::fake
