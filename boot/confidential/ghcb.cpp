#include "boot/confidential/ghcb.h"

#include "boot/confidential/insn_attr_tables.h"
#include "boot/confidential/sev.h"
#include "boot/confidential/page_attributes.h"
#include "boot/runtime/console.h"
#include "boot/runtime/cpu_features.h"
#include "boot/runtime/errors.h"
#include "boot/runtime/machine.h"
#include "boot/runtime/string_lib.h"

namespace boot {

alignas(ghcb_page_size) u8 ghcb_page[ghcb_page_size];
u8* ghcb_page_ptr = nullptr;
// Negotiated by the guest preparation before the image moves itself.
BOOT_INIT_DATA u16 ghcb_protocol_version = 0;

namespace {

// Leaves 0..0x24 with sub-leaves, as a bit set: 4, 7, 0xb, 0xd, 0xf, 0x10,
// 0x12, 0x14, 0x17, 0x18, 0x1d, 0x1e, 0x1f, 0x24.
constexpr u64 subleaf_leaves = 0x10e195a890ull;

// The GHCB is shared with the hypervisor: its fields are read and written
// through volatile accesses so that nothing is cached across a VMGEXIT.
volatile u64* field_at(u8* ghcb, u32 offset) {
  return reinterpret_cast<volatile u64*>(ghcb + offset);
}
const volatile u64* field_at(const u8* ghcb, u32 offset) {
  return reinterpret_cast<const volatile u64*>(ghcb + offset);
}

// One MSR-protocol exchange: request in, reply out.
u64 msr_exchange(u64 request) {
  hw::write_msr(x86::msr::ghcb, request);
  hw::vmgexit();
  return hw::read_msr(x86::msr::ghcb);
}


}  // namespace

u64 ghcb_get_field(const u8* ghcb, u32 offset) { return *field_at(ghcb, offset); }

void ghcb_set_field(u8* ghcb, u32 offset, u64 value) {
  const u32 bit = offset / 8;
  volatile u8* bitmap = ghcb + ghcb_valid_bitmap;
  bitmap[bit / 8] = static_cast<u8>(bitmap[bit / 8] | (1u << (bit % 8)));
  *field_at(ghcb, offset) = value;
}

bool ghcb_field_valid(const u8* ghcb, u32 offset) {
  const u32 bit = offset / 8;
  const volatile u8* bitmap = ghcb + ghcb_valid_bitmap;
  return (bitmap[bit / 8] & (1u << (bit % 8))) != 0;
}

void ghcb_invalidate(u8* ghcb) {
  *field_at(ghcb, ghcb_sw_exit_code) = 0;
  *field_at(ghcb, ghcb_valid_bitmap) = 0;
  *field_at(ghcb, ghcb_valid_bitmap + 8) = 0;
}

bool cpuid_leaf_has_subleaves(u32 leaf) {
  if (leaf == x86::cpuid::amd_cache_topology) return true;
  return leaf < 64 && ((subleaf_leaves >> leaf) & 1) != 0;
}

[[noreturn]] void sev_terminate(u32 reason_set, u32 reason_code) {
  const u64 request = ghcb_msr_terminate_request | ((u64{reason_set} << 12) & 0xf000) |
                      ((u64{reason_code} << 16) & 0xff0000);
  hw::write_msr(x86::msr::ghcb, request);
  hw::vmgexit();
  // The hypervisor should not resume a guest that asked to be ended; should
  // it do so, the guest stays here without asking again.
  hw::halt_forever();
}

int ghcb_msr_cpuid(cpuid_leaf* request) {
  if (cpuid_leaf_has_subleaves(request->leaf) && request->subleaf != 0) return error_invalid;
  u32* const registers[4] = {&request->eax, &request->ebx, &request->ecx, &request->edx};
  for (u64 index = 0; index < 4; ++index) {
    const u64 reply =
        msr_exchange(ghcb_msr_cpuid_request | (index << 30) | (u64{request->leaf} << 32));
    if ((reply & ghcb_msr_code_mask) != ghcb_msr_cpuid_reply) return error_io;
    *registers[index] = static_cast<u32>(reply >> 32);
  }
  return 0;
}

void ghcb_msr_cpuid_or_terminate(void*, cpuid_leaf* request) {
  if (ghcb_msr_cpuid(request) != 0) sev_terminate(term_set_boot, term_cpuid_request);
}

u64 ghcb_msr_hv_features() {
  if (ghcb_protocol_version < 2) return 0;
  const u64 reply = msr_exchange(ghcb_msr_hv_features_request);
  if ((reply & ghcb_msr_code_mask) != ghcb_msr_hv_features_reply) return 0;
  return reply >> 12;
}

bool ghcb_negotiate_protocol() {
  const u64 reply = msr_exchange(ghcb_msr_sev_info_request);
  if ((reply & ghcb_msr_code_mask) != ghcb_msr_sev_info_reply) return false;
  const u64 max = reply >> 48;
  const u64 min = (reply >> 32) & 0xffff;
  if (max == 0 || min > 2) return false;
  ghcb_protocol_version = static_cast<u16>(max < 2 ? max : 2);
  return true;
}

void ghcb_register_gpa(u64 address) {
  const u64 page = address >> 12;
  const u64 reply = msr_exchange((address & ~ghcb_msr_code_mask) | ghcb_msr_register_gpa_request);
  if ((reply & ghcb_msr_code_mask) != ghcb_msr_register_gpa_reply || (reply >> 12) != page)
    sev_terminate(term_set_boot, term_register_gpa);
}

bool ghcb_setup() {
  const u64 page = ptr_to_phys(ghcb_page);
  if (decrypt_boot_page(page) != 0) return false;
  boot::memset(ghcb_page, 0, ghcb_page_size);
  ghcb_page_ptr = ghcb_page;
  init_attr_table_pointers();
  if ((sev_status_word & x86::sev_status::snp) != 0) ghcb_register_gpa(page);
  return true;
}

bool on_ghcb_page(u64 address) {
  return align_down(address, ghcb_page_size) == ptr_to_phys(ghcb_page);
}

void ghcb_teardown() {
  // Without SEV-ES no GHCB is ever set up, so there is nothing to give back.
  if (ghcb_page_ptr == nullptr) return;
  require_rdrand();
  ghcb_page_ptr = nullptr;
  const u64 page = ptr_to_phys(ghcb_page);
  if (encrypt_boot_page(page) != 0) halt_with_message("Can't map GHCB page encrypted");
  // No boot exception handler is installed any more, so nothing would report
  // a later access to the page; unmapping it makes such an access fault.
  if (unmap_boot_page(page) != 0) halt_with_message("Can't unmap GHCB page");
}

ghcb_result ghcb_hypercall(u8* ghcb, vc_context* context, u64 exit_code, u64 exit_info1,
                           u64 exit_info2) {
  *reinterpret_cast<volatile u32*>(ghcb + ghcb_usage) = 0;
  *reinterpret_cast<volatile u16*>(ghcb + ghcb_protocol_version_field) = ghcb_protocol_version;
  ghcb_set_field(ghcb, ghcb_sw_exit_code, exit_code);
  ghcb_set_field(ghcb, ghcb_sw_exit_info1, exit_info1);
  ghcb_set_field(ghcb, ghcb_sw_exit_info2, exit_info2);

  hw::write_msr(x86::msr::ghcb, ptr_to_phys(ghcb));
  hw::vmgexit();

  const u32 status = static_cast<u32>(ghcb_get_field(ghcb, ghcb_sw_exit_info1));
  if (status == 0) return ghcb_result_ok;
  if (status != 1) return ghcb_result_hv_error;
  namespace event_inj = x86::event_injection;
  const u64 event = ghcb_get_field(ghcb, ghcb_sw_exit_info2);
  const u64 vector = event_inj::vector(event);
  if ((event & event_inj::valid) == 0 || event_inj::type(event) != event_inj::type_exception ||
      (vector != x86::vector::invalid_opcode && vector != x86::vector::general_protection))
    return ghcb_result_hv_error;
  context->exc_vector = vector;
  if ((event & event_inj::error_code_valid) != 0) context->exc_error_code = event_inj::error_code(event);
  return ghcb_result_exception;
}

bool require_rdrand() {
  if (!cpu_has_feature(cpu_feature::rdrand))
    halt_with_message(
        "RDRAND instruction not supported - no trusted source of randomness available\n");
  return true;
}

}  // namespace boot
