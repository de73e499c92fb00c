#include "boot/uefi/load_options.h"

#include "boot/runtime/args.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/utf.h"
#include "boot/firmware/efi_memory.h"
#include "boot/firmware/efi_protocols.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/measurement.h"
#include "boot/uefi/stub_messages.h"

namespace boot {

u8 load_option_warned_descriptor;
u8 load_option_warned_workaround;

#define LOADED_IMAGE(field) BOOT_FW_MEMBER(efi_loaded_image_t, field)

load_options_span loaded_image_load_options(u64 loaded_image) {
  return {fw::load_word(loaded_image, LOADED_IMAGE(load_options)),
          fw::load_member<u32>(loaded_image, LOADED_IMAGE(load_options_size))};
}

bool find_load_option_data(const u8* data, u32 size, load_options_span* optional_data) {
  if (data == nullptr || size < sizeof(efi_load_option_header)) return false;
  const u32 attributes = load_u32(data + offsetof(efi_load_option_header, attributes));
  if ((attributes & ~load_option_known_attributes) != 0) return false;
  const u32 path_list_length =
      load_u16(data + offsetof(efi_load_option_header, file_path_list_length));

  u32 rest = size - sizeof(efi_load_option_header);
  const u8* p = data + sizeof(efi_load_option_header);
  for (;;) {  // the description, up to its zero unit
    if (rest < 2) return false;
    const u16 unit = load_u16(p);
    p += 2;
    rest -= 2;
    if (unit == 0) break;
  }

  const u8* const path_list = p;
  for (;;) {  // the device-path nodes, up to an end node
    if (rest < sizeof(efi_device_path_node)) return false;
    const u8 type = p[offsetof(efi_device_path_node, type)];
    const u8 sub_type = p[offsetof(efi_device_path_node, sub_type)];
    const u16 length = load_u16(p + offsetof(efi_device_path_node, length));
    if (length < sizeof(efi_device_path_node) || length > rest) return false;
    p += length;
    rest -= length;
    if ((type & efi_device_path_end) == efi_device_path_end && sub_type == efi_end_entire_subtype) {
      break;
    }
  }
  if (static_cast<u64>(p - path_list) != path_list_length) return false;

  *optional_data = {rest == 0 ? 0 : ptr_to_phys(p), rest};
  return true;
}

void unwrap_load_option(u64* options, u32* size) {
  load_options_span optional_data;
  if (!find_load_option_data(phys_to_ptr<const u8>(*options), *size, &optional_data)) return;

  if (!load_option_warned_descriptor) {
    stub_printf(BOOT_STUB_WARNING "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    load_option_warned_descriptor = 1;
  }
  if (!load_option_warned_workaround) {
    stub_printf(BOOT_STUB_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
    load_option_warned_workaround = 1;
  }
  *options = optional_data.address;
  *size = optional_data.size;
}

namespace {

constexpr u32 line_feed = 0x0a;
constexpr u32 double_quote = 0x22;

// The UTF-16 units of the load options, which may sit at any byte address
// (OptionalData follows device-path nodes of any length) and need not end in
// a zero unit: every read is bounded by the unit count.
struct utf16_units {
  const u8* data;
  u64 count;

  u32 at(u64 i) const { return load_u16(data + 2 * i); }
};

utf16_units units_of(const u8* data, u32 size) { return {data, data == nullptr ? 0 : size / 2u}; }

utf16_character character_at(const utf16_units& text, u64 i) {
  const u32 unit = text.at(i);
  return utf16_character_of(unit, is_high_surrogate(unit) && i + 1 < text.count ? text.at(i + 1) : 0);
}

}  // namespace

cmdline_cut utf16_cmdline_size(const u8* data, u32 size) {
  const utf16_units text = units_of(data, size);
  u64 length = 0;    // UTF-8 bytes so far
  u64 last_gap = 0;  // the length before the last blank outside quotes
  bool quoted = false;
  for (u64 i = 0; i < text.count;) {
    const u32 unit = text.at(i);
    if (unit == 0 || unit == line_feed) return {length, false};
    if (unit < 0x80) {
      // Quotes stay in the text; they only keep the blanks between them
      // from being places to cut.
      if (unit == double_quote) {
        quoted = !quoted;
      } else if (!quoted && (char_class_table[unit] & char_class::blank) != 0) {
        last_gap = length;
      }
      length += 1;
      i += 1;
    } else {
      // Half a pair at the very end: the rest of the character never came.
      if (is_high_surrogate(unit) && i + 1 == text.count) return {length, false};
      const utf16_character c = character_at(text, i);
      length += c.bytes;
      i += c.units;
    }
    if (length > header_cmdline_limit) return {last_gap, true};
  }
  return {length, false};
}

void convert_utf16_cmdline(const u8* data, u32 size, u64 bytes, char* out) {
  const utf16_units text = units_of(data, size);
  u64 written = 0;
  for (u64 i = 0; i < text.count;) {
    if (text.at(i) == 0 || text.at(i) == line_feed) break;
    const utf16_character c = character_at(text, i);
    if (written + c.bytes > bytes) break;
    encode_utf8(c, reinterpret_cast<u8*>(out + written));
    written += c.bytes;
    i += c.units;
  }
  out[written] = '\0';
}

char* load_options_to_cmdline(load_options_span options) {
  // What the firmware handed over is measured, before any narrowing.
  if (options.size != 0 && options.address != 0) {
    (void)measure_event_data(options.address, options.size, load_options_event_index);
  }
  unwrap_load_option(&options.address, &options.size);

  const u8* data = phys_to_ptr<const u8>(options.address);
  const cmdline_cut cut = utf16_cmdline_size(data, options.size);
  if (cut.cut_for_length) {
    stub_printf(BOOT_STUB_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
                   static_cast<int>(cut.bytes));
  }

  u64 address = 0;
  if (fw::allocate_pool(efi_loader_data, cut.bytes + 1, &address) != efi_status_64::success || address == 0) {
    return nullptr;
  }
  char* cmdline = phys_to_ptr<char>(address);
  convert_utf16_cmdline(data, options.size, cut.bytes, cmdline);
  return cmdline;
}

char* load_options_to_cmdline(u64 loaded_image) {
  return load_options_to_cmdline(loaded_image_load_options(loaded_image));
}

}  // namespace boot
