/*
 * Compresses a byte buffer into a zstd frame, proves the result by parsing its header and
 * unpacking it again, and appends the unpacked length as a four-byte trailer. The steps share the
 * buffer `packed`, and the trailer goes in last, so the checks see just the frame's own bytes.
 * Failed checks leave by exception, so a returned vector has already been unpacked once and
 * compared with the input.
 */
#include "boot/image/payload_pack.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace boot::image {

std::vector<u8> pack_payload(const std::vector<u8>& unpacked, int level, int window_log) {
  // A length of exactly 0xffffffff still passes; the narrowing cast for the trailer further down
  // relies on this bound.
  if (unpacked.size() > 0xffffffffu)
    throw std::invalid_argument(
        "the data to pack takes 4 GiB or more: its length does not fit the trailer");
  if (window_log < ZSTD_WINDOWLOG_MIN || window_log > payload_max_window_log)
    throw std::invalid_argument("the window log must lie in " + std::to_string(ZSTD_WINDOWLOG_MIN) +
                                ".." + std::to_string(payload_max_window_log));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) throw std::runtime_error("zstd: cannot create a compression context");
  // The context is a raw C handle, so this frees it before throwing. Use it only until the context
  // is freed below; later failures throw directly.
  auto check = [&](size_t result, const char* what) {
    if (ZSTD_isError(result)) {
      std::string text = std::string("zstd: ") + what + ": " + ZSTD_getErrorName(result);
      ZSTD_freeCCtx(cctx);
      throw std::runtime_error(text);
    }
    return result;
  };
  check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level), "compression level");
  check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1), "checksum");
  // ZSTD_compress2 knows the input size and would record it by default; the header check below
  // rejects a frame that states it.
  check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0), "content size");
  check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log), "window log");
  check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 0), "dictionary ID");
  // The bound covers zstd's worst case, and the four extra bytes, withheld from the compressor,
  // leave room for the trailer.
  std::vector<u8> packed(ZSTD_compressBound(unpacked.size()) + 4);
  const size_t frame = check(
      ZSTD_compress2(cctx, packed.data(), packed.size() - 4, unpacked.data(), unpacked.size()),
      "compress");
  ZSTD_freeCCtx(cctx);

  if (ZSTD_findFrameCompressedSize(packed.data(), frame) != frame)
    throw std::runtime_error("zstd did not produce exactly one frame");
  ZSTD_frameHeader header;
  // ZSTD_getFrameHeader returns 0 on success, an error code on failure and a positive count when
  // it needs more input, so the test for non-zero covers both bad outcomes.
  if (ZSTD_getFrameHeader(&header, packed.data(), frame) != 0 ||
      header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN || !header.checksumFlag ||
      header.dictID != 0 || header.windowSize > (u64{1} << payload_max_window_log) ||
      header.frameType != ZSTD_frame)
    throw std::runtime_error("the zstd frame header is not in the payload format");

  // What the image will unpack must be what was packed. A decoding context
  // in caller memory, as the image uses, so that the check also works where
  // the zstd linked in is the image's own build, which cannot allocate.
  std::vector<u64> workspace((ZSTD_estimateDCtxSize() + 7) / 8);
  ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(workspace.data(), workspace.size() * 8);
  if (dctx == nullptr) throw std::runtime_error("zstd: no decoding context");
  // The spare byte lets a frame that unpacks to one byte too many show up as a wrong length; a
  // longer one makes zstd report an error.
  std::vector<u8> check_back(unpacked.size() + 1);
  const size_t got =
      ZSTD_decompressDCtx(dctx, check_back.data(), check_back.size(), packed.data(), frame);
  if (ZSTD_isError(got) || got != unpacked.size() ||
      std::memcmp(check_back.data(), unpacked.data(), got) != 0)
    throw std::runtime_error("the zstd frame does not unpack to the kernel and its list");

  packed.resize(frame + 4);
  const u32 length = static_cast<u32>(unpacked.size());
  std::memcpy(packed.data() + frame, &length, 4);
  if (packed.size() > 0xffffffffu)
    throw std::runtime_error("the packed kernel is larger than 4 GiB - 1");
  return packed;
}

}  // namespace boot::image
