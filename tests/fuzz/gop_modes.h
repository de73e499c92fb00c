// Graphics-output modes from the fuzzer's input, for the targets that offer
// a simulated graphics device (graphics_fuzz, the boot flow).
#pragma once

#include <vector>

#include "tests/fake/fake_graphics.h"
#include "tests/fuzz/fuzz_support.h"

namespace boot::fuzz {

// `count` modes: sizes mostly of real screens, now and then any 32-bit
// value; pixel formats of the standard's four and beyond; any masks and
// strides. On 32-bit firmware the frame buffer's size (stride x height x 4)
// must fit the firmware's word, so sizes keep to 15 bits there.
inline std::vector<fake::gop_mode> gop_modes(input& in, unsigned count, bool w64) {
  std::vector<fake::gop_mode> modes;
  for (unsigned i = 0; i < count; ++i) {
    fake::gop_mode m{};
    m.width = in.flag() ? in.u32v() : 320 + in.below(3000);
    m.height = in.flag() ? in.u32v() : 200 + in.below(2000);
    m.pixel_format = in.flag() ? in.u32v() : in.below(4);
    m.masks = {in.u32v(), in.u32v(), in.u32v(), in.u32v()};
    m.pixels_per_scan_line = in.flag() ? in.u32v() : m.width;
    if (!w64) {
      m.width &= 0x7fff;
      m.height &= 0x7fff;
      m.pixels_per_scan_line &= 0x7fff;
    }
    modes.push_back(m);
  }
  return modes;
}

}  // namespace boot::fuzz
