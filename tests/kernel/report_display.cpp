// The test kernel's report of the display: the facts the loader described,
// the EDID, and a known pattern drawn into the framebuffer for the harness
// to compare with a screenshot, held on the screen on request.
#include "tests/kernel/kernel_facts.h"
#include "tests/support/fixture_ports.h"

namespace boot::test_kernel {

// The display the loader described; the fields keep their block names.
void print_display(const display_info& d) {
  put_fact("display_kind", d.display_kind);
  put_fact("display_x_resolution", d.x_resolution);
  put_fact("display_y_resolution", d.y_resolution);
  put_fact("display_bits_per_pixel", d.bits_per_pixel);
  put_fact("display_bytes_per_scan_line", d.bytes_per_scan_line);
  put_fact("display_phys_base", display_fb_base(d));
  put_fact("display_fb_memory", d.fb_memory);
  put_fact("display_fb_flags", d.fb_flags);
}

namespace {

using fixture_ports::in8;

// ---- The framebuffer pattern ----
// The harness recomputes the pattern from the reported geometry and compares
// it with a screenshot and with the memory at the reported base.

// Larger than any framebuffer a test machine offers: a bigger size is a
// broken description, not a screen.
constexpr u64 display_pattern_limit = 256ull << 20;
// With this word on the command line the kernel holds the pattern on the
// screen for the harness's screenshot until a key reaches the keyboard
// controller (the harness sends one once it has the picture), for at most
// about this many TSC ticks (some seconds at any rate QEMU lets the counter
// run), and then goes on as before.
constexpr const char* display_hold_word = "test-hold-display";
constexpr u64 display_hold_ticks = 1ull << 35;
constexpr u64 display_hold_spins = 1ull << 32;
// The keyboard controller: its status port, whose bit 0 says a byte waits
// in the data port. Bytes left from before are dropped first (a bounded
// number: a controller that never empties is no keyboard).
constexpr u16 keyboard_data_port = 0x60;
constexpr u16 keyboard_status_port = 0x64;
constexpr u8 keyboard_output_full = 0x01;
constexpr int keyboard_drain_limit = 64;

struct pattern_colour {
  u8 red;
  u8 green;
  u8 blue;
};

// Every pixel its own colour on screens up to 4096 x 4096: red holds the
// column's low eight bits and green the row's, blue the high four bits of
// each (the column's below the row's). A swapped channel, a wrong line
// length or a wrong base each show.
pattern_colour display_pattern_colour(u32 x, u32 y) {
  return {static_cast<u8>(x), static_cast<u8>(y), static_cast<u8>(((x >> 8) & 0xf) | (((y >> 8) & 0xf) << 4))};
}

// An 8-bit level placed in a channel of `size` bits at `position`.
u32 channel_bits(u8 level, u8 size, u8 position) {
  if (size == 0) return 0;
  const u32 value = size >= 8 ? u32{level} << (size - 8) : u32{level} >> (8 - size);
  return value << position;
}

bool channel_fits(u8 size, u8 position) { return size <= 16 && u32{size} + position <= 32; }

// Whether the command line the block carries holds `word` as a word of
// its own (bounded by the command-line limit and the kernel's reach).
bool cmdline_has_word(const handoff_block& block, const char* word) {
  const u64 address = block_cmdline_address(block);
  if (address == 0) return false;
  u32 at = 0;         // bytes of `word` matched so far in the current word
  bool whole = true;  // the current word matched from its start
  for (u32 i = 0; i <= cmdline_max; ++i) {
    if (!reachable(address + i, 1)) return false;
    const char c = i == cmdline_max ? '\0' : *phys_to_ptr<const char>(address + i);
    if (c == '\0' || c == ' ') {
      if (whole && word[at] == '\0') return true;
      if (c == '\0') return false;
      at = 0;
      whole = true;
    } else if (whole && word[at] == c) {
      ++at;
    } else {
      whole = false;
    }
  }
  return false;
}

u64 read_tsc() {
  u32 low, high;
  asm volatile("rdtsc" : "=a"(low), "=d"(high));
  return (u64{high} << 32) | low;
}

bool keyboard_byte_waiting() { return (in8(keyboard_status_port) & keyboard_output_full) != 0; }

// The reason the hold ended: "key" or "time".
const char* hold_display() {
  for (int i = 0; i < keyboard_drain_limit && keyboard_byte_waiting(); ++i) in8(keyboard_data_port);
  const u64 start = read_tsc();
  for (u64 spins = 0; spins < display_hold_spins && read_tsc() - start < display_hold_ticks; ++spins) {
    if (keyboard_byte_waiting()) {
      in8(keyboard_data_port);
      return "key";
    }
    asm volatile("pause");
  }
  return "time";
}

// Why the framebuffer cannot take the pattern, or nullptr when it can.
const char* display_pattern_refusal(const display_info& d) {
  if (d.display_kind != display_kind_uefi_gop) return "no-framebuffer";
  if ((d.fb_flags & display_fb_linear) == 0) return "not-linear";
  if (d.bits_per_pixel != 32) return "unsupported-depth";
  if (!channel_fits(d.red_mask_size, d.red_field_pos) || !channel_fits(d.green_mask_size, d.green_field_pos) ||
      !channel_fits(d.blue_mask_size, d.blue_field_pos) || d.red_mask_size == 0 || d.green_mask_size == 0 ||
      d.blue_mask_size == 0)
    return "unsupported-channels";
  const u64 base = display_fb_base(d);
  const u64 line = d.bytes_per_scan_line;
  const u64 bytes = line * d.y_resolution;
  if (d.x_resolution == 0 || d.y_resolution == 0 || line < u64{d.x_resolution} * 4 || line % 4 != 0 ||
      base == 0 || base % 4 != 0)
    return "bad-geometry";
  if (bytes > d.fb_memory) return "beyond-fb-memory";
  if (bytes > display_pattern_limit) return "too-large";
  if (!reachable(base, bytes)) return "unreachable";
  if (in_run_area(base, bytes)) return "in-run-area";
  const u64 block = kernel_entry_state.block;
  if (base < block + sizeof(handoff_block) && block < base + bytes) return "meets-block";
  return nullptr;
}

// The display's EDID as the block carries it, in hexadecimal.
void print_display_edid(const handoff_block& block) {
  put_text("display_edid=");
  for (u8 byte : block.edid) put_hex_digits(byte, 2);
  put_char('\n');
}

// display_<channel>_mask_size and display_<channel>_field_pos.
void put_channel_facts(const char* channel, u8 size, u8 position) {
  put_text("display_");
  put_text(channel);
  put_text("_mask_size=");
  put_hex(size);
  put_text("\ndisplay_");
  put_text(channel);
  put_text("_field_pos=");
  put_hex(position);
  put_char('\n');
}

}  // namespace

// Draws a known pattern into the framebuffer the block describes, for the
// harness to compare with a screenshot.
void draw_display_pattern(const display_info& d) {
  const handoff_block& block = *phys_to_ptr<const handoff_block>(kernel_entry_state.block);
  print_display_edid(block);
  put_channel_facts("red", d.red_mask_size, d.red_field_pos);
  put_channel_facts("green", d.green_mask_size, d.green_field_pos);
  put_channel_facts("blue", d.blue_mask_size, d.blue_field_pos);
  put_channel_facts("rsvd", d.rsvd_mask_size, d.rsvd_field_pos);
  const char* refusal = display_pattern_refusal(d);
  put_text("display_pattern=");
  put_text(refusal != nullptr ? refusal : "drawn");
  put_char('\n');
  if (refusal == nullptr) {
    const u64 base = display_fb_base(d);
    for (u32 y = 0; y < d.y_resolution; ++y) {
      volatile u32* row = phys_to_ptr<u32>(base + u64{y} * d.bytes_per_scan_line);
      for (u32 x = 0; x < d.x_resolution; ++x) {
        const pattern_colour c = display_pattern_colour(x, y);
        row[x] = channel_bits(c.red, d.red_mask_size, d.red_field_pos) |
                 channel_bits(c.green, d.green_mask_size, d.green_field_pos) |
                 channel_bits(c.blue, d.blue_mask_size, d.blue_field_pos);
      }
    }
  }
  // Held with or without a pattern: the screen shows what it shows.
  if (cmdline_has_word(block, display_hold_word)) {
    put_text("display_hold=on\n");
    const char* end = hold_display();
    put_text("display_hold_end=");
    put_text(end);
    put_char('\n');
  }
}

}  // namespace boot::test_kernel
