// The text forms of the key=value lines that the freestanding boot fixtures
// (test kernel, test loader, loader probe image) print on COM1, written once.
// Each fixture passes its own character output, since each drives the UART
// in its own mode. No library: these compile in any of the fixtures' builds.
#pragma once

#include "boot/runtime/base.h"

namespace boot::fact_lines {

template <typename Put>
void text(Put put, const char* s) {
  while (*s != 0) put(*s++);
}

// 0x prefix, lower case, no leading zeros (0x0 for zero).
template <typename Put>
void hex(Put put, u64 value) {
  text(put, "0x");
  int shift = 60;
  while (shift > 0 && ((value >> shift) & 0xf) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) put("0123456789abcdef"[(value >> shift) & 0xf]);
}

// Decimal. The value's type is the caller's: a 32-bit fixture passes 32-bit
// values, so no 64-bit division helper is needed there.
template <typename Put, typename Unsigned>
void dec(Put put, Unsigned value) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) put(digits[--n]);
}

// key=0x...
template <typename Put>
void fact(Put put, const char* key, u64 value) {
  text(put, key);
  put('=');
  hex(put, value);
  put('\n');
}

}  // namespace boot::fact_lines
