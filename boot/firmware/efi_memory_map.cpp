#include "boot/firmware/efi_memory_map.h"

namespace boot {

u8 opt_nosoftreserve;

bool honour_specific_purpose() { return opt_nosoftreserve == 0; }

efi_descriptor_extent efi_descriptor_capped(const efi_memory_descriptor& descriptor) {
  // The largest whole-page length from the start that stays below 2^64.
  const u64 room = (~u64{0} - descriptor.physical_start) & ~(efi_page_bytes - 1);
  if (descriptor.number_of_pages > room / efi_page_bytes) return {room, true};
  return {descriptor.number_of_pages * efi_page_bytes, false};
}

}  // namespace boot
