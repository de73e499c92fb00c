// Identity-map page tables for the 64-bit entries, built in the loader's
// page pool in low memory: 2 MiB pages where a whole aligned 2 MiB lies
// inside a mapped range, 4 KiB pages at the edges, nothing else mapped.
#pragma once

#include "support.h"

namespace boot::test_loader {

class identity_map {
 public:
  // levels: 4 or 5. Starts with an empty top-level table.
  void start(u32 levels);
  // Queues a range; page-rounded and merged with the others by build().
  void add(span s);
  // Maps every queued range and returns the top-level table's address.
  u32 build();
  u32 pages_used() const { return used_; }

 private:
  u64* new_table();
  void map_page(u64 address, bool large);

  static constexpr u32 max_ranges = 16;
  span ranges_[max_ranges];
  u32 range_count_;
  u32 levels_;
  u32 used_;
  u64* top_;
};

}  // namespace boot::test_loader
