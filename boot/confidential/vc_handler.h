// #VC handling through the GHCB: the #VC handler of the full boot exception
// table, installed only when SEV-ES is active.
//
// Non-confidential path only: without SEV-ES the processor raises no #VC and
// the handler is not even installed; reaching it ends the boot. The
// emulation of port I/O, CPUID, RDTSC and RDTSCP is filled in by the
// confidential-guest support.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

struct boot_trap_frame;

// #VC handler of the full exception table (entered from vc_entry_stub with
// the saved registers and the exit code).
void handle_vc_ghcb(boot_trap_frame* frame, u64 exit_code);

}  // namespace boot
