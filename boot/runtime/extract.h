// Payload extraction (zstd frame -> ELF LOAD segments placed and relocated)
// and the bump heap that gives it working memory.
#pragma once

#include "boot/runtime/build_constants.h"
#include "boot/runtime/elf64.h"

namespace boot {

using unpack_failure_handler = void (*)(const char* message);

// What an extraction ends with: whether the kernel is placed and relocated
// and, when it is, its entry point's offset from the output. A failure
// carries no offset (0); nothing jumps into a kernel that failed.
struct unpack_result {
  bool unpacked = false;
  u64 entry_offset = 0;

  friend bool operator==(const unpack_result&, const unpack_result&) = default;
};
inline constexpr unpack_result unpack_failed{};
constexpr unpack_result unpacked_at(u64 entry_offset) { return {true, entry_offset}; }

// Unpacks the image's payload into `output` (2 MiB aligned, identity-mapped,
// large enough for the unpacked data and the kernel's run size), places the
// LOAD segments and relocates them for `virtual_base`. Fails after reporting
// through `on_failure`: a broken frame, or a kernel inside a sound frame that
// is no ELF image, whose headers point outside the unpacked data, whose entry
// point lies outside its executable segments, or whose relocations name
// sites outside the kernel. A handler that halts (the direct road's) makes
// every failure a halt.
unpack_result unpack_and_relocate_kernel(u64 output, u64 virtual_base, unpack_failure_handler on_failure);

// Which way the frame may be unpacked: `any` decodes straight into place
// when the kernel and the room beyond the unpacked data allow it (the same
// bytes, relocations and messages), `whole_frame` always decompresses the
// frame in one call and moves the segments.
enum class unpack_road { any, whole_frame };

// The same over an explicit payload description (what the image build fixed).
unpack_result unpack_payload(const payload_constants& payload, u64 output, u64 virtual_base,
                             unpack_failure_handler on_failure, unpack_road road = unpack_road::any);

// Passes the message for a zstd error result (its low 32 bits, the negated
// error code) to the handler; returns -1.
int report_zstd_failure(u32 error_result, unpack_failure_handler on_failure);

inline constexpr u64 bump_heap_bytes = 0x30000;
extern u8 bump_heap_area[bump_heap_bytes];
extern u64 bump_heap_start;
extern u64 bump_heap_end;
extern u64 bump_heap_next;
extern int bump_heap_live;

void* bump_heap_alloc(int size);
void bump_heap_release(void* block);
// Points the heap at bump_heap_area (what the direct route does before the
// placement code runs).
void bump_heap_setup();

}  // namespace boot
