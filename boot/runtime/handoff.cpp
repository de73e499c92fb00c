/*
 * Provides storage for the pointer to the block currently in use.
 */
#include "boot/runtime/handoff.h"

namespace boot {

BOOT_STACK_WORD handoff_block* current_handoff_block;

}  // namespace boot
