// The zstd operations the extraction needs, over the zstd public API.
// In the image the include path holds the image's own zstd sources (built
// with its memory routines and without an allocator); on the host it is the
// system's libzstd.
#include "boot/runtime/zstd_adapter.h"

#if defined(BOOT_TARGET)
// zstd marks its API with default visibility, which in position-independent
// code means calls through the GOT. Inside the image every symbol is hidden
// (base.h), so leave the visibility to that.
#define ZSTDLIB_VISIBLE
#define ZSTDERRORLIB_VISIBLE
#endif
#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateDCtxSize, ZSTD_initStaticDCtx
#endif
#include "zstd.h"
#include "zstd_errors.h"

#include "boot/runtime/cpu_features.h"
#include "boot/runtime/zstd/boot_zstd_bmi2.h"

namespace boot {

static_assert(sizeof(size_t) == sizeof(u64));
static_assert(zstd_error_prefix_unknown == ZSTD_error_prefix_unknown);
static_assert(zstd_error_corruption_detected == ZSTD_error_corruption_detected);
static_assert(zstd_error_checksum_wrong == ZSTD_error_checksum_wrong);
static_assert(zstd_error_memory_allocation == ZSTD_error_memory_allocation);
static_assert(zstd_error_dst_size_too_small == ZSTD_error_dstSize_tooSmall);
static_assert(zstd_error_src_size_wrong == ZSTD_error_srcSize_wrong);
static_assert(zstd_block_bytes_max == ZSTD_BLOCKSIZE_MAX);

bool zstd_is_error(u64 result) { return ZSTD_isError(static_cast<size_t>(result)) != 0; }

u64 zstd_workspace_bound() { return ZSTD_estimateDCtxSize(); }

zstd_context* zstd_context_in(void* workspace, u64 bytes) {
  // zstd would build its context at address 0 rather than refuse a null
  // workspace, so refuse it here.
  if (workspace == nullptr) return nullptr;
  ZSTD_DCtx* context = ZSTD_initStaticDCtx(workspace, static_cast<size_t>(bytes));
  // zstd has just made the BMI2 choice from its own CPUID; ours replaces it.
  if (context != nullptr)
    boot_zstd_choose_bmi2(context, static_cast<size_t>(bytes), zstd_may_use_bmi2() ? 1 : 0);
  return reinterpret_cast<zstd_context*>(context);
}

bool zstd_may_use_bmi2() {
  // zstd's BMI2 functions are compiled for LZCNT and BMI1 as well. Without
  // LZCNT its encoding runs as BSR, which gives other results: all three.
  return cpu_has_feature(cpu_feature::bmi2) && cpu_has_feature(cpu_feature::bmi1) &&
         cpu_has_feature(cpu_feature::lzcnt);
}

bool zstd_uses_bmi2(const zstd_context* context) {
  return boot_zstd_uses_bmi2(reinterpret_cast<const ZSTD_DCtx*>(context)) != 0;
}

u64 zstd_frame_size(const void* source, u64 available) {
  return ZSTD_findFrameCompressedSize(source, static_cast<size_t>(available));
}

u64 zstd_decompress(zstd_context* context, void* destination, u64 capacity, const void* source,
                    u64 source_bytes) {
  return ZSTD_decompressDCtx(reinterpret_cast<ZSTD_DCtx*>(context), destination,
                             static_cast<size_t>(capacity), source,
                             static_cast<size_t>(source_bytes));
}

u64 zstd_begin(zstd_context* context) {
  return ZSTD_decompressBegin(reinterpret_cast<ZSTD_DCtx*>(context));
}

u64 zstd_next_input_bytes(zstd_context* context) {
  return ZSTD_nextSrcSizeToDecompress(reinterpret_cast<ZSTD_DCtx*>(context));
}

bool zstd_expects_block_header(zstd_context* context) {
  return ZSTD_nextInputType(reinterpret_cast<ZSTD_DCtx*>(context)) == ZSTDnit_blockHeader;
}

u64 zstd_continue(zstd_context* context, void* destination, u64 capacity, const void* source,
                  u64 source_bytes) {
  return ZSTD_decompressContinue(reinterpret_cast<ZSTD_DCtx*>(context), destination,
                                 static_cast<size_t>(capacity), source,
                                 static_cast<size_t>(source_bytes));
}

}  // namespace boot
