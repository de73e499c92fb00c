// Simulated PCI devices behind EFI_PCI_IO_PROTOCOL, on the simulated
// firmware (fake_firmware.h), in either word size: each device has its own
// handle with the protocol, a configuration space (16-bit accesses of one
// unit only), a location and an option ROM held in firmware memory.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <vector>

#include "tests/fake/fake_firmware.h"

namespace boot::fake {

struct pci_device_spec {
  u16 vendor = 0x8086;
  u16 device = 0x1234;
  u16 command = 0x0007;
  u16 class_word = 0x0200;  // network controller
  u64 segment = 0, bus = 0, device_number = 0, function = 0;
  std::vector<u8> rom;  // empty: RomSize 0 and no image
  // RomSize as reported when set (the image stays `rom`).
  std::optional<u64> rom_size;
  bool rom_image_null = false;
};

struct pci_device {
  pci_device_spec spec;
  u64 handle = 0;
  u64 interface = 0;
  u64 rom_address = 0;
  std::array<u8, 256> config{};
  // Configuration offsets whose reads fail (EFI_DEVICE_ERROR); failing
  // writes; a failing GetLocation.
  std::set<u32> fail_read;
  bool fail_write = false;
  bool fail_location = false;
  // Each Pci.Write: offset and value.
  std::vector<std::pair<u32, u16>> writes;

  u16 config16(u32 offset) const { return static_cast<u16>(config[offset] | config[offset + 1] << 8); }
};

class pci_devices {
 public:
  explicit pci_devices(firmware& fw);
  // A device on a new handle, in the order of the firmware's handle buffer.
  pci_device& add(const pci_device_spec& spec);
  // The PCI I/O protocol on a handle of its own with a null interface.
  u64 add_null_interface();
  std::deque<pci_device>& devices() { return devices_; }

 private:
  firmware& fw_;
  std::deque<pci_device> devices_;
  u64 read_, write_, location_;
};

}  // namespace boot::fake
