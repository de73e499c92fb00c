// The kernel's slot choice over a firmware memory map snapshot, against the
// worked figures of a plain PC map and against a brute-force model that
// tries every aligned address of every descriptor one by one.
#include "boot/uefi/kernel_alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace boot {
namespace {

constexpr u64 MiB = 0x100000, GiB = 0x40000000;
constexpr u64 all_ones = ~u64{0};
// What the boot flow asks with this image's build constants.
constexpr u64 kernel_size = 0x4a00000;

struct region {
  u32 type;
  u64 start;
  u64 pages;
  u64 attribute = 0;
  u64 virtual_start = 0x5a5a5a5a5a5a5a5aull;  // whatever the firmware left there
};

region conventional(u64 start, u64 end, u64 attribute = 0) {
  return {efi_conventional_memory, start, (end - start) / 0x1000, attribute};
}

// A snapshot's descriptor bytes, at the firmware's stride (which may exceed
// the layout and need not keep the fields aligned).
struct snapshot {
  explicit snapshot(const std::vector<region>& regions, u64 stride = sizeof(efi_memory_descriptor))
      : stride(stride), bytes(regions.size() * stride, 0xcc) {
    for (size_t i = 0; i < regions.size(); ++i) {
      efi_memory_descriptor d{};
      d.type = regions[i].type;
      d.physical_start = regions[i].start;
      d.virtual_start = regions[i].virtual_start;
      d.number_of_pages = regions[i].pages;
      d.attribute = regions[i].attribute;
      std::memcpy(bytes.data() + i * stride, &d, sizeof d);
    }
  }
  efi_memory_descriptor at(size_t i) const {
    efi_memory_descriptor d;
    std::memcpy(&d, bytes.data() + i * stride, sizeof d);
    return d;
  }
  u64 stride;
  std::vector<u8> bytes;
};

// The snapshot's bytes as the map the choice reads: `bytes` of them at the
// stride `stride`.
efi_memory_map_view view(std::vector<u8>& map, u64 bytes, u64 stride) {
  return {ptr_to_phys(map.data()), bytes, stride};
}

kernel_slot_request kernel_request(u64 maximum, bool honour_sp = true) {
  return {kernel_size, kernel_alloc_alignment, kernel_alloc_minimum, maximum, honour_sp};
}

kernel_slot_window window_of(const kernel_slot_request& request) {
  kernel_slot_window w{};
  EXPECT_TRUE(kernel_slot_window_for(request, &w));
  return w;
}

// ---- The model ----------------------------------------------------------------

// Every slot in map order, each address tried by itself: aligned, at or
// above the minimum, inside the descriptor's memory (which ends at the top
// of the address space at the latest) and ending at or below the maximum.
struct slot_model {
  std::vector<std::vector<u64>> per_descriptor;
  std::vector<u64> reliable, all;

  slot_model(const std::vector<region>& regions, const kernel_slot_request& r) {
    const u64 align = r.alignment < 0x1000 ? 0x1000 : r.alignment;
    const u64 minimum = r.minimum == 0 ? align : r.minimum;
    const u64 bytes = (r.size + 0xfff) & ~u64{0xfff};
    for (const region& d : regions) {
      std::vector<u64> slots;
      const bool counts = d.type == efi_conventional_memory && (d.attribute & efi_memory_hot_pluggable) == 0 &&
                          !(r.honour_specific_purpose && (d.attribute & efi_memory_sp) != 0);
      if (counts && d.pages != 0) {
        const unsigned __int128 end = std::min<unsigned __int128>(
            static_cast<unsigned __int128>(d.start) + static_cast<unsigned __int128>(d.pages) * 0x1000,
            static_cast<unsigned __int128>(all_ones) + 1);
        // Candidates from the first aligned address at or above the
        // descriptor's start.
        for (unsigned __int128 a = (static_cast<unsigned __int128>(d.start) + align - 1) / align * align;
             a + bytes <= end; a += align) {
          if (a < minimum || a + bytes - 1 > r.maximum) continue;
          slots.push_back(static_cast<u64>(a));
        }
      }
      for (u64 a : slots) {
        all.push_back(a);
        if ((d.attribute & efi_memory_more_reliable) != 0) reliable.push_back(a);
      }
      per_descriptor.push_back(slots);
    }
  }

  const std::vector<u64>& eligible() const { return reliable.empty() ? all : reliable; }
  bool has_slot() const { return !all.empty(); }
  u64 chosen(u32 random) const {
    const auto& e = eligible();
    return e[static_cast<size_t>((static_cast<unsigned __int128>(random) * e.size()) >> 32)];
  }
};

// ---- Worked figures -----------------------------------------------------------------

// A PC's map: low memory, a hole, RAM to 2.5 GiB, reserved space below 4 GiB
// and 1 GiB of RAM above it.
std::vector<region> pc_map() {
  return {
      {efi_boot_services_data, 0x0, 0xa0},
      conventional(0x100000, 0xa0000000),
      {efi_reserved_memory, 0xa0000000, 0x60000},
      conventional(0x100000000, 0x140000000),
  };
}

TEST(kernel_alloc, a_pc_map_offers_its_slots_in_both_regions) {
  snapshot s(pc_map());
  const kernel_slot_window w = window_of(kernel_request(all_ones));
  EXPECT_EQ(w.bytes, kernel_size);
  EXPECT_EQ(descriptor_slot_count(s.at(1), w), 1236u);
  EXPECT_EQ(descriptor_slot_count(s.at(3), w), 476u);
  const kernel_slot_totals t = count_kernel_slots(view(s.bytes, s.bytes.size(), s.stride), w);
  EXPECT_EQ(t.all, 1712u);
  EXPECT_EQ(t.reliable, 0u);
  // The counts are kept in the snapshot, and a descriptor without a slot
  // holds 0 there, not what the firmware left.
  EXPECT_EQ(s.at(0).virtual_start, 0u);
  EXPECT_EQ(s.at(1).virtual_start, 1236u);
  EXPECT_EQ(s.at(2).virtual_start, 0u);
  EXPECT_EQ(s.at(3).virtual_start, 476u);
}

struct pick_case {
  const char* name;
  u32 random;
  u64 maximum;
  u64 address;
};

const pick_case pc_map_picks[] = {
    {"random_0_takes_the_first_slot", 0, all_ones, 0x1000000},
    {"all_ones_takes_the_last_slot", 0xffffffff, all_ones, 0x13b600000},
    // target 1235 of 1712: the last slot of the first region.
    {"last_slot_below_4g", 0xb8ac5000, all_ones, 0x9b600000},
    // target 1236: the first slot of the second region.
    {"first_slot_above_4g", 0xb8d30000, all_ones, 0x100000000},
    {"32bit_firmware_first", 0, 0xffffffff, 0x1000000},
    {"32bit_firmware_last_stays_below_4g", 0xffffffff, 0xffffffff, 0x9b600000},
};

class pc_map_pick : public ::testing::TestWithParam<pick_case> {};

TEST_P(pc_map_pick, chooses_the_expected_address) {
  const pick_case& c = GetParam();
  snapshot s(pc_map());
  kernel_slot slot{0x1111, 0x2222};
  ASSERT_EQ(choose_kernel_slot(view(s.bytes, s.bytes.size(), s.stride), kernel_request(c.maximum), c.random,
                               &slot),
            efi_status_64::success);
  EXPECT_EQ(slot.address, c.address);
  EXPECT_EQ(slot.pages, kernel_size / 0x1000);
}

INSTANTIATE_TEST_SUITE_P(all, pc_map_pick, ::testing::ValuesIn(pc_map_picks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(kernel_alloc, on_32bit_firmware_memory_above_4g_offers_nothing) {
  snapshot s(pc_map());
  const kernel_slot_window w = window_of(kernel_request(kernel_alloc_maximum(false)));
  EXPECT_EQ(kernel_alloc_maximum(false), 0xffffffffu);
  EXPECT_EQ(kernel_alloc_maximum(true), all_ones);
  EXPECT_EQ(descriptor_slot_count(s.at(1), w), 1236u);
  EXPECT_EQ(descriptor_slot_count(s.at(3), w), 0u);
}

TEST(kernel_alloc, more_reliable_memory_is_used_alone_when_it_offers_a_slot) {
  std::vector<region> map = pc_map();
  map.push_back(conventional(0x200000000, 0x200000000 + kernel_size + 0x200000, efi_memory_more_reliable));
  for (u32 random : {0u, 0x7fffffffu, 0xffffffffu}) {
    snapshot s(map);
    kernel_slot slot{};
    ASSERT_EQ(choose_kernel_slot(view(s.bytes, s.bytes.size(), s.stride), kernel_request(all_ones), random, &slot),
              efi_status_64::success);
    EXPECT_EQ(slot.address, random < 0x80000000u ? 0x200000000u : 0x200200000u) << random;
  }
}

TEST(kernel_alloc, more_reliable_memory_too_small_for_a_slot_changes_nothing) {
  std::vector<region> map = pc_map();
  map.insert(map.begin(), conventional(0x200000000, 0x200000000 + kernel_size - 0x1000, efi_memory_more_reliable));
  snapshot s(map);
  kernel_slot slot{};
  ASSERT_EQ(choose_kernel_slot(view(s.bytes, s.bytes.size(), s.stride), kernel_request(all_ones), 0xffffffff, &slot),
            efi_status_64::success);
  EXPECT_EQ(slot.address, 0x13b600000u);
}

TEST(kernel_alloc, hot_pluggable_never_counts_and_specific_purpose_only_when_not_kept_apart) {
  const std::vector<region> map = {
      conventional(0x40000000, 0x80000000, efi_memory_hot_pluggable),
      conventional(0x80000000, 0xc0000000, efi_memory_sp),
      conventional(0x100000000, 0x140000000, efi_memory_hot_pluggable | efi_memory_sp),
  };
  for (bool honour : {true, false}) {
    snapshot s(map);
    const kernel_slot_window w = window_of(kernel_request(all_ones, honour));
    EXPECT_EQ(descriptor_slot_count(s.at(0), w), 0u);
    EXPECT_EQ(descriptor_slot_count(s.at(1), w), honour ? 0u : (GiB - kernel_size) / 0x200000 + 1);
    EXPECT_EQ(descriptor_slot_count(s.at(2), w), 0u);
    kernel_slot slot{};
    const efi_status status =
        choose_kernel_slot(view(s.bytes, s.bytes.size(), s.stride), kernel_request(all_ones, honour), 0, &slot);
    if (honour) {
      EXPECT_EQ(status, efi_status_64::out_of_resources);
    } else {
      EXPECT_EQ(status, efi_status_64::success);
      EXPECT_EQ(slot.address, 0x80000000u);
    }
  }
}

TEST(kernel_alloc, a_region_of_exactly_the_size_has_one_slot) {
  const kernel_slot_window w = window_of(kernel_request(all_ones));
  snapshot exact({conventional(0x3000000, 0x3000000 + kernel_size)});
  EXPECT_EQ(descriptor_slot_count(exact.at(0), w), 1u);
  snapshot short_by_a_page({conventional(0x3000000, 0x3000000 + kernel_size - 0x1000)});
  EXPECT_EQ(descriptor_slot_count(short_by_a_page.at(0), w), 0u);
  snapshot misaligned({conventional(0x3001000, 0x3001000 + kernel_size)});
  EXPECT_EQ(descriptor_slot_count(misaligned.at(0), w), 0u);
  snapshot below_minimum({conventional(0xe00000, 0xe00000 + kernel_size)});
  EXPECT_EQ(descriptor_slot_count(below_minimum.at(0), w), 0u);
}

TEST(kernel_alloc, memory_at_the_top_of_the_address_space) {
  const kernel_slot_request request{0x200000, 0x200000, 0x1000000, all_ones, true};
  const kernel_slot_window w = window_of(request);
  // The last 8 MiB: four slots, the last ending on the address space's last byte.
  snapshot top({{efi_conventional_memory, all_ones - 8 * MiB + 1, 8 * MiB / 0x1000}});
  EXPECT_EQ(descriptor_slot_count(top.at(0), w), 4u);
  kernel_slot slot{};
  ASSERT_EQ(choose_kernel_slot(view(top.bytes, top.bytes.size(), top.stride), request, 0xffffffff, &slot),
            efi_status_64::success);
  EXPECT_EQ(slot.address, all_ones - 2 * MiB + 1);
  // A descriptor that claims to run past the top ends there.
  snapshot wraps({{efi_conventional_memory, all_ones - 8 * MiB + 1, 1ull << 52}});
  EXPECT_EQ(descriptor_slot_count(wraps.at(0), w), 4u);
  snapshot no_pages({{efi_conventional_memory, 0x40000000, 0}});
  EXPECT_EQ(descriptor_slot_count(no_pages.at(0), w), 0u);
  snapshot from_zero_no_pages({{efi_conventional_memory, 0, 0}});
  EXPECT_EQ(descriptor_slot_count(from_zero_no_pages.at(0), w), 0u);
}

TEST(kernel_alloc, small_alignment_and_zero_minimum_are_made_exact) {
  kernel_slot_window w{};
  ASSERT_TRUE(kernel_slot_window_for({1, 16, 0, all_ones, true}, &w));
  EXPECT_EQ(w.bytes, 0x1000u);
  EXPECT_EQ(w.alignment, 0x1000u);
  EXPECT_EQ(w.minimum, 0x1000u);
  ASSERT_TRUE(kernel_slot_window_for({0x1001, 0x10000, 0, 5, false}, &w));
  EXPECT_EQ(w.bytes, 0x2000u);
  EXPECT_EQ(w.minimum, 0x10000u);
  EXPECT_EQ(w.maximum, 5u);
  EXPECT_FALSE(w.honour_specific_purpose);
  // Page 0 is never offered, however the map describes it.
  snapshot s({conventional(0, 0x3000)});
  kernel_slot slot{};
  ASSERT_EQ(choose_kernel_slot(view(s.bytes, s.bytes.size(), s.stride), {0x1000, 0, 0, all_ones, true}, 0, &slot),
            efi_status_64::success);
  EXPECT_EQ(slot.address, 0x1000u);
  EXPECT_EQ(slot.pages, 1u);
}

TEST(kernel_alloc, requests_that_name_no_slot_are_refused) {
  kernel_slot_window w{};
  EXPECT_FALSE(kernel_slot_window_for({0, 0x200000, 0, all_ones, true}, &w));
  EXPECT_FALSE(kernel_slot_window_for({all_ones - 0xffe, 0x200000, 0, all_ones, true}, &w));
  EXPECT_TRUE(kernel_slot_window_for({all_ones - 0xfff, 0x200000, 0, all_ones, true}, &w));
  EXPECT_FALSE(kernel_slot_window_for({0x1000, 0x3000, 0, all_ones, true}, &w));
  snapshot s(pc_map());
  kernel_slot slot{7, 7};
  EXPECT_EQ(choose_kernel_slot(view(s.bytes, s.bytes.size(), s.stride), {0, 0x200000, 0, all_ones, true}, 0, &slot),
            efi_status_64::invalid_parameter);
  EXPECT_EQ(slot.address, 7u);
  EXPECT_EQ(slot.pages, 7u);
}

TEST(kernel_alloc, no_slot_is_out_of_resources_and_leaves_the_slot_unwritten) {
  snapshot s({{efi_boot_services_code, 0x1000000, 0x10000}, conventional(0x1000000, 0x2000000)});
  kernel_slot slot{7, 7};
  EXPECT_EQ(choose_kernel_slot(view(s.bytes, s.bytes.size(), s.stride), kernel_request(all_ones), 0, &slot),
            efi_status_64::out_of_resources);
  EXPECT_EQ(slot.address, 7u);
  EXPECT_EQ(s.at(0).virtual_start, 0u);
  EXPECT_EQ(s.at(1).virtual_start, 0u);
  // An empty map.
  EXPECT_EQ(choose_kernel_slot(view(s.bytes, 0, s.stride), kernel_request(all_ones), 0, &slot),
            efi_status_64::out_of_resources);
}

// Counts the firmware left in VirtualStart must not steer the choice: were
// they read, the huge numbers here would swallow every target.
TEST(kernel_alloc, virtual_start_of_descriptors_without_slots_is_never_taken_for_a_count) {
  std::vector<region> map = pc_map();
  for (region& r : map) r.virtual_start = 0xffffffffffff;
  map.insert(map.begin(), region{efi_runtime_services_code, 0x90000000, 0x100, 0, 0x7fffffffffff});
  map.insert(map.begin(), region{efi_conventional_memory, 0x800000, 0x100, efi_memory_hot_pluggable, 1u << 30});
  const slot_model model(map, kernel_request(all_ones));
  for (u32 random : {0u, 1u, 0x12345678u, 0x80000000u, 0xffffffffu}) {
    snapshot s(map);
    kernel_slot slot{};
    ASSERT_EQ(choose_kernel_slot(view(s.bytes, s.bytes.size(), s.stride), kernel_request(all_ones), random, &slot),
              efi_status_64::success);
    EXPECT_EQ(slot.address, model.chosen(random)) << random;
  }
}

// A descriptor size of 0 or below the layout describes no descriptor: the
// map then offers nothing, and nothing past its bytes is read (the buffers
// here are exactly as long as stated, under the address sanitizer).
TEST(kernel_alloc, a_descriptor_size_below_the_layout_fails_cleanly) {
  for (u64 size : {u64{0}, u64{8}, u64{39}}) {
    snapshot s({conventional(0x1000000, 0x20000000), conventional(0x40000000, 0x80000000)});
    const std::vector<u8> before = s.bytes;
    kernel_slot slot{7, 7};
    EXPECT_EQ(choose_kernel_slot(view(s.bytes, s.bytes.size(), size), kernel_request(all_ones), 0, &slot),
              efi_status_64::out_of_resources)
        << size;
    EXPECT_EQ(slot.address, 7u);
    EXPECT_EQ(s.bytes, before) << size;
  }
}

// A stride above the layout, odd and unaligned, and a trailing partial
// descriptor that is not read.
TEST(kernel_alloc, the_firmware_stride_is_followed) {
  const std::vector<region> map = {conventional(0x1000000, 0x8000000), conventional(0x10000000, 0x20000000)};
  for (u64 stride : {u64{40}, u64{48}, u64{53}, u64{136}}) {
    snapshot s(map, stride);
    s.bytes.resize(s.bytes.size() + 30, 0xee);  // a partial third descriptor
    const slot_model model(map, kernel_request(all_ones));
    for (u32 random : {0u, 0x40000000u, 0xffffffffu}) {
      kernel_slot slot{};
      ASSERT_EQ(
          choose_kernel_slot(view(s.bytes, s.bytes.size(), s.stride), kernel_request(all_ones), random, &slot),
          efi_status_64::success);
      EXPECT_EQ(slot.address, model.chosen(random)) << stride << " " << random;
    }
    EXPECT_EQ(s.at(0).virtual_start, model.per_descriptor[0].size());
    EXPECT_EQ(s.at(1).virtual_start, model.per_descriptor[1].size());
    EXPECT_EQ(s.bytes.back(), 0xee);
  }
}

// ---- Against the model -----------------------------------------------------------

// A random map within the first 64 GiB (a few descriptors reach the top of
// the address space or claim to run past it), random attributes and types,
// and a random request; the alignment keeps the slot lists short enough to
// enumerate.
struct random_case {
  std::vector<region> map;
  kernel_slot_request request;
};

random_case make_random_case(std::mt19937_64& rng) {
  auto pick = [&](u64 n) { return n == 0 ? 0 : rng() % n; };
  random_case c;
  static const u64 alignments[] = {0, 0x800, 0x1000, 0x10000, 0x200000, 0x200000, 0x1000000, GiB};
  c.request.alignment = alignments[pick(std::size(alignments))];
  const u64 align = c.request.alignment < 0x1000 ? 0x1000 : c.request.alignment;
  // Keep each descriptor to at most a few thousand candidates.
  const u64 span = align * 4096;
  c.request.size = 1 + pick(pick(2) ? 4 * align : 64 * MiB);
  switch (pick(4)) {
    case 0: c.request.minimum = 0; break;
    case 1: c.request.minimum = 16 * MiB; break;
    default: c.request.minimum = pick(4 * GiB); break;
  }
  switch (pick(4)) {
    case 0: c.request.maximum = 0xffffffff; break;
    case 1: c.request.maximum = pick(64 * GiB); break;
    default: c.request.maximum = all_ones; break;
  }
  c.request.honour_specific_purpose = pick(2) != 0;

  const u64 count = pick(10);
  for (u64 i = 0; i < count; ++i) {
    region r{};
    static const u32 types[] = {efi_conventional_memory, efi_conventional_memory, efi_conventional_memory,
                                efi_loader_data, efi_boot_services_code, efi_reserved_memory};
    r.type = types[pick(std::size(types))];
    const u64 max_pages = std::min<u64>(span, 64 * GiB) / 0x1000;
    r.pages = pick(8) == 0 ? pick(3) : 1 + pick(max_pages);
    switch (pick(8)) {
      case 0: r.start = pick(64 * GiB / align) * align; break;            // aligned
      case 1: r.start = all_ones - r.pages * 0x1000 + 1; break;           // ends at the top
      case 2: r.start = all_ones - pick(span) * 0x1000 + 1; break;       // may run past it
      case 3: r.start = c.request.minimum - pick(3) * align; break;        // near the minimum
      case 4: r.start = c.request.maximum - r.pages * 0x1000 + pick(3) * 0x1000; break;  // near the maximum
      default: r.start = pick(64 * GiB / 0x1000) * 0x1000; break;
    }
    static const u64 attributes[] = {efi_memory_more_reliable, efi_memory_sp, efi_memory_hot_pluggable,
                                     efi_memory_wb, efi_memory_runtime};
    for (u64 a : attributes)
      if (pick(6) == 0) r.attribute |= a;
    r.virtual_start = pick(2) ? rng() : 0;
    c.map.push_back(r);
  }
  return c;
}

TEST(kernel_alloc_model, random_maps_choose_what_the_model_chooses) {
  std::mt19937_64 rng(0x6b616c6c6f63ull);
  int with_slots = 0, reliable_used = 0;
  for (int round = 0; round < 3000; ++round) {
    const random_case c = make_random_case(rng);
    const slot_model model(c.map, c.request);
    const u32 randoms[] = {0, 0xffffffff, static_cast<u32>(rng()), static_cast<u32>(rng())};
    for (u32 random : randoms) {
      snapshot s(c.map, 40 + 8 * (rng() % 3));
      kernel_slot slot{1, 1};
      const efi_status status =
          choose_kernel_slot(view(s.bytes, s.bytes.size(), s.stride), c.request, random, &slot);
      ASSERT_EQ(status == efi_status_64::success, model.has_slot()) << "round " << round;
      for (size_t i = 0; i < c.map.size(); ++i)
        ASSERT_EQ(s.at(i).virtual_start, model.per_descriptor[i].size()) << "round " << round << " descriptor " << i;
      if (!model.has_slot()) {
        EXPECT_EQ(status, efi_status_64::out_of_resources);
        EXPECT_EQ(slot.address, 1u);
        continue;
      }
      ASSERT_EQ(slot.address, model.chosen(random)) << "round " << round << " random " << random;
      EXPECT_EQ(slot.pages, (c.request.size + 0xfff) / 0x1000);
    }
    if (model.has_slot()) ++with_slots;
    if (!model.reliable.empty()) ++reliable_used;
  }
  // The generator reaches both kinds of maps often.
  EXPECT_GT(with_slots, 1000);
  EXPECT_GT(reliable_used, 100);
}

// Each slot is reached by a run of random values of 2^32 / total: the
// smallest value that chooses slot k chooses it, and the value just below
// chooses slot k - 1 (the map's overlapping descriptors make the same
// address appear twice, so slots are compared by position).
TEST(kernel_alloc_model, every_slot_is_reached_at_its_exact_boundary) {
  std::mt19937_64 rng(0x6d6f6e6fu);
  int checked = 0;
  for (int round = 0; round < 300; ++round) {
    const random_case c = make_random_case(rng);
    const slot_model model(c.map, c.request);
    if (!model.has_slot()) continue;
    const auto& eligible = model.eligible();
    const u64 n = eligible.size();
    for (u64 k = 0; k < n; k += 1 + n / 40) {
      // ceil(k x 2^32 / n)
      const u64 boundary = ((k << 32) + n - 1) / n;
      for (u64 random : {boundary, boundary - 1}) {
        if (random > 0xffffffff) continue;
        const u64 expected = random == boundary ? k : k - 1;
        snapshot s(c.map);
        kernel_slot slot{};
        ASSERT_EQ(choose_kernel_slot(view(s.bytes, s.bytes.size(), s.stride), c.request, static_cast<u32>(random),
                                     &slot),
                  efi_status_64::success);
        ASSERT_EQ(slot.address, eligible[expected]) << "round " << round << " slot " << k << " of " << n;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

}  // namespace
}  // namespace boot
