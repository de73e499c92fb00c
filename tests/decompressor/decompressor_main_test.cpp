// decompressor_main over the fake machine: a block in host memory, a small
// real kernel packed into a zstd payload in an output area laid out the way
// the direct road lays it out, and the simulated first MiB for the RSDP
// search. Placement is kept fixed with "nokaslr" (the chosen addresses are
// host pointers the unpack really writes to).
#include "boot/decompressor/decompressor_main.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/confidential/sev.h"
#include "boot/decompressor/acpi.h"
#include "boot/decompressor/exceptions.h"
#include "boot/runtime/console.h"
#include "boot/runtime/extract.h"
#include "boot/runtime/handoff.h"
#include "tests/fake/fake_machine.h"
#include "tests/fake/fake_payload.h"
#include "tests/fake/fake_phys_memory.h"
#include "tests/support/block_builder.h"
#include "tests/support/low_memory.h"
#include "tests/support/payload_builder.h"
#include "tests/support/runtime_fixture.h"
#include "tests/support/serial_capture.h"

namespace boot {
namespace {

using test::on_serial;

constexpr u64 MiB = 0x100000;
constexpr u64 rsdp_address = 0xe0010;  // in the BIOS area the search scans

class decompressor_main_test : public test::runtime_test {
 protected:
  void SetUp() override {
    test::runtime_test::SetUp();
    // No console until decompressor_main sets one up.
    serial_console_port = 0;
    port_access = port_access_table{};
    block_ = test::zeroed_block();
    block_->header_copy.boot_footprint = 0x4af7000;
    block_->header_copy.boot_state_flags = boot_state_pm_code_high | boot_state_placement_randomised;
    first_mib_.assign(0x100000 + 0x1000, 0);
    fake::set_low_memory_base(ptr_to_phys(first_mib_.data()));
    fake::set_heap_area_address(0x2000000);
    sev_status_word = 0;

    kernel_ = test::default_synthetic_kernel();
    unpacked_ = test::build_unpacked_kernel(kernel_);
    use_payload(test::pack_payload(unpacked_, 3));
  }
  void TearDown() override {
    cmdline_.reset();
    fake::set_low_memory_base(0);
    fake::set_heap_area_address(0);
    sev_status_word = 0;
    fake::payload = payload_constants{};
  }

  void use_payload(const std::vector<u8>& packed) {
    area_.emplace(packed, static_cast<u32>(unpacked_.size()), test::describe_kernel(kernel_));
    area_->install();
  }
  // A kernel that claims another run size, with an output area that covers
  // it: the extraction may use the whole run size.
  void use_run_size(u64 run_size) {
    payload_constants constants = test::describe_kernel(kernel_);
    constants.kernel_run_size = run_size;
    area_.reset();
    area_.emplace(test::pack_payload(unpacked_, 3), static_cast<u32>(unpacked_.size()), constants);
    area_->install();
  }

  // A version-0 RSDP at rsdp_address of the simulated first MiB.
  void put_rsdp() {
    u8* p = first_mib_.data() + rsdp_address;
    std::memcpy(p, "RSD PTR ", 8);
    std::memcpy(p + 9, "ZELNO ", 6);
    store_u32(p + 16, 0x7fe0000);
    u8 sum = 0;
    for (int i = 0; i < 20; ++i) sum = static_cast<u8>(sum + p[i]);
    p[8] = static_cast<u8>(-sum);
  }

  u64 run() { return decompressor_main(block_.get(), area_->output()); }

  test::halt_result run_halting() {
    return test::run_until_halt([&] { run(); });
  }

  std::unique_ptr<handoff_block> block_;
  std::vector<u8> first_mib_;
  static constexpr size_t cmdline_bytes = 4096;
  // The command line lies below 4 GiB, as on a machine: a scrub clears the
  // address's high half.
  test::block_cmdline cmdline_{cmdline_bytes};
  test::synthetic_kernel kernel_;
  std::vector<u8> unpacked_;
  std::optional<test::payload_area> area_;
};

TEST_F(decompressor_main_test, UnpacksRelocatesAndReturnsTheEntry) {
  ASSERT_TRUE(cmdline_.put(*block_, "earlyprintk=serial,0x3f8,115200 nokaslr"));
  put_rsdp();
  early_nmi_count = 0;
  u64 entry = run();

  EXPECT_EQ(entry, area_->output() + kernel_.entry_offset);
  std::vector<u8> expected = test::expected_output(kernel_, unpacked_, 0);
  ASSERT_LE(expected.size(), area_->size());
  EXPECT_EQ(std::memcmp(area_->bytes(), expected.data(), expected.size()), 0);

  EXPECT_EQ(current_handoff_block, block_.get());
  EXPECT_EQ(block_->header_copy.boot_state_flags, boot_state_pm_code_high);
  EXPECT_EQ(block_->rsdp_phys, rsdp_address);
  EXPECT_EQ(bump_heap_start, ptr_to_phys(bump_heap_area));
  EXPECT_EQ(bump_heap_end, ptr_to_phys(bump_heap_area) + 0x30000);
  EXPECT_EQ(port_access.read8, &cpu_port_read8);
  EXPECT_EQ(port_access.write8, &cpu_port_write8);
  EXPECT_EQ(port_access.write16, &cpu_port_write16);
  // The exception table is gone before the kernel runs.
  EXPECT_EQ(fake::machine.idt.limit, 0);
  // The serial console came up from the option and carried the placement's
  // notice; nothing else was printed.
  EXPECT_EQ(serial_console_port, 0x3f8);
  EXPECT_EQ(fake::serial_output(0x3f8),
            on_serial("\n\nKASLR disabled: 'nokaslr' on cmdline.\n\n"));
}

TEST_F(decompressor_main_test, KernelAreaIsTheLargerSizeInWhole2MiB) {
  struct {
    u32 unpacked;
    u64 run_size;
    u64 area;
  } cases[] = {
      {0x49e4bac, 0x4030000, 0x4a00000},  // the production build
      {0x100000, 0x200000, 0x200000},
      {0x200001, 0x100000, 0x400000},
      {0x10, 0x3f000000, 0x3f000000},
  };
  for (const auto& c : cases) {
    fake::payload.unpacked_kernel_size = c.unpacked;
    fake::payload.kernel_run_size = c.run_size;
    EXPECT_EQ(kernel_area_size(), c.area) << std::hex << c.unpacked << " " << c.run_size;
  }
}

TEST_F(decompressor_main_test, MemEncryptRequestFollowsTheLaterWord) {
  struct {
    const char* cmdline;  // nullptr: no command line
    bool requested;
  } cases[] = {
      {nullptr, false},
      {"", false},
      {"nokaslr mem_encrypt=on", true},
      {"nokaslr mem_encrypt=off", false},
      {"nokaslr mem_encrypt=off mem_encrypt=on", true},
      {"nokaslr mem_encrypt=on mem_encrypt=off", false},
      {"nokaslr xmem_encrypt=on", false},
      {"nokaslr mem_encrypt=onx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline ? c.cmdline : "(none)");
    // The unpack overwrites the payload in place: a fresh one each time.
    use_payload(test::pack_payload(unpacked_, 3));
    block_->header_copy.capability_flags = 0x7f;
    ASSERT_TRUE(cmdline_.put(*block_, c.cmdline));
    // Without "nokaslr" the placement is randomised, but the block offers
    // no memory: it keeps the addresses it was given.
    test::halt_result r = run_halting();
    ASSERT_FALSE(r.halted) << r.serial;
    EXPECT_EQ(block_->header_copy.capability_flags, c.requested ? 0xff : 0x7f);
  }
}

TEST_F(decompressor_main_test, DirtyBlockIsScrubbedAndKeepsTheHeaderBits) {
  ASSERT_TRUE(cmdline_.put(*block_, "nokaslr mem_encrypt=on"));
  block_->dirty_marker = 0xff;
  block_->reserved_0cc[0] = 0x5a;
  block_->edid[3] = 0x77;
  run();
  EXPECT_EQ(block_->dirty_marker, 0);
  EXPECT_EQ(block_->reserved_0cc[0], 0);
  // The header copy is kept, with the bits set before the scrub.
  EXPECT_EQ(block_->header_copy.capability_flags & capability_mem_encrypt_req,
            capability_mem_encrypt_req);
  EXPECT_EQ(block_->header_copy.boot_state_flags & boot_state_placement_randomised, 0);
  EXPECT_EQ(block_cmdline_address(*block_), cmdline_.address());
}

TEST_F(decompressor_main_test, CleanBlockIsNotScrubbed) {
  ASSERT_TRUE(cmdline_.put(*block_, "nokaslr"));
  block_->reserved_0cc[0] = 0x5a;
  run();
  EXPECT_EQ(block_->reserved_0cc[0], 0x5a);
}

TEST_F(decompressor_main_test, TextConsoleComesFromTheDisplayInfo) {
  ASSERT_TRUE(cmdline_.put(*block_, "nokaslr"));
  struct {
    u8 mode;
    u64 buffer;
    int crtc;
  } cases[] = {{7, 0xb0000, 0x3b4}, {3, 0xb8000, 0x3d4}, {0, 0xb8000, 0x3d4}};
  for (const auto& c : cases) {
    // Zero sizes: the host has no text screen to write the notice to.
    block_->display.bios_mode = c.mode;
    block_->display.text_width = 0;
    block_->display.text_height = 0;
    use_payload(test::pack_payload(unpacked_, 3));
    run();
    EXPECT_EQ(ptr_to_phys(text_screen_buffer), c.buffer);
    EXPECT_EQ(crtc_index_port, c.crtc);
    EXPECT_EQ(text_screen_columns, 0);
    EXPECT_EQ(text_screen_rows, 0);
  }
}

TEST_F(decompressor_main_test, SevEsKeepsTheScreenOff) {
  ASSERT_TRUE(cmdline_.put(*block_, "nokaslr"));
  block_->display.bios_mode = 3;
  block_->display.text_width = 80;
  block_->display.text_height = 25;
  sev_status_word = x86::sev_status::sev | x86::sev_status::sev_es;
  // The "nokaslr" notice would reach the screen (at 0xb8000, not host
  // memory) if the sizes stayed.
  run();
  EXPECT_EQ(text_screen_columns, 0);
  EXPECT_EQ(text_screen_rows, 0);
}

TEST_F(decompressor_main_test, SpuriousNmisAreReportedAfterTheTableIsGone) {
  ASSERT_TRUE(cmdline_.put(*block_, "console=uart8250,io,0x3f8 nokaslr"));
  early_nmi_count = 3;
  run();
  std::string serial = fake::serial_output(0x3f8);
  EXPECT_NE(serial.find(on_serial("Spurious early NMIs ignored: 3\n")), std::string::npos) << serial;
  EXPECT_EQ(serial.substr(serial.size() - on_serial("ignored: 3\n").size()),
            on_serial("ignored: 3\n"));
}

TEST_F(decompressor_main_test, OutputNotOn2MiBHalts) {
  ASSERT_TRUE(cmdline_.put(*block_, "earlyprintk=serial nokaslr"));
  test::halt_result r = test::run_until_halt(
      [&] { decompressor_main(block_.get(), area_->output() + MiB); });
  EXPECT_TRUE(r.halted);
  EXPECT_NE(r.serial.find(on_serial("\n\nDestination physical address inappropriately aligned\n\n -- System halted")),
            std::string::npos)
      << r.serial;
}

TEST_F(decompressor_main_test, HeapAreaAtOrAbove2To46Halts) {
  ASSERT_TRUE(cmdline_.put(*block_, "earlyprintk=serial nokaslr"));
  for (u64 address : {u64{1} << 46, (u64{1} << 46) + 0x1000}) {
    fake::set_heap_area_address(address);
    test::halt_result r = run_halting();
    EXPECT_TRUE(r.halted);
    EXPECT_NE(r.serial.find("Destination address too large"), std::string::npos) << r.serial;
  }
  fake::set_heap_area_address((u64{1} << 46) - 0x40);
  EXPECT_FALSE(run_halting().halted);
}

TEST_F(decompressor_main_test, KernelAreaMustEndInsideTheKernelMapping) {
  ASSERT_TRUE(cmdline_.put(*block_, "earlyprintk=serial nokaslr"));
  // The virtual address stays at 16 MiB: an area of 1 GiB - 16 MiB ends at
  // the mapping's end exactly, one 2 MiB more goes beyond it.
  use_run_size(0x40000000 - 0x1000000);
  EXPECT_FALSE(run_halting().halted);
  use_run_size(0x40000000 - 0x1000000 + 1);
  test::halt_result r = run_halting();
  EXPECT_TRUE(r.halted);
  EXPECT_NE(r.serial.find("Destination virtual address is beyond the kernel mapping area"),
            std::string::npos)
      << r.serial;
}

TEST_F(decompressor_main_test, CorruptPayloadHaltsWithTheDecompressorsMessage) {
  // A flipped byte of the frame's content checksum: the data unpacks, the
  // check at the end fails.
  std::vector<u8> packed = test::pack_payload(unpacked_, 3);
  packed[test::frame_bytes(packed) - 1] ^= 0x55;
  use_payload(packed);
  ASSERT_TRUE(cmdline_.put(*block_, "earlyprintk=serial nokaslr"));
  test::halt_result r = run_halting();
  EXPECT_TRUE(r.halted);
  EXPECT_NE(r.serial.find(on_serial("\n\nZSTD-compressed data is corrupt\n\n -- System halted")),
            std::string::npos)
      << r.serial;
}

}  // namespace
}  // namespace boot
