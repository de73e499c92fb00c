#include "tests/fuzz/fuzz_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/runtime_fixture.h"

namespace boot::fuzz {
namespace {

// The simulated firmware reports a broken rule through GoogleTest; outside a
// test that is only a printed line, so a listener makes it a crash.
class abort_on_failure : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    std::fprintf(stderr, "simulated firmware: %s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                 result.line_number(), result.message());
    std::abort();
  }
};

}  // namespace

void begin_run() {
  static bool installed = false;
  if (!installed) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new abort_on_failure);
    installed = true;
  }
  test::reset_runtime_state();
}

void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what);
  std::abort();
}

}  // namespace boot::fuzz
