// Confidential guest preparation: sets up the AMD memory-encryption state
// for the rest of the boot, and maps the confidential-guest pages into the
// decompressor's identity map.
//
// sev_prepare_guest finds the SEV-SNP confidential-computing information
// block (the CC blob) that the firmware or loader provides, installs the SNP
// CPUID table from it, finds the SVSM when the guest does not run at VMPL 0,
// records the blob for the kernel, reads the SEV status, negotiates the GHCB
// protocol, checks the hypervisor's SEV-SNP support and sets the encryption
// bit mask. On a machine that is not an SEV guest it only clears the block's
// cc_blob_phys and reads CPUID (and the SEV status when the processor has
// SEV); enc_bit_mask stays 0.
#pragma once

#include "boot/runtime/base.h"

namespace boot {

struct handoff_block;

// The CC blob as the firmware or loader provides it.
inline constexpr u32 cc_blob_signature = 0x45444d41;  // "AMDE"
struct cc_blob_info {
  u32 signature;
  u16 version;
  u16 reserved0;
  u64 secrets_page_address;
  u32 secrets_page_length;
  u32 reserved1;
  u64 cpuid_page_address;
  u32 cpuid_page_length;
  u32 reserved2;
};
static_assert(sizeof(cc_blob_info) == 0x28);
static_assert(offsetof(cc_blob_info, version) == 0x04);
static_assert(offsetof(cc_blob_info, secrets_page_address) == 0x08);
static_assert(offsetof(cc_blob_info, secrets_page_length) == 0x10);
static_assert(offsetof(cc_blob_info, cpuid_page_address) == 0x18);
static_assert(offsetof(cc_blob_info, cpuid_page_length) == 0x20);

// The fields of the 4 KiB SNP secrets page that the image reads.
inline constexpr u64 secrets_page_size = 0x1000;
inline constexpr u32 secrets_svsm_area_size = 0x148;     // u64, 0 = no SVSM
inline constexpr u32 secrets_svsm_calling_area = 0x150;  // u64, 4 KiB aligned
inline constexpr u32 secrets_guest_vmpl = 0x15c;         // byte

// block may be null (no boot parameter block on this route).
void sev_prepare_guest(handoff_block* block);

// Called with the physical address of the identity map's new top-level
// table before it is loaded; returns the same address.
u64 sev_map_cc_pages(u64 top_table);

}  // namespace boot
