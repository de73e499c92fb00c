// SEV detection, the SEV-SNP feature filter and the 64-bit C-bit check over
// the fake machine's CPUID leaves, MSRs and control registers; and the
// confidential-guest routines of the direct road on a machine that is
// neither an SEV nor a TDX guest.
#include "boot/confidential/sev.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/confidential/accept_memory.h"
#include "boot/confidential/ghcb.h"
#include "boot/confidential/guest_prep.h"
#include "boot/confidential/page_state.h"
#include "boot/confidential/snp_cpuid.h"
#include "boot/confidential/tdx.h"
#include "boot/decompressor/exceptions.h"
#include "boot/paging/identity_map.h"
#include "boot/runtime/console.h"
#include "boot/runtime/handoff.h"
#include "boot/firmware/efi_guids.h"
#include "tests/fake/fake_hypervisor.h"
#include "tests/support/host_identity_map.h"
#include "tests/support/runtime_fixture.h"
#include "tests/support/serial_capture.h"

namespace boot {
namespace {

using fake::hv;
using fake::machine;
using test::on_serial;
using test::run_until_halt;

// Puts the boot code's routines on the host against a fake machine: a test fills in what the
// processor, firmware or hypervisor would report, calls one routine, and checks its return value,
// the shared words and the logs the fake keeps. Calls that may stop the boot go through
// run_until_halt, which reports whether a halt was reached and, where a test looks at it, the
// serial text. Routines and tests meet in globals such as sev_status_word, enc_bit_mask,
// ghcb_page_ptr and active_accept_bitmap, so several loops reset the runtime state before each
// row. The fixtures build on one another: sev_test describes processors, and its two derived
// fixtures add control registers or a console with a handoff block.
constexpr u32 marker_byte = 0x5a;

// What the processor reports about SEV, and what each reader makes of it.
struct sev_case {
  const char* name;
  // Decides whether leaf 0x8000001f may be asked at all. With 0x8000001e here the contents of that
  // leaf must not influence the result, even if they look like SEV support.
  u32 max_extended_leaf;  // EAX of CPUID 0x80000000
  // Bit 1 reports SEV support. The row with 0x00000001 has that bit clear, so the status MSR is
  // not used although it holds 0x1.
  u32 leaf_1f_eax;
  u32 leaf_1f_ebx;        // bits 5:0 the C-bit position, bit 31 "no touch needed"
  u64 status_msr;         // SEV_STATUS
  // read_sev_status
  u64 read_result;
  int touch_flag;  // snp_touch_validated_pages afterwards; -1 = not written
  // sev_prepare_guest (non-confidential path only)
  bool prepare_reads_status;  // stores the MSR into sev_status_word
  bool prepare_halts;         // an SEV guest (set up in guest_prep_test)
};

// The first three rows give the leaf or the MSR values that would look like an active guest if
// they were read too early, so a missing check shows up as a nonzero result. In the SNP row, EBX
// 0x80000033 means C-bit position 0x33 = 51 with bit 31 set, hence touch flag 0; EBX 0x2f means
// position 47 with bit 31 clear, hence touch flag 1. plain_machine picks a row by index, so new
// rows belong after the fourth.
const sev_case sev_cases[] = {
    {"no extended leaf 0x8000001f", 0x8000001e, 0x0000000f, 0x0000002f, 0x7, 0, -1, false, false},
    {"extended leaves end at 0x80000008", 0x80000008, 0x2, 0x2f, 0x1, 0, -1, false, false},
    {"leaf 0x8000001f without SEV", 0x8000001f, 0x00000001, 0x0000002f, 0x1, 0, -1, false, false},
    {"SEV supported, not active, touch needed", 0x80000021, 0x0000000f, 0x0000002f, 0x0, 0, 1, true,
     false},
    {"SEV supported, not active, no touch needed", 0x80000021, 0x0000000f, 0x8000002f, 0x0, 0, 0,
     true, false},
    {"SEV guest", 0x80000021, 0x00000002, 0x0000002f, 0x1, 0x1, 1, true, true},
    {"SEV-ES guest", 0x80000021, 0x0000000a, 0x00000033, 0x3, 0x3, 1, true, true},
    {"SEV-SNP guest", 0x80000021, 0x1000001a, 0x80000033, 0x800807, 0x800807, 0, true, true},
};

class sev_test : public test::runtime_test {
 protected:
  // Only the CPUID leaves and the one MSR change here; logs and shared words stay as they are. A
  // loop over several rows therefore resets the runtime state before calling this.
  void machine_is(const sev_case& c) {
    fake::set_cpuid(0x80000000, 0, c.max_extended_leaf, 0, 0, 0);
    fake::set_cpuid(0x8000001f, 0, c.leaf_1f_eax, c.leaf_1f_ebx, 0, 0);
    machine.msrs[x86::msr::sev_status] = c.status_msr;
  }
  // A machine that is neither an SEV nor a TDX guest: an AMD processor that
  // can host SEV guests, running without it.
  void plain_machine() { machine_is(sev_cases[3]); }

  size_t msr_writes() const { return machine.msr_writes.size(); }
};

// The two shared words are preset to values the routine would not produce, so a store is visible
// as well as a missing one. The status comes back as the return value only, while the touch flag
// is written directly.
TEST_F(sev_test, ReadSevStatusFollowsCpuidAndTheStatusMsr) {
  for (const sev_case& c : sev_cases) {
    SCOPED_TRACE(c.name);
    // The write and CPUID logs add up across calls. Without the reset, a query for leaf 0x8000001f
    // made in one row would still be found in the next.
    test::reset_runtime_state();
    machine_is(c);
    // 0x5a is neither 0 nor 1, the two values the flag can take, so it tells "not written" apart
    // from "written as 0".
    snp_touch_validated_pages = marker_byte;
    sev_status_word = 0x1234;

    EXPECT_EQ(read_sev_status(), c.read_result);
    EXPECT_EQ(snp_touch_validated_pages, c.touch_flag < 0 ? marker_byte : u32(c.touch_flag));
    EXPECT_EQ(sev_status_word, 0x1234u) << "read_sev_status stores nothing";
    EXPECT_TRUE(machine.msr_writes.empty());
    // Leaf 0x8000001f is asked only when the extended leaves reach it.
    bool asked_1f = false;
    for (auto& q : machine.cpuid_log) asked_1f |= q.first == 0x8000001f;
    EXPECT_EQ(asked_1f, c.max_extended_leaf > 0x8000001e);
  }
}

// Rows 0 to 2 stop at the CPUID checks and must leave sev_status_word at its preset 1. Rows 3 and
// 4 get as far as the MSR, which holds 0, so the preset 1 is replaced by 0.
TEST_F(sev_test, PrepareGuestOnMachinesThatAreNotSevGuestsOnlyRecordsTheStatus) {
  for (const sev_case& c : sev_cases) {
    // SEV guests are set up against the simulated hypervisor in
    // guest_prep_test.
    if (c.prepare_halts) continue;
    SCOPED_TRACE(c.name);
    test::reset_runtime_state();
    machine_is(c);
    snp_touch_validated_pages = marker_byte;
    sev_status_word = 1;  // what the 32-bit entry leaves when it found a C-bit
    handoff_block block{};
    // A nonzero leftover, so that the zero expected below can only come from the call clearing the
    // field.
    block.cc_blob_phys = 0xdeadbeef;

    auto r = run_until_halt([&] { sev_prepare_guest(&block); });
    EXPECT_EQ(r.halted, c.prepare_halts);
    EXPECT_EQ(block.cc_blob_phys, 0u) << "cleared on entry";
    EXPECT_EQ(sev_status_word, c.prepare_reads_status ? c.status_msr : 1u);
    EXPECT_EQ(snp_touch_validated_pages, c.touch_flag < 0 ? marker_byte : u32(c.touch_flag));
    EXPECT_EQ(enc_bit_mask, 0u);
    EXPECT_TRUE(machine.msr_writes.empty());
    EXPECT_EQ(r.serial, "");
  }
}

// The block is optional: with a null pointer the status and the touch flag must still be recorded.
// The expected 1 follows from EBX 0x2f in the plain machine's row, where bit 31 is clear.
TEST_F(sev_test, PrepareGuestWithoutBlockTouchesNoBlock) {
  plain_machine();
  sev_prepare_guest(nullptr);
  EXPECT_EQ(sev_status_word, 0u);
  EXPECT_EQ(snp_touch_validated_pages, 1u);
}

// Bit 2 (0x4) marks SNP as active and gates the whole filter: 0x3 | 0x8 yields 0, while 0x7 | 0x8
// yields 0x8. With all bits set, the accepted ones add up to 0x864b87, and the complement of that
// is the expected 0xffffffffff79b478. A newly accepted bit has to change that constant too.
TEST_F(sev_test, SnpUnsupportedBitsOnlyUnderSnp) {
  struct bits_case {
    u64 status, unsupported;
  };
  const bits_case cases[] = {
      {0x0, 0x0},
      {0x7, 0x0},
      {0x7 | 0x8, 0x8},
      {0x3 | 0x8, 0x0},  // SEV-SNP not active
      {0x4 | 0x800 | 0x800000, 0x0},
      {0x4 | 0x80 | 0x100 | 0x200 | 0x4000 | 0x20000 | 0x40000, 0x0},  // every accepted bit
      {0x4 | 0x10 | 0x400000 | 0x1000000, 0x10 | 0x400000 | 0x1000000},
      {~u64{0}, 0xffffffffff79b478ull},
  };
  for (const bits_case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(snp_unsupported_bits(c.status), c.unsupported);
  }
}

// The rows separate the two conditions: 0x3 | 0x8 has an unsupported bit but no SNP, 0x7 | 0x800
// has SNP but only accepted bits, and both must return. Protocol version 2 and a set page pointer
// let the ending rows take the GHCB route.
TEST_F(sev_test, ReportSnpUnsupportedReturnsUnlessSnpHasUnsupportedBits) {
  struct report_case {
    u64 status;
    bool ends_guest;
  };
  const report_case cases[] = {
      {0x0, false}, {0x1, false}, {0x3 | 0x8, false}, {0x7, false}, {0x7 | 0x800, false},
      {0x7 | 0x8, true}, {0x4 | 0x1000000, true},
  };
  for (const report_case& c : cases) {
    SCOPED_TRACE(c.status);
    test::reset_runtime_state();
    fake::install_hypervisor();
    sev_status_word = c.status;
    ghcb_protocol_version = 2;
    ghcb_page_ptr = ghcb_page;
    auto r = run_until_halt([] { report_snp_unsupported(); });
    EXPECT_EQ(r.halted, c.ends_guest);
    EXPECT_EQ(hv.terminated, c.ends_guest);
  }
}

TEST_F(sev_test, ReportSnpUnsupportedSendsTheBitsInAGhcbTerminationRequest) {
  fake::install_hypervisor();
  // Only 0x8 and 0x1000000 are outside the accepted set, so the request must carry 0x1000008 and
  // leave out the three active-mode bits.
  sev_status_word = 0x7 | 0x8 | 0x1000000;
  ghcb_protocol_version = 2;
  ghcb_page_ptr = ghcb_page;
  // If the request left these bits in place, the hypervisor would take old field contents as part
  // of it. The two bitmap halves compared below prove that the bitmap is cleared first.
  std::memset(ghcb_page + ghcb_valid_bitmap, 0xff, 16);  // stale fields of an earlier request
  EXPECT_TRUE(run_until_halt([] { report_snp_unsupported(); }).halted);
  ASSERT_EQ(hv.log.size(), 1u);
  EXPECT_EQ(hv.log[0], (fake::hv_event{fake::hv_op::exit_terminate, 0, 2, 0x1000008}));
  EXPECT_EQ(machine.msrs[x86::msr::ghcb], ptr_to_phys(ghcb_page));
  // Exactly the three request fields are valid (bits 0x72..0x74).
  u64 low, high;
  std::memcpy(&low, ghcb_page + ghcb_valid_bitmap, 8);
  std::memcpy(&high, ghcb_page + ghcb_valid_bitmap + 8, 8);
  EXPECT_EQ(low, 0u);
  // The bitmap has one bit for each 8-byte field of the page. Bit 0x72 lies in the second word at
  // 0x72 - 64 = 50, so the three fields give 7 << 50.
  EXPECT_EQ(high, u64{7} << (0x72 - 64));
  // The reason 2 from the logged event sits in bits 7:4, with 0 in bits 3:0: 2 << 4 = 0x20.
  EXPECT_EQ(fake::ghcb_read(ghcb_page, ghcb_sw_exit_info1), 0x20u);
}

// Both halves expect the plain terminate event, which has the same reason 2 but no feature bits.
// The fallback thus depends on the protocol version as well as on a usable page.
TEST_F(sev_test, ReportSnpUnsupportedWithoutAUsableGhcbEndsTheGuestPlainly) {
  // Protocol version 1: no GHCB termination request with bits.
  fake::install_hypervisor();
  sev_status_word = 0x7 | 0x8;
  ghcb_protocol_version = 1;
  ghcb_page_ptr = ghcb_page;
  EXPECT_TRUE(run_until_halt([] { report_snp_unsupported(); }).halted);
  EXPECT_EQ(hv.log, (std::vector<fake::hv_event>{{fake::hv_op::terminate, 0, 2}}));

  // No GHCB yet, and the page cannot be decrypted.
  fake::install_hypervisor();
  ghcb_protocol_version = 2;
  ghcb_page_ptr = nullptr;
  test::host_identity_map map(8, u64{1} << 51);
  // The page has to be mapped while the pool still has tables to give. Once the pool is used up,
  // the attempt to change the page's encryption fails, and ghcb_page_ptr must stay null instead of
  // pointing at a page that is still encrypted.
  identity_map_range(ptr_to_phys(ghcb_page), ptr_to_phys(ghcb_page) + 4096);
  map.use_up_pool();
  EXPECT_TRUE(run_until_halt([] { report_snp_unsupported(); }).halted);
  EXPECT_EQ(hv.log, (std::vector<fake::hv_event>{{fake::hv_op::terminate, 0, 2}}));
  EXPECT_EQ(ghcb_page_ptr, nullptr);
}

// ---- verify_cbit_64 -------------------------------------------------------

class verify_cbit_64_test : public sev_test {
 protected:
  // The base fixture runs first because it resets the machine; values set before it would be lost.
  // CR4 0x10a0 is 0x20 (PAE) + 0x80 (PGE) + 0x1000 (LA57), and the probe slot gets a recognisable
  // value so that any store to it shows.
  void SetUp() override {
    sev_test::SetUp();
    machine.cr3 = 0x9000;
    machine.cr4 = 0x10a0;  // PAE, PGE, LA57
    cbit_probe_slot = 0x5555;
  }
  // Checks the write logs rather than the current register values, because a switch to the new
  // tables and back would leave CR3 and CR4 looking unchanged.
  void expect_untouched() {
    EXPECT_TRUE(machine.cr3_writes.empty());
    EXPECT_TRUE(machine.cr4_writes.empty());
    EXPECT_EQ(cbit_probe_slot, 0x5555u);
  }
};

// Either condition alone is enough to skip the check: no encryption mask, or a zero status word
// even though a mask is set. The argument is returned unchanged in both cases.
TEST_F(verify_cbit_64_test, WithoutEncryptionOrSevReturnsAtOnce) {
  struct off_case {
    u64 mask, status;
  };
  for (const off_case c : {off_case{0, 0}, off_case{0, 1}, off_case{u64{1} << 47, 0}}) {
    SCOPED_TRACE(c.mask);
    SCOPED_TRACE(c.status);
    machine.cr3_writes.clear();
    enc_bit_mask = c.mask;
    sev_status_word = c.status;
    EXPECT_EQ(verify_cbit_64(0x123000), 0x123000u);
    expect_untouched();
  }
}

// The routine stores a random value in the probe slot, loads the new tables, reads the slot again
// and goes back. The slot starts as 0x5555, so seeing the RDRAND value inside the hook proves that
// the store comes before the switch.
TEST_F(verify_cbit_64_test, ReadsTheProbeBackThroughTheNewTables) {
  enc_bit_mask = u64{1} << 51;
  sev_status_word = 0x3;
  machine.rdrand_values = {0xfeedfacecafef00dull};
  u64 seen_through_new_tables = 0;
  u64 cr4_while_loaded = 0;
  // Runs on each CR3 write, including the one that restores 0x9000, so the address test limits the
  // snapshot to the moment the new tables are in use.
  machine.cr3_write_hook = [&](u64 cr3) {
    if (cr3 == 0x123000) {
      seen_through_new_tables = cbit_probe_slot;
      cr4_while_loaded = machine.cr4;
    }
  };

  EXPECT_EQ(verify_cbit_64(0x123000), 0x123000u);
  EXPECT_EQ(seen_through_new_tables, 0xfeedfacecafef00dull);
  // A CR3 write does not flush global TLB entries. With PGE left on, the read could be served from
  // a translation of the old tables and prove nothing; 0x10a0 without 0x80 is 0x1020.
  EXPECT_EQ(cr4_while_loaded, 0x1020u) << "PGE clear while the new tables are loaded";
  EXPECT_EQ(machine.cr3_writes, (std::vector<u64>{0x123000, 0x9000}));
  EXPECT_EQ(machine.cr4_writes, (std::vector<u64>{0x1020, 0x10a0}));
  EXPECT_EQ(machine.cr3, 0x9000u);
  EXPECT_EQ(machine.cr4, 0x10a0u);
}

// Replacing the slot during the CR3 write makes the value read back differ from the stored
// 0x1111222233334444, which is how a wrong C-bit position appears to the routine.
TEST_F(verify_cbit_64_test, DifferentValueHaltsOnAnUnusableStack) {
  enc_bit_mask = u64{1} << 47;
  sev_status_word = 0x1;
  machine.rdrand_values = {0x1111222233334444ull};
  // Through tables without the right encryption bit the word reads as
  // ciphertext.
  machine.cr3_write_hook = [](u64 cr3) {
    if (cr3 == 0x123000) cbit_probe_slot = 0x9999888877776666ull;
  };
  auto r = run_until_halt([] { verify_cbit_64(0x123000); });
  EXPECT_TRUE(r.halted);
  // Zero minus one 4 KiB page in 64 bits. The stack pointer must have left the real stack before
  // the halt, since the stack's contents cannot be relied on once the check has failed.
  EXPECT_EQ(machine.halt_stack_pointer, 0xfffffffffffff000ull);
  // The old tables and CR4 are back before the halt.
  EXPECT_EQ(machine.cr3, 0x9000u);
  EXPECT_EQ(machine.cr4, 0x10a0u);
}

// The first call runs with no mask and a zero status and must not touch the registers. The second
// has SEV active but not SNP, and its pair of CR3 writes, new tables then old, is the trace of the
// check itself.
TEST_F(verify_cbit_64_test, SevMapCcPagesWithoutSnpIsTheCbitCheck) {
  EXPECT_EQ(sev_map_cc_pages(0x456000), 0x456000u);
  expect_untouched();

  enc_bit_mask = u64{1} << 47;
  sev_status_word = 0x1;
  EXPECT_EQ(sev_map_cc_pages(0x456000), 0x456000u);
  EXPECT_EQ(machine.cr3_writes, (std::vector<u64>{0x456000, 0x9000}));
}

// The fixture's reset has to reproduce these starting values, because other tests count on them
// without setting them, such as the null ghcb_page_ptr in the teardown test. The address mask
// covers 52 bits, and the GHCB page must be 4 KiB aligned because its address is handed over as a
// page.
TEST_F(sev_test, SharedWordsStartAsTheImageHoldsThem) {
  EXPECT_EQ(sev_status_word, 0u);
  EXPECT_EQ(enc_bit_mask, 0u);
  EXPECT_EQ(phys_addr_mask, 0x000fffffffffffffull);
  EXPECT_EQ(cbit_probe_slot, 0u);
  EXPECT_EQ(snp_touch_validated_pages, 0u);
  EXPECT_EQ(ghcb_page_ptr, nullptr);
  EXPECT_EQ(ghcb_protocol_version, 0u);
  EXPECT_EQ(active_accept_bitmap, nullptr);
  EXPECT_EQ(ptr_to_phys(ghcb_page) % 4096, 0u);
}

// ---- The other confidential-guest calls of the direct road ----------------

TEST_F(sev_test, TdxDetectionLeavesThePortOperationsOfAPlainMachine) {
  struct signature_case {
    const char* name;
    const char* text;  // twelve bytes: EBX, EDX, ECX
  };
  // TDX is recognised by "IntelTDX" followed by four blanks. The third row is wrong only in its
  // last byte, so a comparison that stops early would wrongly accept it.
  const signature_case cases[] = {
      {"no leaf 0x21", "\0\0\0\0\0\0\0\0\0\0\0\0"},
      {"TDX without the four blanks", "IntelTDXabcd"},
      {"TDX with a NUL for a blank", "IntelTDX   \0"},
      {"another vendor", "AuthenticAMD"},
  };
  for (const signature_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_runtime_state();
    const port_access_table before = port_access;
    u32 w[3];
    // Copies exactly twelve bytes instead of using string functions, since two rows contain NUL
    // bytes.
    std::memcpy(w, c.text, 12);
    // The text is stored in the order EBX, EDX, ECX while set_cpuid takes EBX, ECX, EDX, hence
    // w[2] before w[1].
    fake::set_cpuid(0x21, 0, 0, w[0], w[2], w[1]);

    detect_tdx_port_io();
    EXPECT_EQ(port_access.read8, before.read8);
    EXPECT_EQ(port_access.write8, before.write8);
    EXPECT_EQ(port_access.write16, before.write16);
    EXPECT_TRUE(machine.msr_writes.empty());
    EXPECT_TRUE(machine.port_log.empty());
  }
}

TEST_F(sev_test, PageStateCallsDoNothingWithoutSnp) {
  for (u64 status : {u64{0}, u64{0x1}, u64{0x3}}) {
    SCOPED_TRACE(status);
    sev_status_word = status;
    snp_page_to_shared(0x200000);
    snp_page_to_private(0x200000);
    EXPECT_TRUE(machine.msr_writes.empty());
    EXPECT_EQ(machine.halt_forever_count, 0);
  }
  // With bit 2 set the same calls go past the status check and end in a halt, as this test
  // installs no hypervisor to answer them. This shows that the silence in the loop comes from the
  // status word.
  sev_status_word = 0x7;
  EXPECT_TRUE(run_until_halt([] { snp_page_to_shared(0x200000); }).halted);
  EXPECT_TRUE(run_until_halt([] { snp_page_to_private(0x200000); }).halted);
}

TEST_F(sev_test, GhcbTeardownWithoutGhcbDoesNothing) {
  // A teardown that went on to its requirements would fail here, so the missing halt proves that
  // the null page pointer is tested first.
  machine.rdrand_works = false;  // not even the RDRAND requirement is checked
  ghcb_teardown();
  EXPECT_TRUE(machine.msr_writes.empty());
  EXPECT_TRUE(machine.cpuid_log.empty());
  EXPECT_EQ(machine.halt_forever_count, 0);
}

// The range is half open: offset 0xfff is on the page and 0x1000 is not. The row just below the
// page catches a comparison that checks only the upper end.
TEST_F(sev_test, OnGhcbPageCoversExactlyThePage) {
  const u64 page = ptr_to_phys(ghcb_page);
  struct address_case {
    u64 address;
    bool on;
  };
  const address_case cases[] = {
      {page, true}, {page + 1, true}, {page + 0x800, true}, {page + 0xfff, true},
      {page + 0x1000, false}, {page - 1, false}, {0, false},
  };
  for (const address_case& c : cases) {
    SCOPED_TRACE(c.address - page);
    EXPECT_EQ(on_ghcb_page(c.address), c.on);
  }
}

// ---- Unaccepted memory ------------------------------------------------------

// An EFI system table with a configuration-table array, 64-bit layout.
struct firmware_with_tables {
  std::vector<u8> system = std::vector<u8>(0x78, 0);
  std::vector<u8> array;

  // Stores only the address of the table, so the caller must keep it alive while the boot code
  // looks at it. Growing the array may move it, which makes an address taken earlier invalid.
  void add(const efi_guid& guid, const void* table) {
    size_t at = array.size();
    array.resize(at + 24);
    std::memcpy(&array[at], guid.bytes, 16);
    store_u64(&array[at + 16], ptr_to_phys(table));
  }
  // Call it after the last add, because it records the array's present address and length. This
  // object must also outlive the use of the block, which afterwards points into its vectors.
  void describe_in(handoff_block& block) {
    store_u64(&system[0x68], array.size() / 24);
    store_u64(&system[0x70], array.empty() ? 0 : ptr_to_phys(array.data()));
    std::memcpy(block.uefi.loader_tag, "EL64", 4);
    u64 address = ptr_to_phys(system.data());
    set_uefi_system_table_address(block.uefi, address);
  }
};

// An unaccepted-memory table with its bitmap, in u64 words.
struct accept_table {
  std::vector<u64> words;
  explicit accept_table(u32 version, u32 unit, u64 first, u64 bitmap_bytes)
      : words(3 + (bitmap_bytes + 7) / 8 + 1, 0) {
    table()->format_version = version;
    table()->bytes_per_bit = unit;
    table()->first_address = first;
    table()->bitmap_bytes = bitmap_bytes;
  }
  unaccepted_bitmap_table* table() { return reinterpret_cast<unaccepted_bitmap_table*>(words.data()); }
  // The first 64 units of the bitmap, with bit 0 standing for the unit at first_address.
  u64& bits() { return words[3]; }
};

// d5d1de3c-105c-44f9-9ea9-bcef98120031 by its stored bytes.
TEST(unaccepted_table_guid, IsTheStoredFormOfItsText) {
  // The first three groups of the text are stored little-endian, so d5d1de3c becomes 3c de d1 d5,
  // while the last eight bytes keep their written order.
  const u8 stored[16] = {0x3c, 0xde, 0xd1, 0xd5, 0x5c, 0x10, 0xf9, 0x44,
                         0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31};
  EXPECT_EQ(std::memcmp(unaccepted_bitmap_table_guid.bytes, stored, 16), 0);
}

class accept_memory_test : public sev_test {
 protected:
  // The console is enabled after the base SetUp, whose reset would undo it. A test that resets the
  // state again has to repeat whichever of these steps it needs.
  void SetUp() override {
    sev_test::SetUp();
    test::enable_serial_console();
    current_handoff_block = &block_;
  }
  handoff_block block_{};
};

// The zeroed block has no loader tag, so the boot does not count as an EFI one and the search ends
// silently.
TEST_F(accept_memory_test, LegacyBootHasNoTableAndNoWarning) {
  auto r = run_until_halt([] { EXPECT_FALSE(locate_unaccepted_table()); });
  EXPECT_FALSE(r.halted);
  EXPECT_EQ(r.serial, "");
  EXPECT_EQ(active_accept_bitmap, nullptr);
}

// The tag claims EFI, but the system table address is still zero. That is reported as a warning
// and the boot goes on, with no table found.
TEST_F(accept_memory_test, FirmwareWithoutSystemTableWarns) {
  std::memcpy(block_.uefi.loader_tag, "EL64", 4);
  auto r = run_until_halt([] { EXPECT_FALSE(locate_unaccepted_table()); });
  EXPECT_FALSE(r.halted);
  EXPECT_EQ(r.serial, on_serial("\n\nEFI config table not found.\n\n"));
}

TEST_F(accept_memory_test, PlainFirmwareHasNoTable) {
  firmware_with_tables fw;
  u8 other[8] = {};
  // The GUID of the ACPI 2.0 table: the array is valid and gets searched, but holds no match.
  fw.add(efi_guid_text("8868e871-e4f1-11d3-bc22-0080c73c8881"), other);
  fw.describe_in(block_);
  EXPECT_FALSE(locate_unaccepted_table());
  EXPECT_EQ(active_accept_bitmap, nullptr);
  accept_pending_range(0x1000000, 0x2000000);  // no table: nothing to do
  EXPECT_EQ(fake::serial_output(0x3f8), "");
}

TEST_F(accept_memory_test, TableIsTakenOnlyInVersionOne) {
  accept_table good(1, 0x200000, 0, 8);
  firmware_with_tables fw;
  fw.add(unaccepted_bitmap_table_guid, good.table());
  fw.describe_in(block_);
  EXPECT_TRUE(locate_unaccepted_table());
  EXPECT_EQ(active_accept_bitmap, good.table());

  // The reset removes the pointer to the good table, so the final null check shows that the bad
  // one was not stored before its version was tested.
  test::reset_runtime_state();
  test::enable_serial_console();
  current_handoff_block = &block_;
  accept_table bad(2, 0x200000, 0, 8);
  firmware_with_tables fw2;
  fw2.add(unaccepted_bitmap_table_guid, bad.table());
  fw2.describe_in(block_);
  auto r = run_until_halt([] { locate_unaccepted_table(); });
  EXPECT_TRUE(r.halted);
  EXPECT_EQ(r.serial,
            on_serial("\n\nUnknown version of unaccepted memory table\n\n\n -- System halted"));
  EXPECT_EQ(active_accept_bitmap, nullptr);
}

// The table spans 64 units of 2 MiB from 4 GiB, with units 0 to 3 pending. The last row starts 3
// MiB above the base and ends at 5 MiB, so it touches units 1 and 2 only in part and still needs
// them accepted. The straddling row reaches unit 0 after its part below the table is cut off.
TEST_F(accept_memory_test, PendingRangeOnAPlainMachineCannotAccept) {
  constexpr u64 unit = 0x200000;
  constexpr u64 base = u64{4} << 30;
  struct range_case {
    const char* name;
    u64 start, size;
    bool accepts;
  };
  const range_case cases[] = {
      {"ends below the table", 0x100000, 0x100000, false},
      {"ends at first_address", base - unit, unit, false},
      {"covers only clear units", base + 4 * unit, 8 * unit, false},
      {"past the bitmap's span", base + 64 * unit, unit, false},
      {"straddles first_address", base - unit, 2 * unit, true},
      {"inside set units", base + 3 * (unit / 2), unit, true},
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_runtime_state();
    test::enable_serial_console();
    accept_table t(1, unit, base, 8);
    t.bits() = 0xf;  // units 0-3 unaccepted
    active_accept_bitmap = t.table();
    auto r = run_until_halt([&] { accept_pending_range(c.start, c.size); });
    EXPECT_EQ(r.halted, c.accepts);
    EXPECT_EQ(r.serial,
              c.accepts ? on_serial("\n\nCannot accept memory: unknown platform\n\n\n -- System halted")
                        : "");
    // Holds in the halting rows as well: a unit's bit must not be cleared unless its memory has
    // really been accepted.
    EXPECT_EQ(t.bits(), 0xfu);
  }
}

// Addresses become bit numbers by dividing by the unit, so a unit of zero has to be refused before
// that step. The boot stops with its own message and the bitmap stays as it was.
TEST_F(accept_memory_test, TableWithoutUnitStopsTheBoot) {
  accept_table t(1, 0, 0, 8);
  t.bits() = ~u64{0};
  active_accept_bitmap = t.table();
  auto r = run_until_halt([] { accept_pending_range(0, 0x10000000); });
  EXPECT_TRUE(r.halted);
  EXPECT_EQ(r.serial, on_serial("\n\nUnusable unaccepted memory table\n\n\n -- System halted"));
  EXPECT_EQ(t.bits(), ~u64{0});
}

}  // namespace
}  // namespace boot
