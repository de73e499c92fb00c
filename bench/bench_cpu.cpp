// The benchmarks' stand-in for the feature probe: the image's probe reads
// CR0, which user space may not. It answers the questions the extraction
// asks (zstd's BMI2 code paths) from this processor's CPUID, unless a
// benchmark turns them off.
#include <cpuid.h>

#include "bench/bench_cpu.h"
#include "boot/runtime/cpu_features.h"

namespace bench {
bool bmi2_allowed = true;
}

namespace boot {

bool cpu_has_feature(int feature) {
  unsigned eax, ebx, ecx, edx;
  switch (feature) {
    case cpu_feature::bmi1:
    case cpu_feature::bmi2:
      if (!bench::bmi2_allowed || !__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
      return (ebx >> (feature % 32)) & 1;
    case cpu_feature::lzcnt:
      if (!bench::bmi2_allowed || !__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) return false;
      return (ecx >> (feature % 32)) & 1;
    default:
      return false;
  }
}

}  // namespace boot
