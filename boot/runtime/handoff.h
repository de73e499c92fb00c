// The boot parameter block (handoff_block) that every route hands from stage
// to stage and finally to the kernel, the loader_header inside it, and the
// records embedded in the block. All fields little-endian at fixed offsets.
#pragma once

#include "boot/runtime/base.h"
#include "boot/runtime/build_constants.h"

namespace boot {

// Packing is needed here: fb_flags is a 32-bit field at 0x36, and natural alignment would push it
// to 0x38 and make the record larger than the 0x40 bytes reserved for it at the start of
// handoff_block.
struct __attribute__((packed)) display_info {
  u8 cursor_col;
  u8 cursor_row;
  u16 legacy_high_kib;
  u16 display_page;
  u8 bios_mode;
  u8 text_width;
  u8 cursor_flags;
  u8 reserved_09;
  u16 ega_info;
  u8 reserved_0c[2];
  u8 text_height;
  u8 display_kind;
  u16 char_height;
  u16 x_resolution;
  u16 y_resolution;
  u16 bits_per_pixel;
  // Low half of the framebuffer base, with the high half apart at 0x3a. A base of 0x400000000 is
  // stored as 0 here and 4 in phys_base_hi, so reading this field alone loses the upper bits.
  u32 phys_base_lo;
  u32 fb_memory;
  // Fills 0x20 to 0x23 so that bytes_per_scan_line lands on 0x24.
  u8 reserved_20[4];
  u16 bytes_per_scan_line;
  u8 red_mask_size;
  u8 red_field_pos;
  u8 green_mask_size;
  u8 green_field_pos;
  u8 blue_mask_size;
  u8 blue_field_pos;
  u8 rsvd_mask_size;
  u8 rsvd_field_pos;
  u16 pm_interface_seg;
  u16 pm_interface_off;
  u16 image_pages;
  u16 mode_attributes;
  u32 fb_flags;
  u32 phys_base_hi;
  u8 reserved_3e[2];
};
// The size and offset checks turn a layout slip into a build error. Reserved fields are not
// checked by name, but a wrong length in one moves the next checked field: a three-byte
// reserved_0c would put text_height at 0x0f instead of 0x0e.
static_assert(sizeof(display_info) == 0x40);
static_assert(offsetof(display_info, cursor_col) == 0x00);
static_assert(offsetof(display_info, cursor_row) == 0x01);
static_assert(offsetof(display_info, legacy_high_kib) == 0x02);
static_assert(offsetof(display_info, display_page) == 0x04);
static_assert(offsetof(display_info, bios_mode) == 0x06);
static_assert(offsetof(display_info, text_width) == 0x07);
static_assert(offsetof(display_info, cursor_flags) == 0x08);
static_assert(offsetof(display_info, ega_info) == 0x0a);
static_assert(offsetof(display_info, text_height) == 0x0e);
static_assert(offsetof(display_info, display_kind) == 0x0f);
static_assert(offsetof(display_info, char_height) == 0x10);
static_assert(offsetof(display_info, x_resolution) == 0x12);
static_assert(offsetof(display_info, y_resolution) == 0x14);
static_assert(offsetof(display_info, bits_per_pixel) == 0x16);
static_assert(offsetof(display_info, phys_base_lo) == 0x18);
static_assert(offsetof(display_info, fb_memory) == 0x1c);
static_assert(offsetof(display_info, bytes_per_scan_line) == 0x24);
static_assert(offsetof(display_info, red_mask_size) == 0x26);
static_assert(offsetof(display_info, red_field_pos) == 0x27);
static_assert(offsetof(display_info, green_mask_size) == 0x28);
static_assert(offsetof(display_info, green_field_pos) == 0x29);
static_assert(offsetof(display_info, blue_mask_size) == 0x2a);
static_assert(offsetof(display_info, blue_field_pos) == 0x2b);
static_assert(offsetof(display_info, rsvd_mask_size) == 0x2c);
static_assert(offsetof(display_info, rsvd_field_pos) == 0x2d);
static_assert(offsetof(display_info, pm_interface_seg) == 0x2e);
static_assert(offsetof(display_info, pm_interface_off) == 0x30);
static_assert(offsetof(display_info, image_pages) == 0x32);
static_assert(offsetof(display_info, mode_attributes) == 0x34);
static_assert(offsetof(display_info, fb_flags) == 0x36);
static_assert(offsetof(display_info, phys_base_hi) == 0x3a);

inline constexpr u8 display_kind_vga_text = 0x01;
inline constexpr u8 display_kind_vesa_lfb = 0x23;
inline constexpr u8 display_kind_uefi_gop = 0x70;

// display_info.fb_flags: the framebuffer is a linear one; its base has a
// high half (display_info.phys_base_hi).
inline constexpr u32 display_fb_linear = 1u << 0;
// Bits combine, so a linear framebuffer based above 4 GiB has fb_flags 3. A reader that ignores
// this bit would take the low half for the whole base.
inline constexpr u32 display_fb_above_4g = 1u << 1;

// The two 64-bit addresses are split into halves that are not adjacent: the system table has its
// low half at 0x04 and its high half at 0x18. Read them through uefi_system_table_address and
// uefi_memory_map_address, not as one 64-bit load.
struct __attribute__((packed)) uefi_handoff_info {
  // Four characters leave no room for a terminator, because system_table_lo follows directly.
  // Compare exactly four bytes.
  char loader_tag[4];
  u32 system_table_lo;
  // The stride for walking the memory map. Firmware may use descriptors larger than the structure
  // a reader was compiled with, so step by this value: 4800 map bytes with a stride of 48 hold 100
  // descriptors.
  u32 descriptor_size;
  u32 descriptor_version;
  u32 memory_map_lo;
  u32 memory_map_bytes;
  u32 system_table_hi;
  u32 memory_map_hi;
};
static_assert(sizeof(uefi_handoff_info) == 0x20);
static_assert(offsetof(uefi_handoff_info, loader_tag) == 0x00);
static_assert(offsetof(uefi_handoff_info, system_table_lo) == 0x04);
static_assert(offsetof(uefi_handoff_info, descriptor_size) == 0x08);
static_assert(offsetof(uefi_handoff_info, descriptor_version) == 0x0c);
static_assert(offsetof(uefi_handoff_info, memory_map_lo) == 0x10);
static_assert(offsetof(uefi_handoff_info, memory_map_bytes) == 0x14);
static_assert(offsetof(uefi_handoff_info, system_table_hi) == 0x18);
static_assert(offsetof(uefi_handoff_info, memory_map_hi) == 0x1c);

// Packed to 20 bytes, where natural alignment would give 24 and misplace each entry after the
// first. The second entry's base is therefore at byte 20, not a multiple of 8, so access members
// through the struct and do not form a plain u64 pointer to them.
struct __attribute__((packed)) e820_range {
  u64 base;
  u64 length;
  u32 type;
};
static_assert(sizeof(e820_range) == 20);
static_assert(offsetof(e820_range, base) == 0);
static_assert(offsetof(e820_range, length) == 8);
static_assert(offsetof(e820_range, type) == 16);

// ACPI address-range types.
inline constexpr u32 AddressRangeMemory = 1;
inline constexpr u32 AddressRangeReserved = 2;
// Memory holding ACPI tables, which can be reclaimed once they have been read. The NVS type below
// differs in that its contents must be preserved.
inline constexpr u32 AddressRangeACPI = 3;
inline constexpr u32 AddressRangeNVS = 4;
inline constexpr u32 AddressRangeUnusable = 5;
inline constexpr u32 AddressRangePersistentMemory = 7;
// Lies far from the small ACPI numbers above, so it collides with none of them.
inline constexpr u32 e820_type_sp = 0xefffffff;

// An eight-byte head and 74 parameter bytes make 82. Changing either moves each later record in
// handoff_block.edd_drives.
struct __attribute__((packed)) edd_drive_record {
  u8 bios_drive;
  u8 edd_version;
  u16 edd_api_bits;
  u16 geo_max_cylinder;
  u8 geo_max_head;
  u8 geo_sectors;
  u8 edd_params_buffer[74];
};
static_assert(sizeof(edd_drive_record) == 82);
static_assert(offsetof(edd_drive_record, bios_drive) == 0x00);
static_assert(offsetof(edd_drive_record, edd_version) == 0x01);
static_assert(offsetof(edd_drive_record, edd_api_bits) == 0x02);
static_assert(offsetof(edd_drive_record, geo_max_cylinder) == 0x04);
static_assert(offsetof(edd_drive_record, geo_max_head) == 0x06);
static_assert(offsetof(edd_drive_record, geo_sectors) == 0x07);
static_assert(offsetof(edd_drive_record, edd_params_buffer) == 0x08);

// The boot-loader header: 0x7b bytes at file offset 0x1f1 of the image and
// at the same offset of the block. Offsets below are block/file offsets.
struct __attribute__((packed)) loader_header {
  // Being a single byte at the start, it puts the 16-bit root_readonly at struct offset 1. Without
  // packing that field would move to offset 2, and the ones behind it would no longer match the
  // image file.
  u8 setup_sector_count;      // 0x1f1
  u16 root_readonly;          // 0x1f2
  u32 image_paragraphs;       // 0x1f4
  u16 legacy_ram_word;        // 0x1f8
  u16 video_mode_request;     // 0x1fa
  u16 root_device_id;         // 0x1fc
  // Occupies the last two bytes of the first 512-byte sector, 0x1fe and 0x1ff.
  u16 boot_sector_magic;      // 0x1fe
  u8 entry_jump[2];           // 0x200
  char header_magic[4];       // 0x202
  u16 protocol_version;       // 0x206
  u32 pre_pm_hook;            // 0x208
  u16 legacy_load_segment;    // 0x20c
  u16 version_text_ptr;       // 0x20e
  u8 loader_kind;             // 0x210
  u8 boot_state_flags;        // 0x211
  u16 setup_span_bytes;       // 0x212
  u32 pm_entry_address;       // 0x214
  // Low half only. The high half is handoff_block.initrd_addr_hi, outside this header, so a header
  // by itself cannot describe an initrd above 4 GiB. The initrd size and the command-line address
  // are split the same way.
  u32 initrd_addr_lo;         // 0x218
  u32 initrd_bytes_lo;        // 0x21c
  u32 obsolete_hook;          // 0x220
  u16 setup_heap_limit;       // 0x224
  u8 loader_rev_extra;        // 0x226
  u8 loader_kind_extra;       // 0x227
  u32 cmdline_addr_lo;        // 0x228
  u32 initrd_ceiling;         // 0x22c
  u32 load_alignment;         // 0x230
  u8 can_relocate;            // 0x234
  u8 min_align_shift;         // 0x235
  u16 capability_flags;       // 0x236
  u32 cmdline_limit;          // 0x238
  u32 platform_kind;          // 0x23c
  // At odd offset 0x4f within this struct, yet at 0x240 in the block, a multiple of 8. The
  // alignment depends on the header being placed at 0x1f1.
  u64 platform_data;          // 0x240
  u32 payload_start;          // 0x248
  u32 payload_bytes;          // 0x24c
  u64 record_chain;           // 0x250
  u64 preferred_base;         // 0x258
  u32 boot_footprint;         // 0x260
  u32 fw_handover_entry;      // 0x264
  u32 info_block_offset;      // 0x268
};
inline constexpr u32 loader_header_offset = 0x1f1;
// The header ends at 0x1f1 + 0x7b = 0x26c, exactly where handoff_block.reserved_26c begins.
static_assert(sizeof(loader_header) == 0x7b);
// Adds the header's position so that the checks below can use the same block offsets as the field
// comments: root_readonly has struct offset 1, and 1 + 0x1f1 = 0x1f2.
#define BOOT_HDR_AT(field, offset) \
  static_assert(offsetof(loader_header, field) + loader_header_offset == (offset))
BOOT_HDR_AT(setup_sector_count, 0x1f1);
BOOT_HDR_AT(root_readonly, 0x1f2);
BOOT_HDR_AT(image_paragraphs, 0x1f4);
BOOT_HDR_AT(legacy_ram_word, 0x1f8);
BOOT_HDR_AT(video_mode_request, 0x1fa);
BOOT_HDR_AT(root_device_id, 0x1fc);
BOOT_HDR_AT(boot_sector_magic, 0x1fe);
BOOT_HDR_AT(entry_jump, 0x200);
BOOT_HDR_AT(header_magic, 0x202);
BOOT_HDR_AT(protocol_version, 0x206);
BOOT_HDR_AT(pre_pm_hook, 0x208);
BOOT_HDR_AT(legacy_load_segment, 0x20c);
BOOT_HDR_AT(version_text_ptr, 0x20e);
BOOT_HDR_AT(loader_kind, 0x210);
BOOT_HDR_AT(boot_state_flags, 0x211);
BOOT_HDR_AT(setup_span_bytes, 0x212);
BOOT_HDR_AT(pm_entry_address, 0x214);
BOOT_HDR_AT(initrd_addr_lo, 0x218);
BOOT_HDR_AT(initrd_bytes_lo, 0x21c);
BOOT_HDR_AT(obsolete_hook, 0x220);
BOOT_HDR_AT(setup_heap_limit, 0x224);
BOOT_HDR_AT(loader_rev_extra, 0x226);
BOOT_HDR_AT(loader_kind_extra, 0x227);
BOOT_HDR_AT(cmdline_addr_lo, 0x228);
BOOT_HDR_AT(initrd_ceiling, 0x22c);
BOOT_HDR_AT(load_alignment, 0x230);
BOOT_HDR_AT(can_relocate, 0x234);
BOOT_HDR_AT(min_align_shift, 0x235);
BOOT_HDR_AT(capability_flags, 0x236);
BOOT_HDR_AT(cmdline_limit, 0x238);
BOOT_HDR_AT(platform_kind, 0x23c);
BOOT_HDR_AT(platform_data, 0x240);
BOOT_HDR_AT(payload_start, 0x248);
BOOT_HDR_AT(payload_bytes, 0x24c);
BOOT_HDR_AT(record_chain, 0x250);
BOOT_HDR_AT(preferred_base, 0x258);
BOOT_HDR_AT(boot_footprint, 0x260);
BOOT_HDR_AT(fw_handover_entry, 0x264);
BOOT_HDR_AT(info_block_offset, 0x268);
#undef BOOT_HDR_AT

// loader_header.boot_state_flags bits.
inline constexpr u8 boot_state_pm_code_high = 1u << 0;
inline constexpr u8 boot_state_placement_randomised = 1u << 1;
// Clear in the value the image is built with, since header_boot_state_flags contains bit 0 alone.
inline constexpr u8 boot_state_heap_limit_valid = 1u << 7;

// loader_header.capability_flags bits.
inline constexpr u16 capability_has_entry64 = 1u << 0;
inline constexpr u16 capability_loads_above_4g = 1u << 1;
inline constexpr u16 capability_has_handover32 = 1u << 2;
inline constexpr u16 capability_has_handover64 = 1u << 3;
inline constexpr u16 capability_fw_reentry_ok = 1u << 4;
inline constexpr u16 capability_paging5_ok = 1u << 5;
inline constexpr u16 capability_paging5_on = 1u << 6;
inline constexpr u16 capability_mem_encrypt_req = 1u << 7;

// The values the image file is built with, for the fields that do not
// depend on the kernel it carries (the image build computes the others).
inline constexpr u8 header_boot_state_flags = boot_state_pm_code_high;
// Bits 0 to 6, the capabilities above except capability_mem_encrypt_req, which is bit 7. It is a
// literal, so a newly added capability constant does not enter it by itself.
inline constexpr u16 header_capability_flags = 0x007f;
// Major version in the high byte and minor in the low one: 0x020f is 2.15.
inline constexpr u16 header_protocol_version = 0x020f;
// Stored little-endian, so the file has byte 0x55 at 0x1fe and 0xaa at 0x1ff.
inline constexpr u16 header_boot_sector_magic = 0xaa55;
// 2047 characters without the terminating zero, so a buffer for the longest command line needs
// 2048 bytes.
inline constexpr u32 header_cmdline_limit = 0x7ff;
inline constexpr u32 header_load_alignment = static_cast<u32>(kernel_alignment);
// The exponent of the alignment in the line above, derived from the same constant so the two
// cannot disagree. An alignment of 0x200000 would give a shift of 21.
inline constexpr u8 header_min_align_shift = static_cast<u8>(x86::bit_index(kernel_alignment));
inline constexpr u32 header_pm_entry_address = 0x100000;
// An inclusive limit: the last byte an initrd may occupy, one below 2 GiB.
inline constexpr u32 header_initrd_ceiling = 0x7fffffff;
inline constexpr u16 header_setup_span_bytes = 0x8000;
inline constexpr u16 header_setup_heap_limit = 0x5c20;
// A real-mode segment, so the address is 16 times this value: 0x10000.
inline constexpr u16 header_legacy_load_segment = 0x1000;
inline constexpr u64 header_preferred_base = kernel_link_address;
inline constexpr u16 legacy_cmdline_magic = 0xA33F;

// These capacities must equal the array lengths in handoff_block, which are written there as plain
// numbers. block_e820_count clamps to e820_map_capacity, so a value above 128 would let readers
// run past the map.
inline constexpr int e820_map_capacity = 128;
inline constexpr int edd_drive_capacity = 6;
inline constexpr int mbr_id_capacity = 16;

// Exactly one 4 KiB page with each field at a fixed offset. Reserved fields fill the gaps, so a
// field that grows must take its bytes from a neighbouring reserved area, or the checks below stop
// the build.
struct __attribute__((packed)) handoff_block {
  display_info display;              // 0x000
  // Like the other kept_area fields, raw bytes to which this header gives no structure.
  u8 kept_area_a[20];                // 0x040
  u8 reserved_054[4];                // 0x054
  u8 kept_area_b[8];                 // 0x058
  u32 gsic_regs[4];                  // 0x060
  // Held in one piece, so unlike the initrd and command-line addresses it needs no joining of
  // halves.
  u64 rsdp_phys;                     // 0x070
  u8 reserved_078[8];                // 0x078
  u8 kept_area_c[16];                // 0x080
  u8 kept_area_d[16];                // 0x090
  u8 kept_area_e[16];                // 0x0a0
  u8 kept_area_f[16];                // 0x0b0
  // Must be set along with the low half in header_copy, and be zero for an address below 4 GiB. A
  // stale 1 here with a low half of 0x2000000 would give 0x102000000.
  u32 initrd_addr_hi;                // 0x0c0
  u32 initrd_bytes_hi;               // 0x0c4
  u32 cmdline_addr_hi;               // 0x0c8
  u8 reserved_0cc[0x70];             // 0x0cc
  u32 cc_blob_phys;                  // 0x13c
  u8 edid[128];                      // 0x140
  uefi_handoff_info uefi;            // 0x1c0
  u32 high_mem_kib;                  // 0x1e0
  u32 entry_scratch;                 // 0x1e4
  // One byte can claim up to 255 entries while the map has room for 128, so read it through
  // block_e820_count.
  u8 e820_used;                      // 0x1e8
  // Has no clamping helper here. Bound it by edd_drive_capacity before indexing edd_drives, and
  // likewise mbr_id_count by mbr_id_capacity.
  u8 edd_used;                       // 0x1e9
  u8 mbr_id_count;                   // 0x1ea
  u8 keyboard_shift_state;           // 0x1eb
  u8 uefi_sb_state;                  // 0x1ec
  u8 reserved_1ed[2];                // 0x1ed
  u8 dirty_marker;                   // 0x1ef
  u8 reserved_1f0;                   // 0x1f0
  loader_header header_copy;         // 0x1f1
  u8 reserved_26c[0x24];             // 0x26c
  u32 mbr_disk_ids[16];              // 0x290
  // 128 entries of 20 bytes take 0xa00 bytes and end at 0xcd0. Entry 2, for example, starts at
  // 0x2d0 + 40 = 0x2f8.
  e820_range e820_map[128];          // 0x2d0
  u8 reserved_cd0[0x30];             // 0xcd0
  // Six records of 82 bytes take 0x1ec bytes and end at 0xeec.
  edd_drive_record edd_drives[6];    // 0xd00
  u8 reserved_eec[0x114];            // 0xeec
};
static_assert(sizeof(handoff_block) == 4096);
static_assert(offsetof(handoff_block, display) == 0x000);
static_assert(offsetof(handoff_block, kept_area_a) == 0x040);
static_assert(offsetof(handoff_block, kept_area_b) == 0x058);
static_assert(offsetof(handoff_block, gsic_regs) == 0x060);
static_assert(offsetof(handoff_block, rsdp_phys) == 0x070);
static_assert(offsetof(handoff_block, kept_area_c) == 0x080);
static_assert(offsetof(handoff_block, kept_area_d) == 0x090);
static_assert(offsetof(handoff_block, kept_area_e) == 0x0a0);
static_assert(offsetof(handoff_block, kept_area_f) == 0x0b0);
static_assert(offsetof(handoff_block, initrd_addr_hi) == 0x0c0);
static_assert(offsetof(handoff_block, initrd_bytes_hi) == 0x0c4);
static_assert(offsetof(handoff_block, cmdline_addr_hi) == 0x0c8);
static_assert(offsetof(handoff_block, cc_blob_phys) == 0x13c);
static_assert(offsetof(handoff_block, edid) == 0x140);
static_assert(offsetof(handoff_block, uefi) == 0x1c0);
static_assert(offsetof(handoff_block, high_mem_kib) == 0x1e0);
static_assert(offsetof(handoff_block, entry_scratch) == 0x1e4);
static_assert(offsetof(handoff_block, e820_used) == 0x1e8);
static_assert(offsetof(handoff_block, edd_used) == 0x1e9);
static_assert(offsetof(handoff_block, mbr_id_count) == 0x1ea);
static_assert(offsetof(handoff_block, keyboard_shift_state) == 0x1eb);
static_assert(offsetof(handoff_block, uefi_sb_state) == 0x1ec);
static_assert(offsetof(handoff_block, dirty_marker) == 0x1ef);
static_assert(offsetof(handoff_block, header_copy) == loader_header_offset);
static_assert(offsetof(handoff_block, mbr_disk_ids) == 0x290);
static_assert(offsetof(handoff_block, e820_map) == 0x2d0);
static_assert(offsetof(handoff_block, edd_drives) == 0xd00);
static_assert(offsetof(handoff_block, reserved_eec) == 0xeec);

// The block in use while the image runs.
extern handoff_block* current_handoff_block;

// The block's 64-bit values split into a low and a high half, each read as
// high << 32 | low and written as its two halves.
inline u64 compose_u64(u32 high, u32 low) { return (u64{high} << 32) | low; }
inline u32 low_half(u64 value) { return static_cast<u32>(value); }
inline u32 high_half(u64 value) { return static_cast<u32>(value >> 32); }

inline u64 block_cmdline_address(const handoff_block& b) {
  return compose_u64(b.cmdline_addr_hi, b.header_copy.cmdline_addr_lo);
}
inline void set_block_cmdline_address(handoff_block& b, u64 address) {
  b.header_copy.cmdline_addr_lo = low_half(address);
  b.cmdline_addr_hi = high_half(address);
}
inline u64 block_initrd_address(const handoff_block& b) {
  return compose_u64(b.initrd_addr_hi, b.header_copy.initrd_addr_lo);
}
inline void set_block_initrd_address(handoff_block& b, u64 address) {
  b.header_copy.initrd_addr_lo = low_half(address);
  b.initrd_addr_hi = high_half(address);
}
inline u64 block_initrd_bytes(const handoff_block& b) {
  return compose_u64(b.initrd_bytes_hi, b.header_copy.initrd_bytes_lo);
}
inline void set_block_initrd_bytes(handoff_block& b, u64 bytes) {
  b.header_copy.initrd_bytes_lo = low_half(bytes);
  b.initrd_bytes_hi = high_half(bytes);
}
inline u64 display_fb_base(const display_info& d) { return compose_u64(d.phys_base_hi, d.phys_base_lo); }
inline void set_display_fb_base(display_info& d, u64 base) {
  d.phys_base_lo = low_half(base);
  d.phys_base_hi = high_half(base);
}
inline u64 uefi_system_table_address(const uefi_handoff_info& u) {
  return compose_u64(u.system_table_hi, u.system_table_lo);
}
inline void set_uefi_system_table_address(uefi_handoff_info& u, u64 address) {
  u.system_table_lo = low_half(address);
  u.system_table_hi = high_half(address);
}
inline u64 uefi_memory_map_address(const uefi_handoff_info& u) {
  return compose_u64(u.memory_map_hi, u.memory_map_lo);
}
inline void set_uefi_memory_map_address(uefi_handoff_info& u, u64 address) {
  u.memory_map_lo = low_half(address);
  u.memory_map_hi = high_half(address);
}

// The firmware a UEFI front end booted on, as the loader tag it wrote says:
// "EL64" for 64-bit firmware, "EL32" for 32-bit firmware. Any other tag is a
// block that no UEFI front end filled in.
inline constexpr int firmware_kind_64bit = 0;
inline constexpr int firmware_kind_32bit = 1;
inline constexpr int firmware_kind_none = 2;
int uefi_firmware_kind(const uefi_handoff_info& u);
void set_uefi_loader_tag(uefi_handoff_info& u, bool firmware_64bit);

// The usable count of memory-map entries: a loader may write any byte here,
// and no reader looks beyond the 128 entries the block holds.
inline int block_e820_count(const handoff_block& b) {
  return b.e820_used > e820_map_capacity ? e820_map_capacity : b.e820_used;
}

}  // namespace boot
