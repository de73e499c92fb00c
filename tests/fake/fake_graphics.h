// Simulated graphics-output devices and console input on the simulated
// firmware (fake_firmware.h), in either word size.
//
// A graphics_output installs EFI_GRAPHICS_OUTPUT_PROTOCOL on a new handle:
// QueryMode answers a pool block (the caller frees it) for each listed mode,
// SetMode changes the mode record (Mode, Info, FrameBufferBase and
// FrameBufferSize). The handle can also carry the console-output device GUID
// and the EDID protocols. install_console_input gives the system table a
// ConIn whose ReadKeyStroke answers a given key.
#pragma once

#include <set>
#include <vector>

#include "boot/firmware/efi_protocols.h"
#include "tests/fake/fake_firmware.h"

namespace boot::fake {

struct gop_mode {
  u32 width;
  u32 height;
  u32 pixel_format;  // efi_graphics_pixel_format, or any other value
  efi_pixel_bitmask masks;
  u32 pixels_per_scan_line;
};

inline gop_mode rgb_mode(u32 width, u32 height, u32 stride = 0) {
  return {width, height, efi_pixel_red_green_blue_reserved_8bit, {}, stride ? stride : width};
}
inline gop_mode bgr_mode(u32 width, u32 height, u32 stride = 0) {
  return {width, height, efi_pixel_blue_green_red_reserved_8bit, {}, stride ? stride : width};
}
inline gop_mode bitmask_mode(u32 width, u32 height, efi_pixel_bitmask masks, u32 stride = 0) {
  return {width, height, efi_pixel_bit_mask, masks, stride ? stride : width};
}
inline gop_mode blt_mode(u32 width, u32 height) { return {width, height, efi_pixel_blt_only, {}, width}; }

// The mode information QueryMode answers for a mode.
efi_graphics_mode_info mode_info(const gop_mode& mode);

class graphics_output {
 public:
  graphics_output(firmware& fw, std::vector<gop_mode> modes, u32 current, u64 frame_buffer_base);
  graphics_output(const graphics_output&) = delete;
  graphics_output& operator=(const graphics_output&) = delete;

  u64 handle() const { return handle_; }
  u64 interface() const { return interface_; }
  u32 current_mode() const { return current_; }

  // The handle is the console output device.
  void make_console_out();
  // An EDID protocol on the handle (active or discovered) with these bytes
  // and this SizeOfEdid; no bytes: a null Edid.
  void add_edid(bool active, const std::vector<u8>& bytes, u32 size_of_edid);

  // QueryMode of these modes fails with EFI_DEVICE_ERROR.
  std::set<u32> query_fails;
  // Every SetMode fails with EFI_DEVICE_ERROR (the mode is left as it was).
  bool set_mode_fails = false;
  // Every SetMode asked for, in order.
  std::vector<u32> set_mode_requests;
  // QueryMode calls, in order.
  std::vector<u32> query_requests;

 private:
  void write_info(u64 address, const gop_mode& mode) const;
  void publish_current();

  firmware& fw_;
  std::vector<gop_mode> modes_;
  u32 current_;
  u64 frame_buffer_base_;
  u64 handle_ = 0, interface_ = 0, mode_record_ = 0, current_info_ = 0;
};

// The system table's ConIn: ReadKeyStroke writes `key` and answers
// `read_status`. The WaitForKey event's value.
struct console_input {
  u64 interface = 0;
  u64 wait_for_key = 0;
};
console_input install_console_input(firmware& fw, efi_input_key key, efi_status read_status = 0);

}  // namespace boot::fake
