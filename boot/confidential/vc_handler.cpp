#include "boot/confidential/vc_handler.h"

#include "boot/confidential/ghcb.h"
#include "boot/confidential/insn_decoder.h"
#include "boot/confidential/sev.h"
#include "boot/confidential/snp_cpuid.h"
#include "boot/runtime/trap_frame.h"
#include "boot/runtime/cpu_features.h"
#include "boot/runtime/errors.h"
#include "boot/runtime/machine.h"
#include "boot/runtime/string_lib.h"

namespace boot {

namespace {

constexpr int max_insn_bytes = 15;

namespace opcode = x86::opcode;

enum class emulation { done, retry, failed };

// Everything the handler cannot serve ends the guest the same way.
[[noreturn]] void vc_fail() { sev_terminate(term_set_general, term_general_request); }

bool opcode_is(const decoded_insn& insn, u8 first, u8 second) {
  return insn.opcode.count == 2 && insn.opcode.bytes[0] == first &&
         insn.opcode.bytes[1] == second;
}

// The low `bytes` bytes of a register.
u64 low_bits(u64 value, u32 bytes) {
  return bytes >= 8 ? value : value & ((u64{1} << (8 * bytes)) - 1);
}

// The IOIO information word of the instruction, or 0 for an opcode that is
// not port I/O. *size_out takes the element size in bytes.
u64 ioio_information(const decoded_insn& insn, const boot_trap_frame& frame, u32* size_out) {
  const u8 opcode = insn.opcode.bytes[0];
  const u32 by_operand_size = insn.operand_size == 2 ? 2 : 4;
  const u64 dx_port = frame.rdx & 0xffff;
  const u64 imm_port = static_cast<u32>(insn.imm1.value) & 0xff;

  u64 info = 0;
  u64 port = 0;
  u32 size = 0;
  switch (opcode) {
    case 0x6c: info = ioio_input | ioio_string; port = dx_port; size = 1; break;
    case 0x6d: info = ioio_input | ioio_string; port = dx_port; size = by_operand_size; break;
    case 0x6e: info = ioio_string | ioio_segment_ds; port = dx_port; size = 1; break;
    case 0x6f: info = ioio_string | ioio_segment_ds; port = dx_port; size = by_operand_size; break;
    case 0xe4: info = ioio_input; port = imm_port; size = 1; break;
    case 0xe5: info = ioio_input; port = imm_port; size = by_operand_size; break;
    case 0xe6: port = imm_port; size = 1; break;
    case 0xe7: port = imm_port; size = by_operand_size; break;
    case 0xec: info = ioio_input; port = dx_port; size = 1; break;
    case 0xed: info = ioio_input; port = dx_port; size = by_operand_size; break;
    case 0xee: port = dx_port; size = 1; break;
    case 0xef: port = dx_port; size = by_operand_size; break;
    default: return 0;
  }
  info |= size == 1 ? ioio_data_8 : size == 2 ? ioio_data_16 : ioio_data_32;
  info |= insn.address_size == 2 ? ioio_addr_16 : insn.address_size == 4 ? ioio_addr_32
                                                                          : ioio_addr_64;
  // The stored prefixes, up to the first empty slot: REP and REPNE both
  // repeat a string instruction. A segment override does not change the
  // segment field.
  for (int i = 0; i < 4 && insn.prefixes.bytes[i] != 0; ++i) {
    if (insn.prefixes.bytes[i] == 0xf2 || insn.prefixes.bytes[i] == 0xf3) info |= ioio_rep;
  }
  info |= port << ioio_port_shift;
  *size_out = size;
  return info;
}

// Element i of a string instruction's memory operand at base.
u64 string_element(u64 base, u64 i, u32 size, bool backwards) {
  return backwards ? base - i * size : base + i * size;
}

emulation emulate_ioio(u8* ghcb, vc_context* context) {
  boot_trap_frame& frame = *context->frame;
  u32 size = 0;
  const u64 info = ioio_information(context->insn, frame, &size);
  if (info == 0) return emulation::failed;

  if ((info & ioio_string) == 0) {
    const bool input = (info & ioio_input) != 0;
    ghcb_set_field(ghcb, ghcb_rax, input ? 0 : low_bits(frame.rax, size));
    if (ghcb_hypercall(ghcb, context, sev_exit_ioio, info, 0) != ghcb_result_ok)
      return emulation::failed;
    if (input) {
      if (!ghcb_field_valid(ghcb, ghcb_rax)) return emulation::failed;
      // The bits of rax above the data size end up 0. Every IN of the boot
      // code goes through the seam, whose rax output is the whole register,
      // so nothing lives there.
      frame.rax = low_bits(ghcb_get_field(ghcb, ghcb_rax), size);
    }
    return emulation::done;
  }

  const bool input = (info & ioio_input) != 0;
  const bool rep = (info & ioio_rep) != 0;
  const bool backwards = (frame.rflags & x86::rflags::df) != 0;
  const u64 per_request = ghcb_shared_buffer_size / size;
  const u64 count = rep ? (frame.rcx < per_request ? frame.rcx : per_request) : 1;
  u8* const buffer = ghcb + ghcb_shared_buffer;

  if (!input) {
    for (u64 i = 0; i < count; ++i)
      boot::memcpy(buffer + i * size,
                   phys_to_ptr<const u8>(string_element(frame.rsi, i, size, backwards)), size);
  }
  ghcb_set_field(ghcb, ghcb_sw_scratch, ptr_to_phys(buffer));
  if (ghcb_hypercall(ghcb, context, sev_exit_ioio, info, count) != ghcb_result_ok)
    return emulation::failed;

  const u64 moved = count * size;
  if (input) {
    for (u64 i = 0; i < count; ++i)
      boot::memcpy(phys_to_ptr<u8>(string_element(frame.rdi, i, size, backwards)),
                   buffer + i * size, size);
    frame.rdi = backwards ? frame.rdi - moved : frame.rdi + moved;
  } else {
    frame.rsi = backwards ? frame.rsi - moved : frame.rsi + moved;
  }

  if (!rep) return emulation::done;
  frame.rcx -= count;
  return frame.rcx != 0 ? emulation::retry : emulation::done;
}

emulation emulate_cpuid(u8* ghcb, vc_context* context, bool send_xss) {
  boot_trap_frame& frame = *context->frame;
  cpuid_leaf request{};
  request.leaf = static_cast<u32>(frame.rax);
  request.subleaf = static_cast<u32>(frame.rcx);
  ghcb_cpuid_context cpuid_context{ghcb, context};

  const int r = snp_cpuid(ghcb_cpuid, &cpuid_context, &request);
  if (r == 0) {
    frame.rax = request.eax;
    frame.rbx = request.ebx;
    frame.rcx = request.ecx;
    frame.rdx = request.edx;
    return emulation::done;
  }
  if (r != error_unsupported) return emulation::failed;

  ghcb_set_field(ghcb, ghcb_rax, frame.rax);
  ghcb_set_field(ghcb, ghcb_rcx, frame.rcx);
  ghcb_set_field(ghcb, ghcb_xcr0, enabled_xsave_features());
  if (send_xss)
    ghcb_set_field(ghcb, ghcb_xss, hw::read_msr(x86::msr::xss));
  if (ghcb_hypercall(ghcb, context, sev_exit_cpuid, 0, 0) != ghcb_result_ok)
    return emulation::failed;
  if (!ghcb_cpuid_reply_complete(ghcb)) return emulation::failed;
  frame.rax = ghcb_get_field(ghcb, ghcb_rax);
  frame.rbx = ghcb_get_field(ghcb, ghcb_rbx);
  frame.rcx = ghcb_get_field(ghcb, ghcb_rcx);
  frame.rdx = ghcb_get_field(ghcb, ghcb_rdx);
  return emulation::done;
}

emulation emulate_tsc(u8* ghcb, vc_context* context, u64 exit_code) {
  // With a secure TSC the hypervisor's counter is not the guest's.
  if ((sev_status_word & x86::sev_status::secure_tsc) != 0) return emulation::failed;
  if (ghcb_hypercall(ghcb, context, exit_code, 0, 0) != ghcb_result_ok) return emulation::failed;
  const bool rdtscp = exit_code == sev_exit_rdtscp;
  if (!ghcb_field_valid(ghcb, ghcb_rax) || !ghcb_field_valid(ghcb, ghcb_rdx) ||
      (rdtscp && !ghcb_field_valid(ghcb, ghcb_rcx)))
    return emulation::failed;
  boot_trap_frame& frame = *context->frame;
  frame.rax = ghcb_get_field(ghcb, ghcb_rax);
  frame.rdx = ghcb_get_field(ghcb, ghcb_rdx);
  if (rdtscp) frame.rcx = ghcb_get_field(ghcb, ghcb_rcx);
  return emulation::done;
}

}  // namespace

void handle_vc_ghcb(boot_trap_frame* frame, u64 exit_code) {
  if (ghcb_page_ptr == nullptr && !ghcb_setup()) vc_fail();

  // Whether a CPUID request carries XSS is settled before the GHCB is
  // touched: the shadow-stack probe behind it runs CPUID, which raises a #VC
  // of its own that uses (and leaves filled) the one GHCB. Only leaf 0xd
  // sub-leaf 1, the one request that may carry XSS, asks; CPUID itself reads
  // only eax and ecx.
  const bool send_xss = exit_code == sev_exit_cpuid && static_cast<u32>(frame->rax) == x86::cpuid::xsave &&
                        static_cast<u32>(frame->rcx) == 1 &&
                        cpu_has_feature(cpu_feature::shadow_stack);

  u8* const ghcb = ghcb_page_ptr;
  ghcb_invalidate(ghcb);

  vc_context context;
  boot::memset(&context, 0, sizeof context);
  context.frame = frame;

  // Exception intercepts are not emulated.
  if (exit_code >= sev_exit_exception_first && exit_code <= sev_exit_exception_last) vc_fail();

  u8 bytes[max_insn_bytes];
  boot::memcpy(bytes, phys_to_ptr<const u8>(frame->rip), sizeof bytes);
  if (decode_insn(&context.insn, bytes, sizeof bytes, decode_mode_64) != 0) vc_fail();
  const decoded_insn& insn = context.insn;

  emulation result = emulation::failed;
  switch (exit_code) {
    case sev_exit_ioio:
      result = emulate_ioio(ghcb, &context);
      break;
    case sev_exit_cpuid:
      if (opcode_is(insn, opcode::two_byte_escape, opcode::cpuid))
        result = emulate_cpuid(ghcb, &context, send_xss);
      break;
    case sev_exit_rdtsc:
      if (opcode_is(insn, opcode::two_byte_escape, opcode::rdtsc))
        result = emulate_tsc(ghcb, &context, exit_code);
      break;
    case sev_exit_rdtscp:
      if (opcode_is(insn, opcode::two_byte_escape, opcode::group7) &&
          insn.modrm.bytes[0] == opcode::rdtscp_modrm)
        result = emulate_tsc(ghcb, &context, exit_code);
      break;
    default:
      break;
  }

  switch (result) {
    case emulation::done:
      frame->rip += insn.length;
      return;
    case emulation::retry:
      return;
    case emulation::failed:
      vc_fail();
  }
}

}  // namespace boot
