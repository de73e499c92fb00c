#include "boot/uefi/stub_messages.h"

namespace boot {

// Initialised data: the hand-over entries clear the zero-initialised area,
// and the threshold must still read 5 afterwards.
BOOT_INIT_DATA s32 stub_log_level = stub_log_level_default;

}  // namespace boot
