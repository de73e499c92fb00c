#include "boot/uefi/graphics.h"

#include "boot/runtime/format.h"
#include "boot/runtime/string_lib.h"
#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_tables.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/stub_messages.h"

namespace boot {

// The field mode has two uses: the mode number for a mode request, and the width in pixels for a
// resolution request.
efifb_request_record efifb_request;

namespace {

// ---- The option ------------------------------------------------------------------

bool element_ends(const char* p) { return *p == '\0' || *p == ','; }
bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// "mode=N": N in any base strtoull reads (0x hexadecimal, 0 octal).
bool parse_mode_element(const char* p) {
  char* end = nullptr;
  const u64 mode = strtoull(p, &end, 0);
  // The record is written only after the whole element has been accepted, so a bad one leaves an
  // earlier request in force. "mode=0x10" asks for mode 16, while "mode=3x" stops at the x and is
  // refused.
  if (!element_ends(end)) return false;
  efifb_request.kind = efifb_request_mode;
  efifb_request.mode = static_cast<u32>(mode);
  return true;
}

// "WxH", "WxH-rgb", "WxH-bgr" or "WxH-depth", all decimal.
bool parse_resolution_element(const char* p) {
  char* end = nullptr;
  const u32 width = static_cast<u32>(strtoull(p, &end, 10));
  p = end;
  // The digit test keeps strtoull from seeing an empty number, a sign or a blank: "1024x" and
  // "1024x-768" are both refused. The caller has made the same test for the width.
  if (*p != 'x' || !is_decimal_digit(p[1])) return false;
  const u32 height = static_cast<u32>(strtoull(p + 1, &end, 10));
  p = end;
  // -1 and 0 mean that no format and no depth were asked for; gop_mode_matches_request then skips
  // that test. "1024x768-32" sets only the depth, "1024x768-rgb" only the format.
  s32 format = -1;
  u8 depth = 0;
  if (*p == '-') {
    ++p;
    if (text_has_prefix(p, "rgb")) {
      format = efi_pixel_red_green_blue_reserved_8bit;
      p += 3;
    } else if (text_has_prefix(p, "bgr")) {
      format = efi_pixel_blue_green_red_reserved_8bit;
      p += 3;
    } else if (is_decimal_digit(*p)) {
      depth = static_cast<u8>(strtoull(p, &end, 10));
      p = end;
    } else {
      return false;
    }
  }
  if (!element_ends(p)) return false;
  // All five fields are written, so nothing of an earlier resolution element survives in a later
  // one.
  efifb_request.kind = efifb_request_resolution;
  efifb_request.mode = width;
  efifb_request.height = height;
  efifb_request.pixel_format = format;
  efifb_request.depth = depth;
  return true;
}

// The word must fill the whole element, so "automatic" is not taken for "auto". The other fields
// keep their values, which auto and list requests do not read.
bool parse_word_element(const char* p, const char* word, u32 kind) {
  const u64 length = strlen(word);
  if (!text_has_prefix(p, word) || !element_ends(p + length)) return false;
  efifb_request.kind = kind;
  return true;
}

// ---- The device and its modes ---------------------------------------------------------

#define GOP_MEMBER(field) BOOT_FW_MEMBER(efi_graphics_output_t, field)
#define GOP_MODE_MEMBER(field) BOOT_FW_MEMBER(efi_graphics_output_mode_t, field)

// The prompt and the error text in list_gop_modes also say 10 seconds, so they have to change
// together with this value.
constexpr u64 mode_list_wait_microseconds = 10000000;

// The protocol's mode record (0 when the firmware has none).
u64 mode_record(u64 gop) { return fw::load_word(gop, GOP_MEMBER(mode)); }
// This reader and the ones below follow the mode record without testing it; choose_gop_handle
// accepts only devices whose record exists. They read it anew on each call, so a mode change shows
// at once.
u32 max_mode(u64 gop) { return fw::load_member<u32>(mode_record(gop), GOP_MODE_MEMBER(max_mode)); }
u32 current_mode(u64 gop) { return fw::load_member<u32>(mode_record(gop), GOP_MODE_MEMBER(mode)); }
u64 current_info(u64 gop) { return fw::load_word(mode_record(gop), GOP_MODE_MEMBER(info)); }
u64 frame_buffer_base(u64 gop) {
  return fw::load_member<u64>(mode_record(gop), GOP_MODE_MEMBER(frame_buffer_base));
}

// RGB, BGR and bit-mask modes have a linear framebuffer; BltOnly and
// anything above (compared signed) do not.
bool gop_mode_usable(const efi_graphics_mode_info& info) {
  return static_cast<s32>(info.pixel_format) <= static_cast<s32>(efi_pixel_bit_mask);
}

bool current_mode_usable(u64 gop) {
  if (mode_record(gop) == 0) return false;
  const u64 info = current_info(gop);
  return info != 0 && gop_mode_usable(load_efi<efi_graphics_mode_info>(info));
}

// QueryMode; on success *info_address holds the firmware's pool block,
// which the caller frees.
efi_status query_mode(u64 gop, u32 mode, u64* info_address) {
  u64 info_bytes = 0;
  *info_address = 0;
  const efi_status status = fw::call_member(gop, GOP_MEMBER(query_mode), fw::word{mode},
                                            fw::out_word{&info_bytes}, fw::out_word{info_address});
  // Success without a block counts as a device error, so callers can read the block after a plain
  // status check.
  if (status == efi_status_64::success && *info_address == 0) return efi_status_64::device_error;
  return status;
}

// Called by scan_gop_modes for each mode QueryMode answers; true stops the
// scan at that mode.
using gop_mode_visitor = bool (*)(const efi_graphics_mode_info& info, u32 mode, u64 context);

// Visits modes 0 to MaxMode - 1 of the protocol at `gop`; the first mode
// whose visitor answered true, else `context` cut to 32 bits.
u32 scan_gop_modes(u64 gop, gop_mode_visitor visitor, u64 context) {
  const u32 count = max_mode(gop);
  for (u32 mode = 0; mode < count; ++mode) {
    u64 info = 0;
    // A mode the firmware cannot describe is passed over and does not end the scan.
    if (query_mode(gop, mode, &info) != efi_status_64::success) continue;
    const bool stop = visitor(load_efi<efi_graphics_mode_info>(info), mode, context);
    // The block is gone once the visitor returns, so a visitor must copy what it wants to keep.
    fw::free_pool(info);
    if (stop) return mode;
  }
  return static_cast<u32>(context);
}

efi_status set_mode(u64 gop, u32 mode) { return fw::call_member(gop, GOP_MEMBER(set_mode), fw::word{mode}); }

// The first handle with a usable current mode that is the console output
// device, else the first with a usable current mode; 0 when none.
u64 choose_gop_handle(u64 handles, u64 count, u64* gop_out) {
  // These remember the first usable device, in case no usable one turns out to be a console
  // output.
  u64 first_handle = 0, first_gop = 0;
  for (u64 i = 0; i < count; ++i) {
    const u64 handle = fw::load_word_at(handles, i);
    u64 gop = 0;
    if (fw::handle_protocol(handle, &efi_graphics_output_protocol_guid, &gop) != efi_status_64::success ||
        gop == 0 || !current_mode_usable(gop))
      continue;
    u64 console = 0;
    // Only the success of this lookup matters, as a mark on the handle; the interface it returns
    // is not used.
    if (fw::handle_protocol(handle, &efi_console_out_device_guid, &console) == efi_status_64::success) {
      *gop_out = gop;
      return handle;
    }
    if (first_handle == 0) {
      first_handle = handle;
      first_gop = gop;
    }
  }
  *gop_out = first_gop;
  return first_handle;
}

// The mode a mode-number request ends with.
u32 requested_mode_number(u64 gop, u32 current) {
  const u32 wanted = efifb_request.mode;
  // The current mode is accepted without a query, and the caller then has nothing to set.
  if (wanted == current) return current;
  if (wanted >= max_mode(gop)) {
    stub_printf(BOOT_STUB_ERROR "ERROR: Requested mode is invalid\n");
    return current;
  }
  u64 info = 0;
  if (query_mode(gop, wanted, &info) != efi_status_64::success) {
    stub_printf(BOOT_STUB_ERROR "ERROR: Couldn't get mode information\n");
    return current;
  }
  const bool usable = gop_mode_usable(load_efi<efi_graphics_mode_info>(info));
  // The verdict is already in usable, so the block can be freed here, ahead of both returns.
  fw::free_pool(info);
  if (!usable) {
    stub_printf(BOOT_STUB_ERROR "ERROR: Invalid PixelFormat\n");
    return current;
  }
  return wanted;
}

// Visitors. gop_consider_auto_mode's context is the address of an
// auto_mode_choice, gop_print_mode_line's the current mode number.
struct auto_mode_choice {
  u32 mode;
  u32 area;
  u8 depth;
};

bool gop_mode_matches_request(const efi_graphics_mode_info& info) {
  return gop_mode_usable(info) && info.horizontal_resolution == efifb_request.mode &&
         info.vertical_resolution == efifb_request.height &&
         (efifb_request.pixel_format < 0 || static_cast<u32>(efifb_request.pixel_format) == info.pixel_format) &&
         (efifb_request.depth == 0 ||
          efifb_request.depth == gop_mode_depth(info.pixel_format, info.pixel_information));
}

bool gop_consider_auto_mode(const efi_graphics_mode_info& info, u32 mode, u64 context) {
  if (!gop_mode_usable(info)) return false;
  auto* choice = phys_to_ptr<auto_mode_choice>(context);
  const u32 area = info.horizontal_resolution * info.vertical_resolution;
  const u8 depth = static_cast<u8>(gop_mode_depth(info.pixel_format, info.pixel_information));
  // The larger area wins and depth only breaks a tie. An equal mode does not replace the choice,
  // so the lowest number stays: of two 1024x768 modes of depth 32, the first is kept.
  if (area > choice->area || (area == choice->area && depth > choice->depth)) *choice = {mode, area, depth};
  // The best mode is known only after the last one has been seen, so this visitor does not stop
  // the scan.
  return false;
}

const char* format_name(u32 pixel_format) {
  switch (pixel_format) {
    case efi_pixel_red_green_blue_reserved_8bit: return "rgb";
    case efi_pixel_blue_green_red_reserved_8bit: return "bgr";
    case efi_pixel_bit_mask: return "";
    case efi_pixel_blt_only: return "blt";
    default: return "xxx";
  }
}

bool gop_print_mode_line(const efi_graphics_mode_info& info, u32 mode, u64 context) {
  // Under "%.0hhu" a zero prints as nothing, so "rgb" stands alone, while a bit mask, whose name
  // is empty, shows its depth instead, as in "-16".
  const u8 depth = info.pixel_format == efi_pixel_bit_mask
                       ? static_cast<u8>(gop_mode_depth(info.pixel_format, info.pixel_information))
                       : 0;
  stub_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == static_cast<u32>(context) ? '*' : ' ',
              gop_mode_usable(info) ? ' ' : '-', info.horizontal_resolution, info.vertical_resolution,
              format_name(info.pixel_format), depth);
  return false;
}

// The mode list with its wait (kind 4).
void list_gop_modes(u64 gop) {
  stub_printf("Available graphics modes are 0-%u\n", max_mode(gop) - 1);
  stub_write_utf8("  * = current mode\n  - = unusable mode\n");
  scan_gop_modes(gop, gop_print_mode_line, current_mode(gop));
  stub_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  efi_input_key key{};
  const efi_status status = wait_for_key_or_timeout(mode_list_wait_microseconds, &key);
  // A timeout is a normal end of the wait. On other failures, such as a missing console input, the
  // stall keeps the list on screen for the same time.
  if (status != efi_status_64::success && status != efi_status_64::timeout) {
    stub_printf(BOOT_STUB_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    fw::stall(mode_list_wait_microseconds);
  }
}

bool matches_request_visitor(const efi_graphics_mode_info& info, u32, u64) {
  return gop_mode_matches_request(info);
}

u32 choose_mode(u64 gop) {
  const u32 current = current_mode(gop);
  switch (efifb_request.kind) {
    case efifb_request_mode:
      return requested_mode_number(gop, current);
    case efifb_request_resolution: {
      const u64 info = current_info(gop);
      // The current mode is tried first, so a mode that already fits is not swapped for a
      // lower-numbered one that fits equally well.
      if (info != 0 && gop_mode_matches_request(load_efi<efi_graphics_mode_info>(info))) return current;
      // current goes in as the context, which is what the scan returns when no mode matches.
      return scan_gop_modes(gop, matches_request_visitor, current);
    }
    case efifb_request_auto: {
      // Starting from the current mode rather than mode 0: when no mode
      // answers as usable, no mode is set blindly.
      auto_mode_choice choice{current, 0, 0};
      // The answer is left in choice. The scan's return value is ignored, because for a visitor
      // that does not stop it is just the low half of choice's address.
      scan_gop_modes(gop, gop_consider_auto_mode, ptr_to_phys(&choice));
      return choice.mode;
    }
    case efifb_request_list:
      list_gop_modes(gop);
      return current;
    default:
      return current;
  }
}

// The active EDID comes first because it can carry an override of what the display itself
// reported; the discovered one is the fallback. edid ends up with either a full block or zeros.
void copy_edid(u64 handle, u8* edid) {
  u64 protocol = 0;
  if (fw::handle_protocol(handle, &efi_edid_active_protocol_guid, &protocol) != efi_status_64::success) {
    protocol = 0;
    if (fw::handle_protocol(handle, &efi_edid_discovered_protocol_guid, &protocol) != efi_status_64::success)
      protocol = 0;
  }
  if (protocol != 0) {
    const u32 bytes = fw::load_member<u32>(protocol, BOOT_FW_MEMBER(efi_edid_t, size_of_edid));
    const u64 data = fw::load_word(protocol, BOOT_FW_MEMBER(efi_edid_t, edid));
    // A longer EDID is cut to the size of the handoff field, and a shorter one is treated as
    // missing.
    if (data != 0 && bytes >= sizeof(handoff_block::edid)) {
      memcpy(edid, phys_to_ptr<const void>(data), sizeof(handoff_block::edid));
      return;
    }
  }
  memset(edid, 0, sizeof(handoff_block::edid));
}

// The index of the highest set bit of a non-zero value.
unsigned highest_bit(u32 value) { return 31u - static_cast<unsigned>(__builtin_clz(value)); }
// Like highest_bit it needs a non-zero value, since the builtin's result for 0 is undefined;
// gop_mode_depth and mask_to_field test for 0 first.
unsigned lowest_bit(u32 value) { return static_cast<unsigned>(__builtin_ctz(value)); }

}  // namespace

bool text_has_prefix(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Elements are taken from left to right and the last valid one decides: "list,mode=3" ends as a
// request for mode 3. Unknown elements are skipped without a message.
void parse_efifb_options(const char* text) {
  const char* p = text;
  while (*p != '\0') {
    if (text_has_prefix(p, "mode=")) {
      parse_mode_element(p + 5);
    } else if (is_decimal_digit(*p)) {
      parse_resolution_element(p);
    } else if (!parse_word_element(p, "auto", efifb_request_auto)) {
      parse_word_element(p, "list", efifb_request_list);
    }
    while (*p != '\0' && *p != ',') ++p;
    // Without this step the outer loop would stay on the comma for ever.
    if (*p == ',') ++p;
  }
}

// The depth is the span from the lowest to the highest bit used by any mask. Masks 0xf800, 0x7e0
// and 0x1f with no reserved bits join to 0xffff, which gives 16.
u32 gop_mode_depth(u32 pixel_format, const efi_pixel_bitmask& masks) {
  if (pixel_format != efi_pixel_bit_mask) return 32;
  const u32 all = masks.red_mask | masks.green_mask | masks.blue_mask | masks.reserved_mask;
  if (all == 0) return 0;
  return highest_bit(all) + 1 - lowest_bit(all);
}

// For 0x7e0 the lowest bit is 5 and the highest is 10, so the field is at position 5 and 6 bits
// wide.
channel_field mask_to_field(u32 mask) {
  if (mask == 0) return {0, 0};
  const unsigned low = lowest_bit(mask);
  return {static_cast<u8>(low), static_cast<u8>(highest_bit(mask) + 1 - low)};
}

void fill_display_info(display_info* display, const efi_graphics_mode_info& info, u64 base) {
  display->display_kind = display_kind_uefi_gop;
  display->x_resolution = static_cast<u16>(info.horizontal_resolution);
  display->y_resolution = static_cast<u16>(info.vertical_resolution);
  set_display_fb_base(*display, base);
  if (high_half(base) != 0) display->fb_flags |= display_fb_above_4g;
  display->image_pages = 1;
  if (info.pixel_format == efi_pixel_bit_mask) {
    const efi_pixel_bitmask& m = info.pixel_information;
    const channel_field red = mask_to_field(m.red_mask), green = mask_to_field(m.green_mask),
                        blue = mask_to_field(m.blue_mask), reserved = mask_to_field(m.reserved_mask);
    display->red_field_pos = red.position;
    display->red_mask_size = red.width;
    display->green_field_pos = green.position;
    display->green_mask_size = green.width;
    display->blue_field_pos = blue.position;
    display->blue_mask_size = blue.width;
    display->rsvd_field_pos = reserved.position;
    display->rsvd_mask_size = reserved.width;
    const u32 bits = u32{red.width} + green.width + blue.width + reserved.width;
    display->bits_per_pixel = static_cast<u16>(bits);
    display->bytes_per_scan_line = static_cast<u16>(bits * info.pixels_per_scan_line / 8);
  } else {
    const bool rgb = info.pixel_format == efi_pixel_red_green_blue_reserved_8bit;
    display->red_field_pos = rgb ? 0 : 16;
    display->blue_field_pos = rgb ? 16 : 0;
    display->green_field_pos = 8;
    display->rsvd_field_pos = 24;
    display->red_mask_size = display->green_mask_size = display->blue_mask_size = display->rsvd_mask_size = 8;
    display->bits_per_pixel = 32;
    display->bytes_per_scan_line = static_cast<u16>(4 * info.pixels_per_scan_line);
  }
  display->fb_memory = u32{display->y_resolution} * display->bytes_per_scan_line;
  display->fb_flags |= display_fb_linear;
}

// Either pointer may be null, and that part is then left out; the mode is still chosen and set.
efi_status configure_framebuffer(display_info* display, u8* edid) {
  u64 count = 0, handles = 0;
  const efi_status found =
      fw::locate_handle_buffer(efi_locate_by_protocol, &efi_graphics_output_protocol_guid, 0, &count, &handles);
  if (found != efi_status_64::success) return found;

  u64 gop = 0;
  const u64 handle = choose_gop_handle(handles, count, &gop);
  efi_status status = efi_status_64::success;
  if (handle == 0) {
    status = efi_status_64::not_found;
  } else {
    const u32 mode = choose_mode(gop);
    // A failed switch is only reported. The code below then describes the mode that is really
    // active, not the one that was asked for.
    if (mode != current_mode(gop) && set_mode(gop, mode) != efi_status_64::success)
      stub_printf(BOOT_STUB_ERROR "ERROR: Failed to set requested mode\n");
    if (display != nullptr) {
      // Whatever mode is current now, as long as the firmware still
      // describes it.
      const u64 info = mode_record(gop) != 0 ? current_info(gop) : 0;
      if (info != 0) fill_display_info(display, load_efi<efi_graphics_mode_info>(info), frame_buffer_base(gop));
    }
    if (edid != nullptr) copy_edid(handle, edid);
  }
  // The handle list is freed on both paths, with or without a chosen device; an early return above
  // has received no list to free.
  fw::free_pool(handles);
  return status;
}

efi_status wait_for_key_or_timeout(u64 microseconds, efi_input_key* key) {
  const u64 con_in = fw::system_table_word(BOOT_FW_MEMBER(efi_system_table_t, con_in));
  if (con_in == 0) return efi_status_64::unsupported;
  u64 timer = 0;
  efi_status status = fw::create_event(efi_event_timer, 0, 0, 0, &timer);
  if (status != efi_status_64::success) return status;
  // The timer counts units of 100 ns, ten to a microsecond: 10000000 microseconds become
  // 100000000.
  status = fw::set_timer(timer, efi_timer_relative, microseconds * 10);
  if (status == efi_status_64::success) {
    // The order gives the index its meaning: 0 is a key press and 1 is the timer.
    const u64 events[2] = {fw::load_word(con_in, BOOT_FW_MEMBER(efi_simple_text_input_t, wait_for_key)), timer};
    u64 index = 0;
    status = fw::wait_for_event(2, events, &index);
    if (status == efi_status_64::success) {
      if (index == 0)
        status = fw::call_member(con_in, BOOT_FW_MEMBER(efi_simple_text_input_t, read_key_stroke), fw::ptr(key));
      else
        status = efi_status_64::timeout;
    }
  }
  // Once created, the timer event is closed on every path, including when arming it or waiting
  // failed.
  fw::close_event(timer);
  return status;
}

}  // namespace boot
