/* Between the adapter and dctx_bmi2.c: the BMI2 choice of a decoding
 * context. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ZSTD_DCtx_s;

/* Sets whether the context initialised in a workspace of workspace_bytes
 * takes zstd's BMI2 code paths (which also use LZCNT and BMI1). Returns 0,
 * changing nothing, when the context does not have the layout of the image's
 * zstd build; 1 otherwise. */
int boot_zstd_choose_bmi2(struct ZSTD_DCtx_s* dctx, size_t workspace_bytes, int use_bmi2);

/* Whether the context takes the BMI2 code paths. */
int boot_zstd_uses_bmi2(const struct ZSTD_DCtx_s* dctx);

#ifdef __cplusplus
}
#endif
