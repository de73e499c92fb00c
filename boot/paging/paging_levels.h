// The paging depth the kernel is entered with, and the switch between 4- and
// 5-level paging: chosen and made here on the direct-boot road; the copy of
// the switch and its new top-level table are placed by the same installers
// on the UEFI road.
//
// The kernel keeps the depth it is entered with: 5 levels when the processor
// has LA57 and the command line does not say "no5lvl", else 4. The depth can
// only change with paging off, which in long mode means dropping to 32-bit
// code running from an identity-mapped page below 4 GiB: a copy of
// paging_switch_trampoline in 8 KiB of conventional memory below 640 KiB,
// whose previous contents are saved and put back around the switch.
#pragma once

#include "boot/runtime/handoff.h"
#include "boot/runtime/x86_arch.h"

namespace boot {

// The paging-depth words. They are set before the image moves itself, so
// they live in the initialised data, which the move copies.
extern u32 five_level_active;   // 1 once 5-level paging is chosen, else 0
extern u32 top_level_shift;     // address bit of the top-level index: 48 or 39
extern u32 pml4_entries;        // level-4 entries the walkers step through
                                // below one top-level entry: 512, or 1 when
                                // the level-4 table is itself the top
extern u64 paging_switch_page;  // the low-memory area of a switch, 0 if none

inline constexpr u32 top_level_shift_4level = x86::paging::pml4_shift;
inline constexpr u32 top_level_shift_5level = x86::paging::pml5_shift;
inline constexpr u32 pml4_entries_4level = 1;
inline constexpr u32 pml4_entries_5level = x86::paging::table_entries;

// The low-memory area: page 0 takes the new top-level table, page 1 the copy
// of the trampoline.
inline constexpr u64 paging_switch_area_bytes = 0x2000;
inline constexpr u64 paging_switch_code_offset = 0x1000;
// The highest end of the area: conventional memory stops here or lower.
inline constexpr u64 low_memory_ceiling = 0x9f000;
// A base-memory size or EBDA below this is taken for nonsense.
inline constexpr u64 low_memory_floor = 0x20000;

// Where the old contents of the low-memory area wait during the switch.
extern u8 paging_switch_save_area[paging_switch_area_bytes];

// Flags of the single entry of a new level-5 table.
inline constexpr u64 pml5_entry_flags =
    x86::pte::present | x86::pte::writable | x86::pte::user | x86::pte::accessed | x86::pte::dirty;
static_assert(pml5_entry_flags == 0x67);

// The switch code (boot/paging/paging_trampoline.S). Entered by a near
// call in 64-bit mode with RDI = the new top-level table (below 4 GiB), from
// an identity-mapped copy below 4 GiB, with a GDT whose selector 0x08 is
// 32-bit code and 0x10 64-bit code. It leaves 64-bit mode for 32-bit code,
// turns paging off, loads CR3 from EDI, makes sure EFER.LME is set, toggles
// CR4.LA57, turns paging back on and returns in 64-bit mode. It preserves
// every register the SysV ABI makes callee-saved; RAX, RCX and RDX are lost.
//
// Its 32-bit far jump back to 64-bit code holds the return part's offset
// from the start of the code; install_paging_trampoline adds the copy's
// address to the 32-bit word trampoline_fixup_offset bytes into the copy.
// In the image the 16-bit trampoline_fixup_offset directly follows the code,
// and zeros follow it up to paging_trampoline_copy_bytes.
extern "C" {
extern const u8 paging_switch_trampoline[];
extern const u16 trampoline_fixup_offset;
}
inline constexpr u64 paging_trampoline_code_bytes = 0x66;
inline constexpr u64 paging_trampoline_copy_bytes = 0xa0;
inline constexpr u64 paging_trampoline_return_offset = 0x1d;

#if !defined(BOOT_TARGET)
// The host cannot run the trampoline: the switch calls this instead, with the
// physical addresses of the copied code and of the new top-level table, when
// a test has set it. Nothing is called when it is null.
using paging_switch_routine = void (*)(u64 code_address, u64 top_table);
extern paging_switch_routine paging_switch_hook;
#endif

// Whether the processor can run 5-level paging: CPUID reports leaf 7 and
// its LA57 bit.
bool processor_has_la57();

// Puts a copy of the trampoline at `copy`, whose physical address
// `copy_address` lies below 4 GiB: its first `bytes` bytes (the code alone,
// paging_trampoline_code_bytes, or paging_trampoline_copy_bytes with the
// fix-up word and the zeros after it), the return jump made absolute for
// that place.
void install_paging_trampoline(u8* copy, u64 copy_address, u64 bytes);

// The address of the table that CR3 or a table entry names: no flag bits and
// no encryption bit, which phys_addr_mask still holds until the identity map
// takes it out.
u64 paging_table_address(u64 value);

// Builds the top-level table that the switch loads, from the current `cr3`,
// and returns its physical address. To 5 levels: a new level-5 table in the
// 4 KiB at `table` (physical `table_address`), zero but for entry 0, which
// names the current level-4 table. To 4 levels: the level-4 table under
// entry 0 of the current level-5 table, loaded where it lies when that is
// below `in_place_below` and otherwise copied into `table` (0: always
// copied).
u64 install_switch_top_table(bool to_five, u64 cr3, u8* table, u64 table_address, u64 in_place_below);

// Runs the trampoline copy at code_address (identity-mapped, below 4 GiB)
// with RDI = top_table; on the host the hook stands in for it.
void run_paging_switch(u64 code_address, u64 top_table);

// Chooses the depth and switches to it when the processor runs the other
// one. Called by head64_entry once, before the image moves, with interrupts
// disabled, the stage-1 exception table in force, on page tables that
// identity-map the first MiB, the caller's code and stack and `spare`.
// `block`: the boot parameter block (scrubbed here when it is dirty; it
// becomes current_handoff_block). `spare`: the physical address of a free,
// 4 KiB-aligned page, the last page of the relocation target's page-table
// area; after a switch it holds the new top-level table and CR3 points at
// it, otherwise CR3 is unchanged.
extern "C" void select_paging_levels(handoff_block* block, u64 spare);

// Where the 8 KiB low-memory area of a switch goes for this block: 4 KiB
// aligned, inside a usable E820 entry, below the base-memory or EBDA limit.
u64 choose_paging_switch_area(const handoff_block& block);

}  // namespace boot
