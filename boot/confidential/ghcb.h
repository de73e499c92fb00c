// The GHCB protocol of an SEV-ES or SEV-SNP guest and the image's GHCB page.
//
// Such a guest talks to its hypervisor in two ways: through the GHCB MSR
// alone (one request per VMGEXIT, the request code in the MSR's low 12 bits)
// and through the GHCB, a 4 KiB page shared with the hypervisor whose address
// is written into the MSR before VMGEXIT. On a machine that is not an SEV-ES
// guest none of this runs: no GHCB is set up, ghcb_page_ptr stays 0 and the
// teardown has nothing to do.
//
// Addresses handed to the hypervisor are the image's own: every route runs on
// an identity map.
#pragma once

#include "boot/confidential/insn_decoder.h"
#include "boot/runtime/base.h"
#include "boot/runtime/x86_arch.h"
#include "boot/runtime/errors.h"

namespace boot {

struct boot_trap_frame;

inline constexpr u64 ghcb_page_size = x86::paging::page_4k_bytes;

// ---- GHCB MSR protocol --------------------------------------------------------

inline constexpr u64 ghcb_msr_code_mask = 0xfff;
inline constexpr u64 ghcb_msr_sev_info_request = 0x002;
inline constexpr u64 ghcb_msr_sev_info_reply = 0x001;
inline constexpr u64 ghcb_msr_cpuid_request = 0x004;
inline constexpr u64 ghcb_msr_cpuid_reply = 0x005;
inline constexpr u64 ghcb_msr_register_gpa_request = 0x012;
inline constexpr u64 ghcb_msr_register_gpa_reply = 0x013;
inline constexpr u64 ghcb_msr_page_state_request = 0x014;
inline constexpr u64 ghcb_msr_page_state_reply = 0x015;
inline constexpr u64 ghcb_msr_run_vmpl_request = 0x016;
inline constexpr u64 ghcb_msr_run_vmpl_reply = 0x017;
inline constexpr u64 ghcb_msr_hv_features_request = 0x080;
inline constexpr u64 ghcb_msr_hv_features_reply = 0x081;
inline constexpr u64 ghcb_msr_terminate_request = 0x100;

// Hypervisor feature bits (of the reply's bits 63:12).
inline constexpr u64 ghcb_hv_feature_snp = u64{1} << 0;
inline constexpr u64 ghcb_hv_feature_multi_vmpl = u64{1} << 5;

// Termination reasons: set 0 holds the general ones, set 1 the image's own.
inline constexpr u32 term_set_general = 0;
inline constexpr u32 term_general_request = 0;           // (0, 0)
inline constexpr u32 term_protocol_unsupported = 1;      // (0, 1)
inline constexpr u32 term_snp_features_unsupported = 2;  // (0, 2)
inline constexpr u32 term_set_boot = 1;
inline constexpr u32 term_register_gpa = 0;       // (1, 0)
inline constexpr u32 term_page_state_change = 1;  // (1, 1)
inline constexpr u32 term_pvalidate = 2;          // (1, 2)
inline constexpr u32 term_no_multi_vmpl = 3;      // (1, 3)
inline constexpr u32 term_cpuid_page = 4;         // (1, 4)
inline constexpr u32 term_cpuid_request = 5;      // (1, 5)
inline constexpr u32 term_secrets_page = 6;       // (1, 6)
inline constexpr u32 term_svsm_area_size = 7;     // (1, 7)
inline constexpr u32 term_guest_vmpl_zero = 8;    // (1, 8)
inline constexpr u32 term_svsm_caa_align = 9;     // (1, 9)

// ---- GHCB page layout ---------------------------------------------------------

inline constexpr u32 ghcb_xss = 0x140;
inline constexpr u32 ghcb_rax = 0x1f8;
inline constexpr u32 ghcb_rcx = 0x308;
inline constexpr u32 ghcb_rdx = 0x310;
inline constexpr u32 ghcb_rbx = 0x318;
inline constexpr u32 ghcb_sw_exit_code = 0x390;
inline constexpr u32 ghcb_sw_exit_info1 = 0x398;
inline constexpr u32 ghcb_sw_exit_info2 = 0x3a0;
inline constexpr u32 ghcb_sw_scratch = 0x3a8;
inline constexpr u32 ghcb_xcr0 = 0x3e8;
inline constexpr u32 ghcb_valid_bitmap = 0x3f0;  // 16 bytes: bit n = u64 at 8 n
inline constexpr u32 ghcb_shared_buffer = 0x800;
inline constexpr u32 ghcb_shared_buffer_size = 0x7f0;
inline constexpr u32 ghcb_protocol_version_field = 0xffa;  // u16
inline constexpr u32 ghcb_usage = 0xffc;                   // u32, 0 = standard

// Exit codes of GHCB requests.
inline constexpr u64 sev_exit_rdtsc = 0x6e;
inline constexpr u64 sev_exit_cpuid = 0x72;
inline constexpr u64 sev_exit_ioio = 0x7b;
inline constexpr u64 sev_exit_rdtscp = 0x87;
inline constexpr u64 sev_exit_terminate = 0x8000fffe;
// The exit codes of exception intercepts: 0x40 + the vector.
inline constexpr u64 sev_exit_exception_first = 0x40;
inline constexpr u64 sev_exit_exception_last = sev_exit_exception_first + x86::vector::exception_count - 1;
static_assert(sev_exit_exception_last == 0x5f);

// The u64 field at offset, read or written in place (the page is shared, so
// every access really goes to memory).
u64 ghcb_get_field(const u8* ghcb, u32 offset);
// Stores value and marks the field valid.
void ghcb_set_field(u8* ghcb, u32 offset, u64 value);
// True when the field's VALID_BITMAP bit is set.
bool ghcb_field_valid(const u8* ghcb, u32 offset);
// SW_EXITCODE and both words of VALID_BITMAP := 0.
void ghcb_invalidate(u8* ghcb);

// ---- Shared records -------------------------------------------------------------

// A CPUID request (leaf, subleaf, filled by the caller) and its answer.
struct cpuid_leaf {
  u32 leaf;
  u32 subleaf;
  u32 eax;
  u32 ebx;
  u32 ecx;
  u32 edx;
};
static_assert(sizeof(cpuid_leaf) == 24);
static_assert(offsetof(cpuid_leaf, subleaf) == 4);
static_assert(offsetof(cpuid_leaf, eax) == 8);
static_assert(offsetof(cpuid_leaf, edx) == 20);

// The emulation context of one #VC handled through the GHCB, built by the
// handler on its own stack, all zero at the start.
struct vc_context {
  boot_trap_frame* frame;
  decoded_insn insn;
  // The exception the hypervisor asks to forward (ghcb_hypercall result 4).
  u64 exc_vector;
  u64 exc_error_code;
};

// Result of ghcb_hypercall.
enum ghcb_result : int {
  ghcb_result_ok = 0,
  ghcb_result_hv_error = 2,
  ghcb_result_exception = 4,
};

// True for the CPUID leaves whose sub-leaf selects the answer.
bool cpuid_leaf_has_subleaves(u32 leaf);

// ---- Globals ----------------------------------------------------------------

// The image's GHCB: one 4 KiB-aligned page in the zero-initialised area.
extern u8 ghcb_page[ghcb_page_size];
// The GHCB in use (ghcb_page), or null when none is set up.
extern u8* ghcb_page_ptr;
// The negotiated GHCB protocol version (1 or 2); 0 before negotiation. Set
// before the image moves, so it lives in the initialised data.
extern u16 ghcb_protocol_version;

// ---- Operations ---------------------------------------------------------------

// Ends the guest through the GHCB MSR termination request; no message.
[[noreturn]] void sev_terminate(u32 reason_set, u32 reason_code);

// CPUID through the MSR protocol, one request per register: 0,
// error_invalid for a non-zero sub-leaf of a leaf with sub-leaves (nothing
// asked), error_io for a bad reply (the registers stored so far stay).
int ghcb_msr_cpuid(cpuid_leaf* request);
// The same; any failure ends the guest with (1, 5). The context is unused.
void ghcb_msr_cpuid_or_terminate(void* context, cpuid_leaf* request);
// The hypervisor's feature bits under protocol version 2 or more, else 0.
u64 ghcb_msr_hv_features();

// Negotiates the protocol version (sets ghcb_protocol_version): false when
// the hypervisor offers no version 1 or 2.
bool ghcb_negotiate_protocol();
// Registers the GHCB at address with the hypervisor; a refusal ends the guest
// with (1, 0).
void ghcb_register_gpa(u64 address);
// Decrypts, zeroes and (under SEV-SNP) registers ghcb_page and makes it the
// GHCB in use: false when the page could not be decrypted.
bool ghcb_setup();

// True when address lies inside ghcb_page.
bool on_ghcb_page(u64 address);

// Gives the GHCB up before the kernel is entered (called by drop_boot_idt):
// nothing when none is set up; otherwise requires RDRAND, then encrypts and
// unmaps the page again.
void ghcb_teardown();

// One GHCB request: exit code and information in the GHCB, VMGEXIT, then
// the hypervisor's status. The caller has invalidated the GHCB and filled its
// own fields first.
ghcb_result ghcb_hypercall(u8* ghcb, vc_context* context, u64 exit_code, u64 exit_info1,
                           u64 exit_info2);

// True when the processor has RDRAND; otherwise halts with a message.
bool require_rdrand();

}  // namespace boot
