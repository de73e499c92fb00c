// The PCI steps over the input's devices, in both word sizes: their IDs,
// class, command word, location, option ROM (its size as reported, up to
// the image's real length, and a null image) and failing configuration
// reads, writes and locations.
//   - ROM records: exactly one per device whose ROM is non-empty, at most
//     16 MiB, with an image, and whose IDs and location could be read, in
//     handle order, each holding the device's IDs, location and ROM bytes;
//     no other pool block is left.
//   - Bus mastering: only PCI bridges are written, and only to clear their
//     bus-master bit; only devices off bus 0 that are not displays lose
//     their drivers; no pool block is left.
#include <cstring>
#include <vector>

#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "boot/uefi/pci_roms.h"
#include "tests/fake/fake_firmware.h"
#include "tests/fake/fake_pci_io.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/block_builder.h"

using namespace boot;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  fuzz::begin_run();
  fuzz::input in(data, size);
  const bool w64 = in.flag();
  const bool bus_master_step = in.flag();
  fake::firmware fw(w64 ? fake::firmware_word::bits64 : fake::firmware_word::bits32, 64);
  fake::pci_devices pci(fw);
  const u16 classes[] = {0x0200, 0x0300, 0x0604, 0x0106};
  const unsigned count = in.below(6);
  for (unsigned i = 0; i < count; ++i) {
    fake::pci_device_spec spec;
    spec.vendor = in.u16v();
    spec.device = in.u16v();
    spec.command = in.u16v();
    spec.class_word = in.flag() ? classes[in.below(4)] : in.u16v();
    spec.segment = in.below(2);
    spec.bus = in.below(3);
    spec.device_number = in.below(32);
    spec.function = in.below(8);
    spec.rom = in.bytes(in.below(0x300));
    if (in.flag() && !spec.rom.empty()) spec.rom_size = in.below(spec.rom.size() + 1);
    spec.rom_image_null = in.below(8) == 0;
    fake::pci_device& d = pci.add(spec);
    const u8 faults = in.byte();
    if (faults & 1) d.fail_read.insert(0x00);
    if (faults & 2) d.fail_read.insert(0x02);
    if (faults & 4) d.fail_read.insert(0x0a);
    if (faults & 8) d.fail_read.insert(0x04);
    d.fail_write = (faults & 16) != 0;
    d.fail_location = (faults & 32) != 0;
  }
  if (in.flag()) pci.add_null_interface();

  auto block = test::zeroed_block();
  current_handoff_block = block.get();
  fw.run_front_end([&] { bus_master_step ? disable_pci_bus_mastering() : collect_pci_option_roms(); });

  if (!bus_master_step) {
    std::vector<const pci_rom_record*> records;
    u64 blocks = 0;
    walk_handoff_records(*block, [&](const handoff_record& r) {
      FUZZ_CHECK(r.kind == handoff_record_kind::pci_rom);
      const auto* rom = reinterpret_cast<const pci_rom_record*>(r.payload);
      FUZZ_CHECK(r.payload_bytes == sizeof(pci_rom_record) + rom->rom_bytes);
      const auto it = fw.pool().find(ptr_to_phys(&r));
      FUZZ_CHECK(it != fw.pool().end() && it->second.bytes >= sizeof(handoff_record) + r.payload_bytes);
      records.push_back(rom);
      ++blocks;
      return true;
    });
    std::size_t next = 0;
    for (const fake::pci_device& d : pci.devices()) {
      const u64 rom_bytes = d.spec.rom_size.value_or(d.spec.rom.size());
      const bool expected = rom_bytes != 0 && !d.spec.rom_image_null && !d.fail_read.count(0x00) &&
                            !d.fail_read.count(0x02) && !d.fail_location;
      if (!expected) continue;
      FUZZ_CHECK(next < records.size());
      const pci_rom_record* rom = records[next++];
      FUZZ_CHECK(rom->vendor == d.spec.vendor && rom->devid == d.spec.device && rom->rom_bytes == rom_bytes);
      FUZZ_CHECK(rom->segment_number == d.spec.segment && rom->bus_number == d.spec.bus &&
                 rom->device_number == d.spec.device_number && rom->function_number == d.spec.function);
      FUZZ_CHECK(std::memcmp(rom->rom_image, d.spec.rom.data(), rom_bytes) == 0);
    }
    FUZZ_CHECK(next == records.size());
    FUZZ_CHECK(fw.pool().size() == blocks);
  } else {
    for (const fake::pci_device& d : pci.devices()) {
      for (const auto& [offset, value] : d.writes) {
        FUZZ_CHECK(d.spec.class_word == 0x0604 && offset == 0x04);
        FUZZ_CHECK(value == (d.spec.command & ~u16{0x0004}) && (d.spec.command & 0x0004) != 0);
      }
      bool disconnected = false;
      for (const auto& c : fw.disconnected) disconnected = disconnected || c[0] == d.handle;
      if (disconnected) FUZZ_CHECK(d.spec.bus != 0 && d.spec.class_word != 0x0300 && !d.fail_location);
    }
    FUZZ_CHECK(fw.pool().empty());
  }
  current_handoff_block = nullptr;
  return 0;
}
