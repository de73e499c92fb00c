#include "boot/uefi/kernel_alloc.h"

namespace boot {

namespace {

constexpr u64 page_bytes = x86::paging::page_4k_bytes;
constexpr u64 all_ones = ~u64{0};

// A descriptor of the snapshot. The stride is the firmware's and need not
// keep the fields aligned, so they are copied out and stored back bytewise.
efi_memory_descriptor descriptor_at(const u8* descriptors, u64 index, u64 descriptor_size) {
  efi_memory_descriptor d;
  __builtin_memcpy(&d, descriptors + index * descriptor_size, sizeof d);
  return d;
}

void store_slot_count(u8* descriptors, u64 index, u64 descriptor_size, u64 count) {
  store_u64(descriptors + index * descriptor_size + offsetof(efi_memory_descriptor, virtual_start), count);
}

u64 stored_slot_count(const u8* descriptors, u64 index, u64 descriptor_size) {
  return load_u64(descriptors + index * descriptor_size + offsetof(efi_memory_descriptor, virtual_start));
}

bool is_more_reliable(const efi_memory_descriptor& d) { return (d.attribute & efi_memory_more_reliable) != 0; }

// The inclusive last byte of the descriptor's memory; false for a descriptor
// without pages. One that runs past the top of the address space ends there.
bool last_byte_of(const efi_memory_descriptor& d, u64* last) {
  if (d.number_of_pages == 0) return false;
  if (d.number_of_pages > all_ones / page_bytes) {
    *last = all_ones;
    return true;
  }
  const u64 length = d.number_of_pages * page_bytes;
  *last = d.physical_start > all_ones - (length - 1) ? all_ones : d.physical_start + (length - 1);
  return true;
}

// The lowest aligned start at or above both the descriptor and the minimum;
// false when none lies inside the address space.
bool first_start_of(const efi_memory_descriptor& d, const kernel_slot_window& w, u64* first) {
  const u64 low = d.physical_start > w.minimum ? d.physical_start : w.minimum;
  if (low > all_ones - (w.alignment - 1)) return false;
  *first = (low + w.alignment - 1) & ~(w.alignment - 1);
  return true;
}

// (random x total) / 2^32 without overflow: random < 2^32, so splitting
// total at bit 32 keeps both products exact and the result below total.
u64 scale_random(u32 random, u64 total) {
  const u64 high = u64{random} * (total >> 32);
  const u64 low = (u64{random} * (total & 0xffffffff)) >> 32;
  return high + low;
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
  if (d.type != efi_conventional_memory) return 0;
  if ((d.attribute & efi_memory_hot_pluggable) != 0) return 0;
  if (w.honour_specific_purpose && (d.attribute & efi_memory_sp) != 0) return 0;

  u64 end;
  if (!last_byte_of(d, &end)) return 0;
  if (end > w.maximum) end = w.maximum;
  if (end < w.bytes) return 0;

  u64 first;
  if (!first_start_of(d, w, &first)) return 0;
  // The highest start whose last byte is still at or below end.
  const u64 last = (end - w.bytes + 1) & ~(w.alignment - 1);
  if (last < first) return 0;
  return (last - first) / w.alignment + 1;
}

kernel_slot_totals count_kernel_slots(u8* descriptors, u64 map_bytes, u64 descriptor_size,
                                      const kernel_slot_window& window) {
  kernel_slot_totals totals{0, 0};
  const u64 count = efi_memory_map_count(map_bytes, descriptor_size);
  for (u64 i = 0; i < count; ++i) {
    const efi_memory_descriptor d = descriptor_at(descriptors, i, descriptor_size);
    // Every descriptor gets its count, none included: the second pass reads
    // them all back, and the firmware's VirtualStart is no count.
    const u64 slots = descriptor_slot_count(d, window);
    store_slot_count(descriptors, i, descriptor_size, slots);
    totals.all += slots;
    if (is_more_reliable(d)) totals.reliable += slots;
  }
  return totals;
}

bool pick_kernel_slot(const u8* descriptors, u64 map_bytes, u64 descriptor_size,
                      const kernel_slot_window& window, const kernel_slot_totals& totals, u32 random,
                      u64* address) {
  const bool reliable_only = totals.reliable != 0;
  const u64 total = reliable_only ? totals.reliable : totals.all;
  if (total == 0) return false;
  u64 target = scale_random(random, total);

  const u64 count = efi_memory_map_count(map_bytes, descriptor_size);
  for (u64 i = 0; i < count; ++i) {
    const efi_memory_descriptor d = descriptor_at(descriptors, i, descriptor_size);
    if (reliable_only && !is_more_reliable(d)) continue;
    const u64 slots = stored_slot_count(descriptors, i, descriptor_size);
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

efi_status choose_kernel_slot(u8* descriptors, u64 map_bytes, u64 descriptor_size,
                              const kernel_slot_request& request, u32 random, kernel_slot* slot) {
  kernel_slot_window window;
  if (!kernel_slot_window_for(request, &window)) return efi_status_64::invalid_parameter;
  const kernel_slot_totals totals = count_kernel_slots(descriptors, map_bytes, descriptor_size, window);
  u64 address;
  if (!pick_kernel_slot(descriptors, map_bytes, descriptor_size, window, totals, random, &address))
    return efi_status_64::out_of_resources;
  slot->address = address;
  slot->pages = window.bytes / page_bytes;
  return efi_status_64::success;
}

}  // namespace boot
