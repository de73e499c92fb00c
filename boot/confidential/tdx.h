// Intel TDX guests: port I/O through the TDX module.
//
// Non-confidential path only: on a machine that is not a TDX guest the port
// operations stay the processor's own. The TDCALL wrappers, the hypercall
// port operations and their detection are filled in by the
// confidential-guest support.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

// Called right after port_access was filled with the processor's own port
// operations, before the console is used; leaves port_access unchanged.
void detect_tdx_port_io();

}  // namespace boot
