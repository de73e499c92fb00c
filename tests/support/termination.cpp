/*
 * Runs the body to its halt, then reads what the simulated hypervisor recorded; the log must be
 * non-empty before its last entry can be compared.
 */
#include "tests/support/termination.h"

#include <gtest/gtest.h>

#include "tests/fake/fake_hypervisor.h"
#include "tests/support/runtime_fixture.h"

namespace boot::test {

void expect_terminated(const std::function<void()>& body, u32 set, u32 code) {
  using fake::hv;
  EXPECT_TRUE(run_until_halt(body).halted);
  EXPECT_TRUE(hv.terminated);
  EXPECT_EQ(hv.reason_set, set);
  EXPECT_EQ(hv.reason_code, code);
  ASSERT_FALSE(hv.log.empty());
  EXPECT_EQ(hv.log.back(), (fake::hv_event{fake::hv_op::terminate, set, code}));
}

}  // namespace boot::test
