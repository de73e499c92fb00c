// Single-question finders over the kernel command line named by the current
// boot parameter block: flag words and option values, read in place and
// bounded to 64 KiB from the address rounded down to 16.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

inline constexpr u64 cmdline_scan_window = 65536;

u64 boot_command_line_address();
int lookup_option_value_at(u64 cmdline_address, const char* option, char* buffer, int buffer_size);
int lookup_option_word_at(u64 cmdline_address, const char* option);
int lookup_option_value(const char* option, char* buffer, int buffer_size);
int lookup_option_word(const char* option);

}  // namespace boot
