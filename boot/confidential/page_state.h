// SEV-SNP page-state changes of the identity map's single-page changes.
//
// Non-confidential path only: without SEV-SNP (sev_status_word bit 2 clear)
// a page has no private or shared state to change, so both calls do
// nothing. The page-state requests and validation are filled in by the
// confidential-guest support.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

// Called after a page's encryption bit was set: makes the 4 KiB page at
// address private again.
void snp_page_to_private(u64 address);

// Called before a page's encryption bit is cleared: makes the 4 KiB page at
// address shared with the hypervisor.
void snp_page_to_shared(u64 address);

}  // namespace boot
