// cpu_baseline_check, the processor check of the 32-bit entry, run for real
// in 32-bit mode over a model processor (tests/support/run32.h).
//
// The routine is called as the entry calls it: a near CALL in 32-bit code,
// no arguments, the verdict in EAX (0 usable, 1 not); EBX, ESI, EDI, EBP and
// the caller's EFLAGS survive it. The model answers CPUID from the processor
// description of each case and keeps IA32_MISC_ENABLE: on an Intel processor
// with the NX hardware, CPUID 0x80000001 reports XD (EDX bit 20) only while
// the MSR's XD-disable bit (34) is clear, as the hardware does.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cpu_check_blob.h"
#include "tests/support/run32.h"

namespace boot {
namespace {

using namespace run32;

constexpr u32 msr_misc_enable = x86::msr::misc_enable;
constexpr u64 misc_xd_disable = x86::misc_enable::xd_disable;
constexpr u32 ext_xd = x86::cpuid_80000001::edx_nx, ext_long_mode = x86::cpuid_80000001::edx_long_mode;

// Leaf 1 EDX: FPU, MSR, PAE, CX8, CMOV, FXSR, SSE, SSE2, and everything else
// a modern processor reports besides them.
constexpr u32 baseline_edx = 0x07008161;
constexpr u32 modern_edx = 0xbfebfbff;
constexpr u32 modern_ext_edx = 0x2c100800;  // LM, RDTSCP, 1 GiB pages, XD, SYSCALL

struct vendor {
  u32 ebx, edx, ecx;  // the string is EBX, EDX, ECX
};
constexpr vendor intel = {0x756e6547, 0x49656e69, 0x6c65746e};  // "GenuineIntel"
constexpr vendor amd = {0x68747541, 0x69746e65, 0x444d4163};    // "AuthenticAMD"
constexpr vendor intel_swapped = {0x756e6547, 0x6c65746e, 0x49656e69};  // "GenuntelineI"
constexpr vendor intel_typo = {0x756e6547, 0x49656e69, 0x6c65746f};     // "GenuineIntem"

struct processor {
  vendor id = intel;
  u32 max_leaf = 0x16;
  u32 signature = 0x00050654;  // leaf 1 EAX: family 6, model 0x55
  u32 edx = modern_edx;
  u32 max_ext_leaf = 0x80000008;
  u32 ext_edx = modern_ext_edx & ~ext_xd;  // XD comes from nx_hardware
  bool nx_hardware = true;
  std::optional<u64> misc_enable = 0x850089;  // none: no such MSR (AMD)
};

constexpr bool intel_vendor(const vendor& v) {
  return v.ebx == intel.ebx && v.edx == intel.edx && v.ecx == intel.ecx;
}

// CPUID of the model: XD shows while the MSR does not hide it.
cpuid_answer answer(const processor& p, u32 leaf) {
  switch (leaf) {
    case 0: return {p.max_leaf, p.id.ebx, p.id.ecx, p.id.edx};
    case 1: return {p.signature, 0x00100800, 0x7ffafbbf, p.edx};
    case 0x80000000: return {p.max_ext_leaf, 0, 0, 0};
    case 0x80000001: {
      bool xd = p.nx_hardware;
      if (intel_vendor(p.id) && H.msrs.count(msr_misc_enable))
        xd = xd && !(H.msrs[msr_misc_enable] & misc_xd_disable);
      return {0, 0, 0x121, p.ext_edx | (xd ? ext_xd : 0)};
    }
    default: return {0, 0, 0, 0};
  }
}

struct cpu_case {
  std::string name;
  processor cpu;
  u32 verdict;                      // EAX: 0 usable, 1 not
  bool reads_misc_enable;           // RDMSR 0x1a0
  std::optional<u64> misc_written;  // the one WRMSR 0x1a0, with its value
  std::vector<u32> leaves;          // CPUID leaves asked, in order
};

const std::vector<u32> all_leaves = {0, 1, 0x80000000, 0x80000001};
const std::vector<u32> intel_leaves = {0, 1, 1, 0x80000000, 0x80000001};

processor with(processor p, void (*change)(processor&)) {
  change(p);
  return p;
}

std::vector<cpu_case> cpu_cases() {
  const processor intel_cpu;
  processor amd_cpu;
  amd_cpu.id = amd;
  amd_cpu.signature = 0x00800f12;  // family 0x17
  amd_cpu.misc_enable.reset();

  std::vector<cpu_case> cases = {
      {"Intel with everything", intel_cpu, 0, true, {}, intel_leaves},
      {"AMD with everything", amd_cpu, 0, false, {}, all_leaves},
      {"AMD without XD: no MSR touched",
       with(amd_cpu, [](processor& p) { p.nx_hardware = false; }), 0, false, {}, all_leaves},
      {"no long mode", with(intel_cpu, [](processor& p) { p.ext_edx &= ~ext_long_mode; }), 1,
       true, {}, intel_leaves},
      {"AMD without long mode", with(amd_cpu, [](processor& p) { p.ext_edx &= ~ext_long_mode; }),
       1, false, {}, all_leaves},
      {"only the baseline features",
       with(intel_cpu, [](processor& p) { p.edx = baseline_edx; p.ext_edx = ext_long_mode; }), 0,
       true, {}, intel_leaves},
      {"highest standard leaf 0", with(intel_cpu, [](processor& p) { p.max_leaf = 0; }), 1, false,
       {}, {0}},
      {"highest standard leaf 1 is enough", with(intel_cpu, [](processor& p) { p.max_leaf = 1; }),
       0, true, {}, intel_leaves},
      {"no extended leaf 0x80000001",
       with(intel_cpu, [](processor& p) { p.max_ext_leaf = 0x80000000; }), 1, true, {},
       {0, 1, 1, 0x80000000}},
      {"no extended leaves at all",
       with(amd_cpu, [](processor& p) { p.max_ext_leaf = 0x00000016; }), 1, false, {},
       {0, 1, 0x80000000}},

      // XD disable on Intel: cleared with the other bits kept, after which
      // CPUID reports XD again.
      {"Intel, XD hidden by IA32_MISC_ENABLE: cleared",
       with(intel_cpu, [](processor& p) { p.misc_enable = 0x850089 | misc_xd_disable; }), 0, true,
       0x850089, intel_leaves},
      {"Intel, XD hidden, every other MSR bit set: only bit 34 cleared",
       with(intel_cpu, [](processor& p) { p.misc_enable = ~u64{0}; }), 0, true,
       ~misc_xd_disable, intel_leaves},
      {"Intel without XD and without the disable bit: passes, nothing written",
       with(intel_cpu, [](processor& p) { p.nx_hardware = false; }), 0, true, {}, intel_leaves},
      {"Intel, XD hidden, no SSE2: the bit is still cleared, then it fails",
       with(intel_cpu,
            [](processor& p) {
              p.misc_enable = 0x850089 | misc_xd_disable;
              p.edx &= ~(1u << 26);
            }),
       1, true, 0x850089, {0, 1, 1}},
      {"Intel, highest standard leaf 0: fails before the MSR",
       with(intel_cpu,
            [](processor& p) {
              p.max_leaf = 0;
              p.misc_enable = 0x850089 | misc_xd_disable;
            }),
       1, false, {}, {0}},

      // Which Intel processors have the MSR: family above 6, or family 6
      // from model 0xd (the extended model counting).
      {"family 6 model 0x0c keeps the bit",
       with(intel_cpu,
            [](processor& p) {
              p.signature = 0x000006c2;
              p.misc_enable = 0x850089 | misc_xd_disable;
            }),
       0, false, {}, intel_leaves},
      {"family 6 model 0x0d clears it",
       with(intel_cpu,
            [](processor& p) {
              p.signature = 0x000006d8;
              p.misc_enable = 0x850089 | misc_xd_disable;
            }),
       0, true, 0x850089, intel_leaves},
      {"family 6 model 0x1a: base model 0xa, the extended model counts",
       with(intel_cpu,
            [](processor& p) {
              p.signature = 0x000106a5;
              p.misc_enable = 0x850089 | misc_xd_disable;
            }),
       0, true, 0x850089, intel_leaves},
      {"family 0xf clears it",
       with(intel_cpu,
            [](processor& p) {
              p.signature = 0x00000f41;
              p.misc_enable = 0x850089 | misc_xd_disable;
            }),
       0, true, 0x850089, intel_leaves},
      {"family 0xf with an extended family clears it",
       with(intel_cpu,
            [](processor& p) {
              p.signature = 0x00100f00;
              p.misc_enable = 0x850089 | misc_xd_disable;
            }),
       0, true, 0x850089, intel_leaves},
      {"family 5 keeps it",
       with(intel_cpu,
            [](processor& p) {
              p.signature = 0x00000543;
              p.misc_enable = 0x850089 | misc_xd_disable;
            }),
       0, false, {}, intel_leaves},
      {"vendor words in the wrong registers: not Intel",
       with(intel_cpu,
            [](processor& p) {
              p.id = intel_swapped;
              p.misc_enable = 0x850089 | misc_xd_disable;
            }),
       0, false, {}, all_leaves},
      {"\"GenuineIntem\": not Intel",
       with(intel_cpu,
            [](processor& p) {
              p.id = intel_typo;
              p.misc_enable = 0x850089 | misc_xd_disable;
            }),
       0, false, {}, all_leaves},
  };

  // Each required leaf-1 feature missing on its own.
  const struct {
    const char* name;
    int bit;
  } features[] = {{"FPU", 0},  {"CX8", 8},   {"PAE", 6},  {"MSR", 5},
                  {"CMOV", 15}, {"FXSR", 24}, {"SSE", 25}, {"SSE2", 26}};
  u32 covered = 0;
  for (const auto& f : features) {
    covered |= 1u << f.bit;
    processor p = intel_cpu;
    p.edx &= ~(1u << f.bit);
    cases.push_back({std::string("no ") + f.name, p, 1, true, {}, {0, 1, 1}});
    p = amd_cpu;
    p.edx &= ~(1u << f.bit);
    cases.push_back({std::string("AMD, no ") + f.name, p, 1, false, {}, {0, 1}});
  }
  EXPECT_EQ(covered, baseline_edx) << "the feature table names every required bit";
  return cases;
}

class cpu_check_test : public ::testing::Test, protected machine32 {
 protected:
  void SetUp() override {
    if (!compat_mode_works()) GTEST_SKIP() << "this kernel runs no 32-bit code in a 64-bit process";
    ASSERT_TRUE(open(cpu32::blob, sizeof cpu32::blob, 0x2000));
  }
  void TearDown() override { close(); }

  // A fresh model of `cpu`; the answers it gives are kept in `answers`.
  void load(const processor& cpu) {
    H = harness_state{};
    if (cpu.misc_enable) H.msrs[msr_misc_enable] = *cpu.misc_enable;
    answers.clear();
    H.cpuid_reader = [this, cpu](u32 leaf) {
      const cpuid_answer a = answer(cpu, leaf);
      answers.push_back({leaf, a});
      return a;
    };
  }

  // The caller's flags: carry, direction, overflow, interrupts on.
  static constexpr u32 caller_flags = 0x202 | eflags_cf | eflags_df | 0x800;

  outcome check() {
    H.start_eflags = caller_flags;
    regs32 in;
    in.eax = 0xdeadbeef;
    in.ebx = 0x11111111;
    in.esi = 0x22222222;
    in.edi = 0x33333333;
    in.ebp = 0x44444444;
    return run(sym(cpu32::at_cpu_baseline_check), in);
  }

  struct answered {
    u32 leaf;
    cpuid_answer a;
  };
  std::vector<answered> answers;
};

TEST_F(cpu_check_test, VerdictMsrWritesAndLeaves) {
  for (const cpu_case& c : cpu_cases()) {
    SCOPED_TRACE(c.name);
    load(c.cpu);
    const outcome o = check();
    ASSERT_EQ(o.error, "");
    ASSERT_FALSE(o.halted) << "the check returns; the entry does the halting";

    EXPECT_EQ(o.r.eax, c.verdict);
    EXPECT_EQ(o.r.ebx, 0x11111111u);
    EXPECT_EQ(o.r.esi, 0x22222222u);
    EXPECT_EQ(o.r.edi, 0x33333333u);
    EXPECT_EQ(o.r.ebp, 0x44444444u);
    EXPECT_EQ(o.esp, H.stack_top) << "the stack is balanced";
    EXPECT_EQ(o.eflags, caller_flags) << "the caller's flags come back";

    // The work happens with EFLAGS cleared: the first event is POPF of 0,
    // the last the POPF of the caller's flags.
    ASSERT_GE(H.events.size(), 2u);
    EXPECT_EQ(H.events.front(), (event{what::popf, 0}));
    EXPECT_EQ(H.events.back(), (event{what::popf, caller_flags}));

    std::vector<u32> leaves;
    std::vector<event> msr_events;
    for (const event& e : H.events) {
      if (e.kind == what::cpuid) leaves.push_back(static_cast<u32>(e.a));
      if (e.kind == what::rdmsr || e.kind == what::wrmsr) msr_events.push_back(e);
    }
    EXPECT_EQ(leaves, c.leaves);

    std::vector<event> expected_msr;
    if (c.reads_misc_enable) expected_msr.push_back({what::rdmsr, msr_misc_enable});
    if (c.misc_written) expected_msr.push_back({what::wrmsr, msr_misc_enable, *c.misc_written});
    EXPECT_EQ(msr_events, expected_msr);
    if (c.cpu.misc_enable) {
      EXPECT_EQ(H.msrs[msr_misc_enable], c.misc_written.value_or(*c.cpu.misc_enable));
    } else {
      EXPECT_EQ(H.msrs.count(msr_misc_enable), 0u);
    }

    // Once the disable bit is gone, the processor reports XD again.
    if (c.misc_written && c.cpu.nx_hardware) {
      bool seen = false;
      for (const answered& a : answers) {
        if (a.leaf != 0x80000001) continue;
        seen = true;
        EXPECT_TRUE(a.a.edx & ext_xd);
      }
      if (c.verdict == 0) {
        EXPECT_TRUE(seen);
      }
    }
  }
}

// The write comes before any leaf that XD disable hides: the extended
// leaves are read only after IA32_MISC_ENABLE is settled.
TEST_F(cpu_check_test, XdDisableIsClearedBeforeTheExtendedLeaves) {
  processor p;
  p.misc_enable = 0x850089 | misc_xd_disable;
  load(p);
  const outcome o = check();
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.r.eax, 0u);
  size_t write = H.events.size(), extended = H.events.size();
  for (size_t i = 0; i < H.events.size(); ++i) {
    if (H.events[i].kind == what::wrmsr && write == H.events.size()) write = i;
    if (H.events[i] == event{what::cpuid, 0x80000000} && extended == H.events.size()) extended = i;
  }
  ASSERT_LT(write, H.events.size());
  EXPECT_LT(write, extended);
}

// IF as the caller had it comes back too, whatever it was.
TEST_F(cpu_check_test, CallerFlagsWithInterruptsOffComeBack) {
  load(processor{});
  H.start_eflags = 0x2 | eflags_cf;
  const outcome o = run(sym(cpu32::at_cpu_baseline_check));
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.r.eax, 0u);
  EXPECT_EQ(o.eflags, 0x2u | eflags_cf);
}

}  // namespace
}  // namespace boot
