#include "boot/uefi/memory_protection.h"

#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_memory.h"
#include "boot/firmware/efi_protocols.h"
#include "boot/firmware/efi_tables.h"
#include "boot/firmware/firmware_tables.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/stub_messages.h"

namespace boot {

u64 fw_dxe_services;
u64 fw_memattr_proto;

namespace {

#define MEMATTR(field) BOOT_FW_MEMBER(efi_memory_attribute_t, field)
#define DXE(field) BOOT_FW_MEMBER(efi_dxe_services_t, field)
#define GCD(field) BOOT_FW_MEMBER(efi_gcd_memory_space_descriptor_t, field)

efi_status set_attributes(u64 proto, u64 start, u64 size, u64 attributes) {
  return fw::call_member(proto, MEMATTR(set_memory_attributes), fw::wide{start}, fw::wide{size},
                         fw::wide{attributes});
}

efi_status clear_attributes(u64 proto, u64 start, u64 size, u64 attributes) {
  return fw::call_member(proto, MEMATTR(clear_memory_attributes), fw::wide{start}, fw::wide{size},
                         fw::wide{attributes});
}

// The memory-attribute route: the range becomes read-only and executable.
efi_status protect_with_memory_attributes(u64 rstart, u64 rend) {
  efi_status status = set_attributes(fw_memattr_proto, rstart, rend - rstart, efi_memory_ro);
  if (status != efi_status_64::success)
    return efi_fail(status, BOOT_STUB_WARNING "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
  status = clear_attributes(fw_memattr_proto, rstart, rend - rstart, efi_memory_xp);
  if (status != efi_status_64::success)
    return efi_fail(status, BOOT_STUB_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
  return efi_status_64::success;
}

// The DXE route: every system-memory descriptor of [start, end) that carries
// a protection attribute is set to plain write-back, clipped to the
// page-rounded [rstart, rend).
efi_status unprotect_with_dxe_services(u64 start, u64 end, u64 rstart, u64 rend) {
  u64 cur = start;
  while (cur < end) {
    // Sized for the larger layout; the firmware writes its own.
    alignas(8) u8 descriptor[sizeof(efi_gcd_memory_space_descriptor_64)] = {};
    const u64 d = ptr_to_phys(descriptor);
    if (fw::call(fw_dxe_services, DXE(get_memory_space_descriptor), fw::wide{cur}, fw::ptr(descriptor)) !=
        efi_status_64::success)
      return efi_status_64::success;  // the rest of the range stays as it is

    const u64 base = fw::load_member<u64>(d, GCD(base_address));
    const u64 next = base + fw::load_member<u64>(d, GCD(length));
    // A descriptor that ends at or before cur (an empty one, one that wraps
    // or one that does not hold cur) would have the walk ask for the same
    // address forever.
    if (next <= cur)
      return efi_fail(efi_status_64::device_error,
                      BOOT_STUB_WARNING "WARNING: Memory space descriptor at 0x%lx does not advance\n", cur);

    const u32 type = fw::load_member<u32>(d, GCD(gcd_memory_type));
    const u64 attributes = fw::load_member<u64>(d, GCD(attributes));
    if ((type == efi_gcd_memory_type_system_memory || type == efi_gcd_memory_type_more_reliable) &&
        (attributes & (efi_memory_ro | efi_memory_xp)) != 0) {
      const u64 a = base > rstart ? base : rstart;
      const u64 b = next < rend ? next : rend;
      if (a < b) {
        const efi_status status = fw::call(fw_dxe_services, DXE(set_memory_space_attributes), fw::wide{a},
                                           fw::wide{b - a}, fw::wide{efi_memory_wb});
        if (status != efi_status_64::success) {
          stub_printf(BOOT_STUB_WARNING "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n", a, b,
                      status);
          return efi_status_64::success;
        }
      }
    }
    cur = next;
  }
  return efi_status_64::success;
}

}  // namespace

u64 lookup_config_table(const efi_guid& guid) {
  // Only the low 32 bits count, as a signed number: a count of 0 or below
  // means no entries.
  const s32 count = static_cast<s32>(
      static_cast<u32>(fw::system_table_word(BOOT_FW_MEMBER(efi_system_table_t, number_of_table_entries))));
  const u64 table = fw::system_table_word(BOOT_FW_MEMBER(efi_system_table_t, configuration_table));
  if (count <= 0 || table == 0) return 0;
  return find_config_table(table, static_cast<u32>(count), guid, fw::word_bytes() == 8);
}

void acquire_dxe_services() {
  fw_dxe_services = lookup_config_table(dxe_services_table_guid);
  if (fw_dxe_services != 0 && load_efi<u64>(fw_dxe_services) != efi_dxe_services_signature) {
    stub_printf(BOOT_STUB_WARNING "WARNING: Ignoring DXE services table: invalid signature\n");
    fw_dxe_services = 0;
  }
}

void acquire_memory_attribute_protocol() {
  u64 proto = 0;
  // A refused lookup leaves no pointer worth keeping.
  if (fw::locate_protocol(&efi_memory_attribute_protocol_guid, 0, &proto) != efi_status_64::success) proto = 0;
  fw_memattr_proto = proto;
}

efi_status make_code_executable(u64 start, u64 size) {
  const u64 end = start + size;
  const u64 rstart = align_down(start, efi_page_bytes);
  const u64 rend = align_up(end, efi_page_bytes);
  if (fw_memattr_proto != 0) return protect_with_memory_attributes(rstart, rend);
  if (fw_dxe_services == 0) return efi_status_64::success;
  return unprotect_with_dxe_services(start, end, rstart, rend);
}

void remap_image_regions(u64 image_base, u32 image_size, u32 code_size) {
  u64 proto = 0;
  if (fw::locate_protocol(&efi_memory_attribute_protocol_guid, 0, &proto) != efi_status_64::success ||
      proto == 0)
    return;

  // The attributes are a UINT64 on both word sizes.
  u64 attributes = 0;
  efi_status status = fw::call_member(proto, MEMATTR(get_memory_attributes), fw::wide{image_base},
                                      fw::wide{image_size}, fw::ptr(&attributes));
  if (status != efi_status_64::success) {
    stub_printf(BOOT_STUB_WARNING "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                status);
    return;
  }
  if (set_attributes(proto, image_base, code_size, efi_memory_ro) != efi_status_64::success) {
    stub_printf(BOOT_STUB_WARNING "WARNING: Failed to remap code region read-only\n");
    return;
  }
  if ((attributes & efi_memory_xp) != 0) {
    if (clear_attributes(proto, image_base, code_size, efi_memory_xp) != efi_status_64::success)
      stub_printf(BOOT_STUB_WARNING "WARNING: Failed to remap code region executable\n");
  } else if (set_attributes(proto, image_base + code_size, image_size - code_size, efi_memory_xp) !=
             efi_status_64::success) {
    stub_printf(BOOT_STUB_WARNING "WARNING: Failed to remap data region non-executable\n");
  }
}

#undef MEMATTR
#undef DXE
#undef GCD

}  // namespace boot
