// The kernel's initial RAM disk under UEFI: offered by a boot loader through
// LoadFile2 on our media device path, or else read from the "initrd=" files
// of the image's own load options, joined end to end. The RAM disk stays in
// EfiLoaderData pages for the kernel, which finds it through the block and
// through the configuration table `initrd_location_record`.
#pragma once

#include "boot/runtime/base.h"
#include "boot/runtime/handoff.h"
#include "boot/firmware/efi_protocols.h"
#include "boot/firmware/efi_types.h"
#include "boot/uefi/measurement.h"  // initrd_event_index

namespace boot {

// The device path a boot loader installs its LoadFile2 on: one vendor node
// carrying initrd_media_guid, then the end node.
struct initrd_media_path {
  efi_vendor_device_path_node vendor;
  efi_device_path_node end;
};
static_assert(sizeof(initrd_media_path) == 24);
static_assert(offsetof(initrd_media_path, vendor) == 0);
static_assert(offsetof(initrd_media_path, end) == 20);
extern const initrd_media_path initrd_media_device_path;

// The configuration table under initrd_media_guid: where the RAM disk lies.
struct initrd_location_record {
  u64 start;
  u64 length;
};
static_assert(sizeof(initrd_location_record) == 16);
static_assert(offsetof(initrd_location_record, start) == 0);
static_assert(offsetof(initrd_location_record, length) == 8);


// Bytes asked for per Read of a file, unless "efi=nochunk" lifts the limit.
inline constexpr u64 initrd_read_chunk = 0x100000;
// A file name: 255 units and the terminating zero.
inline constexpr u64 initrd_name_units = 256;
// The EFI_FILE_INFO buffer: its fixed part and 512 bytes of name.
inline constexpr u64 initrd_file_info_bytes = sizeof(efi_file_info) + 512;
static_assert(initrd_file_info_bytes == 592);

// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, located on first need; 0 until then.
extern u64 fw_devpath_from_text;

// Loads the RAM disk (nothing at all with "noinitrd"). loaded_image is the
// EFI_LOADED_IMAGE_PROTOCOL instance on the PE routes, 0 on the hand-over
// routes (no "initrd=" files then). A LoadFile2 RAM disk is placed below
// hard_limit; files below preferred_limit when possible. The record is
// stored through out (when not null) only when a record was installed; with
// no RAM disk out is left alone. measure may be null: the RAM disk is then
// not measured. Failures print "ERROR: Failed to load initrd" with the
// status and return it; nothing is kept then.
efi_status load_initial_ramdisk(u64 loaded_image, u64 preferred_limit, u64 hard_limit,
                                initrd_location_record** out, measurement_hook measure);

// The files named after `prefix` (prefix_bytes of UTF-16) in the load
// options, each read whole and joined in order into one page allocation:
// success with *out_address and *out_size describing it, EFI_NOT_READY
// (both 0) when no byte was loaded, or the failure's status with everything
// closed and released.
efi_status load_option_files(u64 loaded_image, const char16_t* prefix, u64 prefix_bytes,
                             u64 preferred_limit, u64 hard_limit, u64* out_address, u64* out_size);

// The block's RAM-disk fields (address and size, each as a low half in the
// header copy and a high half in the block) from a record that
// load_initial_ramdisk returned; nothing is written for no record or an
// empty one.
void record_initrd_in_block(handoff_block* block, const initrd_location_record* record);

}  // namespace boot
