#include "boot/uefi/stub_messages.h"

#include "boot/runtime/format.h"
#include "boot/runtime/machine.h"
#include "boot/runtime/string_lib.h"
#include "boot/runtime/utf.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/memory_map.h"

namespace boot {

// Initialised data: the hand-over entries clear the zero-initialised area,
// and the threshold must still read 5 afterwards.
BOOT_INIT_DATA s32 stub_log_level = stub_log_level_default;

namespace {

// Formatted text beyond this is cut (one byte for the terminating NUL).
constexpr u64 print_buffer_bytes = 256;
// UTF-16 units per OutputString: a chunk is sent once it reaches
// console_flush_units, and a character adds at most two units (a surrogate
// pair, or a carriage return before a line feed), so 127 units and the
// terminating zero always fit.
constexpr unsigned console_buffer_units = 128;
constexpr unsigned console_flush_units = 126;

constexpr char level_mark = 0x01;
constexpr char continuation_mark = 'c';

bool is_level_digit(char c) { return c >= '0' && c <= '7'; }

// stub_printf over an argument list.
__attribute__((format(printf, 1, 0))) int print_levelled(const char* format, va_list args) {
  int level = -1;
  if (format[0] == level_mark && is_level_digit(format[1])) level = format[1] - '0';
  // A text without a level is always printed.
  if (level != -1 && level >= stub_log_level) return 0;
  if (level != -1) stub_write_utf8("EFI stub: ");
  if (format[0] == level_mark && (is_level_digit(format[1]) || format[1] == continuation_mark)) format += 2;

  char buffer[print_buffer_bytes];
  const int n = vsnprintf(buffer, sizeof buffer, format, args);
  stub_write_utf8(buffer);
  if (n > static_cast<int>(print_buffer_bytes - 1)) {
    stub_write_utf8("[Message truncated]\n");
    return -1;
  }
  return n;
}

}  // namespace

int stub_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = print_levelled(format, args);
  va_end(args);
  return n;
}

efi_status efi_fail(efi_status status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  (void)print_levelled(format, args);
  va_end(args);
  return status;
}

void stub_write_utf8(const char* text) {
  const u8* s = reinterpret_cast<const u8*>(text);
  if (*s == 0) return;
  char16_t units[console_buffer_units];
  unsigned i = 0;
  while (*s != 0) {
    if (*s == '\n') units[i++] = u'\r';
    u32 cp = 0;
    const u32 length = decode_utf8(s, &cp);
    if (length == 0) {
      units[i++] = static_cast<char16_t>(*s);
      ++s;
    } else {
      s += length;
      i += encode_utf16(cp, units + i);
    }
    if (*s == 0 || i >= console_flush_units) {
      units[i] = 0;
      firmware_console_write(units);
      i = 0;
    }
  }
}

void firmware_console_write(const char16_t* text) {
  // Once ExitBootServices was called the console is gone, whatever the
  // firmware answered: the text is dropped.
  if (boot_services_left) return;
  fw::output_string(reinterpret_cast<const u16*>(text));
}

[[noreturn]] void exit_to_firmware(u64 image_handle, efi_status status) {
  // After ExitBootServices there is no Exit to call: only halting is left.
  if (!boot_services_left) fw::exit(image_handle, status, 0, 0);
  hw::halt_forever();
}

void warn_unpack_failure(const char* message) {
  // Some of the extraction's messages end their line themselves.
  u64 length = strlen(message);
  if (length != 0 && message[length - 1] == '\n') --length;
  stub_printf(BOOT_STUB_WARNING "WARNING: Decompression failed: %.*s\n", static_cast<int>(length), message);
}

}  // namespace boot
