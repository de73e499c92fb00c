// The direct road's serial console options ("earlyprintk" and "console") on
// a loader's command line, with the UART's registers answering from the
// input. The options program at most one UART: every port written is one
// of that UART's registers (base + 0 to 4, in 16 bits), and the console
// port is set exactly when one was programmed. "earlyprintk=serial" always
// picks one.
#include <string>

#include "boot/decompressor/serial_options.h"
#include "boot/runtime/console.h"
#include "boot/runtime/handoff.h"
#include "tests/fake/fake_machine.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/block_builder.h"

using namespace boot;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  fuzz::begin_run();
  fuzz::input in(data, size);
  const u8 divisor_low = in.byte();
  const u8 divisor_high = in.byte();
  const std::vector<u8> rest = in.rest();
  const std::string text(rest.begin(), rest.end());
  const std::string cmdline = text.substr(0, text.find('\0'));

  auto block = test::zeroed_block();
  test::set_cmdline_address(*block, ptr_to_phys(cmdline.c_str()));
  current_handoff_block = block.get();
  fake::machine.port_reader = [&](u16 port, int) -> u32 { return (port & 1) ? divisor_high : divisor_low; };
  setup_serial_console();

  bool wrote = false;
  const u16 base = static_cast<u16>(serial_console_port);
  for (const fake::port_event& e : fake::machine.port_log) {
    if (!e.write) continue;
    wrote = true;
    FUZZ_CHECK(e.width == 1 && static_cast<u16>(e.port - base) <= 4);
  }
  FUZZ_CHECK(wrote == (serial_console_port != 0));
  // The last earlyprintk value (as the finder sees words) decides.
  std::string last;
  std::size_t at = 0;
  while ((at = cmdline.find("earlyprintk=", at)) != std::string::npos) {
    const bool word_start = at == 0 || static_cast<u8>(cmdline[at - 1]) <= 0x20;
    std::size_t end = at + 12;
    while (end < cmdline.size() && static_cast<u8>(cmdline[end]) > 0x20) ++end;
    if (word_start) last = cmdline.substr(at + 12, end - at - 12);
    at = end;
  }
  if (last.compare(0, 6, "serial") == 0) FUZZ_CHECK(serial_console_port != 0);
  return 0;
}
