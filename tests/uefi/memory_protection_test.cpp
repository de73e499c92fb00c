// The configuration-table lookup, the DXE services acquisition and making
// the kernel's code executable (memory-attribute protocol or DXE services),
// in both word sizes against the simulated firmware.
#include "boot/uefi/memory_protection.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_memory.h"
#include "boot/firmware/efi_tables.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/stub_messages.h"
#include "tests/fake/fake_firmware.h"
#include "tests/fake/fake_machine.h"
#include "tests/support/firmware_fixture.h"

namespace boot::fake {
// How a failed comparison shows a change.
void PrintTo(const firmware::attribute_change& c, std::ostream* os) {
  *os << c.function << std::hex << "(0x" << c.base << ", 0x" << c.length << ", 0x" << c.attributes << ")";
}
}  // namespace boot::fake

namespace boot {
namespace {

using slots8 = std::array<u32, 8>;
using change = fake::firmware::attribute_change;
using gcd_space = fake::firmware::gcd_space;

constexpr efi_guid guid_a = efi_guid_text("11111111-2222-3333-4444-555555555555");
// A comparison that stops short of the last byte would take this one for the first.
constexpr efi_guid guid_b = efi_guid_text("11111111-2222-3333-4444-555555555556");  // differs in the last byte
constexpr efi_guid guid_c = efi_guid_text("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");

// The acquire functions leave what they find in the globals fw_dxe_services and fw_memattr_proto,
// and make_code_executable picks its route from them. A test therefore installs and acquires first
// and changes memory afterwards.
class memory_protection : public test::firmware_test {
 protected:
  // Starts at 1 so that a 0, which means not found, has to come from the lookup itself.
  u64 lookup(const efi_guid& guid) {
    u64 found = 1;
    run([&] { found = lookup_config_table(guid); });
    return found;
  }
  efi_status make_executable(u64 start, u64 size) {
    efi_status status = 1;
    run([&] { status = make_code_executable(start, size); });
    return status;
  }
  // Overwrites the entry count in the system table without touching the entries. The field lies at
  // a different offset in each word size, so the offset is chosen at run time.
  void set_table_count(u64 count) {
    const fw::member m = BOOT_FW_MEMBER(efi_system_table_t, number_of_table_entries);
    fw().write_word(fw().system_table() + (w64() ? m.offset64 : m.offset32), count);
  }
  // The DXE route alone: the services found, no protocol.
  void use_dxe_services() {
    // Installing must come before acquiring, since acquiring looks the table up. The assertion
    // stops a test from silently taking the path where no service exists.
    fw().install_dxe_services();
    run([&] { acquire_dxe_services(); });
    ASSERT_NE(fw_dxe_services, 0u);
  }
  void use_memory_attribute_protocol() {
    // The acquired pointer is compared with the installed interface, so a wrong but non-zero
    // pointer is caught as well.
    const u64 interface = fw().install_memory_attribute_protocol();
    run([&] { acquire_memory_attribute_protocol(); });
    ASSERT_EQ(fw_memattr_proto, interface);
  }
};

BOOT_FIRMWARE_WORD_SIZES(memory_protection);

// ---- lookup_config_table -----------------------------------------------------------------

TEST_P(memory_protection, an_empty_configuration_table_holds_nothing) {
  ASSERT_EQ(fw().configuration_table_count(), 0u);
  EXPECT_EQ(lookup(guid_a), 0u);
}

TEST_P(memory_protection, the_first_entry_with_the_guid_wins) {
  const u64 t1 = fw().alloc_data(16), t2 = fw().alloc_data(16), t3 = fw().alloc_data(16);
  // The near match is placed first, so a lookup for guid_a has to go past it. Of the two entries
  // for guid_a the earlier one must be returned, and the later one stays hidden.
  fw().add_configuration_table(guid_b, t1);
  fw().add_configuration_table(guid_a, t2);
  fw().add_configuration_table(guid_a, t3);
  EXPECT_EQ(lookup(guid_a), t2);
  EXPECT_EQ(lookup(guid_b), t1);
  EXPECT_EQ(lookup(guid_c), 0u);
}

TEST_P(memory_protection, entries_are_a_guid_and_a_firmware_word_apart) {
  // On 32-bit firmware the entries are 20 bytes and the table pointer is a
  // 32-bit value: one with its top bit set is not sign-extended, and the
  // next entry's GUID is not read into it.
  const u64 high = w64() ? 0xffffffff80001000ull : 0x80001000ull;
  fw().add_configuration_table(guid_c, 0x1000);
  fw().add_configuration_table(guid_b, high);
  fw().add_configuration_table(guid_a, 0xfffff000);
  // Reaching the fourth entry needs the right stride three times over: it starts at byte 60 with
  // 20-byte entries and at byte 72 with 24-byte ones.
  fw().add_configuration_table(dxe_services_table_guid, 0x2000);
  EXPECT_EQ(lookup(guid_b), high);
  EXPECT_EQ(lookup(guid_a), 0xfffff000u);
  EXPECT_EQ(lookup(dxe_services_table_guid), 0x2000u);
}

TEST_P(memory_protection, the_count_is_the_low_32_bits_taken_as_signed) {
  fw().add_configuration_table(guid_a, 0x1000);
  fw().add_configuration_table(guid_b, 0x2000);
  // Both entries are still there, so a result of 0 comes from the count alone. Read as unsigned,
  // the value would send the lookup past the end of the table.
  set_table_count(0xffffffff);  // -1
  EXPECT_EQ(lookup(guid_a), 0u);
  set_table_count(0x80000000);  // the most negative
  EXPECT_EQ(lookup(guid_a), 0u);
  set_table_count(0);
  EXPECT_EQ(lookup(guid_a), 0u);
  set_table_count(1);
  EXPECT_EQ(lookup(guid_a), 0x1000u);
  EXPECT_EQ(lookup(guid_b), 0u);  // beyond the count
  // Only 64-bit firmware has an upper half in the count. It must be ignored both ways: a low half
  // of 0 means no entries, and a low half of 2 reaches the second entry although the whole word
  // would be negative.
  if (w64()) {
    set_table_count(0x100000000ull);  // low half 0
    EXPECT_EQ(lookup(guid_a), 0u);
    set_table_count(0xffffffff00000002ull);  // low half 2
    EXPECT_EQ(lookup(guid_b), 0x2000u);
  }
}

// ---- DXE services and the protocol acquisition ----------------------------------------------

TEST_P(memory_protection, a_dxe_services_table_with_its_signature_is_kept) {
  const u64 table = fw().install_dxe_services();
  // A stale value is put in beforehand, so the test shows that the pointer is really replaced.
  fw_dxe_services = 1;
  run([&] { acquire_dxe_services(); });
  EXPECT_EQ(fw_dxe_services, table);
  EXPECT_EQ(fw().con_out_utf8(), "");
}

TEST_P(memory_protection, a_dxe_services_table_with_a_wrong_signature_is_dropped) {
  // Differs from the expected signature in the last letter only, so the whole eight bytes must be
  // compared.
  fw().install_dxe_services(efi_signature("DXE_SERW"));
  run([&] { acquire_dxe_services(); });
  EXPECT_EQ(fw_dxe_services, 0u);
  EXPECT_EQ(fw().con_out_utf8(), "EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n");

  // With no protocol either, nothing is changed and the result is success.
  fw().calls.clear();
  // Dropping the table sets the pointer to 0, and the later call then behaves as if there had been
  // no services at all.
  EXPECT_EQ(make_executable(0x200000, 0x10000), efi_status_64::success);
  EXPECT_TRUE(fw().calls.empty());
}

TEST_P(memory_protection, no_dxe_services_means_none) {
  // The stale value must be cleared when no table is found. Left in place, it would later be used
  // as a table address.
  fw_dxe_services = 1;
  run([&] { acquire_dxe_services(); });
  EXPECT_EQ(fw_dxe_services, 0u);
  EXPECT_EQ(fw().con_out_utf8(), "");
}

TEST_P(memory_protection, the_memory_attribute_protocol_is_located) {
  // First without the protocol: the old value has to give way to 0. The helper then installs the
  // protocol and checks that a second acquisition finds it.
  fw_memattr_proto = 1;
  run([&] { acquire_memory_attribute_protocol(); });
  EXPECT_EQ(fw_memattr_proto, 0u);
  use_memory_attribute_protocol();
}

TEST_P(memory_protection, with_neither_service_nothing_changes) {
  // Without a service there is no way to change attributes, and that counts as success rather than
  // as an error. Not even a query reaches the firmware.
  EXPECT_EQ(make_executable(0x1234, 0x10), efi_status_64::success);
  EXPECT_TRUE(fw().calls.empty());
}

// ---- The memory-attribute route -------------------------------------------------------

TEST_P(memory_protection, the_protocol_makes_the_page_rounded_range_read_only_and_executable) {
  use_memory_attribute_protocol();
  use_dxe_services();  // present, but the protocol comes first
  fw().calls.clear();
  // The range 0x1234 to 0x1244 lies inside one page, so it becomes 0x1000 with length 0x1000.
  // Write access is taken away before execution is allowed, so the code is at no moment both
  // writable and executable.
  EXPECT_EQ(make_executable(0x1234, 0x10), efi_status_64::success);
  EXPECT_EQ(fw().attribute_changes,
            (std::vector<change>{{"SetMemoryAttributes", 0x1000, 0x1000, efi_memory_ro},
                                 {"ClearMemoryAttributes", 0x1000, 0x1000, efi_memory_xp}}));
  EXPECT_EQ(fw().count("GetMemorySpaceDescriptor"), 0u);
  if (!w64()) {
    const u32 proto = static_cast<u32>(fw_memattr_proto);
    // In a 32-bit call the 64-bit arguments take two slots each, low half first: the protocol
    // pointer, then base, length and attributes, with the last slot unused.
    EXPECT_EQ(fw().calls_of("SetMemoryAttributes")[0].slots,
              (slots8{proto, 0x1000, 0, 0x1000, 0, 0x20000, 0, 0}));
    EXPECT_EQ(fw().calls_of("ClearMemoryAttributes")[0].slots,
              (slots8{proto, 0x1000, 0, 0x1000, 0, 0x4000, 0, 0}));
  }
}

TEST_P(memory_protection, the_protocol_takes_ranges_above_4_gib_in_two_halves) {
  use_memory_attribute_protocol();
  // The end is 0x123458789, which rounds up to 0x123459000, and the start rounds down to
  // 0x123456000. That makes three pages, although the size alone is two. On 32-bit firmware the
  // base is passed as 0x23456000 and 1.
  EXPECT_EQ(make_executable(0x123456789ull, 0x2000), efi_status_64::success);
  EXPECT_EQ(fw().attribute_changes,
            (std::vector<change>{{"SetMemoryAttributes", 0x123456000ull, 0x3000, efi_memory_ro},
                                 {"ClearMemoryAttributes", 0x123456000ull, 0x3000, efi_memory_xp}}));
  if (!w64()) {
    EXPECT_EQ(fw().calls_of("SetMemoryAttributes")[0].slots,
              (slots8{static_cast<u32>(fw_memattr_proto), 0x23456000, 1, 0x3000, 0, 0x20000, 0, 0}));
  }
}

TEST_P(memory_protection, a_refused_protocol_change_is_a_warning_and_its_status) {
  use_memory_attribute_protocol();
  // When the read-only step is refused, the second step is left out, so the range is not made
  // executable while it may still be writable.
  fw().fail("SetMemoryAttributes", efi_status_64::access_denied);
  EXPECT_EQ(make_executable(0x100000, 0x1000), efi_status_64::access_denied);
  EXPECT_EQ(fw().count("ClearMemoryAttributes"), 0u);
  EXPECT_EQ(fw().con_out_utf8(), "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n");

  fw().con_out_text.clear();
  // Now the first step succeeds and the second is refused. Each step has its own warning, and in
  // both cases the caller gets the firmware's status.
  fw().fail("ClearMemoryAttributes", efi_status_64::unsupported);
  EXPECT_EQ(make_executable(0x100000, 0x1000), efi_status_64::unsupported);
  EXPECT_EQ(fw().con_out_utf8(), "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n");
}

// ---- The DXE route ----------------------------------------------------------------------

TEST_P(memory_protection, only_protected_system_memory_is_unprotected_clipped_to_the_pages) {
  use_dxe_services();
  // The request runs from 0x1ff234 to 0x201234 and crosses both spaces. In the first it is cut to
  // 0x1ff000 up to 0x200000, one page. The second is device memory and is skipped although it
  // carries the no-execute attribute.
  fw().gcd = {{0x100000, 0x100000, efi_memory_wb | efi_memory_xp, efi_gcd_memory_type_system_memory},
              {0x200000, 0x100000, efi_memory_uc | efi_memory_xp, efi_gcd_memory_type_memory_mapped_io}};
  EXPECT_EQ(make_executable(0x1ff234, 0x2000), efi_status_64::success);
  // Write-back alone: writable and executable.
  EXPECT_EQ(fw().attribute_changes,
            (std::vector<change>{{"SetMemorySpaceAttributes", 0x1ff000, 0x1000, efi_memory_wb}}));
  const auto asked = fw().calls_of("GetMemorySpaceDescriptor");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].args[0], 0x1ff234u);  // the walk starts unrounded
  EXPECT_EQ(asked[1].args[0], 0x200000u);
  EXPECT_EQ(fw().con_out_utf8(), "");
}

TEST_P(memory_protection, unprotected_memory_is_left_alone_and_reliable_memory_is_changed) {
  use_dxe_services();
  // Four neighbouring spaces, each a different case: nothing to remove, reliable memory to change,
  // persistent memory left as it is despite its protection, and system memory with both
  // attributes.
  fw().gcd = {{0x100000, 0x10000, efi_memory_wb, efi_gcd_memory_type_system_memory},
              {0x110000, 0x10000, efi_memory_wb | efi_memory_ro, efi_gcd_memory_type_more_reliable},
              {0x120000, 0x10000, efi_memory_wb | efi_memory_ro, efi_gcd_memory_type_persistent},
              {0x130000, 0x10000, efi_memory_wb | efi_memory_ro | efi_memory_xp,
               efi_gcd_memory_type_system_memory}};
  // The request ends at 0x138000, so only the first 0x8000 bytes of the last space are changed,
  // not all 0x10000. Skipped spaces still move the walk forward, which gives four queries.
  EXPECT_EQ(make_executable(0x100000, 0x38000), efi_status_64::success);
  EXPECT_EQ(fw().attribute_changes,
            (std::vector<change>{{"SetMemorySpaceAttributes", 0x110000, 0x10000, efi_memory_wb},
                                 {"SetMemorySpaceAttributes", 0x130000, 0x8000, efi_memory_wb}}));
  EXPECT_EQ(fw().count("GetMemorySpaceDescriptor"), 4u);
}

TEST_P(memory_protection, the_dxe_route_takes_ranges_above_4_gib_in_two_halves) {
  use_dxe_services();
  fw().gcd = {{0x100000000ull, 0x40000000, efi_memory_wb | efi_memory_xp, efi_gcd_memory_type_system_memory}};
  // The range lies inside one space, so it is changed in one piece and keeps its own bounds
  // instead of taking those of the space.
  EXPECT_EQ(make_executable(0x101800000ull, 0x369d000), efi_status_64::success);
  EXPECT_EQ(fw().attribute_changes,
            (std::vector<change>{{"SetMemorySpaceAttributes", 0x101800000ull, 0x369d000, efi_memory_wb}}));
  if (!w64()) {
    // The query address fills the first two slots, low half first. The change below passes base,
    // length and attributes in the same way, and 0x8 there is write-back with the protections
    // gone.
    EXPECT_EQ(fw().calls_of("GetMemorySpaceDescriptor")[0].slots[0], 0x01800000u);
    EXPECT_EQ(fw().calls_of("GetMemorySpaceDescriptor")[0].slots[1], 1u);
    EXPECT_EQ(fw().calls_of("SetMemorySpaceAttributes")[0].slots,
              (slots8{0x01800000, 1, 0x369d000, 0, 0x8, 0, 0, 0}));
  }
}

TEST_P(memory_protection, a_failed_descriptor_lookup_ends_the_walk_with_success) {
  use_dxe_services();
  fw().gcd = {{0x100000, 0x1000, efi_memory_xp, efi_gcd_memory_type_system_memory},
              {0x101000, 0x1000, efi_memory_xp, efi_gcd_memory_type_system_memory}};
  // The second query fails after the first page has been changed. That change stays, and the
  // result is still success: not knowing about a space is no reason to stop the boot.
  fw().fail("GetMemorySpaceDescriptor", efi_status_64::not_found, 2);
  EXPECT_EQ(make_executable(0x100000, 0x2000), efi_status_64::success);
  EXPECT_EQ(fw().attribute_changes,
            (std::vector<change>{{"SetMemorySpaceAttributes", 0x100000, 0x1000, efi_memory_wb}}));
  EXPECT_EQ(fw().count("GetMemorySpaceDescriptor"), 2u);
}

TEST_P(memory_protection, a_refused_space_change_warns_and_ends_the_walk_with_success) {
  use_dxe_services();
  fw().gcd = {{0x100000, 0x1000, efi_memory_xp, efi_gcd_memory_type_system_memory},
              {0x101000, 0x1000, efi_memory_xp, efi_gcd_memory_type_system_memory}};
  fw().fail("SetMemorySpaceAttributes", efi_status_64::unsupported);
  // Here a refusal is only a warning, while the protocol route returns its status. The one query
  // shows that the page behind the refused one is not tried.
  EXPECT_EQ(make_executable(0x100000, 0x2000), efi_status_64::success);
  EXPECT_EQ(fw().count("GetMemorySpaceDescriptor"), 1u);
  // The printed end is exclusive, and the status appears in its 64-bit form in both word sizes:
  // the error bit on top and code 3 below.
  EXPECT_EQ(fw().con_out_utf8(),
            "EFI stub: WARNING: Unable to unprotect memory range [00100000,00101000]: 8000000000000003\r\n");
}

TEST_P(memory_protection, a_descriptor_that_does_not_advance_ends_the_walk_with_an_error) {
  use_dxe_services();
  // The walk asks at 0x100000, moves to 0x101000, and is answered there
  // with a descriptor that ends at or before it.
  const gcd_space answers[] = {
      {0x101000, 0, efi_memory_xp, efi_gcd_memory_type_system_memory},            // empty
      {0x0, 0x1000, efi_memory_xp, efi_gcd_memory_type_system_memory},            // ends before
      {0x100000, 0x1000, efi_memory_xp, efi_gcd_memory_type_system_memory},       // ends right at
      {0xfffffffffffff000ull, 0x2000, efi_memory_xp, efi_gcd_memory_type_system_memory},  // wraps around
  };
  for (const gcd_space& answer : answers) {
    SCOPED_TRACE(::testing::Message() << std::hex << answer.base << "+" << answer.length);
    // The records are cleared for each answer, because one firmware serves all four and the checks
    // expect exactly this round's output.
    fw().calls.clear();
    fw().attribute_changes.clear();
    fw().con_out_text.clear();
    unsigned asked = 0;
    fw().gcd_answer = [&](u64) -> std::optional<gcd_space> {
      ++asked;
      // The first answer has no protection attributes, so it changes nothing and only moves the
      // walk on to 0x101000.
      if (asked == 1) return gcd_space{0x100000, 0x1000, 0, efi_gcd_memory_type_system_memory};
      // A walk that spins would ask again; it is let go after a few
      // rounds, and the checks below fail.
      if (asked > 4) return std::nullopt;
      return answer;
    };
    const efi_status status = make_executable(0x100000, 0x10000);
    // Unlike a failed query, which ends in success, an answer that does not move forward is an
    // error. Going on with it would repeat the same address without end. In the wrapping case
    // 0xfffffffffffff000 + 0x2000 comes out as 0x1000, which is below the current address.
    EXPECT_EQ(status, efi_status_64::device_error);
    EXPECT_EQ(asked, 2u);
    EXPECT_TRUE(fw().attribute_changes.empty());
    EXPECT_EQ(fw().con_out_utf8(), "EFI stub: WARNING: Memory space descriptor at 0x101000 does not advance\r\n");
  }
}

// ---- remap_image_regions ------------------------------------------------------------------

TEST_P(memory_protection, remapping_without_the_protocol_does_nothing) {
  run([&] { remap_image_regions(0x1000000, 0x400000, 0x100000); });
  // The function looks for the protocol itself and does not depend on an earlier acquisition. That
  // search is the only firmware call when nothing is found.
  EXPECT_EQ(fw().count("LocateProtocol"), 1u);
  EXPECT_EQ(fw().calls.size(), 1u);
  EXPECT_EQ(fw().con_out_utf8(), "");
}

TEST_P(memory_protection, remapping_makes_code_read_only_and_then_executable_or_data_non_executable) {
  fw().install_memory_attribute_protocol();
  // The simulated firmware reports the image as non-executable. The code part then needs that
  // attribute cleared, while the data part already has what it should have and gets no call.
  fw().memory_attributes = efi_memory_xp;
  run([&] { remap_image_regions(0x1000000, 0x400000, 0x100000); });
  EXPECT_EQ(fw().attribute_changes,
            (std::vector<change>{{"SetMemoryAttributes", 0x1000000, 0x100000, efi_memory_ro},
                                 {"ClearMemoryAttributes", 0x1000000, 0x100000, efi_memory_xp}}));
  const auto read = fw().calls_of("GetMemoryAttributes");
  ASSERT_EQ(read.size(), 1u);
  // Argument 0 is the protocol pointer, so the range starts at index 1. The attributes are read
  // once for the whole image, not separately for code and data.
  EXPECT_EQ(read[0].args[1], 0x1000000u);
  EXPECT_EQ(read[0].args[2], 0x400000u);

  fw().attribute_changes.clear();
  // Now the image is reported as executable. The code only needs to become read-only, and the data
  // behind it, from 0x1000000 + 0x100000 with the remaining 0x300000 bytes, is made
  // non-executable.
  fw().memory_attributes = efi_memory_wb;
  run([&] { remap_image_regions(0x1000000, 0x400000, 0x100000); });
  EXPECT_EQ(fw().attribute_changes,
            (std::vector<change>{{"SetMemoryAttributes", 0x1000000, 0x100000, efi_memory_ro},
                                 {"SetMemoryAttributes", 0x1100000, 0x300000, efi_memory_xp}}));
  EXPECT_EQ(fw().con_out_utf8(), "");
}

TEST_P(memory_protection, remapping_stops_at_the_first_refusal_with_its_warning) {
  fw().install_memory_attribute_protocol();
  // Without the present attributes there is no telling which part needs a change, so nothing is
  // changed, not even the code to read-only.
  fw().fail("GetMemoryAttributes", efi_status_64::unsupported);
  run([&] { remap_image_regions(0x1000000, 0x400000, 0x100000); });
  EXPECT_TRUE(fw().attribute_changes.empty());
  EXPECT_EQ(fw().con_out_utf8(),
            "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x8000000000000003\r\n");

  fw().con_out_text.clear();
  fw().fail("SetMemoryAttributes", efi_status_64::access_denied);
  run([&] { remap_image_regions(0x1000000, 0x400000, 0x100000); });
  EXPECT_EQ(fw().count("SetMemoryAttributes"), 1u);  // refused, and nothing follows
  EXPECT_EQ(fw().count("ClearMemoryAttributes"), 0u);
  EXPECT_EQ(fw().con_out_utf8(), "EFI stub: WARNING: Failed to remap code region read-only\r\n");

  fw().con_out_text.clear();
  fw().attribute_changes.clear();
  // The no-execute attribute must be reported here, since otherwise the clearing step that is to
  // be refused would not be reached.
  fw().memory_attributes = efi_memory_xp;
  fw().fail("ClearMemoryAttributes", efi_status_64::access_denied);
  run([&] { remap_image_regions(0x1000000, 0x400000, 0x100000); });
  EXPECT_EQ(fw().con_out_utf8(), "EFI stub: WARNING: Failed to remap code region executable\r\n");

  fw().con_out_text.clear();
  fw().memory_attributes = 0;
  // The refusal is meant for the second call after this point: the first makes the code read-only
  // and succeeds, the second is the one for the data. Attributes of 0 are what leads to that
  // second call.
  fw().fail("SetMemoryAttributes", efi_status_64::access_denied, 2);
  run([&] { remap_image_regions(0x1000000, 0x400000, 0x100000); });
  EXPECT_EQ(fw().con_out_utf8(), "EFI stub: WARNING: Failed to remap data region non-executable\r\n");
}

}  // namespace
}  // namespace boot
