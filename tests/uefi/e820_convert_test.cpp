// The E820 conversion of the final firmware memory map, the unaccepted-memory
// table the UEFI front end builds or takes over, the recording of unaccepted
// ranges (acceptance through the simulated TDX module), and exit_boot over
// the simulated firmware in both word sizes. Maps, extensions and tables are
// allocated to their exact size (the simulated firmware's pool blocks are
// guarded behind their end), so that the sanitizer sees any access past
// their end.
#include "boot/uefi/e820_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "boot/uefi/boot_options.h"
#include "boot/firmware/efi_guids.h"
#include "boot/runtime/console.h"
#include "boot/runtime/cpu_features.h"
#include "boot/uefi/memory_map.h"
#include "tests/fake/fake_firmware.h"
#include "tests/fake/fake_machine.h"
#include "tests/fake/fake_tdx.h"
#include "tests/support/firmware_fixture.h"
#include "tests/support/runtime_fixture.h"
#include "tests/support/serial_capture.h"

namespace boot {
namespace {

using test::halt_on_serial;
using test::run_until_halt;

constexpr u64 kib4 = u64{1} << 12;
constexpr u64 mib1 = u64{1} << 20;
constexpr u64 mib2 = u64{1} << 21;
constexpr u64 gib1 = u64{1} << 30;

// ---- Building blocks ---------------------------------------------------------

struct descriptor_spec {
  u32 type;
  u64 start;
  u64 pages;
  u64 attribute = 0;
};

// A firmware memory map of exactly used_bytes bytes, descriptors at a stride
// of `stride` (the bytes between the layout's 40 and the stride are filled
// with a pattern a careless reader would trip over).
struct memory_map {
  u64 stride;
  std::vector<u8> bytes;

  explicit memory_map(u64 stride = sizeof(efi_memory_descriptor)) : stride(stride) {}
  memory_map(std::initializer_list<descriptor_spec> specs, u64 stride = sizeof(efi_memory_descriptor))
      : stride(stride) {
    for (const descriptor_spec& s : specs) add(s);
  }
  memory_map& add(const descriptor_spec& s) {
    const u64 at = bytes.size();
    bytes.resize(at + stride, 0xa5);
    efi_memory_descriptor d{};
    d.type = s.type;
    d.physical_start = s.start;
    d.virtual_start = 0xdead0000;
    d.number_of_pages = s.pages;
    d.attribute = s.attribute;
    std::memcpy(bytes.data() + at, &d, sizeof d);
    return *this;
  }
  efi_memory_map_view view() const { return {ptr_to_phys(bytes.data()), bytes.size(), stride}; }
};

struct block_holder {
  std::unique_ptr<handoff_block> block{new handoff_block{}};
  handoff_block& operator*() { return *block; }
  handoff_block* operator->() { return block.get(); }
};

// A pool buffer of exactly `bytes` bytes, zeroed.
struct exact_buffer {
  std::unique_ptr<u8[]> bytes;
  u64 size;
  explicit exact_buffer(u64 size) : bytes(new u8[size]()), size(size) {}
  handoff_record* record() { return reinterpret_cast<handoff_record*>(bytes.get()); }
  e820_range entry(u64 i) const {
    e820_range r;
    std::memcpy(&r, bytes.get() + sizeof(handoff_record) + i * sizeof(e820_range), sizeof r);
    return r;
  }
};

// An unaccepted-memory table of exactly 0x18 + bitmap_bytes bytes.
struct exact_table {
  std::unique_ptr<u8[]> bytes;
  exact_table(u32 version, u32 unit, u64 first, u64 bitmap_bytes)
      : bytes(new u8[sizeof(unaccepted_bitmap_table) + bitmap_bytes]()) {
    table()->format_version = version;
    table()->bytes_per_bit = unit;
    table()->first_address = first;
    table()->bitmap_bytes = bitmap_bytes;
  }
  unaccepted_bitmap_table* table() { return reinterpret_cast<unaccepted_bitmap_table*>(bytes.get()); }
};

bool bit(unaccepted_bitmap_table* table, u64 i) { return (unaccepted_bits(table)[i / 8] >> (i % 8)) & 1; }

std::vector<u64> set_bits(unaccepted_bitmap_table* table) {
  std::vector<u64> out;
  for (u64 i = 0; i < table->bitmap_bytes * 8; ++i)
    if (bit(table, i)) out.push_back(i);
  return out;
}

using range_list = std::vector<std::pair<u64, u64>>;  // [start, end)

// What the simulated TDX module accepted, as maximal runs.
range_list accepted_runs(const fake::tdx_module& module) {
  range_list out;
  for (const auto& [start, size] : module.accepted) {
    if (!out.empty() && out.back().second == start)
      out.back().second += size;
    else
      out.emplace_back(start, start + size);
  }
  return out;
}

bool same_entry(const e820_range& r, u64 base, u64 length, u32 type) {
  return r.base == base && r.length == length && r.type == type;
}

// The block's E820 map is exactly `expected`.
void expect_entries(const handoff_block& block, const std::vector<e820_range>& expected) {
  ASSERT_EQ(block.e820_used, expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(same_entry(block.e820_map[i], expected[i].base, expected[i].length, expected[i].type)) << i;
}

// ---- Fixture -------------------------------------------------------------------

class e820_test : public test::runtime_test {
 protected:
  void SetUp() override {
    test::reset_uefi_state();
    test::runtime_test::SetUp();
    test::enable_serial_console();
    module_.install();
  }
  void TearDown() override { test::reset_uefi_state(); }

  // Converts `map` without an extension.
  efi_status convert(const memory_map& map) { return convert_memory_map_to_e820(*block_, map.view(), nullptr, 0); }

  block_holder block_;
  fake::tdx_module module_;
};

// ---- Types and merges ------------------------------------------------------------

TEST_F(e820_test, EveryFirmwareTypeHasItsE820Type) {
  struct type_case {
    u32 efi_type;
    u32 plain;    // without the specific-purpose attribute
    u32 with_sp;  // with it, honoured
  };
  const type_case cases[] = {
      {efi_reserved_memory, AddressRangeReserved, AddressRangeReserved},
      {efi_loader_code, AddressRangeMemory, e820_type_sp},
      {efi_loader_data, AddressRangeMemory, e820_type_sp},
      {efi_boot_services_code, AddressRangeMemory, e820_type_sp},
      {efi_boot_services_data, AddressRangeMemory, e820_type_sp},
      {efi_runtime_services_code, AddressRangeReserved, AddressRangeReserved},
      {efi_runtime_services_data, AddressRangeReserved, AddressRangeReserved},
      {efi_conventional_memory, AddressRangeMemory, e820_type_sp},
      {efi_unusable_memory, AddressRangeUnusable, AddressRangeUnusable},
      {efi_acpi_reclaim_memory, AddressRangeACPI, AddressRangeACPI},
      {efi_acpi_memory_nvs, AddressRangeNVS, AddressRangeNVS},
      {efi_memory_mapped_io, AddressRangeReserved, AddressRangeReserved},
      {efi_memory_mapped_io_port_space, AddressRangeReserved, AddressRangeReserved},
      {efi_pal_code, AddressRangeReserved, AddressRangeReserved},
      {efi_persistent_memory, AddressRangePersistentMemory, AddressRangePersistentMemory},
      {efi_unaccepted_memory, AddressRangeMemory, AddressRangeMemory},
      {16, e820_type_none, e820_type_none},
      {0x70000000, e820_type_none, e820_type_none},
      {0xffffffff, e820_type_none, e820_type_none},
  };
  for (const type_case& c : cases) {
    SCOPED_TRACE(c.efi_type);
    efi_memory_descriptor d{};
    d.type = c.efi_type;
    d.number_of_pages = 1;
    d.attribute = efi_memory_wb;
    EXPECT_EQ(e820_type_for(d, true), c.plain);
    EXPECT_EQ(e820_type_for(d, false), c.plain);
    d.attribute |= efi_memory_sp;
    EXPECT_EQ(e820_type_for(d, true), c.with_sp);
    // Not honoured ("efi=nosoftreserve"): the attribute changes nothing.
    EXPECT_EQ(e820_type_for(d, false), c.plain);
  }
}

TEST_F(e820_test, ConversionWritesEachTypeIntoTheBlock) {
  // One descriptor of every type with an entry, a page apart so that none
  // merges, and one of a type without an entry.
  memory_map map;
  u64 start = 0;
  for (u32 type = 0; type <= 16; ++type) {
    if (type == efi_unaccepted_memory) continue;  // recorded; checked below
    map.add({type, start, 1});
    start += 2 * kib4;
  }
  ASSERT_EQ(convert(map), efi_status_64::success);
  const u32 expected[] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7};
  ASSERT_EQ(block_->e820_used, 15);
  for (u32 type = 0; type < 15; ++type) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(same_entry(block_->e820_map[type], type * 2 * kib4, kib4, expected[type]));
  }
}

TEST_F(e820_test, SpecificPurposeMemoryUnlessNotHonoured) {
  const memory_map map{{efi_conventional_memory, 0x100000000, 0x100, efi_memory_sp},
                       {efi_unaccepted_memory, 0x200000000, 1, efi_memory_sp}};
  ASSERT_EQ(convert(map), efi_status_64::success);
  // Unaccepted memory is ordinary memory once handled (here, with no table,
  // accepted at once), whatever its attributes.
  expect_entries(*block_, {{0x100000000, 0x100000, e820_type_sp}, {0x200000000, kib4, AddressRangeMemory}});
  EXPECT_EQ(accepted_runs(module_), (range_list{{0x200000000, 0x200000000 + kib4}}));

  block_holder again;
  opt_nosoftreserve = 1;
  fake::tdx_module module;
  module.install();
  ASSERT_EQ(convert_memory_map_to_e820(*again, map.view(), nullptr, 0), efi_status_64::success);
  EXPECT_TRUE(same_entry(again->e820_map[0], 0x100000000, 0x100000, AddressRangeMemory));
}

TEST_F(e820_test, AdjacentRangesOfOneTypeMerge) {
  struct merge_case {
    const char* name;
    memory_map map;
    std::vector<e820_range> expected;
  };
  const merge_case cases[] = {
      {"different firmware types, both memory",
       {{efi_conventional_memory, 0x100000, 0x10}, {efi_loader_code, 0x110000, 0x20}},
       {{0x100000, 0x30000, 1}}},
      {"a gap of one page",
       {{efi_conventional_memory, 0x100000, 0x10}, {efi_loader_code, 0x111000, 0x20}},
       {{0x100000, 0x10000, 1}, {0x111000, 0x20000, 1}}},
      {"an unknown type between them",
       {{efi_boot_services_data, 0x100000, 0x10}, {0x80000001, 0x110000, 0x10}, {efi_loader_data, 0x110000, 1}},
       {{0x100000, 0x11000, 1}}},
      {"an unknown type over a gap",
       {{efi_boot_services_data, 0x100000, 0x10}, {0x80000001, 0x110000, 0x10}, {efi_loader_data, 0x120000, 1}},
       {{0x100000, 0x10000, 1}, {0x120000, 0x1000, 1}}},
      {"adjacent but of other E820 types",
       {{efi_conventional_memory, 0, 0x9f}, {efi_reserved_memory, 0x9f000, 0x61}, {efi_acpi_reclaim_memory,
                                                                                     0x100000, 0x10}},
       {{0, 0x9f000, 1}, {0x9f000, 0x61000, 2}, {0x100000, 0x10000, 3}}},
      {"reserved kinds merge too",
       {{efi_runtime_services_code, 0xf0000000, 0x10}, {efi_memory_mapped_io, 0xf0010000, 0x10},
        {efi_runtime_services_data, 0xf0020000, 0x10}},
       {{0xf0000000, 0x30000, 2}}},
      {"a run of three, then memory again",
       {{efi_conventional_memory, 0, 1}, {efi_conventional_memory, 0x1000, 1}, {efi_conventional_memory, 0x2000, 1},
        {efi_acpi_memory_nvs, 0x3000, 1}, {efi_conventional_memory, 0x4000, 1}},
       {{0, 0x3000, 1}, {0x3000, 0x1000, 4}, {0x4000, 0x1000, 1}}},
      {"a descriptor of no pages makes no entry and breaks no run",
       {{efi_conventional_memory, 0x100000, 0x10}, {efi_reserved_memory, 0x110000, 0}, {efi_loader_data, 0x110000, 1},
        {efi_acpi_memory_nvs, 0x200000, 0}},
       {{0x100000, 0x11000, 1}}},
      {"out of order: only the entry just written merges",
       {{efi_conventional_memory, 0x10000, 1}, {efi_conventional_memory, 0x0f000, 1}},
       {{0x10000, 0x1000, 1}, {0x0f000, 0x1000, 1}}},
  };
  for (const merge_case& c : cases) {
    SCOPED_TRACE(c.name);
    block_holder block;
    ASSERT_EQ(convert_memory_map_to_e820(*block, c.map.view(), nullptr, 0), efi_status_64::success);
    expect_entries(*block, c.expected);
  }
}

TEST_F(e820_test, LoaderEntriesAreOverwrittenFromTheFirstOn) {
  for (int i = 0; i < e820_map_capacity; ++i) block_->e820_map[i] = {u64(i) << 32, 0x1000, 1};
  block_->e820_used = 128;
  const memory_map map{{efi_conventional_memory, 0, 0x9f}, {efi_reserved_memory, 0xf0000, 0x10}};
  ASSERT_EQ(convert(map), efi_status_64::success);
  EXPECT_EQ(block_->e820_used, 2);
  EXPECT_TRUE(same_entry(block_->e820_map[0], 0, 0x9f000, 1));
  EXPECT_TRUE(same_entry(block_->e820_map[1], 0xf0000, 0x10000, 2));
  // The entries beyond the count are left as they were.
  EXPECT_TRUE(same_entry(block_->e820_map[2], u64{2} << 32, 0x1000, 1));
  EXPECT_TRUE(same_entry(block_->e820_map[127], u64{127} << 32, 0x1000, 1));
  EXPECT_EQ(block_->header_copy.record_chain, 0u);
}

TEST_F(e820_test, PageCountsThatRunPastTheTopEndAtTheLastPage) {
  efi_memory_descriptor d{};
  d.type = efi_reserved_memory;
  d.physical_start = 0xfffffffffff00000;
  d.number_of_pages = ~u64{0};
  EXPECT_EQ(efi_descriptor_bytes(d), 0xff000u);
  d.physical_start = 0;
  EXPECT_EQ(efi_descriptor_bytes(d), ~u64{0} & ~u64{0xfff});
  d.number_of_pages = 0x10;
  EXPECT_EQ(efi_descriptor_bytes(d), 0x10000u);
}

// ---- Descriptor sizes ----------------------------------------------------------------

TEST_F(e820_test, DescriptorsAreReadAtTheFirmwaresStride) {
  // 48-byte descriptors, the 8 bytes after each filled with a pattern.
  const memory_map map({{efi_conventional_memory, 0, 0x9f},
                        {efi_reserved_memory, 0x9f000, 0x61},
                        {efi_conventional_memory, 0x100000, 0x7f00},
                        {efi_acpi_reclaim_memory, 0x8000000, 0x10}},
                       48);
  ASSERT_EQ(map.bytes.size(), 4u * 48);
  ASSERT_EQ(convert(map), efi_status_64::success);
  expect_entries(*block_, {{0, 0x9f000, 1}, {0x9f000, 0x61000, 2}, {0x100000, 0x7f00000, 1}, {0x8000000, 0x10000, 3}});
}

TEST_F(e820_test, DescriptorSizesBelowTheLayoutDescribeNothing) {
  for (u64 stride : {u64{0}, u64{8}, u64{39}}) {
    SCOPED_TRACE(stride);
    // A map of 80 bytes that such a size would cut into many "descriptors".
    std::vector<u8> bytes(80, 0x07);
    block_holder block;
    block->e820_used = 5;
    const efi_memory_map_view view{ptr_to_phys(bytes.data()), bytes.size(), stride};
    EXPECT_EQ(view.count(), 0u);
    EXPECT_EQ(convert_memory_map_to_e820(*block, view, nullptr, 0), efi_status_64::success);
    EXPECT_EQ(block->e820_used, 0);
    EXPECT_EQ(e820_extension_bytes(view.count()), 0u);
    EXPECT_FALSE(scan_unaccepted_memory(view).found);
  }
}

TEST_F(e820_test, OnlyWholeDescriptorsAreRead) {
  // 119 bytes at a stride of 40: two descriptors and 39 bytes of a third.
  memory_map map{{efi_conventional_memory, 0, 1}, {efi_reserved_memory, 0x1000, 1}, {efi_acpi_memory_nvs, 0x2000, 1}};
  map.bytes.resize(119);
  ASSERT_EQ(convert(map), efi_status_64::success);
  EXPECT_EQ(block_->e820_used, 2);
}

// ---- The extension ---------------------------------------------------------------------

// A map of `n` descriptors none of which merges with the one before.
memory_map unmergeable_map(u64 n) {
  memory_map map;
  for (u64 i = 0; i < n; ++i) map.add({efi_conventional_memory, i * 2 * kib4, 1});
  return map;
}

TEST_F(e820_test, ExtensionIsSizedBeyondNinetySixDescriptors) {
  EXPECT_EQ(e820_extension_bytes(0), 0u);
  EXPECT_EQ(e820_extension_bytes(96), 0u);
  EXPECT_EQ(e820_extension_bytes(97), 36u);
  EXPECT_EQ(e820_extension_bytes(130), 34u * 20 + 16);
}

TEST_F(e820_test, EntriesBeyondTheBlockGoIntoTheOverflowRecord) {
  const memory_map map = unmergeable_map(130);
  exact_buffer extension(e820_extension_bytes(130));
  ASSERT_EQ(convert_memory_map_to_e820(*block_, map.view(), extension.record(), extension.size),
            efi_status_64::success);
  EXPECT_EQ(block_->e820_used, 128);
  EXPECT_TRUE(same_entry(block_->e820_map[0], 0, kib4, 1));
  EXPECT_TRUE(same_entry(block_->e820_map[127], 127 * 2 * kib4, kib4, 1));
  handoff_record* record = extension.record();
  EXPECT_EQ(record->kind, handoff_record_kind::e820_overflow);
  EXPECT_EQ(record->payload_bytes, 40u);
  EXPECT_EQ(record->next_addr, 0u);
  EXPECT_TRUE(same_entry(extension.entry(0), 128 * 2 * kib4, kib4, 1));
  EXPECT_TRUE(same_entry(extension.entry(1), 129 * 2 * kib4, kib4, 1));
  // An empty chain starts with the record.
  EXPECT_EQ(block_->header_copy.record_chain, ptr_to_phys(record));
}

TEST_F(e820_test, OverflowRecordIsAppendedAtTheChainsTail) {
  exact_buffer first(16), second(16);
  first.record()->kind = handoff_record_kind::pci_rom;
  first.record()->next_addr = ptr_to_phys(second.record());
  second.record()->kind = handoff_record_kind::apple_props_blob;
  block_->header_copy.record_chain = ptr_to_phys(first.record());

  // The loader's tail lies in loader memory the final map describes.
  memory_map map = unmergeable_map(129);
  const u64 tail_page = align_down(ptr_to_phys(second.record()), kib4);
  map.add({efi_loader_data, tail_page, 2});
  exact_buffer extension(e820_extension_bytes(130));
  ASSERT_EQ(convert_memory_map_to_e820(*block_, map.view(), extension.record(), extension.size),
            efi_status_64::success);
  EXPECT_EQ(block_->header_copy.record_chain, ptr_to_phys(first.record()));
  EXPECT_EQ(first.record()->next_addr, ptr_to_phys(second.record()));
  EXPECT_EQ(second.record()->next_addr, ptr_to_phys(extension.record()));
  EXPECT_EQ(extension.record()->payload_bytes, 40u);
}

// A tail the final map does not show holding records keeps its link: the
// conversion fails, and the boot halts after ExitBootServices rather than
// write where no memory is.
TEST_F(e820_test, RecordsLieOnlyWhollyInMemoryAllocatedToHoldThem) {
  memory_map map;
  map.add({efi_loader_data, 0x100000, 16});                 // 1 MiB .. +64 KiB
  map.add({efi_acpi_reclaim_memory, 0x110000, 16});         // adjacent
  map.add({efi_conventional_memory, 0x120000, 16});
  map.add({efi_runtime_services_data, 0x200000, 1});
  map.add({efi_acpi_memory_nvs, 0x201000, 1});
  map.add({efi_boot_services_data, 0x300000, 1});
  map.add({efi_memory_mapped_io, 0x400000, 1});
  map.add({efi_unaccepted_memory, 0x500000, 1});
  map.add({efi_loader_code, 0x1000, 1});
  map.add({efi_loader_data, 0xfffff000, 1});                // the last page below 4 GiB
  map.add({efi_loader_data, 0x100000000, 1});
  struct row {
    const char* name;
    u64 start, bytes;
    bool held;
  };
  const row rows[] = {
      {"inside loader data", 0x100010, 16, true},
      {"across adjacent loader data and ACPI reclaim", 0x10fff8, 16, true},
      {"up to the end of the ACPI reclaim", 0x11fff0, 16, true},
      {"running into conventional memory", 0x11fff8, 16, false},
      {"conventional memory", 0x120000, 16, false},
      {"runtime data then ACPI NVS", 0x200ff8, 16, true},
      {"boot-services data", 0x300000, 16, false},
      {"memory-mapped I/O", 0x400000, 16, false},
      {"unaccepted memory", 0x500000, 16, false},
      {"no descriptor", 0x600000, 16, false},
      {"loader code", 0x1000, 16, true},
      {"the first page's first bytes, not described", 0x1, 16, false},
      {"a header that wraps past 2^64", ~u64{0} - 8, 16, false},
      {"the last bytes below 4 GiB", 0xfffffff0, 16, true},
      {"above 4 GiB", 0x100000000, 16, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(map_holds_record(map.view(), r.start, r.bytes), r.held);
  }
  // Mixed mode reaches only below 4 GiB.
  reach_ceiling = u64{1} << 32;
  EXPECT_TRUE(map_holds_record(map.view(), 0xfffffff0, 16));
  EXPECT_FALSE(map_holds_record(map.view(), 0xfffffff8, 16)) << "runs past the reach";
  EXPECT_FALSE(map_holds_record(map.view(), 0x100000000, 16));
  reach_ceiling = 0;
}

TEST_F(e820_test, AnOverflowRecordIsNotLinkedToATailOutsideRecordMemory) {
  exact_buffer first(16);
  first.record()->kind = handoff_record_kind::pci_rom;
  block_->header_copy.record_chain = ptr_to_phys(first.record());
  for (u32 type : {u32{efi_conventional_memory}, u32{efi_boot_services_data}, u32{efi_reserved_memory}}) {
    SCOPED_TRACE(type);
    memory_map map = unmergeable_map(129);
    map.add({type, align_down(ptr_to_phys(first.record()), kib4), 2});
    exact_buffer extension(e820_extension_bytes(130));
    EXPECT_EQ(convert_memory_map_to_e820(*block_, map.view(), extension.record(), extension.size),
              efi_status_64::load_error);
    EXPECT_EQ(first.record()->next_addr, 0u);
  }
}

TEST_F(e820_test, AnUnneededExtensionStaysUnfilled) {
  // 130 descriptors that merge into 65 entries.
  memory_map map;
  for (u64 i = 0; i < 130; ++i)
    map.add({i % 2 ? efi_loader_data : efi_conventional_memory, (i / 2) * 3 * kib4 + (i % 2) * kib4, 1});
  exact_buffer extension(e820_extension_bytes(130));
  ASSERT_EQ(convert_memory_map_to_e820(*block_, map.view(), extension.record(), extension.size),
            efi_status_64::success);
  EXPECT_EQ(block_->e820_used, 65);
  EXPECT_TRUE(same_entry(block_->e820_map[64], 64 * 3 * kib4, 2 * kib4, 1));
  for (u64 i = 0; i < extension.size; ++i) ASSERT_EQ(extension.bytes[i], 0) << i;
  EXPECT_EQ(block_->header_copy.record_chain, 0u);
}

TEST_F(e820_test, ExactlyTheBlocksEntriesNeedNoRecord) {
  const memory_map map = unmergeable_map(128);
  ASSERT_EQ(convert(map), efi_status_64::success);
  EXPECT_EQ(block_->e820_used, 128);
  EXPECT_EQ(block_->header_copy.record_chain, 0u);
}

TEST_F(e820_test, EntriesThatCouldOutgrowTheExtensionAreRefused) {
  // Without an extension, and with one a byte short of what the rest of the
  // map could need: nothing is written past the room.
  const memory_map map = unmergeable_map(131);
  EXPECT_EQ(convert(map), efi_status_64::buffer_too_small);
  exact_buffer extension(3 * 20 + 16 - 1);
  EXPECT_EQ(convert_memory_map_to_e820(*block_, map.view(), extension.record(), extension.size),
            efi_status_64::buffer_too_small);
  EXPECT_EQ(block_->header_copy.record_chain, 0u);
  // The room the remaining descriptors could take is enough, even when it is
  // less than the snapshot's sizing would give.
  exact_buffer enough(3 * 20 + 16);
  block_holder block;
  EXPECT_EQ(convert_memory_map_to_e820(*block, map.view(), enough.record(), enough.size), efi_status_64::success);
  EXPECT_EQ(enough.record()->payload_bytes, 60u);
}

TEST_F(e820_test, ALoopingChainGetsNoRecord) {
  exact_buffer looping(16);
  looping.record()->next_addr = ptr_to_phys(looping.record());
  block_->header_copy.record_chain = ptr_to_phys(looping.record());
  const memory_map map = unmergeable_map(129);
  exact_buffer extension(e820_extension_bytes(129));
  EXPECT_EQ(convert_memory_map_to_e820(*block_, map.view(), extension.record(), extension.size),
            efi_status_64::load_error);
  EXPECT_EQ(looping.record()->next_addr, ptr_to_phys(looping.record()));
}

// ---- The unaccepted-memory table --------------------------------------------------------

TEST_F(e820_test, TableCoversTheUnacceptedExtentInWholeBytes) {
  struct extent_case {
    const char* name;
    memory_map map;
    u64 first, bitmap_bytes;
  };
  const extent_case cases[] = {
      {"2 GiB to 4 GiB", {{efi_unaccepted_memory, 0x80000000, 0x80000}}, 0x80000000, 128},
      {"one page", {{efi_unaccepted_memory, 0x100001000, 1}}, 0x100000000, 1},
      {"exactly 16 MiB", {{efi_unaccepted_memory, 0x1000000, 0x1000}}, 0x1000000, 1},
      {"16 MiB and a page", {{efi_unaccepted_memory, 0x1000000, 0x1001}}, 0x1000000, 2},
      {"lowest and highest of several",
       {{efi_unaccepted_memory, 0x140000000, 0x10},
        {efi_conventional_memory, 0x1000, 0x10},
        {efi_unaccepted_memory, 0x100300000, 0x100},
        {efi_unaccepted_memory, 0x120000000, 0x800}},
       0x100200000, (0x140200000 - 0x100200000) / (16 * mib1)},
  };
  for (const extent_case& c : cases) {
    SCOPED_TRACE(c.name);
    const unaccepted_extent extent = scan_unaccepted_memory(c.map.view());
    ASSERT_TRUE(extent.found);
    EXPECT_EQ(unaccepted_table_first(extent), c.first);
    EXPECT_EQ(unaccepted_table_bitmap_bytes(extent), c.bitmap_bytes);
  }
  // The top of the address space does not wrap the sum, and the table stays
  // below 2^64: all but the last whole byte of bits.
  const unaccepted_extent top{true, 0, ~u64{0} & ~u64{0xfff}};
  EXPECT_EQ(unaccepted_table_bitmap_bytes(top), (u64{1} << 40) - 1);
  EXPECT_EQ(unaccepted_table_first(top), 0u);
  // Zero-length unaccepted descriptors describe nothing to record.
  EXPECT_FALSE(scan_unaccepted_memory(memory_map{{efi_unaccepted_memory, 0x1000000, 0}}.view()).found);
}

TEST_F(e820_test, ShortRangesAreAcceptedAtOnce) {
  exact_table t(1, unaccepted_unit_bytes, 0, 1);
  active_accept_bitmap = t.table();
  record_unaccepted_range(2 * mib1, 5 * mib1);  // 3 MiB
  EXPECT_EQ(accepted_runs(module_), (range_list{{2 * mib1, 5 * mib1}}));
  EXPECT_TRUE(set_bits(t.table()).empty());
  // Two units exactly, aligned: recorded.
  record_unaccepted_range(8 * mib1, 12 * mib1);
  EXPECT_EQ(set_bits(t.table()), (std::vector<u64>{4, 5}));
  EXPECT_EQ(accepted_runs(module_), (range_list{{2 * mib1, 5 * mib1}}));
}

// One unaccepted range recorded in a fresh 2 MiB-unit table: what is
// accepted at once and which bits are set.
struct record_case {
  const char* name;
  u64 start, end;
  range_list accepted;
  std::vector<u64> bits;
};

void expect_recorded(const record_case& c, u64 first_address, u64 bitmap_bytes) {
  SCOPED_TRACE(c.name);
  fake::tdx_module module;
  module.install();
  exact_table t(1, unaccepted_unit_bytes, first_address, bitmap_bytes);
  active_accept_bitmap = t.table();
  record_unaccepted_range(c.start, c.end);
  EXPECT_EQ(accepted_runs(module), c.accepted);
  EXPECT_EQ(set_bits(t.table()), c.bits);
}

TEST_F(e820_test, PartialUnitsAreAcceptedAndWholeOnesRecorded) {
  const record_case cases[] = {
      {"[1 MiB, 6 MiB)", 1 * mib1, 6 * mib1, {{1 * mib1, 2 * mib1}}, {1, 2}},
      {"[2 MiB, 7 MiB)", 2 * mib1, 7 * mib1, {{6 * mib1, 7 * mib1}}, {1, 2}},
      {"both ends", 1 * mib1 + kib4, 9 * mib1, {{1 * mib1 + kib4, 2 * mib1}, {8 * mib1, 9 * mib1}}, {1, 2, 3}},
      {"aligned", 4 * mib1, 16 * mib1, {}, {2, 3, 4, 5, 6, 7}},
      {"less than one whole unit inside", 3 * mib1, 3 * mib1 + 4 * mib1 - kib4, {{3 * mib1, 7 * mib1 - kib4}}, {}},
  };
  for (const record_case& c : cases) expect_recorded(c, 0, 2);
}

TEST_F(e820_test, MemoryOutsideTheTablesCoverageIsAcceptedAtOnce) {
  // A taken-over table covering [4 GiB, 4 GiB + 16 MiB) in 2 MiB units.
  const u64 base = 4 * gib1;
  const record_case cases[] = {
      {"wholly above", base + 32 * mib1, base + 40 * mib1, {{base + 32 * mib1, base + 40 * mib1}}, {}},
      {"wholly below", base - 8 * mib1, base, {{base - 8 * mib1, base}}, {}},
      {"straddling the end", base + 12 * mib1, base + 20 * mib1, {{base + 16 * mib1, base + 20 * mib1}}, {6, 7}},
      {"straddling the start", base - 4 * mib1, base + 4 * mib1, {{base - 4 * mib1, base}}, {0, 1}},
      {"over the whole table", base - 2 * mib1, base + 18 * mib1 + kib4,
       {{base - 2 * mib1, base}, {base + 16 * mib1, base + 18 * mib1 + kib4}}, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const record_case& c : cases) expect_recorded(c, base, 1);
}

TEST_F(e820_test, TakenOverUnitsAndUnevenBitmapsAreHonoured) {
  // A 1 GiB unit (the firmware's choice) and a bitmap of 3 bytes, whose last
  // byte is set without touching anything past it.
  exact_table t(1, gib1, 0, 3);
  active_accept_bitmap = t.table();
  record_unaccepted_range(22 * gib1, 24 * gib1);
  EXPECT_EQ(set_bits(t.table()), (std::vector<u64>{22, 23}));
  EXPECT_TRUE(module_.accepted.empty());

  // Bits already set stay set.
  exact_table u(1, unaccepted_unit_bytes, 0, 1);
  unaccepted_bits(u.table())[0] = 0x81;
  active_accept_bitmap = u.table();
  record_unaccepted_range(2 * mib2, 4 * mib2);
  EXPECT_EQ(unaccepted_bits(u.table())[0], 0x8d);
}

TEST_F(e820_test, WithoutATableTheRangeIsAcceptedWhole) {
  ASSERT_EQ(active_accept_bitmap, nullptr);
  record_unaccepted_range(6 * mib1, 64 * mib1);
  EXPECT_EQ(accepted_runs(module_), (range_list{{6 * mib1, 64 * mib1}}));
  record_unaccepted_range(64 * mib1, 64 * mib1);  // empty
  EXPECT_EQ(accepted_runs(module_), (range_list{{6 * mib1, 64 * mib1}}));
}

TEST_F(e820_test, OnlyUsableTablesAreTakenOver) {
  struct table_case {
    const char* name;
    u32 version, unit;
    u64 first, bitmap_bytes;
    unaccepted_table_verdict verdict;
  };
  const table_case cases[] = {
      {"2 MiB units", 1, unaccepted_unit_bytes, 0x100000000, 8, unaccepted_table_verdict::usable},
      {"4 KiB units", 1, 0x1000, 0, 1, unaccepted_table_verdict::usable},
      {"version 2", 2, unaccepted_unit_bytes, 0, 8, unaccepted_table_verdict::unknown_version},
      {"version 0", 0, unaccepted_unit_bytes, 0, 8, unaccepted_table_verdict::unknown_version},
      {"unit 0", 1, 0, 0, 8, unaccepted_table_verdict::unusable},
      {"unit below a page", 1, 0x800, 0, 8, unaccepted_table_verdict::unusable},
      {"unit not a power of two", 1, 0x300000, 0, 8, unaccepted_table_verdict::unusable},
      {"start off a page", 1, unaccepted_unit_bytes, 0x100000800, 8, unaccepted_table_verdict::unusable},
      {"span past the top", 1, 0x80000000, 0xffffffff00000000, 1, unaccepted_table_verdict::unusable},
  };
  for (const table_case& c : cases) {
    SCOPED_TRACE(c.name);
    exact_table t(c.version, c.unit, c.first, c.bitmap_bytes);
    EXPECT_EQ(check_unaccepted_table(*t.table()), c.verdict);
  }
}

// ---- exit_boot on the simulated firmware -----------------------------------------------

// The simulated firmware as exit_boot meets it: a memory map that is only
// described (no host memory behind it), pool memory (each block followed by
// bytes the sanitizer guards), configuration tables and the end of the boot
// services, with a log of the calls.
class exit_boot_test : public test::firmware_test {
 protected:
  void SetUp() override {
    test::reset_runtime_state();
    test::firmware_test::SetUp();
    // The front end's state at entry has an empty port table; a halt here
    // prints on the serial console as after the front end filled it.
    install_native_port_access();
    test::enable_serial_console();
    module_.install();
    fw().clear_regions();
  }

  // A new firmware (and block) for another scenario in the same test.
  void restart() {
    restart_firmware();
    module_.install();
    fw().clear_regions();
    block_ = block_holder{};
  }

  // The map the firmware reports from now on.
  void describe(const memory_map& map) {
    fw().clear_regions();
    fw().descriptor_size = map.stride;
    for (u64 i = 0; i < map.bytes.size() / map.stride; ++i) {
      efi_memory_descriptor d;
      std::memcpy(&d, map.bytes.data() + i * map.stride, sizeof d);
      fw().add_region(d.type, d.physical_start, d.number_of_pages, d.attribute);
    }
  }
  // The map reads from the final one on (the third GetMemoryMap: the
  // snapshot's probe and read come first) report `map` instead.
  void final_map(const memory_map& map) {
    fw().before_call("GetMemoryMap", [this, map] { describe(map); }, 3);
  }

  efi_status run_exit_boot() {
    efi_status status = 0;
    run([&] { status = exit_boot(fw().image_handle(), *block_); });
    return status;
  }

  // The firmware calls, console output left out.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& c : fw_->calls)
      if (c.function != "ConOut.OutputString") out.push_back(c.function);
    return out;
  }
  // The error lines printed, each without the printer's prefix and CR.
  std::vector<std::string> printed() const {
    std::vector<std::string> out;
    std::string line;
    for (char c : fw_->con_out_utf8()) {
      if (c == '\r') continue;
      line += c;
      if (c == '\n') {
        const std::string prefix = "EFI stub: ";
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        out.push_back(line.substr(prefix.size()));
        line.clear();
      }
    }
    EXPECT_EQ(line, "");
    return out;
  }
  // The memory types of the pool blocks asked for beyond the two memory-map
  // records (each asked for right after the GetMemoryMap probe, the call
  // without a buffer, that sized it).
  std::vector<u32> allocations() const {
    std::vector<u32> out;
    const auto& log = fw_->calls;
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].function != "AllocatePool") continue;
      if (i > 0 && log[i - 1].function == "GetMemoryMap" && log[i - 1].args[1] == 0) continue;
      out.push_back(static_cast<u32>(log[i].args[0]));
    }
    return out;
  }
  // The tables InstallConfigurationTable was asked to install under `guid`.
  std::vector<u64> installed(const efi_guid& guid) const {
    std::vector<u64> out;
    for (const auto& c : fw_->calls_of("InstallConfigurationTable"))
      if (std::memcmp(phys_to_ptr<const void>(c.args[0]), &guid, sizeof guid) == 0) out.push_back(c.args[1]);
    return out;
  }
  // A pool block still allocated of `type`, the final memory map's record
  // left out; 0 when there is none.
  u64 allocated_of_type(u32 type) const {
    const u64 final_record = fw_->configuration_table(final_memory_map_table_guid).value_or(0);
    for (const auto& [address, block] : fw_->pool())
      if (block.memory_type == type && address != final_record) return address;
    return 0;
  }
  // Whether a freed block was a snapshot of the memory map: a map record of
  // loader data, whose descriptors are the firmware's at its stride.
  static bool is_snapshot(const fake::firmware::freed_pool_block& freed, u64 descriptors) {
    if (freed.memory_type != efi_loader_data || freed.bytes < sizeof(memory_map_record)) return false;
    memory_map_record head;
    std::memcpy(&head, freed.contents.data(), sizeof head);
    return head.capacity_bytes + sizeof head == freed.bytes && head.used_bytes == descriptors * head.descriptor_size;
  }

  block_holder block_;
  fake::tdx_module module_;
};
BOOT_FIRMWARE_WORD_SIZES(exit_boot_test);

// A table the firmware installed itself: a pool block of its own of exactly
// 0x18 + bitmap_bytes bytes (guarded behind), zeroed.
unaccepted_bitmap_table* firmware_table(fake::firmware& f, u32 version, u32 unit, u64 first, u64 bitmap_bytes) {
  const u64 bytes = sizeof(unaccepted_bitmap_table) + bitmap_bytes;
  auto* table = phys_to_ptr<unaccepted_bitmap_table>(f.pool_block(bytes, efi_acpi_reclaim_memory));
  std::memset(table, 0, bytes);
  table->format_version = version;
  table->bytes_per_bit = unit;
  table->first_address = first;
  table->bitmap_bytes = bitmap_bytes;
  f.add_configuration_table(unaccepted_bitmap_table_guid, ptr_to_phys(table));
  return table;
}

TEST_P(exit_boot_test, NoUnacceptedMemoryInstallsNoTable) {
  describe(memory_map{{efi_conventional_memory, 0, 0x9f}});
  active_accept_bitmap = reinterpret_cast<unaccepted_bitmap_table*>(0x1000);  // left from before
  ASSERT_EQ(run_exit_boot(), efi_status_64::success);
  EXPECT_EQ(active_accept_bitmap, nullptr);
  EXPECT_TRUE(installed(unaccepted_bitmap_table_guid).empty());
  EXPECT_TRUE(allocations().empty());
  // The snapshot (probe, record, read), its release, then the way out (the
  // final map's probe, record, installation and read, ExitBootServices).
  EXPECT_EQ(calls(), (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "GetMemoryMap", "FreePool",
                                               "GetMemoryMap", "AllocatePool", "InstallConfigurationTable",
                                               "GetMemoryMap", "ExitBootServices"}));
  ASSERT_EQ(fw().freed_pool.size(), 1u);
  EXPECT_TRUE(is_snapshot(fw().freed_pool[0], 1));
  EXPECT_EQ(fw().calls_of("ExitBootServices").at(0).args[0], fw().image_handle());
  EXPECT_EQ(block_->e820_used, 1);
  EXPECT_TRUE(printed().empty());

  // The table is looked up after the snapshot is read and before it is
  // released: one that appears while the snapshot is read is found, one
  // that appears when the snapshot is released comes too late.
  for (unsigned nth : {2u, 3u}) {
    SCOPED_TRACE(nth);
    restart();
    describe(memory_map{{efi_conventional_memory, 0, 0x9f}});
    unaccepted_bitmap_table* appeared = nullptr;
    const auto appear = [&] {
      appeared = phys_to_ptr<unaccepted_bitmap_table>(fw().alloc_data(sizeof(unaccepted_bitmap_table) + 1));
      std::memset(appeared, 0, sizeof(unaccepted_bitmap_table) + 1);
      appeared->format_version = 1;
      appeared->bytes_per_bit = unaccepted_unit_bytes;
      appeared->bitmap_bytes = 1;
      fw().add_configuration_table(unaccepted_bitmap_table_guid, ptr_to_phys(appeared));
    };
    if (nth == 2)
      fw().before_call("GetMemoryMap", appear, 2);
    else
      fw().before_call("FreePool", appear);
    ASSERT_EQ(run_exit_boot(), efi_status_64::success);
    ASSERT_NE(appeared, nullptr);
    EXPECT_EQ(active_accept_bitmap, nth == 2 ? appeared : nullptr);
  }
}

TEST_P(exit_boot_test, HighMemoryWordIsFixedWhateverTheMemory) {
  for (u64 pages : {u64{0x9f}, u64{0x1000000}}) {
    SCOPED_TRACE(pages);
    restart();
    block_->high_mem_kib = 0x12345678;
    describe(memory_map{{efi_conventional_memory, 0, pages}});
    ASSERT_EQ(run_exit_boot(), efi_status_64::success);
    EXPECT_EQ(block_->high_mem_kib, 0x8000u);
  }
}

TEST_P(exit_boot_test, ANewTableRecordsTheFinalMapsUnacceptedMemory) {
  // The snapshot sizes the table; the final map, which gained a descriptor,
  // is what gets converted and recorded.
  describe(memory_map({{efi_conventional_memory, 0, 0x9f},
                       {efi_unaccepted_memory, 0x100000000, 0x2000},   // 4 GiB + 32 MiB
                       {efi_unaccepted_memory, 0x140000000, 0x400}},  // 5 GiB + 4 MiB
                      48));
  final_map(memory_map({{efi_conventional_memory, 0, 0x9f},
                        {efi_loader_data, 0x100000, 0x100},
                        {efi_unaccepted_memory, 0x100000000, 0x2000},
                        {efi_unaccepted_memory, 0x140000000, 0x300}},  // 3 MiB: accepted
                       48));
  ASSERT_EQ(run_exit_boot(), efi_status_64::success);

  const u64 table_address = allocated_of_type(efi_acpi_reclaim_memory);
  ASSERT_NE(table_address, 0u);
  auto* table = phys_to_ptr<unaccepted_bitmap_table>(table_address);
  EXPECT_EQ(active_accept_bitmap, table);
  EXPECT_EQ(installed(unaccepted_bitmap_table_guid), std::vector<u64>{table_address});
  EXPECT_EQ(fw().configuration_table(unaccepted_bitmap_table_guid), table_address);
  EXPECT_EQ(table->format_version, 1u);
  EXPECT_EQ(table->bytes_per_bit, 0x200000u);
  EXPECT_EQ(table->first_address, 0x100000000u);
  EXPECT_EQ(table->bitmap_bytes, 65u);  // 1 GiB + 4 MiB in 16 MiB bytes
  EXPECT_EQ(fw().pool().at(table_address).bytes, 24u + 65);
  std::vector<u64> expected_bits;
  for (u64 i = 0; i < 16; ++i) expected_bits.push_back(i);
  EXPECT_EQ(set_bits(table), expected_bits);
  EXPECT_EQ(accepted_runs(module_), (range_list{{0x140000000, 0x140300000}}));

  expect_entries(*block_, {{0, 0x9f000, 1},
                           {0x100000, 0x100000, 1},
                           {0x100000000, 0x2000000, 1},
                           {0x140000000, 0x300000, 1}});
}

TEST_P(exit_boot_test, ATableNearTheTopIsOneItsOwnCheckAccepts) {
  // Unaccepted memory ending in the last 16 MiB below 2^64: the table built
  // for it passes the check that every later reader makes, covers all of it
  // but the last unit below 2^64, and that unit is accepted at once.
  const u64 top = 0 - mib2;  // where the last unit below 2^64 starts
  struct top_case {
    const char* name;
    u64 low, high;  // the descriptor, [low, high)
  };
  const top_case cases[] = {
      {"ending at the last page", top - 40 * mib1, ~u64{0} & ~u64{0xfff}},
      {"ending one unit below 2^64", top - 40 * mib1, top},
      {"ending 9 MiB below 2^64", top - 64 * mib1, 0 - 9 * mib1},
      {"inside the last unit only", top + kib4, top + 16 * kib4},
      {"ending 2^64 - 16 MiB, a whole byte of bits", 0 - 48 * mib1, 0 - 16 * mib1},
  };
  for (const top_case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    memory_map map{{efi_unaccepted_memory, c.low, (c.high - c.low) / kib4}};
    const unaccepted_extent extent = scan_unaccepted_memory(map.view());
    ASSERT_TRUE(extent.found);
    // Built by the preparation, in a pool block of exactly its size.
    efi_status status = 1;
    run([&] { status = prepare_unaccepted_table(map.view()); });
    ASSERT_EQ(status, efi_status_64::success);
    unaccepted_bitmap_table* table = active_accept_bitmap;
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(fw().pool().at(ptr_to_phys(table)).bytes,
              sizeof(unaccepted_bitmap_table) + unaccepted_table_bitmap_bytes(extent));
    ASSERT_EQ(check_unaccepted_table(*table), unaccepted_table_verdict::usable);
    u64 span = 0;
    ASSERT_TRUE(unaccepted_table_span(*table, &span));
    const u64 first = table->first_address;
    EXPECT_LE(first, c.low & ~(mib2 - 1));
    EXPECT_GE(first + span, c.high < top ? c.high : top);

    module_.accepted.clear();
    record_unaccepted_range(c.low, c.high);
    // Bits only for whole units of the descriptor, and every byte of it
    // either marked or accepted.
    range_list handled = accepted_runs(module_);
    for (const u64 i : set_bits(table)) {
      const u64 unit = first + i * mib2;
      EXPECT_GE(unit, c.low);
      EXPECT_LE(unit + mib2 - c.low, c.high - c.low);
      handled.push_back({unit, unit + mib2});
    }
    std::sort(handled.begin(), handled.end());
    u64 reached = c.low;
    for (const auto& [start, end] : handled) {
      EXPECT_LE(start, reached);
      if (end > reached) reached = end;
    }
    EXPECT_EQ(reached, c.high);
    active_accept_bitmap = nullptr;
  }
}

TEST_P(exit_boot_test, AFirmwareTableIsTakenOverUnchanged) {
  unaccepted_bitmap_table* t = firmware_table(fw(), 1, unaccepted_unit_bytes, 0x100000000, 2);
  unaccepted_bits(t)[1] = 0x80;
  describe(memory_map{{efi_unaccepted_memory, 0x100000000, 0x800}});
  ASSERT_EQ(run_exit_boot(), efi_status_64::success);
  EXPECT_EQ(active_accept_bitmap, t);
  EXPECT_TRUE(installed(unaccepted_bitmap_table_guid).empty());
  EXPECT_TRUE(allocations().empty());
  EXPECT_EQ(t->first_address, 0x100000000u);
  EXPECT_EQ(t->bitmap_bytes, 2u);
  EXPECT_EQ(unaccepted_bits(t)[0], 0x0f);
  EXPECT_EQ(unaccepted_bits(t)[1], 0x80);
}

TEST_P(exit_boot_test, RefusedTablesFailTheBoot) {
  struct refused_case {
    u32 version, unit;
    const char* message;
  };
  const refused_case cases[] = {
      {2, unaccepted_unit_bytes, "ERROR: Unknown version of unaccepted memory table\n"},
      {1, 0, "ERROR: Unusable unaccepted memory table\n"},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.message);
    restart();
    const unaccepted_bitmap_table* t = firmware_table(fw(), c.version, c.unit, 0x100000000, 2);
    describe(unmergeable_map(100));
    EXPECT_EQ(run_exit_boot(), efi_status_64::unsupported);
    EXPECT_EQ(active_accept_bitmap, nullptr);
    EXPECT_EQ(printed(), (std::vector<std::string>{c.message, "ERROR: exit_boot() failed!\n"}));
    // The snapshot and the extension are released (only the firmware's own
    // table is left in the pool); the boot services stay.
    ASSERT_EQ(fw().pool().size(), 1u);
    EXPECT_EQ(fw().pool().begin()->first, ptr_to_phys(t));
    EXPECT_EQ(fw().freed_pool.size(), 2u);
    EXPECT_EQ(calls().back(), "FreePool");
    EXPECT_EQ(fw().count("ExitBootServices"), 0u);
  }
}

TEST_P(exit_boot_test, TableFailuresAreReported) {
  describe(memory_map{{efi_unaccepted_memory, 0x100000000, 0x800}});
  fw().fail("AllocatePool", efi_status_64::out_of_resources, 2);  // the first is the snapshot's
  EXPECT_EQ(run_exit_boot(), efi_status_64::out_of_resources);
  EXPECT_EQ(printed(), (std::vector<std::string>{"ERROR: Failed to allocate unaccepted memory config table\n",
                                                 "ERROR: exit_boot() failed!\n"}));
  EXPECT_EQ(allocations(), std::vector<u32>{efi_acpi_reclaim_memory});
  EXPECT_TRUE(fw().pool().empty());

  restart();
  describe(memory_map{{efi_unaccepted_memory, 0x100000000, 0x800}});
  fw().fail("InstallConfigurationTable", efi_status_64::invalid_parameter);
  EXPECT_EQ(run_exit_boot(), efi_status_64::invalid_parameter);
  EXPECT_EQ(printed(), (std::vector<std::string>{"ERROR: Failed to install unaccepted memory config table!\n",
                                                 "ERROR: exit_boot() failed!\n"}));
  EXPECT_EQ(active_accept_bitmap, nullptr);
  const std::vector<u64> tables = installed(unaccepted_bitmap_table_guid);
  ASSERT_EQ(tables.size(), 1u);
  ASSERT_EQ(fw().freed_pool.size(), 2u);  // the table, then the snapshot
  EXPECT_EQ(fw().freed_pool[0].address, tables[0]);
  EXPECT_TRUE(is_snapshot(fw().freed_pool[1], 1));
  EXPECT_TRUE(fw().pool().empty());
  EXPECT_EQ(fw().count("ExitBootServices"), 0u);
  EXPECT_FALSE(fw().configuration_table(final_memory_map_table_guid).has_value());
}

TEST_P(exit_boot_test, SnapshotAndLeaveFailuresAreReported) {
  fw().fail("GetMemoryMap", efi_status_64::load_error);
  EXPECT_EQ(run_exit_boot(), efi_status_64::load_error);
  EXPECT_EQ(printed(), (std::vector<std::string>{"ERROR: exit_boot() failed!\n"}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"GetMemoryMap"}));

  // Leaving fails before ExitBootServices (the final map cannot be
  // installed): the extension stays allocated, nothing more is called.
  restart();
  describe(unmergeable_map(97));
  fw().fail("InstallConfigurationTable", efi_status_64::invalid_parameter);
  EXPECT_EQ(run_exit_boot(), efi_status_64::invalid_parameter);
  EXPECT_EQ(printed(), (std::vector<std::string>{"ERROR: exit_boot() failed!\n"}));
  const std::vector<std::string> log = calls();
  ASSERT_GE(log.size(), 2u);
  // The final map's record is given back after the refused installation;
  // nothing follows.
  EXPECT_EQ(log[log.size() - 2], "InstallConfigurationTable");
  EXPECT_EQ(log.back(), "FreePool");
  EXPECT_EQ(fw().count("ExitBootServices"), 0u);
  ASSERT_EQ(fw().pool().size(), 1u);  // the extension
  EXPECT_EQ(fw().pool().begin()->second.bytes, 36u);
}

TEST_P(exit_boot_test, ARefusalAfterExitBootServicesWasCalledHalts) {
  // Nothing can report it and Exit is gone: the processor stops.
  describe(unmergeable_map(4));
  fw().fail("ExitBootServices", efi_status_64::load_error);
  EXPECT_THROW(run([&] { exit_boot(fw().image_handle(), *block_); }), fake::halted);
  EXPECT_EQ(fw().count("ExitBootServices"), 1u);
  EXPECT_EQ(fw().con_out_utf8(), "");
  EXPECT_EQ(fake::machine.halt_forever_count, 1);
}

TEST_P(exit_boot_test, TheExtensionIsAllocatedFromTheSnapshot) {
  struct size_case {
    u64 descriptors;
    u64 extension;
  };
  for (const size_case& c : {size_case{96, 0}, size_case{97, 36}, size_case{130, 34 * 20 + 16}}) {
    SCOPED_TRACE(c.descriptors);
    restart();
    memory_map map(48);
    for (u64 i = 0; i < c.descriptors; ++i) map.add({efi_conventional_memory, i * 2 * kib4, 1});
    describe(map);
    ASSERT_EQ(run_exit_boot(), efi_status_64::success);
    const u64 extension = allocated_of_type(efi_loader_data);
    if (c.extension == 0) {
      EXPECT_EQ(extension, 0u);
      EXPECT_TRUE(allocations().empty());
      continue;
    }
    ASSERT_NE(extension, 0u);
    EXPECT_EQ(fw().pool().at(extension).bytes, c.extension);
    EXPECT_EQ(block_->e820_used, c.descriptors < 128 ? c.descriptors : 128);
    EXPECT_EQ(block_->header_copy.record_chain, c.descriptors > 128 ? extension : 0);
  }

  // The extension's allocation failing releases the snapshot.
  restart();
  describe(unmergeable_map(97));
  fw().fail("AllocatePool", efi_status_64::out_of_resources, 2);  // the first is the snapshot's
  EXPECT_EQ(run_exit_boot(), efi_status_64::out_of_resources);
  EXPECT_EQ(printed(), (std::vector<std::string>{"ERROR: exit_boot() failed!\n"}));
  EXPECT_TRUE(fw().pool().empty());
  EXPECT_EQ(calls(), (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "GetMemoryMap", "AllocatePool",
                                               "FreePool"}));
  EXPECT_EQ(allocations(), std::vector<u32>{efi_loader_data});
}

TEST_P(exit_boot_test, AFinalMapThatDoesNotFitHalts) {
  // The snapshot needs no extension; the final map has grown past the block.
  describe(unmergeable_map(96));
  final_map(unmergeable_map(129));
  test::halt_result r;
  run([&] { r = run_until_halt([&] { exit_boot(fw().image_handle(), *block_); }); });
  EXPECT_TRUE(r.halted);
  EXPECT_EQ(r.serial, halt_on_serial("The memory map does not fit the boot parameters\n"));
  EXPECT_EQ(fw().con_out_utf8(), "");  // the firmware's console is gone
}

TEST_P(exit_boot_test, AFinalMapWithABadDescriptorSizeConvertsToNothing) {
  describe(unmergeable_map(4));
  fw().before_call("GetMemoryMap", [this] { fw().descriptor_size = 0; }, 3);
  block_->e820_used = 7;
  ASSERT_EQ(run_exit_boot(), efi_status_64::success);
  EXPECT_EQ(block_->e820_used, 0);
}

}  // namespace
}  // namespace boot
