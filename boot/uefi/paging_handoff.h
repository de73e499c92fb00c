// The paging depth the kernel is entered with on the UEFI routes.
//
// The firmware's identity map is kept, at whatever depth the firmware chose;
// just before the jump the depth is brought in line with the processor and
// the command line: 5 levels when the processor has LA57 and "no5lvl" was
// not given, 4 levels when it was. The switch runs the shared
// paging_switch_trampoline from a copy in two pages below 4 GiB, allocated
// while the boot services are still there (the options are not known yet
// then, so the area is prepared whenever the processor could switch) and
// used after they are gone. On 32-bit firmware nothing is prepared: its
// mixed-mode tables are 4-level and the kernel is entered on them.
#pragma once

#include "boot/runtime/x86_arch.h"
#include "boot/firmware/efi_types.h"

namespace boot {

// The two-page area of the switch, 0 when none was prepared. Page 0 holds
// the trampoline's code, then NOPs to the end of the page; page 1 receives
// the new top-level table when one has to be built or copied.
extern u64 efi_paging_switch_page;

inline constexpr u64 efi_paging_switch_area_bytes = 2 * x86::paging::page_4k_bytes;
// The trampoline loads CR3 and jumps back in 32-bit code: the area and the
// table it loads lie below 4 GiB.
inline constexpr u64 efi_paging_switch_area_ceiling = 0xffffffff;
inline constexpr u64 efi_paging_switch_table_offset = x86::paging::page_4k_bytes;
inline constexpr u8 efi_paging_switch_fill = 0x90;  // NOP

// The descriptor table in force across the switch and at the kernel's entry
// after one: null, then the trampoline's two selectors, 0x08 flat 32-bit
// code and 0x10 flat 64-bit code.
inline constexpr int switch_gdt_entries = 3;
extern const u64 switch_gdt[switch_gdt_entries];
inline constexpr u16 switch_gdt_limit = switch_gdt_entries * 8 - 1;
static_assert(switch_gdt_limit == 0x17);

// Whether the area is wanted: 64-bit firmware on a processor that can run
// 5-level paging. Nothing else can need a switch.
bool paging_switch_area_wanted(bool firmware_is_64bit);

// Fills page 0 of the area at `area` (identity-mapped, below 4 GiB): the
// trampoline's code with its return jump made absolute for this copy, NOPs
// up to the end of the page. Page 1 is left as it is. Records the area in
// efi_paging_switch_page.
void prepare_paging_switch_area(u64 area);

enum class paging_change : u8 {
  none,
  to_5level,
  to_4level,
};

// The change at hand-off, from CR4 as it is, "no5lvl" and the prepared
// area: a switch needs the area, and is made when the depth in force is not
// the one wanted (the area exists only where the processor has LA57).
paging_change choose_paging_change(u64 cr4, bool no5lvl, u64 switch_page);

// The top-level table the switch loads, from the current CR3:
// to 5 levels, a new level-5 table in page 1 of the area over the current
// level-4 table; to 4 levels, the level-4 table under entry 0 of the current
// level-5 table, or a copy of it in page 1 when it lies at or above 4 GiB.
// Table addresses never carry the encryption bit.
u64 paging_change_top_table(paging_change change, u64 cr3, u64 switch_page);

// Prepares the area while the boot services exist, when it is wanted: two
// EfiLoaderData pages below 4 GiB, the trampoline copied in, its page made
// executable (that result is of no consequence). The allocation's status on
// a failure, else success.
efi_status efi_setup_5level_paging();

// Makes the change, if any: interrupts off, switch_gdt loaded, the
// trampoline copy run with the new table. Called once, after the boot
// services are gone, as the last step before the jump to the kernel.
void efi_apply_paging_levels(bool no5lvl);

}  // namespace boot
