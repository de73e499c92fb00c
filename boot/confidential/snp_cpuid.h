// CPUID for SEV-ES and SEV-SNP guests: the SNP CPUID table and its lookup,
// the CPUID request through the GHCB, and the #VC handler of the early
// exception table.
//
// Under SEV-ES the CPUID instruction traps to the guest's own #VC handler.
// An SEV-SNP guest gets a CPUID page from its firmware; the image copies it
// into snp_cpuid_table and answers from it, asking the hypervisor only for
// the fields that belong to the virtual processor (APIC and topology
// identifiers). Without SEV-ES the processor raises no #VC, so none of this
// runs on a plain machine.
#pragma once

#include "boot/confidential/ghcb.h"
#include "boot/runtime/base.h"
#include "boot/runtime/errors.h"

namespace boot {

struct boot_trap_frame;

inline constexpr u32 cpuid_page_max_entries = 64;
inline constexpr u64 cpuid_page_table_size = 0xc10;

// One entry of the SNP CPUID page.
struct cpuid_page_entry {
  u32 leaf;
  u32 subleaf;  // compared only for leaves with sub-leaves
  u64 xcr0_in;  // the XCR0 value the entry belongs to (leaf 0xd)
  u64 xss_in;   // the IA32_XSS value the entry belongs to (leaf 0xd)
  u32 eax;
  u32 ebx;
  u32 ecx;
  u32 edx;
  u64 reserved;
};
static_assert(sizeof(cpuid_page_entry) == 48);
static_assert(offsetof(cpuid_page_entry, subleaf) == 0x04);
static_assert(offsetof(cpuid_page_entry, xcr0_in) == 0x08);
static_assert(offsetof(cpuid_page_entry, xss_in) == 0x10);
static_assert(offsetof(cpuid_page_entry, eax) == 0x18);
static_assert(offsetof(cpuid_page_entry, ebx) == 0x1c);
static_assert(offsetof(cpuid_page_entry, ecx) == 0x20);
static_assert(offsetof(cpuid_page_entry, edx) == 0x24);
static_assert(offsetof(cpuid_page_entry, reserved) == 0x28);

// The SNP CPUID page format.
struct cpuid_page_table {
  u32 entry_count;  // valid entries, 1..64 once installed
  u32 reserved0;
  u64 reserved1;
  cpuid_page_entry entries[cpuid_page_max_entries];
};
static_assert(sizeof(cpuid_page_table) == cpuid_page_table_size);
static_assert(offsetof(cpuid_page_table, entries) == 0x10);

// The image's copy of the CPUID page (entry_count 0: no table), and the
// highest standard, hypervisor and extended leaves it holds. Installed
// before the image moves, so they live in the initialised data.
extern cpuid_page_table snp_cpuid_table;
extern u32 cpuid_std_max;
extern u32 cpuid_hyp_max;
extern u32 cpuid_ext_max;

// Asks the hypervisor for leaf and subleaf of request, filling eax..edx; may
// end the guest on failure.
using cpuid_fallback = void (*)(void* context, cpuid_leaf* request);

// The context of ghcb_cpuid.
struct ghcb_cpuid_context {
  u8* ghcb;
  boot::vc_context* vc_context;
};

// Copies the CPUID page (already checked: entry count 1..64) into
// snp_cpuid_table and takes the leaf maxima from it.
void install_snp_cpuid_table(const cpuid_page_table* page);

// Answers request from snp_cpuid_table, asking fallback for the per-processor
// fields: 0, error_unsupported when there is no table (request untouched),
// error_invalid when the XSAVE area size of leaf 0xd cannot be worked out.
int snp_cpuid(cpuid_fallback fallback, void* context, cpuid_leaf* request);

// The fallback of the GHCB #VC handler: CPUID through the GHCB (context is a
// ghcb_cpuid_context; the GHCB has been invalidated). Any failure ends the
// guest with (1, 5).
void ghcb_cpuid(void* context, cpuid_leaf* request);

// True when a CPUID reply in the GHCB holds all four result registers.
bool ghcb_cpuid_reply_complete(const u8* ghcb);

// #VC handler of the early exception table (entered from
// vc_entry_stub_early with the saved registers and the exit code): serves
// CPUID, ends the guest with (0, 0) on anything else.
void handle_vc_early(boot_trap_frame* frame, u64 exit_code);

u64 snp_cpuid_table_address();

// The features whose state XSAVE saves: XCR0 when the OS enabled XSAVE
// (CR4.OSXSAVE), else x87 alone.
u64 enabled_xsave_features();

}  // namespace boot
