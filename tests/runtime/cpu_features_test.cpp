/*
 * Runs the processor-feature probe, the feature queries and the address-width query against a fake
 * machine, then compares the stored words, the answers and the log of CPUID requests. The code
 * under test keeps its results in globals (`probed_cpu`, `cpu_probe_done`,
 * `physical_address_width`), so a test that loops over cases resets the runtime state first and
 * fills the CPUID table before the first call. After that the log shows which leaves were asked
 * for, in which order and how often, which tells a cached answer from a fresh one.
 */
#include "boot/runtime/cpu_features.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <utility>
#include <vector>

#include "tests/fake/fake_machine.h"
#include "tests/support/runtime_fixture.h"

namespace boot {
namespace {

using leaf_log = std::vector<std::pair<u32, u32>>;

constexpr u32 ext_base = x86::cpuid::extended_max;
constexpr u32 ext_1 = x86::cpuid::extended_features;

// Register values distinct enough that a word copied from the wrong leaf or
// register shows. EDX of leaf 1 keeps bit 0 (x87) set as real processors do.
constexpr hw::cpuid_regs leaf1{0x000806ec, 0x01100800, 0x7ffafbff, 0xbfebfbff};
// EBX is expected in word 9 and ECX in word 16; EDX is expected in no word. ECX 0x40000084 has bit
// 7 set, so a processor set up from this reports shadow stacks.
constexpr hw::cpuid_regs leaf7_sub0{0, 0x029c67af, 0x40000084, 0xbc000400};
// Sub-leaf 1 is in no expected log. Its values are there to stand out if the probe asks for it
// instead of sub-leaf 0.
constexpr hw::cpuid_regs leaf7_sub1{1, 0x11111111, 0x22222222, 0x33333333};
// EDX is expected in word 1 and ECX in word 6, the reverse of the register order.
constexpr hw::cpuid_regs ext1{0, 0, 0x00000121, 0x2c100800};

void set(u32 leaf, u32 subleaf, const hw::cpuid_regs& r) {
  fake::set_cpuid(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
}

// A processor reporting `max_standard` and `max_extended`, with every leaf
// the probe might read present in the table.
void set_up_processor(u32 max_standard, u32 max_extended) {
  // EAX of leaf 0 is the highest standard leaf and decides whether leaves 1 and 7 are read. The
  // other three registers reach no feature word.
  fake::set_cpuid(0, 0, max_standard, 0x756e6547, 0x6c65746e, 0x49656e69);
  set(1, 0, leaf1);
  set(7, 0, leaf7_sub0);
  set(7, 1, leaf7_sub1);
  // EAX here is the highest extended leaf. The next leaf is filled in even when this maximum rules
  // it out, so a probe that ignores the maximum picks up real values and fails.
  fake::set_cpuid(ext_base, 0, max_extended, 0, 0, 0);
  set(ext_1, 0, ext1);
}

class cpu_features_test : public test::runtime_test {};

// The flags give the leaves expected in the log and, through them, the words expected to be
// filled. Leaf 0 and the first extended leaf are read in each case and need no flag.
struct leaf_case {
  const char* name;
  u32 max_standard;
  u32 max_extended;
  bool reads_leaf1;
  bool reads_leaf7;
  bool reads_ext1;
};

// The rows pin both ends of each range: leaf 1 is read for a maximum of 1 to 0xffff, leaf 7 for 7
// or more, and the extended feature leaf for 0x80000001 to 0x8000ffff. So 0x80010000 counts as
// having no extended leaves.
const leaf_case leaf_cases[] = {
    {"standard 0", 0, ext_1, false, false, true},
    {"standard 1", 1, ext_1, true, false, true},
    {"standard 6", 6, ext_1, true, false, true},
    {"standard 7", 7, ext_1, true, true, true},
    {"standard 0x1f", 0x1f, ext_1, true, true, true},
    {"standard 0xffff", 0xffff, ext_1, true, true, true},
    // Above 0xffff leaf 1 is not trusted, but the unsigned test for leaf 7
    // still passes.
    {"standard 0x10000", 0x10000, ext_1, false, true, true},
    {"standard all ones", 0xffffffff, ext_1, false, true, true},
    {"extended 0", 7, 0, true, true, false},
    {"extended 0x80000000", 7, ext_base, true, true, false},
    {"extended 0x80000008", 7, 0x80000008, true, true, true},
    {"extended 0x8000ffff", 7, 0x8000ffff, true, true, true},
    {"extended 0x80010000", 7, 0x80010000, true, true, false},
    {"extended all ones", 7, 0xffffffff, true, true, false},
    {"nothing beyond leaf 0", 0, ext_base, false, false, false},
};

TEST_F(cpu_features_test, FillsTheWordsOfTheLeavesTheProcessorReports) {
  for (const leaf_case& c : leaf_cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, words filled by the previous case would still be there when this case
    // expects 0 for a leaf it does not read.
    test::reset_runtime_state();
    set_up_processor(c.max_standard, c.max_extended);

    probe_cpu_features();

    // The comparison covers order and count too: for a standard maximum of 7 it is 0, 1, 7, then
    // the two extended leaves, and a repeated or extra read fails.
    leaf_log expected{{0, 0}};
    if (c.reads_leaf1) expected.push_back({1, 0});
    if (c.reads_leaf7) expected.push_back({7, 0});
    expected.push_back({ext_base, 0});
    if (c.reads_ext1) expected.push_back({ext_1, 0});
    EXPECT_EQ(fake::machine.cpuid_log, expected);

    // Words start at 0 and are set just for leaves that are read. With a maximum of 6, words 9 and
    // 16 must stay 0 although the table holds leaf 7.
    u32 want[cpu_feature_word_count] = {};
    // Without leaf 1 word 0 holds only what the x87 probe found (a unit is
    // present in the default fake machine).
    want[0] = c.reads_leaf1 ? leaf1.edx : 1;
    if (c.reads_leaf1) want[4] = leaf1.ecx;
    if (c.reads_leaf7) {
      want[9] = leaf7_sub0.ebx;
      want[16] = leaf7_sub0.ecx;
    }
    if (c.reads_ext1) {
      want[1] = ext1.edx;
      want[6] = ext1.ecx;
    }
    for (int w = 0; w < cpu_feature_word_count; ++w)
      EXPECT_EQ(probed_cpu.feature_words[w], want[w]) << "word " << w;
    EXPECT_EQ(cpu_probe_done, 1);
  }
}

TEST_F(cpu_features_test, OnlyTheSixProbedWordsCanReportAFeature) {
  // Every register of every leaf all ones: each filled word is all ones,
  // every other word stays 0.
  fake::machine.cpuid_handler = [](u32 leaf, u32) {
    // The two maximum leaves need plausible values in EAX. All ones there would make the probe
    // skip leaf 1 and the extended feature leaf, as the cases above show.
    if (leaf == 0) return hw::cpuid_regs{7, ~0u, ~0u, ~0u};
    if (leaf == ext_base) return hw::cpuid_regs{ext_1, ~0u, ~0u, ~0u};
    return hw::cpuid_regs{~0u, ~0u, ~0u, ~0u};
  };
  // A feature number divided by 32 gives its word, so 0 to 31 are expected present and 64, in word
  // 2, absent.
  const std::set<int> filled{0, 1, 4, 6, 9, 16};
  for (int n = 0; n < cpu_feature_word_count * 32; ++n)
    EXPECT_EQ(cpu_has_feature(n), filled.count(n / 32) == 1) << "feature " << n;
  EXPECT_FALSE(cpu_has_feature(64));
  // The first query runs the probe with its five reads; the hundreds of queries after it add none.
  EXPECT_EQ(fake::machine.cpuid_log.size(), 5u);
}

// The flag is raised by hand so that no query starts a probe, which would overwrite the table
// built here.
TEST_F(cpu_features_test, FeatureNumberSelectsWordAndBit) {
  // Every feature number against a table holding that one bit only.
  cpu_probe_done = 1;
  for (int n = 0; n < cpu_feature_word_count * 32; ++n) {
    probed_cpu = cpu_probe_record{};
    // Number 37, for example, is word 1 and bit 5, so the word becomes 0x20.
    probed_cpu.feature_words[n / 32] = u32{1} << (n % 32);
    EXPECT_TRUE(cpu_has_feature(n)) << n;
    // The neighbours catch an index off by one, also across words: for 32 the lower neighbour is
    // bit 31 of word 0.
    if (n > 0) {
      EXPECT_FALSE(cpu_has_feature(n - 1)) << n;
    }
    if (n + 1 < cpu_feature_word_count * 32) {
      EXPECT_FALSE(cpu_has_feature(n + 1)) << n;
    }
  }
  EXPECT_TRUE(fake::machine.cpuid_log.empty());
}

TEST_F(cpu_features_test, NumbersOutsideTheTableAreAbsent) {
  // The table full of ones: a read past either end would find set bits (and
  // ASan would see it).
  set_up_processor(7, ext_1);
  // The probe has to run before the words are overwritten; otherwise the first query would run it
  // and replace the ones.
  probe_cpu_features();
  for (u32& w : probed_cpu.feature_words) w = ~0u;
  // Division rounds toward zero, so -1 / 32 is 0 and a check of the word index alone would let -1
  // through to word 0. -32 is the first number whose index is negative.
  for (int n : {-1, -32, -33, INT_MIN, cpu_feature_word_count * 32, cpu_feature_word_count * 32 + 1,
                cpu_feature_word_count * 32 + 31, 1 << 20, INT_MAX})
    EXPECT_FALSE(cpu_has_feature(n)) << n;
  EXPECT_TRUE(cpu_has_feature(0));
  EXPECT_TRUE(cpu_has_feature(cpu_feature_word_count * 32 - 1));
}

TEST_F(cpu_features_test, OutOfRangeQueryStillProbesOnce) {
  set_up_processor(7, ext_1);
  // The range check does not spare the probe: the answer is false, yet the flag is up afterwards
  // and the next query finds its word filled.
  EXPECT_FALSE(cpu_has_feature(-5));
  EXPECT_EQ(cpu_probe_done, 1);
  EXPECT_TRUE(cpu_has_feature(cpu_feature::rdrand));
  EXPECT_EQ(fake::machine.cpuid_log.size(), 5u);
}

TEST_F(cpu_features_test, NamedFeatures) {
  struct named_case {
    const char* name;
    int feature;
    u32 leaf;        // where the bit is reported
    bool in_ecx;     // else EDX
    int bit;
  };
  const named_case cases[] = {
      {"time-stamp counter", cpu_feature::tsc, 1, false, 4},
      {"RDRAND", cpu_feature::rdrand, 1, true, 30},
      {"shadow stacks", cpu_feature::shadow_stack, 7, true, 7},
  };
  for (const named_case& c : cases) {
    for (bool has : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (has ? " present" : " absent"));
      // The query of the previous round left the probe flag up; without the reset the new register
      // values would not be read.
      test::reset_runtime_state();
      fake::set_cpuid(0, 0, 7, 0, 0, 0);
      fake::set_cpuid(ext_base, 0, ext_1, 0, 0, 0);
      // All other bits of the register set, so only the one bit decides.
      u32 reg = ~0u;
      if (!has) reg &= ~(u32{1} << c.bit);
      // The other register is 0, so a query that looks in ECX instead of EDX, or the reverse, gets
      // absent where present is expected.
      fake::set_cpuid(c.leaf, 0, 0, 0, c.in_ecx ? reg : 0, c.in_ecx ? 0 : reg);
      EXPECT_EQ(cpu_has_feature(c.feature), has);
    }
  }
}

TEST_F(cpu_features_test, ShadowStacksAbsentWhenLeaf7IsBeyondTheMaximum) {
  set_up_processor(6, ext_1);
  // Leaf 7 now offers the bit, but with a maximum of 6 the leaf is not read and word 16 stays 0.
  fake::set_cpuid(7, 0, 0, 0, ~0u, 0);
  EXPECT_FALSE(cpu_has_feature(cpu_feature::shadow_stack));
}

struct x87_case {
  const char* name;
  bool present;
  u16 status;
  u16 control;
  bool bit;
};

// The rows fit a test that wants status 0 and control & 0x103f equal to 0x003f: 0xefff gives
// 0x003f and passes, 0x137f gives 0x103f and 0x037e gives 0x003e, and both fail.
const x87_case x87_cases[] = {
    {"default control word", true, 0x0000, 0x037f, true},
    {"only the tested bits", true, 0x0000, 0x003f, true},
    {"untested bits set", true, 0x0000, 0xefff, true},
    {"status not clear", true, 0x0001, 0x037f, false},
    {"status busy", true, 0x8000, 0x037f, false},
    {"exception mask missing", true, 0x0000, 0x037e, false},
    {"infinity bit set", true, 0x0000, 0x137f, false},
    {"no unit: presets stay", false, 0, 0, false},
};

TEST_F(cpu_features_test, X87ProbeAloneSetsWord0Bit0) {
  // With a highest standard leaf of 0 word 0 is never taken from CPUID.
  for (const x87_case& c : x87_cases) {
    SCOPED_TRACE(c.name);
    test::reset_runtime_state();
    set_up_processor(0, ext_1);
    fake::machine.x87_present = c.present;
    fake::machine.x87_status = c.status;
    fake::machine.x87_control = c.control;

    probe_cpu_features();
    EXPECT_EQ(probed_cpu.feature_words[0], c.bit ? 1u : 0u);
    EXPECT_EQ(cpu_has_feature(0), c.bit);
  }
}

TEST_F(cpu_features_test, Leaf1ReplacesTheX87Bit) {
  // EDX of leaf 1 replaces the whole word, whatever the x87 probe found.
  for (bool present : {true, false}) {
    // The two values differ in bit 0. With a unit present 0x10 must clear the bit the x87 probe
    // set, and with none 0x11 must bring it in.
    for (u32 edx : {0x00000010u, 0x00000011u}) {
      test::reset_runtime_state();
      fake::machine.x87_present = present;
      fake::set_cpuid(0, 0, 1, 0, 0, 0);
      fake::set_cpuid(1, 0, 0, 0, 0, edx);
      probe_cpu_features();
      EXPECT_EQ(probed_cpu.feature_words[0], edx) << present;
    }
  }
}

struct cr0_case {
  const char* name;
  u64 before;
  bool written;
};

// EM is bit 2 and TS bit 3, together the mask 0xc. 0x80050037 has EM set and must end as
// 0x80050033.
const cr0_case cr0_cases[] = {
    {"neither", 0x80050033, false},
    {"EM", 0x80050037, true},
    {"TS", 0x8005003b, true},
    {"EM and TS", 0x8005003f, true},
    {"only EM and TS", 0x0000000c, true},
};

TEST_F(cpu_features_test, ClearsEmulationAndTaskSwitchedBeforeTheX87Probe) {
  for (const cr0_case& c : cr0_cases) {
    SCOPED_TRACE(c.name);
    test::reset_runtime_state();
    set_up_processor(7, ext_1);
    fake::machine.cr0 = c.before;
    // Seen from the first CPUID: the flag is up and CR0 already mended.
    bool checked = false;
    // The handler gives a view into the middle of the probe. It refers to locals of this round, so
    // it must not be called after the round ends.
    fake::machine.cpuid_handler = [&](u32 leaf, u32 subleaf) {
      if (!checked) {
        checked = true;
        EXPECT_EQ(cpu_probe_done, 1);
        EXPECT_EQ(fake::machine.cr0 & 0xc, 0u);
      }
      auto it = fake::machine.cpuid_table.find({leaf, subleaf});
      return it == fake::machine.cpuid_table.end() ? hw::cpuid_regs{} : it->second;
    };

    probe_cpu_features();
    EXPECT_TRUE(checked);
    EXPECT_EQ(fake::machine.cr0, c.before & ~u64{0xc});
    // CR0 is written once when either bit was set and not at all when both were clear.
    if (c.written) {
      EXPECT_EQ(fake::machine.cr0_writes, std::vector<u64>{c.before & ~u64{0xc}});
    } else {
      EXPECT_TRUE(fake::machine.cr0_writes.empty());
    }
  }
}

TEST_F(cpu_features_test, ProbesOnceForAllQueries) {
  set_up_processor(7, ext_1);
  EXPECT_TRUE(cpu_has_feature(cpu_feature::tsc));
  EXPECT_TRUE(cpu_has_feature(cpu_feature::tsc));
  EXPECT_TRUE(cpu_has_feature(cpu_feature::rdrand));
  EXPECT_TRUE(cpu_has_feature(cpu_feature::shadow_stack));
  // The answers are dropped; the loop is there to show that no number, known or not, causes
  // another read.
  for (int n = 0; n < cpu_feature_word_count * 32; ++n) cpu_has_feature(n);
  probe_cpu_features_once();
  EXPECT_EQ(fake::machine.cpuid_log.size(), 5u);
  EXPECT_EQ(fake::machine.cr0_writes.size(), 0u);
}

TEST_F(cpu_features_test, ProbeOnceProbesOnlyWhenUnprobed) {
  set_up_processor(7, ext_1);
  probe_cpu_features_once();
  EXPECT_EQ(cpu_probe_done, 1);
  EXPECT_EQ(probed_cpu.feature_words[4], leaf1.ecx);
  probe_cpu_features_once();
  EXPECT_TRUE(cpu_has_feature(cpu_feature::rdrand));
  EXPECT_EQ(fake::machine.cpuid_log.size(), 5u);
}

TEST_F(cpu_features_test, ExplicitProbeRunsAgain) {
  set_up_processor(7, ext_1);
  probe_cpu_features();
  // The new leaf 1 has just bit 30 of ECX set and EDX 0, so anything left over from the first
  // probe shows.
  fake::set_cpuid(1, 0, 0, 0, 0x40000000, 0);
  probe_cpu_features();
  EXPECT_EQ(fake::machine.cpuid_log.size(), 10u);
  EXPECT_EQ(probed_cpu.feature_words[4], 0x40000000u);
  // The second probe stores whole words instead of merging: neither the earlier EDX bits nor the
  // x87 bit survive.
  EXPECT_EQ(probed_cpu.feature_words[0], 0u);
}

TEST_F(cpu_features_test, QueryDuringTheProbeReadsTheWordsAsTheyStand) {
  // An exception handler asking from inside a CPUID of the probe (as the #VC
  // handler does under SEV-ES) must not start a second probe.
  set_up_processor(7, ext_1);
  std::vector<std::pair<u32, bool>> answers;  // leaf being emulated, answer for RDRAND
  // Starts as true so that the later check fails if the handler is not called for leaf 7.
  bool shadow_stack_at_leaf7 = true;
  fake::machine.cpuid_handler = [&](u32 leaf, u32 subleaf) {
    // This query is nested in the probe and returns at once, because the flag was raised before
    // the first CPUID.
    answers.push_back({leaf, cpu_has_feature(cpu_feature::rdrand)});
    if (leaf == 7) shadow_stack_at_leaf7 = cpu_has_feature(cpu_feature::shadow_stack);
    return fake::machine.cpuid_table[{leaf, subleaf}];
  };
  probe_cpu_features();
  // RDRAND is a bit of word 4, stored after leaf 1 returns. Inside leaf 1 it still reads as
  // absent, and from leaf 7 on it is present.
  const std::vector<std::pair<u32, bool>> expected{
      {0, false}, {1, false}, {7, true}, {ext_base, true}, {ext_1, true}};
  EXPECT_EQ(answers, expected);
  EXPECT_FALSE(shadow_stack_at_leaf7);
  EXPECT_TRUE(cpu_has_feature(cpu_feature::shadow_stack));
  EXPECT_EQ(fake::machine.cpuid_log.size(), 5u);
}

TEST_F(cpu_features_test, CpuidQueryPassesLeafAndSubleafAndStoresTheRegisters) {
  struct query_case {
    u32 leaf, subleaf;
    hw::cpuid_regs regs;
  };
  const query_case cases[] = {
      {0x21, 0, {0, 0x6c65746e, 0x20202020, 0x5844546c}},
      {0x4, 2, {0x1c004143, 0x01c0003f, 0x000003ff, 0}},
      {0x8000001f, 0, {0x1, 0x2f, 0x1fd, 0x80}},
      {0xffffffff, 0xffffffff, {~0u, ~0u, ~0u, ~0u}},
  };
  for (const query_case& c : cases) {
    SCOPED_TRACE(c.leaf);
    test::reset_runtime_state();
    set(c.leaf, c.subleaf, c.regs);
    // A neighbouring sub-leaf with other values, to catch a dropped sub-leaf.
    fake::set_cpuid(c.leaf, c.subleaf ^ 1, 0x5a5a5a5a, 0x5a5a5a5a, 0x5a5a5a5a, 0x5a5a5a5a);
    // The preset differs from each expected value, so an output that is not stored shows even
    // where 0 is expected.
    u32 a = 0xdead, b = 0xdead, cx = 0xdead, d = 0xdead;
    cpuid_query(c.leaf, c.subleaf, &a, &b, &cx, &d);
    EXPECT_EQ(a, c.regs.eax);
    EXPECT_EQ(b, c.regs.ebx);
    EXPECT_EQ(cx, c.regs.ecx);
    EXPECT_EQ(d, c.regs.edx);
    EXPECT_EQ(fake::machine.cpuid_log, (leaf_log{{c.leaf, c.subleaf}}));
    // No caching: a second query asks the processor again. No probe either.
    cpuid_query(c.leaf, c.subleaf, &a, &b, &cx, &d);
    EXPECT_EQ(fake::machine.cpuid_log.size(), 2u);
    EXPECT_EQ(cpu_probe_done, 0);
  }
}

// ---- Physical-address width ------------------------------------------------------

TEST_F(cpu_features_test, PhysicalWidthComesFromTheAddressSizeLeaf) {
  struct width_case {
    const char* name;
    u32 max_extended;
    u32 address_sizes;  // EAX of leaf 0x80000008
    u32 bits;
    bool reads_leaf;
  };
  // The width is the low byte of EAX: 0x3028 gives 40. A width of 0 or an unusable maximum gives
  // 36, and 0x39, which is 57, is cut to 52.
  const width_case cases[] = {
      {"40 bits", 0x80000008, 0x3028, 40, true},
      {"46 bits, more leaves", 0x80000021, 0x302e, 46, true},
      {"52 bits", 0x80000008, 0x3934, 52, true},
      {"32 bits", 0x80000008, 0x3020, 32, true},
      {"only bits 7:0 count", 0x80000008, 0xffffff27, 39, true},
      {"width 0 is not reported", 0x80000008, 0x3000, 36, true},
      {"more than an entry holds", 0x80000008, 0x3039, 52, true},
      {"no extended leaves", 0, 0x3028, 36, false},
      {"leaf beyond the highest", 0x80000007, 0x3028, 36, false},
      {"no extended count at all", 0x80010000, 0x3028, 36, false},
      {"all ones", 0xffffffff, 0x3028, 36, false},
  };
  for (const width_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_runtime_state();
    fake::set_cpuid(ext_base, 0, c.max_extended, 0, 0, 0);
    fake::set_cpuid(0x80000008, 0, c.address_sizes, 0, 0, 0);
    EXPECT_EQ(physical_address_bits(), c.bits);
    EXPECT_EQ(physical_limit(), u64{1} << c.bits);
    // The width is asked for twice above but the log holds one round of reads, so the second call
    // used the stored value.
    leaf_log expected{{ext_base, 0}};
    if (c.reads_leaf) expected.push_back({0x80000008, 0});
    EXPECT_EQ(fake::machine.cpuid_log, expected);
    EXPECT_EQ(cpu_probe_done, 0) << "no feature probe";
  }
}

TEST_F(cpu_features_test, PhysicalWidthIsAskedOnce) {
  fake::set_cpuid(ext_base, 0, 0x80000008, 0, 0, 0);
  fake::set_cpuid(0x80000008, 0, 0x3028, 0, 0, 0);
  EXPECT_EQ(physical_limit(), u64{1} << 40);
  EXPECT_EQ(physical_address_bits(), 40u);
  EXPECT_EQ(physical_limit(), u64{1} << 40);
  EXPECT_EQ(fake::machine.cpuid_log.size(), 2u);
  EXPECT_EQ(physical_address_width, 40u);
  // Cleared, as the moved image's zero-initialised area is, it asks again.
  physical_address_width = 0;
  // 0x2a is 42. The stored 40 is gone, so the next call reads both leaves again and the log grows
  // from two to four.
  fake::set_cpuid(0x80000008, 0, 0x302a, 0, 0, 0);
  EXPECT_EQ(physical_address_bits(), 42u);
  EXPECT_EQ(fake::machine.cpuid_log.size(), 4u);
}

TEST_F(cpu_features_test, TheFakeMachineHasTheWidestWidth) {
  EXPECT_EQ(physical_address_bits(), 52u);
}

}  // namespace
}  // namespace boot
