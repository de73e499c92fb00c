// The firmware's configuration tables through the block: UEFI system tables
// and configuration-table arrays of both word sizes built in host memory,
// the 32-bit ones below 4 GiB, arrays ending at an inaccessible page so that
// a read past the last entry faults.
#include "boot/firmware/firmware_tables.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "boot/runtime/records.h"
#include "boot/runtime/string_lib.h"
#include "tests/support/low_memory.h"

namespace boot {
namespace {

using guid_bytes = std::array<u8, 16>;

// Turns the GUID into a std::array, so that EXPECT_EQ compares all 16 stored bytes against the
// constants below.
guid_bytes bytes_of(const efi_guid& g) {
  guid_bytes b;
  std::memcpy(b.data(), g.bytes, 16);
  return b;
}

// The inverse of bytes_of: the tables here are built from raw bytes, while bp_find_config_table
// takes an efi_guid.
efi_guid guid_of(const guid_bytes& b) {
  efi_guid g;
  std::memcpy(g.bytes, b.data(), 16);
  return g;
}

// Three GUIDs by their stored bytes, written out independently of efi_guid_text.
// 8868e871-e4f1-11d3-bc22-0080c73c8881 (ACPI 2.0 table)
constexpr guid_bytes guid_a = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                               0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
// eb9d2d30-2d88-11d3-9a16-0090273fc14d (ACPI 1.0 table)
constexpr guid_bytes guid_b = {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                               0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};
// guid_b with its last byte changed
constexpr guid_bytes guid_c = {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                               0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4e};

// The first three groups are stored with their low byte first and the last two as written:
// 8868e871 becomes 71 e8 68 88 and e4f1 becomes f1 e4, while bc22 stays bc 22.
TEST(efi_guid_text, GivesTheStoredBytesOfTheTextualForm) {
  EXPECT_EQ(bytes_of(efi_guid_text("8868e871-e4f1-11d3-bc22-0080c73c8881")), guid_a);
  EXPECT_EQ(bytes_of(efi_guid_text("eb9d2d30-2d88-11d3-9a16-0090273fc14d")), guid_b);
  // Upper-case digits read the same.
  EXPECT_EQ(bytes_of(efi_guid_text("EB9D2D30-2D88-11D3-9A16-0090273FC14D")), guid_b);
}

// One table entry before it is laid out. The address is kept at 64 bits here and narrowed only
// when config_array writes the 32-bit form.
struct config_entry {
  guid_bytes guid;
  u64 table;
};

// A configuration-table array in the layout of the firmware word size.
std::vector<u8> config_array(const std::vector<config_entry>& entries, bool wide) {
  // A 16-byte GUID is followed by a pointer of 8 or 4 bytes, with no padding between entries. On
  // 32-bit firmware the pointers therefore lie at offsets 16, 36, 56 and so on.
  size_t entry_bytes = wide ? 24 : 20;
  std::vector<u8> bytes(entries.size() * entry_bytes);
  for (size_t i = 0; i < entries.size(); ++i) {
    u8* e = bytes.data() + i * entry_bytes;
    std::memcpy(e, entries[i].guid.data(), 16);
    if (wide) {
      store_u64(e + 16, entries[i].table);
    } else {
      // Only the low half fits: 0x1234567890 is stored as 0x34567890, which is why find_case
      // carries a separate expectation for 32-bit firmware.
      store_u32(e + 16, static_cast<u32>(entries[i].table));
    }
  }
  return bytes;
}

// A record of the chain with a payload of `payload_bytes` bytes.
struct record_buffer {
  std::vector<u8> bytes;
  // Points into the vector's storage, so an address taken from it for the chain holds only while
  // this buffer lives and is not resized.
  handoff_record* record() { return reinterpret_cast<handoff_record*>(bytes.data()); }
};

record_buffer make_record(u32 kind, u32 payload_bytes) {
  record_buffer r;
  // 16 bytes of record header come before the payload. The zero fill also leaves the link null
  // until chain() sets it.
  r.bytes.assign(16 + payload_bytes, 0);
  r.record()->kind = kind;
  r.record()->payload_bytes = payload_bytes;
  return r;
}

// The payload of 0x18 bytes has room for the 8-byte array address at its offset. The record of
// 0x10 bytes made further down is the counterpart that does not.
record_buffer firmware_tables_record(u64 array_address) {
  record_buffer r = make_record(handoff_record_kind::firmware_tables, 0x18);
  store_u64(r.record()->payload + firmware_tables_array_offset, array_address);
  return r;
}

// Each test gets a new fixture and so a zeroed block: no loader tag, no system table and an empty
// record chain until the test sets them.
class firmware_tables_test : public ::testing::Test {
 protected:
  // Copies exactly four bytes and no terminator, so tags with embedded NULs such as "EL6\0" arrive
  // whole.
  void set_tag(const char tag[4]) { std::memcpy(block_.uefi.loader_tag, tag, 4); }
  void set_system_table(u64 address) {
    set_uefi_system_table_address(block_.uefi, address);
  }
  // Links the records in the given order by walking them backwards, so that each one's successor
  // is already known. For {&other, &with_array}, with_array gets a null link, other points to
  // with_array, and the block points to other. An empty list stores a null head, which clears the
  // chain of an earlier case.
  void chain(std::vector<record_buffer*> records) {
    u64 next = 0;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      (*it)->record()->next_addr = next;
      next = ptr_to_phys((*it)->record());
    }
    block_.header_copy.record_chain = next;
  }

  handoff_block block_{};
};

TEST_F(firmware_tables_test, KindFollowsTheLoaderTag) {
  struct tag_case {
    const char* tag;
    int kind;
  };
  // Kind 0 is 64-bit firmware, 1 is 32-bit and 2 is neither. The near misses change the case, the
  // first byte or the last byte, so a match has to cover all four bytes exactly.
  const tag_case cases[] = {
      {"EL64", 0}, {"EL32", 1}, {"\0\0\0\0", 2}, {"el64", 2}, {"EL63", 2},
      {"XL32", 2}, {"EL6\0", 2}, {"EL3 ", 2},
  };
  for (const tag_case& c : cases) {
    // The length is given because some tags begin with or contain a NUL, which would otherwise cut
    // the name short.
    SCOPED_TRACE(std::string(c.tag, 4));
    set_tag(c.tag);
    EXPECT_EQ(uefi_firmware_kind(block_.uefi), c.kind);
  }
}

TEST_F(firmware_tables_test, SystemTableIsComposedFromItsHalves) {
  block_.uefi.system_table_lo = 0x89abcdef;
  block_.uefi.system_table_hi = 0x01234567;
  EXPECT_EQ(bp_system_table(block_), 0x0123456789abcdefull);
  // The low half has bit 31 set, so a sign-extending composition would show up here as
  // 0xffffffff89abcdef.
  block_.uefi.system_table_hi = 0;
  EXPECT_EQ(bp_system_table(block_), 0x89abcdefull);
  block_.uefi.system_table_lo = 0;
  EXPECT_EQ(bp_system_table(block_), 0u);
}

// System tables of the two layouts with a configuration-table count and
// array address where the firmware keeps them; every other byte 0xee.
struct system_table64 {
  std::vector<u8> bytes = std::vector<u8>(0x78, 0xee);
  // The count is written as a full 8-byte word, so a test can fill the half above the 32-bit count
  // with junk. The array pointer at 0x70 takes the last 8 bytes of the 0x78-byte table.
  system_table64(u64 count_word, u64 array) {
    store_u64(bytes.data() + 0x68, count_word);
    store_u64(bytes.data() + 0x70, array);
  }
  u64 address() const { return ptr_to_phys(bytes.data()); }
};
// With 4-byte pointers the count moves to 0x40 and the array address to 0x44, which ends the table
// at 0x48.
struct system_table32 {
  std::vector<u8> bytes = std::vector<u8>(0x48, 0xee);
  system_table32(u32 count, u32 array) {
    store_u32(bytes.data() + 0x40, count);
    store_u32(bytes.data() + 0x44, array);
  }
  u64 address() const { return ptr_to_phys(bytes.data()); }
};

TEST_F(firmware_tables_test, ConfigTablesRefuseMissingOutputsSystemTableAndTag) {
  system_table64 system(3, 0x1000);
  u64 address = 0x5555;
  u32 count = 0x5555;

  set_tag("EL64");
  set_system_table(system.address());
  // The tag and the system table are valid at this point, so the missing output alone accounts for
  // the refusal.
  EXPECT_EQ(bp_config_tables(block_, nullptr, &count), error_invalid);
  EXPECT_EQ(bp_config_tables(block_, &address, nullptr), error_invalid);
  EXPECT_EQ(bp_config_tables(block_, nullptr, nullptr), error_invalid);

  for (const char* tag : {"EL64", "EL32"}) {
    SCOPED_TRACE(tag);
    set_tag(tag);
    set_system_table(0);
    EXPECT_EQ(bp_config_tables(block_, &address, &count), error_invalid);
  }

  // A block without a UEFI tag: nothing is read even with a system table.
  set_tag("\0\0\0\0");
  set_system_table(system.address());
  EXPECT_EQ(bp_config_tables(block_, &address, &count), error_invalid);
  // The count of 5 matters: with a count of 0 the lookup would return 0 for any tag. Address 0x8
  // is not mapped, so reading an entry would fault.
  EXPECT_EQ(bp_find_config_table(block_, 0x8, 5, efi_guid{}), 0u);
}

// The array address is not canonical on x86-64. It passes because bp_config_tables only reports
// the address and does not follow it.
TEST_F(firmware_tables_test, SixtyFourBitSystemTable) {
  // Only the low 32 bits of NumberOfTableEntries are read.
  system_table64 system(0xdead000000000003ull, 0xfedcba9876543210ull);
  set_tag("EL64");
  set_system_table(system.address());
  u64 address = 0;
  u32 count = 0;
  ASSERT_EQ(bp_config_tables(block_, &address, &count), 0);
  EXPECT_EQ(address, 0xfedcba9876543210ull);
  EXPECT_EQ(count, 3u);
}

// The record can replace only the array's address. The count still comes from the system table, so
// every case expects 7, and 0x1111000 is the address when no record supplies one.
TEST_F(firmware_tables_test, FirstFirmwareTablesRecordDecidesOn64BitFirmware) {
  system_table64 system(7, 0x1111000);
  set_tag("EL64");
  set_system_table(system.address());

  record_buffer other = make_record(handoff_record_kind::pci_rom, 0x40);
  record_buffer zero = firmware_tables_record(0);
  record_buffer with_array = firmware_tables_record(0x2222000);
  record_buffer also_with_array = firmware_tables_record(0x3333000);
  record_buffer too_short = make_record(handoff_record_kind::firmware_tables, 0x10);

  struct chain_case {
    const char* name;
    std::vector<record_buffer*> records;
    u64 address;
  };
  const chain_case cases[] = {
      {"no records", {}, 0x1111000},
      {"other kinds only", {&other}, 0x1111000},
      {"a record with an array", {&other, &with_array}, 0x2222000},
      {"the first of two", {&with_array, &also_with_array}, 0x2222000},
      // The second record is not consulted when the first names no array.
      {"first names none", {&zero, &with_array}, 0x1111000},
      // A record too short to hold the address counts as none.
      {"first too short", {&too_short, &with_array}, 0x1111000},
  };
  for (const chain_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share their record buffers, so each pass relinks them. The fourth case leaves
    // with_array pointing to also_with_array, and the fifth makes it the tail again.
    chain(c.records);
    u64 address = 0;
    u32 count = 0;
    ASSERT_EQ(bp_config_tables(block_, &address, &count), 0);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(count, 7u);
  }
}

TEST_F(firmware_tables_test, ThirtyTwoBitSystemTableIgnoresTheRecord) {
  system_table32 system(4, 0x89abcdef);
  set_tag("EL32");
  // The system table itself may lie anywhere: its address has two halves.
  set_system_table(system.address());
  // On 64-bit firmware this same record would win and the answer would be 0x2222000.
  record_buffer with_array = firmware_tables_record(0x2222000);
  chain({&with_array});
  u64 address = 0;
  u32 count = 0;
  ASSERT_EQ(bp_config_tables(block_, &address, &count), 0);
  EXPECT_EQ(address, 0x89abcdefull);  // zero-extended
  EXPECT_EQ(count, 4u);
}

// An expected table of 0 means that the lookup found nothing.
struct find_case {
  const char* name;
  std::vector<config_entry> entries;
  guid_bytes wanted;
  u64 table64;  // expected on 64-bit firmware
  u64 table32;  // expected on 32-bit firmware
};

// guid_b and guid_c differ only in their last byte, 0x4d against 0x4e, so a comparison that stops
// short of 16 bytes fails here. Of two entries with the same GUID the earlier one wins. The last
// case yields 0x1000 on 32-bit firmware because config_array drops the upper half.
const find_case find_cases[] = {
    {"only entry", {{guid_a, 0x1234567890ull}}, guid_a, 0x1234567890ull, 0x34567890},
    {"last entry", {{guid_c, 1}, {guid_a, 2}, {guid_b, 0xfedcba98ull}}, guid_b, 0xfedcba98ull,
     0xfedcba98ull},
    {"first of two", {{guid_b, 0x10}, {guid_a, 0x20}, {guid_b, 0x30}}, guid_b, 0x10, 0x10},
    {"one byte differs", {{guid_c, 0x10}}, guid_b, 0, 0},
    {"absent", {{guid_a, 0x10}, {guid_c, 0x20}}, guid_b, 0, 0},
    {"top bits kept", {{guid_a, 0xffffffff00001000ull}}, guid_a, 0xffffffff00001000ull, 0x1000},
};

TEST_F(firmware_tables_test, FindConfigTableOn64BitFirmware) {
  set_tag("EL64");
  for (const find_case& c : find_cases) {
    SCOPED_TRACE(c.name);
    std::vector<u8> array = config_array(c.entries, true);
    const efi_guid g = guid_of(c.wanted);
    EXPECT_EQ(bp_find_config_table(block_, ptr_to_phys(array.data()),
                                   static_cast<u32>(c.entries.size()), g),
              c.table64);
  }
}

TEST_F(firmware_tables_test, FindConfigTableOn32BitFirmware) {
  // One page is enough for every case: the longest has three entries of 20 bytes, 60 in all.
  test::low_memory low(test::low_memory::page_bytes, test::low_memory::guard::after);
  if (!low.usable()) GTEST_SKIP() << "no memory below 4 GiB";
  set_tag("EL32");
  for (const find_case& c : find_cases) {
    SCOPED_TRACE(c.name);
    std::vector<u8> array = config_array(c.entries, false);
    // The array ends at the inaccessible page: no entry past it is read.
    u8* placed = low.at_end(array.size());
    boot::memcpy(placed, array.data(), array.size());
    const efi_guid g = guid_of(c.wanted);
    EXPECT_EQ(bp_find_config_table(block_, ptr_to_phys(placed),
                                   static_cast<u32>(c.entries.size()), g),
              c.table32);
  }
}

// The wanted GUID is in the second entry, so a count of 1 must miss it although it lies in memory
// right behind the first.
TEST_F(firmware_tables_test, FindConfigTableReadsOnlyCountEntries) {
  set_tag("EL64");
  std::vector<u8> array = config_array({{guid_c, 1}, {guid_a, 2}}, true);
  const efi_guid g = guid_of(guid_a);
  u64 address = ptr_to_phys(array.data());
  EXPECT_EQ(bp_find_config_table(block_, address, 2, g), 2u);
  EXPECT_EQ(bp_find_config_table(block_, address, 1, g), 0u);
  // With no entries the array is not read at all (its address here would
  // fault).
  EXPECT_EQ(bp_find_config_table(block_, 0x8, 0, g), 0u);
  set_tag("EL32");
  EXPECT_EQ(bp_find_config_table(block_, 0x8, 0, g), 0u);
}

// The array holds a matching entry and the count covers it, so the 0 can come only from the
// unknown tag.
TEST_F(firmware_tables_test, FindConfigTableWithoutTagReadsNothing) {
  std::vector<u8> array = config_array({{guid_a, 2}}, true);
  const efi_guid g = guid_of(guid_a);
  for (const char* tag : {"\0\0\0\0", "EL16"}) {
    set_tag(tag);
    EXPECT_EQ(bp_find_config_table(block_, ptr_to_phys(array.data()), 1, g), 0u);
  }
}

// Feeds the address and count from bp_config_tables straight into bp_find_config_table. The match
// is the third entry, whose pointer fills bytes 56 to 59, the last four before the inaccessible
// page.
TEST_F(firmware_tables_test, ThirtyTwoBitTablesEndToEnd) {
  test::low_memory low(test::low_memory::page_bytes, test::low_memory::guard::after);
  if (!low.usable()) GTEST_SKIP() << "no memory below 4 GiB";
  std::vector<u8> array = config_array({{guid_c, 0x111}, {guid_b, 0x222}, {guid_a, 0x333}}, false);
  u8* placed = low.at_end(array.size());
  boot::memcpy(placed, array.data(), array.size());
  // The cast loses nothing, because the array lies below 4 GiB. The system table itself stays in
  // ordinary host memory.
  system_table32 system(3, static_cast<u32>(ptr_to_phys(placed)));
  set_tag("EL32");
  set_system_table(system.address());

  u64 address = 0;
  u32 count = 0;
  ASSERT_EQ(bp_config_tables(block_, &address, &count), 0);
  EXPECT_EQ(address, ptr_to_phys(placed));
  const efi_guid g = guid_of(guid_a);
  EXPECT_EQ(bp_find_config_table(block_, address, count, g), 0x333u);
}

}  // namespace
}  // namespace boot
