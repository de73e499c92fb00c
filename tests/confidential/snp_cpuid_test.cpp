// The SNP CPUID table: installation, lookup with its per-leaf adjustments,
// the XSAVE area size, the CPUID request through the GHCB and the early #VC
// handler, against the simulated hypervisor.
#include "boot/confidential/snp_cpuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/confidential/sev.h"
#include "boot/decompressor/exceptions.h"
#include "tests/fake/fake_hypervisor.h"
#include "tests/support/runtime_fixture.h"

namespace boot {
namespace {

using fake::hv;
using fake::hv_event;
using fake::hv_op;
using fake::machine;
using test::run_until_halt;

// Builds one table row. The XCR0 and XSS keys come last because just the rows for leaf 0xd need
// them. Everything not given is zero.
cpuid_page_entry entry(u32 leaf, u32 subleaf, u32 eax, u32 ebx = 0, u32 ecx = 0, u32 edx = 0,
                       u64 xcr0 = 0, u64 xss = 0) {
  cpuid_page_entry e{};
  e.leaf = leaf;
  e.subleaf = subleaf;
  e.xcr0_in = xcr0;
  e.xss_in = xss;
  e.eax = eax;
  e.ebx = ebx;
  e.ecx = ecx;
  e.edx = edx;
  return e;
}

// A fallback that records what it was asked and answers from a fixed value.
struct recorder {
  std::vector<cpuid_leaf> asked;
  // All sixteen bytes differ, so a merged register shows which byte came from where: 0xb1345678
  // has its top byte from this EBX and the rest from the table.
  hw::cpuid_regs answer{0xa1a2a3a4, 0xb1b2b3b4, 0xc1c2c3c4, 0xd1d2d3d4};
};
void record_fallback(void* context, cpuid_leaf* request) {
  recorder* r = static_cast<recorder*>(context);
  // Logged before the answer overwrites the registers, so the record shows the question as it was
  // asked.
  r->asked.push_back(*request);
  request->eax = r->answer.eax;
  request->ebx = r->answer.ebx;
  request->ecx = r->answer.ecx;
  request->edx = r->answer.edx;
}

// Fixture with a simulated hypervisor and a recording fallback. The lookup tests go through the
// recorder, so a count of zero exits shows that snp_cpuid asks nobody except the fallback it was
// given.
class snp_cpuid_test : public test::runtime_test {
 protected:
  void SetUp() override {
    test::runtime_test::SetUp();
    fake::install_hypervisor();
  }

  // The page is a local and is gone when this returns, so lookups work only because installation
  // copies it. The list must fit into page.entries; nothing here checks that.
  void install(const std::vector<cpuid_page_entry>& entries) {
    cpuid_page_table page{};
    page.entry_count = static_cast<u32>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) page.entries[i] = entries[i];
    install_snp_cpuid_table(&page);
  }

  // Fills the four registers with 0xee first, so a register that the lookup leaves alone differs
  // from one it sets to zero.
  int ask(u32 leaf, u32 subleaf, cpuid_leaf* out) {
    *out = cpuid_leaf{leaf, subleaf, 0xee, 0xee, 0xee, 0xee};
    return snp_cpuid(record_fallback, &fallback_, out);
  }

  recorder fallback_;
};

// ---- Installation ---------------------------------------------------------------

TEST_F(snp_cpuid_test, InstallCopiesThePageAndTakesTheLastOfEachMaximum) {
  cpuid_std_max = 0x55;  // a maximum whose leaf does not occur keeps its value
  // Leaf 0x80000000 occurs twice and the later row wins, giving 0x80000028. The range leaves are
  // recognised wherever they stand in the table, and the hypervisor range stays 0 because its leaf
  // is missing.
  install({entry(0x80000000, 0, 0x80000021), entry(0, 0, 0xd), entry(0x80000000, 0, 0x80000028),
           entry(1, 0, 0x00a20f10)});
  EXPECT_EQ(cpuid_std_max, 0xdu);
  EXPECT_EQ(cpuid_hyp_max, 0u);
  EXPECT_EQ(cpuid_ext_max, 0x80000028u);
  EXPECT_EQ(snp_cpuid_table.entry_count, 4u);
  EXPECT_EQ(snp_cpuid_table.entries[3].eax, 0x00a20f10u);
  EXPECT_EQ(snp_cpuid_table_address(), ptr_to_phys(&snp_cpuid_table));

  // The second table replaces the first, but it has no leaf 0, so the standard maximum keeps the
  // 0xd learned before.
  install({entry(0x40000000, 0, 0x40000010)});
  EXPECT_EQ(cpuid_std_max, 0xdu);
  EXPECT_EQ(cpuid_hyp_max, 0x40000010u);
}

// An empty table is an error and not an answer of zeros. The caller can then take another road
// with the request intact, as the early handler does with the MSR protocol.
TEST_F(snp_cpuid_test, NoTableAnswersMinus95WithoutTouchingTheRequest) {
  cpuid_leaf request{};
  EXPECT_EQ(ask(1, 0, &request), error_unsupported);
  EXPECT_EQ(request.eax, 0xeeu);
  EXPECT_EQ(request.edx, 0xeeu);
  EXPECT_TRUE(fallback_.asked.empty());
  EXPECT_TRUE(machine.msr_writes.empty());
  EXPECT_EQ(machine.vmgexit_count, 0);
}

// ---- Lookup and adjustments ------------------------------------------------------

TEST_F(snp_cpuid_test, LookupAndPerLeafAdjustments) {
  // The first three rows set the ranges: standard up to 0x10, hypervisor up to 0x40000001,
  // extended up to 0x80000021. The remaining rows use recognisable values so that each adjustment
  // can be traced.
  install({
      entry(0, 0, 0x10, 0x68747541),
      entry(0x40000000, 0, 0x40000001),
      entry(0x80000000, 0, 0x80000021),
      entry(1, 0, 0x00a20f10, 0x12345678, 0x00000001, 0x00000001),
      entry(4, 0, 0x40), entry(4, 1, 0x41),
      entry(7, 0, 0x7, 0x7, 0xffffffff, 0x7),
      entry(0xb, 1, 0xb1, 0xb2, 0xb3, 0xb4),
      entry(0x8000001e, 0, 0x1e1e1e1e, 0x12345678, 0x87654321, 0x55),
      entry(0x80000001, 3, 0x81),  // leaf without sub-leaves: sub-leaf ignored
      entry(0x8000001d, 2, 0x1d2),
  });
  struct lookup_case {
    const char* what;
    u32 leaf, subleaf;
    u64 cr4;
    hw::cpuid_regs expected;
    // Empty means that the table alone must be enough. A request to the hypervisor is allowed just
    // for fields that differ between processors.
    std::vector<u32> fallback_subleaves;  // one per fallback call
  };
  // Leaf 1 takes the top byte of EBX and bit 9 of EDX from the fallback: 0x12345678 becomes
  // 0xb1345678, and 0xd1d2d3d4 has bit 9 set, so 0x1 becomes 0x201. Bit 27 of ECX follows
  // CR4.OSXSAVE, and bit 4 of ECX in leaf 7 follows CR4.PKE. Leaf 0x8000001e replaces all of EAX
  // and the low bytes of EBX and ECX. Leaf 0xb takes EDX whole, asked with sub-leaf 0 whatever the
  // caller's sub-leaf was.
  const lookup_case cases[] = {
      {"plain leaf", 0, 0, 0, {0x10, 0x68747541, 0, 0}, {}},
      {"sub-leaf ignored", 0x80000001, 9, 0, {0x81, 0, 0, 0}, {}},
      {"sub-leaf matched", 4, 1, 0, {0x41, 0, 0, 0}, {}},
      {"sub-leaf matched (ext)", 0x8000001d, 2, 0, {0x1d2, 0, 0, 0}, {}},
      {"sub-leaf missing, in range", 4, 2, 0, {0, 0, 0, 0}, {}},
      {"leaf 1: APIC id and APIC bit from the hypervisor", 1, 0, 0,
       {0x00a20f10, 0xb1345678, 0x00000001, 0x00000201}, {0}},
      {"leaf 1 with OSXSAVE", 1, 0, x86::cr4::osxsave, {0x00a20f10, 0xb1345678, 0x08000001, 0x00000201},
       {0}},
      {"leaf 7: OSPKE cleared", 7, 0, 0, {0x7, 0x7, 0xffffffef, 0x7}, {}},
      {"leaf 7: OSPKE set", 7, 0, x86::cr4::pke, {0x7, 0x7, 0xffffffff, 0x7}, {}},
      {"leaf 7 sub-leaf 1: zeros plus OSPKE", 7, 1, x86::cr4::pke, {0, 0, 0x10, 0}, {}},
      {"leaf 0xb: x2APIC id asked with sub-leaf 0", 0xb, 1, 0, {0xb1, 0xb2, 0xb3, 0xd1d2d3d4}, {0}},
      {"leaf 0xb missing: still asks", 0xb, 0, 0, {0, 0, 0, 0xd1d2d3d4}, {0}},
      {"leaf 0x8000001e", 0x8000001e, 0, 0, {0xa1a2a3a4, 0x123456b4, 0x876543c4, 0x55}, {0}},
      {"hypervisor leaf in range", 0x40000001, 0, 0, {0, 0, 0, 0}, {}},
      {"hypervisor leaf beyond", 0x40000002, 0, 0, {0, 0, 0, 0}, {}},
      {"extended leaf absent in range: zeros, no request", 0x80000008, 0, 0, {0, 0, 0, 0}, {}},
      {"beyond every range", 0x4fffffff, 0, 0, {0, 0, 0, 0}, {}},
      {"standard beyond the maximum", 0x11, 0, 0, {0, 0, 0, 0}, {}},
  };
  for (const lookup_case& c : cases) {
    SCOPED_TRACE(c.what);
    fallback_.asked.clear();
    machine.cr4 = c.cr4;
    cpuid_leaf request{};
    // Success is expected even for leaves that are not in the table. Once a table is installed, a
    // missing leaf reads as zeros and not as an error.
    ASSERT_EQ(ask(c.leaf, c.subleaf, &request), 0);
    // Leaf and sub-leaf must survive, also where the fallback was asked with a different sub-leaf,
    // as for leaf 0xb.
    EXPECT_EQ(request.leaf, c.leaf);
    EXPECT_EQ(request.subleaf, c.subleaf);
    EXPECT_EQ(request.eax, c.expected.eax);
    EXPECT_EQ(request.ebx, c.expected.ebx);
    EXPECT_EQ(request.ecx, c.expected.ecx);
    EXPECT_EQ(request.edx, c.expected.edx);
    ASSERT_EQ(fallback_.asked.size(), c.fallback_subleaves.size());
    for (size_t i = 0; i < fallback_.asked.size(); ++i) {
      EXPECT_EQ(fallback_.asked[i].leaf, c.leaf);
      EXPECT_EQ(fallback_.asked[i].subleaf, c.fallback_subleaves[i]);
    }
  }
  EXPECT_EQ(machine.vmgexit_count, 0);
}

TEST_F(snp_cpuid_test, LeafDPicksOnlyTheEntryForX87AndSseState) {
  // Sub-leaves 0 and 1 take only entries with xcr0_in 1 or 3 and xss_in 0.
  machine.cr4 = 0;  // XSAVE not enabled: features = x87 alone
  // For sub-leaf 0 the first row fails on XCR0 = 7 and the second on XSS = 1, so the third, with
  // ECX 0x1234, is taken. For sub-leaf 1 the row with XCR0 = 1 qualifies and the one with 0 does
  // not.
  install({entry(0, 0, 0xd), entry(0xd, 0, 0x7, 0, 0, 0, 7), entry(0xd, 0, 0x3, 0, 0, 0, 3, 1),
           entry(0xd, 0, 0x1, 0, 0x1234, 0, 3), entry(0xd, 1, 0x2, 0, 0, 0, 1),
           entry(0xd, 1, 0xf, 0, 0, 0, 0)});
  cpuid_leaf request{};
  ASSERT_EQ(ask(0xd, 0, &request), 0);
  EXPECT_EQ(request.eax, 0x1u);
  EXPECT_EQ(request.ecx, 0x1234u);
  // The rows hold 0 in EBX, so this size is computed: 512 bytes of legacy area plus a 64-byte
  // header make 576, or 0x240.
  EXPECT_EQ(request.ebx, 0x240u);
  ASSERT_EQ(ask(0xd, 1, &request), 0);
  EXPECT_EQ(request.eax, 0x2u);
  EXPECT_EQ(request.ebx, 0x240u);
}

TEST_F(snp_cpuid_test, XsaveAreaSize) {
  // In the rows for sub-leaves 2 and up, EAX is the size of a feature's state and EBX its offset
  // in the standard format. Counting the duplicate row for bit 2 would push the standard size to
  // 5000 + 1000 = 6000.
  const std::vector<cpuid_page_entry> base = {
      entry(0, 0, 0xd),
      entry(0xd, 0, 0x207, 0, 0x2b00, 0, 1),
      entry(0xd, 1, 0x2, 0, 0, 0, 3),  // XSAVEC only
      entry(0xd, 2, 256, 576),
      entry(0xd, 9, 8, 2688),
      entry(0xd, 2, 1000, 5000),  // a second entry for bit 2 is not counted again
  };
  struct size_case {
    const char* what;
    u64 xcr0;
    u32 sub1_eax;  // table EAX of sub-leaf 1
    u64 xss;
    u32 subleaf;
    int result;
    u32 ebx;
  };
  // The standard size is the furthest end: bit 2 ends at 576 + 256 = 832 and bit 9 at 2688 + 8 =
  // 2696. The compacted size adds up the sizes: 576 + 256 + 8 = 840. EAX bit 1 of sub-leaf 1 is
  // XSAVEC and bit 3 XSAVES; only the latter brings in the features from IA32_XSS, which is why
  // the same XSS of 0x200 gives 840 in one row and 832 in the other.
  const size_case cases[] = {
      {"standard", 0x207, 0x2, 0, 0, 0, 2696},
      {"compacted (XSAVEC)", 0x207, 0x2, 0, 1, 0, 840},
      {"x87 and SSE only", 0x3, 0x2, 0, 0, 0, 576},
      {"XSAVES adds IA32_XSS", 0x7, 0x8, 0x200, 1, 0, 840},
      {"XSAVEC ignores IA32_XSS", 0x7, 0x2, 0x200, 1, 0, 832},
      {"neither XSAVEC nor XSAVES", 0x7, 0x1, 0, 1, error_invalid, 0},
      {"enabled feature without an entry", 0x27, 0x2, 0, 0, error_invalid, 0},
      {"supervisor feature without an entry", 0x7, 0x8, 0x800, 1, error_invalid, 0},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<cpuid_page_entry> entries = base;
    // Index 2 is the row for sub-leaf 1, so a new row in base has to go behind it.
    entries[2].eax = c.sub1_eax;
    install(entries);
    machine.cr4 = x86::cr4::osxsave;
    machine.xcrs[0] = c.xcr0;
    machine.msrs[x86::msr::xss] = c.xss;
    cpuid_leaf request{};
    EXPECT_EQ(ask(0xd, c.subleaf, &request), c.result);
    // After an error the size has no meaning and is not compared.
    if (c.result == 0) {
      EXPECT_EQ(request.ebx, c.ebx);
    }
  }

  // Without CR4.OSXSAVE only x87 state counts, whatever XCR0 holds.
  machine.cr4 = 0;
  machine.xcrs[0] = 0x207;
  cpuid_leaf request{};
  ASSERT_EQ(ask(0xd, 0, &request), 0);
  EXPECT_EQ(request.ebx, 576u);
  // A higher sub-leaf keeps the table's answer.
  ASSERT_EQ(ask(0xd, 9, &request), 0);
  // Sub-leaf 9 describes one feature, so its offset of 2688 must not be replaced by a computed
  // total, even with OSXSAVE off.
  EXPECT_EQ(request.eax, 8u);
  EXPECT_EQ(request.ebx, 2688u);
}

// ---- CPUID through the GHCB ---------------------------------------------------------

class ghcb_cpuid_test : public snp_cpuid_test {
 protected:
  // Page alignment is needed because the GHCB MSR uses the low 12 bits of the address for protocol
  // codes.
  alignas(4096) u8 page_[4096] = {};
  vc_context vc_{};
  // Holds the addresses of the two members above; the failure tests change the same page behind
  // the routine's back.
  ghcb_cpuid_context context_{page_, &vc_};
};

TEST_F(ghcb_cpuid_test, AsksWithLeafSubleafAndXcr0) {
  hv.cpuid[{0xb, 1}] = {1, 2, 3, 4};
  machine.cr4 = x86::cr4::osxsave;
  machine.xcrs[0] = 0x207;
  // Leaf and sub-leaf are the input and stay in place after the answer, so the second half of the
  // test can reuse the request.
  cpuid_leaf request{0xb, 1, 0, 0, 0, 0};
  ghcb_cpuid(&context_, &request);
  // The last number is XCR0. The hypervisor needs it because the answer for leaf 0xd depends on
  // the enabled features.
  EXPECT_EQ(hv.log, (std::vector<hv_event>{{hv_op::exit_cpuid, 0xb, 1, 0x207}}));
  EXPECT_EQ(request.eax, 1u);
  EXPECT_EQ(request.ebx, 2u);
  EXPECT_EQ(request.ecx, 3u);
  EXPECT_EQ(request.edx, 4u);
  EXPECT_EQ(fake::ghcb_read(page_, fake::ghcb_field::exit_code), 0x72u);

  // Without OSXSAVE, XCR0 is sent as 1.
  fake::install_hypervisor();
  machine.cr4 = 0;
  // Drops the valid bits of the first exchange, so the second request cannot pass with fields left
  // over from it.
  ghcb_invalidate(page_);
  ghcb_cpuid(&context_, &request);
  EXPECT_EQ(hv.log, (std::vector<hv_event>{{hv_op::exit_cpuid, 0xb, 1, 1}}));
}

// Each case spoils a complete answer after the exit and before the guest looks at it. A register
// counts as an answer only if its valid bit is set; taking it without the bit would mean using the
// guest's own old value.
TEST_F(ghcb_cpuid_test, FailuresEndTheGuestWithCpuidRequestFailed) {
  struct failure_case {
    const char* what;
    std::function<void(u8*)> break_answer;
  };
  const failure_case cases[] = {
      {"hypervisor error", [](u8* g) { fake::ghcb_write_valid(g, fake::ghcb_field::exit_info1, 2); }},
      {"forwarded exception",
       [](u8* g) {
         fake::ghcb_write_valid(g, fake::ghcb_field::exit_info1, 1);
         // Bit 31 marks the event as valid, type 3 is a hardware exception and vector 13 is #GP,
         // together 0x8000030d. A CPUID request has no use for a forwarded exception, so this
         // counts as a failure too.
         fake::ghcb_write_valid(g, fake::ghcb_field::exit_info2, (1u << 31) | (3u << 8) | 13);
       }},
      {"RAX not valid", [](u8* g) { fake::ghcb_clear_valid(g, fake::ghcb_field::rax); }},
      {"RBX not valid", [](u8* g) { fake::ghcb_clear_valid(g, fake::ghcb_field::rbx); }},
      {"RCX not valid", [](u8* g) { fake::ghcb_clear_valid(g, fake::ghcb_field::rcx); }},
      {"RDX not valid", [](u8* g) { fake::ghcb_clear_valid(g, fake::ghcb_field::rdx); }},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::install_hypervisor();
    // The page still holds the fields and valid bits of the case before.
    std::memset(page_, 0, sizeof page_);
    // Set after the new hypervisor is installed, so that each case works on a fresh one with just
    // its own change.
    hv.after_exit = c.break_answer;
    cpuid_leaf request{1, 0, 0, 0, 0, 0};
    EXPECT_TRUE(run_until_halt([&] { ghcb_cpuid(&context_, &request); }).halted);
    EXPECT_TRUE(hv.terminated);
    // Set 1 with code 5 names the cause, while the early handler further down ends the guest with
    // set 0 and code 0.
    EXPECT_EQ(hv.reason_set, 1u);
    EXPECT_EQ(hv.reason_code, 5u);
  }
}

// Table and hypervisor are merged: EBX 0x00000800 gets the top byte 0x07, and EDX gets bit 9 from
// 0x200. One exit is enough because a GHCB request returns all four registers together.
TEST_F(ghcb_cpuid_test, ServesAsTheFallbackOfTheTableLookup) {
  install({entry(0, 0, 0xd), entry(1, 0, 0x00a20f10, 0x00000800, 0, 0)});
  hv.cpuid[{1, 0}] = {0, 0x07000000, 0, 0x200};
  ghcb_invalidate(page_);
  cpuid_leaf request{1, 0, 0, 0, 0, 0};
  ASSERT_EQ(snp_cpuid(ghcb_cpuid, &context_, &request), 0);
  EXPECT_EQ(request.ebx, 0x07000800u);
  EXPECT_EQ(request.edx, 0x200u);
  EXPECT_EQ(hv.ghcb_exits, 1);
}

// ---- The early #VC handler ----------------------------------------------------------

class early_vc_test : public snp_cpuid_test {
 protected:
  // The upper halves of RAX and RCX are filled with ones. The handler must look at the low 32 bits
  // only and write zero-extended results, as the instruction itself does, so a frame value such as
  // 0x1000f is compared in full width.
  boot_trap_frame frame_for(u32 leaf, u32 subleaf) {
    boot_trap_frame frame{};
    frame.rip = ptr_to_phys(code_);
    frame.rax = 0xffffffff00000000ull | leaf;
    frame.rcx = 0xffffffff00000000ull | subleaf;
    frame.rbx = frame.rdx = 0x5555555555555555ull;
    return frame;
  }
  // The bytes 0f a2 encode CPUID. The handler checks them at the saved RIP and then steps over two
  // bytes; without that step the guest would run into the same exception again.
  u8 code_[4] = {0x0f, 0xa2, 0x90, 0x90};
};

// With no table installed the lookup reports error_unsupported and the handler falls back to the
// MSR protocol, which returns one register per request, hence four log entries. The answer for
// this leaf passes the plausibility check because EAX has the SEV bit 1 set.
TEST_F(early_vc_test, AnswersCpuidThroughTheMsrProtocolWithoutATable) {
  hv.cpuid[{0x8000001f, 0}] = {0x1000f, 0x16f, 0x1fd, 0};
  boot_trap_frame frame = frame_for(0x8000001f, 0);
  handle_vc_early(&frame, 0x72);
  EXPECT_EQ(frame.rax, 0x1000fu);
  EXPECT_EQ(frame.rbx, 0x16fu);
  EXPECT_EQ(frame.rcx, 0x1fdu);
  EXPECT_EQ(frame.rdx, 0u);
  EXPECT_EQ(frame.rip, ptr_to_phys(code_) + 2);
  EXPECT_EQ(hv.log.size(), 4u);
  EXPECT_FALSE(hv.terminated);
}

TEST_F(early_vc_test, AnswersFromTheTableAskingOnlyForThePerProcessorFields) {
  install({entry(0, 0, 0xd), entry(0x80000000, 0, 0x80000021),
           entry(1, 0, 0x00a20f10, 0x00000800, 0, 0x201)});
  hv.cpuid[{1, 0}] = {0, 0x03000000, 0, 0};
  boot_trap_frame frame = frame_for(1, 0);
  handle_vc_early(&frame, 0x72);
  EXPECT_EQ(frame.rax, 0x00a20f10u);
  EXPECT_EQ(frame.rbx, 0x03000800u);
  // The table's 0x201 loses bit 9, because the hypervisor reports that bit as clear. The
  // adjustment replaces the bit and does not merely add it.
  EXPECT_EQ(frame.rdx, 0x001u);
  EXPECT_EQ(frame.rip, ptr_to_phys(code_) + 2);
  // EBX and EDX of leaf 1 come from the hypervisor: all four registers asked.
  EXPECT_EQ(hv.log.size(), 4u);
}

// Ending the guest is the one way out when no answer can be given. RIP is compared as well, so
// that a failed request is not counted as a finished instruction.
TEST_F(early_vc_test, EndsTheGuestOnAnythingItCannotAnswer) {
  struct failure_case {
    const char* what;
    u32 leaf, subleaf;
    u64 exit_code;
    bool table;
    bool bad_bytes;
    std::function<void()> arrange;
  };
  // The first two rows test both conditions separately: the right exit code over the bytes 0f 0b,
  // then another exit code over a real CPUID. The sub-leaf row fails because an MSR request has
  // room for a leaf and a register number but none for a sub-leaf.
  const failure_case cases[] = {
      {"not CPUID", 0, 0, 0x72, false, true, [] {}},
      {"exit code other than CPUID", 0, 0, 0x7b, false, false, [] {}},
      {"MSR CPUID reply bad", 1, 0, 0x72, false, false,
       [] {
         hv.msr_override = [](u64 request) -> std::optional<u64> {
           // The low 12 bits hold the request code and 0x004 asks for a CPUID register. Other
           // requests get no override, so the termination request that follows still reaches the
           // hypervisor.
           if ((request & 0xfff) == 0x004) return 0;
           return std::nullopt;
         };
       }},
      {"sub-leaf the MSR protocol cannot ask", 7, 1, 0x72, false, false, [] {}},
      {"XSAVE size from the table impossible", 0xd, 0, 0x72, true, false,
       [] {
         machine.cr4 = x86::cr4::osxsave;
         // XCR0 enables feature 2, but the installed table has no row for sub-leaf 2, so the size
         // cannot be computed and snp_cpuid returns an error.
         machine.xcrs[0] = 0x7;
       }},
      {"implausible highest extended leaf", 0x80000000, 0, 0x72, false, false,
       [] { hv.cpuid[{0x80000000, 0}] = {0x8000001e, 0, 0, 0}; }},
      {"SEV leaf without SEV", 0x8000001f, 0, 0x72, false, false,
       [] { hv.cpuid[{0x8000001f, 0}] = {0x1, 0x33, 0, 0}; }},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.what);
    test::reset_runtime_state();
    fake::install_hypervisor();
    if (c.table) install({entry(0, 0, 0xd), entry(0xd, 0, 0x7, 0, 0, 0, 1)});
    // Runs after the reset, the new hypervisor and the table, any of which could otherwise undo
    // what the case sets up.
    c.arrange();
    // Written in both directions, because code_ keeps the change from one case to the next.
    code_[1] = c.bad_bytes ? 0x0b : 0xa2;
    boot_trap_frame frame = frame_for(c.leaf, c.subleaf);
    EXPECT_TRUE(run_until_halt([&] { handle_vc_early(&frame, c.exit_code); }).halted);
    EXPECT_TRUE(hv.terminated);
    EXPECT_EQ(hv.reason_set, 0u);
    EXPECT_EQ(hv.reason_code, 0u);
    EXPECT_EQ(frame.rip, ptr_to_phys(code_));
  }
}

// The counterpart of the failing row with 0x8000001e: one leaf higher the range includes the SEV
// leaf and the answer is accepted.
TEST_F(early_vc_test, PlausibleAnswersForTheSevLeavesPass) {
  hv.cpuid[{0x80000000, 0}] = {0x8000001f, 0, 0, 0};
  boot_trap_frame frame = frame_for(0x80000000, 0);
  handle_vc_early(&frame, 0x72);
  EXPECT_EQ(frame.rax, 0x8000001fu);
  EXPECT_FALSE(hv.terminated);
}

}  // namespace
}  // namespace boot
