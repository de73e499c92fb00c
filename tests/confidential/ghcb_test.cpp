// The GHCB MSR protocol, the GHCB requests and the GHCB's lifecycle against
// the simulated hypervisor of tests/fake/fake_hypervisor.h.
//
// The page-table side (decrypt, encrypt and unmap of the GHCB page) runs on a
// small identity map of host pages built by the identity map's own code.
#include "boot/confidential/ghcb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "boot/confidential/insn_attr_tables.h"
#include "boot/confidential/sev.h"
#include "boot/paging/identity_map.h"
#include "boot/runtime/cpu_features.h"
#include "tests/fake/fake_hypervisor.h"
#include "tests/support/host_identity_map.h"
#include "tests/support/runtime_fixture.h"
#include "tests/support/termination.h"

namespace boot {
namespace {

using fake::hv;
using fake::hv_event;
using fake::hv_op;
using fake::machine;
using test::expect_terminated;
using test::run_until_halt;

// Common base of the fixtures below. The runtime state is reset first and the simulated hypervisor
// installed after it. Tests that loop over cases install the simulator again themselves, so that a
// log, an override or a recorded termination of one case does not reach the next.
class ghcb_test : public test::runtime_test {
 protected:
  void SetUp() override {
    test::runtime_test::SetUp();
    fake::install_hypervisor();
  }
};

// ---- Termination ---------------------------------------------------------------

TEST_F(ghcb_test, TerminateSendsTheReasonInItsFieldsAndHaltsWithoutAsking) {
  struct term_case {
    u32 set, code;
    u64 msr;
  };
  // The expected MSR value is 0x100 with the reason set in bits 12 to 15 and the code in bits 16
  // to 23: set 1 and code 5 give 0x100 + 0x1000 + 0x50000 = 0x51100. In the last row set 0x1f is
  // cut to 0xf and code 0x1ff to 0xff, so neither spills into a neighbouring field.
  const term_case cases[] = {
      {0, 0, 0x100},        {0, 1, 0x10100},      {0, 2, 0x20100},
      {1, 0, 0x1100},       {1, 5, 0x51100},      {1, 9, 0x91100},
      {0x1f, 0x1ff, 0xfff100},  // each field masked to its width
  };
  for (const term_case& c : cases) {
    SCOPED_TRACE(c.msr);
    fake::install_hypervisor();
    // The machine's own records are emptied by hand, so that the single MSR write and the single
    // exit counted below belong to this case.
    machine.msr_writes.clear();
    machine.vmgexit_count = 0;
    EXPECT_TRUE(run_until_halt([&] { sev_terminate(c.set, c.code); }).halted);
    ASSERT_EQ(machine.msr_writes.size(), 1u);
    EXPECT_EQ(machine.msr_writes[0], (std::pair<u32, u64>{x86::msr::ghcb, c.msr}));
    EXPECT_EQ(machine.vmgexit_count, 1);
    EXPECT_TRUE(hv.terminated);
    EXPECT_EQ(hv.reason_set, c.set & 0xf);
    EXPECT_EQ(hv.reason_code, c.code & 0xff);
  }
}

// ---- Protocol negotiation ----------------------------------------------------------

TEST_F(ghcb_test, NegotiationTakesTheHighestVersionUpToTwo) {
  struct negotiation_case {
    u16 max, min;
    bool ok;
    u16 version;
  };
  // A range is refused when its minimum is above 2 or its maximum below 1; otherwise the version
  // is the smaller of the maximum and 2. So 5/2 gives 2, 3/3 and 0/0 fail, and 1/2 passes with
  // version 1 because the two limits are tested separately.
  const negotiation_case cases[] = {
      {2, 1, true, 2}, {1, 1, true, 1}, {5, 2, true, 2}, {3, 3, false, 0},
      {0, 0, false, 0}, {1, 2, true, 1},  // no order between min and max is required
      {0xffff, 0, true, 2},
  };
  for (const negotiation_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max << "/" << c.min);
    fake::install_hypervisor();
    // Cleared for each case, so that the 0 expected after a refusal cannot hide a version left by
    // the case before.
    ghcb_protocol_version = 0;
    hv.max_version = c.max;
    hv.min_version = c.min;
    EXPECT_EQ(ghcb_negotiate_protocol(), c.ok);
    EXPECT_EQ(ghcb_protocol_version, c.version);
    EXPECT_EQ(hv.log, (std::vector<hv_event>{{hv_op::sev_info, 0x002}}));
  }
}

TEST_F(ghcb_test, NegotiationFailsOnAReplyWithAnotherCode) {
  // The version fields would pass by themselves, with maximum 2 and minimum 0. The reply code in
  // the low bits is thus the one thing that can make the negotiation fail.
  hv.msr_override = [](u64) -> std::optional<u64> { return (u64{2} << 48) | 0x003; };
  EXPECT_FALSE(ghcb_negotiate_protocol());
  EXPECT_EQ(ghcb_protocol_version, 0u);
}

// ---- CPUID through the MSR protocol ------------------------------------------------

TEST_F(ghcb_test, MsrCpuidAsksEachRegisterInTurn) {
  hv.cpuid[{0x8000001d, 0}] = {0x11, 0x22, 0x33, 0x44};
  hv.cpuid[{0x80000008, 0}] = {0x3030, 1, 2, 3};
  struct cpuid_case {
    u32 leaf, subleaf;
    int result;
    hw::cpuid_regs expected;
    bool asked;
  };
  // Refused requests must leave the four registers at their 0xaa filling and send nothing. Leaf
  // 0x40000000 has no entry in the simulator and is answered with zeros; those are a valid answer
  // and do overwrite the filling.
  const cpuid_case cases[] = {
      {7, 1, error_invalid, {0xaa, 0xaa, 0xaa, 0xaa}, false},  // sub-leaf of a leaf with sub-leaves
      {0xd, 2, error_invalid, {0xaa, 0xaa, 0xaa, 0xaa}, false},
      {0x8000001d, 1, error_invalid, {0xaa, 0xaa, 0xaa, 0xaa}, false},
      {0x8000001d, 0, 0, {0x11, 0x22, 0x33, 0x44}, true},
      {0x80000008, 5, 0, {0x3030, 1, 2, 3}, true},  // sub-leaf ignored
      {0x40000000, 0, 0, {0, 0, 0, 0}, true},
  };
  for (const cpuid_case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.leaf << "." << c.subleaf);
    hv.log.clear();
    machine.msr_writes.clear();
    cpuid_leaf request{c.leaf, c.subleaf, 0xaa, 0xaa, 0xaa, 0xaa};
    EXPECT_EQ(ghcb_msr_cpuid(&request), c.result);
    EXPECT_EQ(request.eax, c.expected.eax);
    EXPECT_EQ(request.ebx, c.expected.ebx);
    EXPECT_EQ(request.ecx, c.expected.ecx);
    EXPECT_EQ(request.edx, c.expected.edx);
    std::vector<hv_event> log;
    std::vector<std::pair<u32, u64>> writes;
    if (c.asked) {
      for (u64 reg = 0; reg < 4; ++reg) {
        log.push_back({hv_op::cpuid, c.leaf, reg});
        // One request per register: the leaf in the high half, the register number in bits 30 and
        // 31, the request code at the bottom. Leaf 0x80000008 with register 2 (ECX) gives
        // 0x8000000880000004. The format has no place for a sub-leaf, hence the refusals above.
        writes.push_back({x86::msr::ghcb, (u64{c.leaf} << 32) | (reg << 30) | 0x004});
      }
    }
    EXPECT_EQ(hv.log, log);
    EXPECT_EQ(machine.msr_writes, writes);
  }
}

TEST_F(ghcb_test, MsrCpuidStopsAtABadReplyKeepingWhatItStored) {
  hv.cpuid[{1, 0}] = {0x10, 0x20, 0x30, 0x40};
  int requests = 0;
  // The third request (ECX) is answered with another code.
  hv.msr_override = [&](u64) -> std::optional<u64> {
    // The reply carries the right ECX value, 0x30, under a wrong code. ECX staying at 0xaa below
    // therefore proves that the code is checked before the value is stored.
    if (++requests == 3) return 0x30ull << 32 | 0x006;
    return std::nullopt;
  };
  cpuid_leaf request{1, 0, 0xaa, 0xaa, 0xaa, 0xaa};
  EXPECT_EQ(ghcb_msr_cpuid(&request), error_io);
  EXPECT_EQ(request.eax, 0x10u);
  EXPECT_EQ(request.ebx, 0x20u);
  EXPECT_EQ(request.ecx, 0xaau);
  EXPECT_EQ(request.edx, 0xaau);
  // The count of three shows that EDX is no longer asked for once ECX has failed.
  EXPECT_EQ(requests, 3);
}

TEST_F(ghcb_test, MsrCpuidOrTerminateEndsTheGuestWithCpuidRequestFailed) {
  // Only CPUID requests get the bad reply. The termination request passes through the same MSR and
  // has to reach the simulator, or no reason would be recorded.
  hv.msr_override = [](u64 request) -> std::optional<u64> {
    if ((request & 0xfff) == 0x004) return 0;
    return std::nullopt;
  };
  cpuid_leaf request{0x80000000, 0, 0, 0, 0, 0};
  expect_terminated([&] { ghcb_msr_cpuid_or_terminate(nullptr, &request); }, 1, 5);

  // A sub-leaf the MSR protocol cannot ask ends it the same way.
  fake::install_hypervisor();
  cpuid_leaf sub{4, 1, 0, 0, 0, 0};
  expect_terminated([&] { ghcb_msr_cpuid_or_terminate(nullptr, &sub); }, 1, 5);
  EXPECT_EQ(hv.log.size(), 1u);  // only the termination
}

// ---- Hypervisor features --------------------------------------------------------

TEST_F(ghcb_test, HypervisorFeaturesOnlyUnderVersionTwo) {
  hv.features = 0x21;
  // Under version 1 the answer is 0 without any exit, so a caller sees no features rather than an
  // error.
  ghcb_protocol_version = 1;
  EXPECT_EQ(ghcb_msr_hv_features(), 0u);
  EXPECT_TRUE(hv.log.empty());

  ghcb_protocol_version = 2;
  EXPECT_EQ(ghcb_msr_hv_features(), 0x21u);
  EXPECT_EQ(hv.log, (std::vector<hv_event>{{hv_op::hv_features}}));

  // The feature bits are in their place above the low 12 bits, but the code is that of the
  // request. The result must be 0, not 0x21.
  hv.msr_override = [](u64) -> std::optional<u64> { return (u64{0x21} << 12) | 0x080; };
  EXPECT_EQ(ghcb_msr_hv_features(), 0u);
}

// ---- GHCB registration ----------------------------------------------------------

TEST_F(ghcb_test, RegisterGpaSendsThePageAndAcceptsOnlyItsEcho) {
  const u64 page = ptr_to_phys(ghcb_page);
  // The offset 0x123 must be dropped, since the low 12 bits of the MSR hold the request code. Left
  // in, it would be mixed with 0x012 and ask for something else.
  ghcb_register_gpa(page + 0x123);
  EXPECT_EQ(machine.msr_writes.back(), (std::pair<u32, u64>{x86::msr::ghcb, page | 0x012}));
  EXPECT_EQ(hv.log, (std::vector<hv_event>{{hv_op::register_gpa, page >> 12}}));
  EXPECT_FALSE(hv.terminated);

  struct reply_case {
    u64 reply;
  };
  // The last row has the right code with page number 0. Both the code and the page must match the
  // request, and each mismatch ends the guest with set 1, code 0.
  const reply_case bad[] = {
      {(page + 0x1000) | 0x013},  // right code, another page
      {page | 0x012},             // the request itself
      {0x013},
  };
  for (const reply_case& c : bad) {
    SCOPED_TRACE(c.reply);
    fake::install_hypervisor();
    hv.register_gpa_reply = c.reply;
    expect_terminated([&] { ghcb_register_gpa(page); }, 1, 0);
  }
}

// ---- GHCB requests --------------------------------------------------------------

class hypercall_test : public ghcb_test {
 protected:
  // The version is set by hand in place of a negotiation, because ghcb_hypercall writes it into
  // the page. The page must be 4 KiB aligned: its address goes into the MSR as it is, and its low
  // 12 bits have to be zero.
  void SetUp() override {
    ghcb_test::SetUp();
    ghcb_protocol_version = 2;
  }
  alignas(4096) u8 page_[4096] = {};
};

TEST_F(hypercall_test, FillsTheRequestFieldsAndPointsTheMsrAtTheGhcb) {
  // A stale byte in the usage field. The request has to overwrite it, as the zero check on the
  // last four bytes of the page shows.
  page_[fake::ghcb_field::usage] = 0x77;
  // Stands for the hypervisor's reply: a zero in exit_info1 reports success, where the request had
  // left 0x55.
  hv.after_exit = [](u8* ghcb) { fake::ghcb_write_valid(ghcb, fake::ghcb_field::exit_info1, 0); };
  vc_context context{};
  EXPECT_EQ(ghcb_hypercall(page_, &context, 0x1234, 0x55, 0x66), ghcb_result_ok);
  EXPECT_EQ(machine.msr_writes.back(), (std::pair<u32, u64>{x86::msr::ghcb, ptr_to_phys(page_)}));
  EXPECT_EQ(machine.vmgexit_count, 1);
  EXPECT_EQ(hv.ghcb_exits, 1);
  EXPECT_EQ(hv.log, (std::vector<hv_event>{{hv_op::exit_unknown, 0x1234}}));
  EXPECT_EQ(fake::ghcb_read(page_, fake::ghcb_field::exit_code), 0x1234u);
  EXPECT_EQ(fake::ghcb_read(page_, fake::ghcb_field::exit_info2), 0u);  // the hypervisor's answer
  for (u32 offset : {0x390u, 0x398u, 0x3a0u}) EXPECT_TRUE(fake::ghcb_is_valid(page_, offset));
  EXPECT_EQ(page_[0xffc] | page_[0xffd] | page_[0xffe] | page_[0xfff], 0);
  // The protocol version is a 16-bit little-endian number at 0xffa, equal to the version set by
  // the fixture.
  EXPECT_EQ(page_[0xffa] | page_[0xffb] << 8, 2);
}

TEST_F(hypercall_test, StatusAndForwardedEvents) {
  struct status_case {
    u64 info1, info2;
    ghcb_result result;
    u64 vector, error_code;
  };
  // Fields of a forwarded event in exit_info2: bit 31 marks it valid, bit 11 says that an error
  // code is present in the high half, bits 8 to 10 hold the type, and the low byte is the vector.
  const u64 valid = u64{1} << 31, with_code = u64{1} << 11, exception = u64{3} << 8;
  // An event is passed on when exit_info1 is 1 and exit_info2 names a valid exception with vector
  // 13 or 6. The first such row is 0x1880000b0d: vector 13, error code 0x18. Vector 6 comes as
  // 0x80000306, without bit 11, and its error code stays 0. Vector 14, a clear valid bit or
  // another type turns the same reply into a hypervisor error.
  const status_case cases[] = {
      {0, 0, ghcb_result_ok, 0, 0},
      {0xffffffff00000000ull, 0, ghcb_result_ok, 0, 0},  // only the low 32 bits count
      {2, 0, ghcb_result_hv_error, 0, 0},
      {1, valid | exception | with_code | 13 | (u64{0x18} << 32), ghcb_result_exception, 13, 0x18},
      {1, valid | exception | 6, ghcb_result_exception, 6, 0},
      {1, valid | exception | with_code | 14 | (u64{0x18} << 32), ghcb_result_hv_error, 0, 0},
      {1, exception | with_code | 13 | (u64{0x18} << 32), ghcb_result_hv_error, 0, 0},
      {1, valid | (u64{2} << 8) | 13, ghcb_result_hv_error, 0, 0},  // not an exception
      {1, 0, ghcb_result_hv_error, 0, 0},
  };
  for (const status_case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.info1 << " " << c.info2);
    hv.after_exit = [&](u8* ghcb) {
      fake::ghcb_write_valid(ghcb, fake::ghcb_field::exit_info1, c.info1);
      fake::ghcb_write_valid(ghcb, fake::ghcb_field::exit_info2, c.info2);
    };
    // A fresh zeroed context for each case, so that the zeros expected on the error rows show that
    // no part of a rejected event was stored.
    vc_context context{};
    EXPECT_EQ(ghcb_hypercall(page_, &context, 0x72, 0, 0), c.result);
    EXPECT_EQ(context.exc_vector, c.vector);
    EXPECT_EQ(context.exc_error_code, c.error_code);
  }
}

TEST_F(hypercall_test, FieldHelpersKeepTheValidBitmap) {
  // Each eight-byte field has one valid bit, numbered by its offset divided by 8: 0x390 gives bit
  // 0x72. The list includes bit 0x28, the first of its bitmap byte, and bit 0x3f, the last of
  // another.
  const u32 fields[] = {0x140, 0x1f8, 0x308, 0x310, 0x318, 0x390, 0x398, 0x3a0, 0x3a8, 0x3e8};
  const u32 bits[] = {0x28, 0x3f, 0x61, 0x62, 0x63, 0x72, 0x73, 0x74, 0x75, 0x7d};
  for (size_t i = 0; i < std::size(fields); ++i) {
    SCOPED_TRACE(fields[i]);
    EXPECT_EQ(fields[i] / 8, bits[i]);
    EXPECT_FALSE(ghcb_field_valid(page_, fields[i]));
    // A different value for each field, so that a write that lands on the wrong offset shows up
    // when it is read back.
    ghcb_set_field(page_, fields[i], 0x1000 + i);
    EXPECT_TRUE(ghcb_field_valid(page_, fields[i]));
    EXPECT_TRUE(fake::ghcb_is_valid(page_, fields[i]));
    EXPECT_EQ(ghcb_get_field(page_, fields[i]), 0x1000 + i);
  }
  // Invalidating clears the valid bits and the exit code but does not wipe the page. A stale value
  // can still be read, so the valid bit has to be tested before a field is used.
  ghcb_invalidate(page_);
  for (u32 f : fields) EXPECT_FALSE(ghcb_field_valid(page_, f));
  EXPECT_EQ(ghcb_get_field(page_, 0x390), 0u);
  EXPECT_EQ(ghcb_get_field(page_, 0x1f8), 0x1001u);  // values other than the exit code stay
}

// ---- Lifecycle --------------------------------------------------------------------

TEST_F(ghcb_test, TeardownWithoutAGhcbDoesNothing) {
  ghcb_teardown();
  EXPECT_TRUE(machine.cpuid_log.empty());  // not even the RDRAND check
  EXPECT_TRUE(machine.msr_writes.empty());
  EXPECT_EQ(machine.vmgexit_count, 0);
  EXPECT_EQ(machine.halt_forever_count, 0);
}

TEST_F(ghcb_test, TeardownRequiresRdrandBeforeGivingThePageUp) {
  // The pointer is set directly, without ghcb_setup and without an identity map. That is enough
  // here, because the halt comes before any page-table work.
  ghcb_page_ptr = ghcb_page;
  fake::set_cpuid(0, 0, 0xd, 0, 0, 0);
  fake::set_cpuid(1, 0, 0, 0, 0, 0);  // no RDRAND
  const test::halt_result result = run_until_halt([] { ghcb_teardown(); });
  EXPECT_TRUE(result.halted);
  EXPECT_EQ(ghcb_page_ptr, ghcb_page);  // nothing given up
  EXPECT_TRUE(hv.log.empty());
}

TEST_F(ghcb_test, RequireRdrandHaltsWithItsMessage) {
  test::enable_serial_console();
  fake::set_cpuid(0, 0, 0xd, 0, 0, 0);
  fake::set_cpuid(1, 0, 0, 0, 0, 0);
  const test::halt_result result = run_until_halt([] { require_rdrand(); });
  EXPECT_TRUE(result.halted);
  EXPECT_NE(result.serial.find(
                "RDRAND instruction not supported - no trusted source of randomness available"),
            std::string::npos);

  // Second half, from a fresh state: the same processor with bit 30 of ECX set in leaf 1, which
  // reports RDRAND.
  test::reset_runtime_state();
  fake::set_cpuid(0, 0, 0xd, 0, 0, 0);
  fake::set_cpuid(1, 0, 0, 0, u32{1} << 30, 0);
  EXPECT_TRUE(require_rdrand());
}

TEST_F(ghcb_test, OnGhcbPageCoversExactlyThePage) {
  const u64 page = ptr_to_phys(ghcb_page);
  EXPECT_EQ(page % 4096, 0u);
  for (u64 offset = 0; offset < 4096; offset += 0x3ff) EXPECT_TRUE(on_ghcb_page(page + offset));
  // The loop visits 0, 0x3ff, 0x7fe, 0xbfd and 0xffc, so the last byte of the page needs a check
  // of its own.
  EXPECT_TRUE(on_ghcb_page(page + 0xfff));
  EXPECT_FALSE(on_ghcb_page(page + 0x1000));
  EXPECT_FALSE(on_ghcb_page(page - 1));
}

TEST_F(ghcb_test, LeavesWithSubleavesAreExactlyTheKnownSet) {
  const u32 with[] = {4, 7, 0xb, 0xd, 0xf, 0x10, 0x12, 0x14, 0x17, 0x18, 0x1d, 0x1e, 0x1f, 0x24,
                      0x8000001d};
  std::vector<u32> found;
  for (u32 leaf = 0; leaf < 0x100; ++leaf)
    if (cpuid_leaf_has_subleaves(leaf)) found.push_back(leaf);
  for (u32 leaf = 0x80000000; leaf < 0x80000100; ++leaf)
    if (cpuid_leaf_has_subleaves(leaf)) found.push_back(leaf);
  // Values outside both scanned ranges. 0x10000004 and 0x8000011d end in the same low byte as
  // leaves of the set, which would expose a comparison that looks at part of the number.
  for (u32 leaf : {0x40000000u, 0x10000004u, 0x8000011du, 0xffffffffu})
    if (cpuid_leaf_has_subleaves(leaf)) found.push_back(leaf);
  EXPECT_EQ(found, std::vector<u32>(std::begin(with), std::end(with)));
}


// ---- Set-up and teardown on an identity map --------------------------------------

constexpr u64 cbit51 = u64{1} << 51;

// The GHCB page inside an encrypted 2 MiB mapping of a host identity map.
class ghcb_map_test : public ghcb_test {
 protected:
  void SetUp() override {
    ghcb_test::SetUp();
    test::enable_serial_console();
    // SEV-ES without SEV-SNP, so that ghcb_setup has no reason to register the page. The RDRAND
    // bit set below is needed by ghcb_teardown, which halts without it.
    sev_status_word = x86::sev_status::sev | x86::sev_status::sev_es;
    map_ = std::make_unique<test::host_identity_map>(8, cbit51);
    identity_map_range(page(), page() + 4096);
    fake::set_cpuid(0, 0, 0xd, 0, 0, 0);
    fake::set_cpuid(1, 0, 0, 0, u32{1} << 30, 0);  // RDRAND
  }
  void TearDown() override { map_.reset(); }

  static u64 page() { return ptr_to_phys(ghcb_page); }
  u64 entry() const { return map_->entry(page()); }
  void use_up_pool() { map_->use_up_pool(); }

  std::unique_ptr<test::host_identity_map> map_;
};

TEST_F(ghcb_map_test, SetupDecryptsAndZeroesThePageAndTeardownGivesItBack) {
  // Filled with a pattern first, so that the zeros found after set-up come from ghcb_setup and not
  // from the initial state of the array.
  std::memset(ghcb_page, 0xaa, sizeof ghcb_page);
  ASSERT_TRUE(ghcb_setup());
  EXPECT_EQ(ghcb_page_ptr, ghcb_page);
  EXPECT_TRUE(std::all_of(std::begin(ghcb_page), std::end(ghcb_page), [](u8 b) { return b == 0; }));
  EXPECT_EQ(entry() & cbit51, 0u);
  EXPECT_NE(entry() & x86::pte::present, 0u);
  // The entry names the page itself, which means that the 2 MiB mapping was split. The mask covers
  // bits 12 to 51, so a C-bit left set at 51 would fail this comparison too.
  EXPECT_EQ(entry() & 0x000ffffffffff000ull, page());
  EXPECT_NE(escape_attr_tables[1][0], nullptr);  // the decoder's tables are reachable
  // Under SEV-ES alone the GHCB is not registered.
  EXPECT_TRUE(hv.log.empty());
  EXPECT_TRUE(machine.msr_writes.empty());

  // Teardown sets the C-bit again and also clears the present bit: the page ends encrypted and
  // unmapped.
  ghcb_teardown();
  EXPECT_EQ(ghcb_page_ptr, nullptr);
  EXPECT_NE(entry() & cbit51, 0u);
  EXPECT_EQ(entry() & x86::pte::present, 0u);
  EXPECT_TRUE(hv.log.empty());
}

TEST_F(ghcb_map_test, SetupFailsWhenThePageCannotBeDecrypted) {
  use_up_pool();  // no page left to split the 2 MiB page
  ghcb_page[0] = 0xaa;
  EXPECT_FALSE(ghcb_setup());
  EXPECT_EQ(ghcb_page_ptr, nullptr);
  // The old byte is still there because the page is zeroed after it has been decrypted, not
  // before. A failed set-up leaves the pointer null and the page untouched.
  EXPECT_EQ(ghcb_page[0], 0xaa);
  EXPECT_NE(entry() & cbit51, 0u);
}

TEST_F(ghcb_map_test, TeardownHaltsWhenThePageCannotBeEncrypted) {
  ghcb_page_ptr = ghcb_page;  // a GHCB in use whose 2 MiB page was never split
  use_up_pool();
  const test::halt_result result = run_until_halt([] { ghcb_teardown(); });
  EXPECT_TRUE(result.halted);
  EXPECT_NE(result.serial.find("Can't map GHCB page encrypted"), std::string::npos);
  // The pointer is dropped after the RDRAND check and before the page is encrypted again. It is
  // therefore null here, but still set when RDRAND is what is missing.
  EXPECT_EQ(ghcb_page_ptr, nullptr);
}

}  // namespace
}  // namespace boot
