// A brute-force model of the placement slots, for the placement tests: it
// tries every 2 MiB-aligned address of every offered range one by one,
// without any of the carving, so that the code's slot areas can be checked
// against it.
#pragma once

#include <algorithm>
#include <random>
#include <vector>

#include "boot/decompressor/placement_regions.h"

namespace boot {

struct placement_model {
  static constexpr u64 limit_4level = u64{1} << 46;
  static constexpr u64 limit_5level = u64{1} << 52;
  static constexpr u64 slot = 0x200000;
  static constexpr u64 top = ~u64{0};

  std::vector<mem_range> ranges;     // offered, in order
  std::vector<mem_range> immovable;  // empty: every range may be used
  std::vector<mem_range> avoid;      // nothing of the image may touch these
  u64 minimum = 0;
  u64 image = slot;
  u64 limit = limit_4level;

  static u64 end_of(const mem_range& r) { return r.start + r.size < r.start ? top : r.start + r.size; }

  // [a, a + image) touches no avoided range; an avoided range of size 0 is a
  // point that no slot may straddle.
  bool slot_is_free(u64 a) const {
    for (const mem_range& r : avoid) {
      if (r.size == 0) {
        if (a < r.start && r.start < a + image) return false;
      } else if (r.start < a + image && a < end_of(r)) {
        return false;
      }
    }
    return true;
  }

  // The pieces a range may be used in: the range itself, or its
  // intersection with each immovable region in table order.
  std::vector<mem_range> pieces(const mem_range& r) const {
    if (immovable.empty()) return {r};
    std::vector<mem_range> out;
    for (const mem_range& m : immovable) {
      const u64 s = std::max(r.start, m.start);
      const u64 e = std::min(end_of(r), end_of(m));
      if (s < e) out.push_back({s, e - s});
    }
    return out;
  }

  // Every slot in the order the placement offers them: by range, by piece,
  // then by address.
  std::vector<u64> slots() const {
    std::vector<u64> out;
    for (const mem_range& r : ranges) {
      for (const mem_range& p : pieces(r)) {
        const u64 low = std::max(p.start, minimum);
        if (low > top - (slot - 1)) continue;
        const u64 first = (low + slot - 1) & ~(slot - 1);
        const u64 high = std::min(end_of(p), limit);
        if (high < image) continue;
        for (u64 a = first; a <= high - image; a += slot) {
          if (slot_is_free(a)) out.push_back(a);
          if (a > top - slot) break;
        }
      }
    }
    return out;
  }

  // The properties every chosen slot must have, checked one by one.
  bool slot_is_valid(u64 a) const {
    if (a % slot != 0 || a < minimum || a + image < a || a + image > limit) return false;
    bool inside_range = false;
    for (const mem_range& r : ranges)
      if (r.start <= a && a + image <= end_of(r)) inside_range = true;
    if (!inside_range) return false;
    if (!immovable.empty()) {
      bool inside_immovable = false;
      for (const mem_range& m : immovable)
        if (m.start <= a && a + image <= end_of(m)) inside_immovable = true;
      if (!inside_immovable) return false;
    }
    return slot_is_free(a);
  }

  // A random memory layout within the first 64 GiB, with a few ranges that
  // run past the top of the address space.
  static placement_model random(std::mt19937_64& rng) {
    constexpr u64 MiB = 0x100000, GiB = 0x40000000;
    auto pick = [&](u64 n) { return n == 0 ? 0 : rng() % n; };
    auto address = [&]() {
      switch (pick(4)) {
        case 0: return pick(64 * GiB / GiB) * GiB;
        case 1: return pick(64 * GiB / slot) * slot;
        default: return pick(64 * GiB / 4096) * 4096;
      }
    };
    auto length = [&]() {
      switch (pick(4)) {
        case 0: return (1 + pick(64 * MiB / 4096)) * 4096;
        case 1: return (1 + pick(2 * GiB / slot)) * slot;
        case 2: return (1 + pick(16 * GiB / 4096)) * 4096;
        default: return (1 + pick(8)) * GiB;
      }
    };

    placement_model m;
    switch (pick(6)) {
      case 0: m.limit = 4 * GiB; break;
      case 1: m.limit = 20 * GiB + pick(1024) * 4096; break;
      case 2: m.limit = 64 * GiB; break;
      case 3: m.limit = limit_5level; break;
      default: m.limit = limit_4level; break;
    }
    const bool small_limit = m.limit <= 64 * GiB;
    m.minimum = ((16 * MiB + pick(497 * MiB)) + slot - 1) & ~(slot - 1);
    m.image = slot * (1 + pick(40));

    const u64 range_count = 1 + pick(12);
    for (u64 i = 0; i < range_count; ++i) {
      mem_range r{address(), length()};
      if (small_limit && pick(10) == 0) r.size = top - pick(GiB);  // runs past 2^64
      if (pick(12) == 0 && !m.ranges.empty()) r = m.ranges[pick(m.ranges.size())];  // repeated
      m.ranges.push_back(r);
    }
    if (pick(20) == 0) m.ranges.push_back({top - pick(8 * MiB), pick(16 * MiB)});
    if (pick(3) == 0) m.ranges.push_back({m.minimum - pick(3) * slot + pick(2) * 4096, length()});
    if (small_limit && pick(3) == 0) {
      const u64 size = m.image * (1 + pick(3)) + pick(3) * slot - pick(2) * 4096;
      m.ranges.push_back({m.limit - size, size + pick(2) * slot});
    }

    if (pick(5) < 2) {
      const u64 count = 1 + pick(5);
      for (u64 i = 0; i < count; ++i) m.immovable.push_back({address(), length() * (1 + pick(3))});
    }

    // Boundaries the code must get exactly right: near the ends of ranges,
    // of immovable regions, of the window, one image or a slot away.
    auto anchor = [&]() {
      std::vector<u64> points = {m.minimum, m.limit < 64 * GiB ? m.limit : 64 * GiB};
      for (const mem_range& r : m.ranges) {
        points.push_back(r.start);
        points.push_back(end_of(r) < 64 * GiB ? end_of(r) : r.start);
      }
      for (const mem_range& r : m.immovable) points.push_back(r.start);
      u64 p = points[pick(points.size())];
      const s64 slots_away = static_cast<s64>(pick(7)) - 3;
      p += static_cast<u64>(slots_away) * slot;
      switch (pick(4)) {
        case 0: p += m.image; break;
        case 1: p -= m.image; break;
        default: break;
      }
      switch (pick(6)) {
        case 0: p += 1; break;
        case 1: p -= 1; break;
        case 2: p += 4096; break;
        default: break;
      }
      return p;
    };

    for (int i = 0; i < placement_avoid_count; ++i) {
      mem_range r{0, 0};
      const u64 kind = pick(12);
      if (kind < 2) {
        // unused entry
      } else if (kind < 4) {
        r = {pick(2) ? anchor() : address(), 0};
      } else if (kind == 4 && !m.avoid.empty()) {
        r = {m.avoid[pick(m.avoid.size())].start, length()};
      } else if (kind == 5 && pick(3) == 0) {
        r = {address(), top};
      } else if (kind < 9) {
        // Ends at an anchor, or starts at one.
        const u64 size = pick(2) ? slot * (1 + pick(4)) + pick(2) : length();
        r = pick(2) ? mem_range{anchor(), size} : mem_range{anchor() - size, size};
      } else {
        r = {address() + pick(4096), pick(2) ? length() : pick(4 * MiB) + 1};
      }
      m.avoid.push_back(r);
    }
    return m;
  }
};

// The slots of the areas the code stored, in table order.
inline std::vector<u64> expand_slot_areas() {
  std::vector<u64> out;
  for (u32 i = 0; i < slot_area_count; ++i)
    for (u64 k = 0; k < slot_areas[i].count; ++k) out.push_back(slot_areas[i].address + k * placement_model::slot);
  return out;
}

// `part` appears in `whole` in the same order (not necessarily adjacent).
inline bool is_subsequence(const std::vector<u64>& part, const std::vector<u64>& whole) {
  size_t j = 0;
  for (u64 v : whole)
    if (j < part.size() && part[j] == v) ++j;
  return j == part.size();
}

}  // namespace boot
