#include "boot/decompressor/exceptions.h"

#include "boot/confidential/ghcb.h"
#include "boot/confidential/sev.h"
#include "boot/paging/identity_map.h"
#include "boot/runtime/console.h"
#include "boot/runtime/cpu_features.h"
#include "boot/runtime/machine.h"
#include "boot/runtime/phys_memory.h"
#include "boot/runtime/string_lib.h"

namespace boot {

idt_gate head_idt[boot_idt_vectors] BOOT_INIT_DATA;
hw::descriptor_pointer head_idt_pointer BOOT_INIT_DATA = {boot_idt_limit, 0};
BOOT_STACK_WORD u64 early_nmi_count;

namespace {

namespace paging = x86::paging;

// Page-fault error-code bits the handler cannot serve: a protection
// violation on a present page, a user-mode access, a reserved bit set in an
// entry.
constexpr u64 pf_unservable_bits = x86::pf_error::present | x86::pf_error::user | x86::pf_error::reserved;

// Address of a function as the processor sees it at run time: taken here,
// while running, never stored in an initialised global.
template <typename F>
u64 run_time_address(F* function) {
  return static_cast<u64>(reinterpret_cast<uintptr_t>(function));
}

void set_gate(int vector, u64 handler) {
  idt_gate gate = make_boot_idt_gate(handler);
  memcpy(&head_idt[vector], &gate, sizeof gate);
}

// Whether the tables in force (CR3) translate address now. A page fault is
// only worth retrying when they do: an entry that the map leaves alone (a
// not-present 4 KiB page, say) would fault again at once, for ever.
bool address_translated(u64 address) {
  u64 table = align_down(hw::read_cr3() & phys_addr_mask, paging::page_4k_bytes);
  int shift = (hw::read_cr4() & x86::cr4::la57) ? paging::pml5_shift : paging::pml4_shift;
  for (; shift >= int{paging::pt_shift}; shift -= int{paging::index_bits}) {
    u64 entry = phys_to_ptr<const volatile u64>(table)[paging::table_index(address, shift)];
    if (!(entry & x86::pte::present)) return false;
    // A 1 GiB page in a page-directory-pointer table, a 2 MiB page in a
    // page directory; in a page table the entry is the page itself.
    if (shift == int{paging::pt_shift} ||
        ((shift == int{paging::pdpt_shift} || shift == int{paging::pd_shift}) &&
         (entry & x86::pte::page_size)))
      return true;
    table = align_down(entry & phys_addr_mask, paging::page_4k_bytes);
  }
  return false;
}

}  // namespace

idt_gate make_boot_idt_gate(u64 handler) {
  idt_gate gate;
  memset(&gate, 0, sizeof gate);
  gate.offset_low = static_cast<u16>(handler);
  gate.selector = boot_gate_selector;
  gate.ist = 0;
  gate.type = boot_gate_type;
  gate.offset_mid = static_cast<u16>(handler >> 16);
  gate.offset_high = static_cast<u32>(handler >> 32);
  return gate;
}

void install_early_idt() {
  head_idt_pointer.base = ptr_to_phys(&head_idt[0]);
  set_gate(x86::vector::vmm_communication, run_time_address(&vc_entry_stub_early));
  hw::load_idt(head_idt_pointer);
}

void install_boot_idt() {
  head_idt_pointer.base = ptr_to_phys(&head_idt[0]);
  set_gate(x86::vector::page_fault, run_time_address(&pf_entry_stub));
  set_gate(x86::vector::nmi, run_time_address(&nmi_entry_stub));
  // The copy still holds the stage-1 gate, which points into the abandoned
  // loaded image. Without SEV-ES no #VC is ever raised, so a gate to address
  // 0 replaces it.
  u64 vc_handler = (sev_status_word & x86::sev_status::sev_es) ? run_time_address(&vc_entry_stub) : 0;
  set_gate(x86::vector::vmm_communication, vc_handler);
  hw::load_idt(head_idt_pointer);
}

void drop_boot_idt() {
  ghcb_teardown();
  head_idt_pointer.limit = 0;
  head_idt_pointer.base = 0;
  hw::load_idt(head_idt_pointer);
}

void handle_boot_page_fault(boot_trap_frame* frame, u64 error_code) {
  const u64 address = hw::read_cr2();
  const u64 region = align_down(address, paging::page_2m_bytes);
  const bool on_ghcb = on_ghcb_page(address);

  if (error_code & pf_unservable_bits)
    report_boot_fault("Unexpected page-fault:", error_code, region, frame->rip);
  if (on_ghcb)
    report_boot_fault("Page-fault on GHCB page:", error_code, region, frame->rip);

  // Nothing beyond the processor's physical-address width is mapped: its
  // entry would have reserved bits set, and the retry would fault on those.
  if (region >= physical_limit())
    report_boot_fault("Unexpected page-fault:", error_code, region, frame->rip);

  // Map the 2 MiB around the address, then let the access be retried. When
  // nothing could be added (no map yet, a region past the top of the address
  // space, an entry the map never changes) the same fault would come back at
  // once and for ever: report it instead.
  const u64 end = region + paging::page_2m_bytes;
  if (end > region && ident_top_table != 0) {
    if (kernel_ident_mapping_init(&boot_ident_map, ident_top_table, region, end) != 0)
      halt_with_message("Error: kernel_ident_mapping_init() failed\n");
    if (address_translated(address)) return;
  }
  report_boot_fault("Unexpected page-fault:", error_code, region, frame->rip);
}

void count_spurious_nmi(boot_trap_frame*, u64) { early_nmi_count = early_nmi_count + 1; }

void report_boot_fault(const char* cause, u64 error_code, u64 address, u64 rip) {
  console_write_string(cause);
  console_write_string("\nError Code: ");
  console_write_hex64(error_code);
  console_write_string("\nCR2: 0x");
  console_write_hex64(address);
  console_write_string("\nRIP relative to _head: 0x");
  // Relative to the image's first byte (head32_entry), so that a report
  // names the same place whichever copy of the image faulted.
  console_write_hex64(rip - image_run_address());
  console_write_string("\n");
  halt_with_message("Stopping.\n");
}

}  // namespace boot

#if !defined(BOOT_TARGET)
// The host build has neither the entry code nor the stubs; these stand in
// for them so that gates and reported offsets have real addresses. They are
// never called.
namespace boot {
void pf_entry_stub() {}
void nmi_entry_stub() {}
void vc_entry_stub_early() {}
void vc_entry_stub() {}
}  // namespace boot
#endif
