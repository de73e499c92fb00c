// Byte and doubleword port I/O for the freestanding boot fixtures (test
// kernel, test loader, loader probe image, EFI test loaders), written once.
// No library: these compile in any of the fixtures' builds, 32-bit or 64-bit.
#pragma once

#include "boot/runtime/base.h"

namespace boot::fixture_ports {

inline void out8(u16 port, u8 value) {
  asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

inline u8 in8(u16 port) {
  u8 value;
  asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}

inline void out32(u16 port, u32 value) {
  asm volatile("outl %0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

inline u32 in32(u16 port) {
  u32 value;
  asm volatile("inl %w1, %0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}

}  // namespace boot::fixture_ports
