/* Configure-time probe: prints ZSTD_estimateDCtxSize() for the zstd sources
 * that the image compiles, so the workspace is sized for that very version. */
#define ZSTD_STATIC_LINKING_ONLY
#include <stdio.h>
#include "zstd.h"

int main(void) {
  printf("%lu\n", (unsigned long)ZSTD_estimateDCtxSize());
  return 0;
}
