// The counting both roads' kernel placements share. They differ in the
// memory they offer and in how a random value picks a slot (the direct road
// takes it modulo the slot count, the UEFI road scales it), but a slot is an
// aligned start at which the kernel fits, counted the same way everywhere.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

// `value` rounded up to the power of two `alignment`; false when that
// multiple lies beyond the address space (no slot can start there).
constexpr bool align_up_within(u64 value, u64 alignment, u64* result) {
  if (value > ~u64{0} - (alignment - 1)) return false;
  *result = align_up(value, alignment);
  return true;
}

// The slots first, first + alignment, ... up to last: 0 when last lies below
// first. `first` is a multiple of `alignment`.
constexpr u64 aligned_slot_count(u64 first, u64 last, u64 alignment) {
  return last < first ? 0 : (last - first) / alignment + 1;
}

// (random x total) / 2^32 without overflow: random < 2^32, so splitting
// total at bit 32 keeps both products exact and the result below total
// (0 for a total of 0). A 32-bit random value so picks one of total slots in
// proportion.
constexpr u64 scale_random_u32(u32 random, u64 total) {
  const u64 high = u64{random} * (total >> 32);
  const u64 low = (u64{random} * (total & 0xffffffff)) >> 32;
  return high + low;
}
static_assert(scale_random_u32(0xffffffff, 3) == 2);
static_assert(scale_random_u32(0x80000000, u64{1} << 40) == u64{1} << 39);
static_assert(aligned_slot_count(0x1000000, 0x9b600000, 0x200000) == 1236);

}  // namespace boot
