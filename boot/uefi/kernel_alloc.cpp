#include "boot/uefi/kernel_alloc.h"

#include "boot/runtime/placement_slots.h"

namespace boot {

namespace {

constexpr u64 page_bytes = x86::paging::page_4k_bytes;
constexpr u64 all_ones = ~u64{0};

// The snapshot's own VirtualStart fields hold the slot counts between the
// passes. The stride is the firmware's and need not keep the field aligned.
u64 slot_count_address(const efi_memory_map_view& map, u64 index) {
  return map.address_of(index) + offsetof(efi_memory_descriptor, virtual_start);
}

bool is_more_reliable(const efi_memory_descriptor& d) { return (d.attribute & efi_memory_more_reliable) != 0; }

// The inclusive last byte of the descriptor's memory; false for a descriptor
// without pages. One that runs past the top of the address space ends there.
bool last_byte_of(const efi_memory_descriptor& d, u64* last) {
  if (d.number_of_pages == 0) return false;
  const efi_descriptor_extent extent = efi_descriptor_capped(d);
  *last = extent.capped ? all_ones : d.physical_start + (extent.bytes - 1);
  return true;
}

// The lowest aligned start at or above both the descriptor and the minimum;
// false when none lies inside the address space.
bool first_start_of(const efi_memory_descriptor& d, const kernel_slot_window& w, u64* first) {
  return align_up_within(d.physical_start > w.minimum ? d.physical_start : w.minimum, w.alignment, first);
}

}  // namespace

bool kernel_slot_window_for(const kernel_slot_request& request, kernel_slot_window* window) {
  if (request.size == 0 || request.size > all_ones - (page_bytes - 1)) return false;
  const u64 alignment = request.alignment < page_bytes ? page_bytes : request.alignment;
  if ((alignment & (alignment - 1)) != 0) return false;
  window->bytes = (request.size + page_bytes - 1) & ~(page_bytes - 1);
  window->alignment = alignment;
  window->minimum = request.minimum == 0 ? alignment : request.minimum;
  window->maximum = request.maximum;
  window->honour_specific_purpose = request.honour_specific_purpose;
  return true;
}

u64 descriptor_slot_count(const efi_memory_descriptor& d, const kernel_slot_window& w) {
  if (!efi_usable_conventional(d, w.honour_specific_purpose)) return 0;

  u64 end;
  if (!last_byte_of(d, &end)) return 0;
  if (end > w.maximum) end = w.maximum;
  if (end < w.bytes) return 0;

  u64 first;
  if (!first_start_of(d, w, &first)) return 0;
  // The highest start whose last byte is still at or below end.
  return aligned_slot_count(first, align_down(end - w.bytes + 1, w.alignment), w.alignment);
}

kernel_slot_totals count_kernel_slots(const efi_memory_map_view& map, const kernel_slot_window& window) {
  kernel_slot_totals totals{0, 0};
  const u64 count = map.count();
  for (u64 i = 0; i < count; ++i) {
    const efi_memory_descriptor d = map.at(i);
    // Every descriptor gets its count, none included: the second pass reads
    // them all back, and the firmware's VirtualStart is no count.
    const u64 slots = descriptor_slot_count(d, window);
    store_u64(phys_to_ptr<void>(slot_count_address(map, i)), slots);
    totals.all += slots;
    if (is_more_reliable(d)) totals.reliable += slots;
  }
  return totals;
}

bool pick_kernel_slot(const efi_memory_map_view& map, const kernel_slot_window& window,
                      const kernel_slot_totals& totals, u32 random, u64* address) {
  const bool reliable_only = totals.reliable != 0;
  const u64 total = reliable_only ? totals.reliable : totals.all;
  if (total == 0) return false;
  u64 target = scale_random_u32(random, total);

  const u64 count = map.count();
  for (u64 i = 0; i < count; ++i) {
    const efi_memory_descriptor d = map.at(i);
    if (reliable_only && !is_more_reliable(d)) continue;
    const u64 slots = load_u64(phys_to_ptr<const void>(slot_count_address(map, i)));
    if (target >= slots) {
      target -= slots;
      continue;
    }
    u64 first;
    if (!first_start_of(d, window, &first)) return false;
    *address = first + target * window.alignment;
    return true;
  }
  return false;
}

efi_status choose_kernel_slot(const efi_memory_map_view& map, const kernel_slot_request& request, u32 random,
                              kernel_slot* slot) {
  kernel_slot_window window;
  if (!kernel_slot_window_for(request, &window)) return efi_status_64::invalid_parameter;
  const kernel_slot_totals totals = count_kernel_slots(map, window);
  u64 address;
  if (!pick_kernel_slot(map, window, totals, random, &address))
    return efi_status_64::out_of_resources;
  slot->address = address;
  slot->pages = window.bytes / page_bytes;
  return efi_status_64::success;
}

}  // namespace boot
