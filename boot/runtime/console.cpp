#include "boot/runtime/console.h"

#include "boot/runtime/handoff.h"
#include "boot/runtime/machine.h"
#include "boot/runtime/string_lib.h"

namespace boot {

// Directly above the boot stack; filled by install_native_port_access.
// One of the words above the boot stack: no more than word alignment.
alignas(8) BOOT_STACK_WORD port_access_table port_access;

int serial_console_port = 0;
BOOT_INIT_DATA int text_screen_columns = 0;
BOOT_INIT_DATA int text_screen_rows = 0;
u8* text_screen_buffer = nullptr;
int crtc_index_port = 0;

u8 cpu_port_read8(u16 port) { return hw::port_in8(port); }
void cpu_port_write8(u8 value, u16 port) { hw::port_out8(port, value); }
void cpu_port_write16(u16 value, u16 port) { hw::port_out16(port, value); }

void install_native_port_access() {
  port_access.read8 = cpu_port_read8;
  port_access.write8 = cpu_port_write8;
  port_access.write16 = cpu_port_write16;
}

namespace {

constexpr u16 uart_line_status = 5;
constexpr u8 uart_transmitter_empty = 0x20;
constexpr int uart_poll_limit = 65535;

constexpr u8 crtc_cursor_high = 14;
constexpr u8 crtc_cursor_low = 15;

// Until an entry path has installed the port operations there is nothing to
// print through: the console stays silent rather than call a null slot.
bool console_ports_ready() { return port_access.read8 != nullptr && port_access.write8 != nullptr; }

struct screen_extent {
  int columns;
  int rows;
};

// The screen as far as it fits into the text window. The sizes come from the
// loader, so they are trusted no further than the window they must address.
bool text_screen_extent(screen_extent* extent) {
  int columns = text_screen_columns;
  int rows = text_screen_rows;
  if (columns <= 0 || rows <= 0) return false;
  if (columns > text_window_bytes / 2) columns = text_window_bytes / 2;
  int max_rows = text_window_bytes / (2 * columns);
  if (rows > max_rows) rows = max_rows;
  extent->columns = columns;
  extent->rows = rows;
  return true;
}

void scroll_screen(const screen_extent& screen) {
  u64 row_bytes = u64(screen.columns) * 2;
  u64 moved = u64(screen.rows - 1) * row_bytes;
  memmove(text_screen_buffer, text_screen_buffer + row_bytes, moved);
  u8* last_row = text_screen_buffer + moved;
  for (int x = 0; x < screen.columns; ++x) last_row[2 * x] = ' ';
}

void write_to_screen(const char* text, const screen_extent& screen) {
  display_info& display = current_handoff_block->display;
  int x = display.cursor_col;
  int y = display.cursor_row;
  // A loader may hand over a cursor outside the screen it describes.
  if (x >= screen.columns) x = screen.columns - 1;
  if (y >= screen.rows) y = screen.rows - 1;

  for (const char* p = text; *p != '\0'; ++p) {
    bool new_line = true;
    if (*p != '\n') {
      text_screen_buffer[2 * (u64(y) * u64(screen.columns) + u64(x))] = static_cast<u8>(*p);
      new_line = ++x == screen.columns;
    }
    if (new_line) {
      if (y + 1 < screen.rows)
        ++y;
      else
        scroll_screen(screen);
      x = 0;
    }
  }

  display.cursor_col = static_cast<u8>(x);
  display.cursor_row = static_cast<u8>(y);

  u32 position = u32(y) * u32(screen.columns) + u32(x);
  u16 index_port = static_cast<u16>(crtc_index_port);
  u16 data_port = static_cast<u16>(index_port + 1);
  port_access.write8(crtc_cursor_high, index_port);
  port_access.write8(static_cast<u8>(position >> 8), data_port);
  port_access.write8(crtc_cursor_low, index_port);
  port_access.write8(static_cast<u8>(position & 0xff), data_port);
}

}  // namespace

void serial_write_byte(u8 byte) {
  if (!console_ports_ready()) return;
  u16 base = static_cast<u16>(serial_console_port);
  for (int poll = 0; poll < uart_poll_limit; ++poll) {
    if (port_access.read8(static_cast<u16>(base + uart_line_status)) & uart_transmitter_empty) break;
    if (poll + 1 < uart_poll_limit) hw::pause();
  }
  // Written even when the UART never reported room: a lost byte is better
  // than a console that stops for good.
  port_access.write8(byte, base);
}

void text_screen_scroll() {
  screen_extent screen;
  if (text_screen_extent(&screen)) scroll_screen(screen);
}

void console_write_string(const char* text) {
  if (!console_ports_ready()) return;

  if (serial_console_port != 0) {
    for (const char* p = text; *p != '\0'; ++p) {
      if (*p == '\n') serial_write_byte('\r');
      serial_write_byte(static_cast<u8>(*p));
    }
  }

  // Without a block there is no cursor to start from, so no screen either.
  screen_extent screen;
  if (current_handoff_block != nullptr && text_screen_extent(&screen)) write_to_screen(text, screen);
}

void console_write_number(u64 value, int base, int min_digits) {
  constexpr int capacity = 79;
  char buffer[capacity + 1];
  if (min_digits > capacity) min_digits = capacity;
  int start = capacity;
  buffer[capacity] = '\0';
  u64 divisor = static_cast<u64>(base);
  bool more;
  do {
    u64 digit = value % divisor;
    more = value >= divisor;
    value /= divisor;
    buffer[--start] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + (digit - 10));
  } while (more || capacity - start < min_digits);
  console_write_string(buffer + start);
}

void console_write_hex64(u64 value) { console_write_number(value, 16, 16); }

void console_write_decimal(u64 value) { console_write_number(value, 10, 1); }

void print_warning(const char* message) {
  console_write_string("\n\n");
  console_write_string(message);
  console_write_string("\n\n");
}

void halt_with_message(const char* message) {
  print_warning(message);
  console_write_string(" -- System halted");
  hw::halt_forever();
}

}  // namespace boot
