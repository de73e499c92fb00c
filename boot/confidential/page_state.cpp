/*
 * Switches 4 KiB pages between private and shared in an SEV-SNP guest, pairing a page-state
 * request to the hypervisor through the GHCB MSR with a PVALIDATE of the page. A page is
 * invalidated before it becomes shared and validated after it has become private. At `snp_vmpl` 0
 * the instruction runs directly; otherwise the SVSM is asked through its calling area.
 * snp_active() can set both the level and that area's address, which must be in place before the
 * first page changes. Failed page changes terminate the guest instead of returning an error.
 */
#include "boot/confidential/page_state.h"

#include "boot/confidential/ghcb.h"
#include "boot/confidential/sev.h"
#include "boot/runtime/errors.h"
#include "boot/runtime/machine.h"

namespace boot {

// Set by the guest preparation before the image moves, so both live in the
// initialised data.
BOOT_INIT_DATA u64 svsm_caa_address = 0;
BOOT_INIT_DATA u8 snp_vmpl = 0;
u8 snp_active_cache = 0;

namespace {

namespace paging = x86::paging;
// Keeps bits 0-11 and 32-63 of a reply; bits 12-31 are not compared.
constexpr u64 reply_checked_bits = 0xffffffff00000fffull;  // code and error

void svsm_exchange(svsm_call_args* args, u8* pending) {
  hw::svsm_regs regs{args->rax, args->rcx, args->rdx, args->r8, args->r9};
  *pending = hw::svsm_vmgexit(&regs, args->caa + svsm_caa_pending, *pending);
  args->rax_out = regs.rax;
  args->rcx_out = regs.rcx;
  args->rdx_out = regs.rdx;
  args->r8_out = regs.r8;
  args->r9_out = regs.r9;
}

// Busy and incomplete are the only results worth repeating; other nonzero codes are final.
int map_svsm_result(u64 rax_out) {
  if (rax_out == 0) return 0;
  if (rax_out == svsm_result_incomplete || rax_out == svsm_result_busy) return error_retry;
  return error_invalid;
}

void pvalidate_or_terminate(u64 va, bool validate) {
  const hw::pvalidate_result r = hw::pvalidate(va, x86::rmp::page_4k, validate ? 1 : 0);
  // A page that already had the state is as wrong as a failure: it means
  // the page was validated (or invalidated) behind the guest's back.
  if (r.status != 0 || r.unchanged) sev_terminate(term_set_boot, term_pvalidate);
}

// The direct instruction takes the virtual address, the SVSM request the physical one.
void validate_page(u64 va, u64 pa, const page_state_request* request, bool validate) {
  if (snp_vmpl == 0)
    pvalidate_or_terminate(va, validate);
  else
    svsm_pvalidate(pa, validate, request->caa_pointer, request->caa_physical);
}

}  // namespace

int svsm_call_status(const svsm_call_args* args) { return map_svsm_result(args->rax_out); }

void svsm_enter(svsm_call_args* args, u8* pending) { svsm_exchange(args, pending); }

int svsm_call_msr(svsm_call_args* args) {
  const u64 saved = hw::read_msr(x86::msr::ghcb);
  hw::write_msr(x86::msr::ghcb, ghcb_msr_run_vmpl_request);  // VMPL 0
  u8 pending = 0;
  svsm_exchange(args, &pending);
  const u64 reply = hw::read_msr(x86::msr::ghcb);
  // Restored before the checks, so that every return leaves the MSR as it was found.
  hw::write_msr(x86::msr::ghcb, saved);
  // `rax_out` is looked at only once the call was taken and the reply has the expected code.
  if (pending != 0) return error_invalid;
  if ((reply & reply_checked_bits) != ghcb_msr_run_vmpl_reply) return error_invalid;
  return map_svsm_result(args->rax_out);
}

void svsm_pvalidate(u64 address, bool validate, u64 caa_pointer, u64 caa_physical) {
  svsm_call_args args{};
  args.caa = phys_to_ptr<u8>(caa_pointer);
  args.rax = svsm_core_pvalidate;
  args.rcx = caa_physical + svsm_caa_request;

  // The request is built in the calling area, where an interrupt using the same area could
  // overwrite it. Interrupts stay off until the result is in.
  const bool interrupts = hw::interrupts_enabled();
  hw::interrupts_off();

  // One entry, none done yet; a 4 KiB page, carry flag not ignored.
  volatile u32* header = reinterpret_cast<volatile u32*>(args.caa + svsm_caa_request);
  // Bit 2 of the entry asks for validation: address 0x5123 gives 0x5004 to validate and 0x5000 to
  // invalidate.
  volatile u64* entry = reinterpret_cast<volatile u64*>(args.caa + svsm_caa_request_entry);
  *header = 1;
  *entry = align_down(address, paging::page_4k_bytes) | (u64{validate ? 1u : 0u} << 2);

  int result;
  // The exchange writes only the `_out` fields, so the same inputs can be sent again.
  do {
    result = svsm_call_msr(&args);
  } while (result == error_retry);
  if (result != 0) sev_terminate(term_set_boot, term_pvalidate);

  if (interrupts) hw::interrupts_on();
}

void snp_page_state_change(u64 va, u64 pa, const page_state_request* request) {
  const u32 operation = request->operation;
  // Must precede the request, while the page is still assigned to the guest.
  if (operation == page_state_shared) validate_page(va, pa, request, false);

  const u64 saved = hw::read_msr(x86::msr::ghcb);
  // The operation goes into bits 52-55, beside the page address and the request code.
  hw::write_msr(x86::msr::ghcb, ((u64{operation} & 0xf) << 52) | (pa & paging::phys_page_mask) |
                              ghcb_msr_page_state_request);
  hw::vmgexit();
  const u64 reply = hw::read_msr(x86::msr::ghcb);
  if ((reply & reply_checked_bits) != ghcb_msr_page_state_reply)
    sev_terminate(term_set_boot, term_page_state_change);
  hw::write_msr(x86::msr::ghcb, saved);

  if (operation == page_state_private) {
    // Validation can succeed only after the hypervisor has assigned the page.
    validate_page(va, pa, request, true);
    if (snp_touch_validated_pages == 1) {
      const volatile u8* page = phys_to_ptr<const volatile u8>(va);
      (void)page[0];
      (void)page[paging::page_4k_bytes - 1];
    }
  }
}

// The address serves as both virtual and physical, so the page must be identity mapped. Without
// SNP nothing happens.
void snp_page_to_private(u64 address) {
  if ((sev_status_word & x86::sev_status::snp) == 0) return;
  const page_state_request request{page_state_private, svsm_caa_address, svsm_caa_address};
  snp_page_state_change(address, address, &request);
}

void snp_page_to_shared(u64 address) {
  if ((sev_status_word & x86::sev_status::snp) == 0) return;
  const page_state_request request{page_state_shared, svsm_caa_address, svsm_caa_address};
  snp_page_state_change(address, address, &request);
}

// `end` is exclusive: 0x1000 to 0x3000 covers two pages. SNP is not tested here, so the caller
// must know it is active.
void snp_accept_range(u64 start, u64 end) {
  const page_state_request request{page_state_private, svsm_caa_address, svsm_caa_address};
  for (u64 a = start; a < end; a += paging::page_4k_bytes) snp_page_state_change(a, a, &request);
}

// Only a positive answer is cached; a negative one is worked out again on the next call.
bool snp_active() {
  if (snp_active_cache != 0) return true;
  namespace leaf_1f = x86::cpuid_8000001f;
  u32 ebx = 0;
  if (!sev_cpuid_leaf(&ebx)) return false;
  take_touch_rule(ebx);
  if ((hw::read_msr(x86::msr::sev_status) & x86::sev_status::snp) == 0) return false;
  snp_active_cache = 1;
  if (snp_vmpl == 0 && (hw::cpuid(x86::cpuid::memory_encryption, 0).eax & leaf_1f::eax_svsm_present) != 0) {
    svsm_caa_address = hw::read_msr(x86::msr::svsm_caa);
    // Stands for "not 0", which is all that validate_page() tests.
    snp_vmpl = 0xff;
  }
  return true;
}

}  // namespace boot
