#include "boot/decompressor/firmware_tables.h"

#include "boot/runtime/errors.h"
#include "boot/runtime/records.h"
#include "boot/runtime/string_lib.h"

namespace boot {

namespace {

// Where the two system-table layouts keep the configuration table.
constexpr u64 system64_table_count = 0x68;  // NumberOfTableEntries, low 32 bits
constexpr u64 system64_table_array = 0x70;  // ConfigurationTable, 64 bits
constexpr u64 system32_table_count = 0x40;
constexpr u64 system32_table_array = 0x44;

// EFI_CONFIGURATION_TABLE: a 16-byte VendorGuid, then the VendorTable
// pointer of the firmware's word size.
constexpr u64 config_entry64_bytes = 24;
constexpr u64 config_entry32_bytes = 20;
constexpr u64 config_entry_table = 16;

const u8* phys_bytes(u64 address) { return phys_to_ptr<const u8>(address); }

}  // namespace

int bp_firmware_kind(const handoff_block& block) {
  const char* tag = block.uefi.loader_tag;
  if (memcmp(tag, "EL64", 4) == 0) return firmware_kind_64bit;
  if (memcmp(tag, "EL32", 4) == 0) return firmware_kind_32bit;
  return firmware_kind_none;
}

u64 bp_system_table(const handoff_block& block) { return uefi_system_table_address(block.uefi); }

int bp_config_tables(const handoff_block& block, u64* table_address, u32* count) {
  if (table_address == nullptr || count == nullptr) return error_invalid;
  u64 system = bp_system_table(block);
  if (system == 0) return error_invalid;

  switch (bp_firmware_kind(block)) {
    case firmware_kind_64bit: {
      // A loader may hand over a copy of the array in a record; only the
      // first record of that kind counts, and only with an address.
      u64 address = 0;
      const handoff_record* record = find_handoff_record(block, handoff_record_kind::firmware_tables);
      if (record != nullptr) address = load_u64(record->payload + firmware_tables_array_offset);
      if (address == 0) address = load_u64(phys_bytes(system + system64_table_array));
      *table_address = address;
      *count = load_u32(phys_bytes(system + system64_table_count));
      return 0;
    }
    case firmware_kind_32bit:
      *table_address = load_u32(phys_bytes(system + system32_table_array));
      *count = load_u32(phys_bytes(system + system32_table_count));
      return 0;
    default:
      return error_invalid;
  }
}

u64 bp_find_config_table(const handoff_block& block, u64 table_address, u32 count,
                         u64 guid_first, u64 guid_second) {
  u64 entry_bytes;
  switch (bp_firmware_kind(block)) {
    case firmware_kind_64bit: entry_bytes = config_entry64_bytes; break;
    case firmware_kind_32bit: entry_bytes = config_entry32_bytes; break;
    default: return 0;
  }

  u8 guid[16];
  store_u64(guid, guid_first);
  store_u64(guid + 8, guid_second);

  for (u32 i = 0; i < count; ++i) {
    const u8* entry = phys_bytes(table_address + u64{i} * entry_bytes);
    if (memcmp(entry, guid, sizeof guid) != 0) continue;
    return entry_bytes == config_entry64_bytes ? load_u64(entry + config_entry_table)
                                               : load_u32(entry + config_entry_table);
  }
  return 0;
}

}  // namespace boot
