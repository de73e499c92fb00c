// The direct-boot identity map (virtual = physical) and its page pool.
//
// prepare_identity_map builds the decompressor's own page tables right after
// the image has moved itself, taking every table page from the image's
// page-table area. From then on the page-fault handler adds 2 MiB mappings
// on demand through kernel_ident_mapping_init, and the confidential-guest
// code maps ranges and changes single 4 KiB pages through the seam of
// page_attributes.h, which this map provides. The kernel is entered on these
// tables.
//
// Table pages are reached through their physical addresses, which the
// identity map makes valid pointers.
#pragma once

#include "boot/confidential/page_attributes.h"
#include "boot/runtime/page_table_area.h"
#include "boot/runtime/base.h"
#include "boot/runtime/x86_arch.h"
#include "boot/runtime/errors.h"

namespace boot {

struct handoff_block;

// The parameter record of one map.
struct ident_mapping_info {
  // One zeroed 4 KiB table page, or 0 when none is left.
  u64 (*alloc_page)(void* context);
  // Takes a page back; only ident_map_release uses it.
  void (*free_page)(u64 page, void* context);
  void* context;
  // Flags of every 2 MiB (or 1 GiB) leaf entry created.
  u64 leaf_flags;
  // Added to a range to form the table indexes and subtracted again for the
  // physical address of a leaf; 0 for an identity map.
  u64 offset;
  // Allow 1 GiB leaf entries.
  bool use_1g_pages;
  // Flags of every entry created that points to a lower table; 0 means
  // page_table_flags OR enc_bit_mask (filled in on first use).
  u64 table_flags;
};
static_assert(sizeof(ident_mapping_info) == 56);
static_assert(offsetof(ident_mapping_info, alloc_page) == 0);
static_assert(offsetof(ident_mapping_info, free_page) == 8);
static_assert(offsetof(ident_mapping_info, context) == 16);
static_assert(offsetof(ident_mapping_info, leaf_flags) == 24);
static_assert(offsetof(ident_mapping_info, offset) == 32);
static_assert(offsetof(ident_mapping_info, use_1g_pages) == 40);
static_assert(offsetof(ident_mapping_info, table_flags) == 48);

// The pages [base, base + size) handed out in 4 KiB steps; used counts the
// bytes given away.
struct page_pool {
  u64 base;
  u64 size;
  u64 used;
};
static_assert(sizeof(page_pool) == 24);
static_assert(offsetof(page_pool, base) == 0);
static_assert(offsetof(page_pool, size) == 8);
static_assert(offsetof(page_pool, used) == 16);

// Entry bits. Present, writable, accessed and dirty for entries that point to
// a lower table; the same plus page size and global for 2 MiB leaves.
inline constexpr u64 page_table_flags =
    x86::pte::present | x86::pte::writable | x86::pte::accessed | x86::pte::dirty;
inline constexpr u64 page_leaf_flags = page_table_flags | x86::pte::page_size | x86::pte::global;
static_assert(page_table_flags == 0x63 && page_leaf_flags == 0x1e3);
// Set in every PML5 and PML4 entry created; one of the bits left to
// software, ignored by the processor.
inline constexpr u64 pte_upper_level_mark = u64{1} << 58;
static_assert((pte_upper_level_mark & x86::pte::software_bits) == pte_upper_level_mark);

// The map of the direct-boot road and its pool. Zero until
// prepare_identity_map runs.
extern ident_mapping_info boot_ident_map;
extern page_pool boot_page_pool;
// Physical address of the top-level table (PML4, or PML5 with 5-level
// paging).
extern u64 ident_top_table;

// Bytes from the image's first byte (image_run_address) to the end of the
// spare top-level page behind the page-table area (page_table_area_address;
// both in phys_memory.h): image_span, fixed by the image build.
u64 image_span_bytes();

// Builds the map (image, block, command line, every boot record and the
// confidential-guest pages) and loads it into CR3. block is the
// handoff_block; it becomes current_handoff_block. Halts with
// "Error: kernel_ident_mapping_init() failed\n" when the pool runs out.
void prepare_identity_map(handoff_block* block);

// Maps [start, end) in whole 2 MiB steps below top, never changing an entry
// that exists: 0, or error_no_memory when info->alloc_page returned 0 (pages
// taken before the failure stay taken).
int kernel_ident_mapping_init(ident_mapping_info* info, u64 top, u64 start, u64 end);

// The page allocator of boot_ident_map; context is its page_pool. Pages are
// not cleared here: the pool is cleared once, when the map is prepared.
u64 pool_alloc_page(void* context);

// Hands every table page below top, lowest level first, and then top itself
// to info->free_page. Not used on the boot path.
void ident_map_release(ident_mapping_info* info, u64 top);

}  // namespace boot
