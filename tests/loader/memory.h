// What the loader knows about memory: the firmware's map (kept in the order
// given, for the block), whether a range is usable RAM, and a search for a
// free place among the ranges already taken.
#pragma once

#include "boot/runtime/handoff.h"
#include "support.h"

namespace boot::test_loader {

inline constexpr u32 max_map_entries = 128;

struct memory_map {
  e820_range entries[max_map_entries];
  u32 count;
};
extern memory_map firmware_map;

// Every byte of `s` lies in type-1 (AddressRangeMemory) entries.
bool usable(span s);

struct span_list {
  static constexpr u32 capacity = 64;
  span items[capacity];
  u32 count;
  void add(span s);
  bool hits(span s) const;
};

// The highest `alignment`-aligned start, at or above 1 MiB, of `size` bytes
// of usable memory ending at or below `limit` that meet none of `taken`;
// 0 when there is none.
u64 find_free_high(u64 size, u64 alignment, u64 limit, const span_list& taken);

}  // namespace boot::test_loader
