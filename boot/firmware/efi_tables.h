// The firmware's service tables in both word sizes: the system table, the
// boot and runtime services, the configuration-table entries, and the DXE
// services table that the firmware publishes as a configuration table.
// Pointers, handles, UINTN values and service entry points are held as the
// firmware word (see efi_types.h).
#pragma once

#include "boot/firmware/efi_types.h"

namespace boot {

// ---- System table ----------------------------------------------------------------

inline constexpr u64 efi_system_table_signature = efi_signature("IBI SYST");

// The root of what the firmware offers: the consoles, both service tables and the configuration
// tables are reached from here. The Word argument must match the firmware's word size, not that of
// the running code; with the wrong one, the members after firmware_vendor are read from wrong
// offsets.
template <typename Word>
struct efi_system_table_t {
  efi_table_header hdr;
  Word firmware_vendor;  // UTF-16 text
  // On 64-bit firmware four bytes of padding follow, bringing console_in_handle to 0x28. On 32-bit
  // firmware it follows directly, at 0x20.
  u32 firmware_revision;
  Word console_in_handle;
  Word con_in;  // simple text input protocol
  Word console_out_handle;
  Word con_out;  // simple text output protocol
  Word standard_error_handle;
  Word std_err;
  Word runtime_services;
  // Usable only until exit_boot_services succeeds; the console protocols above go with it, while
  // runtime_services remains.
  Word boot_services;
  // The bound for a walk over configuration_table: the array has no closing entry to stop at.
  Word number_of_table_entries;
  Word configuration_table;  // efi_configuration_table_t<Word> array
};
using efi_system_table_64 = efi_system_table_t<u64>;
using efi_system_table_32 = efi_system_table_t<u32>;

BOOT_EFI_MEMBER_AT(efi_system_table_t, hdr, 0x00, 0x00);
BOOT_EFI_MEMBER_AT(efi_system_table_t, firmware_vendor, 0x18, 0x18);
BOOT_EFI_MEMBER_AT(efi_system_table_t, firmware_revision, 0x20, 0x1c);
BOOT_EFI_MEMBER_AT(efi_system_table_t, console_in_handle, 0x28, 0x20);
BOOT_EFI_MEMBER_AT(efi_system_table_t, con_in, 0x30, 0x24);
BOOT_EFI_MEMBER_AT(efi_system_table_t, console_out_handle, 0x38, 0x28);
BOOT_EFI_MEMBER_AT(efi_system_table_t, con_out, 0x40, 0x2c);
BOOT_EFI_MEMBER_AT(efi_system_table_t, standard_error_handle, 0x48, 0x30);
BOOT_EFI_MEMBER_AT(efi_system_table_t, std_err, 0x50, 0x34);
BOOT_EFI_MEMBER_AT(efi_system_table_t, runtime_services, 0x58, 0x38);
BOOT_EFI_MEMBER_AT(efi_system_table_t, boot_services, 0x60, 0x3c);
BOOT_EFI_MEMBER_AT(efi_system_table_t, number_of_table_entries, 0x68, 0x40);
BOOT_EFI_MEMBER_AT(efi_system_table_t, configuration_table, 0x70, 0x44);
BOOT_EFI_SIZE_IS(efi_system_table_t, 0x78, 0x48);

// ---- Configuration table ---------------------------------------------------------

template <typename Word>
struct efi_configuration_table_t {
  // Tells what vendor_table points to. An entry is found by comparing this GUID, since the order
  // of the array carries no meaning.
  efi_guid vendor_guid;
  Word vendor_table;
};
using efi_configuration_table_64 = efi_configuration_table_t<u64>;
using efi_configuration_table_32 = efi_configuration_table_t<u32>;

BOOT_EFI_MEMBER_AT(efi_configuration_table_t, vendor_guid, 0, 0);
BOOT_EFI_MEMBER_AT(efi_configuration_table_t, vendor_table, 16, 16);
// This is the stride of the array. Entry 2 starts at 2 x 24 = 48 on 64-bit firmware but at 2 x 20
// = 40 on 32-bit, so stepping with the wrong form goes astray from the second entry on.
BOOT_EFI_SIZE_IS(efi_configuration_table_t, 24, 20);

// ---- Boot services -----------------------------------------------------------------

inline constexpr u64 efi_boot_services_signature = efi_signature("BOOTSERV");

// A table of entry points that, unlike protocol members, take no interface argument. Apart from
// the header each member is one word, which is what lets the offset macro below derive the 32-bit
// layout from the 64-bit one.
template <typename Word>
struct efi_boot_services_t {
  efi_table_header hdr;
  // Task priority
  Word raise_tpl;
  // Takes the level that raise_tpl returned; each raise needs its matching restore, or the
  // firmware stays at the raised level.
  Word restore_tpl;
  // Memory
  Word allocate_pages;
  Word free_pages;
  // Hands back the map's size, a key and the descriptor size. The last is the stride to walk with,
  // as it may be larger than sizeof(efi_memory_descriptor). The key stands for the map's present
  // state, so an allocation made afterwards can make it stale.
  Word get_memory_map;
  Word allocate_pool;
  // Releases what allocate_pool returned, and also the buffers that services such as
  // locate_handle_buffer allocate for the caller. Pages from allocate_pages go back through
  // free_pages instead.
  Word free_pool;
  // Events and timers
  Word create_event;
  Word set_timer;
  Word wait_for_event;
  Word signal_event;
  Word close_event;
  Word check_event;
  // Protocol handlers
  Word install_protocol_interface;
  Word reinstall_protocol_interface;
  Word uninstall_protocol_interface;
  Word handle_protocol;
  Word reserved;
  Word register_protocol_notify;
  Word locate_handle;
  Word locate_device_path;
  Word install_configuration_table;
  // Images
  Word load_image;
  Word start_image;
  Word exit;
  Word unload_image;
  // Needs the key of the current memory map. If the map has changed since it was read, the call
  // fails, and the map has to be read again before another try. Once it succeeds, the other
  // services of this table must not be called.
  Word exit_boot_services;
  // Miscellaneous
  Word get_next_monotonic_count;
  // Takes microseconds, whereas the watchdog timer that follows takes seconds, with 0 turning it
  // off.
  Word stall;
  Word set_watchdog_timer;
  // Driver support
  Word connect_controller;
  Word disconnect_controller;
  // Open and close protocol
  Word open_protocol;
  Word close_protocol;
  Word open_protocol_information;
  // Library
  Word protocols_per_handle;
  // Allocates the array of handles itself, so the caller gets a count and a buffer to release
  // through free_pool. locate_handle, by contrast, fills a buffer that the caller supplies.
  Word locate_handle_buffer;
  Word locate_protocol;
  Word install_multiple_protocol_interfaces;
  // Like its installing counterpart, it takes a variable list of GUID and interface pairs that has
  // to end with a null.
  Word uninstall_multiple_protocol_interfaces;
  // CRC
  Word calculate_crc32;
  // Memory utilities
  Word copy_mem;
  Word set_mem;
  Word create_event_ex;
};
using efi_boot_services_64 = efi_boot_services_t<u64>;
using efi_boot_services_32 = efi_boot_services_t<u32>;

// Each 64-bit offset o is 0x18 + (o - 0x18) / 2 in the 32-bit table.
#define BOOT_EFI_SERVICE_AT(table, member, at64) \
  BOOT_EFI_MEMBER_AT(table, member, at64, 0x18 + ((at64) - 0x18) / 2)

// The first service follows the 0x18-byte header in both forms: 0x18 + 0 / 2 = 0x18. The next is
// at 0x20 in the 64-bit table and at 0x18 + 8 / 2 = 0x1c in the 32-bit one.
BOOT_EFI_SERVICE_AT(efi_boot_services_t, raise_tpl, 0x18);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, restore_tpl, 0x20);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, allocate_pages, 0x28);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, free_pages, 0x30);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, get_memory_map, 0x38);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, allocate_pool, 0x40);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, free_pool, 0x48);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, create_event, 0x50);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, set_timer, 0x58);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, wait_for_event, 0x60);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, signal_event, 0x68);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, close_event, 0x70);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, check_event, 0x78);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, install_protocol_interface, 0x80);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, reinstall_protocol_interface, 0x88);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, uninstall_protocol_interface, 0x90);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, handle_protocol, 0x98);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, reserved, 0xa0);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, register_protocol_notify, 0xa8);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, locate_handle, 0xb0);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, locate_device_path, 0xb8);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, install_configuration_table, 0xc0);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, load_image, 0xc8);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, start_image, 0xd0);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, exit, 0xd8);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, unload_image, 0xe0);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, exit_boot_services, 0xe8);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, get_next_monotonic_count, 0xf0);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, stall, 0xf8);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, set_watchdog_timer, 0x100);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, connect_controller, 0x108);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, disconnect_controller, 0x110);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, open_protocol, 0x118);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, close_protocol, 0x120);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, open_protocol_information, 0x128);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, protocols_per_handle, 0x130);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, locate_handle_buffer, 0x138);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, locate_protocol, 0x140);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, install_multiple_protocol_interfaces, 0x148);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, uninstall_multiple_protocol_interfaces, 0x150);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, calculate_crc32, 0x158);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, copy_mem, 0x160);
BOOT_EFI_SERVICE_AT(efi_boot_services_t, set_mem, 0x168);
// The last service: 0x18 + 0x158 / 2 = 0xc4 in the 32-bit table. One more word gives the total of
// 0xc8 stated below.
BOOT_EFI_SERVICE_AT(efi_boot_services_t, create_event_ex, 0x170);
// The header cannot go through the service macro: at offset 0 the formula would give 0x18 - 0x18 /
// 2 = 0x0c, not 0. It is the same size in both tables, so only what follows it is halved.
BOOT_EFI_MEMBER_AT(efi_boot_services_t, hdr, 0, 0);
// 44 services after the header: 0x18 + 44 x 8 = 0x178 and 0x18 + 44 x 4 = 0xc8.
BOOT_EFI_SIZE_IS(efi_boot_services_t, 0x178, 0xc8);

// ---- Runtime services ----------------------------------------------------------------

inline constexpr u64 efi_runtime_services_signature = efi_signature("RUNTSERV");

// These services outlive exit_boot_services. The layout follows the same pattern as the boot
// services, a header and then one word per service, so the same offset macro applies.
template <typename Word>
struct efi_runtime_services_t {
  efi_table_header hdr;
  // Time
  Word get_time;
  Word set_time;
  Word get_wakeup_time;
  Word set_wakeup_time;
  // Virtual memory
  Word set_virtual_address_map;
  // Meant for use while the firmware is being moved to virtual addresses by
  // set_virtual_address_map, a change that can be made only once and only after
  // exit_boot_services.
  Word convert_pointer;
  // Variables
  Word get_variable;
  // Walks the variables: the name and GUID it returns are passed back in to get the next one, and
  // an empty name starts the walk.
  Word get_next_variable_name;
  Word set_variable;
  // Miscellaneous
  Word get_next_high_monotonic_count;
  Word reset_system;
  // Capsules
  Word update_capsule;
  Word query_capsule_capabilities;
  // Variable information
  Word query_variable_info;
};
using efi_runtime_services_64 = efi_runtime_services_t<u64>;
using efi_runtime_services_32 = efi_runtime_services_t<u32>;

BOOT_EFI_SERVICE_AT(efi_runtime_services_t, get_time, 0x18);
BOOT_EFI_SERVICE_AT(efi_runtime_services_t, set_time, 0x20);
BOOT_EFI_SERVICE_AT(efi_runtime_services_t, get_wakeup_time, 0x28);
BOOT_EFI_SERVICE_AT(efi_runtime_services_t, set_wakeup_time, 0x30);
BOOT_EFI_SERVICE_AT(efi_runtime_services_t, set_virtual_address_map, 0x38);
BOOT_EFI_SERVICE_AT(efi_runtime_services_t, convert_pointer, 0x40);
BOOT_EFI_SERVICE_AT(efi_runtime_services_t, get_variable, 0x48);
BOOT_EFI_SERVICE_AT(efi_runtime_services_t, get_next_variable_name, 0x50);
BOOT_EFI_SERVICE_AT(efi_runtime_services_t, set_variable, 0x58);
BOOT_EFI_SERVICE_AT(efi_runtime_services_t, get_next_high_monotonic_count, 0x60);
BOOT_EFI_SERVICE_AT(efi_runtime_services_t, reset_system, 0x68);
BOOT_EFI_SERVICE_AT(efi_runtime_services_t, update_capsule, 0x70);
BOOT_EFI_SERVICE_AT(efi_runtime_services_t, query_capsule_capabilities, 0x78);
BOOT_EFI_SERVICE_AT(efi_runtime_services_t, query_variable_info, 0x80);
BOOT_EFI_MEMBER_AT(efi_runtime_services_t, hdr, 0, 0);
// 14 services after the header: 0x18 + 14 x 8 = 0x88 and 0x18 + 14 x 4 = 0x50.
BOOT_EFI_SIZE_IS(efi_runtime_services_t, 0x88, 0x50);

// ---- DXE services --------------------------------------------------------------------

// The platform-initialisation DXE services table, published as a
// configuration table; its header's signature tells a genuine one.
inline constexpr u64 efi_dxe_services_signature = efi_signature("DXE_SERV");

// Found through a configuration-table entry rather than a member of the system table, so it may be
// absent. The signature in hdr is to be compared before a service is called.
template <typename Word>
struct efi_dxe_services_t {
  efi_table_header hdr;
  // Global coherency domain: memory space
  Word add_memory_space;
  Word allocate_memory_space;
  Word free_memory_space;
  Word remove_memory_space;
  Word get_memory_space_descriptor;
  // Works within the capabilities recorded for the range: an attribute the range is not capable of
  // is refused. set_memory_space_capabilities, the table's last slot, changes that limit.
  Word set_memory_space_attributes;
  Word get_memory_space_map;
  // Global coherency domain: I/O space
  Word add_io_space;
  Word allocate_io_space;
  Word free_io_space;
  Word remove_io_space;
  Word get_io_space_descriptor;
  Word get_io_space_map;
  // Dispatcher
  Word dispatch;
  Word schedule;
  Word trust;
  Word process_firmware_volume;
  // Memory space capabilities
  Word set_memory_space_capabilities;
};
using efi_dxe_services_64 = efi_dxe_services_t<u64>;
using efi_dxe_services_32 = efi_dxe_services_t<u32>;

BOOT_EFI_SERVICE_AT(efi_dxe_services_t, add_memory_space, 0x18);
BOOT_EFI_SERVICE_AT(efi_dxe_services_t, allocate_memory_space, 0x20);
BOOT_EFI_SERVICE_AT(efi_dxe_services_t, free_memory_space, 0x28);
BOOT_EFI_SERVICE_AT(efi_dxe_services_t, remove_memory_space, 0x30);
BOOT_EFI_SERVICE_AT(efi_dxe_services_t, get_memory_space_descriptor, 0x38);
BOOT_EFI_SERVICE_AT(efi_dxe_services_t, set_memory_space_attributes, 0x40);
BOOT_EFI_SERVICE_AT(efi_dxe_services_t, get_memory_space_map, 0x48);
BOOT_EFI_SERVICE_AT(efi_dxe_services_t, add_io_space, 0x50);
BOOT_EFI_SERVICE_AT(efi_dxe_services_t, allocate_io_space, 0x58);
BOOT_EFI_SERVICE_AT(efi_dxe_services_t, free_io_space, 0x60);
BOOT_EFI_SERVICE_AT(efi_dxe_services_t, remove_io_space, 0x68);
BOOT_EFI_SERVICE_AT(efi_dxe_services_t, get_io_space_descriptor, 0x70);
BOOT_EFI_SERVICE_AT(efi_dxe_services_t, get_io_space_map, 0x78);
BOOT_EFI_SERVICE_AT(efi_dxe_services_t, dispatch, 0x80);
BOOT_EFI_SERVICE_AT(efi_dxe_services_t, schedule, 0x88);
BOOT_EFI_SERVICE_AT(efi_dxe_services_t, trust, 0x90);
BOOT_EFI_SERVICE_AT(efi_dxe_services_t, process_firmware_volume, 0x98);
// 0x18 + 0x88 / 2 = 0x5c in the 32-bit table. With 18 services in all, the sizes below come to
// 0x18 + 18 x 8 = 0xa8 and 0x18 + 18 x 4 = 0x60.
BOOT_EFI_SERVICE_AT(efi_dxe_services_t, set_memory_space_capabilities, 0xa0);
BOOT_EFI_MEMBER_AT(efi_dxe_services_t, hdr, 0, 0);
BOOT_EFI_SIZE_IS(efi_dxe_services_t, 0xa8, 0x60);

#undef BOOT_EFI_SERVICE_AT

// EFI_GCD_MEMORY_TYPE
enum efi_gcd_memory_type : u32 {
  // A numbering of its own, not to be mixed with efi_memory_type: 2 is system memory here but
  // loader data there, and memory-mapped I/O is 3 here but 11 there.
  efi_gcd_memory_type_non_existent = 0,
  efi_gcd_memory_type_reserved = 1,
  efi_gcd_memory_type_system_memory = 2,
  efi_gcd_memory_type_memory_mapped_io = 3,
  efi_gcd_memory_type_persistent = 4,
  efi_gcd_memory_type_more_reliable = 5,
};

// EFI_GCD_MEMORY_SPACE_DESCRIPTOR, which GetMemorySpaceDescriptor fills.
template <typename Word>
struct efi_gcd_memory_space_descriptor_t {
  // Describes the whole range that holds the address asked about, so it can start below that
  // address and end beyond the range the caller cares about. A caller has to clip it to its own
  // bounds.
  u64 base_address;
  // In bytes, unlike the page count of an efi_memory_descriptor.
  u64 length;
  // What the range can be given, while attributes is what is in force now. Both use the
  // efi_memory_* attribute bits.
  u64 capabilities;
  u64 attributes;
  // A u32 before a word again: padding moves image_handle to 0x28 on 64-bit firmware, while on
  // 32-bit it follows at 0x24.
  u32 gcd_memory_type;  // efi_gcd_memory_type
  Word image_handle;
  Word device_handle;
};
using efi_gcd_memory_space_descriptor_64 = efi_gcd_memory_space_descriptor_t<u64>;
using efi_gcd_memory_space_descriptor_32 = efi_gcd_memory_space_descriptor_t<u32>;

BOOT_EFI_MEMBER_AT(efi_gcd_memory_space_descriptor_t, base_address, 0x00, 0x00);
BOOT_EFI_MEMBER_AT(efi_gcd_memory_space_descriptor_t, length, 0x08, 0x08);
BOOT_EFI_MEMBER_AT(efi_gcd_memory_space_descriptor_t, capabilities, 0x10, 0x10);
BOOT_EFI_MEMBER_AT(efi_gcd_memory_space_descriptor_t, attributes, 0x18, 0x18);
BOOT_EFI_MEMBER_AT(efi_gcd_memory_space_descriptor_t, gcd_memory_type, 0x20, 0x20);
BOOT_EFI_MEMBER_AT(efi_gcd_memory_space_descriptor_t, image_handle, 0x28, 0x24);
BOOT_EFI_MEMBER_AT(efi_gcd_memory_space_descriptor_t, device_handle, 0x30, 0x28);
// The 32-bit form ends at 0x2c and is rounded up to 0x30, because its u64 members require 8-byte
// alignment.
BOOT_EFI_SIZE_IS(efi_gcd_memory_space_descriptor_t, 0x38, 0x30);

}  // namespace boot
