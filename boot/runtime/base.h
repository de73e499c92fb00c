// Basic types and build-wide attributes shared by every file of the image.
//
// The same sources build twice: freestanding for the boot image (BOOT_TARGET
// defined) and as an ordinary library for the host tests. Only the headers the
// compiler itself provides in a freestanding build are used here.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#if defined(BOOT_TARGET)
// Every symbol of the image is internal to it: the linker then resolves all
// references PC-relative and no GOT or PLT entry (nor a dynamic relocation)
// can appear in the position-independent image.
#pragma GCC visibility push(hidden)
#endif

namespace boot {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;

// A physical address. Every stage runs on an identity map, so an address read
// from a boot record is also the pointer to its bytes.
template <typename T>
inline T* phys_to_ptr(u64 address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}
template <typename T>
inline u64 ptr_to_phys(const T* pointer) {
  return static_cast<u64>(reinterpret_cast<uintptr_t>(pointer));
}

// A value rounded down or up to a multiple of `unit`, a power of two. Up
// wraps to 0 (modulo 2^64) when the multiple lies beyond the top.
constexpr u64 align_down(u64 value, u64 unit) { return value & ~(unit - 1); }
constexpr u64 align_up(u64 value, u64 unit) { return (value + unit - 1) & ~(unit - 1); }
constexpr u64 min_u64(u64 a, u64 b) { return a < b ? a : b; }
constexpr u64 max_u64(u64 a, u64 b) { return a > b ? a : b; }

// Unaligned little-endian loads and stores: boot records are byte-packed and
// may sit at any address. The compiler turns these into plain moves.
inline u16 load_u16(const void* p) { u16 v; __builtin_memcpy(&v, p, 2); return v; }
inline u32 load_u32(const void* p) { u32 v; __builtin_memcpy(&v, p, 4); return v; }
inline u64 load_u64(const void* p) { u64 v; __builtin_memcpy(&v, p, 8); return v; }
inline void store_u16(void* p, u16 v) { __builtin_memcpy(p, &v, 2); }
inline void store_u32(void* p, u32 v) { __builtin_memcpy(p, &v, 4); }
inline void store_u64(void* p, u64 v) { __builtin_memcpy(p, &v, 8); }

}  // namespace boot

// Where a global lives in the image. The entry code and the confidential-guest
// preparation write some globals before the zero-initialised area is cleared
// in the moved image; those must live in the initialised data, which the move
// copies. A few words sit directly above the boot stack. The host build has
// no such layout.
#if defined(BOOT_TARGET)
#define BOOT_INIT_DATA __attribute__((section(".data.boot")))
#define BOOT_STACK_WORD __attribute__((section(".bss.head_words")))
#else
#define BOOT_INIT_DATA
#define BOOT_STACK_WORD
#endif
