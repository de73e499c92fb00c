// Making the kernel's code executable, and the configuration-table lookup
// the front end shares: through the memory-attribute protocol when the
// firmware has it, otherwise through the DXE services.
#pragma once

#include "boot/runtime/base.h"
#include "boot/firmware/efi_types.h"

namespace boot {

// The DXE services table, or 0 when the firmware has none or its signature
// is wrong (acquire_dxe_services).
extern u64 fw_dxe_services;

// The memory-attribute protocol's interface, or 0 when the firmware has
// none (acquire_memory_attribute_protocol). When set, make_code_executable
// takes its route instead of the DXE services'.
extern u64 fw_memattr_proto;

// The VendorTable of the first configuration-table entry whose GUID is
// `guid`, or 0.
u64 lookup_config_table(const efi_guid& guid);

// Looks up the DXE services table into fw_dxe_services, dropping one whose
// signature is not "DXE_SERV" with a warning.
void acquire_dxe_services();

// Looks up the memory-attribute protocol into fw_memattr_proto (0 when the
// lookup is refused). The boot flow calls it right after
// acquire_dxe_services.
void acquire_memory_attribute_protocol();

// Makes [start, start + size) read-only and executable (memory-attribute
// protocol) or write-back, writable and executable (DXE services).
efi_status make_code_executable(u64 start, u64 size);

// Meant for 64-bit firmware: the image's code read-only, its data
// non-executable, through a memory-attribute protocol it looks up itself
// (nothing happens without one). No step of the boot flow calls it.
void remap_image_regions(u64 image_base, u32 image_size, u32 code_size);

}  // namespace boot
