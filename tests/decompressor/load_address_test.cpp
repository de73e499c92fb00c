// The load-address choice over a simulated machine: the block, its E820
// map, UEFI memory maps, placement-window records and command lines live in
// host memory (their host addresses stand in for physical ones); the memory
// ranges they describe are only computed with, never touched.
#include "boot/decompressor/load_address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "boot/runtime/placement_random.h"
#include "boot/decompressor/placement_regions.h"
#include "boot/runtime/extract.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "boot/uefi/boot_options.h"
#include "tests/decompressor/placement_model.h"
#include "tests/fake/fake_machine.h"
#include "tests/support/block_builder.h"
#include "tests/support/low_memory.h"
#include "tests/support/runtime_fixture.h"
#include "tests/support/serial_capture.h"

namespace boot {
namespace {

constexpr u64 KiB = 1024;
constexpr u64 MiB = 1024 * KiB;
constexpr u64 GiB = 1024 * MiB;
// This is 74 MiB, a whole number of 2 MiB slots. An area of n MiB that starts on a slot boundary
// therefore offers 1 + (n - 74) / 2 slots, the form most expected counts below take.
constexpr u64 kernel_area = 0x4a00000;
// About 74.96 MiB, so slightly more than the kernel area and not a multiple of 2 MiB. An image at
// 16 MiB ends just below 91 MiB, which makes 92 MiB the first slot address after it.
constexpr u64 footprint = 0x4af7000;

using test::halt_on_serial;
using test::warning_on_serial;

const std::string nokaslr_warning = warning_on_serial("KASLR disabled: 'nokaslr' on cmdline.");
const std::string invalid_warning = warning_on_serial("Invalid physical address chosen!\n");
const std::string no_region_warning =
    warning_on_serial("Physical KASLR disabled: no suitable memory region!");
const std::string repeated_1g_warning = warning_on_serial("Repeatedly set hugeTLB page size of 1G!\n");
const std::string hugepages_warning = warning_on_serial("Failed to parse hugepages= boot parameter\n");

// The two addresses go in as proposals and come back as the choice, so a value equal to its
// proposal means that the pick left it alone.
struct pick_result {
  u64 output;
  u64 virtual_address;
  std::string serial;
  bool halted;
};

class load_address_test : public test::runtime_test {
 protected:
  // Tests with several cases call this again by hand in mid-test. Each call frees the previous
  // block and installs an empty one, so E820 entries, records, the command line and UEFI fields
  // have to be put in again afterwards, and the two option flags set again.
  void SetUp() override {
    test::runtime_test::SetUp();
    block_ = test::zeroed_block();
    current_handoff_block = block_.get();
    block_->header_copy.boot_footprint = footprint;
    cmdline_.reset();
    bump_heap_setup();
    test::enable_serial_console();
    use_rdrand(true);
    opt_nosoftreserve = 0;
    five_level_active = 0;
  }
  void TearDown() override {
    opt_nosoftreserve = 0;
    five_level_active = 0;
  }

  // Bit 30 of ECX in CPUID leaf 1 announces RDRAND. EDX is 0 either way, so the time-stamp counter
  // is never announced, and turning RDRAND off leaves neither of the two.
  void use_rdrand(bool on) {
    fake::set_cpuid(0, 0, 1, 0, 0, 0);
    fake::set_cpuid(1, 0, 0, 0, on ? 1u << 30 : 0, 0);
  }


  void add_e820(u64 base, u64 length, u32 type = AddressRangeMemory) {
    test::add_e820(*block_, base, length, type);
  }

  // With the defaults the input and the output are both 16 MiB. The running image then covers the
  // proposed output, no slot can start there, and a result of 16 MiB can only mean that the
  // physical choice was given up.
  pick_result pick(u64 input = 16 * MiB, u64 output = 16 * MiB, u64 size = kernel_area,
                   u64 virtual_address = 16 * MiB) {
    pick_result r{output, virtual_address, "", false};
    // The pick writes straight into r through the two pointers, so the addresses in r are valid
    // even when the call halts part way.
    const test::halt_result h =
        test::run_until_halt([&] { pick_load_addresses(input, &r.output, size, &r.virtual_address); });
    r.serial = h.serial;
    r.halted = h.halted;
    return r;
  }

  // What placement_random_u64 answered for the RDRAND value `v`, recomputed
  // on the block as the call left it (nothing writes the block after the
  // placement flag).
  u64 random_for(u64 v) {
    // This replaces the whole queue of RDRAND values, so it may only be used once the pick under
    // test is over.
    fake::machine.rdrand_values = {v};
    return placement_random_u64("again");
  }

  std::unique_ptr<handoff_block> block_;
  test::block_cmdline cmdline_;
};

// ---- The switch, the flag and the avoid entries ----------------------------------

TEST_F(load_address_test, nokaslr_as_a_whole_word) {
  // The word counts wherever it stands, even after "--", where the option pass has already stopped
  // (see "-- mem=4G" in option_table). A longer word that merely contains it does not count.
  struct word_case {
    const char* cmdline;
    bool disables;
  };
  const word_case cases[] = {
      {"nokaslr", true},
      {"root=/dev/sda1 nokaslr quiet", true},
      {"console=ttyS0 -- nokaslr", true},
      {"nokaslrx", false},
      {"xnokaslr", false},
      {"root=/dev/sda1", false},
  };
  for (const word_case& c : cases) {
    SCOPED_TRACE(c.cmdline);
    SetUp();
    add_e820(0, 8 * GiB);
    cmdline_.put(*block_, c.cmdline);
    // 0x1234 is below 16 MiB and not aligned, so no random choice can produce it. Finding it again
    // proves that the virtual address was not written.
    const pick_result r = pick(16 * MiB, 16 * MiB, kernel_area, 0x1234);
    EXPECT_FALSE(r.halted);
    if (c.disables) {
      EXPECT_EQ(r.serial, nokaslr_warning);
      EXPECT_EQ(r.output, 16 * MiB);
      EXPECT_EQ(r.virtual_address, 0x1234u);
      EXPECT_EQ(block_->header_copy.boot_state_flags & boot_state_placement_randomised, 0);
      // An empty first entry shows that the pick returned before it filled in the avoid list.
      EXPECT_EQ(placement_avoid[0].size, 0u);
    } else {
      EXPECT_EQ(r.serial, "");
      // The image itself occupies 16 MiB and is avoided, so a real choice always differs from the
      // proposal.
      EXPECT_NE(r.output, 16 * MiB);
      EXPECT_NE(block_->header_copy.boot_state_flags & boot_state_placement_randomised, 0);
    }
  }
}

// The list has fixed places: 0 for the image, 1 for the initrd, 2 for the command line, 3 for the
// block and 4 to 7 for "memmap=" regions. A source that is absent leaves its entry with size 0 and
// the others do not move up.
TEST_F(load_address_test, avoid_entries_without_a_command_line) {
  add_e820(0, 8 * GiB);
  set_block_initrd_address(*block_, 0x130000000);
  set_block_initrd_bytes(*block_, 0x800000);
  const pick_result r = pick(20 * MiB, 32 * MiB);
  EXPECT_EQ(r.serial, "");
  EXPECT_EQ(placement_avoid[0].start, 20 * MiB);
  // The span runs from the input to the end of the footprint at the output, which covers both
  // places and the gap between them. Here it starts at 20 MiB and is 12 MiB + 0x4af7000 =
  // 0x56f7000 bytes long.
  EXPECT_EQ(placement_avoid[0].size, 32 * MiB + footprint - 20 * MiB);
  EXPECT_EQ(placement_avoid[1].start, 0x130000000u);
  EXPECT_EQ(placement_avoid[1].size, 0x800000u);
  EXPECT_EQ(placement_avoid[2].start, 0u);
  EXPECT_EQ(placement_avoid[2].size, 0u);
  EXPECT_EQ(placement_avoid[3].start, ptr_to_phys(block_.get()));
  EXPECT_EQ(placement_avoid[3].size, 4096u);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(placement_avoid[i].size, 0u);
  EXPECT_EQ(placement_limit, u64{1} << 46);
  EXPECT_NE(block_->header_copy.boot_state_flags & boot_state_placement_randomised, 0);
  // The count of live heap allocations is back at zero, so the pick leaves nothing allocated
  // behind.
  EXPECT_EQ(bump_heap_live, 0);
}

TEST_F(load_address_test, command_line_is_avoided_with_its_nul) {
  add_e820(0, 8 * GiB);
  cmdline_.put(*block_, "console=ttyS0,115200 quiet");
  pick();
  EXPECT_EQ(placement_avoid[2].start, cmdline_.address());
  // The text has 26 characters, so the entry covers 27 bytes.
  EXPECT_EQ(placement_avoid[2].size, std::strlen("console=ttyS0,115200 quiet") + 1);
}

TEST_F(load_address_test, long_command_line_only_first_2047_bytes) {
  add_e820(0, 8 * GiB);
  // The space falls at offset 2044, "m" at 2045 and "e" at 2046, the last of the 2047 bytes kept.
  // The option is never seen whole, so the limit stays at 2^46, and the avoided size is 2047 + 1.
  std::string text(2044, 'a');
  text += " mem=4G";  // cut after "me"
  cmdline_.put(*block_, text);
  pick();
  EXPECT_EQ(placement_avoid[2].size, 2048u);
  EXPECT_EQ(placement_limit, u64{1} << 46);

  SetUp();
  add_e820(0, 8 * GiB);
  std::string fits(2035, 'a');
  fits += " mem=4G";  // ends at byte 2042
  // The trailing spaces take the line to 2142 characters, so it is still cut. The option ends
  // before the cut and has to take effect all the same.
  cmdline_.put(*block_, fits + std::string(100, ' '));
  pick();
  EXPECT_EQ(placement_limit, 4 * GiB);
}

// The width limit must not interfere here. It takes both 5-level paging and a processor of 52
// physical bits to reach 2^52.
TEST_F(load_address_test, five_level_paging_raises_the_limit) {
  add_e820(0, 8 * GiB);
  five_level_active = 1;
  pick();
  EXPECT_EQ(placement_limit, u64{1} << 52);
}

// ---- The option pass -------------------------------------------------------------------

struct option_case {
  const char* cmdline;
  // The expected placement_limit. Each valid size can only lower it: "mem=8G mem=4G mem=16G" ends
  // at 4 GiB.
  u64 limit;
  std::vector<mem_range> regions;  // placement_avoid[4..]
  // True when one "memmap=" list still has entries left once the four region places are full. A
  // separate "memmap=" that starts when they are already full is skipped without setting it.
  bool overflow;
  // The expected huge_pages_to_keep. A "hugepages=" count is taken only while the latest
  // "hugepagesz=" says 1 GiB, and a later valid count replaces an earlier one.
  u64 huge_pages;
  std::string warnings;  // printed by the pass
};

// Each row runs one command line through the whole pick and checks what the option pass left in
// the globals, what it printed and whether the physical choice still took place.
TEST_F(load_address_test, option_table) {
  const u64 top46 = u64{1} << 46;
  // Order matters in several rows. "mem=0" or an empty "mem=" ends the pass, so a "memmap=64G"
  // after it is lost while one before it counts. A lone "--" also ends it, but "--=x" does not.
  // Within a "memmap=" list, "exactmap" or an unreadable entry drops the rest of that list.
  // "16M$0" starts at address 0 and so acts as a limit of 16 MiB, while "1G@4G" changes nothing.
  const std::vector<option_case> cases = {
      {"mem=0 memmap=64G", top46, {}, false, 0, ""},
      {"memmap=64G mem=0", 64 * GiB, {}, false, 0, ""},
      {"mem= memmap=64G", top46, {}, false, 0, ""},
      {"mem=nopentium", top46, {}, false, 0, ""},
      {"mem=4G", 4 * GiB, {}, false, 0, ""},
      {"mem=8G mem=4G mem=16G", 4 * GiB, {}, false, 0, ""},
      {"mem", top46, {}, false, 0, ""},
      {"memmap=64G", 64 * GiB, {}, false, 0, ""},
      {"memmap=1G@4G", top46, {}, false, 0, ""},
      {"memmap=16M#256M", top46, {{256 * MiB, 16 * MiB}}, false, 0, ""},
      {"memmap=16M$0x10000000", top46, {{256 * MiB, 16 * MiB}}, false, 0, ""},
      {"memmap=16M!256M", top46, {{256 * MiB, 16 * MiB}}, false, 0, ""},
      {"memmap=16M$0", 16 * MiB, {}, false, 0, ""},
      {"memmap=exactmap,1G#4G", top46, {}, false, 0, ""},
      {"memmap=x", top46, {}, false, 0, ""},
      {"memmap=x,1G#4G", top46, {}, false, 0, ""},
      {"memmap", top46, {}, false, 0, ""},
      {"memmap=0", top46, {}, false, 0, ""},
      {"memmap=2G,1M#3G", 2 * GiB, {{3 * GiB, 1 * MiB}}, false, 0, ""},
      {"memmap=8G memmap=4G memmap=16G", 4 * GiB, {}, false, 0, ""},
      {"memmap=1M#2G,2M#3G,3M#4G,4M#5G", top46,
       {{2 * GiB, 1 * MiB}, {3 * GiB, 2 * MiB}, {4 * GiB, 3 * MiB}, {5 * GiB, 4 * MiB}}, false, 0,
       ""},
      {"memmap=1M#2G,2M#3G,3M#4G,4M#5G,5M#6G", top46,
       {{2 * GiB, 1 * MiB}, {3 * GiB, 2 * MiB}, {4 * GiB, 3 * MiB}, {5 * GiB, 4 * MiB}}, true, 0,
       ""},
      {"memmap=1M#2G,2M#3G,3M#4G,4M#5G,1G", top46,
       {{2 * GiB, 1 * MiB}, {3 * GiB, 2 * MiB}, {4 * GiB, 3 * MiB}, {5 * GiB, 4 * MiB}}, true, 0,
       ""},
      {"memmap=1M#2G memmap=2M#3G memmap=3M#4G memmap=4M#5G memmap=5M#6G", top46,
       {{2 * GiB, 1 * MiB}, {3 * GiB, 2 * MiB}, {4 * GiB, 3 * MiB}, {5 * GiB, 4 * MiB}}, false, 0,
       ""},
      {"memmap=1M#2G,2M#3G,3M#4G memmap=4M#5G,5M#6G", top46,
       {{2 * GiB, 1 * MiB}, {3 * GiB, 2 * MiB}, {4 * GiB, 3 * MiB}, {5 * GiB, 4 * MiB}}, true, 0,
       ""},
      {"memmap=1M#2G memmap=2M#3G memmap=3M#4G memmap=4M#5G memmap=32G", top46,
       {{2 * GiB, 1 * MiB}, {3 * GiB, 2 * MiB}, {4 * GiB, 3 * MiB}, {5 * GiB, 4 * MiB}}, false, 0,
       ""},
      {"hugepagesz=2M hugepages=4", top46, {}, false, 0, ""},
      {"hugepagesz=1G hugepages=4", top46, {}, false, 4, ""},
      {"hugepagesz=1024M hugepages=0x3", top46, {}, false, 3, ""},
      {"hugepages=4 hugepagesz=1G", top46, {}, false, 0, ""},
      {"hugepagesz=1G hugepagesz=2M hugepages=4", top46, {}, false, 0, ""},
      {"hugepagesz=1G hugepages=4 hugepages=2", top46, {}, false, 2, ""},
      {"hugepagesz=1G hugepagesz=1G", top46, {}, false, 0, repeated_1g_warning},
      {"hugepagesz=1G hugepagesz=1G hugepagesz=1G hugepages=1", top46, {}, false, 1,
       repeated_1g_warning + repeated_1g_warning},
      {"hugepagesz=1G hugepages=4x", top46, {}, false, 0, hugepages_warning},
      {"hugepagesz=1G hugepages=3 hugepages=", top46, {}, false, 3, hugepages_warning},
      {"hugepagesz=1G hugepages hugepages=5", top46, {}, false, 5, ""},
      {"-- mem=4G", top46, {}, false, 0, ""},
      {"mem=4G -- mem=1G", 4 * GiB, {}, false, 0, ""},
      {"--=x mem=4G", 4 * GiB, {}, false, 0, ""},
      {"  \t mem=4G", 4 * GiB, {}, false, 0, ""},
      {"root=/dev/sda1 mem=4G quiet memmap=64M#1G", 4 * GiB, {{1 * GiB, 64 * MiB}}, false, 0, ""},
      {"\"mem=4G\"", 4 * GiB, {}, false, 0, ""},
  };
  for (const option_case& c : cases) {
    SCOPED_TRACE(c.cmdline);
    SetUp();
    // No whole 1 GiB page inside: the count of pages to keep stays as parsed.
    add_e820(0, 1 * GiB);
    cmdline_.put(*block_, c.cmdline);
    const pick_result r = pick();
    EXPECT_FALSE(r.halted);
    EXPECT_EQ(placement_limit, c.limit);
    EXPECT_EQ(memmap_region_count, c.regions.size());
    for (size_t i = 0; i < c.regions.size(); ++i) {
      EXPECT_EQ(placement_avoid[4 + i].start, c.regions[i].start) << i;
      EXPECT_EQ(placement_avoid[4 + i].size, c.regions[i].size) << i;
    }
    // The places beyond the expected regions must still be empty, since a stale size there would
    // take memory away from the choice.
    for (size_t i = c.regions.size(); i < 4; ++i) EXPECT_EQ(placement_avoid[4 + i].size, 0u);
    EXPECT_EQ(memmap_overflow, c.overflow);
    EXPECT_EQ(huge_pages_to_keep, c.huge_pages);
    // With a limit that leaves no room, or a "memmap" list too long, the
    // physical choice is abandoned without looking at memory.
    const bool abandoned = c.overflow || c.limit < 16 * MiB + kernel_area;
    EXPECT_EQ(r.serial, c.warnings + (abandoned ? no_region_warning : ""));
    // Both sides are booleans, so this checks two things at once: an abandoned choice keeps the
    // proposal, and any other choice moves away from it.
    EXPECT_EQ(r.output == 16 * MiB, abandoned);
    EXPECT_EQ(slot_area_count == 0, abandoned);
    // The command line itself is never changed, and the copy is released.
    EXPECT_EQ(std::string(cmdline_.c_str()), c.cmdline);
    EXPECT_EQ(bump_heap_live, 0);
  }
}

TEST_F(load_address_test, huge_pages_are_held_back) {
  // This memory holds three whole 1 GiB pages, at 1, 2 and 3 GiB. The first two are kept for huge
  // pages, which leaves the part below 1 GiB and the 1.5 GiB from 3 GiB up.
  add_e820(0, 4 * GiB + 512 * MiB);
  cmdline_.put(*block_, "hugepagesz=1G hugepages=2");
  pick();
  // The count goes down as pages are set aside, so zero means that both were found.
  EXPECT_EQ(huge_pages_to_keep, 0u);
  ASSERT_EQ(slot_area_count, 2u);
  EXPECT_EQ(slot_areas[0].address, 92 * MiB);  // after the image span
  // From 92 MiB to 1 GiB there are 932 MiB, which gives 1 + 858 / 2 = 430 slots.
  EXPECT_EQ(slot_areas[0].count, 1 + (1024 - 92 - 74) / 2);
  EXPECT_EQ(slot_areas[1].address, 3 * GiB);
  // From 3 GiB to 4.5 GiB there are 1536 MiB, which gives 1 + 1462 / 2 = 732 slots.
  EXPECT_EQ(slot_areas[1].count, 1 + (1536 - 74) / 2);
}

TEST_F(load_address_test, memmap_regions_are_avoided) {
  // Only [16 MiB, 512 MiB) and [3.5 GiB, 4 GiB) are left, less the image.
  for (u64 v = 1; v < 40; ++v) {
    SetUp();
    add_e820(0, 4 * GiB);
    // The size comes before the sign and the start after it, so this takes out [512 MiB, 3.5 GiB).
    cmdline_.put(*block_, "memmap=3G#512M");
    // The multiplication turns the small counter into values that also differ in their high bits.
    // The second value feeds the virtual choice, which is not checked here.
    fake::machine.rdrand_values = {v * 0x9e3779b97f4a7c15ull, 0};
    const pick_result r = pick();
    EXPECT_TRUE((r.output + kernel_area <= 512 * MiB && r.output >= 16 * MiB + footprint) ||
                r.output >= 3584 * MiB)
        << std::hex << r.output;
  }
}

TEST_F(load_address_test, heap_exhausted_for_the_copy_halts) {
  add_e820(0, 8 * GiB);
  cmdline_.put(*block_, "quiet");
  // Four bytes cannot hold the six of "quiet" and its NUL. The pick must stop here, because
  // without the copy it cannot read the options that restrict the choice.
  bump_heap_end = bump_heap_start + 4;
  const pick_result r = pick();
  EXPECT_TRUE(r.halted);
  EXPECT_EQ(r.serial, halt_on_serial("Failed to allocate space for tmp_cmdline"));
}

// ---- The physical choice -----------------------------------------------------------------

TEST_F(load_address_test, chosen_slot_is_the_random_one) {
  // The values cover a tiny number, an ordinary one, all bits set and only the top bit set, so a
  // signed or narrowed remainder would give a different slot.
  for (u64 v : {u64{1}, u64{0xdeadbeef}, ~u64{0}, u64{0x8000000000000000u}}) {
    SCOPED_TRACE(v);
    SetUp();
    add_e820(0, 640 * KiB);
    add_e820(1 * MiB, 3 * GiB);
    add_e820(3 * GiB, 1 * GiB, AddressRangeReserved);
    add_e820(4 * GiB, 12 * GiB);
    // The pick draws twice, first for the physical slot and then for the virtual one. Making the
    // two values differ reveals a swapped order.
    fake::machine.rdrand_values = {v, v ^ 1};
    const pick_result r = pick(16 * MiB, 16 * MiB);
    EXPECT_EQ(r.serial, "");
    ASSERT_GT(slot_total, 0u);
    // The random number modulo the total is an index that counts slots across all the areas, in
    // the order in which they were found.
    EXPECT_EQ(r.output, slot_address(random_for(v) % slot_total));
    // The window above 16 MiB is 0x3f000000 bytes, or 1008 MiB. With 74 MiB for the kernel that
    // gives 934 / 2 + 1 = 468 slots.
    const u64 slots = ((0x3f000000 - kernel_area) >> 21) + 1;
    EXPECT_EQ(r.virtual_address, 16 * MiB + (random_for(v ^ 1) % slots) * 2 * MiB);
  }
}

// The minimum is the proposed output, at most 512 MiB, and the image span
// from the input (here the output itself) is avoided as well.
TEST_F(load_address_test, minimum_from_the_proposed_output) {
  struct minimum_case {
    u64 output;
    u64 first_slot;
  };
  // The rows at 586 and 584 MiB stand on either side of a boundary. Between the minimum of 512 MiB
  // and an image at 586 MiB there are exactly 74 MiB, enough for one slot. At 584 MiB only 72 MiB
  // remain, so the first slot comes after the image, at 658.96 MiB rounded up to 660.
  const minimum_case cases[] = {
      {3 * GiB, 512 * MiB},
      {600 * MiB, 512 * MiB},
      {586 * MiB, 512 * MiB},
      {584 * MiB, 660 * MiB},  // 584 MiB + footprint, rounded up
      {16 * MiB, 92 * MiB},
      {0x1100000, 92 * MiB},  // 17 MiB + footprint, rounded up
  };
  for (const minimum_case& c : cases) {
    SCOPED_TRACE(c.output);
    SetUp();
    add_e820(0, 64 * GiB);
    pick(c.output, c.output);
    ASSERT_GE(slot_area_count, 1u);
    EXPECT_EQ(slot_areas[0].address, c.first_slot);
  }
}

TEST_F(load_address_test, no_free_memory_prints_both_warnings) {
  add_e820(0, 640 * KiB);
  // This memory ends at 16 MiB, exactly where the minimum begins, so it is usable by type but
  // offers no slot.
  add_e820(1 * MiB, 15 * MiB);
  add_e820(16 * MiB, 8 * GiB, AddressRangeReserved);
  // The virtual address starts at 0, outside its window, so the bounds below prove that it was
  // chosen even though the physical choice failed.
  const pick_result r = pick(16 * MiB, 16 * MiB, kernel_area, 0);
  // The order is fixed: the first warning comes from a walk over memory that found no slot, the
  // second from giving up the physical choice.
  EXPECT_EQ(r.serial, invalid_warning + no_region_warning);
  EXPECT_EQ(r.output, 16 * MiB);
  EXPECT_GE(r.virtual_address, 16 * MiB);
  EXPECT_LE(r.virtual_address, 0x3b600000u);
  EXPECT_NE(block_->header_copy.boot_state_flags & boot_state_placement_randomised, 0)
      << "the flag stays set";
}

TEST_F(load_address_test, empty_map_prints_both_warnings) {
  const pick_result r = pick();
  EXPECT_EQ(r.serial, invalid_warning + no_region_warning);
  EXPECT_EQ(r.output, 16 * MiB);
}

TEST_F(load_address_test, limit_leaving_no_room_offers_nothing) {
  add_e820(0, 8 * GiB);
  // The first slot would need 16 + 74 = 90 MiB. This is known before any memory is looked at, so
  // only the second warning appears, unlike in the two tests above.
  cmdline_.put(*block_, "mem=80M");
  const pick_result r = pick();
  EXPECT_EQ(r.serial, no_region_warning);
  EXPECT_EQ(slot_area_count, 0u);
  EXPECT_EQ(r.output, 16 * MiB);
}

TEST_F(load_address_test, without_rdrand_or_tsc_the_timer_decides) {
  use_rdrand(false);
  // Port 0x40 is the data port of counter 0 in the 8254 timer. Giving it a fixed answer keeps the
  // run repeatable.
  fake::machine.port_reader = [](u16 port, int) -> u32 { return port == 0x40 ? 0x12 : 0xff; };
  add_e820(0, 8 * GiB);
  const pick_result r = pick();
  EXPECT_EQ(r.serial, "");
  // The exact slot is not recomputed here. It is enough that a slot other than the image's own was
  // chosen, on a 2 MiB boundary.
  EXPECT_NE(r.output, 16 * MiB);
  EXPECT_EQ(r.output % (2 * MiB), 0u);
}

// ---- The virtual choice -------------------------------------------------------------------

TEST_F(load_address_test, virtual_address_in_the_window) {
  u64 highest = 0;
  // The fixed seed makes all 400 rounds the same on every run.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 400; ++i) {
    SetUp();
    add_e820(0, 8 * GiB);
    const u64 v = rng();
    // The first value is used up by the physical choice, so v is the one that decides the virtual
    // address.
    fake::machine.rdrand_values = {rng(), v};
    const pick_result r = pick();
    const u64 slot = (r.virtual_address - 16 * MiB) / (2 * MiB);
    ASSERT_EQ((r.virtual_address - 16 * MiB) % (2 * MiB), 0u);
    ASSERT_LT(slot, 468u);
    ASSERT_EQ(r.virtual_address, 16 * MiB + (random_for(v) % 468) * 2 * MiB);
    highest = std::max(highest, r.virtual_address);
  }
  // The highest slot is number 467, at 16 + 934 = 950 MiB, which is 0x3b600000. A kernel of 74 MiB
  // placed there ends exactly at 1 GiB.
  EXPECT_LE(highest, 0x3b600000u);
  EXPECT_EQ(0x3b600000u + kernel_area, 1 * GiB);

  // The largest kernel area leaves one virtual slot.
  SetUp();
  add_e820(0, 8 * GiB);
  // The kernel area fills the whole window of 1008 MiB, so the slot count is 0 / 2 MiB + 1 = 1,
  // and every random value leads to 16 MiB.
  EXPECT_EQ(pick(16 * MiB, 16 * MiB, 0x3f000000).virtual_address, 16 * MiB);
}

// ---- The sources of memory ranges -----------------------------------------------------------

class record_store {
 public:
  explicit record_store(handoff_block& block) : block_(block) {}
  // The block's chain leads to the bytes allocated here, so the store owns them and must outlive
  // every pick that walks the chain. Holding each buffer through its own pointer keeps its address
  // fixed while the list grows.
  handoff_record* add(u32 kind, std::vector<u8> payload) {
    auto bytes = std::make_unique<std::vector<u8>>(sizeof(handoff_record) + payload.size());
    handoff_record* record = test::append_record(block_, bytes->data(), kind, payload.data(),
                                                 static_cast<u32>(payload.size()));
    kept_.push_back(std::move(bytes));
    return record;
  }
  // A placement-windows record naming `table` of `length` bytes.
  handoff_record* add_windows(const std::vector<placement_window>* table, u64 length,
                              u32 payload_bytes = 0x20) {
    std::vector<u8> payload(payload_bytes);
    // Only the address of the table goes into the record. The caller's vector must stay alive and
    // must not be resized until the pick is done.
    const u64 address = table ? ptr_to_phys(table->data()) : 0;
    // The table address lies at offset 0x10 of the payload and its length in bytes at 0x18. A
    // payload too short for a field goes without it, so 0x18 bytes hold the address but not the
    // length.
    if (payload_bytes >= 0x18) std::memcpy(payload.data() + 0x10, &address, 8);
    if (payload_bytes >= 0x20) std::memcpy(payload.data() + 0x18, &length, 8);
    return add(handoff_record_kind::placement_windows, payload);
  }

 private:
  handoff_block& block_;
  std::vector<std::unique_ptr<std::vector<u8>>> kept_;
};

// The areas keep the order in which the walk found them, so comparing this list checks the order
// of the source as well as its contents.
std::vector<std::pair<u64, u64>> areas() {
  std::vector<std::pair<u64, u64>> out;
  for (u32 i = 0; i < slot_area_count; ++i) out.push_back({slot_areas[i].address, slot_areas[i].count});
  return out;
}
using area_list = std::vector<std::pair<u64, u64>>;

// One area per offered range of [n GiB, n GiB + 1 GiB): 476 slots each.
constexpr u64 per_gib = 1 + (1024 - 74) / 2;

TEST_F(load_address_test, placement_windows_replace_the_maps) {
  add_e820(8 * GiB, 1 * GiB);
  record_store records(*block_);
  // The windows are deliberately out of address order, and the areas must follow the table, not
  // the addresses. The E820 entry at 8 GiB must not show up at all.
  const std::vector<placement_window> windows = {{2 * GiB, 1 * GiB}, {1 * GiB, 1 * GiB}};
  records.add_windows(&windows, windows.size() * 16);
  // Later records of the kind are not read.
  const std::vector<placement_window> later = {{5 * GiB, 1 * GiB}};
  records.add_windows(&later, 16);
  pick();
  EXPECT_EQ(areas(), (area_list{{2 * GiB, per_gib}, {1 * GiB, per_gib}}));
}

TEST_F(load_address_test, placement_window_table_lengths) {
  struct length_case {
    const char* name;
    u64 length;
    area_list expected;
  };
  const std::vector<placement_window> windows = {{2 * GiB, 1 * GiB}, {1 * GiB, 1 * GiB}};
  // The count is the length divided by 16 and kept as a signed 32-bit number. A length of 31 gives
  // 1, and (2^32 + 1) entries also come down to 1. 2^31 entries turn negative: the record is then
  // still taken as the source, but no entry is read. A count of 0 falls back to the E820 map.
  const length_case cases[] = {
      {"length 0: the E820 map is used", 0, {{8 * GiB, per_gib}}},
      {"length below one entry: the E820 map is used", 15, {{8 * GiB, per_gib}}},
      {"one entry and a part", 31, {{2 * GiB, per_gib}}},
      {"count truncated to 32 bits", 16 * ((u64{1} << 32) + 1), {{2 * GiB, per_gib}}},
      {"negative count: nothing offered, no map read", 16 * u64{0x80000000}, {}},
  };
  for (const length_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    add_e820(8 * GiB, 1 * GiB);
    record_store records(*block_);
    records.add_windows(&windows, c.length);
    const pick_result r = pick();
    EXPECT_EQ(areas(), c.expected);
    EXPECT_EQ(r.serial, c.expected.empty() ? invalid_warning + no_region_warning : "");
  }
}

TEST_F(load_address_test, short_placement_windows_record_counts_as_absent) {
  add_e820(8 * GiB, 1 * GiB);
  record_store records(*block_);
  const std::vector<placement_window> windows = {{2 * GiB, 1 * GiB}};
  // The payload ends where the length field would begin, so the record cannot be used and the E820
  // map decides, as if it had not been added.
  records.add_windows(&windows, 16, 0x18);  // no room for the length
  pick();
  EXPECT_EQ(areas(), (area_list{{8 * GiB, per_gib}}));
}

TEST_F(load_address_test, e820_overflow_records_are_not_read) {
  add_e820(8 * GiB, 1 * GiB);
  record_store records(*block_);
  e820_range extra{2 * GiB, 1 * GiB, AddressRangeMemory};
  std::vector<u8> payload(sizeof extra);
  std::memcpy(payload.data(), &extra, sizeof extra);
  records.add(handoff_record_kind::e820_overflow, payload);
  pick();
  EXPECT_EQ(areas(), (area_list{{8 * GiB, per_gib}}));
}

// Only plain usable memory yields slots; reserved, ACPI, persistent and specific-purpose ranges
// are passed over. The areas follow the order of the map, so 6 GiB comes before 4 GiB.
TEST_F(load_address_test, e820_types_and_order) {
  add_e820(1 * GiB, 1 * GiB, AddressRangeReserved);
  add_e820(6 * GiB, 1 * GiB);
  add_e820(2 * GiB, 1 * GiB, AddressRangeACPI);
  add_e820(3 * GiB, 1 * GiB, AddressRangePersistentMemory);
  add_e820(4 * GiB, 1 * GiB);
  add_e820(5 * GiB, 1 * GiB, e820_type_sp);
  pick();
  EXPECT_EQ(areas(), (area_list{{6 * GiB, per_gib}, {4 * GiB, per_gib}}));
}

// A loader may store any count: only the 128 entries the block holds are read.
TEST_F(load_address_test, e820_count_above_capacity_is_clamped) {
  for (int i = 0; i < 128; ++i) add_e820(u64(i) * GiB, 1 * GiB, AddressRangeReserved);
  // The last valid entry is the only usable one, so a clamp that stopped one entry too early would
  // fail here as well.
  block_->e820_map[127] = e820_range{300 * GiB, 1 * GiB, AddressRangeMemory};
  // What would be entry 128 lies in the bytes after the map.
  const e820_range beyond{400 * GiB, 1 * GiB, AddressRangeMemory};
  // Entries are 20 bytes long and the map starts at 0x2d0, so entry 128 would lie at 0x2d0 + 0xa00
  // = 0xcd0, still inside the 4096-byte block. Reading it would cause no fault but would add an
  // area at 400 GiB.
  std::memcpy(reinterpret_cast<u8*>(block_.get()) + 0x2d0 + 128 * 20, &beyond, sizeof beyond);
  // This has to follow the add_e820 calls, as it overrides the count they built up.
  block_->e820_used = 255;
  pick();
  EXPECT_EQ(areas(), (area_list{{300 * GiB, per_gib}}));
}

// ---- UEFI memory maps --------------------------------------------------------------------------

struct efi_descriptor {
  u32 type;
  u64 start;
  u64 pages;
  u64 attribute;
};

// These two are bits of a descriptor's attribute field and can be combined with others, as in 0xf
// | more_reliable.
constexpr u64 more_reliable = 0x10000;
constexpr u64 specific_purpose = 0x40000;

// A firmware memory map in a buffer exactly `map_bytes` long (by default the
// descriptors' own length), so that any read past the map is a heap overread
// that the address sanitizer reports. Each descriptor holds as much of the
// 40-byte layout as its size and the map leave room for.
class uefi_map {
 public:
  uefi_map(u32 descriptor_size, const std::vector<efi_descriptor>& descriptors)
      : uefi_map(descriptor_size, descriptors,
                 static_cast<u32>(descriptor_size * descriptors.size())) {}
  uefi_map(u32 descriptor_size, const std::vector<efi_descriptor>& descriptors, u32 map_bytes)
      : bytes_(map_bytes, 0), map_bytes_(map_bytes), descriptor_size_(descriptor_size) {
    for (size_t i = 0; i < descriptors.size(); ++i) {
      u8 layout[40] = {};
      std::memcpy(layout + 0x00, &descriptors[i].type, 4);
      std::memcpy(layout + 0x08, &descriptors[i].start, 8);
      // The virtual-start field gets a value that no test expects, so code that reads it in place
      // of the physical start is noticed.
      const u64 virt = 0xdeadbeef000;
      std::memcpy(layout + 0x10, &virt, 8);
      std::memcpy(layout + 0x18, &descriptors[i].pages, 8);
      std::memcpy(layout + 0x20, &descriptors[i].attribute, 8);
      const size_t at = i * descriptor_size;
      // This check has to come before the copy. The sizes are unsigned, so map_bytes - at would
      // wrap to a huge number once the offset has passed the end of the map.
      if (at >= map_bytes) break;
      // With descriptors of 48 bytes and a map of 88, the second one starts at 48 and all 40 bytes
      // of its layout are written. It still does not count, because 88 / 48 is 1.
      std::memcpy(bytes_.data() + at, layout,
                  std::min<size_t>({sizeof layout, descriptor_size, map_bytes - at}));
    }
  }
  // The block receives only the address of the buffer, so this object must stay alive until the
  // pick returns. The tag is four characters without a NUL.
  void install(handoff_block& block, const char* tag) const {
    std::memcpy(block.uefi.loader_tag, tag, 4);
    set_uefi_memory_map_address(block.uefi, ptr_to_phys(bytes_.data()));
    block.uefi.memory_map_bytes = map_bytes_;
    block.uefi.descriptor_size = descriptor_size_;
    block.uefi.descriptor_version = 1;
  }

 private:
  std::vector<u8> bytes_;
  u32 map_bytes_ = 0;
  u32 descriptor_size_ = 0;
};

constexpr u64 gib_pages = GiB / 4096;

TEST_F(load_address_test, uefi_map_descriptor_types) {
  // Of these types only 7, conventional memory, and 15, unaccepted memory, are offered. Boot
  // services code is left out too.
  const std::vector<efi_descriptor> map = {
      {7, 1 * GiB, gib_pages, 0xf},
      {1, 2 * GiB, gib_pages, 0xf},    // loader code
      {15, 3 * GiB, gib_pages, 0xf},   // unaccepted
      {3, 4 * GiB, gib_pages, 0xf},    // boot services code
      {6, 5 * GiB, gib_pages, 0xf},    // runtime data
      {7, 6 * GiB, gib_pages / 2, 0},  // half a GiB
  };
  // The second size is larger than the 40-byte layout, so the walk has to step by the size given
  // in the block and not by the size of its own structure.
  for (u32 size : {40u, 48u}) {
    for (const char* tag : {"EL64", "EL32"}) {
      SCOPED_TRACE(::testing::Message() << tag << " descriptor size " << size);
      SetUp();
      add_e820(9 * GiB, 1 * GiB);  // not read: the UEFI map applies
      const uefi_map m(size, map);
      m.install(*block_, tag);
      pick();
      EXPECT_EQ(areas(), (area_list{{1 * GiB, per_gib},
                                    {3 * GiB, per_gib},
                                    {6 * GiB, 1 + (512 - 74) / 2}}));
    }
  }
}

TEST_F(load_address_test, uefi_map_mirrored_memory_only) {
  // As soon as usable memory carries the more-reliable bit, memory without it is no longer
  // offered, which is why the range at 1 GiB disappears. The bit does not make an unsuitable type
  // usable.
  const std::vector<efi_descriptor> map = {
      {7, 1 * GiB, gib_pages, 0xf},
      {15, 2 * GiB, gib_pages, 0xf | more_reliable},
      {2, 3 * GiB, gib_pages, more_reliable},  // loader data: never offered
      {7, 4 * GiB, gib_pages, more_reliable},
  };
  const uefi_map m(48, map);
  m.install(*block_, "EL64");
  pick();
  EXPECT_EQ(areas(), (area_list{{2 * GiB, per_gib}, {4 * GiB, per_gib}}));
}

TEST_F(load_address_test, uefi_map_specific_purpose_memory) {
  const std::vector<efi_descriptor> map = {
      {7, 1 * GiB, gib_pages, specific_purpose},
      {7, 2 * GiB, gib_pages, 0},
  };
  const uefi_map m(40, map);
  m.install(*block_, "EL64");
  pick();
  EXPECT_EQ(areas(), (area_list{{2 * GiB, per_gib}}));

  SetUp();
  // SetUp has just cleared this flag and replaced the block, so the flag is set after it and the
  // map is installed a second time.
  opt_nosoftreserve = 1;  // "efi=nosoftreserve": treated as ordinary memory
  m.install(*block_, "EL64");
  pick();
  EXPECT_EQ(areas(), (area_list{{1 * GiB, per_gib}, {2 * GiB, per_gib}}));
}

TEST_F(load_address_test, uefi_map_degenerate_sizes_offer_nothing) {
  const std::vector<efi_descriptor> map = {{7, 1 * GiB, gib_pages, 0}};
  struct size_case {
    const char* name;
    u32 descriptor_size;
    u32 map_bytes;
  };
  const size_case cases[] = {
      {"descriptor size 0", 0, 40},
      {"descriptor larger than the map", 48, 40},
      {"empty map", 40, 0},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    add_e820(9 * GiB, 1 * GiB);
    const uefi_map m(40, map);
    m.install(*block_, "EL64");
    // The fields are overwritten after the install, so the buffer behind them remains a valid map
    // of 40 bytes and only the sizes in the block are odd.
    block_->uefi.descriptor_size = c.descriptor_size;
    block_->uefi.memory_map_bytes = c.map_bytes;
    const pick_result r = pick();
    // None of the sizes leaves a whole descriptor, yet the range at 9 GiB must not appear: the
    // loader tag alone settles that the UEFI map is the source.
    EXPECT_EQ(areas(), area_list{});
    EXPECT_EQ(r.serial, invalid_warning + no_region_warning);
  }
}

// Only the whole descriptors inside the map are read. A descriptor size
// below the descriptor's 40 bytes cannot describe anything: such a map is
// read as one without descriptors (the E820 map is still not consulted).
// A map length that is not a multiple of the descriptor size leaves its last
// bytes unread, even when the layout of a further descriptor would fit in
// them. The map's buffer ends where the map does, so any read past it shows.
TEST_F(load_address_test, uefi_map_reads_only_whole_descriptors_inside_the_map) {
  const std::vector<efi_descriptor> map = {
      {7, 1 * GiB, gib_pages, 0}, {7, 2 * GiB, gib_pages, 0}, {7, 3 * GiB, gib_pages, 0}};
  struct size_case {
    u32 descriptor_size;
    u32 map_bytes;
    area_list offered;
  };
  // The rows below 40 bytes hold a whole number of descriptors, such as 117 = 3 * 39, so it is the
  // descriptor size that rules them out. In the others the division decides: 119 / 40 and 143 / 48
  // both give 2, and 47 / 48 gives 0.
  const size_case cases[] = {
      // Descriptor sizes below the layout.
      {8, 8, {}},
      {8, 24, {}},
      {1, 3, {}},
      {24, 72, {}},
      {32, 96, {}},
      {39, 117, {}},
      // Map lengths that end inside a descriptor.
      {40, 119, {{1 * GiB, per_gib}, {2 * GiB, per_gib}}},
      {48, 88, {{1 * GiB, per_gib}}},
      {48, 143, {{1 * GiB, per_gib}, {2 * GiB, per_gib}}},
      {48, 47, {}},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "descriptor size " << c.descriptor_size << ", map "
                                      << c.map_bytes);
    SetUp();
    add_e820(9 * GiB, 1 * GiB);
    const uefi_map m(c.descriptor_size, map, c.map_bytes);
    m.install(*block_, "EL64");
    const pick_result r = pick();
    EXPECT_EQ(areas(), c.offered);
    if (c.offered.empty()) {
      EXPECT_EQ(r.serial, invalid_warning + no_region_warning);
    }
  }
}

TEST_F(load_address_test, other_loader_tags_use_the_e820_map) {
  const std::vector<efi_descriptor> map = {{7, 1 * GiB, gib_pages, 0}};
  // The tag is compared exactly, including upper and lower case. Each of these maps is otherwise
  // complete, so only the tag can keep it from being used.
  for (const char* tag : {"EL16", "el64", "\0\0\0\0"}) {
    SetUp();
    add_e820(9 * GiB, 1 * GiB);
    const uefi_map m(40, map);
    m.install(*block_, tag);
    pick();
    EXPECT_EQ(areas(), (area_list{{9 * GiB, per_gib}}));
  }
}

TEST_F(load_address_test, uefi_page_count_too_large_runs_to_the_top) {
  // 2^62 pages of 4096 bytes make 2^74 bytes, which does not fit in 64 bits. A wrapped product
  // would be 0 and the range would vanish; it must instead reach up to the limit.
  const std::vector<efi_descriptor> map = {{7, 1 * GiB, u64{1} << 62, 0}};
  const uefi_map m(40, map);
  m.install(*block_, "EL64");
  cmdline_.put(*block_, "mem=4G");
  pick();
  // The limit of 4 GiB cuts the range to 3072 MiB, which gives 1 + 2998 / 2 = 1500 slots.
  EXPECT_EQ(areas(), (area_list{{1 * GiB, 1 + (3072 - 74) / 2}}));
}

// ---- Immovable memory through the SRAT ------------------------------------------------------------

void checksum(u8* table, size_t n, size_t at) {
  u8 sum = 0;
  for (size_t i = 0; i < n; ++i) sum += table[i];
  table[at] = static_cast<u8>(-sum);
}

TEST_F(load_address_test, srat_restricts_the_slots) {
  // ACPI tables in host memory below 4 GiB.
  test::low_memory low(64 * 1024);
  if (!low.usable()) GTEST_SKIP() << "no memory below 4 GiB";
  u8* rsdp = low.base();
  u8* xsdt = low.base() + 0x100;
  u8* srat = low.base() + 0x200;
  std::memcpy(rsdp, "RSD PTR ", 8);
  // Revision 2 stands for the longer root pointer, which carries the 64-bit XSDT address at offset
  // 24 and its own length at offset 20.
  rsdp[15] = 2;
  const u64 xsdt_address = ptr_to_phys(xsdt);
  std::memcpy(rsdp + 24, &xsdt_address, 8);
  const u32 rsdp_length = 36;
  std::memcpy(rsdp + 20, &rsdp_length, 4);
  // The order of the two sums matters. The second covers all 36 bytes, including the checksum at
  // offset 8, so that one must be final first.
  checksum(rsdp, 20, 8);
  checksum(rsdp, 36, 32);

  std::memcpy(xsdt, "XSDT", 4);
  // A table header of 36 bytes followed by a single 8-byte pointer, the one to the SRAT.
  const u32 xsdt_length = 36 + 8;
  std::memcpy(xsdt + 4, &xsdt_length, 4);
  const u64 srat_address = ptr_to_phys(srat);
  std::memcpy(xsdt + 36, &srat_address, 8);

  // Two memory affinity entries: [2, 3) GiB fixed, [4, 6) GiB hot-pluggable.
  std::memcpy(srat, "SRAT", 4);
  // The affinity entries begin after the first 48 bytes and take 40 bytes each, so the table is
  // 128 bytes long.
  const u32 srat_length = 48 + 2 * 40;
  std::memcpy(srat + 4, &srat_length, 4);
  auto affinity = [&](int i, u64 base, u64 length, u32 flags) {
    u8* e = srat + 48 + i * 40;
    e[0] = 1;
    e[1] = 40;
    std::memcpy(e + 8, &base, 8);
    std::memcpy(e + 16, &length, 8);
    std::memcpy(e + 28, &flags, 4);
  };
  // Flag bit 0 marks an entry as enabled and bit 1 as hot-pluggable. The second entry has both, so
  // its memory may be removed later and must not hold the kernel.
  affinity(0, 2 * GiB, 1 * GiB, 1);
  affinity(1, 4 * GiB, 2 * GiB, 1 | 2);

  block_->rsdp_phys = ptr_to_phys(rsdp);
  // This range covers both affinity entries and memory that neither describes. Only the fixed
  // gigabyte at 2 GiB may remain of it.
  add_e820(1 * GiB, 8 * GiB);
  pick();
  EXPECT_EQ(immovable_region_count, 1);
  EXPECT_EQ(areas(), (area_list{{2 * GiB, per_gib}}));
}

// ---- Against the brute-force model -----------------------------------------------------------------

TEST_F(load_address_test, random_maps_choose_valid_slots) {
  int chosen = 0;
  for (u32 seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    SetUp();
    std::mt19937_64 rng(seed);
    // A plain remainder is enough here, and it makes each seed give the same case with any
    // standard library, which the standard distributions do not promise.
    auto pick_n = [&](u64 n) { return rng() % n; };

    placement_model model;
    model.limit = u64{1} << 46;
    if (pick_n(3) == 0) {
      const u64 limit_gib = 1 + pick_n(48);
      cmdline_.put(*block_, "console=ttyS0 mem=" + std::to_string(limit_gib) + "G quiet");
      model.limit = limit_gib * GiB;
    }
    const u64 entries = 1 + pick_n(24);
    for (u64 i = 0; i < entries; ++i) {
      // Half of the bases lie on multiples of 256 MiB and half on any 4 KiB page below 64 GiB.
      // This mixes ranges that touch or overlap with ranges whose ends need rounding to slots.
      const u64 base = pick_n(2) ? pick_n(64) * GiB / 4 : pick_n(64 * GiB / 4096) * 4096;
      const u64 length = pick_n(2) ? (1 + pick_n(16)) * GiB / 2 : (1 + pick_n(GiB / 4096)) * 4096;
      const u32 type = pick_n(3) ? AddressRangeMemory : static_cast<u32>(2 + pick_n(4));
      add_e820(base, length, type);
      if (type == AddressRangeMemory) model.ranges.push_back({base, length});
    }
    // The input lies between 16 and 414 MiB and the output up to 62 MiB above it, so the minimum
    // is the output itself on one side of 512 MiB and the cap never needs the output to be a free
    // slot.
    const u64 input = (16 + 2 * pick_n(200)) * MiB;
    const u64 output = input + 2 * pick_n(32) * MiB;
    const u64 size = 2 * MiB * (1 + pick_n(64));
    if (pick_n(2)) {
      const u64 initrd = pick_n(8 * GiB / 4096) * 4096;
      set_block_initrd_address(*block_, initrd);
      block_->header_copy.initrd_bytes_lo = static_cast<u32>(pick_n(256 * MiB));
    }
    // The same minimum that the pick uses: the proposed output, but at most 512 MiB, rounded up to
    // 2 MiB.
    model.minimum = ((output < 512 * MiB ? output : 512 * MiB) + 2 * MiB - 1) & ~(2 * MiB - 1);
    model.image = size;
    // The model gets the same four ranges as places 0 to 3 of the avoid list. Without a command
    // line or an initrd the size is 0, which means that nothing is avoided.
    model.avoid = {{input, output + footprint - input},
                   {block_initrd_address(*block_), block_initrd_bytes(*block_)},
                   {cmdline_.address(), cmdline_.held() ? cmdline_.size() + 1 : 0},
                   {ptr_to_phys(block_.get()), 4096}};
    fake::machine.rdrand_values = {rng(), rng()};

    const pick_result r = pick(input, output, size);
    const std::vector<u64> expected = model.slots();
    ASSERT_LT(slot_area_count, 100u);
    EXPECT_EQ(slot_total, expected.size());
    // Comparing the full lists checks every slot and its order, so the test does not depend on
    // which one the random value happened to pick.
    EXPECT_EQ(expand_slot_areas(), expected);
    if (expected.empty()) {
      EXPECT_EQ(r.output, output);
      EXPECT_EQ(r.serial,
                (model.minimum + size > model.limit ? "" : invalid_warning) + no_region_warning);
    } else {
      ++chosen;
      EXPECT_EQ(r.serial, "");
      EXPECT_TRUE(std::find(expected.begin(), expected.end(), r.output) != expected.end())
          << std::hex << r.output;
      EXPECT_TRUE(model.slot_is_valid(r.output)) << std::hex << r.output;
      // Inside one usable E820 entry, and clear of every avoided range.
      bool inside = false;
      for (u32 i = 0; i < block_->e820_used; ++i) {
        // The slot has to fit into a single entry. Two usable entries that merely touch are not
        // joined to make room for it.
        const e820_range& e = block_->e820_map[i];
        if (e.type == AddressRangeMemory && e.base <= r.output && r.output + size <= e.base + e.length)
          inside = true;
      }
      EXPECT_TRUE(inside);
      for (const mem_range& a : model.avoid)
        if (a.size != 0) {
          // Both ranges are half open, so a slot may begin exactly where an avoided range ends.
          // Empty entries are skipped, as they avoid nothing.
          EXPECT_FALSE(a.start < r.output + size && r.output < a.start + a.size);
        }
      EXPECT_EQ(r.output % (2 * MiB), 0u);
      EXPECT_GE(r.output, model.minimum);
      EXPECT_LE(r.output + size, model.limit);
    }
  }
  // Ensures that more than 300 of the 400 seeds reached the checks on a chosen slot, so the loop
  // cannot pass merely because nothing was free.
  EXPECT_GT(chosen, 300);
}

// ---- The physical-address width -------------------------------------------------------

// A processor whose address-size leaf reports `bits` physical-address bits.
void physical_width_is(u32 bits) {
  // The highest extended leaf has to be reported as well, since software consults it before it
  // trusts leaf 0x80000008.
  fake::set_cpuid(0x80000000, 0, 0x80000008, 0, 0, 0);
  // The low byte of EAX is the physical width and the next byte the linear one, here 0x30 = 48
  // bits. For 40 physical bits EAX is 0x3028.
  fake::set_cpuid(0x80000008, 0, 0x3000 | bits, 0, 0, 0);
}

constexpr u64 TiB = 1024 * GiB;

// The slots of one range from 4 GiB up to `limit`.
u64 slots_from_4g_to(u64 limit) { return 1 + (limit - 4 * GiB - kernel_area) / (2 * MiB); }

// Memory that the map says reaches past the top of what the processor can
// address yields no slot beyond the width: the limit is clipped to it, and
// "mem=" only ever lowers it further. (The widest width leaves the paging
// limit as it is: five_level_paging_raises_the_limit, on the fake's 52 bits.)
TEST_F(load_address_test, the_limit_is_clipped_to_the_physical_width) {
  struct width_case {
    const char* name;
    u32 bits;
    bool five_level;
    const char* cmdline;
    u64 limit;
  };
  // The smallest of three values wins: the paging limit, 2 to the power of the width, and "mem=".
  // For 40 bits that is 1 TiB, with 5-level paging too, and "mem=2T" cannot raise it. With 52 bits
  // and 4-level paging the limit remains 2^46.
  const width_case cases[] = {
      {"40 bits", 40, false, nullptr, 1 * TiB},
      {"40 bits, 5-level paging", 40, true, nullptr, 1 * TiB},
      {"36 bits", 36, false, nullptr, 64 * GiB},
      {"mem= above the width", 40, false, "mem=2T", 1 * TiB},
      {"mem= below the width", 40, false, "mem=8G", 8 * GiB},
      {"46 bits: the 4-level limit", 46, false, nullptr, u64{1} << 46},
      {"52 bits, 4-level paging", 52, false, nullptr, u64{1} << 46},
  };
  for (const width_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    physical_width_is(c.bits);
    // SetUp clears this flag, so it can only be set after that call.
    five_level_active = c.five_level ? 1 : 0;
    if (c.cmdline != nullptr) cmdline_.put(*block_, c.cmdline);
    add_e820(4 * GiB, (u64{1} << 46) - 4 * GiB);  // 64 TiB of memory, on paper
    const pick_result r = pick();
    EXPECT_EQ(r.serial, "");
    EXPECT_EQ(placement_limit, c.limit);
    ASSERT_EQ(slot_area_count, 1u);
    EXPECT_EQ(slot_areas[0].address, 4 * GiB);
    // The memory runs up to 2^46, so the count depends on the limit alone and shows a wrong clip
    // even when the random slot happens to lie low.
    EXPECT_EQ(slot_areas[0].count, slots_from_4g_to(c.limit));
    EXPECT_LE(r.output + kernel_area, c.limit);
  }
}

TEST_F(load_address_test, a_placement_window_past_the_top_of_memory_stays_within_the_width) {
  // A loader's window from 4 GiB to the 4-level limit on a 40-bit machine;
  // its record lies below the width, where the walk reads it.
  physical_width_is(40);
  test::low_memory low;
  ASSERT_TRUE(low.usable());
  const std::vector<placement_window> windows = {{4 * GiB, (u64{1} << 46) - 4 * GiB}};
  // The record is built by hand because record_store takes its buffers from the ordinary heap,
  // where an address may lie above 2^40.
  auto* record = reinterpret_cast<handoff_record*>(low.take(sizeof(handoff_record) + 0x20));
  record->kind = handoff_record_kind::placement_windows;
  record->payload_bytes = 0x20;
  store_u64(record->payload + placement_windows_table_offset, ptr_to_phys(windows.data()));
  store_u64(record->payload + placement_windows_size_offset, sizeof(placement_window));
  ASSERT_TRUE(append_handoff_record(*block_, record, nullptr));
  add_e820(8 * GiB, 1 * GiB);  // not read: the window decides

  for (u64 v : {u64{1}, u64{0xdeadbeef}, ~u64{0}, u64{0x8000000000000000u}}) {
    SCOPED_TRACE(v);
    // All four rounds share one block, since SetUp would replace it and lose the record. The
    // results of the previous round are therefore cleared here, or its areas would mix with the
    // new ones.
    for (u32 i = 0; i < slot_area_count; ++i) slot_areas[i] = slot_area{};
    slot_area_count = 0;
    slot_total = 0;
    fake::machine.rdrand_values = {v, v};
    const pick_result r = pick();
    EXPECT_EQ(r.serial, "");
    EXPECT_EQ(placement_limit, 1 * TiB);
    EXPECT_EQ(areas(), (area_list{{4 * GiB, slots_from_4g_to(1 * TiB)}}));
    EXPECT_GE(r.output, 4 * GiB);
    EXPECT_LE(r.output + kernel_area, 1 * TiB);
  }
}

}  // namespace
}  // namespace boot
