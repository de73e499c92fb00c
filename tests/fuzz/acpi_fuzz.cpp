// The SRAT walk of the direct road's placement: an RSDP, an RSDT and an XSDT
// whose entries the input picks (the SRAT, other tables, nothing), and an
// SRAT whose subtables are the input's bytes, placed so that it ends where
// an inaccessible page begins. The regions found are exactly those a plain
// model of the walk finds: every memory-affinity subtable that is not
// hot-pluggable and not empty, none at all when a subtable does not hold
// together or the list would overflow; the root is the XSDT for a
// revision-2 RSDP that names one, the RSDT otherwise or with "acpi=rsdt",
// and "acpi=off" finds nothing.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot/decompressor/acpi.h"
#include "boot/decompressor/mem_range.h"
#include "boot/runtime/handoff.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/block_builder.h"
#include "tests/support/low_memory.h"

using namespace boot;

namespace {

void put(std::vector<u8>& b, std::size_t at, u64 value, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<u8>(value >> (8 * i));
}

std::vector<u8> table(const char* signature, const std::vector<u8>& body) {
  std::vector<u8> t(36, 0);
  std::memcpy(t.data(), signature, 4);
  t.insert(t.end(), body.begin(), body.end());
  put(t, 4, t.size(), 4);
  return t;
}

std::vector<mem_range> model_srat(const std::vector<u8>& srat) {
  std::vector<mem_range> out;
  for (std::size_t p = 48; p + 2 < srat.size();) {
    const u8 type = srat[p], length = srat[p + 1];
    if (length < 2 || length > srat.size() - p) return {};
    if (type == 1) {
      if (length < 40) return {};
      u64 base = 0, size = 0;
      u32 flags = 0;
      std::memcpy(&base, &srat[p + 8], 8);
      std::memcpy(&size, &srat[p + 16], 8);
      std::memcpy(&flags, &srat[p + 28], 4);
      if ((flags & 2) == 0 && size != 0) out.push_back({base, size});
      if (out.size() == static_cast<std::size_t>(immovable_region_capacity)) return {};
    }
    p += length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  fuzz::begin_run();
  static test::low_memory arena(1 << 20, test::low_memory::guard::after);
  if (!arena.usable()) return 0;
  std::memset(arena.base(), 0, arena.bytes());
  fuzz::input in(data, size);
  const u8 revision = in.byte() % 4;
  const u8 option = in.byte() % 4;  // 0 none, 1 acpi=rsdt, 2 acpi=off, 3 acpi_rsdp=
  const unsigned rsdt_entries = in.below(6), xsdt_entries = in.below(6);
  std::vector<u8> rsdt_pick, xsdt_pick;
  for (unsigned i = 0; i < rsdt_entries; ++i) rsdt_pick.push_back(in.byte() % 3);
  for (unsigned i = 0; i < xsdt_entries; ++i) xsdt_pick.push_back(in.byte() % 3);
  const bool xsdt_named = in.flag();

  // The SRAT: header, 12 reserved bytes, the subtables from the input.
  std::vector<u8> body(12, 0);
  const std::vector<u8> subtables = in.rest();
  body.insert(body.end(), subtables.begin(), subtables.end());
  const std::vector<u8> srat = table("SRAT", body);
  if (srat.size() > arena.bytes() / 2) return 0;
  const u64 srat_at = arena.place_at_end(srat);
  // Other tables the roots may name.
  const std::vector<u8> other = table("APIC", std::vector<u8>(8, 0x5a));
  u8* low = arena.base();
  std::size_t used = 0;
  const auto put_low = [&](const std::vector<u8>& bytes) {
    used = (used + 15) & ~std::size_t{15};
    std::memcpy(low + used, bytes.data(), bytes.size());
    const u64 at = ptr_to_phys(low + used);
    used += bytes.size();
    return at;
  };
  const u64 other_at = put_low(other);
  const auto entries_of = [&](const std::vector<u8>& pick, int width) {
    std::vector<u8> b(pick.size() * width, 0);
    for (std::size_t i = 0; i < pick.size(); ++i)
      put(b, i * width, pick[i] == 0 ? 0 : pick[i] == 1 ? other_at : srat_at, width);
    return b;
  };
  const u64 rsdt_at = put_low(table("RSDT", entries_of(rsdt_pick, 4)));
  const u64 xsdt_at = put_low(table("XSDT", entries_of(xsdt_pick, 8)));
  std::vector<u8> rsdp(36, 0);
  std::memcpy(rsdp.data(), "RSD PTR ", 8);
  rsdp[15] = revision;
  put(rsdp, 16, rsdt_at, 4);
  put(rsdp, 24, xsdt_named ? xsdt_at : 0, 8);
  const u64 rsdp_at = put_low(rsdp);

  auto block = test::zeroed_block();
  current_handoff_block = block.get();
  std::string cmdline = option == 1 ? "acpi=rsdt" : option == 2 ? "acpi=off" : "";
  if (option == 3) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "acpi_rsdp=%llx", static_cast<unsigned long long>(rsdp_at));
    cmdline = hex;
  } else {
    block->rsdp_phys = rsdp_at;
  }
  test::set_cmdline_address(*block, ptr_to_phys(cmdline.c_str()));

  const int count = collect_immovable_regions();
  std::vector<mem_range> expected;
  if (option != 2) {
    const bool use_xsdt = option != 1 && revision > 1 && xsdt_named;
    const std::vector<u8>& pick = use_xsdt ? xsdt_pick : rsdt_pick;
    // Entries naming nothing or another table are passed over.
    bool has_srat = false;
    for (u8 p : pick) has_srat = has_srat || p == 2;
    if (has_srat) expected = model_srat(srat);
  }
  FUZZ_CHECK(count == static_cast<int>(expected.size()));
  for (int i = 0; i < count; ++i)
    FUZZ_CHECK(immovable_regions[i].start == expected[i].start && immovable_regions[i].size == expected[i].size);
  current_handoff_block = nullptr;
  return 0;
}
