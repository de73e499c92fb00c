// The benchmarks' feature probe (bench_cpu.cpp).
#pragma once

namespace bench {
// Whether boot::cpu_has_feature reports BMI2, BMI1 and LZCNT where this
// processor has them (true) or never (false).
extern bool bmi2_allowed;
}  // namespace bench
