#include "boot/decompressor/placement_regions.h"

#include "boot/runtime/handoff.h"
#include "boot/runtime/placement_slots.h"
#include "boot/runtime/records.h"

namespace boot {

mem_range placement_avoid[placement_avoid_count];
u64 placement_limit;
slot_area slot_areas[slot_area_capacity];
u32 slot_area_count;
u64 slot_total;
u64 huge_pages_to_keep;
int immovable_region_count;

namespace {

// Descriptors with a data reference of this inner kind name nothing that
// has to be kept clear.
constexpr u32 external_data_inner_none = 0x80000000u;

// The end of [start, start + size). A range from a loader or the firmware
// may claim to run past the top of the address space: it then ends at the
// top, so that no comparison below sees a wrapped, small end.
u64 range_end(u64 start, u64 size) {
  u64 end = start + size;
  return end < start ? ~u64{0} : end;
}

// The lowest-starting range among everything to be avoided that overlaps
// [s, e); among equal starts the first examined wins. A range of size 0
// overlaps only when it lies strictly inside, and then cuts there.
class lowest_overlap {
 public:
  lowest_overlap(u64 s, u64 e) : s_(s), e_(e), bound_(e) {}

  void consider(u64 start, u64 size) {
    if (start < e_ && s_ < range_end(start, size) && start < bound_) {
      bound_ = start;
      found_ = true;
      best_ = mem_range{start, size};
    }
  }

  bool found() const { return found_; }
  const mem_range& best() const { return best_; }

 private:
  u64 s_;
  u64 e_;
  u64 bound_;
  bool found_ = false;
  mem_range best_{0, 0};
};

bool find_lowest_avoided(u64 s, u64 e, mem_range* avoided) {
  lowest_overlap search(s, e);
  for (const mem_range& entry : placement_avoid) search.consider(entry.start, entry.size);

  // The records hold data the kernel reads later (and, for external data,
  // name more of it elsewhere): none of it may be unpacked over.
  if (current_handoff_block != nullptr) {
    walk_handoff_records(*current_handoff_block, [&](const handoff_record& record) {
      search.consider(ptr_to_phys(&record), sizeof(handoff_record) + u64{record.payload_bytes});
      if (record.kind == handoff_record_kind::external_data &&
          record.payload_bytes >= handoff_record_min_payload(record.kind)) {
        const auto* ref = reinterpret_cast<const external_data_ref*>(record.payload);
        if (ref->inner_kind != external_data_inner_none) search.consider(ref->data_addr, ref->data_bytes);
      }
      return true;
    });
  }

  if (!search.found()) return false;
  *avoided = search.best();
  return true;
}

void append_slot_area(u64 address, u64 length, u64 image_size) {
  if (slot_area_count >= slot_area_capacity) return;
  const u64 count = aligned_slot_count(0, length - image_size, slot_alignment);
  slot_areas[slot_area_count] = slot_area{address, count};
  ++slot_area_count;
  slot_total += count;
}

}  // namespace

bool add_placement_region(mem_range region, u64 minimum, u64 image_size) {
  if (immovable_region_count == 0) {
    carve_placement_region(region.start, region.size, minimum, image_size);
    return slot_area_count >= slot_area_capacity;
  }

  const u64 region_end = range_end(region.start, region.size);
  const int count = immovable_region_count > immovable_region_capacity ? immovable_region_capacity
                                                                        : immovable_region_count;
  for (int i = 0; i < count; ++i) {
    const mem_range& entry = immovable_regions[i];
    const u64 entry_end = range_end(entry.start, entry.size);
    if (!(entry.start < region_end && region.start < entry_end)) continue;
    const u64 start = max_u64(region.start, entry.start);
    const u64 end = min_u64(region_end, entry_end);
    carve_placement_region(start, end - start, minimum, image_size);
    if (slot_area_count >= slot_area_capacity) return true;
  }
  return false;
}

void carve_placement_region(u64 start, u64 size, u64 minimum, u64 image_size) {
  if (slot_area_count >= slot_area_capacity) return;

  u64 s = max_u64(start, minimum);
  const u64 e = min_u64(range_end(start, size), placement_limit);
  for (;;) {
    if (!align_up_within(s, slot_alignment, &s)) return;
    if (s > e || e - s < image_size) return;

    mem_range avoided;
    if (!find_lowest_avoided(s, e, &avoided)) {
      store_region_slots(mem_range{s, e - s}, image_size);
      return;
    }
    if (avoided.start >= s + image_size) store_region_slots(mem_range{s, avoided.start - s}, image_size);

    // The avoided range reaches beyond s (it overlaps), so every pass moves
    // s up and the loop ends.
    s = range_end(avoided.start, avoided.size);
    if (slot_area_count >= slot_area_capacity) return;
  }
}

void store_region_slots(mem_range region, u64 image_size) {
  const u64 p = region.start;
  const u64 q = range_end(p, region.size);

  u64 g0;
  if (huge_pages_to_keep == 0 || !align_up_within(p, huge_page_bytes, &g0)) {
    append_slot_area(p, region.size, image_size);
    return;
  }
  u64 g1 = align_down(q, huge_page_bytes);
  if (g0 >= g1) {
    append_slot_area(p, region.size, image_size);
    return;
  }

  if (g0 >= p + image_size) append_slot_area(p, g0 - p, image_size);

  const u64 pages = (g1 - g0) / huge_page_bytes;
  if (pages > huge_pages_to_keep) {
    g1 = g0 + huge_pages_to_keep * huge_page_bytes;
    huge_pages_to_keep = 0;
  } else {
    huge_pages_to_keep -= pages;
  }

  if (q >= g1 + image_size) append_slot_area(g1, q - g1, image_size);
}

u64 slot_address(u64 index) {
  for (u32 i = 0; i < slot_area_count && i < slot_area_capacity; ++i) {
    if (index < slot_areas[i].count) return slot_areas[i].address + index * slot_alignment;
    index -= slot_areas[i].count;
  }
  return 0;
}

}  // namespace boot
