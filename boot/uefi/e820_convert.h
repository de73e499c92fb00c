// The last steps of the UEFI front end that talk to the firmware: sizing the
// room for E820 entries beyond the block's 128, building or taking over the
// unaccepted-memory table, leaving the boot services, and turning the final
// firmware memory map into the block's E820 map.
//
// The conversion and the table logic work on plain memory (a map's bytes,
// the block, caller-provided output), so they run the same before and after
// the firmware is gone. Only the table's preparation and exit_boot talk to
// the firmware, through the call layer.
#pragma once

#include "boot/confidential/accept_memory.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "boot/firmware/efi_memory.h"
#include "boot/firmware/efi_memory_map.h"
#include "boot/firmware/efi_types.h"

namespace boot {

// Whether [start, start + bytes) lies wholly below reach_limit(), in
// descriptors of `map` (adjacent ones may share it) of memory allocated for
// a loader (EfiLoaderCode, EfiLoaderData), the runtime's data or ACPI
// (EfiRuntimeServicesData, EfiACPIReclaimMemory, EfiACPIMemoryNVS): where a
// record of the chain can lie that survives into the kernel. Free memory,
// the firmware's own boot-time memory, memory-mapped I/O, reserved and
// unaccepted memory, and addresses with no descriptor, do not.
bool map_holds_record(const efi_memory_map_view& map, u64 start, u64 bytes);

// The last record the front end appended to a block's chain, or null: later
// records are linked to it directly, and only the loader's tail is judged.
struct front_end_chain_tail {
  const handoff_block* block;
  handoff_record* record;
};
extern front_end_chain_tail front_end_tail;

// Appends one of the front end's records at the tail of the block's chain:
// behind the front end's last record when it appended one to this block,
// else behind the loader's tail when every record of the loader's chain
// lies where map_holds_record (asked of the firmware's current map) allows,
// each judged before it is read. Otherwise (a record where no such memory
// is, a chain that loops or runs out of reach) it prints a warning and
// appends nothing; the caller keeps the record.
bool append_front_end_record(handoff_block& block, handoff_record* record);

// "No E820 entry": firmware types the kernel has no use for (above 15).
inline constexpr u32 e820_type_none = 0;

// The E820 type of a descriptor, or e820_type_none. `honour_sp` is
// honour_specific_purpose(): memory marked specific-purpose then gets a type
// of its own, except unaccepted memory, which is always ordinary memory once
// it is recorded.
u32 e820_type_for(const efi_memory_descriptor& descriptor, bool honour_sp);

// The E820 extension for a map of `descriptor_count` descriptors: the byte
// size of the e820_overflow record to allocate before the boot services end
// (record header and one entry per descriptor beyond 96), or 0 when none is
// needed. The final map may hold more descriptors than the snapshot it was
// sized from; the slack between 96 and the block's 128 entries absorbs that.
u64 e820_extension_bytes(u64 descriptor_count);

// Converts `map` into E820 entries: the block's e820_map first (from its
// first entry on; entries beyond the new count are not cleared), the rest in
// the payload of `extension` (`extension_bytes` in all, header included;
// null with 0 when there is none). Adjacent ranges of the same E820 type
// merge; descriptors without an E820 type are passed over. Each unaccepted
// range is handed to record_unaccepted_range. When more than 128 entries
// result, the extension becomes an e820_overflow record at the chain's tail.
// Sets handoff_block.e820_used. EFI_BUFFER_TOO_SMALL when the entries that
// the rest of the map could need do not fit the extension (nothing beyond
// the room is ever written), EFI_LOAD_ERROR when the record chain has no tail
// to append to (it loops); the block is then incomplete.
efi_status convert_memory_map_to_e820(handoff_block& block, const efi_memory_map_view& map,
                                      handoff_record* extension, u64 extension_bytes);

// The lowest start and the highest end of the unaccepted memory of a map.
struct unaccepted_extent {
  bool found;
  u64 low;
  u64 high;
};
unaccepted_extent scan_unaccepted_memory(const efi_memory_map_view& map);

// The unit of the tables built here: one bit per 2 MiB, one byte per 16 MiB.
inline constexpr u32 unaccepted_unit_bytes = 0x200000;

// The first address and the bitmap length of a table built for `extent`:
// from the lowest start rounded down to the unit to the highest end rounded
// up to it, whole bytes of bits. A table never reaches 2^64 (its own check,
// unaccepted_table_span, refuses that): near the top it starts lower, and
// the last unit below 2^64 stays outside it (that memory is accepted at once).
u64 unaccepted_table_first(const unaccepted_extent& extent);
u64 unaccepted_table_bitmap_bytes(const unaccepted_extent& extent);

// Whether a table the firmware already installed can be taken over: format
// 1, a unit of whole pages that is a power of two, and a span that fits the
// address space. The messages say why not.
enum class unaccepted_table_verdict { usable, unknown_version, unusable };
unaccepted_table_verdict check_unaccepted_table(const unaccepted_bitmap_table& table);

// Records the unaccepted memory [start, end) (page-aligned) in
// active_accept_bitmap, accepting at once what it cannot record: ranges
// shorter than two units, the parts that do not fill a whole unit, and the
// parts outside what the table covers. With no usable table active the whole
// range is accepted.
void record_unaccepted_range(u64 start, u64 end);

// Finds, or builds and installs, the unaccepted-memory table for the
// snapshot `map` and makes it active_accept_bitmap (null when the map holds
// no unaccepted memory). A table it builds is a pool block of exactly
// sizeof(unaccepted_bitmap_table) + unaccepted_table_bitmap_bytes bytes:
// format 1, the 2 MiB unit, unaccepted_table_first, every bit clear. A table
// found of another format, or one that cannot be used, is refused with
// EFI_UNSUPPORTED. Failures are printed at the error level.
efi_status prepare_unaccepted_table(const efi_memory_map_view& map);

// The last phase that talks to the firmware: sizes the E820 extension from
// a snapshot of the memory map, prepares the unaccepted-memory table, leaves
// the boot services (leave_boot_services, the final map recorded in
// block.uefi; with "efi=disable_early_pci_dma" the devices' DMA stops just
// before that map is taken) and converts the final map it hands back into
// the block's E820 map. A failure while the boot services still exist is
// printed and returned. Once ExitBootServices was called, a refusal, or a
// map that cannot be converted, halts: nothing could report it any more, and
// Exit is no longer there to return to.
efi_status exit_boot(u64 image_handle, handoff_block& block);

}  // namespace boot
