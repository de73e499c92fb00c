// The test kernel's report of PCI: configuration space as the kernel finds
// it, and the option ROM records the front end copied into the record chain.
#include "boot/uefi/pci_roms.h"
#include "tests/kernel/kernel_facts.h"
#include "tests/support/fixture_ports.h"

namespace boot::test_kernel {
namespace {

// PCI configuration space as the kernel finds it after the boot services
// ended, through the configuration ports (mechanism #1). The scan starts at
// bus 0 and follows the secondary buses of the bridges it meets, at most
// pci_scan_bus_limit buses, each visited once.
constexpr u16 pci_config_address_port = 0xcf8;
constexpr u16 pci_config_data_port = 0xcfc;
constexpr u32 pci_config_enable = 0x80000000u;
constexpr u32 pci_header_type_offset = 0x0e;    // bit 7: multi-function
constexpr u32 pci_secondary_bus_offset = 0x19;  // bridges (header type 1)
constexpr u32 pci_header_type_bridge = 1;
constexpr u32 pci_scan_bus_limit = 16;

u32 pci_config_read32(u32 bus, u32 device, u32 function, u32 offset) {
  fixture_ports::out32(pci_config_address_port,
                       pci_config_enable | bus << 16 | device << 11 | function << 8 | (offset & 0xfc));
  return fixture_ports::in32(pci_config_data_port);
}

u32 pci_config_read16(u32 bus, u32 device, u32 function, u32 offset) {
  return (pci_config_read32(bus, device, function, offset) >> ((offset & 2) * 8)) & 0xffff;
}

u32 pci_config_read8(u32 bus, u32 device, u32 function, u32 offset) {
  return (pci_config_read32(bus, device, function, offset) >> ((offset & 3) * 8)) & 0xff;
}

// The option ROM records reported so far (the next one's N), and how many
// of an image's first bytes its head line shows.
u64 pci_rom_records_seen;
constexpr u64 pci_rom_head_bytes = 32;

}  // namespace

// pci.B.D.F=vendor,device,class word,command,header type,secondary bus (0
// for anything but a bridge) for every function present.
void print_pci_devices() {
  u32 buses[pci_scan_bus_limit] = {0};
  u32 bus_count = 1;
  for (u32 next = 0; next < bus_count; ++next) {
    const u32 bus = buses[next];
    for (u32 device = 0; device < 32; ++device) {
      for (u32 function = 0; function < 8; ++function) {
        const u32 vendor = pci_config_read16(bus, device, function, pci_config::vendor_id);
        if (vendor == 0xffff) {
          if (function == 0) break;
          continue;
        }
        const u32 header = pci_config_read8(bus, device, function, pci_header_type_offset);
        u32 secondary = 0;
        if ((header & 0x7f) == pci_header_type_bridge) {
          secondary = pci_config_read8(bus, device, function, pci_secondary_bus_offset);
          bool known = secondary == 0;
          for (u32 i = 0; i < bus_count && !known; ++i) known = buses[i] == secondary;
          if (!known && bus_count < pci_scan_bus_limit) buses[bus_count++] = secondary;
        }
        put_text("pci.");
        put_decimal(bus);
        put_char('.');
        put_decimal(device);
        put_char('.');
        put_decimal(function);
        put_char('=');
        const u32 values[] = {vendor, pci_config_read16(bus, device, function, pci_config::device_id),
                              pci_config_read16(bus, device, function, pci_config::class_word),
                              pci_config_read16(bus, device, function, pci_config::command), header,
                              secondary};
        for (u32 i = 0; i < sizeof(values) / sizeof(values[0]); ++i) {
          if (i != 0) put_char(',');
          put_hex(values[i]);
        }
        put_char('\n');
        if (function == 0 && (header & 0x80) == 0) break;
      }
    }
  }
}

// One option ROM the front end copied for the kernel (a record of the chain
// at `address`).
//
// pci_rom.N=vendor,device,segment,bus,device,function,rom_bytes,payload_bytes,fnv64
// (N counts the records in chain order; fnv64 over the rom_bytes bytes of
// the image), pci_rom.N.head= the image's first bytes in hex; "unreachable"
// or "short" in place of the values when the record cannot be read or its
// payload does not hold the fixed fields and the image.
void print_pci_rom_record(u64 address, const handoff_record& record) {
  const u64 index = pci_rom_records_seen++;
  put_text("pci_rom.");
  put_decimal(index);
  put_char('=');
  const u64 payload = address + sizeof(handoff_record);
  if (!reachable(payload, record.payload_bytes) || in_run_area(payload, record.payload_bytes)) {
    put_text("unreachable\n");
    return;
  }
  if (record.payload_bytes < sizeof(pci_rom_record)) {
    put_text("short\n");
    return;
  }
  const pci_rom_record& rom = *phys_to_ptr<const pci_rom_record>(payload);
  if (rom.rom_bytes > record.payload_bytes - sizeof(pci_rom_record)) {
    put_text("short\n");
    return;
  }
  const u64 values[] = {rom.vendor,        rom.devid,           rom.segment_number,
                        rom.bus_number,    rom.device_number,   rom.function_number,
                        rom.rom_bytes,     record.payload_bytes, fnv1a64(rom.rom_image, rom.rom_bytes)};
  for (u64 i = 0; i < sizeof(values) / sizeof(values[0]); ++i) {
    if (i != 0) put_char(',');
    put_hex(values[i]);
  }
  put_char('\n');
  put_text("pci_rom.");
  put_decimal(index);
  put_text(".head=");
  for (u64 i = 0; i < rom.rom_bytes && i < pci_rom_head_bytes; ++i) put_hex_digits(rom.rom_image[i], 2);
  put_char('\n');
}

}  // namespace boot::test_kernel
