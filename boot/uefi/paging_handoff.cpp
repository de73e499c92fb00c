#include "boot/uefi/paging_handoff.h"

#include "boot/paging/paging_levels.h"
#include "boot/runtime/machine.h"
#include "boot/runtime/string_lib.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/memory_map.h"
#include "boot/uefi/memory_protection.h"

namespace boot {

u64 efi_paging_switch_page;

namespace {
constexpr u8 switch_code_access = x86::segment::code_access | x86::segment::accessed;
constexpr u8 switch_flags_32 = x86::segment::flag_granularity | x86::segment::flag_default_32;
constexpr u8 switch_flags_64 = x86::segment::flag_granularity | x86::segment::flag_long;
}  // namespace

// Flat code segments with base 0: selector 0x08 is 32-bit, 0x10 is 64-bit.
const u64 switch_gdt[switch_gdt_entries] = {
    0,
    x86::segment::descriptor(0, 0xfffff, switch_code_access, switch_flags_32),
    x86::segment::descriptor(0, 0xfffff, switch_code_access, switch_flags_64),
};
static_assert(x86::segment::descriptor(0, 0xfffff, switch_code_access, switch_flags_32) == 0x00cf9b000000ffff);
static_assert(x86::segment::descriptor(0, 0xfffff, switch_code_access, switch_flags_64) == 0x00af9b000000ffff);

bool paging_switch_area_wanted(bool firmware_is_64bit) { return firmware_is_64bit && processor_has_la57(); }

void prepare_paging_switch_area(u64 area) {
  u8* page = phys_to_ptr<u8>(area);
  install_paging_trampoline(page, area, paging_trampoline_code_bytes);
  memset(page + paging_trampoline_code_bytes, efi_paging_switch_fill,
         x86::paging::page_4k_bytes - paging_trampoline_code_bytes);
  efi_paging_switch_page = area;
}

efi_status efi_setup_5level_paging() {
  if (!paging_switch_area_wanted(firmware_is_64bit != 0)) return efi_status_64::success;
  u64 area = 0;
  const efi_status status = alloc_pages_below(efi_paging_switch_area_bytes, &area, efi_paging_switch_area_ceiling);
  if (status != efi_status_64::success) return status;
  // The copy and its fixup must be finished first: make_code_executable may turn the page
  // read-only.
  prepare_paging_switch_area(area);
  // Without it the switch would fault where the firmware maps data
  // non-executable; nothing better can be done when it fails.
  (void)make_code_executable(area, x86::paging::page_4k_bytes);
  return efi_status_64::success;
}

paging_change choose_paging_change(u64 cr4, bool no5lvl, u64 switch_page) {
  if (switch_page == 0) return paging_change::none;
  const bool five_now = (cr4 & x86::cr4::la57) != 0;
  // Equality means the current mode is the unwanted one: LA57 on with no5lvl set, or off with it
  // clear.
  if (five_now == no5lvl) return five_now ? paging_change::to_4level : paging_change::to_5level;
  return paging_change::none;
}

u64 paging_change_top_table(paging_change change, u64 cr3, u64 switch_page) {
  if (change == paging_change::none) return paging_table_address(cr3);
  const u64 table_page = switch_page + efi_paging_switch_table_offset;
  return install_switch_top_table(change == paging_change::to_5level, cr3, phys_to_ptr<u8>(table_page), table_page,
                                  efi_paging_switch_area_ceiling + 1);
}

void efi_apply_paging_levels(bool no5lvl) {
  const u64 page = efi_paging_switch_page;
  const paging_change change = choose_paging_change(hw::read_cr4(), no5lvl, page);
  if (change == paging_change::none) return;
  const u64 top = paging_change_top_table(change, hw::read_cr3(), page);

  // Paging is off for a moment and the trampoline runs 32-bit code: nothing
  // may interrupt it, least of all through the firmware's 64-bit gates.
  hw::interrupts_off();
  // The base is a physical address because it must stay valid while paging is off.
  hw::load_gdt(hw::descriptor_pointer{switch_gdt_limit, ptr_to_phys(switch_gdt)});
  run_paging_switch(page, top);
}

}  // namespace boot
