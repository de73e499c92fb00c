// The firmware pool as the front end's option and command-line code see it:
// two routines that the boot flow supplies, each making its firmware call
// under the word-size rule of the call layer. Keeping the calls behind these
// slots lets the code that needs a buffer run unchanged on the host.
#pragma once

#include "boot/runtime/base.h"
#include "boot/uefi/efi_types.h"

namespace boot {

struct efi_pool_services {
  // AllocatePool(EfiLoaderData, size): stores the buffer's address and
  // returns the firmware's status (widened on 32-bit firmware).
  efi_status (*allocate)(u64 size, u64* address);
  // FreePool(address); its status is of no interest to these callers.
  void (*release)(u64 address);
};

}  // namespace boot
