// The slot counting both kernel placements share.
#include "boot/runtime/placement_slots.h"

#include <gtest/gtest.h>

namespace boot {
namespace {

constexpr u64 all_ones = ~u64{0};
constexpr u64 two_mib = 0x200000;

TEST(placement_slots, a_checked_round_up_stops_at_the_top) {
  u64 out = 7;
  EXPECT_TRUE(align_up_within(0x1000001, two_mib, &out));
  EXPECT_EQ(out, 0x1200000u);
  EXPECT_TRUE(align_up_within(0x1200000, two_mib, &out));
  EXPECT_EQ(out, 0x1200000u);
  EXPECT_TRUE(align_up_within(all_ones - (two_mib - 1), two_mib, &out));
  EXPECT_EQ(out, all_ones - (two_mib - 1));
  out = 7;
  EXPECT_FALSE(align_up_within(all_ones - (two_mib - 2), two_mib, &out));
  EXPECT_EQ(out, 7u);
}

TEST(placement_slots, slots_run_from_the_first_start_to_the_last) {
  EXPECT_EQ(aligned_slot_count(0x1000000, 0x1000000, two_mib), 1u);
  EXPECT_EQ(aligned_slot_count(0x1000000, 0x11fffff, two_mib), 1u);
  EXPECT_EQ(aligned_slot_count(0x1000000, 0x1200000, two_mib), 2u);
  EXPECT_EQ(aligned_slot_count(0x1200000, 0x1000000, two_mib), 0u);
  // The virtual window of the direct road with this image's kernel area.
  EXPECT_EQ(aligned_slot_count(0, 0x3f000000 - 0x4a00000, two_mib), 468u);
}

TEST(placement_slots, a_random_value_scales_onto_the_slots_in_proportion) {
  EXPECT_EQ(scale_random_u32(0, 1712), 0u);
  EXPECT_EQ(scale_random_u32(0xffffffff, 1712), 1711u);
  EXPECT_EQ(scale_random_u32(0x80000000, 1712), 856u);
  EXPECT_EQ(scale_random_u32(0xffffffff, all_ones), all_ones - (all_ones >> 32) - 1);
  EXPECT_EQ(scale_random_u32(12345, 0), 0u);
}

}  // namespace
}  // namespace boot
