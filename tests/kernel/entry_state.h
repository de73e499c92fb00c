// What the test kernel's entry code records before it changes anything, and
// the fixed numbers that the entry code and the C++ part share. Included by
// entry.S and kernel_main.cpp.
#pragma once

// Physical address the kernel is linked for, and the virtual address of
// physical 0 in the kernel's mapping: the kernel is linked to run at
// 0xffffffff81000000.
#define KERNEL_LINK_ADDRESS 0x1000000
#define KERNEL_VIRTUAL_MAP_BASE 0xffffffff80000000

// Offsets inside kernel_entry_state.
#define ENTRY_PHYS_BASE 0x00  // physical address of the kernel's first byte
#define ENTRY_VIRT_BASE 0x08  // virtual address the kernel runs at
#define ENTRY_BLOCK 0x10      // RSI at entry: the boot parameter block
#define ENTRY_CR3 0x18
#define ENTRY_CR4 0x20
#define ENTRY_RFLAGS 0x28
#define ENTRY_IDTR 0x30       // SIDT image: u16 limit, u64 base
#define ENTRY_GDTR 0x40       // SGDT image: u16 limit, u64 base
#define ENTRY_RSP 0x50        // the stack the kernel was handed (never used)
#define ENTRY_TSC 0x58        // time-stamp counter at the first instruction
#define ENTRY_EFER 0x60       // the extended feature register (NX enable)
#define ENTRY_STATE_SIZE 0x68

// Where the test loader leaves the time-stamp counter it read just before
// its jump (0 when it had none): with the two, a boot's cost in the image is
// entry_tsc - loader_tsc, in instructions under QEMU's -icount.
#define LOADER_TSC_ADDRESS 0x500

// One record per relocation probe, filled by collect_reloc_probes.
#define PROBE_SITE 0x00       // running address of the relocated field
#define PROBE_VALUE 0x08      // what the field yields, widened to 64 bits
#define PROBE_EXPECTED 0x10   // what a correct relocation gives
#define PROBE_KIND 0x18
#define PROBE_RECORD_SIZE 0x20
#define PROBE_KIND_DATA64 1   // 64-bit word in the initialised data
#define PROBE_KIND_DATA32S 2  // sign-extended 32-bit word in the initialised data
#define PROBE_KIND_CODE32S 3  // sign-extended 32-bit immediate in the code
#define PROBE_KIND_CODE64 4   // 64-bit immediate in the code
#define PROBE_KIND_LOAD32S 5  // load through a sign-extended 32-bit displacement
#define PROBE_CAPACITY 64

#define KERNEL_CS 0x08
#define KERNEL_DS 0x10

#if !defined(__ASSEMBLER__)
#include "boot/runtime/base.h"

namespace boot::test_kernel {

struct __attribute__((packed)) descriptor_register {
  u16 limit;
  u64 base;
};

struct __attribute__((packed)) entry_state {
  u64 phys_base;
  u64 virt_base;
  u64 block;
  u64 cr3;
  u64 cr4;
  u64 rflags;
  descriptor_register idtr;
  u8 pad_3a[6];
  descriptor_register gdtr;
  u8 pad_4a[6];
  u64 rsp;
  u64 tsc;
  u64 efer;
};
static_assert(sizeof(entry_state) == ENTRY_STATE_SIZE);
static_assert(offsetof(entry_state, tsc) == ENTRY_TSC);
static_assert(offsetof(entry_state, phys_base) == ENTRY_PHYS_BASE);
static_assert(offsetof(entry_state, virt_base) == ENTRY_VIRT_BASE);
static_assert(offsetof(entry_state, block) == ENTRY_BLOCK);
static_assert(offsetof(entry_state, cr3) == ENTRY_CR3);
static_assert(offsetof(entry_state, cr4) == ENTRY_CR4);
static_assert(offsetof(entry_state, rflags) == ENTRY_RFLAGS);
static_assert(offsetof(entry_state, idtr) == ENTRY_IDTR);
static_assert(offsetof(entry_state, gdtr) == ENTRY_GDTR);
static_assert(offsetof(entry_state, rsp) == ENTRY_RSP);
static_assert(offsetof(entry_state, efer) == ENTRY_EFER);

struct probe_record {
  u64 site;
  u64 value;
  u64 expected;
  u64 kind;
};
static_assert(sizeof(probe_record) == PROBE_RECORD_SIZE);
static_assert(offsetof(probe_record, site) == PROBE_SITE);
static_assert(offsetof(probe_record, value) == PROBE_VALUE);
static_assert(offsetof(probe_record, expected) == PROBE_EXPECTED);
static_assert(offsetof(probe_record, kind) == PROBE_KIND);

}  // namespace boot::test_kernel
#endif
