// The memory map record, page allocation and leaving the boot services, in
// both word sizes against the simulated firmware.
#include "boot/uefi/memory_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "boot/uefi/boot_options.h"
#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_memory.h"
#include "boot/uefi/firmware_call.h"
#include "tests/fake/fake_firmware.h"
#include "tests/fake/fake_machine.h"
#include "tests/support/firmware_fixture.h"

namespace boot {
namespace {

constexpr u64 mib = 1 << 20;

// Base fixture of the whole suite: the fixtures for the page search and for leaving the boot
// services derive from it, so they share its helpers. Its tests call the code under test inside
// run() and carry results out through captured variables.
class memory_map : public test::firmware_test {
 protected:
  // The status starts at 1, which is not success, so a body that sets nothing cannot pass for one
  // that worked. The pointer is copied out even on failure, which lets a caller check that a
  // failed call left it null.
  efi_status get_record(memory_map_record** out, bool install) {
    efi_status status = 1;
    run([&] {
      memory_map_record* map = nullptr;
      status = get_memory_map_record(&map, install);
      *out = map;
    });
    return status;
  }

  // Walks the raw bytes by the descriptor size the record reports, not by sizeof, because firmware
  // may use larger entries. Here entry 2 starts at byte 96 with the 48-byte stride. Only the known
  // leading part of each entry is copied and the rest is skipped.
  std::vector<efi_memory_descriptor> descriptors_of(const memory_map_record& map) {
    std::vector<efi_memory_descriptor> out;
    for (u64 i = 0; i < efi_memory_map_count(map.used_bytes, map.descriptor_size); ++i) {
      efi_memory_descriptor d;
      std::memcpy(&d, map.descriptors + i * map.descriptor_size, sizeof d);
      out.push_back(d);
    }
    return out;
  }

};

BOOT_FIRMWARE_WORD_SIZES(memory_map);

// ---- get_memory_map_record ------------------------------------------------------------

TEST_P(memory_map, a_record_holds_the_map_and_its_bookkeeping) {
  // Adds one uncached reserved page, so the map holds something other than ordinary memory. The
  // region count must be taken after this, since the sizes checked below are derived from it.
  fw().add_region(efi_reserved_memory, 0xfee00000, 1, efi_memory_uc);
  const u64 descriptors = fw().regions().size();
  memory_map_record* map = nullptr;
  ASSERT_EQ(get_record(&map, false), 0u);
  ASSERT_NE(map, nullptr);
  // The pool was not zero, and 32-bit firmware writes only the low halves
  // of the key and the descriptor size.
  EXPECT_EQ(map->descriptor_size, 48u);
  // Equality with the firmware's present key shows that nothing changed the map after it was read.
  // A pool allocation made later would make the key stale.
  EXPECT_EQ(map->map_key, fw().map_key());
  EXPECT_EQ(map->descriptor_version, 1u);
  EXPECT_EQ(map->padding, 0u);
  EXPECT_EQ(map->used_bytes, descriptors * 48);
  // The buffer is sized from the probe plus 32 spare descriptors. With 10 regions, 480 bytes would
  // be used out of a capacity of 42 * 48 = 2016.
  EXPECT_EQ(map->capacity_bytes, descriptors * 48 + memory_map_slack_descriptors * 48);
  const auto& pool = fw().pool();
  ASSERT_EQ(pool.count(ptr_to_phys(map)), 1u);
  // The pool block is the 0x28-byte header followed by the descriptor buffer, so the capacity
  // counts the buffer alone. A header of another size would shift the descriptors and break this
  // sum.
  EXPECT_EQ(pool.at(ptr_to_phys(map)).bytes, map->capacity_bytes + 0x28);
  EXPECT_EQ(pool.at(ptr_to_phys(map)).memory_type, efi_loader_data);
  EXPECT_FALSE(fw().configuration_table(final_memory_map_table_guid));

  const auto d = descriptors_of(*map);
  const auto regions = fw().regions();
  ASSERT_EQ(d.size(), regions.size());
  // The order is compared too: entry i of the record must be region i of the firmware, with
  // nothing sorted or merged on the way.
  for (std::size_t i = 0; i < d.size(); ++i) {
    EXPECT_EQ(d[i].type, regions[i].type);
    EXPECT_EQ(d[i].physical_start, regions[i].start);
    EXPECT_EQ(d[i].number_of_pages, regions[i].pages);
  }
}

TEST_P(memory_map, an_installed_record_is_acpi_reclaim_memory_and_a_configuration_table) {
  memory_map_record* map = nullptr;
  ASSERT_EQ(get_record(&map, true), 0u);
  // The memory type depends on the install flag: loader data for a private record, ACPI reclaim
  // memory for one published as a configuration table, which an operating system keeps until it
  // has read it.
  EXPECT_EQ(fw().pool().at(ptr_to_phys(map)).memory_type, efi_acpi_reclaim_memory);
  EXPECT_EQ(fw().configuration_table(final_memory_map_table_guid), ptr_to_phys(map));
  // Installed before the final read: the key is the one after the installation.
  EXPECT_EQ(map->map_key, fw().map_key());
}

TEST_P(memory_map, a_map_that_grows_by_up_to_32_descriptors_still_fits) {
  const u64 before = fw().regions().size();
  // The map gains 32 descriptors between the probe that gives the size and the read that fills the
  // buffer. That uses up the slack exactly, so used and capacity must come out equal, and a
  // capacity even one descriptor smaller would fail.
  fw().grow_map_after_probe = 32;
  memory_map_record* map = nullptr;
  ASSERT_EQ(get_record(&map, false), 0u);
  EXPECT_EQ(map->used_bytes, (before + 32) * 48);
  EXPECT_EQ(map->used_bytes, map->capacity_bytes);
  EXPECT_EQ(descriptors_of(*map).size(), before + 32);
}

TEST_P(memory_map, a_map_that_grows_further_fails_and_leaves_nothing_behind) {
  // One descriptor more than the slack. The read fails at a point where the record is already
  // allocated and installed, so both steps have to be undone: a table entry left behind would
  // point at freed memory.
  fw().grow_map_after_probe = 33;
  memory_map_record* map = nullptr;
  EXPECT_EQ(get_record(&map, true), efi_status_64::buffer_too_small);
  EXPECT_EQ(map, nullptr);
  EXPECT_TRUE(fw().pool().empty());
  EXPECT_FALSE(fw().configuration_table(final_memory_map_table_guid));
  EXPECT_EQ(fw().count("InstallConfigurationTable"), 2u);  // installed, then removed
}

TEST_P(memory_map, a_probe_that_does_not_ask_for_a_buffer_is_a_load_error) {
  // A probe is expected to be told that its buffer is too small, since that answer carries the
  // needed size. Any other answer gives no size to allocate, so even success becomes a load error,
  // and nothing is allocated.
  for (const efi_status answer : {efi_status_64::success, efi_status_64::invalid_parameter}) {
    fw().fail("GetMemoryMap", answer);
    memory_map_record* map = nullptr;
    EXPECT_EQ(get_record(&map, true), efi_status_64::load_error);
    EXPECT_EQ(fw().count("AllocatePool"), 0u);
  }
  EXPECT_TRUE(fw().pool().empty());
}

TEST_P(memory_map, allocation_and_installation_failures_are_returned_as_they_are) {
  memory_map_record* map = nullptr;
  // The two halves of this test pin the order of steps. An allocation failure comes before the
  // installation, so no table call is seen. An installation failure comes before the read, so the
  // block is freed without the map having been read.
  fw().fail("AllocatePool", efi_status_64::out_of_resources);
  EXPECT_EQ(get_record(&map, true), efi_status_64::out_of_resources);
  EXPECT_EQ(fw().count("InstallConfigurationTable"), 0u);

  fw().fail("InstallConfigurationTable", efi_status_64::out_of_resources);
  EXPECT_EQ(get_record(&map, true), efi_status_64::out_of_resources);
  EXPECT_TRUE(fw().pool().empty());
  // The count covers both halves: each get_record call made its probe and then failed before it
  // could read.
  EXPECT_EQ(fw().count("GetMemoryMap"), 2u);  // two probes, no read
}

TEST_P(memory_map, a_failed_read_frees_the_record_and_removes_the_table) {
  // The third argument picks the second call, which is the read, so the probe before it succeeds.
  // By then the record is both allocated and installed, and cleanup has to cover the two.
  fw().fail("GetMemoryMap", efi_status_64::device_error, 2);
  memory_map_record* map = nullptr;
  EXPECT_EQ(get_record(&map, true), efi_status_64::device_error);
  EXPECT_TRUE(fw().pool().empty());
  EXPECT_FALSE(fw().configuration_table(final_memory_map_table_guid));
}

// ---- alloc_pages_below, release_pages ------------------------------------------------------

TEST_P(memory_map, alloc_pages_below_asks_for_the_last_byte_of_the_highest_page) {
  // One row per cap: the maximum handed in, and the address the firmware must be asked for in each
  // word size.
  struct cap_case {
    u64 maximum;
    u64 asked64, asked32;
  };
  // The request is the last byte of the last whole page that ends at or below the maximum. For
  // 0x12345000, only one byte of the page at that address is allowed, so the request drops to
  // 0x12344fff; 0x12345fff covers its page completely and stays as it is. The first row is the
  // largest u64, where adding one to the maximum wraps to 0 and must still give an unlimited
  // request.
  const cap_case cases[] = {
      {~u64{0}, ~u64{0}, 0xffffffff},
      {0x1000000000000ull, 0xffffffffffffull, 0xffffffff},  // lowered to 4 GiB - 1 on 32-bit firmware
      {0xffffffff, 0xffffffff, 0xffffffff},
      {0x12345fff, 0x12345fff, 0x12345fff},
      {0x12345000, 0x12344fff, 0x12344fff},
      {0x1000, 0xfff, 0xfff},
  };
  for (const auto& c : cases) {
    // Cleared for each row so that exactly one request is expected. The status is ignored on
    // purpose of the check: what counts is the address asked for, not whether the firmware could
    // meet it.
    fw().page_requests.clear();
    run([&] {
      u64 address = 0;
      alloc_pages_below(0x1000, &address, c.maximum);
    });
    ASSERT_EQ(fw().page_requests.size(), 1u) << std::hex << c.maximum;
    const auto& r = fw().page_requests[0];
    EXPECT_EQ(r.allocate_type, efi_allocate_max_address);
    EXPECT_EQ(r.memory_type, efi_loader_data);
    EXPECT_EQ(r.address, w64() ? c.asked64 : c.asked32) << std::hex << c.maximum;
  }
}

TEST_P(memory_map, alloc_pages_below_keeps_the_last_byte_at_or_below_the_maximum) {
  // The cap is the last byte of a page inside the arena. A three-page block that ends right on it
  // starts at arena_start + 0x120000, so an error of one page in the cap shows up in the address.
  const u64 limit = fw().arena_start() + 0x123000 - 1;
  u64 address = 0;
  efi_status status = 1;
  run([&] {
    u64 got = 0;
    status = alloc_pages_below(0x3000, &got, limit);
    address = got;
  });
  ASSERT_EQ(status, 0u);
  EXPECT_EQ(address + 0x3000 - 1, limit);
  EXPECT_EQ(fw().pages().at(address).pages, 3u);
  EXPECT_EQ(fw().pages().at(address).memory_type, efi_loader_data);
}

TEST_P(memory_map, a_maximum_below_one_page_allocates_nothing) {
  efi_status status = 1;
  run([&] {
    // 0x5555 is a marker: a refused call must leave the caller's address as it was. The maximum
    // 0xffe is one short of 0xfff, the last byte of the page at address 0, so no whole page fits
    // and the firmware is not asked at all.
    u64 address = 0x5555;
    status = alloc_pages_below(1, &address, 0xffe);
    EXPECT_EQ(address, 0x5555u);
  });
  EXPECT_EQ(status, efi_status_64::not_found);
  EXPECT_EQ(fw().count("AllocatePages"), 0u);
}

TEST_P(memory_map, page_counts_round_up) {
  struct size_case {
    u64 bytes, pages;
  };
  // The sizes sit on both sides of a page boundary: 0x1000 bytes are one page and 0x1001 are two.
  const size_case cases[] = {{1, 1}, {0x1000, 1}, {0x1001, 2}, {0x2fff, 3}};
  for (const auto& c : cases) {
    u64 address = 0;
    run([&] {
      u64 got = 0;
      ASSERT_EQ(alloc_pages_below(c.bytes, &got, ~u64{0}), 0u);
      address = got;
    });
    EXPECT_EQ(fw().pages().at(address).pages, c.pages) << c.bytes;
    // Releasing takes the same byte count as allocating and must round it the same way. Otherwise
    // 0x1001 bytes would take two pages and give back one, and the check for an empty page list
    // below would fail.
    run([&] { release_pages(c.bytes, address); });
    EXPECT_EQ(fw().calls_of("FreePages").back().args, (std::vector<u64>{address, c.pages})) << c.bytes;
    EXPECT_TRUE(fw().pages().empty());
  }
}

TEST_P(memory_map, releasing_0x1001_bytes_frees_two_pages_and_nothing_frees_nothing) {
  u64 address = 0;
  run([&] {
    u64 got = 0;
    ASSERT_EQ(alloc_pages_below(0x2000, &got, ~u64{0}), 0u);
    address = got;
    // A size of zero rounds to zero pages, and the call to the firmware is left out altogether.
    // The block therefore still exists for the second release.
    release_pages(0, address);
  });
  EXPECT_EQ(fw().count("FreePages"), 0u);
  // The block was allocated as 0x2000 bytes, but 0x1001 also rounds up to two pages, so this frees
  // all of it.
  run([&] { release_pages(0x1001, address); });
  EXPECT_EQ(fw().calls_of("FreePages").at(0).args, (std::vector<u64>{address, 2}));
  EXPECT_TRUE(fw().pages().empty());
}

// ---- alloc_pages_above ---------------------------------------------------------------------

class pages_above : public memory_map {
 protected:
  // Runs one search and hands back status and address. On failure the address is whatever the
  // callee left in a local that starts at 0, so a caller's own starting value does not survive.
  efi_status allocate(u64 size, u64 alignment, u64 minimum, u64* address) {
    efi_status status = 1;
    run([&] {
      u64 got = 0;
      status = alloc_pages_above(size, alignment, &got, minimum);
      *address = got;
    });
    return status;
  }
};

BOOT_FIRMWARE_WORD_SIZES(pages_above);

TEST_P(pages_above, takes_the_first_fitting_conventional_range) {
  // The built-in regions are dropped so that the map holds just the ranges listed here, in this
  // order. The search result then depends on nothing else.
  fw().clear_regions();
  fw().add_region(efi_loader_data, 0x100000, 0x100);                                   // not conventional
  // Conventional memory is still passed over when it is hot-pluggable, and likewise the next range
  // because it is marked specific-purpose.
  fw().add_region(efi_conventional_memory, 0x200000, 0x100, efi_memory_wb | efi_memory_hot_pluggable);
  fw().add_region(efi_conventional_memory, 0x300000, 0x100, efi_memory_wb | efi_memory_sp);
  fw().add_region(efi_conventional_memory, 0x400000, 0x2);                             // too small
  fw().add_region(efi_boot_services_data, 0x402000, 0x1);
  fw().add_region(efi_conventional_memory, 0x1000000, 0x800);
  u64 address = 0;
  // 0x5000 bytes need five pages, so the two-page range at 0x400000 is too small. The block is
  // placed at the bottom of the first range that fits and is then requested at that fixed address.
  ASSERT_EQ(allocate(0x5000, 0, 0, &address), 0u);
  EXPECT_EQ(address, 0x1000000u);
  EXPECT_EQ(fw().pages().at(address).pages, 5u);
  EXPECT_EQ(fw().page_requests.back().allocate_type, efi_allocate_address);
  EXPECT_TRUE(fw().pool().empty());  // the map it read is freed again
}

TEST_P(pages_above, specific_purpose_memory_serves_under_nosoftreserve) {
  fw().clear_regions();
  fw().add_region(efi_conventional_memory, 0x300000, 0x100, efi_memory_wb | efi_memory_sp);
  fw().add_region(efi_conventional_memory, 0x1000000, 0x800);
  u64 address = 0;
  // With this flag set, the specific-purpose attribute no longer rules a range out. The range at
  // 0x300000 comes first in the map and wins over the plain one behind it.
  opt_nosoftreserve = 1;
  ASSERT_EQ(allocate(0x1000, 0, 0, &address), 0u);
  EXPECT_EQ(address, 0x300000u);
}

TEST_P(pages_above, honours_the_minimum_and_the_alignment) {
  fw().clear_regions();
  fw().add_region(efi_conventional_memory, 0x100000, 0x1000);  // 0x100000 - 0x1100000
  struct case_t {
    u64 size, alignment, minimum, expected;
  };
  // Each start is the larger of range start and minimum, rounded up to the alignment. The 0x3000
  // row needs a real division, as it is not a power of two: 0x100000 / 0x3000 is 85 and a bit, and
  // 86 * 0x3000 is 0x102000. Rounding with a bit mask would give 0x100000, which is not a
  // multiple. In the last row the block covers 0x1000000 to 0x1100000, the exact end of the range.
  const case_t cases[] = {
      {0x1000, 0, 0x123456, 0x124000},          // alignment below a page counts as a page
      {0x1000, 2 * mib, 0x100000, 0x200000},
      {0x1000, 0x3000, 0x100000, 0x102000},     // any alignment rounds up
      {0x100000, mib, 0xf00001, 0x1000000},      // ends exactly at the top
  };
  for (const auto& c : cases) {
    u64 address = 0;
    ASSERT_EQ(allocate(c.size, c.alignment, c.minimum, &address), 0u) << std::hex << c.minimum;
    EXPECT_EQ(address, c.expected) << std::hex << c.minimum;
    // Gives the pages back so that each row searches the same free range.
    run([&] { release_pages(c.size, address); });
  }
  u64 address = 0;
  // The minimum rounds up to 0x1000000, and 2 MiB from there would end at 0x1200000, past the
  // range's end at 0x1100000. The bounds check has to use the aligned start, since the size alone
  // would fit the range.
  EXPECT_EQ(allocate(0x200000, 2 * mib, 0xf00000, &address), efi_status_64::not_found);
}

TEST_P(pages_above, a_refused_range_moves_on_to_the_next) {
  fw().clear_regions();
  fw().add_region(efi_conventional_memory, 0x100000, 0x10);
  fw().add_region(efi_conventional_memory, 0x1000000, 0x10);
  // Only the first request is refused. The map said the range was free, but the firmware has the
  // last word, so a refusal moves the search on instead of ending it.
  fw().fail("AllocatePages", efi_status_64::not_found);
  u64 address = 0;
  ASSERT_EQ(allocate(0x1000, 0, 0, &address), 0u);
  EXPECT_EQ(address, 0x1000000u);
  EXPECT_EQ(fw().count("AllocatePages"), 2u);
}

TEST_P(pages_above, nothing_fitting_is_not_found_and_frees_the_map) {
  fw().clear_regions();
  fw().add_region(efi_conventional_memory, 0x100000, 0x10);
  u64 address = 0x77;
  // 0x11000 bytes are 17 pages and the only range has 16. The map record read for the search must
  // be freed on this path as well as on success.
  EXPECT_EQ(allocate(0x11000, 0, 0, &address), efi_status_64::not_found);
  EXPECT_TRUE(fw().pool().empty());
  EXPECT_TRUE(fw().pages().empty());
}

TEST_P(pages_above, a_range_at_the_top_of_the_address_space_does_not_wrap) {
  fw().clear_regions();
  // The end of this range is 2^64, which is 0 in a u64. A check that compares against the computed
  // end would take the range for empty.
  fw().add_region(efi_conventional_memory, 0xfffffffffff00000ull, 0x100);  // ends exactly at 2^64
  u64 address = 0;
  ASSERT_EQ(allocate(0x1000, 0, 0, &address), 0u);
  EXPECT_EQ(address, 0xfffffffffff00000ull);
  // Rounding this minimum up to a page gives 2^64, which wraps to 0. Taken as an address, that
  // would satisfy the minimum wrongly.
  EXPECT_EQ(allocate(0x1000, 0, 0xfffffffffffff001ull, &address), efi_status_64::not_found);
  // The size is 0xfffffffffffff7ff, and rounding it up to whole pages overflows to zero. The
  // answer must be not found, rather than a request for no pages.
  EXPECT_EQ(allocate(~u64{0} - 0x800, 0, 0, &address), efi_status_64::not_found);
}

TEST_P(pages_above, a_descriptor_size_below_a_descriptor_describes_nothing) {
  // A stride of 0 or one shorter than a descriptor: no division by zero and
  // no read across descriptors (the sanitizers watch the pool block).
  for (const u64 stride : {u64{0}, u64{24}, u64{39}}) {
    fw().descriptor_size = stride;
    u64 address = 0;
    EXPECT_EQ(allocate(0x1000, 0, 0, &address), efi_status_64::not_found) << stride;
    EXPECT_EQ(fw().count("AllocatePages"), 0u) << stride;
    EXPECT_TRUE(fw().pool().empty()) << stride;
  }
}

TEST_P(pages_above, a_failed_map_is_returned) {
  // The search needs a map record first. When that cannot be allocated, its status is passed on
  // unchanged and no pages are requested.
  fw().fail("AllocatePool", efi_status_64::out_of_resources);
  u64 address = 0;
  EXPECT_EQ(allocate(0x1000, 0, 0, &address), efi_status_64::out_of_resources);
  EXPECT_EQ(fw().count("AllocatePages"), 0u);
}

// ---- leave_boot_services ------------------------------------------------------------------

struct callback_log {
  int runs = 0;
  // The values are copied in each run, because a retry reads the new map into the same record. A
  // saved pointer would show only the last reading.
  std::vector<u64> used_bytes;
  std::vector<u64> keys;
  efi_status answer = 0;
  int fail_on_run = 0;  // 1-based; 0: never
};

// Stands in for the caller's callback and gets its log through the untyped context pointer. The
// run counter goes up before it is compared, so runs count from 1 and a fail_on_run of 0 matches
// no run.
efi_status logging_callback(memory_map_record* map, void* context) {
  auto& log = *static_cast<callback_log*>(context);
  ++log.runs;
  log.used_bytes.push_back(map->used_bytes);
  log.keys.push_back(map->map_key);
  return log.runs == log.fail_on_run ? log.answer : efi_status_64::success;
}

// The hook is a plain function pointer without a context argument, so it can only reach its
// results through these globals. A test that uses it must reset the counter and set the firmware
// pointer first.
int hook_runs = 0;
unsigned map_reads_at_hook = 0;
fake::firmware* hook_firmware = nullptr;
void before_final_map_hook() {
  ++hook_runs;
  map_reads_at_hook = hook_firmware->count("GetMemoryMap");
}

class leaving : public memory_map {
 protected:
  // The result starts as a failure with no exit attempted, so neither field can look right by
  // accident.
  leave_boot_result leave(callback_log& log, void (*hook)() = nullptr) {
    leave_boot_result result{1, false};
    run([&] { result = leave_boot_services(fw().image_handle(), &log, logging_callback, hook); });
    return result;
  }
  // Returns 0 when no record is installed. Otherwise the table's address is looked up among the
  // live pool blocks, so a result above 0 means the record is both published and still allocated.
  u64 installed_record_bytes() {
    const auto table = fw().configuration_table(final_memory_map_table_guid);
    return table ? fw().pool().at(*table).bytes : 0;
  }
};

BOOT_FIRMWARE_WORD_SIZES(leaving);

TEST_P(leaving, takes_the_final_map_records_it_and_exits) {
  callback_log log;
  const leave_boot_result r = leave(log);
  EXPECT_EQ(r.status, 0u);
  EXPECT_TRUE(r.exit_boot_services_called);
  EXPECT_TRUE(fw().boot_services_exited);
  EXPECT_EQ(log.runs, 1);
  EXPECT_EQ(fw().count("ExitBootServices"), 1u);
  // The key handed to the firmware is the one the callback saw. The callback therefore worked on
  // the very map that was in force at the exit.
  EXPECT_EQ(fw().calls_of("ExitBootServices")[0].args, (std::vector<u64>{fw().image_handle(), log.keys[0]}));
  // The record stays installed and allocated for the kernel, and is the
  // map handed back.
  const auto table = fw().configuration_table(final_memory_map_table_guid);
  ASSERT_TRUE(table);
  EXPECT_EQ(fw().pool().size(), 1u);
  EXPECT_EQ(fw().pool().at(*table).memory_type, efi_acpi_reclaim_memory);
  EXPECT_EQ(r.final_map, phys_to_ptr<const memory_map_record>(*table));
  EXPECT_EQ(r.final_map->map_key, log.keys[0]);
}

TEST_P(leaving, a_refused_key_is_retried_once_with_a_fresh_map) {
  // The first exit attempt is refused as if the key were stale, and the changed map gives the
  // second reading a different size and key.
  fw().reject_exit_boot_services = 1;  // and the map gains a descriptor
  callback_log log;
  const leave_boot_result r = leave(log);
  EXPECT_EQ(r.status, 0u);
  EXPECT_TRUE(r.exit_boot_services_called);
  EXPECT_TRUE(fw().boot_services_exited);
  EXPECT_EQ(log.runs, 2);
  ASSERT_EQ(log.used_bytes.size(), 2u);
  // One more descriptor adds 48 bytes. It fits without a new buffer because the record was
  // allocated with slack for 32.
  EXPECT_EQ(log.used_bytes[1], log.used_bytes[0] + 48);
  EXPECT_NE(log.keys[1], log.keys[0]);
  EXPECT_EQ(fw().count("ExitBootServices"), 2u);
  EXPECT_EQ(fw().count("GetMemoryMap"), 3u);  // probe, read, read again into the same record
  // Once ExitBootServices has been called, UEFI lets a loader use little more than the memory map
  // call and another exit attempt. The retry must therefore reuse the record it has and not touch
  // the pool.
  EXPECT_EQ(fw().count("AllocatePool"), 1u);
  EXPECT_EQ(fw().pool().size(), 1u);
  // The map handed back is the second reading, in the same record.
  ASSERT_NE(r.final_map, nullptr);
  EXPECT_EQ(fw().configuration_table(final_memory_map_table_guid), ptr_to_phys(r.final_map));
  EXPECT_EQ(r.final_map->used_bytes, log.used_bytes[1]);
  EXPECT_EQ(r.final_map->map_key, log.keys[1]);
}

TEST_P(leaving, the_second_answer_is_final) {
  // Both attempts are refused. There is no third, and the status of the second is returned.
  fw().reject_exit_boot_services = 2;
  callback_log log;
  const leave_boot_result r = leave(log);
  EXPECT_EQ(r.status, efi_status_64::invalid_parameter);
  EXPECT_TRUE(r.exit_boot_services_called);
  EXPECT_EQ(log.runs, 2);
  EXPECT_EQ(fw().count("ExitBootServices"), 2u);
  EXPECT_TRUE(fw().configuration_table(final_memory_map_table_guid));  // left in place
  EXPECT_EQ(r.final_map, nullptr);
}

TEST_P(leaving, other_first_failures_are_not_retried) {
  for (const efi_status failure : {efi_status_64::device_error, efi_status_64::unsupported}) {
    // Fresh firmware for each failure, so the call counts below start from zero.
    restart_firmware();
    fw().fail("ExitBootServices", failure);
    callback_log log;
    const leave_boot_result r = leave(log);
    EXPECT_EQ(r.status, failure);
    EXPECT_TRUE(r.exit_boot_services_called);
    EXPECT_EQ(log.runs, 1);
    EXPECT_EQ(fw().count("ExitBootServices"), 1u);
    // The probe and one read. Only a refused key leads to another reading; a repeated attempt
    // after any other error would show up as a third call here.
    EXPECT_EQ(fw().count("GetMemoryMap"), 2u);
    EXPECT_GT(installed_record_bytes(), 0u);
    EXPECT_EQ(r.final_map, nullptr);
  }
}

TEST_P(leaving, a_failing_callback_undoes_the_record_before_exit_boot_services) {
  callback_log log;
  // The callback fails on its first run, while the boot services are still fully usable. That is
  // why the record can be both freed and removed here, unlike after an exit attempt.
  log.fail_on_run = 1;
  log.answer = efi_status_64::buffer_too_small;
  const leave_boot_result r = leave(log);
  EXPECT_EQ(r.status, efi_status_64::buffer_too_small);
  EXPECT_FALSE(r.exit_boot_services_called);
  EXPECT_EQ(fw().count("ExitBootServices"), 0u);
  EXPECT_FALSE(fw().configuration_table(final_memory_map_table_guid));
  EXPECT_TRUE(fw().pool().empty());
  EXPECT_EQ(r.final_map, nullptr);
}

// Two ways to fail between the exit attempts: the callback on its second run, and the repeated map
// read. In both, the pool and the table must stay untouched, and the result must say that the exit
// had been attempted, so that the caller does not go on using boot services.
TEST_P(leaving, failures_after_a_refused_key_touch_nothing_but_the_map) {
  {
    fw().reject_exit_boot_services = 1;
    callback_log log;
    log.fail_on_run = 2;
    log.answer = efi_status_64::aborted;
    const leave_boot_result r = leave(log);
    EXPECT_EQ(r.status, efi_status_64::aborted);
    EXPECT_TRUE(r.exit_boot_services_called);
    EXPECT_EQ(fw().count("ExitBootServices"), 1u);
    EXPECT_EQ(fw().count("FreePool"), 0u);
    EXPECT_EQ(fw().count("InstallConfigurationTable"), 1u);
    EXPECT_EQ(r.final_map, nullptr);
  }
  restart_firmware();
  {
    fw().reject_exit_boot_services = 1;
    // The third map call is the reread, after the probe and the first read. The callback therefore
    // has run once only.
    fw().fail("GetMemoryMap", efi_status_64::device_error, 3);
    callback_log log;
    const leave_boot_result r = leave(log);
    EXPECT_EQ(r.status, efi_status_64::device_error);
    EXPECT_TRUE(r.exit_boot_services_called);
    EXPECT_EQ(log.runs, 1);
    EXPECT_EQ(fw().count("ExitBootServices"), 1u);
    EXPECT_EQ(fw().count("FreePool"), 0u);
    EXPECT_EQ(r.final_map, nullptr);
  }
}

TEST_P(leaving, a_failed_final_map_is_returned_before_exit_boot_services) {
  // Without a record there is nothing to show the callback, so it does not run and the exit is not
  // attempted. The caller can still use the boot services.
  fw().fail("AllocatePool", efi_status_64::out_of_resources);
  callback_log log;
  const leave_boot_result r = leave(log);
  EXPECT_EQ(r.status, efi_status_64::out_of_resources);
  EXPECT_FALSE(r.exit_boot_services_called);
  EXPECT_EQ(log.runs, 0);
  EXPECT_TRUE(fw().pool().empty());
  EXPECT_EQ(r.final_map, nullptr);
}

TEST_P(leaving, the_dma_shutdown_runs_before_the_final_map) {
  hook_runs = 0;
  hook_firmware = &fw();
  callback_log log;
  EXPECT_EQ(leave(log, before_final_map_hook).status, 0u);
  EXPECT_EQ(hook_runs, 1);
  // Zero map calls means the hook ran before even the probe. Anything it changes in memory is thus
  // already part of the map, and cannot make the key stale.
  EXPECT_EQ(map_reads_at_hook, 0u);
  // The firmware object belongs to this test's fixture, so the global must not keep pointing at
  // it.
  hook_firmware = nullptr;
}

// ---- record_uefi_handoff -------------------------------------------------------------------

TEST_P(leaving, record_uefi_handoff_writes_the_final_map_into_the_block) {
  // Forces a second reading, so the callback writes the block twice and the later values have to
  // win.
  fw().reject_exit_boot_services = 1;
  auto* block = phys_to_ptr<handoff_block>(fw().alloc_data(sizeof(handoff_block)));
  // The fill pattern makes untouched bytes visible. High halves expected to be 0 must really be
  // written, and the e820 count checked at the end must still hold 0x5a.
  std::memset(block, 0x5a, sizeof *block);
  exit_boot_context context = make_exit_boot_context(block);
  EXPECT_EQ(context.info, &block->uefi);
  // The kernel finds this part of the block by its fixed offset, so moving a field in front of it
  // would break the handoff without any compile error.
  EXPECT_EQ(ptr_to_phys(context.info) - ptr_to_phys(block), 0x1c0u);
  leave_boot_result r{1, false};
  run([&] { r = leave_boot_services(fw().image_handle(), &context, record_uefi_handoff, nullptr); });
  ASSERT_EQ(r.status, 0u);

  const auto table = fw().configuration_table(final_memory_map_table_guid);
  ASSERT_TRUE(table);
  const auto* map = phys_to_ptr<const memory_map_record>(*table);
  const uefi_handoff_info& info = block->uefi;
  // The tag is four characters without a terminator, hence the explicit length. It tells the
  // kernel which word size the firmware has.
  EXPECT_EQ(std::string(info.loader_tag, 4), w64() ? "EL64" : "EL32");
  EXPECT_EQ(info.system_table_lo, static_cast<u32>(fw().system_table()));
  EXPECT_EQ(info.system_table_hi, static_cast<u32>(fw().system_table() >> 32));
  if (!w64()) {
    EXPECT_EQ(info.system_table_hi, 0u);
    EXPECT_EQ(info.memory_map_hi, 0u);
  }
  EXPECT_EQ(info.descriptor_size, 48u);
  EXPECT_EQ(info.descriptor_version, 1u);
  // The block points at the descriptors themselves, not at the record header in front of them. The
  // address is split into two 32-bit halves, as with the system table above.
  const u64 descriptors = ptr_to_phys(map->descriptors);
  EXPECT_EQ(info.memory_map_lo, static_cast<u32>(descriptors));
  EXPECT_EQ(info.memory_map_hi, static_cast<u32>(descriptors >> 32));
  // The second reading's size, after the map changed.
  EXPECT_EQ(info.memory_map_bytes, map->used_bytes);
  EXPECT_EQ(map->used_bytes, fw().regions().size() * 48);
  // Nothing else in the block changed.
  EXPECT_EQ(block->e820_used, 0x5a);
}

TEST(memory_map_record_layout, matches_what_the_kernel_reads) {
  // The record is read by other code through the configuration table, so its header size is a
  // binary contract. Here it is pinned as a number, without firmware and for both word sizes at
  // once.
  EXPECT_EQ(sizeof(memory_map_record), 0x28u);
  EXPECT_EQ(memory_map_slack_descriptors, 32u);
}

}  // namespace
}  // namespace boot
