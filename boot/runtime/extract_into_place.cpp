// Decompression straight into place.
//
// Whole-frame decompression writes the unpacked data U at output + i, then
// moves each LOAD segment down by its shift (p_offset - destination). When
// every segment has the same shift s, lies in table order at increasing file
// offsets, the result is: output[i] = U[i + s] inside a segment's
// destination, output[i] = U[i] everywhere else below the unpacked size.
//
// Here the blocks up to and including the one that reaches the first
// segment go to a scratch area; every later block is decoded at
// output + (position - s), which puts each segment's bytes at their
// destination as they are decoded. zstd then holds two stretches of
// history: the scratch (the first s-shifted change of place) and the
// output from the first segment's destination on, so every match still
// finds its bytes. What lies outside the destinations is put back where the
// moves would have left it: U[i] for i at or above the first segment's
// offset sits at output + i - s and goes up by s, highest first, and the
// part below comes from the scratch. That is the gaps between segments, the
// tail of the file with the relocation list, and the s bytes below the
// unpacked size: a few MiB where the moves copy all segments.
#include "boot/runtime/extract_into_place.h"

#include "boot/runtime/string_lib.h"
#include "boot/runtime/zstd_adapter.h"

namespace boot {

namespace {

// Segments this path takes; a kernel with more goes the ordinary way.
constexpr u16 most_segments = 16;
// Below this much scratch the first blocks would not fit beside the prefix.
constexpr u64 least_scratch_bytes = 2 * zstd_block_bytes_max;

struct segment_span {
  u64 offset;       // p_offset
  u64 destination;  // p_paddr - kernel_link_address
  u64 bytes;        // p_filesz
};

struct placement_plan {
  u64 shift = 0;
  u16 count = 0;
  segment_span segments[most_segments];
};

enum class plan_state { incomplete, usable, unusable };


// Reads the ELF header and program headers from the first `decoded` bytes
// of the unpacked data (in the scratch). Anything the ordinary path would
// refuse (its ELF checks and the entry check), or any layout this path
// cannot place, makes the plan unusable while nothing below the unpacked
// size is written yet: the ordinary path then reports the failure through
// the caller's handler, with the same message.
plan_state make_plan(const u8* data, u64 decoded, u64 unpacked_bytes, placement_plan& plan) {
  if (decoded < sizeof(elf64_header)) return plan_state::incomplete;
  elf64_header header;
  memcpy(&header, data, sizeof header);
  if (memcmp(header.e_ident, elf_magic, sizeof elf_magic) != 0) return plan_state::unusable;
  u64 table_bytes = static_cast<u64>(header.e_phnum) * sizeof(elf64_program_header);
  if (!span_within(header.e_phoff, table_bytes, unpacked_bytes)) return plan_state::unusable;
  if (header.e_phoff + table_bytes > decoded) return plan_state::incomplete;

  plan = placement_plan{};
  u64 file_end = 0;
  for (u16 i = 0; i < header.e_phnum; ++i) {
    elf64_program_header segment;
    memcpy(&segment, data + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type != elf_segment_load) continue;
    if ((segment.p_align & (kernel_alignment - 1)) != 0) return plan_state::unusable;
    u64 destination = segment.p_paddr - kernel_link_address;
    if (!span_within(segment.p_offset, segment.p_filesz, unpacked_bytes) ||
        !span_within(destination, segment.p_filesz, unpacked_bytes))
      return plan_state::unusable;
    if (segment.p_offset <= destination || plan.count == most_segments) return plan_state::unusable;
    u64 shift = segment.p_offset - destination;
    if (plan.count != 0 && (shift != plan.shift || segment.p_offset < file_end))
      return plan_state::unusable;
    plan.shift = shift;
    plan.segments[plan.count++] = {segment.p_offset, destination, segment.p_filesz};
    file_end = segment.p_offset + segment.p_filesz;
  }
  if (plan.count == 0) return plan_state::unusable;
  if (!entry_in_code(data + header.e_phoff, header.e_phnum, header.e_entry))
    return plan_state::unusable;
  return plan_state::usable;
}

// Moves n bytes at `from` up by `shift`, the highest piece first: a piece
// of at most `shift` bytes never overlaps its source, so each goes as a
// plain upward copy (the string instructions), where one overlapping move
// would copy downwards word by word.
void move_up(u8* from, u64 shift, u64 n) {
  while (n != 0) {
    u64 piece = n < shift ? n : shift;
    n -= piece;
    memcpy(from + n + shift, from + n, piece);
  }
}

// Puts back what lies outside the segments' destinations in [0, unpacked):
// ranges from the highest down, each byte i from output + i - s where i is
// at or above the first segment's offset, from the scratch below it.
void restore_outside_segments(u8* out, const u8* scratch, u64 unpacked_bytes,
                              const placement_plan& plan) {
  const u64 first_offset = plan.segments[0].offset;
  u64 top = unpacked_bytes;
  for (int k = plan.count; k >= 0; --k) {
    u64 bottom = k == 0 ? 0 : plan.segments[k - 1].destination + plan.segments[k - 1].bytes;
    if (bottom < top) {
      u64 split = bottom > first_offset ? bottom : first_offset;
      if (split < top) move_up(out + split - plan.shift, plan.shift, top - split);
      if (bottom < split) {
        u64 low_top = top < split ? top : split;
        memcpy(out + bottom, scratch + bottom, low_top - bottom);
      }
    }
    if (k != 0) top = plan.segments[k - 1].destination;
  }
}

// One step of block-at-a-time decoding, with the error the whole-frame
// call gives for the same bytes. The two differ in one place: a compressed
// block whose header names more bytes than a block may hold is corrupt to
// the block-at-a-time reader of the header, too long an input to the
// whole-frame call, which reads the header without that check.
u64 continue_as_whole_frame(zstd_context* context, u8* at, u8* end, const u8* in, u64 step) {
  const bool header = zstd_expects_block_header(context);
  u64 written = zstd_continue(context, at, static_cast<u64>(end - at), in, step);
  constexpr u32 compressed_block = 2;
  if (header && zstd_is_error(written) &&
      static_cast<u32>(0 - written) == zstd_error_corruption_detected &&
      ((in[0] >> 1) & 3) == compressed_block)
    return 0 - u64{zstd_error_src_size_wrong};
  return written;
}

}  // namespace

bool entry_in_code(const u8* table, u16 count, u64 entry) {
  for (u16 i = 0; i < count; ++i) {
    elf64_program_header segment;
    memcpy(&segment, table + i * sizeof segment, sizeof segment);
    if (segment.p_type != elf_segment_load || (segment.p_flags & elf_segment_flag_execute) == 0)
      continue;
    if (entry >= segment.p_paddr && entry - segment.p_paddr < segment.p_filesz) return true;
  }
  return false;
}

scratch_span into_place_scratch(const payload_constants& payload, u64 output) {
  // From the first 64-byte boundary behind the unpacked data to the end of
  // the run size; the frame may lie inside that (on the direct routes it
  // is read from the moved image at the top of the output area): then the
  // larger part beside it. There the frame directly follows the image's
  // entries in the image's first page, which stays untouched too.
  u64 begin = output + align_up(static_cast<u64>(payload.unpacked_kernel_size), 64);
  u64 end = output + payload.kernel_run_size;
  if (end <= begin) return {};
  u64 frame = align_down(ptr_to_phys(payload.packed_kernel), 4096);
  u64 frame_end = ptr_to_phys(payload.packed_kernel) + payload.packed_kernel_size;
  if (frame < end && frame_end > begin) {
    u64 below = frame > begin ? frame - begin : 0;
    u64 above = end > frame_end ? end - frame_end : 0;
    if (below >= above) {
      end = begin + below;
    } else {
      begin = align_up(frame_end, 64);
      if (end <= begin) return {};
    }
  }
  return {begin - output, end - begin};
}

into_place_outcome unpack_into_place(const payload_constants& payload, u8* out,
                                     zstd_context* context, u64 frame_bytes,
                                     unpack_failure_handler on_failure, elf64_header& header) {
  const u64 unpacked_bytes = payload.unpacked_kernel_size;
  const scratch_span span = into_place_scratch(payload, ptr_to_phys(out));
  if (span.bytes < least_scratch_bytes) return into_place_outcome::declined;
  u8* const scratch = out + span.offset;

  // The scratch stage. Every failure in it declines: nothing has been
  // written but the scratch, and the ordinary path reads the frame afresh
  // and reports the same failure.
  const u8* in = payload.packed_kernel;
  u64 in_left = frame_bytes;
  u64 decoded = 0;
  placement_plan plan;
  plan_state state = plan_state::incomplete;
  if (zstd_is_error(zstd_begin(context))) return into_place_outcome::declined;
  for (;;) {
    if (state == plan_state::incomplete) state = make_plan(scratch, decoded, unpacked_bytes, plan);
    if (state == plan_state::unusable) return into_place_outcome::declined;
    if (state == plan_state::usable && decoded >= plan.segments[0].offset) break;
    // Room for the largest block, but no more than the whole-frame call
    // would give at this position.
    u64 step = zstd_next_input_bytes(context);
    u64 room = span.bytes - decoded;
    if (step == 0 || step > in_left || room < zstd_block_bytes_max)
      return into_place_outcome::declined;
    if (room > unpacked_bytes - decoded) room = unpacked_bytes - decoded;
    u64 written = zstd_continue(context, scratch + decoded, room, in, step);
    if (zstd_is_error(written)) return into_place_outcome::declined;
    in += step;
    in_left -= step;
    decoded += written;
  }

  // From here on every block lands at its final place. The capacity ends s
  // below the unpacked size: the same room ahead of each block as the
  // whole-frame call gives it, so a frame too long for the output fails
  // the same way.
  const u64 shift = plan.shift;
  const u64 first_offset = plan.segments[0].offset;
  memcpy(out + first_offset - shift, scratch + first_offset, decoded - first_offset);
  u8* at = out + decoded - shift;
  u8* const end = out + unpacked_bytes - shift;
  for (;;) {
    u64 step = zstd_next_input_bytes(context);
    if (step == 0) break;
    u64 written = step > in_left ? 0 - u64{zstd_error_src_size_wrong}
                                 : continue_as_whole_frame(context, at, end, in, step);
    if (zstd_is_error(written)) {
      report_zstd_failure(static_cast<u32>(written), on_failure);
      return into_place_outcome::failed;
    }
    in += step;
    in_left -= step;
    at += written;
  }

  memcpy(&header, scratch, sizeof header);
  restore_outside_segments(out, scratch, unpacked_bytes, plan);
  return into_place_outcome::placed;
}

}  // namespace boot
