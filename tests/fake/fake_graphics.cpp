/*
 * Simulates graphics outputs and a console input by registering callable functions with the fake
 * firmware and laying out their interfaces in its memory. A graphics output keeps its mode list
 * and current index on the host side and mirrors the current mode into a firmware-owned record
 * that the code under test reads directly. Mode queries are answered from the list with a fresh
 * pool block; mode changes update the index and then the mirror. The registered functions hold a
 * pointer to their graphics output, so it must stay alive while the code under test can still call
 * them.
 */
#include "tests/fake/fake_graphics.h"

#include <gtest/gtest.h>

#include <cstring>

#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_tables.h"

namespace boot::fake {
namespace {

using efi64 = efi_status_64;

// Picks the member's offset for the firmware's word size, so one piece of code fills both layouts.
u64 offset_of(const firmware& fw, fw::member m) { return fw.is_64bit() ? m.offset64 : m.offset32; }

// Copies raw bytes for fields whose width is the same in both word sizes; pointers and word-sized
// fields go through write_word instead.
void store(u64 address, const void* data, std::size_t bytes) { std::memcpy(phys_to_ptr<void>(address), data, bytes); }

}  // namespace

graphics_output::graphics_output(firmware& fw, std::vector<gop_mode> modes, u32 current, u64 frame_buffer_base)
    : fw_(fw), modes_(std::move(modes)), current_(current), frame_buffer_base_(frame_buffer_base) {
  // Each argument is a pointer or a 32-bit value, so on 32-bit firmware the call takes four slots,
  // one per argument.
  const std::vector<slot_kind> query_kinds{slot_kind::word, slot_kind::word, slot_kind::word, slot_kind::word};
  const u64 query = fw_.add_function("QueryMode", query_kinds, [this](const std::vector<u64>& a) -> u64 {
    if (a[0] != interface_) ADD_FAILURE() << "QueryMode without its interface first";
    const u32 mode = static_cast<u32>(a[1]);
    // Recorded before any check, so refused queries appear in the list too.
    query_requests.push_back(mode);
    if (a[2] == 0 || a[3] == 0 || mode >= modes_.size()) return efi64::invalid_parameter;
    // Fails before the pool block is allocated, so the caller gets no block to free and its output
    // pointers stay unwritten.
    if (query_fails.count(mode)) return efi64::device_error;
    const u64 block = fw_.allocate_pool_block(sizeof(efi_graphics_mode_info));
    if (block == 0) return efi64::out_of_resources;
    write_info(block, modes_[mode]);
    fw_.write_word(a[2], sizeof(efi_graphics_mode_info));
    fw_.write_word(a[3], block);
    return efi64::success;
  });
  const u64 set = fw_.add_function("SetMode", {slot_kind::word, slot_kind::word},
                                   [this](const std::vector<u64>& a) -> u64 {
                                     if (a[0] != interface_) ADD_FAILURE() << "SetMode without its interface first";
                                     const u32 mode = static_cast<u32>(a[1]);
                                     set_mode_requests.push_back(mode);
                                     // An unknown mode number is answered differently here than in
                                     // QueryMode, which reports it as an invalid parameter.
                                     if (mode >= modes_.size()) return efi64::unsupported;
                                     if (set_mode_fails) return efi64::device_error;
                                     // The index must change first, because publish_current reads
                                     // it to fill the record.
                                     current_ = mode;
                                     publish_current();
                                     return efi64::success;
                                   });
  const u64 blt = fw_.add_function("Blt", {}, [](const std::vector<u64>&) -> u64 {
    ADD_FAILURE() << "Blt is not simulated";
    return efi64::unsupported;
  });
  interface_ = fw_.add_interface(sizeof(efi_graphics_output_64), sizeof(efi_graphics_output_32),
                                 {{BOOT_FW_MEMBER(efi_graphics_output_t, query_mode), query},
                                  {BOOT_FW_MEMBER(efi_graphics_output_t, set_mode), set},
                                  {BOOT_FW_MEMBER(efi_graphics_output_t, blt), blt}});
  mode_record_ = fw_.alloc_data(sizeof(efi_graphics_output_mode_64));
  // Lives in firmware data, apart from the pool blocks QueryMode hands out, so freeing one of
  // those leaves the current mode's information intact.
  current_info_ = fw_.alloc_data(sizeof(efi_graphics_mode_info));
  fw_.write_word(interface_ + offset_of(fw_, BOOT_FW_MEMBER(efi_graphics_output_t, mode)), mode_record_);
  const u32 max_mode = static_cast<u32>(modes_.size());
  store(mode_record_ + offset_of(fw_, BOOT_FW_MEMBER(efi_graphics_output_mode_t, max_mode)), &max_mode, 4);
  fw_.write_word(mode_record_ + offset_of(fw_, BOOT_FW_MEMBER(efi_graphics_output_mode_t, info)), current_info_);
  fw_.write_word(mode_record_ + offset_of(fw_, BOOT_FW_MEMBER(efi_graphics_output_mode_t, size_of_info)),
                 sizeof(efi_graphics_mode_info));
  // The base is 64 bits wide even on 32-bit firmware; write_word would fail the test there for an
  // address of 4 GiB or more.
  store(mode_record_ + offset_of(fw_, BOOT_FW_MEMBER(efi_graphics_output_mode_t, frame_buffer_base)),
        &frame_buffer_base_, 8);
  publish_current();
  handle_ = fw_.new_handle();
  fw_.install_protocol(handle_, efi_graphics_output_protocol_guid, interface_);
}

efi_graphics_mode_info mode_info(const gop_mode& mode) {
  efi_graphics_mode_info info{};
  info.horizontal_resolution = mode.width;
  info.vertical_resolution = mode.height;
  info.pixel_format = mode.pixel_format;
  info.pixel_information = mode.masks;
  info.pixels_per_scan_line = mode.pixels_per_scan_line;
  return info;
}

void graphics_output::write_info(u64 address, const gop_mode& mode) const {
  const efi_graphics_mode_info info = mode_info(mode);
  store(address, &info, sizeof info);
}

// Needs mode_record_ and current_info_ to be allocated already. With an index outside the list,
// only the mode number is written, and a newly built record keeps its zeroed information and size.
void graphics_output::publish_current() {
  store(mode_record_ + offset_of(fw_, BOOT_FW_MEMBER(efi_graphics_output_mode_t, mode)), &current_, 4);
  if (current_ < modes_.size()) {
    write_info(current_info_, modes_[current_]);
    const gop_mode& m = modes_[current_];
    // Counts four bytes per pixel whatever the format, and uses the scan-line length rather than
    // the visible width: 1024 pixels per line by 768 lines gives 3145728 bytes. Widening to u64
    // first keeps large modes from wrapping at 32 bits.
    fw_.write_word(mode_record_ + offset_of(fw_, BOOT_FW_MEMBER(efi_graphics_output_mode_t, frame_buffer_size)),
                   u64{m.pixels_per_scan_line} * m.height * 4);
  }
}

void graphics_output::make_console_out() {
  // The GUID's presence on the handle is the whole signal, so there is no interface behind it.
  fw_.install_protocol(handle_, efi_console_out_device_guid, 0);
}

void graphics_output::add_edid(bool active, const std::vector<u8>& bytes, u32 size_of_edid) {
  const u64 protocol = fw_.alloc_data(sizeof(efi_edid_64));
  u64 data = 0;
  if (!bytes.empty()) {
    data = fw_.alloc_data(bytes.size());
    store(data, bytes.data(), bytes.size());
  }
  // Taken from the parameter, not from bytes.size(), so a test can announce 256 bytes while
  // supplying 128.
  store(protocol + offset_of(fw_, BOOT_FW_MEMBER(efi_edid_t, size_of_edid)), &size_of_edid, 4);
  fw_.write_word(protocol + offset_of(fw_, BOOT_FW_MEMBER(efi_edid_t, edid)), data);
  fw_.install_protocol(handle_, active ? efi_edid_active_protocol_guid : efi_edid_discovered_protocol_guid,
                       protocol);
}

console_input install_console_input(firmware& fw, efi_input_key key, efi_status read_status) {
  console_input input;
  input.wait_for_key = fw.new_event();
  // The key and status are captured by value because the function is called after this one has
  // returned. The key is never used up: every successful read answers the same one.
  const u64 read = fw.add_function("ReadKeyStroke", {slot_kind::word, slot_kind::word},
                                   [&fw, key, read_status](const std::vector<u64>& a) -> u64 {
                                     // On any other status the caller's key buffer is left
                                     // untouched.
                                     if (read_status == efi64::success) store(a[1], &key, sizeof key);
                                     return read_status;
                                   });
  const u64 reset = fw.add_function("ConIn.Reset", {}, [](const std::vector<u64>&) -> u64 {
    ADD_FAILURE() << "ConIn.Reset is not simulated";
    return efi64::unsupported;
  });
  input.interface = fw.add_interface(sizeof(efi_simple_text_input_64), sizeof(efi_simple_text_input_32),
                                     {{BOOT_FW_MEMBER(efi_simple_text_input_t, reset), reset},
                                      {BOOT_FW_MEMBER(efi_simple_text_input_t, read_key_stroke), read}});
  fw.write_word(input.interface + offset_of(fw, BOOT_FW_MEMBER(efi_simple_text_input_t, wait_for_key)),
                input.wait_for_key);
  // Replaces whatever ConIn the system table held, so the latest installed input is the one found
  // there.
  fw.write_word(fw.system_table() + offset_of(fw, BOOT_FW_MEMBER(efi_system_table_t, con_in)), input.interface);
  return input;
}

}  // namespace boot::fake
