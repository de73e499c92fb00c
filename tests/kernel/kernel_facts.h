// What the test kernel's parts share. kernel_main.cpp holds the entry side
// (the COM1 output, the failure exit, the checks of where a handed-over
// range lies, the facts of the block itself and the order they are printed
// in); each report_*.cpp reports one capability of what the kernel was
// handed, through these.
#pragma once

#include "boot/runtime/base.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/records.h"
#include "tests/kernel/entry_state.h"

extern "C" {
// What the entry code recorded on the way in (entry.S).
extern boot::test_kernel::entry_state kernel_entry_state;

// There is no C library: kernel_main.cpp defines these, for the compiler
// and for reading fields that lie unaligned.
void* memset(void* destination, int value, size_t count);
void* memcpy(void* destination, const void* source, size_t count);
}

namespace boot::test_kernel {

// The longest command line read: at most this many bytes before the NUL.
constexpr u32 cmdline_max = 2047;

// key=value lines on COM1 (kernel_main.cpp).
void put_char(char c);
void put_text(const char* text);
void put_hex(u64 value);
void put_hex_digits(u64 value, int digits);
void put_decimal(u64 value);
void put_fact(const char* key, u64 value);

// "result=fail <reason>" and the failure exit.
[[noreturn]] void fail(const char* reason);

// Whether [address, address + bytes) can be read where it lies.
bool reachable(u64 address, u64 bytes);
// Whether [address, address + bytes) meets the memory the kernel occupies
// while it runs.
bool in_run_area(u64 address, u64 bytes);

u64 fnv1a64(const u8* bytes, u64 count);

// report_uefi.cpp: the UEFI hand-over, the system table, its memory map and
// configuration tables; what the front end left through those tables.
void print_uefi(const handoff_block& block);
void print_initrd_location(const handoff_block& block);
void print_event_log(const handoff_block& block);
void print_boot_seed(const handoff_block& block);

// report_pci.cpp: PCI configuration space, and one option ROM record of the
// chain (the record at `address`).
void print_pci_devices();
void print_pci_rom_record(u64 address, const handoff_record& record);

// report_display.cpp: the display facts, and the pattern drawn into the
// framebuffer (with its EDID, channel facts and the hold).
void print_display(const display_info& d);
void draw_display_pattern(const display_info& d);

}  // namespace boot::test_kernel
