#include "boot/uefi/boot_seed.h"

#include "boot/runtime/placement_random.h"
#include "boot/runtime/string_lib.h"
#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_protocols.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/memory_protection.h"
#include "boot/uefi/secure_boot.h"
#include "boot/uefi/stub_messages.h"

namespace boot {

namespace {

using status_codes = efi_status_64;

// algorithm null: the firmware's default.
efi_status get_rng(u64 rng, const efi_guid* algorithm, u64 size, void* buffer) {
  return fw::call_member(rng, BOOT_FW_MEMBER(efi_rng_t, get_rng), fw::ptr(algorithm), fw::word{size},
                         fw::ptr(buffer));
}

// The random number protocol's interface, or 0 with the lookup's failure.
efi_status locate_rng(u64* rng) {
  *rng = 0;
  efi_status status = fw::locate_protocol(&efi_rng_protocol_guid, 0, rng);
  if (status == status_codes::success && *rng == 0) status = status_codes::not_found;
  if (status != status_codes::success) *rng = 0;
  return status;
}

// The size of "RandomSeed", 0 when there is none (or none we would read).
u64 random_seed_variable_size() {
  u64 size = 0;
  const efi_status status =
      read_firmware_variable(random_seed_variable_name, &rng_seed_table_guid, nullptr, &size, nullptr);
  // Only the size query's own answer carries a size.
  if (status != status_codes::buffer_too_small || size > rng_seed_variable_limit) return 0;
  return size;
}

void warn_retaining(u64 previous) {
  if (previous != 0) stub_printf(BOOT_STUB_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

}  // namespace

efi_status firmware_random_bytes(u64 size, void* buffer) {
  u64 rng = 0;
  const efi_status status = locate_rng(&rng);
  if (status != status_codes::success) return status;
  return get_rng(rng, nullptr, size, buffer);
}

u64 uefi_placement_seed() {
  u64 seed = 0;
  (void)firmware_random_bytes(sizeof seed, &seed);  // without the protocol the firmware adds nothing
  return seed ^ placement_random_u64("EFI");
}

efi_status install_rng_seed_table() {
  u64 rng = 0;
  efi_status status = locate_rng(&rng);
  const bool have_rng = rng != 0;
  const u64 variable_bytes = random_seed_variable_size();
  // No fresh material: a table an earlier stage left stays as it is.
  if (!have_rng && variable_bytes == 0) return status;

  const u64 previous = lookup_config_table(rng_seed_table_guid);
  u32 previous_bytes = 0;
  if (previous != 0) {
    const u32 length = load_u32(phys_to_ptr<const void>(previous + offsetof(rng_seed_table, length)));
    if (length <= rng_seed_merge_limit) previous_bytes = length;
  }
  const u64 total = (have_rng ? rng_seed_protocol_bytes : 0) + variable_bytes + previous_bytes;
  const u64 allocation = rng_seed_table_seed_bytes + total;

  u64 table = 0;
  status = fw::allocate_pool(rng_seed_table_memory_type, allocation, &table);
  if (status != status_codes::success || table == 0) {
    stub_printf(BOOT_STUB_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    warn_retaining(previous);
    return status != status_codes::success ? status : status_codes::out_of_resources;
  }
  // Room a part could not fill stays zero, not whatever the pool held.
  memset(phys_to_ptr<void>(table), 0, allocation);
  u8* seed = phys_to_ptr<u8>(table + rng_seed_table_seed_bytes);
  u64 filled = 0;

  if (have_rng) {
    status = get_rng(rng, &efi_rng_algorithm_raw, rng_seed_protocol_bytes, seed);
    if (status == status_codes::unsupported) status = get_rng(rng, nullptr, rng_seed_protocol_bytes, seed);
    if (status == status_codes::success)
      filled = rng_seed_protocol_bytes;
    else
      memset(seed, 0, rng_seed_protocol_bytes);  // whatever a failed call left
  }

  if (variable_bytes != 0) {
    u8* room = seed + filled;
    u64 got = variable_bytes;
    status = read_firmware_variable(random_seed_variable_name, &rng_seed_table_guid, nullptr, &got, room);
    if (status == status_codes::success)
      status = fw::set_variable(reinterpret_cast<const u16*>(random_seed_variable_name), &rng_seed_table_guid, 0,
                                0, nullptr);
    if (status == status_codes::success && got > variable_bytes) status = status_codes::bad_buffer_size;
    if (status == status_codes::success) {
      filled += got;
    } else {
      // A seed that is still in the variable store would serve the next
      // boot as well: it is never used.
      memset(room, 0, variable_bytes);
    }
  }

  if (filled != 0) {
    if (previous_bytes != 0) {
      memcpy(seed + filled, phys_to_ptr<const void>(previous + rng_seed_table_seed_bytes), previous_bytes);
      filled += previous_bytes;
    }
    store_u32(phys_to_ptr<void>(table + offsetof(rng_seed_table, length)), static_cast<u32>(filled));
    status = fw::install_configuration_table(&rng_seed_table_guid, table);
    if (status == status_codes::success) {
      // The new table holds the earlier stage's bytes now: its copy goes.
      if (previous_bytes != 0) {
        memset(phys_to_ptr<void>(previous + rng_seed_table_seed_bytes), 0, previous_bytes);
        (void)fw::free_pool(previous);
      }
      return status_codes::success;
    }
  } else if (status == status_codes::success) {
    status = status_codes::not_found;  // an empty variable was all there was
  }

  memset(phys_to_ptr<void>(table), 0, allocation);
  (void)fw::free_pool(table);
  stub_printf(BOOT_STUB_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  warn_retaining(previous);
  return status;
}

}  // namespace boot
