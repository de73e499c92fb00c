// The framebuffer choice over the input's "video=efifb:" text and the
// graphics devices' mode lists (sizes, pixel formats, masks, strides, the
// current mode, out of range too), in both word sizes. What the block
// describes is one device's current mode as that device reports it, at its
// frame buffer; a failure leaves the block untouched; no pool block stays.
#include <cstring>
#include <string>
#include <vector>

#include "boot/runtime/handoff.h"
#include "boot/uefi/graphics.h"
#include "tests/fake/fake_firmware.h"
#include "tests/fake/fake_graphics.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/uefi_state.h"
#include "tests/fuzz/gop_modes.h"

using namespace boot;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  fuzz::begin_run();
  test::reset_uefi_state();
  fuzz::input in(data, size);
  const bool w64 = in.flag();
  fake::firmware fw(w64 ? fake::firmware_word::bits64 : fake::firmware_word::bits32, 64);
  std::vector<std::unique_ptr<fake::graphics_output>> devices;
  const unsigned count = in.below(3);
  std::vector<std::vector<fake::gop_mode>> offered;
  for (unsigned d = 0; d < count; ++d) {
    const unsigned n = in.below(6);
    const std::vector<fake::gop_mode> modes = fuzz::gop_modes(in, n, w64);
    const u32 current = in.below(n + 2);
    devices.push_back(std::make_unique<fake::graphics_output>(fw, modes, current, 0x80000000u + d * 0x1000000u));
    if (in.flag()) devices.back()->make_console_out();
    offered.push_back(modes);
  }
  const std::vector<u8> rest = in.rest();
  std::string text(rest.begin(), rest.end());
  text = text.substr(0, text.find('\0'));

  display_info display{};
  std::memset(&display, 0xa5, sizeof display);
  const display_info untouched = display;
  efi_status status = 0;
  fw.run_front_end([&] {
    parse_efifb_options(text.c_str());
    status = configure_framebuffer(&display, nullptr);
  });
  FUZZ_CHECK(efifb_request.kind <= efifb_request_list);
  FUZZ_CHECK(fw.pool().empty());
  if (status != efi_status_64::success) {
    FUZZ_CHECK(std::memcmp(&display, &untouched, sizeof display) == 0);
    return 0;
  }
  // One device describes the screen: its current mode is one it offers
  // (or it kept an out-of-range one it had and nothing was written).
  bool described = std::memcmp(&display, &untouched, sizeof display) == 0;
  for (std::size_t d = 0; d < devices.size(); ++d) {
    // What the device reports as its current mode: a mode it offers, or
    // (for a current number out of range) an all-zero description.
    const u32 current = devices[d]->current_mode();
    const fake::gop_mode m = current < offered[d].size() ? offered[d][current] : fake::gop_mode{};
    if (display.x_resolution == static_cast<u16>(m.width) && display.y_resolution == static_cast<u16>(m.height) &&
        display.phys_base_lo == static_cast<u32>(0x80000000u + d * 0x1000000u))
      described = true;
  }
  FUZZ_CHECK(described);
  efifb_request = efifb_request_record{};
  return 0;
}
