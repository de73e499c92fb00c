// The PC platform's fixed places in the first MiB, which a BIOS machine
// (and a firmware that keeps its compatibility areas) puts at the same
// physical addresses on every machine: the BIOS data area words the boot
// code reads, the extended BIOS data area's window, the BIOS read-only area
// and the VGA text buffers with their CRT controllers.
//
// The bytes themselves are reached through low_memory() (phys_memory.h).
#pragma once

#include "boot/runtime/base.h"

namespace boot::pc {

// The end of the first MiB: real-mode memory, the BIOS areas and the legacy
// video and option-ROM windows all lie below it.
inline constexpr u64 low_memory_end = 0x100000;

// The BIOS data area and two of its words: the real-mode segment of the
// extended BIOS data area, and the size of base memory in KiB.
inline constexpr u64 bios_data_area = 0x400;
inline constexpr u64 bda_ebda_segment = 0x40e;
inline constexpr u64 bda_base_memory_kib = 0x413;

// The address of a real-mode segment.
constexpr u64 segment_address(u16 segment) { return u64{segment} * 16; }

// The BIOS read-only area, up to the end of the first MiB.
inline constexpr u64 bios_rom_start = 0xe0000;
inline constexpr u64 bios_rom_end = low_memory_end;

// The VGA text buffers and the index ports of their CRT controllers, for
// colour and monochrome text modes.
inline constexpr u64 vga_text_colour = 0xb8000;
inline constexpr u64 vga_text_monochrome = 0xb0000;
inline constexpr u16 crtc_index_colour = 0x3d4;
inline constexpr u16 crtc_index_monochrome = 0x3b4;

static_assert(bda_ebda_segment > bios_data_area && bda_base_memory_kib > bios_data_area);
static_assert(bios_rom_start < bios_rom_end && vga_text_colour < bios_rom_start);

}  // namespace boot::pc
