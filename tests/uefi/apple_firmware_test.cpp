// Apple's firmware support: the vendor test, the device-properties record,
// the set-OS calls and the SMBIOS lookups, in both word sizes against the
// simulated firmware.
#include "boot/uefi/apple_firmware.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_memory.h"
#include "tests/fake/fake_apple.h"
#include "tests/fake/fake_firmware.h"
#include "tests/support/firmware_fixture.h"
#include "tests/support/record_chain.h"

namespace boot {
namespace {

using efi64 = efi_status_64;
using texts = std::vector<std::string>;

// Test bytes that depend on their position: seed 7 gives 7, 10, 29 and so on. As 13 is odd, the
// values repeat only after 256 bytes, so within the blobs used here a shifted or partly copied
// payload does not compare equal.
std::vector<u8> pattern(std::size_t bytes, u8 seed) {
  std::vector<u8> v(bytes);
  for (std::size_t i = 0; i < bytes; ++i) v[i] = static_cast<u8>(seed ^ (i * 13));
  return v;
}

// Gives each test its own handoff block and makes it the current one, so that the code under test
// has a chain to append to and the test can inspect that chain afterwards.
class apple_firmware : public test::firmware_test {
 protected:
  // The base class goes first because its reset clears current_handoff_block; set earlier, the
  // pointer would be lost again.
  void SetUp() override {
    test::firmware_test::SetUp();
    current_handoff_block = block.get();
  }
  // The pointer is dropped here, while the block is freed later with the fixture object, so the
  // global never outlives what it points to.
  void TearDown() override {
    current_handoff_block = nullptr;
    test::firmware_test::TearDown();
  }
  std::vector<const handoff_record*> chain() const { return test::chain_records(*block); }
  // Addresses of the pool allocations not yet freed. Comparing them with the record's address
  // shows both that the record was kept and that no other buffer leaked.
  std::vector<u64> pool_left() const {
    std::vector<u64> out;
    for (const auto& [address, b] : fw_->pool()) out.push_back(address);
    return out;
  }
  // Calls the step directly rather than through apple_firmware_steps, so the tests using it need
  // not set Apple as the vendor. The same holds for set_os below.
  void fetch() {
    run([] { fetch_apple_properties(); });
  }
  void set_os() {
    run([] { apple_set_os(); });
  }
  // Copies the bytes out by the record's own payload_bytes, so a wrong length shows up as a
  // mismatch with the blob just as wrong bytes do.
  static std::vector<u8> payload_of(const handoff_record* r) {
    return std::vector<u8>(r->payload, r->payload + r->payload_bytes);
  }

  // The braces value-initialise the block. Tests that expect no record compare record_chain with
  // 0, so it has to start out as zero.
  std::unique_ptr<handoff_block> block{new handoff_block{}};
};

// Every TEST_P of this fixture runs once for each firmware word size; w64() tells a body which one
// it is in where the expected results differ.
BOOT_FIRMWARE_WORD_SIZES(apple_firmware);

// ---- The vendor ------------------------------------------------------------------------

TEST_P(apple_firmware, only_exactly_apple_is_apple) {
  struct row {
    std::u16string vendor;
    bool apple;
  };
  // The near misses each rule out a looser comparison: a longer name that begins with the right
  // one, a name one letter short, and the right letters in the wrong case.
  const row rows[] = {
      {u"Apple", true}, {u"Apple Computer", false}, {u"Appl", false}, {u"apple", false}, {u"EDK II", false}};
  for (const row& r : rows) {
    fake::set_firmware_vendor(fw(), r.vendor);
    // Starts as the opposite of the expected answer, so a row also fails if the run never gets as
    // far as the assignment.
    bool apple = !r.apple;
    run([&] { apple = firmware_is_apple(); });
    EXPECT_EQ(apple, r.apple) << std::string(r.vendor.begin(), r.vendor.end());
  }
}

// The properties protocol is installed from the start, so the empty chain in the first half comes
// from the vendor test alone. The zero LocateProtocol count shows that the vendor is judged before
// any protocol is looked up. Changing just the vendor then makes the same setup yield a record.
TEST_P(apple_firmware, other_firmware_gets_neither_step) {
  fake::apple_properties props(fw());
  props.blob = pattern(40, 1);
  run([] { apple_firmware_steps(); });
  EXPECT_EQ(block->header_copy.record_chain, 0u);
  EXPECT_EQ(fw().count("LocateProtocol"), 0u);

  fake::set_firmware_vendor(fw(), u"Apple");
  run([] { apple_firmware_steps(); });
  ASSERT_EQ(chain().size(), 1u);
  EXPECT_EQ(payload_of(chain()[0]), props.blob);
}

// ---- fetch_apple_properties -------------------------------------------------------------

TEST_P(apple_firmware, the_blob_becomes_a_kind_5_record) {
  // The record and its payload share one pool block: a 16-byte header and 100 bytes of blob make
  // the 116 bytes checked below, and the copy is aimed at the record's address plus 16.
  fake::apple_properties props(fw());
  props.blob = pattern(100, 7);
  fetch();
  const auto records = chain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(block->header_copy.record_chain, ptr_to_phys(records[0]));
  EXPECT_EQ(records[0]->next_addr, 0u);
  EXPECT_EQ(records[0]->kind, handoff_record_kind::apple_props_blob);
  EXPECT_EQ(records[0]->payload_bytes, 100u);
  EXPECT_EQ(payload_of(records[0]), props.blob);
  // The record is the one allocation left, so nothing else taken along the way was kept.
  EXPECT_EQ(pool_left(), std::vector<u64>{ptr_to_phys(records[0])});
  EXPECT_EQ(fw().pool().at(ptr_to_phys(records[0])).bytes, 116u);
  EXPECT_EQ(fw().pool().at(ptr_to_phys(records[0])).memory_type, efi_loader_data);
  // The size query, then the copy into the record's payload.
  ASSERT_EQ(props.copies.size(), 2u);
  EXPECT_EQ(props.copies[0], (std::pair<u64, u32>{0, 0}));
  EXPECT_EQ(props.copies[1], (std::pair<u64, u32>{ptr_to_phys(records[0]) + 16, 100}));
  EXPECT_EQ(fw().con_out_utf8(), "");
}

// The size can change between the query and the copy. The query says 100, so 116 bytes are
// allocated; the copy is refused with 120, so that buffer is freed and 136 bytes are allocated;
// the third call succeeds. The record must carry the final 120, not the first answer.
TEST_P(apple_firmware, a_blob_that_grows_is_fetched_again) {
  fake::apple_properties props(fw());
  int call = 0;
  const std::vector<u8> blob = pattern(120, 3);
  // The size argument works both ways: on entry it is the room the caller offers, on return the
  // room needed or the bytes written.
  props.copy_all = [&](u64 buffer, u32& size) -> u64 {
    ++call;
    if (call == 1) {
      size = 100;
      return efi64::buffer_too_small;
    }
    if (size < 120) {
      size = 120;
      return efi64::buffer_too_small;
    }
    std::memcpy(phys_to_ptr<void>(buffer), blob.data(), 120);
    size = 120;
    return efi64::success;
  };
  fetch();
  const auto records = chain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->payload_bytes, 120u);
  EXPECT_EQ(payload_of(records[0]), blob);
  EXPECT_EQ(pool_left(), std::vector<u64>{ptr_to_phys(records[0])});
  EXPECT_EQ(fw().pool().at(ptr_to_phys(records[0])).bytes, 136u);
  const auto allocations = fw().calls_of("AllocatePool");
  ASSERT_EQ(allocations.size(), 2u);
  EXPECT_EQ(allocations[0].args[1], 116u);
  EXPECT_EQ(allocations[1].args[1], 136u);
  // One free for two allocations: the buffer that was too small is given back, the one holding the
  // record is not.
  EXPECT_EQ(fw().count("FreePool"), 1u);
}

// Appending must change the last link alone. The head still points to r1, and r2, which ended the
// chain, now leads to the new record.
TEST_P(apple_firmware, the_record_follows_two_chained_records) {
  // In memory the loader allocated.
  const u64 loader = fw().alloc_loader_data(36);
  auto* r1 = phys_to_ptr<handoff_record>(loader);
  auto* r2 = phys_to_ptr<handoff_record>(loader + 16);
  r1->next_addr = ptr_to_phys(r2);
  // The next_addr of r2 is not set here and has to read as zero from the fresh memory, as that is
  // what ends the chain before the new record is added.
  r2->payload_bytes = 4;
  block->header_copy.record_chain = ptr_to_phys(r1);
  fake::apple_properties props(fw());
  props.blob = pattern(9, 2);
  fetch();
  const auto records = chain();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(block->header_copy.record_chain, ptr_to_phys(r1));
  EXPECT_EQ(records[2]->kind, handoff_record_kind::apple_props_blob);
  EXPECT_EQ(r2->next_addr, ptr_to_phys(records[2]));
}

// In each case the fetch ends before any allocation. A missing protocol and an empty blob are
// ordinary and stay silent; an unknown protocol version is reported as an error.
TEST_P(apple_firmware, no_record_without_a_usable_protocol) {
  struct row {
    const char* name;
    bool installed;
    u64 version;
    std::size_t blob;
    const char* message;
  };
  const row rows[] = {
      {"no protocol", false, 0x10000, 8, ""},
      {"other version", true, 0x20000, 8, "EFI stub: ERROR: Unsupported properties proto version\r\n"},
      {"empty blob", true, 0x10000, 0, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row needs firmware of its own, or call counts, console text and an installed protocol
    // would carry over from the row before. The fake is therefore installed after the restart.
    restart_firmware();
    // Held outside the if so that the fake protocol stays alive through the fetch and the checks,
    // and stays null in the row without one.
    std::unique_ptr<fake::apple_properties> props;
    if (r.installed) {
      props = std::make_unique<fake::apple_properties>(fw(), r.version);
      props->blob = pattern(r.blob, 5);
    }
    fetch();
    EXPECT_EQ(block->header_copy.record_chain, 0u);
    EXPECT_TRUE(fw().pool().empty());
    EXPECT_EQ(fw().count("AllocatePool"), 0u);
    EXPECT_EQ(fw().con_out_utf8(), r.message);
  }
}

// The size query has already announced 50 bytes by the time the allocation fails, so there is data
// being lost and the failure is reported, unlike the silent cases of the previous test.
TEST_P(apple_firmware, a_failed_allocation_is_reported) {
  fake::apple_properties props(fw());
  props.blob = pattern(50, 5);
  fw().fail("AllocatePool", efi64::out_of_resources);
  fetch();
  EXPECT_EQ(block->header_copy.record_chain, 0u);
  EXPECT_TRUE(fw().pool().empty());
  EXPECT_EQ(fw().con_out_utf8(), "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n");
}

// A success status is not enough: the size reported by the copy must also fit the 64 bytes that
// were allocated for it. Otherwise the record would claim a payload reaching past its pool block.
// In all three rows the buffer is freed and the chain left alone.
TEST_P(apple_firmware, only_a_copy_that_succeeded_and_fits_is_handed_over) {
  struct row {
    const char* name;
    u64 status;
    u32 size_after;
  };
  // 65 is one byte too many. 0xfffffff8 is chosen for the sum with the 16-byte header, which wraps
  // to 8 in 32 bits, so a bounds check on a 32-bit total would let it pass.
  const row rows[] = {
      {"copy failed", efi64::device_error, 64},
      {"claims more than the block holds", efi64::success, 65},
      {"claims near 4 GiB", efi64::success, 0xfffffff8u},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    restart_firmware();
    fake::apple_properties props(fw());
    props.copy_all = [&](u64 buffer, u32& size) -> u64 {
      // A null buffer marks the size query; the later call, with a real buffer, gives the answer
      // of the row.
      if (buffer == 0) {
        size = 64;
        return efi64::buffer_too_small;
      }
      size = r.size_after;
      return r.status;
    };
    fetch();
    EXPECT_EQ(block->header_copy.record_chain, 0u);
    EXPECT_TRUE(fw().pool().empty());
    EXPECT_EQ(fw().con_out_utf8(), "EFI stub: ERROR: Failed to copy the device properties\r\n");
  }
}

// Header and blob add up to 0x100000008 bytes. In 32-bit arithmetic that would be 8, a tiny
// allocation for a copy of nearly 4 GiB, so the sum has to be made in 64 bits.
TEST_P(apple_firmware, a_size_near_4_gib_does_not_wrap_the_allocation) {
  fake::apple_properties props(fw());
  props.copy_all = [&](u64, u32& size) -> u64 {
    size = 0xfffffff8u;
    return efi64::buffer_too_small;
  };
  // The injected failure means the fake never has to supply a block of that size; the arguments of
  // the request are what the test looks at.
  fw().fail("AllocatePool", efi64::out_of_resources);
  fetch();
  const auto allocations = fw().calls_of("AllocatePool");
  if (w64()) {
    ASSERT_EQ(allocations.size(), 1u);
    EXPECT_EQ(allocations[0].args[1], 0x100000008ull);
  } else {
    // A request beyond 32 bits never reaches 32-bit firmware.
    EXPECT_TRUE(allocations.empty());
  }
  EXPECT_EQ(fw().con_out_utf8(), "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n");
  EXPECT_EQ(block->header_copy.record_chain, 0u);
  EXPECT_TRUE(fw().pool().empty());
}

// Each answer asks for 16 bytes more than the one before: 16, 32, 48 and so on, so the buffer just
// allocated never suffices. The retries must be bounded, here at 8 allocations, and each of the 8
// buffers must be freed, which the empty pool shows.
TEST_P(apple_firmware, firmware_that_is_never_satisfied_is_left_after_a_few_tries) {
  fake::apple_properties props(fw());
  u32 grow = 16;
  props.copy_all = [&](u64, u32& size) -> u64 {
    size = grow;
    grow += 16;
    return efi64::buffer_too_small;
  };
  fetch();
  EXPECT_EQ(block->header_copy.record_chain, 0u);
  EXPECT_TRUE(fw().pool().empty());
  EXPECT_EQ(fw().count("AllocatePool"), 8u);
  EXPECT_EQ(fw().con_out_utf8(), "EFI stub: ERROR: Failed to copy the device properties\r\n");
}

// ---- SMBIOS ----------------------------------------------------------------------------

TEST_P(apple_firmware, smbios_first_record_asks_getnext_from_the_start) {
  fake::smbios_protocol_fake smbios(fw());
  smbios.add(fake::smbios_structure(0, {0, 0}, {"BIOS vendor"}));
  smbios.add(fake::smbios_system_information("MacBookPro15,1"));
  const u8* found = nullptr;
  // A non-null start value, never dereferenced, so that the null checked below must have been
  // written by the call.
  const u8* missing = reinterpret_cast<const u8*>(1);
  run([&] {
    found = smbios_first_record(1);
    missing = smbios_first_record(17);
  });
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found[0], 1);
  EXPECT_EQ(missing, nullptr);
  const auto calls = fw().calls_of("Smbios.GetNext");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args[4], 0u);  // no producer handle asked for
}

TEST_P(apple_firmware, smbios_first_record_without_the_protocol) {
  const u8* found = reinterpret_cast<const u8*>(1);
  run([&] { found = smbios_first_record(1); });
  EXPECT_EQ(found, nullptr);
}

// The formatted bytes 1, 2, 3, 0, 9, 4 follow the 4-byte header, so they lie at offsets 4 to 9.
// Each is a string number counted from 1, and the second argument points at the byte holding it.
TEST_P(apple_firmware, smbios_string_at_counts_the_strings) {
  const std::vector<u8> s = fake::smbios_structure(1, {1, 2, 3, 0, 9, 4}, {"one", "two", "three"});
  const u8* p = s.data();
  // A null end means no bound is given, and the set's closing zero alone stops the search; the
  // other value is the exact end of the structure. Both must give the same strings.
  for (const u8* end : {static_cast<const u8*>(nullptr), p + s.size()}) {
    EXPECT_STREQ(smbios_string_at(p, p + 4, end), "one");
    EXPECT_STREQ(smbios_string_at(p, p + 5, end), "two");
    EXPECT_STREQ(smbios_string_at(p, p + 6, end), "three");
    EXPECT_EQ(smbios_string_at(p, p + 7, end), nullptr);  // string number 0: none
    EXPECT_EQ(smbios_string_at(p, p + 8, end), nullptr);  // beyond the last string
    EXPECT_EQ(smbios_string_at(p, p + 9, end), nullptr);  // just past the last string
    EXPECT_EQ(smbios_string_at(nullptr, p + 4, end), nullptr);
  }
  // The field names string 1 but the string set is empty, so even the first number finds nothing.
  const std::vector<u8> none = fake::smbios_structure(1, {1}, {});
  EXPECT_EQ(smbios_string_at(none.data(), none.data() + 4, nullptr), nullptr);
}

// A string counts only if its terminating zero also lies before the end. Otherwise a caller using
// it as a C string would read past the bound.
TEST_P(apple_firmware, smbios_strings_end_with_what_bounds_them) {
  // Strings "one", "two", "three" after 10 formatted bytes: "three" and its
  // zero take bytes 18 to 23.
  const std::vector<u8> s = fake::smbios_structure(1, {1, 2, 3, 0, 9, 4}, {"one", "two", "three"});
  const u8* p = s.data();
  struct bound_case {
    u64 end;           // bytes from the structure's start that may be read
    const char* three;  // what string 3 then is
    const char* one;
  };
  // "one" and its zero take bytes 10 to 13, "two" 14 to 17, and the set's closing zero is byte 24.
  // With an end of 23 the zero of "three", at offset 23, is just out of reach, so the string is
  // refused although all its letters are readable.
  const bound_case cases[] = {
      {24, "three", "one"},   // the whole set but its closing zero
      {23, nullptr, "one"},   // "three" without its zero
      {18, nullptr, "one"},   // ends where "three" would start
      {14, nullptr, "one"},   // ends right after "one" and its zero
      {13, nullptr, nullptr},  // "one" without its zero
      {10, nullptr, nullptr},  // only the formatted part
      {4, nullptr, nullptr},   // not even that
  };
  for (const bound_case& c : cases) {
    SCOPED_TRACE(c.end);
    const char* three = smbios_string_at(p, p + 6, p + c.end);
    const char* one = smbios_string_at(p, p + 4, p + c.end);
    if (c.three == nullptr) EXPECT_EQ(three, nullptr); else EXPECT_STREQ(three, c.three);
    if (c.one == nullptr) EXPECT_EQ(one, nullptr); else EXPECT_STREQ(one, c.one);
  }
}

TEST_P(apple_firmware, the_smbios2_table_is_walked_to_the_first_type_1) {
  // The walk has to step over structures of other types first, both one with strings and one
  // without any, whose string set is still present as bare zeros. Type 127 marks the end of a
  // table and comes after the match.
  const fake::smbios2_tables tables({fake::smbios_structure(0, {1, 2}, {"vendor", "version"}),
                                     fake::smbios_structure(3, {1}, {}),
                                     fake::smbios_system_information("MacBookPro16,4"),
                                     fake::smbios_structure(127, {}, {})});
  fw().add_configuration_table(smbios_table_guid, tables.entry_point());
  const u8* s = nullptr;
  const u8* end = nullptr;
  run([&] { s = smbios2_system_information(&end); });
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s[0], 1);
  // Offset 22 of the SMBIOS 2 entry point holds the length of the structure table in bytes, so the
  // end handed back is that of the whole table, not of the structure found.
  EXPECT_EQ(end, phys_to_ptr<const u8>(tables.table()) + load_u16(tables.entry_bytes() + 22));
  // Offset 5 of a type-1 structure holds the string number of the product name.
  EXPECT_STREQ(smbios_string_at(s, s + 5, end), "MacBookPro16,4");
}

TEST_P(apple_firmware, smbios2_structures_and_strings_end_with_the_table) {
  // The type-1 structure last in a table whose stated length cuts it: its
  // bytes are still there past the end, but nothing past the end is read,
  // so a name cut short is no name and the firmware is told nothing.
  const std::vector<u8> vendor = fake::smbios_structure(0, {1}, {"vendor"});
  const std::vector<u8> system = fake::smbios_system_information("MacBookPro13,3");
  // Byte 1 of a structure is the length of its formatted part, so the rest of the bytes are the
  // strings with their zeros.
  const u16 strings = static_cast<u16>(system.size() - system[1]);
  struct cut_case {
    const char* name;
    u16 cut;
    bool structure_found;
    bool named;
  };
  // Cutting 6 bytes takes the closing zero, the name's zero and the last four letters, which
  // leaves "MacBookPro". A structure is found as long as its formatted part is whole, even with no
  // string left; cutting 3 bytes further breaks into that part. The last row leaves just the type
  // and length bytes.
  const cut_case cases[] = {
      {"the set's closing zero (the name is whole)", 1, true, true},
      {"the name's zero and the closing one", 2, true, false},
      {"into the name", 6, true, false},
      {"all the strings", strings, true, false},
      {"into the formatted part", static_cast<u16>(strings + 3), false, false},
      {"all but the header's first bytes", static_cast<u16>(system.size() - 2), false, false},
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.name);
    restart_firmware();
    const fake::smbios2_tables tables({vendor, system}, c.cut);
    fw().add_configuration_table(smbios_table_guid, tables.entry_point());
    const u8* s = nullptr;
    const u8* end = nullptr;
    run([&] { s = smbios2_system_information(&end); });
    EXPECT_EQ(s != nullptr, c.structure_found);
    if (s != nullptr) {
      // Whatever is returned must have its whole formatted part inside the table, since callers
      // read fields such as the product name's number without a check of their own here.
      EXPECT_LE(s + s[1], end);
      const char* name = smbios_string_at(s, s + smbios::system_product_name, end);
      if (c.named) EXPECT_STREQ(name, "MacBookPro13,3"); else EXPECT_EQ(name, nullptr);
    }
    // The same cut table then goes through the full step. No SMBIOS protocol is installed, so the
    // model can come from the table alone, and protocol version 1 takes the OS version but no
    // vendor.
    fake::apple_set_os_fake set_os_protocol(fw(), 1);
    set_os();
    EXPECT_EQ(set_os_protocol.texts, c.named && w64() ? texts{"version:Mac OS X 10.9"} : texts{});
  }
}

// ---- apple_set_os -----------------------------------------------------------------------

TEST_P(apple_firmware, set_os_by_model_and_version) {
  struct row {
    const char* product;
    u64 version;
    texts expected;
  };
  // The last three rows guard the comparison: a model missing from the list, a listed name with a
  // trailing space, and a mere beginning of listed names.
  const row rows[] = {
      {"MacBookPro15,1", 1, {"version:Mac OS X 10.9"}},
      {"MacBookPro15,1", 2, {"vendor:Apple Inc.", "version:Mac OS X 10.9"}},
      {"MacBookPro15,1", 0, {}},
      {"MacBookPro11,3", 3, {"vendor:Apple Inc.", "version:Mac OS X 10.9"}},
      {"MacBookPro16,4", 1, {"version:Mac OS X 10.9"}},
      {"MacBookPro15,2", 2, {}},
      {"MacBookPro15,1 ", 2, {}},
      {"MacBookPro1", 2, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.product) + " version " + std::to_string(r.version));
    restart_firmware();
    fake::smbios_protocol_fake smbios(fw());
    smbios.add(fake::smbios_system_information(r.product));
    fake::apple_set_os_fake set_os_protocol(fw(), r.version);
    set_os();
    EXPECT_EQ(set_os_protocol.texts, w64() ? r.expected : texts{});
    EXPECT_EQ(fw().con_out_utf8(), "");
  }
}

// The two calls are independent. A refused vendor is reported but does not stop the version from
// being sent, and a failure there gets a message of its own, in the same order.
TEST_P(apple_firmware, set_os_failures_are_reported_and_the_version_still_goes) {
  if (!w64()) GTEST_SKIP() << "set-OS runs on 64-bit firmware only";
  fake::smbios_protocol_fake smbios(fw());
  smbios.add(fake::smbios_system_information("MacBookPro14,3"));
  fake::apple_set_os_fake set_os_protocol(fw(), 2);
  set_os_protocol.vendor_answer = efi64::unsupported;
  set_os_protocol.version_answer = efi64::device_error;
  set_os();
  EXPECT_EQ(set_os_protocol.texts, (texts{"vendor:Apple Inc.", "version:Mac OS X 10.9"}));
  EXPECT_EQ(fw().con_out_utf8(),
            "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n"
            "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n");
}

// With no SMBIOS protocol installed, the product name has to be found by way of the configuration
// table.
TEST_P(apple_firmware, set_os_finds_the_model_through_the_smbios2_table) {
  const fake::smbios2_tables tables({fake::smbios_structure(0, {1}, {"vendor"}),
                                     fake::smbios_system_information("MacBookPro13,3")});
  fw().add_configuration_table(smbios_table_guid, tables.entry_point());
  fake::apple_set_os_fake set_os_protocol(fw(), 1);
  set_os();
  EXPECT_EQ(set_os_protocol.texts, w64() ? texts{"version:Mac OS X 10.9"} : texts{});
}

TEST_P(apple_firmware, set_os_needs_a_model_and_the_protocol) {
  if (!w64()) GTEST_SKIP() << "set-OS runs on 64-bit firmware only";
  // No SMBIOS at all: the protocol is never looked up.
  fake::apple_set_os_fake set_os_protocol(fw(), 2);
  set_os();
  EXPECT_TRUE(set_os_protocol.texts.empty());
  // A model but no protocol.
  restart_firmware();
  fake::smbios_protocol_fake smbios(fw());
  smbios.add(fake::smbios_system_information("MacBookPro15,3"));
  // No message is expected here: a listed model without the set-OS protocol is passed over
  // silently.
  set_os();
  EXPECT_EQ(fw().con_out_utf8(), "");
  // A type-1 structure too short to hold a product name.
  restart_firmware();
  fake::smbios_protocol_fake short_smbios(fw());
  // One formatted byte makes the structure 5 bytes long, so the product name's offset 5 already
  // falls on the strings. Without a length check the letter M, 77, would be taken for a string
  // number.
  short_smbios.add(fake::smbios_structure(1, {1}, {"MacBookPro15,3"}));
  fake::apple_set_os_fake again(fw(), 2);
  set_os();
  EXPECT_TRUE(again.texts.empty());
}

// With both steps possible, the properties are fetched in either word size. On 32-bit firmware the
// zero GetNext count shows that set-OS is left out before the model is even looked up.
TEST_P(apple_firmware, on_32bit_apple_firmware_only_the_properties_are_fetched) {
  fake::set_firmware_vendor(fw(), u"Apple");
  fake::apple_properties props(fw());
  props.blob = pattern(24, 9);
  fake::smbios_protocol_fake smbios(fw());
  smbios.add(fake::smbios_system_information("MacBookPro15,1"));
  fake::apple_set_os_fake set_os_protocol(fw(), 2);
  run([] { apple_firmware_steps(); });
  ASSERT_EQ(chain().size(), 1u);
  EXPECT_EQ(payload_of(chain()[0]), props.blob);
  if (w64()) {
    EXPECT_EQ(set_os_protocol.texts, (texts{"vendor:Apple Inc.", "version:Mac OS X 10.9"}));
  } else {
    EXPECT_TRUE(set_os_protocol.texts.empty());
    EXPECT_EQ(fw().count("Smbios.GetNext"), 0u);
  }
}

// A plain TEST, as the table is constant data and needs neither firmware nor a word size.
TEST(apple_set_os_models, the_eight_models_in_their_slots) {
  const char* expected[] = {"MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
                            "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4"};
  // Each slot is 15 bytes, 14 characters and a zero, which makes 120 bytes in all.
  static_assert(sizeof(apple_set_os_models) == 8 * 15);
  for (u32 i = 0; i < apple_set_os_model_count; ++i) {
    EXPECT_STREQ(apple_set_os_models[i], expected[i]);
    // Index 14 is the last byte of a slot. Its zero keeps a string comparison from running on into
    // the next name.
    EXPECT_EQ(apple_set_os_models[i][14], 0);
  }
}

}  // namespace
}  // namespace boot
