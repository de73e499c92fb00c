#include "boot/confidential/tdx.h"

#include "boot/runtime/cpu_features.h"
#include "boot/runtime/machine.h"
#include "boot/runtime/string_lib.h"

namespace boot {

void detect_tdx_port_io() {
  // Non-confidential path only: on a machine that is not a TDX guest the
  // port operations stay the processor's own.
  u32 eax, sig[3];
  cpuid_query(0x21, 0, &eax, &sig[0], &sig[2], &sig[1]);  // EBX, ECX, EDX
  if (memcmp(sig, "IntelTDX    ", 12) != 0) return;
  // Confidential path, not built yet: port I/O through TDG.VP.VMCALL. The
  // processor's own IN and OUT do not reach a device in a TDX guest, so the
  // boot stops here.
  hw::halt_forever();
}

}  // namespace boot
