#include "boot/confidential/snp_cpuid.h"

#include "boot/runtime/machine.h"

namespace boot {

void handle_vc_early(boot_trap_frame*, u64) {
  // Non-confidential path only: a machine that is not an SEV-ES guest
  // raises no #VC. Serving CPUID from the SNP CPUID table or through the
  // GHCB MSR protocol is added with the confidential-guest support; until
  // then a #VC cannot be answered and the boot stops.
  hw::halt_forever();
}

}  // namespace boot
