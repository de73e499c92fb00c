// The whole UEFI boot flow against the simulated firmware, its answers taken
// from the fuzzer's input: the route (a loader's hand-over block or the PE
// entry with load options), the command line, planned failures of boot
// services, a map that grows or changes before ExitBootServices, extra
// described regions, a random number protocol, a LoadFile2 RAM disk or
// "initrd=" files of any size, a graphics device with its modes, and Apple's
// vendor with SMBIOS. The kernel is a sound one: whatever the firmware
// answers, the flow ends in one of three ways, each checked:
//   - in the kernel, entered at its entry in the EfiLoaderCode pages
//     allocated for it, after ExitBootServices succeeded, with the block;
//   - in Exit with an error status, before ExitBootServices was called,
//     after the console said why;
//   - in a halt after ExitBootServices was called.
// The simulated firmware's own rules (no boot service after
// ExitBootServices, no freeing of what was never allocated, ...) stop the
// fuzzer too.
//
// Kept sound for now, so that these runs find other faults: the system
// table, the kernel (a malformed one inside a sound frame), the hand-over
// block's command-line pointer (always in firmware memory) and its record
// chain (empty). Those inputs have mends of their own under way; once they
// are in, the input can pick them too.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/runtime/handoff.h"
#include "boot/uefi/efi_boot_main.h"
#include "boot/uefi/efi_guids.h"
#include "boot/uefi/efi_memory.h"
#include "boot/uefi/efi_protocols.h"
#include "boot/uefi/efi_tables.h"
#include "boot/uefi/initrd.h"
#include "boot/uefi/stub_messages.h"
#include "tests/fake/fake_apple.h"
#include "tests/fake/fake_file_system.h"
#include "tests/fake/fake_firmware.h"
#include "tests/fake/fake_graphics.h"
#include "tests/fake/fake_machine.h"
#include "tests/fake/fake_payload.h"
#include "tests/fake/fake_rng.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/gop_modes.h"
#include "tests/support/front_end_state.h"
#include "tests/support/payload_builder.h"

namespace boot::fuzz {

namespace boot_flow {

constexpr u64 MiB = 0x100000;

// The packed kernel, made once.
struct kernel_image {
  test::synthetic_kernel kernel = test::default_synthetic_kernel(0x60000, 0x20000);
  std::vector<u8> unpacked = test::build_unpacked_kernel(kernel);
  std::vector<u8> packed = test::pack_payload(unpacked, 1);
};

inline const kernel_image& kernel() {
  static const kernel_image image;
  return image;
}

// Services whose failures the input may plan, and the answers.
constexpr const char* failing_services[] = {
    "AllocatePages", "AllocatePool",  "GetMemoryMap", "ExitBootServices", "LocateProtocol",
    "HandleProtocol", "LocateHandleBuffer", "FreePages", "FreePool", "InstallConfigurationTable",
    "GetVariable",   "SetVariable",   "LocateDevicePath", "Read", "GetInfo", "Open", "OpenVolume",
    "LoadFile",      "QueryMode",     "SetMode", "GetMemorySpaceDescriptor", "SetMemorySpaceAttributes",
    "GetMemoryAttributes", "CreateEvent", "SetTimer", "WaitForEvent"};
constexpr efi_status failure_answers[] = {
    efi_status_64::out_of_resources, efi_status_64::not_found,     efi_status_64::buffer_too_small,
    efi_status_64::device_error,     efi_status_64::unsupported,   efi_status_64::invalid_parameter,
    efi_status_64::access_denied};

// Described-only region types: never handed out as pages, so nothing is
// ever written there.
constexpr u32 described_types[] = {efi_reserved_memory, efi_memory_mapped_io, efi_acpi_reclaim_memory,
                                   efi_acpi_memory_nvs, efi_runtime_services_data, efi_persistent_memory,
                                   efi_unusable_memory};

inline std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

inline u64 install_loaded_image(fake::firmware& fw, u64 device, const std::u16string& options) {
  const u64 image = fw.add_interface(sizeof(efi_loaded_image_64), sizeof(efi_loaded_image_32), {});
  const u64 bytes = 2 * (options.size() + 1);
  const u64 text = fw.alloc_data(bytes);
  std::memcpy(phys_to_ptr<void>(text), options.c_str(), bytes);
  const auto at = [&](fw::member m) { return image + (fw.is_64bit() ? m.offset64 : m.offset32); };
  store_u32(phys_to_ptr<u8>(at(BOOT_FW_MEMBER(efi_loaded_image_t, load_options_size))), static_cast<u32>(bytes));
  fw.write_word(at(BOOT_FW_MEMBER(efi_loaded_image_t, load_options)), text);
  fw.write_word(at(BOOT_FW_MEMBER(efi_loaded_image_t, device_handle)), device);
  fw.install_protocol(fw.image_handle(), efi_loaded_image_protocol_guid, image);
  return image;
}

}  // namespace boot_flow

inline int run_boot_flow(fake::firmware_word word, const u8* data, std::size_t size) {
  using namespace boot_flow;
  begin_run();
  input in(data, size);
  const kernel_image& k = kernel();
  test::reset_front_end_state();
  fake::payload = test::describe_kernel(k.kernel);
  fake::payload.packed_kernel = k.packed.data();
  fake::payload.packed_kernel_size = static_cast<u32>(k.packed.size());
  fake::payload.unpacked_kernel_size = static_cast<u32>(k.unpacked.size());
  for (int i = 0; i < 8; ++i) fake::machine.rdrand_values.push_back(in.u64v());

  auto fw = std::make_unique<fake::firmware>(word, 0x1800);
  const u8 shape = in.byte();
  if (shape & 1) fw->descriptor_size = 40 + 8 * in.below(4);
  if (shape & 2) fw->grow_map_after_probe = in.below(4);
  if (shape & 4) fw->reject_exit_boot_services = in.below(3);
  const unsigned regions = in.below(5);
  for (unsigned i = 0; i < regions; ++i) {
    const u64 start = (in.u32v() % 0x100000) * efi_page_bytes + (fw->is_64bit() && in.flag() ? in.u64v() % (u64{1} << 46) & ~u64{0xfff} : 0);
    fw->add_region(described_types[in.below(std::size(described_types))], start, 1 + in.below(0x4000));
  }

  // Protocols the firmware may carry.
  std::unique_ptr<fake::rng_protocol> rng;
  if (shape & 8) {
    rng = std::make_unique<fake::rng_protocol>(*fw);
    rng->raw_answer = failure_answers[in.below(std::size(failure_answers))];
    rng->default_answer = failure_answers[in.below(std::size(failure_answers))];
  }
  fake::file_system files(*fw);
  const u64 volume = files.add_volume();
  std::unique_ptr<fake::load_file2> loader;
  if (shape & 16) {
    std::vector<u8> bytes(sizeof initrd_media_device_path);
    std::memcpy(bytes.data(), &initrd_media_device_path, bytes.size());
    loader = std::make_unique<fake::load_file2>(*fw, bytes, in.bytes(1 + in.below(5000)));
    // Sizes are words: 32 bits on 32-bit firmware.
    const u64 word_mask = fw->is_64bit() ? ~u64{0} : 0xffffffff;
    if (in.flag()) loader->query_size = (in.flag() ? in.u64v() : in.below(0x20000)) & word_mask;
    if (in.flag()) loader->load_size = (in.flag() ? in.u64v() : in.below(0x20000)) & word_mask;
  }
  const unsigned file_count = in.below(3);
  for (unsigned i = 0; i < file_count; ++i) {
    files.add_file(volume, i == 0 ? u"a" : u"b", in.bytes(in.below(3000)));
    if (in.flag()) files.set_reported_size(volume, i == 0 ? u"a" : u"b", in.flag() ? in.u64v() : in.below(0x10000));
  }
  std::unique_ptr<fake::graphics_output> gop;
  if (shape & 32) {
    const unsigned count = 1 + in.below(4);
    const std::vector<fake::gop_mode> modes = gop_modes(in, count, fw->is_64bit());
    gop = std::make_unique<fake::graphics_output>(*fw, modes, in.below(count + 1), 0x80000000 + in.below(16) * 0x1000000);
  }
  std::unique_ptr<fake::smbios2_tables> smbios;
  if (shape & 64) {
    fake::set_firmware_vendor(*fw, u"Apple");
    std::vector<std::vector<u8>> structures;
    structures.push_back(fake::smbios_structure(0, {1}, {"vendor"}));
    structures.push_back(fake::smbios_system_information(in.flag() ? "MacBookPro15,1" : "MacBookPro9,9"));
    smbios = std::make_unique<fake::smbios2_tables>(structures, static_cast<u16>(in.below(8)));
    fw->add_configuration_table(smbios_table_guid, smbios->entry_point());
  }

  // Planned failures.
  const unsigned failures = in.below(4);
  for (unsigned i = 0; i < failures; ++i) {
    const char* service = failing_services[in.below(std::size(failing_services))];
    fw->fail(service, failure_answers[in.below(std::size(failure_answers))], 1 + in.below(4));
  }

  // The route and the command line: the rest of the input.
  const bool handover = (shape & 128) != 0;
  const std::vector<u8> rest = in.rest();
  std::string cmdline(rest.begin(), rest.end());
  cmdline = cmdline.substr(0, cmdline.find('\0'));
  handoff_block* block = nullptr;
  if (handover) {
    block = phys_to_ptr<handoff_block>(fw->alloc_data(sizeof(handoff_block)));
    block->header_copy.initrd_ceiling = header_initrd_ceiling;
    const u64 text = fw->alloc_data(cmdline.size() + 1);
    std::memcpy(phys_to_ptr<char>(text), cmdline.c_str(), cmdline.size() + 1);
    block->header_copy.cmdline_addr_lo = static_cast<u32>(text);
    block->cmdline_addr_hi = static_cast<u32>(text >> 32);
  } else {
    install_loaded_image(*fw, volume, widen(cmdline));
  }

  bool entered = false, halted = false;
  u64 entry = 0, entered_block = 0;
  fw->run_front_end([&] {
    try {
      efi_boot_main(fw->image_handle(), fw->system_table(), block);
    } catch (const fake::kernel_entered& e) {
      entered = true;
      entry = e.entry;
      entered_block = e.block;
    } catch (const fake::halted&) {
      halted = true;
    }
  });

  FUZZ_CHECK(entered || halted);  // efi_boot_main never returns on its own
  // Called at all, answered or refused (a planned failure does not reach
  // the fake's own bookkeeping): after that the boot services may be gone.
  const bool exit_boot_services_asked = fw->count("ExitBootServices") != 0;
  // From the first ExitBootServices on, whatever it answered, only the map
  // and ExitBootServices again (and runtime services) may be asked for.
  bool after = false;
  for (const auto& call : fw->calls) {
    if (call.function == "ExitBootServices") after = true;
    else if (after && std::getenv("FUZZ_SHOW") != nullptr && call.function != "GetMemoryMap")
      std::fprintf(stderr, "after ExitBootServices: %s\n", call.function.c_str());
    FUZZ_CHECK(!after || call.function == "ExitBootServices" || call.function == "GetMemoryMap" ||
               call.function == "GetVariable" || call.function == "SetVariable");
  }
  if (entered) {
    FUZZ_CHECK(fw->boot_services_exited && !fw->exit_status.has_value());
    FUZZ_CHECK(block == nullptr || entered_block == ptr_to_phys(block));
    FUZZ_CHECK(entered_block != 0);
    bool in_kernel = false;
    for (const auto& [address, a] : fw->pages())
      if (a.memory_type == efi_loader_code && address % (2 * MiB) == 0 && address >= 16 * MiB &&
          entry == address + k.kernel.entry_offset && entry < address + a.pages * efi_page_bytes)
        in_kernel = true;
    FUZZ_CHECK(in_kernel);
    // What the kernel inherits: the firmware's system table and an E820 map
    // whose entries neither wrap nor are empty.
    const auto* handed = phys_to_ptr<const handoff_block>(entered_block);
    FUZZ_CHECK(compose_u64(handed->uefi.system_table_hi, handed->uefi.system_table_lo) == fw->system_table());
    FUZZ_CHECK(handed->e820_used > 0 && handed->e820_used <= e820_map_capacity);
    for (int i = 0; i < handed->e820_used; ++i)
      FUZZ_CHECK(handed->e820_map[i].length != 0 && handed->e820_map[i].base + handed->e820_map[i].length > handed->e820_map[i].base);
  } else if (fw->exit_status.has_value()) {
    FUZZ_CHECK(!exit_boot_services_asked);
    FUZZ_CHECK(*fw->exit_status != efi_status_64::success);
    // The console says why, unless "quiet" silenced errors, or the exit
    // came from the PE route's first steps, which end without a message
    // when the block's page or the command line's pool cannot be had.
    bool first_steps_only = !handover;
    for (const auto& call : fw->calls)
      if (call.function != "HandleProtocol" && call.function != "AllocatePages" && call.function != "AllocatePool" &&
          call.function != "FreePages" && call.function != "LocateProtocol" && call.function != "Exit")
        first_steps_only = false;
    if (fw->con_out_text.empty() && !first_steps_only && stub_log_level > stub_log_level_quiet &&
        std::getenv("FUZZ_SHOW") != nullptr) {
      std::fprintf(stderr, "exit status %llx after:", static_cast<unsigned long long>(*fw->exit_status));
      for (const auto& call : fw->calls) std::fprintf(stderr, " %s", call.function.c_str());
      std::fprintf(stderr, "\n");
    }
    FUZZ_CHECK(!fw->con_out_text.empty() || first_steps_only || stub_log_level <= stub_log_level_quiet);
  } else {
    if (!exit_boot_services_asked && std::getenv("FUZZ_SHOW") != nullptr) {
      std::fprintf(stderr, "halted before ExitBootServices after:");
      for (const auto& call : fw->calls) std::fprintf(stderr, " %s", call.function.c_str());
      std::fprintf(stderr, "\nconsole: %s\n", fw->con_out_utf8().c_str());
    }
    FUZZ_CHECK(exit_boot_services_asked);
  }
  gop.reset();
  loader.reset();
  rng.reset();
  fw.reset();
  smbios.reset();
  test::reset_front_end_state();
  fake::payload = payload_constants{};
  return 0;
}

}  // namespace boot::fuzz
