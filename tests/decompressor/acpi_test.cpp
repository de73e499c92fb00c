// The RSDP and SRAT lookups. ACPI tables are built in host memory below
// 4 GiB (an RSDT holds 32-bit addresses), in an arena followed by an
// inaccessible page so that a read past a table placed at its end faults;
// the BIOS areas are a host buffer standing in for the first MiB.
#include "boot/decompressor/acpi.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot/runtime/console.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/pc_platform.h"
#include "boot/runtime/records.h"
#include "boot/runtime/string_lib.h"
#include "boot/firmware/efi_guids.h"
#include "tests/fake/fake_phys_memory.h"
#include "tests/support/block_builder.h"
#include "tests/support/low_memory.h"
#include "tests/support/runtime_fixture.h"
#include "tests/support/serial_capture.h"

namespace boot {

bool operator==(const mem_range& a, const mem_range& b) { return a.start == b.start && a.size == b.size; }
void PrintTo(const mem_range& r, std::ostream* os) {
  *os << std::hex << "{0x" << r.start << ", 0x" << r.size << "}";
}

namespace {

constexpr u64 four_gib = u64{1} << 32;

void put32(std::vector<u8>& b, size_t at, u32 v) { store_u32(b.data() + at, v); }
void put64(std::vector<u8>& b, size_t at, u64 v) { store_u64(b.data() + at, v); }

u8 sum(const std::vector<u8>& b, size_t n) {
  u8 s = 0;
  for (size_t i = 0; i < n; ++i) s = static_cast<u8>(s + b[i]);
  return s;
}

struct rsdp_spec {
  u8 revision = 2;
  u32 rsdt = 0;
  u64 xsdt = 0;
  bool good_checksum = true;
  bool good_extended_checksum = true;
  const char* signature = "RSD PTR ";
};

// An RSDP with its checksums made right (or deliberately wrong).
std::vector<u8> make_rsdp(const rsdp_spec& s) {
  std::vector<u8> b(36, 0);
  std::memcpy(b.data(), s.signature, 8);
  std::memcpy(b.data() + 9, "TESTID", 6);
  b[15] = s.revision;
  put32(b, 16, s.rsdt);
  put32(b, 20, 36);
  put64(b, 24, s.xsdt);
  b[8] = static_cast<u8>(-sum(b, 20));
  if (!s.good_checksum) b[8] = static_cast<u8>(b[8] + 1);
  b[32] = static_cast<u8>(-sum(b, 36));
  if (!s.good_extended_checksum) b[33] = 1;  // outside the first 20 bytes
  return b;
}

// A table with the 36-byte header, then `body`.
std::vector<u8> make_table(const char* signature, const std::vector<u8>& body) {
  std::vector<u8> b(36, 0);
  std::memcpy(b.data(), signature, 4);
  b.insert(b.end(), body.begin(), body.end());
  put32(b, 4, static_cast<u32>(b.size()));
  return b;
}

std::vector<u8> make_root(const char* signature, const std::vector<u64>& entries, size_t width) {
  std::vector<u8> body(entries.size() * width, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (width == 8) {
      put64(body, i * 8, entries[i]);
    } else {
      put32(body, i * 4, static_cast<u32>(entries[i]));
    }
  }
  return make_table(signature, body);
}
std::vector<u8> make_rsdt(const std::vector<u64>& entries) { return make_root("RSDT", entries, 4); }
std::vector<u8> make_xsdt(const std::vector<u64>& entries) { return make_root("XSDT", entries, 8); }

constexpr u32 enabled = 1u << 0;
constexpr u32 hot_pluggable = 1u << 1;

// Memory Affinity subtable (type 1, 40 bytes, or `size` with the fields
// that fit, or padded).
std::vector<u8> memory_affinity(u64 base, u64 length, u32 flags = enabled, u8 size = 40) {
  std::vector<u8> b(size > 40 ? size : 40, 0);
  b[0] = 1;
  b[1] = size;
  put32(b, 2, 3);  // proximity domain
  put64(b, 8, base);
  put64(b, 16, length);
  put32(b, 28, flags);
  b.resize(size);
  return b;
}
// A subtable of another type with `size` bytes.
std::vector<u8> other_subtable(u8 type, u8 size) {
  std::vector<u8> b(size, 0xcc);
  b[0] = type;
  b[1] = size;
  return b;
}

std::vector<u8> join(const std::vector<std::vector<u8>>& parts) {
  std::vector<u8> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// An SRAT: header, 12 reserved bytes, the subtables.
std::vector<u8> make_srat(const std::vector<std::vector<u8>>& subtables) {
  std::vector<u8> body(12, 0);
  std::vector<u8> rest = join(subtables);
  body.insert(body.end(), rest.begin(), rest.end());
  return make_table("SRAT", body);
}

std::vector<mem_range> collected(int count) {
  return std::vector<mem_range>(immovable_regions, immovable_regions + (count > 0 ? count : 0));
}

using test::halt_on_serial;
using test::warning_on_serial;

class acpi_test : public test::runtime_test {
 protected:
  void SetUp() override {
    runtime_test::SetUp();
    block_ = handoff_block{};
    current_handoff_block = &block_;
    test::enable_serial_console();
  }
  void TearDown() override { fake::set_low_memory_base(0); }

  handoff_block block_;
  test::block_cmdline cmdline_;
};

// ---- locate_rsdp: the block, the UEFI configuration tables -----------------

class locate_rsdp_test : public acpi_test {
 protected:
  void SetUp() override {
    acpi_test::SetUp();
    // The first MiB, with room after it for a candidate at its last
    // paragraph; no EBDA and no RSDP until a test puts one there.
    first_mib_.assign(0x100000 + 0x1000, 0);
    fake::set_low_memory_base(ptr_to_phys(first_mib_.data()));
  }

  void put_low(u64 address, const std::vector<u8>& bytes) {
    std::memcpy(first_mib_.data() + address, bytes.data(), bytes.size());
  }
  void set_ebda_segment(u16 segment) { store_u16(first_mib_.data() + pc::bda_ebda_segment, segment); }

  void set_uefi(const char tag[4], u64 system_table) {
    std::memcpy(block_.uefi.loader_tag, tag, 4);
    set_uefi_system_table_address(block_.uefi, system_table);
  }

  // A 64-bit system table whose configuration tables are `entries`.
  void set_uefi64(const std::vector<std::pair<efi_guid, u64>>& entries) {
    config_.assign(entries.size() * 24, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
      std::memcpy(config_.data() + i * 24, entries[i].first.bytes, 16);
      put64(config_, i * 24 + 16, entries[i].second);
    }
    system_.assign(0x78, 0);
    put64(system_, 0x68, entries.size());
    put64(system_, 0x70, entries.empty() ? 0 : ptr_to_phys(config_.data()));
    set_uefi("EL64", ptr_to_phys(system_.data()));
  }

  std::vector<u8> first_mib_;
  std::vector<u8> config_;
  std::vector<u8> system_;
};

constexpr efi_guid other_guid = efi_guid_text("067b1f5f-cf26-44c5-8554-93d777912d42");

TEST_F(locate_rsdp_test, TheBlocksAnswerWinsWithoutAnySearch) {
  block_.rsdp_phys = 0x12345678abcull;
  // Neither the missing system table nor the BIOS areas are looked at.
  fake::set_low_memory_base(0);
  set_uefi("EL64", 0);
  EXPECT_EQ(locate_rsdp(), 0x12345678abcull);
  std::memset(block_.uefi.loader_tag, 0, 4);
  EXPECT_EQ(locate_rsdp(), 0x12345678abcull);
}

TEST_F(locate_rsdp_test, UefiConfigurationTables) {
  put_low(0xe0000, make_rsdp({}));  // found only when the tables name none
  struct uefi_case {
    const char* name;
    std::vector<std::pair<efi_guid, u64>> entries;
    u64 rsdp;
  };
  const uefi_case cases[] = {
      {"ACPI 2.0 only", {{other_guid, 1}, {acpi_20_table_guid, 0x7fe14000}}, 0x7fe14000},
      {"ACPI 1.0 only", {{acpi_table_guid, 0x7fe15000}, {other_guid, 1}}, 0x7fe15000},
      {"ACPI 2.0 preferred", {{acpi_table_guid, 0x1000}, {acpi_20_table_guid, 0x2000}}, 0x2000},
      {"neither: the BIOS areas", {{other_guid, 0x3000}}, 0xe0000},
      // A matching entry with a null table counts as no entry.
      {"null 2.0 table", {{acpi_20_table_guid, 0}, {acpi_table_guid, 0x4000}}, 0x4000},
  };
  for (const uefi_case& c : cases) {
    SCOPED_TRACE(c.name);
    set_uefi64(c.entries);
    EXPECT_EQ(locate_rsdp(), c.rsdp);
  }
}

TEST_F(locate_rsdp_test, ThirtyTwoBitConfigurationTables) {
  test::low_memory low(4096, test::low_memory::guard::after);
  if (!low.usable()) GTEST_SKIP() << "no memory below 4 GiB";
  std::vector<u8> config(2 * 20, 0);
  std::memcpy(config.data(), other_guid.bytes, 16);
  put32(config, 16, 0x1111);
  std::memcpy(config.data() + 20, acpi_table_guid.bytes, 16);
  put32(config, 36, 0xfee00000u);
  u64 config_address = low.place_at_end(config);
  std::vector<u8> system(0x48, 0);
  put32(system, 0x40, 2);
  put32(system, 0x44, static_cast<u32>(config_address));
  set_uefi("EL32", ptr_to_phys(system.data()));
  EXPECT_EQ(locate_rsdp(), 0xfee00000u);
}

TEST_F(locate_rsdp_test, UefiWithoutSystemTableHalts) {
  for (const char* tag : {"EL64", "EL32"}) {
    SCOPED_TRACE(tag);
    set_uefi(tag, 0);
    test::halt_result r = test::run_until_halt([] { locate_rsdp(); });
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.serial, halt_on_serial("EFI support advertised, but unable to locate system table."));
  }
}

TEST_F(locate_rsdp_test, UefiWithoutConfigurationTableHalts) {
  std::vector<u8> system64(0x78, 0);  // ConfigurationTable 0
  put64(system64, 0x68, 4);
  std::vector<u8> system32(0x48, 0);
  put32(system32, 0x40, 4);
  struct halt_case {
    const char* tag;
    const std::vector<u8>* system;
  };
  for (const halt_case& c : {halt_case{"EL64", &system64}, halt_case{"EL32", &system32}}) {
    SCOPED_TRACE(c.tag);
    set_uefi(c.tag, ptr_to_phys(c.system->data()));
    test::halt_result r = test::run_until_halt([] { locate_rsdp(); });
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.serial, halt_on_serial("EFI config table not found."));
  }
}

// ---- locate_rsdp: the BIOS areas -------------------------------------------

struct placed_rsdp {
  u64 address;
  rsdp_spec spec;
};

struct bios_case {
  const char* name;
  u16 ebda_segment;
  std::vector<placed_rsdp> candidates;
  u64 found;
};

const bios_case bios_cases[] = {
    {"nothing anywhere", 0x9fc0, {}, 0},
    {"first paragraph of the read-only area", 0, {{0xe0000, {}}}, 0xe0000},
    {"last paragraph of the read-only area", 0, {{0xffff0, {}}}, 0xffff0},
    {"not on a paragraph", 0, {{0xe0008, {}}}, 0},
    {"below the read-only area", 0, {{0xdfff0, {}}}, 0},
    {"first paragraph of the EBDA", 0x9fc0, {{0x9fc00, {}}}, 0x9fc00},
    {"last paragraph of the EBDA's first KiB", 0x9fc0, {{0x9fff0, {}}}, 0x9fff0},
    {"past the EBDA's first KiB", 0x9f80, {{0x9fc00, {}}}, 0},
    {"the EBDA before the read-only area", 0x9fc0, {{0xe0000, {}}, {0x9fd00, {}}}, 0x9fd00},
    {"EBDA at 0x400 is not searched", 0x40, {{0x400, {}}}, 0},
    {"EBDA at 0x410 is", 0x41, {{0x410, {}}}, 0x410},
    {"EBDA segment 0", 0, {{0x0, {}}}, 0},
    // An EBDA whose first KiB does not end inside the first MiB is no EBDA:
    // only the read-only area is searched. The candidates at and above 1 MiB
    // lie in the slack behind the stand-in for the first MiB, where a search
    // that took such a pointer would find them.
    {"EBDA segment 0xffff", 0xffff, {{0xe0000, {}}, {0x100000, {}}}, 0xe0000},
    {"EBDA segment 0xffff, nothing in the read-only area", 0xffff, {{0x100000, {}}}, 0},
    {"EBDA's first KiB ends 16 bytes past 1 MiB", 0xffc1, {{0xe0000, {}}, {0xffc10, {}}}, 0xe0000},
    {"EBDA's first KiB ends at 1 MiB", 0xffc0, {{0xe0000, {}}, {0xffc00, {}}}, 0xffc00},
    {"lower paragraph wins", 0, {{0xe0100, {}}, {0xe0010, {}}}, 0xe0010},
    {"wrong checksum passed over",
     0,
     {{0xe0000, {.good_checksum = false}}, {0xe0100, {}}},
     0xe0100},
    {"wrong signature passed over",
     0,
     {{0xe0000, {.signature = "RSD PTR_"}}, {0xf0000, {}}},
     0xf0000},
    {"revision 2 needs its extended checksum",
     0,
     {{0xe0000, {.good_extended_checksum = false}}, {0xe0020, {}}},
     0xe0020},
    {"revision 1 does not",
     0,
     {{0xe0000, {.revision = 1, .good_extended_checksum = false}}},
     0xe0000},
    {"revision 0 does not",
     0,
     {{0xe0000, {.revision = 0, .good_extended_checksum = false}}},
     0xe0000},
    {"revision 2 at the last paragraph reads past 1 MiB",
     0,
     {{0xffff0, {.good_extended_checksum = false}}},
     0},
};

TEST_F(locate_rsdp_test, BiosAreas) {
  for (const bios_case& c : bios_cases) {
    SCOPED_TRACE(c.name);
    std::fill(first_mib_.begin(), first_mib_.end(), 0);
    set_ebda_segment(c.ebda_segment);
    for (const placed_rsdp& p : c.candidates) put_low(p.address, make_rsdp(p.spec));
    EXPECT_EQ(locate_rsdp(), c.found);
  }
}

TEST_F(locate_rsdp_test, BlocksWithoutUefiTagSearchTheBiosAreas) {
  set_ebda_segment(0x9fc0);
  put_low(0xf5a30, make_rsdp({.revision = 0}));
  for (const char* tag : {"\0\0\0\0", "EL16", "el64"}) {
    SCOPED_TRACE(tag);
    set_uefi(tag, 0);  // no halt: the block names no UEFI boot
    EXPECT_EQ(locate_rsdp(), 0xf5a30u);
  }
}

// ---- collect_immovable_regions --------------------------------------------

// Two complete sets of tables: one reached through the RSDT, another through
// the XSDT, each with its own SRAT, so the regions show which root was used.
class srat_test : public acpi_test {
 protected:
  void SetUp() override {
    acpi_test::SetUp();
    if (!arena_.usable()) GTEST_SKIP() << "no memory below 4 GiB";
    u64 apic = arena_.place(make_table("APIC", std::vector<u8>(8, 0)));
    rsdt_srat_ = arena_.place(make_srat({memory_affinity(0x100000, 0x7ff00000)}));
    xsdt_srat_ = arena_.place(make_srat({memory_affinity(0x100000000ull, 0x80000000ull)}));
    rsdt_ = arena_.place(make_rsdt({apic, rsdt_srat_}));
    xsdt_ = arena_.place(make_xsdt({apic, xsdt_srat_}));
    rsdp_ = arena_.place(make_rsdp({.revision = 2, .rsdt = u32(rsdt_), .xsdt = xsdt_}));
  }

  // An RSDP whose RSDT holds `srat` only.
  u64 rsdp_for_srat(const std::vector<u8>& srat, bool at_end = false) {
    u64 s = at_end ? arena_.place_at_end(srat) : arena_.place(srat);
    u64 root = arena_.place(make_rsdt({s}));
    return arena_.place(make_rsdp({.revision = 0, .rsdt = u32(root)}));
  }

  test::low_memory arena_{1 << 20, test::low_memory::guard::after};
  u64 rsdt_srat_ = 0, xsdt_srat_ = 0, rsdt_ = 0, xsdt_ = 0, rsdp_ = 0;
};

const std::vector<mem_range> through_rsdt = {{0x100000, 0x7ff00000}};
const std::vector<mem_range> through_xsdt = {{0x100000000ull, 0x80000000ull}};

TEST_F(srat_test, NoRsdpMeansNoRegions) {
  EXPECT_EQ(collect_immovable_regions(), 0);  // no command line, no RSDP
  cmdline_.put(block_, "quiet");
  EXPECT_EQ(collect_immovable_regions(), 0);
}

struct root_case {
  const char* cmdline;
  std::vector<mem_range> regions;
};

TEST_F(srat_test, OptionsChooseTheRootTable) {
  const root_case cases[] = {
      {"", through_xsdt},
      {"acpi=off", {}},
      {"acpi=offx", through_xsdt},
      {"acpi=Off", through_xsdt},
      {"acpi=of", through_xsdt},
      {"acpi=rsdt", through_rsdt},
      {"acpi=rsdtx", through_xsdt},
      {"acpi=RSDT", through_xsdt},
      // The last "acpi" counts.
      {"acpi=off acpi=rsdt", through_rsdt},
      {"acpi=rsdt acpi=off", {}},
      {"acpi=rsdt acpi=force", through_xsdt},
  };
  block_.rsdp_phys = rsdp_;
  for (const root_case& c : cases) {
    SCOPED_TRACE(c.cmdline);
    cmdline_.put(block_, c.cmdline);
    EXPECT_EQ(collected(collect_immovable_regions()), c.regions);
  }
  EXPECT_EQ(fake::serial_output(0x3f8), "");
}

TEST_F(srat_test, RsdpRevisionAndXsdtAddressChooseTheRootTable) {
  struct rsdp_case {
    u8 revision;
    u64 xsdt;
    std::vector<mem_range> regions;
  };
  const rsdp_case cases[] = {
      {0, xsdt_, through_rsdt},
      {1, xsdt_, through_rsdt},
      {2, 0, through_rsdt},
      {2, xsdt_, through_xsdt},
      {3, xsdt_, through_xsdt},
  };
  for (const rsdp_case& c : cases) {
    SCOPED_TRACE(int{c.revision});
    // Neither signature nor checksums of the RSDP matter here.
    block_.rsdp_phys = arena_.place(make_rsdp(
        {.revision = c.revision, .rsdt = u32(rsdt_), .xsdt = c.xsdt, .good_checksum = false,
         .good_extended_checksum = false, .signature = "NOT RSDP"}));
    EXPECT_EQ(collected(collect_immovable_regions()), c.regions);
  }
}

std::string hex18(u64 address) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%016" PRIx64, address);
  return text;
}

TEST_F(srat_test, RsdpFromTheCommandLine) {
  // A second RSDP whose RSDT-only tables give their own region.
  const std::vector<mem_range> own = {{0x40000000, 0x1000000}};
  u64 named = rsdp_for_srat(make_srat({memory_affinity(0x40000000, 0x1000000)}));
  struct cmdline_case {
    std::string cmdline;
    u64 block_rsdp;
    std::vector<mem_range> regions;
    bool warned;
  };
  const cmdline_case cases[] = {
      {"acpi_rsdp=" + hex18(named), rsdp_, own, false},
      {"acpi_rsdp=" + hex18(named), 0, own, false},
      {"acpi_rsdp=" + hex18(named).substr(2), rsdp_, own, false},
      {"acpi_rsdp=" + hex18(named) + "0", rsdp_, through_xsdt, true},
      {"acpi_rsdp=0" + hex18(named), 0, {}, true},
      {"acpi_rsdp=0x0", rsdp_, through_xsdt, false},
      {"acpi_rsdp=", rsdp_, through_xsdt, false},
      {"acpi_rsdp=0xzz", rsdp_, through_xsdt, false},
      {"acpi_rsdp=" + hex18(named) + "x", rsdp_, through_xsdt, true},
      {"acpi_rsdp=" + hex18(named).substr(0, 17) + "x", rsdp_, through_xsdt, false},
  };
  for (const cmdline_case& c : cases) {
    SCOPED_TRACE(c.cmdline);
    test::reset_runtime_state();
    current_handoff_block = &block_;
    test::enable_serial_console();
    block_.rsdp_phys = c.block_rsdp;
    cmdline_.put(block_, c.cmdline);
    EXPECT_EQ(collected(collect_immovable_regions()), c.regions);
    EXPECT_EQ(fake::serial_output(0x3f8),
              c.warned ? warning_on_serial("acpi_rsdp= value too long; ignoring") : "");
  }
}

struct srat_case {
  const char* name;
  std::vector<std::vector<u8>> subtables;
  std::vector<mem_range> regions;
};

const srat_case srat_cases[] = {
    {"no subtables", {}, {}},
    {"hot-pluggable and empty ranges are left out",
     {memory_affinity(0x0, 0xa0000), memory_affinity(0x100000000ull, 0x40000000, hot_pluggable),
      memory_affinity(0x200000000ull, 0)},
     {{0x0, 0xa0000}}},
    {"enabled or not, hot-pluggable or not",
     {memory_affinity(0x1000, 0x2000, 0), memory_affinity(0x3000, 0x4000, enabled | hot_pluggable),
      memory_affinity(0x5000, 0x6000, hot_pluggable), memory_affinity(0x7000, 0x8000, 0xfffffffd)},
     {{0x1000, 0x2000}, {0x7000, 0x8000}}},
    {"other types are stepped over",
     {other_subtable(0, 16), memory_affinity(0x100000, 0x1000), other_subtable(2, 24),
      other_subtable(0x7f, 2), memory_affinity(0x200000, 0x2000)},
     {{0x100000, 0x1000}, {0x200000, 0x2000}}},
    {"a longer memory subtable is stepped over whole",
     {memory_affinity(0x100000, 0x1000, enabled, 48), memory_affinity(0x200000, 0x2000)},
     {{0x100000, 0x1000}, {0x200000, 0x2000}}},
    {"two trailing bytes are no subtable",
     {memory_affinity(0x100000, 0x1000), {1, 0}},
     {{0x100000, 0x1000}}},
    // Nothing is kept from a table that does not hold together.
    {"a zero-length subtable ends the walk", {memory_affinity(0x100000, 0x1000), {0, 0, 0}}, {}},
    // Type 7, length 1: stepping one byte would read a memory subtable.
    {"a one-byte subtable ends the walk",
     {memory_affinity(0x100000, 0x1000), join({{7}, memory_affinity(0x300000, 0x3000)})},
     {}},
    {"a memory subtable shorter than its fields",
     {memory_affinity(0x100000, 0x1000), memory_affinity(0x200000, 0x2000, enabled, 32)},
     {}},
    {"a subtable past the table's end",
     {memory_affinity(0x100000, 0x1000), {5, 16, 0, 0, 0, 0, 0, 0}},
     {}},
};

TEST_F(srat_test, MemoryAffinitySubtables) {
  for (const srat_case& c : srat_cases) {
    SCOPED_TRACE(c.name);
    block_.rsdp_phys = rsdp_for_srat(make_srat(c.subtables));
    EXPECT_EQ(collected(collect_immovable_regions()), c.regions);
  }
}

TEST_F(srat_test, RegionCountLimit) {
  for (int usable : {2046, 2047, 2048}) {
    SCOPED_TRACE(usable);
    std::vector<std::vector<u8>> subtables;
    std::vector<mem_range> regions;
    for (int i = 0; i < usable; ++i) {
      u64 base = u64(i) << 30;
      subtables.push_back(memory_affinity(base, 0x20000000));
      regions.push_back({base, 0x20000000});
      // Entries that are not listed do not count towards the limit.
      if (i % 100 == 0) subtables.push_back(memory_affinity(base, 0x1000, hot_pluggable));
    }
    block_.rsdp_phys = rsdp_for_srat(make_srat(subtables));
    int count = collect_immovable_regions();
    if (usable == 2048) {
      EXPECT_EQ(count, 0);
    } else {
      EXPECT_EQ(collected(count), regions);
    }
  }
}

TEST_F(srat_test, RootTableEntries) {
  u64 srat = arena_.place(make_srat({memory_affinity(0x100000, 0x1000)}));
  u64 second = arena_.place(make_srat({memory_affinity(0x200000, 0x2000)}));
  u64 facp = arena_.place(make_table("FACP", std::vector<u8>(16, 0)));
  const std::vector<mem_range> first_srat = {{0x100000, 0x1000}};
  struct entries_case {
    const char* name;
    std::vector<u64> entries;
    std::vector<mem_range> regions;
  };
  const entries_case cases[] = {
      {"null entries are skipped", {0, facp, 0, srat}, first_srat},
      {"the first SRAT counts", {srat, second}, first_srat},
      {"no SRAT", {facp, facp}, {}},
      {"no entries", {}, {}},
  };
  for (const entries_case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool extended : {false, true}) {
      SCOPED_TRACE(extended ? "XSDT" : "RSDT");
      u64 root = arena_.place(extended ? make_xsdt(c.entries) : make_rsdt(c.entries));
      block_.rsdp_phys = arena_.place(extended ? make_rsdp({.revision = 2, .xsdt = root})
                                               : make_rsdp({.revision = 0, .rsdt = u32(root)}));
      EXPECT_EQ(collected(collect_immovable_regions()), c.regions);
    }
  }
}

TEST_F(srat_test, RootTableLength) {
  u64 srat = arena_.place(make_srat({memory_affinity(0x100000, 0x1000)}));
  const std::vector<mem_range> regions = {{0x100000, 0x1000}};
  struct length_case {
    bool extended;
    u32 length;
    std::vector<mem_range> regions;
  };
  const length_case cases[] = {
      {false, 40, regions}, {false, 39, {}}, {false, 43, regions}, {false, 36, {}}, {false, 0, {}},
      {true, 44, regions},  {true, 43, {}},  {true, 51, regions},  {true, 36, {}},
  };
  for (const length_case& c : cases) {
    SCOPED_TRACE(std::string(c.extended ? "XSDT" : "RSDT") + " length " + std::to_string(c.length));
    // The SRAT entry first; any entries the length takes in after it are
    // zero.
    std::vector<u8> root = c.extended ? make_xsdt({srat, 0}) : make_rsdt({srat, 0});
    put32(root, 4, c.length);
    u64 address = arena_.place(root);
    block_.rsdp_phys = arena_.place(c.extended ? make_rsdp({.revision = 2, .xsdt = address})
                                               : make_rsdp({.revision = 0, .rsdt = u32(address)}));
    EXPECT_EQ(collected(collect_immovable_regions()), c.regions);
  }
}

TEST_F(srat_test, RootTableAddressZero) {
  block_.rsdp_phys = arena_.place(make_rsdp({.revision = 2, .rsdt = 0, .xsdt = xsdt_}));
  cmdline_.put(block_, "acpi=rsdt");
  EXPECT_EQ(collect_immovable_regions(), 0);
  block_.rsdp_phys = arena_.place(make_rsdp({.revision = 0, .rsdt = 0, .xsdt = xsdt_}));
  cmdline_.put(block_, "");
  EXPECT_EQ(collect_immovable_regions(), 0);
}

TEST_F(srat_test, SratLength) {
  std::vector<u8> srat = make_srat({memory_affinity(0x100000, 0x1000)});
  struct length_case {
    u32 length;
    std::vector<mem_range> regions;
  };
  const length_case cases[] = {
      {88, {{0x100000, 0x1000}}},
      // Shorter than its header and reserved bytes.
      {47, {}},
      {0, {}},
      // The subtable would reach past the table.
      {87, {}},
      // Too short to read a subtable header: nothing, not a bad table.
      {50, {}},
  };
  for (const length_case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<u8> copy = srat;
    put32(copy, 4, c.length);
    block_.rsdp_phys = rsdp_for_srat(copy);
    EXPECT_EQ(collected(collect_immovable_regions()), c.regions);
  }
}

// The mends for tables that would make the walks read beyond them: each of
// these tables ends at the inaccessible page, so any such read faults.
TEST_F(srat_test, TablesThatRunPastTheirEnd) {
  // The SRAT's length ends inside its last memory subtable: the range and
  // flags fields lie beyond the table.
  std::vector<u8> cut = make_srat({memory_affinity(0x100000, 0x1000), memory_affinity(0x200000, 0x2000)});
  cut.resize(cut.size() - 24);
  put32(cut, 4, static_cast<u32>(cut.size()));
  block_.rsdp_phys = rsdp_for_srat(cut, true);
  EXPECT_EQ(collect_immovable_regions(), 0);

  // A memory subtable whose length byte says less than its fields take,
  // ending the table.
  std::vector<u8> short_last = make_srat({memory_affinity(0x100000, 0x1000), memory_affinity(0x200000, 0x2000, enabled, 16)});
  block_.rsdp_phys = rsdp_for_srat(short_last, true);
  EXPECT_EQ(collect_immovable_regions(), 0);

  // Root tables whose length ends inside an entry: only whole entries are
  // read.
  u64 facp = arena_.place(make_table("FACP", std::vector<u8>(16, 0)));
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "XSDT" : "RSDT");
    std::vector<u8> root = extended ? make_xsdt({facp}) : make_rsdt({facp});
    root.resize(root.size() + (extended ? 7 : 3), 0xff);
    put32(root, 4, static_cast<u32>(root.size()));
    u64 address = arena_.place_at_end(root);
    block_.rsdp_phys = arena_.place(extended ? make_rsdp({.revision = 2, .xsdt = address})
                                             : make_rsdp({.revision = 0, .rsdt = u32(address)}));
    EXPECT_EQ(collect_immovable_regions(), 0);
  }
}

TEST_F(srat_test, TablesReachingPast4GiB) {
  // Lengths that take the tables' ends past 4 GiB.
  // The SRAT ends the arena: a walk that went on would fault.
  std::vector<u8> srat = make_srat({memory_affinity(0x100000, 0x1000)});
  put32(srat, 4, 0xffffffff);
  block_.rsdp_phys = rsdp_for_srat(srat, true);
  EXPECT_EQ(collect_immovable_regions(), 0);

  std::vector<u8> root = make_rsdt({rsdt_srat_});
  put32(root, 4, 0xfffffff0);
  u64 root_address = arena_.place(root);
  block_.rsdp_phys = arena_.place(make_rsdp({.revision = 0, .rsdt = u32(root_address)}));
  EXPECT_EQ(collect_immovable_regions(), 0);

  // An XSDT lying above 4 GiB.
  std::vector<u8> high = make_xsdt({xsdt_srat_});
  ASSERT_GT(ptr_to_phys(high.data()), four_gib);
  block_.rsdp_phys = arena_.place(make_rsdp({.revision = 2, .xsdt = ptr_to_phys(high.data())}));
  EXPECT_EQ(collect_immovable_regions(), 0);
}

}  // namespace
}  // namespace boot
