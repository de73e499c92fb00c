/* The decoding context's choice of zstd's BMI2 code paths. zstd makes it when
 * it initialises a context, from a CPUID of its own; the image makes it from
 * its own feature probe instead (zstd_adapter.cpp), so that the choice goes
 * through the machine seam and host tests can make it either way. Compiled
 * with the zstd sources, against the very layout of their context. */
/* zstd's internal headers define it themselves (the host build defines it
 * for every source). */
#undef ZSTD_STATIC_LINKING_ONLY
#include "decompress/zstd_decompress_internal.h"

#include "boot_zstd_bmi2.h"

#if !DYNAMIC_BMI2
#error "the image's zstd is built with run-time BMI2 dispatch"
#endif

int boot_zstd_choose_bmi2(ZSTD_DCtx* dctx, size_t workspace_bytes, int use_bmi2) {
  /* The host build links the system's libzstd: another version may lay its
   * context out otherwise. ZSTD_initStaticDCtx also keeps the workspace size
   * in the field just before the flag; another figure there means another
   * layout too. Such a context is left as it is. */
  if (ZSTD_versionNumber() != ZSTD_VERSION_NUMBER || dctx->staticSize != workspace_bytes) return 0;
  dctx->bmi2 = use_bmi2 != 0;
  return 1;
}

int boot_zstd_uses_bmi2(const ZSTD_DCtx* dctx) { return ZSTD_DCtx_get_bmi2(dctx); }
