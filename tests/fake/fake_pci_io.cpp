#include "tests/fake/fake_pci_io.h"

#include <gtest/gtest.h>

#include <cstring>

#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_protocols.h"

namespace boot::fake {
namespace {

using efi64 = efi_status_64;
const std::vector<slot_kind> five_words(5, slot_kind::word);

}  // namespace

// The registered functions keep a copy of this pointer, so the object must stay at its address for
// as long as the firmware can call them.
pci_devices::pci_devices(firmware& fw) : fw_(fw) {
  // Every interface shares the three functions; the interface (argument 0)
  // tells which device is asked.
  const auto device_of = [this](u64 interface) -> pci_device* {
    for (pci_device& d : devices_)
      if (d.interface == interface) return &d;
    // An unknown interface fails the test but does not stop it; the null result makes the caller
    // answer EFI_INVALID_PARAMETER.
    ADD_FAILURE() << "PCI I/O call on an unknown interface 0x" << std::hex << interface;
    return nullptr;
  };
  // The expectations only record failures, so the same conditions are returned to keep a bad
  // access from touching memory. Offset 254 is the last that fits: its two bytes are 254 and 255
  // of the 256. A null buffer is refused without failing the test.
  const auto check_access = [](const std::vector<u64>& a) {
    EXPECT_EQ(a[1], efi_pci_io_width_uint16) << "configuration access not 16 bits wide";
    EXPECT_EQ(a[3], 1u) << "configuration access of more than one unit";
    EXPECT_LE(a[2], 254u) << "configuration offset out of range";
    return a[1] == efi_pci_io_width_uint16 && a[3] == 1 && a[2] <= 254 && a[4] != 0;
  };
  read_ = fw_.add_function("PciIo.Pci.Read", five_words, [=](const std::vector<u64>& a) -> u64 {
    pci_device* d = device_of(a[0]);
    if (d == nullptr || !check_access(a)) return efi64::invalid_parameter;
    const u32 offset = static_cast<u32>(a[2]);
    if (d->fail_read.count(offset)) return efi64::device_error;
    std::memcpy(phys_to_ptr<void>(a[4]), &d->config[offset], 2);
    return efi64::success;
  });
  write_ = fw_.add_function("PciIo.Pci.Write", five_words, [=](const std::vector<u64>& a) -> u64 {
    pci_device* d = device_of(a[0]);
    if (d == nullptr || !check_access(a)) return efi64::invalid_parameter;
    if (d->fail_write) return efi64::device_error;
    const u32 offset = static_cast<u32>(a[2]);
    u16 value;
    std::memcpy(&value, phys_to_ptr<const void>(a[4]), 2);
    // Only writes that take effect are logged; refused and failing ones return earlier.
    d->writes.push_back({offset, value});
    std::memcpy(&d->config[offset], &value, 2);
    return efi64::success;
  });
  location_ = fw_.add_function("PciIo.GetLocation", five_words, [=, this](const std::vector<u64>& a) -> u64 {
    pci_device* d = device_of(a[0]);
    if (d == nullptr) return efi64::invalid_parameter;
    if (d->fail_location) return efi64::device_error;
    fw_.write_word(a[1], d->spec.segment);
    fw_.write_word(a[2], d->spec.bus);
    fw_.write_word(a[3], d->spec.device_number);
    fw_.write_word(a[4], d->spec.function);
    return efi64::success;
  });
}

pci_device& pci_devices::add(const pci_device_spec& spec) {
  // A deque keeps references to its elements valid when more are appended at the end, so the
  // result of add() stays usable after later calls.
  pci_device& d = devices_.emplace_back();
  d.spec = spec;
  const auto put16 = [&](u32 offset, u16 value) { std::memcpy(&d.config[offset], &value, 2); };
  put16(0x00, spec.vendor);
  put16(0x02, spec.device);
  put16(0x04, spec.command);
  put16(0x0a, spec.class_word);

#define PCI_IO(field) BOOT_FW_MEMBER(efi_pci_io_t, field)
  d.interface = fw_.add_interface(sizeof(efi_pci_io_64), sizeof(efi_pci_io_32),
                                  {{PCI_IO(pci.read), read_}, {PCI_IO(pci.write), write_},
                                   {PCI_IO(get_location), location_}});
  if (!spec.rom.empty()) {
    d.rom_address = fw_.alloc_data(spec.rom.size());
    std::memcpy(phys_to_ptr<void>(d.rom_address), spec.rom.data(), spec.rom.size());
  }
  // RomSize takes 8 bytes in both layouts and only its offset differs, whereas RomImage is a
  // pointer and is written as a firmware word. The reported size may disagree with the bytes
  // really held, if the spec sets one.
  const fw::member size_member = PCI_IO(rom_size);
  const u64 rom_size = spec.rom_size.value_or(spec.rom.size());
  std::memcpy(phys_to_ptr<void>(d.interface + (fw_.is_64bit() ? size_member.offset64 : size_member.offset32)),
              &rom_size, 8);
  const fw::member image_member = PCI_IO(rom_image);
  fw_.write_word(d.interface + (fw_.is_64bit() ? image_member.offset64 : image_member.offset32),
                 spec.rom_image_null ? 0 : d.rom_address);
#undef PCI_IO

  d.handle = fw_.new_handle();
  fw_.install_protocol(d.handle, efi_pci_io_protocol_guid, d.interface);
  return d;
}

// This handle has no entry in devices_, so a call with interface 0 finds no device and fails the
// test.
u64 pci_devices::add_null_interface() {
  const u64 handle = fw_.new_handle();
  fw_.install_protocol(handle, efi_pci_io_protocol_guid, 0);
  return handle;
}

}  // namespace boot::fake
