// CPU feature probe. The processor is asked once, on first demand, and the
// answers kept as feature words; every later question is a bit test.

#include "boot/runtime/cpu_features.h"

#include "boot/runtime/machine.h"

namespace boot {

cpu_probe_record probed_cpu;
u8 cpu_probe_done;

namespace {

// Where each CPUID result lands among the feature words.
constexpr int word_leaf1_edx = 0;
constexpr int word_ext1_edx = 1;
constexpr int word_leaf1_ecx = 4;
constexpr int word_ext1_ecx = 6;
constexpr int word_leaf7_ebx = 9;
constexpr int word_leaf7_ecx = 16;

constexpr u64 cr0_em = u64{1} << 2;
constexpr u64 cr0_ts = u64{1} << 3;

// With EM or TS set FNINIT would fault (or be emulated), so both go first.
// A working unit comes out of FNINIT with a clear status word and the
// default control word; a missing one leaves the preset words untouched.
bool x87_present() {
  u64 cr0 = hw::read_cr0();
  if (cr0 & (cr0_em | cr0_ts)) hw::write_cr0(cr0 & ~(cr0_em | cr0_ts));

  u16 status = 0xffff;
  u16 control = 0xffff;
  hw::x87_init_and_store(&status, &control);
  return status == 0 && (control & 0x103f) == 0x3f;
}

}  // namespace

void probe_cpu_features() {
  // Set first: an exception handler that asks during the probe must read the
  // words as they stand rather than start a probe of its own.
  cpu_probe_done = 1;

  u32* words = probed_cpu.feature_words;
  if (x87_present()) words[word_leaf1_edx] |= 1;

  u32 max_standard = hw::cpuid(0, 0).eax;
  if (max_standard >= 1 && max_standard <= 0xffff) {
    hw::cpuid_regs r = hw::cpuid(1, 0);
    words[word_leaf1_edx] = r.edx;
    words[word_leaf1_ecx] = r.ecx;
  }
  if (max_standard > 6) {
    hw::cpuid_regs r = hw::cpuid(7, 0);
    words[word_leaf7_ebx] = r.ebx;
    words[word_leaf7_ecx] = r.ecx;
  }

  u32 max_extended = hw::cpuid(0x80000000, 0).eax;
  if (max_extended >= 0x80000001 && max_extended <= 0x8000ffff) {
    hw::cpuid_regs r = hw::cpuid(0x80000001, 0);
    words[word_ext1_edx] = r.edx;
    words[word_ext1_ecx] = r.ecx;
  }
}

void probe_cpu_features_once() {
  if (!cpu_probe_done) probe_cpu_features();
}

bool cpu_has_feature(int feature) {
  if (!cpu_probe_done) probe_cpu_features();
  // A number past the table names no feature the probe could have seen.
  if (feature < 0 || feature >= cpu_feature_word_count * 32) return false;
  return (probed_cpu.feature_words[feature / 32] >> (feature % 32)) & 1;
}

void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx) {
  hw::cpuid_regs r = hw::cpuid(leaf, subleaf);
  *eax = r.eax;
  *ebx = r.ebx;
  *ecx = r.ecx;
  *edx = r.edx;
}

}  // namespace boot
