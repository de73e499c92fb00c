// CPU feature probe: CPUID feature words filled once on first demand, and a
// plain CPUID call for callers that need a leaf of their own.
#pragma once

#include "boot/runtime/base.h"
#include "boot/runtime/x86_arch.h"

namespace boot {

inline constexpr int cpu_feature_word_count = 22;

struct cpu_probe_record {
  u32 feature_words[cpu_feature_word_count];
};

extern cpu_probe_record probed_cpu;
extern u8 cpu_probe_done;

// Where each CPUID result lands among the feature words.
namespace cpu_feature_word {
inline constexpr int leaf1_edx = 0;
inline constexpr int ext1_edx = 1;
inline constexpr int leaf1_ecx = 4;
inline constexpr int ext1_ecx = 6;
inline constexpr int leaf7_ebx = 9;
inline constexpr int leaf7_ecx = 16;
}  // namespace cpu_feature_word

// Feature numbers in use: word * 32 + bit.
namespace cpu_feature {
constexpr int number(int word, u32 mask) { return word * 32 + static_cast<int>(x86::bit_index(mask)); }
inline constexpr int tsc = number(cpu_feature_word::leaf1_edx, x86::cpuid_1::edx_tsc);
inline constexpr int rdrand = number(cpu_feature_word::leaf1_ecx, x86::cpuid_1::ecx_rdrand);
inline constexpr int lzcnt = number(cpu_feature_word::ext1_ecx, x86::cpuid_80000001::ecx_lzcnt);
inline constexpr int bmi1 = number(cpu_feature_word::leaf7_ebx, x86::cpuid_7::ebx_bmi1);
inline constexpr int bmi2 = number(cpu_feature_word::leaf7_ebx, x86::cpuid_7::ebx_bmi2);
inline constexpr int shadow_stack = number(cpu_feature_word::leaf7_ecx, x86::cpuid_7::ecx_shadow_stack);
static_assert(tsc == 4 && rdrand == 158 && lzcnt == 197 && bmi1 == 291 && bmi2 == 296 &&
              shadow_stack == 519);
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
inline constexpr u32 physical_address_bits_default = 36;

// The width as first asked, 0 until then. It lives in the initialised data,
// which the move carries along, so that the moved image does not ask again.
extern u32 physical_address_width;

u32 physical_address_bits();
// The first address above the processor's reach, 2^physical_address_bits():
// page-table entries cannot name anything at or above it.
u64 physical_limit();

// A lower end of what the running code can read than the processor's, set
// by a mode whose page tables map less: mixed mode on 32-bit UEFI firmware
// maps only the first 4 GiB. 0: none.
extern u64 reach_ceiling;
// The first address the running code cannot read: physical_limit(), or
// reach_ceiling when that is lower. Addresses handed over from outside are
// judged against it before anything is read through them.
u64 reach_limit();

}  // namespace boot
