/* What the 32-bit SEV code (sev_head32.S) takes from the C++ side, as
 * definitions the assembler can read: the SEV MSRs, the #VC vector, the
 * CPUID exit code and the GHCB MSR protocol requests it uses. sev.cpp, by
 * including this header, checks each against its C++ home (x86_arch.h,
 * ghcb.h).
 */
#pragma once

#define MSR_GHCB		0xc0010130
#define MSR_SEV_STATUS		0xc0010131
#define VC_VECTOR		29
#define EXIT_CODE_CPUID		0x72
#define GHCB_CPUID_REQUEST	0x004
#define GHCB_CPUID_RESPONSE	0x005
#define GHCB_TERMINATE_GENERAL	0x100	/* Termination Request, set 0, code 0 */

#if !defined(__ASSEMBLER__)
#include "boot/confidential/ghcb.h"
#include "boot/runtime/x86_arch.h"

namespace boot {
static_assert(MSR_GHCB == x86::msr::ghcb && MSR_SEV_STATUS == x86::msr::sev_status);
static_assert(VC_VECTOR == x86::vector::vmm_communication);
static_assert(EXIT_CODE_CPUID == sev_exit_cpuid);
static_assert(GHCB_CPUID_REQUEST == ghcb_msr_cpuid_request && GHCB_CPUID_RESPONSE == ghcb_msr_cpuid_reply);
static_assert(GHCB_TERMINATE_GENERAL == (ghcb_msr_terminate_request | u64{term_set_general} << 12));
}  // namespace boot
#endif
