#include "boot/confidential/vc_handler.h"

#include "boot/runtime/machine.h"

namespace boot {

void handle_vc_ghcb(boot_trap_frame*, u64) {
  // Non-confidential path only: without SEV-ES this handler is not even
  // installed. Emulating port I/O, CPUID, RDTSC and RDTSCP through the GHCB
  // is added with the confidential-guest support; until then a #VC cannot
  // be answered and the boot stops.
  hw::halt_forever();
}

}  // namespace boot
