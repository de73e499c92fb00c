// Payload extraction (zstd frame -> ELF LOAD segments placed and relocated)
// and the bump heap that gives it working memory.
#pragma once

#include "boot/runtime/build_constants.h"

namespace boot {

using unpack_failure_handler = void (*)(const char* message);

// The ELF64 records the extraction reads from the unpacked kernel.
struct elf64_header {
  u8 e_ident[16];
  u16 e_type;
  u16 e_machine;
  u32 e_version;
  u64 e_entry;
  u64 e_phoff;
  u64 e_shoff;
  u32 e_flags;
  u16 e_ehsize;
  u16 e_phentsize;
  u16 e_phnum;
  u16 e_shentsize;
  u16 e_shnum;
  u16 e_shstrndx;
};
static_assert(sizeof(elf64_header) == 64);
static_assert(offsetof(elf64_header, e_type) == 0x10);
static_assert(offsetof(elf64_header, e_machine) == 0x12);
static_assert(offsetof(elf64_header, e_version) == 0x14);
static_assert(offsetof(elf64_header, e_entry) == 0x18);
static_assert(offsetof(elf64_header, e_phoff) == 0x20);
static_assert(offsetof(elf64_header, e_shoff) == 0x28);
static_assert(offsetof(elf64_header, e_flags) == 0x30);
static_assert(offsetof(elf64_header, e_ehsize) == 0x34);
static_assert(offsetof(elf64_header, e_phentsize) == 0x36);
static_assert(offsetof(elf64_header, e_phnum) == 0x38);
static_assert(offsetof(elf64_header, e_shentsize) == 0x3a);
static_assert(offsetof(elf64_header, e_shnum) == 0x3c);
static_assert(offsetof(elf64_header, e_shstrndx) == 0x3e);

struct elf64_program_header {
  u32 p_type;
  u32 p_flags;
  u64 p_offset;
  u64 p_vaddr;
  u64 p_paddr;
  u64 p_filesz;
  u64 p_memsz;
  u64 p_align;
};
static_assert(sizeof(elf64_program_header) == 56);
static_assert(offsetof(elf64_program_header, p_flags) == 0x04);
static_assert(offsetof(elf64_program_header, p_offset) == 0x08);
static_assert(offsetof(elf64_program_header, p_vaddr) == 0x10);
static_assert(offsetof(elf64_program_header, p_paddr) == 0x18);
static_assert(offsetof(elf64_program_header, p_filesz) == 0x20);
static_assert(offsetof(elf64_program_header, p_memsz) == 0x28);
static_assert(offsetof(elf64_program_header, p_align) == 0x30);

inline constexpr u32 elf_segment_load = 1;  // PT_LOAD

// Unpacks the image's payload into `output` (2 MiB aligned, identity-mapped,
// large enough for the unpacked data and the kernel's run size), places the
// LOAD segments and relocates them for `virtual_base`. Returns the entry
// offset from `output`, or all ones after a failure reported through
// `on_failure`.
u64 unpack_and_relocate_kernel(u64 output, u64 virtual_base, unpack_failure_handler on_failure);

// The same over an explicit payload description (what the image build fixed).
u64 unpack_payload(const payload_constants& payload, u64 output, u64 virtual_base,
                   unpack_failure_handler on_failure);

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
