// Randomness from the firmware: a few bytes for the kernel's placement, and
// the boot seed that the kernel proper finds as a configuration table.
//
// The seed table gathers, in this order, 32 bytes of the firmware's random
// number protocol, the contents of the "RandomSeed" variable and the bytes
// of a seed table an earlier stage may have left. The variable is consumed:
// read, then deleted, and its bytes count only when the deletion succeeded,
// so that the same seed never serves two boots. Every buffer that held seed
// bytes and is given up is zeroed before it goes back to the firmware. All
// of it is best effort: nothing here stops the boot.
#pragma once

#include "boot/runtime/base.h"
#include "boot/firmware/efi_memory.h"
#include "boot/firmware/efi_types.h"

namespace boot {

// The configuration table rng_seed_table_guid (efi_guids.h): `length` seed
// bytes follow the header. Little-endian, in pool memory of type
// EfiACPIReclaimMemory, handed to the kernel and never freed.
struct rng_seed_table {
  u32 length;
  // u8 seed_bytes[length] follow.
};
static_assert(sizeof(rng_seed_table) == 4);
static_assert(offsetof(rng_seed_table, length) == 0);
inline constexpr u64 rng_seed_table_seed_bytes = 4;  // offset of the seed bytes
static_assert(rng_seed_table_seed_bytes == sizeof(rng_seed_table));

inline constexpr u32 rng_seed_table_memory_type = efi_acpi_reclaim_memory;
// Bytes asked of the random number protocol for the table.
inline constexpr u64 rng_seed_protocol_bytes = 32;
// A table left by an earlier stage is merged only up to this length; a
// longer one is taken for damaged and left alone (it only loses its entry).
inline constexpr u32 rng_seed_merge_limit = 512;
// A "RandomSeed" variable larger than this is not read: the table's length
// is a u32 and must hold it beside the other parts.
inline constexpr u64 rng_seed_variable_limit = 0xffffffffu - rng_seed_protocol_bytes - rng_seed_merge_limit;

// The variable (under the vendor rng_seed_table_guid) read into the seed.
inline constexpr char16_t random_seed_variable_name[] = u"RandomSeed";

// `size` bytes from the firmware's random number protocol with its default
// algorithm into `buffer`: LocateProtocol's failure when there is none, else
// GetRNG's status. Only GetRNG writes the buffer.
efi_status firmware_random_bytes(u64 size, void* buffer);

// The placement seed of a randomised boot: 8 firmware random bytes (0 when
// the firmware has no random number protocol) mixed with
// placement_random_u64("EFI"). Its upper half chooses the virtual load
// address, its lower half the physical slot. current_handoff_block must be
// set: the machine's part hashes it.
u64 uefi_placement_seed();

// Builds and installs the rng_seed_table as described above. Returns
// success when a table was installed, else the status of the last failed
// firmware call; the caller need not look at it.
efi_status install_rng_seed_table();

}  // namespace boot
