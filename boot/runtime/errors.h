// Error numbers of the routines that can fail without ending the boot. Such a
// routine returns int: 0 for success, one of these otherwise. The values are
// what each routine promises its callers, so they never change; the enum
// converts to int on its own, and an int result compares with the names
// directly.
#pragma once

namespace boot {

enum error_number : int {
  error_io = -5,            // a peer answered with something it must not say
  error_retry = -11,        // the peer is busy: asking again may succeed
  error_no_memory = -12,    // a fixed pool ran out
  error_invalid = -22,      // an argument or an encoding the routine refuses
  error_range = -34,        // a number too large for its destination
  error_no_data = -61,      // the bytes ran out before the item ended
  error_unsupported = -95,  // the facility asked for is not there
};

}  // namespace boot
