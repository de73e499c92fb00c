#include "boot/confidential/guest_prep.h"

#include "boot/confidential/ghcb.h"
#include "boot/confidential/page_state.h"
#include "boot/confidential/sev.h"
#include "boot/confidential/snp_cpuid.h"
#include "boot/firmware/firmware_tables.h"
#include "boot/confidential/page_attributes.h"
#include "boot/runtime/console.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/machine.h"
#include "boot/runtime/records.h"
#include "boot/firmware/efi_guids.h"

namespace boot {

namespace {

namespace leaf_1f = x86::cpuid_8000001f;

constexpr u64 cpuid_page_min_length = 0x1000;
constexpr u64 page_4k_mask = x86::paging::page_4k_bytes - 1;
// RMPADJUST of a 4 KiB page to target VMPL 1 with no permissions.
// The blob's address goes into a 32-bit field of the block.
constexpr u64 cc_blob_address_limit = u64{1} << 32;

// The blob's physical address: the firmware's configuration table first,
// then the first record of the blob-pointer kind; 0 = no blob.
u64 find_cc_blob(const handoff_block& block) {
  u64 tables = 0;
  u32 count = 0;
  if (bp_config_tables(block, &tables, &count) == 0) {
    const u64 blob = bp_find_config_table(block, tables, count, cc_blob_config_table_guid);
    if (blob != 0) return blob;
  }
  const handoff_record* record = find_handoff_record(block, handoff_record_kind::cc_blob_pointer);
  if (record == nullptr) return 0;
  return load_u32(record->payload);
}

// Finds the SVSM through the secrets page when the guest is not at VMPL 0.
void take_svsm(const cc_blob_info& blob) {
  if (blob.secrets_page_address == 0 || blob.secrets_page_length != secrets_page_size)
    sev_terminate(term_set_boot, term_secrets_page);
  const u8* secrets = phys_to_ptr<const u8>(blob.secrets_page_address);
  if (load_u64(secrets + secrets_svsm_area_size) == 0)
    sev_terminate(term_set_boot, term_svsm_area_size);
  const u8 vmpl = secrets[secrets_guest_vmpl];
  if (vmpl == 0) sev_terminate(term_set_boot, term_guest_vmpl_zero);
  snp_vmpl = vmpl;
  const u64 calling_area = load_u64(secrets + secrets_svsm_calling_area);
  if ((calling_area & page_4k_mask) != 0) sev_terminate(term_set_boot, term_svsm_caa_align);
  svsm_caa_address = calling_area;
  // The kernel learns of the SVSM from the CPUID table.
  for (u32 i = 0; i < snp_cpuid_table.entry_count; ++i) {
    cpuid_page_entry& entry = snp_cpuid_table.entries[i];
    if (entry.leaf == x86::cpuid::memory_encryption) entry.eax |= leaf_1f::eax_svsm_present;
  }
}

// Checks the blob at address, installs its CPUID table and finds the SVSM;
// returns leaf 0x8000001f's EBX as the table now answers it.
u32 take_cc_blob(handoff_block* block, u64 address) {
  // Only the low 32 bits of the address reach the kernel, and a blob it
  // cannot find again is no use: such a blob ends the guest before it is
  // read.
  if (address >= cc_blob_address_limit)
    sev_terminate(term_set_general, term_snp_features_unsupported);
  const cc_blob_info& blob = *phys_to_ptr<const cc_blob_info>(address);
  if (blob.signature != cc_blob_signature)
    sev_terminate(term_set_general, term_snp_features_unsupported);
  if (blob.cpuid_page_address == 0 || blob.cpuid_page_length < cpuid_page_min_length)
    sev_terminate(term_set_boot, term_cpuid_page);
  const cpuid_page_table* page = phys_to_ptr<const cpuid_page_table>(blob.cpuid_page_address);
  if (page->entry_count == 0 || page->entry_count > cpuid_page_max_entries)
    sev_terminate(term_set_boot, term_cpuid_page);
  install_snp_cpuid_table(page);

  if (hw::rmpadjust(ptr_to_phys(ghcb_page), x86::rmp::page_4k, x86::rmp::target_vmpl(1)) != 0) take_svsm(blob);

  block->cc_blob_phys = static_cast<u32>(address);

  u32 ebx = 0;
  if (!sev_cpuid_leaf(&ebx)) halt_with_message("SEV-SNP support indicated by CC blob, but not CPUID.");
  return ebx;
}

void check_snp_hypervisor() {
  if (ghcb_protocol_version < 2) sev_terminate(term_set_general, term_snp_features_unsupported);
  const u64 features = ghcb_msr_hv_features();
  if ((features & ghcb_hv_feature_snp) == 0)
    sev_terminate(term_set_general, term_snp_features_unsupported);
  if (snp_vmpl != 0 && (features & ghcb_hv_feature_multi_vmpl) == 0)
    sev_terminate(term_set_boot, term_no_multi_vmpl);
}

}  // namespace

void sev_prepare_guest(handoff_block* block) {
  // The block never names a CC blob the image has not accepted.
  if (block != nullptr) block->cc_blob_phys = 0;

  u32 ebx = 0;
  if (!sev_cpuid_leaf(&ebx)) return;
  take_touch_rule(ebx);

  bool blob_found = false;
  const u64 blob = block != nullptr ? find_cc_blob(*block) : 0;
  if (blob != 0) {
    ebx = take_cc_blob(block, blob);
    blob_found = true;
  } else if (!sev_cpuid_leaf(&ebx)) {
    return;
  }
  take_touch_rule(ebx);

  sev_status_word = hw::read_msr(x86::msr::sev_status);
  if ((sev_status_word & x86::sev_status::sev) == 0) return;

  if ((sev_status_word & x86::sev_status::sev_es) != 0 && !ghcb_negotiate_protocol())
    sev_terminate(term_set_general, term_protocol_unsupported);

  if ((sev_status_word & x86::sev_status::snp) != 0)
    check_snp_hypervisor();
  else if (blob_found)
    halt_with_message("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");

  // The position comes from the hypervisor. Outside 32..51 it would be no
  // address bit of a page-table entry (or would land on its flag bits), and
  // every table built with it would map the wrong memory.
  const u32 position = leaf_1f::c_bit_position(ebx);
  if (position < enc_bit_lowest || position > enc_bit_highest)
    sev_terminate(term_set_general, term_general_request);
  enc_bit_mask = u64{1} << position;
}

u64 sev_map_cc_pages(u64 top_table) {
  if ((sev_status_word & x86::sev_status::snp) == 0) return verify_cbit_64(top_table);
  const u64 blob = current_handoff_block != nullptr ? current_handoff_block->cc_blob_phys : 0;
  if (blob != 0) {
    identity_map_range(blob, blob + sizeof(cc_blob_info));
    const cc_blob_info& info = *phys_to_ptr<const cc_blob_info>(blob);
    identity_map_range(info.cpuid_page_address, info.cpuid_page_address + info.cpuid_page_length);
  }
  return verify_cbit_64(top_table);
}

}  // namespace boot
