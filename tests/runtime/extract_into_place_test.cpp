// Decompression straight into place against the whole-frame road: on many
// kernels (one shift or several, gaps between segments, a first segment
// above the load address, a zero-initialised tail that does or does not
// leave room for the scratch area, the relocation list over it) both roads
// leave the same bytes in the unpacked data, the same relocations, entry,
// messages and halts; and so they do for payloads cut or corrupted at every
// block boundary and for broken kernels. With a handler that returns, every
// failure on either road is reported once and comes back as a failure.
#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/runtime/console.h"
#include "boot/runtime/extract.h"
#include "boot/runtime/extract_into_place.h"
#include "boot/runtime/zstd_adapter.h"
#include "tests/support/payload_builder.h"
#include "tests/support/runtime_fixture.h"

namespace boot {
namespace {

using test::area_layout;
using test::payload_area;
using test::synthetic_kernel;

std::vector<std::string> failures;
void record_failure(const char* message) { failures.emplace_back(message); }

struct road_result {
  bool halted = false;
  std::string serial;
  std::vector<std::string> failures;
  unpack_result result;
  std::vector<u8> unpacked;  // the output's first unpacked-size bytes afterwards
  bool wrote_beyond = false;  // a byte beyond the unpacked data changed
};

// Unpacks a fresh area for the payload by one road.
road_result run_road(const std::vector<u8>& packed, u32 unpacked_bytes,
                     const payload_constants& kernel, area_layout layout, u64 virtual_base,
                     unpack_road road, unpack_failure_handler handler = record_failure,
                     const std::function<void(payload_area&)>& patch = {}) {
  test::reset_runtime_state();
  test::enable_serial_console();
  failures.clear();
  payload_area area(packed, unpacked_bytes, kernel, layout);
  if (patch) patch(area);
  std::vector<u8> before(area.bytes(), area.bytes() + area.size());
  road_result r;
  test::halt_result h = test::run_until_halt([&] {
    r.result = unpack_payload(area.constants(), area.output(), virtual_base, handler, road);
  });
  r.halted = h.halted;
  r.serial = h.serial;
  r.failures = failures;
  r.unpacked.assign(area.bytes(), area.bytes() + unpacked_bytes);
  const u8* frame = area.packed();
  for (size_t i = unpacked_bytes; i < area.size(); ++i) {
    const u8* at = area.bytes() + i;
    bool in_frame = at >= frame && at < frame + area.constants().packed_kernel_size;
    if (!in_frame && area.bytes()[i] != before[i]) {
      r.wrote_beyond = true;
      break;
    }
  }
  if (!r.halted) EXPECT_EQ(bump_heap_live, 0);
  return r;
}

void expect_same(const road_result& into_place, const road_result& whole) {
  EXPECT_EQ(into_place.halted, whole.halted);
  EXPECT_EQ(into_place.serial, whole.serial);
  EXPECT_EQ(into_place.failures, whole.failures);
  EXPECT_EQ(into_place.result, whole.result);
  if (!whole.halted && whole.failures.empty()) {
    ASSERT_EQ(into_place.unpacked.size(), whole.unpacked.size());
    for (size_t i = 0; i < whole.unpacked.size(); ++i)
      if (into_place.unpacked[i] != whole.unpacked[i]) {
        ADD_FAILURE() << "the roads differ at offset 0x" << std::hex << i;
        break;
      }
  }
}

// Kernels with a zero-initialised tail long enough for the scratch area.
constexpr u64 roomy_tail = 0x600000;

synthetic_kernel roomy(synthetic_kernel k, u64 tail = roomy_tail) {
  k.segments.back().memory_bytes = k.segments.back().file_bytes + tail;
  return k;
}

struct kernel_case {
  const char* name;
  std::function<synthetic_kernel()> kernel;
  // Applied to the unpacked file after it is built (then only the
  // whole-frame road is the reference, not the model).
  std::function<void(std::vector<u8>&, const test::kernel_file_layout&)> patch;
  bool into_place;  // whether the straight road is expected to be taken
  // The one message both roads report through a handler that returns, for
  // a broken kernel (nullptr: a sound one); `relocated_only` when only a
  // run that relocates meets the fault.
  const char* refusal;
  bool relocated_only;
};

u64 phdr_field(const test::kernel_file_layout& l, int index, size_t field) {
  return l.program_headers + index * sizeof(elf64_program_header) + field;
}

template <typename T>
void patch_at(std::vector<u8>& data, u64 offset, T value) {
  std::memcpy(data.data() + offset, &value, sizeof value);
}

std::vector<kernel_case> kernel_cases() {
  return {
      {"two segments, one shift, a long zero-initialised tail",
       [] { return roomy(test::default_synthetic_kernel()); }, nullptr, true, nullptr, false},
      {"three segments with gaps between their destinations",
       [] {
         synthetic_kernel k = test::default_synthetic_kernel(0x100000, 0x80000, 3);
         k.segments[1].destination = 0x400000;
         test::synthetic_segment extra = k.segments[1];
         extra.destination = 0x800000;
         extra.file_bytes = 0x31234;
         extra.memory_bytes = extra.file_bytes;
         k.segments.push_back(extra);
         k.relocation_bound = extra.destination + extra.file_bytes;
         k.sites64.clear();
         k.sites32 = {0, 0x1234, 0x400000 + 0x777, 0x800000 + 0x30000};
         k.sites64 = {0x400000 + 0x1000, 0x800000 + 0x8, 0x800000 + 0x31234 - 8};
         return roomy(k);
       },
       nullptr, true, nullptr, false},
      {"first segment above the load address",
       [] {
         synthetic_kernel k = test::default_synthetic_kernel(0x180000, 0xa0000, 5);
         for (auto& s : k.segments) s.destination += 0x200000;
         for (u64& s : k.sites32) s += 0x200000;
         for (u64& s : k.sites64) s += 0x200000;
         k.entry_offset += 0x200000;
         k.init_text_offset += 0x200000;
         k.relocation_bound += 0x200000;
         return roomy(k, 2 * roomy_tail);
       },
       nullptr, true, nullptr, false},
      {"no room beyond the unpacked data", [] { return test::default_synthetic_kernel(); },
       nullptr, false, nullptr, false},
      {"a tail too short for the prefix",
       [] {
         synthetic_kernel k = test::default_synthetic_kernel();
         k.segments.back().memory_bytes = k.segments.back().file_bytes + 0x280000;
         return k;
       },
       nullptr, false, nullptr, false},
      {"segments of different shifts",
       [] { return roomy(test::default_synthetic_kernel(0x100000, 0xa0000, 7)); },
       [](std::vector<u8>& d, const test::kernel_file_layout& l) {
         // The second segment's bytes taken 0x1000 further on in the file.
         u64 at = phdr_field(l, 1, offsetof(elf64_program_header, p_offset));
         u64 offset;
         std::memcpy(&offset, d.data() + at, 8);
         patch_at<u64>(d, at, offset + 0x1000);
       },
       false, nullptr, false},
      {"table order unlike file order",
       [] { return roomy(test::default_synthetic_kernel(0x100000, 0xa0000, 9)); },
       [](std::vector<u8>& d, const test::kernel_file_layout& l) {
         std::vector<u8> first(d.begin() + phdr_field(l, 0, 0),
                               d.begin() + phdr_field(l, 1, 0));
         std::memmove(d.data() + phdr_field(l, 0, 0), d.data() + phdr_field(l, 1, 0),
                      sizeof(elf64_program_header));
         std::memcpy(d.data() + phdr_field(l, 1, 0), first.data(), first.size());
       },
       false, nullptr, false},
      // Broken kernels: the straight road declines those the ELF and entry
      // checks refuse before it writes below the unpacked size, and the
      // whole-frame road reports them; a broken relocation list is met
      // after the straight road has placed the segments.
      {"misaligned segment",
       [] { return roomy(test::default_synthetic_kernel(0x100000, 0xa0000, 11)); },
       [](std::vector<u8>& d, const test::kernel_file_layout& l) {
         patch_at<u64>(d, phdr_field(l, 1, offsetof(elf64_program_header, p_align)), 0x1000);
       },
       false, "Alignment of LOAD segment isn't multiple of 2MB", false},
      {"not an ELF file",
       [] { return roomy(test::default_synthetic_kernel(0x100000, 0xa0000, 13)); },
       [](std::vector<u8>& d, const test::kernel_file_layout&) { d[1] = 'F'; }, false,
       "Kernel is not a valid ELF file", false},
      {"segment bytes past the end",
       [] { return roomy(test::default_synthetic_kernel(0x100000, 0xa0000, 19)); },
       [](std::vector<u8>& d, const test::kernel_file_layout& l) {
         patch_at<u64>(d, phdr_field(l, 1, offsetof(elf64_program_header, p_filesz)), d.size());
       },
       false, "Kernel is not a valid ELF file", false},
      {"entry in the data segment",
       [] { return roomy(test::default_synthetic_kernel(0x100000, 0xa0000, 21)); },
       [](std::vector<u8>& d, const test::kernel_file_layout&) {
         patch_at<u64>(d, offsetof(elf64_header, e_entry), kernel_link_address + kernel_alignment);
       },
       false, entry_outside_code, false},
      {"entry in a segment that is not executable",
       [] { return roomy(test::default_synthetic_kernel(0x100000, 0xa0000, 23)); },
       [](std::vector<u8>& d, const test::kernel_file_layout& l) {
         patch_at<u32>(d, phdr_field(l, 0, offsetof(elf64_program_header, p_flags)),
                       test::segment_readable);
       },
       false, entry_outside_code, false},
      {"32-bit relocation outside the kernel",
       [] { return roomy(test::default_synthetic_kernel(0x100000, 0xa0000, 25)); },
       [](std::vector<u8>& d, const test::kernel_file_layout&) {
         patch_at<u32>(d, d.size() - 4, 1);  // names a site far beyond the kernel
       },
       true, "32-bit relocation outside of kernel!\n", true},
  };
}

class into_place_test : public test::runtime_test {};

TEST_F(into_place_test, BothRoadsLeaveTheSameOutput) {
  for (const kernel_case& c : kernel_cases()) {
    const synthetic_kernel k = c.kernel();
    test::kernel_file_layout layout;
    std::vector<u8> unpacked = test::build_unpacked_kernel(k, &layout);
    if (c.patch) c.patch(unpacked, layout);
    const std::vector<u8> packed = test::pack_payload(unpacked, 3);
    const payload_constants constants = test::describe_kernel(k);
    for (area_layout where : {area_layout::in_place, area_layout::separate}) {
      for (u64 delta : {u64{0}, u64{0x25400000}}) {
        SCOPED_TRACE(std::string(c.name) +
                     (where == area_layout::in_place ? ", frame in the area" : ", frame apart") +
                     (delta ? ", relocated" : ""));
        const u64 base = kernel_link_address + delta;
        road_result whole = run_road(packed, static_cast<u32>(unpacked.size()), constants, where,
                                     base, unpack_road::whole_frame);
        road_result straight = run_road(packed, static_cast<u32>(unpacked.size()), constants,
                                        where, base, unpack_road::any);
        expect_same(straight, whole);
        EXPECT_FALSE(whole.wrote_beyond);
        // A broken kernel is reported once through the handler, which
        // returns, and comes back as a failure on both roads.
        const bool refused = c.refusal != nullptr && (delta != 0 || !c.relocated_only);
        for (const road_result* r : {&whole, &straight}) {
          EXPECT_FALSE(r->halted) << r->serial;
          if (refused) {
            EXPECT_EQ(r->failures, std::vector<std::string>{c.refusal});
            EXPECT_EQ(r->result, unpack_failed);
          }
        }
        // The straight road is seen by its scratch area, beyond the data.
        if (c.into_place) EXPECT_TRUE(straight.wrote_beyond);
        if (!c.patch) {
          ASSERT_FALSE(whole.halted) << whole.serial;
          EXPECT_EQ(whole.unpacked, test::expected_output(k, unpacked, delta));
          EXPECT_EQ(straight.result, unpacked_at(k.entry_offset));
        }
      }
    }
  }
}

TEST_F(into_place_test, ScratchLiesInTheTailAndBesideTheFrame) {
  payload_constants c{};
  c.unpacked_kernel_size = 0x500001;
  c.kernel_run_size = 0x1000000;
  c.packed_kernel_size = 0x100000;
  const u64 output = 0x40000000;
  // The frame elsewhere: the whole tail from the next 64-byte boundary.
  c.packed_kernel = phys_to_ptr<u8>(0x80000000);
  scratch_span s = into_place_scratch(c, output);
  EXPECT_EQ(s.offset, 0x500040u);
  EXPECT_EQ(s.bytes, 0x1000000u - 0x500040);
  // The frame inside the tail, more room above it.
  c.packed_kernel = phys_to_ptr<u8>(output + 0x600000);
  s = into_place_scratch(c, output);
  EXPECT_EQ(s.offset, 0x700000u);
  EXPECT_EQ(s.bytes, 0x900000u);
  // More room below it, up to the page that holds the frame's first byte
  // (on the direct routes the moved image's entries lie there).
  c.packed_kernel = phys_to_ptr<u8>(output + 0xe002cc);
  s = into_place_scratch(c, output);
  EXPECT_EQ(s.offset, 0x500040u);
  EXPECT_EQ(s.bytes, 0xe00000u - 0x500040);
  // No tail at all.
  c.kernel_run_size = 0x400000;
  EXPECT_EQ(into_place_scratch(c, output).bytes, 0u);
}

// The offset of every block header in the frame, and the frame's end.
std::vector<size_t> block_boundaries(const std::vector<u8>& packed) {
  std::vector<size_t> at;
  size_t pos = ZSTD_frameHeaderSize(packed.data(), packed.size());
  EXPECT_FALSE(ZSTD_isError(pos));
  for (;;) {
    at.push_back(pos);
    u32 header = packed[pos] | packed[pos + 1] << 8 | packed[pos + 2] << 16;
    bool last = header & 1;
    u32 type = (header >> 1) & 3;
    u32 size = header >> 3;
    pos += 3 + (type == 1 ? 1 : size);
    if (last) break;
  }
  at.push_back(pos);  // the checksum
  return at;
}

TEST_F(into_place_test, CutAndCorruptPayloadsAtEveryBlockBoundary) {
  const synthetic_kernel k = roomy(test::default_synthetic_kernel(0x180000, 0xa0000, 17));
  const std::vector<u8> unpacked = test::build_unpacked_kernel(k);
  const std::vector<u8> packed = test::pack_payload(unpacked, 3);
  const payload_constants constants = test::describe_kernel(k);
  const std::vector<size_t> boundaries = block_boundaries(packed);
  ASSERT_GT(boundaries.size(), 20u);  // the first segment lies beyond several blocks

  struct fault {
    const char* name;
    std::function<void(payload_area&, size_t)> patch;
    size_t reach;  // bytes from the boundary on that the patch changes
  };
  const fault faults[] = {
      {"cut there",
       [](payload_area& a, size_t at) {
         a.constants().packed_kernel_size = static_cast<u32>(at);
       },
       0},
      {"block header flipped",
       [](payload_area& a, size_t at) { a.packed()[at] ^= 0x5a; }, 1},
      {"block size grown",
       [](payload_area& a, size_t at) { a.packed()[at + 2] ^= 0x10; }, 3},
      {"first content bytes flipped",
       [](payload_area& a, size_t at) {
         for (int i = 3; i < 11; ++i) a.packed()[at + i] ^= 0xa5;
       },
       11},
      {"bytes before the boundary flipped",
       [](payload_area& a, size_t at) {
         for (int i = 1; i <= 6; ++i) a.packed()[at - i] ^= 0x3c;
       },
       0},
  };
  for (size_t at : boundaries) {
    for (const fault& f : faults) {
      for (unpack_failure_handler handler : {&record_failure, &halt_with_message}) {
        SCOPED_TRACE(std::string(f.name) + " at 0x" + [&] {
          char b[32];
          std::snprintf(b, sizeof b, "%zx", at);
          return std::string(b);
        }() + (handler == record_failure ? "" : ", halting handler"));
        if (at + f.reach > packed.size() - 4) continue;  // the trailer is not the frame's
        auto patch = [&](payload_area& a) { f.patch(a, at); };
        road_result whole =
            run_road(packed, static_cast<u32>(unpacked.size()), constants,
                     area_layout::in_place, kernel_link_address + 0x400000,
                     unpack_road::whole_frame, handler, patch);
        road_result straight =
            run_road(packed, static_cast<u32>(unpacked.size()), constants,
                     area_layout::in_place, kernel_link_address + 0x400000, unpack_road::any,
                     handler, patch);
        expect_same(straight, whole);
        if (handler == record_failure) {
          // Reported once, then returned: no halt inside the extraction, and
          // nothing jumps into the kernel.
          EXPECT_FALSE(straight.halted) << straight.serial;
          EXPECT_EQ(straight.failures.size(), 1u);
          EXPECT_EQ(straight.result, unpack_failed);
        } else {
          EXPECT_TRUE(straight.halted);
        }
      }
    }
  }
}

}  // namespace
}  // namespace boot
