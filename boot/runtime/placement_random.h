// The random value behind the randomised kernel placement, mixed from what
// the machine offers before any firmware or operating-system service.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

// Read-back attempts of the i8254 before its count is taken as it stands: a
// counter loads its count within a clock tick, so a status that keeps
// reporting a null count comes from a timer that is not there.
inline constexpr int i8254_readback_limit = 1024;

// One 64-bit value for the placement. `purpose` names the use ("Physical",
// "Virtual", "EFI") and does not change the result.
u64 placement_random_u64(const char* purpose);

}  // namespace boot
