// The thin layer over the zstd public API that the extraction uses: five
// operations, nothing else of zstd is reached from the image.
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

// Bytes the extraction reserves for the decoding context: the figure
// ZSTD_estimateDCtxSize() gives for the zstd sources compiled into the image,
// measured at configure time. A hard-coded figure would fail every boot with
// another zstd version.
inline constexpr u64 zstd_workspace_bytes = BOOT_ZSTD_DCTX_BYTES;

}  // namespace boot
