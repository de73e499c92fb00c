#include "boot/decompressor/serial_options.h"

#include "boot/runtime/cmdline.h"
#include "boot/runtime/console.h"
#include "boot/runtime/string_lib.h"

namespace boot {

namespace {

// Register offsets from the UART's base port.
constexpr u16 uart_divisor_low = 0;   // DLL while DLAB is set
constexpr u16 uart_interrupts = 1;    // IER, or DLM while DLAB is set
constexpr u16 uart_divisor_high = 1;
constexpr u16 uart_fifo_control = 2;
constexpr u16 uart_line_control = 3;
constexpr u16 uart_modem_control = 4;

constexpr u8 line_8n1 = 0x03;
constexpr u8 line_divisor_latch = 0x80;
constexpr u8 modem_dtr_rts = 0x03;

constexpr int uart_clock_rate = 115200;
constexpr int default_rate = 9600;
constexpr int first_port = 0x3f8;
// Indexed by whether the unit digit after "ttyS" is '1'.
constexpr int ttys_ports[2] = {0x3f8, 0x2f8};

constexpr int earlyprintk_buffer_bytes = 32;
constexpr int console_buffer_bytes = 64;

// Only the low 16 bits of a port number reach the hardware, and the
// register offsets wrap with them.
u16 uart_register(int port, u16 offset) { return static_cast<u16>(static_cast<u16>(port) + offset); }

void uart_write(int port, u16 offset, u8 value) { port_access.write8(value, uart_register(port, offset)); }
u8 uart_read(int port, u16 offset) { return port_access.read8(uart_register(port, offset)); }

// A rate given on the command line: a 64-bit number of which only the low
// 32 bits count; none (or 0 in those bits) means the default.
int rate_from_number(u64 number) {
  u32 rate = static_cast<u32>(number);
  return rate == 0 ? default_rate : static_cast<int>(rate);
}

// The rate the UART is programmed for now, from its divisor latch.
int rate_from_divisor(int port) {
  u8 line = uart_read(port, uart_line_control);
  uart_write(port, uart_line_control, static_cast<u8>(line | line_divisor_latch));
  u32 low = uart_read(port, uart_divisor_low);
  u32 high = uart_read(port, uart_divisor_high);
  uart_write(port, uart_line_control, line);
  u32 divisor = high << 8 | low;
  if (divisor == 0) return default_rate;
  return static_cast<int>(u32{uart_clock_rate} / divisor);
}

// "earlyprintk": serial[,0x<port>|,ttyS<n>][,<rate>], ttyS<n>[,<rate>] or
// the same after a leading ','.
void setup_from_earlyprintk() {
  char value[earlyprintk_buffer_bytes];
  if (lookup_option_value("earlyprintk", value, earlyprintk_buffer_bytes) <= 0) return;

  int port = 0;
  int pos = 0;
  bool ttys_allowed = true;
  if (strncmp(value, "serial", 6) == 0) {
    port = first_port;
    if (value[6] != ',') {
      pos = 6;
    } else if (strncmp(value + 7, "0x", 2) == 0) {
      char* end;
      u32 number = static_cast<u32>(strtoull(value + 7, &end, 16));
      if (number == 0 || end == value + 7) {
        pos = 7;
      } else {
        port = static_cast<int>(number);
        pos = static_cast<int>(end - value);
      }
      ttys_allowed = false;
    } else {
      pos = 7;
    }
  } else {
    pos = value[0] == ',' ? 1 : 0;
  }

  if (ttys_allowed && strncmp(value + pos, "ttyS", 4) == 0) {
    port = ttys_ports[value[pos + 4] == '1' ? 1 : 0];
    pos += 4;
    // The unit digit, unless the value ends right after "ttyS".
    if (value[pos] != '\0') ++pos;
  }

  if (value[pos] == ',') ++pos;
  char* end;
  u64 number = strtoull(value + pos, &end, 0);
  int rate = end == value + pos ? default_rate : rate_from_number(number);

  if (port != 0) serial_port_init(port, rate);
}

// "console": uart8250,io,<port>[,<rate>...] or uart,io,<port>[,<rate>...].
// Without a rate the UART keeps the one it is programmed for.
void setup_from_console() {
  char value[console_buffer_bytes];
  if (lookup_option_value("console", value, console_buffer_bytes) <= 0) return;

  char* end;
  u64 number;
  if (strncmp(value, "uart8250,io,", 12) == 0) {
    number = strtoull(value + 12, &end, 0);
  } else if (strncmp(value, "uart,io,", 8) == 0) {
    number = strtoull(value + 8, &end, 0);
  } else {
    return;
  }
  int port = static_cast<int>(static_cast<u32>(number));
  if (port == 0) return;

  int rate;
  if (*end == ',') {
    rate = rate_from_number(strtoull(end + 1, nullptr, 0));
  } else {
    rate = rate_from_divisor(port);
  }
  serial_port_init(port, rate);
}

}  // namespace

void serial_port_init(int port, int rate) {
  uart_write(port, uart_line_control, line_8n1);
  uart_write(port, uart_interrupts, 0x00);
  uart_write(port, uart_fifo_control, 0x00);
  uart_write(port, uart_modem_control, modem_dtr_rts);

  // A rate above the clock rate gives divisor 0, which is programmed as it
  // is; a rate of 0 cannot be divided by and stands for the default.
  int divisor = uart_clock_rate / (rate == 0 ? default_rate : rate);

  u8 line = uart_read(port, uart_line_control);
  uart_write(port, uart_line_control, static_cast<u8>(line | line_divisor_latch));
  uart_write(port, uart_divisor_low, static_cast<u8>(divisor & 0xff));
  uart_write(port, uart_divisor_high, static_cast<u8>((divisor >> 8) & 0xff));
  uart_write(port, uart_line_control, static_cast<u8>(line & ~line_divisor_latch));

  serial_console_port = port;
}

void setup_serial_console() {
  setup_from_earlyprintk();
  if (serial_console_port == 0) setup_from_console();
}

}  // namespace boot
