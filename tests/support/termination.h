// The check that code under test ended the guest: through the GHCB MSR
// protocol, with a given reason, as its last request to the simulated
// hypervisor (tests/fake/fake_hypervisor.h).
#pragma once

#include <functional>

#include "boot/runtime/base.h"

namespace boot::test {

// Runs body, which must halt after asking the hypervisor to terminate the
// guest with reason (set, code), and ask nothing after that.
void expect_terminated(const std::function<void()>& body, u32 set, u32 code);

}  // namespace boot::test
