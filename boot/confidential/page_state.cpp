#include "boot/confidential/page_state.h"

#include "boot/confidential/sev.h"
#include "boot/runtime/machine.h"

namespace boot {

namespace {

// Confidential path, not built yet: an SEV-SNP page-state change (request
// to the hypervisor, then PVALIDATE) cannot be made, and a page whose
// encryption bit changed without it is unusable, so the boot stops.
[[noreturn]] void page_state_change_unavailable() { hw::halt_forever(); }

}  // namespace

// Non-confidential path only: without SEV-SNP pages have no private or
// shared state, so both calls do nothing.

void snp_page_to_private(u64) {
  if ((sev_status_word & sev_status_snp_active) == 0) return;
  page_state_change_unavailable();
}

void snp_page_to_shared(u64) {
  if ((sev_status_word & sev_status_snp_active) == 0) return;
  page_state_change_unavailable();
}

}  // namespace boot
