// Payload extraction over synthetic kernels packed with the system's libzstd:
// placement and relocation byte for byte, in place and in a separate output
// area; every failure the extraction reports or halts on; the bump heap.
#include "boot/runtime/extract.h"

#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cpuid.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "boot/runtime/console.h"
#include "boot/runtime/cpu_features.h"
#include "boot/runtime/zstd_adapter.h"
#include "boot_zstd_config.h"
#include "tests/fake/fake_machine.h"
#include "tests/support/payload_builder.h"
#include "tests/support/runtime_fixture.h"
#include "tests/support/serial_capture.h"

namespace boot {
namespace {

using test::area_layout;
using test::payload_area;
using test::synthetic_kernel;

using test::halt_on_serial;

// The failure handler of the UEFI routes, as far as the extraction sees it:
// it returns. Every call is recorded.
std::vector<std::string> failures;
// Keeps a copy of the text, so tests compare wording and number of reports, not pointers. Because
// it returns, the extraction has to unwind by itself and hand back unpack_failed.
void record_failure(const char* message) { failures.emplace_back(message); }

// First offset at which two byte ranges differ, or nothing.
std::optional<size_t> first_difference(const u8* a, const u8* b, size_t n) {
  // Both ranges must hold at least n bytes. With n = 0 nothing is read and the ranges count as
  // equal.
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return i;
  return std::nullopt;
}

// Compares as many bytes as the model holds, so whatever lies behind them in the area goes
// unchecked. The first difference is reported once instead of once per byte, and int{} makes the
// bytes print as numbers rather than characters.
void expect_bytes(const u8* actual, const std::vector<u8>& expected) {
  std::optional<size_t> at = first_difference(actual, expected.data(), expected.size());
  if (at) ADD_FAILURE() << "output differs at offset 0x" << std::hex << *at << ": 0x"
                        << int{actual[*at]} << " instead of 0x" << int{expected[*at]};
}

// The three stages belong together: `unpacked` is built from `kernel`, and `packed` is compressed
// from `unpacked`. Changing one of them afterwards makes the comparison with the model
// meaningless.
struct payload {
  synthetic_kernel kernel;
  std::vector<u8> unpacked;
  std::vector<u8> packed;
};

payload make_payload(const synthetic_kernel& kernel, int level = 3) {
  // `packed` starts empty because it is made from the finished `unpacked` in the next step.
  payload p{kernel, test::build_unpacked_kernel(kernel), {}};
  p.packed = test::pack_payload(p.unpacked, level);
  return p;
}

// The default kernel, packed once for all tests.
const payload& standard() {
  // Built at the first call and handed out as const, so a test that wants to break the payload
  // patches its own payload_area and leaves the next test's input intact.
  static const payload p = make_payload(test::default_synthetic_kernel());
  return p;
}

// The constants come from the same model as the bytes, so the area describes its payload correctly
// until a test patches it.
payload_area area_for(const payload& p, area_layout layout = area_layout::in_place) {
  return payload_area(p.packed, static_cast<u32>(p.unpacked.size()),
                      test::describe_kernel(p.kernel), layout);
}

// Unpacks `unpacked` (packed on the spot) with the given build constants.
payload_area area_for_unpacked(const std::vector<u8>& unpacked, const payload_constants& kernel,
                               area_layout layout = area_layout::in_place) {
  // The constants are passed apart from the bytes, which lets a test patch the ELF file or its
  // list while the description stays that of the sound kernel, or the other way round.
  return payload_area(test::pack_payload(unpacked, 1), static_cast<u32>(unpacked.size()), kernel,
                      layout);
}

// `result` is assigned after the extraction returns, so after a halt it still has its default
// value. Tests look at `halted` first.
struct outcome {
  bool halted = false;
  std::string serial;
  unpack_result result;
};

outcome unpack(const payload_area& area, u64 virtual_base,
               unpack_failure_handler handler = record_failure) {
  // unpack_and_relocate_kernel gets no payload constants as an argument, so the area is installed
  // before the call. Patches to the area have to be made before this point.
  area.install();
  outcome o;
  test::halt_result h = test::run_until_halt(
      [&] { o.result = unpack_and_relocate_kernel(area.output(), virtual_base, handler); });
  o.halted = h.halted;
  o.serial = h.serial;
  return o;
}

class extract_test : public test::runtime_test {
 protected:
  // `failures` outlives a single test, so without the clearing here messages from one test would
  // be counted in the next.
  void SetUp() override {
    runtime_test::SetUp();
    failures.clear();
    test::enable_serial_console();
  }
};

// A kernel the extraction must refuse with `message`: the UEFI routes' handler
// sees the message once and gets a failure back (they print it and return to
// the firmware), the direct road's handler halts with it on the console.
// `make_area` builds a fresh area for each of the two runs.
void expect_refused(const std::function<payload_area()>& make_area, u64 virtual_base,
                    const std::string& message) {
  // Expects a heap without live blocks and a console that is already on, because the state is
  // reset only between the two runs and not before the first.
  failures.clear();
  // The temporary area lives until the end of this full expression, which covers the whole
  // extraction. A fresh one is needed for the second run because unpacking in place writes over
  // part of the frame.
  outcome o = unpack(make_area(), virtual_base);
  EXPECT_FALSE(o.halted) << o.serial;
  EXPECT_EQ(o.result, unpack_failed);
  // Comparing with a one-element list checks the text and also that it was reported exactly once.
  EXPECT_EQ(failures, std::vector<std::string>{message});
  EXPECT_EQ(bump_heap_live, 0);

  // Brings heap and console back to their starting state, so that the second run's serial text and
  // heap do not depend on the first run.
  test::reset_runtime_state();
  test::enable_serial_console();
  failures.clear();
  outcome h = unpack(make_area(), virtual_base, halt_with_message);
  EXPECT_TRUE(h.halted);
  // This run's handler does not record. An entry here would mean that the extraction had called
  // something other than the handler it was given.
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(h.serial, halt_on_serial(message.c_str()));
}

// ---------------------------------------------------------------------------
// Placement and relocation

struct placement_case {
  // The address the kernel is to run at. Its distance from kernel_link_address is what relocation
  // adds: 0x1200000 gives 0x200000, and 0x1000000 gives 0, which means no relocation.
  u64 virtual_base;
  area_layout layout;
};

class extract_placement : public extract_test,
                          public ::testing::WithParamInterface<placement_case> {};

TEST_P(extract_placement, OutputMatchesTheReferenceByteForByte) {
  const payload& p = standard();
  payload_area area = area_for(p, GetParam().layout);
  // This is the amount the model adds at each relocation site. The physical output address plays
  // no part in it.
  const u64 delta = GetParam().virtual_base - kernel_link_address;

  outcome o = unpack(area, GetParam().virtual_base);

  // Stops here on a halt, since neither the result nor the output bytes mean anything then.
  ASSERT_FALSE(o.halted) << o.serial;
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(o.result, unpacked_at(p.kernel.entry_offset));
  expect_bytes(area.bytes(), test::expected_output(p.kernel, p.unpacked, delta));
  if (GetParam().layout == area_layout::separate) {
    // Nothing beyond the unpacked data is written.
    std::vector<u8> untouched(area.size() - p.unpacked.size(), 0xcc);
    // A fresh area is filled with 0xcc, so a stray write shows up as another value. This works
    // only with the frame kept apart: in place, the frame itself reaches beyond the unpacked data.
    expect_bytes(area.bytes() + p.unpacked.size(), untouched);
  }
  // The UEFI routes arrive with no heap: the call sets it up and leaves it
  // empty again.
  EXPECT_EQ(bump_heap_start, ptr_to_phys(bump_heap_area));
  EXPECT_EQ(bump_heap_end, ptr_to_phys(bump_heap_area) + bump_heap_bytes);
  // The count being 0 and the next pointer being back at the start go together: the release of the
  // last live block is what resets the pointer.
  EXPECT_EQ(bump_heap_live, 0);
  EXPECT_EQ(bump_heap_next, bump_heap_start);
}

// 0x3fe00000 is 1 GiB minus 2 MiB, the largest 2 MiB-aligned offset below 1 GiB. The separate
// layout is run at both ends of the range, with no offset and with this one.
INSTANTIATE_TEST_SUITE_P(
    VirtualOffsets, extract_placement,
    ::testing::Values(placement_case{0x1000000, area_layout::in_place},  // no relocation
                      placement_case{0x1000000 + kernel_alignment, area_layout::in_place},
                      placement_case{0x1000000 + 0x25400000, area_layout::in_place},
                      placement_case{0x1000000 + 0x3fe00000, area_layout::in_place},  // < 1 GiB
                      placement_case{0x1000000, area_layout::separate},
                      placement_case{0x1000000 + 0x3fe00000, area_layout::separate}));

TEST_F(extract_test, PayloadHasTheImageFormat) {
  const payload& p = standard();
  const u8* frame = p.packed.data();
  // The zstd magic number 0xfd2fb528 as it lies in little-endian memory.
  EXPECT_EQ(0, std::memcmp(frame, "\x28\xb5\x2f\xfd", 4));
  EXPECT_EQ(frame[4], 0x04);  // checksum, no content size, no dictionary, not single-segment
  // The four bytes behind the frame are not zstd data. They hold the unpacked size, which the
  // frame header does not carry, and are checked next.
  EXPECT_EQ(test::frame_bytes(p.packed), p.packed.size() - 4);
  u32 trailer;
  std::memcpy(&trailer, p.packed.data() + p.packed.size() - 4, 4);
  EXPECT_EQ(trailer, p.unpacked.size());
  // The ELF file: two 2 MiB-aligned LOAD segments stored 2 MiB above their
  // destinations, then a NOTE header.
  elf64_header h;
  std::memcpy(&h, p.unpacked.data(), sizeof h);
  // The loop reads three program headers, so a different count has to end the test here.
  ASSERT_EQ(h.e_phnum, 3);
  for (int i = 0; i < 3; ++i) {
    elf64_program_header ph;
    std::memcpy(&ph, p.unpacked.data() + h.e_phoff + i * sizeof ph, sizeof ph);
    // 4 is PT_NOTE in the ELF format. Such a segment is not loaded, hence no placement checks for
    // it.
    EXPECT_EQ(ph.p_type, i < 2 ? elf_segment_load : 4u);
    if (i < 2) {
      // A segment meant for the link address lies at file offset 0x200000, and one meant for 2 MiB
      // above it at 0x400000. The extraction therefore moves segments downwards within the output.
      EXPECT_EQ(ph.p_offset - (ph.p_paddr - kernel_link_address), kernel_alignment);
      EXPECT_EQ(ph.p_vaddr - ph.p_paddr, kernel_virtual_map_base);
      EXPECT_EQ(ph.p_align, kernel_alignment);
    }
  }
}

TEST_F(extract_test, InPlaceFrameEndsBeyondTheOutput) {
  const payload& p = standard();
  payload_area area = area_for(p);
  // The frame starts inside the output range and ends beyond it, so the decoder writes over input
  // it has already read. The part that sticks out is what keeps the write position from overtaking
  // the read position.
  u64 frame_end = ptr_to_phys(area.packed()) + test::frame_bytes(p.packed);
  EXPECT_GT(frame_end, area.output() + p.unpacked.size());
  EXPECT_LT(ptr_to_phys(area.packed()), area.output() + p.unpacked.size());
  EXPECT_EQ(area.output() % kernel_alignment, 0u);
}

struct list_case {
  const char* name;
  bool empty32;
  bool empty64;
};

// An empty group is nothing but its terminating zero word, so the walk must go on to the next
// group, or stop, without touching a site. The runtime state is not reset between cases, so later
// ones start with the heap as the previous run left it.
TEST_F(extract_test, RelocationListsWithEmptyGroups) {
  const list_case cases[] = {
      {"empty 32-bit group", true, false},
      {"empty 64-bit group", false, true},
      {"both groups empty", true, true},
  };
  for (const list_case& c : cases) {
    SCOPED_TRACE(c.name);
    synthetic_kernel k = test::default_synthetic_kernel(0x40000, 0x20000, 7);
    if (c.empty32) k.sites32.clear();
    if (c.empty64) k.sites64.clear();
    payload p = make_payload(k, 1);
    payload_area area = area_for(p);
    outcome o = unpack(area, 0x1000000 + 0x800000);
    ASSERT_FALSE(o.halted) << o.serial;
    EXPECT_EQ(o.result, unpacked_at(k.entry_offset));
    // With both groups empty the model still expects the segments to be moved; just the additions
    // fall away.
    expect_bytes(area.bytes(), test::expected_output(k, p.unpacked, 0x800000));
  }
}

// The sum must wrap inside its four bytes: 0xfffffff0 + 0x3fe00000 is 0x13fdffff0, of which
// 0x3fdffff0 is stored. The comparison of the whole output shows that no carry reached the bytes
// behind the site.
TEST_F(extract_test, ThirtyTwoBitSitesAddModulo2To32) {
  synthetic_kernel k = test::default_synthetic_kernel(0x40000, 0x20000, 3);
  std::vector<u8> unpacked = test::build_unpacked_kernel(k);
  const u32 near_top = 0xfffffff0;
  // Sites are offsets in the output, while the value has to be planted in the file, where the
  // segment is stored 2 MiB higher. file_offset_of translates between the two.
  std::memcpy(unpacked.data() + test::file_offset_of(k, k.sites32[5]), &near_top, 4);
  payload_area area = area_for_unpacked(unpacked, test::describe_kernel(k));
  const u64 delta = 0x3fe00000;

  outcome o = unpack(area, 0x1000000 + delta);

  ASSERT_FALSE(o.halted) << o.serial;
  u32 wrapped;
  // After the move the site is found at its output offset, no longer at the file offset used
  // above.
  std::memcpy(&wrapped, area.bytes() + k.sites32[5], 4);
  EXPECT_EQ(wrapped, static_cast<u32>(near_top + delta));
  expect_bytes(area.bytes(), test::expected_output(k, unpacked, delta));
}

TEST_F(extract_test, LinkAddressReadsNoRelocationEntry) {
  // A list of nothing but entries outside the kernel is never looked at.
  synthetic_kernel k = test::default_synthetic_kernel(0x40000, 0x20000, 5);
  // build_kernel_elf leaves out the relocation list that build_unpacked_kernel would add, so a
  // list of the test's own can be appended.
  std::vector<u8> unpacked = test::build_kernel_elf(k);
  std::vector<u8> list = test::build_relocation_list({~0ull, ~0ull}, {~0ull, ~0ull});
  unpacked.insert(unpacked.end(), list.begin(), list.end());
  payload_area area = area_for_unpacked(unpacked, test::describe_kernel(k));

  // The offset ~0 names the byte just below the output, which the bounds test further down shows
  // to be refused as soon as relocation runs. Success here proves that the list was skipped.
  outcome o = unpack(area, kernel_link_address);

  ASSERT_FALSE(o.halted) << o.serial;
  EXPECT_EQ(o.result, unpacked_at(k.entry_offset));
  expect_bytes(area.bytes(), test::expected_output(k, unpacked, 0));
}

TEST_F(extract_test, SegmentAlignmentsAccepted) {
  // The rule is a multiple of 2 MiB: 0 passes as one, and larger powers of two do too. The refused
  // values, 0x1000 and 0x200001, are among the broken images below.
  for (u64 align : {u64{0}, kernel_alignment, 2 * kernel_alignment, u64{1} << 30}) {
    SCOPED_TRACE(align);
    test::reset_runtime_state();
    synthetic_kernel k = test::default_synthetic_kernel(0x40000, 0x20000, 9);
    k.segments[1].align = align;
    payload p = make_payload(k, 1);
    payload_area area = area_for(p);
    outcome o = unpack(area, 0x1000000 + kernel_alignment);
    ASSERT_FALSE(o.halted) << o.serial;
    expect_bytes(area.bytes(), test::expected_output(k, p.unpacked, kernel_alignment));
  }
}

// ---------------------------------------------------------------------------
// Relocation bounds: [output, output + bound], both ends included

struct bound_case {
  // One extra list entry and the bound it is tested against. Offsets below the output are written
  // as wrapped unsigned numbers, so ~0 stands for -1.
  const char* name;
  int width;    // of the extra entry
  u64 offset;   // the site it names, from the output address
  u64 bound;    // kernel_relocation_bound
  bool accepted;
};

// The extra entry goes into an otherwise valid list, so the outcome of a case hangs on that one
// site. Refused cases go through both handlers, accepted ones are compared with the model.
TEST_F(extract_test, RelocationSitesOutsideTheKernelAreRefused) {
  // Eight bytes short of 0x2a0000, where the 0xa0000-byte second segment placed at 0x200000 ends,
  // so even a 64-bit site at the bound still fits into the segment.
  constexpr u64 test_bound = 0x2a0000 - 8;
  constexpr u64 build_bound = 0x3bde000;  // entry 0x84bde000 is the last one accepted
  // An entry is 0x81000000 plus the offset, cut to 32 bits. 0x81000000 + 0x7f000001 is 0x100000001
  // and is stored as 1; subtracting 0x1000000 gives 0x80000000. Both must be caught although they
  // look nothing like an address just past the bound.
  const bound_case cases[] = {
      {"32-bit at the bound", 32, test_bound, test_bound, true},
      {"32-bit one past the bound", 32, test_bound + 1, test_bound, false},
      {"32-bit at the first byte (0x81000000)", 32, 0, test_bound, true},
      {"32-bit one below the output (0x80ffffff)", 32, ~0ull, test_bound, false},
      {"32-bit positive entry 0x00000001", 32, 0x7f000001, test_bound, false},
      {"32-bit entry 0x80000000", 32, 0 - u64{0x1000000}, test_bound, false},
      {"64-bit at the bound", 64, test_bound, test_bound, true},
      {"64-bit one past the bound", 64, test_bound + 1, test_bound, false},
      {"64-bit at the first byte", 64, 0, test_bound, true},
      {"64-bit one below the output", 64, ~0ull, test_bound, false},
      {"32-bit entry 0x84bde000", 32, build_bound, build_bound, true},
      {"32-bit entry 0x84bde001", 32, build_bound + 1, build_bound, false},
      {"64-bit entry 0x84bde000", 64, build_bound, build_bound, true},
      {"64-bit entry 0x84bde001", 64, build_bound + 1, build_bound, false},
  };
  const synthetic_kernel base = test::default_synthetic_kernel(0x40000, 0xa0000, 11);
  for (const bound_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_runtime_state();
    test::enable_serial_console();
    failures.clear();

    synthetic_kernel k = base;
    std::vector<u64>& group = c.width == 32 ? k.sites32 : k.sites64;
    // Put in the middle of the group, so ordinary entries are handled both before and after it. An
    // accepted site must not end the walk early.
    group.insert(group.begin() + group.size() / 2, c.offset);
    // The ELF file is built from `base`, without the extra site. Only the list and, for sites
    // inside the data, the model know about it.
    std::vector<u8> unpacked = test::build_kernel_elf(base);
    std::vector<u8> list = test::build_relocation_list(k.sites64, k.sites32);
    unpacked.insert(unpacked.end(), list.begin(), list.end());
    payload_constants constants = test::describe_kernel(base);
    constants.kernel_relocation_bound = c.bound;
    // The area must also hold the site at the bound: for 0x3bde000 that means a run size of at
    // least 0x3bde008, far more than this small kernel needs by itself.
    constants.kernel_run_size = std::max<u64>(constants.kernel_run_size, c.bound + 8);
    const u64 delta = 0x1200000;
    if (!c.accepted) {
      expect_refused([&] { return area_for_unpacked(unpacked, constants); }, 0x1000000 + delta,
                     c.width == 32 ? "32-bit relocation outside of kernel!\n"
                                   : "64-bit relocation outside of kernel!\n");
      continue;
    }
    payload_area area = area_for_unpacked(unpacked, constants);

    outcome o = unpack(area, 0x1000000 + delta);

    EXPECT_TRUE(failures.empty());
    {
      ASSERT_FALSE(o.halted) << o.serial;
      // 0x29fff8 + 8 lies within the unpacked file, whereas 0x3bde000 is far beyond it. The model
      // covers just the unpacked bytes, so in the second case it is built without the site and the
      // site is checked by hand.
      const bool inside = c.offset + 8 <= unpacked.size();
      expect_bytes(area.bytes(), test::expected_output(inside ? k : base, unpacked, delta));
      if (!inside) {  // beyond the unpacked data, where the area held 0xcc
        u64 v = 0;
        // Copies four or eight bytes into a zeroed word, so a 32-bit value comes out zero-extended
        // on this little-endian machine.
        std::memcpy(&v, area.bytes() + c.offset, c.width / 8);
        u64 fill = c.width == 32 ? 0xccccccccull : 0xccccccccccccccccull;
        // For 32 bits the fill 0xcccccccc plus 0x1200000 gives 0xcdeccccc, which shows that the
        // relocation was added once to what the area held.
        EXPECT_EQ(v, c.width == 32 ? static_cast<u32>(fill + delta) : fill + delta);
      }
    }
  }
}

// A list that has lost its terminating zero words runs back to the first
// byte of the unpacked data; reading on would leave the output area.
TEST_F(extract_test, UnterminatedRelocationListIsRefusedAtTheStartOfTheData) {
  // The list is walked from the end of the data towards its start. Here no word on the way ends
  // the current group, so the start of the data is the one thing that can stop the walk.
  constexpr u64 data_bytes = 0x3000;
  constexpr u64 segment_at = 0x1000;
  constexpr u64 site = data_bytes + 0x100;  // outside the walked data
  for (int width : {32, 64}) {
    SCOPED_TRACE(width);
    test::reset_runtime_state();
    test::enable_serial_console();
    std::vector<u8> unpacked(data_bytes);
    // The entry is 0x81003100 for the site 0x3100. Because that lies past the 0x3000 bytes of
    // data, the additions do not change entries still to be read.
    const u32 entry = static_cast<u32>(test::kernel_virtual_link_address + site);
    for (u64 at = 0; at < data_bytes; at += 4) std::memcpy(unpacked.data() + at, &entry, 4);
    // 64-bit: an empty 32-bit group, then entries down to the start.
    if (width == 64) std::memset(unpacked.data() + data_bytes - 4, 0, 4);
    // The headers take the place of the first filler words. They are read before the segment is
    // moved to offset 0, where the move covers them with filler again, so no header word is left
    // to end the walk.
    elf64_header h{};
    std::memcpy(h.e_ident, "\x7f" "ELF", 4);
    // The entry must lie in an executable LOAD segment, or the kernel would be refused for its
    // entry point before the list is read.
    h.e_entry = kernel_link_address;
    h.e_phoff = sizeof h;
    h.e_phnum = 1;
    std::memcpy(unpacked.data(), &h, sizeof h);
    elf64_program_header ph{};
    ph.p_type = elf_segment_load;
    ph.p_offset = segment_at;  // moved to the first byte: every word is an entry
    ph.p_paddr = kernel_link_address;
    // Covers 0x1000 up to 0x2ffc. If the last word were moved too, the zero written for the 64-bit
    // case would also land at 0x1ffc and end the walk there.
    ph.p_filesz = data_bytes - segment_at - 4;  // the last word stays where it is
    ph.p_flags = elf_segment_flag_execute;
    ph.p_align = kernel_alignment;
    std::memcpy(unpacked.data() + sizeof h, &ph, sizeof ph);
    payload_constants constants{};
    constants.kernel_run_size = kernel_alignment;
    // The bound equals the site, so each filler entry is acceptable by itself and the refusal can
    // come only from reaching the start of the data.
    constants.kernel_relocation_bound = site;

    // The base lies above the link address because at the link address itself the list is not
    // read.
    expect_refused([&] { return area_for_unpacked(unpacked, constants, area_layout::separate); },
                   0x1000000 + kernel_alignment,
                   width == 32 ? "32-bit relocation outside of kernel!\n"
                               : "64-bit relocation outside of kernel!\n");
  }
}

// ---------------------------------------------------------------------------
// A broken kernel inside a sound frame: reported through the caller's
// handler like a broken frame

struct elf_fault {
  // `patch` changes the unpacked file before it is packed, so the zstd frame stays sound and the
  // fault is first seen by the checks on the ELF file.
  const char* name;
  std::function<void(std::vector<u8>& unpacked, const test::kernel_file_layout&)> patch;
  const char* message;
};

// Writes exactly sizeof(T) bytes, so callers name T to match the field: a plain 0x1000 would be an
// int and fill half of a 64-bit one. The offset must leave room for the value.
template <typename T>
void patch_at(std::vector<u8>& data, u64 offset, T value) {
  std::memcpy(data.data() + offset, &value, sizeof value);
}

// Gives an offset in the file. Entries are 56 bytes long, so p_align of header 1, at 48 within its
// entry, lies 104 bytes into the table.
u64 phdr_field(const test::kernel_file_layout& l, int index, size_t field) {
  return l.program_headers + index * sizeof(elf64_program_header) + field;
}

TEST_F(extract_test, BrokenKernelImagesAreReportedThroughTheHandler) {
  const char* not_elf = "Kernel is not a valid ELF file";
  const char* no_phdrs = "Failed to allocate space for phdrs";
  const char* misaligned = "Alignment of LOAD segment isn't multiple of 2MB";
  const char* outside_code = "Kernel entry point is outside its code";
  // The faults cover the ELF magic, the copy of the program headers, alignment, ranges and the
  // entry point. A count of 0xffff asks for 65535 * 56 bytes, about 3.5 MiB, from a heap of
  // 0x30000 bytes, so the allocation fails.
  const elf_fault faults[] = {
      {"first magic byte", [](auto& d, auto&) { d[0] = 0x7e; }, not_elf},
      {"last magic byte", [](auto& d, auto&) { d[3] = 'G'; }, not_elf},
      {"program headers beyond the heap",
       [](auto& d, auto&) { patch_at<u16>(d, offsetof(elf64_header, e_phnum), 0xffff); },
       no_phdrs},
      {"alignment 4 KiB",
       [](auto& d, auto& l) {
         patch_at<u64>(d, phdr_field(l, 1, offsetof(elf64_program_header, p_align)), 0x1000);
       },
       misaligned},
      {"alignment 2 MiB + 1",
       [](auto& d, auto& l) {
         patch_at<u64>(d, phdr_field(l, 0, offsetof(elf64_program_header, p_align)),
                       0x200001);
       },
       misaligned},
      // Headers that point outside the unpacked data.
      {"program-header table past the end",
       [](auto& d, auto&) { patch_at<u64>(d, offsetof(elf64_header, e_phoff), d.size() - 8); },
       not_elf},
      {"program-header table far away",
       [](auto& d, auto&) { patch_at<u64>(d, offsetof(elf64_header, e_phoff), 1ull << 63); },
       not_elf},
      {"segment bytes past the end",
       [](auto& d, auto& l) {
         // The size alone equals the data and would pass; it is offset plus size that runs past
         // the end.
         patch_at<u64>(d, phdr_field(l, 1, offsetof(elf64_program_header, p_filesz)), d.size());
       },
       not_elf},
      {"segment offset far away",
       [](auto& d, auto& l) {
         // Offset plus size wraps around 2^64: 0xffffffffffffffef + 0x20000 is 0x1ffef, which
         // looks like a place inside the data. A check on the plain sum would accept it.
         patch_at<u64>(d, phdr_field(l, 1, offsetof(elf64_program_header, p_offset)),
                       ~0ull - 16);
       },
       not_elf},
      {"destination past the end",
       [](auto& d, auto& l) {
         // The source range is still good here. Only the place the segment would be moved to
         // starts at the end of the unpacked data.
         patch_at<u64>(d, phdr_field(l, 1, offsetof(elf64_program_header, p_paddr)),
                       kernel_link_address + d.size());
       },
       not_elf},
      {"destination below the link address",
       [](auto& d, auto& l) {
         // The distance from the link address becomes negative, which in unsigned arithmetic is a
         // huge offset.
         patch_at<u64>(d, phdr_field(l, 0, offsetof(elf64_program_header, p_paddr)),
                       kernel_link_address - kernel_alignment);
       },
       not_elf},
      // Entry points the jump into the kernel must not take.
      {"entry one byte below the code",
       [](auto& d, auto&) {
         patch_at<u64>(d, offsetof(elf64_header, e_entry), kernel_link_address - 1);
       },
       outside_code},
      {"entry at the end of the code's stored bytes",
       [](auto& d, auto&) {
         // The code segment stores 0x40000 bytes, so offset 0x40000 is the first one behind it.
         // The accepted range excludes its end.
         patch_at<u64>(d, offsetof(elf64_header, e_entry), kernel_link_address + 0x40000);
       },
       outside_code},
      {"entry in the data segment",
       [](auto& d, auto&) {
         patch_at<u64>(d, offsetof(elf64_header, e_entry), kernel_link_address + kernel_alignment);
       },
       outside_code},
      {"entry in a segment that is not executable",
       [](auto& d, auto& l) {
         // The entry address is left as it was; taking away the execute flag is enough to refuse
         // it.
         patch_at<u32>(d, phdr_field(l, 0, offsetof(elf64_program_header, p_flags)),
                       test::segment_readable);
       },
       outside_code},
      {"entry in a code segment that is no LOAD segment",
       [](auto& d, auto& l) {
         // The segment keeps its flags and addresses, but a segment that is not LOAD is not
         // placed, so its range does not count for the entry.
         patch_at<u32>(d, phdr_field(l, 0, offsetof(elf64_program_header, p_type)),
                       elf_segment_note);
       },
       outside_code},
      {"no program header at all",
       [](auto& d, auto&) { patch_at<u16>(d, offsetof(elf64_header, e_phnum), 0); }, outside_code},
  };
  const synthetic_kernel k = test::default_synthetic_kernel(0x40000, 0x20000, 13);
  test::kernel_file_layout layout;
  const std::vector<u8> good = test::build_unpacked_kernel(k, &layout);
  for (const elf_fault& f : faults) {
    SCOPED_TRACE(f.name);
    test::reset_runtime_state();
    test::enable_serial_console();
    // Works on a copy, because a patch changes the bytes in place and the next case starts from
    // the good file again.
    std::vector<u8> unpacked = good;
    f.patch(unpacked, layout);
    expect_refused([&] { return area_for_unpacked(unpacked, test::describe_kernel(k)); },
                   0x1000000 + kernel_alignment, f.message);
  }
}

TEST_F(extract_test, ProgramHeaderCopyFailsWhenAnotherBlockHoldsTheHeap) {
  // A live block that leaves room for the decoding context but not for the
  // program headers behind it: the context's release does not reset the
  // heap while the block is live.
  bump_heap_setup();
  // What remains is the decoding context plus 100 bytes, while the three program headers need 3 *
  // 56 = 168.
  const int held = static_cast<int>(bump_heap_bytes - zstd_workspace_bytes - 100);
  ASSERT_NE(bump_heap_alloc(held), nullptr);
  payload_area area = area_for(standard());

  outcome o = unpack(area, 0x1000000);

  EXPECT_FALSE(o.halted) << o.serial;
  EXPECT_EQ(o.result, unpack_failed);
  EXPECT_EQ(failures, std::vector<std::string>{"Failed to allocate space for phdrs"});
  // With a handler that returns, the extraction itself puts nothing on the console.
  EXPECT_EQ(o.serial, "");
}

TEST_F(extract_test, DirectRouteHeapWithACommandLineCopyLive) {
  bump_heap_setup();
  // Any live block would do. It stands for memory the caller took from the heap before the
  // extraction and goes on using afterwards.
  ASSERT_NE(bump_heap_alloc(2048), nullptr);
  const payload& p = standard();
  payload_area area = area_for(p);

  outcome o = unpack(area, 0x1000000 + kernel_alignment);

  ASSERT_FALSE(o.halted) << o.serial;
  EXPECT_EQ(o.result, unpacked_at(p.kernel.entry_offset));
  // The context and the header copy are released again, and the caller's block remains counted.
  EXPECT_EQ(bump_heap_live, 1);
  // Blocks are handed out one after another, and their space is not regained while something is
  // live: 2048 bytes, the context, then three program headers of 56 bytes. It also shows that the
  // call kept the existing heap instead of starting it afresh.
  EXPECT_EQ(bump_heap_next - bump_heap_start, 2048 + zstd_workspace_bytes + 3 * 56);
  expect_bytes(area.bytes(), test::expected_output(p.kernel, p.unpacked, kernel_alignment));
}

// ---------------------------------------------------------------------------
// Decompression failures: one message through the handler, a failure back

struct zstd_fault {
  // The patch acts on the packed area or on its constants, after packing, so the fault lies in the
  // frame or in the sizes given for it.
  const char* name;
  std::function<void(payload_area&)> patch;
  const char* message;
};

// The header's length depends on its flags, so it is asked for. The first block header begins
// right behind it.
size_t frame_header_bytes(const payload_area& area) {
  size_t h = ZSTD_frameHeaderSize(area.packed(), area.constants().packed_kernel_size);
  EXPECT_FALSE(ZSTD_isError(h));
  return h;
}

// The error the system's libzstd gives for the (patched) payload.
unsigned peer_error(const payload_area& area) {
  const payload_constants& c = area.constants();
  std::vector<u8> frame(c.packed_kernel, c.packed_kernel + c.packed_kernel_size);
  // Sized by the constants after patching, so that the host library too runs out of room when the
  // unpacked size was reduced.
  std::vector<u8> out(c.unpacked_kernel_size);
  // Cuts off the four-byte size trailer, which ZSTD_decompress would otherwise take for the start
  // of another frame. If the frame's end cannot be found, that error is the one returned.
  size_t size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (!ZSTD_isError(size)) size = ZSTD_decompress(out.data(), out.size(), frame.data(), size);
  return ZSTD_isError(size) ? ZSTD_getErrorCode(size) : 0;
}

TEST_F(extract_test, DecompressionFailuresAreReportedOnce) {
  const char* corrupt = "ZSTD-compressed data is corrupt";
  // The bits 0x06 set the block type to 3, the reserved one. The size trailer takes the last four
  // packed bytes, so the byte five from the end is the last of the checksum. Halving the packed
  // size leaves a frame without its end.
  const zstd_fault faults[] = {
      {"wrong magic", [](payload_area& a) { a.packed()[0] ^= 1; },
       "Input is not in the ZSTD format (wrong magic bytes)"},
      {"reserved block type",
       [](payload_area& a) { a.packed()[frame_header_bytes(a)] |= 0x06; }, corrupt},
      {"corrupt block body",
       [](payload_area& a) {
         // Skips the three-byte block header. The damage starts 200 bytes into the block, so the
         // frame and block headers still read correctly.
         u8* body = a.packed() + frame_header_bytes(a) + 3;
         for (int i = 0; i < 64; ++i) body[200 + i] ^= 0xa5;
       },
       corrupt},
      {"wrong checksum",
       [](payload_area& a) { a.packed()[a.constants().packed_kernel_size - 5] ^= 0x5a; },
       corrupt},
      {"output too small", [](payload_area& a) { a.constants().unpacked_kernel_size -= 0x1000; },
       corrupt},
      {"frame cut short",
       [](payload_area& a) { a.constants().packed_kernel_size /= 2; },
       "ZSTD-compressed data is probably corrupt"},
  };
  for (const zstd_fault& f : faults) {
    SCOPED_TRACE(f.name);
    test::reset_runtime_state();
    test::enable_serial_console();
    failures.clear();
    payload_area area = area_for(standard());
    f.patch(area);
    // A comparison of pointers, which works because the table uses this same variable. For these
    // cases the host's libzstd must give one of the three codes that the extraction words as plain
    // corruption.
    if (f.message == corrupt) {
      unsigned code = peer_error(area);
      EXPECT_TRUE(code == ZSTD_error_corruption_detected || code == ZSTD_error_checksum_wrong ||
                  code == ZSTD_error_dstSize_tooSmall)
          << ZSTD_getErrorString(static_cast<ZSTD_ErrorCode>(code));
    }

    outcome o = unpack(area, 0x1000000 + kernel_alignment);

    EXPECT_FALSE(o.halted);
    EXPECT_EQ(o.result, unpack_failed);
    EXPECT_EQ(failures, std::vector<std::string>{f.message});
    EXPECT_EQ(bump_heap_live, 0);  // the workspace was released
    EXPECT_EQ(o.serial, "");

    // With halt_with_message as the handler the same failure halts.
    test::reset_runtime_state();
    test::enable_serial_console();
    failures.clear();
    // The first attempt may already have written over part of the frame in place, so the halting
    // run gets a new area with the same fault.
    payload_area again = area_for(standard());
    f.patch(again);
    outcome h = unpack(again, 0x1000000 + kernel_alignment, halt_with_message);
    EXPECT_TRUE(h.halted);
    EXPECT_EQ(h.serial, halt_on_serial(f.message));
  }
}

TEST_F(extract_test, WorkspaceAllocationFailure) {
  bump_heap_setup();
  // Leaves exactly as many bytes as the context needs. That is still one too few, because the heap
  // refuses a block that would end at its very end.
  ASSERT_NE(bump_heap_alloc(static_cast<int>(bump_heap_bytes - zstd_workspace_bytes)), nullptr);
  payload_area area = area_for(standard());

  outcome o = unpack(area, 0x1000000 + kernel_alignment);

  EXPECT_FALSE(o.halted);
  EXPECT_EQ(o.result, unpack_failed);
  EXPECT_EQ(failures, std::vector<std::string>{"Out of memory while allocating zstd_dctx"});
  EXPECT_EQ(bump_heap_live, 1);  // only the block held before the call
}

TEST_F(extract_test, ZstdFailureMessagesByErrorCode) {
  // Also passes through 0 and numbers that zstd assigns to no error; they get the general message,
  // so an unknown code is still reported.
  for (unsigned code = 0; code <= ZSTD_error_maxCode; ++code) {
    SCOPED_TRACE(code);
    failures.clear();
    const char* expected = "ZSTD-compressed data is probably corrupt";
    switch (code) {
      case ZSTD_error_prefix_unknown:
        expected = "Input is not in the ZSTD format (wrong magic bytes)";
        break;
      case ZSTD_error_corruption_detected:
      case ZSTD_error_checksum_wrong:
      case ZSTD_error_dstSize_tooSmall:
        expected = "ZSTD-compressed data is corrupt";
        break;
      case ZSTD_error_memory_allocation:
        expected = "ZSTD decompressor ran out of memory";
        break;
      default:
        break;
    }
    // The low 32 bits of the result zstd would return.
    const size_t result = static_cast<size_t>(0) - code;
    // zstd returns an error as the negated code: corruption, code 20, is 0xffffffec in the low 32
    // bits. The return value is -1 whatever the message.
    EXPECT_EQ(report_zstd_failure(static_cast<u32>(result), record_failure), -1);
    EXPECT_EQ(failures, std::vector<std::string>{expected});
  }
}

TEST_F(extract_test, WorkspaceCoversTheLinkedZstd) {
  // The image's figure also serves the host library; a smaller one would
  // make every host extraction fail.
  EXPECT_GE(zstd_workspace_bytes, ZSTD_estimateDCtxSize());
  EXPECT_EQ(zstd_workspace_bound(), ZSTD_estimateDCtxSize());
  // Without memory there is no context, even if the size given would be enough.
  EXPECT_EQ(zstd_context_in(nullptr, zstd_workspace_bytes), nullptr);
  // Aligned like a real workspace, so the refusal is due to its 64 bytes and not to its address.
  alignas(8) static u8 small[64];
  EXPECT_EQ(zstd_context_in(small, sizeof small), nullptr);
  // Error results sit at the very top of the size_t range, so an ordinary byte count such as
  // 0x1000 cannot be mistaken for one.
  EXPECT_TRUE(zstd_is_error(static_cast<size_t>(0) - ZSTD_error_corruption_detected));
  EXPECT_FALSE(zstd_is_error(0x1000));
}

// ---------------------------------------------------------------------------
// zstd's BMI2 code paths

// The features zstd's BMI2 functions are compiled for.
struct bmi2_features {
  bool bmi1, bmi2, lzcnt;
};

// Makes the fake processor report the three features as given, and the
// feature probe ask again.
void offer_features(bmi2_features f) {
  // Leaf 0 reports 7 as the highest basic leaf, and 0x80000000 does the same for the extended
  // ones, so the probe can tell that both feature leaves exist. BMI1 and BMI2 are bits 3 and 8 of
  // EBX in leaf 7, LZCNT is bit 5 of ECX in 0x80000001.
  fake::set_cpuid(0, 0, 7, 0, 0, 0);
  fake::set_cpuid(7, 0, 0, (f.bmi1 ? 1u << 3 : 0) | (f.bmi2 ? 1u << 8 : 0), 0, 0);
  fake::set_cpuid(0x80000000, 0, 0x80000001, 0, 0, 0);
  fake::set_cpuid(0x80000001, 0, 0, 0, f.lzcnt ? 1u << 5 : 0, 0);
  // The probe remembers its answer. Without clearing the record and its done flag, the features of
  // an earlier call would still be in force.
  probed_cpu = cpu_probe_record{};
  cpu_probe_done = 0;
}

// Whether this very processor runs the BMI2 code paths: the fake CPUID
// decides which paths zstd takes, the real processor runs them.
bool host_runs_bmi2() {
  unsigned eax, ebx, ecx, edx;
  // __get_cpuid_count returns 0 if the processor lacks the leaf and then leaves the registers
  // unset; the short circuit keeps them from being read.
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) || !((ebx >> 3) & 1) || !((ebx >> 8) & 1))
    return false;
  return __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) && ((ecx >> 5) & 1);
}

// The choice reaches into the context with the layout of the image's zstd
// sources; the host library is a build of its own.
bool host_zstd_has_the_image_layout() {
  // Equal versions are taken as equal context layouts. With another version, zstd_uses_bmi2 could
  // read some other field of the host's context.
  return std::string(ZSTD_versionString()) == BOOT_ZSTD_VERSION_TEXT;
}

TEST_F(extract_test, Bmi2PathsOnlyWithAllThreeFeatures) {
  if (!host_zstd_has_the_image_layout())
    GTEST_SKIP() << "system libzstd " << ZSTD_versionString() << ", image zstd "
                 << BOOT_ZSTD_VERSION_TEXT;
  alignas(8) static u8 workspace[zstd_workspace_bytes];
  // The three bits of the counter give the eight combinations. For example, 5 offers BMI1 and
  // LZCNT without BMI2, and the plain paths must be chosen.
  for (int bits = 0; bits < 8; ++bits) {
    const bmi2_features f{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
    SCOPED_TRACE(testing::Message() << "bmi1 " << f.bmi1 << " bmi2 " << f.bmi2 << " lzcnt "
                                    << f.lzcnt);
    offer_features(f);
    const bool all = f.bmi1 && f.bmi2 && f.lzcnt;
    EXPECT_EQ(zstd_may_use_bmi2(), all);
    // The context is set up anew in the same memory in each round, after the features were
    // changed, so it picks up the new choice.
    zstd_context* context = zstd_context_in(workspace, sizeof workspace);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(zstd_uses_bmi2(context), all);
  }
  // Only what the probe reports counts: the fake processor here reports
  // nothing at all.
  fake::machine.cpuid_table.clear();
  // The empty table takes effect only once the remembered probe is thrown away as well.
  probed_cpu = cpu_probe_record{};
  cpu_probe_done = 0;
  EXPECT_FALSE(zstd_uses_bmi2(zstd_context_in(workspace, sizeof workspace)));
}

// The same payloads unpacked through the plain and the BMI2 paths give the
// same bytes, the model's, in place and in a separate area.
TEST_F(extract_test, OutputIsTheSameWithAndWithoutBmi2) {
  if (!host_zstd_has_the_image_layout())
    GTEST_SKIP() << "system libzstd " << ZSTD_versionString() << ", image zstd "
                 << BOOT_ZSTD_VERSION_TEXT;
  // The fake CPUID only steers the choice. On a processor without these instructions, BMI2 code
  // would fault, and LZCNT would run as BSR and give wrong counts.
  if (!host_runs_bmi2()) GTEST_SKIP() << "this processor lacks BMI2, BMI1 or LZCNT";
  // The standard payload at level 3, and a larger one at level 19, whose
  // blocks use the other Huffman and sequence decoders.
  static const payload larger = [] {
    // Built once, and only when the test gets past the skips above, since compressing several MiB
    // at level 19 takes time.
    synthetic_kernel kernel = test::default_synthetic_kernel(0x500000, 0x300000, 5);
    payload p{kernel, test::build_unpacked_kernel(kernel), {}};
    p.packed = test::pack_payload(p.unpacked, 19);
    return p;
  }();
  const u64 virtual_base = kernel_link_address + 0x25400000;
  for (const payload* p : {&standard(), &larger}) {
    for (area_layout layout : {area_layout::in_place, area_layout::separate}) {
      SCOPED_TRACE(testing::Message() << p->unpacked.size() << " bytes, "
                                      << (layout == area_layout::in_place ? "in place" : "separate"));
      const std::vector<u8> expected =
          test::expected_output(p->kernel, p->unpacked, virtual_base - kernel_link_address);
      std::vector<std::vector<u8>> outputs;
      for (bool bmi2 : {false, true}) {
        offer_features({bmi2, bmi2, bmi2});
        // If the choice did not follow the offer, both runs would take the same path and the
        // comparison below would prove nothing.
        ASSERT_EQ(zstd_may_use_bmi2(), bmi2);
        payload_area area = area_for(*p, layout);
        outcome o = unpack(area, virtual_base);
        ASSERT_FALSE(o.halted) << o.serial;
        EXPECT_TRUE(failures.empty());
        EXPECT_EQ(o.result, unpacked_at(p->kernel.entry_offset));
        // Keeps the whole area, including what lies beyond the unpacked data, which the comparison
        // with the model does not reach.
        outputs.emplace_back(area.bytes(), area.bytes() + area.size());
        expect_bytes(area.bytes(), expected);
      }
      EXPECT_TRUE(outputs[0] == outputs[1]);
    }
  }
}

// ---------------------------------------------------------------------------
// Bump heap

struct heap_step {
  // One call and the heap state expected right after it. For a release, `size` and `block` are
  // ignored.
  enum kind { alloc, release } op;
  int size;             // alloc only
  s64 block;            // expected block offset from the heap start, -1 = null
  // -1 means that the variable itself is still 0, the state before the first block.
  s64 next;             // expected bump_heap_next offset from the start
  int live;
};

struct heap_case {
  const char* name;
  // Lets a case start the heap at an address that is not a multiple of 8.
  u64 start_offset;  // of the heap start inside bump_heap_area
  u64 heap_bytes;    // 0 = no limit
  std::vector<heap_step> steps;
};

TEST_F(extract_test, BumpHeapRules) {
  using s = heap_step;
  // A block starts at the next address rounded up to 8, and the pointer moves even when the block
  // is refused. From 16, a request for 100 leaves 116; the next one rounds to 120 and leaves 121.
  // With the start at offset 4, offset 5 rounds to 12, as it is the address that is aligned.
  const heap_case cases[] = {
      {"negative size changes nothing", 0, 64,
       {{s::alloc, -1, -1, -1, 0}, {s::alloc, 8, 0, 8, 1}, {s::alloc, -8, -1, 8, 1}}},
      {"zero bytes is a live block", 0, 64, {{s::alloc, 0, 0, 0, 1}, {s::alloc, 0, 0, 0, 2}}},
      {"blocks are 8-byte aligned", 0, 64,
       {{s::alloc, 3, 0, 3, 1}, {s::alloc, 5, 8, 13, 2}, {s::alloc, 1, 16, 17, 3}}},
      {"unaligned start rounds up", 4, 64, {{s::alloc, 1, 4, 5, 1}, {s::alloc, 1, 12, 13, 2}}},
      {"block ending at the end is refused", 0, 64,
       {{s::alloc, 64, -1, 64, 0}, {s::alloc, 0, -1, 64, 0}}},
      {"block ending just before the end fits", 0, 64,
       {{s::alloc, 63, 0, 63, 1}, {s::alloc, 0, -1, 64, 1}}},
      {"refusal consumes the rest until a reset", 0, 64,
       {{s::alloc, 16, 0, 16, 1},
        {s::alloc, 100, -1, 116, 1},
        {s::alloc, 1, -1, 121, 1},
        {s::release, 0, 0, 0, 0},
        {s::alloc, 8, 0, 8, 1}}},
      {"refusal with nothing live stays exhausted", 0, 64,
       {{s::alloc, 100, -1, 100, 0}, {s::alloc, 1, -1, 105, 0}, {s::alloc, 0, -1, 112, 0}}},
      {"release resets only at live count 0", 0, 256,
       {{s::alloc, 8, 0, 8, 1},
        {s::alloc, 8, 8, 16, 2},
        {s::release, 0, 0, 16, 1},
        {s::alloc, 8, 16, 24, 2},
        {s::release, 0, 0, 24, 1},
        {s::release, 0, 0, 0, 0},
        {s::alloc, 8, 0, 8, 1}}},
      {"no limit", 0, 0, {{s::alloc, 0x7fffffff, 0, 0x7fffffff, 1}}},
  };
  for (const heap_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_runtime_state();
    const u64 start = ptr_to_phys(bump_heap_area) + c.start_offset;
    // Sets the bounds by hand in place of bump_heap_setup, to get a heap small enough to fill in a
    // few steps.
    bump_heap_start = start;
    // An end of 0 switches the limit off. The block of 0x7fffffff bytes in that case reaches far
    // beyond the real area, but it is never written to.
    bump_heap_end = c.heap_bytes != 0 ? start + c.heap_bytes : 0;
    int index = 0;
    for (const heap_step& step : c.steps) {
      SCOPED_TRACE(index++);
      if (step.op == heap_step::alloc) {
        void* block = bump_heap_alloc(step.size);
        if (step.block < 0)
          EXPECT_EQ(block, nullptr);
        else
          EXPECT_EQ(ptr_to_phys(block), start + step.block);
      } else {
        // The release goes by the count of live blocks and not by the pointer, so null serves
        // here. The pointer goes back to the start once the count reaches 0.
        bump_heap_release(nullptr);
      }
      if (step.next < 0)
        EXPECT_EQ(bump_heap_next, 0u);
      else
        EXPECT_EQ(bump_heap_next, start + step.next);
      EXPECT_EQ(bump_heap_live, step.live);
    }
  }
}

// The bounds the image really uses: 0x30000 bytes, which is 192 KiB, starting on a 64-byte
// boundary.
TEST_F(extract_test, HeapSetupAndFirstBlock) {
  bump_heap_setup();
  EXPECT_EQ(bump_heap_start, ptr_to_phys(bump_heap_area));
  EXPECT_EQ(bump_heap_end, bump_heap_start + 0x30000);
  EXPECT_EQ(bump_heap_start % 64, 0u);
  EXPECT_EQ(bump_heap_alloc(16), bump_heap_area);  // next 0 starts at the start
}

}  // namespace
}  // namespace boot
