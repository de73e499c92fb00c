#include "boot/confidential/guest_prep.h"

#include "boot/confidential/sev.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/machine.h"

namespace boot {

void sev_prepare_guest(handoff_block* block) {
  // Non-confidential path only. The block never names a CC blob the image
  // accepted until one is found.
  if (block != nullptr) block->cc_blob_phys = 0;

  hw::cpuid_regs r = hw::cpuid(0x80000000, 0);
  if (r.eax <= 0x8000001e) return;
  r = hw::cpuid(0x8000001f, 0);
  if ((r.eax & 0x2) == 0) return;

  // The processor supports SEV; whether this is an SEV guest is what the
  // status MSR says.
  snp_touch_validated_pages = (r.ebx & 0x80000000u) == 0 ? 1 : 0;
  sev_status_word = hw::read_msr(msr_sev_status);
  if ((sev_status_word & sev_status_sev_active) == 0) return;

  // Confidential path, not built yet: the CC blob and SNP CPUID table, the
  // SVSM, the GHCB protocol and the encryption bit. Going on without the
  // encryption bit in the page tables would run the kernel on memory read
  // as unencrypted, so an SEV guest stops here.
  hw::halt_forever();
}

u64 sev_map_cc_pages(u64 top_table) {
  // Non-confidential path only: without SEV-SNP there is no CC blob or
  // CPUID page to map; what remains is the C-bit check of the new tables.
  return verify_cbit_64(top_table);
}

}  // namespace boot
