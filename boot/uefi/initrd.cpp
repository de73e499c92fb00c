#include "boot/uefi/initrd.h"

#include "boot/runtime/string_lib.h"
#include "boot/uefi/boot_options.h"
#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_memory.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/load_options.h"
#include "boot/uefi/memory_map.h"
#include "boot/uefi/stub_messages.h"

namespace boot {

const initrd_media_path initrd_media_device_path = {
    {{efi_device_path_media, efi_media_vendor_dp, {sizeof(efi_vendor_device_path_node), 0}},
     initrd_media_guid},
    {efi_device_path_end, efi_end_entire_subtype, {sizeof(efi_device_path_node), 0}},
};

u64 fw_devpath_from_text;

namespace {

#define LOAD_FILE2(field) BOOT_FW_MEMBER(efi_load_file2_t, field)
#define FILE_SYSTEM(field) BOOT_FW_MEMBER(efi_simple_file_system_t, field)
#define FILE_MEMBER(field) BOOT_FW_MEMBER(efi_file_t, field)
#define LOADED_IMAGE(field) BOOT_FW_MEMBER(efi_loaded_image_t, field)
#define FROM_TEXT(field) BOOT_FW_MEMBER(efi_device_path_from_text_t, field)

constexpr char16_t initrd_option_prefix[] = u"initrd=";
constexpr u64 initrd_option_prefix_bytes = sizeof(initrd_option_prefix) - sizeof(char16_t);
static_assert(initrd_option_prefix_bytes == 14);

constexpr u64 name_limit = initrd_name_units - 1;

bool ok(efi_status status) { return status == efi_status_64::success; }

u64 unit_at(u64 text, u64 index) { return load_efi<u16>(text + 2 * index); }

efi_status failed(efi_status status) {
  return efi_fail(status, BOOT_STUB_ERROR "ERROR: Failed to load initrd: 0x%lx\n",
                  static_cast<unsigned long>(status));
}

// ---- The boot loader's LoadFile2 ----------------------------------------------------

// The RAM disk a boot loader offers on our media device path, in pages below
// hard_limit. EFI_NOT_FOUND (no such handle, or no memory place found) lets
// the caller try the files. *reserved is what the pages were allocated for.
efi_status load_from_media_path(u64 hard_limit, u64* address, u64* size, u64* reserved) {
  u64 path = ptr_to_phys(&initrd_media_device_path);
  u64 handle = 0;
  efi_status status = fw::locate_device_path(&efi_load_file2_protocol_guid, &path, &handle);
  if (!ok(status)) return status;
  u64 load_file = 0;
  status = fw::handle_protocol(handle, &efi_load_file2_protocol_guid, &load_file);
  if (!ok(status)) return status;

  // The size query: a loader that answers anything but "too small" has
  // nothing we can take.
  u64 bytes = 0;
  status = fw::call_member(load_file, LOAD_FILE2(load_file), fw::word{path}, fw::word{0},
                           fw::inout_word{&bytes}, fw::word{0});
  if (status != efi_status_64::buffer_too_small) return efi_status_64::load_error;

  u64 buffer = 0;
  status = alloc_pages_below(bytes, &buffer, hard_limit);
  if (!ok(status)) return status;

  // The loader's second answer is outside input too: a size beyond the
  // pages it was given means it wrote where it had no right to, and nothing
  // of it is taken.
  const u64 allocated = bytes;
  status = fw::call_member(load_file, LOAD_FILE2(load_file), fw::word{path}, fw::word{0},
                           fw::inout_word{&bytes}, fw::word{buffer});
  if (!ok(status) || bytes > allocated) {
    release_pages(allocated, buffer);
    return efi_status_64::load_error;
  }
  stub_printf(BOOT_STUB_INFO "Loaded initrd from ZELNO_EFI_INITRD_MEDIA_GUID device path\n");
  *address = buffer;
  *size = bytes;
  *reserved = allocated;
  return efi_status_64::success;
}

// ---- Files named in the load options ---------------------------------------------------

// What the file route holds at any moment; everything in it is given back
// when a file fails.
struct option_files {
  u64 buffer = 0;
  u64 allocated = 0;  // the bytes the buffer's pages were allocated for
  u64 total = 0;      // the bytes of all files read so far
  u64 root = 0;
  u64 file = 0;
};

void close_handle(u64* file) {
  if (*file == 0) return;
  fw::call_member(*file, FILE_MEMBER(close));
  *file = 0;
}

void abandon(option_files& state) {
  close_handle(&state.file);
  close_handle(&state.root);
  release_pages(state.allocated, state.buffer);
  state = option_files{};
}

efi_status open_volume(u64 file_system, u64* root) {
  const efi_status status = fw::call_member(file_system, FILE_SYSTEM(open_volume), fw::out_word{root});
  if (!ok(status)) {
    *root = 0;
    stub_printf(BOOT_STUB_ERROR "ERROR: Failed to open volume\n");
  }
  return status;
}

// The volume a name given as a device-path text lies on; on success the
// name becomes the path within that volume. EFI_UNSUPPORTED or
// EFI_NOT_FOUND send the caller to the image's own volume.
efi_status open_named_volume(u16* name, u64* root) {
  if (fw_devpath_from_text == 0) {
    u64 protocol = 0;
    if (!ok(fw::locate_protocol(&efi_device_path_from_text_protocol_guid, 0, &protocol)) || protocol == 0)
      return efi_status_64::unsupported;
    fw_devpath_from_text = protocol;
  }
  u64 path = fw::call_returning_word(fw_devpath_from_text, FROM_TEXT(convert_text_to_device_path),
                                     fw::ptr(name));
  u64 handle = 0, file_system = 0;
  if (path == 0 || !ok(fw::locate_device_path(&efi_simple_file_system_protocol_guid, &path, &handle)) ||
      !ok(fw::handle_protocol(handle, &efi_simple_file_system_protocol_guid, &file_system)))
    return efi_status_64::not_found;

  const auto node = load_efi<efi_device_path_node>(path);
  if (node.type != efi_device_path_media || node.sub_type != efi_media_filepath_dp)
    return efi_fail(efi_status_64::load_error,
                    BOOT_STUB_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", node.type,
                    node.sub_type);
  const efi_status status = open_volume(file_system, root);
  if (!ok(status)) return status;

  const u64 length = load_u16(node.length);
  u64 units = length > sizeof node ? (length - sizeof node) / 2 : 0;
  if (units > name_limit) units = name_limit;
  for (u64 i = 0; i < units; ++i) name[i] = static_cast<u16>(unit_at(path + sizeof node, i));
  name[units] = 0;
  return efi_status_64::success;
}

efi_status open_root(u64 loaded_image, u16* name, u64* root) {
  efi_status status = open_named_volume(name, root);
  if (status != efi_status_64::unsupported && status != efi_status_64::not_found) return status;

  // The volume the image itself was loaded from, the name as it was given.
  u64 file_system = 0;
  status = fw::handle_protocol(fw::load_word(loaded_image, LOADED_IMAGE(device_handle)),
                               &efi_simple_file_system_protocol_guid, &file_system);
  if (!ok(status)) return efi_fail(status, BOOT_STUB_ERROR "ERROR: Failed to handle fs_proto\n");
  return open_volume(file_system, root);
}

// Pages for new_total bytes: below the preferred limit when it is the lower
// one, and below the hard limit when that is all there is or the preferred
// range is full.
efi_status allocate_files(u64 new_total, u64 preferred_limit, u64 hard_limit, u64* address) {
  efi_status status = efi_status_64::out_of_resources;
  if (preferred_limit < hard_limit) status = alloc_pages_below(new_total, address, preferred_limit);
  // Either answer may mean "nothing free below that limit".
  if (preferred_limit >= hard_limit || status == efi_status_64::out_of_resources ||
      status == efi_status_64::not_found)
    status = alloc_pages_below(new_total, address, hard_limit);
  return status;
}

// Appends one file to the buffer. On failure the state still holds what is
// open and allocated, for abandon.
efi_status add_file(option_files& state, u64 loaded_image, u16* name, u64 preferred_limit,
                    u64 hard_limit, u64 chunk) {
  efi_status status = open_root(loaded_image, name, &state.root);
  if (!ok(status)) return status;

  for (u64 i = 0; name[i] != 0; ++i)
    if (name[i] == '/') name[i] = '\\';
  status = fw::call_member(state.root, FILE_MEMBER(open), fw::out_word{&state.file}, fw::ptr(name),
                           fw::wide{efi_file_mode_read}, fw::wide{0});
  if (!ok(status)) {
    state.file = 0;
    return efi_fail(status, BOOT_STUB_ERROR "ERROR: Failed to open file: %ls\n",
                    reinterpret_cast<const wchar_t*>(name));
  }

  alignas(8) u8 info[initrd_file_info_bytes];
  u64 info_bytes = sizeof info;
  status = fw::call_member(state.file, FILE_MEMBER(get_info), fw::ptr(&efi_file_info_id),
                           fw::inout_word{&info_bytes}, fw::ptr(info));
  if (!ok(status)) return efi_fail(status, BOOT_STUB_ERROR "ERROR: Failed to get file info\n");
  const u64 file_size = load_efi<u64>(ptr_to_phys(info) + offsetof(efi_file_info, file_size));

  // The size is the file system's word: a sum that wraps, or that cannot be
  // rounded to whole pages, fits no memory.
  u64 new_total = 0;
  if (__builtin_add_overflow(state.total, file_size, &new_total) || new_total > align_down(~u64{0}, efi_page_bytes))
    return efi_fail(efi_status_64::out_of_resources, BOOT_STUB_ERROR "ERROR: Failed to allocate memory for files\n");
  if (align_up(new_total, efi_page_bytes) > align_up(state.total, efi_page_bytes)) {
    u64 address = 0;
    status = allocate_files(new_total, preferred_limit, hard_limit, &address);
    if (!ok(status)) return efi_fail(status, BOOT_STUB_ERROR "ERROR: Failed to allocate memory for files\n");
    if (state.buffer != 0) {
      memcpy(phys_to_ptr<void>(address), phys_to_ptr<const void>(state.buffer), state.total);
      release_pages(state.allocated, state.buffer);
    }
    state.buffer = address;
    state.allocated = new_total;
  }

  // Each Read may give less than asked, but never more and never nothing:
  // either would leave the buffer's end unknown or the loop without end.
  u64 position = state.buffer + state.total;
  u64 remaining = file_size;
  while (remaining != 0) {
    const u64 asked = remaining < chunk ? remaining : chunk;
    u64 bytes = asked;
    status = fw::call_member(state.file, FILE_MEMBER(read), fw::inout_word{&bytes}, fw::word{position});
    if (ok(status) && (bytes == 0 || bytes > asked)) status = efi_status_64::load_error;
    if (!ok(status)) return efi_fail(status, BOOT_STUB_ERROR "ERROR: Failed to read file\n");
    position += bytes;
    remaining -= bytes;
  }
  close_handle(&state.file);
  close_handle(&state.root);
  state.total = new_total;
  return efi_status_64::success;
}

}  // namespace

efi_status load_option_files(u64 loaded_image, const char16_t* prefix, u64 prefix_bytes,
                             u64 preferred_limit, u64 hard_limit, u64* out_address, u64* out_size) {
  u64 options = fw::load_word(loaded_image, LOADED_IMAGE(load_options));
  u32 options_bytes = fw::load_member<u32>(loaded_image, LOADED_IMAGE(load_options_size));
  unwrap_load_option(&options, &options_bytes);
  u64 units = options == 0 ? 0 : options_bytes / 2;

  u64 chunk = opt_nochunk ? ~u64{0} : initrd_read_chunk;
  if (chunk > fw::word_max()) chunk = fw::word_max();
  const u64 prefix_units = prefix_bytes / 2;

  option_files state;
  u16 name[initrd_name_units];
  for (;;) {
    // The prefix anywhere, as long as a unit follows it.
    u64 at = units;
    for (u64 p = 0; p + prefix_units < units; ++p) {
      u64 k = 0;
      while (k < prefix_units && unit_at(options, p + k) == static_cast<u16>(prefix[k])) ++k;
      if (k == prefix_units) {
        at = p + prefix_units;
        break;
      }
    }
    if (at == units) break;

    while (at < units && (unit_at(options, at) == '/' || unit_at(options, at) == '\\')) ++at;
    u64 copied = 0;
    bool terminated = false;
    while (at < units && copied < name_limit) {
      const u64 unit = unit_at(options, at);
      if (unit == 0 || unit == '\n' || unit == ' ') {
        terminated = true;
        break;
      }
      name[copied++] = static_cast<u16>(unit);
      ++at;
    }
    name[copied] = 0;
    const u64 consumed = terminated ? at + 1 : at;
    options += 2 * consumed;
    units -= consumed;

    const efi_status status = add_file(state, loaded_image, name, preferred_limit, hard_limit, chunk);
    if (!ok(status)) {
      abandon(state);
      *out_address = 0;
      *out_size = 0;
      return status;
    }
  }
  *out_address = state.buffer;
  *out_size = state.total;
  return state.total == 0 ? efi_status_64::not_ready : efi_status_64::success;
}

efi_status load_initial_ramdisk(u64 loaded_image, u64 preferred_limit, u64 hard_limit,
                                initrd_location_record** out, measurement_hook measure) {
  if (opt_noinitrd) return efi_status_64::success;

  u64 address = 0, size = 0, reserved = 0;
  efi_status status = load_from_media_path(hard_limit, &address, &size, &reserved);
  if (status == efi_status_64::not_found) {
    if (loaded_image == 0) return efi_status_64::success;
    status = load_option_files(loaded_image, initrd_option_prefix, initrd_option_prefix_bytes,
                               preferred_limit, hard_limit, &address, &size);
    if (status == efi_status_64::unsupported || status == efi_status_64::not_ready)
      return efi_status_64::success;
    if (!ok(status)) return failed(status);
    reserved = size;
    stub_printf(BOOT_STUB_INFO "Loaded initrd from command line option\n");
  } else if (!ok(status)) {
    return failed(status);
  }

  if (size != 0 && measure != nullptr && ok(measure(address, size, initrd_event_index)))
    stub_printf(BOOT_STUB_INFO "Measured initrd data into PCR 9\n");

  u64 record = 0;
  status = fw::allocate_pool(efi_loader_data, sizeof(initrd_location_record), &record);
  if (ok(status)) {
    auto* location = phys_to_ptr<initrd_location_record>(record);
    location->start = address;
    location->length = size;
    status = fw::install_configuration_table(&initrd_media_guid, record);
    if (!ok(status)) fw::free_pool(record);
  }
  if (!ok(status)) {
    release_pages(reserved, address);
    return failed(status);
  }
  if (out != nullptr) *out = phys_to_ptr<initrd_location_record>(record);
  return efi_status_64::success;
}

void record_initrd_in_block(handoff_block* block, const initrd_location_record* record) {
  if (record == nullptr || record->length == 0) return;
  set_block_initrd_address(*block, record->start);
  set_block_initrd_bytes(*block, record->length);
}

}  // namespace boot
