// Decompression straight into place: for a kernel whose LOAD segments all
// lie the same distance above their destinations in the file, in file order,
// each block of the frame is decoded at its final address, so that no
// segment has to be moved afterwards. The output ends byte for byte as the
// whole-frame decompression and the segment moves would leave it.
#pragma once

#include "boot/runtime/build_constants.h"
#include "boot/runtime/elf64.h"
#include "boot/runtime/extract.h"
#include "boot/runtime/zstd_adapter.h"

namespace boot {

enum class into_place_outcome {
  // The output holds the placed segments (not yet relocated) and every other
  // byte of the unpacked data where the moves would have left it.
  placed,
  // Not attempted, or given up before anything was written below the end of
  // the unpacked data and with the frame untouched: the caller unpacks it
  // the ordinary way, which reports whatever made this path decline.
  declined,
  // A decompression failure, reported through on_failure.
  failed,
};

// The scratch area the path needs: the ELF file up to its first segment and
// the block that reaches into the segment. It lies in the kernel's
// zero-initialised area beyond the unpacked data (output + unpacked size to
// output + run size), which nothing else uses while the kernel is unpacked,
// and not over the frame. Returns its offset from the output and its length
// (0 when there is none).
struct scratch_span {
  u64 offset = 0;
  u64 bytes = 0;
};
scratch_span into_place_scratch(const payload_constants& payload, u64 output);

// Whether [offset, offset + bytes) lies within the first `limit` bytes.
inline bool span_within(u64 offset, u64 bytes, u64 limit) {
  return bytes <= limit && offset <= limit - bytes;
}

// Whether `entry` (a physical address as the kernel was linked) lies in the
// stored bytes of an executable LOAD segment of the `count` program headers
// at `table` (in any alignment): the jump into the kernel must land in its
// code. Both roads refuse a kernel that fails this, with this message.
bool entry_in_code(const u8* table, u16 count, u64 entry);
inline constexpr char entry_outside_code[] = "Kernel entry point is outside its code";

// Unpacks the frame (frame_bytes long, measured) into place with `context`
// when the kernel allows it; on `placed`, `header` holds the kernel's ELF
// header. On `declined` the context can still decompress the whole frame.
into_place_outcome unpack_into_place(const payload_constants& payload, u8* out,
                                     zstd_context* context, u64 frame_bytes,
                                     unpack_failure_handler on_failure, elf64_header& header);

}  // namespace boot
