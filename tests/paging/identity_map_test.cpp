// The identity map over a simulated page pool. Table pages are host memory
// and a page's "physical address" is its host address, so the tables the
// code builds can be walked here: a test walker translates virtual to
// physical through 4 or 5 levels, and a leaf enumerator lists every mapping
// the tables hold, which is compared with the ranges a case asks for.
#include "boot/paging/identity_map.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "boot/confidential/sev.h"
#include "boot/paging/paging_levels.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "tests/fake/fake_phys_memory.h"
#include "tests/support/block_builder.h"
#include "tests/support/runtime_fixture.h"

namespace boot {
namespace {

constexpr u64 KiB = 1024;
constexpr u64 MiB = 1024 * KiB;
constexpr u64 GiB = 1024 * MiB;
constexpr u64 TiB = 1024 * GiB;
constexpr u64 page = 4 * KiB;
constexpr u64 bit58 = u64{1} << 58;
constexpr u64 default_phys_mask = 0x000fffffffffffffull;
// The encryption bit of the cases that use one: above every address they map.
constexpr u64 cbit51 = u64{1} << 51;
constexpr u64 image_page_tables_offset = 0x126d000;
// As the serial console prints it (each newline preceded by a carriage return).
constexpr char failure_text[] =
    "\r\n\r\nError: kernel_ident_mapping_init() failed\r\n\r\n\r\n -- System halted";

// 4 KiB-aligned zeroed host pages.
class host_pages {
 public:
  explicit host_pages(size_t count, size_t alignment = page)
      : count_(count), bytes_(static_cast<u8*>(std::aligned_alloc(alignment, count * page))) {
    std::memset(bytes_, 0, count * page);
  }
  ~host_pages() { std::free(bytes_); }
  host_pages(const host_pages&) = delete;
  host_pages& operator=(const host_pages&) = delete;

  u64 address(size_t index = 0) const { return ptr_to_phys(bytes_) + index * page; }
  u64* table(size_t index = 0) const { return phys_to_ptr<u64>(address(index)); }
  u8* bytes() const { return bytes_; }
  size_t count() const { return count_; }

 private:
  size_t count_;
  u8* bytes_;
};

u64 table_of(u64 entry) { return entry & phys_addr_mask & ~enc_bit_mask & ~u64{0xfff}; }
u64* entries_of(u64 table) { return phys_to_ptr<u64>(table); }

int shift_of(int level) { return 12 + 9 * (level - 1); }
bool is_leaf(int level, u64 entry) { return level == 1 || ((level == 2 || level == 3) && (entry & 0x80)); }

struct translation {
  bool mapped = false;
  u64 phys = 0;
  u64 leaf = 0;
  u64 page_bytes = 0;
};

// The walker: virtual -> physical through the tables below top.
translation translate(u64 top, int levels, u64 va) {
  u64 table = top;
  for (int level = levels; level >= 1; --level) {
    const int shift = shift_of(level);
    const u64 entry = entries_of(table)[(va >> shift) & 511];
    if ((entry & 1) == 0) return {};
    if (is_leaf(level, entry)) {
      const u64 size = u64{1} << shift;
      const u64 frame = entry & phys_addr_mask & ~enc_bit_mask & ~(size - 1);
      return {true, frame | (va & (size - 1)), entry, size};
    }
    table = table_of(entry);
  }
  return {};
}

struct leaf {
  u64 va;
  u64 size;
  u64 entry;
};

struct table_entry {
  int level;
  u64 entry;
};

// Every present leaf below top and every entry that points to a table.
void enumerate(u64 table, int level, u64 va_base, std::vector<leaf>* leaves,
               std::vector<table_entry>* links, std::vector<u64>* tables) {
  if (tables) tables->push_back(table);
  for (u64 i = 0; i < 512; ++i) {
    const u64 entry = entries_of(table)[i];
    if ((entry & 1) == 0) continue;
    const u64 va = va_base + (i << shift_of(level));
    if (is_leaf(level, entry)) {
      if (leaves) leaves->push_back({va, u64{1} << shift_of(level), entry});
    } else {
      if (links) links->push_back({level, entry});
      enumerate(table_of(entry), level - 1, va, leaves, links, tables);
    }
  }
}

std::vector<leaf> leaves_of(u64 top, int levels) {
  std::vector<leaf> leaves;
  enumerate(top, levels, 0, &leaves, nullptr, nullptr);
  return leaves;
}

// The 2 MiB blocks a set of ranges covers, each widened to 2 MiB.
std::set<u64> blocks_of(const std::vector<std::pair<u64, u64>>& ranges) {
  std::set<u64> blocks;
  for (auto [start, end] : ranges)
    for (u64 b = align_down(start, 2 * MiB); b < align_up(end, 2 * MiB); b += 2 * MiB) blocks.insert(b);
  return blocks;
}

// The 2 MiB blocks the tables map identity (larger leaves counted as their
// 2 MiB blocks, 4 KiB tables as the block they split).
std::set<u64> mapped_blocks(u64 top, int levels) {
  std::set<u64> blocks;
  for (const leaf& l : leaves_of(top, levels)) {
    EXPECT_EQ(l.entry & phys_addr_mask & ~enc_bit_mask & ~(l.size - 1), l.va) << "not an identity leaf";
    for (u64 b = align_down(l.va, 2 * MiB); b < l.va + l.size; b += 2 * MiB) blocks.insert(b);
  }
  return blocks;
}

std::vector<u64> snapshot(const std::vector<u64>& tables) {
  std::vector<u64> words;
  for (u64 t : tables) words.insert(words.end(), entries_of(t), entries_of(t) + 512);
  return words;
}

class identity_map_test : public test::runtime_test {
 protected:
  void SetUp() override {
    test::runtime_test::SetUp();
    enc_bit_mask = 0;
    sev_status_word = 0;
    phys_addr_mask = default_phys_mask;
    five_level_active = 0;
    test::enable_serial_console();
  }

  // A map of the code's kind over a private pool of `pages` host pages.
  struct private_map {
    explicit private_map(size_t pages) : storage(pages == 0 ? 1 : pages), top(1) {
      pool = page_pool{storage.address(), pages * page, 0};
      info.alloc_page = pool_alloc_page;
      info.context = &pool;
      info.leaf_flags = 0x1e3 | enc_bit_mask;
      info.table_flags = 0x63 | enc_bit_mask;
    }
    u64 pages_used() const { return pool.used / page; }
    host_pages storage;
    host_pages top;
    page_pool pool;
    ident_mapping_info info{};
  };
};

// ---- The pool --------------------------------------------------------------

TEST_F(identity_map_test, PoolHandsOutPagesInOrderAndZeroWhenUsedUp) {
  page_pool pool{0x100000, 3 * page, 0};
  EXPECT_EQ(pool_alloc_page(&pool), 0x100000u);
  EXPECT_EQ(pool_alloc_page(&pool), 0x101000u);
  EXPECT_EQ(pool_alloc_page(&pool), 0x102000u);
  EXPECT_EQ(pool.used, 3 * page);
  EXPECT_EQ(pool_alloc_page(&pool), 0u);
  EXPECT_EQ(pool.used, 3 * page);

  page_pool empty{0x100000, 0, 0};
  EXPECT_EQ(pool_alloc_page(&empty), 0u);
  // A used count past the size (never made by the pool itself) still refuses.
  page_pool over{0x100000, page, 2 * page};
  EXPECT_EQ(pool_alloc_page(&over), 0u);
}

// ---- Mapping ranges ----------------------------------------------------------

struct range_case {
  const char* name;
  int levels;
  u64 start, end;
  u64 mapped_start, mapped_end;  // the blocks expected, [mapped_start, mapped_end)
  u64 pages;                     // table pages the mapping takes
};

const range_case range_cases[] = {
    {"one byte widens to its 2 MiB", 4, 0x1234567, 0x1234568, 0x1200000, 0x1400000, 2},
    {"empty range", 4, 0x1000000, 0x1000000, 0, 0, 0},
    {"reversed range", 4, 0x2000000, 0x1000000, 0, 0, 0},
    {"partial last step is mapped", 4, 0x200000, 0x400001, 0x200000, 0x600000, 2},
    {"4 GiB from 0", 4, 0, 4 * GiB, 0, 4 * GiB, 5},
    {"crossing 1 GiB", 4, GiB - 2 * MiB, GiB + 2 * MiB, GiB - 2 * MiB, GiB + 2 * MiB, 3},
    {"crossing 512 GiB", 4, 512 * GiB - 2 * MiB, 512 * GiB + 2 * MiB, 512 * GiB - 2 * MiB,
     512 * GiB + 2 * MiB, 4},
    {"top of the 4-level space", 4, 256 * TiB - 4 * MiB, 256 * TiB, 256 * TiB - 4 * MiB, 256 * TiB, 2},
    {"5 levels, low", 5, 16 * MiB, 20 * MiB, 16 * MiB, 20 * MiB, 3},
    {"5 levels, crossing 512 GiB", 5, 512 * GiB - 2 * MiB, 512 * GiB + 2 * MiB, 512 * GiB - 2 * MiB,
     512 * GiB + 2 * MiB, 5},
    {"5 levels, crossing 256 TiB", 5, 256 * TiB - 2 * MiB, 256 * TiB + 2 * MiB, 256 * TiB - 2 * MiB,
     256 * TiB + 2 * MiB, 6},
};

TEST_F(identity_map_test, MapsWhole2MiBStepsWithTheRightEntries) {
  for (u64 enc : {u64{0}, cbit51}) {
    for (const range_case& c : range_cases) {
      SCOPED_TRACE(std::string(c.name) + (enc ? " with encryption bit" : ""));
      enc_bit_mask = enc;
      phys_addr_mask = default_phys_mask & ~enc;
      five_level_active = c.levels == 5;
      private_map m(8);
      ASSERT_EQ(kernel_ident_mapping_init(&m.info, m.top.address(), c.start, c.end), 0);
      EXPECT_EQ(m.pages_used(), c.pages);

      std::set<u64> expected;
      for (u64 b = c.mapped_start; b < c.mapped_end; b += 2 * MiB) expected.insert(b);
      EXPECT_EQ(mapped_blocks(m.top.address(), c.levels), expected);

      std::vector<leaf> leaves;
      std::vector<table_entry> links;
      enumerate(m.top.address(), c.levels, 0, &leaves, &links, nullptr);
      for (const leaf& l : leaves) {
        EXPECT_EQ(l.size, 2 * MiB);
        EXPECT_EQ(l.entry, l.va | 0x1e3 | enc);
      }
      // Bit 58 at the two levels above the page-directory-pointer tables only.
      for (const table_entry& t : links) {
        const u64 flags = t.entry & ~(phys_addr_mask & ~u64{0xfff});
        EXPECT_EQ(flags, 0x63 | enc | (t.level >= 4 ? bit58 : 0)) << "level " << t.level;
      }
      if (c.mapped_start < c.mapped_end) {
        const translation t = translate(m.top.address(), c.levels, c.start);
        EXPECT_TRUE(t.mapped);
        EXPECT_EQ(t.phys, c.start);
      }
    }
  }
}

TEST_F(identity_map_test, CrossingA512GiBBoundaryGivesEachSideItsOwnTables) {
  private_map m(8);
  ASSERT_EQ(kernel_ident_mapping_init(&m.info, m.top.address(), 512 * GiB - 2 * MiB, 512 * GiB + 2 * MiB), 0);
  const u64* pml4 = m.top.table();
  ASSERT_TRUE(pml4[0] & 1);
  ASSERT_TRUE(pml4[1] & 1);
  EXPECT_NE(table_of(pml4[0]), table_of(pml4[1]));
  EXPECT_TRUE(pml4[0] & bit58);
  EXPECT_TRUE(pml4[1] & bit58);
  const u64 low_pdpt_entry = entries_of(table_of(pml4[0]))[511];
  const u64 high_pdpt_entry = entries_of(table_of(pml4[1]))[0];
  EXPECT_EQ(low_pdpt_entry & ~(phys_addr_mask & ~u64{0xfff}), 0x63u);
  EXPECT_EQ(high_pdpt_entry & ~(phys_addr_mask & ~u64{0xfff}), 0x63u);
  EXPECT_EQ(translate(m.top.address(), 4, 512 * GiB - 1).phys, 512 * GiB - 1);
  EXPECT_EQ(translate(m.top.address(), 4, 512 * GiB).phys, 512 * GiB);
}

TEST_F(identity_map_test, OffsetShiftsTheIndexesButNotTheLeafAddresses) {
  private_map m(4);
  m.info.offset = GiB;
  ASSERT_EQ(kernel_ident_mapping_init(&m.info, m.top.address(), 0, 4 * MiB), 0);
  const translation low = translate(m.top.address(), 4, GiB + 0x1234);
  ASSERT_TRUE(low.mapped);
  EXPECT_EQ(low.phys, 0x1234u);
  EXPECT_EQ(translate(m.top.address(), 4, GiB + 3 * MiB).phys, 3 * MiB);
  EXPECT_FALSE(translate(m.top.address(), 4, 0).mapped);
}

TEST_F(identity_map_test, OneGiBLeavesOnlyForWholeAlignedGigabytes) {
  private_map m(4);
  m.info.use_1g_pages = true;
  ASSERT_EQ(kernel_ident_mapping_init(&m.info, m.top.address(), GiB, 3 * GiB + 2 * MiB), 0);
  // One page-directory-pointer table, and one page directory for the tail.
  EXPECT_EQ(m.pages_used(), 2u);
  const translation first = translate(m.top.address(), 4, GiB + 5);
  EXPECT_EQ(first.page_bytes, GiB);
  EXPECT_EQ(first.leaf, GiB | 0x1e3);
  EXPECT_EQ(translate(m.top.address(), 4, 2 * GiB).page_bytes, GiB);
  const translation tail = translate(m.top.address(), 4, 3 * GiB + 1);
  EXPECT_EQ(tail.page_bytes, 2 * MiB);
  EXPECT_EQ(tail.phys, 3 * GiB + 1);
  EXPECT_FALSE(translate(m.top.address(), 4, 3 * GiB + 2 * MiB).mapped);
}

TEST_F(identity_map_test, TableFlagsDefaultToPresentWritableWithTheEncryptionBit) {
  enc_bit_mask = cbit51;
  phys_addr_mask = default_phys_mask & ~cbit51;
  private_map m(4);
  m.info.table_flags = 0;
  ASSERT_EQ(kernel_ident_mapping_init(&m.info, m.top.address(), 0, 0), 0);
  EXPECT_EQ(m.info.table_flags, 0x63 | cbit51);  // set even for an empty range
  EXPECT_EQ(m.pages_used(), 0u);

  private_map custom(4);
  custom.info.table_flags = 0x67;
  ASSERT_EQ(kernel_ident_mapping_init(&custom.info, custom.top.address(), 0, 2 * MiB), 0);
  EXPECT_EQ(custom.top.table()[0], custom.storage.address(0) | 0x67 | bit58);
}

TEST_F(identity_map_test, ExistingEntriesAreNeverChanged) {
  // A page directory holding a 2 MiB page of the entry code (0x183), an
  // entry with only the page-size bit, one with only the global bit and one
  // that points to a page table; the range over it fills only the rest.
  host_pages tables(4);
  u64* pml4 = tables.table(0);
  u64* pdpt = tables.table(1);
  u64* pd = tables.table(2);
  pml4[0] = tables.address(1) | 0x007;
  pdpt[0] = tables.address(2) | 0x007;
  pdpt[1] = GiB | 0x183;  // a 1 GiB page: left alone, nothing below it
  pd[0] = 0x0 | 0x183;
  pd[1] = 0x80;
  pd[2] = 0x100;
  pd[3] = tables.address(3) | 0x063;
  const std::vector<u64> before = snapshot({tables.address(0), tables.address(1), tables.address(2)});

  private_map m(4);
  ASSERT_EQ(kernel_ident_mapping_init(&m.info, tables.address(0), 0, 2 * GiB), 0);
  EXPECT_EQ(m.pages_used(), 0u);
  EXPECT_EQ(pml4[0], before[0]);
  EXPECT_EQ(pdpt[0], before[512]);
  EXPECT_EQ(pdpt[1], GiB | 0x183);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pd[i], before[1024 + i]) << "entry " << i;
  for (int i = 4; i < 512; ++i) ASSERT_EQ(pd[i], (u64(i) * 2 * MiB) | 0x1e3) << "entry " << i;

  // Mapping the same again changes nothing and takes nothing.
  const std::vector<u64> filled = snapshot({tables.address(0), tables.address(1), tables.address(2)});
  ASSERT_EQ(kernel_ident_mapping_init(&m.info, tables.address(0), 0x1234, GiB + 0x1234), 0);
  EXPECT_EQ(snapshot({tables.address(0), tables.address(1), tables.address(2)}), filled);
  EXPECT_EQ(m.pages_used(), 0u);
}

// ---- Pool exhaustion ---------------------------------------------------------

TEST_F(identity_map_test, ExhaustedPoolReturnsMinus12AndLinksNoHalfBuiltTable) {
  // [512 GiB - 2 MiB, 512 GiB + 2 MiB) needs a page-directory-pointer table
  // and a page directory on each side: four pages.
  struct exhaustion_case {
    size_t pages;
    int result;
    int top_entries;  // PML4 entries written: only after their table is complete
  };
  const exhaustion_case cases[] = {{0, error_no_memory, 0}, {1, error_no_memory, 0},
                                   {2, error_no_memory, 1}, {3, error_no_memory, 1},
                                   {4, 0, 2}};
  for (const exhaustion_case& c : cases) {
    SCOPED_TRACE(c.pages);
    private_map m(c.pages);
    EXPECT_EQ(kernel_ident_mapping_init(&m.info, m.top.address(), 512 * GiB - 2 * MiB, 512 * GiB + 2 * MiB),
              c.result);
    EXPECT_EQ(m.pages_used(), c.pages);  // pages taken before the failure stay taken
    int written = 0;
    for (int i = 0; i < 512; ++i) written += (m.top.table()[i] & 1) != 0;
    EXPECT_EQ(written, c.top_entries);
  }
}

// ---- Preparing the map -------------------------------------------------------

class prepared_map_test : public identity_map_test {
 protected:
  void SetUp() override {
    identity_map_test::SetUp();
    // The page-table area and, behind it, the spare top-level page.
    area_ = std::make_unique<host_pages>(page_table_area_pages + 1);
    fake::set_page_table_area_address(area_->address());
    ASSERT_GT(page_table_area_address(), image_page_tables_offset);
    fake::set_image_address(page_table_area_address() - image_page_tables_offset);
    block_pages_ = std::make_unique<host_pages>(1);
    block_ = reinterpret_cast<handoff_block*>(block_pages_->bytes());
    loader_tables_ = std::make_unique<host_pages>(2);
  }

  int levels() const { return five_level_active ? 5 : 4; }

  // The six tables head32_entry builds: 4 GiB in 2 MiB pages.
  void build_head32_tables(u64 enc) {
    u64* t = area_->table(0);
    t[0] = area_->address(1) | 0x007 | enc;
    for (int i = 0; i < 4; ++i) area_->table(1)[i] = area_->address(2 + i) | 0x007 | enc;
    for (u64 i = 0; i < 2048; ++i) area_->table(2)[i] = (i * 2 * MiB) | 0x183 | enc;
  }

  void fill_area_with_garbage(size_t first_page) {
    std::memset(area_->bytes() + first_page * page, 0xa5, (page_table_area_pages - first_page) * page);
  }

  // The ranges every preparation maps.
  std::vector<std::pair<u64, u64>> fixed_ranges(u64 cmdline) const {
    return {{image_run_address(), image_run_address() + image_span_bytes()},
            {ptr_to_phys(block_), ptr_to_phys(block_) + 4096},
            {cmdline, cmdline + 2048}};
  }

  // Table pages of the pool reachable from the top, the top included when
  // it is one of them.
  u64 pool_pages_in_use() const {
    std::vector<u64> tables;
    enumerate(ident_top_table, levels(), 0, nullptr, nullptr, &tables);
    u64 n = 0;
    for (u64 t : tables) n += t >= boot_page_pool.base && t < boot_page_pool.base + boot_page_pool.size;
    return n;
  }

  void expect_pool_rest_zero() const {
    const u8* rest = phys_to_ptr<const u8>(boot_page_pool.base + boot_page_pool.used);
    const u64 bytes = boot_page_pool.size - boot_page_pool.used;
    EXPECT_TRUE(std::all_of(rest, rest + bytes, [](u8 b) { return b == 0; })) << "unused pool pages not cleared";
  }

  std::unique_ptr<host_pages> area_, block_pages_, loader_tables_;
  handoff_block* block_ = nullptr;
};

struct entry_case {
  const char* name;
  bool head32;   // the tables of head32_entry are in force
  bool five;     // 5-level paging
  u64 enc;       // encryption bit
};

const entry_case entry_cases[] = {
    {"head32 tables, 4 levels", true, false, 0},
    {"head32 tables, 4 levels, encryption bit", true, false, cbit51},
    {"head32 tables below a level-5 table", true, true, 0},
    {"loader tables, 4 levels", false, false, 0},
    {"loader tables, 4 levels, encryption bit", false, false, cbit51},
    {"loader tables, 5 levels", false, true, 0},
};

TEST_F(prepared_map_test, ChoosesThePoolAndTopTableAndMapsExactlyWhatItShould) {
  for (const entry_case& c : entry_cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    enc_bit_mask = c.enc;
    five_level_active = c.five;
    const u64 cmdline = 0x98000;
    test::set_cmdline_address(*block_, cmdline);

    u64 cr3;
    if (c.head32) {
      build_head32_tables(c.enc);
      fill_area_with_garbage(head32_table_pages);
      if (c.five) {
        area_->table(page_table_area_pages)[0] = area_->address(0) | 0x67 | c.enc;
        cr3 = area_->address(page_table_area_pages);
      } else {
        cr3 = area_->address(0);
      }
    } else {
      fill_area_with_garbage(0);
      if (c.five) loader_tables_->table(0)[0] = loader_tables_->address(1) | 0x67;
      cr3 = loader_tables_->address(0);
    }
    const std::vector<u64> loader_before = snapshot({loader_tables_->address(0), loader_tables_->address(1)});
    const std::vector<u64> head32_before = snapshot({area_->address(0), area_->address(1), area_->address(2),
                                                     area_->address(3), area_->address(4), area_->address(5)});
    // Cache-control bits and the encryption bit in CR3 are not part of the
    // table address.
    fake::machine.cr3 = cr3 | 0x18 | c.enc;

    prepare_identity_map(block_);

    EXPECT_EQ(phys_addr_mask, default_phys_mask & ~c.enc);
    EXPECT_EQ(current_handoff_block, block_);
    EXPECT_EQ(boot_ident_map.alloc_page, &pool_alloc_page);
    EXPECT_EQ(boot_ident_map.free_page, nullptr);
    EXPECT_EQ(boot_ident_map.context, &boot_page_pool);
    EXPECT_EQ(boot_ident_map.leaf_flags, 0x1e3 | c.enc);
    EXPECT_EQ(boot_ident_map.table_flags, 0x63 | c.enc);
    EXPECT_EQ(boot_ident_map.offset, 0u);
    EXPECT_FALSE(boot_ident_map.use_1g_pages);

    std::set<u64> expected = blocks_of(fixed_ranges(cmdline));
    if (c.head32) {
      EXPECT_EQ(ident_top_table, cr3);
      EXPECT_EQ(boot_page_pool.base, area_->address(6));
      EXPECT_EQ(boot_page_pool.size, 26 * page);
      EXPECT_EQ(boot_page_pool.used, pool_pages_in_use() * page);
      for (u64 b = 0; b < 4 * GiB; b += 2 * MiB) expected.insert(b);
      // The entry code's entries are all still there, unchanged.
      const std::vector<u64> head32_after = snapshot({area_->address(0), area_->address(1), area_->address(2),
                                                      area_->address(3), area_->address(4), area_->address(5)});
      for (size_t i = 0; i < head32_before.size(); ++i)
        if (head32_before[i] != 0) {
          ASSERT_EQ(head32_after[i], head32_before[i]) << "word " << i;
        }
    } else {
      EXPECT_EQ(ident_top_table, area_->address(0));
      EXPECT_EQ(boot_page_pool.base, area_->address(0));
      EXPECT_EQ(boot_page_pool.size, 32 * page);
      EXPECT_EQ(boot_page_pool.used, pool_pages_in_use() * page);
      EXPECT_EQ(snapshot({loader_tables_->address(0), loader_tables_->address(1)}), loader_before);
    }
    expect_pool_rest_zero();
    EXPECT_EQ(mapped_blocks(ident_top_table, levels()), expected);
    EXPECT_EQ(fake::machine.cr3_writes, std::vector<u64>{ident_top_table});
    EXPECT_EQ(fake::machine.cr3, ident_top_table);
  }
}

TEST_F(prepared_map_test, NoCommandLineMapsTheFirst2MiB) {
  fake::machine.cr3 = loader_tables_->address(0);
  test::block_cmdline::clear(*block_);
  prepare_identity_map(block_);
  const translation t = translate(ident_top_table, 4, 0);
  ASSERT_TRUE(t.mapped);
  EXPECT_EQ(t.phys, 0u);
  EXPECT_TRUE(translate(ident_top_table, 4, 2 * MiB - 1).mapped);
  EXPECT_FALSE(translate(ident_top_table, 4, 2 * MiB).mapped);
}

TEST_F(prepared_map_test, CommandLineAcrossA2MiBBoundaryMapsBothSides) {
  fake::machine.cr3 = loader_tables_->address(0);
  test::set_cmdline_address(*block_, 6 * MiB - 100);
  prepare_identity_map(block_);
  EXPECT_TRUE(translate(ident_top_table, 4, 4 * MiB).mapped);
  EXPECT_TRUE(translate(ident_top_table, 4, 6 * MiB + 2047 - 100).mapped);
  EXPECT_FALSE(translate(ident_top_table, 4, 8 * MiB).mapped);
}

// Records in a 6 MiB host buffer: one at the start, one whose header
// straddles a 2 MiB boundary and one whose payload reaches past the buffer
// into the next 2 MiB (mapped, never read).
class record_chain_test : public prepared_map_test {
 protected:
  void SetUp() override {
    prepared_map_test::SetUp();
    buffer_ = std::make_unique<host_pages>(6 * MiB / page, 2 * MiB);
    base_ = buffer_->address();
    a_ = base_ + 0x40;
    b_ = base_ + 2 * MiB - 8;
    c_ = base_ + 4 * MiB + 0x100;
    put(a_, b_, 100);
    put(b_, c_, 16);
    put(c_, 0, static_cast<u32>(2 * MiB));
    block_->header_copy.record_chain = a_;
    fake::machine.cr3 = loader_tables_->address(0);
    test::set_cmdline_address(*block_, 0x98000);
  }

  void put(u64 at, u64 next, u32 payload) {
    handoff_record r{};
    r.next_addr = next;
    r.kind = handoff_record_kind::pci_rom;
    r.payload_bytes = payload;
    std::memcpy(phys_to_ptr<void>(at), &r, sizeof r);
  }

  std::set<u64> expected_blocks() const {
    std::vector<std::pair<u64, u64>> ranges = fixed_ranges(0x98000);
    ranges.push_back({a_, a_ + 16 + 100});
    ranges.push_back({b_, b_ + 16 + 16});
    ranges.push_back({c_, c_ + 16 + 2 * MiB});
    return blocks_of(ranges);
  }

  std::unique_ptr<host_pages> buffer_;
  u64 base_ = 0, a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(record_chain_test, EveryRecordIsMappedWholeAndTheTablesAreLoaded) {
  prepare_identity_map(block_);
  EXPECT_EQ(mapped_blocks(ident_top_table, 4), expected_blocks());
  for (u64 address : {a_, a_ + 115, b_, b_ + 31, c_, c_ + 16 + 2 * MiB - 1})
    EXPECT_EQ(translate(ident_top_table, 4, address).phys, address) << std::hex << address;
  // One switch to the new tables, before the records are read: the loader's
  // tables are never loaded again.
  EXPECT_EQ(fake::machine.cr3_writes, std::vector<u64>{ident_top_table});
}

TEST_F(record_chain_test, ALoopingChainEnds) {
  put(c_, a_, static_cast<u32>(2 * MiB));
  prepare_identity_map(block_);
  EXPECT_EQ(mapped_blocks(ident_top_table, 4), expected_blocks());
}

TEST_F(record_chain_test, TheSameTablesAsMappingEveryRangeInOneGo) {
  // What the kernel finds does not depend on when the records were mapped:
  // the same ranges mapped directly into a fresh map give the same blocks
  // with the same number of table pages.
  prepare_identity_map(block_);
  const u64 used = boot_page_pool.used;

  private_map reference(32);
  std::vector<std::pair<u64, u64>> ranges = fixed_ranges(0x98000);
  ranges.push_back({a_, a_ + 116});
  ranges.push_back({b_, b_ + 32});
  ranges.push_back({c_, c_ + 16 + 2 * MiB});
  for (auto [s, e] : ranges)
    ASSERT_EQ(kernel_ident_mapping_init(&reference.info, reference.top.address(), align_down(s, 2 * MiB),
                                        align_up(e, 2 * MiB)),
              0);
  EXPECT_EQ(mapped_blocks(reference.top.address(), 4), mapped_blocks(ident_top_table, 4));
  EXPECT_EQ(reference.pool.used + page, used);  // the pool's first page is the top there
}

// Host memory at fixed addresses far apart, for chains that need many
// tables. Skips the test when the host cannot place the pages.
class far_pages {
 public:
  bool place(u64 address) {
    void* p = mmap(reinterpret_cast<void*>(address), page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return false;
    if (reinterpret_cast<u64>(p) != address) {
      munmap(p, page);
      return false;
    }
    placed_.push_back(address);
    return true;
  }
  ~far_pages() {
    for (u64 a : placed_) munmap(reinterpret_cast<void*>(a), page);
  }

 private:
  std::vector<u64> placed_;
};

TEST_F(prepared_map_test, PoolExhaustedByTheRecordsHalts) {
  // Each record in its own 512 GiB region needs two new tables: sixteen of
  // them outgrow the 31 pages of the pool.
  far_pages far;
  const u64 first = 0x200000000000ull;
  constexpr int records = 16;
  for (int i = 0; i < records; ++i)
    if (!far.place(first + u64(i) * 512 * GiB)) GTEST_SKIP() << "host cannot place a page at a fixed address";
  for (int i = 0; i < records; ++i) {
    handoff_record r{};
    r.next_addr = i + 1 < records ? first + u64(i + 1) * 512 * GiB : 0;
    r.kind = handoff_record_kind::pci_rom;
    std::memcpy(phys_to_ptr<void>(first + u64(i) * 512 * GiB), &r, sizeof r);
  }
  block_->header_copy.record_chain = first;
  fake::machine.cr3 = loader_tables_->address(0);
  test::set_cmdline_address(*block_, 0x98000);

  const test::halt_result result = test::run_until_halt([&] { prepare_identity_map(block_); });
  EXPECT_TRUE(result.halted);
  EXPECT_EQ(result.serial, failure_text);
  EXPECT_EQ(boot_page_pool.used, boot_page_pool.size);
  // The records were read with the new tables already loaded (the only CR3
  // load happened before the halt), so that a record the loader's tables
  // leave out could fault in through the page-fault handler.
  EXPECT_EQ(fake::machine.cr3_writes, std::vector<u64>{ident_top_table});
}

// ---- identity_map_range -------------------------------------------------------

TEST_F(prepared_map_test, IdentityMapRangeWidensTo2MiBAndHaltsWhenThePoolIsGone) {
  fake::machine.cr3 = loader_tables_->address(0);
  prepare_identity_map(block_);
  const u64 used = boot_page_pool.used;

  identity_map_range(0x1234567, 0x1234568);
  EXPECT_TRUE(translate(ident_top_table, 4, 0x1200000).mapped);
  EXPECT_TRUE(translate(ident_top_table, 4, 0x13fffff).mapped);
  EXPECT_FALSE(translate(ident_top_table, 4, 0x1400000).mapped);
  EXPECT_FALSE(translate(ident_top_table, 4, 0x11fffff).mapped);

  // Its page directory already exists (the command line's).
  const u64 after_one = boot_page_pool.used;
  EXPECT_EQ(after_one, used);
  identity_map_range(0x5000000, 0x5000000);
  identity_map_range(0x5000000, 0x4000000);
  EXPECT_EQ(boot_page_pool.used, after_one);
  EXPECT_FALSE(translate(ident_top_table, 4, 0x5000000).mapped);

  // Distinct 512 GiB regions until the pool runs dry.
  const test::halt_result result = test::run_until_halt([&] {
    for (u64 i = 1; i < 64; ++i) identity_map_range(i * 512 * GiB, i * 512 * GiB + 1);
  });
  EXPECT_TRUE(result.halted);
  EXPECT_EQ(result.serial, failure_text);
}

// ---- Single-page changes ------------------------------------------------------

class page_change_test : public prepared_map_test {
 protected:
  // Prepares the map on the loader's tables and maps the 2 MiB of a host
  // page, which the changes then touch.
  void prepare(int levels, u64 enc) {
    enc_bit_mask = enc;
    five_level_active = levels == 5;
    if (levels == 5) loader_tables_->table(0)[0] = loader_tables_->address(1) | 0x67;
    fake::machine.cr3 = loader_tables_->address(0);
    prepare_identity_map(block_);
    target_ = std::make_unique<host_pages>(1);
    address_ = target_->address() + 0x128;
    identity_map_range(address_, address_ + 1);
    fake::machine.cr3_writes.clear();
    fake::machine.cache_flushes.clear();
    fake::machine.fence_count = 0;
  }

  u64 pd_entry() const {
    u64 table = ident_top_table;
    for (int level = five_level_active ? 5 : 4; level > 2; --level)
      table = table_of(entries_of(table)[(address_ >> shift_of(level)) & 511]);
    return entries_of(table)[(address_ >> 21) & 511];
  }

  void expect_page_flushed(u64 page_address) const {
    std::vector<uintptr_t> lines;
    for (u64 l = 0; l < page; l += 64) lines.push_back(page_address + l);
    EXPECT_EQ(fake::machine.cache_flushes, lines);
    EXPECT_EQ(fake::machine.fence_count, 1);
  }

  std::unique_ptr<host_pages> target_;
  u64 address_ = 0;
};

TEST_F(page_change_test, DecryptSplitsThe2MiBPageKeepingTheEncryptionBitElsewhere) {
  for (int levels : {4, 5}) {
    SCOPED_TRACE(levels);
    SetUp();
    prepare(levels, cbit51);
    ASSERT_TRUE(pd_entry() & 0x80);
    const u64 used = boot_page_pool.used;

    ASSERT_EQ(decrypt_boot_page(address_), 0);
    EXPECT_EQ(boot_page_pool.used, used + page);
    const u64 pd = pd_entry();
    EXPECT_EQ(pd & 0x80, 0u);
    EXPECT_EQ(pd & ~(phys_addr_mask & ~u64{0xfff}), 0x63 | cbit51);
    const u64* pt = entries_of(table_of(pd));
    const u64 base = align_down(address_, 2 * MiB);
    const u64 target_index = (address_ >> 12) & 511;
    for (u64 i = 0; i < 512; ++i) {
      const u64 expected = (base + i * page) | 0x163 | (i == target_index ? 0 : cbit51);
      ASSERT_EQ(pt[i], expected) << "entry " << i;
    }
    const translation t = translate(ident_top_table, levels, address_);
    EXPECT_EQ(t.page_bytes, page);
    EXPECT_EQ(t.phys, address_);
    expect_page_flushed(target_->address());
    // One reload after the split, one after the change.
    EXPECT_EQ(fake::machine.cr3_writes, (std::vector<u64>{ident_top_table, ident_top_table}));

    // Encrypting it again finds the 4 KiB table: no new page.
    fake::machine.cr3_writes.clear();
    fake::machine.cache_flushes.clear();
    fake::machine.fence_count = 0;
    ASSERT_EQ(encrypt_boot_page(address_), 0);
    EXPECT_EQ(boot_page_pool.used, used + page);
    EXPECT_EQ(pt[target_index], (base + target_index * page) | 0x163 | cbit51);
    expect_page_flushed(target_->address());
    EXPECT_EQ(fake::machine.cr3_writes, std::vector<u64>{ident_top_table});
  }
}

TEST_F(page_change_test, UnmapClearsOnlyThePresentBitWithoutFlushing) {
  prepare(4, cbit51);
  ASSERT_EQ(unmap_boot_page(address_), 0);
  const u64* pt = entries_of(table_of(pd_entry()));
  const u64 index = (address_ >> 12) & 511;
  EXPECT_EQ(pt[index], align_down(address_, page) | 0x162 | cbit51);
  EXPECT_EQ(pt[index ^ 1], (align_down(address_, page) ^ page) | 0x163 | cbit51);
  EXPECT_TRUE(fake::machine.cache_flushes.empty());
  EXPECT_EQ(fake::machine.fence_count, 0);
  EXPECT_FALSE(translate(ident_top_table, 4, address_).mapped);
}

TEST_F(page_change_test, WithoutEncryptionBitDecryptOnlySplits) {
  prepare(4, 0);
  ASSERT_EQ(decrypt_boot_page(address_), 0);
  const u64* pt = entries_of(table_of(pd_entry()));
  const u64 index = (address_ >> 12) & 511;
  EXPECT_EQ(pt[index], align_down(address_, page) | 0x163);
  EXPECT_TRUE(fake::machine.cache_flushes.empty());
  EXPECT_EQ(fake::machine.fence_count, 0);
}

TEST_F(page_change_test, SplitOfAnEntryCodePageUsesTheMapsLeafFlags) {
  // A 2 MiB page as head32_entry's tables write it (0x183) splits into
  // 4 KiB pages with the map's own leaf flags, whatever the 2 MiB entry had.
  prepare(4, 0);
  u64 table = ident_top_table;
  for (int level = 4; level > 2; --level) table = table_of(entries_of(table)[(address_ >> shift_of(level)) & 511]);
  entries_of(table)[(address_ >> 21) & 511] = align_down(address_, 2 * MiB) | 0x183;
  ASSERT_EQ(unmap_boot_page(address_), 0);
  const u64* pt = entries_of(table_of(pd_entry()));
  const u64 index = (address_ >> 12) & 511;
  for (u64 i = 0; i < 512; ++i)
    ASSERT_EQ(pt[i], (align_down(address_, 2 * MiB) + i * page) | (i == index ? 0x162 : 0x163)) << i;
}

TEST_F(page_change_test, NoPageLeftForTheSplitReturnsMinus12AndChangesNothing) {
  prepare(4, cbit51);
  boot_page_pool.used = boot_page_pool.size;
  const u64 before = pd_entry();
  EXPECT_EQ(decrypt_boot_page(address_), error_no_memory);
  EXPECT_EQ(pd_entry(), before);
  EXPECT_TRUE(fake::machine.cr3_writes.empty());
  EXPECT_TRUE(fake::machine.cache_flushes.empty());
}

// ---- Release -------------------------------------------------------------------

struct tracking_allocator {
  std::vector<std::unique_ptr<host_pages>> pages;
  std::vector<u64> freed;

  static u64 alloc(void* context) {
    auto* self = static_cast<tracking_allocator*>(context);
    self->pages.push_back(std::make_unique<host_pages>(1));
    return self->pages.back()->address();
  }
  static void release(u64 page_address, void* context) {
    static_cast<tracking_allocator*>(context)->freed.push_back(page_address);
  }
};

// Parent table of every table page below top.
void parents_of(u64 table, int level, std::map<u64, u64>* parents) {
  for (int i = 0; i < 512; ++i) {
    const u64 entry = entries_of(table)[i];
    if ((entry & 1) == 0 || is_leaf(level, entry)) continue;
    (*parents)[table_of(entry)] = table;
    parents_of(table_of(entry), level - 1, parents);
  }
}

TEST_F(identity_map_test, ReleaseHandsBackEveryTableLowestLevelFirst) {
  for (int levels : {4, 5}) {
    SCOPED_TRACE(levels);
    five_level_active = levels == 5;
    tracking_allocator tracker;
    ident_mapping_info info{};
    info.alloc_page = tracking_allocator::alloc;
    info.free_page = tracking_allocator::release;
    info.context = &tracker;
    info.leaf_flags = 0x1e3;
    info.table_flags = 0x63;
    host_pages top(1);
    ASSERT_EQ(kernel_ident_mapping_init(&info, top.address(), 0, 4 * MiB), 0);
    ASSERT_EQ(kernel_ident_mapping_init(&info, top.address(), 512 * GiB, 512 * GiB + 2 * MiB), 0);
    if (levels == 5) {
      ASSERT_EQ(kernel_ident_mapping_init(&info, top.address(), 256 * TiB, 256 * TiB + 2 * MiB), 0);
    }
    info.use_1g_pages = true;
    ASSERT_EQ(kernel_ident_mapping_init(&info, top.address(), 2 * GiB, 3 * GiB), 0);
    // A split 2 MiB page: a page table below the first page directory.
    u64 pd = top.address();
    for (int level = levels; level > 2; --level) pd = table_of(entries_of(pd)[0]);
    const u64 pt = tracking_allocator::alloc(&tracker);
    entries_of(pd)[0] = pt | 0x63;

    std::map<u64, u64> parents;
    parents_of(top.address(), levels, &parents);
    ident_map_release(&info, top.address());

    std::vector<u64> expected;
    for (const auto& p : tracker.pages) expected.push_back(p->address());
    expected.push_back(top.address());
    std::vector<u64> freed = tracker.freed;
    ASSERT_EQ(freed.back(), top.address());
    std::sort(expected.begin(), expected.end());
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(freed, expected);
    // Every table goes after all the tables below it.
    std::map<u64, size_t> position;
    for (size_t i = 0; i < tracker.freed.size(); ++i) position[tracker.freed[i]] = i;
    for (auto [child, parent] : parents) EXPECT_LT(position[child], position[parent]);
  }

  // A map without a free_page slot has nobody to hand pages to.
  ident_mapping_info none{};
  host_pages top(1);
  ident_map_release(&none, top.address());
}

}  // namespace
}  // namespace boot
