// The firmware-call rule in both word sizes: slot packing, status widening,
// outputs through pointers, and the typed services against the simulated
// firmware.
#include "boot/uefi/firmware_call.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <memory>
#include <vector>

#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_memory.h"
#include "boot/firmware/efi_protocols.h"
#include "tests/fake/fake_firmware.h"
#include "tests/fake/fake_machine.h"
#include "tests/support/firmware_fixture.h"
#include "tests/support/low_stack.h"

namespace boot {
namespace {

using fake::firmware_word;
using fake::slot_kind;
using slots8 = std::array<u32, 8>;

// Prefill for variables that a call writes to. If 32-bit firmware stores four bytes and the upper
// half is left alone, a written 0xcafe0000 reads back as 0xdeadbeefcafe0000, so a missing clear
// shows up in a plain comparison.
constexpr u64 garbage_high = 0xdeadbeef00000000ull;

// ---- The 32-bit road, seen at the thunk ------------------------------------------------
//
// A hand-made 32-bit table whose members are plain numbers, and a thunk
// stand-in that records what call_firmware_32 was given and answers as told.

class thunk_road : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_machine();
    firmware_is_64bit = 0;
    // MAP_32BIT keeps the table at an address that survives a cast to u32, which the event array
    // test needs when it stores that address in a 32-bit system table.
    table_ = static_cast<u32*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    ASSERT_NE(table_, MAP_FAILED);
    // The page holds 1024 four-byte members, and each value encodes its own index, so the function
    // number the thunk receives tells which offset was read: offset 0x24 gives 0x10009.
    for (u32 i = 0; i < 1024; ++i) table_[i] = 0x10000 + i;
    // The handler reads answer_, write_through_slot_ and written_ when a call arrives, so a test
    // can set them at any point before its call.
    fake::machine.firmware32_handler = [this](u32 function, const slots8& slots) {
      seen_.push_back({function, slots});
      if (write_through_slot_ >= 0) {
        // The firmware writes a 32-bit word through the pointer it got.
        store_u32(phys_to_ptr<void>(slots[write_through_slot_]), written_);
      }
      return answer_;
    };
  }
  void TearDown() override {
    // firmware_is_64bit is a global. Setting it back to 1 keeps the 32-bit setting from leaking
    // into tests that run later in the same process.
    firmware_is_64bit = 1;
    munmap(table_, 4096);
    fake::reset_machine();
  }
  u64 table() const { return ptr_to_phys(table_); }

  // All eight slots are kept, not just those an argument filled, so a test can also check that the
  // unused ones are zero.
  struct seen_call {
    u32 function;
    slots8 slots;
  };
  u32* table_ = nullptr;
  std::vector<seen_call> seen_;
  u32 answer_ = 0;
  // Index of the slot whose value is taken as the address to store written_ at. With -1 the
  // handler stores nothing, which matters for tests whose slot 0 holds a plain number.
  int write_through_slot_ = -1;
  u32 written_ = 0;
};

// A member carries its 64-bit offset first and its 32-bit offset second. Reading at 0x30 by
// mistake would give 0x1000c instead of the expected 0x10009.
TEST_F(thunk_road, takes_the_member_from_the_32_bit_layout) {
  const fw::member m{0x30, 0x24};
  fw::call(table(), m, fw::word{1});
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].function, 0x10000u + 0x24 / 4);
}

// Word and status arguments take one slot, wide ones take two with the low half first, and the
// rest stay zero. In the second case 1 + 2 + 2 slots are used, so the second wide value starts at
// slot 3. No padding is inserted to align a wide value to an even slot.
TEST_F(thunk_road, packs_arguments_into_32_bit_slots) {
  struct packing_case {
    const char* what;
    std::vector<fw::detail::arg> args;
    slots8 slots;
  };
  using fw::detail::arg_kind;
  const std::vector<packing_case> cases = {
      {"FreePages(0x7f000000, 3)",
       {{0x7f000000, arg_kind::wide}, {3, arg_kind::word}},
       {0x7f000000, 0, 3, 0, 0, 0, 0, 0}},
      {"64-bit values low half first",
       {{0x11, arg_kind::word}, {0x1122334455667788ull, arg_kind::wide}, {0x99aabbccddeeff00ull, arg_kind::wide}},
       {0x11, 0x55667788, 0x11223344, 0xddeeff00, 0x99aabbcc, 0, 0, 0}},
      {"eight word slots",
       {{1, arg_kind::word}, {2, arg_kind::word}, {3, arg_kind::word}, {4, arg_kind::word},
        {5, arg_kind::word}, {6, arg_kind::word}, {7, arg_kind::word}, {8, arg_kind::word}},
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"a status folded to 32 bits",
       {{efi_status_64::load_error, arg_kind::status_word}, {efi_status_64::success, arg_kind::status_word}},
       {0x80000001, 0, 0, 0, 0, 0, 0, 0}},
      {"no arguments", {}, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // Each case must see exactly one call, so the record of the previous case has to go first.
    seen_.clear();
    // Calling invoke directly lets the number and kinds of the arguments come from the case table
    // at run time, which the variadic fw::call would need fixed at compile time.
    fw::detail::invoke(table(), {0x30, 0x24}, c.args.data(), static_cast<unsigned>(c.args.size()));
    ASSERT_EQ(seen_.size(), 1u) << c.what;
    EXPECT_EQ(seen_[0].slots, c.slots) << c.what;
  }
}

// Bit 31, the error bit of a 32-bit status, moves to bit 63 and the lower 31 bits stay in place.
// Plain sign extension would also set bits 31 to 62, and plain zero extension would turn an error
// into something callers take for a warning.
TEST_F(thunk_road, widens_the_status) {
  struct widening_case {
    u32 raw;
    efi_status widened;
  };
  const widening_case cases[] = {
      {0x80000002, 0x8000000000000002ull},  // EFI_INVALID_PARAMETER
      {0x80000005, 0x8000000000000005ull},  // EFI_BUFFER_TOO_SMALL
      {0x00000004, 4},                      // a warning stays as it is
      {0, 0},
      {0xffffffff, 0x800000007fffffffull},  // bits 31-62 stay clear
  };
  for (const auto& c : cases) {
    answer_ = c.raw;
    EXPECT_EQ(fw::call(table(), {0, 0}), c.widened) << std::hex << c.raw;
  }
}

// The value has bit 31 set on purpose: treated as a status it would come back as
// 0x8000000000001000.
TEST_F(thunk_road, a_word_result_is_not_widened) {
  answer_ = 0x80001000;
  EXPECT_EQ(fw::call_returning_word(table(), {0, 0}, fw::word{1}), 0x80001000u);
}

TEST_F(thunk_road, zeroes_the_upper_half_of_an_output_before_the_call) {
  // The address of a local variable has to fit a 32-bit slot, so the body runs on a stack below 4
  // GiB. On the ordinary stack the call would be refused before it reached the thunk.
  test::run_on_low_stack([&] {
    u64 out = garbage_high | 0x1234;
    write_through_slot_ = 0;
    written_ = 0xcafe0000;
    EXPECT_EQ(fw::call(table(), {0, 0}, fw::out_word{&out}), 0u);
    EXPECT_EQ(out, 0xcafe0000u);
    ASSERT_EQ(seen_.size(), 1u);
    // The slot holds the address of the caller's own variable, so the firmware writes straight
    // into it and no copy back is involved.
    EXPECT_EQ(seen_[0].slots[0], static_cast<u32>(ptr_to_phys(&out)));
  });
}

// The store replaces only the low half of size, 0x200 becoming 0x340. The result is right as a
// 64-bit number because the upper half is zero when the call is made.
TEST_F(thunk_road, an_in_out_value_goes_in_and_comes_back_narrow) {
  test::run_on_low_stack([&] {
    u64 size = 0x200;
    write_through_slot_ = 0;
    written_ = 0x340;
    EXPECT_EQ(fw::call(table(), {0, 0}, fw::inout_word{&size}), 0u);
    EXPECT_EQ(size, 0x340u);
  });
}

TEST_F(thunk_road, never_cuts_a_value_short) {
  // Nothing that does not fit 32 bits reaches 32-bit firmware: the call is
  // refused as a whole and no output is touched.
  auto high_variable = std::make_unique<u64>(garbage_high | 7);  // heap: above 4 GiB
  // The refusals below depend on this address being too large for a slot. With a low heap the
  // calls would be accepted and the test would prove nothing.
  ASSERT_GE(ptr_to_phys(high_variable.get()), 0x100000000ull);
  test::run_on_low_stack([&] {
    u64 big_size = 0x100000000ull;
    u64 low_out = garbage_high;
    const efi_status refused = efi_status_64::invalid_parameter;
    EXPECT_EQ(fw::call(table(), {0, 0}, fw::word{0x100000000ull}), refused);
    // The good output comes before the bad one. Were arguments checked and cleared one by one,
    // low_out would already be zero when the second was refused; the check of low_out below shows
    // that every argument is examined before any output is cleared.
    EXPECT_EQ(fw::call(table(), {0, 0}, fw::out_word{&low_out}, fw::out_word{high_variable.get()}), refused);
    EXPECT_EQ(fw::call(table(), {0, 0}, fw::inout_word{&big_size}), refused);
    EXPECT_EQ(fw::call(table(), {0, 0}, fw::word{1}, fw::ptr(high_variable.get())), refused);
    // This form has no status to report a refusal with, so a refused call yields 0.
    EXPECT_EQ(fw::call_returning_word(table(), {0, 0}, fw::word{~u64{0}}), 0u);
    EXPECT_EQ(low_out, garbage_high);
    EXPECT_EQ(big_size, 0x100000000ull);
  });
  EXPECT_EQ(*high_variable, garbage_high | 7);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(fake::machine.firmware32_count, 0);
}

TEST_F(thunk_road, an_event_array_has_4_byte_elements) {
  test::run_on_low_stack([&] {
    // WaitForEvent is read from the table that fw_system_table names.
    std::array<u32, 0x50 / 4> system{};
    // The system table is built by hand in its 32-bit layout, where the boot services pointer lies
    // at 0x3c; the other members stay zero.
    system[0x3c / 4] = static_cast<u32>(table());  // BootServices
    fw_system_table = ptr_to_phys(system.data());
    u64 index = garbage_high;
    const u64 events[] = {0x1111, 0x2222, 0x3333};
    std::vector<u32> passed;
    u32 expected_count = 3;
    // This replaces the fixture's handler, so seen_ stays empty here and the checks happen inside
    // the call. It captures locals by reference and is only called while they are alive.
    fake::machine.firmware32_handler = [&](u32 function, const slots8& slots) -> u32 {
      // WaitForEvent lies at 0x3c in the 32-bit boot services table as well, hence 0x10000 + 15.
      EXPECT_EQ(function, 0x10000u + 0x3c / 4);
      EXPECT_EQ(slots[0], expected_count);
      // The caller's array has 8-byte elements. Passed on unchanged, a stride of 4 would read
      // 0x1111, 0, 0x2222 instead of the three events.
      for (u32 i = 0; i < slots[0]; ++i) passed.push_back(load_u32(phys_to_ptr<const u8>(slots[1]) + 4 * i));
      store_u32(phys_to_ptr<void>(slots[2]), 2);
      return 0;
    };
    EXPECT_EQ(fw::wait_for_event(3, events, &index), 0u);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(passed, (std::vector<u32>{0x1111, 0x2222, 0x3333}));
    // Exactly the most there is room for: all of them, in order.
    const u64 eight[fw::wait_for_event_max] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0xfffffff0};
    // The array above has eight initialisers. If the limit grew, the missing elements would
    // silently become zero events, so the number is pinned here.
    static_assert(fw::wait_for_event_max == 8);
    // The handler appends to passed, so the three events of the first call must be dropped.
    passed.clear();
    expected_count = 8;
    EXPECT_EQ(fw::wait_for_event(fw::wait_for_event_max, eight, &index), 0u);
    EXPECT_EQ(passed, (std::vector<u32>{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0xfffffff0}));
    const u64 too_many[fw::wait_for_event_max + 1] = {};
    // One event too many is refused rather than cut to eight. expected_count is still 8, so a call
    // that got through with nine would fail in the handler too.
    EXPECT_EQ(fw::wait_for_event(fw::wait_for_event_max + 1, too_many, &index), efi_status_64::invalid_parameter);
    // The global holds the address of system, which lives on this stack and is about to go out of
    // scope.
    fw_system_table = 0;
  });
}

// ---- Both word sizes against the simulated firmware ------------------------------------

class firmware_call : public test::firmware_test {};

// Runs each TEST_P below once per firmware word size; w64() tells a test which one it is in.
BOOT_FIRMWARE_WORD_SIZES(firmware_call);

// The same call must go through the thunk exactly once on 32-bit firmware and not at all on 64-bit
// firmware, while the service sees the same argument on both.
TEST_P(firmware_call, the_road_follows_the_word_size) {
  run([&] { EXPECT_EQ(fw::stall(25), 0u); });
  const auto stalls = fw().calls_of("Stall");
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0].through_thunk, !w64());
  EXPECT_EQ(stalls[0].args, std::vector<u64>{25});
  EXPECT_EQ(fw().stalled_microseconds, 25u);
  EXPECT_EQ(fake::machine.firmware32_count, w64() ? 0 : 1);
  EXPECT_EQ(fw::word_bytes(), w64() ? 8u : 4u);
  EXPECT_EQ(fw::word_max(), w64() ? ~u64{0} : 0xffffffffull);
  EXPECT_EQ(fw::boot_services(), fw().boot_services_table());
}

TEST_P(firmware_call, free_pages_passes_a_64_bit_address_and_a_page_count) {
  // The region gives the fixed-address allocation pages to take. The allocation in turn must
  // precede the free, since the simulated firmware fails a test that frees what was never
  // allocated.
  fw().add_region(efi_conventional_memory, 0x7f000000, 16);
  run([&] {
    u64 address = 0x7f000000;
    ASSERT_EQ(fw::allocate_pages(efi_allocate_address, efi_loader_data, 3, &address), 0u);
    EXPECT_EQ(fw::free_pages(0x7f000000, 3), 0u);
  });
  const auto frees = fw().calls_of("FreePages");
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0].args, (std::vector<u64>{0x7f000000, 3}));
  if (!w64()) {
    // The address takes two slots even though its upper half is zero. Passed as a single word, it
    // would put the page count in slot 1, where the firmware expects the upper half of the
    // address.
    EXPECT_EQ(frees[0].slots, (slots8{0x7f000000, 0, 3, 0, 0, 0, 0, 0}));
  }
  EXPECT_TRUE(fw().pages().empty());
}

TEST_P(firmware_call, a_timer_takes_its_64_bit_time_in_two_slots) {
  u64 event = 0;
  run([&] {
    u64 created = 0;  // what the firmware writes to lies on the front end's stack
    ASSERT_EQ(fw::create_event(efi_event_timer, 8, 0, 0, &created), 0u);
    event = created;
    EXPECT_EQ(fw::set_timer(event, efi_timer_relative, 0x1122334455667788ull), 0u);
  });
  const auto timers = fw().calls_of("SetTimer");
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].args, (std::vector<u64>{event, efi_timer_relative, 0x1122334455667788ull}));
  if (!w64()) {
    // Event and timer type take a slot each, so the time lies in slots 2 and 3, low half first.
    EXPECT_EQ(timers[0].slots, (slots8{static_cast<u32>(event), 2, 0x55667788, 0x11223344, 0, 0, 0, 0}));
  }
}

TEST_P(firmware_call, a_protocol_member_gets_the_interface_first) {
  std::vector<u64> seen;
  // The slot kinds describe the signature to the simulated firmware, so that it can join 32-bit
  // slots back into whole arguments: one word and three wide values, seven slots in all. The first
  // word is the interface, which call_member adds itself.
  const u64 set_attributes =
      fw().add_function("SetMemoryAttributes", {slot_kind::word, slot_kind::wide, slot_kind::wide, slot_kind::wide},
                        [&](const std::vector<u64>& a) -> u64 {
                          seen = a;
                          return efi_status_64::access_denied;
                        });
  const fw::member member = BOOT_FW_MEMBER(efi_memory_attribute_t, set_memory_attributes);
  const u64 interface = fw().add_interface(sizeof(efi_memory_attribute_64), sizeof(efi_memory_attribute_32),
                                           {{member, set_attributes}});
  efi_status status = 0;
  run([&] {
    status = fw::call_member(interface, member, fw::wide{0x100000000ull}, fw::wide{0x200000},
                             fw::wide{efi_memory_ro | efi_memory_xp});
  });
  EXPECT_EQ(status, efi_status_64::access_denied);
  EXPECT_EQ(seen, (std::vector<u64>{interface, 0x100000000ull, 0x200000, efi_memory_ro | efi_memory_xp}));
  if (!w64()) {
    // After the interface, 0x100000000 becomes 0 and 1, 0x200000 becomes 0x200000 and 0, and the
    // attributes 0x24000 and 0. The eighth slot is unused.
    EXPECT_EQ(fw().calls.back().slots,
              (slots8{static_cast<u32>(interface), 0, 1, 0x200000, 0, 0x24000, 0, 0}));
  }
}

TEST_P(firmware_call, statuses_come_back_in_the_64_bit_form) {
  // The simulated firmware answers in its own word (folded to 32 bits on
  // 32-bit firmware); above the layer every status is the 64-bit one.
  const efi_status statuses[] = {efi_status_64::invalid_parameter, efi_status_64::buffer_too_small,
                                 efi_status_64::not_found, 4, 0};
  for (const efi_status s : statuses) {
    const u64 function = fw().add_function("answer", {}, [s](const std::vector<u64>&) { return s; });
    const u64 interface = fw().add_interface(8, 4, {{{0, 0}, function}});
    // Starts at a value that is not among the statuses, so a result that was never assigned cannot
    // match.
    efi_status got = 1;
    run([&] { got = fw::call(interface, {0, 0}); });
    EXPECT_EQ(got, s) << std::hex << s;
  }
}

TEST_P(firmware_call, pool_outputs_are_zero_extended) {
  run([&] {
    u64 block = garbage_high;
    ASSERT_EQ(fw::allocate_pool(efi_loader_data, 100, &block), 0u);
    // The simulated firmware files the block under the address it handed out. Garbage left in the
    // upper half of block would make this lookup miss.
    EXPECT_EQ(fw().pool().count(block), 1u);
    EXPECT_EQ(fw().pool().at(block).bytes, 100u);
    if (!w64()) {
      EXPECT_LT(block, 0x100000000ull);
    }
    EXPECT_EQ(fw::free_pool(block), 0u);
  });
  EXPECT_TRUE(fw().pool().empty());
}

TEST_P(firmware_call, the_memory_map_outputs_are_zero_extended) {
  run([&] {
    u64 size = 0, key = garbage_high, descriptor_size = garbage_high;
    u32 version = 0;
    // With a size of 0 the call only reports how much room the map needs: 48 bytes per region. The
    // second call then passes that size with a real buffer.
    EXPECT_EQ(fw::get_memory_map(&size, 0, &key, &descriptor_size, &version), efi_status_64::buffer_too_small);
    EXPECT_EQ(size, fw().regions().size() * 48);
    EXPECT_EQ(descriptor_size, 48u);
    const u64 map = fw().alloc_data(size);
    EXPECT_EQ(fw::get_memory_map(&size, map, &key, &descriptor_size, &version), 0u);
    EXPECT_EQ(key, fw().map_key());
    EXPECT_EQ(version, 1u);
  });
}

TEST_P(firmware_call, handle_arrays_have_word_sized_elements) {
  const u64 handles[] = {fw().new_handle(), fw().new_handle(), fw().new_handle()};
  for (u64 h : handles) fw().install_protocol(h, efi_pci_io_protocol_guid, fw().alloc_data(16));
  // A handle with a different protocol, which must not appear in the result: the count below stays
  // 3, not 4.
  fw().install_protocol(fw().new_handle(), efi_rng_protocol_guid, fw().alloc_data(16));
  run([&] {
    u64 count = garbage_high, buffer = garbage_high;
    ASSERT_EQ(fw::locate_handle_buffer(efi_locate_by_protocol, &efi_pci_io_protocol_guid, 0, &count, &buffer), 0u);
    ASSERT_EQ(count, 3u);
    ASSERT_EQ(fw().pool().count(buffer), 1u);
    // Three elements take 24 bytes on 64-bit firmware and 12 on 32-bit firmware, so load_word_at
    // has to step by the word size to find the second and third handle.
    EXPECT_EQ(fw().pool().at(buffer).bytes, 3 * fw().word_bytes());
    for (u64 i = 0; i < count; ++i) EXPECT_EQ(fw::load_word_at(buffer, i), handles[i]);
    EXPECT_EQ(fw::free_pool(buffer), 0u);
  });
}

TEST_P(firmware_call, events_are_passed_as_a_word_array) {
  // The answer is the index of the signalled event; 1 is chosen because 0 could not be told from
  // an output that was merely cleared.
  fw().wait_for_event_answer = [](const std::vector<u64>&) { return u64{1}; };
  u64 timer = 0, other = 0;
  run([&] {
    u64 created[2] = {};
    ASSERT_EQ(fw::create_event(efi_event_timer, 8, 0, 0, &created[0]), 0u);
    ASSERT_EQ(fw::create_event(0, 8, 0, 0, &created[1]), 0u);
    // The events are copied out of the lambda because they are compared with the recorded wait
    // after run has returned.
    timer = created[0];
    other = created[1];
    const u64 events[] = {timer, other};
    u64 index = garbage_high;
    EXPECT_EQ(fw::wait_for_event(2, events, &index), 0u);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(fw::close_event(timer), 0u);
    EXPECT_EQ(fw::close_event(other), 0u);
  });
  ASSERT_EQ(fw().waited_events.size(), 1u);
  EXPECT_EQ(fw().waited_events[0], (std::vector<u64>{timer, other}));
}

TEST_P(firmware_call, protocols_by_handle_and_by_guid) {
  const u64 handle = fw().new_handle();
  const u64 interface = fw().alloc_data(64);
  fw().install_protocol(handle, efi_rng_protocol_guid, interface);
  run([&] {
    u64 found = garbage_high;
    EXPECT_EQ(fw::handle_protocol(handle, &efi_rng_protocol_guid, &found), 0u);
    EXPECT_EQ(found, interface);
    // Filled with garbage again, so the second lookup cannot pass on the result of the first.
    found = garbage_high;
    EXPECT_EQ(fw::locate_protocol(&efi_rng_protocol_guid, 0, &found), 0u);
    EXPECT_EQ(found, interface);
    // The two lookups report a missing protocol differently: unsupported when a given handle lacks
    // it, not_found when no handle has it.
    EXPECT_EQ(fw::handle_protocol(handle, &efi_tcg2_protocol_guid, &found), efi_status_64::unsupported);
    found = garbage_high;
    EXPECT_EQ(fw::locate_protocol(&efi_tcg2_protocol_guid, 0, &found), efi_status_64::not_found);
    // A failed lookup leaves 0 rather than the garbage, in both word sizes.
    EXPECT_EQ(found, 0u);
  });
}

TEST_P(firmware_call, locate_device_path_advances_past_the_matched_nodes) {
  // A handle with a one-node path (vendor media node, end) and LoadFile2.
  const u64 path = fw().alloc_data(64);
  // The vendor node is 20 bytes long, a 4-byte header and a 16-byte GUID, so the end node follows
  // at path + 20. That is where the cursor must stop after a match.
  auto* node = phys_to_ptr<efi_vendor_device_path_node>(path);
  *node = {{efi_device_path_media, efi_media_vendor_dp, {20, 0}}, initrd_media_guid};
  *phys_to_ptr<efi_device_path_node>(path + 20) = {efi_device_path_end, efi_end_entire_subtype, {4, 0}};
  const u64 handle = fw().new_handle();
  fw().install_protocol(handle, efi_device_path_protocol_guid, path);
  fw().install_protocol(handle, efi_load_file2_protocol_guid, fw().alloc_data(16));
  run([&] {
    u64 cursor = path, device = garbage_high;
    EXPECT_EQ(fw::locate_device_path(&efi_load_file2_protocol_guid, &cursor, &device), 0u);
    EXPECT_EQ(device, handle);
    EXPECT_EQ(cursor, path + 20);
    // The successful call moved the cursor to the end node, so the next search needs it back at
    // the start of the path.
    cursor = path;
    EXPECT_EQ(fw::locate_device_path(&efi_simple_file_system_protocol_guid, &cursor, &device),
              efi_status_64::not_found);
  });
}

TEST_P(firmware_call, variables_read_and_written) {
  static const u16 name[] = {'S', 'e', 'c', 'u', 'r', 'e', 'B', 'o', 'o', 't', 0};
  fw().put_variable(u"SecureBoot", efi_global_variable_guid, efi_variable_bootservice_access | efi_variable_runtime_access,
                    {1});
  run([&] {
    u8 value[4] = {};
    u64 size = 0;
    u32 attributes = 0;
    // A size of 0 makes the first call fail and report the size needed, 1 byte.
    EXPECT_EQ(fw::get_variable(name, &efi_global_variable_guid, &attributes, &size, value),
              efi_status_64::buffer_too_small);
    EXPECT_EQ(size, 1u);
    // size is the capacity on the way in and the length of the data on the way out: 4 goes in, 1
    // comes back.
    size = sizeof value;
    EXPECT_EQ(fw::get_variable(name, &efi_global_variable_guid, &attributes, &size, value), 0u);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(value[0], 1u);
    EXPECT_EQ(attributes, 6u);
    const u8 seed[3] = {7, 8, 9};
    // A variable is identified by name and vendor GUID together, so this creates a second
    // SecureBoot beside the first. The next call, with no data and no attributes, deletes only the
    // first.
    EXPECT_EQ(fw::set_variable(name, &mok_variable_vendor_guid, efi_variable_bootservice_access, 3, seed), 0u);
    EXPECT_EQ(fw::set_variable(name, &efi_global_variable_guid, 0, 0, nullptr), 0u);
  });
  EXPECT_FALSE(fw().variable(u"SecureBoot", efi_global_variable_guid));
  const auto mok = fw().variable(u"SecureBoot", mok_variable_vendor_guid);
  ASSERT_TRUE(mok);
  EXPECT_EQ(mok->data, (std::vector<u8>{7, 8, 9}));
}

TEST_P(firmware_call, output_string_reaches_con_out) {
  static const u16 text[] = {'z', 'e', 'l', 'n', 'o', 0xe9, '\n', 0};
  run([&] { EXPECT_EQ(fw::output_string(text), 0u); });
  // The UCS-2 character 0xe9 becomes the two UTF-8 bytes c3 a9.
  EXPECT_EQ(fw().con_out_utf8(), "zeln\x6f\xc3\xa9\n");
  EXPECT_EQ(fw().calls_of("ConOut.OutputString").at(0).args.at(0), fw().con_out_interface());
}

TEST_P(firmware_call, exit_hands_over_the_status_in_the_firmware_s_form) {
  run([&] { fw::exit(fw().image_handle(), efi_status_64::load_error, 0, 0); });
  ASSERT_TRUE(fw().exit_status);
  EXPECT_EQ(*fw().exit_status, efi_status_64::load_error);
  const auto exits = fw().calls_of("Exit");
  ASSERT_EQ(exits.size(), 1u);
  // Argument 0 is the image handle and argument 1 the status. On 32-bit firmware it must arrive as
  // 0x80000001, since a slot cannot hold the 64-bit form.
  EXPECT_EQ(exits[0].args[1], w64() ? efi_status_64::load_error : u64{efi_status_32::load_error});
}

TEST_P(firmware_call, configuration_tables_install_and_remove) {
  static const efi_guid guid = rng_seed_table_guid;
  const u64 table = fw().alloc_data(32);
  run([&] {
    EXPECT_EQ(fw::install_configuration_table(&guid, table), 0u);
    // The entry count and the array address are read back through the system table, as a later
    // consumer of the table would find them.
    EXPECT_EQ(fw::system_table_word(BOOT_FW_MEMBER(efi_system_table_t, number_of_table_entries)), 1u);
    const u64 entries = fw::system_table_word(BOOT_FW_MEMBER(efi_system_table_t, configuration_table));
    EXPECT_EQ(fw::load_word(entries, BOOT_FW_MEMBER(efi_configuration_table_t, vendor_table)), table);
  });
  EXPECT_EQ(fw().configuration_table(guid), table);
  // Installing a null table under a known GUID removes the entry.
  run([&] { EXPECT_EQ(fw::install_configuration_table(&guid, 0), 0u); });
  EXPECT_FALSE(fw().configuration_table(guid));
}

TEST_P(firmware_call, fixed_width_members_are_read_at_the_word_size_s_offset) {
  // The 64-bit structure is the larger one, so a buffer of its size serves both layouts.
  const u64 image = fw().alloc_data(sizeof(efi_loaded_image_64));
  const fw::member size = BOOT_FW_MEMBER(efi_loaded_image_t, load_options_size);
  const fw::member options = BOOT_FW_MEMBER(efi_loaded_image_t, load_options);
  // The values are placed by explicit offset, without the functions under test. load_options_size
  // is 32 bits wide in both layouts and only its offset differs, whereas load_options is a
  // firmware word.
  store_u32(phys_to_ptr<u8>(image) + (w64() ? size.offset64 : size.offset32), 42);
  fw().write_word(image + (w64() ? options.offset64 : options.offset32), 0x12345678);
  EXPECT_EQ(fw::load_member<u32>(image, size), 42u);
  EXPECT_EQ(fw::load_word(image, options), 0x12345678u);
}

TEST_P(firmware_call, disconnect_controller_passes_three_handles) {
  // The middle handle is 0, so a null handle must keep its place between the other two.
  run([&] { EXPECT_EQ(fw::disconnect_controller(0x1000, 0, 0x2000), 0u); });
  ASSERT_EQ(fw().disconnected.size(), 1u);
  EXPECT_EQ(fw().disconnected[0], (std::array<u64, 3>{0x1000, 0, 0x2000}));
}

// ---- What the simulated firmware itself refuses ---------------------------------------

TEST_P(firmware_call, boot_services_after_exit_boot_services_fail_the_test) {
  run([&] {
    u64 size = 0, key = 0, descriptor_size = 0;
    u32 version = 0;
    // The order matters: the first call yields the size, the second the map with its current key,
    // and ExitBootServices accepts only that key.
    fw::get_memory_map(&size, 0, &key, &descriptor_size, &version);
    const u64 map = fw().alloc_data(size);
    ASSERT_EQ(fw::get_memory_map(&size, map, &key, &descriptor_size, &version), 0u);
    ASSERT_EQ(fw::exit_boot_services(fw().image_handle(), key), 0u);
    // Allowed: GetMemoryMap and ExitBootServices.
    fw::get_memory_map(&size, map, &key, &descriptor_size, &version);
  });
  EXPECT_TRUE(fw().boot_services_exited);
  // The simulated firmware reports misuse as a test failure. This macro turns that around: it
  // passes only if the statement produces exactly one non-fatal failure containing the given text.
  EXPECT_NONFATAL_FAILURE(run([&] {
                            u64 block = 0;
                            fw::allocate_pool(efi_loader_data, 16, &block);
                          }),
                          "AllocatePool called after ExitBootServices");
  static const u16 text[] = {'x', 0};
  EXPECT_NONFATAL_FAILURE(run([&] { fw::output_string(text); }), "called after ExitBootServices");
}

TEST_P(firmware_call, a_refused_exit_boot_services_also_ends_the_boot_services) {
  // 12345 is not the current map key, so the exit is refused. The exited flag stays false, yet the
  // firmware may already have shut down in part, so Stall is no longer allowed.
  run([&] { EXPECT_EQ(fw::exit_boot_services(fw().image_handle(), 12345), efi_status_64::invalid_parameter); });
  EXPECT_FALSE(fw().boot_services_exited);
  EXPECT_NONFATAL_FAILURE(run([&] { fw::stall(1); }), "Stall called after ExitBootServices");
}

TEST_P(firmware_call, freeing_what_was_never_allocated_fails_the_test) {
  EXPECT_NONFATAL_FAILURE(run([&] { fw::free_pages(0x5000000, 1); }), "frees nothing that was allocated");
  EXPECT_NONFATAL_FAILURE(run([&] { fw::free_pool(0x5000000); }), "frees no pool block");
}

TEST_P(firmware_call, injected_failures_answer_in_order) {
  // The last argument selects the call that fails, counted from 1: only the second Stall gets the
  // error.
  fw().fail("Stall", efi_status_64::device_error, 2);
  efi_status first = 1, second = 1, third = 1;
  run([&] {
    first = fw::stall(1);
    second = fw::stall(2);
    third = fw::stall(3);
  });
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, efi_status_64::device_error);
  EXPECT_EQ(third, 0u);
  // The failed call does not stall, so the total is 1 + 3.
  EXPECT_EQ(fw().stalled_microseconds, 4u);
}

TEST(firmware_call_32, a_call_on_a_high_stack_fails_the_test) {
  fake::reset_machine();
  fake::firmware fw(firmware_word::bits32);
  // Called directly instead of through run, so the stack is the ordinary one above 4 GiB, which
  // 32-bit firmware cannot use.
  EXPECT_NONFATAL_FAILURE(fw::stall(1), "stack above 4 GiB");
}

}  // namespace
}  // namespace boot
