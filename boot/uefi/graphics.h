// The screen on the UEFI routes: the graphics-output device is chosen, its
// mode changed when "video=efifb:" asks for it (a mode number, a resolution,
// the largest mode, or a list of the modes and a wait for a key), and its
// linear framebuffer described in display_info with the display's EDID
// beside it. Every firmware call goes through the call layer.
#pragma once

#include "boot/runtime/base.h"
#include "boot/runtime/handoff.h"
#include "boot/firmware/efi_protocols.h"
#include "boot/firmware/efi_types.h"

namespace boot {

// What "video=efifb:" asked for.
enum efifb_request_kind : u32 {
  efifb_request_none = 0,
  efifb_request_mode = 1,        // a mode number
  efifb_request_resolution = 2,  // width x height, optional format or depth
  efifb_request_auto = 3,        // the largest, deepest mode
  efifb_request_list = 4,        // print the modes and wait for a key
};

struct efifb_request_record {
  u32 kind;           // efifb_request_kind
  u32 mode;           // kind 1: the mode number; kind 2: the width
  u32 height;         // kind 2
  s32 pixel_format;   // kind 2: 0 rgb, 1 bgr, -1 any
  u8 depth;           // kind 2: bits per pixel, 0 any
};

// Zero at start (no request); written only while the options are parsed.
extern efifb_request_record efifb_request;

// The text after "efifb:" of one "video" option (efifb_options_parser):
// comma-separated elements, the last valid one wins, invalid ones change
// nothing.
void parse_efifb_options(const char* text);

// Chooses the device and the mode, then fills *display and copies the EDID
// into the 128 bytes at edid (either may be null). 0, EFI_NOT_FOUND when no
// device has a usable current mode, or the failed handle search's status;
// on failure neither area is touched.
efi_status configure_framebuffer(display_info* display, u8* edid);

// Waits for a key on the console input for at most `microseconds`: 0 with
// the key read into *key, EFI_TIMEOUT, EFI_UNSUPPORTED without console
// input, or the failing service's status.
efi_status wait_for_key_or_timeout(u64 microseconds, efi_input_key* key);

// ---- Supporting routines ---------------------------------------------------------

bool text_has_prefix(const char* text, const char* prefix);

// 32, except for a bit-mask mode: the span of bits its four masks cover
// together (0 when they are all 0).
u32 gop_mode_depth(u32 pixel_format, const efi_pixel_bitmask& masks);

// A channel's place in the pixel: lowest set bit and the span up to the
// highest; 0 and 0 for an empty mask.
struct channel_field {
  u8 position;
  u8 width;
};
channel_field mask_to_field(u32 mask);

// The display_info fields a usable mode fills (the others stay as they are).
void fill_display_info(display_info* display, const efi_graphics_mode_info& info, u64 frame_buffer_base);

}  // namespace boot
