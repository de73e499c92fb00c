// The paging depth at the UEFI hand-off: whether the switch area is wanted,
// what is copied into it, the change the hand-off makes and the table it
// loads. The switch itself, which the host cannot run, is the direct road's
// hook: it records what the trampoline copy would have found and then does
// what the trampoline does to CR3 and CR4.
#include "boot/uefi/paging_handoff.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/confidential/sev.h"
#include "boot/paging/paging_levels.h"
#include "tests/fake/fake_machine.h"
#include "tests/support/paging_switch.h"
#include "tests/support/runtime_fixture.h"

namespace boot {
namespace {

using x86::paging::page_4k_bytes;
// The two test tables are placed on either side of this bound: a level-4 table below it is loaded
// where it lies, one above it has to be copied into page 1 of the area.
constexpr u64 four_gib = u64{1} << 32;

// What the hook saw when the switch ran.
struct switch_record : test::paging_switch_call {
  // Starts as true so that a test expecting interrupts off fails when the hook has not run at all.
  bool interrupts_enabled = true;
  hw::descriptor_pointer gdt{};
  // The table's contents as they stood at the switch, copied so that the test can compare them
  // afterwards.
  std::vector<u8> gdt_bytes;
};
// Global because the hook is a plain function pointer with no context argument; SetUp resets it
// for each test.
switch_record last_switch;

// Takes the machine's state first and runs the fake switch last, since the latter changes CR3 and
// CR4 and the record must show what held on entry.
void fake_switch(u64 code_address, u64 top_table) {
  last_switch.interrupts_enabled = fake::machine.interrupts_enabled;
  last_switch.gdt = fake::machine.gdt;
  const u8* gdt = phys_to_ptr<const u8>(fake::machine.gdt.base);
  // A descriptor-table limit is the offset of the last valid byte, hence the one added: limit 0x17
  // gives 24 bytes, three descriptors.
  last_switch.gdt_bytes.assign(gdt, gdt + fake::machine.gdt.limit + 1);
  test::run_fake_paging_switch(last_switch, code_address, top_table);
}

// One page from mmap: below 4 GiB, or wherever the system puts it (on this
// host, far above 4 GiB).
struct mapped_page {
  // MAP_32BIT keeps the mapping in the low 2 GiB. The page comes zeroed and page-aligned, so its
  // address has no bits where a table entry keeps its flags. A failed mapping leaves MAP_FAILED in
  // data, which SetUp checks before any entry is written.
  explicit mapped_page(bool below_4g)
      : data(static_cast<u8*>(mmap(nullptr, page_4k_bytes, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | (below_4g ? MAP_32BIT : 0), -1, 0))) {}
  ~mapped_page() {
    if (data != MAP_FAILED) munmap(data, page_4k_bytes);
  }
  // The object owns its mapping; a copy would unmap the same page a second time.
  mapped_page(const mapped_page&) = delete;
  mapped_page& operator=(const mapped_page&) = delete;
  u64 phys() const { return ptr_to_phys(data); }
  // Entries are 8 bytes, so i runs from 0 to 511; entry 511 starts at byte 4088.
  u64 entry(int i) const { return load_u64(data + 8 * i); }
  void set_entry(int i, u64 v) { store_u64(data + 8 * i, v); }
  u8* data;
};

// Gives each test a two-page switch area, firmware page tables on both sides of 4 GiB and the
// recording hook. The hook, the area address and the two masks are globals, so they are set before
// each test and put back after it.
class paging_handoff_test : public test::runtime_test {
 protected:
  void SetUp() override {
    test::runtime_test::SetUp();
    last_switch = switch_record{};
    paging_switch_hook = fake_switch;
    // Zero means that no area was prepared; a test that wants a switch calls
    // prepare_paging_switch_area first.
    efi_paging_switch_page = 0;
    saved_enc_bit_mask_ = enc_bit_mask;
    saved_phys_addr_mask_ = phys_addr_mask;
    enc_bit_mask = 0;
    // Covers bits 0 to 51. The tests put the encryption bit at 51 or 47, inside this mask, so
    // applying it alone would not remove that bit from an address.
    phys_addr_mask = 0x000fffffffffffff;
    // On at the start, so that finding them off in the hook shows that the hand-off turned them
    // off.
    fake::machine.interrupts_enabled = true;
    ASSERT_NE(low_table_.data, MAP_FAILED);
    ASSERT_NE(high_table_.data, MAP_FAILED);
    ASSERT_NE(pml5_.data, MAP_FAILED);
    ASSERT_LT(low_table_.phys(), four_gib);
    ASSERT_GE(high_table_.phys(), four_gib);
    // The two tables differ in every entry, so a copy of the wrong one cannot compare equal: entry
    // 0 is 0x83 in the low table and 0x1c00000e3 in the high one.
    for (int i = 0; i < 512; ++i) {
      low_table_.set_entry(i, 0x40000000ull * i | 0x83);
      high_table_.set_entry(i, 0x40000000ull * (i + 7) | 0xe3);
    }
    // A fill that neither the code page nor a cleared table contains throughout, so that untouched
    // bytes of page 1 can be told from written ones.
    std::memset(area_, 0xcc, sizeof area_);
  }
  void TearDown() override {
    paging_switch_hook = nullptr;
    efi_paging_switch_page = 0;
    enc_bit_mask = saved_enc_bit_mask_;
    phys_addr_mask = saved_phys_addr_mask_;
  }

  // The firmware at 5 levels: its level-5 entry 0 names `pml4`.
  void run_five_levels_over(const mapped_page& pml4) {
    // Uses enc_bit_mask as it is now, both here and in CR3, so a test sets the mask before calling
    // this and calls it again after changing the mask.
    pml5_.set_entry(0, pml4.phys() | enc_bit_mask | 0x67);
    // A decoy: code that took the level-4 address from any entry but the first would come out at
    // 0xdead000.
    pml5_.set_entry(1, 0xdead000 | 0x63);
    fake::machine.cr3 = pml5_.phys() | enc_bit_mask;
  }
  u64 area() const { return ptr_to_phys(area_); }
  const u8* page1() const { return area_ + page_4k_bytes; }

  // Page 0 receives the trampoline code and page 1 serves as the new top table, which must be
  // page-aligned because the low 12 bits of CR3 are not address bits.
  alignas(4096) u8 area_[efi_paging_switch_area_bytes];
  mapped_page low_table_{true};
  mapped_page high_table_{false};
  mapped_page pml5_{false};
  u64 saved_enc_bit_mask_ = 0, saved_phys_addr_mask_ = 0;
};

// ---- Whether the area is wanted -----------------------------------------------------

struct wanted_case {
  const char* name;
  bool firmware_64;
  u32 max_leaf;
  bool la57;
  bool wanted;
};

// The row with leaf 6 still has the LA57 bit set: leaf 7 must not be consulted when the
// processor's highest reported leaf is below it.
const wanted_case wanted_cases[] = {
    {"la57_on_64bit_firmware", true, 0xd, true, true},
    {"leaf_7_just_reported", true, 7, true, true},
    {"leaf_7_unreported", true, 6, true, false},
    {"no_la57", true, 0xd, false, false},
    {"32bit_firmware_never", false, 0xd, true, false},
};

// The fixture is already a gtest test class, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second test base.
class switch_area_wanted : public paging_handoff_test, public ::testing::WithParamInterface<wanted_case> {};

TEST_P(switch_area_wanted, follows_the_firmware_and_the_processor) {
  const wanted_case& c = GetParam();
  test::set_la57_processor(c.max_leaf, c.la57, false);
  EXPECT_EQ(paging_switch_area_wanted(c.firmware_64), c.wanted);
}

INSTANTIATE_TEST_SUITE_P(all, switch_area_wanted, ::testing::ValuesIn(wanted_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The area ---------------------------------------------------------------------------

TEST_F(paging_handoff_test, the_area_holds_the_code_then_nops_and_page_1_is_left_alone) {
  prepare_paging_switch_area(area());
  EXPECT_EQ(efi_paging_switch_page, area());
  for (u64 i = 0; i < paging_trampoline_code_bytes; ++i) {
    // These four bytes are patched for the copy's own address and so differ from the source; they
    // are checked separately below.
    if (i >= trampoline_fixup_offset && i < trampoline_fixup_offset + 4u) continue;
    ASSERT_EQ(area_[i], paging_switch_trampoline[i]) << "code byte " << i;
  }
  // The return jump's target: the return part's offset plus the copy's
  // address, in 32 bits.
  EXPECT_EQ(trampoline_fixup_offset, 0x60);
  // With the area at 0x7e000, for example, the patched value is 0x7e01d. The cast matters on the
  // host, where the area may lie above 4 GiB.
  EXPECT_EQ(load_u32(area_ + 0x60), static_cast<u32>(0x1d + area()));
  for (u64 i = paging_trampoline_code_bytes; i < page_4k_bytes; ++i) ASSERT_EQ(area_[i], 0x90) << "byte " << i;
  for (u64 i = 0; i < page_4k_bytes; ++i) ASSERT_EQ(page1()[i], 0xcc) << "page 1 byte " << i;
}

// ---- The change -------------------------------------------------------------------------

struct change_case {
  const char* name;
  bool la57_on;
  bool no5lvl;
  bool area;
  paging_change change;
};

// With an area, a change is due exactly when the current LA57 state equals no5lvl: off and not
// forbidden goes up, on and forbidden goes down. Without an area the answer is none.
const change_case change_cases[] = {
    {"four_without_no5lvl_goes_to_5", false, false, true, paging_change::to_5level},
    {"four_with_no5lvl_stays", false, true, true, paging_change::none},
    {"five_with_no5lvl_goes_to_4", true, true, true, paging_change::to_4level},
    {"five_without_no5lvl_stays", true, false, true, paging_change::none},
    {"no_area_four_stays", false, false, false, paging_change::none},
    {"no_area_five_stays", true, true, false, paging_change::none},
};

class handoff_change : public paging_handoff_test, public ::testing::WithParamInterface<change_case> {};

TEST_P(handoff_change, is_chosen_from_cr4_no5lvl_and_the_area) {
  const change_case& c = GetParam();
  // 0x20 is the PAE bit, which is set in long mode at either depth; only LA57 tells the depths
  // apart.
  const u64 cr4 = 0x20 | (c.la57_on ? x86::cr4::la57 : 0);
  EXPECT_EQ(choose_paging_change(cr4, c.no5lvl, c.area ? 0x7e000 : 0), c.change);
}

INSTANTIATE_TEST_SUITE_P(all, handoff_change, ::testing::ValuesIn(change_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The switch -------------------------------------------------------------------------

TEST_F(paging_handoff_test, four_to_five_puts_a_new_level5_over_the_firmware_level4) {
  test::set_la57_processor(0xd, true, false);
  prepare_paging_switch_area(area());
  // CR3's own flag bits (PWT, PCD) and the encryption bit are no part of the
  // table's address.
  enc_bit_mask = u64{1} << 51;
  // With the table at 0x7f0012345000, CR3 becomes 0x87f0012345018 and the new level-5 entry must
  // be 0x7f0012345067: the bare address with fresh flags.
  fake::machine.cr3 = high_table_.phys() | enc_bit_mask | 0x18;

  efi_apply_paging_levels(false);

  ASSERT_EQ(last_switch.calls, 1);
  EXPECT_EQ(last_switch.code_address, area());
  EXPECT_EQ(last_switch.top_table, area() + page_4k_bytes);
  EXPECT_EQ(last_switch.cr4_before & x86::cr4::la57, 0u);
  EXPECT_FALSE(last_switch.interrupts_enabled);
  EXPECT_EQ(load_u64(page1()), high_table_.phys() | 0x67);
  // The page held 0xcc before, so it has to be cleared as well as given its first entry; leftover
  // bytes would act as level-5 entries.
  for (u64 i = 8; i < page_4k_bytes; ++i) ASSERT_EQ(page1()[i], 0) << "page 1 byte " << i;
  EXPECT_EQ(fake::machine.cr3, area() + page_4k_bytes);
  EXPECT_NE(fake::machine.cr4 & x86::cr4::la57, 0u);
}

TEST_F(paging_handoff_test, the_switch_runs_on_the_three_entry_table) {
  test::set_la57_processor(0xd, true, false);
  prepare_paging_switch_area(area());
  fake::machine.cr3 = low_table_.phys();

  efi_apply_paging_levels(false);

  ASSERT_EQ(last_switch.calls, 1);
  // Three 8-byte descriptors, less one: null, 32-bit code at selector 0x08 and 64-bit code at
  // 0x10. The switch needs both code kinds because LA57 can only be changed with paging off, hence
  // outside 64-bit mode.
  EXPECT_EQ(last_switch.gdt.limit, 0x17);
  EXPECT_EQ(last_switch.gdt.base, ptr_to_phys(switch_gdt));
  ASSERT_EQ(last_switch.gdt_bytes.size(), 24u);
  EXPECT_EQ(load_u64(&last_switch.gdt_bytes[0]), 0u);
  EXPECT_EQ(load_u64(&last_switch.gdt_bytes[8]), 0x00cf9b000000ffffu);
  EXPECT_EQ(load_u64(&last_switch.gdt_bytes[16]), 0x00af9b000000ffffu);
}

TEST_F(paging_handoff_test, four_with_no5lvl_changes_nothing) {
  test::set_la57_processor(0xd, true, false);
  prepare_paging_switch_area(area());
  fake::machine.cr3 = high_table_.phys();
  // Only a marker to compare with. Nothing lies at that address, and the hook, which would read
  // the table, must not run here.
  const hw::descriptor_pointer firmware_gdt{0x3f, 0x7f000000};
  fake::machine.gdt = firmware_gdt;

  efi_apply_paging_levels(true);

  EXPECT_EQ(last_switch.calls, 0);
  EXPECT_EQ(fake::machine.cr3, high_table_.phys());
  EXPECT_EQ(fake::machine.gdt.base, firmware_gdt.base);
  EXPECT_EQ(fake::machine.gdt.limit, firmware_gdt.limit);
  EXPECT_TRUE(fake::machine.interrupts_enabled);
  for (u64 i = 0; i < page_4k_bytes; ++i) ASSERT_EQ(page1()[i], 0xcc) << "page 1 byte " << i;
}

TEST_F(paging_handoff_test, five_to_four_loads_a_level4_below_4g_itself) {
  test::set_la57_processor(0xd, true, true);
  prepare_paging_switch_area(area());
  // The level-5 entry carries the encryption bit and its own flags.
  enc_bit_mask = u64{1} << 51;
  run_five_levels_over(low_table_);

  efi_apply_paging_levels(true);

  ASSERT_EQ(last_switch.calls, 1);
  EXPECT_NE(last_switch.cr4_before & x86::cr4::la57, 0u);
  EXPECT_EQ(last_switch.top_table, low_table_.phys());
  EXPECT_EQ(fake::machine.cr3, low_table_.phys());
  EXPECT_EQ(fake::machine.cr4 & x86::cr4::la57, 0u);
  for (u64 i = 0; i < page_4k_bytes; ++i) ASSERT_EQ(page1()[i], 0xcc) << "page 1 byte " << i;
}

TEST_F(paging_handoff_test, five_to_four_copies_a_level4_above_4g_into_page_1) {
  test::set_la57_processor(0xd, true, true);
  prepare_paging_switch_area(area());
  enc_bit_mask = u64{1} << 51;
  run_five_levels_over(high_table_);

  efi_apply_paging_levels(true);

  ASSERT_EQ(last_switch.calls, 1);
  EXPECT_EQ(last_switch.top_table, area() + page_4k_bytes);
  EXPECT_EQ(fake::machine.cr3, area() + page_4k_bytes);
  EXPECT_TRUE(std::memcmp(page1(), high_table_.data, page_4k_bytes) == 0);
  EXPECT_FALSE(last_switch.interrupts_enabled);
}

// Without the encryption bit taken out, the level-4 table's address would
// lie at or above 2^51 and be copied from there.
TEST_F(paging_handoff_test, five_to_four_strips_the_encryption_bit_from_the_level4_address) {
  enc_bit_mask = u64{1} << 51;
  run_five_levels_over(low_table_);
  EXPECT_EQ(paging_change_top_table(paging_change::to_4level, fake::machine.cr3, area()), low_table_.phys());
  // A second bit position shows that the mask in force is used, not a fixed bit. The tables are
  // rebuilt because the old CR3 and entry still carry bit 51.
  enc_bit_mask = u64{1} << 47;
  run_five_levels_over(low_table_);
  EXPECT_EQ(paging_change_top_table(paging_change::to_4level, fake::machine.cr3, area()), low_table_.phys());
}

TEST_F(paging_handoff_test, five_without_no5lvl_stays) {
  test::set_la57_processor(0xd, true, true);
  prepare_paging_switch_area(area());
  run_five_levels_over(high_table_);
  const u64 cr3 = fake::machine.cr3;

  efi_apply_paging_levels(false);

  EXPECT_EQ(last_switch.calls, 0);
  EXPECT_EQ(fake::machine.cr3, cr3);
  // Stricter than comparing the value: it also catches a reload of CR3 with the address it already
  // held.
  EXPECT_TRUE(fake::machine.cr3_writes.empty());
}

// 32-bit firmware prepares no area: whatever "no5lvl" says and whatever
// CR4 shows, nothing is switched.
TEST_F(paging_handoff_test, without_an_area_nothing_is_switched) {
  // No area is prepared, so the calls below cover both depths with both settings. With an area,
  // the first and the last of them would switch.
  test::set_la57_processor(0xd, true, false);
  fake::machine.cr3 = low_table_.phys();
  efi_apply_paging_levels(false);
  efi_apply_paging_levels(true);
  fake::machine.cr4 |= x86::cr4::la57;
  efi_apply_paging_levels(false);
  efi_apply_paging_levels(true);
  EXPECT_EQ(last_switch.calls, 0);
  EXPECT_EQ(fake::machine.cr3, low_table_.phys());
  EXPECT_TRUE(fake::machine.interrupts_enabled);
}

}  // namespace
}  // namespace boot
