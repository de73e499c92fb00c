// COM1 and the debug-exit port for the freestanding programs that run inside
// QEMU (test kernel, test loader, loader probe image, EFI test loaders),
// written once. No library: these compile in any of the programs' builds,
// 32-bit or 64-bit, freestanding or as an EFI application.
#pragma once

#include "boot/runtime/base.h"
#include "tests/support/fixture_ports.h"

namespace boot::fixture_serial {

inline constexpr u16 com1 = 0x3f8;
inline constexpr u16 line_status = com1 + 5;
inline constexpr u8 transmitter_empty_bit = 0x20;
// QEMU's isa-debug-exit: a byte written here ends QEMU with (byte << 1) | 1.
inline constexpr u16 debug_exit_port = 0xf4;

// 115200 8N1, no interrupts, FIFOs on and cleared, DTR and RTS.
inline void init() {
  fixture_ports::out8(com1 + 1, 0x00);  // no interrupts
  fixture_ports::out8(com1 + 3, 0x80);  // divisor latch
  fixture_ports::out8(com1 + 0, 0x01);  // 115200
  fixture_ports::out8(com1 + 1, 0x00);
  fixture_ports::out8(com1 + 3, 0x03);  // 8N1
  fixture_ports::out8(com1 + 2, 0xc7);  // FIFOs on and cleared
  fixture_ports::out8(com1 + 4, 0x03);  // DTR, RTS
}

inline bool transmitter_empty() { return (fixture_ports::in8(line_status) & transmitter_empty_bit) != 0; }

// Sends `c` once the transmitter is empty, or after `polls` reads of the
// line status in any case, so that a missing UART does not hang the program.
inline void put(char c, u32 polls) {
  for (u32 n = 0; n < polls && !transmitter_empty(); ++n) {
  }
  fixture_ports::out8(com1, static_cast<u8>(c));
}

// Sends `c` once the transmitter is empty, however long that takes.
inline void put(char c) {
  while (!transmitter_empty()) {
  }
  fixture_ports::out8(com1, static_cast<u8>(c));
}

// Ends QEMU with `code`; halts should the port not end it.
[[noreturn]] inline void exit_qemu(u8 code) {
  fixture_ports::out8(debug_exit_port, code);
  for (;;) asm volatile("cli; hlt");
}

}  // namespace boot::fixture_serial
