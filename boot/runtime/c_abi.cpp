// The C names of the memory routines. The compiler emits calls to memcpy,
// memmove, memset and memcmp (structure copies, zeroing, comparisons) and the
// zstd decompressor calls them by name; in the image nothing else provides
// them, so they forward to the library's own routines.
#include <stddef.h>

#include "boot/runtime/string_lib.h"

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) { return boot::memcpy(dst, src, n); }
void* memmove(void* dst, const void* src, size_t n) { return boot::memmove(dst, src, n); }
void* memset(void* dst, int c, size_t n) { return boot::memset(dst, c, n); }
int memcmp(const void* a, const void* b, size_t n) { return boot::memcmp(a, b, n); }
int bcmp(const void* a, const void* b, size_t n) { return boot::bcmp(a, b, n); }

}  // extern "C"
