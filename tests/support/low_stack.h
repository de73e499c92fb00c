// Runs a piece of a host test on a stack below 4 GiB.
//
// Code that calls 32-bit firmware passes the firmware pointers to its own
// stack variables, and 32-bit firmware reaches only the first 4 GiB; a host
// test's stack lies far above. run_on_low_stack switches to a stack mapped
// with MAP_32BIT for the duration of `body` (swapcontext, announced to
// AddressSanitizer as a fiber switch) and back. An exception that leaves
// `body` (a fake halt, say) is caught on the low stack and thrown again on
// the test's own.
#pragma once

#include <cstddef>
#include <functional>

namespace boot::test {

void run_on_low_stack(const std::function<void()>& body, std::size_t stack_bytes = 1 << 20);

}  // namespace boot::test
