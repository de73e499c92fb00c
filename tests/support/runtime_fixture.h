// Common ground for host tests of the runtime: a fixture that puts the fake
// machine and every runtime global back to their power-on state, and
// helpers that run code expected to halt.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/fake/fake_machine.h"
#include "tests/fake/fake_payload.h"

namespace boot::test {

// Zeroes the runtime's globals (console, heap, CPU probe, current block,
// payload description), resets the fake machine and fills port_access with
// the native operations, as an entry path does.
void reset_runtime_state();

// Turns on the serial console at `base` (0x3f8 unless said otherwise).
void enable_serial_console(u16 base = 0x3f8);

struct halt_result {
  bool halted = false;
  std::string serial;  // what the serial console printed up to the halt
};

// Runs `body`; reports whether it ended in the seam's halt and what the
// serial console at 0x3f8 printed meanwhile.
halt_result run_until_halt(const std::function<void()>& body);

class runtime_test : public ::testing::Test {
 protected:
  void SetUp() override { reset_runtime_state(); }
};

}  // namespace boot::test
