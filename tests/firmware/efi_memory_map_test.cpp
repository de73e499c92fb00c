// The one view of a firmware memory map both roads read: descriptors at the
// firmware's stride, the memory a descriptor describes near the top of the
// address space, and the memory the front end may allocate the kernel from.
#include "boot/firmware/efi_memory_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace boot {
namespace {

constexpr u64 all_ones = ~u64{0};

efi_memory_descriptor descriptor(u32 type, u64 start, u64 pages, u64 attribute = 0) {
  efi_memory_descriptor d{};
  d.type = type;
  d.physical_start = start;
  d.number_of_pages = pages;
  d.attribute = attribute;
  return d;
}

TEST(efi_memory_map, the_view_walks_whole_descriptors_at_the_firmware_stride) {
  constexpr u64 stride = 43;  // keeps no field aligned
  std::vector<u8> bytes(3 * stride + 20, 0xcc);
  for (u64 i = 0; i < 3; ++i) {
    const efi_memory_descriptor d = descriptor(efi_conventional_memory, 0x100000 * (i + 1), i + 1);
    std::memcpy(bytes.data() + i * stride, &d, sizeof d);
  }
  const efi_memory_map_view map{ptr_to_phys(bytes.data()), bytes.size(), stride};
  ASSERT_EQ(map.count(), 3u);
  for (u64 i = 0; i < 3; ++i) {
    EXPECT_EQ(map.address_of(i), ptr_to_phys(bytes.data()) + i * stride);
    EXPECT_EQ(map.at(i).physical_start, 0x100000 * (i + 1));
    EXPECT_EQ(map.at(i).number_of_pages, i + 1);
  }
  EXPECT_EQ((efi_memory_map_view{ptr_to_phys(bytes.data()), bytes.size(), 39}.count()), 0u);
}

TEST(efi_memory_map, the_block_names_its_map_by_both_halves) {
  uefi_handoff_info info{};
  info.memory_map_lo = 0x89abc000;
  info.memory_map_hi = 0x1;
  info.memory_map_bytes = 0x1230;
  info.descriptor_size = 48;
  const efi_memory_map_view map = uefi_handoff_memory_map(info);
  EXPECT_EQ(map.address, 0x189abc000u);
  EXPECT_EQ(map.used_bytes, 0x1230u);
  EXPECT_EQ(map.descriptor_size, 48u);
}

TEST(efi_memory_map, a_descriptor_is_capped_at_the_last_whole_page_below_the_top) {
  efi_descriptor_extent e = efi_descriptor_capped(descriptor(efi_conventional_memory, 0x100000, 0xff));
  EXPECT_EQ(e.bytes, 0xff000u);
  EXPECT_FALSE(e.capped);
  // Ending a byte short of the top is no cap.
  e = efi_descriptor_capped(descriptor(efi_conventional_memory, all_ones - 0x1000, 1));
  EXPECT_EQ(e.bytes, 0x1000u);
  EXPECT_FALSE(e.capped);
  // Ending exactly at 2^64 reaches the top: the last page is left out.
  e = efi_descriptor_capped(descriptor(efi_conventional_memory, all_ones - 0x1fff, 2));
  EXPECT_EQ(e.bytes, 0x1000u);
  EXPECT_TRUE(e.capped);
  // A page count whose byte size does not fit at all.
  e = efi_descriptor_capped(descriptor(efi_conventional_memory, 0, all_ones));
  EXPECT_EQ(e.bytes, all_ones & ~u64{0xfff});
  EXPECT_TRUE(e.capped);
  e = efi_descriptor_capped(descriptor(efi_conventional_memory, 0x1000, 0));
  EXPECT_EQ(e.bytes, 0u);
  EXPECT_FALSE(e.capped);
  EXPECT_EQ(efi_descriptor_bytes(descriptor(efi_conventional_memory, all_ones - 0x1fff, 2)), 0x1000u);
}

TEST(efi_memory_map, usable_conventional_memory_is_neither_hot_pluggable_nor_kept_apart) {
  EXPECT_TRUE(efi_usable_conventional(descriptor(efi_conventional_memory, 0, 1), true));
  EXPECT_TRUE(efi_usable_conventional(descriptor(efi_conventional_memory, 0, 1, efi_memory_more_reliable), true));
  EXPECT_FALSE(efi_usable_conventional(descriptor(efi_loader_data, 0, 1), true));
  EXPECT_FALSE(efi_usable_conventional(descriptor(efi_unaccepted_memory, 0, 1), true));
  EXPECT_FALSE(efi_usable_conventional(descriptor(efi_conventional_memory, 0, 1, efi_memory_hot_pluggable), false));
  EXPECT_FALSE(efi_usable_conventional(descriptor(efi_conventional_memory, 0, 1, efi_memory_sp), true));
  EXPECT_TRUE(efi_usable_conventional(descriptor(efi_conventional_memory, 0, 1, efi_memory_sp), false));
  EXPECT_TRUE(efi_kept_apart(descriptor(efi_unaccepted_memory, 0, 1, efi_memory_sp), true));
  EXPECT_FALSE(efi_kept_apart(descriptor(efi_unaccepted_memory, 0, 1, efi_memory_sp), false));
}

}  // namespace
}  // namespace boot
