// CPUID for SEV-ES and SEV-SNP guests before a GHCB exists: the #VC handler
// of the early exception table.
//
// Non-confidential path only: without SEV-ES the processor raises no #VC, so
// the early handler never runs on such a machine; reaching it ends the boot.
// The SNP CPUID table and its emulation are filled in by the
// confidential-guest support.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

struct boot_trap_frame;

// #VC handler of the early exception table (entered from
// vc_entry_stub_early with the saved registers and the exit code).
void handle_vc_early(boot_trap_frame* frame, u64 exit_code);

}  // namespace boot
