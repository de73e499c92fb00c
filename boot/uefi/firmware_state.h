// Which firmware word size the front end talks to, and the call into 32-bit
// firmware.
//
// firmware_is_64bit is 1 in the image: the 64-bit entries leave it so.
// mixed_mode_enter (boot/uefi/mixed_mode.S) clears it when the front end was
// started by 32-bit firmware; nothing sets it back. Every firmware call and
// every choice between the two layouts of a firmware structure tests it.
#pragma once

#include "boot/runtime/base.h"

extern "C" {

extern boot::u8 firmware_is_64bit;

#if defined(BOOT_TARGET)
// Calls the 32-bit firmware function at `function` with eight 32-bit
// argument slots (slot 1 on top of the firmware's stack, as its calling
// convention wants) in 32-bit protected mode with paging off, and returns
// the firmware's 32-bit status. Only after mixed_mode_enter, with the stack
// below 4 GiB. boot/uefi/mixed_mode.S.
boot::u32 call_firmware_32(boot::u32 function, boot::u32 slot1, boot::u32 slot2, boot::u32 slot3,
                           boot::u32 slot4, boot::u32 slot5, boot::u32 slot6, boot::u32 slot7,
                           boot::u32 slot8);
#endif

}  // extern "C"
