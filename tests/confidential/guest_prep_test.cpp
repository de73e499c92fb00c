// The confidential guest preparation against the simulated hypervisor of
// tests/fake/fake_hypervisor.h: SEV, SEV-ES and SEV-SNP set-ups, the CC blob
// through the firmware's configuration table and through a boot record, the
// SVSM, and every way the preparation ends the guest.
//
// The blob, its CPUID page, the secrets page, the configuration table and the
// records sit in host memory below 4 GiB, as the 32-bit address fields need.
#include "boot/confidential/guest_prep.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot/confidential/ghcb.h"
#include "boot/confidential/page_state.h"
#include "boot/confidential/sev.h"
#include "boot/confidential/snp_cpuid.h"
#include "boot/firmware/firmware_tables.h"
#include "boot/paging/identity_map.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "boot/firmware/efi_types.h"
#include "tests/fake/fake_hypervisor.h"
#include "tests/support/host_identity_map.h"
#include "tests/support/low_memory.h"
#include "tests/support/runtime_fixture.h"
#include "tests/support/termination.h"

namespace boot {
namespace {

using fake::hv;
using fake::hv_event;
using fake::hv_op;
using fake::machine;
using test::run_until_halt;

// Each status includes the one before it: SEV-ES implies SEV, and SEV-SNP implies both.
constexpr u64 status_sev = x86::sev_status::sev;
constexpr u64 status_es = status_sev | x86::sev_status::sev_es;
constexpr u64 status_snp = status_es | x86::sev_status::snp;
// EBX values of leaf 0x8000001f. The low six bits give the position of the encryption bit: 0x2f is
// 47 and 0x33 is 51.
constexpr u32 leaf_1f_ebx_cbit47 = 0x2f;
constexpr u32 leaf_1f_ebx_cbit51 = 0x33;
constexpr efi_guid cc_guid = efi_guid_text("067b1f5f-cf26-44c5-8554-93d777912d42");
constexpr efi_guid other_guid = efi_guid_text("8868e871-e4f1-11d3-bc22-0080c73c8881");

// Page layout of the arena.
enum : size_t {
  page_blob = 0,     // the blob (and a second one at +0x100)
  page_cpuid = 1,    // the CPUID page
  page_secrets = 2,  // the secrets page
  page_firmware = 3, // system table and configuration table
  page_records = 4,  // boot records
  arena_pages = 5,
};

// Fixture that builds a whole guest: processor, hypervisor, status MSR, and the blob with its
// pages in the arena. A test picks the status with status_is, offers the blob with
// blob_in_config_table or records, and then runs sev_prepare_guest on block_. Without further
// changes the processor has SEV, the encryption bit is 51 and RMPADJUST succeeds.
class guest_prep_test : public test::runtime_test {
 protected:
  void SetUp() override {
    test::runtime_test::SetUp();
    fake::install_hypervisor();
    test::enable_serial_console();
    ASSERT_TRUE(arena_.usable());
    // Many tests call SetUp again for each row of their table, on the same fixture object.
    // Whatever a case can change in the members or the arena has to be reset here, or it would
    // leak into the next row.
    block_ = handoff_block{};
    rmpadjust_answer_ = 0;
    rmpadjust_calls_.clear();
    for (size_t i = 0; i < arena_pages; ++i) std::memset(arena_.page(i), 0, 4096);
    sev_processor(0x1a, leaf_1f_ebx_cbit51);
    // The CPUID instructions of an SEV-ES guest trap to its #VC handler, which
    // answers from the installed SNP CPUID table; before installation the
    // processor's own answers stand for the hypervisor's.
    machine.cpuid_handler = [](u32 leaf, u32 subleaf) {
      // An empty table means that no blob has been installed yet. A request that the installed
      // table cannot answer falls through to the processor's entries, and a leaf found in neither
      // place reads as zeros.
      if (snp_cpuid_table.entry_count != 0) {
        cpuid_leaf request{leaf, subleaf, 0, 0, 0, 0};
        if (snp_cpuid(ghcb_msr_cpuid_or_terminate, nullptr, &request) == 0)
          return hw::cpuid_regs{request.eax, request.ebx, request.ecx, request.edx};
      }
      auto it = machine.cpuid_table.find({leaf, subleaf});
      return it == machine.cpuid_table.end() ? hw::cpuid_regs{} : it->second;
    };
    // Records each RMPADJUST and returns the answer chosen by the test: 0 lets the guest find
    // itself at VMPL 0, any other value sends it on to the secrets page.
    machine.rmpadjust_handler = [this](u64 address, u32 page_size, u64 attributes) {
      rmpadjust_calls_.push_back({address, page_size, attributes});
      return rmpadjust_answer_;
    };
  }

  // A processor with SEV: leaf 0x8000001f answers eax, ebx, for the processor
  // and (through the MSR protocol) for the hypervisor alike.
  void sev_processor(u32 eax, u32 ebx) {
    // The highest extended leaf must be at least 0x8000001f, or that leaf would not be looked at.
    // Both tables get the same values, so the guest sees one encryption bit position whichever way
    // it asks.
    fake::set_cpuid(0x80000000, 0, 0x80000021, 0, 0, 0);
    fake::set_cpuid(0x8000001f, 0, eax, ebx, 0, 0);
    hv.cpuid[{0x80000000, 0}] = {0x80000021, 0, 0, 0};
    hv.cpuid[{0x8000001f, 0}] = {eax, ebx, 0, 0};
  }
  void status_is(u64 status) { machine.msrs[x86::msr::sev_status] = status; }

  // A valid blob at page_blob + offset with its CPUID page and secrets page.
  u64 make_blob(u32 offset = 0) {
    u8* at = arena_.page(page_blob) + offset;
    cc_blob_info& blob = *reinterpret_cast<cc_blob_info*>(at);
    blob = cc_blob_info{};
    blob.signature = cc_blob_signature;
    blob.version = 1;
    blob.secrets_page_address = arena_.page_address(page_secrets);
    blob.secrets_page_length = 0x1000;
    blob.cpuid_page_address = arena_.page_address(page_cpuid);
    blob.cpuid_page_length = 0x1000;
    // The smallest useful table: the highest standard leaf, the highest extended leaf, and the
    // leaf that reports SEV. It agrees with sev_processor, so that a test which wants a
    // contradiction has to create it.
    cpuid_page_table& page = cpuid_page();
    page.entry_count = 3;
    page.entries[0].leaf = 0;
    page.entries[0].eax = 0xd;
    page.entries[1].leaf = 0x80000000;
    page.entries[1].eax = 0x80000021;
    page.entries[2].leaf = 0x8000001f;
    page.entries[2].eax = 0x1a;
    page.entries[2].ebx = leaf_1f_ebx_cbit51;
    u8* secrets = arena_.page(page_secrets);
    // These three values matter only when RMPADJUST fails; at VMPL 0 the secrets page is not read.
    // The calling area is page aligned and the VMPL is not 0, as the checks of the preparation
    // demand.
    store_u64(secrets + secrets_svsm_area_size, 0x200000);
    store_u64(secrets + secrets_svsm_calling_area, 0x7654000);
    secrets[secrets_guest_vmpl] = 2;
    return ptr_to_phys(at);
  }
  cc_blob_info& blob_at(u64 address) { return *phys_to_ptr<cc_blob_info>(address); }
  cpuid_page_table& cpuid_page() {
    return *reinterpret_cast<cpuid_page_table*>(arena_.page(page_cpuid));
  }

  // The block's firmware information names a 64-bit system table whose
  // configuration table holds an unrelated entry, then the blob's.
  void blob_in_config_table(u64 blob) {
    u8* fw = arena_.page(page_firmware);
    u8* entries = fw + 0x100;
    // In a 64-bit system table the number of configuration entries is at 0x68 and their address at
    // 0x70. An entry is 24 bytes, a GUID of 16 and an address of 8, so the blob's entry starts at
    // 24 and its address is at 40.
    store_u64(fw + 0x68, 2);
    store_u64(fw + 0x70, ptr_to_phys(entries));
    // The unrelated entry comes first, so the search has to compare GUIDs and step over it. Taking
    // the first entry would yield 0x12345000.
    const efi_guid guids[2] = {other_guid, cc_guid};
    const u64 tables[2] = {0x12345000, blob};
    for (int i = 0; i < 2; ++i) {
      std::memcpy(entries + 24 * i, guids[i].bytes, 16);
      store_u64(entries + 24 * i + 16, tables[i]);
    }
    std::memcpy(block_.uefi.loader_tag, "EL64", 4);
    set_uefi_system_table_address(block_.uefi, ptr_to_phys(fw));
  }

  // A chain of records: {kind, first payload u32} each.
  void records(const std::vector<std::pair<u32, u32>>& chain) {
    u8* at = arena_.page(page_records);
    u64 previous = 0;
    for (size_t i = 0; i < chain.size(); ++i) {
      handoff_record& r = *reinterpret_cast<handoff_record*>(at + 0x40 * i);
      r.next_addr = 0;
      r.kind = chain[i].first;
      r.payload_bytes = 8;
      store_u32(r.payload, chain[i].second);
      // No previous record means that this is the first, whose address goes into the block itself;
      // later ones are linked from the record before.
      if (previous == 0)
        block_.header_copy.record_chain = ptr_to_phys(&r);
      else
        phys_to_ptr<handoff_record>(previous)->next_addr = ptr_to_phys(&r);
      previous = ptr_to_phys(&r);
    }
  }

  // Runs the preparation, which must end the guest with (set, code).
  void expect_terminated(handoff_block* block, u32 set, u32 code) {
    test::expect_terminated([&] { sev_prepare_guest(block); }, set, code);
    // The mask must still be 0, which shows that the guest ended before encryption was taken into
    // use.
    EXPECT_EQ(enc_bit_mask, 0u);
  }
  // For the endings that print a message and halt. No termination request may reach the
  // hypervisor, which sets them apart from expect_terminated.
  void expect_halted_with(handoff_block* block, const std::string& message) {
    auto r = run_until_halt([&] { sev_prepare_guest(block); });
    EXPECT_TRUE(r.halted);
    EXPECT_FALSE(hv.terminated);
    EXPECT_NE(r.serial.find(message), std::string::npos) << r.serial;
    EXPECT_EQ(enc_bit_mask, 0u);
  }
  bool asked(hv_op op) const {
    for (const hv_event& e : hv.log)
      if (e.op == op) return true;
    return false;
  }

  struct rmpadjust_call {
    u64 address;
    u32 page_size;
    u64 attributes;
  };
  // Pages below 4 GiB.
  test::low_memory arena_{arena_pages * test::low_memory::page_bytes};
  handoff_block block_{};
  u32 rmpadjust_answer_ = 0;
  std::vector<rmpadjust_call> rmpadjust_calls_;
};

// ---- Guests without a blob ---------------------------------------------------------

TEST_F(guest_prep_test, SetsUpEachKindOfGuestWithoutBlob) {
  struct setup_case {
    const char* name;
    u64 status;
    u32 ebx;
    bool with_block;
    u64 mask;
    bool negotiates, asks_features;
    int touch;
  };
  // The mask is 1 shifted by the low six bits of EBX: 0x80000033 still gives bit 51, since bit 31
  // is not part of the position. That row is also the one where snp_touch_validated_pages becomes
  // 0; with bit 31 clear it is 1.
  const setup_case cases[] = {
      {"not an SEV guest", 0, leaf_1f_ebx_cbit51, true, 0, false, false, 1},
      {"SEV", status_sev, leaf_1f_ebx_cbit47, true, u64{1} << 47, false, false, 1},
      {"SEV-ES", status_es, leaf_1f_ebx_cbit47, true, u64{1} << 47, true, false, 1},
      {"SEV-SNP", status_snp, leaf_1f_ebx_cbit51 | 0x80000000u, true, 0x0008000000000000ull, true,
       true, 0},
      {"SEV-SNP without block", status_snp, leaf_1f_ebx_cbit51, false, u64{1} << 51, true, true, 1},
  };
  for (const setup_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sev_processor(0x1a, c.ebx);
    status_is(c.status);
    // A leftover value. With a block it must be cleared even when no blob is found; without one
    // the preparation has no access to it and the value stays.
    block_.cc_blob_phys = 0xdeadbeef;

    sev_prepare_guest(c.with_block ? &block_ : nullptr);

    EXPECT_EQ(block_.cc_blob_phys, c.with_block ? 0u : 0xdeadbeefu);
    EXPECT_EQ(sev_status_word, c.status);
    EXPECT_EQ(enc_bit_mask, c.mask);
    EXPECT_EQ(snp_touch_validated_pages, u32(c.touch));
    EXPECT_EQ(asked(hv_op::sev_info), c.negotiates);
    EXPECT_EQ(ghcb_protocol_version, c.negotiates ? 2u : 0u);
    EXPECT_EQ(asked(hv_op::hv_features), c.asks_features);
    EXPECT_FALSE(hv.terminated);
    EXPECT_EQ(snp_cpuid_table.entry_count, 0u) << "no table without a blob";
    EXPECT_TRUE(rmpadjust_calls_.empty());
    EXPECT_EQ(snp_vmpl, 0u);
    EXPECT_EQ(svsm_caa_address, 0u);
  }
}

TEST_F(guest_prep_test, ProcessorWithoutSevChangesNothingButTheBlockField) {
  // Two ways to lack SEV. In the first row the highest extended leaf is 0x8000001e, so the SEV bit
  // in leaf 0x8000001f must not be believed; in the second the leaf is in range but bit 1 of EAX
  // is clear.
  const std::pair<u32, u32> processors[] = {{0x8000001e, 0x1a}, {0x80000021, 0x1}};
  for (auto [max, eax] : processors) {
    SetUp();
    fake::set_cpuid(0x80000000, 0, max, 0, 0, 0);
    fake::set_cpuid(0x8000001f, 0, eax, leaf_1f_ebx_cbit51, 0, 0);
    // An SEV-SNP status and a complete blob are offered all the same. If the processor check came
    // too late, they would show up in the status word, the CPUID table or the RMPADJUST log.
    status_is(status_snp);
    blob_in_config_table(make_blob());
    block_.cc_blob_phys = 0x1234;
    // An arbitrary value that must survive, as proof that the variable is not written on such a
    // processor.
    snp_touch_validated_pages = 0x5a;
    sev_prepare_guest(&block_);
    EXPECT_EQ(block_.cc_blob_phys, 0u);
    EXPECT_EQ(sev_status_word, 0u);
    EXPECT_EQ(enc_bit_mask, 0u);
    EXPECT_EQ(snp_touch_validated_pages, 0x5au);
    EXPECT_TRUE(hv.log.empty());
    EXPECT_TRUE(rmpadjust_calls_.empty());
    EXPECT_EQ(snp_cpuid_table.entry_count, 0u);
  }
}

TEST_F(guest_prep_test, HypervisorRefusalsEndTheGuest) {
  struct refusal_case {
    const char* name;
    u64 status;
    std::function<void()> hypervisor;
    u32 set, code;
  };
  // Failing to agree on any version ends with code 1. With SEV-SNP active, version 1 or a feature
  // word without bit 0 ends with code 2: 0x20 has other bits set, but not that one.
  const refusal_case cases[] = {
      {"SEV-ES, no common protocol version", status_es, [] { hv.min_version = 3; }, 0, 1},
      {"SEV-ES, bad SEV information reply", status_es,
       [] {
         hv.msr_override = [](u64 request) -> std::optional<u64> {
           // The reply offers versions 1 to 2, which would do, but repeats the request code 0x002
           // at the bottom. It has to count as no reply at all.
           if (request == 0x002) return 0x0002000100000002ull;
           return std::nullopt;
         };
       },
       0, 1},
      {"SEV-SNP, protocol version 1", status_snp, [] { hv.max_version = 1; }, 0, 2},
      {"SEV-SNP, hypervisor without SEV-SNP", status_snp, [] { hv.features = 0x20; }, 0, 2},
      {"SEV-SNP, wrong feature reply code", status_snp,
       [] {
         hv.msr_override = [](u64 request) -> std::optional<u64> {
           // Features 0x21 in bits 12 and up, which would be enough for SEV-SNP, under code 0x083.
           // The wrong code alone makes the features read as 0.
           if (request == 0x080) return 0x21083;
           return std::nullopt;
         };
       },
       0, 2},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    status_is(c.status);
    // Applied after SetUp, which installs a fresh simulator and would undo the change.
    c.hypervisor();
    expect_terminated(&block_, c.set, c.code);
  }
}

// The hypervisor reports the encryption bit's position; one that is no
// address bit of a page-table entry ends the guest rather than shift by it.
TEST_F(guest_prep_test, EncryptionBitPositionMustBeAnAddressBit) {
  struct cbit_case {
    u32 position;
    u64 mask;  // 0: the guest is ended
  };
  // The accepted positions run from 32 to 51, with both limits tested from either side: 31 and 52
  // are refused. The check holds for plain SEV too, so each position is tried under all three
  // statuses.
  const cbit_case cases[] = {
      {0, 0},  {1, 0}, {12, 0}, {31, 0}, {32, u64{1} << 32}, {47, u64{1} << 47},
      {51, 0x0008000000000000ull}, {52, 0}, {63, 0},
  };
  for (u64 status : {status_sev, status_es, status_snp}) {
    for (const cbit_case& c : cases) {
      SCOPED_TRACE(testing::Message() << "status " << status << " position " << c.position);
      SetUp();
      sev_processor(0x1a, c.position);
      status_is(status);
      if (c.mask == 0) {
        expect_terminated(&block_, 0, 0);
      } else {
        sev_prepare_guest(&block_);
        EXPECT_EQ(enc_bit_mask, c.mask);
        EXPECT_FALSE(hv.terminated);
      }
    }
  }
}

// ---- Finding the blob ----------------------------------------------------------

TEST_F(guest_prep_test, BlobThroughTheConfigurationTableInstallsTheCpuidTable) {
  status_is(status_snp);
  const u64 blob = make_blob();
  blob_in_config_table(blob);
  sev_prepare_guest(&block_);

  EXPECT_EQ(block_.cc_blob_phys, blob);
  EXPECT_EQ(snp_cpuid_table.entry_count, 3u);
  // At VMPL 0 the table is an exact copy of the CPUID page. The two limits checked next come from
  // EAX of its entries for leaves 0 and 0x80000000.
  EXPECT_EQ(0, std::memcmp(&snp_cpuid_table, &cpuid_page(), sizeof(cpuid_page_table)));
  EXPECT_EQ(cpuid_std_max, 0xdu);
  EXPECT_EQ(cpuid_ext_max, 0x80000021u);
  // A single RMPADJUST, on the GHCB page, is how the guest learns whether it runs at VMPL 0. The
  // simulator answers 0 here, so the level stays 0 and no calling area is set.
  ASSERT_EQ(rmpadjust_calls_.size(), 1u);
  EXPECT_EQ(rmpadjust_calls_[0].address, ptr_to_phys(ghcb_page));
  EXPECT_EQ(rmpadjust_calls_[0].page_size, 0u);
  EXPECT_EQ(rmpadjust_calls_[0].attributes, 1u);
  EXPECT_EQ(snp_vmpl, 0u);
  EXPECT_EQ(svsm_caa_address, 0u);
  EXPECT_EQ(sev_status_word, status_snp);
  EXPECT_EQ(enc_bit_mask, u64{1} << 51);
  EXPECT_FALSE(hv.terminated);
}

TEST_F(guest_prep_test, BlobSources) {
  struct source_case {
    const char* name;
    bool config_table;
    std::vector<std::pair<u32, u32>> chain;  // u32 0xffffffff = the blob's address
    bool found;
  };
  // Stands in the table for the blob's address, which is known only once SetUp and make_blob have
  // run for the row.
  constexpr u32 blob_mark = 0xffffffff;
  // The configuration table wins over a record: 0x4321 in the second row is not used. Among
  // records the first of kind 7 decides, even if it holds 0 or is too short; the search does not
  // go on to the good one behind it.
  const source_case cases[] = {
      {"record of kind 7", false, {{1, 0x99}, {7, blob_mark}}, true},
      {"configuration table before the record", true, {{7, 0x4321}}, true},
      {"first kind-7 record holds 0", false, {{7, 0}, {7, blob_mark}}, false},
      {"first kind-7 record too short", false, {}, false},
      {"no record, no table", false, {{1, 0x99}, {3, 0x1000}}, false},
  };
  for (const source_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    status_is(status_snp);
    const u64 blob = make_blob();
    if (c.config_table) blob_in_config_table(blob);
    std::vector<std::pair<u32, u32>> chain = c.chain;
    for (auto& link : chain)
      if (link.second == blob_mark) link.second = static_cast<u32>(blob);
    records(chain);
    // The row with an empty chain is the short record. It names the real blob but claims 3 payload
    // bytes, fewer than the 4 that the address takes, so it must not be used.
    if (chain.empty()) {
      records({{7, static_cast<u32>(blob)}});
      reinterpret_cast<handoff_record*>(arena_.page(page_records))->payload_bytes = 3;
    }

    sev_prepare_guest(&block_);
    EXPECT_FALSE(hv.terminated);
    EXPECT_EQ(block_.cc_blob_phys, c.found ? blob : 0u);
    EXPECT_EQ(snp_cpuid_table.entry_count, c.found ? 3u : 0u);
    EXPECT_EQ(rmpadjust_calls_.size(), c.found ? 1u : 0u);
    // Finding no blob is not an error: the encryption mask is set up just the same.
    EXPECT_EQ(enc_bit_mask, u64{1} << 51);
  }
}

TEST_F(guest_prep_test, WithoutBlockNoBlobIsLookedFor) {
  status_is(status_snp);
  blob_in_config_table(make_blob());
  // Both sources offer a good blob. As they are reached through the block, a null block leaves
  // them unused, while the rest of the preparation still runs.
  records({{7, static_cast<u32>(arena_.page_address(page_blob))}});
  sev_prepare_guest(nullptr);
  EXPECT_EQ(snp_cpuid_table.entry_count, 0u);
  EXPECT_TRUE(rmpadjust_calls_.empty());
  EXPECT_EQ(enc_bit_mask, u64{1} << 51);
}

// The block keeps only the blob's low 32 bits; a blob above them ends the
// guest before anything is read through either address.
TEST_F(guest_prep_test, BlobAtOrAbove4GiBEndsTheGuestUnread) {
  // The second address is the dangerous one: cut to 32 bits it is the address of the valid blob
  // made below, so a check made after truncation would accept it. The first is the lowest refused
  // address, with low half 0.
  for (u64 address : {u64{1} << 32, u64{0x100000000} + arena_.page_address(page_blob), ~u64{0} << 12}) {
    SCOPED_TRACE(address);
    SetUp();
    status_is(status_snp);
    make_blob();
    blob_in_config_table(address);
    block_.cc_blob_phys = 0x5555;
    expect_terminated(&block_, 0, 2);
    EXPECT_EQ(block_.cc_blob_phys, 0u);
    EXPECT_EQ(snp_cpuid_table.entry_count, 0u);
    EXPECT_TRUE(rmpadjust_calls_.empty());
  }
}

TEST_F(guest_prep_test, BadBlobOrCpuidPageEndsTheGuest) {
  struct blob_case {
    const char* name;
    // Run after make_blob, so that each row changes one thing in an otherwise valid blob or CPUID
    // page.
    std::function<void(cc_blob_info&, cpuid_page_table&)> spoil;
    bool ends;
    u32 set, code;
  };
  // A wrong signature ends with set 0, code 2; an unusable CPUID page ends with set 1, code 4. The
  // page length is a minimum, so 0x2000 passes and 0xfff does not. The entry count must be from 1
  // to 64, which keeps the copy within the table.
  const blob_case cases[] = {
      {"signature", [](cc_blob_info& b, cpuid_page_table&) { b.signature = 0x45444d42; }, true,
       0, 2},
      {"no CPUID page", [](cc_blob_info& b, cpuid_page_table&) { b.cpuid_page_address = 0; },
       true, 1, 4},
      {"CPUID page length 0xfff",
       [](cc_blob_info& b, cpuid_page_table&) { b.cpuid_page_length = 0xfff; }, true, 1, 4},
      {"CPUID page length 0x2000",
       [](cc_blob_info& b, cpuid_page_table&) { b.cpuid_page_length = 0x2000; }, false, 0, 0},
      {"0 entries", [](cc_blob_info&, cpuid_page_table& p) { p.entry_count = 0; }, true, 1, 4},
      {"65 entries", [](cc_blob_info&, cpuid_page_table& p) { p.entry_count = 65; }, true, 1, 4},
      {"64 entries", [](cc_blob_info&, cpuid_page_table& p) { p.entry_count = 64; }, false, 0, 0},
  };
  for (const blob_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    status_is(status_snp);
    const u64 blob = make_blob();
    c.spoil(blob_at(blob), cpuid_page());
    records({{7, static_cast<u32>(blob)}});
    if (c.ends) {
      expect_terminated(&block_, c.set, c.code);
      // The address is recorded in the block only after the blob and its CPUID page have passed,
      // so a refused blob leaves both the field and the table empty.
      EXPECT_EQ(block_.cc_blob_phys, 0u);
      EXPECT_EQ(snp_cpuid_table.entry_count, 0u);
    } else {
      sev_prepare_guest(&block_);
      EXPECT_FALSE(hv.terminated);
      EXPECT_EQ(block_.cc_blob_phys, blob);
      EXPECT_EQ(snp_cpuid_table.entry_count, cpuid_page().entry_count);
    }
  }
}

// ---- The SVSM ----------------------------------------------------------------

TEST_F(guest_prep_test, AtVmpl0TheSecretsPageIsNotRead) {
  status_is(status_snp);
  const u64 blob = make_blob();
  // A blob without any secrets page is accepted here, because RMPADJUST succeeds and nothing needs
  // the page.
  blob_at(blob).secrets_page_address = 0;
  blob_at(blob).secrets_page_length = 0;
  records({{7, static_cast<u32>(blob)}});
  hv.features = 0x1;  // no multiple VMPLs: not needed at VMPL 0
  sev_prepare_guest(&block_);
  EXPECT_FALSE(hv.terminated);
  EXPECT_EQ(snp_vmpl, 0u);
  EXPECT_EQ(svsm_caa_address, 0u);
  EXPECT_EQ(snp_cpuid_table.entries[2].eax, 0x1au) << "no SVSM-present bit";
}

TEST_F(guest_prep_test, AboveVmpl0TheSvsmComesFromTheSecretsPage) {
  status_is(status_snp);
  // Any answer other than 0 means that the guest is not at VMPL 0. Its level and the SVSM's
  // calling area then have to come from the secrets page.
  rmpadjust_answer_ = 6;
  const u64 blob = make_blob();
  // Two entries for leaf 0x8000001f, to show that the SVSM bit goes into both and not just the
  // first match.
  cpuid_page().entry_count = 4;
  cpuid_page().entries[3].leaf = 0x8000001f;  // a second entry of the leaf
  cpuid_page().entries[3].eax = 0x2;
  records({{7, static_cast<u32>(blob)}});
  sev_prepare_guest(&block_);
  EXPECT_FALSE(hv.terminated);
  EXPECT_EQ(snp_vmpl, 2u);
  EXPECT_EQ(svsm_caa_address, 0x7654000u);
  // Bit 28 is added to what the entry already holds: 0x1a becomes 0x1000001a. This is done in the
  // installed copy.
  EXPECT_EQ(snp_cpuid_table.entries[2].eax, 0x1au | (1u << 28));
  EXPECT_EQ(snp_cpuid_table.entries[3].eax, 0x2u | (1u << 28));
  EXPECT_EQ(snp_cpuid_table.entries[1].eax, 0x80000021u) << "other leaves unchanged";
  EXPECT_EQ(block_.cc_blob_phys, blob);
  EXPECT_EQ(enc_bit_mask, u64{1} << 51);
}

TEST_F(guest_prep_test, BadSecretsPageEndsTheGuest) {
  struct svsm_case {
    const char* name;
    std::function<void(cc_blob_info&, u8* secrets)> spoil;
    u32 set, code;
    u8 vmpl_after;
  };
  // Unlike the CPUID page, the secrets page must be exactly 0x1000 bytes long, so 0x1001 is
  // refused as well. The calling area has to be page aligned, which 0x7654800 is not. In the last
  // two rows the level is already stored as 2, since the calling area and the hypervisor's
  // features are checked after it.
  const svsm_case cases[] = {
      {"no secrets page", [](cc_blob_info& b, u8*) { b.secrets_page_address = 0; }, 1, 6, 0},
      {"length 0x1001", [](cc_blob_info& b, u8*) { b.secrets_page_length = 0x1001; }, 1, 6, 0},
      {"length 0xfff", [](cc_blob_info& b, u8*) { b.secrets_page_length = 0xfff; }, 1, 6, 0},
      {"no SVSM area", [](cc_blob_info&, u8* s) { store_u64(s + 0x148, 0); }, 1, 7, 0},
      {"guest VMPL 0", [](cc_blob_info&, u8* s) { s[0x15c] = 0; }, 1, 8, 0},
      {"calling area at 0x...800", [](cc_blob_info&, u8* s) { store_u64(s + 0x150, 0x7654800); },
       1, 9, 2},
      {"hypervisor without multiple VMPLs", [](cc_blob_info&, u8*) { hv.features = 0x1; }, 1, 3,
       2},
  };
  for (const svsm_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    status_is(status_snp);
    rmpadjust_answer_ = 6;
    const u64 blob = make_blob();
    c.spoil(blob_at(blob), arena_.page(page_secrets));
    records({{7, static_cast<u32>(blob)}});
    expect_terminated(&block_, c.set, c.code);
    EXPECT_EQ(snp_vmpl, c.vmpl_after);
  }
}

// ---- A blob that the rest of the machine contradicts ----------------------------

TEST_F(guest_prep_test, CpuidTableWithoutSevHalts) {
  struct deny_case {
    u32 ext_max, eax_1f;
  };
  // Once the table is installed, CPUID is answered from it and no longer from the processor, which
  // does report SEV. The first pair puts the highest extended leaf below 0x8000001f; the second
  // has EAX 0x18, where bit 1 is clear.
  for (deny_case c : {deny_case{0x8000001e, 0x1a}, deny_case{0x80000021, 0x18}}) {
    SetUp();
    status_is(status_snp);
    const u64 blob = make_blob();
    cpuid_page().entries[1].eax = c.ext_max;
    cpuid_page().entries[2].eax = c.eax_1f;
    records({{7, static_cast<u32>(blob)}});
    expect_halted_with(&block_, "SEV-SNP support indicated by CC blob, but not CPUID.");
    EXPECT_EQ(block_.cc_blob_phys, blob) << "recorded before the check";
    // The halt comes before the status MSR is read into its variable.
    EXPECT_EQ(sev_status_word, 0u);
  }
}

TEST_F(guest_prep_test, BlobWithoutSnpStatusHalts) {
  // The blob promises SEV-SNP and CPUID agrees, but the status lacks the SNP bit. That is a
  // contradiction, and the guest must not carry on as a plain SEV or SEV-ES guest.
  for (u64 status : {status_sev, status_es}) {
    SetUp();
    status_is(status);
    records({{7, static_cast<u32>(make_blob())}});
    expect_halted_with(&block_, "SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
  }
}

TEST_F(guest_prep_test, BlobWithSevInactiveOnlyRecordsIt) {
  // With a status of 0 the blob is no contradiction: its address is recorded for later, and the
  // preparation returns without a mask, a negotiation or a halt.
  status_is(0);
  const u64 blob = make_blob();
  records({{7, static_cast<u32>(blob)}});
  sev_prepare_guest(&block_);
  EXPECT_EQ(block_.cc_blob_phys, blob);
  EXPECT_EQ(enc_bit_mask, 0u);
  EXPECT_FALSE(asked(hv_op::sev_info));
}

// ---- sev_map_cc_pages -------------------------------------------------------------

class guest_prep_map_test : public guest_prep_test {
 protected:
  void SetUp() override {
    guest_prep_test::SetUp();
    // sev_map_cc_pages adds to existing page tables, so a map is built first. It takes only the
    // top table as argument and finds the blob through current_handoff_block, which must therefore
    // point at this fixture's block.
    map_ = std::make_unique<test::host_identity_map>(16);
    machine.rdrand_values = {0x1111222233334444ull, 0x5555666677778888ull};
    current_handoff_block = &block_;
  }
  void TearDown() override {
    // The pointer names a member of this fixture and would dangle once the object is destroyed.
    current_handoff_block = nullptr;
    map_.reset();
  }
  // True when the 2 MiB page holding address is mapped below top.
  static bool mapped(u64 top, u64 address) {
    u64 table = top;
    for (int shift = 39; shift >= 21; shift -= 9) {
      const u64 e = phys_to_ptr<u64>(table)[(address >> shift) & 511];
      if ((e & 1) == 0) return false;
      if (shift == 21) return true;
      table = e & 0x000ffffffffff000ull;
    }
    return false;
  }
  std::unique_ptr<test::host_identity_map> map_;
};

TEST_F(guest_prep_map_test, SnpGuestMapsTheBlobAndItsCpuidPage) {
  const u64 blob = make_blob();
  // A CPUID page that reaches into the next 2 MiB page.
  blob_at(blob).cpuid_page_length = 0x200000;
  block_.cc_blob_phys = static_cast<u32>(blob);
  sev_status_word = status_snp;
  enc_bit_mask = u64{1} << 51;

  EXPECT_EQ(sev_map_cc_pages(ident_top_table), ident_top_table);
  EXPECT_TRUE(mapped(ident_top_table, blob));
  EXPECT_TRUE(mapped(ident_top_table, arena_.page_address(page_cpuid)));
  // The last byte of the longer CPUID page. Mapping only the 2 MiB page around its start would
  // miss it.
  EXPECT_TRUE(mapped(ident_top_table, arena_.page_address(page_cpuid) + 0x1fffff));
  EXPECT_EQ(machine.cr3_writes.size(), 2u) << "the C-bit check ran";
}

TEST_F(guest_prep_map_test, WithoutSnpOrBlobOnlyTheCbitCheckRuns) {
  struct map_case {
    u64 status;
    bool blob;
  };
  // Mapping needs both SEV-SNP and a blob, and each of the first two rows lacks one of them. The
  // C-bit check depends on encryption alone, so the row with status 0 skips that as well.
  for (map_case c : {map_case{status_snp, false}, map_case{status_es, true}, map_case{0, true}}) {
    machine.cr3_writes.clear();
    // The counters start from zero in each pass, so that the checks below see only what this call
    // used.
    boot_page_pool.used = 0;
    const u64 blob = make_blob();
    block_.cc_blob_phys = c.blob ? static_cast<u32>(blob) : 0;
    sev_status_word = c.status;
    enc_bit_mask = c.status != 0 ? u64{1} << 51 : 0;
    // Filled again for each pass, since the C-bit check draws on RDRAND.
    machine.rdrand_values = {0x1111222233334444ull};
    EXPECT_EQ(sev_map_cc_pages(ident_top_table), ident_top_table);
    EXPECT_EQ(boot_page_pool.used, 0u) << "nothing mapped";
    EXPECT_EQ(machine.cr3_writes.size(), c.status != 0 ? 2u : 0u);
  }
}

}  // namespace
}  // namespace boot
