#include "boot/decompressor/decompressor_main.h"

#include "boot/confidential/accept_memory.h"
#include "boot/confidential/guest_prep.h"
#include "boot/confidential/sev.h"
#include "boot/confidential/tdx.h"
#include "boot/decompressor/acpi.h"
#include "boot/decompressor/exceptions.h"
#include "boot/decompressor/head_defs.h"
#include "boot/paging/identity_map.h"
#include "boot/decompressor/load_address.h"
#include "boot/decompressor/serial_options.h"
#include "boot/runtime/cmdline.h"
#include "boot/runtime/console.h"
#include "boot/runtime/extract.h"
#include "boot/runtime/pc_platform.h"
#include "boot/runtime/phys_memory.h"
#include "boot/runtime/records.h"
#include "boot/runtime/x86_arch.h"

namespace boot {

namespace {

constexpr u8 monochrome_text_mode = 7;

// The block scrub's working page.
alignas(x86::paging::page_4k_bytes) u8 main_scrub_page[x86::paging::page_4k_bytes];

// BIOS mode 7 keeps its text buffer and CRTC ports at other addresses than the colour modes, so
// both are picked together.
void set_up_text_console(const handoff_block& block) {
  bool monochrome = block.display.bios_mode == monochrome_text_mode;
  text_screen_buffer = phys_to_ptr<u8>(monochrome ? pc::vga_text_monochrome : pc::vga_text_colour);
  crtc_index_port = monochrome ? pc::crtc_index_monochrome : pc::crtc_index_colour;
  text_screen_rows = block.display.text_height;
  text_screen_columns = block.display.text_width;
}

}  // namespace

u64 kernel_area_size() {
  payload_constants payload = image_payload();
  u64 needed = payload.unpacked_kernel_size;
  if (payload.kernel_run_size > needed) needed = payload.kernel_run_size;
  // For example, 30 MiB unpacked with a run size of 33 MiB reserves 34 MiB.
  return align_up(needed, kernel_alignment);
}

u64 decompressor_main(handoff_block* block, u64 output) {
  current_handoff_block = block;
  block->header_copy.boot_state_flags &= static_cast<u8>(~boot_state_placement_randomised);
  u64 virtual_address = kernel_link_address;

  // Of the two words, the one whose first occurrence comes later wins; an
  // absent word counts 0, no command line at all -1 for both.
  int encrypt_on = lookup_option_word("mem_encrypt=on");
  int encrypt_off = lookup_option_word("mem_encrypt=off");
  if (encrypt_on > encrypt_off) block->header_copy.capability_flags |= capability_mem_encrypt_req;

  if (current_handoff_block->dirty_marker != 0)
    scrub_handoff_block(*current_handoff_block, main_scrub_page);

  set_up_text_console(*current_handoff_block);

  install_native_port_access();
  detect_tdx_port_io();

  // Under SEV-ES a write to the text screen would need the hypervisor's
  // help for every cursor update: keep the screen off.
  if (sev_status_word & x86::sev_status::sev_es) {
    text_screen_columns = 0;
    text_screen_rows = 0;
  }

  setup_serial_console();

  current_handoff_block->rsdp_phys = locate_rsdp();

  bump_heap_setup();

  u64 area_size = kernel_area_size();
  pick_load_addresses(ptr_to_phys(image_payload().packed_kernel), &output, area_size,
                      &virtual_address);

  if (output & (kernel_alignment - 1)) halt_with_message("Destination physical address inappropriately aligned");
  if (virtual_address & (kernel_alignment - 1))
    halt_with_message("Destination virtual address inappropriately aligned");
  if (heap_area_address() >= heap_area_address_limit) halt_with_message("Destination address too large");
  if (virtual_address + area_size > kernel_mapping_bytes)
    halt_with_message("Destination virtual address is beyond the kernel mapping area");

  if (locate_unaccepted_table()) accept_pending_range(output, area_size);

  // The handler halts: a failed extraction never comes back here.
  const unpack_result kernel = unpack_and_relocate_kernel(output, virtual_address, halt_with_message);

  drop_boot_idt();

  if (early_nmi_count != 0) {
    console_write_string("Spurious early NMIs ignored: ");
    console_write_number(early_nmi_count, 10, 1);
    console_write_string("\n");
  }

  return output + kernel.entry_offset;
}

extern "C" {

void head64_install_ports() { install_native_port_access(); }
void head64_install_early_idt() { install_early_idt(); }
void head64_prepare_guest(handoff_block* block) { sev_prepare_guest(block); }
void head64_install_boot_idt() { install_boot_idt(); }
void head64_prepare_identity_map(handoff_block* block) { prepare_identity_map(block); }
u64 head64_decompressor_main(handoff_block* block, u64 output) {
  return decompressor_main(block, output);
}

}  // extern "C"

}  // namespace boot
