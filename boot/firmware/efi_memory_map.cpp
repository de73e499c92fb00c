#include "boot/firmware/efi_memory_map.h"

namespace boot {

u8 opt_nosoftreserve;

bool honour_specific_purpose() { return opt_nosoftreserve == 0; }

}  // namespace boot
