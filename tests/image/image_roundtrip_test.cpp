// The payload of a built image file, unpacked by the runtime's extraction
// (host build, under the sanitizers) the way a boot does it: the stored
// image moved to the relocation target output + boot_footprint - image_span,
// the frame unpacked in place into the output below it, the kernel's LOAD
// segments placed and relocated. The result is compared byte for byte with
// the kernel ELF the image was built from, and the footprint's two rules
// are recomputed from the ELF and the frame.
//
//   image_roundtrip_test --facts IMAGE.facts [gtest flags]
// The facts file (written by make_image) names the image file, the kernel
// and where the build constants lie; the constants themselves are read
// from the image file.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "boot/runtime/build_constants.h"
#include "boot/runtime/extract.h"
#include "boot/runtime/handoff.h"
#include "tests/support/runtime_fixture.h"

namespace boot::test {
namespace {

constexpr u64 pm_image_offset = 0x5000;

std::vector<u8> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

template <typename T>
T load(const std::vector<u8>& bytes, u64 offset) {
  if (offset + sizeof(T) > bytes.size()) throw std::runtime_error("read beyond the end of a file");
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

struct segment {
  u64 offset, paddr, filesz, memsz;
  u32 flags;
  u64 destination() const { return paddr - kernel_link_address; }
};

// What the test knows about the image under test.
struct subject {
  std::map<std::string, std::string> facts;
  std::vector<u8> file;
  std::vector<u8> kernel;
  std::vector<segment> loads;
  u64 entry = 0;
  loader_header header{};
  std::vector<u8> stored;  // the protected-mode image as stored in the file
  payload_constants constants{};
  std::vector<u8> unpacked;  // the frame unpacked by libzstd itself
  std::vector<u64> sites64, sites32;  // offsets from the load address

  u64 fact(const std::string& name) const {
    auto it = facts.find(name);
    if (it == facts.end()) throw std::runtime_error("facts file lacks " + name);
    return std::stoull(it->second, nullptr, 0);
  }
  std::string text(const std::string& name) const {
    auto it = facts.find(name);
    if (it == facts.end()) throw std::runtime_error("facts file lacks " + name);
    return it->second;
  }
};

subject* the_subject = nullptr;

subject load_subject(const std::string& facts_path) {
  subject s;
  std::ifstream in(facts_path);
  if (!in) throw std::runtime_error("cannot open " + facts_path);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find(" = ");
    if (eq != std::string::npos) s.facts[line.substr(0, eq)] = line.substr(eq + 3);
  }
  s.file = read_file(s.text("image_file"));
  s.kernel = read_file(s.text("kernel"));

  std::memcpy(&s.header, s.file.data() + loader_header_offset, sizeof s.header);
  s.stored.assign(s.file.begin() + pm_image_offset,
                  s.file.begin() + pm_image_offset + u64{s.header.image_paragraphs} * 16);

  // The build constants as the code reads them, from the stored image.
  s.constants.packed_kernel = s.stored.data() + s.header.payload_start;
  s.constants.packed_kernel_size = load<u32>(s.stored, s.fact("symbol.packed_kernel_size"));
  s.constants.unpacked_kernel_size = load<u32>(s.stored, s.fact("symbol.unpacked_kernel_size"));
  s.constants.kernel_run_size = load<u64>(s.stored, s.fact("symbol.kernel_run_size"));
  s.constants.kernel_text_span = load<u64>(s.stored, s.fact("symbol.kernel_text_span"));
  s.constants.kernel_init_text_offset = load<u64>(s.stored, s.fact("symbol.kernel_init_text_offset"));
  s.constants.kernel_init_text_span = load<u64>(s.stored, s.fact("symbol.kernel_init_text_span"));
  s.constants.kernel_relocation_bound = load<u64>(s.stored, s.fact("symbol.kernel_relocation_bound"));

  // The kernel's LOAD segments, read here from its ELF header.
  const elf64_header eh = load<elf64_header>(s.kernel, 0);
  s.entry = eh.e_entry;
  for (u16 i = 0; i < eh.e_phnum; ++i) {
    auto p = load<elf64_program_header>(s.kernel, eh.e_phoff + u64{i} * sizeof(elf64_program_header));
    if (p.p_type == elf_segment_load) s.loads.push_back({p.p_offset, p.p_paddr, p.p_filesz, p.p_memsz, p.p_flags});
  }

  // The frame, unpacked by the library, for the relocation list.
  const u8* frame = s.constants.packed_kernel;
  s.unpacked.resize(s.constants.unpacked_kernel_size);
  size_t got = ZSTD_decompress(s.unpacked.data(), s.unpacked.size(), frame, s.constants.packed_kernel_size - 4);
  if (ZSTD_isError(got) || got != s.unpacked.size()) throw std::runtime_error("payload does not unpack");
  size_t at = s.kernel.size();
  auto word = [&](size_t i) { return load<u32>(s.unpacked, at + 4 * i); };
  const size_t words = (s.unpacked.size() - at) / 4;
  if (words < 2 || word(0) != 0) throw std::runtime_error("relocation list without its first zero word");
  size_t i = 1;
  auto offset_of = [](u32 entry) {
    return static_cast<u64>(static_cast<s64>(static_cast<s32>(entry))) - kernel_virtual_link_address;
  };
  for (; i < words && word(i) != 0; ++i) s.sites64.push_back(offset_of(word(i)));
  for (++i; i < words; ++i) s.sites32.push_back(offset_of(word(i)));
  return s;
}

// A 2 MiB-aligned buffer filled with a recognisable byte.
struct area {
  u8* bytes = nullptr;
  u64 size = 0;
  explicit area(u64 n) : size(align_up(n, kernel_alignment)) {
    bytes = static_cast<u8*>(std::aligned_alloc(kernel_alignment, size));
    if (bytes == nullptr) throw std::bad_alloc();
    std::memset(bytes, 0x5a, size);
  }
  ~area() { std::free(bytes); }
  area(const area&) = delete;
  area& operator=(const area&) = delete;
};

std::string failure_message;
void record_failure(const char* message) { failure_message = message; }

class image_roundtrip : public runtime_test {
 protected:
  const subject& s() const { return *the_subject; }
  u64 needed() const {
    return align_up(std::max<u64>(s().constants.unpacked_kernel_size, s().constants.kernel_run_size), kernel_alignment);
  }
  u64 image_span() const { return s().fact("image_span"); }
  u64 footprint() const { return s().header.boot_footprint; }
  u64 target() const { return footprint() - image_span(); }

  // The kernel as it must lie at the output after the extraction for
  // `delta`: each LOAD segment's file bytes at its destination, with delta
  // added at every site.
  void expect_placed_kernel(const u8* output, u64 delta) const {
    for (const segment& seg : s().loads) {
      std::vector<u8> expected(s().kernel.begin() + seg.offset, s().kernel.begin() + seg.offset + seg.filesz);
      auto inside = [&](u64 site, u64 width) {
        return site >= seg.destination() && site + width <= seg.destination() + seg.filesz;
      };
      for (u64 site : s().sites64)
        if (inside(site, 8)) {
          u64 v;
          std::memcpy(&v, expected.data() + site - seg.destination(), 8);
          v += delta;
          std::memcpy(expected.data() + site - seg.destination(), &v, 8);
        }
      for (u64 site : s().sites32)
        if (inside(site, 4)) {
          u32 v;
          std::memcpy(&v, expected.data() + site - seg.destination(), 4);
          v += static_cast<u32>(delta);
          std::memcpy(expected.data() + site - seg.destination(), &v, 4);
        }
      const u8* placed = output + seg.destination();
      auto mismatch = std::mismatch(expected.begin(), expected.end(), placed);
      EXPECT_TRUE(mismatch.first == expected.end())
          << "segment at " << std::hex << seg.paddr << " differs at offset "
          << (mismatch.first - expected.begin()) << " for delta " << delta;
    }
  }
};

TEST_F(image_roundtrip, BuildConstantsAgreeWithHeaderFrameAndKernel) {
  const payload_constants& c = s().constants;
  EXPECT_EQ(c.packed_kernel_size, s().header.payload_bytes);
  EXPECT_EQ(load<u32>(s().stored, s().header.payload_start + c.packed_kernel_size - 4), c.unpacked_kernel_size)
      << "size trailer";
  EXPECT_EQ(ZSTD_findFrameCompressedSize(c.packed_kernel, c.packed_kernel_size), c.packed_kernel_size - 4u)
      << "exactly one frame before the trailer";
  u64 end = 0;
  for (const segment& seg : s().loads) end = std::max(end, seg.destination() + seg.memsz);
  EXPECT_EQ(c.kernel_run_size, end);
  EXPECT_TRUE(std::equal(s().kernel.begin(), s().kernel.end(), s().unpacked.begin()))
      << "the unpacked data begins with the kernel file";
  for (u64 site : s().sites64) EXPECT_LE(site, c.kernel_relocation_bound);
  for (u64 site : s().sites32) EXPECT_LE(site, c.kernel_relocation_bound);
  EXPECT_GE(s().kernel.size(), 1u);
}

// Rule 2: the code, data, image_bss and page tables of the moved image lie
// at or above output + the needed size.
TEST_F(image_roundtrip, MovedImageLiesAboveTheKernel) {
  EXPECT_EQ(footprint() % 0x1000, 0u);
  ASSERT_GE(footprint(), image_span());
  EXPECT_GE(target() + s().fact("code_start"), needed())
      << "code at output + " << std::hex << target() + s().fact("code_start") << ", kernel needs " << needed();
}

// Rule 3: unpacked in place, the unread input stays ahead of the output:
// zstd's own margin for this frame, and the per-block condition that each
// block's input ends at or beyond the output it produces.
TEST_F(image_roundtrip, InPlaceInputStaysAheadOfOutput) {
  const payload_constants& c = s().constants;
  const u8* frame = c.packed_kernel;
  const u64 frame_bytes = c.packed_kernel_size - 4;
  const size_t margin = ZSTD_decompressionMargin(frame, frame_bytes);
  ASSERT_FALSE(ZSTD_isError(margin));
  const u64 input_start = target() + s().header.payload_start;  // from the output address
  const u64 input_end = input_start + frame_bytes;
  EXPECT_GE(input_end, u64{c.unpacked_kernel_size} + margin)
      << std::hex << "input ends at output + " << input_end << ", output + margin " << c.unpacked_kernel_size + margin;

  // Walk the blocks: after each, the output end must not pass the input's
  // next unread byte.
  ZSTD_frameHeader fh;
  ASSERT_EQ(ZSTD_getFrameHeader(&fh, frame, frame_bytes), 0u);
  u64 in = fh.headerSize, out = 0;
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  size_t blocks = 0;
  // Decode block by block through the library's streaming interface, which
  // reports how much input each step consumed and how much output it made.
  ZSTD_inBuffer src{frame, frame_bytes, 0};
  std::vector<u8> sink(c.unpacked_kernel_size + 1);
  ZSTD_outBuffer dst{sink.data(), sink.size(), 0};
  for (;;) {
    // Feed exactly one block (header + body) at a time.
    if (in + 3 > frame_bytes) break;
    const u32 bh = frame[in] | frame[in + 1] << 8 | frame[in + 2] << 16;
    const u32 type = (bh >> 1) & 3, size = bh >> 3;
    const u64 next = in + 3 + (type == 1 ? 1 : size);
    src.size = next;
    size_t r = ZSTD_decompressStream(dctx, &dst, &src);
    ASSERT_FALSE(ZSTD_isError(r)) << ZSTD_getErrorName(r);
    out = dst.pos;
    ++blocks;
    EXPECT_GE(input_start + next, out) << "block " << blocks << " writes past its own input";
    in = next;
    if (bh & 1) break;
  }
  ZSTD_freeDCtx(dctx);
  EXPECT_EQ(out, c.unpacked_kernel_size);
  EXPECT_GT(blocks, 0u);
}

enum class area_kind {
  // The direct routes: the loader set aside boot_footprint bytes from the
  // output address and the moved image ends there.
  footprint,
  // The same with the moved image placed as low as the in-place rule alone
  // allows (the input ending exactly zstd's margin beyond the output, no
  // rounding), whether or not the footprint's other rule binds for this
  // kernel: the frame must still unpack in place.
  tightest_in_place,
  // The UEFI routes: an output area of its own.
  separate,
};

struct extraction_case {
  const char* name;
  area_kind kind;
  int delta_kind;  // 0: link address, 1: 2 MiB, 2: the highest offset the window allows
};

class image_extraction : public image_roundtrip, public ::testing::WithParamInterface<extraction_case> {
 protected:
  u64 delta() const {
    switch (GetParam().delta_kind) {
      case 0: return 0;
      case 1: return kernel_alignment;
      default: return (0x3f000000 - s().constants.kernel_run_size - 1) & ~(kernel_alignment - 1);
    }
  }
  // Offset of the moved image from the output address.
  u64 moved_image_offset() const {
    if (GetParam().kind == area_kind::footprint) return target();
    const payload_constants& c = s().constants;
    const u64 frame_bytes = c.packed_kernel_size - 4;
    const size_t margin = ZSTD_decompressionMargin(c.packed_kernel, frame_bytes);
    const u64 input_end = c.unpacked_kernel_size + margin;
    const u64 input_start = input_end - frame_bytes;
    return input_start > s().header.payload_start ? input_start - s().header.payload_start : 0;
  }
};

TEST_P(image_extraction, PlacedKernelMatchesTheElf) {
  const payload_constants& c = s().constants;
  const u64 code_start = s().fact("code_start");
  std::vector<u8> separate_payload;
  std::unique_ptr<area> out;
  payload_constants installed = c;
  const bool in_place = GetParam().kind != area_kind::separate;
  u64 moved = 0;
  if (in_place) {
    moved = moved_image_offset();
    out = std::make_unique<area>(std::max(moved + image_span(), needed()));
    std::memcpy(out->bytes + moved, s().stored.data(), s().stored.size());
    installed.packed_kernel = out->bytes + moved + s().header.payload_start;
  } else {
    out = std::make_unique<area>(needed());
    separate_payload.assign(c.packed_kernel, c.packed_kernel + c.packed_kernel_size);
    installed.packed_kernel = separate_payload.data();
  }
  fake::payload = installed;
  failure_message.clear();

  const u64 output = ptr_to_phys(out->bytes);
  const unpack_result kernel = unpack_and_relocate_kernel(output, kernel_link_address + delta(), record_failure);
  ASSERT_EQ(failure_message, "");
  EXPECT_EQ(kernel, unpacked_at(s().entry - kernel_link_address));
  expect_placed_kernel(out->bytes, delta());

  if (GetParam().kind == area_kind::footprint) {
    // Nothing from the moved code onwards was touched, and the areas behind
    // the stored image kept what was there.
    const u8* image = out->bytes + moved;
    const u8* end = out->bytes + footprint();
    EXPECT_TRUE(std::equal(s().stored.begin() + code_start, s().stored.end(), image + code_start))
        << "the extraction wrote into the moved image";
    EXPECT_TRUE(std::all_of(image + s().stored.size(), end, [](u8 b) { return b == 0x5a; }))
        << "the extraction wrote into image_bss or the page tables";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, image_extraction,
    ::testing::Values(extraction_case{"InPlaceAtLinkAddress", area_kind::footprint, 0},
                      extraction_case{"InPlaceMovedBy2MiB", area_kind::footprint, 1},
                      extraction_case{"InPlaceAtTopOfWindow", area_kind::footprint, 2},
                      extraction_case{"TightestInPlaceMovedBy2MiB", area_kind::tightest_in_place, 1},
                      extraction_case{"SeparateAtLinkAddress", area_kind::separate, 0},
                      extraction_case{"SeparateAtTopOfWindow", area_kind::separate, 2}),
    [](const ::testing::TestParamInfo<extraction_case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace boot::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string facts;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--facts") facts = argv[i + 1];
  if (facts.empty()) {
    std::fprintf(stderr, "usage: %s --facts IMAGE.facts [gtest flags]\n", argv[0]);
    return 2;
  }
  boot::test::subject s;
  try {
    s = boot::test::load_subject(facts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  boot::test::the_subject = &s;
  return RUN_ALL_TESTS();
}
