// The firmware's configuration tables as a UEFI front end described them in
// the block: which firmware word size, where the system table lies, and the
// lookup of one table by its GUID. Read in place, for 64-bit and 32-bit
// firmware alike; the firmware itself is never called.
#pragma once

#include "boot/runtime/errors.h"
#include "boot/runtime/handoff.h"
#include "boot/firmware/efi_types.h"

namespace boot {

inline constexpr int firmware_kind_64bit = 0;
inline constexpr int firmware_kind_32bit = 1;
inline constexpr int firmware_kind_none = 2;

// 0 for "EL64", 1 for "EL32", 2 for any other loader tag.
int bp_firmware_kind(const handoff_block& block);

// The system table's physical address; 0 when there is none.
u64 bp_system_table(const handoff_block& block);

// The configuration-table array and its entry count: 0, or error_invalid when an
// output is null, there is no system table, or the tag names no firmware.
int bp_config_tables(const handoff_block& block, u64* table_address, u32* count);

// The VendorTable of the first entry whose VendorGuid is `guid`; 0 when none
// matches or the tag names no firmware.
u64 bp_find_config_table(const handoff_block& block, u64 table_address, u32 count, efi_guid guid);

}  // namespace boot
