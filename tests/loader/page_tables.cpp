/*
 * Builds the identity mapping in two phases: ranges are first queued, then sorted, merged and
 * mapped in one pass. start() must come first, since it resets the counters and takes the
 * top-level table that the rest hangs from. Tables are handed out in sequence from a fixed pool
 * and not given back singly. Running out of ranges or tables ends the boot through fail().
 */
#include "page_tables.h"

#include "boot/runtime/x86_arch.h"
#include "loader_abi.h"

namespace boot::test_loader {
namespace {
namespace paging = x86::paging;
namespace pte = x86::pte;
constexpr u64 present_writable = pte::present | pte::writable;
constexpr u64 small_page_size = paging::page_4k_bytes;
constexpr u64 large_page_size = paging::page_2m_bytes;
}  // namespace

void identity_map::start(u32 levels) {
  levels_ = levels;
  used_ = 0;
  range_count_ = 0;
  top_ = new_table();
}

void identity_map::add(span s) {
  if (s.empty()) return;
  if (range_count_ == max_ranges) fail("too many ranges to map");
  // Rounds outwards, so a partly used page is still mapped: [0x1234, 0x2001) is queued as [0x1000,
  // 0x3000).
  ranges_[range_count_++] = {align_down(s.start, small_page_size), align_up(s.end, small_page_size)};
}

u64* identity_map::new_table() {
  if (used_ == PAGE_POOL_PAGES) fail("page-table pool exhausted");
  u64 address = PAGE_POOL_ADDRESS + u64{used_++} * small_page_size;
  zero_bytes(address, small_page_size);
  return at<u64>(address);
}

void identity_map::map_page(u64 address, bool large) {
  u64* table = top_;
  u32 leaf_level = large ? 2 : 1;
  for (u32 level = levels_; level > leaf_level; --level) {
    u32 index = static_cast<u32>(
        paging::table_index(address, paging::pt_shift + paging::index_bits * (level - 1)));
    u64& entry = table[index];
    if (!(entry & pte::present)) {
      // Lower tables are made on demand, and new_table() has zeroed them, so untouched entries
      // stay not present.
      entry = ptr_to_phys(new_table()) | present_writable;
    } else if (entry & pte::page_size) {
      // A present entry with this bit is a leaf; following it would treat the mapped memory as a
      // table.
      fail("page tables: a range meets a 2 MiB page at ", address);
    }
    table = at<u64>(entry & ~(small_page_size - 1));
  }
  u32 index = static_cast<u32>(paging::table_index(address, large ? paging::pd_shift : paging::pt_shift));
  table[index] = address | present_writable | (large ? pte::page_size : 0);
}

u32 identity_map::build() {
  // Sort by start (insertion sort: a handful of ranges), then merge, so
  // that a 2 MiB page is only used where one range covers all of it.
  for (u32 i = 1; i < range_count_; ++i) {
    span s = ranges_[i];
    u32 j = i;
    while (j > 0 && ranges_[j - 1].start > s.start) {
      ranges_[j] = ranges_[j - 1];
      --j;
    }
    ranges_[j] = s;
  }
  u32 merged = 0;
  for (u32 i = 0; i < range_count_; ++i) {
    // With <=, ranges that only touch are joined too, so a 2 MiB page can span their border.
    if (merged > 0 && ranges_[i].start <= ranges_[merged - 1].end) {
      if (ranges_[i].end > ranges_[merged - 1].end) ranges_[merged - 1].end = ranges_[i].end;
    } else {
      ranges_[merged++] = ranges_[i];
    }
  }
  range_count_ = merged;
  for (u32 i = 0; i < range_count_; ++i) {
    for (u64 a = ranges_[i].start; a < ranges_[i].end;) {
      // For [0x1ff000, 0x401000) this gives a 4 KiB page, one 2 MiB page at 0x200000 and a 4 KiB
      // page at 0x400000.
      if ((a & (large_page_size - 1)) == 0 && ranges_[i].end - a >= large_page_size) {
        map_page(a, true);
        a += large_page_size;
      } else {
        map_page(a, false);
        a += small_page_size;
      }
    }
  }
  return static_cast<u32>(ptr_to_phys(top_));
}

}  // namespace boot::test_loader
