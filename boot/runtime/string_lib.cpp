#include "boot/runtime/string_lib.h"

#include "boot/runtime/console.h"

namespace boot {

namespace {

// Hides a loop's pointer from the optimiser, so that a plain copy, fill or
// scan loop is never recognised as an idiom and replaced by a call to the
// C routine of the same name: in the image that would be this very function
// (endless recursion), and on the host a libc memcpy over overlapping bytes.
template <typename T>
inline void keep_loop(T*& pointer) {
  asm("" : "+r"(pointer));
}

inline u64 address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Runs at least this long go to the string instructions in the image: below
// it their start-up costs more than a loop of word moves saves.
constexpr u64 string_instruction_bytes = 256;

// Copies n bytes from the lowest address up: whole words, then the n mod 8
// remaining bytes. Correct whenever dst does not lie inside (src, src + n),
// since every word is read before any later one is written.
void copy_upwards(u8* dst, const u8* src, u64 n) {
  u64 words = n / 8;
  u64 bytes = n % 8;
#if defined(BOOT_TARGET)
  // Every entry path leaves the direction flag clear.
  if (n >= string_instruction_bytes) {
    asm volatile("rep movsq" : "+D"(dst), "+S"(src), "+c"(words) : : "memory");
    asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(bytes) : : "memory");
    return;
  }
#endif
  for (; words != 0; --words) {
    store_u64(dst, load_u64(src));
    dst += 8;
    src += 8;
    keep_loop(dst);
  }
  for (; bytes != 0; --bytes) {
    *dst++ = *src++;
    keep_loop(dst);
  }
}

// Copies n bytes from the last one down to the first: correct when dst lies
// above src inside the source. The n mod 8 top bytes go first, then whole
// words downwards: each word is read before the store below it can reach it.
void copy_downwards(u8* dst, const u8* src, u64 n) {
  dst += n;
  src += n;
  for (u64 bytes = n % 8; bytes != 0; --bytes) {
    *--dst = *--src;
    keep_loop(dst);
  }
  for (u64 words = n / 8; words != 0; --words) {
    dst -= 8;
    src -= 8;
    store_u64(dst, load_u64(src));
    keep_loop(dst);
  }
}

// Stores `words` copies of `pattern` from p upwards.
void fill_words(u8* p, u64 pattern, u64 words) {
#if defined(BOOT_TARGET)
  if (words >= string_instruction_bytes / 8) {
    asm volatile("rep stosq" : "+D"(p), "+c"(words) : "a"(pattern) : "memory");
    return;
  }
#endif
  for (; words != 0; --words) {
    store_u64(p, pattern);
    p += 8;
    keep_loop(p);
  }
}

// True when dst lies above src and inside the n source bytes: the one
// overlap an upward copy would spoil.
inline bool dst_inside_source(const void* dst, const void* src, u64 n) {
  return address_of(dst) > address_of(src) && address_of(dst) - address_of(src) < n;
}

// Value of a hexadecimal digit, or not_a_digit for any other byte: no base
// reaches it, so any other byte ends every digit scan, whatever the base.
constexpr unsigned not_a_digit = ~0u;
inline unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return not_a_digit;
}

// Resolves the base and skips a "0x" prefix where one applies; returns the
// first digit. In base 0 the prefix counts only when a hexadecimal digit
// follows it; a leading '0' otherwise selects octal and is itself a digit.
const char* take_prefix(const char* s, unsigned& base) {
  bool zero_x = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (base == 0) {
    if (zero_x && digit_value(s[2]) < 16) {
      base = 16;
      return s + 2;
    }
    base = s[0] == '0' ? 8 : 10;
    return s;
  }
  if (base == 16 && zero_x) return s + 2;
  return s;
}

}  // namespace

void* memcpy(void* dst, const void* src, u64 n) {
  if (dst_inside_source(dst, src, n)) {
    print_warning("Avoiding potentially unsafe overlapping memcpy()!");
    copy_downwards(static_cast<u8*>(dst), static_cast<const u8*>(src), n);
  } else {
    copy_upwards(static_cast<u8*>(dst), static_cast<const u8*>(src), n);
  }
  return dst;
}

void* memmove(void* dst, const void* src, u64 n) {
  if (dst_inside_source(dst, src, n)) {
    copy_downwards(static_cast<u8*>(dst), static_cast<const u8*>(src), n);
  } else {
    copy_upwards(static_cast<u8*>(dst), static_cast<const u8*>(src), n);
  }
  return dst;
}

void* memset(void* dst, int c, u64 n) {
  u8* p = static_cast<u8*>(dst);
  const u8 byte = static_cast<u8>(c);
  if (n < 8) {
    for (; n != 0; --n) {
      *p++ = byte;
      keep_loop(p);
    }
    return dst;
  }
  // The first and the last 8 bytes as one word each, wherever they lie; the
  // aligned words between them (those the two leave out) in one run.
  const u64 pattern = 0x0101010101010101ull * byte;
  u8* end = p + n;
  store_u64(p, pattern);
  store_u64(end - 8, pattern);
  u64 first = (address_of(p) + 8) & ~u64{7};
  u64 last = address_of(end) & ~u64{7};
  if (last > first) fill_words(p + (first - address_of(p)), pattern, (last - first) / 8);
  return dst;
}

int memcmp(const void* a, const void* b, u64 n) {
  if (n == 0) return 0;
#if defined(BOOT_TARGET)
  const u8* pa = static_cast<const u8*>(a);
  const u8* pb = static_cast<const u8*>(b);
  bool differ;
  asm volatile("repe cmpsb"
               : "+S"(pa), "+D"(pb), "+c"(n), "=@ccnz"(differ)
               :
               : "memory");
  return differ ? 1 : 0;
#else
  const u8* pa = static_cast<const u8*>(a);
  const u8* pb = static_cast<const u8*>(b);
  for (; n != 0; --n) {
    if (*pa++ != *pb++) return 1;
  }
  return 0;
#endif
}

int bcmp(const void* a, const void* b, u64 n) { return memcmp(a, b, n); }

u64 strlen(const char* s) {
  const char* p = s;
  while (*p != '\0') {
    ++p;
    keep_loop(p);
  }
  return static_cast<u64>(p - s);
}

u64 strnlen(const char* s, u64 max) {
  u64 length = 0;
  while (length < max && s[length] != '\0') ++length;
  return length;
}

int strcmp(const char* a, const char* b) {
  for (;; ++a, ++b) {
    u8 ca = static_cast<u8>(*a);
    u8 cb = static_cast<u8>(*b);
    if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
    if (ca == 0) return 0;
  }
}

int strncmp(const char* a, const char* b, u64 n) {
  for (; n != 0; --n, ++a, ++b) {
    u8 ca = static_cast<u8>(*a);
    u8 cb = static_cast<u8>(*b);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) break;
  }
  return 0;
}

char* strchr(const char* s, int c) {
  char wanted = static_cast<char>(c);
  for (;; ++s) {
    if (*s == wanted) return const_cast<char*>(s);
    if (*s == '\0') return nullptr;
  }
}

char* strstr(const char* haystack, const char* needle) {
  u64 needle_length = strlen(needle);
  if (needle_length == 0) return const_cast<char*>(haystack);
  // memcmp compares with the byte-compare string instruction in the image.
  for (u64 left = strlen(haystack); left >= needle_length; --left, ++haystack) {
    if (memcmp(haystack, needle, needle_length) == 0) return const_cast<char*>(haystack);
  }
  return nullptr;
}

u64 strtoull(const char* s, char** end, unsigned base) {
  const char* p = take_prefix(s, base);
  u64 value = 0;
  for (unsigned d; (d = digit_value(*p)) < base; ++p) value = value * base + d;
  if (end != nullptr) *end = const_cast<char*>(p);
  return value;
}

s64 strtoll(const char* s, char** end, unsigned base) {
  if (s[0] == '-') return static_cast<s64>(0 - strtoull(s + 1, end, base));
  return static_cast<s64>(strtoull(s, end, base));
}

int parse_u64_strict(const char* text, unsigned base, u64* result) {
  if (text[0] == '+') ++text;
  const char* p = take_prefix(text, base);
  // Up to this value, value * base + digit fits in 64 bits for any base up
  // to 16, so the division is needed only above it.
  constexpr u64 no_overflow_below = (u64{1} << 60) - 1;
  u64 value = 0;
  u64 digits = 0;
  bool overflowed = false;
  for (unsigned d; (d = digit_value(*p)) < base; ++p, ++digits) {
    if (value > no_overflow_below && value > (~u64{0} - d) / base) overflowed = true;
    value = value * base + d;
  }
  if (overflowed) return error_range;
  if (digits == 0) return error_invalid;
  if (*p == '\n') ++p;
  if (*p != '\0') return error_invalid;
  *result = value;
  return 0;
}

}  // namespace boot
