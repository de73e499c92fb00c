// Fixed numbers shared by the test loader's assembly and C++ parts: where it
// puts what it builds in low memory, and the layout of the page from which it
// switches to long mode.
#pragma once

// Low memory, below the firmware's extended data area. The whole area
// [LOW_AREA_START, LOW_AREA_END) belongs to the loader's output.
#define LOW_AREA_START 0x10000
#define BLOCK_ADDRESS 0x10000        // the handoff_block (4 KiB)
#define CMDLINE_ADDRESS 0x11000      // the kernel command line, NUL-terminated
#define CMDLINE_CAPACITY 0x8000      // bytes, the NUL included
#define RECORDS_ADDRESS 0x19000      // the record chain and the window table
#define RECORDS_CAPACITY 0x3000
#define KERNEL_STUB_PAGE 0x1f000     // long-mode switch page of kernel mode
#define PAGE_POOL_ADDRESS 0x20000    // page tables of the 64-bit entries
#define PAGE_POOL_PAGES 64
#define LOW_AREA_END 0x60000

// The boot-cost benchmark reads the time-stamp counter the loader took just
// before its jump here (u64).
#define TSC_STAMP_ADDRESS 0x500

// Selectors of the loader's own descriptor table, which is also the table in
// force when it enters a 32-bit entry.
#define LOADER_CODE32 0x10
#define LOADER_DATA 0x18
#define LOADER_TSS 0x20

// The long-mode switch page: the code at offset 0, its parameters at
// STUB_PARAMS, the stack growing down from the end of the page. The page's
// own descriptor table holds null, 64-bit code (0x08), 32-bit code (0x10)
// and data (0x18).
#define STUB_CODE64 0x08
#define STUB_PARAMS 0x800
#define STUB_GDT 0x800               // 4 descriptors
#define STUB_GDT_POINTER 0x822       // u16 limit, u32 base
#define STUB_CR3 0x828
#define STUB_CR4 0x82c
#define STUB_ENTRY 0x830             // u64
#define STUB_BLOCK 0x838             // u64
#define STUB_PARAMS_END 0x840
