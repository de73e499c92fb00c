// The kernel command-line options that change what the UEFI front end does,
// each recorded in a flag ("efi=nosoftreserve" in efi_memory_map.h, since
// both roads read it). The command line itself stays as it is for the kernel.
#pragma once

#include "boot/runtime/base.h"
#include "boot/runtime/handoff.h"
#include "boot/firmware/efi_memory_map.h"  // opt_nosoftreserve, honour_specific_purpose
#include "boot/firmware/efi_types.h"

namespace boot {

// Only the UEFI front end's option parser writes these; the direct-boot
// decompressor never runs it and finds its own options in place. All start
// at 0 ("quiet" and "efi=debug" set stub_log_level, stub_messages.h).
extern u8 opt_nokaslr;                // "nokaslr": no randomised placement
extern u8 opt_noinitrd;               // "noinitrd": no initial RAM disk at all
extern u8 opt_no5lvl;                 // "no5lvl": stay with 4-level paging
extern s32 opt_mem_encrypt;           // "mem_encrypt=": 1 for "on", -1 for "off"
extern u8 opt_nochunk;                // "efi=nochunk": read files in one piece
extern u8 opt_disable_early_pci_dma;  // "efi=disable_early_pci_dma"

// Receives the text after "video=efifb:" of each such option, in order.
using efifb_options_parser = void (*)(const char* text);

// Applies every option of a writable copy of the command line (which it
// takes apart) in command-line order, up to a word "--". efifb may be null:
// the "video" options are then not looked at.
void apply_efi_options(char* writable_copy, efifb_options_parser efifb);

// Parses the first `max_bytes` bytes of the command line (at most
// header_cmdline_limit, the kernel's own limit for the text it is handed;
// null: nothing changes) on a copy in pool memory (EfiLoaderData), which it
// releases. Nothing at or beyond `max_bytes` is read. Returns success, or
// the failed allocation's status with no option applied.
efi_status parse_efi_options(const char* command_line, u64 max_bytes, efifb_options_parser efifb);
inline efi_status parse_efi_options(const char* command_line, efifb_options_parser efifb) {
  return parse_efi_options(command_line, header_cmdline_limit, efifb);
}

}  // namespace boot
