// The whole UEFI boot flow against the simulated firmware, its answers taken
// from the fuzzer's input: the route (a loader's hand-over block or the PE
// entry with load options), the command line, planned failures of boot
// services, a map that grows or changes before ExitBootServices, extra
// described regions, a random number protocol, a LoadFile2 RAM disk or
// "initrd=" files of any size, a graphics device with its modes, and Apple's
// vendor with SMBIOS. Whatever the firmware answers, the flow ends in one of
// four ways, each checked:
//   - in the kernel, entered at its entry in the EfiLoaderCode pages
//     allocated for it, after ExitBootServices succeeded, with the block;
//   - in Exit with an error status, before ExitBootServices was called,
//     after the console said why;
//   - in a halt after ExitBootServices was called;
//   - back at the entry with EFI_INVALID_PARAMETER, when the system table
//     failed its check, without a single firmware call.
// The simulated firmware's own rules (no boot service after
// ExitBootServices, no freeing of what was never allocated, ...) stop the
// fuzzer too.
//
// The bytes after the command line's NUL pick hostile values for what a
// loader or a broken image hands over (none when there are no such bytes):
//   - a system table that is null, zeroed or without its signature;
//   - a malformed kernel inside a sound frame (broken ELF magic, program
//     headers out of range, a misaligned LOAD segment, a segment outside
//     the data, an entry outside the code, a relocation outside the
//     kernel): never entered, and when its failure is reported the flow
//     exits with EFI_LOAD_ERROR before ExitBootServices;
//   - on the hand-over route, a command-line pointer out of reach (at or
//     above 4 GiB on 32-bit firmware, beyond the physical-address width or
//     near 2^64 on 64-bit firmware), never read (no such address is mapped
//     here, so a read faults) and not handed to the kernel, with a warning;
//     or a text without a NUL that fills the stated limit and ends at a
//     page no access may touch, so no read runs past the limit;
//   - on the hand-over route, a record chain of the test's own records in
//     EfiLoaderData pages (sound) or in read-only pages the map does not
//     report, its links ending in a null, a loop or an address out of
//     reach. A record is written to only when the whole chain is sound; the
//     read-only pages trap any write, and every record's bytes are compared
//     after the run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "boot/uefi/efi_boot_main.h"
#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_memory.h"
#include "boot/firmware/efi_protocols.h"
#include "boot/firmware/efi_tables.h"
#include "boot/uefi/initrd.h"
#include "boot/uefi/stub_messages.h"
#include "tests/fake/fake_apple.h"
#include "tests/fake/fake_file_system.h"
#include "tests/fake/fake_firmware.h"
#include "tests/fake/fake_graphics.h"
#include "tests/fake/fake_machine.h"
#include "tests/fake/fake_payload.h"
#include "tests/fake/fake_pci_io.h"
#include "tests/fake/fake_rng.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/gop_modes.h"
#include "tests/support/uefi_state.h"
#include "tests/support/payload_builder.h"

namespace boot::fuzz {

namespace boot_flow {

constexpr u64 MiB = 0x100000;

template <typename T>
void patch_at(std::vector<u8>& data, u64 offset, T value) {
  std::memcpy(data.data() + offset, &value, sizeof value);
}

// The packed kernel and its malformed variants (each a sound frame), made
// once. Variant 0 is the sound kernel; the relocation variant fails only when
// the kernel is relocated (not at its link address).
struct kernel_image {
  test::synthetic_kernel kernel = test::default_synthetic_kernel(0x60000, 0x20000);
  test::kernel_file_layout layout;
  std::vector<u8> unpacked = test::build_unpacked_kernel(kernel, &layout);
  std::vector<u8> packed = test::pack_payload(unpacked, 1);
  std::vector<std::vector<u8>> variants;
  static constexpr std::size_t relocation_variant = 1;

  kernel_image() {
    variants.push_back(packed);
    {
      test::synthetic_kernel k = kernel;
      k.sites32.insert(k.sites32.begin() + k.sites32.size() / 2, 0x7f000001);  // far beyond the bound
      std::vector<u8> bytes = test::build_kernel_elf(kernel);
      const std::vector<u8> list = test::build_relocation_list(k.sites64, k.sites32);
      bytes.insert(bytes.end(), list.begin(), list.end());
      bytes.resize(unpacked.size());  // the size the build constants state
      variants.push_back(test::pack_payload(bytes, 1));
    }
    const auto phdr = [&](int index, std::size_t field) {
      return layout.program_headers + index * sizeof(elf64_program_header) + field;
    };
    const auto variant = [&](auto patch) {
      std::vector<u8> bytes = unpacked;
      patch(bytes);
      variants.push_back(test::pack_payload(bytes, 1));
    };
    variant([](auto& d) { d[1] = 'F' + 1; });
    variant([](auto& d) { patch_at<u16>(d, offsetof(elf64_header, e_phnum), 0xffff); });
    variant([](auto& d) { patch_at<u64>(d, offsetof(elf64_header, e_phoff), u64{1} << 63); });
    variant([](auto& d) { patch_at<u64>(d, offsetof(elf64_header, e_phoff), d.size() - 8); });
    variant([&](auto& d) { patch_at<u64>(d, phdr(0, offsetof(elf64_program_header, p_align)), 0x1000); });
    variant([&](auto& d) { patch_at<u64>(d, phdr(1, offsetof(elf64_program_header, p_offset)), ~u64{0} - 16); });
    variant([&](auto& d) { patch_at<u64>(d, phdr(1, offsetof(elf64_program_header, p_filesz)), d.size()); });
    variant([](auto& d) { patch_at<u64>(d, offsetof(elf64_header, e_entry), kernel_link_address - 1); });
    variant([](auto& d) { patch_at<u64>(d, offsetof(elf64_header, e_entry), kernel_link_address + kernel_alignment); });
    variant([&](auto& d) { patch_at<u32>(d, phdr(0, offsetof(elf64_program_header, p_flags)), test::segment_readable); });
    variant([](auto& d) { patch_at<u16>(d, offsetof(elf64_header, e_phnum), 0); });
  }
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

// Host pages the test owns, reachable in the firmware's word size, none of
// them in the firmware's map: `pages` pages, the last `locked` of them made
// inaccessible (a guard) or read-only once filled.
class host_pages {
 public:
  host_pages(bool is_64bit, u64 pages) : bytes_(pages * efi_page_bytes) {
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | (is_64bit ? 0 : MAP_32BIT), -1, 0);
    if (p == MAP_FAILED) std::abort();
    start_ = ptr_to_phys(p);
  }
  ~host_pages() { munmap(phys_to_ptr<void>(start_), bytes_); }
  host_pages(const host_pages&) = delete;
  host_pages& operator=(const host_pages&) = delete;
  u64 start() const { return start_; }
  u64 end() const { return start_ + bytes_; }
  void protect(u64 from, int protection) const {
    if (mprotect(phys_to_ptr<void>(from), end() - from, protection) != 0) std::abort();
  }

 private:
  u64 bytes_;
  u64 start_ = 0;
};

// An address the running code cannot reach: at or above 4 GiB on 32-bit
// firmware, beyond the physical-address width (52 bits here) or near 2^64
// on 64-bit firmware. The 64-bit ones are never mapped on the host, so a
// read through them faults; host memory may lie above 4 GiB, so there the
// warning and what the kernel is handed are what the checks rest on.
inline u64 out_of_reach_address(input& h, bool is_64bit) {
  const u64 offset = h.below(0x10000) * 8;
  if (!is_64bit) return (u64{1} << 32) + (h.flag() ? offset : h.u64v() % (u64{1} << 40));
  switch (h.below(3)) {
    case 0: return (u64{1} << 52) + offset;
    case 1: return ~u64{0} - offset;
    default: return (u64{1} << 63) + offset;
  }
}

// One of the test's records: where it lies and its bytes as written.
struct owned_record {
  std::unique_ptr<host_pages> pages;  // read-only, not in the map
  u64 address = 0;
  u64 span = 0;  // the bytes compared after the run (its page)
  std::vector<u8> bytes;
};

}  // namespace boot_flow

inline int run_boot_flow(fake::firmware_word word, const u8* data, std::size_t size) {
  using namespace boot_flow;
  begin_run();
  input in(data, size);
  const kernel_image& k = kernel();
  test::reset_uefi_state();
  fake::payload = test::describe_kernel(k.kernel);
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
  const std::size_t nul = cmdline.find('\0');
  cmdline = cmdline.substr(0, nul);
  // Past the NUL: the hostile choices.
  const std::size_t hostile_at = nul == std::string::npos ? rest.size() : nul + 1;
  input h(rest.data() + hostile_at, rest.size() - hostile_at);
  const u8 hostile = h.byte();
  const bool is_64bit = fw->is_64bit();

  const unsigned table_choice = hostile & 3;  // 0: sound, 1: null, 2: no signature, 3: zeroed
  if (table_choice == 2) {
    u8* signature = phys_to_ptr<u8>(fw->system_table());
    const unsigned at = h.below(8);
    signature[at] = static_cast<u8>(signature[at] ^ (1 + h.below(255)));
  } else if (table_choice == 3) {
    std::memset(phys_to_ptr<u8>(fw->system_table()), 0, is_64bit ? sizeof(efi_system_table_64) : sizeof(efi_system_table_32));
  }
  const std::size_t variant = (hostile & 4) ? 1 + h.below(k.variants.size() - 1) : 0;
  fake::payload.packed_kernel = k.variants[variant].data();
  fake::payload.packed_kernel_size = static_cast<u32>(k.variants[variant].size());

  handoff_block* block = nullptr;
  u64 cmdline_pointer = 0;
  bool cmdline_out_of_reach = false;
  std::unique_ptr<host_pages> guarded_text;
  std::vector<owned_record> records;
  std::unique_ptr<fake::pci_devices> pci;  // its option ROM's record goes behind the loader's chain
  bool chain_sound = true, chain_out_of_reach = false;
  u64 chain_head = 0;
  if (handover) {
    block = phys_to_ptr<handoff_block>(fw->alloc_data(sizeof(handoff_block)));
    block->header_copy.initrd_ceiling = header_initrd_ceiling;
    const unsigned text_choice = (hostile & 8) ? 1 + h.below(2) : 0;
    if (text_choice == 1) {
      cmdline_pointer = out_of_reach_address(h, is_64bit);
      cmdline_out_of_reach = true;
    } else if (text_choice == 2) {
      // The stated limit's bytes, no NUL among them, then a guard page.
      guarded_text = std::make_unique<host_pages>(is_64bit, 2);
      const u64 guard = guarded_text->start() + efi_page_bytes;
      cmdline_pointer = guard - header_cmdline_limit;
      std::memset(phys_to_ptr<char>(cmdline_pointer), 'x', header_cmdline_limit);
      std::memcpy(phys_to_ptr<char>(cmdline_pointer), cmdline.data(), std::min<std::size_t>(cmdline.size(), header_cmdline_limit));
      guarded_text->protect(guard, PROT_NONE);
    } else {
      cmdline_pointer = fw->alloc_data(cmdline.size() + 1);
      std::memcpy(phys_to_ptr<char>(cmdline_pointer), cmdline.c_str(), cmdline.size() + 1);
    }
    block->header_copy.cmdline_addr_lo = static_cast<u32>(cmdline_pointer);
    block->cmdline_addr_hi = static_cast<u32>(cmdline_pointer >> 32);

    if (hostile & 16) {
      // The loader's chain: 1 to 3 records of an unknown kind, each in an
      // EfiLoaderData page or a read-only one the map does not report.
      const unsigned count = 1 + h.below(3);
      for (unsigned i = 0; i < count; ++i) {
        owned_record r;
        const bool in_map = h.flag();
        if (in_map) {
          r.address = fw->alloc_loader_data(efi_page_bytes);
        } else {
          r.pages = std::make_unique<host_pages>(is_64bit, 1);
          r.address = r.pages->start();
          chain_sound = false;
        }
        r.span = efi_page_bytes;
        auto* record = phys_to_ptr<handoff_record>(r.address);
        record->kind = 0x7fff0000 + h.byte();
        // Mostly within the page; sometimes claiming more than it holds.
        record->payload_bytes = h.flag() ? static_cast<u32>(h.below(64)) : h.u32v();
        if (sizeof(handoff_record) + u64{record->payload_bytes} > efi_page_bytes) chain_sound = false;
        records.push_back(std::move(r));
      }
      for (unsigned i = 0; i + 1 < count; ++i)
        phys_to_ptr<handoff_record>(records[i].address)->next_addr = records[i + 1].address;
      u64 last_link = 0;
      switch (h.below(3)) {
        case 0: break;
        case 1:
          last_link = records[h.below(count)].address;  // a loop
          chain_sound = false;
          break;
        default:
          last_link = out_of_reach_address(h, is_64bit);
          chain_sound = false;
          chain_out_of_reach = true;
      }
      phys_to_ptr<handoff_record>(records.back().address)->next_addr = last_link;
      chain_head = records.front().address;
      if (h.flag()) {  // the head itself out of reach
        chain_head = out_of_reach_address(h, is_64bit);
        chain_sound = false;
        chain_out_of_reach = true;
      }
      block->header_copy.record_chain = chain_head;
      pci = std::make_unique<fake::pci_devices>(*fw);
      fake::pci_device_spec device;
      device.rom = std::vector<u8>(32, 0x5a);
      pci->add(device);
      for (owned_record& r : records) {
        const u8* at = phys_to_ptr<const u8>(r.address);
        r.bytes.assign(at, at + r.span);
        if (r.pages) r.pages->protect(r.pages->start(), PROT_READ);
      }
    }
  } else {
    install_loaded_image(*fw, volume, widen(cmdline));
  }

  bool entered = false, halted = false, returned = false;
  u64 entry = 0, entered_block = 0;
  efi_status status = 0;
  fw->run_front_end([&] {
    try {
      status = efi_boot_main(fw->image_handle(), table_choice == 1 ? 0 : fw->system_table(), block);
      returned = true;
    } catch (const fake::kernel_entered& e) {
      entered = true;
      entry = e.entry;
      entered_block = e.block;
    } catch (const fake::halted&) {
      halted = true;
    }
  });

  // efi_boot_main returns only for a table that fails its check, and then
  // without calling anything.
  FUZZ_CHECK(returned == (table_choice != 0));
  if (returned) {
    FUZZ_CHECK(status == efi_status_64::invalid_parameter);
    FUZZ_CHECK(fw->calls.empty() && !fw->exit_status.has_value() && fw->con_out_text.empty());
  }
  const std::string console = fw->con_out_utf8();
  if (std::getenv("FUZZ_SHOW") != nullptr)
    std::fprintf(stderr, "table %u, kernel %zu, %s, status %llx, console:\n%s\n", table_choice, variant,
                 entered ? "entered" : halted ? "halted" : returned ? "returned" : "exited",
                 static_cast<unsigned long long>(fw->exit_status.value_or(status)), console.c_str());
  // A malformed kernel is never entered.
  FUZZ_CHECK(!entered || variant == 0 || variant == kernel_image::relocation_variant);
  if (!returned && handover) {
    // Nothing out of reach is read (it would fault) nor handed on.
    if (cmdline_out_of_reach) {
      FUZZ_CHECK(!entered || block_cmdline_address(*phys_to_ptr<const handoff_block>(entered_block)) == 0);
      if (failures == 0) FUZZ_CHECK(console.find("Command line at 0x") != std::string::npos);
    }
    // The test's records: untouched unless the chain is sound, and then
    // only the tail's link.
    for (std::size_t i = 0; i < records.size(); ++i) {
      const u8* at = phys_to_ptr<const u8>(records[i].address);
      const bool tail = i + 1 == records.size();
      for (u64 b = 0; b < records[i].span; ++b)
        FUZZ_CHECK(at[b] == records[i].bytes[b] || (chain_sound && tail && b < sizeof(u64)));
    }
    FUZZ_CHECK(block->header_copy.record_chain == chain_head || chain_head == 0);
    // The option ROM's record: appended behind a sound chain, else a
    // warning (on a flow that went as far as the kernel, nothing planned to
    // fail).
    const bool warned = console.find("Boot record chain has no tail") != std::string::npos;
    if (chain_sound && failures == 0) FUZZ_CHECK(!warned);
    if (!records.empty() && entered && failures == 0) {
      const u64 link = phys_to_ptr<const handoff_record>(records.back().address)->next_addr;
      FUZZ_CHECK(chain_sound ? link != 0 : warned);
    }
    if (chain_out_of_reach && failures == 0) FUZZ_CHECK(console.find("Boot record at 0x") != std::string::npos);
  }
  if (returned) {
    // Nothing more to check.
  } else {
    FUZZ_CHECK(entered || halted);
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
    // A malformed kernel ends before ExitBootServices; with no failure
    // planned it is the extraction that ends the flow, said on the console,
    // with EFI_LOAD_ERROR.
    if (variant != 0 && !entered) FUZZ_CHECK(!exit_boot_services_asked);
    if (variant != 0 && variant != kernel_image::relocation_variant && failures == 0) {
      FUZZ_CHECK(fw->exit_status.has_value() && *fw->exit_status == efi_status_64::load_error);
      FUZZ_CHECK(stub_log_level <= stub_log_level_quiet || console.find("Decompression failed: ") != std::string::npos);
    }
    if (console.find("Decompression failed: ") != std::string::npos)
      FUZZ_CHECK(fw->exit_status.has_value() && *fw->exit_status == efi_status_64::load_error);
  }
  gop.reset();
  pci.reset();
  loader.reset();
  rng.reset();
  fw.reset();
  smbios.reset();
  test::reset_uefi_state();
  fake::payload = payload_constants{};
  return 0;
}

}  // namespace boot::fuzz
