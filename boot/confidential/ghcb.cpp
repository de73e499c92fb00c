#include "boot/confidential/ghcb.h"

#include "boot/runtime/machine.h"

namespace boot {

alignas(4096) u8 ghcb_page[ghcb_page_size];
u8* ghcb_page_ptr = nullptr;
u16 ghcb_protocol_version = 0;

bool on_ghcb_page(u64 address) {
  return (address & ~(ghcb_page_size - 1)) == ptr_to_phys(ghcb_page);
}

void ghcb_teardown() {
  // Non-confidential path only: without SEV-ES no GHCB is ever set up, so
  // there is nothing to give back.
  if (ghcb_page_ptr == nullptr) return;
  // Confidential path, not built yet: a GHCB in use would have to be
  // encrypted and unmapped again before the kernel runs; the boot stops
  // rather than hand the kernel a page still shared with the hypervisor.
  hw::halt_forever();
}

}  // namespace boot
