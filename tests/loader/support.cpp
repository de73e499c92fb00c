/*
 * Gives the loader its output, failure exit, byte copies and parsing with no library below it.
 * Text goes out through put_char, which waits a bounded number of polls, so a stuck port can't
 * hang the loader. The fail overloads print one line that way and then leave QEMU. Copies use
 * string instructions on 32-bit physical addresses, and memcpy and memmove are both built on
 * copy_bytes, so both accept overlap.
 */
#include "support.h"

#include "tests/support/fact_lines.h"
#include "tests/support/fixture_serial.h"

// The compiler may turn struct copies and loops into calls to these.
extern "C" {
void* memcpy(void* destination, const void* source, size_t count);
void* memmove(void* destination, const void* source, size_t count);
void* memset(void* destination, int value, size_t count);
int memcmp(const void* a, const void* b, size_t count);
}

namespace boot::test_loader {
namespace {

// QEMU's debug-exit device turns this into status 2 * 0x21 + 1 = 67.
constexpr u8 loader_failure_code = 0x21;
// Polls of the line status before a character goes out regardless.
constexpr u32 serial_polls = 100000;

[[noreturn]] void exit_failure() { fixture_serial::exit_qemu(loader_failure_code); }

}  // namespace

void put_char(char c) { fixture_serial::put(c, serial_polls); }

void put_text(const char* text, u32 length) {
  for (u32 i = 0; i < length; ++i) put_char(text[i]);
}

void put_string(const char* text) { fact_lines::text(put_char, text); }
void put_hex(u64 value) { fact_lines::hex(put_char, value); }
void put_dec(u32 value) { fact_lines::dec(put_char, value); }
void put_fact_hex(const char* key, u64 value) { fact_lines::fact(put_char, key, value); }

void fail(const char* reason) {
  put_string("loader-error: ");
  put_string(reason);
  put_char('\n');
  exit_failure();
}

// The number follows directly, so the reason has to bring its own separator.
void fail(const char* reason, u64 number) {
  put_string("loader-error: ");
  put_string(reason);
  put_hex(number);
  put_char('\n');
  exit_failure();
}

void fail(const char* reason, const char* word, u32 word_length) {
  put_string("loader-error: ");
  put_string(reason);
  put_text(word, word_length);
  put_char('\n');
  exit_failure();
}

void copy_bytes(u64 destination, u64 source, u64 count) {
  if (count == 0 || destination == source) return;
  u32 d = static_cast<u32>(destination);
  u32 s = static_cast<u32>(source);
  u32 n = static_cast<u32>(count);
  // Copying upwards works unless the destination starts inside the source. With s = 0x1000, d =
  // 0x1004 and n = 8 it would overwrite 0x1004 before reading it, so the other branch starts at
  // the last bytes, 0x1007 and 0x100b, and goes down.
  if (d < s || d >= s + n) {
    asm volatile("cld; rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
  } else {
    d += n - 1;
    s += n - 1;
    // Compiled code expects the direction flag clear, so it is cleared again at once.
    asm volatile("std; rep movsb; cld" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
  }
}

void zero_bytes(u64 destination, u64 count) {
  u32 d = static_cast<u32>(destination);
  u32 n = static_cast<u32>(count);
  asm volatile("cld; rep stosb" : "+D"(d), "+c"(n) : "a"(0) : "memory");
}

u32 text_length(const char* text) {
  u32 n = 0;
  while (text[n]) ++n;
  return n;
}

bool text_equal(const char* a, u32 a_length, const char* b) {
  u32 b_length = text_length(b);
  if (a_length != b_length) return false;
  for (u32 i = 0; i < a_length; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

bool text_starts(const char* a, u32 a_length, const char* prefix) {
  u32 p_length = text_length(prefix);
  if (a_length < p_length) return false;
  for (u32 i = 0; i < p_length; ++i)
    if (a[i] != prefix[i]) return false;
  return true;
}

// Leaves value untouched on failure. A suffix is a left shift: 64K is 64 << 10 = 65536.
bool parse_number(const char* text, u32 length, u64& value) {
  if (length == 0) return false;
  u32 shift = 0;
  switch (text[length - 1]) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
  }
  if (shift != 0) --length;
  u64 result = 0;
  u32 i = 0;
  // A bare 0x has length 2, takes the decimal path and is refused at the x.
  if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    for (i = 2; i < length; ++i) {
      char c = text[i];
      u32 digit;
      if (c >= '0' && c <= '9') digit = static_cast<u32>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<u32>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<u32>(c - 'A' + 10);
      else return false;
      if (result >> 60) return false;
      result = (result << 4) | digit;
    }
  } else {
    for (; i < length; ++i) {
      char c = text[i];
      if (c < '0' || c > '9') return false;
      // The limit is the largest value that times 10 still fits in 64 bits. Adding the digit can
      // still wrap, which the check on next catches: 18446744073709551616 gives next = 0.
      if (result > 0x1999999999999999ull) return false;
      u64 next = result * 10 + static_cast<u32>(c - '0');
      if (next < result) return false;
      result = next;
    }
  }
  // With shift 0 the test would shift by 64, which is undefined. For G the number must be below
  // 2^34.
  if (shift != 0 && (result >> (64 - shift)) != 0) return false;
  value = result << shift;
  return true;
}

cpuid_result cpuid(u32 leaf, u32 subleaf) {
  cpuid_result r;
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}

u64 read_tsc() {
  u32 lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (u64{hi} << 32) | lo;
}

}  // namespace boot::test_loader

extern "C" {
void* memcpy(void* destination, const void* source, size_t count) {
  boot::test_loader::copy_bytes(reinterpret_cast<uintptr_t>(destination),
                                reinterpret_cast<uintptr_t>(source), count);
  return destination;
}
void* memmove(void* destination, const void* source, size_t count) {
  boot::test_loader::copy_bytes(reinterpret_cast<uintptr_t>(destination),
                                reinterpret_cast<uintptr_t>(source), count);
  return destination;
}
void* memset(void* destination, int value, size_t count) {
  auto* d = static_cast<volatile unsigned char*>(destination);
  // The volatile destination keeps this loop from becoming a call to memset itself.
  for (size_t i = 0; i < count; ++i) d[i] = static_cast<unsigned char>(value);
  return destination;
}
int memcmp(const void* a, const void* b, size_t count) {
  auto* x = static_cast<const unsigned char*>(a);
  auto* y = static_cast<const unsigned char*>(b);
  // Bytes compare as unsigned, so 0x80 ranks above 0x7f.
  for (size_t i = 0; i < count; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}
}
