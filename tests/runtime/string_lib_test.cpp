/*
 * Checks the boot string, memory and number-parsing routines by calling them with the `boot::`
 * qualifier, so the host's functions of the same name are not picked by mistake. Copies are
 * compared with a model that saves the source first, string routines with tables of fixed answers,
 * and one parser also with the host C library. The copy tests run in a fixture with the serial
 * console switched on, because the overlap warning of memcpy can be seen only there. Each reading
 * of that output also empties it, so a comparison covers just what was printed since the previous
 * one.
 */
#include "boot/runtime/string_lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/fake/fake_machine.h"
#include "tests/support/runtime_fixture.h"

namespace boot {
namespace {

// Compared as a whole string, so a warning printed twice, or other text printed along with it,
// fails the test as surely as a missing one.
constexpr char overlap_warning_on_serial[] =
    "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n";

class string_lib_test : public test::runtime_test {
 protected:
  // The base set-up runs first, so the console is enabled on top of the state it leaves behind.
  void SetUp() override {
    test::runtime_test::SetUp();
    test::enable_serial_console();
  }
  // What the serial console printed since the last call.
  static std::string take_serial() {
    // The text is taken before the log is cleared. Without the clearing, one warning would turn up
    // again in the comparisons that follow.
    std::string text = fake::serial_output(0x3f8);
    fake::machine.port_log.clear();
    return text;
  }
};

// ---- memcpy / memmove --------------------------------------------------------

// The result every copy must give: the source bytes as they were before it.
std::vector<u8> model_move(std::vector<u8> buffer, size_t dst, size_t src, size_t n) {
  // Saving the source first makes overlap harmless: {1, 8, 15, 22} with dst 1, src 0, n 3 gives
  // {1, 1, 8, 15}. Both src + n and dst + n must lie within the buffer. The buffer is passed by
  // value, so the caller's bytes stay as they were.
  std::vector<u8> saved(buffer.begin() + src, buffer.begin() + src + n);
  std::copy(saved.begin(), saved.end(), buffer.begin() + dst);
  return buffer;
}

// The step 7 is odd, so the byte values repeat only after 256 positions. A copy shifted by fewer
// bytes than that therefore cannot look right by chance.
std::vector<u8> pattern(size_t size) {
  std::vector<u8> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>(i * 7 + 1);
  return bytes;
}

// Every (dst, src, n) inside one buffer, n reaching several words, both
// routines against the model; memcpy warns exactly when dst lies above src
// inside the source.
TEST_F(string_lib_test, CopiesMatchModelForEveryOverlap) {
  // The highest offset plus the longest length is 48 + 40 = 88, exactly the buffer size, so no
  // combination runs past the end.
  constexpr size_t span = 48, max_n = 40;
  const std::vector<u8> initial = pattern(span + max_n);
  size_t warnings = 0;
  for (size_t dst = 0; dst <= span; ++dst) {
    for (size_t src = 0; src <= span; ++src) {
      for (size_t n = 0; n <= max_n; ++n) {
        SCOPED_TRACE(testing::Message() << "dst " << dst << " src " << src << " n " << n);
        const std::vector<u8> expected = model_move(initial, dst, src, n);

        std::vector<u8> moved = initial;
        EXPECT_EQ(boot::memmove(moved.data() + dst, moved.data() + src, n), moved.data() + dst);
        ASSERT_EQ(moved, expected);

        // A fresh buffer, since the memmove above has already changed its own copy.
        std::vector<u8> copied = initial;
        EXPECT_EQ(boot::memcpy(copied.data() + dst, copied.data() + src, n), copied.data() + dst);
        ASSERT_EQ(copied, expected);
        // The first test keeps the unsigned subtraction from wrapping. With src 3 and dst 5, n 2
        // only touches the destination and stays silent, while n 3 overlaps by one byte and warns.
        const bool should_warn = dst > src && dst - src < n;
        // The output since the previous round includes the memmove call too, so this also shows
        // that memmove prints nothing.
        ASSERT_EQ(take_serial(), should_warn ? overlap_warning_on_serial : "");
        warnings += should_warn;
      }
    }
  }
  // Guards against a condition that is never true: the loops reach 27560 warning combinations, far
  // above this floor.
  EXPECT_GT(warnings, 1000u);
}

TEST_F(string_lib_test, MemcpyWarnsOnlyForDestinationAboveSource) {
  struct case_t {
    int dst_offset;  // relative to src
    size_t n;
    bool warns;
  };
  // With n 4, offset 3 still shares one byte and warns, while offset 4 merely touches. An overlap
  // with the destination below the source (-1), equal pointers and a zero length stay silent, and
  // the bytes must be right in every case.
  const case_t cases[] = {
      {1, 4, true},    {3, 4, true},  {4, 4, false},  {-1, 4, false},
      {0, 4, false},   {1, 0, false}, {8, 9, true},   {100, 4, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << "dst offset " << c.dst_offset << " n " << c.n);
    std::vector<u8> buffer = pattern(256);
    // The sum is formed as int before the cast, so offset -1 gives 63. The largest end is 64 + 100
    // + 4 = 168, well inside the 256 bytes.
    const size_t src = 64, dst = static_cast<size_t>(64 + c.dst_offset);
    const std::vector<u8> expected = model_move(buffer, dst, src, c.n);
    boot::memcpy(buffer.data() + dst, buffer.data() + src, c.n);
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(take_serial(), c.warns ? overlap_warning_on_serial : "");
  }
}

TEST_F(string_lib_test, MemcpyLargeCopyIsExact) {
  // The length leaves 3 bytes after the last whole 8-byte word, so the tail is copied too.
  // Starting at 3 leaves 3 filler bytes in front and 13 behind to show stray writes.
  std::vector<u8> source = pattern(100003), target(100003 + 16, 0xee);
  boot::memcpy(target.data() + 3, source.data(), source.size());
  EXPECT_TRUE(std::equal(source.begin(), source.end(), target.begin() + 3));
  for (size_t i : {size_t{0}, size_t{1}, size_t{2}}) EXPECT_EQ(target[i], 0xee);
  for (size_t i = 3 + source.size(); i < target.size(); ++i) EXPECT_EQ(target[i], 0xee);
  EXPECT_EQ(take_serial(), "");
}

// Lengths around every word and string-instruction boundary the routines
// split at, and a few large ones.
std::vector<size_t> table_lengths() {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 72; ++n) lengths.push_back(n);
  for (size_t n : {127, 128, 129, 255, 256, 257, 263, 1000, 4099, 65536 + 5}) lengths.push_back(n);
  return lengths;
}

constexpr size_t guard_bytes = 24;
// Differs from 0x00 and 0xc7, the two bytes the guarded memset test stores, so a store outside the
// range shows.
constexpr u8 guard_value = 0xa5;

// A buffer whose byte at `guard_bytes` + offset lies `offset` bytes past an
// 8-byte boundary, with guard bytes before and after the n usable bytes.
struct guarded {
  std::vector<u8> storage;
  // Points into `storage`, so a copied object would still point into the original's vector. The
  // tests use these objects as locals and do not copy them.
  u8* start = nullptr;  // the 8-byte-aligned spot `guard_bytes` in
  size_t n = 0;
  size_t offset = 0;

  // The aligning step uses at most 7 of the 8 extra bytes, so at least `guard_bytes` guards remain
  // on either side of the usable bytes, whatever address the vector gets.
  guarded(size_t n_, size_t offset_) : storage(n_ + offset_ + 2 * guard_bytes + 8, guard_value),
                                       n(n_), offset(offset_) {
    uintptr_t at = reinterpret_cast<uintptr_t>(storage.data()) + guard_bytes;
    // Rounds up to the next multiple of 8: a remainder of 3 adds 5. The outer remainder turns the
    // 8 of an already aligned address into 0.
    start = storage.data() + guard_bytes + ((8 - at % 8) % 8);
  }
  u8* data() const { return start + offset; }
  // Whether every byte outside [data(), data() + n) still holds the guard.
  bool guards_intact() const {
    for (const u8* b = storage.data(); b < storage.data() + storage.size(); ++b) {
      // The usable bytes are skipped, as their contents are for the caller to check.
      if (b >= data() && b < data() + n) continue;
      if (*b != guard_value) return false;
    }
    return true;
  }
};

// Separate source and destination at every pair of alignments: the bytes
// copied exactly, nothing outside them touched, no overlap warning.
TEST_F(string_lib_test, CopiesEveryLengthAtEveryAlignment) {
  for (size_t n : table_lengths()) {
    const std::vector<u8> bytes = pattern(n);
    for (size_t dst_offset = 0; dst_offset < 8; ++dst_offset) {
      for (size_t src_offset = 0; src_offset < 8; ++src_offset) {
        SCOPED_TRACE(testing::Message() << "n " << n << " dst +" << dst_offset << " src +"
                                        << src_offset);
        guarded source(n, src_offset);
        std::copy(bytes.begin(), bytes.end(), source.data());
        // The source is shared by both routines, but each gets a new target, so bytes left by
        // memcpy cannot hide a fault in memmove.
        for (bool move : {false, true}) {
          guarded target(n, dst_offset);
          void* result = move ? boot::memmove(target.data(), source.data(), n)
                              : boot::memcpy(target.data(), source.data(), n);
          ASSERT_EQ(result, target.data());
          ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), target.data()));
          ASSERT_TRUE(target.guards_intact());
        }
        // The source must come through unchanged as well, both its bytes and its guards.
        ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), source.data()));
        ASSERT_TRUE(source.guards_intact());
      }
    }
  }
  // One check is enough here: nothing clears the output inside the loops, so a warning from any of
  // the copies would still be in it. Separate buffers must stay silent even when the target lies
  // at the higher address.
  EXPECT_EQ(take_serial(), "");
}

// Overlapping moves of long runs both ways, at distances below, at and above
// a word: the word loops against the model.
TEST_F(string_lib_test, LongOverlappingMovesMatchModel) {
  for (size_t n : {size_t{63}, size_t{256}, size_t{1000}, size_t{4099}}) {
    for (size_t distance = 1; distance <= 17; ++distance) {
      for (size_t misalign = 0; misalign < 8; ++misalign) {
        SCOPED_TRACE(testing::Message() << "n " << n << " distance " << distance << " +"
                                        << misalign);
        // The higher run ends at most at n + distance + 7, so at least 9 bytes behind it stay
        // untouched, and the whole-buffer comparison covers them.
        const std::vector<u8> initial = pattern(n + distance + 16);
        const size_t low = misalign, high = misalign + distance;
        for (bool up : {false, true}) {
          // Upwards, the destination overlaps the end of the source, so a plain forward copy would
          // overwrite bytes not yet read. Downwards, the danger lies in copying from the end.
          const size_t dst = up ? high : low, src = up ? low : high;
          const std::vector<u8> expected = model_move(initial, dst, src, n);
          std::vector<u8> moved = initial;
          boot::memmove(moved.data() + dst, moved.data() + src, n);
          ASSERT_EQ(moved, expected) << (up ? "upwards" : "downwards");
          std::vector<u8> copied = initial;
          boot::memcpy(copied.data() + dst, copied.data() + src, n);
          ASSERT_EQ(copied, expected) << (up ? "upwards" : "downwards");
          // The largest distance, 17, is below the shortest length, 63, so each upward copy
          // overlaps and must warn.
          ASSERT_EQ(take_serial(), up ? overlap_warning_on_serial : "");
        }
      }
    }
  }
}

// ---- memset / memcmp / bcmp --------------------------------------------------

TEST(string_lib, MemsetStoresLowByteOnly) {
  struct case_t {
    int c;
    size_t offset, n;
    u8 stored;
  };
  // 0x1ab must store 0xab and -1 must store 0xff, and the last case has length 0, so the whole
  // buffer has to keep 0x5a.
  const case_t cases[] = {{0, 0, 32, 0}, {0x1ab, 3, 17, 0xab}, {-1, 1, 9, 0xff}, {0x7f, 5, 0, 0}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << "c " << c.c << " n " << c.n);
    std::vector<u8> buffer(48, 0x5a);
    EXPECT_EQ(boot::memset(buffer.data() + c.offset, c.c, c.n), buffer.data() + c.offset);
    for (size_t i = 0; i < buffer.size(); ++i) {
      const bool inside = i >= c.offset && i < c.offset + c.n;
      EXPECT_EQ(buffer[i], inside ? c.stored : 0x5a) << "at " << i;
    }
  }
}

// Every length of the table at every alignment, with a zero and a non-zero
// byte: the bytes inside set, the guard bytes around them untouched.
TEST(string_lib, MemsetEveryLengthAtEveryAlignment) {
  for (size_t n : table_lengths()) {
    for (size_t offset = 0; offset < 8; ++offset) {
      // 0x3c7 has bits above the low byte: a routine that spreads the value over a word without
      // masking it first would store something other than 0xc7 in some bytes.
      for (int c : {0, 0x3c7}) {
        SCOPED_TRACE(testing::Message() << "n " << n << " +" << offset << " c " << c);
        guarded buffer(n, offset);
        ASSERT_EQ(boot::memset(buffer.data(), c, n), buffer.data());
        const u8 stored = static_cast<u8>(c);
        ASSERT_TRUE(std::all_of(buffer.data(), buffer.data() + n, [&](u8 b) { return b == stored; }));
        ASSERT_TRUE(buffer.guards_intact());
      }
    }
  }
}

TEST(string_lib, MemcmpAnswersOnlyZeroOrOne) {
  struct case_t {
    const char* a;
    const char* b;
    size_t n;
    int expected;
  };
  // Any difference gives 1 in either argument order, so callers learn equal or not but no
  // ordering. A zero byte does not end the comparison: "a\0b" and "a\0c" differ at the third byte.
  // Length 4 on "abc" takes in the terminator.
  const case_t cases[] = {
      {"abc", "abd", 3, 1},  {"abd", "abc", 3, 1},   {"abc", "abd", 2, 0},
      {"abc", "xyz", 0, 0},  {"abc", "abc", 4, 0},   {"\x80", "\x01", 1, 1},
      {"\x01", "\x80", 1, 1}, {"a\0b", "a\0c", 3, 1}, {"a\0b", "a\0b", 3, 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " / " << c.b << " n " << c.n);
    EXPECT_EQ(boot::memcmp(c.a, c.b, c.n), c.expected);
    EXPECT_EQ(boot::bcmp(c.a, c.b, c.n), c.expected);
  }
}

TEST(string_lib, MemcmpFindsDifferenceAtEveryPosition) {
  std::vector<u8> a = pattern(70), b = a;
  EXPECT_EQ(boot::memcmp(a.data(), b.data(), a.size()), 0);
  for (size_t i = 0; i < a.size(); ++i) {
    // Flipping one bit guarantees a difference at i alone. Comparing just i bytes ends right
    // before it and must give 0, and the second flip restores the byte for the next round.
    b[i] ^= 0x40;
    EXPECT_EQ(boot::memcmp(a.data(), b.data(), a.size()), 1) << i;
    EXPECT_EQ(boot::memcmp(a.data(), b.data(), i), 0) << i;
    b[i] ^= 0x40;
  }
}

// ---- string routines -----------------------------------------------------------

TEST(string_lib, Lengths) {
  struct case_t {
    const char* s;
    u64 max;
    u64 length, bounded;
  };
  // The bound wins when it is shorter than the string ("abc" with 2 gives 2), and the terminator
  // wins otherwise. The bytes after an embedded zero do not count for either routine.
  const case_t cases[] = {
      {"", 0, 0, 0}, {"", 5, 0, 0}, {"abc", 0, 3, 0}, {"abc", 2, 3, 2},
      {"abc", 3, 3, 3}, {"abc", 100, 3, 3}, {"a\0bc", 4, 1, 1},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.s << "\" max " << c.max);
    EXPECT_EQ(boot::strlen(c.s), c.length);
    EXPECT_EQ(boot::strnlen(c.s, c.max), c.bounded);
  }
  // strnlen reads no further than max bytes: no terminator needed past them.
  const char unterminated[3] = {'x', 'y', 'z'};
  EXPECT_EQ(boot::strnlen(unterminated, 3), 3u);
}

TEST(string_lib, StrcmpGivesByteDifference) {
  struct case_t {
    const char* a;
    const char* b;
    int expected;
  };
  // The result is the difference at the first unequal byte, terminator included: "a" against "ab"
  // gives 0 - 98. Bytes count as unsigned, so 0x80 against 'a' gives 128 - 97 = 31, where signed
  // chars would give a negative number.
  const case_t cases[] = {
      {"a", "ab", -98}, {"ab", "a", 98},   {"abc", "abc", 0}, {"", "", 0},
      {"b", "a", 1},    {"\x80", "a", 0x80 - 'a'}, {"a", "\xff", 'a' - 0xff},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
    EXPECT_EQ(boot::strcmp(c.a, c.b), c.expected);
  }
}

TEST(string_lib, StrncmpGivesSignOnly) {
  struct case_t {
    const char* a;
    const char* b;
    u64 n;
    int expected;
  };
  // Unlike strcmp above, the size of the difference is dropped. The comparison ends at n bytes or
  // at a shared terminator, whichever comes first, so "a\0x" and "a\0y" are equal. Bytes are
  // unsigned here too, which puts 0xff after 'a'.
  const case_t cases[] = {
      {"a", "b", 1, -1},     {"b", "a", 1, 1},       {"\x80", "a", 1, 1},
      {"a", "z", 0, 0},      {"abc", "abd", 2, 0},   {"abc", "abd", 3, -1},
      {"ab", "ab", 100, 0},  {"a", "ab", 5, -1},     {"ab", "a", 5, 1},
      {"a\0x", "a\0y", 3, 0}, {"a", "\xff", 1, -1},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " / " << c.b << " n " << c.n);
    EXPECT_EQ(boot::strncmp(c.a, c.b, c.n), c.expected);
  }
}

TEST(string_lib, Strchr) {
  // The literal is split because the letters c, a and b are hex digits and would otherwise be read
  // as part of the \x80 escape. The terminator lies at offset 6.
  const char text[] = "ab\x80" "cab";
  struct case_t {
    int c;
    long offset;  // -1: not found
  };
  // Only the low byte of the argument counts: 'a' + 0x100 finds 'a', and 0x100 finds the
  // terminator just as 0 does. Of the two 'a' bytes, the first one is returned.
  const case_t cases[] = {
      {'a', 0}, {'b', 1}, {'c', 3}, {0x80, 2}, {'a' + 0x100, 0}, {'z', -1}, {0, 6}, {0x100, 6},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << "c " << c.c);
    char* found = boot::strchr(text, c.c);
    if (c.offset < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      EXPECT_EQ(found, text + c.offset);
    }
  }
}

TEST(string_lib, Strstr) {
  struct case_t {
    const char* haystack;
    const char* needle;
    long offset;  // -1: not found
  };
  // An empty needle matches at the start, even in an empty haystack. In "aaab" the match begun at
  // 0 fails at its third byte, and the search must resume at 1, not after the bytes already
  // compared.
  const case_t cases[] = {
      {"abc", "", 0},       {"", "", 0},         {"ab", "abc", -1},   {"", "a", -1},
      {"abc", "abc", 0},    {"xabcabc", "abc", 1}, {"aaab", "aab", 1}, {"abcd", "cd", 2},
      {"abcd", "d", 3},     {"abcd", "de", -1},  {"abab", "bb", -1},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << c.haystack << " / " << c.needle);
    char* found = boot::strstr(c.haystack, c.needle);
    if (c.offset < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      EXPECT_EQ(found, c.haystack + c.offset);
    }
  }
}

// ---- number parsers -----------------------------------------------------------

TEST(string_lib, StrtoullEdgeCases) {
  struct case_t {
    const char* s;
    unsigned base;
    u64 value;
    size_t end;  // offset of *end
  };
  // Base 0 takes "0x" as a prefix only when a hex digit follows, so "0xg" reads as the number 0
  // and ends at the x, while base 16 skips a bare "0x" and ends at 2. Blanks and signs are not
  // accepted. Overflow wraps modulo 2^64 with the digits still consumed: 2^64 + 1 gives 1. In base
  // 36, 'g' is still no digit.
  const case_t cases[] = {
      {"0x1F", 0, 31, 4},
      {"017", 0, 15, 3},
      {"08", 0, 0, 1},
      {"0x", 0, 0, 1},
      {"0xg", 0, 0, 1},
      {"0", 0, 0, 1},
      {"", 0, 0, 0},
      {" 12", 0, 0, 0},
      {"+12", 10, 0, 0},
      {"-12", 10, 0, 0},
      {"12abc", 0, 12, 2},
      {"18446744073709551616", 10, 0, 20},
      {"18446744073709551617", 10, 1, 20},
      {"0X1f", 16, 31, 4},
      {"0x", 16, 0, 2},
      {"0xz", 16, 0, 2},
      {"1f", 16, 31, 2},
      {"0x10", 10, 0, 1},
      {"0x10", 8, 0, 1},
      {"09", 10, 9, 2},
      {"fg", 36, 15, 1},
      {"777", 8, 511, 3},
      {"101", 2, 5, 3},
      {"12\n", 10, 12, 2},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.s << "\" base " << c.base);
    char* end = nullptr;
    EXPECT_EQ(boot::strtoull(c.s, &end, c.base), c.value);
    EXPECT_EQ(end, c.s + c.end);
    // The end pointer is optional, and leaving it out must not change the value.
    EXPECT_EQ(boot::strtoull(c.s, nullptr, c.base), c.value);
  }
}

// Against the host C library wherever the two contracts agree: no leading
// blank or sign, no overflow, bases up to 16 and, in base 16, no "0x" that
// lacks a digit after it.
TEST(string_lib, StrtoullMatchesHostLibrary) {
  // A fixed seed gives the same sequence of inputs in each run, so a failure can be repeated.
  std::mt19937 random(12345);
  const std::string alphabet = "0123456789abcdefABCDEFxXgz +-\n";
  // The empty prefix stands twice, so it is drawn in two of six cases on average.
  const std::vector<std::string> prefixes = {"", "", "0", "0x", "0X", "00"};
  const unsigned bases[] = {0, 2, 8, 10, 16, 7, 12};
  int compared = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string s = prefixes[random() % prefixes.size()];
    const size_t length = random() % 24;
    for (size_t i = 0; i < length; ++i) s.push_back(alphabet[random() % alphabet.size()]);
    const unsigned base = bases[random() % std::size(bases)];

    if (!s.empty() && std::strchr(" \t\n\v\f\r+-", s[0]) != nullptr) continue;
    const bool bare_hex_prefix = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
                                 (s.size() == 2 || !std::isxdigit(static_cast<unsigned char>(s[2])));
    // Only base 16 is skipped. In base 0 both libraries read such a string as 0 and stop at the x,
    // so it is still compared.
    if (base == 16 && bare_hex_prefix) continue;
    errno = 0;
    char* host_end = nullptr;
    const unsigned long long host = std::strtoull(s.c_str(), &host_end, static_cast<int>(base));
    // The host gives its largest value on overflow where the boot routine wraps, so the two cannot
    // be compared there.
    if (errno == ERANGE) continue;

    char* end = nullptr;
    const u64 ours = boot::strtoull(s.c_str(), &end, base);
    ASSERT_EQ(ours, host) << '"' << s << "\" base " << base;
    ASSERT_EQ(end, host_end) << '"' << s << "\" base " << base;
    ++compared;
  }
  // Shows that the skips above leave enough strings for the comparison to mean something.
  EXPECT_GT(compared, 100000);
}

TEST(string_lib, Strtoll) {
  struct case_t {
    const char* s;
    unsigned base;
    s64 value;
    size_t end;
  };
  // One minus sign is taken before the base is detected, so "-0x10" in base 0 is -16. The sign is
  // consumed even without a digit after it: "-" ends at 1. Out-of-range values wrap: 2^63 becomes
  // INT64_MIN, and minus (2^64 - 1) becomes 1.
  const case_t cases[] = {
      {"5", 10, 5, 1},
      {"-5", 10, -5, 2},
      {"-0x10", 0, -16, 5},
      {"-010", 0, -8, 4},
      {"-", 10, 0, 1},
      {"--5", 10, 0, 1},
      {"-9223372036854775808", 10, INT64_MIN, 20},
      {"9223372036854775808", 10, INT64_MIN, 19},
      {"-18446744073709551615", 10, 1, 21},
      {"18446744073709551615", 10, -1, 20},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.s << "\" base " << c.base);
    char* end = nullptr;
    EXPECT_EQ(boot::strtoll(c.s, &end, c.base), c.value);
    EXPECT_EQ(end, c.s + c.end);
  }
}

TEST(string_lib, ParseU64Strict) {
  // No successful case has this value, so finding it afterwards proves that a failed call did not
  // write to the result.
  constexpr u64 untouched = 0xdeadbeefcafef00dull;
  struct case_t {
    const char* text;
    unsigned base;
    int rc;
    u64 value;  // expected *result (untouched on failure)
  };
  // The whole text must be a number, with at most one leading plus and one trailing newline.
  // Overflow is reported before bad trailing text: 2^64 followed by x is a range error, not an
  // invalid one. Leading zeros do not count towards overflow, however many there are, and a prefix
  // without digits is invalid.
  const case_t cases[] = {
      {"18446744073709551615", 10, 0, UINT64_MAX},
      {"18446744073709551616", 10, error_range, untouched},
      {"18446744073709551620", 10, error_range, untouched},
      {"184467440737095516150", 10, error_range, untouched},
      {"99999999999999999999999", 10, error_range, untouched},
      {"18446744073709551616x", 10, error_range, untouched},
      {"1844674407370955161", 10, 0, 1844674407370955161ull},
      {"0xffffffffffffffff", 0, 0, UINT64_MAX},
      {"0x10000000000000000", 0, error_range, untouched},
      {"0x0000000000000000000ffffffffffffffff", 0, 0, UINT64_MAX},
      {"01777777777777777777777", 0, 0, UINT64_MAX},
      {"02000000000000000000000", 0, error_range, untouched},
      {"1fffffffffffffff", 16, 0, 0x1fffffffffffffffull},
      {"fffffffffffffff0", 16, 0, 0xfffffffffffffff0ull},
      {"12\n", 10, 0, 12},
      {"12\n\n", 10, error_invalid, untouched},
      {"12 ", 10, error_invalid, untouched},
      {" 12", 10, error_invalid, untouched},
      {"12x", 10, error_invalid, untouched},
      {"", 10, error_invalid, untouched},
      {"\n", 10, error_invalid, untouched},
      {"+", 10, error_invalid, untouched},
      {"++1", 10, error_invalid, untouched},
      {"-1", 10, error_invalid, untouched},
      {"+12", 10, 0, 12},
      {"+0x10", 0, 0, 16},
      {"0x10", 16, 0, 16},
      {"10", 16, 0, 16},
      {"010", 0, 0, 8},
      {"08", 0, error_invalid, untouched},
      {"0", 0, 0, 0},
      {"0x", 16, error_invalid, untouched},
      {"0x", 0, error_invalid, untouched},
      {"0xg", 0, error_invalid, untouched},
      {"ab", 10, error_invalid, untouched},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" base " << c.base);
    u64 result = untouched;
    EXPECT_EQ(boot::parse_u64_strict(c.text, c.base, &result), c.rc);
    EXPECT_EQ(result, c.value);
  }
}

// In base 8, 10 and 16 every value near the top of the range and around the
// point where the overflow test starts parses back to itself; one more digit
// fits only when value x base does, and 2^64 itself is out of range.
std::string render(unsigned __int128 value, unsigned base) {
  std::string text;
  // The lowest digit comes out first and each later one goes in front: 10 in base 8 gives 2, then
  // 1, so "12". The body runs once even for zero, which gives "0". The 128-bit type is needed to
  // pass in 2^64.
  do {
    text.insert(text.begin(), "0123456789abcdef"[static_cast<unsigned>(value % base)]);
    value /= base;
  } while (value != 0);
  return text;
}

TEST(string_lib, ParseU64StrictBoundaries) {
  for (unsigned base : {8u, 10u, 16u}) {
    SCOPED_TRACE(testing::Message() << "base " << base);
    for (u64 delta = 0; delta < 300; ++delta) {
      for (u64 value : {UINT64_MAX - delta, UINT64_MAX / base - delta, (u64{1} << 60) + delta - 150}) {
        const std::string text = render(value, base);
        u64 result = 0;
        ASSERT_EQ(boot::parse_u64_strict(text.c_str(), base, &result), 0) << text;
        ASSERT_EQ(result, value);
        // An appended zero multiplies the value by the base and adds nothing, so it fits exactly
        // when the value is at most UINT64_MAX / base. In base 10 that limit is
        // 1844674407370955161; the next higher value with a zero appended is already out of range.
        const std::string longer = text + "0";
        const bool longer_fits = value <= UINT64_MAX / base;
        ASSERT_EQ(boot::parse_u64_strict(longer.c_str(), base, &result), longer_fits ? 0 : error_range)
            << longer;
        if (longer_fits) {
          ASSERT_EQ(result, value * base);
        }
      }
    }
    // The cast comes before the addition, otherwise the sum would wrap to 0 in 64 bits.
    const std::string past = render(static_cast<unsigned __int128>(UINT64_MAX) + 1, base);
    u64 result = 7;
    EXPECT_EQ(boot::parse_u64_strict(past.c_str(), base, &result), error_range) << past;
    EXPECT_EQ(result, 7u);
  }
}

// The numbers are part of what each routine that can fail promises, and
// the routines return them as int.
TEST(errors, NumbersKeepTheirValues) {
  static_assert(std::is_same_v<std::underlying_type_t<error_number>, int>);
  // This line compiles only while the enumeration converts to int implicitly, which a scoped enum
  // would not do.
  const int from_enum = error_invalid;
  // The values are the negated Linux errno numbers, for example 22 for EINVAL and 34 for ERANGE.
  EXPECT_EQ(from_enum, -22);
  EXPECT_EQ(error_io, -5);
  EXPECT_EQ(error_retry, -11);
  EXPECT_EQ(error_no_memory, -12);
  EXPECT_EQ(error_range, -34);
  EXPECT_EQ(error_no_data, -61);
  EXPECT_EQ(error_unsupported, -95);
}

}  // namespace
}  // namespace boot
