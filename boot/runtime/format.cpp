#include "boot/runtime/format.h"

#include "boot/runtime/console.h"
#include "boot/runtime/string_lib.h"
#include "boot/runtime/utf.h"

namespace boot {

char halt_format_buffer[halt_format_buffer_bytes];

namespace {

// Longest digit string of a 64-bit value in any base printed: 22 octal
// digits (decimal needs 20, hexadecimal 16). The extra leading 0 of '#'
// octal is added as a count, not stored here.
constexpr int digit_buffer_bytes = 22;

// Precision of a string conversion without an explicit one.
constexpr u64 unlimited_precision = 0x7fffffff;

constexpr char hex_digits[] = "0123456789ABCDEF";

// The output under construction. pos counts every byte the full output
// would have; only those below size are stored.
struct output {
  char* buffer;
  u64 size;
  u64 pos;

  void put(char c) {
    if (pos < size) buffer[pos] = c;
    ++pos;
  }

  void pad(s64 count) {
    for (; count > 0; --count) put(' ');
  }

  // One UTF-8 character of k bytes: stored whole, with room left for the
  // terminator, or not at all, so the stored text never ends in a partial
  // character.
  void put_character(const u8* bytes, int k) {
    if (k == 1) {
      put(static_cast<char>(bytes[0]));
      return;
    }
    if (pos + k < size) {
      for (int i = 0; i < k; ++i) buffer[pos + i] = static_cast<char>(bytes[i]);
    } else if (pos < size) {
      buffer[pos] = 0;
    }
    pos += k;
  }
};

enum flag_bits : unsigned {
  flag_left = 1,
  flag_plus = 2,
  flag_space = 4,
  flag_alternate = 8,
  flag_zero = 16,
};

enum length_kind { length_none, length_hh, length_h, length_l, length_ll };

struct conversion_spec {
  unsigned flags;
  s64 width;
  s64 precision;  // negative: absent
};

// The character starting at s[0] (not the 0 unit); the unit after it is
// read only after a high surrogate.
utf16_character next_utf16_character(const u16* s) {
  return utf16_character_of(s[0], is_high_surrogate(s[0]) ? s[1] : 0);
}

// Right-justified or left-justified padding around a string of n bytes.
void pad_before(output& out, const conversion_spec& spec, u64 n) {
  if (!(spec.flags & flag_left)) out.pad(spec.width - static_cast<s64>(n));
}
void pad_after(output& out, const conversion_spec& spec, u64 n) {
  if (spec.flags & flag_left) out.pad(spec.width - static_cast<s64>(n));
}

// A UTF-16 string converted to UTF-8. The precision bounds the output bytes
// and never splits a character; a high surrogate needs room for the four
// bytes of a pair even when it turns out to stand alone.
void emit_utf16_string(output& out, const conversion_spec& spec, const u16* s, u64 limit) {
  u64 n = 0;
  for (const u16* p = s; *p != 0;) {
    utf16_character c = next_utf16_character(p);
    u64 needed = is_high_surrogate(*p) ? 4 : static_cast<u64>(c.bytes);
    if (n + needed > limit) break;
    n += c.bytes;
    p += c.units;
  }

  pad_before(out, spec, n);
  u64 emitted = 0;
  for (const u16* p = s; emitted < n;) {
    utf16_character c = next_utf16_character(p);
    u8 bytes[4];
    encode_utf8(c, bytes);
    out.put_character(bytes, static_cast<int>(c.bytes));
    emitted += c.bytes;
    p += c.units;
  }
  pad_after(out, spec, n);
}

void emit_byte_string(output& out, const conversion_spec& spec, const char* s, u64 limit) {
  u64 n = strnlen(s, limit);
  pad_before(out, spec, n);
  for (u64 i = 0; i < n; ++i) out.put(s[i]);
  pad_after(out, spec, n);
}

// Digits of value in the buffer ending at end; returns where they start.
// A value of 0 has no digits.
char* decimal_digits(char* end, u64 value) {
  unsigned q0 = static_cast<unsigned>(value & 0xffff);
  unsigned q1 = static_cast<unsigned>((value >> 16) & 0xffff);
  unsigned q2 = static_cast<unsigned>((value >> 32) & 0xffff);
  unsigned q3 = static_cast<unsigned>(value >> 48);

  // Base-10000 groups, each carrying its quotient into the next. The
  // weights are the base-10000 digits of 2^16, 2^32 and 2^48; no group
  // exceeds 1125521004, within the exact range of emit_low_four_digits.
  unsigned carry = emit_low_four_digits(end, q0 + 5536 * q1 + 7296 * q2 + 656 * q3);
  carry = emit_low_four_digits(end - 4, carry + 6 * q1 + 9496 * q2 + 7671 * q3);
  carry = emit_low_four_digits(end - 8, carry + 42 * q2 + 4749 * q3);
  carry = emit_low_four_digits(end - 12, carry + 281 * q3);
  emit_four_digits(end - 16, carry);

  char* start = end - 20;
  while (start < end && *start == '0') ++start;
  return start;
}

char* power_of_two_digits(char* end, u64 value, int shift, bool lower_case) {
  u64 mask = (u64{1} << shift) - 1;
  char* start = end;
  while (value != 0) {
    char digit = hex_digits[value & mask];
    if (lower_case) digit = static_cast<char>(digit | 0x20);
    *--start = digit;
    value >>= shift;
  }
  return start;
}

void emit_number(output& out, const conversion_spec& spec, char conversion, u64 magnitude,
                 char sign) {
  char digit_buffer[digit_buffer_bytes];
  char* end = digit_buffer + digit_buffer_bytes;
  char* start;
  switch (conversion) {
    case 'o':
      start = power_of_two_digits(end, magnitude, 3, false);
      break;
    case 'x':
    case 'p':
      start = power_of_two_digits(end, magnitude, 4, true);
      break;
    case 'X':
      start = power_of_two_digits(end, magnitude, 4, false);
      break;
    default:
      start = decimal_digits(end, magnitude);
      break;
  }
  s64 digits = end - start;

  s64 count = spec.precision < 0 ? 1 : spec.precision;
  if (count < digits) count = digits;

  bool alternate = spec.flags & flag_alternate;
  if (alternate && conversion == 'o' && count == digits) ++count;
  const char* prefix = nullptr;
  if (alternate && count > 0) {
    if (conversion == 'x' || conversion == 'p') prefix = "0x";
    if (conversion == 'X') prefix = "0X";
  }

  s64 fixed = (sign ? 1 : 0) + (prefix ? 2 : 0);
  if ((spec.flags & flag_zero) && spec.width - fixed > count) count = spec.width - fixed;

  s64 padding = spec.width - fixed - count;
  if (!(spec.flags & flag_left)) out.pad(padding);
  if (sign) out.put(sign);
  if (prefix) {
    out.put(prefix[0]);
    out.put(prefix[1]);
  }
  for (s64 i = digits; i < count; ++i) out.put('0');
  for (char* p = start; p < end; ++p) out.put(*p);
  if (spec.flags & flag_left) out.pad(padding);
}

}  // namespace

void emit_four_digits(char* end, unsigned value) {
  for (int i = 0; i < 4; ++i) {
    // value / 10 for value below 16384.
    unsigned quotient = (value * 0xccd) >> 15;
    *--end = static_cast<char>('0' + (value - quotient * 10));
    value = quotient;
  }
}

// Exact for value below 1128862040, which covers every group of the decimal
// conversion.
unsigned emit_low_four_digits(char* end, unsigned value) {
  unsigned quotient = static_cast<unsigned>((static_cast<u64>(value) * 0x346dc5d7) >> 43);
  emit_four_digits(end, value - quotient * 10000);
  return quotient;
}

int read_width_field(const char** format, va_list* args) {
  const char* p = *format;
  if (*p == '*') {
    *format = p + 1;
    return va_arg(*args, int);
  }
  // Accumulated with wrap-around, as an int held in unsigned arithmetic.
  unsigned value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<unsigned>(*p - '0');
    ++p;
  }
  *format = p;
  return static_cast<int>(value);
}

int vsnprintf(char* buffer, u64 size, const char* format, va_list args) {
  output out{buffer, size, 0};
  va_list ap;
  va_copy(ap, args);

  const char* f = format;
  while (*f != 0) {
    if (*f != '%') {
      out.put(*f++);
      continue;
    }
    ++f;
    if (*f == '%') {
      out.put('%');
      ++f;
      continue;
    }

    conversion_spec spec{0, 0, -1};
    for (;; ++f) {
      if (*f == '-') spec.flags |= flag_left;
      else if (*f == '+') spec.flags |= flag_plus;
      else if (*f == ' ') spec.flags |= flag_space;
      else if (*f == '#') spec.flags |= flag_alternate;
      else if (*f == '0') spec.flags |= flag_zero;
      else break;
    }

    spec.width = read_width_field(&f, &ap);
    if (spec.width < 0) {
      spec.flags |= flag_left;
      spec.width = -spec.width;
    }
    if (*f == '.') {
      ++f;
      spec.precision = read_width_field(&f, &ap);
    }
    if (spec.flags & flag_left) spec.flags &= ~flag_zero;
    if (spec.precision >= 0) spec.flags &= ~flag_zero;

    length_kind length = length_none;
    if (*f == 'h') {
      ++f;
      length = length_h;
      if (*f == 'h') {
        ++f;
        length = length_hh;
      }
    } else if (*f == 'l') {
      ++f;
      length = length_l;
      if (*f == 'l') {
        ++f;
        length = length_ll;
      }
    }
    bool wide = length == length_l || length == length_ll;

    char conversion = *f;
    switch (conversion) {
      case 'c': {
        int value = va_arg(ap, int);
        if (wide) {
          u16 unit[2] = {static_cast<u16>(value), 0};
          emit_utf16_string(out, spec, unit, unlimited_precision);
        } else {
          pad_before(out, spec, 1);
          out.put(static_cast<char>(value));
          pad_after(out, spec, 1);
        }
        break;
      }
      case 's': {
        const void* pointer = va_arg(ap, const void*);
        u64 limit = spec.precision < 0 ? unlimited_precision : static_cast<u64>(spec.precision);
        if (pointer == nullptr) {
          emit_byte_string(out, spec, limit < 6 ? "" : "(null)", unlimited_precision);
        } else if (wide) {
          emit_utf16_string(out, spec, static_cast<const u16*>(pointer), limit);
        } else {
          emit_byte_string(out, spec, static_cast<const char*>(pointer), limit);
        }
        break;
      }
      case 'd':
      case 'i': {
        s64 value;
        switch (length) {
          case length_hh: value = static_cast<s8>(va_arg(ap, int)); break;
          case length_h: value = static_cast<s16>(va_arg(ap, int)); break;
          case length_none: value = va_arg(ap, int); break;
          default: value = va_arg(ap, long long); break;
        }
        u64 magnitude = static_cast<u64>(value);
        char sign = 0;
        if (value < 0) {
          sign = '-';
          magnitude = 0 - magnitude;
        } else if (spec.flags & flag_plus) {
          sign = '+';
        } else if (spec.flags & flag_space) {
          sign = ' ';
        }
        emit_number(out, spec, conversion, magnitude, sign);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        u64 value;
        switch (length) {
          case length_hh: value = static_cast<u8>(va_arg(ap, unsigned)); break;
          case length_h: value = static_cast<u16>(va_arg(ap, unsigned)); break;
          case length_none: value = va_arg(ap, unsigned); break;
          default: value = va_arg(ap, unsigned long long); break;
        }
        emit_number(out, spec, conversion, value, 0);
        break;
      }
      case 'p': {
        u64 value = ptr_to_phys(va_arg(ap, const void*));
        if (spec.precision < 0) spec.precision = 16;
        emit_number(out, spec, conversion, value, 0);
        break;
      }
      default:
        // Not a conversion this printer knows: the output ends here.
        goto done;
    }
    ++f;
  }

done:
  va_end(ap);
  if (size > 0) buffer[out.pos < size ? out.pos : size - 1] = 0;
  return static_cast<int>(out.pos);
}

int snprintf(char* buffer, u64 size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

void halt_with_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(halt_format_buffer, halt_format_buffer_bytes, format, args);
  va_end(args);

  int stored = n < halt_format_buffer_bytes - 1 ? n : halt_format_buffer_bytes - 1;
  // halt_with_message frames the text with its own line feeds.
  if (stored > 0 && halt_format_buffer[stored - 1] == '\n') halt_format_buffer[stored - 1] = 0;
  halt_with_message(halt_format_buffer);
}

}  // namespace boot
