#include "boot/runtime/records.h"

#include "boot/runtime/string_lib.h"

namespace boot {

namespace {

struct min_payload_entry {
  u32 kind;
  u32 bytes;
};

// The payload bytes a reader touches in each kind it interprets: the array
// address of kind 4 and the window table of kind 10 lie after 16 unread
// bytes, kind 7 holds one u32, and kinds 0x80000000 and 3 carry their fixed
// records.
constexpr min_payload_entry min_payload_table[] = {
    {handoff_record_kind::firmware_tables, firmware_tables_array_offset + 8},
    {handoff_record_kind::placement_windows, placement_windows_size_offset + 8},
    {handoff_record_kind::cc_blob_pointer, 4},
    {handoff_record_kind::external_data, sizeof(external_data_ref)},
    {handoff_record_kind::pci_rom, sizeof(pci_rom_record)},
};

}  // namespace

u32 handoff_record_min_payload(u32 kind) {
  for (const min_payload_entry& entry : min_payload_table) {
    if (entry.kind == kind) return entry.bytes;
  }
  return 0;
}

const handoff_record* find_handoff_record(const handoff_block& block, u32 kind) {
  const handoff_record* found = nullptr;
  walk_handoff_records(block, [&](const handoff_record& record) {
    if (record.kind != kind) return true;
    // Only the first record of a kind decides; a short one is no record.
    if (record.payload_bytes >= handoff_record_min_payload(kind)) found = &record;
    return false;
  });
  return found;
}

u64 handoff_chain_unreachable_link(const handoff_block& block) {
  u64 next = block.header_copy.record_chain;
  u32 visited = 0;
  walk_handoff_records(block, [&](const handoff_record& record) {
    next = record.next_addr;
    return ++visited < handoff_record_walk_limit;
  });
  return visited < handoff_record_walk_limit ? next : 0;
}

bool append_handoff_record(handoff_block& block, handoff_record* record, handoff_record** tail) {
  handoff_record* last = tail != nullptr ? *tail : nullptr;
  if (last == nullptr) {
    u64 last_address = 0;
    walk_handoff_records(block, [&](const handoff_record& visited) {
      last_address = ptr_to_phys(&visited);
      return true;
    });
    // A walk that stopped on its limit, or before a record it may not read,
    // found no tail: the chain goes on past where it ended.
    if (last_address == 0) {
      if (block.header_copy.record_chain != 0) return false;
    } else {
      last = phys_to_ptr<handoff_record>(last_address);
      if (last->next_addr != 0) return false;
    }
  }
  record->next_addr = 0;
  if (last == nullptr) {
    block.header_copy.record_chain = ptr_to_phys(record);
  } else {
    last->next_addr = ptr_to_phys(record);
  }
  if (tail != nullptr) *tail = record;
  return true;
}

#define BOOT_KEEP(field) \
  keep_range { offsetof(handoff_block, field), sizeof(handoff_block::field) }

// The fields of a block that survive a scrub, in the order they are copied.
const keep_range handoff_keep_list[handoff_keep_count] = {
    BOOT_KEEP(display),
    BOOT_KEEP(kept_area_a),
    BOOT_KEEP(kept_area_b),
    BOOT_KEEP(gsic_regs),
    BOOT_KEEP(kept_area_c),
    BOOT_KEEP(kept_area_d),
    BOOT_KEEP(kept_area_e),
    BOOT_KEEP(kept_area_f),
    BOOT_KEEP(uefi),
    BOOT_KEEP(high_mem_kib),
    BOOT_KEEP(entry_scratch),
    BOOT_KEEP(e820_used),
    BOOT_KEEP(edd_used),
    BOOT_KEEP(mbr_id_count),
    BOOT_KEEP(mbr_disk_ids),
    BOOT_KEEP(uefi_sb_state),
    BOOT_KEEP(header_copy),
    BOOT_KEEP(e820_map),
    BOOT_KEEP(edd_drives),
    BOOT_KEEP(cc_blob_phys),
};

#undef BOOT_KEEP

void scrub_handoff_block(handoff_block& block, u8* scratch) {
  if (block.dirty_marker == 0) return;
  u8* bytes = reinterpret_cast<u8*>(&block);
  memset(scratch, 0, sizeof(handoff_block));
  for (const keep_range& range : handoff_keep_list) {
    memcpy(scratch + range.offset, bytes + range.offset, range.length);
  }
  memcpy(bytes, scratch, sizeof(handoff_block));
}

}  // namespace boot
