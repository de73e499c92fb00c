// SEV-SNP page-state changes and page validation against the simulated
// hypervisor, its reverse map (RMP) and its SVSM (tests/fake/fake_hypervisor.h).
#include "boot/confidential/page_state.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "boot/confidential/accept_memory.h"
#include "boot/confidential/ghcb.h"
#include "boot/confidential/sev.h"
#include "tests/fake/fake_hypervisor.h"
#include "tests/support/runtime_fixture.h"
#include "tests/support/termination.h"

namespace boot {
namespace {

using fake::hv;
using fake::hv_event;
using fake::hv_op;
using fake::hypervisor;
using fake::machine;
using test::expect_terminated;
using test::run_until_halt;

constexpr u64 page = 0x7654000;  // never dereferenced unless touched
constexpr u64 saved_ghcb_msr = 0xabcd000;  // a registered GHCB address

// Stands in for the SVSM calling area: byte 0 is the pending flag, and the PVALIDATE request is
// built from offset 8, with its entry at offset 0x10. It has static storage, so bytes from one
// test survive into the next until SetUp clears them.
alignas(4096) u8 calling_area[4096];

u64 caa() { return ptr_to_phys(calling_area); }

// The log packs both PVALIDATE results into the last field: the status in bits 31:0 and the "RMP
// entry unchanged" flag in bit 32. Status 0 with the flag set therefore reads 0x100000000, which
// cannot be confused with plain success.
hv_event pvalidate_event(u64 address, u64 validate, u32 status = 0, bool unchanged = false) {
  return {hv_op::pvalidate, address, validate, status | (u64{unchanged} << 32)};
}
// Page-state events carry the frame number while PVALIDATE events carry the full address, so
// 0x7654000 appears here as 0x7654. Operation 1 makes a page private and 2 makes it shared.
hv_event page_state_event(u64 address, u64 operation) {
  return {hv_op::page_state, address >> 12, operation};
}
hv_event svsm_events_run_vmpl() { return {hv_op::run_vmpl, 0}; }

class page_state_test : public test::runtime_test {
 protected:
  void SetUp() override {
    test::runtime_test::SetUp();
    fresh();
    std::memset(calling_area, 0, sizeof calling_area);
    sev_status_word = x86::sev_status::sev | x86::sev_status::sev_es | x86::sev_status::snp;
    machine.msrs[x86::msr::ghcb] = saved_ghcb_msr;
  }

  // A new simulator for the next case of a table.
  void fresh() {
    // The simulator goes in first and its counters are emptied last, so setup leaves no trace in
    // what a case asserts. Neither calling_area nor the SVSM variables are reset by these lines;
    // SVSM cases call use_svsm() again after fresh().
    fake::install_hypervisor();
    machine.msrs[x86::msr::ghcb] = saved_ghcb_msr;
    machine.msr_writes.clear();
    machine.pvalidate_count = 0;
  }

  // Both sides have to agree on the calling area: the first two assignments tell the guest code
  // where it is, the last two tell the simulator. A nonzero snp_vmpl makes page validation go
  // through the SVSM instead of a direct PVALIDATE.
  void use_svsm(u8 vmpl) {
    snp_vmpl = vmpl;
    svsm_caa_address = caa();
    hv.svsm_present = true;
    hv.svsm_caa = caa();
  }
};

TEST_F(page_state_test, NothingHappensWithoutSnp) {
  // These values all lack the SNP bit (value 4); 3 is a guest with SEV and SEV-ES only. Even the
  // GHCB MSR must stay unwritten, so the check for SNP has to precede the save and restore around
  // a request.
  for (u64 status : {u64{0}, u64{1}, u64{3}}) {
    SCOPED_TRACE(status);
    sev_status_word = status;
    snp_page_to_shared(page);
    snp_page_to_private(page);
    EXPECT_TRUE(machine.msr_writes.empty());
    EXPECT_EQ(machine.vmgexit_count, 0);
    EXPECT_EQ(machine.pvalidate_count, 0);
    EXPECT_TRUE(hv.log.empty());
  }
}

TEST_F(page_state_test, SharedInvalidatesFirstPrivateValidatesAfter) {
  // The first member of an RMP entry says that the page is private (assigned to the guest), the
  // second that it is validated. Starting at {true, true} lets the invalidation succeed.
  hv.rmp[page >> 12] = {true, true};
  snp_page_to_shared(page);
  // PVALIDATE works only on a page that is still assigned to the guest. Invalidation must
  // therefore come before the page is given up, and validation after it has been handed back;
  // swapping either pair makes PVALIDATE fail.
  EXPECT_EQ(hv.log, (std::vector<hv_event>{pvalidate_event(page, 0), page_state_event(page, 2)}));
  EXPECT_EQ(hv.rmp[page >> 12], (hypervisor::rmp_entry{false, false}));
  EXPECT_EQ(machine.msrs[x86::msr::ghcb], saved_ghcb_msr) << "GHCB MSR restored";

  hv.log.clear();
  snp_page_to_private(page);
  EXPECT_EQ(hv.log, (std::vector<hv_event>{page_state_event(page, 1), pvalidate_event(page, 1)}));
  EXPECT_EQ(hv.rmp[page >> 12], (hypervisor::rmp_entry{true, true}));
  // Restoring the saved GHCB address is the last MSR write, so the request checked next is the one
  // before it. For this page it is 0x0010000007654014.
  EXPECT_EQ(machine.msrs[x86::msr::ghcb], saved_ghcb_msr);
  // The request word: operation in bits 55:52, the frame, code 0x014.
  EXPECT_EQ(machine.msr_writes[machine.msr_writes.size() - 2].second,
            (u64{1} << 52) | page | 0x014);
  EXPECT_FALSE(hv.terminated);
}

TEST_F(page_state_test, PvalidateFailuresEndTheGuest) {
  struct pv_case {
    const char* name;
    bool shared;  // snp_page_to_shared, else snp_page_to_private
    hypervisor::rmp_entry before;
    std::optional<hw::pvalidate_result> forced;
    bool request_made;  // the page-state request ran before the failure
  };
  // The first two rows fail from the RMP state alone, before any request goes out. The other three
  // begin with a shared page, let the request make it private, and then force the PVALIDATE
  // result. Status 0 with carry set counts as a failure too, because the RMP entry did not change.
  const pv_case cases[] = {
      {"invalidate a shared page (FAIL_INPUT)", true, {false, false}, {}, false},
      {"invalidate an invalid page (unchanged)", true, {true, false}, {}, false},
      {"validate fails", false, {}, hw::pvalidate_result{1, false}, true},
      {"validate: status 0, carry set", false, {}, hw::pvalidate_result{0, true}, true},
      {"size mismatch", false, {}, hw::pvalidate_result{6, false}, true},
  };
  for (const pv_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    hv.rmp[page >> 12] = c.before;
    if (c.forced) hv.pvalidate_override = [&](u64, u32, u32) { return c.forced; };
    expect_terminated([&] { c.shared ? snp_page_to_shared(page) : snp_page_to_private(page); },
                      term_set_boot, term_pvalidate);
    // Every row ends with the same termination code, so the log has to show at which step the
    // guest stopped: a failed invalidation must leave no page-state request behind it.
    bool requested = false;
    for (const hv_event& e : hv.log) requested |= e.op == hv_op::page_state;
    EXPECT_EQ(requested, c.request_made);
  }
}

TEST_F(page_state_test, PageStateReplies) {
  struct reply_case {
    const char* name;
    u64 reply;
    bool accepted;
  };
  // A reply is accepted when its low 12 bits are 0x015 and its high word is zero. 0x00001015 &
  // 0xfff is 0x015, so it passes, while a correct code with 1 in the high word is refused.
  const reply_case cases[] = {
      {"plain", 0x015, true},
      {"bits 31:12 are not examined", 0x00001015, true},
      {"error 1 in bits 63:32", (u64{1} << 32) | 0x015, false},
      {"wrong code", 0x017, false},
      {"no answer (request echoed)", 0x014, false},
  };
  for (const reply_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    hv.msr_override = [&](u64 request) -> std::optional<u64> {
      // Returning nullopt hands other requests back to the simulator. The termination request
      // needs that, or the refused cases would not log the terminate event they look for.
      if ((request & 0xfff) != 0x014) return std::nullopt;
      // The override replaces the simulator's own handling, so it must update the RMP itself. Were
      // the page left unassigned, the PVALIDATE after an accepted reply would fail and hide what
      // the case tests.
      hv.rmp[page >> 12] = {true, false};  // what the hypervisor did
      return c.reply;
    };
    auto r = run_until_halt([] { snp_page_to_private(page); });
    EXPECT_EQ(r.halted, !c.accepted);
    if (c.accepted) {
      EXPECT_FALSE(hv.terminated);
      EXPECT_EQ(machine.msrs[x86::msr::ghcb], saved_ghcb_msr);
    } else {
      EXPECT_EQ(hv.log.back(), (hv_event{hv_op::terminate, term_set_boot, term_page_state_change}));
      EXPECT_EQ(machine.pvalidate_count, 0) << "not validated after a refusal";
    }
  }
  // The simulator's own error answer.
  fresh();
  hv.page_state_error = 3;
  // A private, validated page gets through the invalidation, so the termination that follows can
  // come only from the refused request.
  hv.rmp[page >> 12] = {true, true};
  expect_terminated([] { snp_page_to_shared(page); }, term_set_boot, term_page_state_change);
}

TEST_F(page_state_test, ValidationThroughTheSvsm) {
  // 0xff is what snp_active() stores when it finds an SVSM at level 0, and 2 is an ordinary
  // nonzero level. Both must take the same path.
  for (u8 vmpl : {u8{0xff}, u8{2}}) {
    for (bool interrupts : {true, false}) {
      SCOPED_TRACE(testing::Message() << int(vmpl) << " interrupts " << interrupts);
      fresh();
      use_svsm(vmpl);
      machine.interrupts_enabled = interrupts;
      snp_page_to_private(page);
      // Bit 2 of the entry is the action bit that asks for validation, giving 0x7654004; the low
      // two bits stay 0 for a 4 KiB page. Invalidation sends the bare address.
      const u64 entry = page | 4;
      EXPECT_EQ(hv.log, (std::vector<hv_event>{page_state_event(page, 1), svsm_events_run_vmpl(),
                                               {hv_op::svsm_pvalidate, entry, 0, 0},
                                               {hv_op::svsm_call, 1, caa() + 8, 0}}));
      EXPECT_EQ(machine.pvalidate_count, 0);
      // The call must run with interrupts off whatever the state before it. The round that starts
      // with them disabled catches code that simply enables them on the way out instead of
      // restoring the flag.
      EXPECT_EQ(hv.svsm_calls_with_interrupts, 0);
      EXPECT_EQ(machine.interrupts_enabled, interrupts) << "interrupt state restored";
      EXPECT_EQ(hv.rmp[page >> 12], (hypervisor::rmp_entry{true, true}));
      u32 header;
      u64 written;
      std::memcpy(&header, calling_area + 8, 4);
      std::memcpy(&written, calling_area + 0x10, 8);
      EXPECT_EQ(header, 1u);
      EXPECT_EQ(written, entry);
      EXPECT_EQ(calling_area[0], 0);
      EXPECT_EQ(machine.msrs[x86::msr::ghcb], saved_ghcb_msr);

      // Invalidation comes before the request, entry without the action bit.
      hv.log.clear();
      snp_page_to_shared(page);
      // An ASSERT, because the lines below index the log up to element 3. The order is Run VMPL,
      // the SVSM's PVALIDATE, the finished call, then the page-state request.
      ASSERT_EQ(hv.log.size(), 4u);
      EXPECT_EQ(hv.log[1], (hv_event{hv_op::svsm_pvalidate, page, 0, 0}));
      EXPECT_EQ(hv.log[3], page_state_event(page, 2));
      EXPECT_FALSE(hv.terminated);
    }
  }
}

TEST_F(page_state_test, SvsmRetriesAndFailures) {
  struct svsm_case {
    const char* name;
    std::vector<u64> answers;
    bool leave_pending;
    u32 run_vmpl_error;
    bool succeeds;
    int calls;
  };
  // Queued answers are used up one per call before the simulator does the real work, so two busy
  // answers make three calls. Busy and incomplete are retried; the other failures end the guest
  // after a single call.
  const svsm_case cases[] = {
      {"busy twice, then done", {0x80000007, 0x80000007}, false, 0, true, 3},
      {"incomplete, then done", {0x80000000}, false, 0, true, 2},
      {"other error", {0x80000003}, false, 0, false, 1},
      {"pending byte left at 1", {}, true, 0, false, 1},
      {"Run VMPL refused", {}, false, 1, false, 1},
  };
  for (const svsm_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    use_svsm(0xff);
    hv.svsm_answers.assign(c.answers.begin(), c.answers.end());
    hv.svsm_leave_pending = c.leave_pending;
    hv.run_vmpl_error = c.run_vmpl_error;
    machine.interrupts_enabled = true;
    auto r = run_until_halt([] { snp_page_to_private(page); });
    EXPECT_EQ(r.halted, !c.succeeds);
    int calls = 0;
    for (const hv_event& e : hv.log) calls += e.op == hv_op::svsm_call;
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(hv.svsm_calls_with_interrupts, 0);
    if (c.succeeds) {
      EXPECT_FALSE(hv.terminated);
      EXPECT_TRUE(machine.interrupts_enabled);
    } else {
      EXPECT_EQ(hv.log.back(), (hv_event{hv_op::terminate, term_set_boot, term_pvalidate}));
    }
  }
  // The SVSM's own PVALIDATE failure (the page was never made private).
  fresh();
  // fresh() leaves the page unassigned, so the SVSM's PVALIDATE fails with status 1, reported as
  // 0x80001001. The call is next to last in the log because the termination follows it.
  use_svsm(1);
  expect_terminated([] { snp_page_to_shared(page); }, term_set_boot, term_pvalidate);
  EXPECT_EQ(hv.log[hv.log.size() - 2], (hv_event{hv_op::svsm_call, 1, caa() + 8, 0x80001001}));
}

TEST_F(page_state_test, SvsmCallMsrResults) {
  struct call_case {
    const char* name;
    std::optional<u64> reply;  // Run VMPL reply (nullopt: the simulator's)
    std::vector<u64> answers;
    int result;
  };
  // svsm_call_msr() makes one attempt and reports error_retry for busy or incomplete, leaving the
  // loop to its caller. A bad Run VMPL reply is error_invalid even when the SVSM itself succeeded.
  const call_case cases[] = {
      {"done", {}, {}, 0},
      {"reply with bits 31:12 set", 0x0000f017, {}, 0},
      {"reply with an error", (u64{2} << 32) | 0x017, {}, error_invalid},
      {"wrong reply code", 0x015, {}, error_invalid},
      {"busy", {}, {0x80000007}, error_retry},
      {"incomplete", {}, {0x80000000}, error_retry},
      {"invalid parameter", {}, {0x80000005}, error_invalid},
  };
  for (const call_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    use_svsm(0xff);
    hv.rmp[page >> 12] = {true, false};
    hv.svsm_answers.assign(c.answers.begin(), c.answers.end());
    if (c.reply) {
      hv.msr_override = [&](u64 request) -> std::optional<u64> {
        if ((request & 0xfff) != 0x016) return std::nullopt;
        calling_area[0] = 0;  // the SVSM did run and succeeded
        machine.svsm_registers.rax = 0;
        return *c.reply;
      };
    }
    // Builds by hand the request that snp_page_to_private() would otherwise write: a little-endian
    // header of 1 for one entry, then the entry itself.
    std::memcpy(calling_area + 8, "\x01\0\0\0", 4);
    const u64 entry = page | 4;
    std::memcpy(calling_area + 0x10, &entry, 8);
    svsm_call_args args{};
    args.caa = calling_area;
    args.rax = 1;
    args.rcx = caa() + 8;
    args.r9 = 0x99;
    EXPECT_EQ(svsm_call_msr(&args), c.result);
    EXPECT_EQ(machine.msrs[x86::msr::ghcb], saved_ghcb_msr);
    EXPECT_EQ(machine.msr_writes.front(), (std::pair<u32, u64>{x86::msr::ghcb, 0x016}));
    EXPECT_EQ(args.r9_out, 0x99u) << "registers come back";
    // With a forced reply the SVSM's own result is success, so a status of 0 here shows that any
    // error above came from checking the reply.
    EXPECT_EQ(svsm_call_status(&args), c.reply ? 0 : c.result);
  }
}

TEST_F(page_state_test, AcceptRangeOnePagePerStep) {
  struct range_case {
    u64 start, end;
    std::vector<u64> pages;
  };
  // The end is exclusive and pages are taken while the address is below it. For 0x100001 the page
  // at 0x100000 is accepted and the next, 0x101000, is past the end; equal bounds accept nothing.
  const range_case cases[] = {
      {0x100000, 0x100001, {0x100000}},
      {0x100000, 0x100000, {}},
      {0x100000, 0x103000, {0x100000, 0x101000, 0x102000}},
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.start);
    fresh();
    snp_accept_range(c.start, c.end);
    std::vector<hv_event> expected;
    // Each page is requested and validated before the next one is requested, so the expected
    // events alternate instead of forming two batches.
    for (u64 p : c.pages) {
      expected.push_back(page_state_event(p, 1));
      expected.push_back(pvalidate_event(p, 1));
    }
    EXPECT_EQ(hv.log, expected);
  }
}

// A private page is touched after validation when asked to; a shared page
// never is. The page is inaccessible, so a touch faults.
TEST_F(page_state_test, TouchesValidatedPagesOnlyWhenAsked) {
  void* mapping = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  const u64 guarded = reinterpret_cast<uintptr_t>(mapping);
  hv.rmp[guarded >> 12] = {true, true};
  snp_touch_validated_pages = 1;
  snp_page_to_shared(guarded);  // not read
  snp_touch_validated_pages = 0;
  snp_page_to_private(guarded);  // not read
  EXPECT_FALSE(hv.terminated);
  snp_touch_validated_pages = 1;
  // The death test runs the statement in a child process, so the fault leaves this process alive
  // to unmap the page.
  EXPECT_DEATH(snp_page_to_private(guarded), "");
  munmap(mapping, 4096);
}

TEST_F(page_state_test, TouchReadsFirstAndLastByte) {
  alignas(4096) static u8 buffer[4096];
  const u64 a = ptr_to_phys(buffer);
  snp_touch_validated_pages = 1;
  snp_page_to_private(a);  // under ASan, a read outside the page would be reported
  EXPECT_EQ(hv.rmp[a >> 12], (hypervisor::rmp_entry{true, true}));
}

TEST_F(page_state_test, SnpActive) {
  struct active_case {
    const char* name;
    u32 max_ext, eax_1f, ebx_1f;
    u64 status;
    bool active;
    int touch;  // -1: not set
  };
  // Bit 1 of eax_1f has to be set before the status is considered. The touch flag is decided at
  // that point, so the third row sets it to 1 although SNP is inactive; bit 31 of ebx_1f turns
  // touching off.
  const active_case cases[] = {
      {"no leaf 0x8000001f", 0x8000001e, 0x2, 0, 7, false, -1},
      {"no SEV-SNP feature", 0x8000001f, 0x1, 0, 7, false, -1},
      {"SEV-SNP not active", 0x8000001f, 0x2, 0, 3, false, 1},
      {"active, no coherency enforcement", 0x8000001f, 0x2, 0, 7, true, 1},
      {"active, coherency enforced", 0x8000001f, 0x2, 0x80000000, 7, true, 0},
  };
  for (const active_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_runtime_state();
    fake::set_cpuid(0x80000000, 0, c.max_ext, 0, 0, 0);
    fake::set_cpuid(0x8000001f, 0, c.eax_1f, c.ebx_1f, 0, 0);
    machine.msrs[x86::msr::sev_status] = c.status;
    // 0x5a is neither 0 nor 1, so a flag that was never written can be told from one that was set.
    snp_touch_validated_pages = 0x5a;
    EXPECT_EQ(snp_active(), c.active);
    EXPECT_EQ(snp_active_cache, c.active ? 1 : 0);
    EXPECT_EQ(snp_touch_validated_pages, c.touch < 0 ? 0x5a : c.touch);
    EXPECT_EQ(snp_vmpl, 0);
    EXPECT_EQ(svsm_caa_address, 0u);
    EXPECT_TRUE(machine.msr_writes.empty());
  }
  // The answer true is cached; false is asked again.
  machine.cpuid_table.clear();
  EXPECT_TRUE(snp_active());
  // The table's last row was active, so the cache held 1 and answered with no CPUID data. After
  // this reset the answer is false, and restoring the leaves makes it true without another reset,
  // which shows that false was not kept.
  snp_active_cache = 0;
  EXPECT_FALSE(snp_active());
  fake::set_cpuid(0x80000000, 0, 0x8000001f, 0, 0, 0);
  fake::set_cpuid(0x8000001f, 0, 0x2, 0, 0, 0);
  EXPECT_TRUE(snp_active());
}

TEST_F(page_state_test, SnpActiveFindsAnSvsm) {
  for (u8 vmpl_before : {u8{0}, u8{3}}) {
    SCOPED_TRACE(int(vmpl_before));
    test::reset_runtime_state();
    snp_vmpl = vmpl_before;
    fake::set_cpuid(0x80000000, 0, 0x80000021, 0, 0, 0);
    // Bit 28 announces an SVSM. Its calling area address is read from the MSR only while snp_vmpl
    // is 0, and the level then becomes 0xff; a level that is already set is kept, and the address
    // stays 0.
    fake::set_cpuid(0x8000001f, 0, (1u << 28) | 0x2, 0, 0, 0);
    machine.msrs[x86::msr::sev_status] = 7;
    machine.msrs[x86::msr::svsm_caa] = 0x8000000;
    EXPECT_TRUE(snp_active());
    EXPECT_EQ(snp_vmpl, vmpl_before == 0 ? 0xff : vmpl_before);
    EXPECT_EQ(svsm_caa_address, vmpl_before == 0 ? 0x8000000u : 0u);
  }
}

// Memory acceptance on an SEV-SNP guest validates the range page by page.
TEST_F(page_state_test, AcceptGuestMemoryValidatesOnSnp) {
  fake::set_cpuid(0x80000000, 0, 0x8000001f, 0, 0, 0);
  // EBX bit 31 reports enforced coherency, which keeps page touching off. Without it, validation
  // would read from 0x200000, an address this test never maps.
  fake::set_cpuid(0x8000001f, 0, 0x2, 0x80000000, 0, 0);
  machine.msrs[x86::msr::sev_status] = 7;
  accept_guest_memory(0x200000, 0x202000);
  EXPECT_EQ(hv.log, (std::vector<hv_event>{page_state_event(0x200000, 1),
                                           pvalidate_event(0x200000, 1),
                                           page_state_event(0x201000, 1),
                                           pvalidate_event(0x201000, 1)}));
  EXPECT_EQ(snp_active_cache, 1);
}

TEST_F(page_state_test, RmpadjustThroughTheSeam) {
  hv.rmpadjust_status = 0;
  EXPECT_EQ(hw::rmpadjust(page, 0, 1), 0u);
  hv.rmpadjust_status = 2;
  EXPECT_EQ(hw::rmpadjust(page, 0, 1), 2u);
  EXPECT_EQ(hv.log.back(), (hv_event{hv_op::rmpadjust, page, 1, 2}));
}

}  // namespace
}  // namespace boot
