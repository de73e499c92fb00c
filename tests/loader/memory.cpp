/*
 * Answers range questions against firmware_map, which has to be filled before usable or
 * find_free_high runs. usable follows a position through the RAM entries until it reaches the end
 * of the range. find_free_high tries the ends of RAM entries and the starts of taken ranges as
 * upper ends for a block, and checks candidates with span_list::hits and usable.
 */
#include "memory.h"

namespace boot::test_loader {

memory_map firmware_map;

bool usable(span s) {
  if (s.empty()) return true;
  u64 position = s.start;
  // Walk from entry to entry; entries may come in any order and overlap.
  for (u32 round = 0; round <= firmware_map.count; ++round) {
    bool advanced = false;
    for (u32 i = 0; i < firmware_map.count; ++i) {
      const e820_range& e = firmware_map.entries[i];
      u64 end = e.base + e.length;
      if (e.type == AddressRangeMemory && e.base <= position && position < end) {
        position = end;
        advanced = true;
      }
      if (position >= s.end) return true;
    }
    // A round without progress means no RAM entry covers position, so the range has a hole.
    if (!advanced) return false;
  }
  return position >= s.end;
}

void span_list::add(span s) {
  if (s.empty()) return;
  if (count == capacity) fail("too many memory ranges to track");
  items[count++] = s;
}

bool span_list::hits(span s) const {
  for (u32 i = 0; i < count; ++i)
    if (overlaps(items[i], s)) return true;
  return false;
}

u64 find_free_high(u64 size, u64 alignment, u64 limit, const span_list& taken) {
  constexpr u64 lowest = 0x100000;
  u64 best = 0;
  // An empty request is searched as one byte, so the candidate is never an empty span.
  if (size == 0) size = 1;
  for (u32 i = 0; i < firmware_map.count; ++i) {
    const e820_range& e = firmware_map.entries[i];
    if (e.type != AddressRangeMemory) continue;
    u64 region_start = e.base < lowest ? lowest : e.base;
    u64 region_end = e.base + e.length;
    if (region_end > limit) region_end = limit;
    if (region_end <= region_start || region_end - region_start < size) continue;
    // A free place ends at the region's end or where a taken range begins.
    for (u32 c = 0; c <= taken.count; ++c) {
      u64 end = c == taken.count ? region_end : taken.items[c].start;
      // The second test also keeps end - size from wrapping or falling below the region.
      if (end > region_end || end < region_start + size) continue;
      u64 start = align_down(end - size, alignment);
      if (start < region_start || start <= best) continue;
      span candidate{start, start + size};
      if (!taken.hits(candidate) && usable(candidate)) best = start;
    }
  }
  return best;
}

}  // namespace boot::test_loader
