/*
 * Puts the runtime's globals and the fake machine back to a known starting state, and runs code
 * that is expected to halt. The reset assigns each global its starting value, and the port
 * operations come last, because the table they go into is emptied near the top. The halt helper
 * relies on the fake machine's halt arriving as a C++ exception, and cuts the serial output down
 * to what its body printed.
 */
#include "tests/support/runtime_fixture.h"

#include "boot/confidential/accept_memory.h"
#include "boot/confidential/ghcb.h"
#include "boot/confidential/insn_attr_tables.h"
#include "boot/confidential/page_state.h"
#include "boot/confidential/sev.h"
#include "boot/confidential/tdx.h"
#include "boot/confidential/snp_cpuid.h"
#include "boot/decompressor/acpi.h"
#include "boot/decompressor/exceptions.h"
#include "boot/paging/identity_map.h"
#include "boot/decompressor/load_address.h"
#include "boot/paging/paging_levels.h"
#include "boot/decompressor/placement_regions.h"
#include "boot/runtime/console.h"
#include "boot/runtime/cpu_features.h"
#include "boot/runtime/extract.h"
#include "boot/runtime/format.h"
#include "boot/runtime/handoff.h"
#include "tests/fake/fake_phys_memory.h"
#include "tests/fake/fake_version.h"

namespace boot::test {

void reset_runtime_state() {
  fake::reset_machine();
  fake::payload = payload_constants{};
  port_access = port_access_table{};
  serial_console_port = 0;
  text_screen_columns = 0;
  text_screen_rows = 0;
  text_screen_buffer = nullptr;
  crtc_index_port = 0;
  current_handoff_block = nullptr;
  bump_heap_start = 0;
  bump_heap_end = 0;
  bump_heap_next = 0;
  bump_heap_live = 0;
  probed_cpu = cpu_probe_record{};
  cpu_probe_done = 0;
  physical_address_width = 0;
  reach_ceiling = 0;
  for (char& c : halt_format_buffer) c = 0;
  fake::version_text = fake::default_version_text;
  for (mem_range& r : placement_avoid) r = mem_range{};
  placement_limit = 0;
  for (slot_area& a : slot_areas) a = slot_area{};
  slot_area_count = 0;
  slot_total = 0;
  huge_pages_to_keep = 0;
  immovable_region_count = 0;
  hugepagesz_is_1g = false;
  memmap_region_count = 0;
  memmap_overflow = false;
  five_level_active = 0;
  // Four-level paging is the starting state, so these two take their 4-level values rather than
  // zero, in step with five_level_active being 0.
  top_level_shift = top_level_shift_4level;
  pml4_entries = pml4_entries_4level;
  paging_switch_page = 0;
  paging_switch_hook = nullptr;
  for (mem_range& r : immovable_regions) r = mem_range{};
  fake::reset_phys_memory();
  for (auto& row : escape_attr_tables)
    for (const insn_attr*& t : row) t = nullptr;
  for (auto& row : avx_attr_tables)
    for (const insn_attr*& t : row) t = nullptr;
  for (const insn_attr*& t : xop_attr_tables) t = nullptr;
  for (auto& row : group_attr_tables)
    for (const insn_attr*& t : row) t = nullptr;
  for (idt_gate& g : head_idt) g = idt_gate{};
  head_idt_pointer = hw::descriptor_pointer{boot_idt_limit, 0};
  early_nmi_count = 0;
  boot_ident_map = ident_mapping_info{};
  boot_page_pool = page_pool{};
  ident_top_table = 0;
  sev_status_word = 0;
  enc_bit_mask = 0;
  // Bits 0 to 51 set. Unlike its neighbours this cannot start at zero, since a zero mask would
  // wipe out any address put through it.
  phys_addr_mask = 0x000fffffffffffffull;
  cbit_probe_slot = 0;
  snp_touch_validated_pages = 0;
  for (u8& b : ghcb_page) b = 0;
  ghcb_page_ptr = nullptr;
  ghcb_protocol_version = 0;
  svsm_caa_address = 0;
  snp_vmpl = 0;
  snp_active_cache = 0;
  snp_cpuid_table = {};
  cpuid_std_max = 0;
  cpuid_hyp_max = 0;
  cpuid_ext_max = 0;
  active_accept_bitmap = nullptr;
  tdx_probe_done = 0;
  tdx_guest_flag = 0;
  tdx_hypercall_failing = 0;
  install_native_port_access();
}

void enable_serial_console(u16 base) { serial_console_port = base; }

halt_result run_until_halt(const std::function<void()>& body) {
  halt_result result;
  // The fake UART's output accumulates, so its length beforehand marks where the body's own output
  // begins: with 5 characters already there, substr(5) below keeps what came after them.
  size_t printed_before = fake::serial_output(0x3f8).size();
  try {
    // A body that returns normally leaves halted false and still gets its serial output reported.
    // Any other exception passes through to the caller.
    body();
  } catch (const fake::halted&) {
    result.halted = true;
  }
  result.serial = fake::serial_output(0x3f8).substr(printed_before);
  return result;
}

}  // namespace boot::test
