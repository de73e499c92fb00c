// Whether the firmware booted us under UEFI Secure Boot, as the kernel is
// told through handoff_block.uefi_sb_state.
//
// The state comes from three variables: the global "SecureBoot" (1 = on)
// and "SetupMode" (1 = the platform keys are not enrolled yet, so nothing
// is enforced), and "MokSBStateRT", which a first-stage loader leaves under
// its own vendor when its user switched verification off: only a volatile
// copy with the value 1 counts, since a non-volatile one could have been
// planted by anyone with access to the variable store. The decision is made
// once per boot and cached.
#pragma once

#include "boot/runtime/base.h"
#include "boot/runtime/handoff.h"
#include "boot/firmware/efi_types.h"

namespace boot {

// The states, as stored in handoff_block.uefi_sb_state.
inline constexpr u32 secure_boot_unset = 0;     // not decided yet (never returned)
inline constexpr u32 secure_boot_unknown = 1;   // could not be determined
inline constexpr u32 secure_boot_disabled = 2;
inline constexpr u32 secure_boot_enabled = 3;

inline constexpr char16_t secure_boot_variable_name[] = u"SecureBoot";
inline constexpr char16_t setup_mode_variable_name[] = u"SetupMode";
inline constexpr char16_t mok_sb_state_variable_name[] = u"MokSBStateRT";

// 0 until the first decision, then the state. Zero-initialised data: every
// entry route starts undecided.
extern u32 secure_boot_state_cache;

// The runtime service GetVariable: `*size` bytes of room going in, the
// variable's size coming out; attributes may be null.
efi_status read_firmware_variable(const char16_t* name, const efi_guid* vendor, u32* attributes, u64* size,
                                  void* data);

// The state (secure_boot_unknown, _disabled or _enabled), decided on the
// first call from the variables and returned from the cache afterwards.
// Prints an error when "SecureBoot" cannot be read for a reason other than
// its absence, and an informational line when Secure Boot is on.
u32 query_secure_boot_state();

// Puts the state into block->uefi_sb_state unless a loader already put one
// there (then no variable is read).
void store_secure_boot_state(handoff_block* block);

}  // namespace boot
