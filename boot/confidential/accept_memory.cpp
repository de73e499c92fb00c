#include "boot/confidential/accept_memory.h"

#include "boot/confidential/page_state.h"
#include "boot/confidential/tdx.h"
#include "boot/runtime/bitmap.h"
#include "boot/runtime/console.h"
#include "boot/runtime/format.h"
#include "boot/runtime/handoff.h"
#include "boot/firmware/efi_guids.h"

namespace boot {

unaccepted_bitmap_table* active_accept_bitmap = nullptr;
u8 tdx_probe_done = 0;
u8 tdx_guest_flag = 0;

namespace {

using x86::paging::page_1g_bytes;
using x86::paging::page_2m_bytes;
using x86::paging::page_4k_bytes;

// TDG.MEM.PAGE.ACCEPT of one page: level 0 = 4 KiB, 1 = 2 MiB, 2 = 1 GiB.
bool tdx_accept_page(u64 address, u64 level) {
  tdx_call_args args{};
  args.rcx = address | level;
  return tdx_module_call(tdx_leaf_mem_page_accept, &args) == 0;
}

// The bitmap as the bit-map routines see it (whole 64-bit words) plus, when
// its length is not a multiple of 8, the last few bytes held in a local word:
// no search or change reads or writes a byte past the table.
struct bitmap_view {
  u64* words;
  u64 word_bits;  // bits held in whole words
  u8* tail;       // the remaining bytes
  u64 tail_bytes;
  u64 tail_word;

  bitmap_view(u8* bits, u64 bytes)
      : words(reinterpret_cast<u64*>(bits)),
        word_bits((bytes / 8) * 64),
        tail(bits + (bytes / 8) * 8),
        tail_bytes(bytes % 8),
        tail_word(0) {
    for (u64 i = 0; i < tail_bytes; ++i) tail_word |= u64{tail[i]} << (8 * i);
  }

  // The first bit at or after from and below stop that is set (or clear).
  u64 next(u64 stop, u64 from, bool set) const {
    const u64 word_stop = stop < word_bits ? stop : word_bits;
    if (from < word_stop) {
      const u64 found = set ? bits_next_set(words, word_stop, from) : bits_next_clear(words, word_stop, from);
      if (found < word_stop) return found;
      from = word_stop;
    }
    if (from >= stop) return stop;
    // Only bits of the tail word are left: stop - word_bits < 64.
    const u64 value = set ? tail_word : ~tail_word;
    const u64 found = bits_next_set(&value, stop - word_bits, from - word_bits);
    return word_bits + found;
  }

  // Sets or clears bits [first, end), in pieces that the 32-bit bit indices
  // of the bit-map routines can name.
  void change(u64 first, u64 end, bool set) {
    const auto apply = set ? bits_set_range : bits_clear_range;
    const u64 word_end = end < word_bits ? end : word_bits;
    while (first < word_end) {
      const u64 left = word_end - first;
      const u32 count = left < 0x80000000u ? static_cast<u32>(left) : 0x80000000u;
      apply(words + first / 64, static_cast<u32>(first % 64), count);
      first += count;
    }
    if (first >= end) return;
    apply(&tail_word, static_cast<u32>(first - word_bits), static_cast<u32>(end - first));
    for (u64 i = 0; i < tail_bytes; ++i) tail[i] = static_cast<u8>(tail_word >> (8 * i));
  }
};

// [start, end) cut to the `span` bytes the table covers, as offsets from its
// first address: false when nothing of it is inside.
bool covered_offsets(const unaccepted_bitmap_table& table, u64 span, u64 start, u64 end, u64* low, u64* high) {
  const u64 base = table.first_address;
  if (end <= base) return false;
  *low = start > base ? start - base : 0;
  *high = end - base < span ? end - base : span;
  return *low < *high;
}

u64 units_below(u64 offset, u64 unit) { return offset / unit; }
u64 units_above(u64 offset, u64 unit) { return offset / unit + (offset % unit != 0 ? 1 : 0); }

}  // namespace

unaccepted_units unaccepted_units_touched(const unaccepted_bitmap_table& table, u64 span, u64 start, u64 end) {
  u64 low = 0, high = 0;
  if (!covered_offsets(table, span, start, end, &low, &high)) return {0, 0};
  return {units_below(low, table.bytes_per_bit), units_above(high, table.bytes_per_bit)};
}

unaccepted_units unaccepted_units_filled(const unaccepted_bitmap_table& table, u64 span, u64 start, u64 end) {
  u64 low = 0, high = 0;
  if (!covered_offsets(table, span, start, end, &low, &high)) return {0, 0};
  return {units_above(low, table.bytes_per_bit), units_below(high, table.bytes_per_bit)};
}

bool unaccepted_table_span(const unaccepted_bitmap_table& table, u64* span) {
  const u64 unit = table.bytes_per_bit;
  if (unit == 0 || table.bitmap_bytes > ~u64{0} / 8) return false;
  if (__builtin_mul_overflow(table.bitmap_bytes * 8, unit, span)) return false;
  return *span <= ~u64{0} - table.first_address;
}

void mark_unaccepted_units(unaccepted_bitmap_table* table, u64 first, u64 end) {
  bitmap_view(unaccepted_bits(table), table->bitmap_bytes).change(first, end, true);
}

bool tdx_accept_range(u64 start, u64 end) {
  while (start < end) {
    const u64 len = end - start;
    u64 accepted;
    if (start % page_1g_bytes == 0 && len >= page_1g_bytes) {
      if (tdx_accept_page(start, 2))
        accepted = page_1g_bytes;
      else if (tdx_accept_page(start, 1))
        accepted = page_2m_bytes;
      else if (tdx_accept_page(start, 0))
        accepted = page_4k_bytes;
      else
        return false;
    } else if (start % page_2m_bytes == 0 && len >= page_2m_bytes) {
      if (tdx_accept_page(start, 1))
        accepted = page_2m_bytes;
      else if (tdx_accept_page(start, 0))
        accepted = page_4k_bytes;
      else
        return false;
    } else if (start % page_4k_bytes == 0 && len >= page_4k_bytes) {
      if (!tdx_accept_page(start, 0)) return false;
      accepted = page_4k_bytes;
    } else {
      return false;
    }
    start += accepted;
  }
  return true;
}

void accept_guest_memory(u64 start, u64 end) {
  if (tdx_probe_done == 0) {
    tdx_guest_flag = tdx_signature_present() ? 1 : 0;
    tdx_probe_done = 1;
  }
  if (tdx_guest_flag != 0) {
    if (!tdx_accept_range(start, end)) halt_with_format("TDX: Failed to accept memory\n");
    return;
  }
  if (snp_active()) {
    snp_accept_range(start, end);
    return;
  }
  halt_with_message("Cannot accept memory: unknown platform\n");
}

bool locate_unaccepted_table() {
  const handoff_block& block = *current_handoff_block;
  if (uefi_firmware_kind(block.uefi) == firmware_kind_none) return false;

  u64 tables = 0;
  u32 count = 0;
  if (bp_config_tables(block, &tables, &count) != 0) {
    print_warning("EFI config table not found.");
    return false;
  }
  const u64 found = bp_find_config_table(block, tables, count, unaccepted_bitmap_table_guid);
  if (found == 0) return false;

  auto* table = phys_to_ptr<unaccepted_bitmap_table>(found);
  if (table->format_version != 1) halt_with_message("Unknown version of unaccepted memory table\n");
  active_accept_bitmap = table;
  return true;
}

void accept_pending_range(u64 start, u64 size) {
  unaccepted_bitmap_table* table = active_accept_bitmap;
  if (table == nullptr) return;

  // Skipping an unusable table would hand the kernel memory nobody
  // accepted, so the boot stops.
  u64 span = 0;
  if (!unaccepted_table_span(*table, &span)) halt_with_message("Unusable unaccepted memory table\n");

  // A range running past the top of the address space ends there.
  u64 end;
  if (__builtin_add_overflow(start, size, &end)) end = ~u64{0};
  const unaccepted_units units = unaccepted_units_touched(*table, span, start, end);
  if (units.empty()) return;

  bitmap_view bits(unaccepted_bits(table), table->bitmap_bytes);
  const u64 stop = units.end;
  u64 first = units.first;
  for (;;) {
    const u64 s = bits.next(stop, first, true);
    if (s >= stop) return;
    const u64 e = bits.next(stop, s + 1, false);
    accept_guest_memory(unaccepted_unit_address(*table, s), unaccepted_unit_address(*table, e));
    bits.change(s, e, false);
    first = e + 1;
  }
}

}  // namespace boot
