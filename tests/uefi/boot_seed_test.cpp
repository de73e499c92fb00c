// The firmware's random bytes, the placement seed and the boot seed table
// (the random number protocol, the consumed "RandomSeed" variable, merging
// an earlier stage's table, wiping what is given up), in both word sizes
// against the simulated firmware.
#include "boot/uefi/boot_seed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/runtime/placement_random.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/x86_arch.h"
#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_memory.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/stub_messages.h"
#include "tests/fake/fake_firmware.h"
#include "tests/fake/fake_machine.h"
#include "tests/fake/fake_rng.h"
#include "tests/support/block_builder.h"
#include "tests/support/firmware_fixture.h"

namespace boot {
namespace {

using bytes = std::vector<u8>;
using fake::rng_protocol;

// Spelled out here instead of using the code's own constant, so a changed name would make the
// tests fail; the layout test compares the two.
const std::u16string seed_name = u"RandomSeed";
constexpr u32 stored = efi_variable_non_volatile | efi_variable_bootservice_access | efi_variable_runtime_access;
// Each source's bytes start from a different value, so a test can tell from the table where a byte
// came from: 0x10 for the raw algorithm, 0x40 for the variable, 0x80 for the default algorithm and
// 0xc0 for an earlier table.
constexpr u8 variable_first = 0x40;
constexpr u8 previous_first = 0xc0;

// The tests compare the console output as a whole, so these texts must match to the last
// character, line ends included. The retaining warning has no line end and comes after one of the
// other two.
const std::string allocation_warning = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::string obtain_warning =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
const std::string retaining_warning = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An empty range counts as zero, so a test that expects wiped bytes should check the size as well.
bool all_zero(const u8* p, u64 n) { return std::all_of(p, p + n, [](u8 b) { return b == 0; }); }
bool all_zero(const bytes& b) { return all_zero(b.data(), b.size()); }

// Fixture for the random bytes and the seed table. A test first adds the sources it wants
// (protocol, variable, earlier table), then injects failures, then calls install() and looks at
// the firmware's tables, pool and call log. A source that isn't added is simply absent.
class boot_seed : public test::firmware_test {
 protected:
  void TearDown() override {
    // The protocol object was built on this firmware, so it goes before the firmware is torn down.
    // The loops that call restart_firmware() keep the same order.
    rng_.reset();
    test::firmware_test::TearDown();
  }

  rng_protocol& add_rng() {
    // The returned reference lets a test set the protocol's answers before the code under test
    // asks for bytes.
    rng_ = std::make_unique<rng_protocol>(fw());
    return *rng_;
  }
  // Valid only after add_rng(); the pointer is null until then.
  rng_protocol& rng() { return *rng_; }

  void put_seed(u64 size) { fw().put_variable(seed_name, rng_seed_table_guid, stored, rng_protocol::output(variable_first, size)); }
  // Empty once the variable has been deleted, which is how the tests check whether the seed was
  // consumed.
  std::optional<fake::firmware_variable> seed_variable() const { return fw_->variable(seed_name, rng_seed_table_guid); }

  // An earlier stage's table in pool memory, installed under the GUID.
  u64 add_previous(u32 length) {
    // The block has the layout of a real table, a 4-byte length followed by the seed, so a length
    // of 100 takes 104 bytes.
    const u64 table = fw().pool_block(rng_seed_table_seed_bytes + length, efi_acpi_reclaim_memory);
    store_u32(phys_to_ptr<void>(table), length);
    const bytes seed = rng_protocol::output(previous_first, length);
    // A length of 0 gives an empty vector, whose data pointer may be null and must not be passed
    // to memcpy.
    if (!seed.empty()) std::memcpy(phys_to_ptr<void>(table + rng_seed_table_seed_bytes), seed.data(), seed.size());
    fw().add_configuration_table(rng_seed_table_guid, table);
    return table;
  }

  efi_status install() {
    // Starts at 1, a status that no test expects, so a call that didn't take place can't pass for
    // a success.
    efi_status status = 1;
    run([&] { status = install_rng_seed_table(); });
    return status;
  }

  // The installed table's address (0 when there is none).
  u64 installed() const { return fw_->configuration_table(rng_seed_table_guid).value_or(0); }
  // Its seed bytes, as many as its length says.
  bytes installed_seed() const {
    // Needs an installed table, since with none the length would be read from address 0. Tests
    // where the table may be missing check installed() first.
    const u64 table = installed();
    const u32 length = load_u32(phys_to_ptr<const void>(table));
    const u8* p = phys_to_ptr<const u8>(table + rng_seed_table_seed_bytes);
    return bytes(p, p + length);
  }
  // The whole pool block the table lives in.
  bytes installed_block() const {
    const u64 table = installed();
    const auto& pool = fw_->pool();
    // The expectation reports the problem, and the early return keeps pool.at() from throwing. The
    // block can be larger than the length says, for example 52 bytes around a 16-byte seed, and
    // the tests look for leftovers in that tail.
    EXPECT_EQ(pool.count(table), 1u) << "the table is not a pool block";
    if (pool.count(table) == 0) return {};
    const u8* p = phys_to_ptr<const u8>(table);
    return bytes(p, p + pool.at(table).bytes);
  }
  // The result points into the firmware's own list, so it must not be kept across a restart. Null
  // means that the block was not freed.
  const fake::firmware::freed_pool_block* freed(u64 address) const {
    for (const auto& b : fw_->freed_pool)
      if (b.address == address) return &b;
    return nullptr;
  }
  // Where `function`'s first call stands in the firmware's call log (-1: never called).
  long call_index(const std::string& function, u64 first_argument) const {
    // The first argument picks out one call among several to the same function, such as the
    // FreePool of one particular block. Calls logged without arguments are passed over.
    for (std::size_t i = 0; i < fw_->calls.size(); ++i)
      if (fw_->calls[i].function == function && !fw_->calls[i].args.empty() &&
          fw_->calls[i].args[0] == first_argument)
        return static_cast<long>(i);
    return -1;
  }

  std::unique_ptr<rng_protocol> rng_;
};

BOOT_FIRMWARE_WORD_SIZES(boot_seed);

// ---- The layout ------------------------------------------------------------------------

TEST(rng_seed_table_layout, the_length_then_the_bytes) {
  // The structure holds only the length, so its size is also the offset at which the seed bytes
  // begin.
  EXPECT_EQ(sizeof(rng_seed_table), 4u);
  EXPECT_EQ(rng_seed_table_seed_bytes, 4u);
  EXPECT_EQ(rng_seed_table_memory_type, 9u);  // EfiACPIReclaimMemory
  EXPECT_EQ(rng_seed_table_guid, efi_guid_text("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"));
  EXPECT_EQ(efi_rng_algorithm_raw, efi_guid_text("e43176d7-b6e8-4827-b784-7ffdc4b68561"));
  EXPECT_EQ(std::u16string(random_seed_variable_name), u"RandomSeed");
}

// ---- firmware_random_bytes ----------------------------------------------------------------

TEST_P(boot_seed, random_bytes_come_from_the_default_algorithm) {
  add_rng();
  bytes got(8, 0);
  efi_status status = 1;
  run([&] {
    // The buffer is local to the code being run and gone when it returns, so its bytes are copied
    // out for the checks below.
    u8 buffer[8] = {};
    status = firmware_random_bytes(8, buffer);
    std::memcpy(got.data(), buffer, 8);
  });
  EXPECT_EQ(status, efi_status_64::success);
  EXPECT_EQ(got, rng_protocol::output(0x80, 8));
  ASSERT_EQ(rng().requests.size(), 1u);
  // No algorithm was named, which leaves the choice to the protocol; the seed table's code asks
  // for the raw algorithm first instead.
  EXPECT_FALSE(rng().requests[0].algorithm);
  EXPECT_EQ(rng().requests[0].size, 8u);
}

TEST_P(boot_seed, random_bytes_without_the_protocol_leave_the_buffer) {
  bytes got;
  efi_status status = 1;
  run([&] {
    u8 buffer[8];
    // A recognisable fill shows that a missing protocol leaves the buffer as it was, which zeroes
    // could not tell from a cleared one.
    std::memset(buffer, 0x5a, sizeof buffer);
    status = firmware_random_bytes(8, buffer);
    got.assign(buffer, buffer + 8);
  });
  EXPECT_EQ(status, efi_status_64::not_found);
  EXPECT_EQ(got, bytes(8, 0x5a));
  EXPECT_EQ(fw().count("LocateProtocol"), 1u);
}

TEST_P(boot_seed, random_bytes_pass_the_protocols_failure_on) {
  add_rng().default_answer = efi_status_64::device_error;
  efi_status status = 1;
  run([&] {
    u64 buffer = 0;
    status = firmware_random_bytes(sizeof buffer, &buffer);
  });
  EXPECT_EQ(status, efi_status_64::device_error);
}

// ---- uefi_placement_seed ------------------------------------------------------------------

class placement_seed : public boot_seed {
 protected:
  void SetUp() override {
    boot_seed::SetUp();
    // The machine part is computed with a zeroed handoff block in place, so nothing from another
    // test can influence it.
    block_ = test::zeroed_block();
    current_handoff_block = block_.get();
    // Leaf 0 reports 1 as the highest basic leaf, so leaf 1 can be read; that one announces RDRAND
    // and the time stamp counter, both of which are given fixed values.
    fake::set_cpuid(0, 0, 1, 0, 0, 0);
    fake::set_cpuid(1, 0, 0, 0, x86::cpuid_1::ecx_rdrand, x86::cpuid_1::edx_tsc);
    fake::machine.tsc = 0x123456789;
  }
  void TearDown() override {
    // The global must not go on pointing at a block that is destroyed together with the fixture.
    current_handoff_block = nullptr;
    boot_seed::TearDown();
  }
  // What placement_random_u64 gives on the machine as the seed found it.
  u64 machine_part() {
    // Running the generator can use up the queued RDRAND value and move the counter, so both are
    // set again. Equal starting states are what make this result comparable with the one from
    // seed().
    fake::machine.tsc = 0x123456789;
    fake::machine.rdrand_values = {0xfeedface12345678ull};
    return placement_random_u64("EFI");
  }
  // Call before machine_part: both start the machine from the same state.
  u64 seed() {
    fake::machine.tsc = 0x123456789;
    fake::machine.rdrand_values = {0xfeedface12345678ull};
    u64 s = 0;
    run([&] { s = uefi_placement_seed(); });
    return s;
  }
  std::unique_ptr<handoff_block> block_;
};

BOOT_FIRMWARE_WORD_SIZES(placement_seed);

TEST_P(placement_seed, the_firmwares_bytes_are_mixed_in) {
  add_rng().default_first = 0x31;
  const u64 s = seed();
  u64 firmware_part = 0;
  const bytes b = rng_protocol::output(0x31, 8);
  std::memcpy(&firmware_part, b.data(), 8);
  // The two parts are combined by XOR, so the seed can be predicted exactly from the firmware's 8
  // bytes and the machine's value.
  EXPECT_EQ(s, firmware_part ^ machine_part());
  // A firmware part of zero would satisfy the check above without adding anything; this one rules
  // that out.
  EXPECT_NE(s, machine_part());
}

TEST_P(placement_seed, without_the_protocol_the_machine_alone_decides) {
  const u64 s = seed();
  EXPECT_EQ(s, machine_part());
}

TEST_P(placement_seed, a_failing_protocol_adds_nothing) {
  // The failure is not reported to the caller: the seed is then the machine's value alone, as it
  // is without the protocol.
  add_rng().default_answer = efi_status_64::device_error;
  const u64 s = seed();
  EXPECT_EQ(s, machine_part());
}

// ---- install_rng_seed_table: the sources --------------------------------------------------

TEST_P(boot_seed, the_raw_algorithm_fills_the_table) {
  add_rng();
  EXPECT_EQ(install(), efi_status_64::success);
  ASSERT_NE(installed(), 0u);
  EXPECT_EQ(installed_seed(), rng_protocol::output(0x10, 32));
  ASSERT_EQ(rng().requests.size(), 1u);
  ASSERT_TRUE(rng().requests[0].algorithm);
  EXPECT_EQ(*rng().requests[0].algorithm, efi_rng_algorithm_raw);
  EXPECT_EQ(rng().requests[0].size, 32u);
  // The protocol writes straight into the table behind its length, so no second copy of the seed
  // is left that would need wiping.
  EXPECT_EQ(rng().requests[0].buffer, installed() + 4);
  const auto& pool = fw().pool();
  // 4 bytes of length and 32 of seed.
  EXPECT_EQ(pool.at(installed()).bytes, 36u);
  EXPECT_EQ(pool.at(installed()).memory_type, efi_acpi_reclaim_memory);
  EXPECT_EQ(fw().con_out_utf8(), "");
  EXPECT_TRUE(fw().freed_pool.empty());
}

TEST_P(boot_seed, an_unsupported_raw_algorithm_falls_back_to_the_default) {
  add_rng().raw_answer = efi_status_64::unsupported;
  EXPECT_EQ(install(), efi_status_64::success);
  EXPECT_EQ(installed_seed(), rng_protocol::output(0x80, 32));
  // The raw algorithm is asked for first, and only the answer "unsupported" leads to the second
  // request, which names none.
  ASSERT_EQ(rng().requests.size(), 2u);
  EXPECT_TRUE(rng().requests[0].algorithm);
  EXPECT_FALSE(rng().requests[1].algorithm);
}

TEST_P(boot_seed, another_raw_failure_does_not_try_the_default) {
  add_rng().raw_answer = efi_status_64::device_error;
  // With the raw request failing for another reason, the variable is the only source left, and the
  // installation still succeeds on its 16 bytes.
  put_seed(16);
  EXPECT_EQ(install(), efi_status_64::success);
  EXPECT_EQ(rng().requests.size(), 1u);
  EXPECT_EQ(installed_seed(), rng_protocol::output(variable_first, 16));
}

TEST_P(boot_seed, a_failed_protocol_leaves_nothing_behind_the_variable) {
  // Both algorithms fail after scribbling over the buffer: the variable's
  // 16 bytes take the front, and the 32 bytes left over past the length are
  // zero, not what the failed calls wrote.
  rng_protocol& r = add_rng();
  r.raw_answer = efi_status_64::unsupported;
  r.default_answer = efi_status_64::device_error;
  r.scribble_on_failure = 0xee;
  put_seed(16);
  EXPECT_EQ(install(), efi_status_64::success);
  EXPECT_EQ(installed_seed(), rng_protocol::output(variable_first, 16));
  const bytes block = installed_block();
  // Room is set aside for both sources before either has delivered, so the block is 4 + 32 + 16 =
  // 52 bytes although the length ends up as 16.
  ASSERT_EQ(block.size(), 4u + 32 + 16);
  EXPECT_TRUE(all_zero(block.data() + 4 + 16, 32));
  EXPECT_FALSE(seed_variable());
}

TEST_P(boot_seed, the_variable_is_read_then_deleted) {
  put_seed(64);
  EXPECT_EQ(install(), efi_status_64::success);
  EXPECT_EQ(installed_seed(), rng_protocol::output(variable_first, 64));
  // Without the protocol no 32 bytes are reserved for it, so the variable's 64 follow the length
  // directly.
  EXPECT_EQ(fw().pool().at(installed()).bytes, 4u + 64);
  EXPECT_FALSE(seed_variable());
  // Size query, read, deletion (attributes 0, no data).
  const auto gets = fw().calls_of("GetVariable");
  ASSERT_EQ(gets.size(), 2u);
  // Argument 4 is the data buffer: null while only the size is asked for, then the place in the
  // table where the bytes belong.
  EXPECT_EQ(gets[0].args[4], 0u);
  EXPECT_EQ(gets[1].args[4], installed() + 4);
  const auto sets = fw().calls_of("SetVariable");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].args[2], 0u);
  EXPECT_EQ(sets[0].args[3], 0u);
  EXPECT_EQ(sets[0].args[4], 0u);
  EXPECT_EQ(fw().con_out_utf8(), "");
}

TEST_P(boot_seed, the_parts_stand_in_order) {
  add_rng();
  put_seed(16);
  const u64 previous = add_previous(100);
  EXPECT_EQ(install(), efi_status_64::success);
  ASSERT_NE(installed(), previous);
  // Fresh bytes come first, then the variable's, then the earlier stage's: 32 + 16 + 100 = 148
  // bytes of seed in a block of 152.
  EXPECT_EQ(installed_seed(), concat({rng_protocol::output(0x10, 32), rng_protocol::output(variable_first, 16),
                                      rng_protocol::output(previous_first, 100)}));
  EXPECT_EQ(fw().pool().at(installed()).bytes, 4u + 32 + 16 + 100);
  // The new table takes over the entry of the old one, since both are registered under the same
  // GUID.
  EXPECT_EQ(fw().configuration_table_count(), 1u);
}

// ---- install_rng_seed_table: a seed that stays in the store is never used ------------------

struct variable_failure_case {
  const char* name;
  bool with_protocol;
  bool read_fails;    // the read after the size query
  bool delete_fails;
};

// A seed that can't be deleted would be used again at the next boot, so its bytes are dropped even
// when they were read successfully. With the protocol present, the table is installed without
// them; otherwise the call fails and nothing is installed.
TEST_P(boot_seed, a_variable_not_consumed_is_not_used) {
  const variable_failure_case cases[] = {
      {"deletion refused, protocol present", true, false, true},
      {"read refused, protocol present", true, true, false},
      {"deletion refused, no protocol", false, false, true},
      {"read refused, no protocol", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rng_.reset();
    restart_firmware();
    if (c.with_protocol) add_rng();
    put_seed(64);
    // The 2 selects the second GetVariable call: the size query has to succeed for the code to get
    // as far as the read.
    if (c.read_fails) fw().fail("GetVariable", efi_status_64::device_error, 2);
    // Deleting is a SetVariable call without data, so refusing writes refuses the deletion. The
    // seed was stored before the refusal was set up.
    if (c.delete_fails) fw().fail_variable_write(seed_name, efi_status_64::write_protected);

    const efi_status status = install();
    // Still there, so it must not have served this boot.
    EXPECT_TRUE(seed_variable());
    // After a failed read the deletion isn't attempted.
    EXPECT_EQ(fw().count("SetVariable"), c.read_fails ? 0u : 1u);
    if (c.with_protocol) {
      EXPECT_EQ(status, efi_status_64::success);
      EXPECT_EQ(installed_seed(), rng_protocol::output(0x10, 32));
      // The variable's room is zero, whatever the read had put there.
      const bytes block = installed_block();
      // The size still counts the variable, 4 + 32 + 64 = 100 bytes, while the length covers only
      // the protocol's 32.
      ASSERT_EQ(block.size(), 4u + 32 + 64);
      EXPECT_TRUE(all_zero(block.data() + 4 + 32, 64));
      EXPECT_EQ(fw().con_out_utf8(), "");
    } else {
      // With no other source, the caller gets the status of the variable step that failed.
      EXPECT_EQ(status, c.read_fails ? efi_status_64::device_error : efi_status_64::write_protected);
      EXPECT_EQ(installed(), 0u);
      // The buffer that held the bytes went back zeroed.
      ASSERT_EQ(fw().freed_pool.size(), 1u);
      EXPECT_EQ(fw().freed_pool[0].bytes, 4u + 64);
      EXPECT_TRUE(all_zero(fw().freed_pool[0].contents));
      EXPECT_TRUE(fw().pool().empty());
      EXPECT_EQ(fw().con_out_utf8(), obtain_warning);
    }
  }
}

TEST_P(boot_seed, a_variable_whose_size_cannot_be_learnt_is_left_alone) {
  put_seed(64);
  // Here even the size query fails, so the variable doesn't count as a source and there is nothing
  // to allocate for.
  fw().fail_variable_read(seed_name, efi_status_64::device_error);
  EXPECT_EQ(install(), efi_status_64::not_found);  // LocateProtocol's
  EXPECT_EQ(fw().count("AllocatePool"), 0u);
  EXPECT_EQ(fw().count("SetVariable"), 0u);
  EXPECT_TRUE(seed_variable());
}

TEST_P(boot_seed, an_empty_variable_gives_no_seed) {
  // A variable of size 0 is treated like a missing one, and no table is built around it.
  put_seed(0);
  EXPECT_EQ(install(), efi_status_64::not_found);
  EXPECT_EQ(installed(), 0u);
  EXPECT_EQ(fw().count("AllocatePool"), 0u);
}

// ---- install_rng_seed_table: an earlier stage's table --------------------------------------

TEST_P(boot_seed, a_previous_table_is_merged_then_wiped_and_freed) {
  add_rng();
  const u64 previous = add_previous(100);
  EXPECT_EQ(install(), efi_status_64::success);
  EXPECT_EQ(installed_seed(), concat({rng_protocol::output(0x10, 32), rng_protocol::output(previous_first, 100)}));
  const auto* gone = freed(previous);
  ASSERT_NE(gone, nullptr);
  // The old block is 4 + 100 bytes; the wipe covers its seed and leaves the length readable.
  ASSERT_EQ(gone->contents.size(), 104u);
  EXPECT_EQ(load_u32(gone->contents.data()), 100u);  // its length stays
  EXPECT_TRUE(all_zero(gone->contents.data() + 4, 100));
  // Only once the copy is installed.
  const long installed_at = call_index("InstallConfigurationTable", ptr_to_phys(&rng_seed_table_guid));
  const long freed_at = call_index("FreePool", previous);
  ASSERT_GE(installed_at, 0);
  // Freeing the old table earlier would leave its entry pointing at released memory, and would
  // lose its seed if the installation were then refused.
  EXPECT_GT(freed_at, installed_at);
  EXPECT_EQ(fw().con_out_utf8(), "");
}

struct previous_length_case {
  u32 length;
  bool merged;
};

TEST_P(boot_seed, a_previous_table_is_merged_up_to_512_bytes) {
  // The lengths sit on both sides of each limit. An empty table has nothing to add, and one of 513
  // bytes is left out as a whole, not cut down to 512.
  const previous_length_case cases[] = {{0, false}, {1, true}, {512, true}, {513, false}, {600, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    rng_.reset();
    restart_firmware();
    add_rng();
    const u64 previous = add_previous(c.length);
    EXPECT_EQ(install(), efi_status_64::success);
    ASSERT_NE(installed(), 0u);
    EXPECT_NE(installed(), previous);
    EXPECT_EQ(fw().configuration_table_count(), 1u);
    const bytes expected = c.merged ? concat({rng_protocol::output(0x10, 32), rng_protocol::output(previous_first, c.length)})
                                    : rng_protocol::output(0x10, 32);
    EXPECT_EQ(installed_seed(), expected);
    // A table that isn't merged gets no room either: 36 bytes for a length of 513, but 4 + 32 +
    // 512 = 548 for 512.
    EXPECT_EQ(fw().pool().at(installed()).bytes, 4u + 32 + (c.merged ? c.length : 0));
    if (c.merged) {
      EXPECT_NE(freed(previous), nullptr);
    } else {
      // Neither freed nor wiped: it only lost its entry.
      EXPECT_EQ(freed(previous), nullptr);
      EXPECT_EQ(load_u32(phys_to_ptr<const void>(previous)), c.length);
      const u8* p = phys_to_ptr<const u8>(previous + 4);
      EXPECT_EQ(bytes(p, p + c.length), rng_protocol::output(previous_first, c.length));
    }
  }
}

TEST_P(boot_seed, with_no_fresh_material_a_previous_table_stays) {
  const u64 previous = add_previous(100);
  // An earlier table alone is no reason to build a new one, so the call reports that no fresh
  // source was found and leaves the old entry as it is.
  EXPECT_EQ(install(), efi_status_64::not_found);
  EXPECT_EQ(installed(), previous);
  EXPECT_EQ(fw().count("AllocatePool"), 0u);
  EXPECT_TRUE(fw().freed_pool.empty());
  EXPECT_EQ(installed_seed(), rng_protocol::output(previous_first, 100));
  EXPECT_EQ(fw().con_out_utf8(), "");
}

TEST_P(boot_seed, nothing_at_all_installs_nothing) {
  EXPECT_EQ(install(), efi_status_64::not_found);
  EXPECT_EQ(installed(), 0u);
  EXPECT_EQ(fw().count("AllocatePool"), 0u);
  EXPECT_EQ(fw().count("GetVariable"), 1u);  // the size query
  EXPECT_EQ(fw().con_out_utf8(), "");
}

// ---- install_rng_seed_table: failures -------------------------------------------------------

TEST_P(boot_seed, a_refused_allocation_is_reported) {
  for (bool with_previous : {false, true}) {
    SCOPED_TRACE(with_previous ? "with a previous table" : "alone");
    rng_.reset();
    restart_firmware();
    add_rng();
    put_seed(16);
    // Without an earlier table this is 0, the same value installed() gives when no table is
    // registered, so one check serves both rounds.
    const u64 previous = with_previous ? add_previous(100) : 0;
    fw().fail("AllocatePool", efi_status_64::out_of_resources);
    EXPECT_EQ(install(), efi_status_64::out_of_resources);
    EXPECT_EQ(installed(), previous);
    // The memory is obtained before any source is used, so a refusal costs neither protocol output
    // nor the stored variable.
    EXPECT_TRUE(rng().requests.empty());
    EXPECT_TRUE(seed_variable());  // not consumed for nothing
    EXPECT_EQ(fw().con_out_utf8(), allocation_warning + (with_previous ? retaining_warning : ""));
  }
}

TEST_P(boot_seed, a_refused_installation_wipes_and_frees_the_new_table) {
  add_rng();
  const u64 previous = add_previous(100);
  // The new table is already complete at this point, with fresh and merged bytes, so giving it up
  // means wiping all of it, 4 + 32 + 100 = 136 bytes.
  fw().fail("InstallConfigurationTable", efi_status_64::out_of_resources);
  EXPECT_EQ(install(), efi_status_64::out_of_resources);
  EXPECT_EQ(installed(), previous);
  ASSERT_EQ(fw().freed_pool.size(), 1u);
  EXPECT_NE(fw().freed_pool[0].address, previous);
  EXPECT_EQ(fw().freed_pool[0].bytes, 4u + 32 + 100);
  EXPECT_TRUE(all_zero(fw().freed_pool[0].contents));
  // The earlier stage's table is untouched: it is still all there is.
  EXPECT_EQ(installed_seed(), rng_protocol::output(previous_first, 100));
  // The second warning appears because an earlier table is still installed; the first stands alone
  // when there is none.
  EXPECT_EQ(fw().con_out_utf8(), obtain_warning + retaining_warning);
}

TEST_P(boot_seed, no_bytes_from_either_source_wipes_and_frees) {
  rng_protocol& r = add_rng();
  r.raw_answer = efi_status_64::device_error;
  r.scribble_on_failure = 0xee;
  // The status is the protocol's own. The default algorithm isn't tried after a device error, and
  // there is no variable to turn to.
  EXPECT_EQ(install(), efi_status_64::device_error);
  EXPECT_EQ(installed(), 0u);
  ASSERT_EQ(fw().freed_pool.size(), 1u);
  EXPECT_EQ(fw().freed_pool[0].bytes, 36u);
  // The failed request had scribbled over the buffer, so these zeroes can only come from the wipe
  // before the block was freed.
  EXPECT_TRUE(all_zero(fw().freed_pool[0].contents));
  EXPECT_EQ(fw().con_out_utf8(), obtain_warning);
}

}  // namespace
}  // namespace boot
