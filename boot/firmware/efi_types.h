// The basic types of the UEFI interfaces: GUIDs, status codes, the common
// table header and the small enumerations that the services take.
//
// Every firmware structure exists in two layouts, one per firmware word size:
// on 64-bit firmware pointers, handles and UINTN are 8 bytes wide, on 32-bit
// firmware 4. The image always runs in 64-bit mode, also on 32-bit firmware,
// so the structures are templates over the firmware's word (u64 or u32).
// Pointer and function members are held as that word: they are addresses in
// firmware memory, which the call layer hands to the firmware; they are
// never called as C++ function pointers.
//
// The 32-bit UEFI calling convention aligns 64-bit members to 8 bytes, which
// is also how a u64 member is aligned in this (x86-64) build; the offset and
// size checks beside each layout hold both word sizes to that.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

static_assert(alignof(u64) == 8, "64-bit members of firmware structures are 8-byte aligned");

// The checks of a layout template: a member's offset, and the size, in the
// 64-bit and the 32-bit layout.
#define BOOT_EFI_MEMBER_AT(layout, member, at64, at32)      \
  static_assert(offsetof(layout<u64>, member) == (at64)); \
  static_assert(offsetof(layout<u32>, member) == (at32))
#define BOOT_EFI_SIZE_IS(layout, size64, size32)   \
  static_assert(sizeof(layout<u64>) == (size64)); \
  static_assert(sizeof(layout<u32>) == (size32))

// ---- GUIDs -------------------------------------------------------------------

// A GUID as it is stored: 16 bytes in UEFI byte order. Passed by value it
// travels as two 64-bit halves.
struct efi_guid {
  u8 bytes[16];

  friend constexpr bool operator==(const efi_guid&, const efi_guid&) = default;
};
static_assert(sizeof(efi_guid) == 16);
static_assert(alignof(efi_guid) == 1);

namespace efi_guid_detail {

// Not defined: a constant evaluation that reaches it fails, so a malformed
// GUID text stops the build.
void malformed_guid_text();

consteval u8 hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<u8>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<u8>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<u8>(c - 'A' + 10);
  malformed_guid_text();
  return 0;
}

consteval u8 hex_byte(const char* text) {
  return static_cast<u8>(hex_digit(text[0]) << 4 | hex_digit(text[1]));
}

}  // namespace efi_guid_detail

// The stored bytes of a GUID from its text form
// aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee: the first three groups are numbers
// stored little-endian, the last two are bytes stored as written.
consteval efi_guid efi_guid_text(const char (&text)[37]) {
  using efi_guid_detail::hex_byte;
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-' || text[36] != '\0')
    efi_guid_detail::malformed_guid_text();

  efi_guid g{};
  // aaaaaaaa: a 32-bit number, least significant byte first.
  for (int i = 0; i < 4; ++i) g.bytes[i] = hex_byte(text + 6 - 2 * i);
  // bbbb and cccc: 16-bit numbers.
  for (int i = 0; i < 2; ++i) g.bytes[4 + i] = hex_byte(text + 11 - 2 * i);
  for (int i = 0; i < 2; ++i) g.bytes[6 + i] = hex_byte(text + 16 - 2 * i);
  // dddd and eeeeeeeeeeee: eight bytes in written order.
  for (int i = 0; i < 2; ++i) g.bytes[8 + i] = hex_byte(text + 19 + 2 * i);
  for (int i = 0; i < 6; ++i) g.bytes[10 + i] = hex_byte(text + 24 + 2 * i);
  return g;
}

// ---- Status codes ------------------------------------------------------------

// EFI_STATUS in the firmware's word: errors have the word's top bit set
// (bit 63 on 64-bit firmware, bit 31 on 32-bit firmware) over the same code.
template <typename Word>
struct efi_status_codes {
  static constexpr Word error_bit = Word{1} << (8 * sizeof(Word) - 1);

  static constexpr Word success = 0;
  static constexpr Word load_error = error_bit | 1;
  static constexpr Word invalid_parameter = error_bit | 2;
  static constexpr Word unsupported = error_bit | 3;
  static constexpr Word bad_buffer_size = error_bit | 4;
  static constexpr Word buffer_too_small = error_bit | 5;
  static constexpr Word not_ready = error_bit | 6;
  static constexpr Word device_error = error_bit | 7;
  static constexpr Word write_protected = error_bit | 8;
  static constexpr Word out_of_resources = error_bit | 9;
  static constexpr Word volume_corrupted = error_bit | 10;
  static constexpr Word volume_full = error_bit | 11;
  static constexpr Word no_media = error_bit | 12;
  static constexpr Word media_changed = error_bit | 13;
  static constexpr Word not_found = error_bit | 14;
  static constexpr Word access_denied = error_bit | 15;
  static constexpr Word no_response = error_bit | 16;
  static constexpr Word no_mapping = error_bit | 17;
  static constexpr Word timeout = error_bit | 18;
  static constexpr Word not_started = error_bit | 19;
  static constexpr Word already_started = error_bit | 20;
  static constexpr Word aborted = error_bit | 21;
  static constexpr Word security_violation = error_bit | 26;
  static constexpr Word end_of_file = error_bit | 31;

  static constexpr bool is_error(Word status) { return (status & error_bit) != 0; }
};
using efi_status_64 = efi_status_codes<u64>;
using efi_status_32 = efi_status_codes<u32>;

// The front end holds every status in the 64-bit form.
using efi_status = u64;

// A 32-bit firmware's status in the 64-bit form: the error bit moves from
// bit 31 to bit 63, the code stays.
constexpr efi_status widen_efi_status(u32 status) {
  return (u64{status & efi_status_32::error_bit} << 32) | (status & ~efi_status_32::error_bit);
}

// A 64-bit status in the 32-bit form, for a status handed to 32-bit
// firmware: the two halves are folded so that an error keeps its top bit.
constexpr u32 fold_efi_status(efi_status status) {
  return static_cast<u32>(status >> 32) | static_cast<u32>(status);
}

static_assert(efi_status_64::unsupported == 0x8000000000000003ull);
static_assert(efi_status_32::unsupported == 0x80000003u);
static_assert(efi_status_64::buffer_too_small == 0x8000000000000005ull);
static_assert(efi_status_32::not_found == 0x8000000eu);
static_assert(widen_efi_status(efi_status_32::buffer_too_small) == efi_status_64::buffer_too_small);
static_assert(widen_efi_status(efi_status_32::invalid_parameter) == efi_status_64::invalid_parameter);
static_assert(widen_efi_status(4) == 4);
static_assert(widen_efi_status(0) == efi_status_64::success);
static_assert(fold_efi_status(efi_status_64::load_error) == efi_status_32::load_error);
static_assert(fold_efi_status(efi_status_64::success) == 0);

// ---- Common table header -------------------------------------------------------

// EFI_TABLE_HEADER, the same in both word sizes.
struct efi_table_header {
  u64 signature;
  u32 revision;
  u32 header_size;
  u32 crc32;
  u32 reserved;
};
static_assert(sizeof(efi_table_header) == 24);
static_assert(offsetof(efi_table_header, signature) == 0x00);
static_assert(offsetof(efi_table_header, revision) == 0x08);
static_assert(offsetof(efi_table_header, header_size) == 0x0c);
static_assert(offsetof(efi_table_header, crc32) == 0x10);
static_assert(offsetof(efi_table_header, reserved) == 0x14);

// A table signature: its eight characters read as one little-endian word.
consteval u64 efi_signature(const char (&text)[9]) {
  u64 value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<u8>(text[i]);
  return value;
}

// ---- Values the services take ----------------------------------------------------

inline constexpr u64 efi_page_bytes = 4096;

// EFI_ALLOCATE_TYPE
inline constexpr u32 efi_allocate_any_pages = 0;
inline constexpr u32 efi_allocate_max_address = 1;
inline constexpr u32 efi_allocate_address = 2;

// EFI_LOCATE_SEARCH_TYPE
inline constexpr u32 efi_locate_all_handles = 0;
inline constexpr u32 efi_locate_by_register_notify = 1;
inline constexpr u32 efi_locate_by_protocol = 2;

// CreateEvent types and SetTimer's EFI_TIMER_DELAY.
inline constexpr u32 efi_event_timer = 0x80000000;
inline constexpr u32 efi_timer_cancel = 0;
inline constexpr u32 efi_timer_periodic = 1;
inline constexpr u32 efi_timer_relative = 2;

// Variable attributes.
inline constexpr u32 efi_variable_non_volatile = 0x1;
inline constexpr u32 efi_variable_bootservice_access = 0x2;
inline constexpr u32 efi_variable_runtime_access = 0x4;

// EFI_TIME, the same in both word sizes.
struct efi_time {
  u16 year;
  u8 month;
  u8 day;
  u8 hour;
  u8 minute;
  u8 second;
  u8 pad1;
  u32 nanosecond;
  s16 time_zone;
  u8 daylight;
  u8 pad2;
};
static_assert(sizeof(efi_time) == 16);
static_assert(offsetof(efi_time, year) == 0);
static_assert(offsetof(efi_time, month) == 2);
static_assert(offsetof(efi_time, second) == 6);
static_assert(offsetof(efi_time, nanosecond) == 8);
static_assert(offsetof(efi_time, time_zone) == 12);
static_assert(offsetof(efi_time, daylight) == 14);

// Firmware structures are read in place, through the identity map. A copy
// keeps the read well defined wherever the firmware (or a loader handing its
// data on) left the bytes, aligned or not.
template <typename T>
inline T load_efi(u64 address) {
  T value;
  __builtin_memcpy(&value, phys_to_ptr<const void>(address), sizeof value);
  return value;
}

}  // namespace boot
