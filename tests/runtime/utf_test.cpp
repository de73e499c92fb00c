// The character steps both conversions are made of, against every class of
// input: each UTF-8 length, surrogate pairs, surrogates alone, and the
// malformed UTF-8 that decodes to nothing.
#include "boot/runtime/utf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace boot {
namespace {

std::string utf8_of(u32 unit, u32 next) {
  const utf16_character c = utf16_character_of(unit, next);
  u8 bytes[4] = {};
  encode_utf8(c, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), c.bytes);
}

TEST(utf, utf16_characters_take_their_shortest_utf8_form) {
  EXPECT_EQ(utf8_of(u'A', 0), "A");
  EXPECT_EQ(utf8_of(0x7f, 0), "\x7f");
  EXPECT_EQ(utf8_of(0x80, 0), "\xc2\x80");
  EXPECT_EQ(utf8_of(0xe9, 0), "\xc3\xa9");
  EXPECT_EQ(utf8_of(0x7ff, 0), "\xdf\xbf");
  EXPECT_EQ(utf8_of(0x800, 0), "\xe0\xa0\x80");
  EXPECT_EQ(utf8_of(0xffff, 0), "\xef\xbf\xbf");
  EXPECT_EQ(utf16_character_of(u'A', 0).units, 1u);
}

TEST(utf, a_surrogate_pair_is_one_character_and_a_lone_surrogate_the_replacement) {
  const utf16_character pair = utf16_character_of(0xd83d, 0xde00);
  EXPECT_EQ(pair.units, 2u);
  EXPECT_EQ(pair.bytes, 4u);
  EXPECT_EQ(pair.code, 0x1f600u);
  EXPECT_EQ(utf8_of(0xd83d, 0xde00), "\xf0\x9f\x98\x80");
  EXPECT_EQ(utf8_of(0xdbff, 0xdfff), "\xf4\x8f\xbf\xbf");

  for (const u32 next : {0u, u32{'a'}, 0xd800u, 0xffffu}) {
    SCOPED_TRACE(next);
    const utf16_character high = utf16_character_of(0xd800, next);
    EXPECT_EQ(high.units, 1u);
    EXPECT_EQ(high.code, replacement_character);
    EXPECT_EQ(utf8_of(0xd800, next), "\xef\xbf\xbd");
  }
  const utf16_character low = utf16_character_of(0xdc00, 0xdc00);
  EXPECT_EQ(low.units, 1u);
  EXPECT_EQ(low.code, replacement_character);
}

TEST(utf, well_formed_utf8_decodes_and_anything_else_does_not) {
  struct decode_case {
    std::string text;
    u32 length;
    u32 code;
  };
  const std::vector<decode_case> cases = {
      {"\xc3\xa9", 2, 0xe9},
      {"\xe2\x82\xac", 3, 0x20ac},
      {"\xf0\x9f\x98\x80", 4, 0x1f600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"A", 0, 0},                  // a single byte is no sequence here
      {"\x80", 0, 0},               // a continuation byte alone
      {"\xc3", 0, 0},               // cut short by the end
      {"\xc0\x80", 0, 0},           // overlong
      {"\xe0\x80\x80", 0, 0},       // overlong
      {"\xed\xa0\x80", 0, 0},       // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},   // beyond U+10FFFF
      {"\xf8\x88\x80\x80\x80", 0, 0},
  };
  for (const decode_case& c : cases) {
    SCOPED_TRACE(c.text);
    u32 code = 0x5a5a;
    EXPECT_EQ(decode_utf8(reinterpret_cast<const u8*>(c.text.c_str()), &code), c.length);
    EXPECT_EQ(code, c.length != 0 ? c.code : 0x5a5au);
  }
}

TEST(utf, code_points_beyond_the_first_plane_become_a_pair) {
  char16_t units[2] = {};
  EXPECT_EQ(encode_utf16(0xe9, units), 1u);
  EXPECT_EQ(units[0], u'\u00e9');
  EXPECT_EQ(encode_utf16(0x1f600, units), 2u);
  EXPECT_EQ(units[0], 0xd83d);
  EXPECT_EQ(units[1], 0xde00);
}

}  // namespace
}  // namespace boot
