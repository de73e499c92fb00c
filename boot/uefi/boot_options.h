// Option flags of the UEFI front end that other subsystems ask about.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

// Set from the "efi" option list by the UEFI front end's option parser; the
// direct-boot decompressor never sets it.
extern u8 opt_nosoftreserve;

// Whether memory marked specific-purpose is kept apart (not used for the
// kernel, given its own memory-map type): true unless "efi=nosoftreserve".
bool honour_specific_purpose();

}  // namespace boot
