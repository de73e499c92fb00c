#include "boot/uefi/efi_boot_main.h"

#include "boot/confidential/guest_prep.h"
#include "boot/confidential/sev.h"
#include "boot/runtime/args.h"
#include "boot/runtime/build_constants.h"
#include "boot/runtime/console.h"
#include "boot/runtime/cpu_features.h"
#include "boot/runtime/extract.h"
#include "boot/runtime/machine.h"
#include "boot/runtime/placement_slots.h"
#include "boot/runtime/records.h"
#include "boot/runtime/string_lib.h"
#include "boot/uefi/apple_firmware.h"
#include "boot/uefi/boot_options.h"
#include "boot/uefi/boot_seed.h"
#include "boot/uefi/e820_convert.h"
#include "boot/firmware/efi_guids.h"
#include "boot/firmware/efi_tables.h"
#include "boot/uefi/firmware_call.h"
#include "boot/uefi/graphics.h"
#include "boot/uefi/initrd.h"
#include "boot/uefi/kernel_alloc.h"
#include "boot/uefi/load_options.h"
#include "boot/uefi/measurement.h"
#include "boot/uefi/memory_map.h"
#include "boot/uefi/memory_protection.h"
#include "boot/uefi/paging_handoff.h"
#include "boot/uefi/pci_roms.h"
#include "boot/uefi/secure_boot.h"
#include "boot/uefi/stub_messages.h"

namespace boot {

u64 fw_loaded_image;
const char* kaslr_blocking_option;

const char kaslr_blocking_texts[kaslr_blocking_text_count][kaslr_blocking_text_bytes] = {
    "mem=", "memmap=", "hugepages="};

namespace {

constexpr efi_status status_success = efi_status_64::success;

// What a block the front end creates says about its loader and the kernel.
constexpr u16 created_root_readonly = 1;
constexpr u16 created_video_mode_request = 0xffff;
constexpr u8 created_loader_kind = 0x21;

// Firmware whose vendor is this and whose system table is at most UEFI 2.0
// cannot be trusted with kernels placed at random physical addresses.
constexpr char16_t american_megatrends_vendor[] = u"American Megatrends";
static_assert(sizeof american_megatrends_vendor == 40);
constexpr u32 ami_last_unsafe_revision = 0x20000;

constexpr u64 low_kernel_virtual_address = kernel_link_address;

// ---- Failure tails ---------------------------------------------------------------

// A failure of the first phase: straight back to the firmware.
[[noreturn]] void fail_early(u64 image_handle, efi_status status) {
  if (boot_services_left) hw::halt_forever();
  exit_to_firmware(image_handle, status);
}

// A fatal failure of the second phase: the step's own line (when it has
// one), the phase's, then back to the firmware; a halt once the boot
// services may be gone.
[[noreturn]] void stub_entry_failed(u64 image_handle, efi_status status, const char* message) {
  if (boot_services_left) hw::halt_forever();
  if (message != nullptr) stub_printf(BOOT_STUB_ERROR "%s", message);
  stub_printf(BOOT_STUB_ERROR "ERROR: efi_stub_entry() failed!\n");
  exit_to_firmware(image_handle, status);
}

constexpr const char* decompress_failed = "ERROR: Failed to decompress kernel\n";

// ---- Steps -------------------------------------------------------------------------

u64 system_table_revision() { return load_efi<u32>(fw_system_table + offsetof(efi_table_header, revision)); }

// The PE routes: the block in a page of its own, the command line from the
// load options. Returns the block or ends the boot.
handoff_block* create_block(u64 image_handle) {
  efi_status status = fw::handle_protocol(image_handle, &efi_loaded_image_protocol_guid, &fw_loaded_image);
  if (status != status_success) {
    fw_loaded_image = 0;
    stub_printf(BOOT_STUB_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
    fail_early(image_handle, status);
  }

  u64 page = 0;
  status = alloc_pages_below(sizeof(handoff_block), &page, ~u64{0});
  if (status != status_success) fail_early(image_handle, status);

  handoff_block* block = phys_to_ptr<handoff_block>(page);
  memset(block, 0, sizeof *block);
  block->header_copy.root_readonly = created_root_readonly;
  block->header_copy.video_mode_request = created_video_mode_request;
  block->header_copy.loader_kind = created_loader_kind;
  block->header_copy.initrd_ceiling = header_initrd_ceiling;

  const char* text = load_options_to_cmdline(fw_loaded_image);
  if (text == nullptr) {
    release_pages(sizeof(handoff_block), page);
    fail_early(image_handle, efi_status_64::out_of_resources);
  }
  set_block_cmdline_address(*block, ptr_to_phys(text));
  return block;
}

// What a loader's block points at, judged before anything reads through it:
// a command line or a record the running code cannot reach (at or above
// reach_limit()) is treated as absent, with a warning. The command line is
// dropped from the block, so the kernel acts on the options the front end
// acted on; the chain is left as it is, and every walk ends before the
// first record out of reach. Returns how many bytes of the command line may
// be read: at most header_cmdline_limit, and none at or beyond the limit.
u64 judge_loader_pointers(handoff_block& block) {
  const u64 limit = reach_limit();
  u64 cmdline_bytes = 0;
  const u64 cmdline = block_cmdline_address(block);
  if (cmdline >= limit) {
    stub_printf(BOOT_STUB_WARNING "WARNING: Command line at 0x%llx is out of reach; booting without it\n",
                static_cast<unsigned long long>(cmdline));
    set_block_cmdline_address(block, 0);
  } else if (cmdline != 0) {
    cmdline_bytes = limit - cmdline < header_cmdline_limit ? limit - cmdline : header_cmdline_limit;
  }
  const u64 unreachable = handoff_chain_unreachable_link(block);
  if (unreachable != 0)
    stub_printf(BOOT_STUB_WARNING "WARNING: Boot record at 0x%llx is out of reach; the chain ends before it\n",
                static_cast<unsigned long long>(unreachable));
  return cmdline_bytes;
}

// The placement seed: its upper half chooses the virtual load address, its
// lower half the physical slot (0 when physical randomisation is off).
u64 placement_seed(handoff_block& block, u64* virtual_address) {
  *virtual_address = low_kernel_virtual_address;
  if (opt_nokaslr) return 0;

  // The firmware's random bytes mixed with the image's own source.
  u64 seed = uefi_placement_seed();
  *virtual_address = randomised_virtual_address(seed, image_payload().kernel_run_size);

  if (system_table_revision() <= ami_last_unsafe_revision &&
      fw::firmware_vendor_is(american_megatrends_vendor)) {
    stub_printf(BOOT_STUB_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
    seed &= ~u64{0xffffffff};
  } else if (kaslr_blocking_option != nullptr) {
    stub_printf(BOOT_STUB_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                kaslr_blocking_option);
    seed &= ~u64{0xffffffff};
  }
  block.header_copy.boot_state_flags |= boot_state_placement_randomised;
  return seed;
}

// The firmware's memory-acceptance protocol, when it has one: accepts what
// the firmware would otherwise leave to the kernel.
void run_memory_acceptance() {
  u64 protocol = 0;
  if (fw::locate_protocol(&memory_acceptance_protocol_guid, 0, &protocol) != status_success || protocol == 0)
    return;
  if (fw::call_member(protocol, fw::member{0, 0}) != status_success)
    stub_printf(BOOT_STUB_ERROR "ERROR: Memory acceptance protocol failed\n");
}

// Everything after the first phase, up to the jump into the kernel.
[[noreturn]] void efi_stub_entry(u64 image_handle, handoff_block& block) {
  acquire_dxe_services();
  acquire_memory_attribute_protocol();

  efi_status status = efi_setup_5level_paging();
  if (status != status_success)
    stub_entry_failed(image_handle, status, "ERROR: efi_setup_5level_paging() failed!\n");

  const u64 cmdline_bytes = judge_loader_pointers(block);
  const u64 cmdline_address = block_cmdline_address(block);
  const char* command_line = cmdline_address != 0 ? phys_to_ptr<const char>(cmdline_address) : nullptr;
  kaslr_blocking_option = find_kaslr_blocker(command_line, cmdline_bytes);

  status = parse_efi_options(command_line, cmdline_bytes, parse_efifb_options);
  if (status != status_success) stub_entry_failed(image_handle, status, "ERROR: Failed to parse options\n");

  if (opt_mem_encrypt > 0) block.header_copy.capability_flags |= capability_mem_encrypt_req;
  current_handoff_block = &block;

  const payload_constants payload = image_payload();
  const u64 size = kernel_allocation_bytes(payload.unpacked_kernel_size, payload.kernel_run_size);
  u64 virtual_address = low_kernel_virtual_address;
  const u64 seed = placement_seed(block, &virtual_address);

  u64 load_address = 0;
  status = alloc_random_slot(size, kernel_alloc_alignment, &load_address, static_cast<u32>(seed),
                             kernel_alloc_memory_type, kernel_alloc_minimum,
                             kernel_alloc_maximum(firmware_is_64bit != 0));
  if (status != status_success) stub_entry_failed(image_handle, status, decompress_failed);

  const unpack_result kernel = unpack_and_relocate_kernel(load_address, virtual_address, warn_unpack_failure);
  if (!kernel.unpacked) {
    release_pages(size, load_address);
    stub_entry_failed(image_handle, efi_status_64::load_error, decompress_failed);
  }

  status = make_code_executable(load_address, payload.kernel_text_span);
  if (status == status_success)
    status = make_code_executable(load_address + payload.kernel_init_text_offset, payload.kernel_init_text_span);
  if (status != status_success) stub_entry_failed(image_handle, status, decompress_failed);

  // The loader reports its own failure; only the tail follows it.
  initrd_location_record* initrd = nullptr;
  status = load_initial_ramdisk(fw_loaded_image, u64{block.header_copy.initrd_ceiling}, ~u64{0}, &initrd,
                                measure_event_data);
  if (status != status_success) stub_entry_failed(image_handle, status, nullptr);
  record_initrd_in_block(&block, initrd);

  store_secure_boot_state(&block);

  // Best effort both: the kernel merely lacks the seed or the log copy.
  (void)install_rng_seed_table();
  publish_event_log_copy();

  memset(&block.display, 0, sizeof block.display);
  memset(block.edid, 0, sizeof block.edid);
  (void)configure_framebuffer(&block.display, block.edid);

  collect_pci_option_roms();
  apple_firmware_steps();

  run_memory_acceptance();

  status = exit_boot(image_handle, block);
  if (status != status_success) stub_entry_failed(image_handle, status, nullptr);

  // No firmware service from here on.
  sev_prepare_guest(&block);
  efi_apply_paging_levels(opt_no5lvl != 0);
  efi_enter_kernel(load_address + kernel.entry_offset, &block);
}

}  // namespace

const char* find_kaslr_blocker(const char* command_line, u64 max_bytes) {
  if (command_line == nullptr) return nullptr;
  const u64 length = strnlen(command_line, max_bytes);
  for (const char* text : kaslr_blocking_texts) {
    const u64 text_length = strlen(text);
    // Only the first occurrence of each text decides.
    for (u64 at = 0; at + text_length <= length; ++at) {
      if (memcmp(command_line + at, text, text_length) != 0) continue;
      if (at == 0 || is_blank(command_line[at - 1])) return text;
      break;
    }
  }
  return nullptr;
}

u64 kernel_allocation_bytes(u64 unpacked_kernel_size, u64 kernel_run_size) {
  const u64 larger = unpacked_kernel_size > kernel_run_size ? unpacked_kernel_size : kernel_run_size;
  return (larger + kernel_alignment - 1) & ~(kernel_alignment - 1);
}

u64 randomised_virtual_address(u64 seed, u64 kernel_run_size) {
  const u64 room = kernel_run_size < kernel_virtual_window ? kernel_virtual_window - kernel_run_size : 0;
  const u64 offset = scale_random_u32(static_cast<u32>(seed >> 32), room);
  return (low_kernel_virtual_address + offset) & ~(kernel_alignment - 1);
}

}  // namespace boot

extern "C" boot::efi_status efi_boot_main(boot::u64 image_handle, boot::u64 system_table,
                                          boot::handoff_block* block) {
  using namespace boot;
  // A table that fails its check offers no service to call, Exit included:
  // the entry hands the status back to its caller.
  if (system_table == 0 || load_efi<u64>(system_table) != efi_system_table_signature)
    return efi_status_64::invalid_parameter;
  fw_system_table = system_table;
  // Mixed mode maps only the first 4 GiB.
  reach_ceiling = firmware_is_64bit != 0 ? 0 : u64{1} << 32;
  // The placement's timer and the halting messages after the firmware is
  // gone use the ports directly, as on the direct road.
  install_native_port_access();

  fw_loaded_image = 0;
  if (block == nullptr) block = create_block(image_handle);

  const u64 unsupported = snp_unsupported_bits(read_sev_status());
  if (unsupported != 0) {
    stub_printf(BOOT_STUB_ERROR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n",
                static_cast<unsigned long long>(unsupported));
    fail_early(image_handle, efi_status_64::unsupported);
  }

  efi_stub_entry(image_handle, *block);
}
