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
inline constexpr int lzcnt = 197;  // CPUID 0x80000001 ECX bit 5
inline constexpr int bmi1 = 291;   // CPUID 7.0 EBX bit 3
inline constexpr int bmi2 = 296;   // CPUID 7.0 EBX bit 8
inline constexpr int shadow_stack = 519;
}  // namespace cpu_feature

bool cpu_has_feature(int feature);
void probe_cpu_features();
void probe_cpu_features_once();
void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx);

}  // namespace boot
