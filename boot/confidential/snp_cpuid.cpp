#include "boot/confidential/snp_cpuid.h"

#include "boot/runtime/trap_frame.h"
#include "boot/runtime/errors.h"
#include "boot/runtime/machine.h"
#include "boot/runtime/string_lib.h"

namespace boot {

// Installed by the guest preparation before the image moves itself.
BOOT_INIT_DATA cpuid_page_table snp_cpuid_table = {};
BOOT_INIT_DATA u32 cpuid_std_max = 0;
BOOT_INIT_DATA u32 cpuid_hyp_max = 0;
BOOT_INIT_DATA u32 cpuid_ext_max = 0;

namespace {

namespace leaf = x86::cpuid;
namespace xcr0 = x86::xcr0;

// The valid entries of the table (never more than it can hold).
u32 table_entries() {
  const u32 count = snp_cpuid_table.entry_count;
  return count < cpuid_page_max_entries ? count : cpuid_page_max_entries;
}


const cpuid_page_entry* find_entry(const cpuid_leaf* request) {
  const bool subleaves = cpuid_leaf_has_subleaves(request->leaf);
  for (u32 i = 0; i < table_entries(); ++i) {
    const cpuid_page_entry& e = snp_cpuid_table.entries[i];
    if (e.leaf != request->leaf) continue;
    if (subleaves && e.subleaf != request->subleaf) continue;
    // The size answers of leaf 0xd belong to one XCR0/XSS state: take only
    // the entry made for x87 (and SSE) state with no supervisor state; the
    // size itself is computed from the enabled features.
    if (e.leaf == leaf::xsave && e.subleaf <= 1 &&
        ((e.xcr0_in & ~xcr0::sse) != xcr0::x87 || e.xss_in != 0))
      continue;
    return &e;
  }
  return nullptr;
}

bool leaf_in_range(u32 leaf) {
  if (leaf <= cpuid_std_max) return true;
  if (leaf >= leaf::hypervisor_base && leaf <= cpuid_hyp_max) return true;
  return leaf >= leaf::extended_max && leaf <= cpuid_ext_max;
}

// The XSAVE area size for the enabled features: the standard format for
// sub-leaf 0, the compacted one for sub-leaf 1. False when a feature has no
// entry or sub-leaf 1 offers neither XSAVEC nor XSAVES.
bool xsave_size(u32 subleaf, u32 answer_eax, u32* size_out) {
  u64 features = enabled_xsave_features();
  const bool compacted = subleaf == 1;
  if (compacted) {
    if ((answer_eax & x86::cpuid_d::eax_xsaves) != 0)
      features |= hw::read_msr(x86::msr::xss);
    else if ((answer_eax & x86::cpuid_d::eax_xsavec) == 0)
      return false;
  }
  u32 size = x86::cpuid_d::legacy_area_bytes;
  u64 counted = 0;
  for (u32 i = 0; i < table_entries(); ++i) {
    const cpuid_page_entry& e = snp_cpuid_table.entries[i];
    if (e.leaf != leaf::xsave || e.subleaf < x86::cpuid_d::first_component_subleaf ||
        e.subleaf > x86::cpuid_d::last_component_subleaf)
      continue;
    const u64 bit = u64{1} << e.subleaf;
    if ((features & bit) == 0 || (counted & bit) != 0) continue;
    counted |= bit;
    if (compacted) {
      size += e.eax;
    } else {
      const u32 end = e.eax + e.ebx;
      if (end > size) size = end;
    }
  }
  if (counted != (features & ~(xcr0::x87 | xcr0::sse))) return false;
  *size_out = size;
  return true;
}

}  // namespace

u64 enabled_xsave_features() {
  return (hw::read_cr4() & x86::cr4::osxsave) != 0 ? hw::xgetbv(x86::xcr::xcr0) : xcr0::x87;
}

void install_snp_cpuid_table(const cpuid_page_table* page) {
  boot::memcpy(&snp_cpuid_table, page, cpuid_page_table_size);
  for (u32 i = 0; i < table_entries(); ++i) {
    const cpuid_page_entry& e = snp_cpuid_table.entries[i];
    if (e.leaf == leaf::basic_max) cpuid_std_max = e.eax;
    if (e.leaf == leaf::hypervisor_base) cpuid_hyp_max = e.eax;
    if (e.leaf == leaf::extended_max) cpuid_ext_max = e.eax;
  }
}

int snp_cpuid(cpuid_fallback fallback, void* context, cpuid_leaf* request) {
  if (snp_cpuid_table.entry_count == 0) return error_unsupported;

  cpuid_leaf answer = *request;
  if (const cpuid_page_entry* e = find_entry(request)) {
    answer.eax = e->eax;
    answer.ebx = e->ebx;
    answer.ecx = e->ecx;
    answer.edx = e->edx;
  } else {
    answer.eax = answer.ebx = answer.ecx = answer.edx = 0;
    // The hypervisor is never asked for a whole leaf: a leaf the table does
    // not know and that lies beyond its maxima reads as zeros.
    if (!leaf_in_range(request->leaf)) {
      *request = answer;
      return 0;
    }
  }

  // The per-processor fields come from the hypervisor; the fallback gets a
  // copy holding the table's answer and overwrites it.
  cpuid_leaf hv = answer;
  switch (request->leaf) {
    case leaf::features: {
      using namespace x86::cpuid_1;
      fallback(context, &hv);
      answer.ebx = (answer.ebx & ~ebx_initial_apic_id) | (hv.ebx & ebx_initial_apic_id);
      answer.edx = (answer.edx & ~edx_apic) | (hv.edx & edx_apic);
      if ((hw::read_cr4() & x86::cr4::osxsave) != 0) answer.ecx |= ecx_osxsave;
      break;
    }
    case leaf::structured_features:
      answer.ecx &= ~x86::cpuid_7::ecx_ospke;
      if ((hw::read_cr4() & x86::cr4::pke) != 0) answer.ecx |= x86::cpuid_7::ecx_ospke;
      break;
    case leaf::ext_topology:
      // EDX: the x2APIC ID, the same in every sub-leaf.
      hv.subleaf = 0;
      fallback(context, &hv);
      answer.edx = hv.edx;
      break;
    case leaf::xsave:
      if (request->subleaf <= 1) {
        u32 size = 0;
        if (!xsave_size(request->subleaf, answer.eax, &size)) return error_invalid;
        answer.ebx = size;
      }
      break;
    case leaf::amd_topology: {
      using namespace x86::cpuid_8000001e;
      fallback(context, &hv);
      answer.eax = hv.eax;
      answer.ebx = (answer.ebx & ~ebx_core_id) | (hv.ebx & ebx_core_id);
      answer.ecx = (answer.ecx & ~ecx_node_id) | (hv.ecx & ecx_node_id);
      break;
    }
    default:
      break;
  }
  *request = answer;
  return 0;
}

bool ghcb_cpuid_reply_complete(const u8* ghcb) {
  return ghcb_field_valid(ghcb, ghcb_rax) && ghcb_field_valid(ghcb, ghcb_rbx) &&
         ghcb_field_valid(ghcb, ghcb_rcx) && ghcb_field_valid(ghcb, ghcb_rdx);
}

void ghcb_cpuid(void* context, cpuid_leaf* request) {
  const ghcb_cpuid_context* ctx = static_cast<const ghcb_cpuid_context*>(context);
  u8* const ghcb = ctx->ghcb;
  ghcb_set_field(ghcb, ghcb_rax, request->leaf);
  ghcb_set_field(ghcb, ghcb_rcx, request->subleaf);
  ghcb_set_field(ghcb, ghcb_xcr0, enabled_xsave_features());
  if (ghcb_hypercall(ghcb, ctx->vc_context, sev_exit_cpuid, 0, 0) != ghcb_result_ok)
    sev_terminate(term_set_boot, term_cpuid_request);
  if (!ghcb_cpuid_reply_complete(ghcb)) sev_terminate(term_set_boot, term_cpuid_request);
  request->eax = static_cast<u32>(ghcb_get_field(ghcb, ghcb_rax));
  request->ebx = static_cast<u32>(ghcb_get_field(ghcb, ghcb_rbx));
  request->ecx = static_cast<u32>(ghcb_get_field(ghcb, ghcb_rcx));
  request->edx = static_cast<u32>(ghcb_get_field(ghcb, ghcb_rdx));
}

void handle_vc_early(boot_trap_frame* frame, u64 exit_code) {
  if (exit_code != sev_exit_cpuid) sev_terminate(term_set_general, term_general_request);
  const u8* insn = phys_to_ptr<const u8>(frame->rip);
  if (insn[0] != x86::opcode::two_byte_escape || insn[1] != x86::opcode::cpuid)
    sev_terminate(term_set_general, term_general_request);

  cpuid_leaf request{};
  request.leaf = static_cast<u32>(frame->rax);
  request.subleaf = static_cast<u32>(frame->rcx);
  int result = snp_cpuid(ghcb_msr_cpuid_or_terminate, nullptr, &request);
  if (result == error_unsupported) result = ghcb_msr_cpuid(&request);
  if (result != 0) sev_terminate(term_set_general, term_general_request);

  frame->rax = request.eax;
  frame->rbx = request.ebx;
  frame->rcx = request.ecx;
  frame->rdx = request.edx;

  // The entry code relies on these two answers to find the encryption bit;
  // an implausible one means the hypervisor cannot be trusted with the boot.
  if (request.leaf == leaf::extended_max && request.eax < leaf::memory_encryption)
    sev_terminate(term_set_general, term_general_request);
  if (request.leaf == leaf::memory_encryption && (request.eax & x86::cpuid_8000001f::eax_sev) == 0)
    sev_terminate(term_set_general, term_general_request);

  frame->rip += x86::opcode::cpuid_length;
}

u64 snp_cpuid_table_address() { return ptr_to_phys(&snp_cpuid_table); }

}  // namespace boot
