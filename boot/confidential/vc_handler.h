// #VC handling through the GHCB: the #VC handler of the full boot exception
// table, installed only when SEV-ES is active.
//
// In an SEV-ES or SEV-SNP guest the hypervisor cannot see the guest's
// registers, so an intercepted instruction raises #VC (vector 29) in the
// guest with the intercept's exit code, and the guest carries the
// instruction out itself by asking the hypervisor through the GHCB. The
// handler emulates exactly port I/O (IN, OUT, INS, OUTS, with or without
// REP), CPUID, RDTSC and RDTSCP; everything else, and every failure on the
// way, ends the guest with the general termination reason (0, 0). Without
// SEV-ES the processor raises no #VC and the handler is not even installed.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

struct boot_trap_frame;

// Port I/O information word of an IOIO request (SW_EXITINFO1).
inline constexpr u64 ioio_input = u64{1} << 0;
inline constexpr u64 ioio_string = u64{1} << 2;
inline constexpr u64 ioio_rep = u64{1} << 3;
inline constexpr u64 ioio_data_8 = 0x10;
inline constexpr u64 ioio_data_16 = 0x20;
inline constexpr u64 ioio_data_32 = 0x40;
inline constexpr u64 ioio_addr_16 = 0x80;
inline constexpr u64 ioio_addr_32 = 0x100;
inline constexpr u64 ioio_addr_64 = 0x200;
inline constexpr u64 ioio_segment_ds = u64{3} << 10;
inline constexpr int ioio_port_shift = 16;

// #VC handler of the full exception table (entered from vc_entry_stub with
// the saved registers and the exit code). Returns with the registers and rip
// of the frame updated (rip unchanged while a REP string instruction still
// has elements to move), or ends the guest.
void handle_vc_ghcb(boot_trap_frame* frame, u64 exit_code);

}  // namespace boot
