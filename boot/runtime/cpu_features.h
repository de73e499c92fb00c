// CPU feature probe: CPUID feature words filled once on first demand, and a
// plain CPUID call for callers that need a leaf of their own.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

inline constexpr int cpu_feature_word_count = 22;

struct cpu_probe_record {
  u32 feature_words[cpu_feature_word_count];
};

extern cpu_probe_record probed_cpu;
extern u8 cpu_probe_done;

// Feature numbers in use: word * 32 + bit.
namespace cpu_feature {
inline constexpr int tsc = 4;
inline constexpr int rdrand = 158;
inline constexpr int shadow_stack = 519;
}  // namespace cpu_feature

bool cpu_has_feature(int feature);
void probe_cpu_features();
void probe_cpu_features_once();
void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx);

// The processor's physical-address width: EAX bits 7:0 of the address-size
// leaf when the highest extended leaf reaches it, else 36 bits, the width of
// a processor without the leaf. A leaf that reports 0 counts as absent; a
// width above 52 bits is more than a page-table entry can hold and is taken
// as 52.
inline constexpr u32 cpuid_leaf_extended_max = 0x80000000;
inline constexpr u32 cpuid_leaf_address_sizes = 0x80000008;
inline constexpr u32 cpuid_address_sizes_physical_mask = 0xff;
inline constexpr u32 physical_address_bits_default = 36;
inline constexpr u32 physical_address_bits_max = 52;

// The width as first asked, 0 until then. It lives in the zero-initialised
// area: the moved image clears it and asks once more, with the same answer.
extern u32 physical_address_width;

u32 physical_address_bits();
// The first address above the processor's reach, 2^physical_address_bits():
// page-table entries cannot name anything at or above it.
u64 physical_limit();

}  // namespace boot
