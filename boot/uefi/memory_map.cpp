#include "boot/uefi/memory_map.h"

#include "boot/runtime/string_lib.h"
#include "boot/uefi/boot_options.h"
#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_memory.h"
#include "boot/uefi/firmware_call.h"

namespace boot {

bool boot_services_left;

namespace {

u64 pages_for(u64 bytes) { return bytes / efi_page_bytes + (bytes % efi_page_bytes != 0); }

// value rounded up to a multiple of alignment; false when that overflows.
bool round_up(u64 value, u64 alignment, u64* out) {
  const u64 rest = value % alignment;
  if (rest == 0) {
    *out = value;
    return true;
  }
  return !__builtin_add_overflow(value, alignment - rest, out);
}

efi_status read_map_into(memory_map_record* map) {
  map->used_bytes = map->capacity_bytes;
  return fw::get_memory_map(&map->used_bytes, ptr_to_phys(map->descriptors), &map->map_key,
                            &map->descriptor_size, &map->descriptor_version);
}

// The answer once ExitBootServices was called: the map only when it was
// accepted.
leave_boot_result left_boot_services(efi_status status, const memory_map_record* map) {
  return {status, true, status == efi_status_64::success ? map : nullptr};
}

}  // namespace

efi_status get_memory_map_record(memory_map_record** out, bool install) {
  const u32 pool_type = install ? efi_acpi_reclaim_memory : efi_loader_data;

  u64 probed_bytes = 0, key = 0, descriptor_size = 0;
  u32 version = 0;
  if (fw::get_memory_map(&probed_bytes, 0, &key, &descriptor_size, &version) !=
      efi_status_64::buffer_too_small)
    return efi_status_64::load_error;

  // Room for what the probe reported and for the descriptors the map may
  // gain before it is read. Sizes that cannot be held describe no map.
  u64 slack = 0, capacity = 0, block_bytes = 0;
  if (__builtin_mul_overflow(descriptor_size, memory_map_slack_descriptors, &slack) ||
      __builtin_add_overflow(probed_bytes, slack, &capacity) ||
      __builtin_add_overflow(capacity, sizeof(memory_map_record), &block_bytes))
    return efi_status_64::load_error;

  u64 block = 0;
  efi_status status = fw::allocate_pool(pool_type, block_bytes, &block);
  if (status != efi_status_64::success) return status;
  memory_map_record* map = phys_to_ptr<memory_map_record>(block);
  memset(map, 0, sizeof *map);

  // Installed before the final read, so that the map already shows the
  // record's own block and the table's installation.
  if (install) {
    status = fw::install_configuration_table(&final_memory_map_table_guid, block);
    if (status != efi_status_64::success) {
      fw::free_pool(block);
      return status;
    }
  }

  map->capacity_bytes = capacity;
  status = read_map_into(map);
  // A firmware that reports more than the room it was given has written
  // past the record.
  if (status == efi_status_64::success && map->used_bytes > capacity) status = efi_status_64::load_error;
  if (status != efi_status_64::success) {
    if (install) fw::install_configuration_table(&final_memory_map_table_guid, 0);
    fw::free_pool(block);
    return status;
  }
  *out = map;
  return efi_status_64::success;
}

efi_status alloc_pages_below(u64 size, u64* out, u64 maximum) {
  const u64 cap = maximum < fw::word_max() ? maximum : fw::word_max();
  // The last byte of the highest page that ends at or below cap. Below one
  // page nothing fits (the rounding would wrap to all ones).
  if (cap != ~u64{0} && cap < efi_page_bytes - 1) return efi_status_64::not_found;
  u64 address = align_down(cap + 1, efi_page_bytes) - 1;
  const efi_status status =
      fw::allocate_pages(efi_allocate_max_address, efi_loader_data, pages_for(size), &address);
  if (status == efi_status_64::success) *out = address;
  return status;
}

void release_pages(u64 size, u64 address) {
  if (size == 0) return;
  fw::free_pages(address, pages_for(size));
}

efi_status alloc_pages_above(u64 size, u64 alignment, u64* out, u64 minimum) {
  memory_map_record* map = nullptr;
  efi_status status = get_memory_map_record(&map, false);
  if (status != efi_status_64::success) return status;

  if (alignment < efi_page_bytes) alignment = efi_page_bytes;
  u64 bytes = 0;
  status = efi_status_64::not_found;
  if (round_up(size, efi_page_bytes, &bytes)) {
    const u64 pages = bytes / efi_page_bytes;
    const efi_memory_map_view view = memory_map_view(*map);
    const bool honour_sp = honour_specific_purpose();
    for (u64 i = 0; i < view.count(); ++i) {
      const efi_memory_descriptor d = view.at(i);
      if (!efi_usable_conventional(d, honour_sp)) continue;
      if (d.number_of_pages < pages) continue;

      u64 start = 0, wanted_end = 0;
      if (!round_up(d.physical_start > minimum ? d.physical_start : minimum, alignment, &start)) continue;
      // A range that would run past the top of the address space ends there.
      const efi_descriptor_extent extent = efi_descriptor_capped(d);
      const u64 end = extent.capped ? ~u64{0} : d.physical_start + extent.bytes;
      if (__builtin_add_overflow(start, bytes, &wanted_end) || end < wanted_end) continue;

      u64 address = start;
      if (fw::allocate_pages(efi_allocate_address, efi_loader_data, pages, &address) ==
          efi_status_64::success) {
        *out = address;
        status = efi_status_64::success;
        break;
      }
    }
  }
  fw::free_pool(ptr_to_phys(map));
  return status;
}

leave_boot_result leave_boot_services(u64 image_handle, void* context, leave_boot_callback callback,
                                      void (*before_final_map)()) {
  if (before_final_map != nullptr) before_final_map();

  memory_map_record* map = nullptr;
  efi_status status = get_memory_map_record(&map, true);
  if (status != efi_status_64::success) return {status, false};

  status = callback(map, context);
  if (status != efi_status_64::success) {
    fw::install_configuration_table(&final_memory_map_table_guid, 0);
    fw::free_pool(ptr_to_phys(map));
    return {status, false};
  }

  boot_services_left = true;
  status = fw::exit_boot_services(image_handle, map->map_key);
  if (status != efi_status_64::invalid_parameter) return left_boot_services(status, map);

  // The map changed after it was read. Only GetMemoryMap and
  // ExitBootServices may be used now: the same record takes the new map.
  status = read_map_into(map);
  if (status == efi_status_64::success && map->used_bytes > map->capacity_bytes)
    status = efi_status_64::load_error;
  if (status == efi_status_64::success) status = callback(map, context);
  if (status != efi_status_64::success) return left_boot_services(status, map);
  return left_boot_services(fw::exit_boot_services(image_handle, map->map_key), map);
}

efi_status record_uefi_handoff(memory_map_record* map, void* context) {
  uefi_handoff_info& info = *static_cast<exit_boot_context*>(context)->info;
  set_uefi_loader_tag(info, firmware_is_64bit != 0);
  set_uefi_system_table_address(info, fw_system_table);
  info.descriptor_size = static_cast<u32>(map->descriptor_size);
  info.descriptor_version = map->descriptor_version;
  set_uefi_memory_map_address(info, ptr_to_phys(map->descriptors));
  info.memory_map_bytes = static_cast<u32>(map->used_bytes);
  return efi_status_64::success;
}

}  // namespace boot
