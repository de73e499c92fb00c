// Test support: synthetic kernels and the payloads the image carries.
//
// Builds an ELF64 kernel shaped like the one the image boots (linked for
// physical 0x1000000 and virtual 0xffffffff81000000, 2 MiB-aligned LOAD
// segments stored 2 MiB above their destinations, a NOTE header and a
// section-header table), the relocation list that follows it, the zstd
// frame with its size trailer, and an output area laid out the way a boot
// lays it out. Used by the extraction tests, the image build tests and the
// benchmark.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "boot/runtime/build_constants.h"
#include "boot/runtime/elf64.h"

namespace boot::test {

// Link-time virtual address of the kernel's first byte (build_constants.h),
// also under the name the benchmarks use.
using boot::kernel_virtual_link_address;
// LOAD segments sit this far above their destinations in the file, so every
// move goes downwards.
inline constexpr u64 segment_file_shift = 0x200000;
inline constexpr u64 segment_alignment = kernel_alignment;

// ELF segment permission bits.
inline constexpr u32 segment_executable = elf_segment_flag_execute;
inline constexpr u32 segment_writable = elf_segment_flag_write;
inline constexpr u32 segment_readable = elf_segment_flag_read;

struct synthetic_segment {
  u64 destination = 0;   // offset from the load address: p_paddr - kernel_link_address
  u64 file_bytes = 0;    // p_filesz
  u64 memory_bytes = 0;  // p_memsz (at least file_bytes)
  u32 flags = segment_readable;
  u64 align = segment_alignment;  // p_align
};

struct synthetic_kernel {
  std::vector<synthetic_segment> segments;  // the LOAD segments, in table order
  u64 entry_offset = 0;                     // e_entry - kernel_link_address
  // Relocation sites as offsets from the load address. A 64-bit site holds
  // a link-time virtual address, a 32-bit site its low half.
  std::vector<u64> sites64;
  std::vector<u64> sites32;
  u64 relocation_bound = 0;  // sites lie in [0, relocation_bound]
  u64 text_span = 0;
  u64 init_text_offset = 0;
  u64 init_text_span = 0;
  u32 seed = 1;  // the segments' contents
};

// A code and a data segment (the data one with a zero-initialised tail),
// relocation sites of both widths in both, among them the first byte of the
// kernel and unaligned 32-bit ones.
synthetic_kernel default_synthetic_kernel(u64 code_bytes = 0x180000, u64 data_bytes = 0xa0000,
                                          u32 seed = 1);

// Bytes the kernel occupies from its load address while it runs.
u64 kernel_run_size(const synthetic_kernel& kernel);

// Where build_kernel_elf put things in the file.
struct kernel_file_layout {
  std::vector<u64> segment_offsets;  // p_offset of each LOAD segment
  u64 program_headers = 0;           // e_phoff
  u64 note = 0;
  u64 section_headers = 0;           // e_shoff
  u64 file_bytes = 0;
};

// The ELF file. Throws std::invalid_argument for a description the build
// would never produce (overlapping or misaligned segments, sites outside
// the segments' file bytes or overlapping each other).
std::vector<u8> build_kernel_elf(const synthetic_kernel& kernel,
                                 kernel_file_layout* layout = nullptr);

// The relocation list for sites given as offsets from the load address: a
// zero word, the 64-bit entries, a zero word, the 32-bit entries.
std::vector<u8> build_relocation_list(const std::vector<u64>& sites64,
                                      const std::vector<u64>& sites32);

// The ELF file directly followed by its relocation list.
std::vector<u8> build_unpacked_kernel(const synthetic_kernel& kernel,
                                      kernel_file_layout* layout = nullptr);

// File offset of the byte at `offset` from the load address (inside a LOAD
// segment's file bytes).
u64 file_offset_of(const synthetic_kernel& kernel, u64 offset);

// One zstd frame (content checksum, no content-size field, window of at most
// 2^window_log bytes, window_log <= 27) followed by the u32 little-endian
// unpacked length: boot::image::pack_payload, what make_image uses. Throws
// std::runtime_error when zstd fails.
std::vector<u8> pack_payload(const std::vector<u8>& unpacked, int level, int window_log = 27);

// Bytes of the zstd frame in a packed payload (the trailer excluded).
size_t frame_bytes(const std::vector<u8>& packed);

// The output area after a successful extraction for `delta` =
// virtual_base - kernel_link_address, as a reference: the unpacked data with
// the LOAD segments moved in table order and `delta` added at every site.
// `unpacked` may differ from what build_unpacked_kernel gave (patched site
// values), as long as the headers are unchanged.
std::vector<u8> expected_output(const synthetic_kernel& kernel, const std::vector<u8>& unpacked,
                                u64 delta);

// The build constants of `kernel` except those of the packed payload.
payload_constants describe_kernel(const synthetic_kernel& kernel);

enum class area_layout {
  // The direct routes: the frame lies in the upper part of the output area
  // and ends beyond the end of the unpacked data by the in-place margin.
  in_place,
  // The UEFI routes: the output area is an allocation of its own.
  separate,
};

// A 2 MiB-aligned output area with its payload, owned (move-only).
class payload_area {
 public:
  // `kernel` supplies the constants other than the payload's (run size,
  // spans, relocation bound); the area covers the run size too.
  payload_area(const std::vector<u8>& packed, u32 unpacked_bytes, const payload_constants& kernel,
               area_layout layout = area_layout::in_place);
  ~payload_area();
  payload_area(payload_area&& other) noexcept;
  payload_area& operator=(payload_area&& other) noexcept;
  payload_area(const payload_area&) = delete;
  payload_area& operator=(const payload_area&) = delete;

  u64 output() const;               // the output address
  u8* bytes() const { return area_; }
  size_t size() const { return area_bytes_; }
  u8* packed() const { return packed_; }   // the payload as the extraction reads it
  size_t margin() const { return margin_; }  // in place: frame end - unpacked end
  const payload_constants& constants() const { return constants_; }
  payload_constants& constants() { return constants_; }
  // Makes image_payload() answer this payload (boot::fake::payload).
  void install() const;

 private:
  u8* area_ = nullptr;
  size_t area_bytes_ = 0;
  std::vector<u8> separate_packed_;
  u8* packed_ = nullptr;
  size_t margin_ = 0;
  payload_constants constants_{};
};

}  // namespace boot::test
