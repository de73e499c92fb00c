// UTF-16 and UTF-8, one character at a time: the firmware's text is UTF-16,
// the kernel's and the printer's UTF-8, and the image converts both ways.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

constexpr bool is_high_surrogate(u32 unit) { return unit >= 0xd800 && unit <= 0xdbff; }
constexpr bool is_low_surrogate(u32 unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// What stands in for a surrogate outside a pair.
inline constexpr u32 replacement_character = 0xfffd;

// The bytes of the shortest UTF-8 form of a code point.
constexpr u32 utf8_bytes_of(u32 code) {
  if (code < 0x80) return 1;
  if (code < 0x800) return 2;
  if (code < 0x10000) return 3;
  return 4;
}

// One character of a UTF-16 text: the units it takes, the length of its
// UTF-8 form and its code point.
struct utf16_character {
  u32 units;
  u32 bytes;
  u32 code;
};

// The character that starts with `unit`; `next` is the unit after it, or 0
// where the text ends (callers need read it only after a high surrogate).
// A surrogate outside a pair stands for U+FFFD.
constexpr utf16_character utf16_character_of(u32 unit, u32 next) {
  if (is_high_surrogate(unit) && is_low_surrogate(next))
    return {2, 4, 0x10000 + ((unit - 0xd800) << 10) + (next - 0xdc00)};
  const u32 code = is_high_surrogate(unit) || is_low_surrogate(unit) ? replacement_character : unit;
  return {1, utf8_bytes_of(code), code};
}

// Writes the c.bytes bytes of c's UTF-8 form.
void encode_utf8(const utf16_character& c, u8* out);

// Decodes the well-formed UTF-8 sequence at text (a lead byte and its
// continuation bytes, no overlong form, no surrogate, nothing beyond
// U+10FFFF) into *code and returns its length, or 0 when the bytes there
// are no such sequence. A NUL is no continuation byte, so the read never
// passes the end of a terminated text.
u32 decode_utf8(const u8* text, u32* code);

// Writes code's UTF-16 form (a surrogate pair beyond U+FFFF) and returns
// the units written: 1 or 2.
u32 encode_utf16(u32 code, char16_t* out);

}  // namespace boot
