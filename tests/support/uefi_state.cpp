#include "tests/support/uefi_state.h"

#include "boot/confidential/accept_memory.h"
#include "boot/runtime/console.h"
#include "boot/runtime/cpu_features.h"
#include "boot/runtime/extract.h"
#include "boot/runtime/handoff.h"
#include "boot/uefi/boot_options.h"
#include "boot/uefi/e820_convert.h"
#include "boot/uefi/efi_boot_main.h"
#include "boot/uefi/graphics.h"
#include "boot/uefi/initrd.h"
#include "boot/uefi/kernel_alloc.h"
#include "boot/uefi/load_options.h"
#include "boot/uefi/memory_protection.h"
#include "boot/uefi/paging_handoff.h"
#include "boot/uefi/secure_boot.h"
#include "boot/uefi/stub_messages.h"

namespace boot::test {

void reset_uefi_state() {
  opt_nokaslr = opt_noinitrd = opt_no5lvl = opt_nochunk = opt_nosoftreserve = opt_disable_early_pci_dma = 0;
  opt_mem_encrypt = 0;
  stub_log_level = stub_log_level_default;
  load_option_warned_descriptor = load_option_warned_workaround = 0;
  efi_paging_switch_page = 0;
  active_accept_bitmap = nullptr;
  current_handoff_block = nullptr;
  // A block of the next run may lie where this run's did: its chain must
  // not be taken to end in this run's last record.
  front_end_tail = {};
  port_access = port_access_table{};
  fw_loaded_image = fw_memattr_proto = fw_dxe_services = 0;
  kaslr_blocking_option = nullptr;
  secure_boot_state_cache = 0;
  efifb_request = efifb_request_record{};
  fw_devpath_from_text = 0;
  reach_ceiling = 0;
  // A refused request uses the heap up until it is reset.
  bump_heap_next = 0;
  bump_heap_live = 0;
}

}  // namespace boot::test
