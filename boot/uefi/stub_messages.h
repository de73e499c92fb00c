// The message threshold of the UEFI front end and the shape of its levelled
// printer. A levelled format starts with the byte 0x01 and a digit: messages
// whose level is not below the threshold are not printed.
#pragma once

#include "boot/runtime/base.h"
#include "boot/firmware/efi_types.h"

namespace boot {

// 5 in the image: errors (3) and warnings (4) appear, informational (6) and
// debug (7) messages do not. "quiet" lowers it to 3, the "efi" element
// "debug" raises it to 10.
inline constexpr s32 stub_log_level_default = 5;
inline constexpr s32 stub_log_level_quiet = 3;
inline constexpr s32 stub_log_level_debug = 10;
extern s32 stub_log_level;

// The level headers, to be pasted in front of a format text.
#define BOOT_STUB_ERROR "\x01" "3"
#define BOOT_STUB_WARNING "\x01" "4"
#define BOOT_STUB_INFO "\x01" "6"
#define BOOT_STUB_DEBUG "\x01" "7"

// The levelled, formatted print: the bytes the formatted text needed, 0 when
// its level kept it back, -1 when it was cut.
int stub_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints as stub_printf does and returns `status`: a failure reported and
// passed on in one step, `return efi_fail(status, BOOT_STUB_ERROR "...")`.
efi_status efi_fail(efi_status status, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A UTF-8 text printed as it is, without header handling or prefix.
void stub_write_utf8(const char* text);
// One OutputString of the system table's ConOut; its status is ignored.
void firmware_console_write(const char16_t* text);
// Passes status to the firmware's Exit service; halts should Exit return.
[[noreturn]] void exit_to_firmware(u64 image_handle, efi_status status);
// The failure handler the boot flow gives the extraction.
void warn_unpack_failure(const char* message);

}  // namespace boot
