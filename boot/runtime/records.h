// Chained boot records hanging off loader_header.record_chain, the block
// scrub with its keep list, and the image-information block for loaders.
#pragma once

#include "boot/runtime/cpu_features.h"
#include "boot/runtime/handoff.h"

namespace boot {

struct __attribute__((packed)) handoff_record {
  u64 next_addr;
  u32 kind;
  u32 payload_bytes;
  u8 payload[];
};
static_assert(sizeof(handoff_record) == 16);
static_assert(offsetof(handoff_record, next_addr) == 0x00);
static_assert(offsetof(handoff_record, kind) == 0x08);
static_assert(offsetof(handoff_record, payload_bytes) == 0x0c);
static_assert(offsetof(handoff_record, payload) == 0x10);

namespace handoff_record_kind {
inline constexpr u32 e820_overflow = 1;
inline constexpr u32 pci_rom = 3;
inline constexpr u32 firmware_tables = 4;
inline constexpr u32 apple_props_blob = 5;
inline constexpr u32 cc_blob_pointer = 7;
inline constexpr u32 placement_windows = 10;
inline constexpr u32 external_data = 0x80000000u;
}  // namespace handoff_record_kind

struct __attribute__((packed)) pci_rom_record {
  u16 vendor;
  u16 devid;
  u8 reserved[4];
  u64 rom_bytes;
  u64 segment_number;
  u64 bus_number;
  u64 device_number;
  u64 function_number;
  u8 rom_image[];
};
static_assert(sizeof(pci_rom_record) == 0x30);
static_assert(offsetof(pci_rom_record, vendor) == 0x00);
static_assert(offsetof(pci_rom_record, devid) == 0x02);
static_assert(offsetof(pci_rom_record, rom_bytes) == 0x08);
static_assert(offsetof(pci_rom_record, segment_number) == 0x10);
static_assert(offsetof(pci_rom_record, bus_number) == 0x18);
static_assert(offsetof(pci_rom_record, device_number) == 0x20);
static_assert(offsetof(pci_rom_record, function_number) == 0x28);
static_assert(offsetof(pci_rom_record, rom_image) == 0x30);

struct __attribute__((packed)) placement_window {
  u64 start;
  u64 size;
};
static_assert(sizeof(placement_window) == 16);
static_assert(offsetof(placement_window, start) == 0);
static_assert(offsetof(placement_window, size) == 8);

struct __attribute__((packed)) external_data_ref {
  u32 inner_kind;
  u32 reserved;
  u64 data_bytes;
  u64 data_addr;
};
static_assert(sizeof(external_data_ref) == 24);
static_assert(offsetof(external_data_ref, inner_kind) == 0x00);
static_assert(offsetof(external_data_ref, reserved) == 0x04);
static_assert(offsetof(external_data_ref, data_bytes) == 0x08);
static_assert(offsetof(external_data_ref, data_addr) == 0x10);

// Payload offsets read from records of kinds 4 and 10.
inline constexpr u32 firmware_tables_array_offset = 0x10;
inline constexpr u32 placement_windows_table_offset = 0x10;
inline constexpr u32 placement_windows_size_offset = 0x18;

// Shortest payload each kind needs before its fields can be read; a record
// shorter than that counts as absent.
u32 handoff_record_min_payload(u32 kind);

// Upper bound on the records one walk visits: far above any real chain, so a
// chain that loops back on itself ends instead of hanging the boot.
inline constexpr u32 handoff_record_walk_limit = 4096;

// Walks the chain of `block` from loader_header.record_chain, calling
// visit(const handoff_record&) for each record in chain order until it
// returns false, the chain ends, or the walk limit is reached. A record that
// does not lie wholly below `limit` ends the chain there, unvisited, as if
// the link to it were 0: no page table can map it, and reading it would
// fault where no fault can be served.
template <typename Visit>
void walk_handoff_records_below(const handoff_block& block, u64 limit, Visit&& visit) {
  u64 address = block.header_copy.record_chain;
  for (u32 visited = 0; address != 0 && visited < handoff_record_walk_limit; ++visited) {
    // The header before it is read, the payload once its length is known.
    if (address >= limit || limit - address < sizeof(handoff_record)) return;
    const handoff_record& record = *phys_to_ptr<const handoff_record>(address);
    if (limit - address - sizeof(handoff_record) < record.payload_bytes) return;
    if (!visit(record)) return;
    address = record.next_addr;
  }
}

// The walk every reader of the chain goes through: below reach_limit() (the
// processor's physical-address limit, or the 4 GiB that mixed mode maps).
template <typename Visit>
void walk_handoff_records(const handoff_block& block, Visit&& visit) {
  walk_handoff_records_below(block, reach_limit(), visit);
}

// Where the chain's reachable part ends: the address of the first record
// the walk may not read (one not wholly below reach_limit()), or 0 when the
// chain ends with a null link or on the walk limit.
u64 handoff_chain_unreachable_link(const handoff_block& block);

// The first record of `kind` in the chain, or null when there is none or
// when that first one is too short for its kind (readers of one kind stop at
// its first record).
const handoff_record* find_handoff_record(const handoff_block& block, u32 kind);

// Appends `record` at the chain's tail and ends the chain there (its
// next_addr becomes 0). `tail`, when not null, caches the last record for
// writers that append several in a row: a cached tail is linked to directly
// and the cache then names `record`; with no cached tail the chain is walked
// from its head. Returns false, leaving the chain and the cache as they were,
// when the walk ends without finding the tail: on its limit (a looping
// chain), or before a record beyond reach_limit().
bool append_handoff_record(handoff_block& block, handoff_record* record, handoff_record** tail);

struct keep_range {
  u32 offset;
  u32 length;
};
static_assert(sizeof(keep_range) == 8);

inline constexpr int handoff_keep_count = 20;
extern const keep_range handoff_keep_list[handoff_keep_count];

// Clears every byte of a block that a loader did not zero, except the kept
// ranges; does nothing when dirty_marker is 0. `scratch` is a 4 KiB page.
void scrub_handoff_block(handoff_block& block, u8* scratch);

struct __attribute__((packed)) image_info_block {
  char magic[4];
  u32 fixed_bytes;
  u32 total_bytes;
  u32 max_record_kind;
};
static_assert(sizeof(image_info_block) == 16);
static_assert(offsetof(image_info_block, magic) == 0x0);
static_assert(offsetof(image_info_block, fixed_bytes) == 0x4);
static_assert(offsetof(image_info_block, total_bytes) == 0x8);
static_assert(offsetof(image_info_block, max_record_kind) == 0xc);

inline constexpr image_info_block image_info_block_value = {
    {'V', 'k', 'N', 'e'}, 0x10, 0x10, 0x8000000a};

}  // namespace boot
