#include "boot/uefi/pci_roms.h"

#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "boot/runtime/string_lib.h"
#include "boot/uefi/e820_convert.h"
#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_memory.h"
#include "boot/firmware/efi_protocols.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/stub_messages.h"

namespace boot {
namespace {

#define PCI_IO(field) BOOT_FW_MEMBER(efi_pci_io_t, field)

constexpr u64 rom_record_fixed_bytes = sizeof(handoff_record) + sizeof(pci_rom_record);
static_assert(rom_record_fixed_bytes == 0x40);

efi_status read_config16(u64 pci, u32 offset, u16* value) {
  return fw::call_member(pci, PCI_IO(pci.read), fw::word{efi_pci_io_width_uint16}, fw::word{offset},
                         fw::word{1}, fw::ptr(value));
}

efi_status write_config16(u64 pci, u32 offset, const u16* value) {
  return fw::call_member(pci, PCI_IO(pci.write), fw::word{efi_pci_io_width_uint16}, fw::word{offset},
                         fw::word{1}, fw::ptr(value));
}

struct pci_location {
  u64 segment = 0, bus = 0, device = 0, function = 0;
};

// On 32-bit firmware each value is a 32-bit output; out_word zeroes the
// upper halves first.
efi_status get_location(u64 pci, pci_location* at) {
  return fw::call_member(pci, PCI_IO(get_location), fw::out_word{&at->segment}, fw::out_word{&at->bus},
                         fw::out_word{&at->device}, fw::out_word{&at->function});
}

// The PCI I/O interface of `handle`, or 0.
u64 pci_io_of(u64 handle) {
  u64 pci = 0;
  if (fw::handle_protocol(handle, &efi_pci_io_protocol_guid, &pci) != efi_status_64::success) return 0;
  return pci;
}

// The record of one device's option ROM, ready to append, or null (the
// reason printed where the failure is worth telling).
handoff_record* copy_option_rom(u64 pci) {
  const u64 size = fw::load_member<u64>(pci, PCI_IO(rom_size));
  const u64 image = fw::load_word(pci, PCI_IO(rom_image));
  if (size == 0 || size > pci_rom_max_bytes || image == 0) return nullptr;

  u64 block = 0;
  if (fw::allocate_pool(efi_loader_data, size + rom_record_fixed_bytes, &block) != efi_status_64::success) {
    stub_printf(BOOT_STUB_ERROR "ERROR: Failed to allocate memory for 'rom'\n");
    return nullptr;
  }
  auto* record = phys_to_ptr<handoff_record>(block);
  memset(record, 0, rom_record_fixed_bytes);
  record->kind = handoff_record_kind::pci_rom;
  record->payload_bytes = static_cast<u32>(size + sizeof(pci_rom_record));
  auto* rom = reinterpret_cast<pci_rom_record*>(record->payload);
  rom->rom_bytes = size;

  u16 id = 0;
  if (read_config16(pci, pci_config::vendor_id, &id) != efi_status_64::success) {
    stub_printf(BOOT_STUB_ERROR "ERROR: Failed to read rom->vendor\n");
    fw::free_pool(block);
    return nullptr;
  }
  rom->vendor = id;
  if (read_config16(pci, pci_config::device_id, &id) != efi_status_64::success) {
    stub_printf(BOOT_STUB_ERROR "ERROR: Failed to read rom->devid\n");
    fw::free_pool(block);
    return nullptr;
  }
  rom->devid = id;

  pci_location at;
  if (get_location(pci, &at) != efi_status_64::success) {
    fw::free_pool(block);
    return nullptr;
  }
  rom->segment_number = at.segment;
  rom->bus_number = at.bus;
  rom->device_number = at.device;
  rom->function_number = at.function;

  memcpy(rom->rom_image, phys_to_ptr<const void>(image), size);
  return record;
}

// The PCI I/O interface of every handle in the buffer, taken in one go:
// an interface table in pool memory (interfaces, for handle i at i), or 0
// when there is no room for one.
u64 take_interfaces(u64 handles, u64 count) {
  u64 table = 0;
  if (count > ~u64{0} / sizeof(u64) ||
      fw::allocate_pool(efi_loader_data, count * sizeof(u64), &table) != efi_status_64::success)
    return 0;
  u64* interfaces = phys_to_ptr<u64>(table);
  for (u64 i = 0; i < count; ++i) interfaces[i] = pci_io_of(fw::load_word_at(handles, i));
  return table;
}

// Handle i's interface: from the table, or looked up now when there is none.
u64 interface_at(u64 table, u64 handles, u64 i) {
  return table != 0 ? phys_to_ptr<const u64>(table)[i] : pci_io_of(fw::load_word_at(handles, i));
}

}  // namespace

void collect_pci_option_roms() {
  if (current_handoff_block == nullptr) return;
  u64 count = 0, handles = 0;
  if (fw::locate_handle_buffer(efi_locate_by_protocol, &efi_pci_io_protocol_guid, 0, &count, &handles) !=
      efi_status_64::success) {
    if (handles != 0) fw::free_pool(handles);
    return;
  }

  for (u64 i = 0; i < count; ++i) {
    const u64 pci = pci_io_of(fw::load_word_at(handles, i));
    if (pci == 0) continue;
    handoff_record* record = copy_option_rom(pci);
    if (record == nullptr) continue;
    // A chain that never ends, runs out of reach or ends where no memory
    // is takes no record.
    if (!append_front_end_record(*current_handoff_block, record)) {
      fw::free_pool(ptr_to_phys(record));
      break;
    }
  }
  fw::free_pool(handles);
}

void disable_pci_bus_mastering() {
  u64 count = 0, handles = 0;
  if (fw::locate_handle_buffer(efi_locate_by_protocol, &efi_pci_io_protocol_guid, 0, &count, &handles) !=
      efi_status_64::success) {
    stub_printf(BOOT_STUB_ERROR "ERROR: Failed to locate PCI I/O handles\n");
    if (handles != 0) fw::free_pool(handles);
    return;
  }

  // Every interface is taken before the first driver is disconnected: on
  // real firmware a disconnection can leave the handle database so that a
  // later HandleProtocol faults, even on a handle that kept its drivers.
  // The interfaces belong to the PCI bus driver, which stays, so they serve
  // both passes.
  const u64 table = take_interfaces(handles, count);

  // Drivers of devices behind bridges stop first; the display keeps its
  // driver so that the console stays visible.
  for (u64 i = 0; i < count; ++i) {
    const u64 pci = interface_at(table, handles, i);
    if (pci == 0) continue;
    pci_location at;
    if (get_location(pci, &at) != efi_status_64::success || at.bus == 0) continue;
    u16 class_word = 0;
    if (read_config16(pci, pci_config::class_word, &class_word) != efi_status_64::success ||
        class_word == pci_config::class_vga_display)
      continue;
    fw::disconnect_controller(fw::load_word_at(handles, i), 0, 0);
  }

  // Then no bridge forwards a device's DMA any more.
  for (u64 i = 0; i < count; ++i) {
    const u64 pci = interface_at(table, handles, i);
    if (pci == 0) continue;
    u16 class_word = 0;
    if (read_config16(pci, pci_config::class_word, &class_word) != efi_status_64::success ||
        class_word != pci_config::class_pci_bridge)
      continue;
    u16 command = 0;
    if (read_config16(pci, pci_config::command, &command) != efi_status_64::success ||
        (command & pci_config::command_bus_master) == 0)
      continue;
    command = static_cast<u16>(command & ~pci_config::command_bus_master);
    if (write_config16(pci, pci_config::command, &command) != efi_status_64::success)
      stub_printf(BOOT_STUB_ERROR "ERROR: Failed to disable PCI busmastering\n");
  }

  if (table != 0) fw::free_pool(table);
  fw::free_pool(handles);
}

}  // namespace boot
