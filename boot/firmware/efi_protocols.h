// The firmware protocols the UEFI front end uses, in both word sizes, with
// the records their members fill. Each protocol interface is a table of
// member entry points (held as the firmware word, see efi_types.h); a member
// is called with the interface's own address as its first argument, unless
// its comment says otherwise.
#pragma once

#include "boot/firmware/efi_types.h"

namespace boot {

// ---- Console ---------------------------------------------------------------------

// EFI_INPUT_KEY
struct efi_input_key {
  // A key with no character of its own, such as an arrow key, is reported by a nonzero scan_code
  // with unicode_char 0, so a reader has to look at both halves.
  u16 scan_code;
  u16 unicode_char;
};
static_assert(sizeof(efi_input_key) == 4);
static_assert(offsetof(efi_input_key, scan_code) == 0);
static_assert(offsetof(efi_input_key, unicode_char) == 2);

// EFI_SIMPLE_TEXT_INPUT_PROTOCOL (the system table's ConIn)
template <typename Word>
struct efi_simple_text_input_t {
  // Each slot is one firmware word, so a single declaration yields both tables: slot i lies at i x
  // 8 on 64-bit firmware and at i x 4 on 32-bit. The order is the firmware's; swapping two slots
  // would make a call enter the wrong service.
  Word reset;
  // Fills an efi_input_key. It returns at once with a not-ready status when no key is pending, so
  // a caller that means to wait does so on wait_for_key first and fetches the key here afterwards.
  Word read_key_stroke;
  Word wait_for_key;  // an event, for WaitForEvent
};
using efi_simple_text_input_64 = efi_simple_text_input_t<u64>;
using efi_simple_text_input_32 = efi_simple_text_input_t<u32>;
BOOT_EFI_MEMBER_AT(efi_simple_text_input_t, reset, 0x00, 0x00);
BOOT_EFI_MEMBER_AT(efi_simple_text_input_t, read_key_stroke, 0x08, 0x04);
BOOT_EFI_MEMBER_AT(efi_simple_text_input_t, wait_for_key, 0x10, 0x08);
BOOT_EFI_SIZE_IS(efi_simple_text_input_t, 0x18, 0x0c);

// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL (the system table's ConOut)
template <typename Word>
struct efi_simple_text_output_t {
  Word reset;
  // Takes UTF-16 text ended by a zero unit, so byte strings have to be widened first. A line feed
  // alone moves down without going back to the left edge; a new line needs the carriage return
  // too.
  Word output_string;
  Word test_string;
  Word query_mode;
  Word set_mode;
  Word set_attribute;
  Word clear_screen;
  Word set_cursor_position;
  Word enable_cursor;
  // A pointer to data, unlike the slots before it: it leads to the record of the console's current
  // mode and cursor, and must not be called.
  Word mode;
};
using efi_simple_text_output_64 = efi_simple_text_output_t<u64>;
using efi_simple_text_output_32 = efi_simple_text_output_t<u32>;
BOOT_EFI_MEMBER_AT(efi_simple_text_output_t, reset, 0x00, 0x00);
BOOT_EFI_MEMBER_AT(efi_simple_text_output_t, output_string, 0x08, 0x04);
BOOT_EFI_MEMBER_AT(efi_simple_text_output_t, test_string, 0x10, 0x08);
BOOT_EFI_MEMBER_AT(efi_simple_text_output_t, query_mode, 0x18, 0x0c);
BOOT_EFI_MEMBER_AT(efi_simple_text_output_t, set_mode, 0x20, 0x10);
BOOT_EFI_MEMBER_AT(efi_simple_text_output_t, set_attribute, 0x28, 0x14);
BOOT_EFI_MEMBER_AT(efi_simple_text_output_t, clear_screen, 0x30, 0x18);
BOOT_EFI_MEMBER_AT(efi_simple_text_output_t, set_cursor_position, 0x38, 0x1c);
BOOT_EFI_MEMBER_AT(efi_simple_text_output_t, enable_cursor, 0x40, 0x20);
BOOT_EFI_MEMBER_AT(efi_simple_text_output_t, mode, 0x48, 0x24);
BOOT_EFI_SIZE_IS(efi_simple_text_output_t, 0x50, 0x28);

// ---- Loaded image ----------------------------------------------------------------

// EFI_LOADED_IMAGE_PROTOCOL
template <typename Word>
struct efi_loaded_image_t {
  // A u32 ahead of a word: the 64-bit layout leaves four bytes of padding after it, so that
  // parent_handle starts at 8, while the 32-bit layout has none and parent_handle starts at 4.
  u32 revision;
  Word parent_handle;
  Word system_table;
  // Where the image was loaded from
  Word device_handle;
  // A device path, that is a run of efi_device_path_node records, naming the file relative to
  // device_handle; the two are needed together to tell where the image came from.
  Word file_path;
  Word reserved;
  // The image's load options
  u32 load_options_size;
  // load_options_size counts bytes, not characters: ten UTF-16 units are recorded as 20. The size
  // is what bounds a read here, since the options are plain data that need not end in a zero.
  Word load_options;
  // Where the image lies
  Word image_base;
  // Stays 64 bits wide on 32-bit firmware and is aligned to 8 there: image_base ends at 0x24, and
  // four bytes of padding put this at 0x28. Declared as Word, it would shift the members after it
  // in the 32-bit layout.
  u64 image_size;
  // This and the next member hold efi_memory_type numbers: the kinds of memory that the image's
  // code and data were loaded into.
  u32 image_code_type;
  u32 image_data_type;
  Word unload;
};
using efi_loaded_image_64 = efi_loaded_image_t<u64>;
using efi_loaded_image_32 = efi_loaded_image_t<u32>;
BOOT_EFI_MEMBER_AT(efi_loaded_image_t, revision, 0x00, 0x00);
BOOT_EFI_MEMBER_AT(efi_loaded_image_t, parent_handle, 0x08, 0x04);
BOOT_EFI_MEMBER_AT(efi_loaded_image_t, system_table, 0x10, 0x08);
BOOT_EFI_MEMBER_AT(efi_loaded_image_t, device_handle, 0x18, 0x0c);
BOOT_EFI_MEMBER_AT(efi_loaded_image_t, file_path, 0x20, 0x10);
BOOT_EFI_MEMBER_AT(efi_loaded_image_t, reserved, 0x28, 0x14);
BOOT_EFI_MEMBER_AT(efi_loaded_image_t, load_options_size, 0x30, 0x18);
BOOT_EFI_MEMBER_AT(efi_loaded_image_t, load_options, 0x38, 0x1c);
BOOT_EFI_MEMBER_AT(efi_loaded_image_t, image_base, 0x40, 0x20);
BOOT_EFI_MEMBER_AT(efi_loaded_image_t, image_size, 0x48, 0x28);
BOOT_EFI_MEMBER_AT(efi_loaded_image_t, image_code_type, 0x50, 0x30);
BOOT_EFI_MEMBER_AT(efi_loaded_image_t, image_data_type, 0x54, 0x34);
BOOT_EFI_MEMBER_AT(efi_loaded_image_t, unload, 0x58, 0x38);
// In the 32-bit layout unload ends at 0x3c, and the size is rounded up to 0x40 because the u64
// member gives the whole struct 8-byte alignment.
BOOT_EFI_SIZE_IS(efi_loaded_image_t, 0x60, 0x40);

// ---- Device paths -------------------------------------------------------------------

// EFI_DEVICE_PATH_PROTOCOL: the header of every device-path node, the same
// in both word sizes. The length covers the whole node and may sit at any
// byte address.
struct efi_device_path_node {
  u8 type;
  u8 sub_type;
  // Two bytes in place of a u16 keep the struct's alignment at 1, so it can overlay a node at an
  // odd address. The value is length[0] + 256 x length[1]: bytes 0x14, 0x00 mean 20. As the header
  // is counted in, a walk steps from node to node by this length, and a value below 4 cannot
  // describe a node; a 0 would keep the walk on the same spot.
  u8 length[2];  // little-endian
};
static_assert(sizeof(efi_device_path_node) == 4);
static_assert(offsetof(efi_device_path_node, type) == 0);
static_assert(offsetof(efi_device_path_node, sub_type) == 1);
static_assert(offsetof(efi_device_path_node, length) == 2);

// The type decides what sub_type means, so the two have to be tested together: sub-type 0x01 is a
// hard drive under the media type but the end of an instance under the end type.
inline constexpr u8 efi_device_path_hardware = 0x01;
inline constexpr u8 efi_device_path_acpi = 0x02;
inline constexpr u8 efi_device_path_messaging = 0x03;
inline constexpr u8 efi_device_path_media = 0x04;
inline constexpr u8 efi_device_path_bios_boot = 0x05;
inline constexpr u8 efi_device_path_end = 0x7f;  // the low 7 bits of the type all set

inline constexpr u8 efi_media_hard_drive_dp = 0x01;
inline constexpr u8 efi_media_cdrom_dp = 0x02;
inline constexpr u8 efi_media_vendor_dp = 0x03;
inline constexpr u8 efi_media_filepath_dp = 0x04;

// An instance end only separates the paths of a multi-instance device path, and more nodes follow
// it. The entire end closes the path; nothing after that node belongs to it.
inline constexpr u8 efi_end_instance_subtype = 0x01;
inline constexpr u8 efi_end_entire_subtype = 0xff;

// A vendor-defined node: the header and the vendor's GUID.
struct efi_vendor_device_path_node {
  efi_device_path_node header;
  // Follows the 4-byte header without padding, which holds as long as efi_guid asks for no more
  // than 4-byte alignment; 4 + 16 gives the 20 bytes checked below. Vendor data may follow, so the
  // node's recorded length can be larger than 20.
  efi_guid vendor_guid;
};
static_assert(sizeof(efi_vendor_device_path_node) == 20);
static_assert(offsetof(efi_vendor_device_path_node, header) == 0);
static_assert(offsetof(efi_vendor_device_path_node, vendor_guid) == 4);

// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL
template <typename Word>
struct efi_device_path_from_text_t {
  // Passing the interface first, as for other tables, would make the firmware read the interface's
  // address as the text. Both conversions return null on failure; otherwise the result is pool
  // memory, which the caller gives back through the boot services' free_pool.
  Word convert_text_to_device_node;  // (text) -> node; no interface argument
  Word convert_text_to_device_path;  // (text) -> path; no interface argument
};
using efi_device_path_from_text_64 = efi_device_path_from_text_t<u64>;
using efi_device_path_from_text_32 = efi_device_path_from_text_t<u32>;
BOOT_EFI_MEMBER_AT(efi_device_path_from_text_t, convert_text_to_device_node, 0x00, 0x00);
BOOT_EFI_MEMBER_AT(efi_device_path_from_text_t, convert_text_to_device_path, 0x08, 0x04);
BOOT_EFI_SIZE_IS(efi_device_path_from_text_t, 0x10, 0x08);

// ---- Files ----------------------------------------------------------------------------

// EFI_LOAD_FILE2_PROTOCOL
template <typename Word>
struct efi_load_file2_t {
  // Normally called twice: with a null buffer it reports the size needed through a
  // buffer-too-small status, and with a buffer of that size it copies the data.
  Word load_file;
};
using efi_load_file2_64 = efi_load_file2_t<u64>;
using efi_load_file2_32 = efi_load_file2_t<u32>;
BOOT_EFI_MEMBER_AT(efi_load_file2_t, load_file, 0x00, 0x00);
BOOT_EFI_SIZE_IS(efi_load_file2_t, 0x08, 0x04);

// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL
template <typename Word>
struct efi_simple_file_system_t {
  u64 revision;
  // Gives the volume's root directory as an efi_file_t; files on the volume are then opened
  // starting from that interface.
  Word open_volume;
};
using efi_simple_file_system_64 = efi_simple_file_system_t<u64>;
using efi_simple_file_system_32 = efi_simple_file_system_t<u32>;
BOOT_EFI_MEMBER_AT(efi_simple_file_system_t, revision, 0x00, 0x00);
BOOT_EFI_MEMBER_AT(efi_simple_file_system_t, open_volume, 0x08, 0x08);
BOOT_EFI_SIZE_IS(efi_simple_file_system_t, 0x10, 0x10);

// EFI_FILE_PROTOCOL, as far as its first revision defines it.
template <typename Word>
struct efi_file_t {
  // 64 bits in both layouts, so open lies at 8 in each, and the two part only from the next slot
  // on: close is at 8 + 8 = 0x10 or at 8 + 4 = 0x0c.
  u64 revision;
  // Resolves the name relative to the interface it is called on and yields another efi_file_t,
  // which has to be given back through its own close.
  Word open;
  Word close;
  // The service UEFI names Delete, a word C++ reserves. It closes the handle as well, so close
  // must not be called after it.
  Word remove;
  // The size argument goes both ways: in as the buffer's capacity, out as the bytes read, with 0
  // at the end of the file. It is a firmware word, so its width follows the table's.
  Word read;
  Word write;
  Word get_position;
  Word set_position;
  // Reports the needed size when the buffer is too small. For an efi_file_info that size includes
  // the name, so a buffer of just sizeof(efi_file_info) does not suffice.
  Word get_info;
  Word set_info;
  Word flush;
};
using efi_file_64 = efi_file_t<u64>;
using efi_file_32 = efi_file_t<u32>;
BOOT_EFI_MEMBER_AT(efi_file_t, revision, 0x00, 0x00);
BOOT_EFI_MEMBER_AT(efi_file_t, open, 0x08, 0x08);
BOOT_EFI_MEMBER_AT(efi_file_t, close, 0x10, 0x0c);
BOOT_EFI_MEMBER_AT(efi_file_t, remove, 0x18, 0x10);
BOOT_EFI_MEMBER_AT(efi_file_t, read, 0x20, 0x14);
BOOT_EFI_MEMBER_AT(efi_file_t, write, 0x28, 0x18);
BOOT_EFI_MEMBER_AT(efi_file_t, get_position, 0x30, 0x1c);
BOOT_EFI_MEMBER_AT(efi_file_t, set_position, 0x38, 0x20);
BOOT_EFI_MEMBER_AT(efi_file_t, get_info, 0x40, 0x24);
BOOT_EFI_MEMBER_AT(efi_file_t, set_info, 0x48, 0x28);
BOOT_EFI_MEMBER_AT(efi_file_t, flush, 0x50, 0x2c);
// One u64 and ten words: 8 + 10 x 8 = 0x58, and 8 + 10 x 4 = 0x30, which is already a multiple of
// 8 and needs no tail padding.
BOOT_EFI_SIZE_IS(efi_file_t, 0x58, 0x30);

// Open modes.
inline constexpr u64 efi_file_mode_read = 0x1;
// Mode bits are combined with OR: write is asked for together with read (0x1 | 0x2 = 0x3), and
// create together with both.
inline constexpr u64 efi_file_mode_write = 0x2;
inline constexpr u64 efi_file_mode_create = 0x8000000000000000ull;

// EFI_FILE_INFO: the fixed part; the UTF-16 file name follows it.
struct efi_file_info {
  // Not the length of the file's contents, which is file_size. For a one-letter name with its
  // closing zero, this is 0x50 + 2 x 2 = 0x54.
  u64 size;  // of the whole record, name included
  u64 file_size;
  u64 physical_size;
  efi_time create_time;
  efi_time last_access_time;
  efi_time modification_time;
  u64 attribute;
  // u16 file_name[] follows
};
// Three u64 values, three 16-byte times and the attribute: 24 + 48 + 8 = 80 = 0x50. With no tail
// padding, the name starts exactly at sizeof of this struct.
static_assert(sizeof(efi_file_info) == 0x50);
static_assert(offsetof(efi_file_info, size) == 0x00);
static_assert(offsetof(efi_file_info, file_size) == 0x08);
static_assert(offsetof(efi_file_info, physical_size) == 0x10);
static_assert(offsetof(efi_file_info, create_time) == 0x18);
static_assert(offsetof(efi_file_info, last_access_time) == 0x28);
static_assert(offsetof(efi_file_info, modification_time) == 0x38);
static_assert(offsetof(efi_file_info, attribute) == 0x48);

// ---- Graphics output -------------------------------------------------------------------

// EFI_GRAPHICS_PIXEL_FORMAT
enum efi_graphics_pixel_format : u32 {
  // The names give the byte order in memory. Read as a little-endian u32, red sits in bits 0 to 7
  // in this format and in bits 16 to 23 in the next one, so mixing them up swaps red and blue.
  efi_pixel_red_green_blue_reserved_8bit = 0,
  efi_pixel_blue_green_red_reserved_8bit = 1,
  efi_pixel_bit_mask = 2,
  // The mode offers no linear frame buffer: drawing goes through blt alone, and the frame buffer
  // address must not be used.
  efi_pixel_blt_only = 3,
};

// EFI_PIXEL_BITMASK
struct efi_pixel_bitmask {
  // Meaningful only with efi_pixel_bit_mask. A colour's position is its lowest set bit and its
  // width the number of set bits: 0x00ff0000 is 8 bits wide starting at bit 16.
  u32 red_mask;
  u32 green_mask;
  u32 blue_mask;
  u32 reserved_mask;
};
static_assert(sizeof(efi_pixel_bitmask) == 16);
static_assert(offsetof(efi_pixel_bitmask, red_mask) == 0);
static_assert(offsetof(efi_pixel_bitmask, green_mask) == 4);
static_assert(offsetof(efi_pixel_bitmask, blue_mask) == 8);
static_assert(offsetof(efi_pixel_bitmask, reserved_mask) == 12);

// EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, the same in both word sizes.
struct efi_graphics_mode_info {
  u32 version;
  u32 horizontal_resolution;
  u32 vertical_resolution;
  // Compared signed, a value such as 0xffffffff counts as -1 and falls below the listed formats
  // instead of above them.
  u32 pixel_format;  // efi_graphics_pixel_format; compared signed
  efi_pixel_bitmask pixel_information;
  // Can be larger than horizontal_resolution when lines are padded, so the distance between lines
  // has to come from here: 1376 pixels of 4 bytes make 5504 bytes a line even if only 1366 are
  // visible.
  u32 pixels_per_scan_line;
};
static_assert(sizeof(efi_graphics_mode_info) == 0x24);
static_assert(offsetof(efi_graphics_mode_info, version) == 0x00);
static_assert(offsetof(efi_graphics_mode_info, horizontal_resolution) == 0x04);
static_assert(offsetof(efi_graphics_mode_info, vertical_resolution) == 0x08);
static_assert(offsetof(efi_graphics_mode_info, pixel_format) == 0x0c);
static_assert(offsetof(efi_graphics_mode_info, pixel_information) == 0x10);
static_assert(offsetof(efi_graphics_mode_info, pixels_per_scan_line) == 0x20);

// EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE
template <typename Word>
struct efi_graphics_output_mode_t {
  // A count, not the highest number: modes are numbered from 0 to max_mode - 1, and the next
  // member is the number of the current one.
  u32 max_mode;
  u32 mode;
  Word info;  // efi_graphics_mode_info
  Word size_of_info;
  // A full 64-bit address even on 32-bit firmware, so neither half may be dropped when it is
  // recorded. The size after it is only a firmware word.
  u64 frame_buffer_base;
  Word frame_buffer_size;
};
using efi_graphics_output_mode_64 = efi_graphics_output_mode_t<u64>;
using efi_graphics_output_mode_32 = efi_graphics_output_mode_t<u32>;
BOOT_EFI_MEMBER_AT(efi_graphics_output_mode_t, max_mode, 0x00, 0x00);
BOOT_EFI_MEMBER_AT(efi_graphics_output_mode_t, mode, 0x04, 0x04);
BOOT_EFI_MEMBER_AT(efi_graphics_output_mode_t, info, 0x08, 0x08);
BOOT_EFI_MEMBER_AT(efi_graphics_output_mode_t, size_of_info, 0x10, 0x0c);
BOOT_EFI_MEMBER_AT(efi_graphics_output_mode_t, frame_buffer_base, 0x18, 0x10);
BOOT_EFI_MEMBER_AT(efi_graphics_output_mode_t, frame_buffer_size, 0x20, 0x18);
BOOT_EFI_SIZE_IS(efi_graphics_output_mode_t, 0x28, 0x20);

// EFI_GRAPHICS_OUTPUT_PROTOCOL
template <typename Word>
struct efi_graphics_output_t {
  Word query_mode;
  Word set_mode;
  Word blt;
  // Data, not an entry point. The geometry is two steps away: this leads to the mode record, whose
  // info leads to the efi_graphics_mode_info, while the frame buffer's address is in the mode
  // record itself.
  Word mode;  // efi_graphics_output_mode_t<Word>
};
using efi_graphics_output_64 = efi_graphics_output_t<u64>;
using efi_graphics_output_32 = efi_graphics_output_t<u32>;
BOOT_EFI_MEMBER_AT(efi_graphics_output_t, query_mode, 0x00, 0x00);
BOOT_EFI_MEMBER_AT(efi_graphics_output_t, set_mode, 0x08, 0x04);
BOOT_EFI_MEMBER_AT(efi_graphics_output_t, blt, 0x10, 0x08);
BOOT_EFI_MEMBER_AT(efi_graphics_output_t, mode, 0x18, 0x0c);
BOOT_EFI_SIZE_IS(efi_graphics_output_t, 0x20, 0x10);

// EFI_EDID_ACTIVE_PROTOCOL and EFI_EDID_DISCOVERED_PROTOCOL share this
// layout.
template <typename Word>
struct efi_edid_t {
  // The number of bytes at edid; 0 means that there is no EDID to read. On 64-bit firmware four
  // bytes of padding follow.
  u32 size_of_edid;
  Word edid;  // the EDID bytes
};
using efi_edid_64 = efi_edid_t<u64>;
using efi_edid_32 = efi_edid_t<u32>;
BOOT_EFI_MEMBER_AT(efi_edid_t, size_of_edid, 0x00, 0x00);
BOOT_EFI_MEMBER_AT(efi_edid_t, edid, 0x08, 0x04);
BOOT_EFI_SIZE_IS(efi_edid_t, 0x10, 0x08);

// ---- Measurement -----------------------------------------------------------------------

// EFI_TCG2_PROTOCOL
template <typename Word>
struct efi_tcg2_t {
  Word get_capability;
  Word get_event_log;
  // Takes the event that starts with efi_tcg2_event_head, hashes the data handed to it, extends
  // the register named in the head and logs the event.
  Word hash_log_extend_event;
  Word submit_command;
  Word get_active_pcr_banks;
  Word set_active_pcr_banks;
  Word get_result_of_set_active_pcr_banks;
};
using efi_tcg2_64 = efi_tcg2_t<u64>;
using efi_tcg2_32 = efi_tcg2_t<u32>;
BOOT_EFI_MEMBER_AT(efi_tcg2_t, get_capability, 0x00, 0x00);
BOOT_EFI_MEMBER_AT(efi_tcg2_t, get_event_log, 0x08, 0x04);
BOOT_EFI_MEMBER_AT(efi_tcg2_t, hash_log_extend_event, 0x10, 0x08);
BOOT_EFI_MEMBER_AT(efi_tcg2_t, submit_command, 0x18, 0x0c);
BOOT_EFI_MEMBER_AT(efi_tcg2_t, get_active_pcr_banks, 0x20, 0x10);
BOOT_EFI_MEMBER_AT(efi_tcg2_t, set_active_pcr_banks, 0x28, 0x14);
BOOT_EFI_MEMBER_AT(efi_tcg2_t, get_result_of_set_active_pcr_banks, 0x30, 0x18);
BOOT_EFI_SIZE_IS(efi_tcg2_t, 0x38, 0x1c);

// EFI_CC_MEASUREMENT_PROTOCOL
template <typename Word>
struct efi_cc_measurement_t {
  Word get_capability;
  Word get_event_log;
  Word hash_log_extend_event;
  // Turns a PCR number into the measurement-register index that goes into the event head. The
  // first three slots match efi_tcg2_t, but this one lies where that table has submit_command, so
  // the two types are not interchangeable.
  Word map_pcr_to_mr_index;
};
using efi_cc_measurement_64 = efi_cc_measurement_t<u64>;
using efi_cc_measurement_32 = efi_cc_measurement_t<u32>;
BOOT_EFI_MEMBER_AT(efi_cc_measurement_t, get_capability, 0x00, 0x00);
BOOT_EFI_MEMBER_AT(efi_cc_measurement_t, get_event_log, 0x08, 0x04);
BOOT_EFI_MEMBER_AT(efi_cc_measurement_t, hash_log_extend_event, 0x10, 0x08);
BOOT_EFI_MEMBER_AT(efi_cc_measurement_t, map_pcr_to_mr_index, 0x18, 0x0c);
BOOT_EFI_SIZE_IS(efi_cc_measurement_t, 0x20, 0x10);

// Event-log formats that GetEventLog takes.
inline constexpr u32 efi_tcg2_event_log_format_tcg_1_2 = 1;
// The two formats are separate bits, so a set of them fits in one mask, while a request for a log
// names a single one.
inline constexpr u32 efi_tcg2_event_log_format_tcg_2 = 2;

// The packed head of an EFI_TCG2_EVENT, which HashLogExtendEvent takes; an
// EFI_CC_EVENT has the same layout with the measurement-register index in
// place of the PCR index. The event data follows the head.
struct __attribute__((packed)) efi_tcg2_event_head {
  // For 5 bytes of event data this is 18 + 5 = 23, while header_size remains 14, as it counts
  // neither this field nor the data.
  u32 size;  // of the whole event, data included
  u32 header_size;
  u16 header_version;
  // Lies at 10, straight after the u16. Without the packed attribute it would move to 12 and the
  // head would grow to 20 bytes, so the firmware would read the wrong fields.
  u32 pcr_index;
  u32 event_type;
};
static_assert(sizeof(efi_tcg2_event_head) == 18);
static_assert(offsetof(efi_tcg2_event_head, size) == 0);
static_assert(offsetof(efi_tcg2_event_head, header_size) == 4);
static_assert(offsetof(efi_tcg2_event_head, header_version) == 8);
static_assert(offsetof(efi_tcg2_event_head, pcr_index) == 10);
static_assert(offsetof(efi_tcg2_event_head, event_type) == 14);
// The header proper: from header_size to the event data.
inline constexpr u32 efi_tcg2_event_header_bytes =
    sizeof(efi_tcg2_event_head) - offsetof(efi_tcg2_event_head, header_size);
static_assert(efi_tcg2_event_header_bytes == 14);

// ---- Memory protection ---------------------------------------------------------------

// EFI_MEMORY_ATTRIBUTE_PROTOCOL
template <typename Word>
struct efi_memory_attribute_t {
  Word get_memory_attributes;
  // Only adds the attributes it is given; it does not replace the current set. Making a read-only
  // range writable therefore takes clear_memory_attributes with efi_memory_ro, and a switch from
  // writable to executable takes one call of each.
  Word set_memory_attributes;
  Word clear_memory_attributes;
};
using efi_memory_attribute_64 = efi_memory_attribute_t<u64>;
using efi_memory_attribute_32 = efi_memory_attribute_t<u32>;
BOOT_EFI_MEMBER_AT(efi_memory_attribute_t, get_memory_attributes, 0x00, 0x00);
BOOT_EFI_MEMBER_AT(efi_memory_attribute_t, set_memory_attributes, 0x08, 0x04);
BOOT_EFI_MEMBER_AT(efi_memory_attribute_t, clear_memory_attributes, 0x10, 0x08);
BOOT_EFI_SIZE_IS(efi_memory_attribute_t, 0x18, 0x0c);

// ---- SMBIOS --------------------------------------------------------------------------

// EFI_SMBIOS_PROTOCOL
template <typename Word>
struct efi_smbios_t {
  Word add;
  Word update_string;
  Word remove;
  // The handle argument goes in and out: a search starts with efi_smbios_handle_search_start, and
  // the handle that comes back is passed in again to get the record after it.
  Word get_next;
  u8 major_version;
  u8 minor_version;
};
using efi_smbios_64 = efi_smbios_t<u64>;
using efi_smbios_32 = efi_smbios_t<u32>;
BOOT_EFI_MEMBER_AT(efi_smbios_t, add, 0x00, 0x00);
BOOT_EFI_MEMBER_AT(efi_smbios_t, update_string, 0x08, 0x04);
BOOT_EFI_MEMBER_AT(efi_smbios_t, remove, 0x10, 0x08);
BOOT_EFI_MEMBER_AT(efi_smbios_t, get_next, 0x18, 0x0c);
BOOT_EFI_MEMBER_AT(efi_smbios_t, major_version, 0x20, 0x10);
BOOT_EFI_MEMBER_AT(efi_smbios_t, minor_version, 0x21, 0x11);
// The two version bytes follow four words, at 0x20 or 0x10, and the size is then rounded up to a
// whole word: 0x22 becomes 0x28, and 0x12 becomes 0x14.
BOOT_EFI_SIZE_IS(efi_smbios_t, 0x28, 0x14);

// EFI_SMBIOS_HANDLE is 16 bits; this one starts a GetNext search.
inline constexpr u16 efi_smbios_handle_search_start = 0xfffe;

// ---- PCI -------------------------------------------------------------------------------

// EFI_PCI_IO_PROTOCOL_WIDTH
enum efi_pci_io_width : u32 {
  // The number is the base-2 logarithm of the access size: 1 << 0 is one byte and 1 << 3 is eight.
  // An access's count is in units of this width, not in bytes.
  efi_pci_io_width_uint8 = 0,
  efi_pci_io_width_uint16 = 1,
  efi_pci_io_width_uint32 = 2,
  efi_pci_io_width_uint64 = 3,
};

// A read and write pair of EFI_PCI_IO_PROTOCOL (memory, I/O or
// configuration space).
template <typename Word>
struct efi_pci_io_access_t {
  // Two words without padding, so nesting the pair in the table below gives the same offsets as
  // listing the slots one by one.
  Word read;
  Word write;
};

// EFI_PCI_IO_PROTOCOL
template <typename Word>
struct efi_pci_io_t {
  Word poll_mem;
  Word poll_io;
  efi_pci_io_access_t<Word> mem;
  efi_pci_io_access_t<Word> io;
  efi_pci_io_access_t<Word> pci;  // configuration space
  Word copy_mem;
  Word map;
  Word unmap;
  Word allocate_buffer;
  Word free_buffer;
  Word flush;
  Word get_location;
  Word attributes;
  Word get_bar_attributes;
  Word set_bar_attributes;
  // Eighteen words come before it (three pairs and twelve single slots): 18 x 8 = 0x90 and 18 x 4
  // = 0x48. Both are multiples of 8, so this u64 needs no padding in front in either layout.
  u64 rom_size;
  Word rom_image;
};
using efi_pci_io_64 = efi_pci_io_t<u64>;
using efi_pci_io_32 = efi_pci_io_t<u32>;
BOOT_EFI_MEMBER_AT(efi_pci_io_t, poll_mem, 0x00, 0x00);
BOOT_EFI_MEMBER_AT(efi_pci_io_t, poll_io, 0x08, 0x04);
BOOT_EFI_MEMBER_AT(efi_pci_io_t, mem.read, 0x10, 0x08);
BOOT_EFI_MEMBER_AT(efi_pci_io_t, mem.write, 0x18, 0x0c);
BOOT_EFI_MEMBER_AT(efi_pci_io_t, io.read, 0x20, 0x10);
BOOT_EFI_MEMBER_AT(efi_pci_io_t, io.write, 0x28, 0x14);
BOOT_EFI_MEMBER_AT(efi_pci_io_t, pci.read, 0x30, 0x18);
BOOT_EFI_MEMBER_AT(efi_pci_io_t, pci.write, 0x38, 0x1c);
BOOT_EFI_MEMBER_AT(efi_pci_io_t, copy_mem, 0x40, 0x20);
BOOT_EFI_MEMBER_AT(efi_pci_io_t, map, 0x48, 0x24);
BOOT_EFI_MEMBER_AT(efi_pci_io_t, unmap, 0x50, 0x28);
BOOT_EFI_MEMBER_AT(efi_pci_io_t, allocate_buffer, 0x58, 0x2c);
BOOT_EFI_MEMBER_AT(efi_pci_io_t, free_buffer, 0x60, 0x30);
BOOT_EFI_MEMBER_AT(efi_pci_io_t, flush, 0x68, 0x34);
BOOT_EFI_MEMBER_AT(efi_pci_io_t, get_location, 0x70, 0x38);
BOOT_EFI_MEMBER_AT(efi_pci_io_t, attributes, 0x78, 0x3c);
BOOT_EFI_MEMBER_AT(efi_pci_io_t, get_bar_attributes, 0x80, 0x40);
BOOT_EFI_MEMBER_AT(efi_pci_io_t, set_bar_attributes, 0x88, 0x44);
BOOT_EFI_MEMBER_AT(efi_pci_io_t, rom_size, 0x90, 0x48);
BOOT_EFI_MEMBER_AT(efi_pci_io_t, rom_image, 0x98, 0x50);
BOOT_EFI_SIZE_IS(efi_pci_io_t, 0xa0, 0x58);

// ---- Random numbers --------------------------------------------------------------------

// EFI_RNG_PROTOCOL
template <typename Word>
struct efi_rng_t {
  Word get_info;
  // The algorithm argument may be null, which leaves the choice to the firmware. The status has to
  // be checked before the buffer is used as random data.
  Word get_rng;
};
using efi_rng_64 = efi_rng_t<u64>;
using efi_rng_32 = efi_rng_t<u32>;
BOOT_EFI_MEMBER_AT(efi_rng_t, get_info, 0x00, 0x00);
BOOT_EFI_MEMBER_AT(efi_rng_t, get_rng, 0x08, 0x04);
BOOT_EFI_SIZE_IS(efi_rng_t, 0x10, 0x08);

// ---- Memory acceptance ------------------------------------------------------------------

// The firmware's memory-acceptance protocol: only its first member is
// relied on, called with the interface as its only argument.
template <typename Word>
struct efi_memory_acceptance_t {
  // The declaration stops here, and no size is checked below: sizeof of this type says nothing
  // about how large the firmware's interface is.
  Word first_member;
};
using efi_memory_acceptance_64 = efi_memory_acceptance_t<u64>;
using efi_memory_acceptance_32 = efi_memory_acceptance_t<u32>;
BOOT_EFI_MEMBER_AT(efi_memory_acceptance_t, first_member, 0x00, 0x00);

// ---- Apple firmware ----------------------------------------------------------------------

// Apple's device-properties protocol: a version word, then the members, of
// which only the fourth (copy_all) is called.
template <typename Word>
struct apple_properties_protocol_t {
  Word version;
  Word get;
  Word set;
  Word remove;
  // With a null buffer the call serves to learn the size, and a second call with a buffer fetches
  // the data. The size is a u32 in both word sizes, so a firmware-word variable is the wrong type
  // for it.
  Word copy_all;  // (interface, buffer or null, in/out u32 size)
};
using apple_properties_protocol_64 = apple_properties_protocol_t<u64>;
using apple_properties_protocol_32 = apple_properties_protocol_t<u32>;
BOOT_EFI_MEMBER_AT(apple_properties_protocol_t, version, 0x00, 0x00);
BOOT_EFI_MEMBER_AT(apple_properties_protocol_t, get, 0x08, 0x04);
BOOT_EFI_MEMBER_AT(apple_properties_protocol_t, set, 0x10, 0x08);
BOOT_EFI_MEMBER_AT(apple_properties_protocol_t, remove, 0x18, 0x0c);
BOOT_EFI_MEMBER_AT(apple_properties_protocol_t, copy_all, 0x20, 0x10);
BOOT_EFI_SIZE_IS(apple_properties_protocol_t, 0x28, 0x14);

// Fits in 32 bits, so the version word of either layout can be widened to u64 and compared with
// it.
inline constexpr u64 apple_properties_protocol_version = 0x10000;

// Apple's set-OS protocol, used on 64-bit firmware only. Its two members
// take the text alone, without the interface.
struct apple_set_os_protocol {
  // Fixed u64 members rather than a Word template, as there is no 32-bit form to describe; the two
  // entry points follow at 8 and 0x10.
  u64 version;
  u64 set_os_version;  // (ASCII text)
  u64 set_os_vendor;   // (ASCII text)
};
static_assert(sizeof(apple_set_os_protocol) == 0x18);
static_assert(offsetof(apple_set_os_protocol, version) == 0x00);
static_assert(offsetof(apple_set_os_protocol, set_os_version) == 0x08);
static_assert(offsetof(apple_set_os_protocol, set_os_vendor) == 0x10);

}  // namespace boot
