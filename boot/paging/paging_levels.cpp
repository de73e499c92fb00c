#include "boot/paging/paging_levels.h"

#include "boot/confidential/sev.h"
#include "boot/runtime/cmdline.h"
#include "boot/runtime/machine.h"
#include "boot/runtime/pc_platform.h"
#include "boot/runtime/phys_memory.h"
#include "boot/runtime/records.h"
#include "boot/runtime/string_lib.h"

namespace boot {

u32 five_level_active BOOT_INIT_DATA = 0;
u32 top_level_shift BOOT_INIT_DATA = top_level_shift_4level;
u32 pml4_entries BOOT_INIT_DATA = pml4_entries_4level;
u64 paging_switch_page BOOT_INIT_DATA = 0;

u8 paging_switch_save_area[paging_switch_area_bytes];

#if !defined(BOOT_TARGET)
paging_switch_routine paging_switch_hook;
#endif

namespace {

// The scrub's scratch page: its own, not the one of the main routine.
u8 scrub_scratch_page[x86::paging::page_4k_bytes];

// The top of conventional memory that the area must stay below.
u64 paging_switch_limit(const handoff_block& block) {
  // A block built by the UEFI front end: there is no BIOS data area to ask.
  if (uefi_firmware_kind(block.uefi) != firmware_kind_none) return low_memory_ceiling;

  u64 base = u64{load_u16(low_memory(pc::bda_base_memory_kib))} * 1024;
  if (base < low_memory_floor || base > low_memory_ceiling) base = low_memory_ceiling;
  const u64 ebda = pc::segment_address(load_u16(low_memory(pc::bda_ebda_segment)));
  if (ebda > low_memory_floor && ebda < base) return align_down(ebda, x86::paging::page_4k_bytes);
  return align_down(base, x86::paging::page_4k_bytes);
}

bool five_levels_wanted() {
  // Only a found word counts: no command line at all is no "no5lvl".
  if (lookup_option_word("no5lvl") > 0) return false;
  return processor_has_la57();
}

}  // namespace

bool processor_has_la57() {
  if (hw::cpuid(x86::cpuid::basic_max, 0).eax < x86::cpuid::structured_features) return false;
  return (hw::cpuid(x86::cpuid::structured_features, 0).ecx & x86::cpuid_7::ecx_la57) != 0;
}

void install_paging_trampoline(u8* copy, u64 copy_address, u64 bytes) {
  memcpy(copy, paging_switch_trampoline, bytes);
  u8* jump_target = copy + trampoline_fixup_offset;
  store_u32(jump_target, load_u32(jump_target) + static_cast<u32>(copy_address));
}

u64 paging_table_address(u64 value) {
  return align_down(value & phys_addr_mask & ~enc_bit_mask, x86::paging::page_4k_bytes);
}

u64 install_switch_top_table(bool to_five, u64 cr3, u8* table, u64 table_address, u64 in_place_below) {
  const u64 top = paging_table_address(cr3);
  if (to_five) {
    // The current level-4 table becomes the only one under a new level 5.
    memset(table, 0, x86::paging::page_4k_bytes);
    store_u64(table, top | pml5_entry_flags);
    return table_address;
  }
  // The level-4 table under the first level-5 entry becomes the top.
  const u64 pml4 = paging_table_address(load_u64(phys_to_ptr<const u8>(top)));
  if (pml4 < in_place_below) return pml4;
  memcpy(table, phys_to_ptr<const u8>(pml4), x86::paging::page_4k_bytes);
  return table_address;
}

void run_paging_switch(u64 code_address, u64 top_table) {
#if defined(BOOT_TARGET)
  auto* code = reinterpret_cast<void (*)(u64)>(static_cast<uintptr_t>(code_address));
  code(top_table);
#else
  if (paging_switch_hook != nullptr) paging_switch_hook(code_address, top_table);
#endif
}

u64 choose_paging_switch_area(const handoff_block& block) {
  const u64 limit = paging_switch_limit(block);
  // The highest fit in usable RAM below the limit, taken from the last entry
  // down; the entries of a sane map ascend.
  for (int i = block_e820_count(block) - 1; i >= 0; --i) {
    const e820_range& entry = block.e820_map[i];
    if (entry.base >= limit || entry.type != AddressRangeMemory) continue;
    u64 end = entry.base + entry.length;
    if (end > limit) end = limit;
    const u64 candidate = align_down(end, x86::paging::page_4k_bytes) - paging_switch_area_bytes;
    if (candidate >= entry.base) {
      // Only a wrap-around lands above the limit.
      if (candidate > limit) break;
      return candidate;
    }
  }
  return limit - paging_switch_area_bytes;
}

extern "C" void select_paging_levels(handoff_block* block, u64 spare) {
  if (block->dirty_marker != 0) scrub_handoff_block(*block, scrub_scratch_page);
  current_handoff_block = block;

  const bool want_five = five_levels_wanted();
  if (want_five) {
    five_level_active = 1;
    top_level_shift = top_level_shift_5level;
    pml4_entries = pml4_entries_5level;
  }
  const bool running_five = (hw::read_cr4() & x86::cr4::la57) != 0;
  if (running_five == want_five) return;

  const u64 place = choose_paging_switch_area(*block);
  paging_switch_page = place;
  u8* area = low_memory(place);
  memcpy(paging_switch_save_area, area, paging_switch_area_bytes);
  memset(area, 0, paging_switch_area_bytes);

  install_paging_trampoline(area + paging_switch_code_offset, place + paging_switch_code_offset,
                            paging_trampoline_copy_bytes);
  // The table is built in page 0 even when the level-4 table could be
  // loaded where it lies: page 0 is what lands in `spare` afterwards.
  const u64 top = install_switch_top_table(want_five, hw::read_cr3(), area, place, 0);

  run_paging_switch(place + paging_switch_code_offset, top);

  memcpy(phys_to_ptr<u8>(spare), area, x86::paging::page_4k_bytes);
  hw::write_cr3(spare);
  memcpy(area, paging_switch_save_area, paging_switch_area_bytes);
}

}  // namespace boot
