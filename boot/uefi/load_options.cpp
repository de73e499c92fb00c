#include "boot/uefi/load_options.h"

#include "boot/runtime/args.h"
#include "boot/runtime/handoff.h"
#include "boot/firmware/efi_memory.h"
#include "boot/firmware/efi_protocols.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/measurement.h"

namespace boot {

u8 load_option_warned_descriptor;
u8 load_option_warned_workaround;

load_options_span loaded_image_load_options(u64 loaded_image, bool firmware_64bit) {
  if (firmware_64bit) {
    const auto image = load_efi<efi_loaded_image_64>(loaded_image);
    return {image.load_options, image.load_options_size};
  }
  const auto image = load_efi<efi_loaded_image_32>(loaded_image);
  return {image.load_options, image.load_options_size};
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

void unwrap_load_option(u64* options, u32* size, stub_printer print) {
  load_options_span optional_data;
  if (!find_load_option_data(phys_to_ptr<const u8>(*options), *size, &optional_data)) return;

  if (!load_option_warned_descriptor) {
    if (print != nullptr) {
      print(BOOT_STUB_WARNING
            "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    }
    load_option_warned_descriptor = 1;
  }
  if (!load_option_warned_workaround) {
    if (print != nullptr) {
      print(BOOT_STUB_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
    }
    load_option_warned_workaround = 1;
  }
  *options = optional_data.address;
  *size = optional_data.size;
}

namespace {

constexpr u32 line_feed = 0x0a;
constexpr u32 double_quote = 0x22;
constexpr u32 replacement_character = 0xfffd;

constexpr bool is_high_surrogate(u32 unit) { return unit >= 0xd800 && unit <= 0xdbff; }
constexpr bool is_low_surrogate(u32 unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// The UTF-16 units of the load options, which may sit at any byte address
// (OptionalData follows device-path nodes of any length) and need not end in
// a zero unit: every read is bounded by the unit count.
struct utf16_units {
  const u8* data;
  u64 count;

  u32 at(u64 i) const { return load_u16(data + 2 * i); }
};

utf16_units units_of(const u8* data, u32 size) { return {data, data == nullptr ? 0 : size / 2u}; }

// One character of the text: the units it takes, its code point and the
// length of its UTF-8 form. A surrogate outside a pair stands for U+FFFD.
struct utf16_character {
  u32 units;
  u32 bytes;
  u32 code;
};

utf16_character character_at(const utf16_units& text, u64 i) {
  const u32 unit = text.at(i);
  if (unit < 0x80) return {1, 1, unit};
  if (unit < 0x800) return {1, 2, unit};
  if (is_high_surrogate(unit) && i + 1 < text.count && is_low_surrogate(text.at(i + 1))) {
    return {2, 4, 0x10000 + ((unit - 0xd800) << 10) + (text.at(i + 1) - 0xdc00)};
  }
  if (is_high_surrogate(unit) || is_low_surrogate(unit)) return {1, 3, replacement_character};
  return {1, 3, unit};
}

void put_utf8(const utf16_character& c, char* out) {
  auto byte = [](u32 v) { return static_cast<char>(static_cast<u8>(v)); };
  switch (c.bytes) {
    case 1:
      out[0] = byte(c.code);
      break;
    case 2:
      out[0] = byte(0xc0 | (c.code >> 6));
      out[1] = byte(0x80 | (c.code & 0x3f));
      break;
    case 3:
      out[0] = byte(0xe0 | (c.code >> 12));
      out[1] = byte(0x80 | ((c.code >> 6) & 0x3f));
      out[2] = byte(0x80 | (c.code & 0x3f));
      break;
    default:
      out[0] = byte(0xf0 | (c.code >> 18));
      out[1] = byte(0x80 | ((c.code >> 12) & 0x3f));
      out[2] = byte(0x80 | ((c.code >> 6) & 0x3f));
      out[3] = byte(0x80 | (c.code & 0x3f));
      break;
  }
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
    put_utf8(c, out + written);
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
  unwrap_load_option(&options.address, &options.size, stub_printf);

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

char* load_options_to_cmdline(u64 loaded_image, bool firmware_64bit) {
  return load_options_to_cmdline(loaded_image_load_options(loaded_image, firmware_64bit));
}

}  // namespace boot
