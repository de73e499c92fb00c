// What Apple's firmware gets beyond other firmware: its device-properties
// blob handed to the kernel as a record, and, on a few MacBook Pro models,
// the OS vendor and version told to the firmware. Also the SMBIOS lookups
// that name the model.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

// The system table's FirmwareVendor is exactly the UTF-16 text "Apple".
bool firmware_is_apple();

// Copies the properties blob into an apple_props_blob record (EfiLoaderData
// pool, kept for the kernel) appended to the chain of current_handoff_block.
// The record is appended only when the firmware's copy succeeded and fit the
// block allocated for it. Failures are reported only.
void fetch_apple_properties();

// On 64-bit firmware, and only on the models of apple_set_os_models: tells
// the firmware the OS vendor (set-OS protocol version 2 and later) and
// version (version 1 and later). Does nothing on 32-bit firmware.
void apple_set_os();

// The two steps above when the firmware is Apple's; the boot flow's one
// call.
void apple_firmware_steps();

inline constexpr u32 apple_set_os_model_count = 8;
inline constexpr u32 apple_set_os_model_slot = 15;
extern const char apple_set_os_models[apple_set_os_model_count][apple_set_os_model_slot];

// SMBIOS (structures of the SMBIOS specification: Type at byte 0, Length of
// the formatted part at byte 1, then the string set).
namespace smbios {
inline constexpr u8 type_system_information = 1;
inline constexpr u8 type_end_of_table = 127;
inline constexpr u8 header_bytes = 4;  // type, length, handle
inline constexpr u32 system_product_name = 5;  // string number of the product name
}  // namespace smbios

// The first SMBIOS structure of `type` that EFI_SMBIOS_PROTOCOL's GetNext
// finds, or null (no protocol, or none of that type).
const u8* smbios_first_record(u8 type);

// The string that the string-number byte at `field` of `structure` names,
// or null (no structure, string number 0, beyond the set's last string, or
// a string that does not end before `end`). `end` is one past the last
// byte that may be read; null when nothing bounds the structure (a record
// the SMBIOS protocol handed over).
const char* smbios_string_at(const u8* structure, const u8* field, const u8* end);

// The first type-1 structure of the SMBIOS 2.x structure table named by the
// SMBIOS configuration table, its formatted part wholly inside the table,
// with the table's end stored in *table_end; or null (no table, a bad
// anchor or checksum, no such structure before the end-of-table structure,
// or a structure the table cannot hold before it).
const u8* smbios2_system_information(const u8** table_end);

}  // namespace boot
