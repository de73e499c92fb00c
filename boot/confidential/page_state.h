// SEV-SNP page validation and page-state changes.
//
// In an SEV-SNP guest every 4 KiB page is private (encrypted, validated by
// the guest) or shared with the hypervisor. Changing a page takes two steps
// in a fixed order: a page-state request to the hypervisor (GHCB MSR
// protocol), which updates the platform's reverse map, and PVALIDATE by the
// guest. A shared page is invalidated before the request, a private one
// validated after it. A guest below VMPL 0 cannot execute PVALIDATE and asks
// its SVSM through the SVSM calling area instead.
//
// Without SEV-SNP (sev_status_word bit 2 clear) pages have no such state:
// snp_page_to_private and snp_page_to_shared do nothing, and nothing here
// writes an MSR or validates a page. Every failure ends the guest without a
// message: PVALIDATE or SVSM failure (1, 2), page-state change refused
// (1, 1).
#pragma once

#include "boot/runtime/base.h"
#include "boot/runtime/x86_arch.h"
#include "boot/runtime/errors.h"

namespace boot {


// SVSM call identifiers (protocol << 32 | call) and results.
inline constexpr u64 svsm_core_pvalidate = 1;
inline constexpr u64 svsm_result_incomplete = 0x80000000;
inline constexpr u64 svsm_result_busy = 0x80000007;

// Offsets in the SVSM calling area.
inline constexpr u32 svsm_caa_pending = 0;
inline constexpr u32 svsm_caa_request = 8;         // u16 entry count, u16 next
inline constexpr u32 svsm_caa_request_entry = 0x10;  // first u64 entry

// The registers of one SVSM call and what came back.
struct svsm_call_args {
  u8* caa;
  u64 rax, rcx, rdx, r8, r9;
  u64 rax_out, rcx_out, rdx_out, r8_out, r9_out;
};
static_assert(sizeof(svsm_call_args) == 11 * 8);
static_assert(offsetof(svsm_call_args, rax) == 8);
static_assert(offsetof(svsm_call_args, r9) == 0x28);
static_assert(offsetof(svsm_call_args, rax_out) == 0x30);
static_assert(offsetof(svsm_call_args, r9_out) == 0x50);

inline constexpr u32 page_state_private = 1;
inline constexpr u32 page_state_shared = 2;

struct page_state_request {
  u32 operation;  // 1 = make private, 2 = make shared
  u64 caa_pointer;
  u64 caa_physical;
};

// Address of the SVSM calling area (pointer and physical address alike: the
// identity map), 0 when there is none.
extern u64 svsm_caa_address;
// The VMPL the guest runs at: 0 = PVALIDATE directly; any other value =
// through the SVSM; 0xff = an SVSM found through MSR 0xc001f000, level not
// read.
extern u8 snp_vmpl;
// 1 once snp_active found SEV-SNP active.
extern u8 snp_active_cache;

// One SVSM call through the GHCB MSR protocol (Run VMPL 0): 0, error_retry
// (the SVSM asks for a retry) or error_invalid (failure). The GHCB MSR is kept.
int svsm_call_msr(svsm_call_args* args);
// The call's result code mapped as by svsm_call_msr.
int svsm_call_status(const svsm_call_args* args);
// The SVSM call itself (registers in, pending byte set, VMGEXIT, registers
// out); the calling area's pending byte is exchanged with *pending. The
// caller has prepared the GHCB request.
void svsm_enter(svsm_call_args* args, u8* pending);

// Validates (or invalidates) the 4 KiB page at address through the SVSM,
// retrying while it asks to; any failure ends the guest with (1, 2).
// Runs with interrupts disabled.
void svsm_pvalidate(u64 address, bool validate, u64 caa_pointer, u64 caa_physical);

// Changes the state of the 4 KiB page at va (= pa) as request asks.
void snp_page_state_change(u64 va, u64 pa, const page_state_request* request);

// Called after a page's encryption bit was set: makes the 4 KiB page at
// address private again.
void snp_page_to_private(u64 address);

// Called before a page's encryption bit is cleared: makes the 4 KiB page at
// address shared with the hypervisor.
void snp_page_to_shared(u64 address);

// Makes every 4 KiB page of [start, end) private (the caller has found
// SEV-SNP active).
void snp_accept_range(u64 start, u64 end);

// True when the guest is an SEV-SNP guest; also finds an SVSM when nothing
// set one up yet. A true answer is cached, a false one is not.
bool snp_active();

}  // namespace boot
