// The serial console of the direct-boot road: the "earlyprintk" and
// "console" options name an 8250-compatible UART and its rate; the UART is
// programmed and its base port recorded in serial_console_port.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

// Programs the UART at `port` for 8N1 at `rate` and makes it the console.
void serial_port_init(int port, int rate);

// Reads the two options of the current block's command line and sets up the
// UART they name, if any.
void setup_serial_console();

}  // namespace boot
