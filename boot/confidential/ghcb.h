// The GHCB page shared with the hypervisor of an SEV-ES or SEV-SNP guest.
//
// Non-confidential path only: on a machine that is not an SEV-ES guest no
// GHCB is ever set up, so ghcb_page_ptr stays 0 and the teardown has nothing
// to do. The GHCB protocol itself (negotiation, set-up, registration,
// requests) is filled in by the confidential-guest support.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

inline constexpr u64 ghcb_page_size = 4096;

// The image's GHCB: one 4 KiB-aligned page in the zero-initialised area.
extern u8 ghcb_page[ghcb_page_size];
// The GHCB in use (ghcb_page), or null when none is set up.
extern u8* ghcb_page_ptr;
// The negotiated GHCB protocol version (1 or 2); 0 before negotiation.
extern u16 ghcb_protocol_version;

// True when address lies inside ghcb_page.
bool on_ghcb_page(u64 address);

// Gives the GHCB up before the kernel is entered (called by drop_boot_idt):
// nothing when none is set up.
void ghcb_teardown();

}  // namespace boot
