// Where in the firmware's memory the kernel is unpacked: a slot chosen at
// random among every aligned position of conventional memory where it fits.
//
// The choice is made over a private snapshot of the firmware memory map in
// two passes. The first counts each descriptor's slots and keeps the count
// in that descriptor's VirtualStart field of the snapshot (so no table of
// its own is needed); the second walks the counts down to the chosen slot.
// Memory the firmware marks more reliable is used exclusively whenever it
// offers a slot at all. A random value of 0 chooses the first slot in map
// order, which is the fixed placement when physical randomisation is off.
//
// This part is pure: it reads and writes only the snapshot's bytes. The
// firmware routine around it takes the snapshot, allocates the chosen pages
// at exactly the chosen address and releases the snapshot.
#pragma once

#include "boot/runtime/x86_arch.h"
#include "boot/firmware/efi_memory.h"
#include "boot/firmware/efi_memory_map.h"
#include "boot/firmware/efi_types.h"

namespace boot {

// What the boot flow asks for the kernel: 2 MiB-aligned EfiLoaderCode at or
// above 16 MiB, and below 4 GiB when the firmware runs 32-bit code (it can
// reach nothing above).
inline constexpr u64 kernel_alloc_alignment = x86::paging::page_2m_bytes;
inline constexpr u64 kernel_alloc_minimum = 0x1000000;
inline constexpr u32 kernel_alloc_memory_type = efi_loader_code;
constexpr u64 kernel_alloc_maximum(bool firmware_is_64bit) {
  return firmware_is_64bit ? ~u64{0} : u64{0xffffffff};
}
static_assert(kernel_alloc_alignment == 0x200000);

// A request as the caller states it.
struct kernel_slot_request {
  u64 size;       // bytes; rounded up to whole 4 KiB pages
  u64 alignment;  // a power of two; below 4 KiB means 4 KiB
  u64 minimum;    // lowest start; 0 means the alignment
  u64 maximum;    // highest last byte
  bool honour_specific_purpose;  // memory marked specific-purpose is kept apart
};

// The same request made exact: the page-rounded size, the effective
// alignment and minimum.
struct kernel_slot_window {
  u64 bytes;
  u64 alignment;
  u64 minimum;
  u64 maximum;
  bool honour_specific_purpose;
};

// False when the request cannot describe any slot: a size of 0, a size
// that does not round up to whole pages inside the address space, or an
// alignment that is not a power of two.
bool kernel_slot_window_for(const kernel_slot_request& request, kernel_slot_window* window);

// The slots one descriptor offers: 0 unless it is conventional memory that
// is not hot-pluggable (nor specific-purpose while that is kept apart).
u64 descriptor_slot_count(const efi_memory_descriptor& descriptor, const kernel_slot_window& window);

struct kernel_slot_totals {
  u64 all;       // slots of every counting descriptor
  u64 reliable;  // of those marked more reliable
};

// The first pass, over the whole descriptors of `map`: stores every
// descriptor's slot count (0 for one that offers none) into its VirtualStart
// and sums them. A descriptor size below the descriptor's layout gives no
// descriptors and no slots.
kernel_slot_totals count_kernel_slots(const efi_memory_map_view& map, const kernel_slot_window& window);

// The second pass, over the counts the first pass stored: the address of
// slot (random x total) / 2^32 among the slots in map order (only the more
// reliable ones when there are any). False when there is no slot.
bool pick_kernel_slot(const efi_memory_map_view& map, const kernel_slot_window& window,
                      const kernel_slot_totals& totals, u32 random, u64* address);

// The chosen slot: its address and the pages to allocate there.
struct kernel_slot {
  u64 address;
  u64 pages;
};

// Both passes: efi_status_64::success with *slot filled in,
// invalid_parameter for a request that names no slot, out_of_resources when
// no descriptor offers one. The snapshot's VirtualStart fields are
// overwritten; *slot is written only on success.
efi_status choose_kernel_slot(const efi_memory_map_view& map, const kernel_slot_request& request, u32 random,
                              kernel_slot* slot);

// The firmware routine around the choice: a snapshot of the memory map, the
// slot chosen with `random` among those of `size` bytes at `alignment`
// between `minimum` and `maximum` (specific-purpose memory kept apart unless
// "efi=nosoftreserve"), AllocatePages of `memory_type` at exactly that
// address, the snapshot released. On success *out holds the address; on a
// failure nothing stays allocated and *out is not written. The snapshot's
// status, EFI_OUT_OF_RESOURCES when no slot fits, or AllocatePages' status
// (no other slot is tried).
efi_status alloc_random_slot(u64 size, u64 alignment, u64* out, u32 random, u32 memory_type, u64 minimum,
                             u64 maximum);

}  // namespace boot
