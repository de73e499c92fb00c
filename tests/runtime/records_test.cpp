// The record chain, the block scrub with its keep list, and the
// image-information block.
#include "boot/runtime/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/fake/fake_machine.h"
#include "tests/support/low_memory.h"
#include "tests/support/runtime_fixture.h"

namespace boot {
namespace {

// The ranges a scrub keeps, written out by offset and length in copy order.
constexpr keep_range expected_keep_list[] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x08},  {0x060, 0x10},  {0x080, 0x10},
    {0x090, 0x10}, {0x0a0, 0x10}, {0x0b0, 0x10},  {0x1c0, 0x20},  {0x1e0, 0x04},
    {0x1e4, 0x04}, {0x1e8, 0x01}, {0x1e9, 0x01},  {0x1ea, 0x01},  {0x290, 0x40},
    {0x1ec, 0x01}, {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x04},
};

bool kept_by_scrub(u32 offset) {
  for (const keep_range& r : expected_keep_list) {
    if (offset >= r.offset && offset < r.offset + r.length) return true;
  }
  return false;
}

u8* bytes_of(handoff_block& b) { return reinterpret_cast<u8*>(&b); }

// A block with no zero byte anywhere, so every cleared byte shows.
handoff_block noisy_block(u8 dirty_marker) {
  handoff_block b;
  u8* raw = bytes_of(b);
  for (u32 i = 0; i < sizeof b; ++i) raw[i] = static_cast<u8>(1 + (i * 7 + i / 251) % 255);
  b.dirty_marker = dirty_marker;
  return b;
}

TEST(keep_list, matches_the_kept_fields_in_order) {
  ASSERT_EQ(handoff_keep_count, 20);
  for (int i = 0; i < handoff_keep_count; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(handoff_keep_list[i].offset, expected_keep_list[i].offset);
    EXPECT_EQ(handoff_keep_list[i].length, expected_keep_list[i].length);
  }
}

TEST(scrub, dirty_block_keeps_only_the_listed_ranges) {
  for (u8 marker : {u8{0x01}, u8{0xff}}) {
    SCOPED_TRACE(int{marker});
    handoff_block b = noisy_block(marker);
    const handoff_block before = b;
    std::vector<u8> scratch(4096, 0x5a);
    scrub_handoff_block(b, scratch.data());

    const u8* after = bytes_of(b);
    const u8* was = reinterpret_cast<const u8*>(&before);
    for (u32 i = 0; i < sizeof b; ++i) {
      if (kept_by_scrub(i)) {
        ASSERT_EQ(after[i], was[i]) << std::hex << "kept byte 0x" << i;
      } else {
        ASSERT_EQ(after[i], 0) << std::hex << "cleared byte 0x" << i;
      }
    }
    // The fields that matter most by name.
    EXPECT_EQ(b.rsdp_phys, 0u);
    EXPECT_EQ(b.initrd_addr_hi, 0u);
    EXPECT_EQ(b.initrd_bytes_hi, 0u);
    EXPECT_EQ(b.cmdline_addr_hi, 0u);
    EXPECT_EQ(b.keyboard_shift_state, 0);
    EXPECT_EQ(b.dirty_marker, 0);
    for (u8 e : b.edid) EXPECT_EQ(e, 0);
    EXPECT_EQ(b.header_copy.cmdline_addr_lo, before.header_copy.cmdline_addr_lo);
    EXPECT_EQ(b.header_copy.initrd_addr_lo, before.header_copy.initrd_addr_lo);
    EXPECT_EQ(b.header_copy.initrd_bytes_lo, before.header_copy.initrd_bytes_lo);
    EXPECT_EQ(0, std::memcmp(&b.uefi, &before.uefi, sizeof b.uefi));
    EXPECT_EQ(0, std::memcmp(b.e820_map, before.e820_map, sizeof b.e820_map));
    EXPECT_EQ(b.cc_blob_phys, before.cc_blob_phys);

    // The marker is gone, so a second scrub leaves even new noise alone.
    b.rsdp_phys = 0x1234;
    const handoff_block once = b;
    scrub_handoff_block(b, scratch.data());
    EXPECT_EQ(0, std::memcmp(&b, &once, sizeof b));
  }
}

TEST(scrub, clean_marker_leaves_block_and_scratch_untouched) {
  handoff_block b = noisy_block(0);
  const handoff_block before = b;
  std::vector<u8> scratch(4096, 0x5a);
  scrub_handoff_block(b, scratch.data());
  EXPECT_EQ(0, std::memcmp(&b, &before, sizeof b));
  EXPECT_EQ(scratch, std::vector<u8>(4096, 0x5a));
}

// A loader that copies the image's whole first sector instead of just the
// header brings along the 0xff filler before it, marker byte included.
TEST(scrub, block_from_the_image_first_sector_is_dirty) {
  u8 sector[512] = {};
  std::memset(sector + 0x1c0, 0xff, 0x1f0 - 0x1c0 + 1);
  sector[0x1f1] = 0x27;    // setup_sector_count
  sector[0x1fe] = 0x55;    // boot_sector_magic
  sector[0x1ff] = 0xaa;
  handoff_block b{};
  std::memcpy(&b, sector, sizeof sector);
  EXPECT_NE(b.dirty_marker, 0);

  std::vector<u8> scratch(4096);
  scrub_handoff_block(b, scratch.data());
  EXPECT_EQ(b.dirty_marker, 0);
  EXPECT_EQ(b.keyboard_shift_state, 0);
  EXPECT_EQ(b.header_copy.setup_sector_count, 0x27);
  EXPECT_EQ(b.header_copy.boot_sector_magic, 0xaa55);
  // The kept count byte still reads 0xff: readers never go past the map.
  EXPECT_EQ(block_e820_count(b), 128);
}

// Records in host memory, linked by their host addresses.
class record_chain : public test::runtime_test {
 protected:
  handoff_block block_{};
  std::vector<std::unique_ptr<u64[]>> storage_;

  handoff_record* make(u32 kind, u32 payload_bytes) {
    storage_.push_back(std::make_unique<u64[]>(2 + (payload_bytes + 7) / 8));
    auto* r = reinterpret_cast<handoff_record*>(storage_.back().get());
    r->next_addr = 0;
    r->kind = kind;
    r->payload_bytes = payload_bytes;
    return r;
  }
  void link(std::initializer_list<handoff_record*> records) {
    handoff_record* previous = nullptr;
    for (handoff_record* r : records) {
      if (previous == nullptr) {
        block_.header_copy.record_chain = ptr_to_phys(r);
      } else {
        previous->next_addr = ptr_to_phys(r);
      }
      previous = r;
    }
  }
  u32 count_visits() {
    u32 visits = 0;
    walk_handoff_records(block_, [&](const handoff_record&) {
      ++visits;
      return true;
    });
    return visits;
  }
};

TEST_F(record_chain, minimum_payload_per_kind) {
  const struct {
    u32 kind;
    u32 bytes;
  } cases[] = {{4, 0x18}, {10, 0x20}, {7, 4},  {0x80000000u, 24}, {3, 0x30},
               {1, 0},    {5, 0},     {2, 0},  {0x80000001u, 0},  {0xffffffffu, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(handoff_record_min_payload(c.kind), c.bytes) << std::hex << c.kind;
  }
}

TEST_F(record_chain, empty_chain_has_no_records) {
  EXPECT_EQ(count_visits(), 0u);
  for (u32 kind : {1u, 3u, 4u, 5u, 7u, 10u, 0x80000000u}) {
    EXPECT_EQ(find_handoff_record(block_, kind), nullptr) << kind;
  }
}

TEST_F(record_chain, finds_the_first_record_of_a_kind) {
  handoff_record* a = make(handoff_record_kind::pci_rom, 0x30);
  handoff_record* b = make(handoff_record_kind::cc_blob_pointer, 4);
  handoff_record* c = make(handoff_record_kind::cc_blob_pointer, 4);
  store_u32(b->payload, 0);
  store_u32(c->payload, 0x7000);
  link({a, b, c});
  EXPECT_EQ(count_visits(), 3u);
  EXPECT_EQ(find_handoff_record(block_, handoff_record_kind::pci_rom), a);
  // Two kind-7 records whose first names no blob: the first decides.
  const handoff_record* found = find_handoff_record(block_, handoff_record_kind::cc_blob_pointer);
  ASSERT_EQ(found, b);
  EXPECT_EQ(load_u32(found->payload), 0u);
  EXPECT_EQ(find_handoff_record(block_, handoff_record_kind::firmware_tables), nullptr);
}

TEST_F(record_chain, record_shorter_than_its_kind_is_absent) {
  const u32 kinds[] = {4, 10, 7, 0x80000000u, 3};
  for (u32 kind : kinds) {
    SCOPED_TRACE(kind);
    const u32 need = handoff_record_min_payload(kind);
    handoff_record* lead = make(1, 0);

    handoff_record* exact = make(kind, need);
    link({lead, exact});
    EXPECT_EQ(find_handoff_record(block_, kind), exact);

    // Too short, with a long enough record of the same kind behind it: the
    // first one decides, so there is none.
    handoff_record* short_one = make(kind, need - 1);
    handoff_record* later = make(kind, need + 8);
    link({lead, short_one, later});
    EXPECT_EQ(find_handoff_record(block_, kind), nullptr);
  }
  // A kind with no fields read is present even when empty.
  handoff_record* empty = make(handoff_record_kind::apple_props_blob, 0);
  link({empty});
  EXPECT_EQ(find_handoff_record(block_, handoff_record_kind::apple_props_blob), empty);
}

TEST_F(record_chain, looping_chains_end_at_the_walk_limit) {
  for (int length : {1, 3}) {
    SCOPED_TRACE(length);
    block_ = handoff_block{};
    std::vector<handoff_record*> loop;
    for (int i = 0; i < length; ++i) loop.push_back(make(handoff_record_kind::e820_overflow, 20));
    block_.header_copy.record_chain = ptr_to_phys(loop[0]);
    for (int i = 0; i < length; ++i) loop[i]->next_addr = ptr_to_phys(loop[(i + 1) % length]);

    EXPECT_EQ(count_visits(), handoff_record_walk_limit);
    EXPECT_EQ(find_handoff_record(block_, handoff_record_kind::firmware_tables), nullptr);
    EXPECT_EQ(find_handoff_record(block_, handoff_record_kind::e820_overflow), loop[0]);

    // No tail to append to: nothing changes, the caller is told.
    handoff_record* extra = make(handoff_record_kind::apple_props_blob, 0);
    handoff_record* cached = nullptr;
    EXPECT_FALSE(append_handoff_record(block_, extra, &cached));
    EXPECT_FALSE(append_handoff_record(block_, extra, nullptr));
    EXPECT_EQ(cached, nullptr);
    EXPECT_EQ(block_.header_copy.record_chain, ptr_to_phys(loop[0]));
    for (int i = 0; i < length; ++i) {
      EXPECT_EQ(loop[i]->next_addr, ptr_to_phys(loop[(i + 1) % length]));
    }
  }
}

TEST_F(record_chain, appending_to_an_empty_chain_sets_the_header_copy) {
  handoff_record* r = make(handoff_record_kind::pci_rom, 0x30);
  r->next_addr = 0xdeadbeef;  // left over in the allocation
  ASSERT_TRUE(append_handoff_record(block_, r, nullptr));
  EXPECT_EQ(block_.header_copy.record_chain, ptr_to_phys(r));
  EXPECT_EQ(r->next_addr, 0u);
  EXPECT_EQ(count_visits(), 1u);
}

TEST_F(record_chain, appending_walks_to_the_tail) {
  handoff_record* a = make(4, 0x18);
  handoff_record* b = make(7, 4);
  link({a, b});
  handoff_record* c = make(handoff_record_kind::apple_props_blob, 8);
  ASSERT_TRUE(append_handoff_record(block_, c, nullptr));
  EXPECT_EQ(block_.header_copy.record_chain, ptr_to_phys(a));
  EXPECT_EQ(a->next_addr, ptr_to_phys(b));
  EXPECT_EQ(b->next_addr, ptr_to_phys(c));
  EXPECT_EQ(c->next_addr, 0u);
}

// The UEFI writers append ROM records, then the properties blob, then the
// memory-map overflow, keeping the tail between appends.
TEST_F(record_chain, appending_in_a_row_keeps_the_tail) {
  handoff_record* loader_record = make(handoff_record_kind::placement_windows, 0x20);
  link({loader_record});
  const u32 kinds[] = {3, 3, 5, 1};
  std::vector<handoff_record*> added;
  handoff_record* tail = nullptr;
  for (u32 kind : kinds) {
    handoff_record* r = make(kind, kind == 3 ? 0x30 : 20);
    ASSERT_TRUE(append_handoff_record(block_, r, &tail));
    EXPECT_EQ(tail, r);
    added.push_back(r);
  }
  std::vector<u32> order;
  walk_handoff_records(block_, [&](const handoff_record& r) {
    order.push_back(r.kind);
    return true;
  });
  EXPECT_EQ(order, (std::vector<u32>{10, 3, 3, 5, 1}));
  EXPECT_EQ(loader_record->next_addr, ptr_to_phys(added[0]));
  EXPECT_EQ(added.back()->next_addr, 0u);
}

// ---- The physical-address width ------------------------------------------------

// A processor whose address-size leaf reports `bits` physical-address bits.
void physical_width_is(u32 bits) {
  fake::set_cpuid(0x80000000, 0, 0x80000008, 0, 0, 0);
  fake::set_cpuid(0x80000008, 0, 0x3000 | bits, 0, 0, 0);
}

// Records below 2 GiB, for walks on processors narrower than the host's own
// addresses (whose heap lies far above 2^40).
class low_records {
 public:
  bool usable() const { return memory_.usable(); }
  handoff_record* make(u32 kind, u32 payload_bytes) {
    auto* r = reinterpret_cast<handoff_record*>(memory_.take(0x40));
    r->next_addr = 0;
    r->kind = kind;
    r->payload_bytes = payload_bytes;
    return r;
  }

 private:
  test::low_memory memory_;
};

constexpr u64 one_tib = u64{1} << 40;

TEST_F(record_chain, a_record_beyond_the_physical_width_ends_the_chain) {
  // A 40-bit machine whose loader linked a record far above 1 TiB: the walk
  // ends before it, as if the chain stopped there, and never reads it.
  low_records low;
  ASSERT_TRUE(low.usable());
  physical_width_is(40);
  handoff_record* a = low.make(handoff_record_kind::pci_rom, 0x30);
  handoff_record* b = low.make(handoff_record_kind::cc_blob_pointer, 4);
  handoff_record* far = make(handoff_record_kind::firmware_tables, 0x18);
  ASSERT_GE(ptr_to_phys(far), one_tib) << "the host heap lies above 1 TiB";
  link({a, b, far});

  EXPECT_EQ(count_visits(), 2u);
  EXPECT_EQ(find_handoff_record(block_, handoff_record_kind::cc_blob_pointer), b);
  EXPECT_EQ(find_handoff_record(block_, handoff_record_kind::firmware_tables), nullptr);

  // A chain whose head already lies there is empty to every reader.
  link({far, a});
  EXPECT_EQ(count_visits(), 0u);
  EXPECT_EQ(find_handoff_record(block_, handoff_record_kind::pci_rom), nullptr);
}

TEST_F(record_chain, a_record_whose_payload_reaches_beyond_the_width_ends_the_chain) {
  // 32 bits: a record below 2 GiB whose payload runs past 4 GiB.
  low_records low;
  ASSERT_TRUE(low.usable());
  physical_width_is(32);
  handoff_record* a = low.make(handoff_record_kind::pci_rom, 0x30);
  handoff_record* huge = low.make(handoff_record_kind::apple_props_blob, 0xffffffff);
  handoff_record* after = low.make(handoff_record_kind::cc_blob_pointer, 4);
  link({a, huge, after});
  EXPECT_EQ(count_visits(), 1u);
  EXPECT_EQ(find_handoff_record(block_, handoff_record_kind::apple_props_blob), nullptr);
  EXPECT_EQ(find_handoff_record(block_, handoff_record_kind::cc_blob_pointer), nullptr);

  // The same payload length fits a 36-bit machine.
  test::reset_runtime_state();
  physical_width_is(36);
  EXPECT_EQ(count_visits(), 3u);
}

TEST_F(record_chain, a_processor_without_the_address_size_leaf_has_36_bits) {
  low_records low;
  ASSERT_TRUE(low.usable());
  fake::set_cpuid(0x80000000, 0, 0x80000007, 0, 0, 0);
  handoff_record* a = low.make(handoff_record_kind::pci_rom, 0x30);
  handoff_record* far = make(handoff_record_kind::cc_blob_pointer, 4);
  ASSERT_GE(ptr_to_phys(far), u64{1} << 36);
  link({a, far});
  EXPECT_EQ(count_visits(), 1u);
}

TEST_F(record_chain, the_limit_takes_in_the_whole_record_and_no_more) {
  handoff_record* r = make(handoff_record_kind::apple_props_blob, 40);
  link({r});
  const u64 at = ptr_to_phys(r);
  const u64 end = at + sizeof(handoff_record) + 40;
  struct limit_case {
    u64 limit;
    bool visited;
  } cases[] = {
      {end, true},      {end + 1, true},     {~u64{0}, true},
      {end - 1, false},  // the last payload byte beyond
      {at + 16, false},  // the header fits, the payload does not
      {at + 15, false},  // the header itself does not fit
      {at, false},       {at - 1, false},   {0, false},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "limit 0x" << c.limit);
    u32 visits = 0;
    walk_handoff_records_below(block_, c.limit, [&](const handoff_record&) {
      ++visits;
      return true;
    });
    EXPECT_EQ(visits, c.visited ? 1u : 0u);
  }
}

TEST_F(record_chain, appending_refuses_a_chain_that_leads_beyond_the_width) {
  low_records low;
  ASSERT_TRUE(low.usable());
  physical_width_is(40);
  handoff_record* far = make(handoff_record_kind::pci_rom, 0x30);
  ASSERT_GE(ptr_to_phys(far), one_tib);
  handoff_record* extra = low.make(handoff_record_kind::apple_props_blob, 8);

  // The head lies beyond: the chain is not empty, it only cannot be read.
  link({far});
  EXPECT_FALSE(append_handoff_record(block_, extra, nullptr));
  EXPECT_EQ(block_.header_copy.record_chain, ptr_to_phys(far));

  // A readable record that links beyond: its link stays.
  handoff_record* a = low.make(handoff_record_kind::cc_blob_pointer, 4);
  link({a, far});
  handoff_record* cached = nullptr;
  EXPECT_FALSE(append_handoff_record(block_, extra, &cached));
  EXPECT_EQ(cached, nullptr);
  EXPECT_EQ(a->next_addr, ptr_to_phys(far));
  EXPECT_EQ(far->next_addr, 0u);
}

// A mode that maps less than the processor reaches (mixed mode: 4 GiB) ends
// every walk at its ceiling, whatever the width says.
TEST_F(record_chain, a_reach_ceiling_below_the_width_ends_the_chain) {
  low_records low;
  ASSERT_TRUE(low.usable());
  physical_width_is(52);
  handoff_record* a = low.make(handoff_record_kind::pci_rom, 0x30);
  handoff_record* above = make(handoff_record_kind::cc_blob_pointer, 4);
  ASSERT_GE(ptr_to_phys(above), u64{1} << 32);
  link({a, above});
  EXPECT_EQ(count_visits(), 2u);
  EXPECT_EQ(handoff_chain_unreachable_link(block_), 0u);

  reach_ceiling = u64{1} << 32;
  EXPECT_EQ(reach_limit(), u64{1} << 32);
  EXPECT_EQ(count_visits(), 1u);
  EXPECT_EQ(find_handoff_record(block_, handoff_record_kind::cc_blob_pointer), nullptr);
  EXPECT_EQ(handoff_chain_unreachable_link(block_), ptr_to_phys(above));
  handoff_record* extra = low.make(handoff_record_kind::apple_props_blob, 8);
  EXPECT_FALSE(append_handoff_record(block_, extra, nullptr));
  EXPECT_EQ(a->next_addr, ptr_to_phys(above));

  // A ceiling above the width changes nothing.
  reach_ceiling = u64{1} << 53;
  EXPECT_EQ(reach_limit(), u64{1} << 52);
  reach_ceiling = 0;
}

TEST_F(record_chain, the_unreachable_link_of_each_way_a_chain_ends) {
  handoff_record* a = make(handoff_record_kind::pci_rom, 0x30);
  handoff_record* b = make(handoff_record_kind::pci_rom, 0x30);
  EXPECT_EQ(handoff_chain_unreachable_link(block_), 0u) << "empty";
  link({a, b});
  EXPECT_EQ(handoff_chain_unreachable_link(block_), 0u) << "ends with a null link";
  b->next_addr = ptr_to_phys(a);
  EXPECT_EQ(handoff_chain_unreachable_link(block_), 0u) << "loops: ends on the walk limit";
  b->next_addr = ~u64{0} - 8;
  EXPECT_EQ(handoff_chain_unreachable_link(block_), ~u64{0} - 8) << "its header would pass 2^64";
  block_.header_copy.record_chain = ~u64{0} - 8;
  EXPECT_EQ(handoff_chain_unreachable_link(block_), ~u64{0} - 8) << "the head itself";
}

TEST(image_info, block_bytes) {
  u8 bytes[sizeof(image_info_block)];
  std::memcpy(bytes, &image_info_block_value, sizeof bytes);
  const u8 expected[16] = {'V', 'k', 'N', 'e', 0x10, 0, 0, 0, 0x10, 0, 0, 0, 0x0a, 0, 0, 0x80};
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof expected));
}

}  // namespace
}  // namespace boot
