#include "boot/decompressor/acpi.h"

#include "boot/runtime/cmdline.h"
#include "boot/runtime/console.h"
#include "boot/runtime/pc_platform.h"
#include "boot/runtime/phys_memory.h"
#include "boot/runtime/string_lib.h"
#include "boot/firmware/efi_guids.h"

namespace boot {

mem_range immovable_regions[immovable_region_capacity];

namespace {

struct __attribute__((packed)) acpi_rsdp {
  char signature[8];
  u8 checksum;
  char oem_id[6];
  u8 revision;
  u32 rsdt_address;
  u32 length;
  u64 xsdt_address;
  u8 extended_checksum;
  u8 reserved[3];
};
static_assert(sizeof(acpi_rsdp) == 36);
static_assert(offsetof(acpi_rsdp, revision) == 15);
static_assert(offsetof(acpi_rsdp, rsdt_address) == 16);
static_assert(offsetof(acpi_rsdp, xsdt_address) == 24);

struct __attribute__((packed)) acpi_table_header {
  char signature[4];
  u32 length;
  u8 revision;
  u8 checksum;
  char oem_id[6];
  char oem_table_id[8];
  u32 oem_revision;
  u32 creator_id;
  u32 creator_revision;
};
static_assert(sizeof(acpi_table_header) == 36);
static_assert(offsetof(acpi_table_header, length) == 4);

struct __attribute__((packed)) srat_subtable {
  u8 type;
  u8 length;
};
static_assert(sizeof(srat_subtable) == 2);

struct __attribute__((packed)) srat_memory_affinity {
  u8 type;
  u8 length;
  u32 proximity_domain;
  u16 reserved_06;
  u64 base_address;
  u64 range_length;
  u32 reserved_18;
  u32 flags;
  u64 reserved_20;
};
static_assert(sizeof(srat_memory_affinity) == 40);
static_assert(offsetof(srat_memory_affinity, base_address) == 8);
static_assert(offsetof(srat_memory_affinity, range_length) == 16);
static_assert(offsetof(srat_memory_affinity, flags) == 28);

// The SRAT's header is followed by 12 reserved bytes before its subtables.
constexpr u64 srat_subtables_offset = 48;
constexpr u8 srat_memory_affinity_type = 1;
constexpr u32 srat_hot_pluggable = 1u << 1;

constexpr u64 rsdp_checksum_bytes = 20;
constexpr u64 rsdp_extended_checksum_bytes = 36;

// The RSDP lies on a 16-byte boundary in the first KiB of the extended BIOS
// data area or in the BIOS read-only area (pc_platform.h).
constexpr u64 ebda_search_bytes = 0x400;
constexpr u64 rsdp_alignment = 16;

// The tables these walks read must lie wholly below 4 GiB: a length that
// reaches past it is taken for a corrupt table, not followed.
constexpr u64 acpi_table_ceiling = u64{1} << 32;

// The configuration tables that may name the RSDP, the ACPI 2.0 one first.
constexpr efi_guid rsdp_table_guids[] = {acpi_20_table_guid, acpi_table_guid};

constexpr int acpi_option_bytes = 10;
constexpr int acpi_rsdp_option_bytes = 19;

template <typename T>
const T* table_at(u64 address) {
  return phys_to_ptr<const T>(address);
}

u8 byte_sum(const u8* bytes, u64 count) {
  u8 sum = 0;
  for (u64 i = 0; i < count; ++i) sum = static_cast<u8>(sum + bytes[i]);
  return sum;
}

bool rsdp_candidate_valid(const u8* candidate) {
  if (strncmp(reinterpret_cast<const char*>(candidate), "RSD PTR ", 8) != 0) return false;
  if (byte_sum(candidate, rsdp_checksum_bytes) != 0) return false;
  const acpi_rsdp* rsdp = reinterpret_cast<const acpi_rsdp*>(candidate);
  if (rsdp->revision > 1 && byte_sum(candidate, rsdp_extended_checksum_bytes) != 0) return false;
  return true;
}

// The first valid RSDP in [start, end) on 16-byte boundaries, or 0.
u64 search_rsdp(u64 start, u64 end) {
  for (u64 address = start; address < end; address += rsdp_alignment) {
    if (rsdp_candidate_valid(low_memory(address))) return address;
  }
  return 0;
}

// The first KiB of the extended BIOS data area, then the BIOS read-only area.
// A pointer of 0 (or into the BIOS data area itself) means no EBDA; so does
// one whose first KiB would not end inside the first MiB (a segment word of
// 0xffff, say), which no real EBDA has and whose search would run past it.
u64 search_bios_areas() {
  u64 ebda = pc::segment_address(load_u16(low_memory(pc::bda_ebda_segment)));
  if (ebda > pc::bios_data_area && ebda + ebda_search_bytes <= pc::low_memory_end) {
    u64 found = search_rsdp(ebda, ebda + ebda_search_bytes);
    if (found != 0) return found;
  }
  return search_rsdp(pc::bios_rom_start, pc::bios_rom_end);
}

bool table_below_ceiling(u64 address, u64 length) {
  return address <= acpi_table_ceiling && length <= acpi_table_ceiling - address;
}

// An RSDP named by "acpi_rsdp=<hex>", or 0.
u64 rsdp_from_command_line() {
  char value[acpi_rsdp_option_bytes];
  int length = lookup_option_value("acpi_rsdp", value, acpi_rsdp_option_bytes);
  if (length < 0) return 0;
  if (length > acpi_rsdp_option_bytes - 1) {
    print_warning("acpi_rsdp= value too long; ignoring");
    return 0;
  }
  u64 address = 0;
  if (parse_u64_strict(value, 16, &address) != 0) return 0;
  return address;
}

// The SRAT among the root table's entries, or 0. `entry_bytes` is 4 for
// the RSDT and 8 for the XSDT.
u64 find_srat(u64 root, u64 entry_bytes) {
  if (root == 0) return 0;
  u32 length = table_at<acpi_table_header>(root)->length;
  if (length < sizeof(acpi_table_header) + entry_bytes || !table_below_ceiling(root, length)) return 0;

  u64 count = (length - sizeof(acpi_table_header)) / entry_bytes;
  const u8* entries = phys_to_ptr<const u8>(root + sizeof(acpi_table_header));
  for (u64 i = 0; i < count; ++i) {
    const u8* entry = entries + i * entry_bytes;
    u64 table = entry_bytes == 8 ? load_u64(entry) : load_u32(entry);
    if (table == 0) continue;
    if (strncmp(table_at<acpi_table_header>(table)->signature, "SRAT", 4) == 0) return table;
  }
  return 0;
}

// Lists the memory ranges of the SRAT that are not hot-pluggable. A table
// that does not hold together ends the walk with no regions at all.
int walk_srat(u64 srat) {
  u32 length = table_at<acpi_table_header>(srat)->length;
  if (length < srat_subtables_offset || !table_below_ceiling(srat, length)) return 0;

  const u64 end = srat + length;
  int count = 0;
  for (u64 p = srat + srat_subtables_offset; p + sizeof(srat_subtable) < end;) {
    const srat_subtable* subtable = table_at<srat_subtable>(p);
    // A length of 0 would never move on; one shorter than the two header
    // bytes or reaching past the table's end is no subtable either.
    if (subtable->length < sizeof(srat_subtable) || subtable->length > end - p) return 0;

    if (subtable->type == srat_memory_affinity_type) {
      if (subtable->length < sizeof(srat_memory_affinity)) return 0;
      const srat_memory_affinity* memory = table_at<srat_memory_affinity>(p);
      if ((memory->flags & srat_hot_pluggable) == 0 && memory->range_length != 0) {
        immovable_regions[count++] = mem_range{memory->base_address, memory->range_length};
      }
      // The list is full: rather than a partial list, none at all, which
      // leaves the placement unrestricted.
      if (count == immovable_region_capacity) return 0;
    }
    p += subtable->length;
  }
  return count;
}

}  // namespace

u64 locate_rsdp() {
  const handoff_block& block = *current_handoff_block;
  if (block.rsdp_phys != 0) return block.rsdp_phys;

  if (uefi_firmware_kind(block.uefi) != firmware_kind_none) {
    if (bp_system_table(block) == 0)
      halt_with_message("EFI support advertised, but unable to locate system table.");
    u64 tables = 0;
    u32 count = 0;
    if (bp_config_tables(block, &tables, &count) != 0 || tables == 0)
      halt_with_message("EFI config table not found.");
    for (const efi_guid& guid : rsdp_table_guids) {
      u64 rsdp = bp_find_config_table(block, tables, count, guid);
      if (rsdp != 0) return rsdp;
    }
  }
  return search_bios_areas();
}

int collect_immovable_regions() {
  char acpi[acpi_option_bytes];
  int acpi_length = lookup_option_value("acpi", acpi, acpi_option_bytes);
  if (acpi_length == 3 && strcmp(acpi, "off") == 0) return 0;

  u64 rsdp_address = rsdp_from_command_line();
  if (rsdp_address == 0) rsdp_address = current_handoff_block->rsdp_phys;
  if (rsdp_address == 0) return 0;

  // The RSDP's own signature and checksums are not checked here: it was
  // either found by locate_rsdp or named by the user.
  const acpi_rsdp* rsdp = table_at<acpi_rsdp>(rsdp_address);
  u64 srat;
  if (acpi_length == 4 && strcmp(acpi, "rsdt") == 0) {
    srat = find_srat(rsdp->rsdt_address, 4);
  } else if (rsdp->revision > 1 && rsdp->xsdt_address != 0) {
    srat = find_srat(rsdp->xsdt_address, 8);
  } else {
    srat = find_srat(rsdp->rsdt_address, 4);
  }
  if (srat == 0) return 0;
  return walk_srat(srat);
}

}  // namespace boot
