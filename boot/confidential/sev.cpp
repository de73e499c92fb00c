#include "boot/confidential/sev.h"

#include "boot/confidential/ghcb.h"
#include "boot/confidential/sev_head32_defs.h"
#include "boot/runtime/machine.h"

namespace boot {

// All of these are set before the image moves itself (by the 32-bit entry
// or the guest preparation) or carry a non-zero initial value, so they live
// in the initialised data that the move copies.
extern "C" {
BOOT_INIT_DATA u64 sev_status_word = 0;
BOOT_INIT_DATA u64 enc_bit_mask = 0;
BOOT_INIT_DATA u64 phys_addr_mask = x86::paging::phys_address_mask;
BOOT_INIT_DATA u64 cbit_probe_slot = 0;
BOOT_INIT_DATA u8 snp_touch_validated_pages = 0;
}

namespace {

// Where the stack points while a failed check halts: an interrupt taken
// there cannot run on memory the hypervisor may have prepared.
constexpr u64 cbit_failure_stack = 0xfffffffffffff000ull;

u64 rdrand_retried() {
  u64 value;
  while (!hw::rdrand64(&value)) {
  }
  return value;
}

}  // namespace

u64 verify_cbit_64(u64 top_table) {
  if (enc_bit_mask == 0 || sev_status_word == 0) return top_table;

  // With PGE clear the CR3 load below drops global translations too, so the
  // read goes through the new tables only.
  const u64 saved_cr4 = hw::read_cr4();
  hw::write_cr4(saved_cr4 & ~x86::cr4::pge);

  const u64 expected = rdrand_retried();
  volatile u64* slot = &cbit_probe_slot;
  *slot = expected;

  const u64 saved_cr3 = hw::read_cr3();
  hw::write_cr3(top_table);
  const bool same = *slot == expected;
  hw::write_cr3(saved_cr3);
  hw::write_cr4(saved_cr4);

  if (!same) hw::halt_forever_on_stack(cbit_failure_stack);
  return top_table;
}

bool sev_cpuid_leaf(u32* ebx) {
  if (hw::cpuid(x86::cpuid::extended_max, 0).eax < x86::cpuid::memory_encryption) return false;
  const hw::cpuid_regs r = hw::cpuid(x86::cpuid::memory_encryption, 0);
  if ((r.eax & x86::cpuid_8000001f::eax_sev) == 0) return false;
  *ebx = r.ebx;
  return true;
}

// Processors without coherency enforcement for validated pages need every
// newly validated page touched.
void take_touch_rule(u32 ebx) {
  snp_touch_validated_pages = (ebx & x86::cpuid_8000001f::ebx_validated_pages_coherent) == 0 ? 1 : 0;
}

u64 read_sev_status() {
  u32 ebx = 0;
  if (!sev_cpuid_leaf(&ebx)) return 0;
  take_touch_rule(ebx);
  return hw::read_msr(x86::msr::sev_status);
}

u64 snp_unsupported_bits(u64 status) {
  if ((status & x86::sev_status::snp) == 0) return 0;
  return status & snp_unsupported_mask;
}

void report_snp_unsupported() {
  if ((sev_status_word & x86::sev_status::snp) == 0) return;
  const u64 bits = sev_status_word & snp_unsupported_mask;
  if (bits == 0) return;

  // The unsupported bits travel in a GHCB termination request, which needs
  // protocol version 2 and a GHCB; without them the guest ends with the
  // plain "SNP features unsupported" reason.
  if (ghcb_protocol_version < 2) sev_terminate(term_set_general, term_snp_features_unsupported);
  if (ghcb_page_ptr == nullptr && !ghcb_setup())
    sev_terminate(term_set_general, term_snp_features_unsupported);

  u8* const ghcb = ghcb_page_ptr;
  ghcb_invalidate(ghcb);
  ghcb_set_field(ghcb, ghcb_sw_exit_code, sev_exit_terminate);
  ghcb_set_field(ghcb, ghcb_sw_exit_info1,
                 term_set_general | (u64{term_snp_features_unsupported} << 4));
  ghcb_set_field(ghcb, ghcb_sw_exit_info2, bits);
  hw::write_msr(x86::msr::ghcb, ptr_to_phys(ghcb));
  hw::vmgexit();
  hw::halt_forever();
}

}  // namespace boot
