// The kernel command line from the image's load options: the UTF-16 text
// that the firmware or a boot manager hands a PE application, narrowed to
// its OptionalData when it is a whole boot-option descriptor, cut to the
// kernel's limit and converted to NUL-terminated UTF-8.
#pragma once

#include "boot/runtime/base.h"
#include "boot/firmware/efi_types.h"

namespace boot {

// The head of EFI_LOAD_OPTION, packed and little-endian: the Description
// (a UTF-16 text with its zero unit) follows at offset 6, then
// file_path_list_length bytes of device-path nodes, then the OptionalData.
struct efi_load_option_header {
  u8 attributes[4];
  u8 file_path_list_length[2];
};
static_assert(sizeof(efi_load_option_header) == 6);
static_assert(offsetof(efi_load_option_header, attributes) == 0);
static_assert(offsetof(efi_load_option_header, file_path_list_length) == 4);

// The attribute bits a boot option may carry and still be taken for one:
// active, hidden and the category field.
inline constexpr u32 load_option_active = 0x00000001;
inline constexpr u32 load_option_hidden = 0x00000008;
inline constexpr u32 load_option_category = 0x00001f00;
inline constexpr u32 load_option_known_attributes =
    load_option_active | load_option_hidden | load_option_category;
static_assert(load_option_known_attributes == 0x1f09);

// The event of the measurement log that the raw load options are measured as.
inline constexpr u32 load_options_event_index = 1;

// Where the load options lie (address 0 for none) and their size in bytes.
struct load_options_span {
  u64 address;
  u32 size;
};

// LoadOptions and LoadOptionsSize of a loaded-image protocol instance, read
// through the firmware call layer at the layout of the firmware's word size.
load_options_span loaded_image_load_options(u64 loaded_image);

// When size bytes at data are a whole EFI_LOAD_OPTION (known attributes,
// a terminated description, device-path nodes that end exactly where the
// list length says), stores its OptionalData (address 0 when empty) and
// returns true; otherwise returns false and stores nothing.
bool find_load_option_data(const u8* data, u32 size, load_options_span* optional_data);

// Set once the matching warning has been printed: the narrowing runs for the
// command line and again for the "initrd=" files, and warns only once.
extern u8 load_option_warned_descriptor;
extern u8 load_option_warned_workaround;

// Narrows *options and *size to the OptionalData when they are a whole
// EFI_LOAD_OPTION, printing the firmware-bug warnings (stub_printf) the first
// time; anything else is left as it is.
void unwrap_load_option(u64* options, u32* size);

// The length of the command line that size bytes of UTF-16 at data turn
// into. The text ends at a zero unit, a line feed or the last whole unit (an
// odd last byte is no unit); a high surrogate as the very last unit is
// dropped. A text longer than header_cmdline_limit bytes is cut before the
// last blank outside double quotes (or to nothing when there is none), and
// cut_for_length says so.
struct cmdline_cut {
  u64 bytes;
  bool cut_for_length;
};
cmdline_cut utf16_cmdline_size(const u8* data, u32 size);

// Writes the first `bytes` bytes of the UTF-8 form of the UTF-16 text (as
// utf16_cmdline_size returned them) and a NUL into out, which holds
// bytes + 1. Surrogate pairs become 4-byte sequences, unpaired surrogates
// U+FFFD; quotes and blanks stay exactly as they were.
void convert_utf16_cmdline(const u8* data, u32 size, u64 bytes, char* out);

// The command line from the load options, in pool memory (EfiLoaderData)
// left for the kernel: measures the raw options into the event log (when
// there are any; the result is of no interest here), narrows a boot option
// descriptor, cuts and converts. Null when the pool had no memory.
char* load_options_to_cmdline(load_options_span options);

// The same from the loaded-image protocol instance.
char* load_options_to_cmdline(u64 loaded_image);

}  // namespace boot
