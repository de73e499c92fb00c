// The UEFI front end's globals back to their state at entry: the options,
// the log level, the warnings given once, the paging switch page, the
// acceptance table, the current block, the port table, the firmware handles
// and caches. For host tests and fuzz targets that run the boot flow again
// and again; every firmware_test runs it before and after each test.
#pragma once

namespace boot::test {

void reset_uefi_state();

}  // namespace boot::test
