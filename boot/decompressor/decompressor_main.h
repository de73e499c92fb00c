// The main routine of the direct-boot road, and the entry code's calls into
// C++.
//
// decompressor_main runs in the moved image, once the full boot exception
// table and the identity map are in force: it sets up the console, port
// access and heap, chooses where the kernel goes, checks the choice, accepts
// guest memory when needed, unpacks and relocates the kernel, takes the
// exception table down and returns the kernel's entry address. Every
// failure halts with a message.
#pragma once

#include "boot/runtime/base.h"
#include "boot/runtime/handoff.h"

namespace boot {

// Kernel area the direct road reserves: the larger of the unpacked size and
// the run size, in whole 2 MiB.
u64 kernel_area_size();

// `output`: the image's load address rounded up to the load alignment, at
// least 16 MiB. Returns the kernel's entry address.
u64 decompressor_main(handoff_block* block, u64 output);

// The highest address the heap area may start below (the last check
// before the unpack).
inline constexpr u64 heap_area_address_limit = u64{1} << 46;

// The entry code's calls (C names for the assembly). They only forward.
extern "C" {
void head64_install_ports();
void head64_install_early_idt();
void head64_prepare_guest(handoff_block* block);
void head64_install_boot_idt();
void head64_prepare_identity_map(handoff_block* block);
u64 head64_decompressor_main(handoff_block* block, u64 output);
}

}  // namespace boot
