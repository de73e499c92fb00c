// The 32-bit SEV routines of the entry code, run for real in 32-bit mode.
//
// The routines are linked into a flat blob (tests/support/blob32.py) that
// the test copies below 4 GiB and runs under the model machine of
// tests/support/run32.h, which carries out what user mode cannot: CPUID (or,
// when the model is an SEV-ES guest, the #VC it raises, delivered through the
// gate that install_idt_32 loaded), RDMSR, WRMSR, VMGEXIT, RDRAND, LIDT,
// moves to and from CR0, and HLT.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "sev_head32_blob.h"
#include "tests/support/run32.h"

namespace boot {
namespace {

using namespace run32;

// The parameter is the address at which the blob is loaded. machine32 supplies the model state H
// and the helpers that run a routine and reach its memory.
class sev_head32_test : public ::testing::TestWithParam<u32>, protected machine32 {
 protected:
  void SetUp() override {
    if (!compat_mode_works()) GTEST_SKIP() << "this kernel runs no 32-bit code in a 64-bit process";
    ASSERT_TRUE(open(sev32::blob, sizeof sev32::blob, GetParam()));
  }
  // GoogleTest calls TearDown even when SetUp skipped or failed, so close() is also reached when
  // open() was never called.
  void TearDown() override { close(); }

  // The registers a routine must preserve, with values of their own.
  static regs32 callee_saved() {
    // Four different values, so a routine that restores its saved registers in the wrong order is
    // caught as well as one that loses them.
    regs32 r;
    r.ebx = 0x11111111;
    r.esi = 0x22222222;
    r.edi = 0x33333333;
    r.ebp = 0x44444444;
    return r;
  }
  void expect_preserved(const outcome& o) {
    EXPECT_EQ(o.r.ebx, 0x11111111u);
    EXPECT_EQ(o.r.esi, 0x22222222u);
    EXPECT_EQ(o.r.edi, 0x33333333u);
    EXPECT_EQ(o.r.ebp, 0x44444444u);
    EXPECT_EQ(o.esp, H.stack_top) << "the stack is balanced";
  }

  bool terminated() const {
    // Termination Request (set 0, code 0) in the GHCB MSR, then VMGEXIT.
    for (size_t i = 0; i + 1 < H.events.size(); ++i) {
      if (H.events[i] == event{what::wrmsr, x86::msr::ghcb, 0x100} &&
          H.events[i + 1] == event{what::vmgexit, 0x100})
        return true;
    }
    return false;
  }
  size_t count(what kind) const {
    size_t n = 0;
    for (const event& e : H.events) n += e.kind == kind;
    return n;
  }
};

// Two load addresses: the routines find everything by their own position.
INSTANTIATE_TEST_SUITE_P(load_offsets, sev_head32_test, ::testing::Values(0x2000u, 0x7140u));

// ---- install_idt_32 ---------------------------------------------------------

TEST_P(sev_head32_test, InstallIdt32LoadsATableWithOnlyTheVcGate) {
  const outcome o = run(sym(sev32::at_install_idt_32), callee_saved());
  ASSERT_EQ(o.error, "");
  EXPECT_FALSE(o.halted);
  expect_preserved(o);

  const u32 table = sym(sev32::at_head_idt32);
  const u32 handler = sym(sev32::at_vc_handler_32);
  EXPECT_TRUE(H.idt_loaded);
  // The limit is the table size minus one: 32 gates of 8 bytes are 256 bytes, hence 0xff.
  EXPECT_EQ(H.idt_limit, 0xff);
  EXPECT_EQ(H.idt_base, table);
  // The LIDT operand is a 16-bit limit followed by a 32-bit base, so the base sits at offset 2. It
  // has to be filled in at run time because the load address differs between runs.
  EXPECT_EQ(load32(sym(sev32::at_head_idt32_pointer) + 2), table);
  EXPECT_EQ(load32(sym(sev32::at_head_idt32_pointer)) & 0xffff, 0xffu);
  for (u32 vector = 0; vector < 32; ++vector) {
    SCOPED_TRACE(vector);
    const u32 low = load32(table + vector * 8), high = load32(table + vector * 8 + 4);
    // Vector 29 is #VC, at byte 232 of the table. A gate splits the handler address: the low half
    // goes into the first word beside code selector 0x08, the high half into the second beside
    // 0x8e00, a present 32-bit interrupt gate. A zero gate is not present.
    if (vector == 29) {
      EXPECT_EQ(low, (handler & 0xffff) | (0x08u << 16));
      EXPECT_EQ(high, (handler & 0xffff0000) | 0x8e00);
    } else {
      EXPECT_EQ(low, 0u);
      EXPECT_EQ(high, 0u);
    }
  }
  // On an SEV-ES guest CPUID itself raises #VC, so the routine that installs the handler cannot
  // use it.
  EXPECT_EQ(count(what::cpuid) + count(what::rdmsr) + count(what::wrmsr), 0u);
}

// ---- sev_cbit_position ------------------------------------------------------

constexpr int halts = -1;       // HLT forever: a position no entry can carry
// Both markers are negative so that they cannot equal a bit position, which lies between 0 and 63.
constexpr int terminates = -2;  // vc_handler_32 ends the guest

struct position_case {
  const char* name;
  u32 max_extended_leaf, leaf_1f_eax, leaf_1f_ebx;
  u64 status;
  int direct;    // result when CPUID runs on the processor
  int under_es;  // result when CPUID is answered through #VC
};

// The position is EBX bits 5:0: 0x800001f3 & 0x3f is 0x33, or 51. Values from 32 to 51 are
// accepted, so the bit always falls in the high word of a 64-bit page-table entry. Without SEV the
// direct result is 0, but under SEV-ES the #VC handler refuses such an answer and ends the guest.
const position_case position_cases[] = {
    {"no leaf 0x8000001f", 0x8000001e, 0xf, 0x2f, 0x3, 0, terminates},
    {"leaf 0x8000001f without SEV", 0x80000021, 0x1, 0x2f, 0x3, 0, terminates},
    {"SEV supported, not active", 0x80000021, 0x2, 0x2f, 0x0, 0, 0},
    {"position 47", 0x80000021, 0xf, 0x2f, 0x3, 47, 47},
    {"position 51, other EBX bits set", 0x8000001f, 0x1000000f, 0x800001f3, 0x7, 51, 51},
    {"position 32", 0x80000021, 0x2, 0x20, 0x1, 32, 32},
    {"EBX bits above 5 ignored", 0x80000021, 0x2, 0xffffffef, 0x1, 47, 47},
    {"position 31: below the high word", 0x80000021, 0x2, 0x1f, 0x1, halts, halts},
    {"position 0", 0x80000021, 0x2, 0x0, 0x1, halts, halts},
    {"position 52: no physical-address bit", 0x80000021, 0x2, 0x34, 0x1, halts, halts},
    {"position 63", 0x80000021, 0x2, 0x3f, 0x3, halts, halts},
};

TEST_P(sev_head32_test, CbitPositionOnTheProcessorAndThroughVc) {
  for (bool es : {false, true}) {
    for (const position_case& c : position_cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(es ? "SEV-ES: CPUID through #VC" : "CPUID on the processor");
      H = harness_state{};
      H.sev_es = es;
      H.cpuid[0x80000000] = {c.max_extended_leaf, 0x68747541, 0x444d4163, 0x69746e65};
      H.cpuid[0x8000001f] = {c.leaf_1f_eax, c.leaf_1f_ebx, 0x1fd, 0x1};
      H.msrs[x86::msr::sev_status] = c.status;
      if (es) {
        // The fresh harness state has no IDT loaded, so the gate is installed again for each
        // SEV-ES case. Clearing the events afterwards leaves only those of the position routine to
        // be counted.
        ASSERT_EQ(run(sym(sev32::at_install_idt_32)).error, "");
        H.events.clear();
      }

      const outcome o = run(sym(sev32::at_sev_cbit_position), callee_saved());
      ASSERT_EQ(o.error, "");
      const int expected = es ? c.under_es : c.direct;
      if (expected == terminates) {
        EXPECT_TRUE(o.halted);
        EXPECT_TRUE(terminated());
        for (const event& e : H.events)
          EXPECT_NE(e, (event{what::rdmsr, x86::msr::sev_status})) << "SEV_STATUS not read";
        continue;
      }
      // A bad position must stop in HLT without a termination request, which separates this
      // outcome from the handler giving up.
      EXPECT_FALSE(terminated());
      if (expected == halts) {
        EXPECT_TRUE(o.halted);
        continue;
      }
      EXPECT_FALSE(o.halted);
      EXPECT_EQ(o.r.eax, u32(expected));
      expect_preserved(o);

      // SEV_STATUS may be read only after CPUID reports SEV, since RDMSR of an MSR the processor
      // lacks raises #GP.
      const bool sev_supported = c.max_extended_leaf >= 0x8000001f && (c.leaf_1f_eax & 2);
      bool read_status = false;
      for (const event& e : H.events) read_status |= e == event{what::rdmsr, x86::msr::sev_status};
      EXPECT_EQ(read_status, sev_supported);
      const size_t cpuids = c.max_extended_leaf >= 0x8000001f ? 2 : 1;
      EXPECT_EQ(count(what::cpuid), es ? 0u : cpuids);
      // Two is right for every SEV-ES row that gets here: the row without leaf 0x8000001f was
      // terminated on its first CPUID and has already been skipped.
      EXPECT_EQ(count(what::vc), es ? 2u : 0u);
    }
  }
}

// ---- vc_handler_32 and ghcb_msr_cpuid_32 -------------------------------------

class vc_handler_32_test : public sev_head32_test {
 protected:
  void SetUp() override {
    sev_head32_test::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the blob is used.
    if (IsSkipped() || HasFatalFailure()) return;
    H.sev_es = true;
    H.cpuid[0x40000000] = {0x40000010, 0x4b4d564b, 0x564b4d56, 0x0000004d};
    H.cpuid[0x80000000] = {0x80000021, 0, 0, 0};
    H.cpuid[0x8000001f] = {0x0001000f, 0x0000016f, 0x1fd, 0x1};
    ASSERT_EQ(run(sym(sev32::at_install_idt_32)).error, "");
    H.events.clear();
  }
  outcome cpuid_at(u32 leaf, u32 subleaf) {
    regs32 in = callee_saved();
    in.eax = leaf;
    in.ecx = subleaf;
    return run(stub({0x0f, 0xa2}), in);  // CPUID; RET
  }
};

INSTANTIATE_TEST_SUITE_P(load_offsets, vc_handler_32_test, ::testing::Values(0x2000u, 0x7140u));

TEST_P(vc_handler_32_test, CpuidIsAnsweredRegisterByRegister) {
  // The sub-leaf of 7 must leave no mark on the requests below.
  const outcome o = cpuid_at(0x40000000, 7);
  ASSERT_EQ(o.error, "");
  EXPECT_FALSE(o.halted);
  EXPECT_EQ(o.r.eax, 0x40000010u);
  EXPECT_EQ(o.r.ebx, 0x4b4d564bu);
  EXPECT_EQ(o.r.ecx, 0x564b4d56u);
  EXPECT_EQ(o.r.edx, 0x0000004du);
  EXPECT_EQ(o.r.esi, 0x22222222u);
  EXPECT_EQ(o.r.edi, 0x33333333u);
  EXPECT_EQ(o.r.ebp, 0x44444444u);
  EXPECT_EQ(o.esp, H.stack_top) << "the error code dropped, IRET past CPUID, RET";

  // One CPUID Request per register, EAX to EDX, with the leaf and no
  // sub-leaf (the MSR protocol has no field for it).
  std::vector<event> expected = {{what::vc, 0x72}};
  for (u64 index = 0; index < 4; ++index) {
    // The leaf fills the high word, bits 31:30 select the register and 4 is the request code. For
    // ECX, index 2, this gives 0x4000000080000004.
    const u64 request = (u64{0x40000000} << 32) | (index << 30) | 0x004;
    expected.push_back({what::wrmsr, x86::msr::ghcb, request});
    expected.push_back({what::vmgexit, request});
    expected.push_back({what::rdmsr, x86::msr::ghcb});
  }
  EXPECT_EQ(H.events, expected);
}

TEST_P(vc_handler_32_test, PlausibleAnswersForTheSevLeavesPass) {
  // These answers meet the handler's plausibility checks: 0x80000021 is not below 0x8000001f, and
  // 0x0001000f has bit 1, the SEV bit, set.
  const outcome o = cpuid_at(0x80000000, 0);
  ASSERT_EQ(o.error, "");
  EXPECT_FALSE(o.halted);
  EXPECT_EQ(o.r.eax, 0x80000021u);
  const outcome o2 = cpuid_at(0x8000001f, 0);
  EXPECT_FALSE(o2.halted);
  EXPECT_EQ(o2.r.ebx, 0x16fu);
}

TEST_P(vc_handler_32_test, WhatTheHandlerCannotBelieveEndsTheGuest) {
  struct failure_case {
    const char* name;
    u32 leaf;
    std::function<u64(u64)> hypervisor;
  };
  auto reply = [](u64 low) {
    // The high word is echoed back as the register value, so in these rows nothing but the low
    // word can cause the refusal. The last two rows do the reverse, with a well-formed low word
    // and an unacceptable value: 0xfffd has bit 1 clear.
    return [low](u64 request) { return (request & 0xffffffff00000000ull) | low; };
  };
  const failure_case cases[] = {
      {"reply with bit 12 set", 0x40000000, reply(0x00001005)},
      {"reply with bit 29 set", 0x40000000, reply(0x20000005)},
      {"reply code 0x006", 0x40000000, reply(0x006)},
      {"reply code 0x001", 0x40000000, reply(0x001)},
      {"leaf 0x80000000 below 0x8000001f", 0x80000000,
       [](u64 r) { return (u64{0x8000001e} << 32) | (r & 0xc0000000) | 0x005; }},
      {"leaf 0x8000001f without SEV", 0x8000001f,
       [](u64 r) { return (u64{0x0000fffd} << 32) | (r & 0xc0000000) | 0x005; }},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one machine, so an earlier termination left in the list would satisfy
    // terminated() for the next case.
    H.events.clear();
    H.hypervisor = c.hypervisor;
    const outcome o = cpuid_at(c.leaf, 0);
    ASSERT_EQ(o.error, "");
    EXPECT_TRUE(o.halted);
    EXPECT_TRUE(terminated());
    EXPECT_EQ(H.msrs[x86::msr::ghcb] & 0xffffffff, 0x100u);
  }
}

TEST_P(vc_handler_32_test, ReplyEchoingTheRegisterIndexIsAccepted) {
  // Bits 31:30 of the reply are not checked; the default hypervisor sets them.
  H.hypervisor = [](u64) { return (u64{0x12345678} << 32) | 0xc0000005; };
  // The same reply serves all four requests, so its register index is wrong for three of them, and
  // EAX and EDX still receive the value.
  const outcome o = cpuid_at(0x40000000, 0);
  EXPECT_FALSE(o.halted);
  EXPECT_EQ(o.r.eax, 0x12345678u);
  EXPECT_EQ(o.r.edx, 0x12345678u);
}

TEST_P(vc_handler_32_test, PortIoEndsTheGuestWithoutAnyRequest) {
  const outcome o = run(stub({0xe6, 0x80}), callee_saved());  // OUT 0x80, AL
  ASSERT_EQ(o.error, "");
  EXPECT_TRUE(o.halted);
  EXPECT_TRUE(terminated());
  // 0x7b is the exit code for port I/O. The handler serves CPUID, 0x72, and ends the guest here
  // before asking the hypervisor for anything.
  EXPECT_EQ(H.events.front(), (event{what::vc, 0x7b}));
  EXPECT_EQ(count(what::vmgexit), 1u) << "only the termination request";
}

// ---- verify_cbit_32 -------------------------------------------------------------

TEST_P(sev_head32_test, VerifyCbit32WithoutSevChangesNothing) {
  set_word(sev32::at_sev_status_word, 0xffffffff00000000ull);  // only the low half counts
  // A recognisable value, so that any write to the probe slot would show.
  set_word(sev32::at_cbit_probe_slot, 0x5555);
  const outcome o = run(sym(sev32::at_verify_cbit_32), callee_saved());
  ASSERT_EQ(o.error, "");
  EXPECT_FALSE(o.halted);
  expect_preserved(o);
  EXPECT_TRUE(H.events.empty());
  EXPECT_EQ(word(sev32::at_cbit_probe_slot), 0x5555u);
  EXPECT_EQ(H.cr0, 0x11u);
}

TEST_P(sev_head32_test, VerifyCbit32ReadsTheProbeBackWithPagingOn) {
  set_word(sev32::at_sev_status_word, 1);
  H.rdrand_failures = 3;  // retried until the processor delivers
  // Three failures and two deliveries make the five RDRANDs counted below. The first value becomes
  // the low half of the probe, giving 0x1234abcdaaaa5555.
  H.rdrand_values = {0xaaaa5555, 0x1234abcd};
  u64 seen_with_paging = 0;
  // Samples the slot at the moment paging is switched on, which shows that the probe was stored
  // while paging was still off. Only then does reading it back test the page tables.
  H.on_cr0_write = [&](u32 cr0) {
    if (cr0 & 0x80000000) seen_with_paging = word(sev32::at_cbit_probe_slot);
  };

  const outcome o = run(sym(sev32::at_verify_cbit_32), callee_saved());
  ASSERT_EQ(o.error, "");
  EXPECT_FALSE(o.halted);
  expect_preserved(o);
  EXPECT_EQ(seen_with_paging, 0x1234abcdaaaa5555ull);
  EXPECT_EQ(count(what::rdrand), 5u);
  std::vector<u64> cr0_writes;
  for (const event& e : H.events)
    if (e.kind == what::cr0_write) cr0_writes.push_back(e.a);
  // The first write sets just paging and protected mode, not the old 0x11 with paging added, which
  // would be 0x80000011. The second puts the original value back.
  EXPECT_EQ(cr0_writes, (std::vector<u64>{0x80000001, 0x11}));
  EXPECT_EQ(H.cr0, 0x11u) << "paging off again";
}

TEST_P(sev_head32_test, VerifyCbit32HaltsWithPagingOnWhenEitherHalfDiffers) {
  // The offsets choose the low or high 32-bit half of the probe. Damaging one at a time proves
  // that both are compared.
  for (unsigned half : {0u, 4u}) {
    SCOPED_TRACE(half);
    H = harness_state{};
    set_word(sev32::at_sev_status_word, 1);
    H.rdrand_values = {0x01020304, 0x05060708};
    // Through tables with the wrong encryption bit the word reads as
    // ciphertext.
    H.on_cr0_write = [&](u32 cr0) {
      if (cr0 & 0x80000000) at(sym(sev32::at_cbit_probe_slot) + half)[1] ^= 0x40;
    };
    const outcome o = run(sym(sev32::at_verify_cbit_32), callee_saved());
    ASSERT_EQ(o.error, "");
    EXPECT_TRUE(o.halted);
    // CR0 still has paging on, so the routine stopped at the mismatch and never reached the step
    // that restores the old value.
    EXPECT_EQ(H.cr0, 0x80000001u);
  }
}

}  // namespace
}  // namespace boot
