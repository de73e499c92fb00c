// The direct road's placement over a loader's block: its E820 map, the
// initial RAM disk's place and the command line's options ("nokaslr",
// "memmap", "mem", "hugepages", "hugepagesz"), with the random bits from the
// input. The kernel lands in one of the offered slots: 2 MiB-aligned, wholly
// inside one RAM entry of the map, below the placement limit and clear of
// every avoided range; the virtual address lies in the window.
#include <string>
#include <vector>

#include "boot/decompressor/load_address.h"
#include "boot/decompressor/placement_regions.h"
#include "boot/runtime/extract.h"
#include "boot/runtime/handoff.h"
#include "tests/fake/fake_machine.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/block_builder.h"
#include "tests/support/runtime_fixture.h"

using namespace boot;

namespace {

constexpr u64 MiB = 0x100000;
constexpr u64 proposed = 16 * MiB;

bool overlaps(u64 a, u64 a_size, const mem_range& r) {
  if (r.size == 0) return false;
  return a < r.start + r.size && r.start < a + a_size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  fuzz::begin_run();
  fuzz::input in(data, size);
  auto block = test::zeroed_block();
  current_handoff_block = block.get();
  block->header_copy.boot_footprint = 0x4af7000;
  bump_heap_setup();
  test::enable_serial_console();
  fake::set_cpuid(0, 0, 1, 0, 0, 0);
  fake::set_cpuid(1, 0, 0, 0, in.flag() ? 1u << 30 : 0, 0);
  for (int i = 0; i < 4; ++i) fake::machine.rdrand_values.push_back(in.u64v());
  const u64 output_size = (1 + in.below(0x1f8)) * 2 * MiB;  // a multiple of 2 MiB up to 0x3f000000

  const unsigned entries = in.below(24);
  for (unsigned i = 0; i < entries; ++i) {
    const u64 base = in.flag() ? in.u64v() : (in.u64v() % (u64{1} << 38)) & ~u64{0xfff};
    const u64 length = in.flag() ? in.u64v() : (in.u64v() % (u64{1} << 36));
    const u32 type = in.flag() ? in.u32v() : 1 + in.below(7);
    test::add_e820(*block, base, length, type);
  }
  block->header_copy.initrd_addr_lo = in.u32v();
  block->header_copy.initrd_bytes_lo = in.u32v();
  const std::string cmdline(reinterpret_cast<const char*>(data) + (size - in.left()), in.left());
  const std::string text = cmdline.substr(0, cmdline.find('\0'));
  if (in.left() > 0) test::set_cmdline_address(*block, ptr_to_phys(text.c_str()));

  u64 output = proposed;
  u64 virtual_address = proposed;
  const test::halt_result h =
      test::run_until_halt([&] { pick_load_addresses(MiB, &output, output_size, &virtual_address); });
  // A halt comes with its message.
  if (h.halted) {
    FUZZ_CHECK(!h.serial.empty());
    return 0;
  }
  if (output != proposed) {
    FUZZ_CHECK(output % (2 * MiB) == 0);
    FUZZ_CHECK(output >= proposed || output >= placement_minimum_cap);
    FUZZ_CHECK(output + output_size > output && output + output_size <= placement_limit);
    bool inside_ram = false;
    for (int i = 0; i < block_e820_count(*block); ++i) {
      const e820_range& r = block->e820_map[i];
      if (r.type == AddressRangeMemory && output >= r.base && output - r.base <= r.length &&
          r.length - (output - r.base) >= output_size)
        inside_ram = true;
    }
    FUZZ_CHECK(inside_ram);
    for (const mem_range& r : placement_avoid) FUZZ_CHECK(!overlaps(output, output_size, r));
  }
  if (virtual_address != proposed) {
    FUZZ_CHECK(virtual_address % (2 * MiB) == 0);
    FUZZ_CHECK(virtual_address >= virtual_window_base &&
               virtual_address - virtual_window_base + output_size <= virtual_window_room);
  }
  return 0;
}
