// AMD SEV detection and the memory-encryption bit.
//
// An SEV guest marks private (encrypted) memory with one physical-address bit
// of its page-table entries, the encryption bit (C-bit), whose position CPUID
// leaf 0x8000001f reports. The words below tell the rest of the image what
// the memory-encryption state is; the C-bit checks make sure that memory
// written before a page-table switch reads back unchanged through the new
// tables.
//
// The 32-bit half (the #VC table of the 32-bit entry, the C-bit position and
// the 32-bit check) is assembly in sev_head32.S. Those routines are called
// only by head32_entry, in flat 32-bit protected mode (CS 0x08, data 0x18,
// base 0), paging off, interrupts off, on a valid stack. They take no
// arguments, return in EAX, and preserve EBX, ESI, EDI, EBP (they clobber
// EAX, ECX, EDX and the flags; the direction flag stays clear). They find
// their data by their own run-time position, so the image may be loaded
// anywhere below 4 GiB:
//
//   call install_idt_32      -> nothing. Loads head_idt32 (only gate:
//                               vector 29, #VC -> vc_handler_32). Must run
//                               before the first CPUID of the entry code.
//   call sev_cbit_position   -> EAX = encryption-bit position, in 32..51,
//                               or 0 when SEV is not active. A position
//                               outside 32..51 never returns (HLT forever),
//                               so that 1 << (EAX - 32) is always a bit of
//                               an entry's high word.
//   call verify_cbit_32      -> nothing, or never returns. With CR3,
//                               CR4.PAE and EFER.LME set for the new tables
//                               and paging off; does nothing when the low 32
//                               bits of sev_status_word are 0.
//
// head32_entry itself stores 1 into the low 32 bits of sev_status_word when
// sev_cbit_position returned a non-zero position (the word has C linkage so
// that the assembly can name it).
#pragma once

#include "boot/runtime/base.h"
#include "boot/runtime/x86_arch.h"

namespace boot {

// SEV_STATUS bits that this image does not support as an SEV-SNP guest:
// every bit except 0, 1, 2, 7, 8, 9, 11, 14, 17, 18 and 23.
inline constexpr u64 snp_unsupported_mask = 0xffffffffff79b478;

// The range an encryption-bit position must lie in: at or above 32 (the
// 32-bit entry sets it in an entry's high word) and below 52 (the widest
// physical address of a page-table entry).
inline constexpr u32 enc_bit_lowest = 32;
inline constexpr u32 enc_bit_highest = x86::paging::max_phys_address_bits - 1;
static_assert(enc_bit_highest == 51);

extern "C" {
// Copy of SEV_STATUS (bits x86::sev_status; 0 when SEV is not active); the
// 32-bit entry stores just 1 in its low half. In the initialised data: it survives the move.
extern u64 sev_status_word;
// 1 << encryption-bit position; 0 = no memory encryption. Initialised data.
extern u64 enc_bit_mask;
// Physical-address bits of a page-table entry; 0x000fffffffffffff until the
// identity map removes the encryption bit from it. Initialised data.
extern u64 phys_addr_mask;
// Scratch word of the C-bit checks.
extern u64 cbit_probe_slot;
// 1 when pages validated to private must be touched at their first and last
// byte (CPUID 0x8000001f EBX bit 31 clear), else 0.
extern u8 snp_touch_validated_pages;
}

// The 64-bit C-bit check, run when the decompressor's own tables are about
// to be used: returns top_table, or halts for good when memory written
// before loading top_table into CR3 reads back differently through it.
u64 verify_cbit_64(u64 top_table);

// CPUID leaf 0x8000001f when the processor has SEV: true, with *ebx set to
// the leaf's EBX, when the extended range reaches the leaf and the leaf's
// SEV bit is set. Asks CPUID for the highest extended leaf, then (only when
// it is high enough) for the leaf itself.
bool sev_cpuid_leaf(u32* ebx);

// Sets snp_touch_validated_pages from leaf 0x8000001f's EBX.
void take_touch_rule(u32 ebx);

// SEV_STATUS for the UEFI front end (0 when the processor has no SEV);
// also sets snp_touch_validated_pages. Does not store sev_status_word.
u64 read_sev_status();

// The SEV-SNP features in status that the image does not support; 0 when
// there are none or SEV-SNP is not active.
u64 snp_unsupported_bits(u64 status);

// Returns only when SEV-SNP is not active or every feature the hypervisor
// enabled is supported; otherwise reports the unsupported bits to the
// hypervisor and ends the guest.
void report_snp_unsupported();

}  // namespace boot
