#include "boot/uefi/e820_convert.h"

#include "boot/runtime/console.h"
#include "boot/runtime/machine.h"
#include "boot/runtime/string_lib.h"
#include "boot/uefi/boot_options.h"
#include "boot/firmware/efi_guids.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/memory_map.h"
#include "boot/uefi/memory_protection.h"
#include "boot/uefi/pci_roms.h"
#include "boot/uefi/stub_messages.h"

namespace boot {

namespace {

constexpr efi_status status_success = efi_status_64::success;

// The block's extended-memory word on every UEFI boot: a fixed legacy value,
// since the kernel learns the memory layout from the E820 map.
constexpr u32 uefi_high_mem_kib = 0x8000;

// Snapshots of up to this many descriptors convert into the block's 128
// entries without an extension; the difference leaves room for descriptors
// that the final map gains after the snapshot.
constexpr u64 e820_block_descriptors = 96;

// One byte of an unaccepted-memory table covers eight units.
constexpr u64 unaccepted_byte_span = u64{unaccepted_unit_bytes} * 8;

// Silent once ExitBootServices was called, like every console write.
efi_status exit_boot_failed(efi_status status) {
  return efi_fail(status, BOOT_STUB_ERROR "ERROR: exit_boot() failed!\n");
}

// The current memory map in new pool memory (`*pool`, released with
// fw::free_pool), described by `map`.
efi_status snapshot_memory_map(efi_memory_map_view* map, u64* pool) {
  memory_map_record* record = nullptr;
  const efi_status status = get_memory_map_record(&record, false);
  if (status != status_success) return status;
  *map = memory_map_view(*record);
  *pool = ptr_to_phys(record);
  return status_success;
}

// Takes the final map, records it in block.uefi, ends the boot services and
// describes the map they accepted in `final_map`. Refused after the call was
// made, the boot services may already be gone: only halting is left.
efi_status leave_for_kernel(u64 image_handle, handoff_block& block, efi_memory_map_view* final_map) {
  exit_boot_context context = make_exit_boot_context(&block);
  // With "efi=disable_early_pci_dma" the devices stop their DMA just before
  // the final memory map is taken, so none writes into the kernel's memory.
  const leave_boot_result result = leave_boot_services(image_handle, &context, record_uefi_handoff,
                                                       opt_disable_early_pci_dma ? disable_pci_bus_mastering : nullptr);
  if (result.status != status_success && result.exit_boot_services_called) hw::halt_forever();
  if (result.status == status_success) *final_map = memory_map_view(*result.final_map);
  return result.status;
}

bool holds_records(u32 type) {
  switch (type) {
    case efi_loader_code:
    case efi_loader_data:
    case efi_runtime_services_data:
    case efi_acpi_reclaim_memory:
    case efi_acpi_memory_nvs:
      return true;
    default:
      return false;
  }
}

// The last record of the block's chain when every record up to it lies
// where map_holds_record allows, each header judged before it is read and
// the whole record before its link is followed; null otherwise, and for a
// chain that does not end within the walk limit. The chain is not empty.
handoff_record* judged_chain_tail(const handoff_block& block, const efi_memory_map_view& map) {
  u64 address = block.header_copy.record_chain;
  for (u32 visited = 0; visited < handoff_record_walk_limit; ++visited) {
    if (!map_holds_record(map, address, sizeof(handoff_record))) return nullptr;
    auto* record = phys_to_ptr<handoff_record>(address);
    if (!map_holds_record(map, address, sizeof(handoff_record) + record->payload_bytes)) return nullptr;
    if (record->next_addr == 0) return record;
    address = record->next_addr;
  }
  return nullptr;
}

// Whether front_end_tail names the last record of this block's chain.
bool front_end_tail_of(const handoff_block& block) {
  return front_end_tail.block == &block && front_end_tail.record != nullptr;
}

// Appends `record` behind the front end's own last record of this block,
// behind the chain's judged tail (asked of `map`), or as the chain's first
// record; false when there is no tail its link may be written into.
bool append_judged(handoff_block& block, handoff_record* record, const efi_memory_map_view* map) {
  handoff_record* tail = nullptr;
  if (block.header_copy.record_chain == 0) {
    // The header copy takes the link.
  } else if (front_end_tail_of(block)) {
    tail = front_end_tail.record;
  } else {
    tail = map != nullptr ? judged_chain_tail(block, *map) : nullptr;
    if (tail == nullptr) return false;
  }
  if (!append_handoff_record(block, record, tail != nullptr ? &tail : nullptr)) return false;
  front_end_tail = {&block, record};
  return true;
}

void warn_record_not_appended() {
  stub_printf(BOOT_STUB_WARNING
              "WARNING: Boot record chain has no tail that can be written; record not handed over\n");
}

}  // namespace

bool map_holds_record(const efi_memory_map_view& map, u64 start, u64 bytes) {
  const u64 limit = reach_limit();
  if (start >= limit || bytes > limit - start) return false;
  const u64 end = start + bytes;
  const u64 descriptors = map.count();
  // Each pass moves `start` to the end of a descriptor that holds it; a
  // range no descriptor holds ends the search.
  for (u64 pass = 0; pass <= descriptors && start < end; ++pass) {
    bool moved = false;
    for (u64 i = 0; i < descriptors && !moved; ++i) {
      const efi_memory_descriptor d = map.at(i);
      const u64 size = efi_descriptor_bytes(d);
      if (!holds_records(d.type) || start < d.physical_start || start - d.physical_start >= size) continue;
      start = d.physical_start + size;
      moved = true;
    }
    if (!moved) return false;
  }
  return start >= end;
}

front_end_chain_tail front_end_tail;

bool append_front_end_record(handoff_block& block, handoff_record* record) {
  bool appended = false;
  if (block.header_copy.record_chain == 0 || front_end_tail_of(block)) {
    appended = append_judged(block, record, nullptr);
  } else {
    // The map is asked for only when the loader's chain must be judged.
    efi_memory_map_view map{};
    u64 pool = 0;
    if (snapshot_memory_map(&map, &pool) == status_success) {
      appended = append_judged(block, record, &map);
      fw::free_pool(pool);
    }
  }
  if (!appended) warn_record_not_appended();
  return appended;
}

u32 e820_type_for(const efi_memory_descriptor& descriptor, bool honour_sp) {
  switch (descriptor.type) {
    case efi_loader_code:
    case efi_loader_data:
    case efi_boot_services_code:
    case efi_boot_services_data:
    case efi_conventional_memory:
      if (efi_kept_apart(descriptor, honour_sp)) return e820_type_sp;
      return AddressRangeMemory;
    case efi_unaccepted_memory:
      return AddressRangeMemory;
    case efi_reserved_memory:
    case efi_runtime_services_code:
    case efi_runtime_services_data:
    case efi_memory_mapped_io:
    case efi_memory_mapped_io_port_space:
    case efi_pal_code:
      return AddressRangeReserved;
    case efi_unusable_memory:
      return AddressRangeUnusable;
    case efi_acpi_reclaim_memory:
      return AddressRangeACPI;
    case efi_acpi_memory_nvs:
      return AddressRangeNVS;
    case efi_persistent_memory:
      return AddressRangePersistentMemory;
    default:
      return e820_type_none;
  }
}

u64 e820_extension_bytes(u64 descriptor_count) {
  if (descriptor_count <= e820_block_descriptors) return 0;
  return (descriptor_count - e820_block_descriptors) * sizeof(e820_range) + sizeof(handoff_record);
}

efi_status convert_memory_map_to_e820(handoff_block& block, const efi_memory_map_view& map,
                                      handoff_record* extension, u64 extension_bytes) {
  const bool honour_sp = honour_specific_purpose();
  const u64 descriptors = map.count();
  u64 count = 0;
  e820_range* previous = nullptr;
  e820_range* destination = block.e820_map;

  for (u64 i = 0; i < descriptors; ++i) {
    const efi_memory_descriptor d = map.at(i);
    const u32 type = e820_type_for(d, honour_sp);
    if (type == e820_type_none) continue;
    const u64 bytes = efi_descriptor_bytes(d);
    // A descriptor of no pages describes nothing: no entry of length 0, and
    // no break between its neighbours.
    if (bytes == 0) continue;
    if (d.type == efi_unaccepted_memory) record_unaccepted_range(d.physical_start, d.physical_start + bytes);

    if (previous != nullptr && previous->type == type && previous->base + previous->length == d.physical_start) {
      previous->length += bytes;
      continue;
    }
    if (count == e820_map_capacity) {
      // From here on every remaining descriptor could make an entry of its
      // own; only an extension with room for all of them is written to.
      const u64 need = (descriptors - i) * sizeof(e820_range) + sizeof(handoff_record);
      if (extension == nullptr || extension_bytes < need) return efi_status_64::buffer_too_small;
      destination = reinterpret_cast<e820_range*>(extension->payload);
    }
    *destination = e820_range{d.physical_start, bytes, type};
    previous = destination;
    ++destination;
    ++count;
  }

  if (count > e820_map_capacity) {
    extension->next_addr = 0;
    extension->kind = handoff_record_kind::e820_overflow;
    extension->payload_bytes = static_cast<u32>((count - e820_map_capacity) * sizeof(e820_range));
    // Behind the front end's own last record, or the loader's tail when the
    // final map shows its chain lying in memory that holds records.
    if (!append_judged(block, extension, &map)) return efi_status_64::load_error;
    count = e820_map_capacity;
  }
  block.e820_used = static_cast<u8>(count);
  return status_success;
}

unaccepted_extent scan_unaccepted_memory(const efi_memory_map_view& map) {
  unaccepted_extent extent{false, 0, 0};
  const u64 descriptors = map.count();
  for (u64 i = 0; i < descriptors; ++i) {
    const efi_memory_descriptor d = map.at(i);
    const u64 bytes = efi_descriptor_bytes(d);
    if (d.type != efi_unaccepted_memory || bytes == 0) continue;
    const u64 end = d.physical_start + bytes;
    if (!extent.found || d.physical_start < extent.low) extent.low = d.physical_start;
    if (!extent.found || end > extent.high) extent.high = end;
    extent.found = true;
  }
  return extent;
}

namespace {

// The highest end a table can have: the check refuses one whose span reaches
// 2^64, and the span is a whole number of units.
constexpr u64 unaccepted_table_top = ~u64{0} - (u64{unaccepted_unit_bytes} - 1);

// Where a table built for `extent` ends: the end of the unit holding the
// extent's last byte, but no higher than the top above.
u64 unaccepted_table_end(const unaccepted_extent& extent) {
  if (extent.high > unaccepted_table_top) return unaccepted_table_top;
  return align_up(extent.high, u64{unaccepted_unit_bytes});
}

u64 unaccepted_unit_below(u64 address) { return address & ~(u64{unaccepted_unit_bytes} - 1); }

}  // namespace

u64 unaccepted_table_bitmap_bytes(const unaccepted_extent& extent) {
  // From the first unit to the table's end, in whole bytes of bits, and no
  // more than fit below the top.
  const u64 first = unaccepted_unit_below(extent.low);
  const u64 end = unaccepted_table_end(extent);
  if (first >= end) return 0;
  const u64 bytes = (end - first - 1) / unaccepted_byte_span + 1;
  const u64 most = unaccepted_table_top / unaccepted_byte_span;
  return bytes < most ? bytes : most;
}

u64 unaccepted_table_first(const unaccepted_extent& extent) {
  // The extent's first unit, unless the whole bytes of bits from there would
  // run past the top: the table then starts as much lower (the bits for
  // memory below the extent stay clear), and what it cannot reach at the
  // very top is accepted at once.
  const u64 first = unaccepted_unit_below(extent.low);
  const u64 highest = unaccepted_table_top - unaccepted_table_bitmap_bytes(extent) * unaccepted_byte_span;
  return first < highest ? first : highest;
}

namespace {

// Fills a table of sizeof(unaccepted_bitmap_table) + bitmap_bytes bytes for
// `extent`.
void init_unaccepted_table(unaccepted_bitmap_table* table, const unaccepted_extent& extent) {
  table->format_version = 1;
  table->bytes_per_bit = unaccepted_unit_bytes;
  table->first_address = unaccepted_table_first(extent);
  table->bitmap_bytes = unaccepted_table_bitmap_bytes(extent);
  memset(unaccepted_bits(table), 0, table->bitmap_bytes);
}

}  // namespace

unaccepted_table_verdict check_unaccepted_table(const unaccepted_bitmap_table& table) {
  if (table.format_version != 1) return unaccepted_table_verdict::unknown_version;
  // The unit divides every address the table names, and the parts of a range
  // outside whole units are accepted page by page: it must be a power of two
  // of at least a page, and the table must start on a page.
  const u64 unit = table.bytes_per_bit;
  u64 span = 0;
  if (unit < efi_page_bytes || (unit & (unit - 1)) != 0 || table.first_address % efi_page_bytes != 0 ||
      !unaccepted_table_span(table, &span))
    return unaccepted_table_verdict::unusable;
  return unaccepted_table_verdict::usable;
}

void record_unaccepted_range(u64 start, u64 end) {
  if (end <= start) return;
  unaccepted_bitmap_table* table = active_accept_bitmap;
  u64 span = 0;
  if (table == nullptr || !unaccepted_table_span(*table, &span)) {
    // Nothing can record it: accepted now, the kernel may use it at once.
    accept_guest_memory(start, end);
    return;
  }
  // A range shorter than two units is accepted whole. Of a longer one the
  // whole units inside what the table covers are recorded and everything
  // else is accepted now.
  const unaccepted_units units = unaccepted_units_filled(*table, span, start, end);
  if (end - start < 2 * u64{table->bytes_per_bit} || units.empty()) {
    accept_guest_memory(start, end);
    return;
  }
  const u64 recorded_start = unaccepted_unit_address(*table, units.first);
  const u64 recorded_end = unaccepted_unit_address(*table, units.end);
  if (start < recorded_start) accept_guest_memory(start, recorded_start);
  if (recorded_end < end) accept_guest_memory(recorded_end, end);
  mark_unaccepted_units(table, units.first, units.end);
}

efi_status prepare_unaccepted_table(const efi_memory_map_view& map) {
  active_accept_bitmap = nullptr;

  const u64 found = lookup_config_table(unaccepted_bitmap_table_guid);
  if (found != 0) {
    // The firmware's own table is taken over as it is: its unit, its span and
    // the bits it already holds.
    auto* table = phys_to_ptr<unaccepted_bitmap_table>(found);
    const unaccepted_table_verdict verdict = check_unaccepted_table(*table);
    if (verdict == unaccepted_table_verdict::usable) {
      active_accept_bitmap = table;
      return status_success;
    }
    return efi_fail(efi_status_64::unsupported, BOOT_STUB_ERROR "%s",
                    verdict == unaccepted_table_verdict::unknown_version
                        ? "ERROR: Unknown version of unaccepted memory table\n"
                        : "ERROR: Unusable unaccepted memory table\n");
  }

  const unaccepted_extent extent = scan_unaccepted_memory(map);
  if (!extent.found) return status_success;

  u64 pool = 0;
  const u64 bytes = sizeof(unaccepted_bitmap_table) + unaccepted_table_bitmap_bytes(extent);
  efi_status status = fw::allocate_pool(efi_acpi_reclaim_memory, bytes, &pool);
  if (status != status_success)
    return efi_fail(status, BOOT_STUB_ERROR "ERROR: Failed to allocate unaccepted memory config table\n");
  auto* table = phys_to_ptr<unaccepted_bitmap_table>(pool);
  init_unaccepted_table(table, extent);
  status = fw::install_configuration_table(&unaccepted_bitmap_table_guid, pool);
  if (status != status_success) {
    (void)fw::free_pool(pool);
    return efi_fail(status, BOOT_STUB_ERROR "ERROR: Failed to install unaccepted memory config table!\n");
  }
  active_accept_bitmap = table;
  return status_success;
}

efi_status exit_boot(u64 image_handle, handoff_block& block) {
  // The snapshot only sizes the extension and the table; the map that is
  // converted is the final one that leave_boot_services takes.
  efi_memory_map_view snapshot{0, 0, 0};
  u64 snapshot_pool = 0;
  efi_status status = snapshot_memory_map(&snapshot, &snapshot_pool);
  if (status != status_success) return exit_boot_failed(status);

  const u64 extension_bytes = e820_extension_bytes(snapshot.count());
  u64 extension = 0;
  if (extension_bytes != 0) {
    status = fw::allocate_pool(efi_loader_data, extension_bytes, &extension);
    if (status != status_success) {
      (void)fw::free_pool(snapshot_pool);
      return exit_boot_failed(status);
    }
  }

  status = prepare_unaccepted_table(snapshot);
  (void)fw::free_pool(snapshot_pool);
  if (status != status_success) {
    if (extension != 0) (void)fw::free_pool(extension);
    return exit_boot_failed(status);
  }

  // After a failed attempt to leave, only the memory map and another attempt
  // are allowed: nothing is released.
  efi_memory_map_view final_map{0, 0, 0};
  status = leave_for_kernel(image_handle, block, &final_map);
  if (status != status_success) return exit_boot_failed(status);

  // The firmware is gone: from here on only the processor and the memory
  // acceptance of confidential guests may be used.
  block.high_mem_kib = uefi_high_mem_kib;
  status = convert_memory_map_to_e820(block, final_map, phys_to_ptr<handoff_record>(extension), extension_bytes);
  // Neither the firmware's console nor its Exit service exists any more, and
  // a kernel without the whole memory map could use memory that is not RAM.
  if (status == efi_status_64::buffer_too_small)
    halt_with_message("The memory map does not fit the boot parameters\n");
  if (status != status_success) halt_with_message("The boot record chain has no end\n");
  return status_success;
}

}  // namespace boot
