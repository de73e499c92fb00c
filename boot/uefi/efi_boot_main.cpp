#include "boot/uefi/efi_boot_main.h"

#include "boot/runtime/machine.h"

// The boot flow goes here. Until it exists, every entry stops the processor
// in it: firmware or a loader that starts the image halts rather than run on
// without a front end. Interrupts go off first, so that the firmware's timer
// does not keep running its handlers on a processor that has stopped.
extern "C" void efi_boot_main(boot::u64, boot::u64, boot::handoff_block*) {
  boot::hw::interrupts_off();
  boot::hw::halt_forever();
}
