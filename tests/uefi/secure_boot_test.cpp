// The Secure Boot state from "SecureBoot", "SetupMode" and "MokSBStateRT",
// its cache and where it is stored, in both word sizes against the
// simulated firmware.
#include "boot/uefi/secure_boot.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/runtime/handoff.h"
#include "boot/firmware/efi_guids.h"
#include "boot/uefi/stub_messages.h"
#include "tests/fake/fake_firmware.h"
#include "tests/support/block_builder.h"
#include "tests/support/firmware_fixture.h"

namespace boot {
namespace {

using bytes = std::vector<u8>;

// The two masks differ in the non-volatile bit alone. For a MokSBStateRT of 1 that bit decides the
// outcome: with volatile_stored the state is disabled, with nv_stored it stays enabled.
constexpr u32 nv_stored = efi_variable_non_volatile | efi_variable_bootservice_access | efi_variable_runtime_access;
constexpr u32 volatile_stored = efi_variable_bootservice_access | efi_variable_runtime_access;

const std::string unknown_message = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
const std::string enabled_message = "EFI stub: UEFI Secure Boot is enabled.\r\n";

// Each test fills the simulated variable store, runs the query inside run() and then checks the
// state, the console text and the count of firmware calls. The query keeps its answer in the
// global secure_boot_state_cache, so a test that starts over in a loop has to clear that cache as
// well as restart the firmware.
class secure_boot : public test::firmware_test {
 protected:
  void SetUp() override {
    test::firmware_test::SetUp();
    // Set after the base SetUp, so this level is the one in force when a test body begins. A test
    // may lower it again, as the_enabled_line_is_informational does.
    stub_log_level = stub_log_level_debug;  // the informational line too
  }
  u32 query() {
    u32 state = 0;
    run([&] { state = query_secure_boot_state(); });
    return state;
  }
};

BOOT_FIRMWARE_WORD_SIZES(secure_boot);

// One variable as the store holds it, or a read the firmware refuses.
struct variable_setup {
  std::optional<bytes> value;         // nullopt: absent
  // Matters only together with a value; put() in the table test ignores it otherwise.
  u32 attributes = nv_stored;
  std::optional<efi_status> failure;  // every read answers this
};

// The empty braces leave both optionals unset, so put() does not touch the store at all.
variable_setup absent() { return {}; }
variable_setup nv(bytes value) { return {std::move(value), nv_stored, std::nullopt}; }
variable_setup volatile_(bytes value) { return {std::move(value), volatile_stored, std::nullopt}; }
// Holds no value, so nothing is stored and only the read failure is set up.
variable_setup refused(efi_status status) { return {std::nullopt, nv_stored, status}; }

struct state_case {
  const char* name;
  variable_setup secure_boot;
  variable_setup setup_mode;
  variable_setup mok_state;
  u32 state;
  const std::string* message;  // null: nothing printed
  // Shows how far the query went: 1 if it stopped after SecureBoot, 2 after SetupMode, 3 once
  // MokSBStateRT was read too.
  unsigned reads;              // GetVariable calls
};

// A missing SecureBoot means disabled, while an unreadable or oversized one means unknown; both
// end after one read. SetupMode changes the result only when it is exactly one byte of value 1.
// MokSBStateRT disables only as a volatile single byte of value 1. A failed read of either later
// variable leaves the state enabled, unlike a failed read of SecureBoot.
TEST_P(secure_boot, the_decision_table) {
  const state_case cases[] = {
      {"no SecureBoot", absent(), nv({0}), absent(), secure_boot_disabled, nullptr, 1},
      {"no SecureBoot, SetupMode never read", absent(), nv({1}), volatile_({1}), secure_boot_disabled, nullptr, 1},
      {"SecureBoot unreadable", refused(efi_status_64::device_error), nv({0}), absent(), secure_boot_unknown,
       &unknown_message, 1},
      {"SecureBoot larger than a byte", nv({1, 0}), nv({0}), absent(), secure_boot_unknown, &unknown_message, 1},
      {"SecureBoot 0", nv({0}), nv({0}), absent(), secure_boot_disabled, nullptr, 2},
      {"SecureBoot 0, no SetupMode", nv({0}), absent(), absent(), secure_boot_disabled, nullptr, 2},
      {"SecureBoot 1, in setup mode", nv({1}), nv({1}), absent(), secure_boot_disabled, nullptr, 2},
      {"SecureBoot 1, user mode", nv({1}), nv({0}), absent(), secure_boot_enabled, &enabled_message, 3},
      {"SecureBoot 2 counts as on", nv({2}), nv({0}), absent(), secure_boot_enabled, &enabled_message, 3},
      {"SetupMode 2 is not setup mode", nv({1}), nv({2}), absent(), secure_boot_enabled, &enabled_message, 3},
      {"no SetupMode", nv({1}), absent(), absent(), secure_boot_enabled, &enabled_message, 3},
      {"SetupMode unreadable", nv({1}), refused(efi_status_64::device_error), absent(), secure_boot_enabled,
       &enabled_message, 3},
      {"SetupMode larger than a byte", nv({1}), nv({1, 1}), absent(), secure_boot_enabled, &enabled_message, 3},
      {"MokSBStateRT 1, volatile", nv({1}), nv({0}), volatile_({1}), secure_boot_disabled, nullptr, 3},
      {"MokSBStateRT 1, non-volatile", nv({1}), nv({0}), nv({1}), secure_boot_enabled, &enabled_message, 3},
      {"MokSBStateRT 0, volatile", nv({1}), nv({0}), volatile_({0}), secure_boot_enabled, &enabled_message, 3},
      {"MokSBStateRT 2, volatile", nv({1}), nv({0}), volatile_({2}), secure_boot_enabled, &enabled_message, 3},
      {"MokSBStateRT larger than a byte", nv({1}), nv({0}), volatile_({1, 0}), secure_boot_enabled,
       &enabled_message, 3},
      {"MokSBStateRT unreadable", nv({1}), nv({0}), refused(efi_status_64::device_error), secure_boot_enabled,
       &enabled_message, 3},
  };
  for (const state_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Variables, refused reads, console text and call counts of the previous row must not reach
    // this one.
    restart_firmware();
    // Zero means no answer yet. With the last row's state left here, the query would return it
    // without a single read.
    secure_boot_state_cache = 0;
    const auto put = [&](const char16_t* name, const efi_guid& vendor, const variable_setup& v) {
      if (v.value) fw().put_variable(name, vendor, v.attributes, *v.value);
      // The failure is set by name alone, without the vendor.
      if (v.failure) fw().fail_variable_read(name, *v.failure);
    };
    put(secure_boot_variable_name, efi_global_variable_guid, c.secure_boot);
    put(setup_mode_variable_name, efi_global_variable_guid, c.setup_mode);
    put(mok_sb_state_variable_name, mok_variable_vendor_guid, c.mok_state);

    EXPECT_EQ(query(), c.state);
    EXPECT_EQ(secure_boot_state_cache, c.state);
    EXPECT_EQ(fw().con_out_utf8(), c.message ? *c.message : "");
    EXPECT_EQ(fw().count("GetVariable"), c.reads);
    // Determining the state must never write a variable.
    EXPECT_EQ(fw().count("SetVariable"), 0u);
  }
}

TEST_P(secure_boot, each_variable_is_read_under_its_vendor) {
  // The loader's variable under the global vendor is not the loader's.
  fw().put_variable(secure_boot_variable_name, efi_global_variable_guid, nv_stored, {1});
  fw().put_variable(setup_mode_variable_name, efi_global_variable_guid, nv_stored, {0});
  // A decoy: read under this vendor, a volatile 1 would turn the result to disabled. The enabled
  // state below shows that it was not used.
  fw().put_variable(mok_sb_state_variable_name, efi_global_variable_guid, volatile_stored, {1});
  EXPECT_EQ(query(), secure_boot_enabled);

  const auto reads = fw().calls_of("GetVariable");
  ASSERT_EQ(reads.size(), 3u);
  // args[1] is the vendor pointer. It is compared by address, so the query has to pass these GUID
  // objects themselves and not copies of them.
  EXPECT_EQ(reads[0].args[1], ptr_to_phys(&efi_global_variable_guid));
  EXPECT_EQ(reads[1].args[1], ptr_to_phys(&efi_global_variable_guid));
  EXPECT_EQ(reads[2].args[1], ptr_to_phys(&mok_variable_vendor_guid));
  // Only the loader's variable is asked for its attributes.
  EXPECT_EQ(reads[0].args[2], 0u);
  EXPECT_EQ(reads[1].args[2], 0u);
  // The attributes are needed here because a MokSBStateRT of 1 counts only when it is volatile.
  EXPECT_NE(reads[2].args[2], 0u);
}

TEST_P(secure_boot, a_second_call_answers_from_the_cache) {
  fw().put_variable(secure_boot_variable_name, efi_global_variable_guid, nv_stored, {1});
  EXPECT_EQ(query(), secure_boot_enabled);
  // Both values are taken after the first query, so the checks below fail on one more read or one
  // more printed line.
  const unsigned reads = fw().count("GetVariable");
  const std::string printed = fw().con_out_utf8();
  // Even when the store changes meanwhile.
  fw().put_variable(secure_boot_variable_name, efi_global_variable_guid, nv_stored, {0});
  EXPECT_EQ(query(), secure_boot_enabled);
  EXPECT_EQ(fw().count("GetVariable"), reads);
  EXPECT_EQ(fw().con_out_utf8(), printed);
}

// Two queries give one read and one error line. This needs secure_boot_unknown to differ from the
// cache's empty value 0, or the second call would read and print again.
TEST_P(secure_boot, the_state_could_not_be_determined_is_cached_too) {
  fw().fail_variable_read(secure_boot_variable_name, efi_status_64::device_error);
  EXPECT_EQ(query(), secure_boot_unknown);
  EXPECT_EQ(query(), secure_boot_unknown);
  EXPECT_EQ(fw().count("GetVariable"), 1u);
  EXPECT_EQ(fw().con_out_utf8(), unknown_message);
}

TEST_P(secure_boot, the_enabled_line_is_informational) {
  // Overrides the debug level from SetUp. The threshold silences the line but must not change the
  // returned state.
  stub_log_level = stub_log_level_default;
  fw().put_variable(secure_boot_variable_name, efi_global_variable_guid, nv_stored, {1});
  EXPECT_EQ(query(), secure_boot_enabled);
  EXPECT_EQ(fw().con_out_utf8(), "");
}

// ---- Where the state is stored -----------------------------------------------------------------

TEST_P(secure_boot, an_undecided_block_gets_the_state) {
  // A zero in uefi_sb_state counts as undecided, which is what lets the store's answer be written.
  auto block = test::zeroed_block();
  fw().put_variable(secure_boot_variable_name, efi_global_variable_guid, nv_stored, {1});
  run([&] { store_secure_boot_state(block.get()); });
  EXPECT_EQ(block->uefi_sb_state, secure_boot_enabled);
}

// Any of the nonzero values 1, 2 and 3 already in the block wins over the variables.
TEST_P(secure_boot, a_loaders_state_is_kept) {
  for (u8 loaders : {u8{1}, u8{2}, u8{3}}) {
    SCOPED_TRACE(static_cast<int>(loaders));
    restart_firmware();
    secure_boot_state_cache = 0;
    auto block = test::zeroed_block();
    block->uefi_sb_state = loaders;
    // The store holds 0 beside a loader's 3 and 1 beside the other two, yet none of it is
    // consulted.
    fw().put_variable(secure_boot_variable_name, efi_global_variable_guid, nv_stored, {loaders == 3 ? u8{0} : u8{1}});
    run([&] { store_secure_boot_state(block.get()); });
    EXPECT_EQ(block->uefi_sb_state, loaders);
    EXPECT_EQ(fw().count("GetVariable"), 0u);
    // An empty cache shows that the query was skipped altogether, not merely that its result was
    // dropped.
    EXPECT_EQ(secure_boot_state_cache, 0u);
  }
}

}  // namespace
}  // namespace boot
