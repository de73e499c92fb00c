// The firmware memory map: EFI_MEMORY_DESCRIPTOR, the memory types and the
// attribute bits. The descriptor has the same layout on 64-bit and 32-bit
// firmware (all its fields are fixed-width); the firmware's descriptor size,
// the stride between descriptors in a map, may be larger than the layout.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

// EFI_MEMORY_TYPE
enum efi_memory_type : u32 {
  efi_reserved_memory = 0,
  efi_loader_code = 1,
  efi_loader_data = 2,
  efi_boot_services_code = 3,
  efi_boot_services_data = 4,
  efi_runtime_services_code = 5,
  efi_runtime_services_data = 6,
  efi_conventional_memory = 7,
  efi_unusable_memory = 8,
  efi_acpi_reclaim_memory = 9,
  efi_acpi_memory_nvs = 10,
  efi_memory_mapped_io = 11,
  efi_memory_mapped_io_port_space = 12,
  efi_pal_code = 13,
  efi_persistent_memory = 14,
  efi_unaccepted_memory = 15,
  efi_max_memory_type = 16,
};

// Attribute bits of a descriptor (and of the memory-attribute protocol).
inline constexpr u64 efi_memory_uc = 0x1;
inline constexpr u64 efi_memory_wc = 0x2;
inline constexpr u64 efi_memory_wt = 0x4;
inline constexpr u64 efi_memory_wb = 0x8;
inline constexpr u64 efi_memory_uce = 0x10;
inline constexpr u64 efi_memory_wp = 0x1000;
inline constexpr u64 efi_memory_rp = 0x2000;
inline constexpr u64 efi_memory_xp = 0x4000;
inline constexpr u64 efi_memory_nv = 0x8000;
inline constexpr u64 efi_memory_more_reliable = 0x10000;
inline constexpr u64 efi_memory_ro = 0x20000;
inline constexpr u64 efi_memory_sp = 0x40000;
inline constexpr u64 efi_memory_cpu_crypto = 0x80000;
inline constexpr u64 efi_memory_hot_pluggable = 0x100000;
inline constexpr u64 efi_memory_isa_valid = 0x4000000000000000ull;
inline constexpr u64 efi_memory_runtime = 0x8000000000000000ull;

// EFI_MEMORY_DESCRIPTOR
struct efi_memory_descriptor {
  u32 type;  // efi_memory_type
  u32 pad;
  u64 physical_start;
  u64 virtual_start;
  u64 number_of_pages;  // 4 KiB pages
  u64 attribute;
};
static_assert(sizeof(efi_memory_descriptor) == 40);
static_assert(offsetof(efi_memory_descriptor, type) == 0);
static_assert(offsetof(efi_memory_descriptor, pad) == 4);
static_assert(offsetof(efi_memory_descriptor, physical_start) == 8);
static_assert(offsetof(efi_memory_descriptor, virtual_start) == 16);
static_assert(offsetof(efi_memory_descriptor, number_of_pages) == 24);
static_assert(offsetof(efi_memory_descriptor, attribute) == 32);

// The number of descriptors that lie wholly inside a map of `map_bytes`
// bytes, descriptor i at i x `descriptor_size`. A descriptor size below the
// descriptor's own layout (0 included) describes nothing, and reading such
// descriptors would run past the map: the map then has none.
constexpr u64 efi_memory_map_count(u64 map_bytes, u64 descriptor_size) {
  if (descriptor_size < sizeof(efi_memory_descriptor)) return 0;
  return map_bytes / descriptor_size;
}
static_assert(efi_memory_map_count(8, 8) == 0);
static_assert(efi_memory_map_count(80, 0) == 0);
static_assert(efi_memory_map_count(119, 40) == 2);
static_assert(efi_memory_map_count(88, 48) == 1);

}  // namespace boot
