// The main job until the image boots: pack a sample kernel the way the image
// carries it, then let the runtime's extraction unpack, place and relocate
// it in the in-place layout the direct routes use, and say what it did.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/runtime/console.h"
#include "boot/runtime/extract.h"
#include "tests/fake/fake_machine.h"
#include "tests/support/payload_builder.h"

using namespace boot;

// Runs one extraction end to end on a synthetic kernel and checks the bytes left in the output
// area against a separately computed model. The packed payload is installed in its area before the
// heap setup, and both precede the extraction. The exit status is 0 for a match, 1 for a halt or a
// difference and 2 for a rejected offset.
int main(int argc, char** argv) {
  u64 offset = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 0x25400000;
  // The default 0x25400000 passes as 298 steps of 0x200000; 0x40000000 itself is refused.
  if (offset % 0x200000 != 0 || offset >= 0x40000000) {
    std::fprintf(stderr, "usage: sample_extract [virtual offset: a multiple of 2 MiB below 1 GiB]\n");
    return 2;
  }
  install_native_port_access();
  serial_console_port = 0x3f8;  // the fake machine collects what is printed

  test::synthetic_kernel kernel = test::default_synthetic_kernel(0x600000, 0x280000, 3);
  std::vector<u8> unpacked = test::build_unpacked_kernel(kernel);
  std::vector<u8> packed = test::pack_payload(unpacked, 19);
  test::payload_area area(packed, static_cast<u32>(unpacked.size()), test::describe_kernel(kernel));
  area.install();
  bump_heap_setup();

  std::printf("sample kernel: %zu LOAD segments, entry at +0x%llx, %zu 64-bit and %zu 32-bit relocation sites\n",
              kernel.segments.size(), static_cast<unsigned long long>(kernel.entry_offset),
              kernel.sites64.size(), kernel.sites32.size());
  std::printf("payload: %zu bytes unpacked -> one zstd frame of %zu bytes + 4-byte size trailer\n",
              unpacked.size(), test::frame_bytes(packed));
  std::printf("output area at 0x%llx (2 MiB aligned), frame in its upper part, in-place margin %zu bytes\n",
              static_cast<unsigned long long>(area.output()), area.margin());

  // The extraction takes the full virtual address, while the model below takes the bare offset.
  const u64 virtual_base = kernel_link_address + offset;
  unpack_result result;
  try {
    // A halt arrives here as a thrown fake::halted, so the serial text can still be printed.
    result = unpack_and_relocate_kernel(area.output(), virtual_base, halt_with_message);
  } catch (const fake::halted&) {
    std::printf("the extraction halted:%s\n", fake::serial_output(0x3f8).c_str());
    return 1;
  }
  std::vector<u8> expected = test::expected_output(kernel, unpacked, offset);
  // Compares expected.size() bytes only; whatever lies after them in the area is not checked.
  bool same = std::memcmp(area.bytes(), expected.data(), expected.size()) == 0;
  std::printf("unpack_and_relocate_kernel(output, 0x%llx): entry offset 0x%llx\n",
              static_cast<unsigned long long>(virtual_base), static_cast<unsigned long long>(result.entry_offset));
  std::printf("segments placed and relocated for virtual offset 0x%llx: %s\n",
              static_cast<unsigned long long>(offset),
              same ? "output matches the model byte for byte" : "OUTPUT DIFFERS from the model");
  // Success needs both matching bytes and a returned entry offset that does not include the
  // virtual offset.
  return same && result == unpacked_at(kernel.entry_offset) ? 0 : 1;
}
