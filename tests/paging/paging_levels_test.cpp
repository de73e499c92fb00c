// The paging-depth choice and the caller's side of the switch. The first MiB
// is a host buffer (fake::set_low_memory_base), the page tables are
// page-aligned host buffers, and the switch itself, which the host cannot
// run, is a hook that records what the trampoline copy would have found and
// then does what the trampoline does to CR3 and CR4.
#include "boot/paging/paging_levels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/confidential/sev.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/pc_platform.h"
#include "boot/runtime/phys_memory.h"
#include "tests/fake/fake_phys_memory.h"
#include "tests/support/block_builder.h"
#include "tests/support/low_memory.h"
#include "tests/support/paging_switch.h"
#include "tests/support/runtime_fixture.h"

namespace boot {
namespace {

constexpr u64 first_mib = pc::low_memory_end;
using x86::paging::page_4k_bytes;

// A page-aligned, zeroed host buffer.
struct page_buffer {
  explicit page_buffer(size_t bytes)
      : bytes_(bytes), data_(static_cast<u8*>(std::aligned_alloc(page_4k_bytes, bytes))) {
    std::memset(data_, 0, bytes);
  }
  ~page_buffer() { std::free(data_); }
  page_buffer(const page_buffer&) = delete;
  page_buffer& operator=(const page_buffer&) = delete;
  u8* data() const { return data_; }
  u64 phys() const { return ptr_to_phys(data_); }
  u64 entry(int i) const { return load_u64(data_ + 8 * i); }
  void set_entry(int i, u64 v) { store_u64(data_ + 8 * i, v); }
  size_t bytes_;
  u8* data_;
};

// What the hook saw when the switch ran.
struct switch_record : test::paging_switch_call {
  std::vector<u8> area;  // the 8 KiB low-memory area at that moment
};
switch_record last_switch;

// Stands in for the trampoline: remembers the area and the arguments, then
// loads CR3 and toggles LA57 as the real code does.
void fake_switch(u64 code_address, u64 top_table) {
  const u8* area = low_memory(top_table);
  last_switch.area.assign(area, area + paging_switch_area_bytes);
  test::run_fake_paging_switch(last_switch, code_address, top_table);
}

class paging_levels_test : public test::runtime_test {
 protected:
  void SetUp() override {
    test::runtime_test::SetUp();
    last_switch = switch_record{};
    paging_switch_hook = fake_switch;
    fake::set_low_memory_base(low_.phys());
    saved_enc_bit_mask_ = enc_bit_mask;
    saved_phys_addr_mask_ = phys_addr_mask;
    enc_bit_mask = 0;
    phys_addr_mask = 0x000fffffffffffff;
    block_ = test::zeroed_block();
    // A BIOS that reports 639 KiB and no EBDA: limit 0x9f000.
    set_bda(639, 0);
    // Distinct bytes all over the first MiB, so that what the switch leaves
    // behind is visible.
    for (u64 i = 0x500; i < first_mib; ++i) low_.data()[i] = static_cast<u8>(i * 7 + (i >> 12));
  }
  void TearDown() override {
    enc_bit_mask = saved_enc_bit_mask_;
    phys_addr_mask = saved_phys_addr_mask_;
    fake::set_low_memory_base(0);
  }

  void set_bda(u16 base_kib, u16 ebda_segment) {
    store_u16(low_.data() + pc::bda_base_memory_kib, base_kib);
    store_u16(low_.data() + pc::bda_ebda_segment, ebda_segment);
  }
  void set_processor(u32 max_leaf, bool la57_cpuid, bool la57_on) {
    test::set_la57_processor(max_leaf, la57_cpuid, la57_on);
  }
  void add_e820(u64 base, u64 length, u32 type) { test::add_e820(*block_, base, length, type); }
  void set_tag(const char* tag) {
    std::string padded(tag);
    padded.resize(4);
    std::memcpy(block_->uefi.loader_tag, padded.data(), 4);
  }

  const u8* low(u64 address) const { return low_.data() + address; }

  page_buffer low_{first_mib};
  page_buffer pml4_{page_4k_bytes};
  page_buffer pml5_{page_4k_bytes};
  page_buffer spare_{page_4k_bytes};
  std::unique_ptr<handoff_block> block_;
  test::block_cmdline cmdline_;
  u64 saved_enc_bit_mask_ = 0, saved_phys_addr_mask_ = 0;
};

// ---- The decision ---------------------------------------------------------

struct decision_case {
  const char* name;
  const char* cmdline;  // null: the block names no command line
  u32 max_leaf;
  bool la57_cpuid;
  bool la57_on;
  bool five_levels;  // chosen depth
  bool switched;
};

const decision_case decision_cases[] = {
    {"no_la57_stays_at_4", "", 0xd, false, false, false, false},
    {"la57_goes_to_5", "", 0xd, true, false, true, true},
    {"no_command_line_is_no_no5lvl", nullptr, 0xd, true, false, true, true},
    {"no5lvl_keeps_4", "no5lvl", 0xd, true, false, false, false},
    {"no5lvl_among_words", "root=/dev/vda no5lvl quiet", 0xd, true, false, false, false},
    {"no5lvl_drops_from_5", "console=ttyS0 no5lvl", 0xd, true, true, false, true},
    {"already_at_5", "quiet", 0xd, true, true, true, false},
    {"longer_word_is_not_no5lvl", "no5lvlx", 0xd, true, false, true, true},
    {"value_is_not_the_word", "no5lvl=1", 0xd, true, false, true, true},
    {"leaf_7_unreported", "", 6, true, false, false, false},
    {"leaf_7_just_reported", "", 7, true, false, true, true},
    {"la57_on_without_la57_drops", "", 0xd, false, true, false, true},
};

class paging_decision : public paging_levels_test,
                        public ::testing::WithParamInterface<decision_case> {};

TEST_P(paging_decision, chooses_and_switches) {
  const decision_case& c = GetParam();
  cmdline_.put(*block_, c.cmdline);
  set_processor(c.max_leaf, c.la57_cpuid, c.la57_on);
  if (c.la57_on) {
    pml5_.set_entry(0, pml4_.phys() | 0x67);
    fake::machine.cr3 = pml5_.phys();
  } else {
    fake::machine.cr3 = pml4_.phys();
  }
  const u64 cr3_before = fake::machine.cr3;

  select_paging_levels(block_.get(), spare_.phys());

  EXPECT_EQ(current_handoff_block, block_.get());
  EXPECT_EQ(five_level_active, c.five_levels ? 1u : 0u);
  EXPECT_EQ(top_level_shift, c.five_levels ? 48u : 39u);
  EXPECT_EQ(pml4_entries, c.five_levels ? 512u : 1u);
  EXPECT_EQ(last_switch.calls, c.switched ? 1 : 0);
  if (c.switched) {
    EXPECT_EQ((fake::machine.cr4 & x86::cr4::la57) != 0, c.five_levels);
    EXPECT_EQ(fake::machine.cr3, spare_.phys());
    EXPECT_EQ(fake::machine.cr3_writes, std::vector<u64>{spare_.phys()});
    EXPECT_NE(paging_switch_page, 0u);
  } else {
    EXPECT_EQ(fake::machine.cr3, cr3_before);
    EXPECT_TRUE(fake::machine.cr3_writes.empty());
    EXPECT_TRUE(fake::machine.cr4_writes.empty());
    EXPECT_EQ(paging_switch_page, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(all, paging_decision, ::testing::ValuesIn(decision_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The switch -----------------------------------------------------------

TEST_F(paging_levels_test, four_to_five_builds_a_level5_over_the_current_level4) {
  cmdline_.put(*block_, "");
  set_processor(0xd, true, false);
  // CR3's own flag bits (PWT, PCD) and the encryption bit are no part of the
  // table's address.
  enc_bit_mask = u64{1} << 51;
  fake::machine.cr3 = pml4_.phys() | enc_bit_mask | 0x18;
  std::memset(spare_.data(), 0xcc, page_4k_bytes);
  const std::vector<u8> before(low(0), low(first_mib));

  select_paging_levels(block_.get(), spare_.phys());

  // The area: below the 0x9f000 limit of a 639 KiB BIOS, no E820 map.
  const u64 place = 0x9d000;
  EXPECT_EQ(paging_switch_page, place);
  ASSERT_EQ(last_switch.calls, 1);
  EXPECT_EQ(last_switch.code_address, place + 0x1000);
  EXPECT_EQ(last_switch.top_table, place);
  EXPECT_EQ(last_switch.cr4_before & x86::cr4::la57, 0u);

  // What the trampoline found: the new level-5 table in page 0, the code in
  // page 1 with its jump target made absolute, zeros everywhere else.
  const std::vector<u8>& area = last_switch.area;
  EXPECT_EQ(load_u64(&area[0]), pml4_.phys() | 0x67);
  for (u64 i = 8; i < page_4k_bytes; ++i) ASSERT_EQ(area[i], 0) << "page 0 offset " << i;
  const u8* code = &area[page_4k_bytes];
  for (u64 i = 0; i < paging_trampoline_copy_bytes; ++i) {
    if (i >= 0x60 && i < 0x64) continue;
    ASSERT_EQ(code[i], paging_switch_trampoline[i]) << "code byte " << i;
  }
  EXPECT_EQ(load_u32(code + 0x60), 0x1d + place + 0x1000);
  for (u64 i = page_4k_bytes + paging_trampoline_copy_bytes; i < paging_switch_area_bytes; ++i)
    ASSERT_EQ(area[i], 0) << "area offset " << i;

  // Afterwards: the table lives in the spare page and is in force, and the
  // low memory reads as it did.
  EXPECT_EQ(spare_.entry(0), pml4_.phys() | 0x67);
  for (int i = 1; i < 512; ++i) ASSERT_EQ(spare_.entry(i), 0u) << "entry " << i;
  EXPECT_EQ(fake::machine.cr3, spare_.phys());
  EXPECT_NE(fake::machine.cr4 & x86::cr4::la57, 0u);
  EXPECT_TRUE(std::memcmp(before.data(), low(0), first_mib) == 0);
}

TEST_F(paging_levels_test, five_to_four_makes_the_first_level4_the_top) {
  cmdline_.put(*block_, "no5lvl");
  set_processor(0xd, true, true);
  for (int i = 0; i < 512; ++i) pml4_.set_entry(i, 0x1000000ull * (i + 1) | 0x63);
  // The level-5 entry may carry the encryption bit and its own flags.
  enc_bit_mask = u64{1} << 47;
  pml5_.set_entry(0, pml4_.phys() | enc_bit_mask | 0x67);
  pml5_.set_entry(1, 0xdead000 | 0x63);
  fake::machine.cr3 = pml5_.phys() | enc_bit_mask;
  const std::vector<u8> before(low(0), low(first_mib));

  select_paging_levels(block_.get(), spare_.phys());

  ASSERT_EQ(last_switch.calls, 1);
  EXPECT_NE(last_switch.cr4_before & x86::cr4::la57, 0u);
  EXPECT_TRUE(std::memcmp(last_switch.area.data(), pml4_.data(), page_4k_bytes) == 0);
  EXPECT_TRUE(std::memcmp(spare_.data(), pml4_.data(), page_4k_bytes) == 0);
  EXPECT_EQ(fake::machine.cr3, spare_.phys());
  EXPECT_EQ(fake::machine.cr4 & x86::cr4::la57, 0u);
  EXPECT_EQ(five_level_active, 0u);
  EXPECT_TRUE(std::memcmp(before.data(), low(0), first_mib) == 0);
}

TEST_F(paging_levels_test, dirty_block_is_scrubbed_before_the_command_line_is_read) {
  // The scrub keeps only the low half of the command-line address.
  test::low_memory low4g(page_4k_bytes);
  ASSERT_TRUE(low4g.usable());
  std::strcpy(reinterpret_cast<char*>(low4g.base()), "quiet no5lvl");
  block_->header_copy.cmdline_addr_lo = static_cast<u32>(low4g.address());
  block_->cmdline_addr_hi = 0x5a5a5a5a;
  block_->reserved_0cc[0] = 0xaa;
  block_->dirty_marker = 1;
  set_processor(0xd, true, false);
  fake::machine.cr3 = pml4_.phys();

  select_paging_levels(block_.get(), spare_.phys());

  EXPECT_EQ(block_->dirty_marker, 0);
  EXPECT_EQ(block_->reserved_0cc[0], 0);
  EXPECT_EQ(block_->cmdline_addr_hi, 0u);
  EXPECT_EQ(current_handoff_block, block_.get());
  EXPECT_EQ(five_level_active, 0u);  // "no5lvl" was found
  EXPECT_EQ(last_switch.calls, 0);
}

TEST_F(paging_levels_test, clean_block_is_left_alone) {
  block_->reserved_0cc[0] = 0xaa;
  cmdline_.put(*block_, "");
  set_processor(0xd, false, false);
  select_paging_levels(block_.get(), spare_.phys());
  EXPECT_EQ(block_->reserved_0cc[0], 0xaa);
}

// ---- The trampoline's layout ----------------------------------------------

TEST(paging_trampoline, layout_that_copiers_rely_on) {
  const u8* code = paging_switch_trampoline;
  // The far jump back to 64-bit code: opcode, the 32-bit target that holds
  // the return part's offset, selector 0x10; it ends the 0x66 code bytes.
  EXPECT_EQ(trampoline_fixup_offset, 0x60);
  EXPECT_EQ(code[0x5f], 0xea);
  EXPECT_EQ(load_u32(code + 0x60), paging_trampoline_return_offset);
  EXPECT_EQ(load_u16(code + 0x64), 0x10);
  // The 16-bit offset follows the code, zeros up to the copied length.
  EXPECT_EQ(load_u16(code + paging_trampoline_code_bytes), 0x60);
  for (u64 i = paging_trampoline_code_bytes + 2; i < paging_trampoline_copy_bytes; ++i)
    EXPECT_EQ(code[i], 0) << "byte " << i;
  // The far return into 32-bit code comes right before the return part:
  // push $0x08, push %rax, lretq.
  const u8 far_return[] = {0x6a, 0x08, 0x50, 0x48, 0xcb};
  EXPECT_TRUE(std::memcmp(code + 0x1d - sizeof far_return, far_return, sizeof far_return) == 0);
  // Its RIP-relative target is the 32-bit part, which ends with the jump.
  const u64 lea_end = 0x1d - sizeof far_return;
  ASSERT_EQ(code[lea_end - 7], 0x48);
  ASSERT_EQ(code[lea_end - 6], 0x8d);
  const u64 part32 = lea_end + load_u32(code + lea_end - 4);
  EXPECT_GT(part32, paging_trampoline_return_offset);
  EXPECT_LT(part32, 0x5fu);
  // The first and last instructions: push %r15, and ret before the 32-bit part.
  EXPECT_EQ(code[0], 0x41);
  EXPECT_EQ(code[1], 0x57);
  EXPECT_EQ(code[part32 - 1], 0xc3);
}

// ---- The low-memory area --------------------------------------------------

struct e820_entry {
  u64 base, length;
  u32 type;
};

struct area_case {
  const char* name;
  const char* tag;  // loader tag of the block
  u16 base_kib;
  u16 ebda_segment;
  std::vector<e820_entry> map;
  u64 expected;
};

constexpr u64 wrap_length = 0 - u64{0x1000};

const area_case area_cases[] = {
    // Limits, no map: the area ends at the limit.
    {"bda_639k_ebda_at_base", "", 639, 0x9fc0, {}, 0x9d000},
    {"ebda_below_base", "", 639, 0x9e00, {}, 0x9c000},
    {"ebda_rounded_down", "", 639, 0x9e40, {}, 0x9c000},
    {"ebda_at_floor_ignored", "", 512, 0x2000, {}, 0x7e000},
    {"ebda_above_floor", "", 512, 0x2100, {}, 0x1f000},
    {"no_ebda", "", 512, 0, {}, 0x7e000},
    {"base_at_floor", "", 128, 0, {}, 0x1e000},
    {"base_below_floor", "", 127, 0, {}, 0x9d000},
    {"base_zero", "", 0, 0, {}, 0x9d000},
    {"base_above_ceiling", "", 640, 0, {}, 0x9d000},
    {"base_rounded_down", "", 601, 0, {}, 0x94000},  // 0x96400 -> 0x96000
    {"uefi_64_ignores_bda", "EL64", 256, 0x3000, {}, 0x9d000},
    {"uefi_32_ignores_bda", "EL32", 256, 0x3000, {}, 0x9d000},
    {"other_tag_reads_bda", "EL16", 256, 0, {}, 0x3e000},
    // The map.
    {"usable_below_640k", "", 639, 0x9fc0, {{0, 0x9fc00, 1}}, 0x9d000},
    {"page_at_zero_only", "", 639, 0x9fc0, {{0, 0x1000, 1}}, 0x9d000},
    {"exact_fit", "", 639, 0x9fc0, {{0x1000, 0x2000, 1}}, 0x1000},
    {"one_page_short", "", 639, 0x9fc0, {{0x1000, 0x1fff, 1}}, 0x9d000},
    {"end_rounded_down", "", 639, 0x9fc0, {{0x10000, 0x45800, 1}}, 0x53000},
    {"typical_pc",
     "",
     639,
     0x9fc0,
     {{0, 0x9fc00, 1}, {0x9fc00, 0x400, 2}, {0xf0000, 0x10000, 2}, {0x100000, 0x7ff00000, 1}},
     0x9d000},
    {"reserved_only", "", 639, 0x9fc0, {{0x10000, 0x50000, 2}}, 0x9d000},
    {"last_fit_wins", "", 639, 0x9fc0, {{0x10000, 0x10000, 1}, {0x40000, 0x10000, 1}}, 0x4e000},
    {"small_last_entry_skipped", "", 639, 0x9fc0, {{0, 0x50000, 1}, {0x60000, 0x1000, 1}}, 0x4e000},
    {"entry_at_limit_skipped", "", 639, 0x9e00, {{0x10000, 0x10000, 1}, {0x9e000, 0x1000, 1}}, 0x1e000},
    {"wrapping_length_falls_back", "", 639, 0x9fc0, {{0x1000, wrap_length, 1}}, 0x9d000},
    {"uefi_block_with_map", "EL64", 0, 0, {{0, 0x90000, 1}}, 0x8e000},
};

class paging_area : public paging_levels_test, public ::testing::WithParamInterface<area_case> {};

TEST_P(paging_area, placed_below_the_limit) {
  const area_case& c = GetParam();
  set_tag(c.tag);
  set_bda(c.base_kib, c.ebda_segment);
  for (const e820_entry& e : c.map) add_e820(e.base, e.length, e.type);
  EXPECT_EQ(choose_paging_switch_area(*block_), c.expected);
}

INSTANTIATE_TEST_SUITE_P(all, paging_area, ::testing::ValuesIn(area_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(paging_levels_test, area_ignores_entries_past_the_used_count) {
  add_e820(0x10000, 0x20000, 1);
  block_->e820_used = 0;
  EXPECT_EQ(choose_paging_switch_area(*block_), 0x9d000u);
}

TEST_F(paging_levels_test, area_reads_at_most_the_blocks_128_entries) {
  // A used count beyond the map's capacity: only the 128 entries count (the
  // last of them fits), and nothing past the map is read.
  handoff_block& b = *block_;
  b.e820_map[127] = e820_range{0x20000, 0x20000, 1};
  b.e820_used = 200;
  EXPECT_EQ(choose_paging_switch_area(b), 0x3e000u);
}

TEST_F(paging_levels_test, switch_uses_the_chosen_area_and_restores_it) {
  cmdline_.put(*block_, "");
  set_processor(0xd, true, false);
  set_bda(639, 0x9e00);
  add_e820(0, 0x9e000, 1);
  add_e820(0x100000, 0x1000000, 1);
  fake::machine.cr3 = pml4_.phys();
  const std::vector<u8> before(low(0), low(first_mib));

  select_paging_levels(block_.get(), spare_.phys());

  EXPECT_EQ(paging_switch_page, 0x9c000u);
  EXPECT_EQ(last_switch.top_table, 0x9c000u);
  EXPECT_EQ(load_u32(&last_switch.area[page_4k_bytes + 0x60]), 0x1d + 0x9d000u);
  EXPECT_TRUE(std::memcmp(before.data(), low(0), first_mib) == 0);
  // The save area held the area's old contents.
  EXPECT_TRUE(std::memcmp(paging_switch_save_area, low(0x9c000), paging_switch_area_bytes) == 0);
}

}  // namespace
}  // namespace boot
