/*
 * Converts single characters between UTF-8 and UTF-16 by bit arithmetic, keeping no state. The
 * encoders take their input as given, encode_utf8 even its length from c.bytes; decode_utf8 checks
 * the sequence before it writes *code.
 */
#include "boot/runtime/utf.h"

namespace boot {

namespace {

// The leading one bits of a byte.
u32 leading_ones(u8 b) {
  u32 n = 0;
  while (n < 8 && (b & (0x80u >> n)) != 0) ++n;
  return n;
}

}  // namespace

void encode_utf8(const utf16_character& c, u8* out) {
  const u32 code = c.code;
  switch (c.bytes) {
    case 1:
      out[0] = static_cast<u8>(code);
      break;
    case 2:
      out[0] = static_cast<u8>(0xc0 | (code >> 6));
      out[1] = static_cast<u8>(0x80 | (code & 0x3f));
      break;
    case 3:
      out[0] = static_cast<u8>(0xe0 | (code >> 12));
      out[1] = static_cast<u8>(0x80 | ((code >> 6) & 0x3f));
      out[2] = static_cast<u8>(0x80 | (code & 0x3f));
      break;
    default:
      out[0] = static_cast<u8>(0xf0 | (code >> 18));
      out[1] = static_cast<u8>(0x80 | ((code >> 12) & 0x3f));
      out[2] = static_cast<u8>(0x80 | ((code >> 6) & 0x3f));
      out[3] = static_cast<u8>(0x80 | (code & 0x3f));
      break;
  }
}

u32 decode_utf8(const u8* text, u32* code) {
  const u32 lead = leading_ones(text[0]);
  // An ASCII byte (0 leading ones) returns 0 here just as a stray continuation byte (1) does.
  if (lead < 2 || lead > 4) return 0;
  u32 value = text[0] & ((1u << (7 - lead)) - 1);
  for (u32 i = 1; i < lead; ++i) {
    if ((text[i] & 0xc0) != 0x80) return 0;
    value = value << 6 | (text[i] & 0x3f);
  }
  if (value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  // For example, c0 80 yields value 0, whose shortest form is 1 byte, not 2.
  if (utf8_bytes_of(value) != lead) return 0;  // overlong
  *code = value;
  return lead;
}

u32 encode_utf16(u32 code, char16_t* out) {
  if (code <= 0xffff) {
    out[0] = static_cast<char16_t>(code);
    return 1;
  }
  out[0] = static_cast<char16_t>(0xd800 + ((code - 0x10000) >> 10));
  // 0x10000 has no low ten bits, so no subtraction is needed: 0x1f600 gives d83d de00.
  out[1] = static_cast<char16_t>(0xdc00 + (code & 0x3ff));
  return 2;
}

}  // namespace boot
