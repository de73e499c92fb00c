// What the confidential-guest code needs of the page tables it runs on: a
// range mapped, and single 4 KiB pages made shared with the hypervisor
// (decrypted), private again (encrypted) or unmapped. The identity map of
// the direct road provides these; this code sees nothing else of it.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

// [start, end) widened to 2 MiB and mapped; nothing for an empty range.
// Halts with "Error: kernel_ident_mapping_init() failed\n" when the map's
// page pool runs out.
void identity_map_range(u64 start, u64 end);

// Each changes the 4 KiB page holding address, splitting its 2 MiB page
// first when needed: 0, or error_no_memory when no page was left for the
// split (nothing changed then).
int decrypt_boot_page(u64 address);
int encrypt_boot_page(u64 address);
int unmap_boot_page(u64 address);

}  // namespace boot
