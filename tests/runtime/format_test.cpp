// The bounded formatter: compared with the host C library's snprintf where
// the two contracts agree, and table-driven for the rest (the UTF-16 strings,
// the pointer form, the multi-byte truncation rule, unknown conversions and
// halt_with_format).
#include "boot/runtime/format.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "boot/runtime/string_lib.h"
#include "tests/support/runtime_fixture.h"
#include "tests/support/serial_capture.h"

namespace boot {
namespace {

// The fill byte put into buffers before a call. It is not zero, so both a missing terminator and a
// write beyond the expected end change what the checks read back.
constexpr u8 sentinel = 0x5a;

// ---- Decimal helpers ----------------------------------------------------------

TEST(format_digits, emit_four_digits_writes_every_value_with_leading_zeros) {
  // The pointer passed in is one past the last digit, and the digits go in front of it: with buf +
  // 5 they land in buf[1] to buf[4]. The 'x' and 'y' on either side catch a write that is one byte
  // off in either direction.
  for (unsigned v = 0; v < 10000; ++v) {
    char buf[6] = {'x', 0, 0, 0, 0, 'y'};
    emit_four_digits(buf + 5, v);
    char expected[8];
    std::snprintf(expected, sizeof expected, "%04u", v);
    ASSERT_EQ(std::string(buf + 1, 4), expected) << v;
    ASSERT_EQ(buf[0], 'x');
    ASSERT_EQ(buf[5], 'y');
  }
}

// The quotient by multiplication is exact as long as the error it builds up
// stays below one unit; that is worst for a remainder of 9999, so checking
// 10000k + 9999 for every k covers every value up to the largest group the
// decimal conversion forms (1125521004).
TEST(format_digits, emit_low_four_digits_is_exact_over_the_range_of_the_groups) {
  constexpr unsigned largest_group = 1125521004;
  // 1125521004 / 10000 is 112552, and k runs one further, to 112553. The last value tried is
  // 1125539999, just past the largest group and still within 32 bits.
  for (unsigned k = 0; k <= largest_group / 10000 + 1; ++k) {
    // Remainder 9999 shows a quotient that comes out one too high, while 0 and 1 show one that
    // comes out too low just after a multiple of 10000.
    for (unsigned r : {0u, 1u, 9999u}) {
      unsigned v = k * 10000 + r;
      char buf[4];
      // One call does two jobs: it writes the low four digits in front of buf + 4 and returns what
      // is left for the next group. For 129999 that is "9999" and 12.
      unsigned q = emit_low_four_digits(buf + 4, v);
      ASSERT_EQ(q, v / 10000) << v;
      char expected[8];
      std::snprintf(expected, sizeof expected, "%04u", v % 10000);
      ASSERT_EQ(std::string(buf, 4), expected) << v;
    }
  }
}

// ---- Width fields -------------------------------------------------------------

int read_field(const char** format, ...) {
  va_list args;
  va_start(args, format);
  // The copy is what the reader consumes from, through its address, so a '*' can take an int from
  // it. Both va_start and va_copy need their own va_end in this same function.
  va_list copy;
  va_copy(copy, args);
  int value = read_width_field(format, &copy);
  va_end(copy);
  va_end(args);
  return value;
}

TEST(format_width_field, reads_digits_star_or_nothing) {
  struct row {
    const char* text;
    int star_argument;
    int value;
    int advance;
  };
  // Advance counts the characters consumed, so "*5" stops after the star and leaves the 5. In
  // "-5d" the '-' is no digit, so the field reads as 0 and nothing is consumed. INT_MAX is the
  // largest value tried, with all ten of its digits read.
  const row rows[] = {
      {"123d", 0, 123, 3}, {"0d", 0, 0, 1},    {"7", 0, 7, 1},
      {"*d", -17, -17, 1}, {"*5", 9, 9, 1},    {"d", 0, 0, 0},
      {"", 0, 0, 0},       {"-5d", 0, 0, 0},   {"2147483647x", 0, INT_MAX, 10},
  };
  for (const row& r : rows) {
    const char* p = r.text;
    // The star argument is passed in every row but matters just for the rows that start with '*'.
    // This call also moves p, so the check of the advance has to come after it.
    EXPECT_EQ(read_field(&p, r.star_argument), r.value) << r.text;
    EXPECT_EQ(p - r.text, r.advance) << r.text;
  }
}

// ---- Differential test against the host snprintf -----------------------------
//
// Left out, because the two contracts legitimately differ there:
//  - %p: the host prints "0x" and the shortest hex form ("(nil)" for NULL);
//    here it is 16 digits, "0x" only with '#'. Tested by table.
//  - '#' with x or X and the value 0: the host prints no prefix for 0, here
//    "0x0" / "0X0" unless the digits vanish (precision 0). Tested by table.
//  - %% with flags, width or precision in between: the host prints '%', here
//    the output ends. Tested by table.
//  - l with c and s: the host takes wchar_t and the locale, here UTF-16 to
//    UTF-8. Tested by table and against iconv.
//  - hh, h and ll with c and s, '0', '+', ' ' and '#' with c and s, and a
//    precision with c: undefined in C; here they have no effect.
// Everything else is compared, including NULL with %s (the host prints
// "(null)" only when the precision leaves room for it, as here), '#' with o
// under a precision, %c of 0 and '#', '+', ' ' on the conversions that
// ignore them.

struct call_result {
  // The returned length of the full output without the terminator; it can be larger than the
  // buffer.
  int length;
  std::string stored;  // the whole buffer after the call
};

// The buffer has 8 bytes more than the size passed, all preset to the sentinel. Since the whole
// buffer is returned, comparing two results also compares the bytes after the terminator and those
// past the given size.
template <typename... A>
call_result call_ours(const std::string& format, u64 size, A... args) {
  std::string buffer(size + 8, static_cast<char>(sentinel));
  int n = boot::snprintf(buffer.data(), size, format.c_str(), args...);
  return {n, buffer};
}

// This has to mirror call_ours exactly, with the same fill and the same spare bytes, or the two
// stored buffers would differ for reasons unrelated to formatting. The leading :: is needed
// because plain snprintf would find the boot version inside this namespace.
template <typename... A>
call_result call_host(const std::string& format, u64 size, A... args) {
  std::string buffer(size + 8, static_cast<char>(sentinel));
  int n = ::snprintf(buffer.data(), size, format.c_str(), args...);
  return {n, buffer};
}

struct generated_case {
  std::string format;
  // Each is set exactly when the format holds the matching '*', and run_both passes an argument
  // for each one that is set. If the two disagreed, the formatter would read the wrong argument.
  std::optional<int> star_width, star_precision;
  char conversion;
  bool wide_value;      // l or ll: a 64-bit argument
  // True for d, i and c, which all take an int; the other conversions without a long length get an
  // unsigned.
  bool signed_value;
  // Kept as the full 64 bits; run_both cuts it to 32 when the conversion takes a plain int or
  // unsigned.
  long long value;
  // May be null, which is a case of its own for %s; the other conversions ignore it.
  const char* string;
};

// The null entry draws out the "(null)" text, and "(null" is an ordinary string one character
// short of it. The 36-character string is longer than any precision generated, so a precision can
// cut it.
const char* const string_pool[] = {
    "", "a", "ab", "abc", "hello", "hello world", "(null", "0123456789abcdefghijklmnopqrstuvwxyz",
    nullptr,
};

// Draws from three sources: a quarter from the fixed list, a quarter near a power of ten, and the
// remaining half random with a varying bit length.
long long interesting_value(std::mt19937_64& rng) {
  // These sit where something changes: the number of digits, the groups of four digits, the limits
  // of the 8, 16, 32 and 64-bit types, and the sign.
  static const long long fixed[] = {
      0, 1, -1, 7, 8, 9, 10, 15, 16, 42, 99, 100, 127, 128, 255, 256, 999, 1000, 9999, 10000,
      10001, 32767, 32768, 65535, 65536, 99999999, 100000000, INT_MAX, INT_MIN,
      static_cast<long long>(UINT_MAX), 4294967296LL, 9999999999999999LL, 10000000000000000LL,
      LLONG_MAX, LLONG_MIN, -9999, -10000, static_cast<long long>(0x8000000000000001ULL),
      static_cast<long long>(0xfffffffffffffffeULL), 1234567890123456789LL,
  };
  switch (rng() % 4) {
    case 0:
      return fixed[rng() % (sizeof fixed / sizeof fixed[0])];
    case 1: {  // a power of ten, or one off it
      unsigned long long p = 1;
      // The exponent goes from 0 to 19. 10^19 still fits in 64 unsigned bits, and one more step
      // would overflow.
      for (unsigned i = rng() % 20; i > 0; --i) p *= 10;
      // The subtraction is unsigned, so a draw of 0 adds the wrapped value of -1: with p = 1000
      // the results are 999, 1000 and 1001. Values above LLONG_MAX turn negative in the cast but
      // keep their bits for the unsigned conversions.
      return static_cast<long long>(p + (rng() % 3) - 1);
    }
    default: {  // random with a random bit length
      // Plain 64-bit random numbers nearly all have 18 to 20 digits. Picking the bit length first
      // gives short values an equal chance.
      unsigned bits = 1 + rng() % 64;
      u64 v = rng();
      // A shift by 64 would be undefined, so the full-length case skips the mask.
      if (bits < 64) v &= (u64{1} << bits) - 1;
      return static_cast<long long>(v);
    }
  }
}

// Builds the specification in the order the grammar demands: flags, width, precision, length,
// conversion. The random choices are limited to combinations that C defines and where both
// formatters should agree.
generated_case generate(std::mt19937_64& rng) {
  // The zeroed start matters: c, s and % never reach the length step, so their wide_value stays
  // false.
  generated_case c{};
  static const char conversions[] = "diouxXcs%";
  c.conversion = conversions[rng() % 9];
  bool string_like = c.conversion == 'c' || c.conversion == 's';

  std::string format = "%";
  // A bare %% is the only form on which the two contracts agree, so nothing may go between its two
  // signs.
  if (c.conversion != '%') {
    std::string flags = "-+ #0";
    // The shuffle covers the flags in any order, such as "-0" and "0-", which have to mean the
    // same.
    std::shuffle(flags.begin(), flags.end(), rng);
    for (char f : flags) {
      // Each flag is kept with a chance of one in three, so formats with none, one or several all
      // turn up.
      if (rng() % 3 != 0) continue;
      if (string_like && f != '-') continue;
      format += f;
      // A repeated flag has to act like a single one.
      if (rng() % 8 == 0) format += f;
    }
    // Two in five cases have no width, two a literal one from 1 to 30, and one a '*'. The literal
    // starts at 1 because a leading 0 would be read as a flag.
    switch (rng() % 5) {
      case 0: case 1: break;
      case 2: case 3: format += std::to_string(1 + rng() % 30); break;
      default:
        format += '*';
        // Gives -30 to 30. A negative width means left-justified in its absolute value, so -5 acts
        // like "-5" written in the format. The cast comes before the subtraction to keep it
        // signed.
        c.star_width = static_cast<int>(rng() % 61) - 30;
        break;
    }
    // A precision with c is undefined in C, so that conversion skips this step.
    if (c.conversion != 'c') {
      switch (rng() % 7) {
        case 0: case 1: case 2: break;
        // A lone '.' means precision 0, which is not the same as having none: a value of 0 then
        // prints no digits with %d.
        case 3: format += '.'; break;
        case 4: case 5: format += '.' + std::to_string(rng() % 30); break;
        default:
          format += ".*";
          // Gives -5 to 30. A negative precision counts as absent, so the '0' flag stays in force
          // for the integer conversions.
          c.star_precision = static_cast<int>(rng() % 36) - 5;
          break;
      }
    }
    if (!string_like) {
      // The empty length is listed twice, so a third of the integer conversions are plain.
      static const char* const lengths[] = {"", "", "hh", "h", "l", "ll"};
      std::string length = lengths[rng() % 6];
      format += length;
      // This decides whether run_both passes 64 or 32 bits. It has to follow the length in the
      // format, since reading an argument as another type is undefined.
      c.wide_value = length == "l" || length == "ll";
    }
  }
  format += c.conversion;
  c.signed_value = c.conversion == 'd' || c.conversion == 'i' || c.conversion == 'c';
  c.value = interesting_value(rng);
  c.string = string_pool[rng() % (sizeof string_pool / sizeof string_pool[0])];

  // Leave out '#' with x or X of a zero value (see above).
  bool alternate = format.find('#') != std::string::npos;
  if (alternate && (c.conversion == 'x' || c.conversion == 'X')) {
    // Whether the host drops the prefix depends on the value after the length has narrowed it, not
    // on c.value. With %#hhx and 256, the mask leaves 0, so the value is replaced by 1 even though
    // 256 itself is not 0.
    u64 v = static_cast<u64>(c.value);
    if (!c.wide_value) {
      // The test for "hh" has to come first, since a format with "hh" also contains an 'h' and
      // would get the 16-bit mask.
      if (format.find("hh") != std::string::npos) v &= 0xff;
      else if (format.find('h') != std::string::npos) v &= 0xffff;
      else v &= 0xffffffff;
    }
    if (v == 0) c.value = 1;
  }

  // Surrounding text, so positions and truncation are exercised too.
  static const char* const around[] = {"", "", "<", "ab", "[x]"};
  c.format = std::string(around[rng() % 5]) + format + around[rng() % 5];
  return c;
}

// The star arguments go before the value, width first, because the formatter takes them in the
// order they appear in the format. The four branches exist because the number of arguments in a
// call is fixed at compile time.
template <typename V>
std::pair<call_result, call_result> run_both(const generated_case& c, u64 size, V value) {
  const std::string& f = c.format;
  if (c.star_width && c.star_precision)
    return {call_ours(f, size, *c.star_width, *c.star_precision, value),
            call_host(f, size, *c.star_width, *c.star_precision, value)};
  if (c.star_width)
    return {call_ours(f, size, *c.star_width, value), call_host(f, size, *c.star_width, value)};
  if (c.star_precision)
    return {call_ours(f, size, *c.star_precision, value),
            call_host(f, size, *c.star_precision, value)};
  return {call_ours(f, size, value), call_host(f, size, value)};
}

// Picks the C type of the value from the conversion and hands over to the template. For %% an
// unsigned is passed as well; no conversion consumes it, and C allows surplus arguments.
std::pair<call_result, call_result> run_both(const generated_case& c, u64 size) {
  if (c.conversion == 's') return run_both(c, size, c.string);
  if (c.wide_value) return run_both(c, size, c.value);
  // hh and h take this path too: the argument is a full int, and narrowing it is left to the
  // formatter under test.
  if (c.signed_value) return run_both(c, size, static_cast<int>(c.value));
  return run_both(c, size, static_cast<unsigned>(c.value));
}

// Turns a stored buffer into readable text, so a failure message shows control bytes, NULs and
// UTF-8 bytes as \x codes instead of cutting off or garbling the output.
std::string printable(const std::string& s) {
  std::string out;
  // The unsigned type is needed: as a signed char, byte 0x80 would be passed to %02x as a negative
  // int and come out as ffffff80.
  for (unsigned char ch : s) {
    char tmp[8];
    if (ch >= 0x20 && ch < 0x7f) out += static_cast<char>(ch);
    else { std::snprintf(tmp, sizeof tmp, "\\x%02x", ch); out += tmp; }
  }
  return out;
}

TEST(format_differential, matches_the_host_snprintf_on_shared_conversions) {
  // A fixed seed lets a failing case be reproduced by running the test again.
  std::mt19937_64 rng(20240611);
  int compared = 0;
  for (int i = 0; i < 300000; ++i) {
    generated_case c = generate(rng);
    // 256 bytes hold any generated output. Width and precision stay at 30 or below, and the
    // longest string has 36 characters, so this first comparison never truncates.
    auto [full_ours, full_host] = run_both(c, 256);
    ASSERT_EQ(full_ours.length, full_host.length)
        << c.format << " value " << c.value << " string " << (c.string ? c.string : "NULL");
    ASSERT_EQ(printable(full_ours.stored), printable(full_host.stored))
        << c.format << " value " << c.value << " string " << (c.string ? c.string : "NULL")
        << " width " << c.star_width.value_or(999) << " precision "
        << c.star_precision.value_or(999);

    // The same call into a short buffer: same stored prefix, same length.
    u64 size = rng() % (static_cast<u64>(full_host.length) + 2);
    // The size drawn runs from 0 to the length plus 1, so it covers no room at all, each possible
    // cut, and the exact fit with the terminator.
    auto [short_ours, short_host] = run_both(c, size);
    ASSERT_EQ(short_ours.length, short_host.length) << c.format;
    ASSERT_EQ(printable(short_ours.stored), printable(short_host.stored))
        << c.format << " size " << size;
    ++compared;
  }
  EXPECT_EQ(compared, 300000);
}

TEST(format_differential, decimal_digits_of_64_bit_values_match_the_host) {
  std::mt19937_64 rng(77);
  for (int i = 0; i < 400000; ++i) {
    long long v = interesting_value(rng);
    char ours[32], host[32];
    // %llu receives the same 64 bits as %lld, so a negative value checks the large unsigned range
    // too: -1 gives 18446744073709551615|-1.
    int a = boot::snprintf(ours, sizeof ours, "%llu|%lld", v, v);
    int b = ::snprintf(host, sizeof host, "%llu|%lld", static_cast<unsigned long long>(v), v);
    ASSERT_EQ(a, b) << v;
    ASSERT_STREQ(ours, host) << v;
  }
}

// ---- Edge cases by table ------------------------------------------------------

const u16 u16_euro[] = {0x20ac, 0};
// One byte plus three, 4 in all. A precision of 3 therefore keeps just the H, because a partial
// euro sign is never written.
const u16 u16_h_euro[] = {0x48, 0x20ac, 0};
// Combines to 0x10000 + (0x3d << 10) + 0x200 = U+1F600, which takes 4 bytes in UTF-8.
const u16 u16_pair[] = {0xd83d, 0xde00, 0};
// The unit after the high surrogate is not a low one, so the first becomes U+FFFD and the A has to
// survive as a character of its own.
const u16 u16_high_then_a[] = {0xd800, 0x41, 0};
// A high surrogate asks for 4 bytes of precision even when it ends up as the 3-byte U+FFFD. That
// is why the table expects nothing for %.3ls and the replacement for %.4ls.
const u16 u16_high_alone[] = {0xd800, 0};
const u16 u16_low_alone[] = {0xdc00, 0x42, 0};
// Besides an ordinary letter, this holds both ends of the 2-byte range, 0x7ff and 0x80.
const u16 u16_two_byte[] = {0xe9, 0x7ff, 0x80, 0};
const u16 u16_ascii[] = {'a', 'b', 'c', 0};
const u16 u16_empty[] = {0};
// The highest pair gives U+10FFFF, the last code point.
const u16 u16_max_pair[] = {0xdbff, 0xdfff, 0};
// The first unit is alone and becomes U+FFFD; the next two must still be joined into U+10000.
const u16 u16_low_high[] = {0xdc00, 0xd800, 0xdc00, 0};
// The last 1-byte code, the first and last 3-byte codes, and 0xe000, the first unit after the
// surrogates, which must not be taken for one.
const u16 u16_bmp_edges[] = {0x7f, 0x800, 0xffff, 0xe000, 0};

using formatter = std::function<int(char*, u64)>;
// Delays the call so that one case can be run again with different buffers and sizes. The lambda
// captures nothing, so the arguments have to be constants or objects with static storage, such as
// the u16 arrays above.
#define FMT(...) [](char* b, u64 n) { return boot::snprintf(b, n, __VA_ARGS__); }

struct edge_case {
  formatter call;
  std::string expected;  // the full output
  const char* name;
};

// The table is built once, on first use, and shared by the tests that check full output and each
// buffer size. Expected texts give the complete output, so the truncation test can work out every
// shorter result from them.
const std::vector<edge_case>& edge_cases() {
  using namespace std::string_literals;
  // INT_MIN + 2147483000 is -648, hence "1" and 647 spaces. "%#.2o" of 8 has the digits 10 and
  // gains a 0, while "%#.3o" already starts with one and gains none. The s suffix on "\0" keeps
  // the NUL, which a plain literal would lose. "\xEF\xBF\xBD" and "A" are separate literals
  // because the hex escape would otherwise take in the A.
  static const std::vector<edge_case> cases = {
      // Widths, flags and signs.
      {FMT("%5d", 42), "   42", "%5d"},
      {FMT("%-5d|", 42), "42   |", "%-5d|"},
      {FMT("%05d", -42), "-0042", "%05d negative"},
      {FMT("%+d", 5), "+5", "%+d"},
      {FMT("% d", 5), " 5", "% d"},
      {FMT("%+ d", 5), "+5", "%+ d"},
      {FMT("% +d", 5), "+5", "% +d"},
      {FMT("%-05d|", 42), "42   |", "'-' clears '0'"},
      {FMT("%0-5d|", 42), "42   |", "'-' clears '0' in any order"},
      {FMT("%#d", 42), "42", "'#' has no effect on d"},
      {FMT("%#u", 42u), "42", "'#' has no effect on u"},
      {FMT("%+u", 42u), "42", "no sign on u"},
      {FMT("%*d", -5, 42), "42   ", "negative '*' width"},
      {FMT("%*d", INT_MIN + 2147483000, 1), "1" + std::string(647, ' '), "large negative width"},
      {FMT("%.*d", -3, 7), "7", "negative '*' precision is absent"},
      {FMT("%0.*d", -3, 7), "7", "negative precision keeps '0' but width is 0"},
      {FMT("%05.*d", -3, 7), "00007", "negative precision keeps '0'"},
      {FMT("%08.3d", 7), "     007", "precision clears '0'"},
      {FMT("%08.d", 7), "       7", "'.' alone clears '0'"},
      // Zero values, precision and the alternate forms.
      {FMT("%.0d", 0), "", "%.0d of 0"},
      {FMT("%.d", 0), "", "%.d of 0"},
      {FMT("%d", 0), "0", "%d of 0"},
      {FMT("%5.0d|", 0), "     |", "width with no digits"},
      {FMT("%+.0d", 0), "+", "sign without digits"},
      {FMT("%#.0x", 0), "", "%#.0x of 0"},
      {FMT("%#x", 0), "0x0", "%#x of 0"},
      {FMT("%#X", 0), "0X0", "%#X of 0"},
      {FMT("%#x", 255), "0xff", "%#x"},
      {FMT("%#X", 255), "0XFF", "%#X"},
      {FMT("%#o", 8), "010", "%#o"},
      {FMT("%#o", 0), "0", "%#o of 0"},
      {FMT("%#.0o", 0), "0", "%#.0o of 0"},
      {FMT("%#.3o", 8), "010", "%#.3o"},
      {FMT("%#.2o", 8), "010", "%#.2o"},
      {FMT("%#010x", 0x1f), "0x0000001f", "%#010x"},
      {FMT("%#10x", 0x1f), "      0x1f", "%#10x"},
      {FMT("%-#6x|", 0x1f), "0x1f  |", "%-#6x"},
      {FMT("%#05o", 8), "00010", "%#05o"},
      {FMT("%x %X", 0xabcdefu, 0xabcdefu), "abcdef ABCDEF", "hex case"},
      // Lengths.
      {FMT("%lld", LLONG_MIN), "-9223372036854775808", "most negative"},
      {FMT("%llu", ~0ull), "18446744073709551615", "all ones"},
      {FMT("%llo", ~0ull), "1777777777777777777777", "22 octal digits"},
      {FMT("%#llo", ~0ull), "01777777777777777777777", "22 octal digits and the 0"},
      {FMT("%#24llo|", ~0ull), " 01777777777777777777777|", "octal in a width"},
      {FMT("%llx", ~0ull), "ffffffffffffffff", "16 hex digits"},
      {FMT("%ld", -1l), "-1", "%ld"},
      {FMT("%u", -1), "4294967295", "%u of -1"},
      {FMT("%d", INT_MIN), "-2147483648", "%d of INT_MIN"},
      {FMT("%hhu", 257), "1", "%hhu"},
      {FMT("%hhd", 255), "-1", "%hhd"},
      {FMT("%hu", 65537), "1", "%hu"},
      {FMT("%hd", 0x18000), "-32768", "%hd"},
      {FMT("%hhx", 0x1ff), "ff", "%hhx"},
      // Pointers.
      {FMT("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234", "%p"},
      {FMT("%#p", reinterpret_cast<void*>(0x1234)), "0x0000000000001234", "%#p"},
      {FMT("%.4p", reinterpret_cast<void*>(0x1234)), "1234", "%.4p"},
      {FMT("%p", nullptr), "0000000000000000", "%p of NULL"},
      {FMT("%.0p", nullptr), "", "%.0p of NULL"},
      {FMT("%#.0p", nullptr), "", "%#.0p of NULL"},
      {FMT("%hhp", reinterpret_cast<void*>(0xffff0000abcdull)), "0000ffff0000abcd",
       "%p ignores the length"},
      {FMT("%p", reinterpret_cast<void*>(~0ull)), "ffffffffffffffff", "%p of all ones"},
      {FMT("%20p|", reinterpret_cast<void*>(1)), "    0000000000000001|", "%20p"},
      {FMT("%020p|", reinterpret_cast<void*>(1)), "00000000000000000001|", "%020p"},
      // Strings and characters.
      {FMT("%s", static_cast<const char*>(nullptr)), "(null)", "%s of NULL"},
      {FMT("%.5s", static_cast<const char*>(nullptr)), "", "%.5s of NULL"},
      {FMT("%.6s", static_cast<const char*>(nullptr)), "(null)", "%.6s of NULL"},
      {FMT("%10s", static_cast<const char*>(nullptr)), "    (null)", "%10s of NULL"},
      {FMT("%ls", static_cast<const u16*>(nullptr)), "(null)", "%ls of NULL"},
      {FMT("%.5ls|", static_cast<const u16*>(nullptr)), "|", "%.5ls of NULL"},
      {FMT("%-8.6ls|", static_cast<const u16*>(nullptr)), "(null)  |", "%-8.6ls of NULL"},
      {FMT("%.1s", "ab"), "a", "%.1s"},
      {FMT("%05s", "ab"), "   ab", "%05s"},
      {FMT("%-4s|", "ab"), "ab  |", "%-4s"},
      {FMT("%c", 0), "\0"s, "%c of 0"},
      {FMT("%3c|", 'x'), "  x|", "%3c"},
      {FMT("%-3c|", 'x'), "x  |", "%-3c"},
      {FMT("%03c|", 'x'), "  x|", "%03c"},
      {FMT("%c", 0x141), "A", "%c takes the low byte"},
      {FMT("%%|%-%"), "%|", "%% and a flag before %"},
      // UTF-16 strings: width and precision count bytes.
      {FMT("%5ls", u16_euro), "  \xE2\x82\xAC", "%5ls"},
      {FMT("%-5ls|", u16_euro), "\xE2\x82\xAC  |", "%-5ls"},
      {FMT("%ls", u16_h_euro), "H\xE2\x82\xAC", "%ls"},
      {FMT("%.3ls", u16_h_euro), "H", "%.3ls cuts before a character"},
      {FMT("%.4ls", u16_h_euro), "H\xE2\x82\xAC", "%.4ls"},
      {FMT("%.0ls", u16_h_euro), "", "%.0ls"},
      {FMT("%.*ls", 2, u16_ascii), "ab", "%.*ls"},
      {FMT("%lls", u16_ascii), "abc", "%lls"},
      {FMT("%ls|", u16_empty), "|", "%ls of the empty string"},
      {FMT("%ls", u16_pair), "\xF0\x9F\x98\x80", "surrogate pair"},
      {FMT("%.3ls|", u16_pair), "|", "surrogate pair cut"},
      {FMT("%ls", u16_max_pair), "\xF4\x8F\xBF\xBF", "highest pair"},
      {FMT("%ls", u16_high_then_a), "\xEF\xBF\xBD" "A", "high surrogate then A"},
      {FMT("%.3ls|", u16_high_alone), "|", "%.3ls of a lone high surrogate"},
      {FMT("%.4ls|", u16_high_alone), "\xEF\xBF\xBD|", "%.4ls of a lone high surrogate"},
      {FMT("%.3ls|", u16_high_then_a), "|", "%.3ls of a high surrogate then A"},
      {FMT("%.4ls|", u16_high_then_a), "\xEF\xBF\xBD" "A|", "%.4ls of a high surrogate then A"},
      {FMT("%ls", u16_low_alone), "\xEF\xBF\xBD" "B", "lone low surrogate"},
      {FMT("%ls", u16_low_high), "\xEF\xBF\xBD\xF0\x90\x80\x80", "low, then a pair"},
      {FMT("%ls", u16_two_byte), "\xC3\xA9\xDF\xBF\xC2\x80", "2-byte forms"},
      {FMT("%.5ls", u16_two_byte), "\xC3\xA9\xDF\xBF", "2-byte forms cut"},
      {FMT("%ls", u16_bmp_edges), "\x7F\xE0\xA0\x80\xEF\xBF\xBF\xEE\x80\x80", "3-byte edges"},
      {FMT("%lc", 0xdc00), "\xEF\xBF\xBD", "%lc of a low surrogate"},
      {FMT("%lc", 0xd800), "\xEF\xBF\xBD", "%lc of a high surrogate"},
      {FMT("%lc", 0x120ac), "\xE2\x82\xAC", "%lc takes the low 16 bits"},
      {FMT("%4lc|", 0xe9), "  \xC3\xA9|", "%4lc"},
      {FMT("%.1lc", 0xe9), "\xC3\xA9", "%lc ignores the precision"},
      {FMT("%lc|", 0), "|", "%lc of 0 is empty"},
      {FMT("%llc", 'z'), "z", "%llc"},
      // Text around conversions, and several in a row.
      {FMT("a%db%sc%xd", 1, "X", 0xfu), "a1bXcfd", "several"},
      {FMT("%d %i %o %u %x %X %c %s %p", -1, 2, 8u, 3u, 10u, 11u, '!', "s",
           reinterpret_cast<void*>(16)),
       "-1 2 10 3 a B ! s 0000000000000010", "every conversion"},
  };
  return cases;
}

#undef FMT

TEST(format_edges, full_output_and_length) {
  for (const edge_case& c : edge_cases()) {
    // 16 spare bytes rule out truncation and leave room to look behind the terminator.
    std::vector<char> buffer(c.expected.size() + 16, static_cast<char>(sentinel));
    int n = c.call(buffer.data(), buffer.size());
    EXPECT_EQ(n, static_cast<int>(c.expected.size())) << c.name;
    // Compares by size and not as a C string, since %c of 0 puts a NUL inside the text.
    EXPECT_EQ(printable(std::string(buffer.data(), c.expected.size())), printable(c.expected))
        << c.name;
    EXPECT_EQ(buffer[c.expected.size()], 0) << c.name;
    // Exactly one terminator may be written: the byte behind it must be untouched.
    EXPECT_EQ(static_cast<u8>(buffer[c.expected.size() + 1]), sentinel) << c.name;
  }
}

// Whole characters of a UTF-8 text: where each starts.
std::vector<size_t> character_starts(const std::string& text) {
  std::vector<size_t> starts;
  // UTF-8 continuation bytes have the form 10xxxxxx, so a byte whose top two bits differ from that
  // starts a character. For H and a euro sign, 4 bytes, the starts are 0 and 1.
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<u8>(text[i]) & 0xc0) != 0x80) starts.push_back(i);
  return starts;
}

// The text stored into a buffer of `size` bytes is the longest prefix of the
// full output that ends on a character boundary and leaves room for the
// terminator; nothing at or past `size` is written. (Only the ls and lc
// conversions produce multi-byte characters in these cases.)
void expect_truncated_correctly(const formatter& call, const std::string& full, u64 size,
                                const char* name) {
  std::vector<char> buffer(size + 16, static_cast<char>(sentinel));
  int n = call(buffer.data(), size);
  // The length is that of the full output whatever the size, so a caller can tell that text was
  // cut.
  EXPECT_EQ(n, static_cast<int>(full.size())) << name << " size " << size;
  for (u64 i = size; i < buffer.size(); ++i)
    ASSERT_EQ(static_cast<u8>(buffer[i]), sentinel) << name << " size " << size << " at " << i;
  // Needed before the code below, where size - 1 would wrap to a huge value for size 0.
  if (size == 0) return;

  std::vector<size_t> boundaries = character_starts(full);
  // The end of the text counts as a boundary too; without it the last character could never be
  // kept.
  boundaries.push_back(full.size());
  size_t keep = 0;
  // The boundaries ascend, so the last one that fits wins. For H and a euro sign into 4 bytes they
  // are 0, 1 and 4; with 3 bytes usable, keep becomes 1 and just the H remains.
  for (size_t b : boundaries)
    if (b <= size - 1) keep = b;

  EXPECT_EQ(printable(std::string(buffer.data(), keep)), printable(full.substr(0, keep)))
      << name << " size " << size;
  // The stored text ends at keep (a NUL there; a %c of 0 may put one earlier).
  EXPECT_EQ(buffer[keep], 0) << name << " size " << size;
  // When a character is dropped, a NUL is expected at the last byte as well as right after the
  // kept text: in the example above, at index 3 as well as at index 1.
  EXPECT_EQ(buffer[std::min<u64>(full.size(), size - 1)], 0) << name << " size " << size;
}

TEST(format_edges, every_buffer_size_keeps_whole_characters) {
  for (const edge_case& c : edge_cases()) {
    // Size 0 is included, and the upper end passes the exact fit (length plus 1) by one byte.
    for (u64 size = 0; size <= c.expected.size() + 2; ++size)
      expect_truncated_correctly(c.call, c.expected, size, c.name);
  }
}

TEST(format_edges, truncation_examples) {
  struct row {
    formatter call;
    u64 size;
    int length;
    std::string stored;  // the bytes up to and including the final NUL
    const char* name;
  };
  using namespace std::string_literals;
  // The pairs of rows sit on both sides of a limit: the 4-byte character needs 5 bytes with its
  // terminator, so size 4 stores an empty text but still returns 4. The s suffix makes the final
  // NUL part of the string compared.
  const row rows[] = {
      {[](char* b, u64 n) { return boot::snprintf(b, n, "%s", "abcdef"); }, 4, 6, "abc\0"s,
       "4 bytes of abcdef"},
      {[](char* b, u64 n) { return boot::snprintf(b, n, "%ls", u16_euro); }, 4, 3,
       "\xE2\x82\xAC\0"s, "euro into 4"},
      {[](char* b, u64 n) { return boot::snprintf(b, n, "%ls", u16_euro); }, 1, 3, "\0"s,
       "euro into 1"},
      {[](char* b, u64 n) { return boot::snprintf(b, n, "%lc", 0x20ac); }, 4, 3,
       "\xE2\x82\xAC\0"s, "%lc into 4"},
      {[](char* b, u64 n) { return boot::snprintf(b, n, "%ls", u16_h_euro); }, 4, 4, "H\0"s,
       "H and euro into 4"},
      {[](char* b, u64 n) { return boot::snprintf(b, n, "%ls", u16_pair); }, 4, 4, "\0"s,
       "pair into 4"},
      {[](char* b, u64 n) { return boot::snprintf(b, n, "%ls", u16_pair); }, 5, 4,
       "\xF0\x9F\x98\x80\0"s, "pair into 5"},
      {[](char* b, u64 n) { return boot::snprintf(b, n, "%d", 123456); }, 1, 6, "\0"s,
       "into 1"},
  };
  for (const row& r : rows) {
    std::vector<char> buffer(r.size + 8, static_cast<char>(sentinel));
    EXPECT_EQ(r.call(buffer.data(), r.size), r.length) << r.name;
    EXPECT_EQ(printable(std::string(buffer.data(), r.stored.size())), printable(r.stored))
        << r.name;
    EXPECT_EQ(static_cast<u8>(buffer[r.size]), sentinel) << r.name;
  }

  // Into 3 bytes the euro sign does not fit with its terminator: no byte of
  // it is stored, and the text is empty.
  char three[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(boot::snprintf(three, 3, "%ls", u16_euro), 3);
  EXPECT_EQ(three[0], 0);
  // The last byte of the buffer is also cleared, not just the first.
  EXPECT_EQ(three[2], 0);
  EXPECT_EQ(three[3], 'x');
  for (int i = 0; i < 3; ++i) EXPECT_NE(static_cast<u8>(three[i]), 0xE2);

  // Size 0 stores nothing; a null buffer is then fine.
  char untouched = 'q';
  // The 6 is 3 letters plus the 3 bytes of the euro sign, counted although nothing is stored.
  EXPECT_EQ(boot::snprintf(&untouched, 0, "%s%ls", "abc", u16_euro), 6);
  EXPECT_EQ(untouched, 'q');
  EXPECT_EQ(boot::snprintf(nullptr, 0, "%d", 12345), 5);
}

// ---- UTF-16 against iconv ---------------------------------------------------------

std::string iconv_utf8(const std::vector<u16>& units) {
  // The byte order is named so that iconv neither expects nor consumes a byte order mark. The
  // units are passed as they lie in memory, so this holds on a little-endian host.
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1)));
  std::string in(reinterpret_cast<const char*>(units.data()), units.size() * 2);
  // Four bytes per unit always suffice: a single unit needs at most 3, and a pair needs 4 for its
  // two units.
  std::string out(units.size() * 4 + 4, '\0');
  char* inp = in.data();
  size_t inleft = in.size();
  char* outp = out.data();
  size_t outleft = out.size();
  size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
  // iconv returns -1 for invalid input, which includes a lone surrogate. Callers therefore have to
  // replace those first.
  EXPECT_NE(r, static_cast<size_t>(-1));
  iconv_close(cd);
  // iconv lowers outleft by what it writes, so the difference is the number of bytes produced.
  out.resize(out.size() - outleft);
  return out;
}

TEST(format_utf16, random_strings_match_iconv_with_lone_surrogates_as_replacement) {
  std::mt19937_64 rng(4242);
  for (int round = 0; round < 5000; ++round) {
    std::vector<u16> units;
    for (unsigned i = rng() % 24; i > 0; --i) {
      u16 unit;
      // Each class of unit is equally likely: 1, 2 and 3-byte codes below and above the
      // surrogates, then high and low surrogates. Valid pairs arise when a high one happens to be
      // followed by a low one. No range includes 0, which would end the string early.
      switch (rng() % 6) {
        case 0: unit = static_cast<u16>(1 + rng() % 0x7f); break;
        case 1: unit = static_cast<u16>(0x80 + rng() % 0x780); break;
        case 2: unit = static_cast<u16>(0x800 + rng() % 0xd000); break;
        case 3: unit = static_cast<u16>(0xe000 + rng() % 0x2000); break;
        case 4: unit = static_cast<u16>(0xd800 + rng() % 0x400); break;
        default: unit = static_cast<u16>(0xdc00 + rng() % 0x400); break;
      }
      units.push_back(unit);
    }
    // The reference: lone surrogates become U+FFFD, then iconv.
    std::vector<u16> repaired;
    // Remembers whether a high surrogate without a partner occurred, since the precision check
    // further down does not hold for such strings.
    bool lone_high = false;
    for (size_t i = 0; i < units.size(); ++i) {
      u16 u = units[i];
      bool high = u >= 0xd800 && u <= 0xdbff;
      bool low = u >= 0xdc00 && u <= 0xdfff;
      if (high && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
        repaired.push_back(u);
        // The increment skips the low half, so it is not seen again and replaced as a lone one.
        repaired.push_back(units[++i]);
      } else if (high || low) {
        repaired.push_back(0xfffd);
        // A lone low surrogate does not count: it is known to be invalid by itself and asks for no
        // more than its 3 bytes.
        lone_high = lone_high || high;
      } else {
        repaired.push_back(u);
      }
    }
    std::string expected = iconv_utf8(repaired);
    // The terminator is added after the reference has been made, so the expected text does not
    // contain it.
    units.push_back(0);

    // Large enough for the full text: at most 23 units of 3 bytes, 69 in all, plus the terminator.
    char out[128];
    int n = boot::snprintf(out, sizeof out, "%ls", units.data());
    ASSERT_EQ(n, static_cast<int>(expected.size()));
    ASSERT_EQ(printable(std::string(out, n)), printable(expected));

    // Into every smaller buffer: whole characters only.
    formatter call = [&](char* b, u64 size) { return boot::snprintf(b, size, "%ls", units.data()); };
    for (u64 size = 0; size <= expected.size() + 1; ++size)
      expect_truncated_correctly(call, expected, size, "random utf16");

    // A precision keeps the longest run of whole characters that fits, when
    // no lone high surrogate asks for room it does not use.
    if (!lone_high) {
      std::vector<size_t> boundaries = character_starts(expected);
      boundaries.push_back(expected.size());
      // Runs one past the full length, to show that a larger precision changes nothing.
      for (int precision = 0; precision <= static_cast<int>(expected.size()) + 1; ++precision) {
        size_t keep = 0;
        for (size_t b : boundaries)
          if (b <= static_cast<size_t>(precision)) keep = b;
        // Unlike a short buffer, a precision shortens the output itself, so the returned length
        // must be the kept one and not the full one.
        int m = boot::snprintf(out, sizeof out, "%.*ls", precision, units.data());
        ASSERT_EQ(m, static_cast<int>(keep)) << precision;
        ASSERT_EQ(printable(std::string(out, m)), printable(expected.substr(0, keep)));
      }
    }
  }
}

// ---- Unknown conversions ----------------------------------------------------------

TEST(format_unknown, an_unknown_conversion_ends_the_output) {
  struct row {
    const char* format;
    std::string stored;
  };
  // The rows fail at different points: an unknown letter, a length outside the known set or
  // repeated too often (hhh, lll, hll), or a format that ends after a flag, width or '.'. In
  // "a%zu%d" the output stops at the z, so the later %d is not carried out either.
  const row rows[] = {
      {"a%fb", "a"},      {"x%5%y", "x"},     {"abc%", "abc"},    {"%", ""},
      {"a%zu%d", "a"},    {"a%n", "a"},       {"ab%-%cd", "ab"},  {"a%.3%b", "a"},
      {"a%jd", "a"},      {"a%Lf", "a"},      {"a%qd", "a"},      {"a%hlld", "a"},
      {"a%hhhd", "a"},    {"a%llld", "a"},    {"a% 5", "a"},      {"a%#", "a"},
      {"a%-", "a"},       {"a%5.", "a"},      {"12%D34", "12"},   {"%S", ""},
  };
  for (const row& r : rows) {
    char buffer[32];
    std::memset(buffer, sentinel, sizeof buffer);
    // Arguments that a conversion further on would take are never read.
    int n = boot::snprintf(buffer, sizeof buffer, r.format, 1, 2, 3);
    EXPECT_EQ(n, static_cast<int>(r.stored.size())) << r.format;
    EXPECT_EQ(std::string(buffer), r.stored) << r.format;
    // The byte after the terminator must still hold the sentinel, so nothing from the rejected
    // conversion was stored.
    EXPECT_EQ(static_cast<u8>(buffer[r.stored.size() + 1]), sentinel) << r.format;
  }
  // Into a smaller buffer the terminator still lands at the end.
  char small[3];
  // The length counts the 6 characters before the bad conversion, not the 2 that fit, and not the
  // tail.
  EXPECT_EQ(boot::snprintf(small, sizeof small, "abcdef%y tail"), 6);
  EXPECT_STREQ(small, "ab");
}

TEST(format_vsnprintf, takes_a_va_list) {
  auto call = [](char* buffer, u64 size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The callee consumes the list, so afterwards it may just be ended, not read again.
    int n = boot::vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
  };
  char buffer[64];
  // Both stars take an int in order, width 6 and precision 3, before the value 5. The length is 6
  // + 1 + 2 + 1 + 3 = 13.
  EXPECT_EQ(call(buffer, sizeof buffer, "%*.*d|%s|%llx", 6, 3, 5, "ok", 0xabcull), 13);
  EXPECT_STREQ(buffer, "   005|ok|abc");
}

// ---- halt_with_format -------------------------------------------------------------

class format_halt : public test::runtime_test {};

using test::halt_on_serial;

TEST_F(format_halt, trailing_line_feed_and_truncation) {
  std::string long_text(1100, 'a');
  // A repeating alphabet instead of one letter, so text that is cut or shifted at the wrong place
  // would show.
  for (size_t i = 0; i < long_text.size(); ++i) long_text[i] = static_cast<char>('a' + i % 26);
  // The cut to 1023 bytes drops "ccc" and leaves the line feed as the last byte, where it is then
  // removed. The expected 1022 letters prove that cutting comes before removing.
  std::string feed_at_1023 = std::string(1022, 'b') + "\n" + "ccc";
  // Here the line feed is byte 1024 and falls to the cut, so all 1023 letters stay.
  std::string feed_after_1023 = std::string(1023, 'b') + "\n";

  struct row {
    std::string text;
    std::string message;
    const char* name;
  };
  // At most one line feed is removed, and only at the very end: "boom\n\n" keeps its first one.
  const row rows[] = {
      {"boom\n", "boom", "one line feed"},
      {"boom\n\n", "boom\n", "two line feeds"},
      {"boom", "boom", "none"},
      {"line\nboom", "line\nboom", "inner line feed"},
      {"\n", "", "only a line feed"},
      {"", "", "empty"},
      {long_text, long_text.substr(0, 1023), "longer than 1023"},
      {feed_at_1023, std::string(1022, 'b'), "line feed as the 1023rd byte"},
      {feed_after_1023, std::string(1023, 'b'), "line feed past 1023"},
      {std::string(1023, 'd'), std::string(1023, 'd'), "exactly 1023"},
      {std::string(1022, 'd') + "\n", std::string(1022, 'd'), "1023 ending in a line feed"},
  };
  for (const row& r : rows) {
    // All rows run within one test, so the runtime state has to be reset and the console enabled
    // again before each halt.
    test::reset_runtime_state();
    test::enable_serial_console();
    test::halt_result result =
        test::run_until_halt([&] { halt_with_format("%s", r.text.c_str()); });
    EXPECT_TRUE(result.halted) << r.name;
    EXPECT_EQ(result.serial, halt_on_serial(r.message)) << r.name;
    // The buffer has to hold the same stripped message after the halt, apart from whatever the
    // serial output adds around it.
    EXPECT_EQ(std::string(halt_format_buffer), r.message) << r.name;
  }
}

TEST_F(format_halt, formats_its_arguments) {
  test::enable_serial_console();
  // Ends in a 3-byte character, so a wide string is checked as the last argument after 64-bit and
  // 32-bit ones.
  const u16 name[] = {'k', 'e', 'r', 0x20ac, 0};
  test::halt_result result = test::run_until_halt(
      [&] { halt_with_format("Failed to accept %#llx-%#llx (%d) %ls\n", 0x1000ull, 0x2000ull, -5, name); });
  EXPECT_TRUE(result.halted);
  EXPECT_EQ(result.serial, halt_on_serial("Failed to accept 0x1000-0x2000 (-5) ker\xE2\x82\xAC"));
}

TEST_F(format_halt, drops_a_partial_character_at_the_end) {
  test::enable_serial_console();
  // 1021 bytes, then a 3-byte character that would need bytes 1021-1023:
  // it does not fit with the terminator, so the text keeps 1021 bytes.
  const u16 euro_unit[] = {0x20ac, 0};
  // 1021 + 3 bytes is 1024, one more than the 1023 that a message can hold.
  std::string head(1021, 'e');
  test::halt_result result =
      test::run_until_halt([&] { halt_with_format("%s%ls", head.c_str(), euro_unit); });
  EXPECT_TRUE(result.halted);
  EXPECT_EQ(result.serial, halt_on_serial(head));
}

}  // namespace
}  // namespace boot
