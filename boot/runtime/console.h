// The boot console: port access table, serial UART and VGA text screen
// output, and the two framing routines print_warning and halt_with_message.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

struct port_access_table {
  u8 (*read8)(u16 port);
  void (*write8)(u8 value, u16 port);
  void (*write16)(u16 value, u16 port);
};
static_assert(sizeof(port_access_table) == 24);
static_assert(offsetof(port_access_table, read8) == 0);
static_assert(offsetof(port_access_table, write8) == 8);
static_assert(offsetof(port_access_table, write16) == 16);

// The one instance. It sits in the zero-initialised area, so its slots are
// filled at run time by every entry path (install_native_port_access) before
// the first print; until then a null slot means "no console".
extern port_access_table port_access;

u8 cpu_port_read8(u16 port);
void cpu_port_write8(u8 value, u16 port);
void cpu_port_write16(u16 value, u16 port);

// Stores the processor's own port operations into port_access.
void install_native_port_access();

// Console state. 0 means off for each output.
extern int serial_console_port;
extern int text_screen_columns;
extern int text_screen_rows;
extern u8* text_screen_buffer;
extern int crtc_index_port;

// Bytes of the VGA text window that text_screen_buffer may address: the
// screen is bounded to it whatever size the loader reported.
inline constexpr int text_window_bytes = 0x8000;

void serial_write_byte(u8 byte);
void text_screen_scroll();
void console_write_string(const char* text);
void console_write_number(u64 value, int base, int min_digits);
void console_write_hex64(u64 value);
void console_write_decimal(u64 value);

void print_warning(const char* message);
[[noreturn]] void halt_with_message(const char* message);

}  // namespace boot
