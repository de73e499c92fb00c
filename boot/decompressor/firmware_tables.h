// The firmware's configuration tables as a UEFI front end described them in
// the block: which firmware word size, where the system table lies, and the
// lookup of one table by its GUID. Read in place, for 64-bit and 32-bit
// firmware alike; the firmware itself is never called.
#pragma once

#include "boot/runtime/errors.h"
#include "boot/runtime/handoff.h"

namespace boot {

// A GUID as two 64-bit halves of its 16 stored bytes (first 8, last 8).
struct guid_halves {
  u64 first;
  u64 second;
};

// From the textual form aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee: the first three
// groups are stored little-endian, the last two byte by byte as written.
constexpr guid_halves make_guid(u32 a, u16 b, u16 c, u16 d, u64 e) {
  u64 second = u64{static_cast<u8>(d >> 8)} | u64{static_cast<u8>(d)} << 8;
  for (int i = 0; i < 6; ++i) second |= ((e >> (40 - 8 * i)) & 0xff) << (16 + 8 * i);
  return {u64{a} | u64{b} << 32 | u64{c} << 48, second};
}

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

// The VendorTable of the first entry whose VendorGuid is the GUID given by
// its two halves; 0 when none matches or the tag names no firmware.
u64 bp_find_config_table(const handoff_block& block, u64 table_address, u32 count,
                         u64 guid_first, u64 guid_second);

}  // namespace boot
