// The main routine of the UEFI front end, where all four entries end
// (boot/uefi/efi_entries.S, handover_entries.S, mixed_mode.S), always in
// 64-bit mode.
#pragma once

#include "boot/runtime/base.h"
#include "boot/runtime/handoff.h"

// image_handle and system_table as the firmware gave them (zero-extended on
// 32-bit firmware); block: the loader's handoff_block on the hand-over
// routes, null on the PE routes. Never returns.
extern "C" [[noreturn]] void efi_boot_main(boot::u64 image_handle, boot::u64 system_table,
                                           boot::handoff_block* block);
