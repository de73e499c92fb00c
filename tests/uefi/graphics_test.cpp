// The "video=efifb:" option, the graphics-output device and mode choice, the
// mode list and its key wait, display_info for every pixel format and the
// EDID copy, in both word sizes against the simulated firmware.
#include "boot/uefi/graphics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/runtime/handoff.h"
#include "boot/uefi/boot_options.h"
#include "boot/firmware/efi_guids.h"
#include "boot/uefi/stub_messages.h"
#include "tests/fake/fake_firmware.h"
#include "tests/fake/fake_graphics.h"
#include "tests/support/firmware_fixture.h"
#include "tests/support/uefi_state.h"

namespace boot {
namespace {

using fake::bgr_mode;
using fake::bitmask_mode;
using fake::blt_mode;
using fake::gop_mode;
using fake::graphics_output;
using fake::rgb_mode;

// The three colour masks of the 565 layout touch, with red in bits 11 to 15, green in 5 to 10 and
// blue in 0 to 4, so together they span 16 bits.
constexpr efi_pixel_bitmask masks_565{0xf800, 0x07e0, 0x001f, 0};
constexpr efi_pixel_bitmask masks_888_24{0xff0000, 0x00ff00, 0x0000ff, 0};
// The reserved mask takes bits 30 and 31. It has to count towards the depth: the colours alone end
// at bit 29 and would give 30 bits, not 32.
constexpr efi_pixel_bitmask masks_x2r10g10b10{0x3ff00000, 0x000ffc00, 0x000003ff, 0xc0000000};
// The two bases lie on either side of 4 GiB. fb_low has a zero upper half; fb_high has a zero
// lower half and 0x40 in the upper one, so a dropped or swapped half shows up.
constexpr u64 fb_low = 0x80000000;
constexpr u64 fb_high = 0x4000000000;

// Clears the global record once and then makes one parser call per string, so later strings see
// what earlier ones left, as with repeated options on a command line. The result is a copy and
// survives the next call.
efifb_request_record parsed(std::initializer_list<const char*> values) {
  efifb_request = {};
  for (const char* v : values) parse_efifb_options(v);
  return efifb_request;
}

// ---- parse_efifb_options ---------------------------------------------------------

TEST(efifb_options, mode_numbers_in_any_base) {
  // The prefix picks the base: 0x10 is 16, 010 is octal 8. An empty number counts as 0 and a
  // trailing comma does no harm, but a trailing letter rejects the element and leaves the record
  // as parsed() cleared it.
  struct {
    const char* text;
    u32 kind, mode;
  } cases[] = {
      {"mode=0x10", efifb_request_mode, 16}, {"mode=010", efifb_request_mode, 8},
      {"mode=7", efifb_request_mode, 7},     {"mode=", efifb_request_mode, 0},
      {"mode=3x", efifb_request_none, 0},    {"mode=2,", efifb_request_mode, 2},
      {"mode=0x100000005", efifb_request_mode, 5},  // the low 32 bits
      {"mode", efifb_request_none, 0},
  };
  for (const auto& c : cases) {
    const efifb_request_record r = parsed({c.text});
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.mode, c.mode) << c.text;
  }
}

TEST(efifb_options, resolutions_with_format_or_depth) {
  // A format of -1 means none was asked for, 0 is rgb and 1 is bgr; a depth of 0 likewise means no
  // depth was given. For 800x600-280 the expected depth is 280 - 256 = 24. The invalid rows leave
  // out the remaining fields, which are then zero and not compared.
  struct {
    const char* text;
    bool valid;
    u32 width, height;
    s32 format;
    u8 depth;
  } cases[] = {
      {"1024x768", true, 1024, 768, -1, 0},    {"1024x768-rgb", true, 1024, 768, 0, 0},
      {"1024x768-bgr", true, 1024, 768, 1, 0}, {"1024x768-16", true, 1024, 768, -1, 16},
      {"800x600-280", true, 800, 600, -1, 24},  // the depth keeps 8 bits
      {"1024x", false},                        {"1024x768-", false},
      {"1024x768-rgbx", false},                {"1024x768-xyz", false},
      {"1024y768", false},                     {"1024x768q", false},
      {"1024x-768", false},
  };
  for (const auto& c : cases) {
    const efifb_request_record r = parsed({c.text});
    if (!c.valid) {
      EXPECT_EQ(r.kind, efifb_request_none) << c.text;
      continue;
    }
    EXPECT_EQ(r.kind, efifb_request_resolution) << c.text;
    // The record has no separate width: a resolution request keeps it in the same field that holds
    // the number of a mode request, so kind must be checked before mode is read.
    EXPECT_EQ(r.mode, c.width) << c.text;
    EXPECT_EQ(r.height, c.height) << c.text;
    EXPECT_EQ(r.pixel_format, c.format) << c.text;
    EXPECT_EQ(r.depth, c.depth) << c.text;
  }
}

// Elements are judged one at a time, from left to right. A valid one replaces the request, and one
// that merely starts like a keyword, such as autox or lists, is ignored instead of being taken as
// auto or list.
TEST(efifb_options, last_valid_element_wins) {
  EXPECT_EQ(parsed({"auto,list"}).kind, efifb_request_list);
  EXPECT_EQ(parsed({"list,bogus"}).kind, efifb_request_list);
  EXPECT_EQ(parsed({"list,autox"}).kind, efifb_request_list);
  EXPECT_EQ(parsed({"auto"}).kind, efifb_request_auto);
  EXPECT_EQ(parsed({"lists"}).kind, efifb_request_none);
  // The second string is parsed without a reset in between, so the mode request has to replace the
  // auto request across two parser calls.
  efifb_request_record r = parsed({"auto", "mode=2"});  // two "video" options
  EXPECT_EQ(r.kind, efifb_request_mode);
  EXPECT_EQ(r.mode, 2u);
  // An invalid element keeps the resolution an earlier one set.
  r = parsed({"640x480-bgr,mode=9z,,junk"});
  EXPECT_EQ(r.kind, efifb_request_resolution);
  EXPECT_EQ(r.mode, 640u);
  EXPECT_EQ(r.pixel_format, 1);
}

// Goes through the general option parser instead of calling parse_efifb_options directly. The
// later video=vesa:x must leave the request made by the efifb option as it is.
TEST(efifb_options, reached_through_the_option_parser) {
  efifb_request = {};
  char line[] = "quiet video=efifb:1280x1024-32 video=vesa:x";
  apply_efi_options(line, parse_efifb_options);
  EXPECT_EQ(efifb_request.kind, efifb_request_resolution);
  EXPECT_EQ(efifb_request.mode, 1280u);
  EXPECT_EQ(efifb_request.height, 1024u);
  EXPECT_EQ(efifb_request.depth, 32u);
  // A plain TEST has no fixture around it, so the global state touched here is put back by hand
  // before other tests run.
  test::reset_uefi_state();
}

// ---- Depths and fields -----------------------------------------------------------

TEST(gop_fields, depth_of_every_format) {
  // The masks matter only for the bit mask format. Passing masks_565 with an 8-bit-per-channel
  // format must still give 32, not 16.
  EXPECT_EQ(gop_mode_depth(efi_pixel_red_green_blue_reserved_8bit, masks_565), 32u);
  EXPECT_EQ(gop_mode_depth(efi_pixel_blue_green_red_reserved_8bit, {}), 32u);
  EXPECT_EQ(gop_mode_depth(efi_pixel_blt_only, {}), 32u);
  EXPECT_EQ(gop_mode_depth(efi_pixel_bit_mask, masks_565), 16u);
  EXPECT_EQ(gop_mode_depth(efi_pixel_bit_mask, masks_888_24), 24u);
  EXPECT_EQ(gop_mode_depth(efi_pixel_bit_mask, masks_x2r10g10b10), 32u);
  // The depth is the span from the lowest to the highest set bit of all masks together: 11 - 4 + 1
  // = 8. Counting from bit 0 would give 12.
  EXPECT_EQ(gop_mode_depth(efi_pixel_bit_mask, {0, 0x0ff0, 0, 0}), 8u);  // bits 4 to 11
  EXPECT_EQ(gop_mode_depth(efi_pixel_bit_mask, {}), 0u);
}

// The position is the lowest set bit and the width reaches to the highest one, holes included:
// 0x0f0f0 has bits 4 to 7 and 12 to 15 set, so the width is 15 - 4 + 1 = 12 although only 8 bits
// are set. An empty mask gives 0 for both.
TEST(gop_fields, mask_to_field) {
  struct {
    u32 mask;
    u8 position, width;
  } cases[] = {{0, 0, 0}, {0xf800, 11, 5}, {0x07e0, 5, 6}, {0x1f, 0, 5}, {0x80000000, 31, 1},
               {0xffffffff, 0, 32}, {0x0f0f0, 4, 12}};
  for (const auto& c : cases) {
    const channel_field f = mask_to_field(c.mask);
    EXPECT_EQ(f.position, c.position) << std::hex << c.mask;
    EXPECT_EQ(f.width, c.width) << std::hex << c.mask;
  }
}

// An empty prefix matches any text, and a text shorter than the prefix does not match even though
// all its characters agree.
TEST(gop_fields, text_has_prefix) {
  EXPECT_TRUE(text_has_prefix("mode=1", "mode="));
  EXPECT_TRUE(text_has_prefix("x", ""));
  EXPECT_FALSE(text_has_prefix("mod", "mode="));
}

// The expected values in the order the tables list them: the size, then a size and position pair
// for red, green, blue and reserved, then the framebuffer size in bytes. The stride is in bytes
// too, not in pixels.
struct expected_display {
  u16 x, y, bpp, stride;
  u8 red_size, red_pos, green_size, green_pos, blue_size, blue_pos, rsvd_size, rsvd_pos;
  u32 fb_memory;
};

// Compares the fields that describe the mode and derives the address fields from the base, so
// callers pass the full 64-bit address once and need not split it.
void expect_display(const display_info& d, const expected_display& e, u64 base) {
  EXPECT_EQ(d.display_kind, 0x70);
  EXPECT_EQ(d.x_resolution, e.x);
  EXPECT_EQ(d.y_resolution, e.y);
  EXPECT_EQ(d.bits_per_pixel, e.bpp);
  EXPECT_EQ(d.bytes_per_scan_line, e.stride);
  EXPECT_EQ(d.red_mask_size, e.red_size);
  EXPECT_EQ(d.red_field_pos, e.red_pos);
  EXPECT_EQ(d.green_mask_size, e.green_size);
  EXPECT_EQ(d.green_field_pos, e.green_pos);
  EXPECT_EQ(d.blue_mask_size, e.blue_size);
  EXPECT_EQ(d.blue_field_pos, e.blue_pos);
  EXPECT_EQ(d.rsvd_mask_size, e.rsvd_size);
  EXPECT_EQ(d.rsvd_field_pos, e.rsvd_pos);
  EXPECT_EQ(d.fb_memory, e.fb_memory);
  EXPECT_EQ(d.phys_base_lo, static_cast<u32>(base));
  EXPECT_EQ(d.phys_base_hi, static_cast<u32>(base >> 32));
  // Bit 0 is expected for every framebuffer, and bit 1 only when the upper half of the address is
  // in use: fb_low gives 1, fb_high gives 3.
  EXPECT_EQ(d.fb_flags, (base >> 32) != 0 ? 3u : 1u);
  EXPECT_EQ(d.image_pages, 1);
}

// The optional last argument of a mode is its scan line length in pixels, which may exceed the
// width. 832 pixels of 4 bytes give a stride of 3328, and 644 pixels of 3 bytes give 1932. In the
// oversized row 0x4001 * 4 = 0x10004 is cut to 4 and the height 0x10002 to 2, so fb_memory is 2 *
// 4 = 8.
TEST(gop_fields, display_info_of_every_usable_format) {
  struct {
    gop_mode mode;
    u64 base;
    expected_display e;
  } cases[] = {
      {bgr_mode(1920, 1080), fb_low, {1920, 1080, 32, 7680, 8, 16, 8, 8, 8, 0, 8, 24, 8294400}},
      {rgb_mode(800, 600, 832), fb_low, {800, 600, 32, 3328, 8, 0, 8, 8, 8, 16, 8, 24, 600 * 3328}},
      {bitmask_mode(1024, 768, masks_565), fb_low, {1024, 768, 16, 2048, 5, 11, 6, 5, 5, 0, 0, 0, 768 * 2048}},
      {bitmask_mode(640, 480, masks_888_24, 644), fb_high, {640, 480, 24, 1932, 8, 16, 8, 8, 8, 0, 0, 0, 480 * 1932}},
      {bitmask_mode(1280, 720, masks_x2r10g10b10), fb_high,
       {1280, 720, 32, 5120, 10, 20, 10, 10, 10, 0, 2, 30, 720 * 5120}},
      // The sizes are kept in 16 bits; fb_memory is computed from them.
      {rgb_mode(0x10010, 0x10002, 0x4001), fb_low, {0x10, 2, 32, 4, 8, 0, 8, 8, 8, 16, 8, 24, 8}},
  };
  for (const auto& c : cases) {
    display_info d{};
    d.cursor_col = 7;  // not the routine's to change
    fill_display_info(&d, fake::mode_info(c.mode), c.base);
    SCOPED_TRACE(testing::Message() << c.mode.width << "x" << c.mode.height << " format " << c.mode.pixel_format);
    expect_display(d, c.e, c.base);
    EXPECT_EQ(d.cursor_col, 7);
  }
}

// ---- configure_framebuffer -------------------------------------------------------------

class graphics : public test::firmware_test {
 protected:
  // Runs the routine on the fixture's own buffers and checks on each call that the pool holds as
  // many blocks afterwards as before. The tests that go through here thus cover the freeing of
  // buffers on their error paths as well.
  efi_status configure() {
    const std::size_t pool_before = fw().pool().size();
    // Starts as a value that is not success, so a run that never stores a status cannot pass for a
    // good one.
    efi_status status = 1;
    run([&] { status = configure_framebuffer(&display, edid); });
    EXPECT_EQ(fw().pool().size(), pool_before) << "pool blocks left behind";
    return status;
  }
  bool display_zero() const {
    static const display_info zero{};
    return std::memcmp(&display, &zero, sizeof display) == 0;
  }
  bool edid_zero() const {
    for (u8 b : edid)
      if (b != 0) return false;
    return true;
  }
  std::string console() { return fw().con_out_utf8(); }
  // Parses on top of the current request without clearing it. A valid option replaces the previous
  // one, which is what lets a test issue several requests in a row.
  void request(const char* text) { parse_efifb_options(text); }

  // Both buffers belong to the test object and keep their contents over restart_firmware(), so a
  // test that looks at them again clears or refills them itself where an old result could pass for
  // a new one.
  display_info display{};
  u8 edid[128] = {};
};

BOOT_FIRMWARE_WORD_SIZES(graphics);

TEST_P(graphics, without_a_device_nothing_is_filled) {
  EXPECT_EQ(configure(), efi_status_64::not_found);
  EXPECT_TRUE(display_zero());
  EXPECT_TRUE(edid_zero());
}

// A usable device is present, so only the injected failure can end the search. Its status must
// come back unchanged, and no handle may be looked at afterwards.
TEST_P(graphics, a_failed_handle_search_ends_it) {
  graphics_output gop(fw(), {rgb_mode(800, 600)}, 0, fb_low);
  fw().fail("LocateHandleBuffer", efi_status_64::out_of_resources);
  EXPECT_EQ(configure(), efi_status_64::out_of_resources);
  EXPECT_TRUE(display_zero());
  EXPECT_EQ(fw().count("HandleProtocol"), 0u);
}

// The format is compared as a signed number: 7 lies beyond the formats with a framebuffer and is
// refused, while 0xffffffff reads as -1 and passes. Only the third device can therefore make the
// first call succeed, and without it the second call finds nothing.
TEST_P(graphics, no_usable_current_mode_is_not_found) {
  graphics_output blt(fw(), {blt_mode(640, 480)}, 0, fb_low);
  blt.make_console_out();
  graphics_output odd(fw(), {{640, 480, 7, {}, 640}}, 0, fb_low);
  graphics_output negative(fw(), {{640, 480, 0xffffffffu, {}, 640}}, 0, fb_low);  // -1 signed: usable
  EXPECT_EQ(configure(), efi_status_64::success);
  EXPECT_EQ(display.x_resolution, 640);
  restart_firmware();
  display = {};
  graphics_output blt2(fw(), {blt_mode(640, 480)}, 0, fb_low);
  blt2.make_console_out();
  graphics_output odd2(fw(), {{640, 480, 7, {}, 640}}, 0, fb_low);
  // The refused device carries a valid EDID. It must not be copied, because no device was chosen.
  blt2.add_edid(true, std::vector<u8>(128, 0x5a), 128);
  EXPECT_EQ(configure(), efi_status_64::not_found);
  EXPECT_TRUE(display_zero());
  EXPECT_TRUE(edid_zero());
}

// The chosen device is third in line, behind a usable one that is not a console output and a
// console output that is not usable. So neither the order nor the console mark alone decides.
// fb_high is given to this device only, and the address shows which one was taken.
TEST_P(graphics, the_console_output_device_is_preferred) {
  graphics_output first(fw(), {rgb_mode(800, 600)}, 0, fb_low);
  graphics_output blt(fw(), {blt_mode(1024, 768)}, 0, fb_low + 0x1000000);
  blt.make_console_out();  // never chosen: its current mode has no framebuffer
  graphics_output console_gop(fw(), {bgr_mode(1920, 1080)}, 0, fb_high);
  console_gop.make_console_out();
  graphics_output last(fw(), {rgb_mode(640, 480)}, 0, fb_low);
  EXPECT_EQ(configure(), efi_status_64::success);
  expect_display(display, {1920, 1080, 32, 7680, 8, 16, 8, 8, 8, 0, 8, 24, 8294400}, fb_high);
  // Without a console output device the first usable one.
  restart_firmware();
  // Clears the first result, so the next check cannot pass on leftovers.
  display = {};
  graphics_output blt2(fw(), {blt_mode(1024, 768)}, 0, fb_low);
  graphics_output second(fw(), {bitmask_mode(1024, 768, masks_565)}, 0, fb_low);
  graphics_output third(fw(), {rgb_mode(640, 480)}, 0, fb_low);
  EXPECT_EQ(configure(), efi_status_64::success);
  expect_display(display, {1024, 768, 16, 2048, 5, 11, 6, 5, 5, 0, 0, 0, 768 * 2048}, fb_low);
}

// The failure hits only the first lookup. The width of 1024 proves that the search went on to the
// second handle instead of returning the error.
TEST_P(graphics, a_handle_without_the_protocol_is_skipped) {
  graphics_output gop(fw(), {rgb_mode(800, 600)}, 0, fb_low);
  fw().fail("HandleProtocol", efi_status_64::unsupported);  // the first handle's GOP lookup
  graphics_output other(fw(), {bgr_mode(1024, 768)}, 0, fb_low);
  EXPECT_EQ(configure(), efi_status_64::success);
  EXPECT_EQ(display.x_resolution, 1024);
}

// Calls the routine directly because configure() passes real buffers. With both outputs null the
// requested mode must still be set; only the filling is left out.
TEST_P(graphics, null_areas_are_left_alone) {
  graphics_output gop(fw(), {rgb_mode(800, 600), rgb_mode(1024, 768)}, 0, fb_low);
  request("mode=1");
  efi_status status = 1;
  run([&] { status = configure_framebuffer(nullptr, nullptr); });
  EXPECT_EQ(status, efi_status_64::success);
  EXPECT_EQ(gop.current_mode(), 1u);
}

// The description of the current mode needs no QueryMode call, hence the empty query list.
// Starting in mode 1 rather than 0 shows that the current mode is described and not simply the
// first.
TEST_P(graphics, without_a_request_the_mode_stays) {
  graphics_output gop(fw(), {rgb_mode(800, 600), rgb_mode(1024, 768)}, 1, fb_low);
  EXPECT_EQ(configure(), efi_status_64::success);
  EXPECT_TRUE(gop.set_mode_requests.empty());
  EXPECT_TRUE(gop.query_requests.empty());
  EXPECT_EQ(display.x_resolution, 1024);
  efifb_request.kind = 9;  // an unknown kind behaves the same
  display = {};
  EXPECT_EQ(configure(), efi_status_64::success);
  EXPECT_TRUE(gop.set_mode_requests.empty());
}

// The rows share one device and run in order. Mode 3 equals the number of modes and is the first
// number out of range. The row that changes the mode comes last, since the earlier ones count on
// mode 0 being current.
TEST_P(graphics, a_mode_number_request) {
  graphics_output gop(fw(), {rgb_mode(800, 600), blt_mode(320, 200), bgr_mode(1280, 1024)}, 0, fb_low);
  struct {
    const char* option;
    std::vector<u32> set_modes;
    const char* message;
  } cases[] = {
      {"mode=0", {}, ""},  // already current: not even queried
      {"mode=3", {}, "EFI stub: ERROR: Requested mode is invalid\r\n"},
      {"mode=1", {}, "EFI stub: ERROR: Invalid PixelFormat\r\n"},
      {"mode=2", {2}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // Only the set requests and the console text are cleared per row. The query list keeps growing
    // over all rows, which lets the check after the loop prove that modes 0 and 3 were turned down
    // without a query.
    gop.set_mode_requests.clear();
    fw().con_out_text.clear();
    request(c.option);
    // A refused request is not an error for the caller: the message is printed, the mode stays and
    // the call still succeeds.
    EXPECT_EQ(configure(), efi_status_64::success);
    EXPECT_EQ(gop.set_mode_requests, c.set_modes);
    EXPECT_EQ(console(), c.message);
  }
  EXPECT_EQ(display.x_resolution, 1280);
  EXPECT_EQ(display.bytes_per_scan_line, 5120);
  EXPECT_EQ(gop.query_requests, (std::vector<u32>{1, 2}));
}

// Mode 1 exists and would be usable, but without its information that cannot be known, so it is
// not set and the current 800x600 mode is described.
TEST_P(graphics, a_mode_whose_query_fails_is_not_set) {
  graphics_output gop(fw(), {rgb_mode(800, 600), rgb_mode(1024, 768)}, 0, fb_low);
  gop.query_fails.insert(1);
  request("mode=1");
  EXPECT_EQ(configure(), efi_status_64::success);
  EXPECT_EQ(console(), "EFI stub: ERROR: Couldn't get mode information\r\n");
  EXPECT_TRUE(gop.set_mode_requests.empty());
  EXPECT_EQ(display.x_resolution, 800);
}

// The request is out of range for a device with one mode and would print an error at the normal
// level. Quiet holds back the text only; the status is the same.
TEST_P(graphics, quiet_keeps_the_errors_back) {
  graphics_output gop(fw(), {rgb_mode(800, 600)}, 0, fb_low);
  request("mode=5");
  stub_log_level = stub_log_level_quiet;
  EXPECT_EQ(configure(), efi_status_64::success);
  EXPECT_EQ(console(), "");
}

// The set request is made and fails, so the description must come from the mode still in force.
// Red at position 0 belongs to the rgb mode 0; the bgr mode 1 would show 16.
TEST_P(graphics, a_failed_set_mode_describes_the_current_mode) {
  graphics_output gop(fw(), {rgb_mode(800, 600), bgr_mode(1024, 768)}, 0, fb_low);
  gop.set_mode_fails = true;
  request("mode=1");
  EXPECT_EQ(configure(), efi_status_64::success);
  EXPECT_EQ(gop.set_mode_requests, (std::vector<u32>{1}));
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to set requested mode\r\n");
  EXPECT_EQ(display.x_resolution, 800);
  EXPECT_EQ(display.red_field_pos, 0);
}

// Without a format or depth the lowest matching number wins, so 1024x768 picks 1 over 3 and 4,
// unless the current mode already matches: from mode 3 nothing is set. Asking for bgr rules mode 3
// out and leads to 1. The BltOnly mode 2 is passed over, so 1280x1024 ends at 5, whose depth is
// 24.
TEST_P(graphics, a_resolution_request) {
  const std::vector<gop_mode> modes = {
      rgb_mode(800, 600),                        // 0
      bgr_mode(1024, 768),                       // 1
      blt_mode(1280, 1024),                      // 2
      rgb_mode(1024, 768),                       // 3
      bitmask_mode(1024, 768, masks_565),        // 4
      bitmask_mode(1280, 1024, masks_888_24),    // 5
  };
  struct {
    const char* option;
    u32 current;
    std::vector<u32> set_modes;
  } cases[] = {
      {"1024x768", 0, {1}},      {"1024x768-rgb", 0, {3}}, {"1024x768-bgr", 0, {1}},
      {"1024x768-16", 0, {4}},   {"1024x768-32", 0, {1}},  {"1280x1024", 0, {5}},
      {"1280x1024-32", 0, {}},   // only the BltOnly mode has depth 32 there
      {"640x480", 0, {}},        {"1024x768", 3, {}},      // the current mode matches
      {"1024x768-bgr", 3, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.option << " from mode " << c.current);
    restart_firmware();
    graphics_output gop(fw(), modes, c.current, fb_low);
    request(c.option);
    EXPECT_EQ(configure(), efi_status_64::success);
    EXPECT_EQ(gop.set_mode_requests, c.set_modes);
    // A resolution that no mode offers is dropped without a message, unlike a mode number that is
    // out of range.
    EXPECT_EQ(console(), "");
  }
}

// Mode 1 would be the first match, but its query fails. The search goes on to mode 2 and prints
// nothing, whereas a failed query for a mode asked for by number is reported.
TEST_P(graphics, modes_whose_query_fails_are_skipped) {
  graphics_output gop(fw(), {rgb_mode(800, 600), rgb_mode(1024, 768), bgr_mode(1024, 768)}, 0, fb_low);
  gop.query_fails.insert(1);
  request("1024x768");
  EXPECT_EQ(configure(), efi_status_64::success);
  EXPECT_EQ(gop.set_mode_requests, (std::vector<u32>{2}));
  EXPECT_EQ(console(), "");
}

// Size comes before depth, and at equal size 32 bits beat 24 whichever is listed first. A BltOnly
// mode does not count however large it is. When the current mode is already the best, as in the
// last two rows, no set request is made.
TEST_P(graphics, auto_takes_the_largest_then_deepest_mode) {
  struct {
    std::vector<gop_mode> modes;
    u32 current;
    std::vector<u32> set_modes;
  } cases[] = {
      {{rgb_mode(800, 600), bitmask_mode(1920, 1080, masks_888_24), bgr_mode(1920, 1080)}, 0, {2}},
      {{rgb_mode(800, 600), bgr_mode(1920, 1080), bitmask_mode(1920, 1080, masks_888_24)}, 0, {1}},
      {{rgb_mode(800, 600), bgr_mode(1920, 1080), rgb_mode(1920, 1080)}, 0, {1}},  // equal: lower wins
      {{rgb_mode(800, 600), blt_mode(4096, 2160), rgb_mode(1024, 768)}, 0, {2}},
      {{rgb_mode(2560, 1440), rgb_mode(1024, 768)}, 0, {}},
      {{rgb_mode(640, 480), rgb_mode(1024, 768)}, 1, {}},
  };
  for (const auto& c : cases) {
    restart_firmware();
    graphics_output gop(fw(), c.modes, c.current, fb_low);
    request("auto");
    EXPECT_EQ(configure(), efi_status_64::success);
    EXPECT_EQ(gop.set_mode_requests, c.set_modes);
    EXPECT_EQ(gop.query_requests.size(), c.modes.size());  // every mode visited
  }
}

TEST_P(graphics, auto_without_an_answering_mode_keeps_the_current_one) {
  // Every QueryMode fails: nothing was considered, so no mode is set blindly.
  graphics_output gop(fw(), {blt_mode(640, 480), rgb_mode(800, 600)}, 1, fb_low);
  // Mode 0 is BltOnly here, so taking number 0 for want of a result would end in a mode without a
  // framebuffer.
  gop.query_fails = {0, 1};
  request("auto");
  EXPECT_EQ(configure(), efi_status_64::success);
  EXPECT_TRUE(gop.set_mode_requests.empty());
  EXPECT_EQ(display.x_resolution, 800);
}

// Mode 4 fails its query and is missing from the list, though the heading still counts it. Mode 5
// has empty masks and thus depth 0, which prints as nothing after the dash, yet it is not marked
// unusable. Format 9 prints as xxx and is marked.
TEST_P(graphics, the_mode_list) {
  graphics_output gop(fw(),
                      {rgb_mode(640, 480), bgr_mode(1024, 768), bitmask_mode(1024, 768, masks_565),
                       bgr_mode(800, 600), rgb_mode(1280, 1024), bitmask_mode(320, 200, {}),
                       {1, 1, 9, {}, 1}, blt_mode(640, 480)},
                      3, fb_low);
  gop.query_fails.insert(4);
  fake::install_console_input(fw(), {0, u'y'});
  request("list");
  EXPECT_EQ(configure(), efi_status_64::success);
  EXPECT_EQ(console(),
            "Available graphics modes are 0-7\r\n"
            "  * = current mode\r\n"
            "  - = unusable mode\r\n"
            "Mode   0   : Resolution 640x480-rgb\r\n"
            "Mode   1   : Resolution 1024x768-bgr\r\n"
            "Mode   2   : Resolution 1024x768-16\r\n"
            "Mode   3 * : Resolution 800x600-bgr\r\n"
            "Mode   5   : Resolution 320x200-\r\n"
            "Mode   6  -: Resolution 1x1-xxx\r\n"
            "Mode   7  -: Resolution 640x480-blt\r\n"
            "\r\n"
            "Press any key to continue (or wait 10 seconds)\r\n");
  EXPECT_TRUE(gop.set_mode_requests.empty());
  // The waiting key is read once and ends the pause without a stall. It selects nothing: no mode
  // is set and the current one is described.
  EXPECT_EQ(fw().count("ReadKeyStroke"), 1u);
  EXPECT_EQ(fw().stalled_microseconds, 0u);
  EXPECT_EQ(display.x_resolution, 800);
}

// With no input device the pause falls back on a plain stall of 10 seconds, which is 10,000,000
// microseconds, so the list can still be read.
TEST_P(graphics, the_mode_list_without_console_input_stalls) {
  graphics_output gop(fw(), {rgb_mode(640, 480)}, 0, fb_low);
  request("list");
  EXPECT_EQ(configure(), efi_status_64::success);
  EXPECT_EQ(console(),
            "Available graphics modes are 0-0\r\n"
            "  * = current mode\r\n"
            "  - = unusable mode\r\n"
            "Mode   0 * : Resolution 640x480-rgb\r\n"
            "\r\n"
            "Press any key to continue (or wait 10 seconds)\r\n"
            "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n");
  EXPECT_EQ(fw().stalled_microseconds, 10000000u);
}

TEST_P(graphics, the_mode_list_timing_out_goes_on) {
  graphics_output gop(fw(), {rgb_mode(640, 480)}, 0, fb_low);
  fake::install_console_input(fw(), {0, u'y'});
  // Answers with index 1, the timer's place in the wait list. Although a key is available it must
  // not be read, and running out of time is not reported as an error.
  fw().wait_for_event_answer = [](const std::vector<u64>&) -> u64 { return 1; };
  request("list");
  EXPECT_EQ(configure(), efi_status_64::success);
  EXPECT_EQ(fw().count("ReadKeyStroke"), 0u);
  EXPECT_EQ(fw().stalled_microseconds, 0u);
  EXPECT_EQ(console().find("ERROR"), std::string::npos);
}

// The two EDIDs differ from the first byte on, 1 against 255, so the comparison shows which was
// copied. The active one is preferred even though it is added second, and only the first 128 of
// its 256 bytes fit the area.
TEST_P(graphics, the_edid_copy) {
  std::vector<u8> active(256), discovered(128);
  for (std::size_t i = 0; i < active.size(); ++i) active[i] = static_cast<u8>(i + 1);
  for (std::size_t i = 0; i < discovered.size(); ++i) discovered[i] = static_cast<u8>(0xff - i);
  {
    graphics_output gop(fw(), {rgb_mode(640, 480)}, 0, fb_low);
    gop.add_edid(false, discovered, 128);
    gop.add_edid(true, active, 256);
    EXPECT_EQ(configure(), efi_status_64::success);
    EXPECT_EQ(std::memcmp(edid, active.data(), 128), 0);
  }
  restart_firmware();
  {
    graphics_output gop(fw(), {rgb_mode(640, 480)}, 0, fb_low);
    gop.add_edid(false, discovered, 128);
    EXPECT_EQ(configure(), efi_status_64::success);
    EXPECT_EQ(std::memcmp(edid, discovered.data(), 128), 0);
  }
  // The active EDID answers, too short: the area is cleared, the discovered
  // one is not consulted.
  for (const auto& [bytes, size] : {std::pair{std::vector<u8>(127, 1), 127u}, std::pair{std::vector<u8>{}, 128u}}) {
    restart_firmware();
    // The non-zero fill makes the clearing visible; an area that was zero beforehand would pass
    // even if nothing had been written.
    std::memset(edid, 0x77, sizeof edid);
    graphics_output gop(fw(), {rgb_mode(640, 480)}, 0, fb_low);
    gop.add_edid(true, bytes, size);
    gop.add_edid(false, discovered, 128);
    EXPECT_EQ(configure(), efi_status_64::success);
    EXPECT_TRUE(edid_zero());
  }
  restart_firmware();
  // With no EDID at all the area must be cleared too, so the caller is not left with old bytes.
  std::memset(edid, 0x77, sizeof edid);
  graphics_output gop(fw(), {rgb_mode(640, 480)}, 0, fb_low);
  EXPECT_EQ(configure(), efi_status_64::success);
  EXPECT_TRUE(edid_zero());
}

// ---- wait_for_key_or_timeout -----------------------------------------------------------

TEST_P(graphics, a_key_is_read) {
  // Follows one successful wait through the calls it makes: create the timer event, arm it, wait
  // on key and timer together, read the key and close the event.
  const fake::console_input input = fake::install_console_input(fw(), {0x17, u'q'});
  efi_status status = 1;
  efi_input_key key{};
  run([&] {
    efi_input_key k{};
    status = wait_for_key_or_timeout(2500, &k);
    key = k;
  });
  EXPECT_EQ(status, efi_status_64::success);
  EXPECT_EQ(key.scan_code, 0x17);
  EXPECT_EQ(key.unicode_char, u'q');
  ASSERT_EQ(fw().waited_events.size(), 1u);
  // The order in the wait list is fixed, key first and timer second, because the index that comes
  // back is what tells a key press from a timeout.
  ASSERT_EQ(fw().waited_events[0].size(), 2u);
  EXPECT_EQ(fw().waited_events[0][0], input.wait_for_key);
  const auto timers = fw().calls_of("SetTimer");
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].args[0], fw().waited_events[0][1]);
  EXPECT_EQ(timers[0].args[1], efi_timer_relative);
  // SetTimer counts in units of 100 ns, so the 2500 microseconds asked for become 2500 * 10 =
  // 25000.
  EXPECT_EQ(timers[0].args[2], 25000u);
  const auto created = fw().calls_of("CreateEvent");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].args[0], efi_event_timer);
  // The event has no notification level and no notification function; it is only ever waited on.
  EXPECT_EQ(created[0].args[1], 0u);
  EXPECT_EQ(created[0].args[2], 0u);
  // The timer event is closed once on success too, and it must be the same event that was armed;
  // otherwise each wait would leave one behind.
  ASSERT_EQ(fw().count("CloseEvent"), 1u);
  EXPECT_EQ(fw().calls_of("CloseEvent")[0].args[0], timers[0].args[0]);
}

TEST_P(graphics, the_wait_fails_or_times_out) {
  // Each row breaks one step and expects that step's own status back. The event must be closed
  // once it exists, so only a failed CreateEvent expects no close. The first row breaks nothing
  // and lets the timer answer, which gives timeout.
  struct {
    const char* failing;
    efi_status failure;
    u64 answer;
    efi_status expected;
    unsigned closes;
  } cases[] = {
      {"", 0, 1, efi_status_64::timeout, 1},
      {"CreateEvent", efi_status_64::out_of_resources, 0, efi_status_64::out_of_resources, 0},
      {"SetTimer", efi_status_64::invalid_parameter, 0, efi_status_64::invalid_parameter, 1},
      {"WaitForEvent", efi_status_64::unsupported, 0, efi_status_64::unsupported, 1},
      {"ReadKeyStroke", efi_status_64::device_error, 0, efi_status_64::device_error, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    restart_firmware();
    fake::install_console_input(fw(), {0, u'a'});
    if (*c.failing) fw().fail(c.failing, c.failure);
    fw().wait_for_event_answer = [&](const std::vector<u64>&) { return c.answer; };
    efi_status status = 1;
    run([&] {
      efi_input_key k{};
      status = wait_for_key_or_timeout(10, &k);
    });
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(fw().count("CloseEvent"), c.closes);
  }
}

// The missing input device is noticed before the timer event is created, so there is nothing to
// clean up. The mode list relies on this failure to switch to its stall.
TEST_P(graphics, no_console_input_is_unsupported) {
  efi_status status = 1;
  run([&] {
    efi_input_key k{};
    status = wait_for_key_or_timeout(10, &k);
  });
  EXPECT_EQ(status, efi_status_64::unsupported);
  EXPECT_EQ(fw().count("CreateEvent"), 0u);
}

}  // namespace
}  // namespace boot
