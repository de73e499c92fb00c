#include "boot/decompressor/load_address.h"

#include "boot/decompressor/acpi.h"
#include "boot/decompressor/placement_regions.h"
#include "boot/runtime/args.h"
#include "boot/runtime/cmdline.h"
#include "boot/runtime/console.h"
#include "boot/runtime/cpu_features.h"
#include "boot/runtime/extract.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/placement_random.h"
#include "boot/runtime/placement_slots.h"
#include "boot/runtime/records.h"
#include "boot/runtime/string_lib.h"
#include "boot/firmware/efi_memory.h"
#include "boot/firmware/efi_memory_map.h"
#include "boot/firmware/efi_types.h"

namespace boot {

bool hugepagesz_is_1g;
u32 memmap_region_count;
bool memmap_overflow;

namespace {

constexpr int memmap_avoid_first = 4;
constexpr u32 memmap_region_capacity = 4;

// Clearing this bit of a descriptor's type maps unaccepted memory onto
// conventional memory.
constexpr u32 efi_unaccepted_type_bit = 8;
static_assert((efi_unaccepted_memory & ~efi_unaccepted_type_bit) == efi_conventional_memory);

void lower_limit(u64 size) {
  if (size != 0 && size < placement_limit) placement_limit = size;
}

// One "memmap" value: comma-separated elements, each a size followed by
// '#', '$' or '!' and a start (a region to avoid), '@' and a start (ignored
// here) or nothing (a memory limit).
void parse_memmap_list(char* list) {
  char* element = list;
  for (;;) {
    char* next = strchr(element, ',');
    if (next != nullptr) *next++ = '\0';

    if (strncmp(element, "exactmap", 8) == 0) return;

    char* end;
    const u64 size = parse_size_suffixed(element, &end);
    if (end == element) return;

    switch (*end) {
      case '#':
      case '$':
      case '!': {
        const u64 start = parse_size_suffixed(end + 1, nullptr);
        if (start != 0) {
          placement_avoid[memmap_avoid_first + memmap_region_count] = mem_range{start, size};
          ++memmap_region_count;
        } else {
          lower_limit(size);
        }
        break;
      }
      case '@':
        break;
      default:
        lower_limit(size);
        break;
    }

    if (next == nullptr) return;
    // Regions beyond the fourth cannot be avoided: rather than place the
    // kernel over one of them, give up the physical randomisation.
    if (memmap_region_count == memmap_region_capacity) {
      memmap_overflow = true;
      return;
    }
    element = next;
  }
}

// Handles one parameter; false ends the pass.
bool handle_placement_option(const char* name, char* value) {
  if (strcmp(name, "--") == 0) return value != nullptr;
  if (value == nullptr) return true;

  if (strcmp(name, "memmap") == 0) {
    if (memmap_region_count < memmap_region_capacity) parse_memmap_list(value);
  } else if (strcmp(name, "hugepagesz") == 0) {
    if (parse_size_suffixed(value, nullptr) == huge_page_bytes) {
      if (hugepagesz_is_1g) print_warning("Repeatedly set hugeTLB page size of 1G!\n");
      hugepagesz_is_1g = true;
    } else {
      hugepagesz_is_1g = false;
    }
  } else if (strcmp(name, "hugepages") == 0) {
    if (hugepagesz_is_1g && parse_u64_strict(value, 0, &huge_pages_to_keep) != 0)
      print_warning("Failed to parse hugepages= boot parameter\n");
  } else if (strcmp(name, "mem") == 0) {
    if (strcmp(value, "nopentium") != 0) {
      const u64 size = parse_size_suffixed(value, nullptr);
      if (size == 0) return false;
      placement_limit = min_u64(placement_limit, size);
    }
  }
  return true;
}

// The options that restrict the placement, read from a private copy of the
// command line (the parser cuts the copy into pieces).
void parse_placement_options(u64 cmdline) {
  const u64 length = strnlen(phys_to_ptr<const char>(cmdline), placement_cmdline_cap);
  char* copy = static_cast<char*>(bump_heap_alloc(static_cast<int>(length + 1)));
  if (copy == nullptr) halt_with_message("Failed to allocate space for tmp_cmdline");
  memcpy(copy, phys_to_ptr<const char>(cmdline), length);
  copy[length] = '\0';

  char* cursor = const_cast<char*>(skip_blanks(copy));
  while (*cursor != '\0') {
    char* name;
    char* value;
    cursor = split_next_param(cursor, &name, &value);
    if (!handle_placement_option(name, value)) break;
  }
  bump_heap_release(copy);
}

// The ranges of the three sources. Each returns whether it applied; the
// first that applies is the only one read.

bool offer_placement_windows(const handoff_block& block, u64 minimum, u64 image_size) {
  const handoff_record* record = find_handoff_record(block, handoff_record_kind::placement_windows);
  if (record == nullptr) return false;

  const u64 table = load_u64(record->payload + placement_windows_table_offset);
  const u64 table_bytes = load_u64(record->payload + placement_windows_size_offset);
  const s32 count = static_cast<s32>(static_cast<u32>(table_bytes / sizeof(placement_window)));
  if (count == 0) return false;

  const auto* windows = phys_to_ptr<const placement_window>(table);
  for (s32 i = 0; i < count; ++i) {
    if (add_placement_region(mem_range{windows[i].start, windows[i].size}, minimum, image_size))
      break;
  }
  return true;
}

bool offer_uefi_memory_map(const handoff_block& block, u64 minimum, u64 image_size) {
  const uefi_handoff_info& info = block.uefi;
  if (uefi_firmware_kind(info) == firmware_kind_none) return false;

  const efi_memory_map_view map = uefi_handoff_memory_map(info);
  const u64 count = map.count();

  // Once the firmware marks any memory as more reliable, only that memory
  // is good enough for the kernel.
  bool mirrored = false;
  for (u64 i = 0; i < count && !mirrored; ++i) mirrored = (map.at(i).attribute & efi_memory_more_reliable) != 0;

  const bool honour_sp = honour_specific_purpose();
  for (u64 i = 0; i < count; ++i) {
    const efi_memory_descriptor d = map.at(i);
    if ((d.type & ~efi_unaccepted_type_bit) != efi_conventional_memory) continue;
    if (efi_kept_apart(d, honour_sp)) continue;
    if (mirrored && (d.attribute & efi_memory_more_reliable) == 0) continue;

    // Memory that reaches the top of the address space runs to the top.
    const efi_descriptor_extent extent = efi_descriptor_capped(d);
    const u64 bytes = extent.capped ? ~u64{0} : extent.bytes;
    if (add_placement_region(mem_range{d.physical_start, bytes}, minimum, image_size)) break;
  }
  return true;
}

void offer_e820_map(const handoff_block& block, u64 minimum, u64 image_size) {
  const int count = block_e820_count(block);
  for (int i = 0; i < count; ++i) {
    const e820_range& entry = block.e820_map[i];
    if (entry.type != AddressRangeMemory) continue;
    if (add_placement_region(mem_range{entry.base, entry.length}, minimum, image_size)) break;
  }
}

void offer_memory_ranges(const handoff_block& block, u64 minimum, u64 image_size) {
  if (offer_placement_windows(block, minimum, image_size)) return;
  if (offer_uefi_memory_map(block, minimum, image_size)) return;
  offer_e820_map(block, minimum, image_size);
}

// A free slot for the kernel area, or 0 when there is none.
u64 choose_physical_address(const handoff_block& block, u64 output, u64 output_size) {
  const u64 minimum = align_up(min_u64(output, placement_minimum_cap), slot_alignment);
  if (minimum + output_size > placement_limit || memmap_overflow) return 0;

  offer_memory_ranges(block, minimum, output_size);

  u64 candidate = 0;
  if (slot_total != 0) candidate = slot_address(placement_random_u64("Physical") % slot_total);

  if (candidate < minimum || candidate + output_size > placement_limit) {
    print_warning("Invalid physical address chosen!\n");
    return 0;
  }
  return candidate;
}

}  // namespace

void pick_load_addresses(u64 input, u64* output, u64 output_size, u64* virtual_address) {
  if (lookup_option_word("nokaslr") > 0) {
    print_warning("KASLR disabled: 'nokaslr' on cmdline.");
    return;
  }

  handoff_block& block = *current_handoff_block;
  block.header_copy.boot_state_flags |= boot_state_placement_randomised;
  // Nothing beyond the processor's physical-address width can hold the
  // kernel, whatever a memory map or a loader's window says lies there.
  const u64 paging_limit = five_level_active != 0 ? placement_limit_5level : placement_limit_4level;
  placement_limit = min_u64(paging_limit, physical_limit());

  placement_avoid[0] = mem_range{input, *output + block.header_copy.boot_footprint - input};
  placement_avoid[1] = mem_range{block_initrd_address(block), block_initrd_bytes(block)};
  const u64 cmdline = boot_command_line_address();
  if (cmdline != 0) {
    placement_avoid[2] =
        mem_range{cmdline, strnlen(phys_to_ptr<const char>(cmdline), placement_cmdline_cap) + 1};
  }
  placement_avoid[3] = mem_range{ptr_to_phys(&block), sizeof(handoff_block)};

  if (cmdline != 0) parse_placement_options(cmdline);

  immovable_region_count = collect_immovable_regions();

  const u64 chosen = choose_physical_address(block, *output, output_size);
  if (chosen != 0) {
    *output = chosen;
  } else {
    print_warning("Physical KASLR disabled: no suitable memory region!");
  }

  const u64 slots = aligned_slot_count(0, virtual_window_room - output_size, kernel_alignment);
  *virtual_address =
      virtual_window_base + (placement_random_u64("Virtual") % slots) * slot_alignment;
}

}  // namespace boot
