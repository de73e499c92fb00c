// The firmware's configuration tables as a UEFI front end described them in
// the block: where the system table lies, and the lookup of one table by
// its GUID. Read in place, for 64-bit and 32-bit firmware alike; the
// firmware itself is never called.
#pragma once

#include "boot/runtime/errors.h"
#include "boot/runtime/handoff.h"
#include "boot/firmware/efi_types.h"

namespace boot {

// The system table's physical address; 0 when there is none.
u64 bp_system_table(const handoff_block& block);

// The configuration-table array and its entry count: 0, or error_invalid when an
// output is null, there is no system table, or the tag names no firmware.
int bp_config_tables(const handoff_block& block, u64* table_address, u32* count);

// The VendorTable of the first of the `count` configuration-table entries
// at table_address whose VendorGuid is `guid`, the entries laid out for
// 64-bit firmware (a GUID and a u64) or 32-bit firmware (a GUID and a
// u32); 0 when none matches.
u64 find_config_table(u64 table_address, u32 count, const efi_guid& guid, bool firmware_64bit);

// The same with the layout the block's loader tag names (uefi_firmware_kind);
// 0 when the tag names no firmware.
u64 bp_find_config_table(const handoff_block& block, u64 table_address, u32 count, efi_guid guid);

}  // namespace boot
