#include "boot/uefi/boot_options.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/kernel_alloc.h"
#include "boot/uefi/memory_map.h"

namespace boot {

efi_status alloc_random_slot(u64 size, u64 alignment, u64* out, u32 random, u32 memory_type, u64 minimum,
                             u64 maximum) {
  memory_map_record* map = nullptr;
  efi_status status = get_memory_map_record(&map, false);
  if (status != efi_status_64::success) return status;

  const kernel_slot_request request{size, alignment, minimum, maximum, honour_specific_purpose()};
  kernel_slot slot{};
  status = choose_kernel_slot(memory_map_view(*map), request, random, &slot);
  if (status == efi_status_64::success) {
    u64 address = slot.address;
    status = fw::allocate_pages(efi_allocate_address, memory_type, slot.pages, &address);
    if (status == efi_status_64::success) *out = address;
  }
  (void)fw::free_pool(ptr_to_phys(map));
  return status;
}

}  // namespace boot
