// Minimal stand-ins for the stub messages and the code protection until
// their own implementation lands; removed then.
#include "boot/runtime/format.h"
#include "boot/runtime/machine.h"
#include "boot/runtime/string_lib.h"
#include "boot/uefi/efi_tables.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/memory_protection.h"
#include "boot/uefi/stub_messages.h"

namespace boot {

u64 fw_dxe_services;

void firmware_console_write(const char16_t* text) { (void)fw::output_string(reinterpret_cast<const u16*>(text)); }

// Each byte becomes one UTF-16 unit by value, without decoding: the bytes c3 a9 go out as the
// units 00c3 and 00a9. An empty text writes nothing.
void stub_write_utf8(const char* text) {
  char16_t units[128];
  int used = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') units[used++] = u'\r';
    units[used++] = static_cast<char16_t>(static_cast<u8>(*p));
    // A pass adds at most two units, so a line feed met at 125 brings used to 127 and the
    // terminator still fits in units[127]. The look at p[1] sends the last, shorter chunk.
    if (used >= 126 || p[1] == '\0') {
      units[used] = 0;
      firmware_console_write(units);
      used = 0;
    }
  }
}

int stub_printf(const char* format, ...) {
  int level = -1;
  if (format[0] == '\x01' && format[1] >= '0' && format[1] <= '7') level = format[1] - '0';
  // At a threshold of 5, level 3 goes on and level 6 stops here. A text without a level keeps -1,
  // below the threshold, and is printed.
  if (level >= stub_log_level) return 0;
  if (level != -1) stub_write_utf8("EFI stub: ");
  // A 'c' header is skipped like a level but gets no prefix, so the text can continue a line.
  if (format[0] == '\x01' && ((format[1] >= '0' && format[1] <= '7') || format[1] == 'c')) format += 2;
  char buffer[256];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  stub_write_utf8(buffer);
  return n;
}

void exit_to_firmware(u64 image_handle, efi_status status) {
  (void)fw::exit(image_handle, status, 0, 0);
  // The header declares this function noreturn, so control must not leave it even when Exit comes
  // back.
  hw::halt_forever();
}

void warn_unpack_failure(const char* message) {
  stub_printf(BOOT_STUB_WARNING "WARNING: Decompression failed: %s\n", message);
}

u64 lookup_config_table(const efi_guid& guid) {
  const u64 count = fw::system_table_word(BOOT_FW_MEMBER(efi_system_table_t, number_of_table_entries));
  const u64 array = fw::system_table_word(BOOT_FW_MEMBER(efi_system_table_t, configuration_table));
  // An entry is a GUID and a pointer of the firmware's width: 24 bytes on 64-bit firmware, 20 on
  // 32-bit.
  const u64 stride = firmware_is_64bit ? sizeof(efi_configuration_table_64) : sizeof(efi_configuration_table_32);
  for (u64 i = 0; i < count; ++i) {
    const u64 entry = array + i * stride;
    if (memcmp(phys_to_ptr<const void>(entry), &guid, sizeof guid) == 0)
      return fw::load_word(entry, BOOT_FW_MEMBER(efi_configuration_table_t, vendor_table));
  }
  return 0;
}

void acquire_dxe_services() { fw_dxe_services = 0; }

efi_status make_code_executable(u64, u64) { return efi_status_64::success; }

void remap_image_regions(u64, u32, u32) {}

}  // namespace boot
