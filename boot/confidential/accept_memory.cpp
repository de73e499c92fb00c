#include "boot/confidential/accept_memory.h"

#include "boot/runtime/bitmap.h"
#include "boot/runtime/console.h"
#include "boot/runtime/handoff.h"

namespace boot {

unaccepted_bitmap_table* active_accept_bitmap = nullptr;

bool locate_unaccepted_table() {
  const handoff_block& block = *current_handoff_block;
  if (bp_firmware_kind(block) == firmware_kind_none) return false;

  u64 tables = 0;
  u32 count = 0;
  if (bp_config_tables(block, &tables, &count) != 0) {
    print_warning("EFI config table not found.");
    return false;
  }
  const u64 found = bp_find_config_table(block, tables, count, unaccepted_bitmap_table_guid.first,
                                         unaccepted_bitmap_table_guid.second);
  if (found == 0) return false;

  auto* table = phys_to_ptr<unaccepted_bitmap_table>(found);
  if (table->format_version != 1) halt_with_message("Unknown version of unaccepted memory table\n");
  active_accept_bitmap = table;
  return true;
}

void accept_pending_range(u64 start, u64 size) {
  unaccepted_bitmap_table* table = active_accept_bitmap;
  if (table == nullptr) return;
  const u64 unit = table->bytes_per_bit;
  // A unit of 0 divides nothing into units: such a table records no range,
  // so there is nothing it could ask to accept.
  if (unit == 0) return;

  const u64 end = start + size;
  const u64 base = table->first_address;
  if (end < base) return;
  if (start < base) start = base;

  const u64 span = table->bitmap_bytes * 8 * unit;
  const u64 covered = end - base < span ? end - base : span;
  u64 first = (start - base) / unit;
  const u64 stop = (covered + unit - 1) / unit;

  u64* bits = reinterpret_cast<u64*>(unaccepted_bits(table));
  for (;;) {
    const u64 s = bits_next_set(bits, stop, first);
    if (s >= stop) return;
    const u64 e = bits_next_clear(bits, stop, s + 1);
    accept_guest_memory(base + s * unit, base + e * unit);
    bits_clear_range(bits, static_cast<u32>(s), static_cast<u32>(e - s));
    first = e + 1;
  }
}

void accept_guest_memory(u64, u64) {
  // Non-confidential path only: a machine that is neither a TDX nor an
  // SEV-SNP guest has no way to accept memory. TDX acceptance and SEV-SNP
  // validation are added with the confidential-guest support.
  halt_with_message("Cannot accept memory: unknown platform\n");
}

}  // namespace boot
