// Confidential guest preparation: sets up the memory-encryption state for
// the rest of the boot, and maps the confidential-guest pages into the
// decompressor's identity map.
//
// Non-confidential path only: a machine that is not an SEV guest leaves
// sev_status_word without its SEV-active bit and enc_bit_mask 0. The SEV,
// SEV-ES and SEV-SNP preparation (CC blob, SNP CPUID table, SVSM, GHCB
// protocol, encryption bit) is filled in by the confidential-guest support;
// until then an SEV guest stops here rather than run on tables without its
// encryption bit.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

struct handoff_block;

// block may be null (no boot parameter block on this route).
void sev_prepare_guest(handoff_block* block);

// Called with the physical address of the identity map's new top-level
// table before it is loaded; returns the same address.
u64 sev_map_cc_pages(u64 top_table);

}  // namespace boot
