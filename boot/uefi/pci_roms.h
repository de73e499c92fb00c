// The PCI devices the firmware exposes through EFI_PCI_IO_PROTOCOL: their
// option ROMs handed to the kernel as records, and the early DMA shutdown
// of "efi=disable_early_pci_dma".
#pragma once

#include "boot/runtime/base.h"

namespace boot {

// PCI configuration-space words the front end reads and writes, each as
// one 16-bit unit.
namespace pci_config {
inline constexpr u32 vendor_id = 0x00;
inline constexpr u32 device_id = 0x02;
inline constexpr u32 command = 0x04;
inline constexpr u32 class_word = 0x0a;  // base class << 8 | sub-class

inline constexpr u16 command_bus_master = 0x4;
inline constexpr u16 class_vga_display = 0x0300;
inline constexpr u16 class_pci_bridge = 0x0604;
}  // namespace pci_config

// The largest option ROM copied for the kernel; a larger one is no real ROM.
inline constexpr u64 pci_rom_max_bytes = 0x1000000;

// Copies the option ROM of every PCI I/O handle, in the firmware's handle
// order, into a pci_rom record (EfiLoaderData pool, kept for the kernel)
// appended to the chain of current_handoff_block. A device whose record
// cannot be filled gets none; nothing here fails the boot.
void collect_pci_option_roms();

// Disconnects the drivers of the devices off bus 0 (VGA display
// controllers excepted), then clears bus mastering on every PCI-to-PCI
// bridge, so that no device DMAs into memory the kernel is about to own.
// Every device's interface is looked up once, before the first
// disconnection, and serves both steps.
// The before_final_map hook of leave_boot_services; failures are reported
// only.
void disable_pci_bus_mastering();

}  // namespace boot
