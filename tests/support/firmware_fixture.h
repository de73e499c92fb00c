// A host test of front-end code against the simulated firmware, run once
// per firmware word size:
//
//   class my_test : public test::firmware_test {};
//   BOOT_FIRMWARE_WORD_SIZES(my_test);
//   TEST_P(my_test, ...) { run([&] { ...code under test... }); }
//
// Each test gets a fresh fake machine and firmware (fw()) and starts and
// ends with the front end's state as at entry; run() runs the
// code under test as the front end runs on that firmware (on 32-bit
// firmware on a stack below 4 GiB, so declare inside it the variables that
// the firmware is given pointers to).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "boot/uefi/e820_convert.h"
#include "tests/fake/fake_firmware.h"
#include "tests/fake/fake_machine.h"
#include "tests/support/uefi_state.h"

namespace boot::test {

class firmware_test : public ::testing::TestWithParam<fake::firmware_word> {
 protected:
  void SetUp() override {
    fake::reset_machine();
    reset_uefi_state();
    fw_ = std::make_unique<fake::firmware>(GetParam());
  }
  void TearDown() override {
    fw_.reset();
    reset_uefi_state();
    fake::reset_machine();
  }
  bool w64() const { return GetParam() == fake::firmware_word::bits64; }
  fake::firmware& fw() { return *fw_; }
  void run(const std::function<void()>& body) { fw_->run_front_end(body); }
  // A new firmware in place of the test's (for a second scenario in one test).
  void restart_firmware() {
    fw_.reset();
    fw_ = std::make_unique<fake::firmware>(GetParam());
    front_end_tail = {};
  }

  std::unique_ptr<fake::firmware> fw_;
};

inline const char* firmware_word_name(const ::testing::TestParamInfo<fake::firmware_word>& info) {
  return info.param == fake::firmware_word::bits64 ? "fw64" : "fw32";
}

}  // namespace boot::test

#define BOOT_FIRMWARE_WORD_SIZES(suite)                                                              \
  INSTANTIATE_TEST_SUITE_P(word, suite,                                                              \
                           ::testing::Values(::boot::fake::firmware_word::bits64,                   \
                                             ::boot::fake::firmware_word::bits32),                  \
                           ::boot::test::firmware_word_name)
