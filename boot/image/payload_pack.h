// The packed payload the image carries: one zstd frame (content checksum, no
// content-size field, no dictionary ID, a window of at most 2^window_log
// bytes with window_log <= 27) followed by the u32 little-endian unpacked
// length. Host code: shared by make_image and the test support.
#pragma once

#include <vector>

#include "boot/runtime/base.h"

namespace boot::image {

// The largest window the image's decompression accepts.
inline constexpr int payload_max_window_log = 27;

// Packs `unpacked` at zstd level `level` and checks that the result is one
// frame in the payload format that unpacks to `unpacked` again. Throws
// std::invalid_argument for a window log outside 10..27 or data of 4 GiB or
// more, std::runtime_error when zstd fails or its frame is not in the format.
std::vector<u8> pack_payload(const std::vector<u8>& unpacked, int level,
                             int window_log = payload_max_window_log);

}  // namespace boot::image
