// The payload extraction over kernels that are not what the image build
// makes: a small synthetic kernel whose ELF headers, segments and
// relocation list the input patches, packed on the spot (or, when the input
// says so, the input's own bytes taken as the frame), unpacked in place or
// into an area of its own, with build constants the input may bend. The
// handler returns, as the UEFI front end's does, so the extraction never
// halts: it fails with exactly one failure reported, or it succeeds
// without a report and returns an entry offset that lies in the
// stored bytes of an executable LOAD segment of the headers it was given.
// It never writes outside the output area (an exact heap allocation the
// sanitizer guards) and never reads outside the payload. An unmodified
// kernel unpacks to exactly the reference output, entered at its entry.
#include <cstring>
#include <stdexcept>
#include <vector>

#include "boot/runtime/build_constants.h"
#include "boot/runtime/extract.h"
#include "tests/fake/fake_payload.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/payload_builder.h"
#include "tests/support/runtime_fixture.h"

using namespace boot;

namespace {

struct reference {
  test::synthetic_kernel kernel = test::default_synthetic_kernel(0x30000, 0x10000);
  std::vector<u8> unpacked = test::build_unpacked_kernel(kernel);
};

const reference& base_kernel() {
  static const reference r;
  return r;
}

int failures = 0;
void count_failure(const char*) { ++failures; }

// Whether `entry` (an offset from the load address) lies in the stored
// bytes of an executable LOAD segment of the ELF headers in `unpacked`; the
// tables are read only where they lie wholly in the data.
bool entry_in_executable_segment(const std::vector<u8>& unpacked, u64 entry) {
  if (unpacked.size() < sizeof(elf64_header)) return false;
  elf64_header header;
  std::memcpy(&header, unpacked.data(), sizeof header);
  const u64 table = header.e_phoff;
  const u64 table_bytes = u64{header.e_phnum} * sizeof(elf64_program_header);
  if (table > unpacked.size() || table_bytes > unpacked.size() - table) return false;
  for (u16 i = 0; i < header.e_phnum; ++i) {
    elf64_program_header segment;
    std::memcpy(&segment, unpacked.data() + table + i * sizeof segment, sizeof segment);
    const u64 start = segment.p_paddr - kernel_link_address;
    if (segment.p_type == elf_segment_load && (segment.p_flags & elf_segment_flag_execute) != 0 &&
        entry - start < segment.p_filesz)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  fuzz::begin_run();
  fuzz::input in(data, size);
  const reference& ref = base_kernel();
  const u8 mode = in.byte();
  const test::area_layout layout = (mode & 1) ? test::area_layout::separate : test::area_layout::in_place;
  payload_constants constants = test::describe_kernel(ref.kernel);

  std::vector<u8> unpacked = ref.unpacked;
  std::vector<u8> packed;
  bool patched = false;
  if (mode & 2) {
    // The input's bytes as the frame, with a trailer that claims the
    // reference's length (or what the input says).
    packed = in.bytes(in.below(4096));
    u32 claimed = (mode & 4) ? in.u32v() % 0x400000 : static_cast<u32>(unpacked.size());
    for (int i = 0; i < 4; ++i) packed.push_back(static_cast<u8>(claimed >> (8 * i)));
    unpacked.resize(claimed);
    patched = true;
  } else {
    const unsigned patches = in.below(8);
    for (unsigned i = 0; i < patches; ++i) {
      u64 at;
      const u8 where = in.byte() % 4;
      if (where < 2) at = in.below(0x200);                                      // the ELF and program headers
      else if (where == 2) at = unpacked.size() - 1 - in.below(0x400);          // the relocation list's end
      else at = in.below(unpacked.size());                                      // anywhere
      const u8 width = 1 << in.below(4);
      for (u8 b = 0; b < width && at + b < unpacked.size(); ++b) unpacked[at + b] = in.byte();
      patched = true;
    }
    if (mode & 8) {
      const unsigned drop = in.below(0x1000);
      unpacked.resize(unpacked.size() - drop);
      patched = patched || drop != 0;
    }
    try {
      packed = test::pack_payload(unpacked, -20);  // fast: the frame is made anew every run
    } catch (const std::exception&) {
      return 0;
    }
  }
  if (mode & 16) {
    constants.kernel_run_size = in.flag() ? in.u64v() % 0x1000000 : constants.kernel_run_size + in.below(0x10000);
    constants.kernel_relocation_bound = in.u64v() % 0x1000000;
    patched = true;
  }
  const u64 virtual_base = (mode & 32) ? kernel_link_address : kernel_link_address + in.below(256) * kernel_alignment;

  std::unique_ptr<test::payload_area> area;
  try {
    area = std::make_unique<test::payload_area>(packed, static_cast<u32>(unpacked.size()), constants, layout);
  } catch (const std::exception&) {
    return 0;  // an area the build would never lay out
  }
  area->install();
  failures = 0;
  test::enable_serial_console();
  unpack_result result;
  const test::halt_result h = test::run_until_halt(
      [&] { result = unpack_and_relocate_kernel(area->output(), virtual_base, count_failure); });
  FUZZ_CHECK(!h.halted);  // a handler that returns makes every failure a return
  if (!result.unpacked) {
    FUZZ_CHECK(failures == 1);  // reported, and only once
  } else {
    FUZZ_CHECK(failures == 0);
    // The entry the front end jumps to: in the code the headers describe
    // (known here unless the input's bytes were the frame).
    if (!(mode & 2)) FUZZ_CHECK(entry_in_executable_segment(unpacked, result.entry_offset));
    if (!patched) {
      const std::vector<u8> expected =
          test::expected_output(ref.kernel, ref.unpacked, virtual_base - kernel_link_address);
      FUZZ_CHECK(std::memcmp(area->bytes(), expected.data(), expected.size()) == 0);
      FUZZ_CHECK(result.entry_offset == ref.kernel.entry_offset);
    }
  }
  return 0;
}
