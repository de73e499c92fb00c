// The image's own memory and string routines. They follow the standard
// functions of the same names, with a few narrower contracts (memcmp answers
// only 0 or 1; memcpy tolerates and reports one kind of overlap). In the host
// build they live in namespace boot only; the image also exports the C names
// that the compiler and the zstd decompressor call (c_abi.cpp).
#pragma once

#include "boot/runtime/base.h"
#include "boot/runtime/errors.h"

namespace boot {

void* memcpy(void* dst, const void* src, u64 n);
void* memmove(void* dst, const void* src, u64 n);
void* memset(void* dst, int c, u64 n);
int memcmp(const void* a, const void* b, u64 n);
int bcmp(const void* a, const void* b, u64 n);
u64 strlen(const char* s);
u64 strnlen(const char* s, u64 max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, u64 n);
char* strchr(const char* s, int c);
char* strstr(const char* haystack, const char* needle);
u64 strtoull(const char* s, char** end, unsigned base);
s64 strtoll(const char* s, char** end, unsigned base);

// Whole-text number parse for option values: 0 with *result set, or
// error_invalid / error_range with *result untouched.
int parse_u64_strict(const char* text, unsigned base, u64* result);

}  // namespace boot
