// Slot areas from offered memory ranges: clipping, cutting around avoided
// ranges and records, immovable memory, 1 GiB pages held back, the full
// table, and a brute-force model of the slot set over random maps.
#include "boot/decompressor/placement_regions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "tests/decompressor/placement_model.h"
#include "tests/support/block_builder.h"
#include "tests/support/runtime_fixture.h"

namespace boot {
namespace {

constexpr u64 KiB = 1024;
constexpr u64 MiB = 1024 * KiB;
constexpr u64 GiB = 1024 * MiB;
// The largest 64-bit value. Used as a size it makes start + size wrap for a nonzero start: {1 GiB,
// top} would end at 1 GiB - 1, below its own start, unless the sum is saturated.
constexpr u64 top = ~u64{0};

// Test copy of one slot area: count image starts 2 MiB apart, the first at address. The equality
// lets whole tables be compared as vectors, order included.
struct area {
  u64 address;
  u64 count;
  bool operator==(const area& o) const { return address == o.address && count == o.count; }
};

// Lets a failed comparison print areas in readable form. The stream is switched back to decimal
// for the count, so hex does not leak into what follows.
std::ostream& operator<<(std::ostream& os, const area& a) {
  return os << "{0x" << std::hex << a.address << ", " << std::dec << a.count << "}";
}

// Reads only the first slot_area_count entries, in table order. Entries beyond that count are no
// part of the result, whatever they hold.
std::vector<area> stored_areas() {
  std::vector<area> areas;
  for (u32 i = 0; i < slot_area_count; ++i) areas.push_back({slot_areas[i].address, slot_areas[i].count});
  return areas;
}

class placement_regions_test : public test::runtime_test {
 protected:
  void SetUp() override {
    test::runtime_test::SetUp();
    block_ = test::zeroed_block();
    // A raw pointer into the block the fixture owns. The record chain is walked from here, so
    // tests that call reset_runtime_state set the pointer again afterwards.
    current_handoff_block = block_.get();
    placement_limit = placement_model::limit_4level;
    // Cleared by hand, so that a test starts without regions from an earlier one. The loops over
    // random maps do the same after each reset.
    for (mem_range& r : immovable_regions) r = mem_range{};
  }

  void set_avoid(std::initializer_list<mem_range> entries) {
    int i = 0;
    for (const mem_range& r : entries) placement_avoid[i++] = r;
  }

  std::unique_ptr<handoff_block> block_;
};

// ---- Carving one range -------------------------------------------------------

struct carve_case {
  const char* name;
  mem_range region;
  // Lowest address a slot may have; a range starting below it is raised to it.
  u64 minimum;
  // Bytes that must fit between a slot's start and the end of its piece.
  u64 image;
  // End below which the whole image must lie; 0 selects the 4-level limit.
  u64 limit;
  std::vector<mem_range> avoid;  // placement_avoid entries from 0
  std::vector<area> expected;
};

TEST_F(placement_regions_test, carving_table) {
  // With this image a piece of N MiB starting on a 2 MiB multiple holds 1 + (N - 74) / 2 slots:
  // one at its start, and one more for each further 2 MiB. A whole GiB gives 1 + 950 / 2 = 476,
  // the number some cases below state directly.
  const u64 img = 74 * MiB;
  // Avoided ranges are listed in no particular order, yet the pieces come out by rising address.
  // With 300..310 MiB listed before 100..101 MiB, the pieces are 16..100 (84 MiB, 6 slots),
  // 102..300 (198 MiB, 63 slots) and 310..2048 (1738 MiB, 833 slots). The second starts at 102
  // because 101 is rounded up to a multiple of 2 MiB.
  const std::vector<carve_case> cases = {
      {"whole free GiB at 512 MiB", {512 * MiB, 1 * GiB}, 512 * MiB, img, 0, {},
       {{512 * MiB, 1 + (1024 - 74) / 2}}},
      {"start not 2 MiB aligned loses the bytes up to the next multiple",
       {512 * MiB + 4 * KiB, 1 * GiB}, 16 * MiB, img, 0, {},
       {{514 * MiB, 1 + (1024 - 2 - 74) / 2}}},
      {"below the minimum is raised to it", {0, 2 * GiB}, 512 * MiB, img, 0, {},
       {{512 * MiB, 1 + (1536 - 74) / 2}}},
      {"wholly below the minimum", {0, 256 * MiB}, 512 * MiB, img, 0, {}, {}},
      {"cut at the limit", {1 * GiB, 4 * GiB}, 16 * MiB, img, 2 * GiB, {},
       {{1 * GiB, 1 + (1024 - 74) / 2}}},
      {"limit leaves less than the image", {1 * GiB, 4 * GiB}, 16 * MiB, img,
       1 * GiB + 72 * MiB, {}, {}},
      {"limit leaves exactly the image", {1 * GiB, 4 * GiB}, 16 * MiB, img,
       1 * GiB + 74 * MiB, {}, {{1 * GiB, 1}}},
      {"wholly above the limit", {8 * GiB, 1 * GiB}, 16 * MiB, img, 4 * GiB, {}, {}},
      {"range exactly the image", {64 * MiB, img}, 16 * MiB, img, 0, {}, {{64 * MiB, 1}}},
      {"range one page short of the image", {64 * MiB, img - 4 * KiB}, 16 * MiB, img, 0, {}, {}},
      {"two avoided ranges inside: pieces between them",
       {0, 2 * GiB}, 16 * MiB, img, 0,
       {{300 * MiB, 10 * MiB}, {100 * MiB, 1 * MiB}},
       {{16 * MiB, 1 + (100 - 16 - 74) / 2},
        {102 * MiB, 1 + (300 - 102 - 74) / 2},
        {310 * MiB, 1 + (2048 - 310 - 74) / 2}}},
      {"piece before the avoided range too short is dropped", {0, 1 * GiB}, 16 * MiB, img, 0,
       {{16 * MiB + img - 2 * MiB, 2 * MiB}},
       {{16 * MiB + img, 1 + (1024 - 16 - 74 - 74) / 2}}},
      {"piece before the avoided range exactly the image is kept", {0, 1 * GiB}, 16 * MiB, img, 0,
       {{16 * MiB + img, 2 * MiB}},
       {{16 * MiB, 1}, {16 * MiB + img + 2 * MiB, 1 + (1024 - 16 - 74 - 2 - 74) / 2}}},
      {"avoided range starting below s moves s to its end", {512 * MiB, 1 * GiB}, 16 * MiB, img, 0,
       {{256 * MiB, 257 * MiB}},
       {{514 * MiB, 1 + (1536 - 514 - 74) / 2}}},
      {"avoided range end not aligned: resume at the next multiple", {0, 1 * GiB}, 16 * MiB, img,
       0, {{0, 200 * MiB + 1}},
       {{202 * MiB, 1 + (1024 - 202 - 74) / 2}}},
      {"avoided range covering everything", {0, 1 * GiB}, 16 * MiB, img, 0, {{0, 2 * GiB}}, {}},
      {"same start, shorter first", {0, 1 * GiB}, 16 * MiB, img, 0,
       {{200 * MiB, 2 * MiB}, {200 * MiB, 100 * MiB}},
       {{16 * MiB, 1 + (200 - 16 - 74) / 2}, {300 * MiB, 1 + (1024 - 300 - 74) / 2}}},
      {"same start, longer first", {0, 1 * GiB}, 16 * MiB, img, 0,
       {{200 * MiB, 100 * MiB}, {200 * MiB, 2 * MiB}},
       {{16 * MiB, 1 + (200 - 16 - 74) / 2}, {300 * MiB, 1 + (1024 - 300 - 74) / 2}}},
      {"size 0 strictly inside cuts there", {0, 1 * GiB}, 16 * MiB, img, 0,
       {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {500 * MiB, 0}},
       {{16 * MiB, 1 + (500 - 16 - 74) / 2}, {500 * MiB, 1 + (1024 - 500 - 74) / 2}}},
      {"size 0 unaligned inside: resume at the next multiple", {0, 1 * GiB}, 16 * MiB, img, 0,
       {{500 * MiB + 4 * KiB, 0}},
       {{16 * MiB, 1 + (500 - 16 - 74) / 2}, {502 * MiB, 1 + (1024 - 502 - 74) / 2}}},
      {"size 0 at the range start has no effect", {512 * MiB, 1 * GiB}, 16 * MiB, img, 0,
       {{512 * MiB, 0}}, {{512 * MiB, 476}}},
      {"size 0 below the range start has no effect", {512 * MiB, 1 * GiB}, 16 * MiB, img, 0,
       {{100 * MiB, 0}}, {{512 * MiB, 476}}},
      {"size 0 at the range end has no effect", {512 * MiB, 1 * GiB}, 16 * MiB, img, 0,
       {{1536 * MiB, 0}}, {{512 * MiB, 476}}},
      {"avoided range just after the end", {512 * MiB, 1 * GiB}, 16 * MiB, img, 0,
       {{1536 * MiB, 4 * KiB}}, {{512 * MiB, 476}}},
      {"avoided range ending at the start", {512 * MiB, 1 * GiB}, 16 * MiB, img, 0,
       {{256 * MiB, 256 * MiB}}, {{512 * MiB, 476}}},
      // A loader's range that claims to run past 2^64 ends at the top (and so
      // at the limit), instead of wrapping to a small end.
      {"end past 2^64 is saturated", {1 * GiB, top}, 16 * MiB, img, 4 * GiB, {},
       {{1 * GiB, 1 + (3072 - 74) / 2}}},
      {"avoided range running past 2^64 covers the rest", {0, 4 * GiB}, 16 * MiB, img, 0,
       {{2 * GiB, top}}, {{16 * MiB, 1 + (2048 - 16 - 74) / 2}}},
      // Round-ups that would wrap past 2^64 give no slot (not one at 0).
      {"start in the last 2 MiB of the address space", {top - 1 * MiB, 1 * MiB}, 0, 2 * MiB, top,
       {}, {}},
      {"minimum in the last 2 MiB of the address space", {0, top}, top - 1 * MiB, 2 * MiB, top,
       {}, {}},
      {"avoided range ending in the last 2 MiB", {top - 64 * MiB + 1, top}, 0, 2 * MiB, top,
       {{top - 60 * MiB + 1, 59 * MiB}}, {{top - 64 * MiB + 1, 2}}},
  };
  for (const carve_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty table: areas are appended, so those of the case before would
    // otherwise show up in front.
    test::reset_runtime_state();
    current_handoff_block = block_.get();
    placement_limit = c.limit != 0 ? c.limit : placement_model::limit_4level;
    for (size_t i = 0; i < c.avoid.size(); ++i) placement_avoid[i] = c.avoid[i];

    carve_placement_region(c.region.start, c.region.size, c.minimum, c.image);

    EXPECT_EQ(stored_areas(), c.expected);
    u64 total = 0;
    for (const area& a : c.expected) total += a.count;
    // slot_total is kept apart from the table and has to agree with it. The case with two avoided
    // ranges gives 6 + 63 + 833 = 902.
    EXPECT_EQ(slot_total, total);
    for (const area& a : stored_areas()) {
      EXPECT_EQ(a.address % (2 * MiB), 0u);
      // The last slot of an area is the critical one: it starts (count - 1) * 2 MiB after the
      // first, and its whole image must still end at or below the limit.
      EXPECT_LE(a.address + (a.count - 1) * 2 * MiB + c.image, placement_limit);
    }
  }
}

// ---- Records of the chain -----------------------------------------------------

// Records and the data they name, laid out in one host buffer (so that
// their host addresses lie close together) and chained from the block.
class record_arena {
 public:
  explicit record_arena(handoff_block& block) : block_(block), bytes_(32 * 1024 * 1024) {}

  // Hands out the buffer from front to back, rounding sizes up to 16 so that later offsets stay
  // multiples of 16: 24 bytes use up 32. Nothing is given back.
  u8* reserve(u64 n) {
    u8* p = bytes_.data() + used_;
    used_ += (n + 15) & ~u64{15};
    EXPECT_LE(used_, bytes_.size());
    return p;
  }

  // Header and payload lie in one piece, so a record occupies 16 bytes plus its payload, which is
  // the size the test expects to be kept clear.
  handoff_record* add(u32 kind, const void* payload, u32 bytes) {
    return test::append_record(block_, reserve(sizeof(handoff_record) + bytes), kind, payload, bytes);
  }

 private:
  handoff_block& block_;
  // Sized once in the constructor and never grown, because records and the chain hold addresses
  // into it.
  std::vector<u8> bytes_;
  u64 used_ = 0;
};

TEST_F(placement_regions_test, records_and_external_data_are_avoided) {
  // Host addresses stand in for physical ones: offer a range around the
  // records, below the 5-level limit.
  placement_limit = placement_model::limit_5level;
  record_arena arena(*block_);
  const u8 small[8] = {};
  handoff_record* plain = arena.add(103, small, sizeof small);
  // The 3 MiB gaps are wider than the 2 MiB image used below, so no slot can touch two
  // neighbouring items. A slot lost or kept can then be blamed on one item alone.
  arena.reserve(3 * 1024 * 1024);

  // The data of this one is named elsewhere and must be kept clear too.
  u8* named_data = arena.reserve(8 * 1024);
  external_data_ref ref{};
  // An ordinary inner kind, in contrast to 0x80000000 below: here the named data has to be kept
  // clear as well as the record.
  ref.inner_kind = 1;
  ref.data_addr = ptr_to_phys(named_data);
  ref.data_bytes = 8 * 1024;
  arena.reserve(3 * 1024 * 1024);
  handoff_record* with_data = arena.add(handoff_record_kind::external_data, &ref, sizeof ref);
  arena.reserve(3 * 1024 * 1024);

  // inner kind 0x80000000: only the record itself stays clear.
  u8* unnamed_data = arena.reserve(4096);
  external_data_ref none{};
  none.inner_kind = 0x80000000u;
  none.data_addr = ptr_to_phys(unnamed_data);
  none.data_bytes = 4096;
  arena.reserve(3 * 1024 * 1024);
  handoff_record* without_data = arena.add(handoff_record_kind::external_data, &none, sizeof none);
  arena.reserve(3 * 1024 * 1024);

  // Too short to hold a reference: its own bytes are kept clear, and what
  // would be its data address is not read.
  u8* short_target = arena.reserve(4096);
  // Header and payload make 32 bytes, already a multiple of 16, so the next reservation follows
  // without padding. Code that read past the payload would therefore find a plausible address
  // there and wrongly keep short_target clear.
  u8 short_payload[16] = {1};  // inner kind 1, then the data size
  const u64 short_addr = ptr_to_phys(short_target);
  const u64 short_bytes = 4096;
  // The size goes to offset 8. The address of a whole reference would start at offset 16, which is
  // exactly where this payload ends.
  std::memcpy(short_payload + 8, &short_bytes, 8);
  arena.reserve(3 * 1024 * 1024);
  handoff_record* too_short =
      arena.add(handoff_record_kind::external_data, short_payload, sizeof short_payload);
  // Right behind it, where the data address of a whole reference would be.
  std::memcpy(arena.reserve(16), &short_addr, 8);

  // The ranges the model is told to avoid. The data behind the 0x80000000 record and behind the
  // short one is left out on purpose: slots over it must remain.
  const std::vector<mem_range> kept = {
      {ptr_to_phys(plain), 16 + sizeof small},
      {ptr_to_phys(with_data), 16 + sizeof ref},
      {ref.data_addr, ref.data_bytes},
      {ptr_to_phys(without_data), 16 + sizeof none},
      {ptr_to_phys(too_short), 16 + sizeof short_payload},
  };
  const u64 base = ptr_to_phys(plain) & ~(GiB - 1);
  // From 1 GiB below the record's GiB to 3 GiB above its start. The 32 MiB buffer thus lies inside
  // even if it crosses a GiB boundary.
  const mem_range offered{base - 1 * GiB, 4 * GiB};
  const u64 image = 2 * MiB;
  carve_placement_region(offered.start, offered.size, 16 * MiB, image);

  placement_model model;
  model.minimum = 16 * MiB;
  model.image = image;
  model.limit = placement_limit;
  model.ranges = {offered};
  model.avoid = kept;
  const std::vector<u64> code = expand_slot_areas();
  EXPECT_EQ(code, model.slots());
  // 4 GiB hold 2048 images of 2 MiB. The five kept ranges are more than 2 MiB apart, so each costs
  // at least one slot of its own, leaving 2043 at most.
  EXPECT_LE(code.size(), 2048u - 5);

  // Tells whether the image placed at some slot would lie over the address.
  auto covered = [&](u64 address) {
    for (u64 a : code)
      if (a <= address && address < a + image) return true;
    return false;
  };
  for (const mem_range& r : kept) {
    // Checking both ends is enough: the kept ranges are at most 8 KiB, so one of them can touch no
    // more than two neighbouring 2 MiB images.
    EXPECT_FALSE(covered(r.start)) << std::hex << r.start;
    EXPECT_FALSE(covered(r.start + r.size - 1)) << std::hex << r.start;
  }
  // These two addresses must still be usable. They are 3 MiB from the nearest kept range, so a
  // slot lost to a neighbour cannot hide them.
  EXPECT_TRUE(covered(ptr_to_phys(unnamed_data)));
  EXPECT_TRUE(covered(short_addr));
}

TEST_F(placement_regions_test, looping_chain_still_ends) {
  placement_limit = placement_model::limit_5level;
  // A record whose next address is itself: the walk is bounded.
  auto storage = std::make_unique<handoff_record>();
  storage->kind = 99;
  storage->payload_bytes = 0;
  storage->next_addr = ptr_to_phys(storage.get());
  // The record is made the head of the chain directly, since the helper that appends records is
  // not meant to build a loop.
  block_->header_copy.record_chain = ptr_to_phys(storage.get());
  const u64 at = ptr_to_phys(storage.get());
  carve_placement_region((at & ~(GiB - 1)), 1 * GiB, 16 * MiB, 2 * MiB);
  // 1 GiB has 512 places for a 2 MiB image and the record takes out one. Meeting the same record
  // again must not take out more.
  EXPECT_EQ(expand_slot_areas().size(), 512u - 1);
}

// ---- 1 GiB pages held back ---------------------------------------------------

struct huge_case {
  const char* name;
  // Number of 1 GiB pages to hold back, set before the call.
  u64 keep;
  mem_range region;
  u64 image;
  std::vector<area> expected;
  // What is left of that number afterwards, for ranges still to come.
  u64 keep_after;
};

// Only whole, aligned GiB inside the range can be held back, lowest first; the head before them
// and the tail after them become areas if the image fits. For [0.5, 4.5) GiB with two kept, pages
// 1 and 2 go. The head of 512 MiB gives 1 + 438 / 2 = 220 slots, and the tail from 3 GiB, 1536 MiB
// long, gives 732.
TEST_F(placement_regions_test, huge_pages_table) {
  const u64 img = 74 * MiB;
  const std::vector<huge_case> cases = {
      {"two kept from [0.5, 4.5) GiB", 2, {512 * MiB, 4 * GiB}, img,
       {{512 * MiB, 1 + (512 - 74) / 2}, {3 * GiB, 1 + (1536 - 74) / 2}}, 0},
      {"five asked, three whole pages inside: all held back", 5, {512 * MiB, 3 * GiB + 768 * MiB},
       img, {{512 * MiB, 1 + (512 - 74) / 2}, {4 * GiB, 1 + (256 - 74) / 2}}, 2},
      {"head and tail too short are dropped", 5, {1 * GiB - 64 * MiB, 3 * GiB + 128 * MiB}, img,
       {}, 2},
      {"no whole page inside: the piece is stored whole", 3, {1 * GiB + 2 * MiB, 1 * GiB - 4 * MiB},
       img, {{1 * GiB + 2 * MiB, 1 + (1024 - 4 - 74) / 2}}, 3},
      {"piece aligned at both ends, one page kept", 1, {1 * GiB, 2 * GiB}, img,
       {{2 * GiB, 1 + (1024 - 74) / 2}}, 0},
      {"head and tail exactly the image are stored", 1, {1 * GiB - img, 1 * GiB + 2 * img}, img,
       {{1 * GiB - img, 1}, {2 * GiB, 1}}, 0},
      {"head and tail one page short of the image are dropped", 1,
       {1 * GiB - img + 2 * MiB, 1 * GiB + 2 * img - 4 * MiB}, img, {}, 0},
      {"nothing kept", 0, {1 * GiB, 2 * GiB}, img, {{1 * GiB, 1 + (2048 - 74) / 2}}, 0},
  };
  for (const huge_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_runtime_state();
    current_handoff_block = block_.get();
    placement_limit = placement_model::limit_4level;
    huge_pages_to_keep = c.keep;
    // Called directly, so the cases test the page splitting alone, without clipping or avoided
    // ranges.
    store_region_slots(c.region, c.image);
    EXPECT_EQ(stored_areas(), c.expected);
    // Pages count as held back even when no area results: with five asked and three inside, 2
    // remain although head and tail are both dropped.
    EXPECT_EQ(huge_pages_to_keep, c.keep_after);
  }
}

// The number to keep is shared by successive calls and used up in the order ranges are offered: 3,
// then 1, then 0. The first range leaves no area, the second only its upper GiB with 476 slots,
// and the third is stored whole with 1 + 1974 / 2 = 988.
TEST_F(placement_regions_test, earlier_ranges_lose_their_huge_pages_first) {
  huge_pages_to_keep = 3;
  const u64 img = 74 * MiB;
  add_placement_region({1 * GiB, 2 * GiB}, 16 * MiB, img);  // both pages held back
  EXPECT_EQ(huge_pages_to_keep, 1u);
  add_placement_region({8 * GiB, 2 * GiB}, 16 * MiB, img);  // one of two
  EXPECT_EQ(huge_pages_to_keep, 0u);
  add_placement_region({16 * GiB, 2 * GiB}, 16 * MiB, img);  // whole
  EXPECT_EQ(stored_areas(), (std::vector<area>{{9 * GiB, 1 + (1024 - 74) / 2},
                                                {16 * GiB, 1 + (2048 - 74) / 2}}));
}

// ---- Immovable memory -----------------------------------------------------------

TEST_F(placement_regions_test, immovable_regions_restrict_the_range) {
  const u64 img = 2 * MiB;
  immovable_regions[0] = {6 * GiB, 1 * GiB};
  immovable_regions[1] = {1 * GiB, 1 * GiB};
  immovable_regions[2] = {1 * GiB + 512 * MiB, 2 * GiB};
  // The count switches the restriction on; with 0, as in the tests above, ranges are used as
  // offered.
  immovable_region_count = 3;

  // The range starts at 3.5 GiB, exactly where the third region ends. Ends are exclusive, so
  // touching is not overlapping.
  EXPECT_FALSE(add_placement_region({3 * GiB + 512 * MiB, 1 * GiB}, 16 * MiB, img));
  EXPECT_TRUE(stored_areas().empty()) << "a range outside every region yields nothing";

  // [1.25, 7.25) GiB meets the regions in [6, 7), [1.25, 2) and [1.5, 3.5), giving 512, 384 and
  // 1024 slots. Regions are neither sorted nor merged: the 256 slots in [1.5, 2) GiB are recorded
  // twice.
  EXPECT_FALSE(add_placement_region({1 * GiB + 256 * MiB, 6 * GiB}, 16 * MiB, img));
  // One carve per intersection, in table order.
  EXPECT_EQ(stored_areas(), (std::vector<area>{{6 * GiB, 512},
                                                {1 * GiB + 256 * MiB, 384},
                                                {1 * GiB + 512 * MiB, 1024}}));
}

// The region's end would wrap to 2 GiB - 1, below its start, and the overlap would vanish.
// Saturated, it covers the range from 2 GiB up, so the upper GiB remains with 512 slots.
TEST_F(placement_regions_test, immovable_region_running_past_the_top) {
  immovable_regions[0] = {2 * GiB, top};
  immovable_region_count = 1;
  add_placement_region({1 * GiB, 2 * GiB}, 16 * MiB, 2 * MiB);
  EXPECT_EQ(stored_areas(), (std::vector<area>{{2 * GiB, 512}}));
}

// ---- The full table -----------------------------------------------------------------

TEST_F(placement_regions_test, table_full_at_one_hundred_areas) {
  const u64 img = 2 * MiB;
  // 99 ranges of one area each.
  for (int i = 0; i < 99; ++i)
    EXPECT_FALSE(add_placement_region({u64(i + 1) * GiB, 4 * MiB}, 16 * MiB, img)) << i;
  // Fatal if wrong, because the checks below rely on the next area landing in entry 99.
  ASSERT_EQ(slot_area_count, 99u);
  // The next range would give two areas around the held-back page: its
  // head fills the table and its tail is dropped.
  huge_pages_to_keep = 1;
  // The range is [199.5, 201.5) GiB and the page at 200 GiB is held back. The head of 512 MiB
  // takes the last entry with 256 slots; the return value reports that the table is now full.
  EXPECT_TRUE(add_placement_region({200 * GiB - 512 * MiB, 2 * GiB}, 16 * MiB, img));
  EXPECT_EQ(slot_area_count, 100u);
  EXPECT_EQ(slot_areas[99].address, 200 * GiB - 512 * MiB);
  EXPECT_EQ(slot_areas[99].count, 256u);
  EXPECT_EQ(huge_pages_to_keep, 0u);
  // 99 areas of 2 slots and the last of 256 make 454. The total must stay there, or slot numbers
  // would run past the stored areas.
  const u64 total = slot_total;
  // Every later offer records nothing and reports the full table.
  EXPECT_TRUE(add_placement_region({300 * GiB, 1 * GiB}, 16 * MiB, img));
  // The inner steps are also called directly, because each has to leave a full table alone by
  // itself.
  carve_placement_region(300 * GiB, 1 * GiB, 16 * MiB, img);
  store_region_slots({300 * GiB, 1 * GiB}, img);
  EXPECT_EQ(slot_area_count, 100u);
  EXPECT_EQ(slot_total, total);

  // The route through immovable regions must report the full table too.
  immovable_regions[0] = {0, top};
  immovable_region_count = 1;
  EXPECT_TRUE(add_placement_region({400 * GiB, 1 * GiB}, 16 * MiB, img));
}

TEST_F(placement_regions_test, immovable_path_stops_when_table_fills) {
  const u64 img = 2 * MiB;
  for (int i = 0; i < 99; ++i) add_placement_region({u64(i + 1) * GiB, 4 * MiB}, 16 * MiB, img);
  immovable_regions[0] = {500 * GiB, 1 * GiB};
  immovable_regions[1] = {600 * GiB, 1 * GiB};
  immovable_region_count = 2;
  // The range covers both regions, and the first fills the last free entry. The walk has to stop
  // there: the second must neither overwrite entry 99 nor be written behind the table.
  EXPECT_TRUE(add_placement_region({0, 1024 * GiB}, 16 * MiB, img));
  EXPECT_EQ(slot_areas[99].address, 500 * GiB);
}

// ---- Slot choice ------------------------------------------------------------------------

TEST_F(placement_regions_test, slot_address_walks_the_areas) {
  // The table is filled by hand, so the lookup is tested apart from the carving. Index 5 skips 3
  // slots, then 1, and lands on number 1 of the last area: 8 GiB + 2 MiB.
  slot_areas[0] = {64 * MiB, 3};
  slot_areas[1] = {1 * GiB, 1};
  slot_areas[2] = {8 * GiB, 2};
  slot_area_count = 3;
  slot_total = 6;
  const u64 expected[] = {64 * MiB, 66 * MiB, 68 * MiB, 1 * GiB, 8 * GiB, 8 * GiB + 2 * MiB};
  for (u64 i = 0; i < 6; ++i) EXPECT_EQ(slot_address(i), expected[i]) << i;
  // An index equal to the number of slots is one too many, and 0 stands for no slot.
  EXPECT_EQ(slot_address(6), 0u);
  slot_area_count = 0;
  // slot_total still says 6 here, so the 0 must come from running out of areas.
  EXPECT_EQ(slot_address(0), 0u);
}

// ---- Against the brute-force model --------------------------------------------------

TEST_F(placement_regions_test, random_maps_match_the_model) {
  // Counts the maps compared in full, so the test cannot pass merely because most of them overflow
  // the table.
  int compared_whole = 0;
  for (u32 seed = 1; seed <= 600; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    test::reset_runtime_state();
    current_handoff_block = block_.get();
    // A map with fewer regions than the one before would otherwise leave old entries in the table.
    for (mem_range& r : immovable_regions) r = mem_range{};

    std::mt19937_64 rng(seed);
    placement_model model = placement_model::random(rng);
    placement_limit = model.limit;
    // Copies placement_avoid_count entries, so the model has to supply at least that many.
    for (int i = 0; i < placement_avoid_count; ++i) placement_avoid[i] = model.avoid[i];
    for (size_t i = 0; i < model.immovable.size(); ++i) immovable_regions[i] = model.immovable[i];
    immovable_region_count = static_cast<int>(model.immovable.size());

    bool full = false;
    for (const mem_range& r : model.ranges) {
      full = add_placement_region(r, model.minimum, model.image);
      if (full) break;
    }
    // The last return value has to match the table's state, also when the final range brings the
    // very last area.
    EXPECT_EQ(full, slot_area_count == 100u);

    const std::vector<u64> code = expand_slot_areas();
    const std::vector<u64> expected = model.slots();
    u64 total = 0;
    for (u32 i = 0; i < slot_area_count; ++i) total += slot_areas[i].count;
    EXPECT_EQ(slot_total, total);
    // The stored total, the sum of the counts and the expanded list must agree, since a slot is
    // chosen by its number.
    EXPECT_EQ(code.size(), total);
    if (slot_area_count < 100) {
      // Order matters as well as content: slot numbers depend on it.
      ASSERT_EQ(code, expected);
      ++compared_whole;
    } else {
      // A full table holds the model's slots up to where it filled.
      ASSERT_LE(code.size(), expected.size());
      ASSERT_TRUE(std::equal(code.begin(), code.end(), expected.begin()));
    }
    // A second check, on single slots, that does not depend on how the model lists them.
    for (u64 a : code) ASSERT_TRUE(model.slot_is_valid(a)) << std::hex << a;
    // The choice over all slots gives each slot in the code's order.
    for (u64 i = 0; i < code.size(); i += 1 + code.size() / 64) ASSERT_EQ(slot_address(i), code[i]);
    // One past the last slot gives 0; for a map without slots this is index 0.
    EXPECT_EQ(slot_address(code.size()), 0u);
  }
  // At most 99 of the 600 maps may have filled the table.
  EXPECT_GT(compared_whole, 500);
}

TEST_F(placement_regions_test, random_maps_with_huge_pages_stay_within_the_model) {
  for (u32 seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    test::reset_runtime_state();
    current_handoff_block = block_.get();
    for (mem_range& r : immovable_regions) r = mem_range{};
    // The factor keeps these seeds, 7919 and up, apart from the 1 to 600 used above.
    std::mt19937_64 rng(seed * 7919);
    placement_model model = placement_model::random(rng);
    placement_limit = model.limit;
    for (int i = 0; i < placement_avoid_count; ++i) placement_avoid[i] = model.avoid[i];
    for (size_t i = 0; i < model.immovable.size(); ++i) immovable_regions[i] = model.immovable[i];
    immovable_region_count = static_cast<int>(model.immovable.size());
    // 0 to 5 pages, drawn after the map so that the number does not change the map itself. With 0
    // nothing is held back.
    const u64 keep = rng() % 6;
    huge_pages_to_keep = keep;

    for (const mem_range& r : model.ranges)
      if (add_placement_region(r, model.minimum, model.image)) break;

    const std::vector<u64> code = expand_slot_areas();
    // The model knows nothing of held-back pages, so its list is an upper bound. A table that
    // fills up cuts the list short, which also leaves a subsequence.
    const std::vector<u64> expected = model.slots();
    // What is held back only removes slots, and keeps the order.
    ASSERT_TRUE(is_subsequence(code, expected));
    for (u64 a : code) ASSERT_TRUE(model.slot_is_valid(a)) << std::hex << a;
    EXPECT_LE(huge_pages_to_keep, keep);
    // If no page was held back and the table did not fill, nothing may be missing and the lists
    // must be equal.
    if (huge_pages_to_keep == keep && slot_area_count < 100) {
      EXPECT_EQ(code, expected);
    }
  }
}

}  // namespace
}  // namespace boot
