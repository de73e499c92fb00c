#include "boot/uefi/secure_boot.h"

#include "boot/firmware/efi_guids.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/stub_messages.h"

namespace boot {

u32 secure_boot_state_cache;

namespace {

// One byte of a variable. On any failure the byte reads 0, whatever the
// firmware left in the buffer.
efi_status read_variable_byte(const char16_t* name, const efi_guid* vendor, u32* attributes, u8* value) {
  // Room for one byte: a longer variable makes GetVariable fail, and the value then reads 0.
  u64 size = 1;
  *value = 0;
  const efi_status status = read_firmware_variable(name, vendor, attributes, &size, value);
  if (status != efi_status_64::success) *value = 0;
  return status;
}

u32 decide_secure_boot_state() {
  u8 secure_boot = 0;
  efi_status status = read_variable_byte(secure_boot_variable_name, &efi_global_variable_guid, nullptr, &secure_boot);
  if (status == efi_status_64::not_found) return secure_boot_disabled;
  if (status != efi_status_64::success) {
    stub_printf(BOOT_STUB_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return secure_boot_unknown;
  }

  u8 setup_mode = 0;
  (void)read_variable_byte(setup_mode_variable_name, &efi_global_variable_guid, nullptr, &setup_mode);
  // A SetupMode that cannot be read is 0 here, so it does not turn the answer to disabled.
  if (secure_boot == 0 || setup_mode == 1) return secure_boot_disabled;

  u8 mok_state = 0;
  u32 attributes = 0;
  status = read_variable_byte(mok_sb_state_variable_name, &mok_variable_vendor_guid, &attributes, &mok_state);
  // Attributes 6 (boot and runtime access) with value 1 give disabled; attributes 7 add the
  // non-volatile bit, and the state stays enabled.
  if (status == efi_status_64::success && (attributes & efi_variable_non_volatile) == 0 && mok_state == 1)
    return secure_boot_disabled;

  stub_printf(BOOT_STUB_INFO "UEFI Secure Boot is enabled.\n");
  return secure_boot_enabled;
}

}  // namespace

efi_status read_firmware_variable(const char16_t* name, const efi_guid* vendor, u32* attributes, u64* size,
                                  void* data) {
  return fw::get_variable(reinterpret_cast<const u16*>(name), vendor, attributes, size, data);
}

u32 query_secure_boot_state() {
  // The unknown state is nonzero and cached too, so a failed read is not retried.
  if (secure_boot_state_cache != secure_boot_unset) return secure_boot_state_cache;
  secure_boot_state_cache = decide_secure_boot_state();
  return secure_boot_state_cache;
}

void store_secure_boot_state(handoff_block* block) {
  if (block->uefi_sb_state != secure_boot_unset) return;
  block->uefi_sb_state = static_cast<u8>(query_secure_boot_state());
}

}  // namespace boot
