// The firmware memory map, page allocation and the way out of the boot
// services.
//
// The front end needs the map twice: to size the E820 table while the boot
// services still run, and as the final map that ExitBootServices accepts
// and the kernel inherits (published as a configuration table). Every call
// goes through the firmware-call layer.
#pragma once

#include "boot/runtime/base.h"
#include "boot/runtime/handoff.h"
#include "boot/firmware/efi_memory_map.h"
#include "boot/firmware/efi_types.h"

namespace boot {

// A map with its bookkeeping, in one pool block of capacity_bytes + 0x28
// bytes. When installed as a configuration table the kernel reads it, so the
// layout is fixed.
struct memory_map_record {
  u64 used_bytes;          // in: room for descriptors; out: bytes the firmware wrote
  u64 descriptor_size;     // the stride between descriptors
  u32 descriptor_version;
  u32 padding;
  u64 map_key;             // for ExitBootServices
  u64 capacity_bytes;      // room for descriptors behind the header
  u8 descriptors[];        // efi_memory_descriptor, descriptor_size apart
};
static_assert(offsetof(memory_map_record, used_bytes) == 0x00);
static_assert(offsetof(memory_map_record, descriptor_size) == 0x08);
static_assert(offsetof(memory_map_record, descriptor_version) == 0x10);
static_assert(offsetof(memory_map_record, padding) == 0x14);
static_assert(offsetof(memory_map_record, map_key) == 0x18);
static_assert(offsetof(memory_map_record, capacity_bytes) == 0x20);
static_assert(offsetof(memory_map_record, descriptors) == 0x28);
static_assert(sizeof(memory_map_record) == 0x28);

// The descriptors a record holds.
inline efi_memory_map_view memory_map_view(const memory_map_record& map) {
  return {ptr_to_phys(map.descriptors), map.used_bytes, map.descriptor_size};
}

// The room beyond the probed size: descriptors the map may gain between the
// probe and the read (the record's own pool block among them).
inline constexpr u64 memory_map_slack_descriptors = 32;

// What the boot flow passes through leave_boot_services to
// record_uefi_handoff.
struct exit_boot_context {
  handoff_block* block;
  uefi_handoff_info* info;  // &block->uefi
};
static_assert(offsetof(exit_boot_context, block) == 0);
static_assert(offsetof(exit_boot_context, info) == 8);
static_assert(sizeof(exit_boot_context) == 16);

inline exit_boot_context make_exit_boot_context(handoff_block* block) { return {block, &block->uefi}; }

// Fetches the map into a new pool record (EfiACPIReclaimMemory and installed
// under final_memory_map_table_guid when `install`, else EfiLoaderData). On
// success *out is the caller's; on failure nothing stays allocated or
// installed. A first probe that does not ask for a buffer gives
// EFI_LOAD_ERROR.
efi_status get_memory_map_record(memory_map_record** out, bool install);

// EfiLoaderData pages for `size` bytes whose last byte lies at or below
// `maximum` (at most 0xffffffff on 32-bit firmware).
efi_status alloc_pages_below(u64 size, u64* out, u64 maximum);

// Frees the pages of `size` bytes at `address`; size 0 frees nothing.
void release_pages(u64 size, u64 address);

// The first EfiLoaderData range of `size` bytes at or above `minimum`,
// aligned to `alignment` (at least 4 KiB), in conventional memory that is
// neither hot-pluggable nor (unless "efi=nosoftreserve") specific-purpose.
efi_status alloc_pages_above(u64 size, u64 alignment, u64* out, u64 minimum);

// Receives the final map before ExitBootServices. It must not allocate or
// free firmware memory.
using leave_boot_callback = efi_status (*)(memory_map_record* map, void* context);

// Set just before ExitBootServices is first called, whatever it answers:
// from then on the console writes stay silent and a failure halts instead
// of calling Exit. Zero-initialised, so every entry starts with it clear.
extern bool boot_services_left;

struct leave_boot_result {
  efi_status status;
  // ExitBootServices was called, whatever it answered. From then on the boot
  // services (but GetMemoryMap and ExitBootServices) and the console are
  // gone: a failure can only halt.
  bool exit_boot_services_called;
  // On success, the map ExitBootServices accepted: the record installed for
  // the kernel, which stays allocated. Null on any failure.
  const memory_map_record* final_map = nullptr;
};

// Takes the final map (installed for the kernel), lets `callback` record it,
// leaves the boot services and hands the map back. When ExitBootServices
// refuses the key with EFI_INVALID_PARAMETER (the map changed since it was
// read) the map is read again into the same record, the callback runs again
// and the second answer is final. `before_final_map`, when not null, runs
// first: the DMA shutdown of "efi=disable_early_pci_dma", which must come
// just before the final map.
leave_boot_result leave_boot_services(u64 image_handle, void* context, leave_boot_callback callback,
                                      void (*before_final_map)());

// The callback of the boot flow: records the map and the system table in
// the block's uefi_handoff_info (context: an exit_boot_context). Always
// EFI_SUCCESS.
efi_status record_uefi_handoff(memory_map_record* map, void* context);

}  // namespace boot
