// Range and search operations over bit maps of 64-bit words. Whole words are
// handled in one step; only the partial words at the ends of a range are
// masked.

#include "boot/runtime/bitmap.h"

namespace boot {

namespace {

constexpr u64 all_ones = ~u64{0};

// Calls apply(word, mask) for each word the range touches, mask holding the
// range's bits within that word.
template <typename Apply>
inline void for_range(u64* map, u32 first, u32 count, Apply apply) {
  u64* word = map + first / 64;
  u64 mask = all_ones << (first % 64);
  u32 room = 64 - first % 64;
  u32 left = count;
  while (left >= room) {
    apply(*word, mask);
    left -= room;
    ++word;
    room = 64;
    mask = all_ones;
  }
  if (left > 0) {
    // The range ends inside this word: keep its bits below (first + count) mod 64.
    mask &= all_ones >> ((64 - (first + count) % 64) % 64);
    apply(*word, mask);
  }
}

// The first bit at or after `from` and below `size` that is set in the map
// XOR `invert` (0 looks for set bits, all ones for clear bits). Reads no
// word beyond the one holding bit size - 1.
inline u64 next_bit(const u64* map, u64 size, u64 from, u64 invert) {
  if (from >= size) return size;
  const u64 last = (size - 1) / 64;
  u64 i = from / 64;
  u64 v = (map[i] ^ invert) & (all_ones << (from % 64));
  while (v == 0) {
    ++i;
    if (i > last) return size;
    v = map[i] ^ invert;
  }
  u64 found = i * 64 + static_cast<u64>(__builtin_ctzll(v));
  return found < size ? found : size;
}

}  // namespace

void bits_set_range(u64* map, u32 first, u32 count) {
  for_range(map, first, count, [](u64& word, u64 mask) { word |= mask; });
}

void bits_clear_range(u64* map, u32 first, u32 count) {
  for_range(map, first, count, [](u64& word, u64 mask) { word &= ~mask; });
}

u64 bits_next_set(const u64* map, u64 size, u64 from) {
  return next_bit(map, size, from, 0);
}

u64 bits_next_clear(const u64* map, u64 size, u64 from) {
  return next_bit(map, size, from, all_ones);
}

}  // namespace boot
