// The PCI option-ROM records and the early bus-master shutdown, in both
// word sizes against the simulated firmware and its PCI devices.
#include "boot/uefi/pci_roms.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "boot/runtime/cpu_features.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "boot/firmware/efi_memory.h"
#include "boot/firmware/efi_protocols.h"
#include "boot/uefi/memory_map.h"
#include "tests/fake/fake_firmware.h"
#include "tests/fake/fake_pci_io.h"
#include "tests/support/firmware_fixture.h"
#include "tests/support/record_chain.h"

namespace boot {
namespace {

using fake::pci_device_spec;

// Byte i is seed + 7i modulo 256. Since 7 is odd, 256 neighbouring bytes all differ, so a shifted
// or truncated copy shows; different seeds tell two ROMs apart.
std::vector<u8> pattern(std::size_t bytes, u8 seed) {
  std::vector<u8> v(bytes);
  for (std::size_t i = 0; i < bytes; ++i) v[i] = static_cast<u8>(seed + i * 7);
  return v;
}

// The record bytes the kernel must find for a device.
std::vector<u8> expected_record(const pci_device_spec& d) {
  // A 16-byte record header and 0x30 bytes of ROM fields come before the image. The zero fill also
  // states that the gap at 0x14 to 0x17 must be zero in the real record.
  std::vector<u8> r(0x40 + d.rom.size(), 0);
  const auto put = [&](std::size_t at, u64 value, std::size_t bytes) { std::memcpy(&r[at], &value, bytes); };
  put(0x00, 0, 8);  // next_addr: checked apart
  put(0x08, handoff_record_kind::pci_rom, 4);
  // The payload size leaves out the 16-byte header: a 0x200-byte ROM gives payload 0x230 in a
  // record of 0x240 bytes.
  put(0x0c, d.rom.size() + 0x30, 4);
  put(0x10, d.vendor, 2);
  put(0x12, d.device, 2);
  put(0x18, d.rom.size(), 8);
  put(0x20, d.segment, 8);
  put(0x28, d.bus, 8);
  put(0x30, d.device_number, 8);
  put(0x38, d.function, 8);
  std::memcpy(&r[0x40], d.rom.data(), d.rom.size());
  return r;
}

// Runs the code under test against a simulated firmware that carries PCI devices, with a zeroed
// hand-off block for the records to be chained to. Tests that loop over cases rebuild firmware,
// devices and chain for each one.
class pci_roms : public test::firmware_test {
 protected:
  void SetUp() override {
    test::firmware_test::SetUp();
    // Needs the base SetUp to have run, since the devices attach to its firmware; TearDown drops
    // them before the firmware goes.
    devices = std::make_unique<fake::pci_devices>(fw());
    // The collecting code takes no argument and finds the block to extend through this global.
    current_handoff_block = block.get();
  }
  void TearDown() override {
    current_handoff_block = nullptr;
    devices.reset();
    test::firmware_test::TearDown();
  }
  void collect() {
    run([] { collect_pci_option_roms(); });
  }
  void disable_dma() {
    run([] { disable_pci_bus_mastering(); });
  }
  std::vector<const handoff_record*> chain() const { return test::chain_records(*block); }
  // Where in the firmware's call list `function` was called first (the
  // list's length when never) and last (0 when never).
  std::size_t first_call(const std::string& function) {
    for (std::size_t i = 0; i < fw().calls.size(); ++i)
      if (fw().calls[i].function == function) return i;
    return fw().calls.size();
  }
  std::size_t last_call(const std::string& function) {
    std::size_t last = 0;
    // A function that was never called gives 0 here and the list's length in first_call, so an
    // order check alone would pass. Tests that compare the two also check the disconnections and
    // writes themselves.
    for (std::size_t i = 0; i < fw().calls.size(); ++i)
      if (fw().calls[i].function == function) last = i;
    return last;
  }
  static std::vector<u8> bytes_of(const handoff_record* r) {
    const u8* p = reinterpret_cast<const u8*>(r);
    std::vector<u8> v(p, p + 16 + r->payload_bytes);
    // Clears next_addr in the copy only, since it holds a pool address that differs from run to
    // run; the links are checked through the chain.
    std::memset(v.data(), 0, 8);
    return v;
  }
  // Pool blocks left: the handle buffer never, records of kept ROMs only.
  std::vector<u64> pool_left() const {
    std::vector<u64> out;
    for (const auto& [address, block] : fw_->pool()) out.push_back(address);
    return out;
  }
  void expect_pool_is(const std::vector<const handoff_record*>& records) const {
    std::vector<u64> expected;
    for (const handoff_record* r : records) expected.push_back(ptr_to_phys(r));
    // Compares in order as well as content, so it relies on the records being chained in the order
    // in which the pool lists their addresses.
    EXPECT_EQ(pool_left(), expected);
    // The kernel reads the records after boot services have ended, so they must not sit in
    // boot-services memory, which is free for reuse by then.
    for (const auto& [address, block] : fw_->pool()) EXPECT_EQ(block.memory_type, efi_loader_data);
  }
  // Sets only the place and the ROM; IDs, class and command keep the defaults of the device
  // description unless a test sets them.
  pci_device_spec located(u64 segment, u64 bus, u64 device, u64 function, std::vector<u8> rom) const {
    pci_device_spec d;
    d.segment = segment;
    d.bus = bus;
    d.device_number = device;
    d.function = function;
    d.rom = std::move(rom);
    return d;
  }

  std::unique_ptr<handoff_block> block{new handoff_block{}};
  std::unique_ptr<fake::pci_devices> devices;
};

BOOT_FIRMWARE_WORD_SIZES(pci_roms);

// ---- collect_pci_option_roms -----------------------------------------------------------

TEST_P(pci_roms, two_roms_become_two_records_in_handle_order) {
  pci_device_spec a = located(0, 3, 0x1f, 7, pattern(0x200, 1));
  a.vendor = 0x1af4;
  a.device = 0x1050;
  // Only 64-bit firmware can report a location above 32 bits, so the upper halves are filled only
  // there.
  const u64 high = w64() ? 0x1234567800000000ull : 0;
  // An odd size, 0x1001, so that rounding the length in the record or in the copy would show.
  pci_device_spec b = located(high | 2, high | 0x80, high | 5, high | 1, pattern(0x1001, 9));
  b.vendor = 0x10de;
  b.device = 0xabcd;
  devices->add(a);
  devices->add(b);
  collect();

  const auto records = chain();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(block->header_copy.record_chain, ptr_to_phys(records[0]));
  EXPECT_EQ(records[0]->next_addr, ptr_to_phys(records[1]));
  EXPECT_EQ(records[1]->next_addr, 0u);
  EXPECT_EQ(bytes_of(records[0]), expected_record(a));
  EXPECT_EQ(bytes_of(records[1]), expected_record(b));
  expect_pool_is(records);
  EXPECT_EQ(fw().con_out_utf8(), "");

  // Each configuration read is one 16-bit unit.
  for (const auto& c : fw().calls_of("PciIo.Pci.Read")) {
    EXPECT_EQ(c.args[1], efi_pci_io_width_uint16);
    EXPECT_EQ(c.args[3], 1u);
  }
  EXPECT_EQ(fw().count("LocateHandleBuffer"), 1u);
  // The one block freed is the handle buffer; both records stay allocated.
  EXPECT_EQ(fw().count("FreePool"), 1u);
}

TEST_P(pci_roms, location_upper_halves_are_zero_on_32bit_firmware) {
  if (w64()) GTEST_SKIP() << "32-bit location outputs only";
  // Garbage where the record's location fields will be must not survive:
  // the fake's fresh pool is 0xa5 throughout.
  const pci_device_spec d = located(0xffffffff, 0xfedcba98, 0x1f, 7, pattern(16, 3));
  // The segment has all 32 bits set and the bus has its top bit set, so sign extension would show
  // as well as leftover pool bytes.
  devices->add(d);
  collect();
  const auto records = chain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(bytes_of(records[0]), expected_record(d));
  const auto* rom = reinterpret_cast<const pci_rom_record*>(records[0]->payload);
  EXPECT_EQ(rom->segment_number, 0xffffffffull);
  EXPECT_EQ(rom->bus_number, 0xfedcba98ull);
}

TEST_P(pci_roms, records_follow_a_loaders_records) {
  // Two records a loader left, in memory it allocated.
  const u64 loader = fw().alloc_loader_data(40);
  auto* r1 = phys_to_ptr<handoff_record>(loader);
  auto* r2 = phys_to_ptr<handoff_record>(loader + 24);
  r1->kind = 0x77;
  r1->payload_bytes = 8;
  r1->next_addr = ptr_to_phys(r2);
  r2->kind = 0x78;
  block->header_copy.record_chain = ptr_to_phys(r1);

  devices->add(located(0, 1, 0, 0, pattern(64, 5)));
  devices->add(located(0, 2, 0, 0, pattern(32, 6)));
  collect();
  const auto records = chain();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(block->header_copy.record_chain, ptr_to_phys(r1));
  EXPECT_EQ(records[1], r2);
  EXPECT_EQ(records[2]->kind, handoff_record_kind::pci_rom);
  EXPECT_EQ(records[3]->kind, handoff_record_kind::pci_rom);
  EXPECT_EQ(reinterpret_cast<const pci_rom_record*>(records[2]->payload)->bus_number, 1u);
  EXPECT_EQ(reinterpret_cast<const pci_rom_record*>(records[3]->payload)->bus_number, 2u);
  EXPECT_EQ(records[3]->next_addr, 0u);
}

// A loader's chain with a record where the firmware's map shows no memory
// held for records takes no link, and its records there are not read: the
// new record is given back, with a warning.
TEST_P(pci_roms, a_loaders_chain_outside_record_memory_takes_no_link) {
  const std::string warning =
      "EFI stub: WARNING: Boot record chain has no tail that can be written; record not handed over\r\n";
  struct row {
    const char* name;
    int where;  // 0 head at 0x1, 1 a tail where no memory is, 2 a link beyond the reach
  };
  const row rows[] = {{"head at 0x1", 0}, {"tail where no memory is", 1}, {"link beyond the reach", 2}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    restart_firmware();
    devices = std::make_unique<fake::pci_devices>(fw());
    reach_ceiling = w64() ? 0 : u64{1} << 32;
    std::vector<u8> unlisted(32, 0);  // host memory the firmware's map does not describe
    auto* stray = reinterpret_cast<handoff_record*>(unlisted.data());
    auto* first = phys_to_ptr<handoff_record>(fw().alloc_loader_data(16));
    *first = handoff_record{0, 0x77, 0};
    if (r.where == 0) {
      block->header_copy.record_chain = 0x1;  // never read: the host would fault
    } else if (r.where == 1) {
      first->next_addr = ptr_to_phys(stray);
      block->header_copy.record_chain = ptr_to_phys(first);
    } else {
      first->next_addr = w64() ? ~u64{0} - 8 : u64{1} << 32;
      block->header_copy.record_chain = ptr_to_phys(first);
    }
    const u64 head = block->header_copy.record_chain;
    const u64 link = first->next_addr;
    devices->add(located(0, 1, 0, 0, pattern(64, 5)));

    collect();

    EXPECT_EQ(block->header_copy.record_chain, head);
    EXPECT_EQ(first->next_addr, link);
    EXPECT_EQ(stray->next_addr, 0u);
    EXPECT_EQ(fw().con_out_utf8(), warning);
    EXPECT_TRUE(fw().pool().empty()) << "the record is given back";
  }
  reach_ceiling = 0;
}

TEST_P(pci_roms, rom_size_limits) {
  struct row {
    const char* name;
    u64 rom_bytes;
    // The size the device claims, where it differs from the bytes it really has.
    std::optional<u64> reported;
    bool image_null;
    bool kept;
  };
  // The oversized row claims 0x1000001 bytes, one more than 16 MiB, but backs only 16. It must be
  // refused by its size alone, before anything is copied.
  const row rows[] = {
      {"empty ROM", 0, std::nullopt, false, false},
      {"one byte", 1, std::nullopt, false, true},
      {"just over 16 MiB", 16, u64{0x1000001}, false, false},
      {"size without image", 16, std::nullopt, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    restart_firmware();
    devices = std::make_unique<fake::pci_devices>(fw());
    // The old chain pointed into the pool of the firmware just replaced, so it must be emptied
    // before the next case.
    block->header_copy.record_chain = 0;
    pci_device_spec d = located(0, 1, 2, 3, pattern(r.rom_bytes, 1));
    d.rom_size = r.reported;
    d.rom_image_null = r.image_null;
    devices->add(d);
    collect();
    EXPECT_EQ(chain().size(), r.kept ? 1u : 0u);
    // A refused ROM must not reach the allocation at all; allocating and then freeing would also
    // fail here.
    EXPECT_EQ(fw().count("AllocatePool"), r.kept ? 1u : 0u);
    expect_pool_is(chain());
    EXPECT_EQ(fw().con_out_utf8(), "");
  }
}

TEST_P(pci_roms, a_rom_of_exactly_16_mib_is_copied) {
  const pci_device_spec d = located(0, 1, 0, 0, pattern(pci_rom_max_bytes, 11));
  devices->add(d);
  collect();
  const auto records = chain();
  ASSERT_EQ(records.size(), 1u);
  // The limit applies to the ROM alone: the payload is 0x1000030 bytes and the pool block
  // 0x1000040, both beyond 16 MiB.
  EXPECT_EQ(records[0]->payload_bytes, pci_rom_max_bytes + 0x30);
  EXPECT_EQ(fw().pool().at(ptr_to_phys(records[0])).bytes, pci_rom_max_bytes + 0x40);
  EXPECT_EQ(bytes_of(records[0]), expected_record(d));
}

TEST_P(pci_roms, failures_drop_the_device_and_free_its_record) {
  struct row {
    const char* name;
    int failure;  // 0 pool, 1 vendor read, 2 device read, 3 location
    const char* message;
  };
  // A failed location lookup drops the device silently, while the other three failures each print
  // one message.
  const row rows[] = {
      {"pool", 0, "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"},
      {"vendor", 1, "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
      {"device", 2, "EFI stub: ERROR: Failed to read rom->devid\r\n"},
      {"location", 3, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    restart_firmware();
    devices = std::make_unique<fake::pci_devices>(fw());
    block->header_copy.record_chain = 0;
    fake::pci_device& bad = devices->add(located(0, 1, 0, 0, pattern(32, 1)));
    const pci_device_spec good = located(0, 2, 0, 0, pattern(48, 2));
    devices->add(good);
    switch (r.failure) {
      // The failure is used up by the first device's record, so the second device still gets its
      // own.
      case 0: fw().fail("AllocatePool", efi_status_64::out_of_resources); break;
      // The numbers are configuration-space offsets: the vendor ID is at 0 and the device ID at 2.
      case 1: bad.fail_read.insert(0); break;
      case 2: bad.fail_read.insert(2); break;
      case 3: bad.fail_location = true; break;
    }
    collect();
    const auto records = chain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(bytes_of(records[0]), expected_record(good));
    // Shows that the record begun for the failing device was freed, since only the good device's
    // block remains.
    expect_pool_is(records);
    EXPECT_EQ(fw().con_out_utf8(), r.message);
  }
}

TEST_P(pci_roms, handles_without_a_usable_interface_are_skipped) {
  devices->add_null_interface();
  const pci_device_spec d = located(0, 4, 0, 0, pattern(8, 4));
  devices->add(d);
  collect();
  const auto records = chain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(bytes_of(records[0]), expected_record(d));
}

TEST_P(pci_roms, no_pci_handles_no_record_no_message) {
  collect();
  EXPECT_EQ(block->header_copy.record_chain, 0u);
  EXPECT_EQ(fw().con_out_utf8(), "");
  EXPECT_TRUE(fw().pool().empty());

  devices->add(located(0, 1, 0, 0, pattern(8, 4)));
  // A second way to end up without handles: a device exists but the lookup fails. That too is
  // silent, and no handle may be used afterwards.
  fw().fail("LocateHandleBuffer", efi_status_64::out_of_resources);
  collect();
  EXPECT_EQ(block->header_copy.record_chain, 0u);
  EXPECT_EQ(fw().con_out_utf8(), "");
  EXPECT_EQ(fw().count("HandleProtocol"), 0u);
}

// ---- disable_pci_bus_mastering -------------------------------------------------------------

TEST_P(pci_roms, disconnects_off_bus_zero_but_the_display_then_stops_bridges) {
  // The returned pointers are used after later devices have been added, so add must give
  // references that stay valid.
  const auto device = [&](u64 bus, u16 class_word, u16 command) {
    pci_device_spec d = located(0, bus, 0, 0, {});
    // The base class is in the high byte and the subclass in the low one: 0x0604 is a PCI-to-PCI
    // bridge, 0x0300 a VGA display and 0x0200 an Ethernet controller.
    d.class_word = class_word;
    // Bit 2 of the command register is bus mastering, so 7 must become 3 and 6 become 2, with the
    // I/O and memory bits kept; 3 has nothing to clear.
    d.command = command;
    return &devices->add(d);
  };
  fake::pci_device* root_bridge = device(0, 0x0604, 0x0007);   // bus 0: kept, bus mastering off
  fake::pci_device* root_nic = device(0, 0x0200, 0x0007);      // bus 0: untouched
  fake::pci_device* display = device(1, 0x0300, 0x0007);       // bus 1: the display keeps its driver
  fake::pci_device* nic = device(1, 0x0200, 0x0007);           // bus 1: disconnected
  fake::pci_device* bridge = device(1, 0x0604, 0x0006);        // bus 1: disconnected, bus mastering off
  fake::pci_device* idle_bridge = device(2, 0x0604, 0x0003);   // bit already clear: not written
  disable_dma();

  // The two zeros are the driver and child arguments of DisconnectController; null in both
  // detaches every driver from the controller.
  const std::vector<std::array<u64, 3>> expected_disconnects = {
      {nic->handle, 0, 0}, {bridge->handle, 0, 0}, {idle_bridge->handle, 0, 0}};
  EXPECT_EQ(fw().disconnected, expected_disconnects);
  EXPECT_EQ(root_bridge->writes, (std::vector<std::pair<u32, u16>>{{0x04, 0x0003}}));
  EXPECT_EQ(bridge->writes, (std::vector<std::pair<u32, u16>>{{0x04, 0x0002}}));
  EXPECT_TRUE(root_nic->writes.empty());
  EXPECT_TRUE(display->writes.empty());
  EXPECT_TRUE(nic->writes.empty());
  EXPECT_TRUE(idle_bridge->writes.empty());
  EXPECT_EQ(fw().con_out_utf8(), "");
  EXPECT_TRUE(fw().pool().empty());
  // Every disconnect comes before the first write.
  EXPECT_LT(last_call("DisconnectController"), first_call("PciIo.Pci.Write"));
}

// Real firmware (OVMF, with an AHCI controller holding a CD-ROM, an xHCI,
// an NVMe and a virtio SCSI controller each behind a root port) faulted in
// HandleProtocol on the bus-0 SATA controller's handle once the devices
// behind the ports had been disconnected: every lookup must come first.
TEST_P(pci_roms, every_interface_is_taken_before_the_first_disconnection) {
  const auto device = [&](u64 bus, u16 class_word) {
    // The command register is left at its default of 7, which is why the expected writes below are
    // 3.
    pci_device_spec d = located(0, bus, 0, 0, {});
    d.class_word = class_word;
    return &devices->add(d);
  };
  device(0, 0x0604);                                    // root port
  fake::pci_device* storage = device(1, 0x0106);        // behind it: disconnected
  fake::pci_device* root_port = device(0, 0x0604);
  fake::pci_device* nested_bridge = device(2, 0x0604);  // behind it: disconnected, then stopped
  fake::pci_device* controller = device(3, 0x0c03);     // disconnected
  fake::pci_device* root_sata = device(0, 0x0106);      // bus 0: keeps its driver
  disable_dma();

  // One lookup for each device although there are two passes: the interfaces found first are kept
  // and used again.
  EXPECT_EQ(fw().count("HandleProtocol"), devices->devices().size());
  EXPECT_LT(last_call("HandleProtocol"), first_call("DisconnectController"));
  const std::vector<std::array<u64, 3>> expected_disconnects = {
      {storage->handle, 0, 0}, {nested_bridge->handle, 0, 0}, {controller->handle, 0, 0}};
  EXPECT_EQ(fw().disconnected, expected_disconnects);
  EXPECT_EQ(root_port->writes, (std::vector<std::pair<u32, u16>>{{0x04, 0x0003}}));
  EXPECT_EQ(nested_bridge->writes, (std::vector<std::pair<u32, u16>>{{0x04, 0x0003}}));
  EXPECT_TRUE(root_sata->writes.empty());
  EXPECT_EQ(fw().con_out_utf8(), "");
  EXPECT_TRUE(fw().pool().empty());
}

// Without room for the interface table each pass looks the interfaces up
// itself, as the only way left; the bridges still lose bus mastering.
TEST_P(pci_roms, without_room_for_the_interface_table_each_pass_looks_up) {
  pci_device_spec nic = located(0, 1, 0, 0, {});
  nic.class_word = 0x0200;
  fake::pci_device& device = devices->add(nic);
  pci_device_spec bridge_spec = located(0, 0, 1, 0, {});
  bridge_spec.class_word = 0x0604;
  fake::pci_device& bridge = devices->add(bridge_spec);
  // Hits the interface table's allocation; the handle buffer comes from LocateHandleBuffer and is
  // still there.
  fw().fail("AllocatePool", efi_status_64::out_of_resources);
  disable_dma();
  // Two devices looked up once in each of the two passes.
  EXPECT_EQ(fw().count("HandleProtocol"), 4u);
  EXPECT_EQ(fw().disconnected, (std::vector<std::array<u64, 3>>{{device.handle, 0, 0}}));
  EXPECT_EQ(bridge.writes, (std::vector<std::pair<u32, u16>>{{0x04, 0x0003}}));
  EXPECT_EQ(fw().con_out_utf8(), "");
  EXPECT_TRUE(fw().pool().empty());
}

TEST_P(pci_roms, failures_skip_the_device_only) {
  const auto device = [&](u64 bus, u16 class_word) {
    pci_device_spec d = located(0, bus, 0, 0, {});
    d.class_word = class_word;
    return &devices->add(d);
  };
  // The two failing network devices sit on bus 1, where they would otherwise be disconnected, so
  // their absence from the list shows the skip. The two failing bridges sit on bus 0 and test the
  // second pass only.
  fake::pci_device* no_location = device(1, 0x0200);
  fake::pci_device* no_class = device(1, 0x0200);
  fake::pci_device* no_command = device(0, 0x0604);
  fake::pci_device* no_write = device(0, 0x0604);
  fake::pci_device* fine = device(3, 0x0604);
  // A handle without an interface among the others must not stop either pass.
  devices->add_null_interface();
  no_location->fail_location = true;
  no_class->fail_read.insert(0x0a);
  no_command->fail_read.insert(0x04);
  no_write->fail_write = true;
  disable_dma();

  EXPECT_EQ(fw().disconnected, (std::vector<std::array<u64, 3>>{{fine->handle, 0, 0}}));
  EXPECT_EQ(fine->writes, (std::vector<std::pair<u32, u16>>{{0x04, 0x0003}}));
  EXPECT_TRUE(no_command->writes.empty());
  // The refused write left the command register at 7, bus mastering included.
  EXPECT_EQ(no_write->config16(0x04), 0x0007);
  // Only the failed write is reported; the failed location, class and command reads skip their
  // device without a word.
  EXPECT_EQ(fw().con_out_utf8(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
  EXPECT_TRUE(fw().pool().empty());
}

// Unlike the ROM collection, which is silent when there are no handles, this one prints an error.
TEST_P(pci_roms, no_pci_handles_is_reported) {
  disable_dma();
  EXPECT_EQ(fw().con_out_utf8(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
  EXPECT_TRUE(fw().disconnected.empty());
  EXPECT_TRUE(fw().pool().empty());
}

TEST_P(pci_roms, leave_boot_services_runs_it_before_the_final_map) {
  pci_device_spec d = located(0, 0, 0, 0, {});
  d.class_word = 0x0604;
  fake::pci_device& bridge = devices->add(d);
  leave_boot_result result{};
  run([&] {
    exit_boot_context context = make_exit_boot_context(block.get());
    // The shutdown is handed in as a callback. It uses boot services and pool memory, which can
    // change the memory map, so it has to finish before the map whose key ExitBootServices checks.
    result = leave_boot_services(fw().image_handle(), &context, record_uefi_handoff, disable_pci_bus_mastering);
  });
  EXPECT_EQ(result.status, efi_status_64::success);
  EXPECT_EQ(bridge.writes, (std::vector<std::pair<u32, u16>>{{0x04, 0x0003}}));
  std::size_t write = 0, map = 0;
  for (std::size_t i = 0; i < fw().calls.size(); ++i) {
    if (fw().calls[i].function == "PciIo.Pci.Write") write = i;
    // Keeps the first map request, while the line above keeps the last write, so the check below
    // demands that every write precede it. If no map was requested, map stays 0 and the check
    // fails.
    if (fw().calls[i].function == "GetMemoryMap" && map == 0) map = i;
  }
  EXPECT_LT(write, map);
}

}  // namespace
}  // namespace boot
