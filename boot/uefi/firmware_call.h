// The one road from the front end to the firmware.
//
// The front end always runs in 64-bit mode, on 64-bit firmware and, through
// the mixed-mode entry, on 32-bit firmware. Which firmware it has is known
// once, at entry (`firmware_is_64bit`). Every boot-service, runtime-service
// and protocol call and every read of a firmware structure goes through this
// layer, the only code of the front end that picks a layout by the word
// size. Elsewhere the word size is read only where it decides a policy, not
// a layout: the loader tag handed to the kernel (memory_map.cpp), the kernel
// allocation's ceiling and mixed mode's 4 GiB reach (efi_boot_main.cpp), and
// the paging-depth switch, which 32-bit firmware never gets
// (paging_handoff.cpp). The layer
//   - on 64-bit firmware takes the member from the 64-bit layout of the table
//     and calls it directly with the Microsoft x64 convention;
//   - on 32-bit firmware takes the member from the 32-bit layout and hands
//     the call to call_firmware_32 as eight 32-bit slots: a pointer, handle
//     or UINTN in one slot, a 64-bit value in two (low half first); the
//     32-bit status comes back widened (bit 31 moves to bit 63).
// Above the layer every status is the 64-bit `efi_status`, every pointer,
// handle and UINTN a u64.
//
// Each argument says how it travels:
//   fw::word{v}       a pointer, handle, UINTN or any value of at most 32 bits
//   fw::ptr(p)        the same for a pointer of our own
//   fw::wide{v}       a 64-bit value (EFI_PHYSICAL_ADDRESS, UINT64)
//   fw::out_word{&v}  a u64 variable the firmware writes a UINTN, pointer or
//                     handle into: on 32-bit firmware it writes 4 bytes, so
//                     the variable's upper half is zeroed before the call
//   fw::inout_word{&v} a u64 variable the firmware reads and writes back
//                     (a buffer size): as out_word, its value going in
//   fw::status_word{s} an EFI_STATUS handed to the firmware (Exit), folded
//                     into the 32-bit form on 32-bit firmware
// On 32-bit firmware a word (or the address of an out/in-out variable, or an
// in-out value) that does not fit 32 bits is never cut short: the call is
// not made and returns EFI_INVALID_PARAMETER. In the image this cannot
// happen (32-bit firmware and everything the front end owns lie below
// 4 GiB, the stack included); the host tests rely on it.
//
// Example, a protocol member (the interface goes first on both sizes):
//   u64 size = 0, info = 0;
//   efi_status s = fw::call_member(gop, BOOT_FW_MEMBER(efi_graphics_output_t, query_mode),
//                                  fw::word{mode}, fw::out_word{&size}, fw::out_word{&info});
#pragma once

#include "boot/runtime/base.h"
#include "boot/firmware/efi_tables.h"
#include "boot/firmware/efi_types.h"

namespace boot {

// 1 on 64-bit firmware, the image's value; mixed_mode_enter (mixed_mode.S)
// sets it to 0 on 32-bit firmware. Nothing sets it back. C linkage: the
// entry's assembly writes it by name.
extern "C" u8 firmware_is_64bit;

// The firmware's system table, stored by the boot flow before anything else.
extern u64 fw_system_table;

namespace fw {

// Where a member lies in the two layouts of a firmware structure.
struct member {
  u32 offset64;
  u32 offset32;
};

}  // namespace fw

// The member `field` of the layout template `layout` (efi_tables.h,
// efi_protocols.h), in both word sizes.
#define BOOT_FW_MEMBER(layout, field) \
  (::boot::fw::member{offsetof(layout<::boot::u64>, field), offsetof(layout<::boot::u32>, field)})

namespace fw {

// ---- Argument kinds --------------------------------------------------------------

struct word {
  u64 value;
};
struct wide {
  u64 value;
};
struct out_word {
  u64* variable;
};
struct inout_word {
  u64* variable;
};
struct status_word {
  efi_status value;
};

inline word ptr(const void* pointer) { return word{ptr_to_phys(pointer)}; }

namespace detail {

enum class arg_kind : u8 { word, wide, out_word, inout_word, status_word };

struct arg {
  u64 value;  // the value, or the variable's address
  arg_kind kind;
};

constexpr arg erase(word a) { return {a.value, arg_kind::word}; }
constexpr arg erase(wide a) { return {a.value, arg_kind::wide}; }
inline arg erase(out_word a) { return {ptr_to_phys(a.variable), arg_kind::out_word}; }
inline arg erase(inout_word a) { return {ptr_to_phys(a.variable), arg_kind::inout_word}; }
constexpr arg erase(status_word a) { return {a.value, arg_kind::status_word}; }

template <typename T>
inline constexpr unsigned slots_of = 1;
template <>
inline constexpr unsigned slots_of<wide> = 2;

inline constexpr unsigned max_slots = 8;

// The member at `m` of the table at `table`, called with `count` arguments.
// invoke widens the result as a status; invoke_word returns it as a word
// (zero-extended on 32-bit firmware, 0 when the arguments were refused), for
// the few members that return a pointer.
efi_status invoke(u64 table, member m, const arg* args, unsigned count);
u64 invoke_word(u64 table, member m, const arg* args, unsigned count);

template <typename... Args>
constexpr void check_arguments() {
  static_assert(sizeof...(Args) <= max_slots, "a firmware call takes at most eight arguments");
  static_assert((slots_of<Args> + ... + 0u) <= max_slots,
                "on 32-bit firmware a call takes at most eight 32-bit slots");
}

}  // namespace detail

// ---- Calls ---------------------------------------------------------------------------

// Calls the member at `m` of the table at `table` (boot services, runtime
// services, DXE services, or a protocol member that takes no interface
// pointer) with exactly the arguments given.
template <typename... Args>
efi_status call(u64 table, member m, Args... args) {
  detail::check_arguments<Args...>();
  const detail::arg list[] = {detail::erase(args)..., detail::arg{}};
  return detail::invoke(table, m, list, sizeof...(Args));
}

// The same for a member whose result is a pointer or UINTN, not a status
// (0 when 32-bit firmware could not be given the arguments).
template <typename... Args>
u64 call_returning_word(u64 table, member m, Args... args) {
  detail::check_arguments<Args...>();
  const detail::arg list[] = {detail::erase(args)..., detail::arg{}};
  return detail::invoke_word(table, m, list, sizeof...(Args));
}

// Calls a protocol member with the interface pointer as its first argument.
template <typename... Args>
efi_status call_member(u64 interface, member m, Args... args) {
  return call(interface, m, word{interface}, args...);
}

// ---- Reading firmware structures --------------------------------------------------

// Bytes of a pointer, handle or UINTN on this firmware: 8 or 4.
u64 word_bytes();
// The largest value of the firmware's word: all ones or 0xffffffff.
u64 word_max();

// A pointer, handle or UINTN member of the structure at `base`, zero-extended.
u64 load_word(u64 base, member m);
// A fixed-width member whose offset depends on the word size.
template <typename T>
T load_member(u64 base, member m) {
  return load_efi<T>(base + (firmware_is_64bit ? m.offset64 : m.offset32));
}
// Element `index` of an array of handles or events (4-byte elements on
// 32-bit firmware).
u64 load_word_at(u64 array, u64 index);

// Members of the system table (fw_system_table).
u64 system_table_word(member m);
u64 boot_services();
u64 runtime_services();
u64 con_out();
// The system table's FirmwareVendor is exactly the text `expected`, its
// zero unit included.
bool firmware_vendor_is(const char16_t* expected);

// ---- Boot services ---------------------------------------------------------------

efi_status allocate_pages(u32 allocate_type, u32 memory_type, u64 pages, u64* address);
efi_status free_pages(u64 address, u64 pages);
efi_status get_memory_map(u64* map_bytes, u64 map, u64* map_key, u64* descriptor_size,
                          u32* descriptor_version);
efi_status allocate_pool(u32 memory_type, u64 bytes, u64* buffer);
efi_status free_pool(u64 buffer);

efi_status create_event(u32 type, u64 notify_tpl, u64 notify_function, u64 notify_context, u64* event);
efi_status set_timer(u64 event, u32 timer_type, u64 trigger_time);
// At most wait_for_event_max events; more are refused with EFI_INVALID_PARAMETER.
inline constexpr u64 wait_for_event_max = 8;
efi_status wait_for_event(u64 count, const u64* events, u64* index);
efi_status close_event(u64 event);

efi_status handle_protocol(u64 handle, const efi_guid* protocol, u64* interface);
efi_status locate_device_path(const efi_guid* protocol, u64* device_path, u64* device);
efi_status install_configuration_table(const efi_guid* guid, u64 table);

efi_status exit(u64 image_handle, efi_status exit_status, u64 exit_data_bytes, u64 exit_data);
efi_status exit_boot_services(u64 image_handle, u64 map_key);
efi_status stall(u64 microseconds);
efi_status disconnect_controller(u64 controller, u64 driver_image, u64 child);

// *buffer receives a pool block of *count handles; read them with
// load_word_at and free the block with free_pool.
efi_status locate_handle_buffer(u32 search_type, const efi_guid* protocol, u64 search_key, u64* count,
                                u64* buffer);
efi_status locate_protocol(const efi_guid* protocol, u64 registration, u64* interface);

// ---- Runtime services ----------------------------------------------------------------

// attributes may be null.
efi_status get_variable(const u16* name, const efi_guid* vendor, u32* attributes, u64* data_bytes,
                        void* data);
efi_status set_variable(const u16* name, const efi_guid* vendor, u32 attributes, u64 data_bytes,
                        const void* data);

// ---- Console ------------------------------------------------------------------------

// OutputString on the system table's ConOut.
efi_status output_string(const u16* text);

}  // namespace fw
}  // namespace boot
