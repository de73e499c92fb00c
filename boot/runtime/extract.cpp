// Payload extraction: one zstd frame decompressed straight into the output
// area, the kernel's LOAD segments moved to their places relative to the
// output address, and the relocation list applied for the chosen virtual
// offset; or, where the kernel allows it, each block decoded at its final
// place (extract_into_place.cpp), which leaves the same bytes. Working
// memory comes from the bump heap, a fixed area of the image.
#include "boot/runtime/extract.h"

#include "boot/runtime/extract_into_place.h"
#include "boot/runtime/string_lib.h"
#include "boot/runtime/zstd_adapter.h"

namespace boot {

alignas(64) u8 bump_heap_area[bump_heap_bytes];
BOOT_STACK_WORD u64 bump_heap_start;
BOOT_STACK_WORD u64 bump_heap_end;
u64 bump_heap_next;
int bump_heap_live;

namespace {

// The kernel is linked to run at kernel_virtual_map_base + kernel_link_address
// + offset. Sign-extending a list entry gives a site's link-time virtual
// address; adding this (modulo 2^64) gives its offset from the output.
constexpr u64 relocation_site_offset = 0 - kernel_virtual_link_address;
static_assert(relocation_site_offset == 0x7f000000);

constexpr u64 load_alignment_mask = kernel_alignment - 1;  // LOAD segments are 2 MiB multiples

// What may be live on the heap during one extraction on the direct route:
// the placement code's command-line copy, then the decoding context, then
// the program-header copy (the context's release does not reset the heap
// while the command-line copy is live). Each block starts 8-byte aligned,
// and a block that ends exactly at the heap's end is refused, hence `<`.
constexpr u64 command_line_copy_bytes = 2048;
constexpr u64 program_header_copy_bytes = 64 * sizeof(elf64_program_header);
static_assert(align_up(command_line_copy_bytes, 8) + align_up(zstd_workspace_bytes, 8) +
                      align_up(program_header_copy_bytes, 8) <
                  bump_heap_bytes,
              "the zstd decoding context no longer fits the boot heap");
static_assert(zstd_workspace_bytes <= 0x7fffffff);

// The relocation list ends at the last byte of the unpacked data: the 32-bit
// group (read first, from the end), a zero word, then the 64-bit group, ended
// by another zero word. Adds `delta` to every site of one group, starting at
// `*at` and leaving it on the group's zero word. A list that runs back past
// the first byte of the unpacked data has lost its terminating zero word: it
// is as broken as a site outside [output, output + bound] (both ends
// included). Returns false after reporting either.
template <typename Word>
bool relocate_group(u8* data, s64* at, u64 bound, u64 delta, const char* message,
                    unpack_failure_handler on_failure) {
  for (;; *at -= 4) {
    if (*at < 0) break;
    const s32 entry = static_cast<s32>(load_u32(data + *at));
    if (entry == 0) return true;
    const u64 offset = static_cast<u64>(static_cast<s64>(entry)) + relocation_site_offset;
    if (offset > bound) break;
    u8* site = data + offset;
    if constexpr (sizeof(Word) == 4)
      store_u32(site, load_u32(site) + static_cast<u32>(delta));
    else
      store_u64(site, load_u64(site) + delta);
  }
  on_failure(message);
  return false;
}

bool apply_relocations(u8* data, u32 unpacked_bytes, u64 bound, u64 delta,
                       unpack_failure_handler on_failure) {
  static const char outside32[] = "32-bit relocation outside of kernel!\n";
  static const char outside64[] = "64-bit relocation outside of kernel!\n";

  s64 at = static_cast<s64>(unpacked_bytes) - 4;
  if (!relocate_group<u32>(data, &at, bound, delta, outside32, on_failure)) return false;
  at -= 4;
  return relocate_group<u64>(data, &at, bound, delta, outside64, on_failure);
}

// Decompresses the frame into the output in one call; false after
// reporting a failure through on_failure.
bool decompress_whole_frame(const payload_constants& payload, zstd_context* context,
                            u64 frame_bytes, u8* out, unpack_failure_handler on_failure) {
  // The decompressed length is not compared with unpacked_kernel_size: the
  // frame's checksum already vouches for its content.
  u64 result = zstd_decompress(context, out, payload.unpacked_kernel_size, payload.packed_kernel,
                               frame_bytes);
  if (!zstd_is_error(result)) return true;
  report_zstd_failure(static_cast<u32>(result), on_failure);
  return false;
}

// Decompresses the frame, into place where the kernel allows it. Returns
// false after reporting a failure through on_failure; the workspace is
// released either way. `placed` tells whether the segments are in place.
bool decompress_payload(const payload_constants& payload, u8* out, unpack_road road,
                        unpack_failure_handler on_failure, bool& placed, elf64_header& header) {
  static const char no_context[] = "Out of memory while allocating zstd_dctx";

  void* workspace = bump_heap_alloc(static_cast<int>(zstd_workspace_bytes));
  if (workspace == nullptr) {
    on_failure(no_context);
    return false;
  }
  bool unpacked = false;
  zstd_context* context = zstd_context_in(workspace, zstd_workspace_bytes);
  if (context == nullptr) {
    on_failure(no_context);
  } else {
    u64 frame_bytes = zstd_frame_size(payload.packed_kernel, payload.packed_kernel_size);
    if (zstd_is_error(frame_bytes)) {
      report_zstd_failure(static_cast<u32>(frame_bytes), on_failure);
    } else {
      into_place_outcome into_place =
          road == unpack_road::any
              ? unpack_into_place(payload, out, context, frame_bytes, on_failure, header)
              : into_place_outcome::declined;
      placed = into_place == into_place_outcome::placed;
      unpacked = into_place == into_place_outcome::declined
                     ? decompress_whole_frame(payload, context, frame_bytes, out, on_failure)
                     : placed;
    }
  }
  bump_heap_release(workspace);
  return unpacked;
}

// Moves each LOAD segment from its place in the unpacked data to output +
// (p_paddr - kernel_link_address). The headers are copied first, since the
// moves may overwrite them in the output. Returns false after reporting a
// broken header through on_failure; the segments already moved stay moved.
bool place_segments(u8* out, u32 unpacked_bytes, const elf64_header& header,
                    unpack_failure_handler on_failure) {
  static const char not_elf[] = "Kernel is not a valid ELF file";

  u64 table_bytes = static_cast<u64>(header.e_phnum) * sizeof(elf64_program_header);
  auto* headers =
      static_cast<elf64_program_header*>(bump_heap_alloc(static_cast<int>(table_bytes)));
  if (headers == nullptr) {
    on_failure("Failed to allocate space for phdrs");
    return false;
  }
  // The build keeps the table and every segment inside the unpacked data;
  // a header that points elsewhere must not make us read or write beyond it.
  const char* failure = nullptr;
  if (!span_within(header.e_phoff, table_bytes, unpacked_bytes)) {
    failure = not_elf;
  } else {
    memcpy(headers, out + header.e_phoff, table_bytes);
  }

  for (u16 i = 0; failure == nullptr && i < header.e_phnum; ++i) {
    const elf64_program_header& segment = headers[i];
    if (segment.p_type != elf_segment_load) continue;
    if ((segment.p_align & load_alignment_mask) != 0) {
      failure = "Alignment of LOAD segment isn't multiple of 2MB";
      break;
    }
    u64 destination = segment.p_paddr - kernel_link_address;
    if (!span_within(segment.p_offset, segment.p_filesz, unpacked_bytes) ||
        !span_within(destination, segment.p_filesz, unpacked_bytes)) {
      failure = not_elf;
      break;
    }
    memmove(out + destination, out + segment.p_offset, segment.p_filesz);
  }
  if (failure == nullptr &&
      !entry_in_code(reinterpret_cast<const u8*>(headers), header.e_phnum, header.e_entry))
    failure = entry_outside_code;
  bump_heap_release(headers);
  if (failure != nullptr) on_failure(failure);
  return failure == nullptr;
}

}  // namespace

void* bump_heap_alloc(int size) {
  if (size < 0) return nullptr;
  u64 block = bump_heap_next != 0 ? bump_heap_next : bump_heap_start;
  block = align_up(block, 8);
  // Stored before the limit test: a refused request uses up the rest of the
  // heap, so every later one fails until the heap is reset.
  bump_heap_next = block + static_cast<u64>(size);
  if (bump_heap_end != 0 && bump_heap_next >= bump_heap_end) return nullptr;
  ++bump_heap_live;
  return phys_to_ptr<void>(block);
}

void bump_heap_release(void*) {
  if (--bump_heap_live == 0) bump_heap_next = bump_heap_start;
}

void bump_heap_setup() {
  bump_heap_start = ptr_to_phys(bump_heap_area);
  bump_heap_end = bump_heap_start + bump_heap_bytes;
}

int report_zstd_failure(u32 error_result, unpack_failure_handler on_failure) {
  const char* message;
  switch (0u - error_result) {
    case zstd_error_prefix_unknown:
      message = "Input is not in the ZSTD format (wrong magic bytes)";
      break;
    case zstd_error_corruption_detected:
    case zstd_error_checksum_wrong:
    case zstd_error_dst_size_too_small:
      message = "ZSTD-compressed data is corrupt";
      break;
    case zstd_error_memory_allocation:
      message = "ZSTD decompressor ran out of memory";
      break;
    default:
      message = "ZSTD-compressed data is probably corrupt";
      break;
  }
  on_failure(message);
  return -1;
}

unpack_result unpack_payload(const payload_constants& payload, u64 output, u64 virtual_base,
                             unpack_failure_handler on_failure, unpack_road road) {
  // The UEFI routes arrive with the heap not yet set up.
  if (bump_heap_start == 0) bump_heap_setup();

  u8* out = phys_to_ptr<u8>(output);
  elf64_header header;
  bool placed = false;
  if (!decompress_payload(payload, out, road, on_failure, placed, header)) return unpack_failed;
  if (!placed) {
    memcpy(&header, out, sizeof header);
    if (memcmp(header.e_ident, elf_magic, sizeof elf_magic) != 0) {
      on_failure("Kernel is not a valid ELF file");
      return unpack_failed;
    }
    if (!place_segments(out, payload.unpacked_kernel_size, header, on_failure)) return unpack_failed;
  }

  const unpack_result kernel = unpacked_at(header.e_entry - kernel_link_address);
  if (virtual_base == kernel_link_address) return kernel;
  if (!apply_relocations(out, payload.unpacked_kernel_size, payload.kernel_relocation_bound,
                         virtual_base - kernel_link_address, on_failure))
    return unpack_failed;
  return kernel;
}

unpack_result unpack_and_relocate_kernel(u64 output, u64 virtual_base, unpack_failure_handler on_failure) {
  return unpack_payload(image_payload(), output, virtual_base, on_failure);
}

}  // namespace boot
