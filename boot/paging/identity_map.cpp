#include "boot/paging/identity_map.h"

#include "boot/confidential/guest_prep.h"
#include "boot/confidential/page_state.h"
#include "boot/confidential/sev.h"
#include "boot/paging/paging_levels.h"
#include "boot/runtime/cmdline.h"
#include "boot/runtime/console.h"
#include "boot/runtime/errors.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/machine.h"
#include "boot/runtime/phys_memory.h"
#include "boot/runtime/records.h"
#include "boot/runtime/string_lib.h"

namespace boot {

namespace paging = x86::paging;
namespace pte = x86::pte;

ident_mapping_info boot_ident_map;
page_pool boot_page_pool;
u64 ident_top_table;

u64 image_span_bytes() {
  return page_table_area_address() + page_table_area_bytes + paging::page_4k_bytes - image_run_address();
}

namespace {

constexpr int table_entries = paging::table_entries;
constexpr u64 cache_line_bytes = 64;

const char mapping_failed_message[] = "Error: kernel_ident_mapping_init() failed\n";

u64* table_at(u64 address) { return phys_to_ptr<u64>(address); }

// The table an entry points to.
u64 entry_table(u64 entry) { return align_down(entry & phys_addr_mask, paging::page_4k_bytes); }

int index_of(u64 address, u32 shift) { return static_cast<int>((address >> shift) & paging::index_mask); }

// The end of the piece of [address, end) that lies in the same step-sized
// block as address.
u64 piece_end(u64 address, u64 step, u64 end) {
  const u64 next = align_down(address, step) + step;
  return next == 0 || next > end ? end : next;
}

void fill_pd(const ident_mapping_info* info, u64 pd, u64 a, u64 e) {
  u64* table = table_at(pd);
  for (u64 step = align_down(a, paging::page_2m_bytes); step < e; step += paging::page_2m_bytes) {
    u64& entry = table[index_of(step, paging::pd_shift)];
    if ((entry & (pte::present | pte::page_size | pte::global)) != 0) continue;
    entry = (step - info->offset) | info->leaf_flags;
    if (step + paging::page_2m_bytes < step) break;
  }
}

int fill_pdpt(ident_mapping_info* info, u64 pdpt, u64 a, u64 e) {
  u64* table = table_at(pdpt);
  for (u64 next; a < e; a = next) {
    next = piece_end(a, paging::page_1g_bytes, e);
    u64& entry = table[index_of(a, paging::pdpt_shift)];
    if ((entry & pte::page_size) != 0) continue;
    if (info->use_1g_pages && (entry & pte::present) == 0 && (a & (paging::page_1g_bytes - 1)) == 0 &&
        (next & (paging::page_1g_bytes - 1)) == 0) {
      entry = (a - info->offset) | info->leaf_flags;
      continue;
    }
    if ((entry & pte::present) != 0) {
      fill_pd(info, entry_table(entry), a, next);
      continue;
    }
    const u64 page = info->alloc_page(info->context);
    if (page == 0) return error_no_memory;
    fill_pd(info, page, a, next);
    entry = page | info->table_flags;
  }
  return 0;
}

using table_filler = int (*)(ident_mapping_info* info, u64 table, u64 a, u64 e);

// A PML4 or PML5 table (entries of 1 << shift bytes): each piece of [a, e)
// goes on in the lower table its entry points to, or in a new one from the
// pool, which the entry then points to with the upper-level mark.
template <u32 shift, table_filler fill_lower>
int fill_upper_level(ident_mapping_info* info, u64 table_address, u64 a, u64 e) {
  u64* table = table_at(table_address);
  for (u64 next; a < e; a = next) {
    next = piece_end(a, u64{1} << shift, e);
    u64& entry = table[index_of(a, shift)];
    if ((entry & pte::present) != 0) {
      if (fill_lower(info, entry_table(entry), a, next) != 0) return error_no_memory;
      continue;
    }
    const u64 page = info->alloc_page(info->context);
    if (page == 0) return error_no_memory;
    if (fill_lower(info, page, a, next) != 0) return error_no_memory;
    entry = page | info->table_flags | pte_upper_level_mark;
  }
  return 0;
}

int fill_pml4(ident_mapping_info* info, u64 pml4, u64 a, u64 e) {
  return fill_upper_level<paging::pml4_shift, fill_pdpt>(info, pml4, a, e);
}

int fill_pml5(ident_mapping_info* info, u64 pml5, u64 a, u64 e) {
  return fill_upper_level<paging::pml5_shift, fill_pml4>(info, pml5, a, e);
}

// Post-order release: the tables below an entry go before the table that
// holds it. level 1 is a page table, 2 a page directory, up to 5.
void release_below(ident_mapping_info* info, u64 table, int level) {
  if (level <= 1) return;
  const u64* entries = table_at(table);
  for (int i = 0; i < table_entries; ++i) {
    const u64 entry = entries[i];
    if ((entry & pte::present) == 0) continue;
    // At the page-directory-pointer and page-directory levels a page-size
    // entry is a leaf, not a table.
    if (level <= 3 && (entry & pte::page_size) != 0) continue;
    const u64 child = entry_table(entry);
    release_below(info, child, level - 1);
    info->free_page(child, info->context);
  }
}

// The entry of the page directory that covers address.
u64* pd_entry_of(u64 address) {
  u64 table = ident_top_table;
  if (five_level_active != 0) table = entry_table(table_at(table)[index_of(address, paging::pml5_shift)]);
  table = entry_table(table_at(table)[index_of(address, paging::pml4_shift)]);
  table = entry_table(table_at(table)[index_of(address, paging::pdpt_shift)]);
  return &table_at(table)[index_of(address, paging::pd_shift)];
}

}  // namespace

u64 pool_alloc_page(void* context) {
  page_pool* pool = static_cast<page_pool*>(context);
  if (pool->used >= pool->size) return 0;
  const u64 page = pool->base + pool->used;
  pool->used += paging::page_4k_bytes;
  return page;
}

int kernel_ident_mapping_init(ident_mapping_info* info, u64 top, u64 start, u64 end) {
  const u64 a = start + info->offset;
  const u64 e = end + info->offset;
  if (info->table_flags == 0) info->table_flags = page_table_flags | enc_bit_mask;
  if (a >= e) return 0;
  if (five_level_active != 0) return fill_pml5(info, top, a, e);
  return fill_pml4(info, top, a, e);
}

void identity_map_range(u64 start, u64 end) {
  start = align_down(start, paging::page_2m_bytes);
  end = align_up(end, paging::page_2m_bytes);
  if (start >= end) return;
  if (kernel_ident_mapping_init(&boot_ident_map, ident_top_table, start, end) != 0)
    halt_with_message(mapping_failed_message);
}

namespace {

// Makes the 4 KiB page holding address have the bits of set and lack those
// of clear, splitting its 2 MiB page first when needed: 0, or error_no_memory
// when no page was left for the split (nothing changed then).
int change_page_bits(u64 address, u64 set, u64 clear) {
  // Touch the page first: when it is not mapped yet, the page fault this
  // read raises makes the handler map its 2 MiB, so the walk below finds a
  // page-directory entry.
  (void)*phys_to_ptr<const volatile u64>(address);

  u64* pd_entry = pd_entry_of(address);
  u64* entry;
  if ((*pd_entry & pte::page_size) != 0) {
    const u64 page = boot_ident_map.alloc_page(boot_ident_map.context);
    if (page == 0) return error_no_memory;
    u64* small = table_at(page);
    const u64 base = align_down(address, paging::page_2m_bytes);
    const u64 flags = boot_ident_map.leaf_flags & ~pte::page_size;
    for (int i = 0; i < table_entries; ++i) small[i] = (base + u64(i) * paging::page_4k_bytes) | flags;
    *pd_entry = page | boot_ident_map.table_flags;
    hw::write_cr3(ident_top_table);
    entry = &small[index_of(address, paging::pt_shift)];
  } else {
    entry = &table_at(entry_table(*pd_entry))[index_of(address, paging::pt_shift)];
  }

  const u64 page_address = align_down(address, paging::page_4k_bytes);
  if (((set | clear) & enc_bit_mask) != 0) {
    hw::memory_fence();
    for (u64 line = 0; line < paging::page_4k_bytes; line += cache_line_bytes)
      hw::cache_flush_line(phys_to_ptr<const volatile u8>(page_address + line));
    if (clear != 0) snp_page_to_shared(page_address);
  }

  *entry = (*entry | set) & ~clear;

  if ((set & enc_bit_mask) != 0) snp_page_to_private(page_address);

  hw::write_cr3(ident_top_table);
  return 0;
}

}  // namespace

int decrypt_boot_page(u64 address) { return change_page_bits(address, 0, enc_bit_mask); }
int encrypt_boot_page(u64 address) { return change_page_bits(address, enc_bit_mask, 0); }
int unmap_boot_page(u64 address) { return change_page_bits(address, 0, pte::present); }

void ident_map_release(ident_mapping_info* info, u64 top) {
  if (info->free_page == nullptr) return;
  release_below(info, top, five_level_active != 0 ? 5 : 4);
  info->free_page(top, info->context);
}

void prepare_identity_map(handoff_block* block) {
  boot_ident_map = ident_mapping_info{};
  boot_ident_map.alloc_page = pool_alloc_page;
  boot_ident_map.context = &boot_page_pool;
  boot_ident_map.leaf_flags = page_leaf_flags | enc_bit_mask;
  boot_ident_map.table_flags = page_table_flags | enc_bit_mask;
  phys_addr_mask &= ~enc_bit_mask;
  boot_page_pool.used = 0;

  ident_top_table = align_down(hw::read_cr3() & phys_addr_mask, paging::page_4k_bytes);

  // The tables of head32_entry start at the first page of the area: when
  // they are in force (directly, or below a level-5 table put on top of
  // them) they stay, and only the pages behind them form the pool.
  const u64 area = page_table_area_address();
  u64 pml4 = ident_top_table;
  // A level-5 table of the image's own lies in its page-table area, which
  // the loader maps with the image. A loader's own level-5 table need not be
  // mapped at all, and its entry 0 cannot lead to the image's tables, so it
  // is not read: reading it would fault before any pool exists.
  if (five_level_active != 0) {
    if (ident_top_table >= area && ident_top_table < area + page_table_area_bytes + paging::page_4k_bytes)
      pml4 = entry_table(table_at(ident_top_table)[0]);
    else
      pml4 = 0;
  }
  if (pml4 == area) {
    boot_page_pool.base = area + head32_table_pages * paging::page_4k_bytes;
    boot_page_pool.size = (page_table_area_pages - head32_table_pages) * paging::page_4k_bytes;
    memset(phys_to_ptr<void>(boot_page_pool.base), 0, boot_page_pool.size);
  } else {
    boot_page_pool.base = area;
    boot_page_pool.size = page_table_area_bytes;
    memset(phys_to_ptr<void>(boot_page_pool.base), 0, boot_page_pool.size);
    ident_top_table = pool_alloc_page(&boot_page_pool);
  }

  const u64 image = image_run_address();
  identity_map_range(image, image + image_span_bytes());

  current_handoff_block = block;
  const u64 block_address = ptr_to_phys(block);
  identity_map_range(block_address, block_address + sizeof(handoff_block));

  // No command line (address 0) maps the first 2 MiB.
  const u64 cmdline = boot_command_line_address();
  identity_map_range(cmdline, cmdline + 2048);

  // The C-bit check inside runs while the old tables are still in force, as
  // it must: it compares memory written through them with what the new
  // tables show.
  sev_map_cc_pages(ident_top_table);

  // The loader's tables need not map the boot records, and a record that
  // faults while they are in force could never be served: the page-fault
  // handler maps into these tables. So switch first and walk the chain on
  // them; a record not yet mapped then faults in through the handler, and
  // the explicit mapping below widens it to the whole record.
  hw::write_cr3(ident_top_table);
  walk_handoff_records(*block, [](const handoff_record& record) {
    const u64 address = ptr_to_phys(&record);
    identity_map_range(address, address + sizeof(handoff_record) + record.payload_bytes);
    return true;
  });

  report_snp_unsupported();
}

}  // namespace boot
