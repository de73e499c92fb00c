// The test loader's small services: COM1 output, the failure exit, byte
// copies on physical addresses, text and number helpers, and the few
// processor instructions it needs. The loader runs with paging off, so a
// physical address below 4 GiB is also its pointer.
#pragma once

#include "boot/runtime/base.h"

namespace boot::test_loader {

// A half-open range [start, end) of physical addresses.
struct span {
  u64 start;
  u64 end;
  u64 size() const { return end - start; }
  bool empty() const { return end <= start; }
};
inline bool overlaps(span a, span b) {
  return !a.empty() && !b.empty() && a.start < b.end && b.start < a.end;
}

inline constexpr u64 four_gib = 0x100000000ull;

// The pointer passes through an empty asm so that the compiler makes no
// assumption about fixed low addresses (it would take 0x500 for a null
// pointer's neighbourhood).
template <typename T>
inline T* at(u64 address) {
  uintptr_t p = static_cast<uintptr_t>(address);
  asm("" : "+r"(p));
  return reinterpret_cast<T*>(p);
}

// COM1 (set up by fixture_serial::init) with a bounded wait per character.
void put_char(char c);
void put_string(const char* text);
void put_text(const char* text, u32 length);
void put_hex(u64 value);  // 0x prefix, lower case, no leading zeros
void put_dec(u32 value);
// One "key=0x...\n" line.
void put_fact_hex(const char* key, u64 value);

// Prints "loader-error: <reason><detail>\n" and ends QEMU with status 67.
[[noreturn]] void fail(const char* reason);
[[noreturn]] void fail(const char* reason, u64 number);
[[noreturn]] void fail(const char* reason, const char* word, u32 word_length);

// Byte copies and fills on physical addresses below 4 GiB; the copy allows
// overlapping ranges.
void copy_bytes(u64 destination, u64 source, u64 count);
void zero_bytes(u64 destination, u64 count);

u32 text_length(const char* text);
bool text_equal(const char* a, u32 a_length, const char* b);
bool text_starts(const char* a, u32 a_length, const char* prefix);
// A number: decimal or 0x-hexadecimal, optionally followed by K, M or G.
bool parse_number(const char* text, u32 length, u64& value);

struct cpuid_result {
  u32 eax, ebx, ecx, edx;
};
cpuid_result cpuid(u32 leaf, u32 subleaf);
u64 read_tsc();

}  // namespace boot::test_loader
