#include "boot/firmware/firmware_tables.h"

#include "boot/runtime/errors.h"
#include "boot/runtime/records.h"
#include "boot/firmware/efi_tables.h"

namespace boot {

namespace {

// NumberOfTableEntries is a UINTN; only its low 32 bits count.
template <typename Word>
u32 config_table_count(const efi_system_table_t<Word>& system) {
  return static_cast<u32>(system.number_of_table_entries);
}

template <typename Word>
u64 find_in_config_tables(u64 table_address, u32 count, const efi_guid& guid) {
  using entry = efi_configuration_table_t<Word>;
  for (u32 i = 0; i < count; ++i) {
    const entry e = load_efi<entry>(table_address + u64{i} * sizeof(entry));
    if (e.vendor_guid == guid) return e.vendor_table;
  }
  return 0;
}

}  // namespace

u64 bp_system_table(const handoff_block& block) { return uefi_system_table_address(block.uefi); }

int bp_config_tables(const handoff_block& block, u64* table_address, u32* count) {
  if (table_address == nullptr || count == nullptr) return error_invalid;
  u64 system = bp_system_table(block);
  if (system == 0) return error_invalid;

  switch (uefi_firmware_kind(block.uefi)) {
    case firmware_kind_64bit: {
      // A loader may hand over a copy of the array in a record; only the
      // first record of that kind counts, and only with an address.
      u64 address = 0;
      const handoff_record* record = find_handoff_record(block, handoff_record_kind::firmware_tables);
      if (record != nullptr) address = load_u64(record->payload + firmware_tables_array_offset);
      const auto table = load_efi<efi_system_table_64>(system);
      if (address == 0) address = table.configuration_table;
      *table_address = address;
      *count = config_table_count(table);
      return 0;
    }
    case firmware_kind_32bit: {
      const auto table = load_efi<efi_system_table_32>(system);
      *table_address = table.configuration_table;
      *count = config_table_count(table);
      return 0;
    }
    default:
      return error_invalid;
  }
}

u64 find_config_table(u64 table_address, u32 count, const efi_guid& guid, bool firmware_64bit) {
  return firmware_64bit ? find_in_config_tables<u64>(table_address, count, guid)
                        : find_in_config_tables<u32>(table_address, count, guid);
}

u64 bp_find_config_table(const handoff_block& block, u64 table_address, u32 count, efi_guid guid) {
  const int kind = uefi_firmware_kind(block.uefi);
  if (kind == firmware_kind_none) return 0;
  return find_config_table(table_address, count, guid, kind == firmware_kind_64bit);
}

}  // namespace boot
