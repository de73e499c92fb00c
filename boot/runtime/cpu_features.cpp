// CPU feature probe. The processor is asked once, on first demand, and the
// answers kept as feature words; every later question is a bit test.

#include "boot/runtime/cpu_features.h"

#include "boot/runtime/machine.h"

namespace boot {

cpu_probe_record probed_cpu;
u8 cpu_probe_done;

namespace {

// With EM or TS set FNINIT would fault (or be emulated), so both go first.
// A working unit comes out of FNINIT with a clear status word and the
// default control word; a missing one leaves the preset words untouched.
bool x87_present() {
  u64 cr0 = hw::read_cr0();
  constexpr u64 em_ts = x86::cr0::em | x86::cr0::ts;
  if (cr0 & em_ts) hw::write_cr0(cr0 & ~em_ts);

  u16 status = 0xffff;
  u16 control = 0xffff;
  hw::x87_init_and_store(&status, &control);
  using namespace x86::x87_control;
  return status == 0 && (control & (infinity_control | exception_masks)) == exception_masks;
}

}  // namespace

void probe_cpu_features() {
  // Set first: an exception handler that asks during the probe must read the
  // words as they stand rather than start a probe of its own.
  cpu_probe_done = 1;

  u32* words = probed_cpu.feature_words;
  namespace word = cpu_feature_word;
  if (x87_present()) words[word::leaf1_edx] |= x86::cpuid_1::edx_fpu;

  // A highest leaf outside its range's first 64 Ki leaves is taken for
  // garbage.
  u32 max_standard = hw::cpuid(x86::cpuid::basic_max, 0).eax;
  if (max_standard >= x86::cpuid::features && max_standard <= 0xffff) {
    hw::cpuid_regs r = hw::cpuid(x86::cpuid::features, 0);
    words[word::leaf1_edx] = r.edx;
    words[word::leaf1_ecx] = r.ecx;
  }
  if (max_standard >= x86::cpuid::structured_features) {
    hw::cpuid_regs r = hw::cpuid(x86::cpuid::structured_features, 0);
    words[word::leaf7_ebx] = r.ebx;
    words[word::leaf7_ecx] = r.ecx;
  }

  u32 max_extended = hw::cpuid(x86::cpuid::extended_max, 0).eax;
  if (max_extended >= x86::cpuid::extended_features &&
      max_extended <= x86::cpuid::extended_max + 0xffff) {
    hw::cpuid_regs r = hw::cpuid(x86::cpuid::extended_features, 0);
    words[word::ext1_edx] = r.edx;
    words[word::ext1_ecx] = r.ecx;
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

// Asked once: 0 until then (see cpu_features.h).
BOOT_INIT_DATA u32 physical_address_width = 0;

u32 physical_address_bits() {
  if (physical_address_width != 0) return physical_address_width;
  u32 bits = physical_address_bits_default;
  // The same range check as the probe's: a highest leaf beyond the range's
  // first 64 Ki leaves is no count at all.
  const u32 max_extended = hw::cpuid(x86::cpuid::extended_max, 0).eax;
  if (max_extended >= x86::cpuid::address_sizes &&
      max_extended <= x86::cpuid::extended_max + 0xffff) {
    const u32 reported =
        x86::cpuid_80000008::physical_address_bits(hw::cpuid(x86::cpuid::address_sizes, 0).eax);
    if (reported > x86::paging::max_phys_address_bits) {
      bits = x86::paging::max_phys_address_bits;
    } else if (reported != 0) {
      bits = reported;
    }
  }
  physical_address_width = bits;
  return bits;
}

u64 physical_limit() { return u64{1} << physical_address_bits(); }

u64 reach_ceiling;

u64 reach_limit() {
  const u64 limit = physical_limit();
  return reach_ceiling != 0 && reach_ceiling < limit ? reach_ceiling : limit;
}

void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx) {
  hw::cpuid_regs r = hw::cpuid(leaf, subleaf);
  *eax = r.eax;
  *ebx = r.ebx;
  *ecx = r.ecx;
  *edx = r.edx;
}

}  // namespace boot
