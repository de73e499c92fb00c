// The whole UEFI boot flow on 64-bit simulated firmware (boot_flow_harness.h).
#include "tests/fuzz/boot_flow_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const boot::u8* data, std::size_t size) {
  return boot::fuzz::run_boot_flow(boot::fake::firmware_word::bits64, data, size);
}
