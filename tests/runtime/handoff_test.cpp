// The block's layout read through raw bytes: every field must see exactly
// the bytes at its fixed offset, little-endian, and nothing else.
#include "boot/runtime/handoff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace boot {
namespace {

// Each byte of the raw block differs from its neighbours, and no two
// multi-byte windows at different offsets hold the same value, so a field
// one byte off, too wide or byte-swapped reads a different number.
std::vector<u8> patterned_block() {
  // The tests copy sizeof(handoff_block) bytes out of this buffer, so 4096 must be no smaller than
  // the struct. The highest range checked, the sixth edd_drive_record, ends at 0xeec.
  std::vector<u8> raw(4096);
  u32 state = 0x9e3779b9u;
  // The fixed start value makes the pattern the same on each run, so a failure can be reproduced.
  // The unsigned arithmetic wraps modulo 2^32, and the byte is taken from the top because the low
  // bits of such a generator repeat quickly: with an odd multiplier and increment, the lowest bit
  // simply alternates.
  for (size_t i = 0; i < raw.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    raw[i] = static_cast<u8>(state >> 24);
  }
  return raw;
}

// Assembles the expected number by shifts, without going through the struct. Bytes 34 12 with
// width 2 give 0x34 | 0x12 << 8 = 0x1234. The widening to u64 comes before the shift because a
// promoted int could not be shifted by 32 or more. Width may be at most 8, and offset + width must
// stay inside raw.
u64 little_endian(const std::vector<u8>& raw, u32 offset, u32 width) {
  u64 value = 0;
  for (u32 i = 0; i < width; ++i) value |= u64{raw[offset + i]} << (8 * i);
  return value;
}

// One row of the layout table, for either a number or a byte area. The byte pointer decides which:
// null means compare value, otherwise compare memory. That pointer leads into the block under
// test, so rows must not outlive it.
struct field_case {
  const char* name;
  u32 offset;      // from the start of the block
  u32 width;       // bytes
  u64 value;       // scalar fields: the value read through the field
  const u8* bytes; // byte areas: the field's own bytes
  size_t size;     // sizeof the field
};

// A macro, because #expr turns the field's spelling into the failure label and sizeof needs the
// field itself, before the cast widens it. The cast also copies the number out, so no reference is
// bound to a misaligned field such as d.fb_flags, 4 bytes at 0x36.
#define SCALAR(expr, off, w) field_case{#expr, off, w, static_cast<u64>(expr), nullptr, sizeof(expr)}
// The argument must be a real array: it decays to its first byte in the cast, while sizeof still
// measures the whole area. A pointer member would yield the pointer's size instead.
#define BYTES(expr, off, w) \
  field_case{#expr, off, w, 0, reinterpret_cast<const u8*>(expr), sizeof(expr)}

TEST(handoff_layout, every_field_reads_its_own_bytes) {
  const std::vector<u8> raw = patterned_block();
  handoff_block b;
  std::memcpy(&b, raw.data(), sizeof b);
  // These references only shorten the table below. Offsets there still count from the start of the
  // whole block, not from the nested struct.
  const display_info& d = b.display;
  const uefi_handoff_info& u = b.uefi;
  const loader_header& h = b.header_copy;

  // Not const, because the loops below append the array entries. Offsets that no row covers, such
  // as 0x09, are not checked.
  std::vector<field_case> cases = {
      // display_info at 0x000
      SCALAR(d.cursor_col, 0x00, 1),
      SCALAR(d.cursor_row, 0x01, 1),
      SCALAR(d.legacy_high_kib, 0x02, 2),
      SCALAR(d.display_page, 0x04, 2),
      SCALAR(d.bios_mode, 0x06, 1),
      SCALAR(d.text_width, 0x07, 1),
      SCALAR(d.cursor_flags, 0x08, 1),
      SCALAR(d.ega_info, 0x0a, 2),
      SCALAR(d.text_height, 0x0e, 1),
      SCALAR(d.display_kind, 0x0f, 1),
      SCALAR(d.char_height, 0x10, 2),
      SCALAR(d.x_resolution, 0x12, 2),
      SCALAR(d.y_resolution, 0x14, 2),
      SCALAR(d.bits_per_pixel, 0x16, 2),
      SCALAR(d.phys_base_lo, 0x18, 4),
      SCALAR(d.fb_memory, 0x1c, 4),
      SCALAR(d.bytes_per_scan_line, 0x24, 2),
      SCALAR(d.red_mask_size, 0x26, 1),
      SCALAR(d.red_field_pos, 0x27, 1),
      SCALAR(d.green_mask_size, 0x28, 1),
      SCALAR(d.green_field_pos, 0x29, 1),
      SCALAR(d.blue_mask_size, 0x2a, 1),
      SCALAR(d.blue_field_pos, 0x2b, 1),
      SCALAR(d.rsvd_mask_size, 0x2c, 1),
      SCALAR(d.rsvd_field_pos, 0x2d, 1),
      SCALAR(d.pm_interface_seg, 0x2e, 2),
      SCALAR(d.pm_interface_off, 0x30, 2),
      SCALAR(d.image_pages, 0x32, 2),
      SCALAR(d.mode_attributes, 0x34, 2),
      SCALAR(d.fb_flags, 0x36, 4),
      SCALAR(d.phys_base_hi, 0x3a, 4),
      // handoff_block fields before the header
      BYTES(b.kept_area_a, 0x040, 20),
      BYTES(b.kept_area_b, 0x058, 8),
      SCALAR(b.gsic_regs[0], 0x060, 4),
      SCALAR(b.gsic_regs[1], 0x064, 4),
      SCALAR(b.gsic_regs[2], 0x068, 4),
      SCALAR(b.gsic_regs[3], 0x06c, 4),
      SCALAR(b.rsdp_phys, 0x070, 8),
      BYTES(b.kept_area_c, 0x080, 16),
      BYTES(b.kept_area_d, 0x090, 16),
      BYTES(b.kept_area_e, 0x0a0, 16),
      BYTES(b.kept_area_f, 0x0b0, 16),
      SCALAR(b.initrd_addr_hi, 0x0c0, 4),
      SCALAR(b.initrd_bytes_hi, 0x0c4, 4),
      SCALAR(b.cmdline_addr_hi, 0x0c8, 4),
      SCALAR(b.cc_blob_phys, 0x13c, 4),
      BYTES(b.edid, 0x140, 128),
      // uefi_handoff_info at 0x1c0
      BYTES(u.loader_tag, 0x1c0, 4),
      SCALAR(u.system_table_lo, 0x1c4, 4),
      SCALAR(u.descriptor_size, 0x1c8, 4),
      SCALAR(u.descriptor_version, 0x1cc, 4),
      SCALAR(u.memory_map_lo, 0x1d0, 4),
      SCALAR(u.memory_map_bytes, 0x1d4, 4),
      SCALAR(u.system_table_hi, 0x1d8, 4),
      SCALAR(u.memory_map_hi, 0x1dc, 4),
      SCALAR(b.high_mem_kib, 0x1e0, 4),
      SCALAR(b.entry_scratch, 0x1e4, 4),
      SCALAR(b.e820_used, 0x1e8, 1),
      SCALAR(b.edd_used, 0x1e9, 1),
      SCALAR(b.mbr_id_count, 0x1ea, 1),
      SCALAR(b.keyboard_shift_state, 0x1eb, 1),
      SCALAR(b.uefi_sb_state, 0x1ec, 1),
      SCALAR(b.dirty_marker, 0x1ef, 1),
      // loader_header at 0x1f1
      SCALAR(h.setup_sector_count, 0x1f1, 1),
      SCALAR(h.root_readonly, 0x1f2, 2),
      SCALAR(h.image_paragraphs, 0x1f4, 4),
      SCALAR(h.legacy_ram_word, 0x1f8, 2),
      SCALAR(h.video_mode_request, 0x1fa, 2),
      SCALAR(h.root_device_id, 0x1fc, 2),
      SCALAR(h.boot_sector_magic, 0x1fe, 2),
      BYTES(h.entry_jump, 0x200, 2),
      BYTES(h.header_magic, 0x202, 4),
      SCALAR(h.protocol_version, 0x206, 2),
      SCALAR(h.pre_pm_hook, 0x208, 4),
      SCALAR(h.legacy_load_segment, 0x20c, 2),
      SCALAR(h.version_text_ptr, 0x20e, 2),
      SCALAR(h.loader_kind, 0x210, 1),
      SCALAR(h.boot_state_flags, 0x211, 1),
      SCALAR(h.setup_span_bytes, 0x212, 2),
      SCALAR(h.pm_entry_address, 0x214, 4),
      SCALAR(h.initrd_addr_lo, 0x218, 4),
      SCALAR(h.initrd_bytes_lo, 0x21c, 4),
      SCALAR(h.obsolete_hook, 0x220, 4),
      SCALAR(h.setup_heap_limit, 0x224, 2),
      SCALAR(h.loader_rev_extra, 0x226, 1),
      SCALAR(h.loader_kind_extra, 0x227, 1),
      SCALAR(h.cmdline_addr_lo, 0x228, 4),
      SCALAR(h.initrd_ceiling, 0x22c, 4),
      SCALAR(h.load_alignment, 0x230, 4),
      SCALAR(h.can_relocate, 0x234, 1),
      SCALAR(h.min_align_shift, 0x235, 1),
      SCALAR(h.capability_flags, 0x236, 2),
      SCALAR(h.cmdline_limit, 0x238, 4),
      SCALAR(h.platform_kind, 0x23c, 4),
      SCALAR(h.platform_data, 0x240, 8),
      SCALAR(h.payload_start, 0x248, 4),
      SCALAR(h.payload_bytes, 0x24c, 4),
      SCALAR(h.record_chain, 0x250, 8),
      SCALAR(h.preferred_base, 0x258, 8),
      SCALAR(h.boot_footprint, 0x260, 4),
      SCALAR(h.fw_handover_entry, 0x264, 4),
      SCALAR(h.info_block_offset, 0x268, 4),
      // arrays after the header: first and last slots
      SCALAR(b.mbr_disk_ids[0], 0x290, 4),
      SCALAR(b.mbr_disk_ids[15], 0x290 + 15 * 4, 4),
  };
  // e820_range entries, 20 bytes apart from 0x2d0.
  for (int i : {0, 1, 127}) {
    const e820_range& r = b.e820_map[i];
    // Entry 0 pins the start, entry 1 the stride and entry 127 the end of the map: 0x2d0 + 20 *
    // 127 = 0xcbc. Entry 1 begins at 0x2e4, which is not a multiple of 8, so padding the struct to
    // 24 bytes for its 8-byte fields would fail here.
    const u32 at = 0x2d0 + 20 * i;
    cases.push_back(SCALAR(r.base, at + 0x00, 8));
    cases.push_back(SCALAR(r.length, at + 0x08, 8));
    cases.push_back(SCALAR(r.type, at + 0x10, 4));
  }
  // edd_drive_record entries, 82 bytes apart from 0xd00.
  for (int i : {0, 1, 5}) {
    const edd_drive_record& e = b.edd_drives[i];
    // The last entry starts at 0xd00 + 82 * 5 = 0xe9a. The 8 leading bytes plus the 74-byte buffer
    // make up the stride of 82.
    const u32 at = 0xd00 + 82 * i;
    cases.push_back(SCALAR(e.bios_drive, at + 0x00, 1));
    cases.push_back(SCALAR(e.edd_version, at + 0x01, 1));
    cases.push_back(SCALAR(e.edd_api_bits, at + 0x02, 2));
    cases.push_back(SCALAR(e.geo_max_cylinder, at + 0x04, 2));
    cases.push_back(SCALAR(e.geo_max_head, at + 0x06, 1));
    cases.push_back(SCALAR(e.geo_sectors, at + 0x07, 1));
    // The stored pointer leads into b, not to the loop's reference, so it stays valid after this
    // iteration.
    cases.push_back(BYTES(e.edd_params_buffer, at + 0x08, 74));
  }

  for (const field_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A wrong size ends the test at once, while the content checks below let the remaining rows
    // run. For byte areas this is the check that notices an array that is too long, since memcmp
    // looks at just c.width bytes.
    ASSERT_EQ(c.size, c.width);
    if (c.bytes == nullptr) {
      EXPECT_EQ(c.value, little_endian(raw, c.offset, c.width)) << std::hex << "at 0x" << c.offset;
    } else {
      EXPECT_EQ(0, std::memcmp(c.bytes, raw.data() + c.offset, c.width)) << std::hex << "at 0x"
                                                                          << c.offset;
    }
  }
}

#undef SCALAR
#undef BYTES

// Each 64-bit value split over two fields is read high << 32 | low.
TEST(handoff_layout, composed_values_take_high_then_low) {
  struct composed_case {
    const char* name;
    u32 high_offset;
    u32 low_offset;
    // A plain function pointer is enough because the lambdas below capture nothing. They give one
    // signature to readers that take the whole block and readers that take only its uefi part.
    u64 (*read)(const handoff_block&);
  };
  const composed_case cases[] = {
      {"cmdline", 0x0c8, 0x228, [](const handoff_block& b) { return block_cmdline_address(b); }},
      {"initrd address", 0x0c0, 0x218,
       [](const handoff_block& b) { return block_initrd_address(b); }},
      {"initrd size", 0x0c4, 0x21c, [](const handoff_block& b) { return block_initrd_bytes(b); }},
      {"system table", 0x1d8, 0x1c4,
       [](const handoff_block& b) { return uefi_system_table_address(b.uefi); }},
      {"memory map", 0x1dc, 0x1d0,
       [](const handoff_block& b) { return uefi_memory_map_address(b.uefi); }},
  };
  for (const composed_case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the rest zero, a half read from an unrelated offset shows up as missing digits in the
    // result.
    std::vector<u8> raw(4096, 0);
    // Swapped halves would give 0x89abcdef01234567. The low half has its top bit set, so
    // sign-extending it would spill ones into the high half.
    const u32 high = 0x01234567, low = 0x89abcdef;
    std::memcpy(raw.data() + c.high_offset, &high, 4);
    std::memcpy(raw.data() + c.low_offset, &low, 4);
    handoff_block b;
    std::memcpy(&b, raw.data(), sizeof b);
    EXPECT_EQ(c.read(b), 0x0123456789abcdefull);

    // A low half alone stays below 4 GiB, a high half alone is a multiple of it.
    std::memset(raw.data() + c.high_offset, 0, 4);
    // b is a separate copy, so each edit of raw has to be copied over again before the next read.
    std::memcpy(&b, raw.data(), sizeof b);
    EXPECT_EQ(c.read(b), 0x89abcdefull);
    std::memset(raw.data() + c.low_offset, 0, 4);
    std::memcpy(raw.data() + c.high_offset, &high, 4);
    std::memcpy(&b, raw.data(), sizeof b);
    EXPECT_EQ(c.read(b), 0x0123456700000000ull);
  }
}

// Each setter writes the low half and the high half where the readers take
// them, and touches no other byte of the block.
TEST(handoff_layout, split_values_are_written_as_their_two_halves) {
  struct split_case {
    const char* name;
    u32 high_offset;
    u32 low_offset;
    void (*write)(handoff_block&, u64);
    u64 (*read)(const handoff_block&);
  };
  const split_case cases[] = {
      {"cmdline", 0x0c8, 0x228, [](handoff_block& b, u64 v) { set_block_cmdline_address(b, v); },
       [](const handoff_block& b) { return block_cmdline_address(b); }},
      {"initrd address", 0x0c0, 0x218, [](handoff_block& b, u64 v) { set_block_initrd_address(b, v); },
       [](const handoff_block& b) { return block_initrd_address(b); }},
      {"initrd size", 0x0c4, 0x21c, [](handoff_block& b, u64 v) { set_block_initrd_bytes(b, v); },
       [](const handoff_block& b) { return block_initrd_bytes(b); }},
      {"framebuffer", 0x03a, 0x018, [](handoff_block& b, u64 v) { set_display_fb_base(b.display, v); },
       [](const handoff_block& b) { return display_fb_base(b.display); }},
      {"system table", 0x1d8, 0x1c4, [](handoff_block& b, u64 v) { set_uefi_system_table_address(b.uefi, v); },
       [](const handoff_block& b) { return uefi_system_table_address(b.uefi); }},
      {"memory map", 0x1dc, 0x1d0, [](handoff_block& b, u64 v) { set_uefi_memory_map_address(b.uefi, v); },
       [](const handoff_block& b) { return uefi_memory_map_address(b.uefi); }},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.name);
    handoff_block b;
    std::memset(&b, 0xa5, sizeof b);
    c.write(b, 0x0123456789abcdefull);
    std::vector<u8> raw(sizeof b);
    std::memcpy(raw.data(), &b, sizeof b);
    u32 high = 0, low = 0;
    std::memcpy(&high, raw.data() + c.high_offset, 4);
    std::memcpy(&low, raw.data() + c.low_offset, 4);
    EXPECT_EQ(high, 0x01234567u);
    EXPECT_EQ(low, 0x89abcdefu);
    for (u32 i = 0; i < sizeof b; ++i) {
      const bool written = (i >= c.high_offset && i < c.high_offset + 4) || (i >= c.low_offset && i < c.low_offset + 4);
      if (!written) {
        ASSERT_EQ(raw[i], 0xa5) << "byte " << i;
      }
    }
    EXPECT_EQ(c.read(b), 0x0123456789abcdefull);
    c.write(b, 0);
    EXPECT_EQ(c.read(b), 0u);
  }
}

// The loader tag a UEFI front end writes is the one every reader takes for
// its firmware.
TEST(handoff_layout, the_loader_tag_names_the_firmware) {
  uefi_handoff_info u;
  std::memset(&u, 0, sizeof u);
  EXPECT_EQ(uefi_firmware_kind(u), firmware_kind_none);
  set_uefi_loader_tag(u, true);
  EXPECT_EQ(std::string(u.loader_tag, 4), "EL64");
  EXPECT_EQ(uefi_firmware_kind(u), firmware_kind_64bit);
  set_uefi_loader_tag(u, false);
  EXPECT_EQ(std::string(u.loader_tag, 4), "EL32");
  EXPECT_EQ(uefi_firmware_kind(u), firmware_kind_32bit);
}

TEST(handoff_layout, e820_count_is_clamped_to_the_map) {
  // The stored count is one byte and can reach 255, while the map's last slot is 127. The rows
  // step across the limit at 128, and values from 128 up would turn negative if the byte were read
  // as signed.
  const struct {
    u8 stored;
    int usable;
  } cases[] = {{0, 0}, {1, 1}, {127, 127}, {128, 128}, {129, 128}, {200, 128}, {255, 128}};
  for (const auto& c : cases) {
    // Zeroed afresh for each row, so the count byte is the only input that varies and the result
    // cannot depend on the map's entries.
    handoff_block b{};
    b.e820_used = c.stored;
    // The widening to int makes the message show a number, since a byte-sized type would be
    // streamed as a character.
    EXPECT_EQ(block_e820_count(b), c.usable) << "stored " << int{c.stored};
  }
}

}  // namespace
}  // namespace boot
