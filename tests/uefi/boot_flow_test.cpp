// The boot flow of the UEFI front end against the simulated firmware, in
// both word sizes: the route from the entry to the jump into the kernel, the
// failure of each step (its console lines, the status handed to Exit, what
// stays allocated) and the halt once ExitBootServices has been called.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot/confidential/accept_memory.h"
#include "boot/runtime/build_constants.h"
#include "boot/runtime/console.h"
#include "boot/runtime/cpu_features.h"
#include "boot/runtime/extract.h"
#include "boot/runtime/x86_arch.h"
#include "boot/uefi/boot_options.h"
#include "boot/uefi/boot_seed.h"
#include "boot/uefi/e820_convert.h"
#include "boot/uefi/efi_boot_main.h"
#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_protocols.h"
#include "boot/firmware/efi_tables.h"
#include "boot/uefi/graphics.h"
#include "boot/uefi/initrd.h"
#include "boot/uefi/kernel_alloc.h"
#include "boot/uefi/load_options.h"
#include "boot/uefi/memory_protection.h"
#include "boot/uefi/paging_handoff.h"
#include "boot/uefi/pci_roms.h"
#include "boot/uefi/secure_boot.h"
#include "boot/uefi/stub_messages.h"
#include "tests/fake/fake_apple.h"
#include "tests/fake/fake_file_system.h"
#include "tests/fake/fake_graphics.h"
#include "tests/fake/fake_measurement.h"
#include "tests/fake/fake_payload.h"
#include "tests/fake/fake_pci_io.h"
#include "tests/fake/fake_rng.h"
#include "tests/support/firmware_fixture.h"
#include "tests/support/uefi_state.h"
#include "tests/support/low_memory.h"
#include "tests/support/paging_switch.h"
#include "tests/support/payload_builder.h"
#include "tests/support/record_chain.h"

namespace boot {
namespace {

constexpr u64 MiB = 0x100000;
// Closes the console output when a step of the second phase fails, after that step's own line. The
// first-phase failures below print at most their own line, so whether an expected list holds this
// text also pins the phase the boot stopped in. "quiet" suppresses it along with the rest.
constexpr const char* tail_line = "ERROR: efi_stub_entry() failed!";
// Stands for two causes: no pages for the kernel, and a payload that does not unpack. In the
// second case a "WARNING: Decompression failed: " line with the reason comes before it.
constexpr const char* decompress_line = "ERROR: Failed to decompress kernel";

// How a run of the flow ended.
struct outcome {
  // Both flags stay false if efi_boot_main simply returns, so a test that expects an end has to
  // check the flag it means.
  bool entered = false;  // jumped into the kernel
  bool halted = false;   // stopped the processor (after Exit, or without it)
  // entry and block are filled in from the kernel_entered exception, and are meaningful only when
  // entered is true.
  u64 entry = 0;
  u64 block = 0;
};

// Owns the synthetic kernel in three forms: its description, the unpacked image and the packed
// frame. Each test gets a fresh set from SetUp; a test that changes one form must derive the later
// ones again and call use_payload before it boots.
class boot_flow_test : public test::firmware_test {
 protected:
  void SetUp() override {
    test::firmware_test::SetUp();
    // Room for the kernel above 16 MiB in the firmware's memory.
    fw_.reset();
    // The old firmware is destroyed by the reset before this one is built. Assigning the new
    // object directly would construct it while the old one still existed, so two simulated
    // firmwares would be alive at once.
    fw_ = std::make_unique<fake::firmware>(GetParam(), 0x3000);
    kernel_ = test::default_synthetic_kernel();
    unpacked_ = test::build_unpacked_kernel(kernel_);
    packed_ = test::pack_payload(unpacked_, 3);
    // Comes last because it describes kernel_ and records the address and sizes of the two
    // buffers, which must already be filled.
    use_payload();
  }
  void TearDown() override {
    // fake::payload is global and points into packed_, which dies with the fixture. Clearing it
    // keeps a later test from finding a dangling pointer.
    fake::payload = payload_constants{};
    test::firmware_test::TearDown();
  }

  // Publishes the fixture's kernel as the payload the boot code will unpack. The description is
  // assigned first because it replaces the whole structure; the pointer and sizes set before it
  // would be lost. Only the address of packed_ is stored, so reassigning or resizing that vector
  // requires another call.
  void use_payload() {
    fake::payload = test::describe_kernel(kernel_);
    fake::payload.packed_kernel = packed_.data();
    fake::payload.packed_kernel_size = static_cast<u32>(packed_.size());
    fake::payload.unpacked_kernel_size = static_cast<u32>(unpacked_.size());
  }

  // A hand-over block in firmware memory (below 4 GiB on 32-bit firmware)
  // with `cmdline` as its command line (none for null).
  handoff_block* handover_block(const char* cmdline) {
    auto* block = phys_to_ptr<handoff_block>(fw().alloc_data(sizeof(handoff_block)));
    block->header_copy.initrd_ceiling = header_initrd_ceiling;
    if (cmdline != nullptr) {
      // The extra byte carries the terminating NUL along, since the block holds only an address
      // and no length.
      const u64 text = fw().alloc_data(std::strlen(cmdline) + 1);
      std::memcpy(phys_to_ptr<char>(text), cmdline, std::strlen(cmdline) + 1);
      // The address is split over two 32-bit fields: 0x123456000 would be stored as 0x23456000
      // here and 1 in the high half. With a null cmdline neither half is written.
      block->header_copy.cmdline_addr_lo = static_cast<u32>(text);
      block->cmdline_addr_hi = static_cast<u32>(text >> 32);
    }
    return block;
  }

  // The image's loaded-image protocol on the image handle, its load options
  // the UTF-16 form of `options`.
  void install_loaded_image(const std::u16string& options) {
    // The protocol structure has a different layout in each word size, so both sizes are given and
    // the member offsets are picked by w64() below. Load options are set before the protocol is
    // installed on the image handle.
    const u64 image = fw().add_interface(sizeof(efi_loaded_image_64), sizeof(efi_loaded_image_32), {});
    // The byte count includes the UTF-16 terminator: u"quiet" has 5 characters and gives 2 * (5 +
    // 1) = 12 bytes.
    const u64 bytes = 2 * (options.size() + 1);
    const u64 text = fw().alloc_data(bytes);
    std::memcpy(phys_to_ptr<void>(text), options.c_str(), bytes);
    const fw::member size = BOOT_FW_MEMBER(efi_loaded_image_t, load_options_size);
    // The size member is 32 bits wide in both layouts, whereas the pointer below is as wide as the
    // firmware's word. That is why one uses store_u32 and the other write_word.
    store_u32(phys_to_ptr<u8>(image + (w64() ? size.offset64 : size.offset32)), static_cast<u32>(bytes));
    const fw::member where = BOOT_FW_MEMBER(efi_loaded_image_t, load_options);
    fw().write_word(image + (w64() ? where.offset64 : where.offset32), text);
    fw().install_protocol(fw().image_handle(), efi_loaded_image_protocol_guid, image);
  }

  // Runs the whole flow once; a null block selects the PE route. The simulated jump and halt are
  // exceptions, because the real ones never come back, and they are turned into flags here. Any
  // other exception is not caught in this function.
  outcome boot(handoff_block* block) {
    outcome o;
    run([&] {
      try {
        efi_boot_main(fw().image_handle(), fw().system_table(), block);
      } catch (const fake::kernel_entered& k) {
        o.entered = true;
        o.entry = k.entry;
        o.block = k.block;
      } catch (const fake::halted&) {
        o.halted = true;
      }
    });
    return o;
  }

  // The console's lines, without the printer's prefix.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string line;
    // Splits at newlines and drops carriage returns, so "EFI stub: ERROR: x\r\n" becomes "ERROR:
    // x". The prefix is removed only at the start of a line, and an empty line yields an empty
    // string.
    for (char c : fw().con_out_utf8()) {
      if (c == '\r') continue;
      if (c != '\n') {
        line += c;
        continue;
      }
      const std::string prefix = "EFI stub: ";
      if (line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
      out.push_back(line);
      line.clear();
    }
    // Text without a closing newline still counts as a line, but keeps its prefix, so it will not
    // equal an expected line written without one.
    if (!line.empty()) out.push_back(line);
    return out;
  }

  // The const overload serves the const helpers below. Declaring it here hides the base class's
  // fw, and the using-declaration after it brings that one back for the tests, which need to
  // change the firmware.
  const fake::firmware& fw() const { return *fw_; }
  using test::firmware_test::fw;

  // The pages the firmware has handed out of `type`.
  std::vector<std::pair<u64, u64>> pages_of(u32 type) const {
    // Each pair is a start address and a number of 4 KiB pages, in the order of the firmware's
    // page map. Pages that were freed no longer appear, which is how the tests check for leaks.
    std::vector<std::pair<u64, u64>> out;
    for (const auto& [address, a] : fw().pages())
      if (a.memory_type == type) out.push_back({address, a.pages});
    return out;
  }

  // The common end of a failure while boot services still exist: Exit received the status, then
  // the processor stopped, and ExitBootServices was never tried. The ASSERT guards the dereference
  // below it, but returns only from this helper; the calling test goes on with its own checks.
  void expect_exit(const outcome& o, efi_status status) {
    EXPECT_FALSE(o.entered);
    EXPECT_TRUE(o.halted);
    ASSERT_TRUE(fw().exit_status.has_value());
    EXPECT_EQ(*fw().exit_status, status);
    EXPECT_FALSE(fw().exit_boot_services_called);
  }

  void set_vendor(const std::u16string& vendor, u32 revision) {
    const u64 text = fw().alloc_data(2 * (vendor.size() + 1));
    std::memcpy(phys_to_ptr<void>(text), vendor.c_str(), 2 * (vendor.size() + 1));
    // The table begins with a 24-byte header (8-byte signature and four 32-bit fields), and the
    // vendor pointer follows it directly. Its offset is therefore 24 in both word sizes, and the
    // 64-bit one serves for either.
    fw().write_word(fw().system_table() + BOOT_FW_MEMBER(efi_system_table_t, firmware_vendor).offset64, text);
    // The revision is the 32-bit header field right after the 8-byte signature. Its upper half is
    // the major version, so 0x20000 means 2.0.
    store_u32(phys_to_ptr<u8>(fw().system_table() + 8), revision);
  }

  test::synthetic_kernel kernel_;
  std::vector<u8> unpacked_, packed_;
};
BOOT_FIRMWARE_WORD_SIZES(boot_flow_test);

// ---- The way through -------------------------------------------------------------------

TEST_P(boot_flow_test, a_handover_boot_ends_in_the_kernel_with_the_block_in_rsi) {
  // "nokaslr" makes the load address predictable, so that it can be compared with a computed one
  // further down.
  handoff_block* block = handover_block("console=ttyS0 nokaslr");
  const outcome o = boot(block);
  ASSERT_TRUE(o.entered) << fw().con_out_utf8();
  EXPECT_EQ(o.block, ptr_to_phys(block));
  EXPECT_FALSE(fw().exit_status.has_value());
  EXPECT_TRUE(fw().boot_services_exited);
  EXPECT_EQ(fw().con_out_utf8(), "");

  // The kernel: one EfiLoaderCode allocation, 2 MiB-aligned at or above
  // 16 MiB (below 4 GiB on 32-bit firmware), entered at its entry offset.
  const auto code = pages_of(efi_loader_code);
  ASSERT_EQ(code.size(), 1u);
  const u64 load = code[0].first;
  EXPECT_EQ(load % (2 * MiB), 0u);
  EXPECT_GE(load, 16 * MiB);
  if (!w64()) {
    // Compares the address of the last byte, not the end, so an allocation that finishes exactly
    // at 4 GiB still passes.
    EXPECT_LE(load + code[0].second * 0x1000 - 1, 0xffffffffull);
  }
  EXPECT_EQ(code[0].second * 0x1000,
            kernel_allocation_bytes(fake::payload.unpacked_kernel_size, fake::payload.kernel_run_size));
  EXPECT_EQ(o.entry, load + kernel_.entry_offset);
  // "nokaslr": the first slot, the link address as the virtual one, the
  // flag clear.
  EXPECT_EQ(load, (std::max(fw().arena_start(), 16 * MiB) + 2 * MiB - 1) & ~(2 * MiB - 1));
  EXPECT_EQ(block->header_copy.boot_state_flags & boot_state_placement_randomised, 0);
  const std::vector<u8> expected = test::expected_output(kernel_, unpacked_, 0);
  EXPECT_EQ(std::memcmp(phys_to_ptr<u8>(load), expected.data(), expected.size()), 0);

  // What the kernel inherits from the firmware: the UEFI tag and system
  // table, the final map, an E820 map; the block is the current one.
  EXPECT_EQ(std::memcmp(block->uefi.loader_tag, w64() ? "EL64" : "EL32", 4), 0);
  EXPECT_EQ(compose_u64(block->uefi.system_table_hi, block->uefi.system_table_lo), fw().system_table());
  EXPECT_NE(block->uefi.memory_map_bytes, 0u);
  EXPECT_GT(block->e820_used, 0);
  // The global must point at the very block that was passed in: on the hand-over route the
  // loader's block is used in place, not copied.
  EXPECT_EQ(current_handoff_block, block);
  // Only the block's own fields changed: the loader's command line stays.
  EXPECT_STREQ(phys_to_ptr<const char>(block_cmdline_address(*block)), "console=ttyS0 nokaslr");
}

TEST_P(boot_flow_test, randomised_placement_sets_the_flag_and_a_2mib_virtual_base) {
  handoff_block* block = handover_block("console=ttyS0");
  const outcome o = boot(block);
  ASSERT_TRUE(o.entered) << fw().con_out_utf8();
  EXPECT_NE(block->header_copy.boot_state_flags & boot_state_placement_randomised, 0);
  const auto code = pages_of(efi_loader_code);
  ASSERT_EQ(code.size(), 1u);
  EXPECT_EQ(code[0].first % (2 * MiB), 0u);
  EXPECT_GE(code[0].first, 16 * MiB);
  // The page request was for exactly the chosen address.
  bool at_address = false;
  // Each EfiLoaderCode request overwrites the result, so the last one decides. It must ask for a
  // fixed address and that address must be the one where the pages ended up; an earlier request of
  // another kind would not fail the test.
  for (const auto& r : fw().page_requests)
    if (r.memory_type == efi_loader_code) at_address = r.allocate_type == efi_allocate_address && r.address == code[0].first;
  EXPECT_TRUE(at_address);
}

TEST_P(boot_flow_test, a_block_without_a_command_line_boots_without_options) {
  handoff_block* block = handover_block(nullptr);
  const outcome o = boot(block);
  ASSERT_TRUE(o.entered) << fw().con_out_utf8();
  EXPECT_EQ(block_cmdline_address(*block), 0u);
  // No option may be recorded as blocking randomisation when there is no text to find one in.
  EXPECT_EQ(kaslr_blocking_option, nullptr);
}

TEST_P(boot_flow_test, the_pe_route_builds_the_block_and_the_command_line) {
  // With no loader block, the command line can only come from the image's load options. They are
  // UTF-16 there, while the kernel is expected to receive the narrow string checked below.
  install_loaded_image(u"nokaslr mem_encrypt=on");
  const outcome o = boot(nullptr);
  ASSERT_TRUE(o.entered) << fw().con_out_utf8();
  const auto* block = phys_to_ptr<const handoff_block>(o.block);
  const auto data = pages_of(efi_loader_data);
  bool block_page = false;
  // The block must start a loader-data allocation of its own that is exactly one page long. The
  // loop looks through all of them, since other allocations of that type may exist.
  for (const auto& [address, pages] : data) block_page |= address == o.block && pages == 1;
  EXPECT_TRUE(block_page);
  EXPECT_EQ(block->header_copy.root_readonly, 1);
  EXPECT_EQ(block->header_copy.video_mode_request, 0xffff);
  EXPECT_EQ(block->header_copy.loader_kind, 0x21);
  EXPECT_EQ(block->header_copy.initrd_ceiling, 0x7fffffffu);
  const u64 cmdline = block_cmdline_address(*block);
  ASSERT_NE(cmdline, 0u);
  EXPECT_STREQ(phys_to_ptr<const char>(cmdline), "nokaslr mem_encrypt=on");
  EXPECT_TRUE(fw().pool().count(cmdline)) << "the command line stays for the kernel";
  EXPECT_NE(block->header_copy.capability_flags & capability_mem_encrypt_req, 0);
  // Set on this route from the protocol installed above; when the protocol is missing the variable
  // stays 0, as a later test checks.
  EXPECT_NE(fw_loaded_image, 0u);
}

TEST_P(boot_flow_test, the_memory_acceptance_protocol_is_called_with_its_own_address) {
  std::vector<u64> seen;
  const u64 accept = fw().add_function("AcceptMemory", {fake::slot_kind::word}, [&](const std::vector<u64>& a) {
    seen.push_back(a[0]);
    // An error is returned on purpose: the boot has to print one line and still reach the kernel,
    // so this step is not fatal.
    return efi_status_64::device_error;
  });
  // The interface holds a single function pointer, hence 8 bytes in the 64-bit layout and 4 in the
  // 32-bit one, with the member at offset 0 in both.
  const u64 protocol = fw().add_interface(8, 4, {{fw::member{0, 0}, accept}});
  fw().install_protocol(fw().new_handle(), memory_acceptance_protocol_guid, protocol);
  stub_log_level = stub_log_level_default;
  const outcome o = boot(handover_block("nokaslr"));
  ASSERT_TRUE(o.entered) << fw().con_out_utf8();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], protocol);
  EXPECT_EQ(lines(), (std::vector<std::string>{"ERROR: Memory acceptance protocol failed"}));
}

// ---- The firmware information for the kernel ------------------------------------------

TEST_P(boot_flow_test, the_secure_boot_state_is_stored_in_the_block) {
  handoff_block* block = handover_block("nokaslr");
  ASSERT_TRUE(boot(block).entered) << fw().con_out_utf8();
  // No "SecureBoot" variable: off.
  EXPECT_EQ(block->uefi_sb_state, secure_boot_disabled);
}

TEST_P(boot_flow_test, a_secure_boot_state_from_the_loader_is_kept) {
  // Read, the missing variable would say "off".
  handoff_block* given = handover_block("nokaslr");
  given->uefi_sb_state = secure_boot_enabled;
  ASSERT_TRUE(boot(given).entered) << fw().con_out_utf8();
  EXPECT_EQ(given->uefi_sb_state, secure_boot_enabled);
}

TEST_P(boot_flow_test, a_random_number_protocol_seeds_the_placement_and_the_seed_table) {
  // "nokaslr" is left out of the command line below, so the placement needs a random value as well
  // and both users of the protocol appear in one run.
  fake::rng_protocol rng(fw());
  const outcome o = boot(handover_block("console=ttyS0"));
  ASSERT_TRUE(o.entered) << fw().con_out_utf8();
  // Eight bytes for the placement, then the table's own.
  ASSERT_GE(rng.requests.size(), 2u);
  // Eight bytes fill the u64 seed that the address calculation takes. The check on index 0 also
  // fixes the order: the placement draws before the seed table does.
  EXPECT_EQ(rng.requests[0].size, 8u);
  const auto table = fw().configuration_table(rng_seed_table_guid);
  ASSERT_TRUE(table.has_value());
  EXPECT_GE(phys_to_ptr<const rng_seed_table>(*table)->length, rng_seed_protocol_bytes);
}

TEST_P(boot_flow_test, without_a_random_number_protocol_no_seed_table_is_installed) {
  ASSERT_TRUE(boot(handover_block("nokaslr")).entered) << fw().con_out_utf8();
  EXPECT_FALSE(fw().configuration_table(rng_seed_table_guid).has_value());
}

TEST_P(boot_flow_test, a_loader_initrd_is_recorded_in_the_block_and_measured) {
  std::vector<u8> media(sizeof initrd_media_device_path);
  // The loader's file is published under an exact copy of the device path that the boot code looks
  // up; any other path would leave the initrd unfound.
  std::memcpy(media.data(), &initrd_media_device_path, media.size());
  std::vector<u8> data(5000);
  // Neighbouring bytes differ by 7 modulo 256, so a copy shifted by a few bytes does not compare
  // equal. The length of 5000 is not a whole number of pages either: one page and 904 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7 + 1);
  fake::load_file2 loader(fw(), media, data);
  fake::measurement_protocol tcg2(fw(), fake::measurement_protocol::kind::tcg2);

  // "efi=debug" lets the informational line about the measurement reach the console; by default a
  // successful boot prints nothing.
  handoff_block* block = handover_block("nokaslr efi=debug");
  const outcome o = boot(block);
  ASSERT_TRUE(o.entered) << fw().con_out_utf8();
  const u64 address = compose_u64(block->initrd_addr_hi, block->header_copy.initrd_addr_lo);
  const u64 bytes = compose_u64(block->initrd_bytes_hi, block->header_copy.initrd_bytes_lo);
  ASSERT_EQ(bytes, data.size());
  EXPECT_EQ(std::memcmp(phys_to_ptr<u8>(address), data.data(), data.size()), 0);
  const auto record = fw().configuration_table(initrd_media_guid);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(phys_to_ptr<const initrd_location_record>(*record)->start, address);
  // Measured once, and said so once.
  ASSERT_EQ(tcg2.extends.size(), 1u);
  // The measurement has to cover the bytes where the kernel will find them, so address and length
  // are compared with the values in the block.
  EXPECT_EQ(tcg2.extends[0].address, address);
  EXPECT_EQ(tcg2.extends[0].length, bytes);
  const auto out = lines();
  EXPECT_EQ(std::count(out.begin(), out.end(), "Measured initrd data into PCR 9"), 1) << fw().con_out_utf8();
}

TEST_P(boot_flow_test, noinitrd_leaves_a_loader_initrd_alone) {
  std::vector<u8> media(sizeof initrd_media_device_path);
  std::memcpy(media.data(), &initrd_media_device_path, media.size());
  // The file is present and loadable, so an untouched loader shows that the option decided, not a
  // missing initrd.
  fake::load_file2 loader(fw(), media, std::vector<u8>(100, 5));
  handoff_block* block = handover_block("nokaslr noinitrd");
  ASSERT_TRUE(boot(block).entered) << fw().con_out_utf8();
  EXPECT_TRUE(loader.loaded_into.empty());
  EXPECT_EQ(block->header_copy.initrd_bytes_lo, 0u);
  EXPECT_FALSE(fw().configuration_table(initrd_media_guid).has_value());
}

TEST_P(boot_flow_test, an_initrd_failure_prints_the_loaders_line_then_the_tail) {
  std::vector<u8> media(sizeof initrd_media_device_path);
  std::memcpy(media.data(), &initrd_media_device_path, media.size());
  fake::load_file2 loader(fw(), media, std::vector<u8>(100, 5));
  // Makes the size query fail with a status that gives no size. The boot reports EFI_LOAD_ERROR in
  // its place, so the device error set here must not show up in Exit.
  loader.query_status = efi_status_64::device_error;
  const outcome o = boot(handover_block("nokaslr"));
  // The loader's own answer to a LoadFile2 that cannot say its size.
  expect_exit(o, efi_status_64::load_error);
  const auto out = lines();
  ASSERT_EQ(out.size(), 2u) << fw().con_out_utf8();
  // Only the beginning is compared, so the rest of the line may change without breaking the test.
  EXPECT_EQ(out[0].rfind("ERROR: Failed to load initrd", 0), 0u) << out[0];
  EXPECT_EQ(out[1], tail_line);
}

TEST_P(boot_flow_test, video_efifb_chooses_the_mode_and_the_block_describes_it) {
  // Two modes with mode 0 current. The option's "mode=1" counts from zero and therefore means
  // 1024x768, and because it differs from the current mode exactly one SetMode call is expected.
  fake::graphics_output gop(fw(), {fake::rgb_mode(800, 600), fake::rgb_mode(1024, 768)}, 0, 0x80000000);
  handoff_block* block = handover_block("nokaslr video=efifb:mode=1");
  // Whatever a loader left there is replaced.
  std::memset(block->edid, 0x5a, sizeof block->edid);
  ASSERT_TRUE(boot(block).entered) << fw().con_out_utf8();
  EXPECT_EQ(gop.set_mode_requests, std::vector<u32>{1});
  EXPECT_EQ(block->display.display_kind, display_kind_uefi_gop);
  EXPECT_EQ(block->display.x_resolution, 1024);
  EXPECT_EQ(block->display.y_resolution, 768);
  EXPECT_EQ(compose_u64(block->display.phys_base_hi, block->display.phys_base_lo), 0x80000000u);
  for (u8 b : block->edid) EXPECT_EQ(b, 0) << "no EDID protocol: the area stays zeroed";
}

// Walks the block's record chain; each comparison adds 1 for a match and 0 otherwise.
std::size_t records_of_kind(const handoff_block& block, u32 kind) {
  std::size_t count = 0;
  for (const handoff_record* r : test::chain_records(block)) count += r->kind == kind;
  return count;
}

TEST_P(boot_flow_test, pci_option_roms_become_records) {
  fake::pci_devices pci(fw());
  fake::pci_device_spec device;
  device.rom = std::vector<u8>(0x200, 0xa5);
  pci.add(device);
  handoff_block* block = handover_block("nokaslr");
  ASSERT_TRUE(boot(block).entered) << fw().con_out_utf8();
  // One device with an option ROM must give exactly one record, so a ROM reported twice fails as
  // well.
  EXPECT_EQ(records_of_kind(*block, handoff_record_kind::pci_rom), 1u);
  // Without "efi=disable_early_pci_dma" no device is touched.
  EXPECT_TRUE(pci.devices()[0].writes.empty());
}

TEST_P(boot_flow_test, disable_early_pci_dma_stops_bridge_bus_mastering_before_the_final_map) {
  fake::pci_devices pci(fw());
  fake::pci_device_spec bridge;
  bridge.class_word = pci_config::class_pci_bridge;
  // In the PCI command register these three bits enable I/O space, memory space and bus mastering.
  // The bridge thus starts as a bus master, and bit 2 must be clear after the boot.
  bridge.command = 0x0007;
  fake::pci_device& device = pci.add(bridge);
  ASSERT_TRUE(boot(handover_block("nokaslr efi=disable_early_pci_dma")).entered) << fw().con_out_utf8();
  ASSERT_FALSE(device.writes.empty());
  EXPECT_EQ(device.config16(pci_config::command) & pci_config::command_bus_master, 0);
}

TEST_P(boot_flow_test, apple_firmware_hands_over_its_device_properties) {
  fake::set_firmware_vendor(fw(), u"Apple");
  fake::apple_properties props(fw());
  props.blob = std::vector<u8>(40, 0x3c);
  handoff_block* block = handover_block("nokaslr");
  ASSERT_TRUE(boot(block).entered) << fw().con_out_utf8();
  // An Apple vendor string alone is not enough for this: the protocol must have been asked for its
  // data, and the data must end up in exactly one record.
  EXPECT_FALSE(props.copies.empty());
  EXPECT_EQ(records_of_kind(*block, handoff_record_kind::apple_props_blob), 1u);
}

TEST_P(boot_flow_test, other_firmware_is_not_asked_for_apple_properties) {
  // The protocol is installed although the vendor is not Apple. That no copy is requested shows
  // that the vendor check comes first, and not that the protocol was absent.
  fake::apple_properties props(fw());
  ASSERT_TRUE(boot(handover_block("nokaslr")).entered) << fw().con_out_utf8();
  EXPECT_TRUE(props.copies.empty());
}

// ---- Physical randomisation ----------------------------------------------------------

TEST_P(boot_flow_test, ami_firmware_up_to_2_0_loses_physical_randomisation_only) {
  struct row {
    u32 revision;
    const char* cmdline;
    std::vector<std::string> expected;
  };
  const row rows[] = {
      {0x20000, "efi=debug", {"DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR"}},
      {0x20001, "efi=debug", {}},
      // Both rules: only the firmware's is reported.
      {0x20000, "efi=debug mem=4G",
       {"DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR"}},
      {0x20001, "efi=debug mem=4G", {"mem= detected on the kernel command line - disabling physical KASLR"}},
      {0x20001, "hugepages=8 efi=debug",
       {"hugepages= detected on the kernel command line - disabling physical KASLR"}},
  };
  // Every row boots to the end, which uses up the firmware, so each one gets a new firmware and
  // cleared boot state. The payload is reused unchanged. The vendor must be set after the firmware
  // is replaced, because it is written into the new system table.
  for (const row& r : rows) {
    SCOPED_TRACE(r.cmdline);
    fw_.reset();
    fw_ = std::make_unique<fake::firmware>(GetParam(), 0x3000);
    test::reset_uefi_state();
    set_vendor(u"American Megatrends", r.revision);
    handoff_block* block = handover_block(r.cmdline);
    const outcome o = boot(block);
    ASSERT_TRUE(o.entered) << fw().con_out_utf8();
    std::vector<std::string> shown;
    // "efi=debug" also lets unrelated lines through, so only those that mention KASLR are
    // compared. An empty expectation means that no reason was reported.
    for (const std::string& l : lines())
      if (l.find("KASLR") != std::string::npos) shown.push_back(l);
    EXPECT_EQ(shown, r.expected);
    // The flag stays set in every row: the virtual address is still randomised when only the
    // physical placement is fixed.
    EXPECT_NE(block->header_copy.boot_state_flags & boot_state_placement_randomised, 0);
  }
}

TEST(boot_flow, blocking_texts_count_only_at_a_word_start_and_only_their_first_occurrence) {
  struct row {
    const char* cmdline;
    const char* blocker;
  };
  // The result follows the function's order of options, not their place in the text: "memmap=x
  // mem=1" yields "mem=", although "memmap=" stands first. The text "memmap=" does not itself
  // contain "mem=", because "map" comes between. In the "xmem=1 mem=4G" rows the rejected first
  // occurrence ends the search for "mem=" only, so "hugepages=" is still found. A tab separates
  // words as a space does.
  const row rows[] = {
      {"mem=4G", "mem="},
      {"console=ttyS0 mem=4G", "mem="},
      {"console=ttyS0\tmemmap=1G$4G", "memmap="},
      {"hugepages=8", "hugepages="},
      // The first "mem=" ends a longer word: a later one is not seen.
      {"xmem=1 mem=4G", nullptr},
      {"xmem=1 mem=4G hugepages=2", "hugepages="},
      {"memmap=x mem=1", "mem="},
      {"nokaslr", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.cmdline ? r.cmdline : "(null)");
    const char* found = find_kaslr_blocker(r.cmdline, header_cmdline_limit);
    if (r.blocker == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_STREQ(found, r.blocker);
    }
  }
}

// The search reads no byte at or beyond its bound: a text without its NUL
// that ends where nothing can be read, as at the end of what a mode can
// reach.
TEST(boot_flow, the_blocker_search_reads_nothing_past_its_bound) {
  // The page after the buffer cannot be read, and at_end places the text right against it. A read
  // one byte beyond the text faults instead of passing unnoticed.
  test::low_memory memory(test::low_memory::page_bytes, test::low_memory::guard::after);
  ASSERT_TRUE(memory.usable());
  const std::string tail = "quiet mem=4G";
  u8* text = memory.at_end(tail.size());
  std::memcpy(text, tail.data(), tail.size());
  // The text is 12 bytes long and "mem=" occupies bytes 6 to 9, so the full bound finds it. The
  // second call's bound is 12 - 9 = 3, which covers only "qui".
  EXPECT_STREQ(find_kaslr_blocker(reinterpret_cast<const char*>(text), tail.size()), "mem=");
  // Cut before the option is whole: not seen.
  EXPECT_EQ(find_kaslr_blocker(reinterpret_cast<const char*>(text), tail.size() - 9), nullptr);
  u8* bare = memory.at_end(4);
  // The option fills the whole range, without a NUL, so the match ends exactly at the bound. A
  // search that demanded one more byte after the option would miss it.
  std::memcpy(bare, "mem=", 4);
  EXPECT_STREQ(find_kaslr_blocker(reinterpret_cast<const char*>(bare), 4), "mem=");
}

TEST(boot_flow, the_kernel_allocation_and_the_virtual_base) {
  // The allocation is the larger of the two sizes, rounded up to 2 MiB. Here 0x49e4bac is the
  // larger and becomes 0x4a00000; 0x200000 is already a multiple and stays; 0x200001 goes up to
  // 0x400000.
  EXPECT_EQ(kernel_allocation_bytes(0x49e4bac, 0x4030000), 0x4a00000u);
  EXPECT_EQ(kernel_allocation_bytes(0x100000, 0x200000), 0x200000u);
  EXPECT_EQ(kernel_allocation_bytes(0x200001, 0x100000), 0x400000u);
  // The factor is the window left by the run size: 0x3afd0000 for 0x4030000.
  EXPECT_EQ(randomised_virtual_address(0, 0x4030000), 0x1000000u);
  // The window is 0x40000000 - 0x1000000 - 0x4030000 = 0x3afd0000, and the upper half of the seed
  // scales it. 0x80000000 there takes half, 0x1d7e8000; adding the 16 MiB base gives 0x1e7e8000,
  // which rounds down to 0x1e600000.
  EXPECT_EQ(randomised_virtual_address(0x80000000ull << 32, 0x4030000), (0x1000000u + 0x3afd0000u / 2) & ~0x1fffffu);
  // With all bits set the scaled offset is 0x3afcffff, one below the window. Base and rounding
  // turn that into 0x3be00000, still under the limit of 0x3bfd0000, so the kernel's run size fits
  // below 1 GiB.
  const u64 top = randomised_virtual_address(~u64{0}, 0x4030000);
  EXPECT_EQ(top % 0x200000, 0u);
  EXPECT_LT(top, 0x40000000u - 0x4030000u);
  EXPECT_GE(top, 0x1000000u);
  // The low half of the seed plays no part.
  EXPECT_EQ(randomised_virtual_address(0xffffffff, 0x4030000), 0x1000000u);
}

// ---- What a loader points at -------------------------------------------------------

// A command line or a record the running code cannot reach is absent, with a
// warning: at or above 4 GiB under 32-bit firmware, at or above the
// physical-address width under 64-bit firmware.
TEST_P(boot_flow_test, pointers_out_of_reach_are_treated_as_absent) {
  const u64 width_limit = physical_limit();
  struct row {
    const char* name;
    u64 address;
    bool reachable_on_64bit;
  };
  const row rows[] = {
      {"4 GiB", u64{1} << 32, true},
      {"the last page of the address space", 0xfffffffffffff000, false},
      {"the physical-address width", width_limit, false},
  };
  for (const row& r : rows) {
    // Each address is tried in both places a loader can put a pointer. Under 32-bit firmware all
    // three rows run; under 64-bit firmware the 4 GiB row is skipped.
    for (bool on_cmdline : {true, false}) {
      const bool reachable = w64() && r.reachable_on_64bit;
      if (reachable) continue;  // a real address there would be read
      SCOPED_TRACE(std::string(r.name) + (on_cmdline ? ", command line" : ", record chain"));
      fw_.reset();
      fw_ = std::make_unique<fake::firmware>(GetParam(), 0x3000);
      test::reset_uefi_state();
      handoff_block* block = handover_block("nokaslr");
      // Kept so that the record-chain case can show that a bad link leaves the command line as the
      // loader set it.
      const u64 text = block_cmdline_address(*block);
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(r.address));
      std::string warning;
      if (on_cmdline) {
        // For 4 GiB the low half is 0 and the high half 1. Code that looked at the low half alone
        // would take this for "no command line" and print no warning.
        block->header_copy.cmdline_addr_lo = static_cast<u32>(r.address);
        block->cmdline_addr_hi = static_cast<u32>(r.address >> 32);
        warning = std::string("WARNING: Command line at ") + hex + " is out of reach; booting without it";
      } else {
        // The loader's first record is reachable, its link is not.
        auto* first = phys_to_ptr<handoff_record>(fw().alloc_loader_data(sizeof(handoff_record)));
        first->next_addr = r.address;
        first->kind = 0x77;
        block->header_copy.record_chain = ptr_to_phys(first);
        warning = std::string("WARNING: Boot record at ") + hex + " is out of reach; the chain ends before it";
      }

      const outcome o = boot(block);

      ASSERT_TRUE(o.entered) << fw().con_out_utf8();
      const std::vector<std::string> l = lines();
      // The warning may stand anywhere in the output; other lines are allowed around it.
      EXPECT_NE(std::find(l.begin(), l.end(), warning), l.end()) << fw().con_out_utf8();
      if (on_cmdline) {
        EXPECT_EQ(block_cmdline_address(*block), 0u) << "the kernel is not handed it either";
        // Without "nokaslr" the placement is randomised.
        EXPECT_NE(block->header_copy.boot_state_flags & boot_state_placement_randomised, 0);
      } else {
        EXPECT_EQ(block_cmdline_address(*block), text);
        EXPECT_EQ(block->header_copy.boot_state_flags & boot_state_placement_randomised, 0);
      }
    }
  }
}

// ---- The first phase's failures -------------------------------------------------------

// Nothing is called through a table that fails its check, not even Exit:
// the entry gets EFI_INVALID_PARAMETER back for its caller.
TEST_P(boot_flow_test, a_system_table_that_fails_its_check_is_never_called_through) {
  struct table_case {
    const char* name;
    bool null;        // no table at all
    bool zeroed;      // every byte of it 0, services included
  };
  const table_case cases[] = {
      {"wrong signature", false, false},
      {"zeroed table", false, true},
      {"null table", true, false},
  };
  for (const table_case& c : cases) {
    for (bool handover : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (handover ? ", hand-over" : ", PE"));
      restart_firmware();
      test::reset_uefi_state();
      handoff_block* block = handover ? handover_block("x") : nullptr;
      // Taken after the block has been set up, so that only calls made by efi_boot_main count.
      const u64 calls_before = fw().calls.size();
      u8* table = phys_to_ptr<u8>(fw().system_table());
      if (c.zeroed)
        std::memset(table, 0, w64() ? sizeof(efi_system_table_64) : sizeof(efi_system_table_32));
      else
        std::memcpy(table, "IBI SYSX", 8);
      // Starts as 0, which is EFI_SUCCESS, so a run that never returns a status cannot pass for
      // the expected error.
      efi_status status = 0;
      bool ended = false;
      run([&] {
        // Calls the entry directly because boot() discards its return value. Here the return is
        // the result being tested, and any exception, be it a halt or a jump into the kernel,
        // counts as the wrong end.
        try {
          status = efi_boot_main(fw().image_handle(), c.null ? 0 : fw().system_table(), block);
        } catch (...) {
          ended = true;
        }
      });
      EXPECT_FALSE(ended) << "returned to the entry";
      EXPECT_EQ(status, efi_status_64::invalid_parameter);
      EXPECT_FALSE(fw().exit_status.has_value());
      EXPECT_EQ(fw().calls.size(), calls_before) << "no service was called";
      EXPECT_EQ(fw().con_out_utf8(), "");
      EXPECT_TRUE(fw().pages().empty());
    }
  }
}

TEST_P(boot_flow_test, the_pe_route_without_a_loaded_image_protocol) {
  // No loaded image is installed and no block is passed, so the first lookup on this route fails.
  // It happens before any page is requested, which the empty page list confirms.
  const outcome o = boot(nullptr);
  expect_exit(o, efi_status_64::unsupported);
  EXPECT_EQ(lines(), (std::vector<std::string>{"ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL"}));
  EXPECT_TRUE(fw().pages().empty());
  EXPECT_EQ(fw_loaded_image, 0u);
}

TEST_P(boot_flow_test, the_pe_route_without_a_page_for_the_block) {
  install_loaded_image(u"quiet");
  // The first page request on this route is the one for the block. Its failure reaches Exit
  // unchanged and prints nothing.
  fw().fail("AllocatePages", efi_status_64::out_of_resources);
  const outcome o = boot(nullptr);
  expect_exit(o, efi_status_64::out_of_resources);
  EXPECT_EQ(fw().con_out_utf8(), "");
  EXPECT_TRUE(fw().pages().empty());
  EXPECT_TRUE(fw().pool().empty());
}

TEST_P(boot_flow_test, the_pe_route_without_a_command_line_releases_the_block) {
  install_loaded_image(u"quiet");
  // The page for the block is granted and the pool request for the command line is refused, so the
  // block already exists when the step fails and has to be freed.
  fw().fail("AllocatePool", efi_status_64::out_of_resources);
  const outcome o = boot(nullptr);
  expect_exit(o, efi_status_64::out_of_resources);
  EXPECT_EQ(fw().con_out_utf8(), "");
  // Without this count the empty page list below would also hold if no page had ever been
  // requested.
  EXPECT_EQ(fw().count("AllocatePages"), 1u);
  EXPECT_TRUE(fw().pages().empty()) << "the block's page is given back";
}

TEST_P(boot_flow_test, an_snp_guest_with_unsupported_features_is_refused_before_the_second_phase) {
  // The highest extended leaf is announced first, since a processor that reports a lower maximum
  // would not be asked for the memory-encryption leaf set up next.
  fake::set_cpuid(x86::cpuid::extended_max, 0, x86::cpuid::memory_encryption, 0, 0, 0);
  fake::set_cpuid(x86::cpuid::memory_encryption, 0, x86::cpuid_8000001f::eax_sev, 51, 0, 0);
  // The first three bits describe an ordinary SNP guest; bit 3 is the feature the image does not
  // support. The message names only the offending bits, 1 << 3 = 0x8, and not the whole register.
  fake::machine.msrs[x86::msr::sev_status] = x86::sev_status::sev | x86::sev_status::sev_es |
                                             x86::sev_status::snp | (u64{1} << 3);
  const outcome o = boot(handover_block("nokaslr"));
  expect_exit(o, efi_status_64::unsupported);
  EXPECT_EQ(lines(), (std::vector<std::string>{"ERROR: Unsupported SEV-SNP features detected: 0x8"}));
  EXPECT_EQ(fw().count("LocateProtocol"), 0u);
  EXPECT_EQ(fw().count("AllocatePool"), 0u) << "no option was parsed";
  EXPECT_TRUE(fw().pages().empty());
}

// ---- The second phase's failures ------------------------------------------------------

TEST_P(boot_flow_test, the_paging_switch_area_is_prepared_on_64bit_firmware_with_la57_only) {
  test::set_la57_processor(0xd, true, false);
  // One refusal serves both word sizes: the line printed shows which step asked for pages first.
  fw().fail("AllocatePages", efi_status_64::device_error);
  const outcome o = boot(handover_block("nokaslr"));
  if (w64()) {
    // The area's two pages are the first pages asked for; refused, the boot
    // ends with the step's line.
    expect_exit(o, efi_status_64::device_error);
    EXPECT_EQ(lines(), (std::vector<std::string>{"ERROR: efi_setup_5level_paging() failed!", tail_line}));
    const auto requests = fw().calls_of("AllocatePages");
    // Exactly one request means that nothing was tried after the refusal. By the UEFI signature,
    // argument 1 is the memory type and argument 2 the number of pages.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].args[1], efi_loader_data);
    EXPECT_EQ(requests[0].args[2], 2u);
  } else {
    // Nothing is prepared on 32-bit firmware: the refusal hits the kernel's
    // allocation instead.
    expect_exit(o, efi_status_64::device_error);
    EXPECT_EQ(lines(), (std::vector<std::string>{decompress_line, tail_line}));
    EXPECT_EQ(efi_paging_switch_page, 0u);
  }
}

TEST_P(boot_flow_test, options_that_cannot_be_parsed) {
  // On the hand-over route the command line already exists, so the first pool request is the one
  // made while parsing options. The same refusal on the PE route hits the conversion of the
  // command line and prints nothing.
  fw().fail("AllocatePool", efi_status_64::out_of_resources);
  const outcome o = boot(handover_block("nokaslr"));
  expect_exit(o, efi_status_64::out_of_resources);
  EXPECT_EQ(lines(), (std::vector<std::string>{"ERROR: Failed to parse options", tail_line}));
  EXPECT_TRUE(fw().pages().empty());
}

TEST_P(boot_flow_test, no_memory_for_the_kernel) {
  fw().clear_regions();
  fw().add_region(efi_conventional_memory, 0x100000, 0x100);  // 1 MiB: no 2 MiB slot at 16 MiB
  const outcome o = boot(handover_block("nokaslr"));
  expect_exit(o, efi_status_64::out_of_resources);
  EXPECT_EQ(lines(), (std::vector<std::string>{decompress_line, tail_line}));
  EXPECT_TRUE(fw().pages().empty());
  EXPECT_TRUE(fw().pool().empty()) << "the map snapshot is given back";
}

TEST_P(boot_flow_test, a_payload_that_does_not_unpack_releases_the_kernel_pages) {
  // XOR with a non-zero value is certain to change both bytes. The damage sits in the middle, so
  // the beginning of the frame is intact, and the sizes stay as they were.
  packed_[packed_.size() / 2] ^= 0x5a;
  packed_[packed_.size() / 2 + 1] ^= 0xa5;
  use_payload();
  const outcome o = boot(handover_block("nokaslr"));
  expect_exit(o, efi_status_64::load_error);
  const std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 3u) << fw().con_out_utf8();
  // The reason after the prefix depends on what the damaged bytes break, so it is not pinned.
  EXPECT_EQ(l[0].rfind("WARNING: Decompression failed: ", 0), 0u) << l[0];
  EXPECT_EQ(l[1], decompress_line);
  EXPECT_EQ(l[2], tail_line);
  EXPECT_TRUE(pages_of(efi_loader_code).empty());
}

// A sound frame around a kernel the extraction refuses: the same three lines
// and EFI_LOAD_ERROR as for a corrupt frame, before the boot services end,
// and the kernel's pages given back.
TEST_P(boot_flow_test, a_malformed_kernel_in_a_sound_frame_returns_to_the_firmware) {
  struct fault {
    const char* name;
    u64 offset;  // in the unpacked kernel
    u64 value;
    unsigned bytes;
    const char* message;
  };
  // Each row overwrites one ELF header field with the low bytes of value. The header offset of ~0
  // - 8 makes a plain sum of offset and table size wrap: adding one 56-byte entry gives 0x2f,
  // which looks in range. 0xffff entries of 56 bytes need 3669960 bytes, hence the allocation
  // message.
  const fault faults[] = {
      {"ELF magic", 0, 0x7e, 1, "Kernel is not a valid ELF file"},
      {"program headers out of range", offsetof(elf64_header, e_phoff), ~u64{0} - 8, 8,
       "Kernel is not a valid ELF file"},
      {"too many program headers", offsetof(elf64_header, e_phnum), 0xffff, 2,
       "Failed to allocate space for phdrs"},
      {"entry point outside the code", offsetof(elf64_header, e_entry), kernel_link_address - 0x10, 8,
       "Kernel entry point is outside its code"},
  };
  const std::vector<u8> good = unpacked_;
  for (const fault& f : faults) {
    SCOPED_TRACE(f.name);
    fw_.reset();
    fw_ = std::make_unique<fake::firmware>(GetParam(), 0x3000);
    test::reset_uefi_state();
    // Starts again from the intact image, since otherwise the faults of earlier rows would add up
    // and the first one would hide the rest.
    unpacked_ = good;
    std::memcpy(unpacked_.data() + f.offset, &f.value, f.bytes);
    // Packing again after the change gives a frame that matches its contents, so the refusal comes
    // from the checks on the kernel and not from those on the frame. use_payload must follow, as
    // packed_ now has a new buffer.
    packed_ = test::pack_payload(unpacked_, 3);
    use_payload();

    const outcome o = boot(handover_block("nokaslr"));

    expect_exit(o, efi_status_64::load_error);
    EXPECT_EQ(lines(), (std::vector<std::string>{std::string("WARNING: Decompression failed: ") + f.message,
                                                 decompress_line, tail_line}));
    EXPECT_TRUE(pages_of(efi_loader_code).empty());
  }
}

TEST_P(boot_flow_test, quiet_silences_the_second_phase) {
  // The same shortage of memory as in no_memory_for_the_kernel, which prints two error lines. Here
  // "quiet" removes both, while the status for Exit stays the same.
  fw().clear_regions();
  fw().add_region(efi_conventional_memory, 0x100000, 0x100);
  const outcome o = boot(handover_block("quiet nokaslr"));
  expect_exit(o, efi_status_64::out_of_resources);
  EXPECT_EQ(fw().con_out_utf8(), "");
}

TEST_P(boot_flow_test, exit_boot_failing_before_exit_boot_services) {
  // A firmware unaccepted-memory table of a format the image does not know.
  run([&] {
    // The table has to be in place before the boot starts. It is examined only in the last step,
    // so by then the kernel has been unpacked and its pages are allocated.
    const u64 table = fw().alloc_data(sizeof(unaccepted_bitmap_table));
    auto* t = phys_to_ptr<unaccepted_bitmap_table>(table);
    t->format_version = 2;
    t->bytes_per_bit = 0x200000;
    ASSERT_EQ(fw::install_configuration_table(&unaccepted_bitmap_table_guid, table), efi_status_64::success);
  });
  const outcome o = boot(handover_block("nokaslr"));
  expect_exit(o, efi_status_64::unsupported);
  EXPECT_EQ(lines(), (std::vector<std::string>{"ERROR: Unknown version of unaccepted memory table",
                                               "ERROR: exit_boot() failed!", tail_line}));
  // Unlike the failures during unpacking, this one comes after that step has succeeded, and its
  // pages are not released on the way to Exit.
  EXPECT_EQ(pages_of(efi_loader_code).size(), 1u) << "the kernel's pages stay as they are";
}

// ---- After ExitBootServices: halt ------------------------------------------------------

TEST_P(boot_flow_test, a_refused_first_exit_boot_services_halts_without_exit_or_console) {
  fw().fail("ExitBootServices", efi_status_64::load_error);
  const outcome o = boot(handover_block("nokaslr"));
  EXPECT_FALSE(o.entered);
  EXPECT_TRUE(o.halted);
  // This status is not answered with a second attempt, unlike the refusals in the two tests below.
  EXPECT_EQ(fw().count("ExitBootServices"), 1u);
  EXPECT_FALSE(fw().exit_status.has_value()) << "Exit is a boot service";
  EXPECT_EQ(fw().count("Exit"), 0u);
  EXPECT_EQ(fw().con_out_utf8(), "");
  // The processor is stopped directly. Once ExitBootServices has been called, even a refused call
  // rules out Exit and the console, so there is no other way to end.
  EXPECT_EQ(fake::machine.halt_forever_count, 1);
}

TEST_P(boot_flow_test, a_second_refusal_of_exit_boot_services_halts_too) {
  // The fake refuses this many calls. Two refusals use up the first attempt and the only retry, so
  // the count stays at 2 and the boot halts.
  fw().reject_exit_boot_services = 2;
  const outcome o = boot(handover_block("nokaslr"));
  EXPECT_FALSE(o.entered);
  EXPECT_TRUE(o.halted);
  EXPECT_EQ(fw().count("ExitBootServices"), 2u);
  EXPECT_FALSE(fw().exit_status.has_value());
  EXPECT_EQ(fw().con_out_utf8(), "");
}

TEST_P(boot_flow_test, one_refusal_of_exit_boot_services_is_retried_and_boots) {
  // With a single refusal the second call succeeds, and the kernel is entered as in an ordinary
  // boot.
  fw().reject_exit_boot_services = 1;
  const outcome o = boot(handover_block("nokaslr"));
  EXPECT_TRUE(o.entered) << fw().con_out_utf8();
  EXPECT_EQ(fw().count("ExitBootServices"), 2u);
  EXPECT_FALSE(fw().exit_status.has_value());
}

}  // namespace
}  // namespace boot
