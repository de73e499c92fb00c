// Memory acceptance: the firmware's unaccepted-memory table, acceptance of
// the parts of a range that are still unaccepted, and acceptance itself.
//
// In TDX and SEV-SNP guests the firmware may leave memory unaccepted; the
// guest must accept (TDX) or validate (SEV-SNP) it before its first use. The
// table lists such memory in units of bytes_per_bit bytes; accepting a run of
// units clears their bits, so the table the kernel receives lists only what
// is still unaccepted. On any other machine there is no table and nothing to
// accept.
#pragma once

#include "boot/firmware/firmware_tables.h"
#include "boot/runtime/base.h"

namespace boot {

// The EFI configuration table listing unaccepted memory in units of
// bytes_per_bit bytes from first_address; bit i set = unit i unaccepted.
struct unaccepted_bitmap_table {
  u32 format_version;
  u32 bytes_per_bit;
  u64 first_address;
  u64 bitmap_bytes;
  // bitmap_bytes bytes of bits follow (unaccepted_bits).
};
static_assert(offsetof(unaccepted_bitmap_table, format_version) == 0x00);
static_assert(offsetof(unaccepted_bitmap_table, bytes_per_bit) == 0x04);
static_assert(offsetof(unaccepted_bitmap_table, first_address) == 0x08);
static_assert(offsetof(unaccepted_bitmap_table, bitmap_bytes) == 0x10);
static_assert(sizeof(unaccepted_bitmap_table) == 0x18);

inline u8* unaccepted_bits(unaccepted_bitmap_table* table) {
  return reinterpret_cast<u8*>(table) + sizeof(unaccepted_bitmap_table);
}

// The bytes `table` covers from first_address (bitmap_bytes x 8 x unit):
// false when it has no unit or that span runs past the top of the address
// space, since such a table cannot say which memory is still unaccepted.
bool unaccepted_table_span(const unaccepted_bitmap_table& table, u64* span);

// Bits [first, end) of a table: bit i stands for the unit at
// unaccepted_unit_address; empty when first >= end.
struct unaccepted_units {
  u64 first;
  u64 end;

  bool empty() const { return first >= end; }
};

// Where unit `index` of `table` starts.
inline u64 unaccepted_unit_address(const unaccepted_bitmap_table& table, u64 index) {
  return table.first_address + index * table.bytes_per_bit;
}

// The units of `table`, which covers `span` bytes (unaccepted_table_span),
// that [start, end) reaches inside that span: every unit holding a byte of it
// (touched), or only the units it fills wholly (filled).
unaccepted_units unaccepted_units_touched(const unaccepted_bitmap_table& table, u64 span, u64 start, u64 end);
unaccepted_units unaccepted_units_filled(const unaccepted_bitmap_table& table, u64 span, u64 start, u64 end);

// Sets bits [first, end) of the table's bitmap (units still unaccepted),
// touching no byte past its bitmap_bytes.
void mark_unaccepted_units(unaccepted_bitmap_table* table, u64 first, u64 end);

// The table in use; null when there is none.
extern unaccepted_bitmap_table* active_accept_bitmap;

// Finds the table through the block's firmware information and makes it
// active_accept_bitmap: true when there is one.
bool locate_unaccepted_table();

// Accepts the still-unaccepted units of [start, start + size) and clears
// their bits; nothing when there is no table.
void accept_pending_range(u64 start, u64 size);

// Accepts [start, end) on a TDX or SEV-SNP guest; never returns when that is
// impossible.
void accept_guest_memory(u64 start, u64 end);

// Accepts [start, end) through TDG.MEM.PAGE.ACCEPT, the largest aligned page
// size first: false when the module refuses a 4 KiB page or the range is not
// made of whole 4 KiB pages.
bool tdx_accept_range(u64 start, u64 end);

// The cached result of accept_guest_memory's TDX signature test.
extern u8 tdx_probe_done;
extern u8 tdx_guest_flag;

}  // namespace boot
