// The thin layer over the zstd public API that the extraction uses (nothing
// else of zstd is reached from the image), and the choice
// of zstd's BMI2 code paths for a new context.
#pragma once

#include "boot/runtime/base.h"
#include "boot_zstd_config.h"  // generated: BOOT_ZSTD_DCTX_BYTES

namespace boot {

struct zstd_context;  // a ZSTD_DCtx

bool zstd_is_error(u64 result);
u64 zstd_workspace_bound();
zstd_context* zstd_context_in(void* workspace, u64 bytes);
u64 zstd_frame_size(const void* source, u64 available);
u64 zstd_decompress(zstd_context* context, void* destination, u64 capacity, const void* source,
                    u64 source_bytes);

// zstd's block-at-a-time decoding, for output that is not one contiguous
// area: zstd_begin starts a frame, zstd_next_input_bytes says how many input
// bytes the next step takes (0 at the end of the frame), zstd_continue takes
// exactly those and returns the bytes it wrote at `destination` (or an
// error). The history a later block may copy from is the output written
// since the last change of place, plus the one contiguous stretch written
// before that change: each change of place forgets the older stretch.
u64 zstd_begin(zstd_context* context);
u64 zstd_next_input_bytes(zstd_context* context);
u64 zstd_continue(zstd_context* context, void* destination, u64 capacity, const void* source,
                  u64 source_bytes);
// Whether the next step reads a block header.
bool zstd_expects_block_header(zstd_context* context);
// The most a block of a frame decodes to.
inline constexpr u64 zstd_block_bytes_max = 128 * 1024;

// Whether the processor runs zstd's BMI2 code paths (BMI2, BMI1 and LZCNT,
// asked through the feature probe). zstd_context_in makes each new context
// take those paths exactly when this holds; a processor without them never
// executes any of their instructions.
bool zstd_may_use_bmi2();
// Whether a context takes the BMI2 code paths.
bool zstd_uses_bmi2(const zstd_context* context);

// Bytes the extraction reserves for the decoding context: the figure
// ZSTD_estimateDCtxSize() gives for the zstd sources compiled into the image,
// measured at configure time. A hard-coded figure would fail every boot with
// another zstd version. The host build links the system's libzstd, whose
// context depends on how that library was configured: it reserves enough for
// both.
#if defined(BOOT_TARGET)
inline constexpr u64 zstd_workspace_bytes = BOOT_ZSTD_DCTX_BYTES;
#else
inline constexpr u64 zstd_workspace_bytes =
    BOOT_ZSTD_HOST_DCTX_BYTES > BOOT_ZSTD_DCTX_BYTES ? BOOT_ZSTD_HOST_DCTX_BYTES
                                                     : BOOT_ZSTD_DCTX_BYTES;
#endif

// zstd error codes (the negation of an error result) that the extraction
// tells apart in its messages; zstd_adapter.cpp checks them against zstd.
inline constexpr u32 zstd_error_prefix_unknown = 10;
inline constexpr u32 zstd_error_corruption_detected = 20;
inline constexpr u32 zstd_error_checksum_wrong = 22;
inline constexpr u32 zstd_error_memory_allocation = 64;
inline constexpr u32 zstd_error_dst_size_too_small = 70;
inline constexpr u32 zstd_error_src_size_wrong = 72;

}  // namespace boot
