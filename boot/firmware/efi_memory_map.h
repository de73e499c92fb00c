// Reading the firmware's memory map: a view of the descriptors at the
// firmware's stride, the memory one descriptor describes, and the rules for
// the memory the kernel may be placed in (the specific-purpose rule among
// them), which both roads apply when they look for room for the kernel and
// the UEFI road again when it converts the map.
#pragma once

#include "boot/firmware/efi_memory.h"
#include "boot/firmware/efi_types.h"
#include "boot/runtime/base.h"
#include "boot/runtime/handoff.h"

namespace boot {

// A firmware memory map in memory: descriptor i at address + i x
// descriptor_size, used_bytes of descriptors in all. Only whole descriptors
// of at least the descriptor's layout count (efi_memory_map_count). Each
// descriptor is copied out, so the stride need not keep its fields aligned.
struct efi_memory_map_view {
  u64 address;
  u64 used_bytes;
  u64 descriptor_size;

  u64 count() const { return efi_memory_map_count(used_bytes, descriptor_size); }
  u64 address_of(u64 i) const { return address + i * descriptor_size; }
  efi_memory_descriptor at(u64 i) const { return load_efi<efi_memory_descriptor>(address_of(i)); }
};

// The map a block's uefi_handoff_info records.
inline efi_memory_map_view uefi_handoff_memory_map(const uefi_handoff_info& info) {
  return {uefi_memory_map_address(info), info.memory_map_bytes, info.descriptor_size};
}

// The memory of a descriptor, capped at the top of the address space:
// `bytes` counts whole pages from its start, no more than end below 2^64;
// `capped` says that its pages reach the top or run past it (`bytes` then
// ends with the last whole page below 2^64).
struct efi_descriptor_extent {
  u64 bytes;
  bool capped;
};
efi_descriptor_extent efi_descriptor_capped(const efi_memory_descriptor& descriptor);

// The bytes a descriptor describes. A page count that would run past the top
// of the address space ends at the last whole page below it.
inline u64 efi_descriptor_bytes(const efi_memory_descriptor& descriptor) {
  return efi_descriptor_capped(descriptor).bytes;
}

// "efi=nosoftreserve": set only by the UEFI front end's option parser; 0 on
// the direct road.
extern u8 opt_nosoftreserve;

// Whether memory marked specific-purpose is kept apart (not used for the
// kernel, given its own memory-map type): true unless "efi=nosoftreserve".
bool honour_specific_purpose();

// Whether the descriptor is memory marked specific-purpose that is kept
// apart; `honour_sp` is honour_specific_purpose() or the caller's copy of it.
inline bool efi_kept_apart(const efi_memory_descriptor& descriptor, bool honour_sp) {
  return honour_sp && (descriptor.attribute & efi_memory_sp) != 0;
}

// Conventional memory the front end may allocate the kernel's pages from:
// neither hot-pluggable nor kept apart as specific-purpose.
inline bool efi_usable_conventional(const efi_memory_descriptor& descriptor, bool honour_sp) {
  return descriptor.type == efi_conventional_memory && (descriptor.attribute & efi_memory_hot_pluggable) == 0 &&
         !efi_kept_apart(descriptor, honour_sp);
}

}  // namespace boot
