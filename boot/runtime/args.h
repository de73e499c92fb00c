// Argument splitter and number parsers over a private, writable copy of the
// command line, and the Latin-1 character classes that define a blank.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

namespace char_class {
inline constexpr u8 upper = 0x01;
inline constexpr u8 lower = 0x02;
inline constexpr u8 digit = 0x04;
inline constexpr u8 control = 0x08;
inline constexpr u8 punct = 0x10;
inline constexpr u8 blank = 0x20;
inline constexpr u8 hex_letter = 0x40;
inline constexpr u8 hard_space = 0x80;
}  // namespace char_class

extern const u8 char_class_table[256];

inline bool is_blank(char c) {
  return (char_class_table[static_cast<u8>(c)] & char_class::blank) != 0;
}

const char* skip_blanks(const char* text);
char* split_next_param(char* args, char** name, char** value);
bool option_list_contains(const char* list, const char* item);
u64 parse_size_suffixed(const char* text, char** end);
int parse_int_item(char** cursor, int* value);
char* parse_int_list(char* text, int count, int* values);

}  // namespace boot
