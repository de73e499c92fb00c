#include "boot/uefi/boot_options.h"

#include "boot/runtime/args.h"
#include "boot/runtime/handoff.h"
#include "boot/runtime/string_lib.h"
#include "boot/firmware/efi_memory.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/stub_messages.h"

namespace boot {

u8 opt_nokaslr;
u8 opt_noinitrd;
u8 opt_no5lvl;
s32 opt_mem_encrypt;
u8 opt_nochunk;
u8 opt_disable_early_pci_dma;

namespace {

constexpr char efifb_prefix[] = "efifb:";
constexpr u64 efifb_prefix_length = sizeof efifb_prefix - 1;

bool is_name(const char* name, const char* wanted) { return strcmp(name, wanted) == 0; }

// One "efi=" list. The two chunking and soft-reserve switches say what this
// list holds, so a later list without them turns them off again; the DMA
// switch and the threshold change only when the list names them.
void apply_efi_list(const char* list) {
  opt_nochunk = option_list_contains(list, "nochunk") ? 1 : 0;
  opt_nosoftreserve = option_list_contains(list, "nosoftreserve") ? 1 : 0;
  if (option_list_contains(list, "disable_early_pci_dma")) opt_disable_early_pci_dma = 1;
  if (option_list_contains(list, "no_disable_early_pci_dma")) opt_disable_early_pci_dma = 0;
  if (option_list_contains(list, "debug")) stub_log_level = stub_log_level_debug;
}

void apply_mem_encrypt_list(const char* list) {
  if (option_list_contains(list, "on")) {
    opt_mem_encrypt = 1;
  } else if (option_list_contains(list, "off")) {
    opt_mem_encrypt = -1;
  }
}

}  // namespace

void apply_efi_options(char* writable_copy, efifb_options_parser efifb) {
  char* p = const_cast<char*>(skip_blanks(writable_copy));
  while (*p != '\0') {
    char* name;
    char* value;
    p = split_next_param(p, &name, &value);

    // A flag's value, if it has one, does not matter.
    if (value == nullptr && is_name(name, "--")) {
      break;  // the rest belongs to the kernel's first program
    } else if (is_name(name, "nokaslr")) {
      opt_nokaslr = 1;
    } else if (is_name(name, "quiet")) {
      stub_log_level = stub_log_level_quiet;
    } else if (is_name(name, "noinitrd")) {
      opt_noinitrd = 1;
    } else if (is_name(name, "no5lvl")) {
      opt_no5lvl = 1;
    } else if (value == nullptr) {
      continue;  // the options below need their value
    } else if (is_name(name, "mem_encrypt")) {
      apply_mem_encrypt_list(value);
    } else if (is_name(name, "efi")) {
      apply_efi_list(value);
    } else if (is_name(name, "video") && strncmp(value, efifb_prefix, efifb_prefix_length) == 0) {
      if (efifb != nullptr) efifb(value + efifb_prefix_length);
    }
  }
}

efi_status parse_efi_options(const char* command_line, u64 max_bytes, efifb_options_parser efifb) {
  if (command_line == nullptr) return efi_status_64::success;

  // A private copy: splitting the words writes into the text, and the
  // kernel reads the command line again as it was.
  const u64 n = strnlen(command_line, max_bytes < header_cmdline_limit ? max_bytes : header_cmdline_limit);
  u64 address = 0;
  const efi_status status = fw::allocate_pool(efi_loader_data, n + 1, &address);
  if (status != efi_status_64::success) return status;
  if (address == 0) return efi_status_64::out_of_resources;
  char* copy = phys_to_ptr<char>(address);
  memcpy(copy, command_line, n);
  copy[n] = '\0';

  apply_efi_options(copy, efifb);

  (void)fw::free_pool(address);
  return efi_status_64::success;
}

}  // namespace boot
