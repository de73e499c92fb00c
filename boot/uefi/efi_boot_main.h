// The main routine of the UEFI front end, where all four entries end
// (boot/uefi/pe_entries.S, handover_entries.S, mixed_mode.S), always in
// 64-bit mode.
//
// It runs in two phases. The first checks the system table, on the PE
// routes builds the handoff_block and the command line, and refuses SEV-SNP
// guests with features the image does not support; its failures go straight
// back to the firmware. The second (named efi_stub_entry in its messages)
// parses the options, places and unpacks the kernel, leaves the boot
// services and jumps into the kernel; its failures print their own line,
// then "ERROR: efi_stub_entry() failed!", before the status goes back to the
// firmware. Once ExitBootServices has been called, whatever it answered,
// neither the console nor any boot service may be used: a failure from then
// on halts.
#pragma once

#include "boot/runtime/base.h"
#include "boot/runtime/handoff.h"
#include "boot/firmware/efi_types.h"

namespace boot {

// The image's EFI_LOADED_IMAGE_PROTOCOL instance on the PE routes; 0 on the
// hand-over routes.
extern u64 fw_loaded_image;

// The command-line options that switch physical randomisation off, searched
// in this order, each in a NUL-padded slot.
inline constexpr int kaslr_blocking_text_count = 3;
inline constexpr int kaslr_blocking_text_bytes = 14;
extern const char kaslr_blocking_texts[kaslr_blocking_text_count][kaslr_blocking_text_bytes];
// The first of those found at a word start of the command line, or null.
extern const char* kaslr_blocking_option;

// The first blocking text whose first occurrence in the first `max_bytes`
// bytes of `command_line` (fewer when a NUL ends it earlier) stands at the
// start of a word, or null (also for a null command line). Nothing at or
// beyond `max_bytes` is read.
const char* find_kaslr_blocker(const char* command_line, u64 max_bytes);

// The kernel's allocation: the larger of the unpacked size and the run size,
// in whole 2 MiB units.
u64 kernel_allocation_bytes(u64 unpacked_kernel_size, u64 kernel_run_size);

// The virtual load address for a placement seed: 16 MiB plus the seed's
// upper 32 bits scaled onto the room the kernel's virtual window leaves,
// rounded down to 2 MiB, so the kernel's virtual image ends below 1 GiB.
u64 randomised_virtual_address(u64 seed, u64 kernel_run_size);

}  // namespace boot

// image_handle and system_table as the firmware gave them (zero-extended on
// 32-bit firmware); block: the loader's handoff_block on the hand-over
// routes, null on the PE routes. Returns only when the system table fails
// its check (null, or without its signature), with EFI_INVALID_PARAMETER:
// nothing is called through such a table, and the entry returns the status
// to its caller. Otherwise it ends in the kernel, in Exit or in a halt.
extern "C" boot::efi_status efi_boot_main(boot::u64 image_handle, boot::u64 system_table,
                                          boot::handoff_block* block);

// Jumps (no return address) to `entry` with RSI = block, on the stack in
// use: the kernel's entry on the UEFI routes. In the image it is assembly
// (boot/uefi/kernel_jump.S); the host tests catch it in the simulated
// firmware.
extern "C" [[noreturn]] void efi_enter_kernel(boot::u64 entry, boot::handoff_block* block);
