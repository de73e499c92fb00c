#include "boot/uefi/firmware_state.h"

// In the initialised data: its image value is not zero, and the entry code
// writes it before the front end's C++ code runs.
extern "C" {
BOOT_INIT_DATA boot::u8 firmware_is_64bit = 1;
}
