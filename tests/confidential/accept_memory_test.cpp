// Memory acceptance through the simulated TDX module: the page sizes of
// tdx_accept_range, the platform choice of accept_guest_memory, and the walk
// of the unaccepted-memory bitmap (tables allocated to their exact size, so
// that the sanitizer sees any access past the last byte).
#include "boot/confidential/accept_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "boot/confidential/tdx.h"
#include "tests/fake/fake_tdx.h"
#include "tests/support/runtime_fixture.h"
#include "tests/support/serial_capture.h"

namespace boot {
namespace {

using fake::machine;
using test::halt_on_serial;
using test::on_serial;
using test::run_until_halt;

constexpr u64 kib4 = u64{1} << 12;
constexpr u64 mib2 = u64{1} << 21;
constexpr u64 gib1 = u64{1} << 30;

// An unaccepted-memory table of exactly 0x18 + bitmap_bytes bytes.
struct exact_table {
  std::unique_ptr<u8[]> bytes;
  u64 bitmap_bytes;
  exact_table(u32 unit, u64 first, u64 bitmap_bytes)
      : bytes(new u8[sizeof(unaccepted_bitmap_table) + bitmap_bytes]()), bitmap_bytes(bitmap_bytes) {
    table()->format_version = 1;
    table()->bytes_per_bit = unit;
    table()->first_address = first;
    table()->bitmap_bytes = bitmap_bytes;
  }
  unaccepted_bitmap_table* table() { return reinterpret_cast<unaccepted_bitmap_table*>(bytes.get()); }
  u8* bits() { return unaccepted_bits(table()); }
  bool bit(u64 i) { return (bits()[i / 8] >> (i % 8)) & 1; }
  void set(u64 i) { bits()[i / 8] |= static_cast<u8>(1u << (i % 8)); }
};

class accept_memory_tdx_test : public test::runtime_test {
 protected:
  void SetUp() override {
    test::runtime_test::SetUp();
    test::enable_serial_console();
    module_.install();
  }
  fake::tdx_module module_;
};

using accept_list = std::vector<std::pair<u64, u64>>;  // (address, level)

TEST_F(accept_memory_tdx_test, RangesTakeTheLargestAlignedPage) {
  struct range_case {
    const char* name;
    u64 start, end;
    u64 largest_level;  // of the module
    bool ok;
    accept_list accepts;
  };
  const range_case cases[] = {
      {"1 GiB and a page", 0, gib1 + kib4, 2, true, {{0, 2}, {gib1, 0}}},
      {"two 2 MiB pages", mib2, 3 * mib2, 2, true, {{mib2, 1}, {2 * mib2, 1}}},
      {"half a page", 0x1000, 0x1800, 2, false, {}},
      {"empty", 0x200000, 0x200000, 2, true, {}},
      {"a page either side of 2 MiB", mib2 - kib4, 2 * mib2 + kib4, 2, true,
       {{mib2 - kib4, 0}, {mib2, 1}, {2 * mib2, 0}}},
      {"unaligned start", 0x1001, 0x3000, 2, false, {}},
      {"a page and a half", 0x1000, 0x2800, 2, false, {{0x1000, 0}}},
      {"1 GiB without 1 GiB pages", gib1, gib1 + 2 * mib2, 1, true, {{gib1, 1}, {gib1 + mib2, 1}}},
      {"1 GiB refused, then 2 MiB", 0, gib1 + mib2, 1, true, {}},  // checked below
      {"2 MiB refused, then 4 KiB", 0, mib2, 0, true, {}},         // checked below
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::tdx_module module;
    module.largest_level = c.largest_level;
    module.install();
    EXPECT_EQ(tdx_accept_range(c.start, c.end), c.ok);
    const accept_list got = module.accept_requests();
    if (std::string(c.name) == "1 GiB refused, then 2 MiB") {
      // The 1 GiB try at 0 fails, the same start is retried at 2 MiB, and
      // the rest goes in 2 MiB pages: 1 + 512 + 1 calls.
      ASSERT_EQ(got.size(), 514u);
      EXPECT_EQ(got[0], std::make_pair(u64{0}, u64{2}));
      EXPECT_EQ(got[1], std::make_pair(u64{0}, u64{1}));
      EXPECT_EQ(got[2], std::make_pair(mib2, u64{1}));
      EXPECT_EQ(got.back(), std::make_pair(gib1, u64{1}));
    } else if (std::string(c.name) == "2 MiB refused, then 4 KiB") {
      ASSERT_EQ(got.size(), 513u);
      EXPECT_EQ(got[0], std::make_pair(u64{0}, u64{1}));
      EXPECT_EQ(got[1], std::make_pair(u64{0}, u64{0}));
      EXPECT_EQ(got[2], std::make_pair(kib4, u64{0}));  // the rest in 4 KiB pages
      EXPECT_EQ(got.back(), std::make_pair(mib2 - kib4, u64{0}));
    } else {
      EXPECT_EQ(got, c.accepts);
    }
    if (c.ok) {
      EXPECT_EQ(module.accepted_bytes(), c.end - c.start);
    }
  }
}

TEST_F(accept_memory_tdx_test, RefusedOrRepeatedPagesFail) {
  module_.refused_pages.insert(0x5000);
  EXPECT_FALSE(tdx_accept_range(0x4000, 0x8000));
  EXPECT_EQ(module_.accept_requests(), (accept_list{{0x4000, 0}, {0x5000, 0}}));

  // Accepting the same memory twice: the module answers "already accepted"
  // at the same size and a page-size mismatch at another; both fail.
  fake::tdx_module again;
  again.install();
  EXPECT_TRUE(tdx_accept_range(mib2, 2 * mib2));
  EXPECT_FALSE(tdx_accept_range(mib2, 2 * mib2));
  ASSERT_EQ(again.log.size(), 3u);
  EXPECT_EQ(again.log[1].status, fake::tdx_page_already_accepted);
  EXPECT_EQ(again.log[2].status, fake::tdx_page_size_mismatch);  // the 4 KiB retry
}

TEST_F(accept_memory_tdx_test, AcceptGuestMemoryOnTdx) {
  accept_guest_memory(0, 4 * mib2);
  accept_guest_memory(4 * mib2, 4 * mib2 + kib4);
  EXPECT_EQ(module_.accepted_bytes(), 4 * mib2 + kib4);
  // The signature is read once.
  int leaf_21 = 0;
  for (const auto& q : machine.cpuid_log) leaf_21 += q.first == 0x21;
  EXPECT_EQ(leaf_21, 1);
  EXPECT_EQ(tdx_probe_done, 1);
  EXPECT_EQ(tdx_guest_flag, 1);

  auto r = run_until_halt([] { accept_guest_memory(0x10000, 0x10800); });
  EXPECT_TRUE(r.halted);
  EXPECT_EQ(r.serial, halt_on_serial("TDX: Failed to accept memory"));
}

TEST_F(accept_memory_tdx_test, AcceptGuestMemoryElsewhereCannotAccept) {
  test::reset_runtime_state();
  test::enable_serial_console();
  auto r = run_until_halt([] { accept_guest_memory(0, mib2); });
  EXPECT_TRUE(r.halted);
  EXPECT_EQ(r.serial, halt_on_serial("Cannot accept memory: unknown platform\n"));
  EXPECT_EQ(machine.tdcall_count, 0);
}

// accept_pending_range over a table of 2 MiB units from 4 GiB with units
// 0-3 unaccepted.
TEST_F(accept_memory_tdx_test, PendingRangeAcceptsTheSetUnitsItCovers) {
  constexpr u64 base = u64{4} << 30;
  struct pending_case {
    const char* name;
    u64 start, size;
    accept_list accepts;
    u8 bits_after;
  };
  const pending_case cases[] = {
      {"ends below the table", 0x100000, 0x100000, {}, 0x0f},
      {"ends at first_address", base - mib2, mib2, {}, 0x0f},
      {"straddles first_address", base - mib2, 2 * mib2, {{base, 1}}, 0x0e},
      {"units 1 and 2 from a range inside them", base + 3 * mib2 / 2, mib2,
       {{base + mib2, 1}, {base + 2 * mib2, 1}}, 0x09},
      {"everything and past the span", 0, u64{1} << 40,
       {{base, 1}, {base + mib2, 1}, {base + 2 * mib2, 1}, {base + 3 * mib2, 1}}, 0x00},
      {"a range past the top of the address space", base + 3 * mib2, ~u64{0}, {{base + 3 * mib2, 1}},
       0x07},
      {"only clear units", base + 4 * mib2, 4 * mib2, {}, 0x0f},
      {"beyond the span", base + 16 * mib2, mib2, {}, 0x0f},
  };
  for (const pending_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_runtime_state();
    fake::tdx_module module;
    module.install();
    exact_table t(mib2, base, 2);
    t.bits()[0] = 0x0f;
    active_accept_bitmap = t.table();
    accept_pending_range(c.start, c.size);
    EXPECT_EQ(module.accept_requests(), c.accepts);
    EXPECT_EQ(t.bits()[0], c.bits_after);
    EXPECT_EQ(t.bits()[1], 0);
  }
}

TEST_F(accept_memory_tdx_test, EachRunOfSetUnitsIsOneAcceptance) {
  // Units of 1 GiB: each run is accepted with one 1 GiB page per unit, so the
  // log shows the runs directly.
  exact_table t(static_cast<u32>(gib1), 0, 1);
  t.bits()[0] = 0b10110110;
  active_accept_bitmap = t.table();
  accept_pending_range(0, 8 * gib1);
  EXPECT_EQ(module_.accept_requests(),
            (accept_list{{1 * gib1, 2}, {2 * gib1, 2}, {4 * gib1, 2}, {5 * gib1, 2}, {7 * gib1, 2}}));
  EXPECT_EQ(t.bits()[0], 0);
}

// Bitmaps of every length from 1 to 17 bytes, exactly allocated, against a
// plain bit-by-bit model of the walk: same units accepted, same bits left.
TEST_F(accept_memory_tdx_test, BitmapWalkStaysInsideOddSizedTables) {
  u64 seed = 0x9e3779b97f4a7c15ull;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  for (u64 bytes = 1; bytes <= 17; ++bytes) {
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(testing::Message() << bytes << " bytes, round " << round);
      test::reset_runtime_state();
      fake::tdx_module module;
      module.install();
      const u64 bits = bytes * 8;
      exact_table t(static_cast<u32>(kib4), 0x100000, bytes);
      std::vector<bool> model(bits);
      for (u64 i = 0; i < bits; ++i) {
        // All set in the first round (the last bits of the table included),
        // random patterns after.
        if (round == 0 || next() % 3 != 0) {
          t.set(i);
          model[i] = true;
        }
      }
      // A range from somewhere before the table to somewhere inside or past
      // it, in bytes, not unit aligned.
      const u64 start = round == 0 ? 0 : 0x100000 + next() % (bits * kib4 + kib4) - kib4 / 2;
      const u64 end = round == 0 ? ~u64{0} / 2 : start + next() % (bits * kib4 + 2 * kib4);
      active_accept_bitmap = t.table();
      accept_pending_range(start, end - start);

      std::vector<bool> expected_accepted(bits);
      const u64 from = start < 0x100000 ? 0 : (start - 0x100000) / kib4;
      for (u64 i = from; i < bits; ++i) {
        if (end <= 0x100000 || 0x100000 + i * kib4 >= end) break;
        if (model[i]) expected_accepted[i] = true;
      }
      for (u64 i = 0; i < bits; ++i) {
        const bool accepted = module.accepted.count(0x100000 + i * kib4) != 0;
        EXPECT_EQ(accepted, expected_accepted[i]) << "unit " << i;
        EXPECT_EQ(t.bit(i), model[i] && !expected_accepted[i]) << "unit " << i;
      }
    }
  }
}

TEST_F(accept_memory_tdx_test, UnusableTablesStopTheBoot) {
  struct table_case {
    const char* name;
    u32 unit;
    u64 first, bitmap_bytes_claimed;
  };
  const table_case cases[] = {
      {"no unit", 0, 0, 8},
      {"span wider than 64 bits", static_cast<u32>(mib2), 0, u64{1} << 40},
      {"bit count wider than 64 bits", static_cast<u32>(kib4), 0, u64{1} << 62},
      {"span past the top of the address space", static_cast<u32>(mib2), ~u64{0} - 4 * mib2 + 1, 1},
      // Its last unit would end at 2^64, an address that wraps to 0.
      {"span ending at the top of the address space", static_cast<u32>(mib2), 0 - 8 * mib2, 1},
  };
  for (const table_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_runtime_state();
    test::enable_serial_console();
    fake::tdx_module module;
    module.install();
    exact_table t(c.unit, c.first, 8);
    t.table()->bitmap_bytes = c.bitmap_bytes_claimed;  // only the header is read
    std::memset(t.bits(), 0xff, 8);
    active_accept_bitmap = t.table();
    auto r = run_until_halt([] { accept_pending_range(0, ~u64{0}); });
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.serial, halt_on_serial("Unusable unaccepted memory table\n"));
    EXPECT_TRUE(module.log.empty());
  }
}

TEST_F(accept_memory_tdx_test, TableJustBelowTheTopOfTheAddressSpace) {
  // Eight units ending one unit below 2^64; the range asked for runs to the
  // last address.
  const u64 first = 0 - 9 * mib2;
  exact_table t(static_cast<u32>(mib2), first, 1);
  t.bits()[0] = 0xc0;
  active_accept_bitmap = t.table();
  accept_pending_range(first, ~u64{0} - first);
  EXPECT_EQ(module_.accept_requests(), (accept_list{{first + 6 * mib2, 1}, {first + 7 * mib2, 1}}));
  EXPECT_EQ(t.bits()[0], 0);
}

TEST(unaccepted_units, RangesRoundOutwardOrInwardInsideTheSpan) {
  // Eight 2 MiB units from 4 GiB: 16 MiB covered.
  const u64 base = 4 * gib1;
  exact_table t(static_cast<u32>(mib2), base, 1);
  u64 span = 0;
  ASSERT_TRUE(unaccepted_table_span(*t.table(), &span));
  ASSERT_EQ(span, 8 * mib2);
  struct units_case {
    const char* name;
    u64 start, end;
    unaccepted_units touched, filled;
  };
  const units_case cases[] = {
      {"whole units", base + 2 * mib2, base + 4 * mib2, {2, 4}, {2, 4}},
      {"parts of units", base + mib2 + kib4, base + 5 * mib2 - kib4, {1, 5}, {2, 4}},
      {"inside one unit", base + kib4, base + 2 * kib4, {0, 1}, {1, 0}},
      {"straddling the start", base - mib2, base + mib2 + kib4, {0, 2}, {0, 1}},
      {"straddling the end", base + 7 * mib2 + kib4, base + 9 * mib2, {7, 8}, {8, 8}},
      {"ending at the start", base - mib2, base, {0, 0}, {0, 0}},
      {"wholly below", 0, base - kib4, {0, 0}, {0, 0}},
      {"wholly above", base + 8 * mib2, base + 10 * mib2, {0, 0}, {0, 0}},
      {"to the top", base, ~u64{0}, {0, 8}, {0, 8}},
  };
  // Empty answers are all alike; others name the same bits.
  const auto same = [](const unaccepted_units& a, const unaccepted_units& b) {
    return a.empty() ? b.empty() : a.first == b.first && a.end == b.end;
  };
  for (const units_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(same(unaccepted_units_touched(*t.table(), span, c.start, c.end), c.touched));
    EXPECT_TRUE(same(unaccepted_units_filled(*t.table(), span, c.start, c.end), c.filled));
  }
  EXPECT_EQ(unaccepted_unit_address(*t.table(), 0), base);
  EXPECT_EQ(unaccepted_unit_address(*t.table(), 8), base + span);
}

TEST_F(accept_memory_tdx_test, NoTableNoAcceptance) {
  accept_pending_range(0, u64{1} << 40);
  EXPECT_TRUE(module_.log.empty());
}

}  // namespace
}  // namespace boot
