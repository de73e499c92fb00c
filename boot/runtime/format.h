// Bounded formatted printer without floating point, with UTF-16 strings
// converted to UTF-8, and halt_with_format.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

int vsnprintf(char* buffer, u64 size, const char* format, va_list args);
int snprintf(char* buffer, u64 size, const char* format, ...);
[[noreturn]] void halt_with_format(const char* format, ...);

inline constexpr int halt_format_buffer_bytes = 1024;
extern char halt_format_buffer[halt_format_buffer_bytes];

// Helpers of the decimal conversion, which needs no 64-bit division.
void emit_four_digits(char* end, unsigned value);
unsigned emit_low_four_digits(char* end, unsigned value);
int read_width_field(const char** format, va_list* args);

}  // namespace boot
