#include "boot/uefi/apple_firmware.h"

#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "boot/runtime/string_lib.h"
#include "boot/uefi/e820_convert.h"
#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_memory.h"
#include "boot/firmware/efi_protocols.h"
#include "boot/firmware/efi_tables.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/memory_protection.h"
#include "boot/uefi/stub_messages.h"

namespace boot {

const char apple_set_os_models[apple_set_os_model_count][apple_set_os_model_slot] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

namespace {

#define APPLE_PROPS(field) BOOT_FW_MEMBER(apple_properties_protocol_t, field)
#define SMBIOS(field) BOOT_FW_MEMBER(efi_smbios_t, field)

// The set-OS protocol exists only on 64-bit firmware: one layout.
constexpr fw::member set_os_member(u32 offset) { return fw::member{offset, offset}; }
constexpr fw::member set_os_version_member = set_os_member(offsetof(apple_set_os_protocol, set_os_version));
constexpr fw::member set_os_vendor_member = set_os_member(offsetof(apple_set_os_protocol, set_os_vendor));
constexpr fw::member set_os_protocol_version = set_os_member(offsetof(apple_set_os_protocol, version));

// The vendor text compared with its terminating zero unit, so that a longer
// name beginning with the same five characters is not Apple's.
constexpr char16_t apple_vendor[] = u"Apple";
static_assert(sizeof(apple_vendor) == 12);

// A firmware that answers "too small" every time would keep the boot here
// for ever; a real one grows the blob at most a few times between calls.
constexpr unsigned properties_copy_attempts = 8;

// The SMBIOS 2.x entry point's fields.
namespace smbios2 {
constexpr char anchor[4] = {'_', 'S', 'M', '_'};
constexpr char intermediate_anchor[5] = {'_', 'D', 'M', 'I', '_'};
constexpr u32 length_at = 5;
constexpr u32 intermediate_at = 16;
constexpr u32 intermediate_bytes = 15;
constexpr u32 table_length_at = 22;
constexpr u32 table_address_at = 24;
}  // namespace smbios2

bool sums_to_zero(const u8* bytes, u32 count) {
  u8 sum = 0;
  for (u32 i = 0; i < count; ++i) sum = static_cast<u8>(sum + bytes[i]);
  return sum == 0;
}

bool name_in_model_list(const char* name) {
  for (u32 i = 0; i < apple_set_os_model_count; ++i)
    if (strcmp(name, apple_set_os_models[i]) == 0) return true;
  return false;
}

}  // namespace

bool firmware_is_apple() {
  return fw::firmware_vendor_is(apple_vendor);
}

void fetch_apple_properties() {
  if (current_handoff_block == nullptr) return;
  u64 proto = 0;
  if (fw::locate_protocol(&apple_properties_protocol_guid, 0, &proto) != efi_status_64::success || proto == 0)
    return;
  if (fw::load_word(proto, APPLE_PROPS(version)) != apple_properties_protocol_version) {
    stub_printf(BOOT_STUB_ERROR "ERROR: Unsupported properties proto version\n");
    return;
  }

  // The size is a 32-bit in/out value in both word sizes.
  u32 size = 0;
  fw::call_member(proto, APPLE_PROPS(copy_all), fw::word{0}, fw::ptr(&size));
  if (size == 0) return;

  for (unsigned attempt = 0; attempt < properties_copy_attempts; ++attempt) {
    const u32 room = size;
    // In 64 bits: a size near 4 GiB cannot wrap the request.
    u64 block = 0;
    if (fw::allocate_pool(efi_loader_data, u64{room} + sizeof(handoff_record), &block) != efi_status_64::success) {
      stub_printf(BOOT_STUB_ERROR "ERROR: Failed to allocate memory for 'properties'\n");
      return;
    }
    const efi_status status = fw::call_member(proto, APPLE_PROPS(copy_all),
                                              fw::word{block + sizeof(handoff_record)}, fw::ptr(&size));
    if (status == efi_status_64::buffer_too_small) {
      fw::free_pool(block);
      continue;
    }
    // Only a blob the firmware wrote in full, inside the block, reaches the
    // kernel: anything else would hand it bytes nobody wrote, or claim
    // bytes past the allocation.
    if (status != efi_status_64::success || size > room) {
      stub_printf(BOOT_STUB_ERROR "ERROR: Failed to copy the device properties\n");
      fw::free_pool(block);
      return;
    }
    auto* record = phys_to_ptr<handoff_record>(block);
    record->next_addr = 0;
    record->kind = handoff_record_kind::apple_props_blob;
    record->payload_bytes = size;
    if (!append_front_end_record(*current_handoff_block, record)) fw::free_pool(block);
    return;
  }
  stub_printf(BOOT_STUB_ERROR "ERROR: Failed to copy the device properties\n");
}

const u8* smbios_first_record(u8 type) {
  u64 proto = 0;
  if (fw::locate_protocol(&efi_smbios_protocol_guid, 0, &proto) != efi_status_64::success || proto == 0)
    return nullptr;
  u16 handle = efi_smbios_handle_search_start;
  u64 record = 0;
  if (fw::call_member(proto, SMBIOS(get_next), fw::ptr(&handle), fw::ptr(&type), fw::out_word{&record},
                      fw::word{0}) != efi_status_64::success)
    return nullptr;
  return record == 0 ? nullptr : phys_to_ptr<const u8>(record);
}

const char* smbios_string_at(const u8* structure, const u8* field, const u8* end) {
  if (structure == nullptr || *field == 0) return nullptr;
  // Every string, and its terminating zero, must lie before `end`.
  const u64 room = end == nullptr ? ~u64{0} : static_cast<u64>(end - structure);
  u64 at = structure[1];
  for (u32 n = 1;; ++n) {
    if (at >= room) return nullptr;
    const char* p = reinterpret_cast<const char*>(structure + at);
    const u64 length = strnlen(p, room - at);
    if (length == room - at) return nullptr;  // runs past the end unterminated
    // Landing on the set's closing zero is no string either: the number was
    // one past the last (or the set ended first).
    if (length == 0) return nullptr;
    if (n == *field) return p;
    at += length + 1;
  }
}

const u8* smbios2_system_information(const u8** table_end) {
  const u64 entry = lookup_config_table(smbios_table_guid);
  if (entry == 0) return nullptr;
  const u8* ep = phys_to_ptr<const u8>(entry);
  if (memcmp(ep, smbios2::anchor, sizeof(smbios2::anchor)) != 0 ||
      memcmp(ep + smbios2::intermediate_at, smbios2::intermediate_anchor, sizeof(smbios2::intermediate_anchor)) != 0 ||
      !sums_to_zero(ep, ep[smbios2::length_at]) ||
      !sums_to_zero(ep + smbios2::intermediate_at, smbios2::intermediate_bytes))
    return nullptr;

  const u64 start = load_u32(ep + smbios2::table_address_at);
  const u64 end = start + load_u16(ep + smbios2::table_length_at);
  u64 p = start;
  while (end - p >= smbios::header_bytes) {
    const u8* s = phys_to_ptr<const u8>(p);
    // A formatted part shorter than the header, or one the table cannot
    // hold, ends the walk: nothing after it can be trusted.
    if (s[1] < smbios::header_bytes || s[1] > end - p) return nullptr;
    if (s[0] == smbios::type_system_information) {
      *table_end = phys_to_ptr<const u8>(end);
      return s;
    }
    if (s[0] == smbios::type_end_of_table) return nullptr;
    // Past the formatted part, then past the string set's two zeros.
    p += s[1];
    while (p + 1 < end && !(phys_to_ptr<const u8>(p)[0] == 0 && phys_to_ptr<const u8>(p)[1] == 0)) ++p;
    if (end - p < 2) return nullptr;
    p += 2;
  }
  return nullptr;
}

void apple_set_os() {
  if (fw::word_bytes() != 8) return;  // the protocol's members are 64-bit code

  // The protocol's record has no stated end; the table's structures end
  // with the table.
  const u8* end = nullptr;
  const u8* s = smbios_first_record(smbios::type_system_information);
  if (s == nullptr) s = smbios2_system_information(&end);
  // A structure too short to hold the product-name field has no name.
  if (s == nullptr || s[1] <= smbios::system_product_name) return;
  const char* name = smbios_string_at(s, s + smbios::system_product_name, end);
  if (name == nullptr || !name_in_model_list(name)) return;

  u64 proto = 0;
  if (fw::locate_protocol(&apple_set_os_protocol_guid, 0, &proto) != efi_status_64::success || proto == 0)
    return;
  const u64 version = fw::load_member<u64>(proto, set_os_protocol_version);
  if (version > 1 && fw::call(proto, set_os_vendor_member, fw::ptr("Apple Inc.")) != efi_status_64::success)
    stub_printf(BOOT_STUB_ERROR "ERROR: Failed to set OS vendor via apple_set_os\n");
  if (version >= 1 && fw::call(proto, set_os_version_member, fw::ptr("Mac OS X 10.9")) != efi_status_64::success)
    stub_printf(BOOT_STUB_ERROR "ERROR: Failed to set OS version via apple_set_os\n");
}

void apple_firmware_steps() {
  if (!firmware_is_apple()) return;
  fetch_apple_properties();
  apple_set_os();
}

}  // namespace boot
