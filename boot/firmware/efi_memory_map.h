// Reading the firmware's memory map: the rule for memory marked
// specific-purpose, which both roads apply when they look for room for the
// kernel and the UEFI road again when it converts the map.
#pragma once

#include "boot/firmware/efi_memory.h"
#include "boot/runtime/base.h"

namespace boot {

// "efi=nosoftreserve": set only by the UEFI front end's option parser; 0 on
// the direct road.
extern u8 opt_nosoftreserve;

// Whether memory marked specific-purpose is kept apart (not used for the
// kernel, given its own memory-map type): true unless "efi=nosoftreserve".
bool honour_specific_purpose();

}  // namespace boot
